/*
 * Records every event the tables fire at the client, reading each one's cursor into plain rows at
 * the moment it arrives. Each Fire_ method first calls Arrived, which runs the test's hook and the
 * optional sink delay. It then walks the cursor with the reader for its kind, all built on Walk,
 * and hands the result to Keep. Keep appends it to m_events under m_mutex and wakes m_cv. Events,
 * Clear and the three waits share that mutex and condition, so a test thread can wait on what the
 * firing threads add.
 */
#include "tests/support/FakeZmOrvEnt.h"

#include <thread>
#include <utility>

#include "tests/server/CursorTestSupport.h"

namespace orvtest {

namespace {

using Row = FakeZmOrvEnt::Row;

// Both an empty string and the text "<null>" count as no symbol, and the readers that check it
// treat either as the end of the records.
bool NoSymbol(const std::string& symbol) { return symbol == "<null>" || symbol.empty(); }

// Reads every record of a cursor with read(cursor, &row), which says
// whether the record was one; the walk ends at the first that is not.
template <class I, class Read>
std::vector<Row> Walk(I* cursor, Read read) {
  std::vector<Row> rows;
  // `more` starts true, so the first record is read before Next is ever called. A null cursor
  // gives an empty vector without being touched.
  for (VARIANT_BOOL more = VARIANT_TRUE; cursor != nullptr && more == VARIANT_TRUE;) {
    Row r;
    // The record that reads as none is left out. For example, two stocks followed by a record
    // without a symbol give two rows.
    if (!read(cursor, &r)) break;
    rows.push_back(std::move(r));
    cursor->Next(&more);
  }
  return rows;
}

// The underlying's getter comes in as a member pointer because the option kinds name it
// differently (stock symbol or futures symbol). Nothing but the symbol is read unless the symbol
// is present.
template <class I>
bool ReadOption(I* c, HRESULT (STDMETHODCALLTYPE I::*underlying)(BSTR*), Row* r) {
  r->symbol = Text(c, &I::get_Symbol);
  if (NoSymbol(r->symbol)) return false;
  r->underlying = Text(c, underlying);
  r->bid = Value(c, &I::get_BidPrice);
  r->iv = Value(c, &I::get_IV);
  r->preIv = Value(c, &I::get_PreIV);
  r->gamma = Value(c, &I::get_Gamma);
  r->vega = Value(c, &I::get_Vega);
  return true;
}

template <class I>
std::vector<Row> Options(I* cursor, HRESULT (STDMETHODCALLTYPE I::*underlying)(BSTR*)) {
  return Walk(cursor, [&](I* c, Row* r) { return ReadOption(c, underlying, r); });
}

// An IV record is empty when it has neither symbol nor term.
template <class I>
std::vector<Row> IVIndexes(I* cursor, HRESULT (STDMETHODCALLTYPE I::*symbol)(BSTR*)) {
  return Walk(cursor, [&](I* c, Row* r) {
    r->symbol = Text(c, symbol);
    r->term = Value(c, &I::get_Term);
    // Only a record with neither a symbol nor a term ends the walk. A record with term 30 and no
    // symbol is kept.
    if (NoSymbol(r->symbol) && r->term == 0) return false;
    r->call = Value(c, &I::get_IVIndexCall);
    r->put = Value(c, &I::get_IVIndexPut);
    return true;
  });
}

template <class I>
std::vector<Row> IVSurfaces(I* cursor, HRESULT (STDMETHODCALLTYPE I::*symbol)(BSTR*)) {
  return Walk(cursor, [&](I* c, Row* r) {
    r->symbol = Text(c, symbol);
    r->term = Value(c, &I::get_Term);
    if (NoSymbol(r->symbol) && r->term == 0) return false;
    // Value's result is converted to the float and long fields of Row.
    r->otm = static_cast<float>(Value(c, &I::get_Otm));
    r->type = static_cast<long>(Value(c, &I::get_Type));
    r->virtualStrike = Value(c, &I::get_VirtualStrike);
    r->iv = Value(c, &I::get_IV);
    r->delta = Value(c, &I::get_Delta);
    return true;
  });
}

std::vector<Row> Stocks(IStocksEnt* cursor) {
  return Walk(cursor, [](IStocksEnt* c, Row* r) {
    r->symbol = Text(c, &IStocksEnt::get_Symbol);
    if (NoSymbol(r->symbol)) return false;
    r->last = Value(c, &IStocksEnt::get_LastPrice);
    r->bid = Value(c, &IStocksEnt::get_BidPrice);
    r->ask = Value(c, &IStocksEnt::get_AskPrice);
    r->bidSize = Value(c, &IStocksEnt::get_BidSize);
    r->volume = Value(c, &IStocksEnt::get_Volume);
    r->lastDate = Value(c, &IStocksEnt::get_LastDate);
    r->bidExchange = Text(c, &IStocksEnt::get_BidExchange);
    return true;
  });
}

FakeZmOrvEnt::Event Make(const char* type, bool direct, std::vector<Row> rows) {
  FakeZmOrvEnt::Event e;
  e.type = type;
  e.direct = direct;
  e.rows = std::move(rows);
  return e;
}

}  // namespace

// The handle is created with this object, and the destructor detaches it before the object goes
// away.
FakeZmOrvEnt::FakeZmOrvEnt() : m_handle(CEventClient::Create(this)) {}

FakeZmOrvEnt::~FakeZmOrvEnt() { m_handle->Detach(); }

HRESULT FakeZmOrvEnt::Fire_OnStocksChange(IStocksEnt* p) {
  // Arrived runs before the cursor is read, so onFire and any sink delay happen while the cursor
  // is still unread.
  Arrived();
  return Keep(Make("stocks", false, Stocks(p)));
}

HRESULT FakeZmOrvEnt::Fire_OnDirectStocksChange(IStocksEnt* p) {
  Arrived();
  return Keep(Make("stocks", true, Stocks(p)));
}

HRESULT FakeZmOrvEnt::Fire_OnOptionsChange(IOptionsEnt* p) {
  Arrived();
  return Keep(Make("options", false, Options(p, &IOptionsEnt::get_StockSymbol)));
}

HRESULT FakeZmOrvEnt::Fire_OnDirectOptionsChange(IOptionsEnt* p) {
  Arrived();
  return Keep(Make("options", true, Options(p, &IOptionsEnt::get_StockSymbol)));
}

HRESULT FakeZmOrvEnt::Fire_OnNstdOptionsChange(INstdOptionsEnt* p) {
  Arrived();
  // The root id is read in the same walk, record by record.
  return Keep(Make("nstdoptions", false, Walk(p, [](INstdOptionsEnt* c, Row* r) {
                     if (!ReadOption(c, &INstdOptionsEnt::get_StockSymbol, r)) return false;
                     r->rootId = Value(c, &INstdOptionsEnt::get_RootID);
                     return true;
                   })));
}

HRESULT FakeZmOrvEnt::Fire_OnFuturesChange(IFuturesEnt* p) {
  Arrived();
  return Keep(Make("futures", false, Walk(p, [](IFuturesEnt* c, Row* r) {
                     r->symbol = Text(c, &IFuturesEnt::get_Symbol);
                     if (NoSymbol(r->symbol)) return false;
                     r->root = Text(c, &IFuturesEnt::get_RootSymbol);
                     r->last = Value(c, &IFuturesEnt::get_LastPrice);
                     r->bid = Value(c, &IFuturesEnt::get_BidPrice);
                     r->ask = Value(c, &IFuturesEnt::get_AskPrice);
                     return true;
                   })));
}

HRESULT FakeZmOrvEnt::Fire_OnFutOptionsChange(IFutOptionsEnt* p) {
  Arrived();
  return Keep(Make("futoptions", false, Options(p, &IFutOptionsEnt::get_FuturesSymbol)));
}

HRESULT FakeZmOrvEnt::Fire_OnIVIndexChange(IIVIndexesEnt* p) {
  Arrived();
  return Keep(Make("ivindex", false, IVIndexes(p, &IIVIndexesEnt::get_StockSymbol)));
}

HRESULT FakeZmOrvEnt::Fire_OnIVSurfaceChange(IIVSurfacesEnt* p) {
  Arrived();
  return Keep(Make("ivsurface", false, IVSurfaces(p, &IIVSurfacesEnt::get_StockSymbol)));
}

HRESULT FakeZmOrvEnt::Fire_OnFutIVIndexChange(IFutIVIndexesEnt* p) {
  Arrived();
  return Keep(Make("futivindex", false, IVIndexes(p, &IFutIVIndexesEnt::get_UnderlyingSymbol)));
}

HRESULT FakeZmOrvEnt::Fire_OnFutIVSurfaceChange(IFutIVSurfacesEnt* p) {
  Arrived();
  return Keep(Make("futivsurface", false, IVSurfaces(p, &IFutIVSurfacesEnt::get_UnderlyingSymbol)));
}

// onFire is read without the mutex, which is why it must be set before any event comes. Only a
// positive sinkMicros sleeps, so zero or a negative value adds no delay.
void FakeZmOrvEnt::Arrived() {
  if (onFire) onFire();
  if (const int micros = sinkMicros.load(); micros > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

HRESULT FakeZmOrvEnt::Keep(Event e) {
  {
    orv::MutexLock lock(m_mutex);
    m_events.push_back(std::move(e));
  }
  m_cv.notify_all();
  return S_OK;
}

// The caller gets a copy taken under the lock, which stays as it was while more events arrive.
std::vector<FakeZmOrvEnt::Event> FakeZmOrvEnt::Events() {
  orv::MutexLock lock(m_mutex);
  return m_events;
}

void FakeZmOrvEnt::Clear() {
  orv::MutexLock lock(m_mutex);
  m_events.clear();
}

bool FakeZmOrvEnt::WaitForEvents(size_t n, std::chrono::milliseconds limit) {
  orv::MutexLock lock(m_mutex);
  // The count is checked again under m_mutex each time Keep notifies the condition.
  return lock.WaitFor(m_cv, limit, [&]() ORV_REQUIRES(m_mutex) { return m_events.size() >= n; });
}

bool FakeZmOrvEnt::WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                           std::chrono::milliseconds limit) {
  orv::MutexLock lock(m_mutex);
  return lock.WaitFor(m_cv, limit, [&]() ORV_REQUIRES(m_mutex) { return pred(m_events); });
}

// Each event that arrives restarts the quiet window, so the whole wait has no bound while events
// keep coming. For example, with quiet set to 5 s and events at 1 s and 3 s while pred stays
// false, it returns near 8 s with pred's last answer.
bool FakeZmOrvEnt::WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                             std::chrono::milliseconds quiet) {
  orv::MutexLock lock(m_mutex);
  for (;;) {
    if (pred(m_events)) return true;
    const size_t seen = m_events.size();
    if (!lock.WaitFor(m_cv, quiet, [&]() ORV_REQUIRES(m_mutex) { return m_events.size() != seen; }))
      return pred(m_events);
  }
}

}  // namespace orvtest

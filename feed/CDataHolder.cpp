// The session's entries: each hands its work to the part that owns the
// state it needs (see the header).
#include "feed/CDataHolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "OrvPayload.h"
#include "feed/CFutIVIndexDB.h"
#include "feed/CFutIVSurfaceDB.h"
#include "feed/CFutureOptionsDB.h"
#include "feed/CFuturesDB.h"
#include "feed/CHVDB.h"
#include "feed/CIVIndexDB.h"
#include "feed/CIVSurfaceDB.h"
#include "feed/CInterestRateDB.h"
#include "feed/CNstdOptionsDB.h"
#include "feed/COptionsDB.h"
#include "feed/CStocksDB.h"
#include "feed/RequestSnapshot.h"
#include "feed/ServerStatus.h"
#include "feed/SessionSides.h"
#include "feed/UserFileName.h"
#include "feed/session/MemoryStatus.h"
#include "platform/log/Log.h"

namespace {

// UserFileName's result is appended to the user data folder; an empty result raises an automation
// error, so the tables' initializer throws and no CDataHolder is built for that name.
std::string DatabasePathFor(const std::u16string& userName) {
  const std::string file = UserFileName(userName);
  if (file.empty()) RaiseAutomationError("Invalid user name");
  return orvwin::UserDataFolder() + file;
}

}  // namespace

// The tables are opened at the user's path; the renewal, book and sides are all built on them, and
// renewal and sides share m_stop. Both servers are then handed to their sides before the old cache
// file is removed.
CDataHolder::CDataHolder(const std::u16string& userName, Orv::ZmDataManager_ptr dataServer,
                         Orv::ZmDataManager_ptr futuresServer)
    : m_userName(userName),
      m_tables(DatabasePathFor(userName), UserForLog()),
      m_renewal(m_tables, m_stop, UserForLog()),
      m_book(m_tables, UserForLog()),
      m_sides(m_tables, m_book, m_renewal, m_stop, UserForLog()) {
  SetDataServer(dataServer);
  SetFuturesServer(futuresServer);
  // No cache file yet is the first start of the user, not a failure.
  if (std::remove(DatabasePath().c_str()) != 0 && errno != ENOENT) {
    // Any other failure is only logged: construction still completes with the old file left where
    // it was.
    ORV_LOG(orvlog::kError, "Can't delete file " << DatabasePath() << ": " << std::strerror(errno));
  }
}

CDataHolder::~CDataHolder() {
  ORV_LOG(orvlog::kTrace, "CDataHolder::~CDataHolder() started");
  // The renewal and the sides were given m_stop at construction, so it is set before any pull
  // thread is stopped; every part built on it then sees the stop, not just the side being stopped.
  m_stop.Set();
  for (orvsession::ServiceSide* side : m_sides.All()) side->StopPullThread();
  // Nothing reads the map any more: both threads have been joined.
  m_tables.DeleteAll();
  ORV_LOG(orvlog::kTrace, "CDataHolder::~CDataHolder() completed");
  // The sides' servers are released last, once the tables are deleted.
  m_sides.Futures().Release();
  m_sides.Equities().Release();
}

void CDataHolder::SetDataServer(Orv::ZmDataManager_ptr server) { m_sides.Equities().SetServer(server); }

void CDataHolder::SetFuturesServer(Orv::ZmDataManager_ptr server) { m_sides.Futures().SetServer(server); }

// The side gets a nil server: GetInterestRates, GetHV and the Update calls then return at once
// without asking the service.
void CDataHolder::DropServer(bool futures) { m_sides.Of(futures).SetServer(Orv::ZmDataManager::_nil()); }

// m_sides.Of(futures) picks the futures side when futures is true and the equities side otherwise,
// so each side keeps its own password, reconnector and lost state.
void CDataHolder::SetSignInPassword(bool futures, const std::string& password) {
  m_sides.Of(futures).SetPassword(password);
}

bool CDataHolder::IsSignInPassword(bool futures, const std::string& password) const {
  return m_sides.Of(futures).IsPassword(password);
}

void CDataHolder::SetReconnector(bool futures, Reconnector reconnector) {
  m_sides.Of(futures).SetReconnector(std::move(reconnector));
}

bool CDataHolder::IsServiceLost(const CORBA::SystemException& e) { return orvsession::IsServiceLost(e); }

void CDataHolder::NoteServiceLost(bool futures) { m_sides.Of(futures).NoteLost(); }

// Reports the side's lost state, which NoteServiceLost sets.
bool CDataHolder::IsRebuilding(bool futures) const { return m_sides.Of(futures).IsLost(); }

void CDataHolder::RebuildNow(bool futures) { m_sides.Of(futures).RebuildNow(); }

void CDataHolder::SetRebuildPauses(DWORD firstMs, DWORD maxMs) {
  // A static of ServiceSide, so the pauses apply to both sides at once, not to one session's sides
  // alone.
  orvsession::ServiceSide::SetRebuildPauses(firstMs, maxMs);
}

// FindStorage may return null; IsSymbolSubscribed treats that as not subscribed, and _Refresh also
// checks GetStorage's result for null.
CLiteDB* CDataHolder::FindStorage(int kind) { return m_tables.Find(kind); }

CLiteDB* CDataHolder::GetStorage(int kind) { return m_tables.Get(kind); }

CLiteDB* CDataHolder::GetStorageForEvents(int kind) { return m_tables.GetForEvents(kind); }

bool CDataHolder::Initialize() { return _SetUp(m_sides.Equities()); }

bool CDataHolder::FutsInitialize() { return _SetUp(m_sides.Futures()); }

// The side receives a loop that runs its own PullLoop, and m_setUpError to hold the reason when
// set-up fails. The lambda captures the side by reference; it is a member of m_sides and lives as
// long as this object.
bool CDataHolder::_SetUp(orvsession::ServiceSide& side) {
  return side.SetUp([this, &side] { _PullLoop(side); }, m_setUpError);
}

void CDataHolder::_PullLoop(orvsession::ServiceSide& side) { side.PullLoop(); }

void CDataHolder::_UpdateLocalStorage(const uint8_t* message, size_t length, bool flag) {
  m_tables.Store(message, length, flag);
}

void CDataHolder::ApplyServerData(const CORBA::Any* reply) { m_tables.Apply(reply); }

namespace {

// An empty string gives a null _bstr_t, not a zero-length BSTR.
_bstr_t Bstr(const std::u16string& s) { return s.empty() ? _bstr_t() : _bstr_t(s.c_str()); }

}  // namespace

void CDataHolder::GetStocks(const std::u16string& symbol, std::vector<StockRecord>& records, bool direct) {
  // The direct flag only chooses which kind _Get is handed. The key's flag is always 0 here, as in
  // GetFutures.
  _Get<CStocksDB>(direct ? enStockData_Direct : enStockData, [&](CStocksDB& table, Orv::ZmDataManager_ptr server) {
    table.GetMarketData(CSymbolKey(symbol, 0), server, records);
  });
}

void CDataHolder::GetOptions(const std::u16string& symbol, int symbolType, std::vector<OptionRecord>& records,
                             bool direct) {
  _Get<COptionsDB>(direct ? enOptionData_Direct : enOptionData,
                   [&](COptionsDB& table, Orv::ZmDataManager_ptr server) {
                     // symbolType is reduced to whether it equals enOption before it reaches the
                     // key, so every other type gives the same key.
                     table.GetMarketData(CSymbolKey(symbol, symbolType == enOption), server, records);
                   });
}

void CDataHolder::GetNstdOptions(const std::u16string& symbol, int symbolType,
                                 std::vector<NstdOptionRecord>& records) {
  _Get<CNstdOptionsDB>(enNstdOptionData, [&](CNstdOptionsDB& table, Orv::ZmDataManager_ptr server) {
    table.GetMarketData(CSymbolKey(symbol, symbolType == enOption), server, records);
  });
}

void CDataHolder::GetIVIndexes(const std::u16string& symbol, std::vector<IVIndexRecord>& records) {
  _Get<CIVIndexDB>(enIVIndexData, [&](CIVIndexDB& table, Orv::ZmDataManager_ptr server) {
    // The IV tables are searched by the bare symbol, not by a CSymbolKey.
    table.GetMarketData(symbol, server, records);
  });
}

void CDataHolder::GetIVSurfaces(const std::u16string& symbol, std::vector<IVSurfaceRecord>& records) {
  _Get<CIVSurfaceDB>(enIVSurfaceData, [&](CIVSurfaceDB& table, Orv::ZmDataManager_ptr server) {
    table.GetMarketData(symbol, server, records);
  });
}

void CDataHolder::GetFutures(const std::u16string& symbol, std::vector<FutureRecord>& records) {
  _Get<CFuturesDB>(enFutureData, [&](CFuturesDB& table, Orv::ZmDataManager_ptr server) {
    table.GetMarketData(CSymbolKey(symbol, 0), server, records);
  });
}

// Differs from GetFutures only in the key's flag, set when symbolType is enOption; GetFutures
// always passes 0.
void CDataHolder::GetFuturesByRoot(const std::u16string& symbol, int symbolType, std::vector<FutureRecord>& records) {
  _Get<CFuturesDB>(enFutureData, [&](CFuturesDB& table, Orv::ZmDataManager_ptr server) {
    table.GetMarketData(CSymbolKey(symbol, symbolType == enOption), server, records);
  });
}

void CDataHolder::GetFutOptions(const std::u16string& symbol, int symbolType, std::vector<OptionRecord>& records) {
  _Get<CFutureOptionsDB>(enFutureOptionData, [&](CFutureOptionsDB& table, Orv::ZmDataManager_ptr server) {
    table.GetMarketData(CSymbolKey(symbol, symbolType == enOption), server, records);
  });
}

void CDataHolder::GetFutIVIndexes(const std::u16string& symbol, std::vector<IVIndexRecord>& records) {
  _Get<CFutIVIndexDB>(enFutIVIndexData, [&](CFutIVIndexDB& table, Orv::ZmDataManager_ptr server) {
    table.GetMarketData(symbol, server, records);
  });
}

void CDataHolder::GetFutIVSurfaces(const std::u16string& symbol, std::vector<IVSurfaceRecord>& records) {
  _Get<CFutIVSurfaceDB>(enFutIVSurfaceData, [&](CFutIVSurfaceDB& table, Orv::ZmDataManager_ptr server) {
    table.GetMarketData(symbol, server, records);
  });
}

void CDataHolder::GetInterestRates(const std::u16string& currency, std::vector<InterestRateRecord>& records) {
  // Interest rates and HV bypass _Get. A fresh table object is built on each call and asked
  // through the equities server. When that server is nil, records is left as it was and no memory
  // status is logged.
  Orv::ZmDataManager_ptr server = m_sides.Equities().Server();
  if (CORBA::is_nil(server)) return;
  CInterestRateDB().GetMarketData(Bstr(currency), server, records);
  DumpMemoryStatus();
}

void CDataHolder::GetHV(const std::u16string& symbol, std::vector<HVRecord>& records) {
  Orv::ZmDataManager_ptr server = m_sides.Equities().Server();
  if (CORBA::is_nil(server)) return;
  CHVDB().GetMarketData(Bstr(symbol), server, records);
  DumpMemoryStatus();
}

void CDataHolder::GetATM(const std::u16string& symbol, std::vector<IVATMRecord>& records, bool direct) {
  // ATM values are read through the stocks kind, chosen by direct, and the symbol is passed as a
  // BSTR rather than a key.
  _Get<CStocksDB>(direct ? enStockData_Direct : enStockData, [&](CStocksDB& table, Orv::ZmDataManager_ptr server) {
    table.GetATM(Bstr(symbol), server, records);
  });
}

bool CDataHolder::IsSymbolSubscribed(const CEventClientPtr& client, const std::u16string& symbol, int kind,
                                     int symbolType) {
  // A kind with no table yet has no subscriptions, so the answer is false.
  CLiteDB* table = FindStorage(kind);
  if (table == nullptr) return false;
  return table->IsSubscribedBy(client, CSymbolKey(symbol, symbolType == enOption));
}

namespace {

template <class F>
bool RunUpdate(const char* name, F&& f) {
  try {
    return f();
  } catch (const CORBA::SystemException& e) {
    const orvidl::CorbaExceptionInfo info = orvidl::DescribeException(e);
    ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
    ORV_LOGF(orvlog::kError, "ERROR: Caught a CORBA::SystemException : %s CODE %s in CDataHolder::%s()",
             info.name.c_str(), info.repoId.c_str(), name);
  } catch (const CORBA::Exception& e) {
    const orvidl::CorbaExceptionInfo info = orvidl::DescribeException(e);
    ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
    ORV_LOGF(orvlog::kError, "ERROR: Caught CORBA::Exception : %s CODE %s in CDataHolder::%s()",
             info.name.c_str(), info.repoId.c_str(), name);
  }
  return false;
}

}  // namespace

template <class Table>
bool CDataHolder::_Refresh(const char* name, int kind, SnapshotKind snapshot, const CSymbolKey& key) {
  return RunUpdate(name, [&] {
    Orv::ZmDataManager_ptr server = m_sides.Equities().Server();
    if (CORBA::is_nil(server)) return false;
    // A signed-in session without the kind's table is told so, as every
    // other operation on that kind is.
    Table* table = dynamic_cast<Table*>(GetStorage(kind));
    if (table == nullptr) return false;
    // The count is read before the request, so only writes lost while this reply is applied make
    // the result false.
    const unsigned long lost = table->LostWrites();
    // The reply is owned here and deleted once it has been applied.
    std::unique_ptr<CORBA::Any> reply(RequestSnapshot(snapshot, key, server));
    ApplyServerData(reply.get());
    // Rows the reply carried that a failed write left out of the table: the
    // caller must not take the table for what the service sent (an ATM
    // query would take a chain missing them for whole, for good).
    return table->LostWrites() == lost;
  });
}

bool CDataHolder::UpdateEquityBase(const std::u16string& symbol) {
  return _Refresh<CStocksDB>("UpdateEquityBase", enStockData, SnapshotKind::kEquityBase, CSymbolKey(symbol, 0));
}

bool CDataHolder::UpdateEquityQuote(const std::u16string& symbol) {
  return _Refresh<CStocksDB>("UpdateEquityQuote", enStockData, SnapshotKind::kEquityQuote, CSymbolKey(symbol, 0));
}

// Whole-chain marks live in m_tables. A false result from an update means rows are missing from
// the table, and a whole mark would hide that.
bool CDataHolder::IsOptionChainWhole(const std::u16string& symbol) const { return m_tables.IsChainWhole(symbol); }

void CDataHolder::NoteOptionChainWhole(const std::u16string& symbol) { m_tables.NoteChainWhole(symbol); }

// The flag goes into the key as given; it is not derived from a symbol type as the getters' flags
// are.
bool CDataHolder::UpdateOptionBase(const std::u16string& symbol, bool flag) {
  return _Refresh<COptionsDB>("UpdateOptionBase", enOptionData, SnapshotKind::kOptionBase, CSymbolKey(symbol, flag));
}

bool CDataHolder::UpdateOptionQuote(const std::u16string& symbol, bool flag) {
  return _Refresh<COptionsDB>("UpdateOptionQuote", enOptionData, SnapshotKind::kOptionQuote,
                              CSymbolKey(symbol, flag));
}

bool CDataHolder::UpdateOptionAD(const std::u16string& symbol, bool flag) {
  return _Refresh<COptionsDB>("UpdateOptionAD", enOptionData, SnapshotKind::kOptionAD, CSymbolKey(symbol, flag));
}

void CDataHolder::DumpMemoryStatus() { orvsession::LogMemoryStatus(); }

// The user name is narrowed and passed through Printable before it reaches any log. Each part
// built in the constructor receives this string.
std::string CDataHolder::UserForLog() const { return orvlog::Printable(orvcom::Narrow(m_userName)); }

// ---- subscriptions ----

void CDataHolder::Subscribe(const CEventClientPtr& client, const std::u16string& symbol, int kind, int symbolType) {
  // Serving(kind) picks the side that serves this kind; the book does the subscribing against that
  // side.
  m_book.Subscribe(m_sides.Serving(kind), client, symbol, kind, symbolType);
}

void CDataHolder::UnSubscribe(const CEventClientPtr& client, const std::u16string& symbol, int kind,
                              int symbolType) {
  m_book.UnSubscribe(m_sides.Serving(kind), client, symbol, kind, symbolType);
}

void CDataHolder::SubscribeAll(const CEventClientPtr& client, int kind) {
  // Every listed stock, or every listed future: read under the book's lock.
  m_book.SubscribeAll(m_sides.Serving(kind), client, kind, [&] {
    std::vector<std::u16string> symbols;
    if (IsFuturesKind(kind)) {
      std::vector<FutureRecord> futures;
      GetFutures(std::u16string(), futures);
      for (const FutureRecord& r : futures) {
        const OLECHAR* s = static_cast<const OLECHAR*>(r.Symbol);
        // A record with a null Symbol still yields an entry, an empty one, so the list holds one
        // symbol for each record.
        symbols.emplace_back(s != nullptr ? s : u"");
      }
    } else {
      std::vector<StockRecord> stocks;
      GetStocks(std::u16string(), stocks, false);
      for (const StockRecord& r : stocks) {
        const OLECHAR* s = static_cast<const OLECHAR*>(r.Symbol);
        symbols.emplace_back(s != nullptr ? s : u"");
      }
    }
    return symbols;
  });
}

void CDataHolder::UnSubscribeAll(const CEventClientPtr& client, int kind) {
  m_book.UnSubscribeAll(m_sides.Serving(kind), client, kind);
}

void CDataHolder::ReleaseClient(const CEventClientPtr& client, const std::vector<int>& kinds) {
  // The book is given every side, not one, since the kinds may belong to either.
  m_book.ReleaseClient(m_sides, client, kinds);
}

void CDataHolder::SubscribeGroup(const CEventClientPtr& client, const std::vector<std::string>& symbols, int kind,
                                 int symbolType) {
  // Unlike the single-symbol calls, the group's symbols arrive as narrow strings.
  m_book.SubscribeGroup(m_sides.Serving(kind), client, symbols, kind, symbolType);
}

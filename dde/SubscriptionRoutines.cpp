// The subscription routines: carry one queued request to the server and,
// on subscribing, store a first snapshot so that DDE clients see values
// before the first change event. They run on the worker thread.
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "dde/NameGrammar.h"
#include "dde/ServerLink.h"
#include "dde/ServerRecords.h"
#include "dde/SubscriptionWorker.h"
#include "platform/ui/shellapi.h"

namespace zmdde {

using namespace ddeserver;

namespace {

std::string Format(const char* format, const std::string& value) {
  const int size = std::snprintf(nullptr, 0, format, value.c_str());
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(&out[0], out.size(), format, value.c_str());
  out.resize(static_cast<size_t>(size));
  return out;
}

_bstr_t ServerSymbol(const SubscriptionRequest& request) {
  return _bstr_t(TopicToSymbol(Narrow(request.symbol)).c_str());
}

}  // namespace

bool IsLimitError(const _com_error& e) {
  return Narrow(e.Description()).find("limit") != std::string::npos;
}

bool IsNotFoundError(const _com_error& e) {
  return Narrow(e.Description()).find("Not found") != std::string::npos;
}

namespace {

// A stock or future the service says it does not list: what its entry held
// is no longer current. The key stays refused and is tried again, and a
// snapshot brings the entry back if the name is listed again.
template <class Group>
void WithdrawIfNotFound(Group& group, const SubscriptionRequest& request, const _com_error& e) {
  if (!IsNotFoundError(e)) return;
  StoreGuard lock(group.lock);
  auto it = group.bySymbol.find(request.symbol);
  if (it != group.bySymbol.end()) MarkGone(*it->second);
}

}  // namespace

void SubscriptionWorker::Unsubscribe(const SubscriptionRequest& request, const char* format,
                                     SymbolTypeEnum symbolType) {
  IZmOrvEntPtr server = ServerLink::Server();
  try {
    m_balloons.Show(Format(format, Narrow(request.symbol)).c_str(), "Unsubscribe", NIIF_INFO);
    server->UnSubscribe(ServerSymbol(request), symbolType, request.kind);
    m_balloons.Clear();
  } catch (const _com_error&) {
  }
}

void SubscriptionWorker::SubscriptionRefused(const SubscriptionKey& key,
                                             const SubscriptionRequest& retry,
                                             const _com_error* error, bool held) {
  const bool first = m_subscriptions.Refused(key, retry, held);
  m_balloons.Clear();
  // Shown once: the refresh pass tries again every round.
  if (first && error && IsLimitError(*error))
    m_balloons.Show(Narrow(error->Description()).c_str(), "Subscribe", NIIF_ERROR);
  else if (first && error)
    m_balloons.ShowNotFound(retry, *error);
}

void SubscriptionWorker::SubscribeStock(const SubscriptionRequest& request) {
  if (!request.subscribe) {
    Unsubscribe(request, "Unsubscribe from stock %s", enEquity);
    return;
  }
  IZmOrvEntPtr server = ServerLink::Server();
  const SubscriptionKey key(enStockData, request.symbol);
  const _bstr_t symbol = ServerSymbol(request);
  bool subscribed = false;
  // Read with no lock held; stored under the event lock.
  OpenSnapshot open(m_eventLock, m_order);
  try {
    // Shown on the first try: a refused one is tried again every refresh.
    if (!m_subscriptions.Retrying(key))
      m_balloons.Show(Format("Subscribing to stock %s", Narrow(request.symbol)).c_str(),
                      "Subscribe", NIIF_INFO);
    server->Subscribe(symbol, enEquity, enStockData);
    subscribed = true;
    IStocksEntPtr stock = server->GetStockBySymbol(symbol);
    m_balloons.Clear();

    std::map<SHORT, FLOAT> hvByTerm;
    try {
      IHVEntPtr hv = server->GetHV(symbol);
      if (hv) {
        do {
          const FLOAT value = hv->GetHV();
          hvByTerm.emplace(hv->GetPeriod(), value);
        } while (hv->Next() == VARIANT_TRUE);
      }
    } catch (const _com_error&) {
      // Historical volatility is optional: keep what was gathered.
    }

    StockFields fields;
    fields.Read(stock);
    // Read before the group lock is taken, so that a failing read leaves
    // the entry as it was rather than half written.
    const FLOAT priceClose = stock->GetPriceClose();
    const FLOAT priceHigh52wk = stock->GetPriceHigh52wk();
    const FLOAT priceLow52wk = stock->GetPriceLow52wk();
    const FLOAT ivx1m = stock->GetIVX1m();
    const FLOAT ivx1mYest = stock->GetIVX1mYest();
    const FLOAT ivx1mHigh52wk = stock->GetIVX1mHigh52wk();
    const FLOAT ivx1mLow52wk = stock->GetIVX1mLow52wk();
    const FLOAT hv1m = stock->GetHV1m();
    const FLOAT hv1mYest = stock->GetHV1mYest();
    const FLOAT hv1mHigh52wk = stock->GetHV1mHigh52wk();
    const FLOAT hv1mLow52wk = stock->GetHV1mLow52wk();
    const LONG optionVolumeCall = stock->GetOptionVolumeCall();
    const LONG optionVolumePut = stock->GetOptionVolumePut();
    const FLOAT optionVolumeAvg = stock->GetOptionVolumeAvg();
    const FLOAT outstandingShares = stock->GetOutstandingShares();

    m_subscriptions.Accepted(key);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    orvwin::CritSecLock events(m_eventLock);
    StoreGuard lock(m_store.stock.lock);
    auto it = m_store.stock.bySymbol.find(_bstr_t(topic.c_str()));
    if (it == m_store.stock.bySymbol.end()) return;  // no client wants it any more
    StockEntry& e = *it->second;
    e.snapshot = 1;
    e.gone = 0;
    m_store.stock.changed.Mark(&e);
    if (!open.Overtaken(SnapshotOrder::kStock, topic)) fields.CopyTo(e);
    for (const auto& [term, value] : hvByTerm) e.hvByTerm[term].hv = value;
    e.priceClose = priceClose;
    e.priceHigh52wk = priceHigh52wk;
    e.priceLow52wk = priceLow52wk;
    e.ivx1m = ivx1m;
    e.ivx1mYest = ivx1mYest;
    e.ivx1mHigh52wk = ivx1mHigh52wk;
    e.ivx1mLow52wk = ivx1mLow52wk;
    e.hv1m = hv1m;
    e.hv1mYest = hv1mYest;
    e.hv1mHigh52wk = hv1mHigh52wk;
    e.hv1mLow52wk = hv1mLow52wk;
    e.optionVolumeCall = optionVolumeCall;
    e.optionVolumePut = optionVolumePut;
    e.optionVolumeAvg = optionVolumeAvg;
    e.outstandingShares = outstandingShares;
  } catch (const _com_error& e) {
    WithdrawIfNotFound(m_store.stock, request, e);
    SubscriptionRefused(key, request, &e, subscribed);
  }
}

void SubscriptionWorker::SubscribeFuture(const SubscriptionRequest& request) {
  if (!request.subscribe) {
    Unsubscribe(request, "Unsubscribe from future %s", enFuture);
    return;
  }
  IZmOrvEntPtr server = ServerLink::Server();
  const SubscriptionKey key(enFutureData, request.symbol);
  const _bstr_t symbol = ServerSymbol(request);
  bool subscribed = false;
  OpenSnapshot open(m_eventLock, m_order);
  try {
    // Shown on the first try: a refused one is tried again every refresh.
    if (!m_subscriptions.Retrying(key))
      m_balloons.Show(Format("Subscribing to future %s", Narrow(request.symbol)).c_str(),
                      "Subscribe", NIIF_INFO);
    IFuturesEntPtr future = server->GetFuturesBySymbol(symbol);
    server->Subscribe(symbol, enFuture, enFutureData);
    subscribed = true;
    m_balloons.Clear();
    FuturesFields fields;
    fields.Read(future);
    m_subscriptions.Accepted(key);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    orvwin::CritSecLock events(m_eventLock);
    StoreGuard lock(m_store.futures.lock);
    auto it = m_store.futures.bySymbol.find(_bstr_t(topic.c_str()));
    if (it == m_store.futures.bySymbol.end()) return;
    it->second->snapshot = 1;
    it->second->gone = 0;
    m_store.futures.changed.Mark(it->second);
    if (!open.Overtaken(SnapshotOrder::kFuture, topic)) fields.CopyTo(*it->second);
  } catch (const _com_error& e) {
    WithdrawIfNotFound(m_store.futures, request, e);
    SubscriptionRefused(key, request, &e, subscribed);
  }
}

template <class Group, class Ask>
bool SubscriptionWorker::CheckListed(Group& group, DataTypeEnum kind, SymbolTypeEnum symbolType, Ask ask) {
  std::vector<_bstr_t> shown;
  {
    StoreGuard lock(group.lock);
    for (const auto* entry : group.entries)
      if (entry->snapshot && !entry->gone) shown.push_back(entry->symbol);
  }
  IZmOrvEntPtr server = ServerLink::Server();
  if (!server) return false;
  for (const _bstr_t& symbol : shown) {
    if (m_quitting) return false;
    const SubscriptionKey key(kind, symbol);
    // A key being tried again is asked for by its retry already.
    if (m_subscriptions.Count(key) == 0 || m_subscriptions.Retrying(key)) continue;
    SubscriptionRequest request;
    request.symbol = symbol;
    request.kind = kind;
    request.symbolType = symbolType;
    try {
      ask(server, ServerSymbol(request));
    } catch (const _com_error& e) {
      // Any other failure is the server's trouble, not the instrument's:
      // the next pass asks again rather than wait on each call now.
      if (!IsNotFoundError(e)) return false;
      WithdrawIfNotFound(group, request, e);
      SubscriptionRefused(key, request, &e, true);
    }
  }
  return true;
}

void SubscriptionWorker::CheckListedFutures() {
  if (!CheckListed(m_store.futures, enFutureData, enFuture,
                   [](const IZmOrvEntPtr& server, const _bstr_t& symbol) { server->GetFuturesBySymbol(symbol); }))
    return;
  IZmOrvEntPtr server = ServerLink::Server();
  if (!server) return;
  // A future that leaves the market takes its options along, and the server
  // sends no event of a chain it no longer lists at all.
  std::set<_bstr_t> chains;
  {
    OptionGroup<OptionEntry>& group = m_store.futOption;
    StoreGuard lock(group.lock);
    for (const OptionEntry* entry : group.entries) {
      if (!entry->group || entry->gone) continue;
      auto under = group.underlyingOf.find(entry->symbol);
      if (under != group.underlyingOf.end()) chains.insert(under->second);
    }
  }
  for (const _bstr_t& future : chains) {
    if (m_quitting) return;
    if (m_subscriptions.Count(SubscriptionKey(enFutureOptionData, future)) == 0) continue;
    try {
      server->GetFuturesBySymbol(future);
    } catch (const _com_error& e) {
      if (!IsNotFoundError(e)) return;
      for (const std::string& option : WithdrawFutureChain(future))
        m_balloons.ShowGone(enFutureOptionData, option);
    }
  }
}

void SubscriptionWorker::CheckListedStocks() {
  CheckListed(m_store.stock, enStockData, enEquity,
              [](const IZmOrvEntPtr& server, const _bstr_t& symbol) { server->GetStockBySymbol(symbol); });
}

namespace {

void StoreIVIndexes(const std::vector<IVIndexFields>& records, IVIndexGroup& group,
                    SnapshotOrder::Group kind, const _bstr_t& topic, const OpenSnapshot& open) {
  const std::string topicText = Narrow(topic);
  StoreGuard lock(group.lock);
  for (const IVIndexFields& fields : records) {
    const IVIndexKey key(topic, fields.term);
    auto it = group.byKey.find(key);
    IVIndexEntry* entry = nullptr;
    if (it == group.byKey.end()) {
      entry = new IVIndexEntry(topic, fields.term, fields.callIV, fields.putIV);
      group.entries.push_back(entry);
      group.byKey.emplace(key, entry);
      group.bySymbolAll.emplace(topic, entry);
    } else {
      entry = it->second;
      if (!open.Overtaken(kind, IVIndexOrderKey(topicText, fields.term))) {
        entry->callIV = fields.callIV;
        entry->putIV = fields.putIV;
      }
    }
    entry->snapshot = 1;
    group.changed.Mark(entry);
  }
}

void StoreIVSurfaces(const std::vector<IVSurfaceFields>& records, IVSurfaceGroup& group,
                     SnapshotOrder::Group kind, const _bstr_t& topic, const OpenSnapshot& open) {
  const std::string topicText = Narrow(topic);
  StoreGuard lock(group.lock);
  for (const IVSurfaceFields& fields : records) {
    auto it = group.byKey.find(IVSurfaceKey(topic, fields.term, fields.otm, fields.type));
    if (it == group.byKey.end()) continue;  // only points a client asked for
    if (!open.Overtaken(kind,
                        IVSurfaceOrderKey(topicText, fields.term, fields.otm, fields.type)))
      fields.CopyTo(*it->second);
    it->second->snapshot = 1;
    group.changed.Mark(it->second);
  }
}

}  // namespace

// The IV kinds subscribe first and take their snapshot right after: a
// snapshot stored before a subscription the server then refused would stand
// in the cells as if it were live. Both are read with no lock of ours held;
// the snapshot is stored under the event lock, below any change that
// arrived meanwhile.
template <class Fields, class Cursor, class Store>
void SubscriptionWorker::SubscribeThenSnapshot(
    const SubscriptionRequest& request, _com_ptr_t<Cursor> (*get)(IZmOrvEntPtr&, const _bstr_t&),
    Store&& store) {
  const SubscriptionKey key(request.kind, request.symbol);
  bool subscribed = false;
  IZmOrvEntPtr server = ServerLink::Server();
  OpenSnapshot open(m_eventLock, m_order);
  try {
    server->Subscribe(ServerSymbol(request), enEquity, request.kind);
    subscribed = true;
    _com_ptr_t<Cursor> cursor = get(server, ServerSymbol(request));
    std::vector<Fields> records;
    if (cursor) {
      do {
        records.emplace_back();
        records.back().Read(cursor);
      } while (cursor->Next() == VARIANT_TRUE);
    }
    {
      orvwin::CritSecLock events(m_eventLock);
      store(records, open);
    }
    m_subscriptions.Accepted(key);
  } catch (const _com_error& e) {
    SubscriptionRefused(key, request, &e, subscribed);
  }
}

void SubscriptionWorker::SubscribeIVIndexes(const SubscriptionRequest& request) {
  if (!request.subscribe) {
    Unsubscribe(request, "Unsubscribe from ivindexes %s", enEquity);
    return;
  }
  SubscribeThenSnapshot<IVIndexFields, IIVIndexesEnt>(
      request,
      [](IZmOrvEntPtr& s, const _bstr_t& symbol) { return s->GetIVIndexesByStock(symbol); },
      [&](const std::vector<IVIndexFields>& records, const OpenSnapshot& open) {
        StoreIVIndexes(records, m_store.ivIndex, SnapshotOrder::kIVIndex, request.symbol, open);
      });
}

void SubscriptionWorker::SubscribeFutIVIndexes(const SubscriptionRequest& request) {
  if (!request.subscribe) {
    Unsubscribe(request, "Unsubscribe from future ivindexes %s", enEquity);
    return;
  }
  SubscribeThenSnapshot<IVIndexFields, IFutIVIndexesEnt>(
      request,
      [](IZmOrvEntPtr& s, const _bstr_t& symbol) { return s->GetFutIVIndexesBySymbol(symbol); },
      [&](const std::vector<IVIndexFields>& records, const OpenSnapshot& open) {
        StoreIVIndexes(records, m_store.futIvIndex, SnapshotOrder::kFutIVIndex, request.symbol,
                       open);
      });
}

void SubscriptionWorker::SubscribeIVSurfaces(const SubscriptionRequest& request) {
  if (!request.subscribe) {
    Unsubscribe(request, "Unsubscribe from ivsurfaces %s", enEquity);
    return;
  }
  SubscribeThenSnapshot<IVSurfaceFields, IIVSurfacesEnt>(
      request,
      [](IZmOrvEntPtr& s, const _bstr_t& symbol) { return s->GetIVSurfacesByStock(symbol); },
      [&](const std::vector<IVSurfaceFields>& records, const OpenSnapshot& open) {
        StoreIVSurfaces(records, m_store.ivSurface, SnapshotOrder::kIVSurface, request.symbol,
                        open);
      });
}

void SubscriptionWorker::SubscribeFutIVSurfaces(const SubscriptionRequest& request) {
  if (!request.subscribe) {
    Unsubscribe(request, "Unsubscribe from future ivsurface %s", enEquity);
    return;
  }
  SubscribeThenSnapshot<IVSurfaceFields, IFutIVSurfacesEnt>(
      request,
      [](IZmOrvEntPtr& s, const _bstr_t& symbol) { return s->GetFutIVSurfacesBySymbol(symbol); },
      [&](const std::vector<IVSurfaceFields>& records, const OpenSnapshot& open) {
        StoreIVSurfaces(records, m_store.futIvSurface, SnapshotOrder::kFutIVSurface,
                        request.symbol, open);
      });
}

void SubscriptionWorker::SubscribeATM(const SubscriptionRequest& request) {
  if (!request.subscribe) {
    Unsubscribe(request, "Unsubscribe from IVATM %s", enEquity);
    return;
  }
  IZmOrvEntPtr server = ServerLink::Server();
  const SubscriptionKey key(enIVATMData, request.symbol);
  const _bstr_t symbol = ServerSymbol(request);
  bool subscribed = false;
  try {
    IIVATMEntPtr cursor = server->GetATMByStock(symbol);
    // Shown on the first try: a refused one is tried again every refresh.
    if (!m_subscriptions.Retrying(key))
      m_balloons.Show(Format("Subscribing to ATM %s", Narrow(request.symbol)).c_str(),
                      "Subscribe", NIIF_INFO);
    server->Subscribe(symbol, enEquity, enIVATMData);
    subscribed = true;
    m_balloons.Clear();
    // Read before it is known to be subscribed, stored once it is.
    const std::vector<AtmRecord> records = ReadAtmRecords(cursor);
    m_subscriptions.Accepted(key);
    for (const std::string& month : StoreAtmRecords(records, m_store.atm, request.symbol))
      m_balloons.ShowGone(enIVATMData, month);
    // Tried again at the refresh passes, as a refused key is, until every
    // linked month has its value: the ATM values are polled only when the
    // stock moves, and a month missing now would otherwise stay empty.
    if (AtmLinksWaiting(m_store.atm, request.symbol)) SubscriptionRefused(key, request, nullptr, true);
  } catch (const _com_error& e) {
    SubscriptionRefused(key, request, &e, subscribed);
  }
}

}  // namespace zmdde

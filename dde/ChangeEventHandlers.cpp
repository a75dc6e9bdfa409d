#include "dde/ChangeEventHandlers.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "dde/NameGrammar.h"
#include "dde/ServerRecords.h"
#include "platform/win/thread.h"

namespace zmdde {

using namespace ddeserver;

ChangeEventHandlers::ChangeEventHandlers(CDataHolder& store, TopicDirectory& topics,
                                         AtmPollList& atmPoll, SubscriptionQueue& subscriptions)
    : m_store(store), m_topics(topics), m_atmPoll(atmPoll), m_subscriptions(subscriptions) {
  InitializeCriticalSection(&m_eventLock);
}

ChangeEventHandlers::~ChangeEventHandlers() { DeleteCriticalSection(&m_eventLock); }

void ChangeEventHandlers::WaitForEventsInProgress() {
  while (m_eventsInProgress > 0) Sleep(1);
}

template <class Cursor, class Record, class Read, class Store>
HRESULT ChangeEventHandlers::WalkEvent(IDispatch* dispatch, Read&& read, Store&& store) {
  // An event delivered while the object is being torn down has nothing
  // left to update.
  if (m_closing) return S_OK;
  if (!dispatch) return E_POINTER;
  Cursor* raw = nullptr;
  HRESULT hr = dispatch->QueryInterface(__uuidof(Cursor), reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) return hr;
  _com_ptr_t<Cursor> cursor(raw, false);
  std::vector<Record> records;
  try {
    do {
      read(cursor, records);
    } while (cursor->Next() == VARIANT_TRUE);
  } catch (const _com_error& e) {
    // The walk stops at a failing cursor; what was read is stored all the
    // same.
    hr = e.Error();
  }
  orvwin::CritSecLock events(m_eventLock);
  if (m_closing) return S_OK;
  for (const Record& record : records) store(record);
  return hr;
}

namespace {

template <class Group, class Fields>
void UpdateBySymbol(Group& group, const std::string& topic, const Fields& fields) {
  StoreGuard lock(group.lock);
  auto it = group.bySymbol.find(_bstr_t(topic.c_str()));
  if (it == group.bySymbol.end() || it->second->gone) return;
  if (fields.CopyTo(*it->second)) group.changed.Mark(it->second);
}

template <class Group>
bool TradeLinked(Group& group, const std::string& topic) {
  StoreGuard lock(group.lock);
  auto it = group.bySymbol.find(_bstr_t(topic.c_str()));
  return it != group.bySymbol.end() && it->second->tradeLinks > 0;
}

template <class Fields>
struct Read {
  Fields fields;
  std::string topic;
};

struct OptionRead {
  OptionFields fields;
  std::string topic;
  bool withTrade = false;
  OptionTradeFields trade;
};

// An option an event listed, by the key the store holds it under.
struct Listed {
  _bstr_t underlying;
  _bstr_t key;
};

// The last trade is read only for an option linked on it: each of its
// fields is one more call back to the server for every record, which a
// burst of thousands of records cannot afford.
template <class Group, class Cursor>
void ReadOption(Group& group, TopicDirectory& topics, Cursor& cursor, bool slashed,
                std::vector<OptionRead>& records, std::vector<Listed>& listed) {
  OptionRead r;
  r.fields.Read(cursor);
  // Option symbols are topics as they stand; future options' have slashes.
  r.topic = slashed ? SymbolToTopic(Narrow(r.fields.symbol)) : Narrow(r.fields.symbol);
  listed.push_back({r.fields.underlying, slashed ? _bstr_t(r.topic.c_str()) : r.fields.symbol});
  if (!topics.Find(r.topic)) return;
  r.withTrade = TradeLinked(group, r.topic);
  if (r.withTrade) r.trade.Read(cursor);
  records.push_back(std::move(r));
}

template <class Group>
void UpdateOption(Group& group, const OptionRead& r) {
  StoreGuard lock(group.lock);
  auto it = group.bySymbol.find(_bstr_t(r.topic.c_str()));
  // A row of an option that is gone, which a server may still send from
  // what it cached, moves nothing.
  if (it == group.bySymbol.end() || Withdrawn(group, *it->second)) return;
  bool changed = r.fields.CopyChangeTo(*it->second);
  changed |= r.fields.CopyRootTo(*it->second);
  if (r.withTrade) changed |= r.trade.CopyTo(*it->second);
  if (changed) group.changed.Mark(it->second);
}

// The server sends a chain it carries whole: each of its events lists every
// option it still holds of the underlyings it names. A member the store
// shows as live that such an event leaves out was dropped by the server,
// which does so when its service stops listing the option (an expiry
// passed while the server stayed up) and tells its clients nothing more.
// Returns the underlyings whose chains left out such a member: reading the
// chain again tells a gone member from one an event left out for another
// reason. Each chain is held against one event a refresh pass, so that this
// costs a walk of the group that often and no more.
template <class Entry>
std::vector<_bstr_t> ChainsLeftOut(OptionGroup<Entry>& group, const std::vector<Listed>& listed) {
  std::vector<_bstr_t> out;
  StoreGuard lock(group.lock);
  std::map<_bstr_t, std::set<_bstr_t>> named;
  for (const Listed& l : listed)
    if (l.underlying.length() > 0 && !group.chainsChecked.count(l.underlying))
      named[l.underlying].insert(l.key);
  if (named.empty()) return out;
  std::set<_bstr_t> wanting;
  for (Entry* entry : group.entries) {
    if (entry->gone) continue;
    // An option carried on its own is sent with the others of its
    // underlying the server holds: left out, the server dropped it (or it
    // waits for its first quote), which the worker asks about after the
    // refresh pass.
    if (entry->single && !entry->group) {
      auto under = group.underlyingOf.find(entry->symbol);
      auto chain = named.find(under != group.underlyingOf.end() ? under->second : entry->stockSymbol);
      if (chain == named.end()) continue;
      (chain->second.count(entry->symbol) ? entry->eventListed : entry->eventLeftOut) = group.passes + 1;
      continue;
    }
    // Only members the server carries with the chain and the store shows.
    if (!entry->group || !entry->snapshot) continue;
    auto under = group.underlyingOf.find(entry->symbol);
    if (under == group.underlyingOf.end()) continue;
    auto chain = named.find(under->second);
    if (chain != named.end() && !chain->second.count(entry->symbol)) wanting.insert(under->second);
  }
  for (const auto& node : named) group.chainsChecked.insert(node.first);
  out.assign(wanting.begin(), wanting.end());
  return out;
}

void UpdateIVIndex(IVIndexGroup& group, const std::string& topic, const IVIndexFields& fields) {
  StoreGuard lock(group.lock);
  auto it = group.byKey.find(IVIndexKey(_bstr_t(topic.c_str()), fields.term));
  if (it == group.byKey.end()) return;
  const bool call = Put(it->second->callIV, fields.callIV);
  const bool put = Put(it->second->putIV, fields.putIV);
  if (call || put) group.changed.Mark(it->second);
}

void UpdateIVSurface(IVSurfaceGroup& group, const std::string& topic,
                     const IVSurfaceFields& fields) {
  StoreGuard lock(group.lock);
  auto it = group.byKey.find(
      IVSurfaceKey(_bstr_t(topic.c_str()), fields.term, fields.otm, fields.type));
  if (it == group.byKey.end()) return;
  if (fields.CopyTo(*it->second)) group.changed.Mark(it->second);
}

// Reads a record of a kind keyed by its symbol made a topic, kept when a
// client requested the topic.
template <class Fields, class Cursor>
void ReadTopic(TopicDirectory& topics, Cursor& cursor, std::vector<Read<Fields>>& records) {
  Read<Fields> r;
  r.fields.Read(cursor);
  r.topic = SymbolToTopic(Narrow(r.fields.symbol));
  if (topics.Find(r.topic)) records.push_back(std::move(r));
}

}  // namespace

HRESULT ChangeEventHandlers::OnStocksChange(IDispatch* dispatch) {
  return WalkEvent<IStocksEnt, Read<StockFields>>(
      dispatch,
      [this](IStocksEntPtr& cursor, std::vector<Read<StockFields>>& records) {
        ReadTopic(m_topics, cursor, records);
      },
      [this](const Read<StockFields>& r) {
        m_atmPoll.Add(r.topic);
        m_order.Noted(SnapshotOrder::kStock, r.topic);
        UpdateBySymbol(m_store.stock, r.topic, r.fields);
      });
}

HRESULT ChangeEventHandlers::OnFuturesChange(IDispatch* dispatch) {
  return WalkEvent<IFuturesEnt, Read<FuturesFields>>(
      dispatch,
      [this](IFuturesEntPtr& cursor, std::vector<Read<FuturesFields>>& records) {
        ReadTopic(m_topics, cursor, records);
      },
      [this](const Read<FuturesFields>& r) {
        m_order.Noted(SnapshotOrder::kFuture, r.topic);
        UpdateBySymbol(m_store.futures, r.topic, r.fields);
      });
}

template <class Entry, class Cursor>
HRESULT ChangeEventHandlers::WalkOptionEvent(IDispatch* dispatch, OptionGroup<Entry>& group,
                                             DataTypeEnum kind, SymbolTypeEnum chainType,
                                             bool slashed) {
  const SnapshotOrder::Group order = kind == enNstdOptionData     ? SnapshotOrder::kNstdOption
                                     : kind == enFutureOptionData ? SnapshotOrder::kFutOption
                                                                  : SnapshotOrder::kOption;
  std::vector<Listed> listed;
  const HRESULT hr = WalkEvent<Cursor, OptionRead>(
      dispatch,
      [&](_com_ptr_t<Cursor>& cursor, std::vector<OptionRead>& records) {
        ReadOption(group, m_topics, cursor, slashed, records, listed);
      },
      [&](const OptionRead& r) {
        m_order.Noted(order, r.topic);
        UpdateOption(group, r);
      });
  // An event cut short lists part of a chain, which says nothing.
  if (hr != S_OK || m_closing) return hr;
  for (const _bstr_t& underlying : ChainsLeftOut(group, listed)) {
    if (m_subscriptions.Count(SubscriptionKey(kind, underlying)) == 0) continue;
    SubscriptionRequest again;
    again.symbol = underlying;
    again.kind = kind;
    again.symbolType = chainType;
    m_subscriptions.Enqueue(again);
  }
  return hr;
}

HRESULT ChangeEventHandlers::OnOptionsChange(IDispatch* dispatch) {
  return WalkOptionEvent<OptionEntry, IOptionsEnt>(dispatch, m_store.option, enOptionData,
                                                   enEquity, false);
}

HRESULT ChangeEventHandlers::OnNstdOptionsChange(IDispatch* dispatch) {
  return WalkOptionEvent<NstdOptionEntry, INstdOptionsEnt>(dispatch, m_store.nstdOption,
                                                           enNstdOptionData, enEquity, false);
}

HRESULT ChangeEventHandlers::OnFutOptionsChange(IDispatch* dispatch) {
  return WalkOptionEvent<OptionEntry, IFutOptionsEnt>(dispatch, m_store.futOption,
                                                      enFutureOptionData, enFuture, true);
}

HRESULT ChangeEventHandlers::OnIVIndexChange(IDispatch* dispatch) {
  return WalkEvent<IIVIndexesEnt, Read<IVIndexFields>>(
      dispatch,
      [this](IIVIndexesEntPtr& cursor, std::vector<Read<IVIndexFields>>& records) {
        ReadTopic(m_topics, cursor, records);
      },
      [this](const Read<IVIndexFields>& r) {
        m_order.Noted(SnapshotOrder::kIVIndex, IVIndexOrderKey(r.topic, r.fields.term));
        UpdateIVIndex(m_store.ivIndex, r.topic, r.fields);
      });
}

HRESULT ChangeEventHandlers::OnFutIVIndexChange(IDispatch* dispatch) {
  return WalkEvent<IFutIVIndexesEnt, Read<IVIndexFields>>(
      dispatch,
      [this](IFutIVIndexesEntPtr& cursor, std::vector<Read<IVIndexFields>>& records) {
        ReadTopic(m_topics, cursor, records);
      },
      [this](const Read<IVIndexFields>& r) {
        m_order.Noted(SnapshotOrder::kFutIVIndex, IVIndexOrderKey(r.topic, r.fields.term));
        UpdateIVIndex(m_store.futIvIndex, r.topic, r.fields);
      });
}

HRESULT ChangeEventHandlers::OnIVSurfaceChange(IDispatch* dispatch) {
  return WalkEvent<IIVSurfacesEnt, Read<IVSurfaceFields>>(
      dispatch,
      [this](IIVSurfacesEntPtr& cursor, std::vector<Read<IVSurfaceFields>>& records) {
        ReadTopic(m_topics, cursor, records);
      },
      [this](const Read<IVSurfaceFields>& r) {
        m_order.Noted(SnapshotOrder::kIVSurface,
                      IVSurfaceOrderKey(r.topic, r.fields.term, r.fields.otm, r.fields.type));
        UpdateIVSurface(m_store.ivSurface, r.topic, r.fields);
      });
}

HRESULT ChangeEventHandlers::OnFutIVSurfaceChange(IDispatch* dispatch) {
  return WalkEvent<IFutIVSurfacesEnt, Read<IVSurfaceFields>>(
      dispatch,
      [this](IFutIVSurfacesEntPtr& cursor, std::vector<Read<IVSurfaceFields>>& records) {
        ReadTopic(m_topics, cursor, records);
      },
      [this](const Read<IVSurfaceFields>& r) {
        m_order.Noted(SnapshotOrder::kFutIVSurface,
                      IVSurfaceOrderKey(r.topic, r.fields.term, r.fields.otm, r.fields.type));
        UpdateIVSurface(m_store.futIvSurface, r.topic, r.fields);
      });
}

}  // namespace zmdde

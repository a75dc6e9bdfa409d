#include "dde/ChangeEventHandlers.h"

#include "dde/NameGrammar.h"
#include "dde/ServerRecords.h"
#include "platform/win/thread.h"

namespace zmdde {

using namespace ddeserver;

ChangeEventHandlers::ChangeEventHandlers(CDataHolder& store, TopicDirectory& topics,
                                         AtmPollList& atmPoll)
    : m_store(store), m_topics(topics), m_atmPoll(atmPoll) {
  InitializeCriticalSection(&m_eventLock);
}

ChangeEventHandlers::~ChangeEventHandlers() { DeleteCriticalSection(&m_eventLock); }

void ChangeEventHandlers::WaitForEventsInProgress() {
  while (m_eventsInProgress > 0) Sleep(1);
}

template <class Cursor, class Fn>
HRESULT ChangeEventHandlers::WalkEvent(IDispatch* dispatch, Fn&& perRecord) {
  orvwin::CritSecLock events(m_eventLock);
  // An event that waited for the lock while the object was being torn down
  // has nothing left to update.
  if (m_closing) return S_OK;
  if (!dispatch) return E_POINTER;
  Cursor* raw = nullptr;
  const HRESULT hr = dispatch->QueryInterface(__uuidof(Cursor), reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) return hr;
  _com_ptr_t<Cursor> cursor(raw, false);
  try {
    do {
      perRecord(cursor);
    } while (cursor->Next() == VARIANT_TRUE);
  } catch (const _com_error& e) {
    // The walk stops at a failing cursor; what was stored stays.
    return e.Error();
  }
  return S_OK;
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

// The last trade is read, outside the group's lock, only for an option
// linked on it: each of its fields is one more call back to the server for
// every record, which a burst of thousands of records cannot afford.
template <class Group, class Cursor>
void UpdateOption(Group& group, const std::string& topic, const OptionFields& fields, Cursor& cursor) {
  OptionTradeFields trade;
  const bool withTrade = TradeLinked(group, topic);
  if (withTrade) trade.Read(cursor);
  StoreGuard lock(group.lock);
  auto it = group.bySymbol.find(_bstr_t(topic.c_str()));
  // A row of an option that is gone, which a server may still send from
  // what it cached, moves nothing.
  if (it == group.bySymbol.end() || Withdrawn(group, *it->second)) return;
  bool changed = fields.CopyChangeTo(*it->second);
  changed |= fields.CopyRootTo(*it->second);
  if (withTrade) changed |= trade.CopyTo(*it->second);
  if (changed) group.changed.Mark(it->second);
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

}  // namespace

HRESULT ChangeEventHandlers::OnStocksChange(IDispatch* dispatch) {
  return WalkEvent<IStocksEnt>(dispatch, [this](IStocksEntPtr& cursor) {
    StockFields fields;
    fields.Read(cursor);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    if (!m_topics.Find(topic)) return;
    m_atmPoll.Add(topic);
    UpdateBySymbol(m_store.stock, topic, fields);
  });
}

HRESULT ChangeEventHandlers::OnFuturesChange(IDispatch* dispatch) {
  return WalkEvent<IFuturesEnt>(dispatch, [this](IFuturesEntPtr& cursor) {
    FuturesFields fields;
    fields.Read(cursor);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    if (!m_topics.Find(topic)) return;
    UpdateBySymbol(m_store.futures, topic, fields);
  });
}

HRESULT ChangeEventHandlers::OnOptionsChange(IDispatch* dispatch) {
  return WalkEvent<IOptionsEnt>(dispatch, [this](IOptionsEntPtr& cursor) {
    OptionFields fields;
    fields.Read(cursor);
    const std::string topic = Narrow(fields.symbol);  // option symbols are topics as they stand
    if (!m_topics.Find(topic)) return;
    UpdateOption(m_store.option, topic, fields, cursor);
  });
}

HRESULT ChangeEventHandlers::OnNstdOptionsChange(IDispatch* dispatch) {
  return WalkEvent<INstdOptionsEnt>(dispatch, [this](INstdOptionsEntPtr& cursor) {
    OptionFields fields;
    fields.Read(cursor);
    const std::string topic = Narrow(fields.symbol);
    if (!m_topics.Find(topic)) return;
    UpdateOption(m_store.nstdOption, topic, fields, cursor);
  });
}

HRESULT ChangeEventHandlers::OnFutOptionsChange(IDispatch* dispatch) {
  return WalkEvent<IFutOptionsEnt>(dispatch, [this](IFutOptionsEntPtr& cursor) {
    OptionFields fields;
    fields.Read(cursor);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    if (!m_topics.Find(topic)) return;
    UpdateOption(m_store.futOption, topic, fields, cursor);
  });
}

HRESULT ChangeEventHandlers::OnIVIndexChange(IDispatch* dispatch) {
  return WalkEvent<IIVIndexesEnt>(dispatch, [this](IIVIndexesEntPtr& cursor) {
    IVIndexFields fields;
    fields.Read(cursor);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    if (!m_topics.Find(topic)) return;
    UpdateIVIndex(m_store.ivIndex, topic, fields);
  });
}

HRESULT ChangeEventHandlers::OnFutIVIndexChange(IDispatch* dispatch) {
  return WalkEvent<IFutIVIndexesEnt>(dispatch, [this](IFutIVIndexesEntPtr& cursor) {
    IVIndexFields fields;
    fields.Read(cursor);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    if (!m_topics.Find(topic)) return;
    UpdateIVIndex(m_store.futIvIndex, topic, fields);
  });
}

HRESULT ChangeEventHandlers::OnIVSurfaceChange(IDispatch* dispatch) {
  return WalkEvent<IIVSurfacesEnt>(dispatch, [this](IIVSurfacesEntPtr& cursor) {
    IVSurfaceFields fields;
    fields.Read(cursor);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    if (!m_topics.Find(topic)) return;
    UpdateIVSurface(m_store.ivSurface, topic, fields);
  });
}

HRESULT ChangeEventHandlers::OnFutIVSurfaceChange(IDispatch* dispatch) {
  return WalkEvent<IFutIVSurfacesEnt>(dispatch, [this](IFutIVSurfacesEntPtr& cursor) {
    IVSurfaceFields fields;
    fields.Read(cursor);
    const std::string topic = SymbolToTopic(Narrow(fields.symbol));
    if (!m_topics.Find(topic)) return;
    UpdateIVSurface(m_store.futIvSurface, topic, fields);
  });
}

}  // namespace zmdde

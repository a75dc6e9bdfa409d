// The handlers of the server's change events: each walks the announced
// records and copies them into the store entries that DDE clients use,
// marking them changed. Handlers never create entries.
//
// An event's records are read from the cursor first, with no lock of ours
// held (each read may be a call to the server), and stored after under the
// event lock, which orders the stores of events and snapshots (see
// SnapshotOrder) and the loss of the server; it is taken before any group
// lock. Events are counted while they are delivered, so that the teardown
// can wait for the ones the server sent before the sink was unadvised; none
// starts once closing is set.
#pragma once

#include <atomic>

#include "dde/AtmPollList.h"
#include "dde/CDataHolder.h"
#include "dde/SnapshotOrder.h"
#include "dde/SubscriptionQueue.h"
#include "dde/TopicDirectory.h"
#include "platform/com/comdef.h"
#include "platform/win/sync.h"

namespace zmdde {

class ChangeEventHandlers {
 public:
  ChangeEventHandlers(CDataHolder& store, TopicDirectory& topics, AtmPollList& atmPoll,
                      SubscriptionQueue& subscriptions);
  ~ChangeEventHandlers();
  ChangeEventHandlers(const ChangeEventHandlers&) = delete;
  ChangeEventHandlers& operator=(const ChangeEventHandlers&) = delete;

  CRITICAL_SECTION& EventLock() ORV_RETURN_CAPABILITY(m_eventLock) { return m_eventLock; }
  // Guarded by the event lock.
  SnapshotOrder& Order() { return m_order; }

  // Runs one delivery of an event unless closing, counted while it runs.
  template <class Fn>
  HRESULT Deliver(Fn&& deliver) {
    ++m_eventsInProgress;
    HRESULT hr = S_OK;
    if (!m_closing) hr = deliver();
    --m_eventsInProgress;
    return hr;
  }
  // No event starts from now on; one waiting for the event lock ends at once.
  void Close() { m_closing = true; }
  // Returns once every event in progress has ended.
  void WaitForEventsInProgress();

  HRESULT OnStocksChange(IDispatch* cursor);
  HRESULT OnOptionsChange(IDispatch* cursor);
  HRESULT OnNstdOptionsChange(IDispatch* cursor);
  HRESULT OnFuturesChange(IDispatch* cursor);
  HRESULT OnFutOptionsChange(IDispatch* cursor);
  HRESULT OnIVIndexChange(IDispatch* cursor);
  HRESULT OnIVSurfaceChange(IDispatch* cursor);
  HRESULT OnFutIVIndexChange(IDispatch* cursor);
  HRESULT OnFutIVSurfaceChange(IDispatch* cursor);

 private:
  // Reads every record with `read` (which keeps those worth storing),
  // then stores them with `store` under the event lock.
  template <class Cursor, class Record, class Read, class Store>
  HRESULT WalkEvent(IDispatch* dispatch, Read&& read, Store&& store);
  // An option event walked whole: the chains it names are held against
  // the store (see ChainsLeftOut), and those found wanting read again.
  template <class Entry, class Cursor>
  HRESULT WalkOptionEvent(IDispatch* dispatch, OptionGroup<Entry>& group, DataTypeEnum kind,
                          SymbolTypeEnum chainType, bool slashed);

  CDataHolder& m_store;
  TopicDirectory& m_topics;
  AtmPollList& m_atmPoll;
  SubscriptionQueue& m_subscriptions;
  // Orders whole walks, snapshots and polls against each other rather than
  // guarding fields of its own; the one field under it is the server
  // link's list of lost servers, marked there.
  CRITICAL_SECTION m_eventLock;
  SnapshotOrder m_order;
  std::atomic<int> m_eventsInProgress{0};
  std::atomic<bool> m_closing{false};
};

}  // namespace zmdde

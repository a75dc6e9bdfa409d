// The subscription worker: the thread that carries the queued requests to
// the server one at a time (remote calls that subscribe or fetch snapshots
// take long, so the DDE side only queues them), the subscription routines
// it runs, and the over-limit thread that trades option chains for single
// options once the server's subscription limit is near.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "dde/Balloons.h"
#include "dde/CDataHolder.h"
#include "dde/SnapshotOrder.h"
#include "dde/SubscriptionQueue.h"
#include "platform/com/comdef.h"
#include "server/contract/BraskOrvEntTypes.h"
#include "platform/win/sync.h"
#include "platform/win/thread.h"

namespace zmdde {

// The server's subscription limit is recognised by its text.
bool IsLimitError(const _com_error& e);
// The service's answer for a name it does not list.
bool IsNotFoundError(const _com_error& e);

class SubscriptionWorker {
 public:
  // Unadvised-subscription count above which the over-limit thread starts.
  static constexpr LONG kOverLimitThreshold = 1000;

  // Snapshots are stored under `eventLock`, and leave what a change event
  // stored after they began as it is (`order`, guarded by the lock).
  SubscriptionWorker(CDataHolder& store, SubscriptionQueue& subscriptions,
                     CRITICAL_SECTION& eventLock, SnapshotOrder& order, Balloons& balloons);
  ~SubscriptionWorker();
  SubscriptionWorker(const SubscriptionWorker&) = delete;
  SubscriptionWorker& operator=(const SubscriptionWorker&) = delete;

  // The worker's stop and quit events and the queue's wake-up, or the
  // error that kept one from being made. Without them the worker cannot
  // start.
  HRESULT MakeEvents();
  // Starts the worker thread.
  bool Start();
  // Tells both threads to stop and joins them: the worker at once, the
  // over-limit thread after its current call.
  void Stop();
  // Closes the events once the threads are joined.
  void CloseEvents();

  // How the worker holds back after the server's subscription limit: by
  // default a wait that ends early when the worker stops. Set before the
  // worker starts (tests put in one that returns at once).
  void SetPause(std::function<void(DWORD milliseconds)> pause) { m_pause = std::move(pause); }

  static DWORD WorkerThread(LPVOID worker);
  void ProcessRequest(const SubscriptionRequest& request);
  // A new main object was signed in to: it holds nothing of what the last
  // one did, so every key a DDE link still holds is queued again.
  void ServerReplaced();

  static DWORD OverLimitThread(LPVOID worker);
  bool IsOverLimitThreadRunning();
  // Whether option requests are parked now: the over-limit thread runs and
  // has not begun to hand the parked ones back.
  bool OverLimitBlocks();
  LONG CountActiveOptionSubscriptions();
  LONG CountActiveNstdOptionSubscriptions();
  LONG CountActiveFutOptionSubscriptions();
  // Moves the parked option requests back to the queue once the
  // over-limit thread has ended (the refresh pass calls this).
  void RequeueDeferredRequests();

  void SubscribeStock(const SubscriptionRequest& request);
  void SubscribeOptions(const SubscriptionRequest& request);
  void SubscribeIVIndexes(const SubscriptionRequest& request);
  void SubscribeIVSurfaces(const SubscriptionRequest& request);
  void SubscribeATM(const SubscriptionRequest& request);
  void SubscribeFuture(const SubscriptionRequest& request);
  void SubscribeFutOptions(const SubscriptionRequest& request);
  void SubscribeFutIVIndexes(const SubscriptionRequest& request);
  void SubscribeFutIVSurfaces(const SubscriptionRequest& request);
  void SubscribeNstdOptions(const SubscriptionRequest& request);

  // A server that stays up while its service stops listing a future drops
  // the future's rows and says nothing to its clients, and no chain event
  // speaks for a future: each refresh pass has the worker ask the server
  // for every future a link shows, once it has carried out what is queued.
  void CheckListedFuturesDue() { m_checkFutures = true; }
  // One call for each future links show and the store holds as live, and
  // for the future of each options chain carried, answered from the
  // server's cache while the future is listed. A future it answers "Not
  // found" is withdrawn, its refusal said once and its key tried again as
  // refused keys are; a chain's, with every option of it.
  void CheckListedFutures();
  // A stock held by links, likewise: the server answers it from its cache
  // while it holds it, and drops it once its service no longer lists it.
  void CheckListedStocks();
  // Options carried on their own have no chain read to tell a gone one:
  // one the last pass's events of its underlying left out is asked for,
  // and of an underlying no event spoke for, the one asked for least
  // recently (a quiet market sends nothing, nor does one whose options
  // held here are all gone). Those the events listed cost nothing. One the
  // server answers "Not found" is withdrawn as a stock or future is.
  void CheckListedSingles();

 private:
  // Asks the server, by `ask`, for each entry of the group that links show
  // as live; one it answers "Not found" is withdrawn, its refusal said once
  // and its key tried again. False when the server is not there or in
  // trouble: the rest waits for the next pass.
  template <class Group, class Ask>
  bool CheckListed(Group& group, DataTypeEnum kind, SymbolTypeEnum symbolType, Ask ask);
  // What the chain subscription of one option kind works with: one value
  // for each kind.
  template <class Entry, class Cursor>
  struct OptionKind;
  template <class Entry, class Cursor>
  void SubscribeOptionChain(const SubscriptionRequest& request,
                            const OptionKind<Entry, Cursor>& kind);
  // Every member of a future's options chain, the future being gone:
  // those links show, each once.
  std::vector<std::string> WithdrawFutureChain(const _bstr_t& future);
  // One option the server carries on its own, not with its chain, with
  // the others of its kind queued meanwhile.
  void SubscribeSingleOption(const SubscriptionRequest& request, const char* unsubscribeText);
  // An option carried on its own that the service said it does not list:
  // withdrawn, and marked as said.
  void WithdrawSingle(const SubscriptionRequest& request);
  // The most symbols the server takes in one group call.
  static constexpr size_t kGroupCallLimit = 1000;
  // The server's symbols of topics [from, to) as a group call takes them.
  static _variant_t SymbolGroup(const std::vector<_bstr_t>& topics, size_t from, size_t to);
  // A subscription the server did not take: the key waits for the refresh
  // pass to try again, and the first refusal with a limit text is shown.
  void SubscriptionRefused(const SubscriptionKey& key, const SubscriptionRequest& retry,
                           const _com_error* error, bool held);
  template <class Fields, class Cursor, class Store>
  void SubscribeThenSnapshot(const SubscriptionRequest& request,
                             _com_ptr_t<Cursor> (*get)(IZmOrvEntPtr&, const _bstr_t&),
                             Store&& store);
  void Unsubscribe(const SubscriptionRequest& request, const char* format,
                   SymbolTypeEnum symbolType);
  // A sleep of the worker that ends early when it stops.
  void Pause(DWORD milliseconds);
  void StartOverLimitThread();
  // The over-limit thread's last act: the parked requests go back at once.
  void EndOverLimit();

  CDataHolder& m_store;
  SubscriptionQueue& m_subscriptions;
  CRITICAL_SECTION& m_eventLock;
  SnapshotOrder& m_order;
  Balloons& m_balloons;

  HANDLE m_thread = nullptr;
  HANDLE m_stopEvent = nullptr;
  // Set once the worker is stopping: ends its pauses and the over-limit
  // thread's walk, since threads here cannot be killed.
  HANDLE m_quitEvent = nullptr;
  std::function<void(DWORD)> m_pause;
  std::atomic<bool> m_quitting{false};
  std::atomic<bool> m_checkFutures{false};
  // Counts the sign-ins that replaced what the server holds: a chain the
  // worker subscribed on the server before one is not held by the one after.
  std::atomic<unsigned> m_signIns{0};

  // The worker starts the over-limit thread while the main thread asks
  // whether it runs.
  orv::Mutex m_overLimitLock;
  HANDLE m_overLimitThread ORV_GUARDED_BY(m_overLimitLock) = nullptr;
  std::atomic<bool> m_overLimitEnding{false};
  // Whether a subscription-limit error was shown by the over-limit thread
  // since its last successful single-option subscription.
  std::atomic<BYTE> m_limitReported{0};
  // Over-limit marks of options, non-standard options and future options.
  BYTE m_optionOverLimit = 0;
  BYTE m_nstdOptionOverLimit = 0;
  BYTE m_futOptionOverLimit = 0;
};

}  // namespace zmdde

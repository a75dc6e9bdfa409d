// The centre of the DDE bridge, a façade over the parts it builds, owns and
// tears down in one order: the link to the server (sign-in, sign-out, the
// loss of a server and the sign-in again), the sink of the server's change
// events and their handlers, the subscription worker with its routines, and
// the DDE service with its advise links and timer passes, all on one record
// store. Each method hands its work to the part that does it.
//
// Calls into the server that subscribe or fetch snapshots run only on the
// worker thread or the over-limit thread; the DDE side queues requests and
// makes only two calls of its own: the interest rates when the first link
// on an empty rate table starts, and the ATM volatilities of the posting
// pass.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/atlcom.h"
#include "platform/com/comdef.h"
#include "dde/AtmPollList.h"
#include "dde/Balloons.h"
#include "dde/CDataHolder.h"
#include "dde/ChangeEventHandlers.h"
#include "dde/DdeService.h"
#include "dde/NameGrammar.h"
#include "dde/ServerLink.h"
#include "dde/SubscriptionQueue.h"
#include "dde/SubscriptionWorker.h"
#include "dde/TopicDirectory.h"
#include "platform/dde/ddeml.h"
#include "server/contract/BraskOrvEntTypes.h"
#include "platform/win/thread.h"

namespace zmdde {

class CSystemTray;

// The one server object of the program, reached through Instance().
class CDDEServer : public IDispEventSimpleImpl<1, CDDEServer, &DIID__IZmOrvEventsEnt>,
                   private EventSinkAdvise {
 public:
  // Unadvised-subscription count above which the over-limit thread starts.
  static constexpr LONG kOverLimitThreshold = SubscriptionWorker::kOverLimitThreshold;

  // On the program's store.
  explicit CDDEServer(CSystemTray* tray);
  // On a store of the caller's, which outlives the object.
  CDDEServer(CSystemTray* tray, CDataHolder& store);

  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_sinkRefs); }
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--m_sinkRefs); }
  virtual ~CDDEServer();
  CDDEServer(const CDDEServer&) = delete;
  CDDEServer& operator=(const CDDEServer&) = delete;

  // The one server object of the process, or null.
  static CDDEServer* Instance() { return s_instance; }
  // The signed-in main object (kept after a disconnect), or null.
  static IZmOrvEntPtr ServerObject() { return ServerLink::Server(); }

  // ---- server connection ----
  // Signs in on both services and advises; raises _com_error when neither
  // side signs in or the advise fails.
  void ConnectToServer(const _bstr_t& userName, const _bstr_t& password) {
    m_link.Connect(userName, password);
  }
  // Signs out and unadvises; never raises.
  void DisconnectServer() { m_link.Disconnect(); }
  bool IsConnected() const { return m_link.IsConnected(); }
  [[noreturn]] static void ThrowComErrorWithText(HRESULT hr, const OLECHAR* text) {
    ServerLink::ThrowComErrorWithText(hr, text);
  }

  // ---- a lost server ----
  // Called (on any thread, once per loss) when the signed-in server is
  // found gone: its connection closed, or a call failed with
  // RPC_E_DISCONNECTED or RPC_S_SERVER_UNAVAILABLE. Null removes it.
  static void SetServerLostNotice(std::function<void()> notice) {
    ServerLink::SetServerLostNotice(std::move(notice));
  }
  // Whether a call's failure says the server is gone; it then notes the loss.
  static bool NoteIfServerLost(HRESULT hr) { return ServerLink::NoteIfServerLost(hr); }
  // One try at a new server after a loss: a new main object (which starts a
  // new ORVE), the sign-in with the credentials of the last one, the sink
  // advised, and a subscription queued for every entry that still has a
  // link. True when connected again.
  bool Reconnect() { return m_link.Reconnect(); }

  // ---- event handlers ----
  // Counts the events in progress, so that the destructor can wait for the
  // ones the server sent before the sink was unadvised.
  STDMETHOD(Invoke)(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override;
  HRESULT STDMETHODCALLTYPE OnStocksChange(IDispatch* cursor) { return m_events.OnStocksChange(cursor); }
  HRESULT STDMETHODCALLTYPE OnOptionsChange(IDispatch* cursor) { return m_events.OnOptionsChange(cursor); }
  HRESULT STDMETHODCALLTYPE OnNstdOptionsChange(IDispatch* cursor) {
    return m_events.OnNstdOptionsChange(cursor);
  }
  HRESULT STDMETHODCALLTYPE OnFuturesChange(IDispatch* cursor) { return m_events.OnFuturesChange(cursor); }
  HRESULT STDMETHODCALLTYPE OnFutOptionsChange(IDispatch* cursor) {
    return m_events.OnFutOptionsChange(cursor);
  }
  HRESULT STDMETHODCALLTYPE OnIVIndexChange(IDispatch* cursor) { return m_events.OnIVIndexChange(cursor); }
  HRESULT STDMETHODCALLTYPE OnIVSurfaceChange(IDispatch* cursor) {
    return m_events.OnIVSurfaceChange(cursor);
  }
  HRESULT STDMETHODCALLTYPE OnFutIVIndexChange(IDispatch* cursor) {
    return m_events.OnFutIVIndexChange(cursor);
  }
  HRESULT STDMETHODCALLTYPE OnFutIVSurfaceChange(IDispatch* cursor) {
    return m_events.OnFutIVSurfaceChange(cursor);
  }
  HRESULT STDMETHODCALLTYPE OnError(LONG, BSTR) { return S_OK; }
  // ATM values are polled, not pushed.
  HRESULT STDMETHODCALLTYPE OnATMChange(IDispatch*) { return S_OK; }

  BEGIN_SINK_MAP(CDDEServer)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 1, OnStocksChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 2, OnOptionsChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 3, OnIVIndexChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 4, OnIVSurfaceChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 5, OnError)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 6, OnATMChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 9, OnFuturesChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 10, OnFutOptionsChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 11, OnFutIVIndexChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 12, OnFutIVSurfaceChange)
  SINK_ENTRY_EX(1, DIID__IZmOrvEventsEnt, 13, OnNstdOptionsChange)
  END_SINK_MAP()

  // ---- DDE service ----
  // Initialises the service and monitor instances, registers "ZmDDE",
  // makes the item handles and starts the worker. FALSE when an instance
  // cannot be initialised.
  BOOL StartDde();
  static HDDEDATA CALLBACK DdeCallback(UINT type, UINT format, HCONV conversation, HSZ hsz1,
                                       HSZ hsz2, HDDEDATA data, ULONG_PTR data1,
                                       ULONG_PTR data2) {
    return DdeService::DdeCallback(type, format, conversation, hsz1, hsz2, data, data1, data2);
  }
  BOOL OnConnect(HSZ topic, HSZ service) { return m_service.OnConnect(topic, service); }
  BOOL OnDisconnect(HSZ hsz1, HSZ hsz2) { return m_service.OnDisconnect(hsz1, hsz2); }
  // The answer to a request or advise request, or 0 for no data.
  HDDEDATA OnRequest(HSZ topic, HSZ item) { return m_service.OnRequest(topic, item); }
  BOOL OnAdviseStart(HSZ topic, HSZ item) { return m_service.OnAdviseStart(topic, item); }
  BOOL OnAdviseStop(HSZ topic, HSZ item) { return m_service.OnAdviseStop(topic, item); }
  using LinkRoute = DdeService::LinkRoute;

  // ---- advise links ----
  BOOL AdviseStartStock(const std::string& topic, HSZ topicHandle) {
    return m_service.AdviseStartStock(topic, topicHandle);
  }
  BOOL AdviseStartFuture(const std::string& topic, HSZ topicHandle) {
    return m_service.AdviseStartFuture(topic, topicHandle);
  }
  BOOL AdviseStartOption(const std::string& topic, HSZ topicHandle) {
    return m_service.AdviseStartOption(topic, topicHandle);
  }
  BOOL AdviseStartNstdOption(const std::string& topic, HSZ topicHandle) {
    return m_service.AdviseStartNstdOption(topic, topicHandle);
  }
  BOOL AdviseStartFutOption(const std::string& topic, HSZ topicHandle) {
    return m_service.AdviseStartFutOption(topic, topicHandle);
  }
  BOOL AdviseStartHv(const std::string& topic, HSZ topicHandle, HSZ item, SHORT term) {
    return m_service.AdviseStartHv(topic, topicHandle, item, term);
  }
  BOOL AdviseStartIVIndex(const std::string& topic, HSZ item, LONG type, SHORT term) {
    return m_service.AdviseStartIVIndex(topic, item, type, term);
  }
  BOOL AdviseStartFutIVIndex(const std::string& topic, HSZ item, LONG type, SHORT term) {
    return m_service.AdviseStartFutIVIndex(topic, item, type, term);
  }
  BOOL AdviseStartIVSurface(const std::string& topic, HSZ item, LONG type, SHORT term, SHORT otm,
                            const char* selector) {
    return m_service.AdviseStartIVSurface(topic, item, type, term, otm, selector);
  }
  BOOL AdviseStartFutIVSurface(const std::string& topic, HSZ item, LONG type, SHORT term,
                               SHORT otm, const char* selector) {
    return m_service.AdviseStartFutIVSurface(topic, item, type, term, otm, selector);
  }
  BOOL AdviseStartAtm(const std::string& topic, HSZ item, LONG expiry) {
    return m_service.AdviseStartAtm(topic, item, expiry);
  }
  BOOL AdviseStopStock(const std::string& topic) { return m_service.AdviseStopStock(topic); }
  BOOL AdviseStopFuture(const std::string& topic) { return m_service.AdviseStopFuture(topic); }
  BOOL AdviseStopOption(const std::string& topic) { return m_service.AdviseStopOption(topic); }
  BOOL AdviseStopNstdOption(const std::string& topic) { return m_service.AdviseStopNstdOption(topic); }
  BOOL AdviseStopFutOption(const std::string& topic) { return m_service.AdviseStopFutOption(topic); }
  BOOL AdviseStopHv(const std::string& topic) { return m_service.AdviseStopHv(topic); }
  BOOL AdviseStopIVIndex(const std::string& topic) { return m_service.AdviseStopIVIndex(topic); }
  BOOL AdviseStopFutIVIndex(const std::string& topic) { return m_service.AdviseStopFutIVIndex(topic); }
  BOOL AdviseStopIVSurface(const std::string& topic) { return m_service.AdviseStopIVSurface(topic); }
  BOOL AdviseStopFutIVSurface(const std::string& topic) {
    return m_service.AdviseStopFutIVSurface(topic);
  }
  BOOL AdviseStopAtm(const std::string& topic) { return m_service.AdviseStopAtm(topic); }

  // ---- timer passes ----
  // Posts the advise links of every changed entry (every 5000 ms) and polls
  // the ATM volatilities of the stocks seen since the last pass; nothing
  // while signed out.
  void PostAdvises() {
    if (m_link.IsConnected()) m_service.PostAdvises();
  }
  void PollAtm(const std::string& topic) { m_service.PollAtm(topic); }
  void NoteLinkStart(HSZ topic, HSZ item) { m_service.NoteLinkStart(topic, item); }
  void NoteLinkStop(HSZ topic, HSZ item) { m_service.NoteLinkStop(topic, item); }
  using DueAdvise = DdeService::DueAdvise;
  std::vector<DueAdvise> TakeDueAdvises() { return m_service.TakeDueAdvises(); }
  // Drops the instruments no link uses any more, queues the unsubscription
  // of what the server holds without a link and the retry of refused
  // subscriptions that links still wait for (every 25500 ms), hands back
  // the parked option requests, then wakes the worker, which checks the
  // linked futures once the queue is done.
  void RefreshAll();

  // ---- topics ----
  // The topic handle of the conversation that first asked for the symbol
  // (upper-case topic text), or 0.
  DdeHandleValue FindTopicHandle(const std::string& topic) { return m_topics.Find(topic); }
  // Records the first topic handle of a symbol (the request path's half).
  void RememberTopicHandle(const std::string& topic, DdeHandleValue handle) {
    m_topics.Remember(topic, handle);
  }

  // ---- subscription queue ----
  // Appends unless a request of the same symbol, kind and direction is
  // queued (one of the other direction is taken back); wakes the worker.
  // True when appended.
  bool Enqueue(const SubscriptionRequest& request) { return m_subscriptions.Enqueue(request); }
  // The queue, the deferred requests and the link counts.
  SubscriptionQueue& Subscriptions() { return m_subscriptions; }
  // How the worker holds back after the server's subscription limit: by
  // default a wait that ends early when the object goes. Set before the
  // worker starts (tests put in one that returns at once).
  void SetWorkerPause(std::function<void(DWORD milliseconds)> pause) {
    m_worker.SetPause(std::move(pause));
  }
  // Starts the worker thread (the DDE service start-up does this).
  bool StartWorker() { return m_worker.Start(); }
  static DWORD WorkerThread(LPVOID server) {
    return SubscriptionWorker::WorkerThread(server ? &static_cast<CDDEServer*>(server)->m_worker
                                                   : nullptr);
  }
  void ProcessRequest(const SubscriptionRequest& request) { m_worker.ProcessRequest(request); }
  static DWORD OverLimitThread(LPVOID server) {
    return SubscriptionWorker::OverLimitThread(
        server ? &static_cast<CDDEServer*>(server)->m_worker : nullptr);
  }
  bool IsOverLimitThreadRunning() { return m_worker.IsOverLimitThreadRunning(); }
  // Whether option requests are parked now: the over-limit thread runs and
  // has not begun to hand the parked ones back.
  bool OverLimitBlocks() { return m_worker.OverLimitBlocks(); }
  LONG CountActiveOptionSubscriptions() { return m_worker.CountActiveOptionSubscriptions(); }
  LONG CountActiveNstdOptionSubscriptions() { return m_worker.CountActiveNstdOptionSubscriptions(); }
  LONG CountActiveFutOptionSubscriptions() { return m_worker.CountActiveFutOptionSubscriptions(); }
  // Moves the parked option requests back to the queue once the
  // over-limit thread has ended (the refresh pass calls this).
  void RequeueDeferredRequests() { m_worker.RequeueDeferredRequests(); }

  // ---- subscription routines ----
  void SubscribeStock(const SubscriptionRequest& request) { m_worker.SubscribeStock(request); }
  void SubscribeOptions(const SubscriptionRequest& request) { m_worker.SubscribeOptions(request); }
  void SubscribeIVIndexes(const SubscriptionRequest& request) { m_worker.SubscribeIVIndexes(request); }
  void SubscribeIVSurfaces(const SubscriptionRequest& request) { m_worker.SubscribeIVSurfaces(request); }
  void SubscribeATM(const SubscriptionRequest& request) { m_worker.SubscribeATM(request); }
  void SubscribeFuture(const SubscriptionRequest& request) { m_worker.SubscribeFuture(request); }
  void SubscribeFutOptions(const SubscriptionRequest& request) { m_worker.SubscribeFutOptions(request); }
  void SubscribeFutIVIndexes(const SubscriptionRequest& request) {
    m_worker.SubscribeFutIVIndexes(request);
  }
  void SubscribeFutIVSurfaces(const SubscriptionRequest& request) {
    m_worker.SubscribeFutIVSurfaces(request);
  }
  void SubscribeNstdOptions(const SubscriptionRequest& request) {
    m_worker.SubscribeNstdOptions(request);
  }
  // What the worker does after a refresh pass: futures, stocks and options
  // carried alone that links show and the server no longer lists are
  // withdrawn.
  void CheckListedFutures() { m_worker.CheckListedFutures(); }
  void CheckListedStocks() { m_worker.CheckListedStocks(); }
  void CheckListedSingles() { m_worker.CheckListedSingles(); }

  const MonthTable& Months() const { return m_service.Months(); }
  // A copy of the stock topics the next posting pass polls ATM values for.
  std::vector<std::string> AtmPollTopics() { return m_atmPoll.Copy(); }

 private:
  // The sink's advise on the server the link signs in to.
  HRESULT AdviseOn(IUnknown* server) override { return DispEventAdvise(server); }
  HRESULT UnadviseFrom(IUnknown* server) override { return DispEventUnadvise(server); }
  void ForgetAdvise() override { m_dwEventCookie = kNotAdvised; }

  // The parts, in the order they are built; each is torn down after those
  // built after it.
  CDataHolder& m_store;
  Balloons m_balloons;
  TopicDirectory m_topics;
  AtmPollList m_atmPoll;
  SubscriptionQueue m_subscriptions;
  ChangeEventHandlers m_events;
  SubscriptionWorker m_worker;
  ServerLink m_link;
  DdeService m_service;

  // References the server (through the transport) holds on the sink. They
  // do not own the object, but the destructor waits for them to go: an event
  // already on its way in still reaches the sink after the unadvise.
  std::atomic<LONG> m_sinkRefs{0};

  static CDDEServer* s_instance;
};

}  // namespace zmdde

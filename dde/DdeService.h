// The DDE service "ZmDDE": its instances and item handles, the callback that
// routes every transaction, the conversations' advise links and the two
// timer passes that post changed values and drop what no link uses. All of
// it runs on the thread that started the service, from its message loop.
//
// The service reaches the server only through the two queries it makes
// itself (OrveQueries); subscriptions go through the queue to the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dde/AtmPollList.h"
#include "dde/Balloons.h"
#include "dde/CDataHolder.h"
#include "dde/NameGrammar.h"
#include "dde/OrveQueries.h"
#include "dde/RequestRenderer.h"
#include "dde/SubscriptionQueue.h"
#include "dde/TopicDirectory.h"
#include "platform/dde/ddeml.h"
#include "platform/win/sync.h"

namespace zmdde {

class DdeService {
 public:
  // `credentials` answer the items "Login" and "Password".
  DdeService(CDataHolder& store, TopicDirectory& topics, SubscriptionQueue& subscriptions,
             AtmPollList& atmPoll, OrveQueries& orve, const DdeCredentials& credentials,
             Balloons& balloons);
  ~DdeService();
  DdeService(const DdeService&) = delete;
  DdeService& operator=(const DdeService&) = delete;

  // The service the callbacks route to (the process has one), or null.
  static void SetCurrent(DdeService* service);
  // Fills the month table the ATM item names are read with.
  void LoadMonths() { m_months = MakeMonthTable(); }
  const MonthTable& Months() const { return m_months; }

  // Initialises the service and monitor instances, registers "ZmDDE" and
  // makes the item handles. FALSE when an instance cannot be initialised.
  BOOL Start();
  // Stops the ATM poll, unregisters the service and ends the DDE
  // instances, where they exist.
  void End();
  // Stops the ATM poll's thread, waiting for the poll in progress. Before
  // the store's locks are taken: the poll stores under the ATM group's.
  void StopAtmPoll();
  static HDDEDATA CALLBACK DdeCallback(UINT type, UINT format, HCONV conversation, HSZ hsz1,
                                       HSZ hsz2, HDDEDATA data, ULONG_PTR data1,
                                       ULONG_PTR data2);
  static HDDEDATA CALLBACK DdeMonitorCallback(UINT type, UINT format, HCONV conversation,
                                              HSZ hsz1, HSZ hsz2, HDDEDATA data,
                                              ULONG_PTR data1, ULONG_PTR data2);
  BOOL OnConnect(HSZ topic, HSZ service);
  BOOL OnDisconnect(HSZ hsz1, HSZ hsz2);
  // The answer to a request or advise request, or 0 for no data.
  HDDEDATA OnRequest(HSZ topic, HSZ item);
  BOOL OnAdviseStart(HSZ topic, HSZ item);
  BOOL OnAdviseStop(HSZ topic, HSZ item);
  // What an accepted link counts on, as its start decided: its stop takes
  // back exactly that.
  enum class LinkRoute {
    kNone, kStock, kOption, kNstdOption, kFuture, kFutOption, kHv, kIVIndex, kIVSurface,
    kFutIVIndex, kFutIVSurface, kAtm
  };

  BOOL AdviseStartStock(const std::string& topic, HSZ topicHandle);
  BOOL AdviseStartFuture(const std::string& topic, HSZ topicHandle);
  BOOL AdviseStartOption(const std::string& topic, HSZ topicHandle);
  BOOL AdviseStartNstdOption(const std::string& topic, HSZ topicHandle);
  BOOL AdviseStartFutOption(const std::string& topic, HSZ topicHandle);
  BOOL AdviseStartHv(const std::string& topic, HSZ topicHandle, HSZ item, SHORT term);
  BOOL AdviseStartIVIndex(const std::string& topic, HSZ item, LONG type, SHORT term);
  BOOL AdviseStartFutIVIndex(const std::string& topic, HSZ item, LONG type, SHORT term);
  BOOL AdviseStartIVSurface(const std::string& topic, HSZ item, LONG type, SHORT term, SHORT otm,
                            const char* selector);
  BOOL AdviseStartFutIVSurface(const std::string& topic, HSZ item, LONG type, SHORT term,
                               SHORT otm, const char* selector);
  BOOL AdviseStartAtm(const std::string& topic, HSZ item, LONG expiry);
  BOOL AdviseStopStock(const std::string& topic);
  BOOL AdviseStopFuture(const std::string& topic);
  BOOL AdviseStopOption(const std::string& topic);
  BOOL AdviseStopNstdOption(const std::string& topic);
  BOOL AdviseStopFutOption(const std::string& topic);
  BOOL AdviseStopHv(const std::string& topic);
  BOOL AdviseStopIVIndex(const std::string& topic);
  BOOL AdviseStopFutIVIndex(const std::string& topic);
  BOOL AdviseStopIVSurface(const std::string& topic);
  BOOL AdviseStopFutIVSurface(const std::string& topic);
  BOOL AdviseStopAtm(const std::string& topic);

  // Posts the advise links of every changed entry (every 5000 ms) and has
  // the ATM volatilities of the stocks seen since the last pass polled. The
  // poll asks the server, so it runs on a thread of its own: the pass posts
  // what the polls stored, never waiting for the server.
  void PostAdvises();
  // True when the server answered with the values already stored.
  bool PollAtm(const std::string& topic);
  // Polls every topic of the ATM poll list, as the poll's thread does when
  // a pass wakes it; returns those whose answer brought nothing new, which
  // the thread asks for once more halfway to the next pass.
  std::vector<std::string> PollAtmTopics();
  // How long after its round the poll's thread asks again (tests shorten it).
  void SetAtmSecondLook(std::chrono::milliseconds after) {
    std::lock_guard<std::mutex> lock(m_atmPollMutex);
    m_atmSecondLook = after;
  }
  // The service's links, counted by topic and item handle as it accepts
  // their starts and hears their stops: the posting pass posts only the
  // items that have some.
  void NoteLinkStart(HSZ topic, HSZ item);
  void NoteLinkStop(HSZ topic, HSZ item);
  struct DueAdvise {
    HSZ topic;
    HSZ item;
  };
  // The first half of the posting pass: the linked items of the changed
  // entries of every group but ATM, in posting order, whose changed flags it
  // clears; PostAdvises posts them once no group lock is held.
  std::vector<DueAdvise> TakeDueAdvises();
  // Drops the instruments no link uses any more and queues the
  // unsubscription of what the server holds without a link and the retry of
  // refused subscriptions that links still wait for (every 25500 ms).
  void RefreshAll();

 private:
  // The posting pass's half for one group: its changed entries' linked items.
  template <class Group, class Post>
  void TakeDue(Group& group, std::vector<DueAdvise>& due, Post&& post);
  template <class Entry>
  BOOL AdviseStartOptionKind(OptionGroup<Entry>& group, const std::string& topic, HSZ topicHandle,
                             DataTypeEnum kind, SymbolTypeEnum knownType,
                             SymbolTypeEnum unknownType);
  template <class Group>
  BOOL AdviseStartSymbol(Group& group, const std::string& topic, HSZ topicHandle,
                         DataTypeEnum kind, SymbolTypeEnum type);
  template <class Group>
  BOOL AdviseStopOptionKind(Group& group, const std::string& topic, DataTypeEnum kind);
  BOOL StartLink(const std::string& topic, HSZ topicHandle, const std::string& item, HSZ itemHandle,
                 LinkRoute& route);
  // Whether the topic names a non-standard option the store knows.
  bool IsNstdOption(const std::string& topic);
  void CountTradeLink(LinkRoute route, const std::string& topic, LONG delta);
  // Makes sure the topic's handle is known to the event handlers and the
  // posting pass, whichever came first: a request or a link.
  void NoteTopicHandle(const std::string& topic, HSZ topicHandle);
  // The string handle of every item name, made when the service starts.
  HSZ ItemHandle(const char* name) const;

  CDataHolder& m_store;
  TopicDirectory& m_topics;
  SubscriptionQueue& m_subscriptions;
  AtmPollList& m_atmPoll;
  OrveQueries& m_orve;
  const DdeCredentials& m_credentials;
  Balloons& m_balloons;

  DWORD m_serverInstance = 0;
  DWORD m_monitorInstance = 0;
  HSZ m_serviceName = nullptr;
  std::map<std::string, HSZ> m_itemHandles;
  MonthTable m_months;

  // Main thread only: the routes of the links open now, by topic and item
  // handle (conversations on one topic share its handle).
  struct OpenLink {
    LinkRoute route;
    bool trade;  // on an option's last trade or open interest
  };
  std::map<std::pair<DdeHandleValue, DdeHandleValue>, std::vector<OpenLink>> m_linkRoutes;
  CRITICAL_SECTION m_linkLock;
  // Link count by item handle, by topic handle.
  std::map<DdeHandleValue, std::map<DdeHandleValue, int>> m_links ORV_GUARDED_BY(m_linkLock);

  // The ATM poll's thread, started by the first posting pass.
  void WakeAtmPoll();
  std::mutex m_atmPollMutex;
  std::condition_variable m_atmPollWake;
  bool m_atmPollDue = false;
  bool m_atmPollStop = false;
  std::chrono::milliseconds m_atmSecondLook{2500};  // half the posting period
  std::thread m_atmPoller;
  bool AtmPollStopping();

  static DdeService* s_current;
};

}  // namespace zmdde

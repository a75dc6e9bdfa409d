#include "feed/session/ServiceSide.h"

#include <omniORB4/CORBA.h>

#include <algorithm>
#include <chrono>

#include "OrvPayload.h"
#include "feed/CSettings.h"
#include "feed/CSqliteException.h"
#include "feed/DecompressMessage.h"
#include "feed/ReplyLimit.h"
#include "feed/ServerStatus.h"
#include "feed/SessionSides.h"
#include "feed/session/CacheRenewal.h"
#include "feed/session/MemoryStatus.h"
#include "feed/session/ServiceTypes.h"
#include "feed/session/SessionStop.h"
#include "feed/session/SubscriptionBook.h"
#include "platform/com/comdef.h"
#include "platform/com/runtime.h"
#include "platform/log/Log.h"

namespace orvsession {

namespace {

// How long a pull thread waits for a reply between two looks at its stop
// events.
constexpr DWORD kPollSliceMs = 100;
constexpr DWORD kCyclePauseMs = 1000;
constexpr DWORD kThreadEndWaitMs = 1000;
// How often a pull thread has the heap give back its free pages.
constexpr std::chrono::seconds kHeapCompactEvery{30};

std::atomic<DWORD> g_firstPauseMs{1000};
std::atomic<DWORD> g_maxPauseMs{30000};

// The pull thread's own reference to its manager, with its own call
// time-out: the service may hold an idle pull for PullTimeout, and the reply
// then still needs the usual time to arrive. A reference of its own keeps
// that longer time-out away from the calls of the automation threads, which
// share the session's reference; the ORB applies no per-thread time-out to
// the polled form of the call.
Orv::ZmDataManager_ptr PullReference(Orv::ZmDataManager_ptr server) {
  if (CORBA::is_nil(server)) return Orv::ZmDataManager::_nil();
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "");
  CORBA::String_var ior = orb->object_to_string(server);
  CORBA::Object_var object = orb->string_to_object(ior);
  Orv::ZmDataManager_var own = Orv::ZmDataManager::_narrow(object);
  const uint64_t idle = static_cast<uint64_t>(CSettings::PullTimeout) + CSettings::ServerTimeout;
  omniORB::setClientCallTimeout(own, idle > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<CORBA::ULong>(idle));
  return own._retn();
}

}  // namespace

ServiceSide::ServiceSide(SideTraits traits, SessionTables& tables, SubscriptionBook& book, CacheRenewal& renewal,
                         const SessionStop& stop, std::string userForLog)
    : m_traits(std::move(traits)),
      m_tables(tables),
      m_book(book),
      m_renewal(renewal),
      m_stop(stop),
      m_user(std::move(userForLog)),
      m_wake(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
  InitializeCriticalSection(&m_serverLock);
}

ServiceSide::~ServiceSide() {
  CloseHandle(m_wake);
  DeleteCriticalSection(&m_serverLock);
}

bool ServiceSide::Serves(int kind) const {
  return std::find(m_traits.kinds.begin(), m_traits.kinds.end(), kind) != m_traits.kinds.end();
}

void ServiceSide::SetRebuildPauses(DWORD firstMs, DWORD maxMs) {
  g_firstPauseMs = firstMs;
  g_maxPauseMs = std::max(firstMs, maxMs);
}

// ---- the data manager ----

Orv::ZmDataManager_ptr ServiceSide::Server() const {
  orvwin::CritSecLock lock(m_serverLock);
  return m_server.in();
}

unsigned long ServiceSide::Generation() const {
  orvwin::CritSecLock lock(m_serverLock);
  return m_generation;
}

void ServiceSide::SetServer(Orv::ZmDataManager_ptr server) {
  orvwin::CritSecLock lock(m_serverLock);
  if (m_server.in() == server) return;
  // Kept, not released: a call thread may be using the old pointer. It is
  // signed off at the service, which would otherwise keep it and every key
  // it subscribed (they count against the user's limit) while the service
  // lives, as after a connection failure of a service that stayed up.
  if (!CORBA::is_nil(m_server)) {
    m_toSignOff.push_back(Orv::ZmDataManager::_duplicate(m_server.in()));
    m_retired.push_back(m_server._retn());
  }
  m_server = Orv::ZmDataManager::_duplicate(server);
  ++m_generation;
}

void ServiceSide::Release() {
  orvwin::CritSecLock lock(m_serverLock);
  m_server = Orv::ZmDataManager::_nil();
  m_retired.clear();
}

void ServiceSide::SignOffReplaced() {
  std::vector<Orv::ZmDataManager_var> managers;
  {
    orvwin::CritSecLock lock(m_serverLock);
    managers.swap(m_toSignOff);
  }
  for (Orv::ZmDataManager_var& manager : managers) {
    try {
      const CORBA::Short status = manager->Disconnect();
      ORV_LOG(orvlog::kInfo, "A replaced " << m_traits.name << " data manager of user " << m_user
                                           << " signed off (status " << status << ")");
    } catch (const CORBA::Exception& e) {
      // Gone with its service, or out of reach: nothing is kept for it then.
      ORV_LOG(orvlog::kDebug, "A replaced data manager of user " << m_user << " could not be signed off: "
                                                                 << orvidl::DescribeException(e).Text());
    }
  }
}

// ---- set-up and the pull thread ----

bool ServiceSide::SetUp(std::function<void()> pullLoop, std::string& error) {
  const std::string where = std::string("CDataHolder::") + m_traits.setUp + "()";
  try {
    m_tables.Create(m_traits.tables);
    StartPullThread(std::move(pullLoop));
    ORV_LOG(orvlog::kDebug, "Registering server fields.");
    for (int kind : m_traits.registered) RegisterFields(kind, Server());
    error.clear();
    return true;
  } catch (const CSqliteException& e) {
    ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
    error = where + " SQLite error : " + std::string(e.errorMessage()) + " Code " + std::to_string(e.errorCode());
  } catch (...) {
    ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
    ORV_LOG(orvlog::kError, "ERROR DESCR : " << where << " Unexpected error");
    const std::string detail = FailureInFlight("");
    error = where + " Unexpected error" + (detail.empty() ? "" : ": " + detail);
    return false;
  }
  ORV_LOG(orvlog::kError, "ERROR DESCR : " << error);
  return false;
}

void ServiceSide::StartPullThread(std::function<void()> pullLoop) {
  if (m_pull.started) return;
  m_pull.ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE ended = m_pull.ended;
  m_pull.thread = std::thread([pullLoop, ended]() {
    pullLoop();
    SetEvent(ended);
  });
  m_pull.started = true;
}

void ServiceSide::StopPullThread() {
  if (!m_pull.started) return;
  // The thread tests the stop between the slices of its pull and between
  // the steps of a rebuild; it can be held only by the one remote call in
  // progress, which the ORB ends within ServerTimeout. It is never killed:
  // the tables it writes must outlive it, so it is joined.
  const char* name = m_traits.threadName;
  if (WaitForSingleObject(m_pull.ended, kThreadEndWaitMs) != WAIT_OBJECT_0) {
    ORV_LOG(orvlog::kDebug, name << " did not end within " << kThreadEndWaitMs
                                 << " ms; waiting for the remote call it is in");
    if (WaitForSingleObject(m_pull.ended, CSettings::ServerTimeout + kThreadEndWaitMs) != WAIT_OBJECT_0) {
      ORV_LOG(orvlog::kError, "ERROR: " << name << " did not end after its remote call's time-out");
    }
  }
  m_pull.thread.join();
  CloseHandle(m_pull.ended);
  m_pull.ended = nullptr;
  m_pull.started = false;
}

ServiceSide::PullResult ServiceSide::Pull(Orv::ZmDataManager_ptr server, CORBA::Any_var& reply) {
  // Polled, so that a stop, or a call thread finding the service gone, is
  // seen within a slice while the service holds the call.
  Orv::AMI_ZmDataManagerPoller_var poller = server->sendp_pull(static_cast<CORBA::Long>(CSettings::PullTimeout));
  while (!poller->is_ready(kPollSliceMs)) {
    if (m_stop.Requested()) return PullResult::kStop;
    if (m_lost) return PullResult::kLost;
  }
  poller->pull(0, reply.out());
  return PullResult::kReply;
}

void ServiceSide::PullLoop() {
  const PullTexts& texts = m_traits.texts;
  ORV_LOG(orvlog::kDebug, texts.started << m_user);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  // The thread's own reference, taken again whenever a rebuild (or a new
  // sign-in of the side) has put another manager in place.
  Orv::ZmDataManager_var server;
  unsigned long generation = 0;
  bool first = true;
  auto compacted = std::chrono::steady_clock::now();
  while (!m_stop.Requested()) {
    if (m_lost) {
      if (!RebuildLoop()) break;
    }
    SignOffReplaced();
    if (m_renewal.TakeRenewal(m_traits.name)) m_renewal.FetchHeldData(m_traits.kinds, Server());
    bool lostNow = false;
    try {
      const unsigned long current = Generation();
      if (first || current != generation) {
        server = PullReference(Server());
        generation = current;
        first = false;
      }
      if (CORBA::is_nil(server)) {
        ORV_LOG(orvlog::kDebug, texts.empty);
      } else {
        ORV_LOG(orvlog::kDebug, texts.send);
        CORBA::Any_var reply;
        const PullResult result = Pull(server.in(), reply);
        if (result == PullResult::kStop) break;
        if (result == PullResult::kLost) continue;
        ORV_LOG(orvlog::kDebug, texts.received);
        const orvidl::ReplyOctets octets = orvidl::ReplyData(reply.operator->());
        if (octets.empty()) {
          ORV_LOG(orvlog::kDebug, texts.empty);
        } else {
          ORV_LOG(orvlog::kDebug, "Message size " << octets.size);
          CMessageBuffer unpacked;
          const uint8_t* message = octets.data;
          size_t length = octets.size;
          if (CSettings::UseCompression != 0) {
            unpacked = DecompressMessage(octets.data, octets.size);
            message = unpacked.data();
            length = unpacked.size();
          }
          ORV_LOG(orvlog::kDebug, "Update local cache started");
          if (message != nullptr) m_tables.Store(message, length, false);
          ORV_LOG(orvlog::kDebug, "Update local cache completed");
          LogMemoryStatus();
        }
      }
    } catch (const _com_error& e) {
      ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
      const _bstr_t description = e.Description();
      const char* d = static_cast<const char*>(description);
      ORV_LOGF(orvlog::kError, "ERROR: CDataHolder::%s Code = %08lx\n\tCode meaning = %s\n\tDescription = %s\n",
               texts.method, static_cast<unsigned long>(static_cast<uint32_t>(e.Error())), e.ErrorMessage(),
               d != nullptr ? d : "");
    } catch (const CORBA::SystemException& e) {
      const orvidl::CorbaExceptionInfo info = orvidl::DescribeException(e);
      ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
      ORV_LOGF(orvlog::kError, "ERROR: Caught a CORBA::SystemException : %s CODE %s in CDataHolder::%s()",
               info.name.c_str(), info.repoId.c_str(), texts.method);
      NoteRefusedReply(e, texts.method);
      if (IsServiceLost(e)) {
        NoteLost();
        lostNow = true;
      }
    } catch (const CORBA::Exception& e) {
      const orvidl::CorbaExceptionInfo info = orvidl::DescribeException(e);
      ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
      ORV_LOGF(orvlog::kError, "ERROR: Caught CORBA::Exception : %s CODE %s in CDataHolder::%s()", info.name.c_str(),
               info.repoId.c_str(), texts.method);
    } catch (const omniORB::fatalException& e) {
      ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
      ORV_LOGF(orvlog::kError, "ERROR: Caught omniORB::fatalException: %s in CDataHolder::%s()",
               e.errmsg() != nullptr ? e.errmsg() : "", texts.method);
    } catch (...) {
      ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
      ORV_LOGF(orvlog::kError, "ERROR: CDataHolder::%s() Unknown exception", texts.method);
    }
    // The messages' buffers and the events made of them are freed by many
    // threads; the heap would keep each thread's largest moment resident
    // for good.
    if (std::chrono::steady_clock::now() - compacted >= kHeapCompactEvery) {
      HeapCompact(GetProcessHeap(), 0);
      compacted = std::chrono::steady_clock::now();
    }
    // The rebuild's first try comes at once; it has pauses of its own.
    if (lostNow) continue;
    // After a failure too: a service that is down would otherwise be asked
    // again at once, over and over, rolling the log away.
    if (m_stop.Wait(m_wake, kCyclePauseMs)) break;
  }

  ORV_LOG(orvlog::kTrace, texts.completed << m_user);
  CoUninitialize();
  server = Orv::ZmDataManager::_nil();
}

// ---- the rebuild ----

void ServiceSide::SetReconnector(Reconnector reconnector) {
  orv::MutexLock lock(m_rebuildLock);
  m_reconnector = std::move(reconnector);
}

void ServiceSide::NoteLost() {
  if (CORBA::is_nil(Server())) return;  // a side never signed in has nothing to rebuild
  m_tables.ForgetWholeChainsOf(m_traits.kinds);
  if (!m_lost.exchange(true)) {
    ORV_LOG(orvlog::kWarn, "The " << m_traits.name << " service of user " << m_user
                                  << " is lost; the session will be rebuilt");
  }
}

bool ServiceSide::Call(const std::function<void()>& call) {
  if (m_lost) return false;
  try {
    call();
    return true;
  } catch (const CORBA::SystemException& e) {
    if (!IsServiceLost(e)) throw;
    const orvidl::CorbaExceptionInfo info = orvidl::DescribeException(e);
    ORV_LOG(orvlog::kError, "ERROR: Caught a CORBA::SystemException : " << info.name << " CODE " << info.repoId
                                                                         << "; left to the rebuild of the session");
    NoteLost();
    return false;
  }
}

void ServiceSide::RebuildNow() {
  if (!IsLost()) return;
  TryRebuild();
  // The pull thread may be in its pause between tries, up to the longest:
  // it pulls from the new manager at once.
  if (!IsLost()) SetEvent(m_wake);
}

bool ServiceSide::RebuildLoop() {
  DWORD pause = g_firstPauseMs;
  while (!m_stop.Requested()) {
    try {
      TryRebuild();
      if (!IsLost()) return true;
    } catch (...) {
      ORV_LOG(orvlog::kError, "Rebuild of the " << m_traits.name << " service of user " << m_user
                                                 << " failed: " << FailureInFlight() << "; next try in " << pause
                                                 << " ms");
    }
    if (m_stop.Wait(m_wake, pause)) return false;
    pause = std::min<DWORD>(pause > g_maxPauseMs / 2 ? g_maxPauseMs.load() : pause * 2, g_maxPauseMs);
  }
  return false;
}

void ServiceSide::TryRebuild() {
  orv::MutexLock rebuild(m_rebuildLock);
  const Reconnector& reconnector = m_reconnector;
  if (!m_lost) return;  // done meanwhile by another thread
  const std::string prefix = std::string("Rebuild of the ") + m_traits.name + " service of user " + m_user + ": ";
  if (!reconnector.resolve || !reconnector.signIn) RaiseAutomationError("no sign-in to repeat");

  Orv::ZmDataManager_var manager;
  // A connection left over from before a restart of the service fails the
  // first call made on it, and is closed by that failure: one more go on a
  // new connection tells whether the service is really away.
  // The session's end is seen between the steps, each of which the ORB
  // bounds by ServerTimeout: its destructor waits for this thread.
  auto stopped = [&] {
    if (!m_stop.Requested()) return false;
    ORV_LOG(orvlog::kInfo, prefix << "given up, the session ends");
    return true;
  };
  for (int go = 0; go < 2 && CORBA::is_nil(manager); ++go) {
    try {
      if (stopped()) return;
      ORV_LOG(orvlog::kInfo, prefix << "resolving the service");
      Orv::ZmDataService_var root = reconnector.resolve();
      if (CORBA::is_nil(root)) RaiseAutomationError("the service could not be resolved");
      if (stopped()) return;
      ORV_LOG(orvlog::kInfo, prefix << "signing in");
      manager = reconnector.signIn(root.in());
      if (CORBA::is_nil(manager)) RaiseAutomationError("the service gave no data manager");
    } catch (const CORBA::COMM_FAILURE&) {
      if (go == 1) throw;
    }
  }

  if (stopped()) return;
  // Under the subscription lock: a client's subscription made meanwhile is
  // either among the keys below or made on the new manager.
  orvwin::CritSecLock subscriptions(m_book.Lock());
  SetServer(manager.in());
  ORV_LOG(orvlog::kInfo, prefix << "registering fields");
  for (int kind : m_traits.registered) RegisterFields(kind, manager.in());
  if (!m_book.SubscribeHeldKeys(m_traits.kinds, manager.in(), stopped, prefix)) return;
  // The service may have come back on another day: expiries passed, new
  // ones listed, contracts rolled. The rows of what it no longer lists go
  // before the side pulls again, so that no event and no query shows them.
  DropUnlistedKeys(manager.in());
  m_lost = false;
  ORV_LOG(orvlog::kWarn, "The " << m_traits.name << " service of user " << m_user << " is back; session rebuilt");
}

void ServiceSide::DropUnlistedKeys(Orv::ZmDataManager_ptr server) {
  for (int kind : m_traits.kinds) {
    CLiteDB* table = m_tables.Find(kind);
    if (table == nullptr) continue;
    std::vector<CSymbolKey> keys;
    table->GetSubscribedKeys(keys);
    for (const CSymbolKey& key : table->CachedKeysNotHeld()) keys.push_back(key);
    for (const CSymbolKey& key : keys) {
      if (m_stop.Requested()) return;
      m_tables.DropUnlisted(table, kind, key, server);
    }
  }
}

}  // namespace orvsession

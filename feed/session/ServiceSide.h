// One service of the session, equities or futures: the data manager the
// session signed in on, the rebuild of the session on a new one once the
// service is lost, and the pull thread that feeds the tables from it. What
// differs between the two services is the data a side is given (SideTraits:
// its kinds, its tables, its names in the log), not its code.
//
// Owns, under m_serverLock: the data manager and its generation (bumped at
// each change, so that the pull thread takes a new reference of its own),
// the replaced managers (kept until the session ends: a call thread may
// still be using one) and those of them not yet signed off at the service.
// Owns, under m_rebuildLock: how the side signs in again; the lock is held
// through one try of the rebuild, so that the pull thread's try and a
// sign-in's never overlap. A try takes the subscription book's lock after
// its sign-in, and the server lock inside that.
// Owns without a lock: the lost flag (atomic); the wake event, set when
// another thread finished the rebuild so that the pull thread leaves its
// pause at once; the pull thread, started by the side's set-up and stopped
// by the session's end; the digest of the password the service accepted,
// written and read by sign-ins, which the user's call lock serialises.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "feed/PasswordHash.h"
#include "feed/session/SessionTables.h"
#include "platform/win/sync.h"
#include "platform/win/windows.h"
#include "zmdataservice410.hh"

namespace orvsession {

class CacheRenewal;
class SessionStop;
class SubscriptionBook;

// The lines of a side's pull thread in the log.
struct PullTexts {
  const char* started;
  const char* send;
  const char* received;
  const char* empty;
  const char* completed;
  const char* method;  // in the error lines
};

// What a side is: everything that differs between the services.
struct SideTraits {
  const char* name;        // the service in the log: "equities", "futures"
  const char* setUp;       // the session's set-up entry of the side, in its error texts
  const char* threadName;  // the pull thread in the lines of the session's end
  PullTexts texts;
  // Every kind whose tables hold keys at this service, in the order the
  // rebuild and the fetches walk them.
  std::vector<int> kinds;
  // The kinds whose fields the side's sign-in registers, in order.
  std::vector<int> registered;
  // The tables its set-up makes, in the order they are made (they are
  // prepared in ascending kind).
  std::vector<std::pair<int, SessionTables::Make>> tables;
};

// How a side signs in again once its service is lost: resolve the root,
// then a data manager signed in on it with the credentials, compression
// mode and protocol version of the side's first sign-in. Both raise on
// failure.
struct Reconnector {
  std::function<Orv::ZmDataService_ptr()> resolve;
  std::function<Orv::ZmDataManager_ptr(Orv::ZmDataService_ptr)> signIn;
};

class ServiceSide {
 public:
  ServiceSide(SideTraits traits, SessionTables& tables, SubscriptionBook& book, CacheRenewal& renewal,
              const SessionStop& stop, std::string userForLog);
  ~ServiceSide();
  ServiceSide(const ServiceSide&) = delete;
  ServiceSide& operator=(const ServiceSide&) = delete;

  const SideTraits& Traits() const { return m_traits; }
  bool Serves(int kind) const;

  // Makes the side's tables that are not there yet, starts its pull thread
  // once (running pullLoop) and registers its fields. False on a failure,
  // whose text error then holds; steps done stay done.
  bool SetUp(std::function<void()> pullLoop, std::string& error);
  // Waits for the pull thread, once a stop was asked for, and joins it.
  void StopPullThread();
  // The pull thread's loop: pulls and stores until a stop, rebuilding the
  // side whenever its service is lost.
  void PullLoop();

  // Not duplicated: a manager replaced stays referenced until the session
  // ends, so a pointer read here stays valid.
  Orv::ZmDataManager_ptr Server() const;
  // The reference is duplicated in place of the side's own; nil leaves
  // the session without the service.
  void SetServer(Orv::ZmDataManager_ptr server);
  // The session's end: every manager is let go.
  void Release();

  void SetPassword(const std::string& password) { m_password.Set(password); }
  bool IsPassword(const std::string& password) const { return m_password.Matches(password); }

  void SetReconnector(Reconnector reconnector);
  // Marks the side lost (once logged); its pull thread rebuilds it. A side
  // never signed in has nothing to rebuild.
  void NoteLost();
  bool IsLost() const { return m_lost.load(); }
  // One try of the rebuild of a lost side now, on the caller's thread; the
  // try's failure is raised.
  void RebuildNow();
  // Runs one remote call at the service, unless the side is lost; a call
  // that finds the service gone marks the side lost. True when the call
  // ran; false when it was left to the rebuild, which subscribes every key
  // the tables hold.
  bool Call(const std::function<void()>& call);

  // The pause after the first failed try of a rebuild, doubled after each
  // further one up to maxMs; the same for every side.
  static void SetRebuildPauses(DWORD firstMs, DWORD maxMs);

 private:
  struct PullThread {
    std::thread thread;
    HANDLE ended = nullptr;  // set by the thread as it leaves
    bool started = false;
  };
  enum class PullResult { kReply, kStop, kLost };

  unsigned long Generation() const;
  // Sends Disconnect to the replaced managers; on the pull thread, outside
  // every lock. Failures are only logged.
  void SignOffReplaced();
  void StartPullThread(std::function<void()> pullLoop);
  // One polled pull; it is given up when a stop is asked for or the side
  // is marked lost while it waits.
  PullResult Pull(Orv::ZmDataManager_ptr server, CORBA::Any_var& reply);
  // Retries the rebuild with the growing pause; false when a stop was
  // asked for first.
  bool RebuildLoop();
  // One try; raises its failure.
  void TryRebuild();
  // Asks the service, key by key, which instruments of the keys its
  // clients hold it still lists, and deletes the rows of the others. A
  // service found lost raises.
  void DropUnlistedKeys(Orv::ZmDataManager_ptr server);

  const SideTraits m_traits;
  SessionTables& m_tables;
  SubscriptionBook& m_book;
  CacheRenewal& m_renewal;
  const SessionStop& m_stop;
  const std::string m_user;

  mutable CRITICAL_SECTION m_serverLock;
  Orv::ZmDataManager_var m_server ORV_GUARDED_BY(m_serverLock);
  unsigned long m_generation ORV_GUARDED_BY(m_serverLock) = 0;
  std::vector<Orv::ZmDataManager_var> m_retired ORV_GUARDED_BY(m_serverLock);
  std::vector<Orv::ZmDataManager_var> m_toSignOff ORV_GUARDED_BY(m_serverLock);

  orv::Mutex m_rebuildLock;
  Reconnector m_reconnector ORV_GUARDED_BY(m_rebuildLock);

  std::atomic<bool> m_lost{false};
  HANDLE m_wake;
  PullThread m_pull;
  PasswordHash m_password;
};

}  // namespace orvsession

// The bridge's link to the server: the main object it creates and signs in
// on both services, its sign-out, the loss of a server that died and the
// sign-in again on a new one. It keeps the credentials of the last sign-in
// and the live server pointer the worker and the over-limit thread call
// through.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "dde/Balloons.h"
#include "dde/OrveQueries.h"
#include "dde/RequestRenderer.h"
#include "platform/com/comdef.h"
#include "server/contract/BraskOrvEntTypes.h"
#include "platform/win/sync.h"

namespace zmdde {

// How the link advises the bridge's event sink on the server it signed in
// to, and takes the advise back.
class EventSinkAdvise {
 public:
  virtual HRESULT AdviseOn(IUnknown* server) = 0;
  virtual HRESULT UnadviseFrom(IUnknown* server) = 0;
  // The advise belongs to a server that is gone: it is forgotten, not undone.
  virtual void ForgetAdvise() = 0;

 protected:
  ~EventSinkAdvise() = default;
};

class ServerLink : public OrveQueries {
 public:
  // `serverReplaced` runs after every sign-in: a new main object holds
  // nothing of what the last one did.
  ServerLink(EventSinkAdvise& sink, Balloons& balloons, CRITICAL_SECTION& eventLock,
             std::function<void()> serverReplaced);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // The signed-in main object (kept after a disconnect), or null. A copy:
  // the main thread replaces it while the worker and the over-limit thread
  // call through it.
  static IZmOrvEntPtr Server();
  // Lets go of the main object; the process's one link does this when it
  // goes.
  static void ReleaseServer();

  // Signs in on both services and advises; raises _com_error when neither
  // side signs in or the advise fails. When neither signs in, the error's
  // description is "All Data Providers are unavailable." and, on a line of
  // its own after it, why: ORVE's answer, or why ORVE could not be reached.
  void Connect(const _bstr_t& userName, const _bstr_t& password);
  // Signs out and unadvises; never raises.
  void Disconnect();
  bool IsConnected() const { return m_connected != 0; }
  // One try at a new server after a loss, with the credentials of the last
  // sign-in and no balloons for the sides that fail: the loss was shown
  // once. True when connected again.
  bool Reconnect();
  // The credentials of the last successful sign-in.
  const DdeCredentials& Credentials() const { return m_credentials; }

  // Watches for the loss of the server (its connection closing, or a call
  // failing because it is gone); the process's one link does this.
  static void WatchForLoss(bool on);
  static void SetServerLostNotice(std::function<void()> notice);
  // Whether a call's failure says the server is gone; it then notes the loss.
  static bool NoteIfServerLost(HRESULT hr);
  [[noreturn]] static void ThrowComErrorWithText(HRESULT hr, const OLECHAR* text);

  // The main objects of lost servers, kept while a worker might still be in
  // a call on one, go now.
  void ReleaseLostServers();

  IInterestRateEntPtr GetIRByCurrency(const _bstr_t& currency) override;
  IIVATMEntPtr GetATMByStock(const _bstr_t& symbol) override;

 private:
  // Connect, with or without the balloons of the sides that fail.
  void SignIn(const _bstr_t& userName, const _bstr_t& password, bool balloons);
  void ForgetLostServer();
  static void SetServer(const IZmOrvEntPtr& server);
  static void NoteServerLost();

  EventSinkAdvise& m_sink;
  Balloons& m_balloons;
  CRITICAL_SECTION& m_eventLock;
  const std::function<void()> m_serverReplaced;
  LONG m_connected = 0;
  DdeCredentials m_credentials;
  // Main objects of servers that were lost: kept, not released, while a
  // worker may still be in a call on one.
  std::vector<IZmOrvEnt*> m_lostServers ORV_GUARDED_BY(m_eventLock);

  static orv::Mutex s_serverLock;
  static IZmOrvEntPtr s_server ORV_GUARDED_BY(s_serverLock);
  // Set while signed in to a live server; the first loss clears it.
  static std::atomic<bool> s_live;
};

}  // namespace zmdde

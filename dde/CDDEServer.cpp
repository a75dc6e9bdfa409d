#include "dde/CDDEServer.h"

#include "dde/CDataHolder.h"

namespace zmdde {

CDDEServer* CDDEServer::s_instance = nullptr;

namespace {

// How long the destructor waits for the server to let go of the sink.
constexpr DWORD kSinkReleaseWaitMs = 5000;

}  // namespace

CDDEServer::CDDEServer(CSystemTray* tray) : CDDEServer(tray, g_DataHolder) {}

CDDEServer::CDDEServer(CSystemTray* tray, CDataHolder& store)
    : m_store(store),
      m_balloons(tray),
      m_events(store, m_topics, m_atmPoll, m_subscriptions),
      m_worker(store, m_subscriptions, m_events.EventLock(), m_events.Order(), m_balloons),
      m_link(*this, m_balloons, m_events.EventLock(), [this] { m_worker.ServerReplaced(); }),
      m_service(store, m_topics, m_subscriptions, m_atmPoll, m_link,
                m_link.Credentials(), m_balloons) {
  if (s_instance) return;  // a second object gets neither events nor months
  const HRESULT hr = m_worker.MakeEvents();
  if (FAILED(hr)) _com_issue_error(hr);
  s_instance = this;
  m_service.LoadMonths();
  DdeService::SetCurrent(&m_service);
  ServerLink::WatchForLoss(true);
}

CDDEServer::~CDDEServer() {
  // The threads are told to stop and joined before the locks are taken:
  // a handler or worker waiting for one of those locks could otherwise
  // never finish, and no thread may outlive the object it works on.
  m_events.Close();
  m_worker.Stop();
  m_service.StopAtmPoll();

  {
    // Neither an event nor a pass is halfway through the store meanwhile.
    orvwin::CritSecLock events(m_events.EventLock());
    StoreWideGuard store(m_store);
    const bool singleton = s_instance == this;
    if (singleton) {
      s_instance = nullptr;
      DdeService::SetCurrent(nullptr);
      ServerLink::WatchForLoss(false);
    }
    m_link.Disconnect();
    m_worker.CloseEvents();
    // The connection and the DDE service are the process's, kept by the one
    // object that owns them; a stray second object leaves them alone.
    if (singleton) {
      ServerLink::ReleaseServer();
      m_service.End();
    }
  }

  // Events the server sent before the unadvise may still be on their way
  // in; they end at once now, but must be out before the object goes, and
  // so must the server's last references to the sink (bounded: a server
  // that never lets go is not waited for forever).
  const DWORD start = GetTickCount();
  while (m_sinkRefs > 0 && GetTickCount() - start < kSinkReleaseWaitMs) Sleep(1);
  m_events.WaitForEventsInProgress();
  m_link.ReleaseLostServers();
}

HRESULT CDDEServer::Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  return m_events.Deliver([&] {
    return IDispEventSimpleImpl::Invoke(dispid, riid, lcid, flags, params, result, excepInfo,
                                        argErr);
  });
}

BOOL CDDEServer::StartDde() {
  if (!m_service.Start()) return FALSE;
  m_worker.Start();
  return TRUE;
}

void CDDEServer::RefreshAll() {
  m_service.RefreshAll();
  // Twice: the second move finds requests deferred during the first.
  m_worker.RequeueDeferredRequests();
  m_worker.RequeueDeferredRequests();
  m_worker.CheckListedFuturesDue();
  m_subscriptions.Nudge();
}

}  // namespace zmdde

#include "dde/ServerLink.h"

#include "platform/com/rpc/Activation.h"
#include "platform/ui/shellapi.h"

namespace zmdde {

orv::Mutex ServerLink::s_serverLock;
IZmOrvEntPtr ServerLink::s_server;
std::atomic<bool> ServerLink::s_live{false};

namespace {

// Every context: in-process server and handler, local and remote server.
constexpr DWORD kAllContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Whom the loss of the server is told to; never destroyed, as a loss may
// be noted while the process ends.
struct LostNoticeSlot {
  orv::Mutex lock;
  std::function<void()> notice ORV_GUARDED_BY(lock);
};
LostNoticeSlot& LostNotice() {
  static auto* slot = new LostNoticeSlot;
  return *slot;
}

// Every failure raised in the process passes here first: one that says the
// server is gone is the loss of the server, whichever call met it.
void WatchComErrors(HRESULT hr, IErrorInfo*) { ServerLink::NoteIfServerLost(hr); }

using orvcom::Narrow;

// A failure's own words: its error information's description, else the
// system's text of its HRESULT.
std::string ReasonOf(HRESULT hr, IErrorInfo* info) {
  std::string reason;
  if (info != nullptr) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) reason = Narrow(description);
    SysFreeString(description);
  }
  return reason.empty() ? std::string(_com_error(hr).ErrorMessage()) : reason;
}

std::string ReasonOf(const _com_error& e) {
  IErrorInfo* info = e.ErrorInfo();
  const std::string reason = ReasonOf(e.Error(), info);
  if (info) info->Release();
  return reason;
}

}  // namespace

ServerLink::ServerLink(EventSinkAdvise& sink, Balloons& balloons, CRITICAL_SECTION& eventLock,
                       std::function<void()> serverReplaced)
    : m_sink(sink),
      m_balloons(balloons),
      m_eventLock(eventLock),
      m_serverReplaced(std::move(serverReplaced)) {}

ServerLink::~ServerLink() { ReleaseLostServers(); }

IZmOrvEntPtr ServerLink::Server() {
  orv::MutexLock lock(s_serverLock);
  return s_server;
}

void ServerLink::SetServer(const IZmOrvEntPtr& server) {
  IZmOrvEntPtr old;
  {
    orv::MutexLock lock(s_serverLock);
    old = s_server;
    s_server = server;
  }
  // The last reference may be a remote release: not under the lock.
  old = nullptr;
}

void ServerLink::ReleaseServer() { SetServer(nullptr); }

void ServerLink::WatchForLoss(bool on) {
  if (!on) {
    orvrpc::SetServerGoneHandler(nullptr);
    _set_com_error_handler(nullptr);
    return;
  }
  // The transport's notice that the server's connection closed: the server
  // died, and nothing else would tell, as an idle bridge makes no calls.
  orvrpc::SetServerGoneHandler([](const CLSID& clsid) {
    if (IsEqualGUID(clsid, CLSID_ZmOrvEnt)) NoteServerLost();
  });
  _set_com_error_handler(&WatchComErrors);
}

void ServerLink::Connect(const _bstr_t& userName, const _bstr_t& password) {
  SignIn(userName, password, true);
}

void ServerLink::SignIn(const _bstr_t& userName, const _bstr_t& password, bool balloons) {
  // Connected to a server that is gone is not connected.
  if (m_connected && !s_live) ForgetLostServer();
  if (m_connected) return;

  SetServer(nullptr);
  // Signed in on a pointer of its own and published only once advised, so
  // that the worker never calls through one being replaced.
  IZmOrvEntPtr server;
  IUnknown* unknown = nullptr;
  // Why there is no main object, when there is none: the sign-ins below
  // then fail on the empty pointer, which says nothing of the cause.
  std::string notCreated;
  HRESULT created = CoCreateInstance(CLSID_ZmOrvEnt, nullptr, kAllContexts, IID_IUnknown,
                                     reinterpret_cast<void**>(&unknown));
  if (FAILED(created) || !unknown) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK) info = nullptr;
    notCreated = ReasonOf(FAILED(created) ? created : E_POINTER, info);
    if (info) info->Release();
  } else {
    if (SUCCEEDED(created = OleRun(unknown))) {
      IZmOrvEnt* object = nullptr;
      if (SUCCEEDED(created = unknown->QueryInterface(IID_IZmOrvEnt, reinterpret_cast<void**>(&object))))
        server.Attach(object);
    }
    unknown->Release();
    if (!server) notCreated = ReasonOf(created, nullptr);
  }
  if (!notCreated.empty()) notCreated = "ORVE could not be started: " + notCreated;
  if (created == REGDB_E_CLASSNOTREG) notCreated += " (ORVE -RegServer registers it)";

  bool equityFailed = false;
  std::string equityReason;
  try {
    equityFailed = server->Connect(userName, password) != S_OK;
  } catch (const _com_error& e) {
    equityFailed = true;
    equityReason = server ? ReasonOf(e) : notCreated;
  }
  if (equityFailed && balloons) {
    m_balloons.Clear();
    m_balloons.Show("Equity data not available", "Equity data", NIIF_WARNING);
  }

  HRESULT hr = S_OK;
  bool futuresFailed = false;
  std::string futuresReason;
  try {
    hr = server->FutConnect(userName, password);
    futuresFailed = hr != S_OK;
  } catch (const _com_error& e) {
    hr = 1;
    futuresFailed = true;
    futuresReason = server ? ReasonOf(e) : notCreated;
  }
  if (futuresFailed && balloons) {
    m_balloons.Clear();
    m_balloons.Show("Futures data not available", "Futures data", NIIF_WARNING);
  }

  if (equityFailed && futuresFailed) {
    // The design's text stays as it is; what ORVE answered follows on a
    // line of its own, once when both sides say the same.
    std::string text = "All Data Providers are unavailable.";
    std::string reason = equityReason == futuresReason || futuresReason.empty() ? equityReason
                         : equityReason.empty() ? futuresReason
                                                : "equities: " + equityReason + "; futures: " + futuresReason;
    if (!reason.empty()) text += "\n" + reason;
    const std::u16string wide = orvcom::Widen(text);
    ThrowComErrorWithText(hr, wide.c_str());
  }
  // The last disconnect could not unadvise (its Disconnect failed); that
  // advise belongs to an object already let go, so it is only forgotten.
  m_sink.ForgetAdvise();
  const HRESULT r = m_sink.AdviseOn(server);
  if (FAILED(r)) ThrowComErrorWithText(r, u"Failed advise to ZmOrvEvents interface");
  SetServer(server);
  m_connected = 1;
  m_credentials = DdeCredentials{Narrow(userName), Narrow(password)};
  s_live = true;
  // A new main object holds nothing: the old one let go of everything it
  // held when it was released, whether it was lost or signed out.
  m_serverReplaced();
}

void ServerLink::Disconnect() {
  if (!m_connected) return;
  // Signed out on purpose: the server's end is no loss from here on.
  s_live = false;
  IZmOrvEntPtr server = Server();
  try {
    server->Disconnect();
  } catch (const _com_error&) {
  }
  // Unadvised even when the sign-out failed: a sink left advised would get
  // events after its object is gone.
  try {
    const HRESULT r = m_sink.UnadviseFrom(server);
    if (r != S_OK) ThrowComErrorWithText(r, u"Failed unadvise ZmOrvEvents interface");
  } catch (const _com_error&) {
  }
  m_connected = 0;
}

void ServerLink::ForgetLostServer() {
  // The sink's advise and the main object belong to the server that is
  // gone; a worker may still be in a call on it, so it is kept aside.
  {
    orvwin::CritSecLock events(m_eventLock);
    orv::MutexLock lock(s_serverLock);
    if (IZmOrvEnt* lost = s_server.Detach()) m_lostServers.push_back(lost);
  }
  m_sink.ForgetAdvise();
  m_connected = 0;
}

bool ServerLink::Reconnect() {
  if (m_connected && !s_live) ForgetLostServer();
  try {
    SignIn(_bstr_t(m_credentials.user.c_str()), _bstr_t(m_credentials.password.c_str()), false);
  } catch (const _com_error&) {
    return false;
  }
  return true;
}

void ServerLink::ReleaseLostServers() {
  std::vector<IZmOrvEnt*> lost;
  {
    orvwin::CritSecLock events(m_eventLock);
    lost.swap(m_lostServers);
  }
  for (IZmOrvEnt* server : lost) server->Release();
}

void ServerLink::SetServerLostNotice(std::function<void()> notice) {
  LostNoticeSlot& slot = LostNotice();
  orv::MutexLock lock(slot.lock);
  slot.notice = std::move(notice);
}

bool ServerLink::NoteIfServerLost(HRESULT hr) {
  if (hr != RPC_E_DISCONNECTED && hr != HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)) return false;
  NoteServerLost();
  return true;
}

void ServerLink::NoteServerLost() {
  if (!s_live.exchange(false)) return;
  std::function<void()> notice;
  {
    LostNoticeSlot& slot = LostNotice();
    orv::MutexLock lock(slot.lock);
    notice = slot.notice;
  }
  if (notice) notice();
}

void ServerLink::ThrowComErrorWithText(HRESULT hr, const OLECHAR* text) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || !create) {
    if (create) create->Release();
    // Still an error: the callers rely on this never returning.
    _com_issue_error(hr);
  }
  create->SetDescription(const_cast<LPOLESTR>(text));
  IErrorInfo* info = nullptr;
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  create->Release();
  SetErrorInfo(0, info);
  _com_raise_error(hr, info);
}

IInterestRateEntPtr ServerLink::GetIRByCurrency(const _bstr_t& currency) {
  return Server()->GetIRByCurrency(currency);
}

IIVATMEntPtr ServerLink::GetATMByStock(const _bstr_t& symbol) { return Server()->GetATMByStock(symbol); }

}  // namespace zmdde

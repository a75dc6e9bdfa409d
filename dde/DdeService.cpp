/*
 * Runs the DDE service's life and its transaction routing. Start initialises a server instance and
 * a monitor instance, makes the service name and a string handle for each item-table name, then
 * registers the name; End stops the ATM poll and undoes the rest. DDEML calls the static
 * DdeCallback, which reaches the service through s_current and routes each transaction type to a
 * member handler, turning that handler's BOOL into a data handle of 0 or 1. Requests are rendered
 * from the store into CF_TEXT data handles. A COM error or memory failure inside the callback
 * becomes a message box and a null answer, so no exception leaves the callback.
 */
#include "dde/DdeService.h"

#include <cstring>
#include <new>

#include "dde/DdeHandles.h"
#include "dde/ItemCatalogue.h"
#include "dde/RequestRenderer.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/shellapi.h"

namespace zmdde {

namespace {

const char kServiceName[] = "ZmDDE";
const char kRefusedText[] =
    "A DDE conversation was refused: ZmDDE has no file descriptors left. Close some links or raise "
    "its limit (ulimit -n).";
constexpr DWORD kServiceCommands = CBF_FAIL_EXECUTES | CBF_SKIP_CONNECT_CONFIRMS;
constexpr DWORD kMonitorCommands = APPCLASS_MONITOR | MF_ERRORS;

// The buffer starts zeroed, so a failed query gives an empty string; a longer name is cut to fit
// the buffer.
std::string QueryString(DWORD instance, HSZ hsz) {
  char text[CRequestRenderer::kMaxNameLength + 2] = {};
  DdeQueryStringA(instance, hsz, text, sizeof text, CP_WINANSI);
  return text;
}

using orvcom::Narrow;

// A failed transaction tells the user why; the program goes on.
void ShowComError(const _com_error& e) {
  // Building the text can throw, and this runs inside the callback's catch blocks, so anything
  // thrown here is swallowed.
  try {
    std::string description = Narrow(e.Description());
    // With no description, the text for the HRESULT itself is shown.
    if (description.empty()) description = e.ErrorMessage();
    std::string text = "\nError: " + description;
    const std::string source = Narrow(e.Source());
    if (!source.empty()) text += "\nSource: " + source;
    MessageBoxA(nullptr, text.c_str(), "DdeCallback error", MB_ICONWARNING | MB_OK);
  } catch (...) {
  }
}

}  // namespace

// Null until SetCurrent; until then the callback answers every transaction with null.
DdeService* DdeService::s_current = nullptr;

DdeService::DdeService(CDataHolder& store, TopicDirectory& topics, SubscriptionQueue& subscriptions,
                       AtmPollList& atmPoll, OrveQueries& orve,
                       const DdeCredentials& credentials, Balloons& balloons)
    : m_store(store),
      m_topics(topics),
      m_subscriptions(subscriptions),
      m_atmPoll(atmPoll),
      m_orve(orve),
      m_credentials(credentials),
      m_balloons(balloons) {
  InitializeCriticalSection(&m_linkLock);
}

// The poll thread runs code on this object, so it is joined before anything is torn down.
// s_current is cleared only if it still points here.
DdeService::~DdeService() {
  StopAtmPoll();
  if (s_current == this) s_current = nullptr;
  DeleteCriticalSection(&m_linkLock);
}

void DdeService::SetCurrent(DdeService* service) { s_current = service; }

// If the monitor instance fails, the server instance stays initialised; End still ends it, since
// it checks each instance on its own.
BOOL DdeService::Start() {
  if (DdeInitializeA(&m_serverInstance, &DdeService::DdeCallback, kServiceCommands, 0) !=
      DMLERR_NO_ERROR)
    return FALSE;
  if (DdeInitializeA(&m_monitorInstance, &DdeService::DdeMonitorCallback, kMonitorCommands,
                     0) != DMLERR_NO_ERROR)
    return FALSE;
  m_serviceName = DdeCreateStringHandleA(m_serverInstance, kServiceName, CP_WINANSI);
  // A name missing from this table gets no handle, so ItemHandle gives null for it and the posting
  // pass's check on the item skips it.
  for (const char* name : DdeItemTableNames())
    m_itemHandles[name] = DdeCreateStringHandleA(m_serverInstance, name, CP_WINANSI);
  DdeNameService(m_serverInstance, m_serviceName, nullptr, DNS_REGISTER);
  return TRUE;
}

// Both instances are zeroed afterwards, so a second End skips the uninitialise calls.
void DdeService::End() {
  StopAtmPoll();
  if (m_serviceName)
    DdeNameService(m_serverInstance, m_serviceName, nullptr, DNS_UNREGISTER);
  m_serviceName = nullptr;
  if (m_serverInstance) DdeUninitialize(m_serverInstance);
  if (m_monitorInstance) DdeUninitialize(m_monitorInstance);
  m_serverInstance = 0;
  m_monitorInstance = 0;
}

HDDEDATA CALLBACK DdeService::DdeCallback(UINT type, UINT format, HCONV, HSZ hsz1, HSZ hsz2,
                                          HDDEDATA, ULONG_PTR data1, ULONG_PTR) {
  DdeService* server = s_current;
  if (!server) return nullptr;
  try {
    switch (type) {
      // The low word of data1 carries the DDEML error code.
      case XTYP_ERROR:
        // Out of descriptors: every new cell's conversation is refused
        // until some are free, which the user must hear of.
        if ((data1 & 0xFFFF) == DMLERR_LOW_MEMORY)
          server->m_balloons.Show(kRefusedText, "ZmDDE", NIIF_WARNING);
        return nullptr;
      case XTYP_CONNECT:
        return AsAnswer(server->OnConnect(hsz1, hsz2));
      case XTYP_DISCONNECT:
        return AsAnswer(server->OnDisconnect(hsz1, hsz2));
      case XTYP_ADVSTART: {
        // Any format but CF_TEXT is refused with a null answer.
        if (format != CF_TEXT) return nullptr;
        const BOOL started = server->OnAdviseStart(hsz1, hsz2);
        // Only accepted starts are counted, so the posting pass never posts to a link that
        // OnAdviseStart refused.
        if (started) server->NoteLinkStart(hsz1, hsz2);
        return AsAnswer(started);
      }
      case XTYP_ADVSTOP:
        if (format != CF_TEXT) return nullptr;
        // The count drops whatever OnAdviseStop answers; NoteLinkStop ignores a stop that has no
        // counted link.
        server->NoteLinkStop(hsz1, hsz2);
        return AsAnswer(server->OnAdviseStop(hsz1, hsz2));
      case XTYP_REQUEST:
      case XTYP_ADVREQ:
        if (format != CF_TEXT) return nullptr;
        return server->OnRequest(hsz1, hsz2);
      default:
        return nullptr;
    }
  } catch (const _com_error& e) {
    ShowComError(e);
  } catch (const std::bad_alloc&) {
    // A container of the store or of the service ran out of memory.
    ShowComError(_com_error(E_OUTOFMEMORY));
  } catch (...) {
  }
  return nullptr;
}

HDDEDATA CALLBACK DdeService::DdeMonitorCallback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data,
                                                 ULONG_PTR, ULONG_PTR) {
  if (type == XTYP_MONITOR && data) {
    DWORD size = 0;
    if (DdeAccessData(data, &size)) DdeUnaccessData(data);
  }
  return nullptr;
}

BOOL DdeService::OnConnect(HSZ, HSZ) { return TRUE; }

BOOL DdeService::OnDisconnect(HSZ, HSZ) { return TRUE; }

HDDEDATA DdeService::OnRequest(HSZ topic, HSZ item) {
  // The topic handle is noted under the upper-cased name, so a topic first seen in a request can
  // still be found by the posting pass.
  m_subscriptions.Wake();
  const std::string topicText = QueryString(m_serverInstance, topic);
  const std::string itemText = QueryString(m_serverInstance, item);
  NoteTopicHandle(UpperCaseName(topicText), topic);
  const CRequestRenderer renderer(m_store, m_months);
  const std::optional<std::string> text =
      renderer.Render(HandleValue(topic), topicText, itemText, m_credentials);
  if (!text) return nullptr;
  // The length counts the terminating NUL; DdeCreateDataHandle copies the bytes, so the local
  // string may go.
  return DdeCreateDataHandle(m_serverInstance,
                             reinterpret_cast<LPBYTE>(const_cast<char*>(text->c_str())),
                             static_cast<DWORD>(text->size() + 1), 0, item, CF_TEXT, 0);
}

HSZ DdeService::ItemHandle(const char* name) const {
  auto it = m_itemHandles.find(name);
  return it == m_itemHandles.end() ? nullptr : it->second;
}

}  // namespace zmdde

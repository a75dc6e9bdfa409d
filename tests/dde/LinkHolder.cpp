// A DDE client process of its own for the link walk: holds advise links on
// the bridge as a spreadsheet does (one conversation per topic, its items'
// links on it) until it is killed, so that the walk can kill it in the
// middle of its links' traffic.
//
//   dde_link_holder TOPIC ITEM [TOPIC ITEM]...
//
// Prints "ready N" once every link was asked for (N: the conversations it
// holds), then "TOPIC<tab>ITEM<tab>VALUE" for each value it is sent.
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "platform/dde/ddeml.h"
#include "platform/ui/winuser.h"

namespace {

DWORD g_instance = 0;

std::string Text(HSZ hsz) {
  char text[300] = {};
  DdeQueryStringA(g_instance, hsz, text, sizeof text, CP_WINANSI);
  return text;
}

HDDEDATA CALLBACK Callback(UINT type, UINT, HCONV, HSZ topic, HSZ item, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
  if (type != XTYP_ADVDATA) return nullptr;
  std::string value;
  if (data) {
    DWORD size = 0;
    LPBYTE bytes = DdeAccessData(data, &size);
    value.assign(reinterpret_cast<const char*>(bytes), size);
    DdeUnaccessData(data);
    value = value.substr(0, value.find('\0'));
  }
  std::printf("%s\t%s\t%s\n", Text(topic).c_str(), Text(item).c_str(), value.c_str());
  std::fflush(stdout);
  return reinterpret_cast<HDDEDATA>(uintptr_t(DDE_FACK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: dde_link_holder TOPIC ITEM [TOPIC ITEM]...\n");
    return 2;
  }
  if (DdeInitializeA(&g_instance, Callback, APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR) return 1;
  HSZ service = DdeCreateStringHandleA(g_instance, "ZmDDE", CP_WINANSI);
  std::map<std::string, HCONV> conversations;
  for (int i = 1; i + 1 < argc; i += 2) {
    HCONV& conv = conversations[argv[i]];
    if (!conv) {
      HSZ topic = DdeCreateStringHandleA(g_instance, argv[i], CP_WINANSI);
      conv = DdeConnect(g_instance, service, topic, nullptr);
    }
    if (!conv) continue;
    HSZ item = DdeCreateStringHandleA(g_instance, argv[i + 1], CP_WINANSI);
    if (!DdeClientTransaction(nullptr, 0, conv, item, CF_TEXT, XTYP_ADVSTART, 10000, nullptr))
      std::printf("refused\t%s\t%s\n", argv[i], argv[i + 1]);
  }
  size_t held = 0;
  for (const auto& [topic, conv] : conversations) held += conv ? 1 : 0;
  std::printf("ready %zu\n", held);
  std::fflush(stdout);
  MSG msg;
  for (;;) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

/*
 * Keeps the tray icons of live windows in a table keyed by window and icon id, and reports their
 * changes as text lines on stderr rather than drawing them. Shell_NotifyIconA adds, changes or
 * removes entries. FindTrayIcon and TrayIconCount read the table, and ClickTrayIcon turns a mouse
 * action into the icon's callback message posted to its window. One mutex guards the table and is
 * released before posting.
 */
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/ui/shellapi.h"
#include "platform/win/sync.h"

namespace {

orv::Mutex g_lock;
std::map<std::pair<HWND, UINT>, orvui::TrayIconState> g_icons ORV_GUARDED_BY(g_lock);

// Reads at most capacity bytes and stops at the first NUL, so a field left without a terminator
// still ends inside its array.
std::string Field(const CHAR* text, size_t capacity) {
  return std::string(text, strnlen(text, capacity));
}

void Show(const char* what, const std::string& text) {
  std::fprintf(stderr, "[tray] %s: %s\n", what, text.c_str());
}

}  // namespace

// A cbSize below the full struct marks a classic caller: its tip is read with a 64-byte limit and
// the balloon fields are not read. NIM_ADD fails for an existing (window, id), and NIM_MODIFY and
// NIM_DELETE fail for a missing one. Only fields whose NIF_ flag is set change.
BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data) {
  if (!data || !IsWindow(data->hWnd)) return FALSE;
  const bool classic = data->cbSize < sizeof(NOTIFYICONDATAA);
  // The last byte of each field is its terminator, whatever the caller left there.
  const size_t tipCapacity = (classic ? 64 : sizeof data->szTip) - 1;
  const auto key = std::make_pair(data->hWnd, data->uID);
  orv::MutexLock g(g_lock);
  auto it = g_icons.find(key);
  switch (message) {
    case NIM_ADD:
      if (it != g_icons.end()) return FALSE;
      it = g_icons.emplace(key, orvui::TrayIconState{}).first;
      break;
    case NIM_MODIFY:
      if (it == g_icons.end()) return FALSE;
      break;
    case NIM_DELETE:
      if (it == g_icons.end()) return FALSE;
      Show("icon removed", it->second.tip);
      g_icons.erase(it);
      return TRUE;
    default:
      return FALSE;
  }
  orvui::TrayIconState& icon = it->second;
  if (data->uFlags & NIF_MESSAGE) icon.callbackMessage = data->uCallbackMessage;
  if (data->uFlags & NIF_ICON) icon.icon = data->hIcon;
  if (data->uFlags & NIF_TIP) {
    std::string tip = Field(data->szTip, tipCapacity);
    // A tooltip is printed on add and on change only, so a repeated NIM_MODIFY with the same tip
    // prints nothing.
    if (message == NIM_ADD || tip != icon.tip) Show("tooltip", tip);
    icon.tip = tip;
  } else if (message == NIM_ADD) {
    Show("icon added", "");
  }
  if (!classic && (data->uFlags & NIF_INFO)) {
    icon.lastBalloonTitle = Field(data->szInfoTitle, sizeof data->szInfoTitle - 1);
    icon.lastBalloon = Field(data->szInfo, sizeof data->szInfo - 1);
    // An empty balloon text still stores both fields but prints nothing.
    if (!icon.lastBalloon.empty()) Show("balloon", icon.lastBalloonTitle + ": " + icon.lastBalloon);
  }
  return TRUE;
}

namespace orvui {

bool FindTrayIcon(HWND hwnd, UINT id, TrayIconState* state) {
  orv::MutexLock g(g_lock);
  auto it = g_icons.find({hwnd, id});
  if (it == g_icons.end()) return false;
  if (state) *state = it->second;
  return true;
}

size_t TrayIconCount() {
  orv::MutexLock g(g_lock);
  return g_icons.size();
}

// wParam carries the icon id and lParam the mouse message. Fails when the icon is unknown, has
// callback message 0, or the post fails.
bool ClickTrayIcon(HWND hwnd, UINT id, UINT mouseMessage) {
  UINT callback = 0;
  {
    orv::MutexLock g(g_lock);
    auto it = g_icons.find({hwnd, id});
    if (it == g_icons.end()) return false;
    callback = it->second.callbackMessage;
  }
  return callback && PostMessageA(hwnd, callback, id, LPARAM(mouseMessage));
}

}  // namespace orvui

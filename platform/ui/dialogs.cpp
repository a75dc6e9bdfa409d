/*
 * Stands in for Win32 menus, message boxes and dialog boxes without a screen, printing each one
 * shown to stderr. Resources are registered by module and numeric id into one process-wide
 * Resources; loaded menus and their popups get handles counted up from nextMenu. Menu choices come
 * from a queue filled by QueueMenuChoice, a message box answers its default button, and a dialog
 * runs a message loop on the calling thread until EndDialog, found through a per-thread stack,
 * marks it ended.
 */
#include "platform/ui/dialogs.h"

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "platform/win/resource.h"
#include "platform/win/sync.h"

namespace {

struct Menu {
  // Either a loaded menu (popups filled, popup null) or one popup of it (popup set); a popup holds
  // its parent, so the vector its pointer points into lives as long as the popup's Menu.
  std::vector<orvui::MenuPopup> popups;  // a loaded menu
  const orvui::MenuPopup* popup = nullptr;  // or one popup of its parent
  std::shared_ptr<Menu> parent;
  // states keeps the grey and disabled bits last set per position; disabled mirrors its nonzero
  // entries for TrackPopupMenu.
  std::set<size_t> disabled;  // positions of greyed or disabled items
  std::map<size_t, UINT> states;
  int defaultPosition = -1;
};

// The position of an item of a loaded popup, or -1.
int ItemPosition(const Menu& m, UINT item, UINT flags) {
  // A loaded top-level menu has no items of its own, so every item call on its handle gets -1.
  if (!m.popup) return -1;
  const auto& items = m.popup->items;
  if (flags & MF_BYPOSITION) return item < items.size() ? int(item) : -1;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].command == item && item != 0) return int(i);
  return -1;
}

struct Resources {
  orv::Mutex lock;
  std::set<std::pair<HINSTANCE, UINT>> icons ORV_GUARDED_BY(lock);
  std::map<std::pair<HINSTANCE, UINT>, std::vector<orvui::MenuPopup>> menus ORV_GUARDED_BY(lock);
  std::map<std::pair<HINSTANCE, UINT>, orvui::DialogTemplate> dialogs ORV_GUARDED_BY(lock);
  std::map<HMENU, std::shared_ptr<Menu>> loaded ORV_GUARDED_BY(lock);
  std::deque<UINT> choices ORV_GUARDED_BY(lock);
  size_t menusShown ORV_GUARDED_BY(lock) = 0;
  // Each handle given out adds 4 to nextMenu, so no handle is given twice.
  ULONG_PTR nextMenu ORV_GUARDED_BY(lock) = 0x2000;
};

Resources& Res() {
  // Never deleted, so its destructor never runs and it stays reachable while statics are
  // destroyed.
  static Resources* resources = new Resources;
  return *resources;
}

HINSTANCE Module(HINSTANCE instance) {
  // A null instance means the executable's module, so a registration with null matches a load with
  // that module's handle.
  return instance ? instance : reinterpret_cast<HINSTANCE>(GetModuleHandleA(nullptr));
}

bool Numbered(LPCSTR name, UINT* id) {
  // Only numeric ids made into a name pointer are accepted; a string name finds nothing.
  if (!name || !IS_INTRESOURCE(name)) return false;
  *id = UINT(reinterpret_cast<ULONG_PTR>(name));
  return true;
}

// The dialog being run by each DialogBoxParamA on the stack, with its result.
struct RunningDialog {
  HWND hwnd;
  DLGPROC proc;
  bool ended;
  INT_PTR result;
};
// One stack per thread: nested DialogBoxParamA calls each push an entry, and EndDialog and the
// window procedure look only at the calling thread's dialogs.
thread_local std::vector<RunningDialog*> t_dialogs;

RunningDialog* FindDialog(HWND hwnd) {
  for (RunningDialog* d : t_dialogs)
    if (d->hwnd == hwnd) return d;
  return nullptr;
}

LRESULT DialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  RunningDialog* d = FindDialog(hwnd);
  // A window not yet pushed, as during CreateWindowExA, gets 0 for every message, and WM_CREATE
  // never reaches the dialog procedure.
  if (!d || message == WM_CREATE) return 0;
  return LRESULT(d->proc(hwnd, message, wParam, lParam));
}

const char kDialogClass[] = "#32770";

}  // namespace

namespace orvui {

void RegisterIconResource(HINSTANCE module, UINT id) {
  orv::MutexLock g(Res().lock);
  Res().icons.insert({Module(module), id});
}

void RegisterMenuResource(HINSTANCE module, UINT id, const std::vector<MenuPopup>& popups) {
  orv::MutexLock g(Res().lock);
  // Registering an id again replaces its popups; menus loaded before keep their own copy.
  Res().menus[{Module(module), id}] = popups;
}

void RegisterDialogResource(HINSTANCE module, UINT id, const DialogTemplate& dialog) {
  orv::MutexLock g(Res().lock);
  Res().dialogs[{Module(module), id}] = dialog;
}

void QueueMenuChoice(UINT command) {
  orv::MutexLock g(Res().lock);
  Res().choices.push_back(command);
}

size_t PopupMenusShown() {
  orv::MutexLock g(Res().lock);
  return Res().menusShown;
}

}  // namespace orvui

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  UINT id = 0;
  orv::MutexLock g(Res().lock);
  // Every load of one id, from any module that registered it, gives the same handle.
  if (!Numbered(name, &id) || !Res().icons.count({Module(instance), id})) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Shared icons, as loaded icons are: the id is the handle's identity.
  return reinterpret_cast<HICON>(ULONG_PTR(0x10000) + id);
}

HMENU LoadMenuA(HINSTANCE instance, LPCSTR name) {
  UINT id = 0;
  orv::MutexLock g(Res().lock);
  auto it = Res().menus.end();
  if (Numbered(name, &id)) it = Res().menus.find({Module(instance), id});
  if (it == Res().menus.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Each load gets its own copy and item states, so two loads of one id do not share greyed items.
  auto menu = std::make_shared<Menu>();
  menu->popups = it->second;
  HMENU handle = reinterpret_cast<HMENU>(Res().nextMenu);
  Res().nextMenu += 4;
  Res().loaded[handle] = menu;
  return handle;
}

HMENU GetSubMenu(HMENU menu, int position) {
  orv::MutexLock g(Res().lock);
  auto it = Res().loaded.find(menu);
  // Only a loaded top-level menu hands out popups; asking a popup's handle gives nullptr.
  if (it == Res().loaded.end() || it->second->popup || position < 0 ||
      size_t(position) >= it->second->popups.size())
    return nullptr;
  // Each call makes a new handle with its own states: two calls for position 0 give two handles,
  // and greying an item through one leaves the other as it was.
  auto sub = std::make_shared<Menu>();
  sub->popup = &it->second->popups[size_t(position)];
  sub->parent = it->second;
  HMENU handle = reinterpret_cast<HMENU>(Res().nextMenu);
  Res().nextMenu += 4;
  Res().loaded[handle] = sub;
  return handle;
}

BOOL DestroyMenu(HMENU menu) {
  orv::MutexLock g(Res().lock);
  auto it = Res().loaded.find(menu);
  if (it == Res().loaded.end()) return FALSE;
  // A popup is the parent of no other handle, so destroying one removes that handle alone.
  std::shared_ptr<Menu> gone = it->second;
  Res().loaded.erase(it);
  // Its popups go with it.
  for (auto sub = Res().loaded.begin(); sub != Res().loaded.end();)
    sub = sub->second->parent == gone ? Res().loaded.erase(sub) : std::next(sub);
  return TRUE;
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  orv::MutexLock g(Res().lock);
  auto it = Res().loaded.find(menu);
  // enable carries both the new state and MF_BYPOSITION or MF_BYCOMMAND, which ItemPosition reads.
  int pos = it == Res().loaded.end() ? -1 : ItemPosition(*it->second, item, enable);
  if (pos < 0) return UINT(-1);
  Menu& m = *it->second;
  // An item never changed reads as MF_ENABLED; an unknown menu or item gives UINT(-1).
  UINT previous = m.states.count(size_t(pos)) ? m.states[size_t(pos)] : MF_ENABLED;
  UINT state = enable & (MF_GRAYED | MF_DISABLED);
  m.states[size_t(pos)] = state;
  if (state) m.disabled.insert(size_t(pos));
  else m.disabled.erase(size_t(pos));
  return previous;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  orv::MutexLock g(Res().lock);
  auto it = Res().loaded.find(menu);
  int pos = it == Res().loaded.end() ? -1 : ItemPosition(*it->second, item, flags);
  if (pos < 0) return UINT(-1);
  const Menu& m = *it->second;
  auto state = m.states.find(size_t(pos));
  UINT result = state == m.states.end() ? MF_ENABLED : state->second;
  // MF_DEFAULT is not stored but added on reading, from defaultPosition.
  if (m.defaultPosition == pos) result |= MF_DEFAULT;
  return result;
}

BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
  orv::MutexLock g(Res().lock);
  auto it = Res().loaded.find(menu);
  int pos = it == Res().loaded.end()
                ? -1
                : ItemPosition(*it->second, item, byPosition ? MF_BYPOSITION : MF_BYCOMMAND);
  if (pos < 0) return FALSE;
  it->second->defaultPosition = pos;
  return TRUE;
}

UINT GetMenuItemID(HMENU menu, int position) {
  orv::MutexLock g(Res().lock);
  auto it = Res().loaded.find(menu);
  if (it == Res().loaded.end() || !it->second->popup || position < 0 ||
      size_t(position) >= it->second->popup->items.size())
    return UINT(-1);
  return it->second->popup->items[size_t(position)].command;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND owner, const RECT*) {
  UINT chosen = 0;
  {
    orv::MutexLock g(Res().lock);
    auto it = Res().loaded.find(menu);
    if (it == Res().loaded.end() || !it->second->popup || !IsWindow(owner)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    ++Res().menusShown;
    std::string items;
    const Menu& shown = *it->second;
    for (size_t i = 0; i < shown.popup->items.size(); ++i)
      items += (items.empty() ? "" : ", ") + shown.popup->items[i].text +
               (shown.disabled.count(i) ? " (greyed)" : "");
    std::fprintf(stderr, "[menu] %s: %s\n", it->second->popup->name.c_str(), items.c_str());
    // With the queue empty nothing is chosen.
    if (!Res().choices.empty()) {
      chosen = Res().choices.front();
      Res().choices.pop_front();
    }
    // A queued command that names no enabled item becomes 0: with 1001 queued and the item of
    // command 1001 greyed, nothing is posted and 0 or FALSE is returned.
    bool known = false;
    // A greyed item cannot be chosen.
    for (size_t i = 0; i < shown.popup->items.size(); ++i)
      known |= shown.popup->items[i].command == chosen && !shown.disabled.count(i);
    if (!known) chosen = 0;
  }
  // The WM_COMMAND is posted after the lock is let go; with TPM_RETURNCMD the command is returned
  // instead and nothing is posted.
  if (flags & TPM_RETURNCMD) return BOOL(chosen);
  if (chosen && !(flags & TPM_NONOTIFY)) PostMessageA(owner, WM_COMMAND, chosen, 0);
  return chosen != 0;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  std::fprintf(stderr, "[%s] %s\n", caption ? caption : "Error", text ? text : "");
  // Rows follow the box kinds in the low four bits of type, MB_OK through MB_RETRYCANCEL; columns
  // are the default button, and a two-button row repeats its last button.
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},           {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL},      {IDYES, IDNO, IDNO},        {IDRETRY, IDCANCEL, IDCANCEL}};
  UINT kind = type & 0x0F;
  if (kind > 5) kind = 0;
  // MB_DEFBUTTON3 is tested first; MB_YESNO with MB_DEFBUTTON2 gives row 4, column 1, so IDNO.
  UINT which = (type & MB_DEFBUTTON3) ? 2 : (type & MB_DEFBUTTON2) ? 1 : 0;
  return kButtons[kind][which];
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC dialogProc,
                        LPARAM initParam) {
  orvui::DialogTemplate dialog;
  {
    UINT id = 0;
    orv::MutexLock g(Res().lock);
    auto it = Res().dialogs.end();
    if (Numbered(templateName, &id)) it = Res().dialogs.find({Module(instance), id});
    if (it == Res().dialogs.end() || !dialogProc) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return -1;
    }
    // The template is copied and the lock let go before the dialog runs, so its procedure may call
    // the functions here that take the lock.
    dialog = it->second;
  }
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DialogWindowProc;
    wc.lpszClassName = kDialogClass;
    RegisterClassA(&wc);
  });
  HWND hwnd = CreateWindowExA(0, kDialogClass, dialog.caption.c_str(), WS_POPUP, 0, 0, 0, 0, owner,
                              nullptr, instance, nullptr);
  if (!hwnd) return -1;
  RunningDialog running{hwnd, dialogProc, false, 0};
  t_dialogs.push_back(&running);

  std::string texts;
  for (const std::string& t : dialog.texts) texts += (texts.empty() ? "" : " | ") + t;
  std::fprintf(stderr, "[%s] %s\n", dialog.caption.c_str(), texts.c_str());
  // Sent directly; a procedure that calls EndDialog here ends the dialog before the loop runs.
  dialogProc(hwnd, WM_INITDIALOG, 0, initParam);
  // The default button's WM_COMMAND is what presses it in a run without a user, unless
  // WM_INITDIALOG ended the dialog already.
  if (!running.ended && dialog.defaultButton)
    PostMessageA(hwnd, WM_COMMAND, WPARAM(dialog.defaultButton), 0);

  MSG msg;
  bool quit = false;
  int quitCode = 0;
  while (!running.ended) {
    // WM_QUIT ends the dialog with result 0, whatever EndDialog set.
    if (!GetMessageA(&msg, nullptr, 0, 0)) {
      quit = true;
      quitCode = int(msg.wParam);
      break;
    }
    DispatchMessageA(&msg);
  }
  // Nested dialogs pop their own entries before they return, so the top entry is this one.
  t_dialogs.pop_back();
  DestroyWindow(hwnd);
  // The loop that called us must see the quit too.
  if (quit) PostQuitMessage(quitCode);
  return quit ? 0 : running.result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  // Only dialogs running on the calling thread are found.
  RunningDialog* d = FindDialog(dialog);
  if (!d) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The loop sees this once the message being dispatched returns; the window is destroyed only
  // then.
  d->ended = true;
  d->result = result;
  return TRUE;
}

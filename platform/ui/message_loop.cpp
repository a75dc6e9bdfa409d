/*
 * Emulates the Windows thread message queue and window table on Linux. Each thread gets a Queue
 * the first time OwnQueue runs on it, and the Queue is entered by thread id in the process-wide
 * Registry. Posting appends a MSG under the queue's lock and writes the queue's eventfd.
 * GetMessageA waits on that eventfd through epoll, with a timeout taken from the nearest timer.
 * Take is the one place a message is chosen: posted messages first, then a pending quit, then a
 * due timer. Windows are plain handle numbers in the registry, looked up under its lock, and the
 * registry lock and a queue lock are never held together here.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/clock.h"
#include "platform/ui/winuser.h"
#include "platform/win/sync.h"
#include "platform/win/thread.h"

namespace {

// Windows' smallest timer period; shorter requests are raised to it.
const UINT kTimerMinimum = 10;

// due is an absolute time on the current clock in milliseconds; interval is the period after
// raising to kTimerMinimum, added to the take time each time a WM_TIMER is removed.
struct Timer {
  ULONGLONG due;
  UINT interval;
};

// One thread's message queue. wake is a non-blocking eventfd entered in the epoll set poll for
// EPOLLIN, so any write to it makes epoll_wait on poll return. The epoll entry is added only when
// both descriptors opened. Copying is deleted because the destructor closes both descriptors.
struct Queue {
  explicit Queue(DWORD thread) : threadId(thread) {
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    poll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (wake >= 0 && poll >= 0) ::epoll_ctl(poll, EPOLL_CTL_ADD, wake, &ev);
  }
  ~Queue() {
    if (poll >= 0) ::close(poll);
    if (wake >= 0) ::close(wake);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Wake() {
    uint64_t one = 1;
    if (wake >= 0) {
      ssize_t n = ::write(wake, &one, sizeof one);
      (void)n;  // a full counter already means "wake up"
    }
  }
  // Without EFD_SEMAPHORE one read returns the whole counter and resets it to zero, so the loop
  // normally ends on the second read with EAGAIN.
  void Drain() {
    uint64_t count;
    while (wake >= 0 && ::read(wake, &count, sizeof count) > 0) {
    }
  }

  const DWORD threadId;
  int wake = -1;
  int poll = -1;
  orv::Mutex lock;
  std::deque<MSG> posted ORV_GUARDED_BY(lock);
  bool quit ORV_GUARDED_BY(lock) = false;
  int quitCode ORV_GUARDED_BY(lock) = 0;
  // Keyed by window and id, so a second SetTimer for the same pair replaces that timer; thread
  // timers use a null window.
  std::map<std::pair<HWND, UINT_PTR>, Timer> timers ORV_GUARDED_BY(lock);
  // Starts at 1 so a thread timer id is never 0, the value SetTimer returns on failure.
  UINT_PTR nextThreadTimer ORV_GUARDED_BY(lock) = 1;
};

struct Window {
  WNDPROC proc;
  DWORD threadId;
  LONG_PTR userData;
};

struct Registry {
  orv::Mutex lock;
  // Held by shared_ptr so a queue found by another thread stays alive while that thread posts,
  // even if the owner exits and erases its entry.
  std::map<DWORD, std::shared_ptr<Queue>> queues ORV_GUARDED_BY(lock);
  std::map<HWND, Window> windows ORV_GUARDED_BY(lock);
  // Keyed by the lower-cased name from Folded, so class lookup ignores case.
  std::map<std::string, WNDCLASSA> classes ORV_GUARDED_BY(lock);
  // Keeps the copied names alive.
  std::map<std::string, std::string> classNames ORV_GUARDED_BY(lock);
  // Handles count up from this value in steps of 4 and are never handed out twice, so a destroyed
  // window's handle stays unknown to every lookup.
  ULONG_PTR nextWindow ORV_GUARDED_BY(lock) = 0x1000;
  // Each successful RegisterClassA returns the next value; the atom is not stored or looked up
  // anywhere.
  ATOM nextAtom ORV_GUARDED_BY(lock) = 0xC000;
};

Registry& Reg() {
  static Registry* registry = new Registry;  // outlives every thread's queue
  return *registry;
}

// The calling thread's queue; dropped from the table when the thread ends.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  // Runs at thread exit through the thread_local in OwnQueue. It drops only the registry's
  // reference; the Queue closes its descriptors once the last shared_ptr, such as one held by a
  // poster, is released.
  ~QueueHolder() {
    if (!queue) return;
    orv::MutexLock g(Reg().lock);
    Reg().queues.erase(queue->threadId);
  }
};

// Creates and registers the queue on a thread's first call; later calls return the same one. The
// Queue is built before the registry lock is taken.
Queue& OwnQueue() {
  thread_local QueueHolder holder;
  if (!holder.queue) {
    holder.queue = std::make_shared<Queue>(GetCurrentThreadId());
    orv::MutexLock g(Reg().lock);
    Reg().queues[holder.queue->threadId] = holder.queue;
  }
  return *holder.queue;
}

std::shared_ptr<Queue> QueueOf(DWORD threadId) {
  orv::MutexLock g(Reg().lock);
  auto it = Reg().queues.find(threadId);
  return it == Reg().queues.end() ? nullptr : it->second;
}

bool WindowThread(HWND hwnd, DWORD* threadId) {
  orv::MutexLock g(Reg().lock);
  auto it = Reg().windows.find(hwnd);
  if (it == Reg().windows.end()) return false;
  *threadId = it->second.threadId;
  return true;
}

WNDPROC ProcOf(HWND hwnd) {
  orv::MutexLock g(Reg().lock);
  auto it = Reg().windows.find(hwnd);
  return it == Reg().windows.end() ? nullptr : it->second.proc;
}

std::string Folded(LPCSTR name) {
  std::string s = name ? name : "";
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Filter for GetMessage and PeekMessage. A null hwnd accepts every window and thread messages. Low
// and high both 0 accept every message; otherwise the range is inclusive, so
// WM_MOUSEMOVE..WM_RBUTTONDBLCLK takes 0x0200 through 0x0206.
bool Matches(const MSG& m, HWND hwnd, UINT low, UINT high) {
  if (hwnd && m.hwnd != hwnd) return false;
  if (low == 0 && high == 0) return true;
  return m.message >= low && m.message <= high;
}

MSG Make(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG m{};
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  // time is the tick count when the message is made; pt stays zero.
  m.time = GetTickCount();
  return m;
}

// The lock is released before Wake so the woken thread can take it at once; the result is always
// TRUE.
bool Post(const std::shared_ptr<Queue>& q, const MSG& m) {
  {
    orv::MutexLock g(q->lock);
    q->posted.push_back(m);
  }
  q->Wake();
  return true;
}

// One look at the queue: posted messages, then quit, then a due timer.
// Returns false when there is nothing; otherwise `*out` holds the message.
// `*waitMs` gets the time to the next timer (-1: none, or a driven clock).
bool Take(Queue& q, LPMSG out, HWND hwnd, UINT low, UINT high, bool remove, int* waitMs) {
  orv::MutexLock g(q.lock);
  // The first matching message in posting order wins; without remove it stays where it is.
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!Matches(*it, hwnd, low, high)) continue;
    *out = *it;
    if (remove) q.posted.erase(it);
    return true;
  }
  // Quit comes only after every matching posted message and ignores the window and range filters.
  // A removing take clears it, so one PostQuitMessage yields one WM_QUIT.
  if (q.quit) {
    *out = Make(nullptr, WM_QUIT, WPARAM(q.quitCode), 0);
    if (remove) q.quit = false;
    return true;
  }
  orvui::Clock& clock = orvui::CurrentClock();
  const ULONGLONG now = clock.NowMs();
  ULONGLONG next = ULLONG_MAX;
  // Timers are scanned in key order (window, then id) and the first matching due one is returned;
  // next gathers the earliest due time among matching timers that are not yet due.
  for (auto& [key, timer] : q.timers) {
    MSG m = Make(key.first, WM_TIMER, key.second, 0);
    if (!Matches(m, hwnd, low, high)) continue;
    if (timer.due <= now) {
      *out = m;
      // Several missed periods give one message, as on Windows.
      if (remove) timer.due = now + timer.interval;
      return true;
    }
    next = std::min(next, timer.due);
  }
  // With no matching timer or a driven clock the wait is unbounded (-1 for epoll_wait), and only a
  // post or WakeAllMessageLoops ends it. Example: now 1000 and earliest due 1025 give waitMs 25;
  // the gap is capped at INT_MAX.
  if (next == ULLONG_MAX || clock.IsDriven())
    *waitMs = -1;
  else
    *waitMs = int(std::min<ULONGLONG>(next - now, INT_MAX));
  return false;
}

}  // namespace

namespace orvui {

// Holds the registry lock while writing each eventfd, so no queue leaves the table during the
// loop.
void WakeAllMessageLoops() {
  orv::MutexLock g(Reg().lock);
  for (auto& entry : Reg().queues) entry.second->Wake();
}

}  // namespace orvui

// Blocks until Take yields a message. Returns 1 for any message but WM_QUIT, 0 for WM_QUIT and -1
// for a null msg. Each pass waits at most until the next timer, then drains the counter and looks
// again; a timeout or interrupted wait (n <= 0) just loops.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Queue& q = OwnQueue();
  for (;;) {
    int waitMs = -1;
    if (Take(q, msg, hwnd, filterMin, filterMax, true, &waitMs)) return msg->message != WM_QUIT;
    epoll_event ev;
    int n = ::epoll_wait(q.poll, &ev, 1, waitMs);
    // A post made after Take but before epoll_wait leaves the counter set, so the wait returns at
    // once. A post made after the wait returns is found by the next Take even though Drain clears
    // its count.
    if (n > 0) q.Drain();
  }
}

// Never waits. It drains the eventfd first so a later GetMessage does not wake for messages
// already seen here, then takes once; waitMs is filled but not used. The queue is created even
// when msg is null.
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
  Queue& q = OwnQueue();
  if (!msg) return FALSE;
  int waitMs;
  q.Drain();
  return Take(q, msg, hwnd, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0, &waitMs);
}

// No keyboard translation is done; always FALSE.
BOOL TranslateMessage(const MSG*) { return FALSE; }

// Thread messages (null hwnd) and unknown windows give 0. ProcOf releases the registry lock before
// the proc is called, so a window proc may call back into these functions.
LRESULT DispatchMessageA(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  WNDPROC proc = ProcOf(msg->hwnd);
  if (!proc) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// A null window posts a thread message to the caller, creating its queue first so QueueOf finds
// it. Otherwise the window's owning thread must still have a queue; a window whose thread has
// exited fails with ERROR_INVALID_WINDOW_HANDLE.
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) {
    OwnQueue();
    return Post(QueueOf(GetCurrentThreadId()), Make(nullptr, message, wParam, lParam));
  }
  DWORD thread = 0;
  std::shared_ptr<Queue> q;
  if (WindowThread(hwnd, &thread)) q = QueueOf(thread);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return Post(q, Make(hwnd, message, wParam, lParam));
}

// The message has a null hwnd, so Matches passes it only to a take whose window filter is null.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> q = QueueOf(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return Post(q, Make(nullptr, message, wParam, lParam));
}

// No MSG is posted: a flag is set that Take reports after posted messages. A second call before
// WM_QUIT is taken only replaces the exit code.
void PostQuitMessage(int exitCode) {
  Queue& q = OwnQueue();
  {
    orv::MutexLock g(q.lock);
    q.quit = true;
    q.quitCode = exitCode;
  }
  q.Wake();
}

// Calls the proc directly on the caller's thread, bypassing the queue; a window of another thread
// is refused with ERROR_ACCESS_DENIED rather than waited on.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD thread = 0;
  if (!WindowThread(hwnd, &thread)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (thread != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  WNDPROC proc = ProcOf(hwnd);
  return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

// A window timer keeps the caller's id, and an existing (hwnd, id) timer restarts; a thread timer
// ignores id and gets a fresh one. Example: elapse 0 becomes 10 ms, due at now + 10. Wake leaves
// the counter set so the next wait returns at once and recomputes its timeout.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, void* timerProc) {
  if (timerProc) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  std::shared_ptr<Queue> q;
  if (hwnd) {
    DWORD thread = 0;
    if (!WindowThread(hwnd, &thread) || thread != GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    q = QueueOf(thread);
  } else {
    OwnQueue();
    q = QueueOf(GetCurrentThreadId());
  }
  if (!q) return 0;
  const UINT interval = std::max(elapse, kTimerMinimum);
  {
    orv::MutexLock g(q->lock);
    if (!hwnd) id = q->nextThreadTimer++;
    q->timers[{hwnd, id}] = Timer{orvui::CurrentClock().NowMs() + interval, interval};
  }
  q->Wake();
  return id;
}

// Looks only in the caller's queue with the same (hwnd, id) pair SetTimer used; a thread timer
// needs a null hwnd.
BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  Queue& q = OwnQueue();
  orv::MutexLock g(q.lock);
  if (!q.timers.erase({hwnd, id})) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A WM_TIMER already taken stays taken; none of this timer is queued.
  return TRUE;
}

// Names compare without case, so after "Main" a registration of "MAIN" fails. The struct is copied
// with lpszClassName pointed at a string kept in classNames, so the caller's buffer need not
// outlive the call; the menu name is dropped.
ATOM RegisterClassA(const WNDCLASSA* windowClass) {
  if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string key = Folded(windowClass->lpszClassName);
  orv::MutexLock g(Reg().lock);
  if (Reg().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  Reg().classNames[key] = windowClass->lpszClassName;
  WNDCLASSA copy = *windowClass;
  copy.lpszClassName = Reg().classNames[key].c_str();
  copy.lpszMenuName = nullptr;
  Reg().classes[key] = copy;
  return Reg().nextAtom++;
}

// The window belongs to the calling thread, whose queue is made first. The handle is entered
// before WM_CREATE so the proc can already use it. If WM_CREATE returns -1, DestroyWindow runs
// (the proc also gets WM_DESTROY) and null is returned.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  OwnQueue();
  HWND hwnd = nullptr;
  WNDPROC proc = nullptr;
  {
    orv::MutexLock g(Reg().lock);
    auto it = Reg().classes.find(Folded(className));
    if (it == Reg().classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    proc = it->second.lpfnWndProc;
    hwnd = reinterpret_cast<HWND>(Reg().nextWindow);
    Reg().nextWindow += 4;
    Reg().windows[hwnd] = Window{proc, GetCurrentThreadId(), 0};
  }
  // Fields follow the struct's order: cy takes height and cx takes width.
  CREATESTRUCTA create{param,  instance, menu,      parent,    height,   width,
                       y,      x,        LONG(style), windowName, className, exStyle};
  if (proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  DWORD thread = 0;
  if (!WindowThread(hwnd, &thread)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (thread != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // WM_DESTROY is sent while the handle is still entered, so the proc can still use it; after the
  // erase every lookup refuses it.
  if (WNDPROC proc = ProcOf(hwnd)) proc(hwnd, WM_DESTROY, 0, 0);
  {
    orv::MutexLock g(Reg().lock);
    Reg().windows.erase(hwnd);
  }
  // Nothing that was meant for the window outlives it. Looked up rather
  // than taken from the thread: a window destroyed at process exit (by a
  // static object) may outlive the thread's own queue.
  std::shared_ptr<Queue> own = QueueOf(thread);
  if (!own) return TRUE;
  Queue& q = *own;
  orv::MutexLock g(q.lock);
  // Drops posted messages for the window and its timers, so no WM_TIMER for it is taken later.
  q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
                 q.posted.end());
  for (auto it = q.timers.begin(); it != q.timers.end();)
    it = it->first.first == hwnd ? q.timers.erase(it) : std::next(it);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  DWORD thread;
  // A null handle is FALSE without a lookup.
  return hwnd && WindowThread(hwnd, &thread);
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Only GWLP_USERDATA is kept; any other index fails with ERROR_INVALID_PARAMETER. Returns the
// previous value, which is 0 for a new window, so a result of 0 alone does not tell failure from
// success.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  orv::MutexLock g(Reg().lock);
  auto it = Reg().windows.find(hwnd);
  if (it == Reg().windows.end() || index != GWLP_USERDATA) {
    SetLastError(it == Reg().windows.end() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  LONG_PTR previous = it->second.userData;
  it->second.userData = value;
  return previous;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  orv::MutexLock g(Reg().lock);
  auto it = Reg().windows.find(hwnd);
  if (it == Reg().windows.end() || index != GWLP_USERDATA) {
    SetLastError(it == Reg().windows.end() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  return it->second.userData;
}


// Succeeds for any live window; nothing else changes.
BOOL SetForegroundWindow(HWND hwnd) { return IsWindow(hwnd); }

HWND GetActiveWindow() { return nullptr; }

BOOL GetCursorPos(LPPOINT point) {
  if (!point) return FALSE;
  point->x = 0;
  point->y = 0;
  return TRUE;
}

// Has its own lock and table apart from the registry. Numbers follow the order of first
// registration: the first name gets 0xC000, the next 0xC001, and so on for up to 0x4000 names.
UINT RegisterWindowMessageA(LPCSTR name) {
  static orv::Mutex lock;
  static std::map<std::string, UINT> numbers ORV_GUARDED_BY(lock);
  std::string key = Folded(name);
  if (key.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  orv::MutexLock g(lock);
  auto it = numbers.find(key);
  if (it != numbers.end()) return it->second;
  if (numbers.size() >= 0x4000) return 0;
  UINT number = UINT(0xC000 + numbers.size());
  numbers[key] = number;
  return number;
}

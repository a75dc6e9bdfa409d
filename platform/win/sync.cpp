/*
 * Maps handle values to reference-counted kernel objects in a process-wide table, and implements
 * the per-thread last error, critical sections on recursive pthread mutexes, and events with the
 * waits on them. Each handle call looks its object up in the table and then works on a shared_ptr
 * copy. One global WaitLock guards all signalled state and waiter lists. Setting an event notifies
 * the condition variable of each registered waiter, and Wait registers itself on every object,
 * sleeps, then re-checks all objects with TryAcquire under that lock.
 */
#include "platform/win/sync.h"

#include <chrono>
#include <unordered_map>

#include "platform/win/internal.h"

namespace orvwin::detail {

namespace {

// Each thread sees only the codes it set itself.
thread_local DWORD t_lastError = 0;

struct HandleTable {
  orv::Mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects ORV_GUARDED_BY(mutex);
  // Values are never reused, so a stale handle can't reach a newer object.
  uintptr_t next ORV_GUARDED_BY(mutex) = 0x100;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives static destructors
  return *table;
}

}  // namespace

// Callers hold WaitLock; each woken Wait re-checks the objects itself.
void KernelObject::WakeWaiters() {
  for (Waiter* w : waiters) w->cv.notify_one();
}

// Never freed, like the handle table; one lock for every object lets a wait on several objects see
// all their states at one moment.
orv::Mutex& WaitLock() {
  static orv::Mutex* lock = new orv::Mutex;
  return *lock;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  orv::MutexLock lock(t.mutex);
  // Values step by 4 from 0x100: the first handle is 0x100, the second 0x104.
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  orv::MutexLock lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  // Returns a copy of the shared_ptr, so the caller keeps the object alive after the table lock is
  // released.
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  HandleTable& t = Table();
  orv::MutexLock lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return nullptr;
  // The entry leaves the table under the lock, so only one CloseHandle of a handle succeeds; a
  // second finds nothing.
  std::shared_ptr<KernelObject> object = std::move(it->second);
  t.objects.erase(it);
  return object;
}

}  // namespace orvwin::detail

using orvwin::detail::KernelObject;
using orvwin::detail::WaitLock;

DWORD GetLastError() { return orvwin::detail::t_lastError; }
void SetLastError(DWORD code) { orvwin::detail::t_lastError = code; }

// ---- critical sections ---------------------------------------------------

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  // A recursive mutex lets the owning thread enter again, and TryEnterCriticalSection also
  // succeeds for the owner.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }
void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }

// ---- events -----------------------------------------------------------------

namespace {

class Event : public KernelObject {
 public:
  Event(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}
  bool Waitable() const override { return true; }
  bool IsSignalled() const override ORV_REQUIRES(WaitLock()) { return signalled_; }
  void Consume() override ORV_REQUIRES(WaitLock()) {
    // An auto-reset event is cleared by the wait it satisfies; a manual-reset event stays
    // signalled for every waiter until ResetEvent.
    if (!manual_) signalled_ = false;
  }
  void Set() ORV_REQUIRES(WaitLock()) {
    signalled_ = true;
    // Only a change to signalled wakes waiters; Reset wakes nobody.
    WakeWaiters();
  }
  void Reset() ORV_REQUIRES(WaitLock()) { signalled_ = false; }

 private:
  const bool manual_;
  bool signalled_ ORV_GUARDED_BY(WaitLock());
};

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  // An empty name counts as no name.
  if (name != nullptr && *name != '\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Clears the thread's error so an earlier code is not mistaken for this call's.
  SetLastError(ERROR_SUCCESS);
  return orvwin::detail::InsertHandle(
      std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE handle) {
  auto event = orvwin::detail::LookupAs<Event>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  orv::MutexLock lock(WaitLock());
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = orvwin::detail::LookupAs<Event>(handle);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  orv::MutexLock lock(WaitLock());
  event->Reset();
  return TRUE;
}

// ---- waits ------------------------------------------------------------------

namespace {

// The index of the object that satisfies the wait (and consumes it), or -1.
int TryAcquire(const std::vector<std::shared_ptr<KernelObject>>& objects, bool all) ORV_REQUIRES(WaitLock()) {
  // With all, nothing is consumed unless every object is signalled, and success reports index 0.
  if (all) {
    for (const auto& o : objects)
      if (!o->IsSignalled()) return -1;
    for (const auto& o : objects) o->Consume();
    return 0;
  }
  // The lowest signalled index wins, and only that object is consumed.
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->IsSignalled()) {
      objects[i]->Consume();
      return static_cast<int>(i);
    }
  }
  return -1;
}

DWORD Wait(const std::vector<std::shared_ptr<KernelObject>>& objects, bool all,
           DWORD milliseconds) {
  orv::MutexLock lock(WaitLock());
  int index = TryAcquire(objects, all);
  // A wait already satisfied returns without sleeping; a zero timeout only polls.
  if (index >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(index);
  if (milliseconds == 0) return WAIT_TIMEOUT;

  // Registering on every object lets a Set of any of them wake this thread.
  orvwin::detail::Waiter self;
  for (const auto& o : objects) o->waiters.push_back(&self);
  // With INFINITE the deadline is computed but not used.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    bool timedOut = false;
    if (milliseconds == INFINITE) {
      lock.Wait(self.cv);
    } else {
      timedOut = lock.WaitUntil(self.cv, deadline) == std::cv_status::timeout;
    }
    // Any wake, spurious or for an object another waiter has already consumed, leads to a fresh
    // check, and the loop goes on until the wait is satisfied or the deadline passes.
    index = TryAcquire(objects, all);
    // A timeout still gets this last check, so an object signalled right at the deadline is taken.
    if (index >= 0 || timedOut) break;
  }
  // The Waiter lives on this stack, so it is taken off each object's list before returning.
  for (const auto& o : objects) {
    auto& list = o->waiters;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == &self) {
        list.erase(it);
        break;
      }
    }
  }
  return index >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(index) : WAIT_TIMEOUT;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = orvwin::detail::LookupHandle(handle);
  // Only objects that report Waitable can be waited on; other handles count as invalid.
  if (!object || !object->Waitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return Wait({object}, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
  // count is checked before handles is read, against the limit of 64.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = orvwin::detail::LookupHandle(handles[i]);
    if (!object || !object->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Waiting for all of one object twice can't be satisfied consistently.
    if (waitAll) {
      for (const auto& seen : objects) {
        if (seen == object) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    objects.push_back(std::move(object));
  }
  return Wait(objects, waitAll != FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE handle) {
  // The process's pseudo handle needs no closing, and closing it is no error.
  if (handle == INVALID_HANDLE_VALUE) return TRUE;
  // Removing the entry first makes new lookups fail at once, while waits already running keep
  // their own references.
  auto object = orvwin::detail::RemoveHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // OnClose runs only in the call that removed the entry.
  object->OnClose();
  return TRUE;
}

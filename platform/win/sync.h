// Critical sections, events and the waits on events and threads; the
// mutexes of our own code, which the clang build checks.
//
// Handles are entries in a process-wide table, so a stale or foreign handle
// gives ERROR_INVALID_HANDLE instead of touching freed memory, and an object
// stays alive while a wait on it is in progress even if another thread
// closes its handle meanwhile.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/win/types.h"
#include "platform/win/winerror.h"

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_ALL_ACCESS 0x001F0003u

// Clang's thread-safety analysis: a field marked ORV_GUARDED_BY(cs) may
// only be touched while the scope holds cs through a CritSecLock, a
// MutexLock or another scoped lock below (or in a function marked
// ORV_REQUIRES(cs)); the clang build checks it.
#if defined(__clang__)
#define ORV_TSA(x) __attribute__((x))
#else
#define ORV_TSA(x)
#endif
#define ORV_CAPABILITY(name) ORV_TSA(capability(name))
#define ORV_SCOPED_CAPABILITY ORV_TSA(scoped_lockable)
#define ORV_GUARDED_BY(cs) ORV_TSA(guarded_by(cs))
#define ORV_REQUIRES(...) ORV_TSA(requires_capability(__VA_ARGS__))
#define ORV_EXCLUDES(...) ORV_TSA(locks_excluded(__VA_ARGS__))
#define ORV_ACQUIRE(...) ORV_TSA(acquire_capability(__VA_ARGS__))
#define ORV_RELEASE(...) ORV_TSA(release_capability(__VA_ARGS__))
#define ORV_ACQUIRE_SHARED(...) ORV_TSA(acquire_shared_capability(__VA_ARGS__))
#define ORV_RELEASE_SHARED(...) ORV_TSA(release_shared_capability(__VA_ARGS__))
#define ORV_REQUIRES_SHARED(...) ORV_TSA(requires_shared_capability(__VA_ARGS__))
// A function that hands out a lock: callers holding what it returns hold x.
#define ORV_RETURN_CAPABILITY(x) ORV_TSA(lock_returned(x))
// A function that returns only when the calling thread holds x.
#define ORV_ASSERT_CAPABILITY(x) ORV_TSA(assert_capability(x))
#define ORV_TRY_ACQUIRE(...) ORV_TSA(try_acquire_capability(__VA_ARGS__))
// For code that enters a critical section again on purpose: the analysis
// knows no re-entrant locks.
#define ORV_NO_THREAD_SAFETY_ANALYSIS ORV_TSA(no_thread_safety_analysis)

// Re-entrant: the owning thread may enter again and must leave as often.
struct ORV_CAPABILITY("critical section") CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// Events are local to the process: a name is refused (ERROR_NOT_SUPPORTED),
// since nothing in the system shares an event between processes.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on events and thread handles. An auto-reset event is reset by the
// one wait that it satisfies. WaitForMultipleObjects without waitAll
// returns the lowest signalled index; with waitAll it consumes nothing
// until every object is signalled at the same moment.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds);

// Named mutexes are shared between the processes of this user: a lock
// file named after the mutex in the runtime folder, which every open
// handle holds with a shared flock, so the mutex exists exactly as long as
// some process holds a handle to it (a process that dies lets go at once).
// CreateMutexA of an existing name opens it and sets ERROR_ALREADY_EXISTS;
// OpenMutexA of a name nobody holds fails with ERROR_FILE_NOT_FOUND. These
// mutexes only tell whether a copy of a program runs: nobody waits on them
// or releases them, so ownership is not kept.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);

BOOL CloseHandle(HANDLE handle);

namespace orvwin {

// Holds a critical section for the life of a scope.
class ORV_SCOPED_CAPABILITY CritSecLock {
 public:
  explicit CritSecLock(CRITICAL_SECTION& cs) ORV_ACQUIRE(cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  ~CritSecLock() ORV_RELEASE() { LeaveCriticalSection(&cs_); }
  CritSecLock(const CritSecLock&) = delete;
  CritSecLock& operator=(const CritSecLock&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};

}  // namespace orvwin

namespace orv {

// A plain (not re-entrant) mutex the analysis knows as a capability.
class ORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ORV_ACQUIRE() { m_mutex.lock(); }
  void unlock() ORV_RELEASE() { m_mutex.unlock(); }

 private:
  friend class MutexLock;
  std::mutex m_mutex;
};

// Holds a Mutex for the life of a scope, like std::unique_lock: it may be
// let go and taken again inside the scope, and condition variables wait on
// it. A predicate that reads guarded fields is declared as requiring the
// mutex (`[&]() ORV_REQUIRES(m) { ... }`): it runs with the mutex held.
class ORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ORV_ACQUIRE(m) : m_lock(m.m_mutex) {}
  ~MutexLock() ORV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ORV_ACQUIRE() { m_lock.lock(); }
  void unlock() ORV_RELEASE() { m_lock.unlock(); }

  void Wait(std::condition_variable& cv) { cv.wait(m_lock); }
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(m_lock, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv.wait_for(m_lock, d, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(m_lock, t);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    return cv.wait_until(m_lock, t, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> m_lock;
};

// A mutex of one writer or many readers, each kind held for a scope
// through WriteLock or ReadLock.
class ORV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ORV_ACQUIRE() { m_mutex.lock(); }
  void unlock() ORV_RELEASE() { m_mutex.unlock(); }
  void lock_shared() ORV_ACQUIRE_SHARED() { m_mutex.lock_shared(); }
  void unlock_shared() ORV_RELEASE_SHARED() { m_mutex.unlock_shared(); }

 private:
  std::shared_mutex m_mutex;
};

class ORV_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& m) ORV_ACQUIRE(m) : m_mutex(m) { m_mutex.lock(); }
  ~WriteLock() ORV_RELEASE() { m_mutex.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& m_mutex;
};

class ORV_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& m) ORV_ACQUIRE_SHARED(m) : m_mutex(m) { m_mutex.lock_shared(); }
  ~ReadLock() ORV_RELEASE() { m_mutex.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& m_mutex;
};

}  // namespace orv

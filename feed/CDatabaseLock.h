// The one process-wide, re-entrant lock that serialises every access to the
// cache databases of every session.
#pragma once

#include <cassert>

#include "platform/win/windows.h"

class CDatabaseLock {
 public:
  static void Enter();
  // Enters when no other thread holds the lock; false, without waiting,
  // when one does.
  static bool TryEnter();
  static void Leave();
  // Whether the calling thread holds the lock (at any depth).
  static bool HeldByThisThread();
  // For code that runs under the lock inside a callback of a helper that
  // took it, where the analysis cannot follow the hold; checked by debug
  // builds.
  static void AssertHeld() ORV_ASSERT_CAPABILITY(CriticalSection()) { assert(HeldByThisThread()); }
  static CRITICAL_SECTION& CriticalSection();
};

// Scoped hold of the database lock.
class ORV_SCOPED_CAPABILITY CDatabaseLockGuard {
 public:
  CDatabaseLockGuard() ORV_ACQUIRE(CDatabaseLock::CriticalSection()) { CDatabaseLock::Enter(); }
  ~CDatabaseLockGuard() ORV_RELEASE() { CDatabaseLock::Leave(); }
  CDatabaseLockGuard(const CDatabaseLockGuard&) = delete;
  CDatabaseLockGuard& operator=(const CDatabaseLockGuard&) = delete;
};

// The session's own stop: set once as the session ends, so that its pull
// threads, rebuilds and fetches give up between their steps. The
// process-wide stop event is set only when the program ends.
//
// Owns its event; setting and testing it need no lock.
#pragma once

#include "platform/win/windows.h"

namespace orvsession {

class SessionStop {
 public:
  SessionStop();
  ~SessionStop();
  SessionStop(const SessionStop&) = delete;
  SessionStop& operator=(const SessionStop&) = delete;

  void Set();
  // The session's stop or the program's.
  bool Requested() const;
  // Waits up to ms for a stop, or less when wake is set; true when a stop
  // was asked for.
  bool Wait(HANDLE wake, DWORD ms) const;

 private:
  HANDLE m_event;
};

}  // namespace orvsession

/*
 * Wraps a manual-reset event, created unsignalled, that Set signals and nothing here resets.
 * Requested polls it without waiting, and Wait blocks on it together with the process-wide stop
 * event and a caller's wake handle.
 */
#include "feed/session/SessionStop.h"

#include "feed/StopEvent.h"

namespace orvsession {

SessionStop::SessionStop() : m_event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

SessionStop::~SessionStop() { CloseHandle(m_event); }

void SessionStop::Set() { SetEvent(m_event); }

bool SessionStop::Requested() const {
  return IsStopRequested() || WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0;
}

bool SessionStop::Wait(HANDLE wake, DWORD ms) const {
  const HANDLE events[3] = {StopEvent(), m_event, wake};
  const DWORD result = WaitForMultipleObjects(3, events, FALSE, ms);
  // Only a stop answers true; the wake handle, a time-out or a failed wait answer false.
  return result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1;
}

}  // namespace orvsession

// The memory figures of the process and of the machine, written to the log
// at info level after each pull and each getter.
#pragma once

namespace orvsession {

void LogMemoryStatus();

}  // namespace orvsession

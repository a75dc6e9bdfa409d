// Faults switched on from outside a running program, for the checkers that
// drive the whole program as its users do: when ORV_FAULT_SWITCH names a
// file, a thread reads it every 100 ms and each word in it is a fault that
// stays on while the word is there. Without the variable nothing of this
// runs and every fault is off.
//   threads      the thread pools' thread starts are refused (EAGAIN)
//   cache-read   the cache's reads fail (the SQLite layer asks FaultOn)
//   cache-write  the cache's writes fail (the same)
#pragma once

namespace orvsys {

enum class Fault { kThreadStarts = 1, kCacheReads = 2, kCacheWrites = 4 };

// Starts the reading thread once; true when a switch file is named.
bool StartFaultSwitch();
bool FaultOn(Fault fault);

}  // namespace orvsys

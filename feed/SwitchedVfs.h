// The cache's file layer with the faults of the fault switch
// (platform/sys/FaultSwitch.h): installed as SQLite's default file layer,
// it passes every call to the one it replaced, but fails reads with
// SQLITE_IOERR_READ while "cache-read" is on and writes with
// SQLITE_IOERR_WRITE while "cache-write" is on. Installed only where a
// fault switch is named.
#pragma once

namespace switchedvfs {

// Once per process; connections opened before keep the layer they had.
void Install();

}  // namespace switchedvfs

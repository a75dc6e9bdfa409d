/*
 * Makes SQLite's default file layer fail on demand: while the fault switch turns cache reads or
 * writes off, reads and writes return I/O errors, and every other call goes on to the replaced
 * layer. Install registers a copy of the default layer whose Open opens the real file in the space
 * right after our File. Open also picks a method table that matches the real file's version. Each
 * method finds the real file through Real and forwards the call to it.
 */
#include "feed/SwitchedVfs.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

#include "platform/sys/FaultSwitch.h"

namespace switchedvfs {
namespace {

using orvsys::Fault;
using orvsys::FaultOn;

// Ours, with the replaced layer's file right behind it.
struct File {
  // Must stay the first member: SQLite passes a pointer to it, and Real casts that pointer to
  // File.
  sqlite3_file base;
  // Points into the same allocation, just past this struct, where Open placed the replaced layer's
  // file.
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  if (FaultOn(Fault::kCacheReads)) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), p, n, at);
}
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  if (FaultOn(Fault::kCacheWrites)) return SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), p, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  // No memory-mapped reads past the switch: a read that is to fail goes
  // through Read.
  if (FaultOn(Fault::kCacheReads)) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return Real(f)->pMethods->xFetch(Real(f), at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), at, p); }

// One set per version of the replaced layer's methods, so that SQLite asks
// ours for no more than the real file has.
sqlite3_io_methods MethodsOf(int version) {
  sqlite3_io_methods m;
  // Zeroing leaves the methods of higher versions null, so a version 1 table offers no
  // shared-memory or fetch calls.
  std::memset(&m, 0, sizeof m);
  m.iVersion = version;
  m.xClose = Close;
  m.xRead = Read;
  m.xWrite = Write;
  m.xTruncate = Truncate;
  m.xSync = Sync;
  m.xFileSize = FileSize;
  m.xLock = Lock;
  m.xUnlock = Unlock;
  m.xCheckReservedLock = CheckReservedLock;
  m.xFileControl = FileControl;
  m.xSectorSize = SectorSize;
  m.xDeviceCharacteristics = DeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = ShmMap;
    m.xShmLock = ShmLock;
    m.xShmBarrier = ShmBarrier;
    m.xShmUnmap = ShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = Fetch;
    m.xUnfetch = Unfetch;
  }
  return m;
}

// Indexed by version minus one in Open; a real file's version picks its table.
const sqlite3_io_methods g_methods[] = {MethodsOf(1), MethodsOf(2), MethodsOf(3)};

sqlite3_vfs* g_replaced = nullptr;
sqlite3_vfs g_vfs;

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  const int rc = g_replaced->xOpen(g_replaced, name, file->real, flags, outFlags);
  // A real file without methods needs no close, and ours then has none.
  const sqlite3_io_methods* real = file->real->pMethods;
  if (real != nullptr) {
    // Clamped to 1..3: a real file of version 4 gets the version 3 table, and one of version 0
    // gets the version 1 table.
    const int version = real->iVersion < 1 ? 1 : real->iVersion > 3 ? 3 : real->iVersion;
    file->base.pMethods = &g_methods[version - 1];
  }
  // The real open's result is returned as it is, whether or not the file got methods.
  return rc;
}

}  // namespace

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A null name asks for the default layer; with none, nothing is installed.
    g_replaced = sqlite3_vfs_find(nullptr);
    if (g_replaced == nullptr) return;
    // The copy keeps every other entry of the replaced layer, such as delete, access and time.
    g_vfs = *g_replaced;
    g_vfs.zName = "orv-switched";
    // If the replaced layer needs 100 bytes a file, SQLite allocates sizeof(File) plus 100, and
    // Open puts the real file at file + 1.
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_replaced->szOsFile;
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = Open;
    // The 1 makes this the default layer for connections opened from now on.
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

}  // namespace switchedvfs

#include "feed/CacheHealth.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "platform/win/sync.h"

namespace cachehealth {
namespace {

orv::Mutex g_mutex;
std::map<std::string, std::string> g_notes ORV_GUARDED_BY(g_mutex);
std::set<std::string> g_lostWrites ORV_GUARDED_BY(g_mutex);

// SQLite's text for a connection whose last call went well; a failure
// read back after its state was cleared says only that.
const char kNoErrorText[] = "not an error";

uint32_t BigEndian(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// What the file at path holds now, as far as its size and header tell; the
// failure SQLite met follows it, where it says anything.
std::string WhatWasFound(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "the file is gone";
  if (st.st_size == 0) return "the file is empty: truncated, or deleted and made again";
  unsigned char header[100] = {};
  std::ifstream file(path, std::ios::binary);
  file.read(reinterpret_cast<char*>(header), sizeof header);
  const auto read = static_cast<size_t>(file.gcount());
  static const char kMagic[] = "SQLite format 3";  // with its zero, 16 bytes
  if (read < sizeof kMagic || std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return "the file holds no database: something else was written in its place (" + std::to_string(st.st_size) +
           " bytes)";
  if (read < sizeof header) return "the file is truncated: " + std::to_string(st.st_size) + " bytes, not even its header";
  // The size in pages that the header declares counts only while the
  // change counter it was written with is still the file's.
  uint32_t pageSize = BigEndian(header + 16, 2);
  if (pageSize == 1) pageSize = 65536;
  const uint64_t pages = BigEndian(header + 28, 4);
  const uint64_t declared = pages * pageSize;
  if (BigEndian(header + 92, 4) == BigEndian(header + 24, 4) && declared > static_cast<uint64_t>(st.st_size))
    return "the file is truncated: " + std::to_string(st.st_size) + " of the " + std::to_string(declared) +
           " bytes its header declares";
  return "";
}

std::string Cause(const std::string& path, const CSqliteException& e, const std::string& detail) {
  std::string sqlite = detail;
  if (sqlite.empty() || sqlite == kNoErrorText) sqlite = e.errorMessage();
  if (sqlite.empty() || sqlite == kNoErrorText) sqlite = sqlite3_errstr(e.errorCode());
  const std::string found = WhatWasFound(path);
  if (found.empty()) return sqlite;
  return found + "; SQLite: " + sqlite;
}

}  // namespace

bool IsUnusable(const CSqliteException& e, const std::string& detail) {
  switch (e.errorCode() & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_READONLY:
      return true;
    case SQLITE_ERROR:
      // A file deleted under the program is made again empty by the next
      // open: its tables are gone.
      return detail.find("no such table") != std::string::npos ||
             std::strstr(e.errorMessage(), "no such table") != nullptr;
    default:
      return false;
  }
}

bool IsLostWrite(const CSqliteException& e) {
  const int code = e.errorCode() & 0xFF;
  return code == SQLITE_FULL || code == SQLITE_IOERR;
}

void Note(const std::string& path, const CSqliteException& e, const std::string& detail) {
  if (!IsUnusable(e, detail)) {
    if (IsLostWrite(e)) {
      orv::MutexLock lock(g_mutex);
      g_lostWrites.insert(path);
    }
    return;
  }
  {
    orv::MutexLock lock(g_mutex);
    if (g_notes.count(path) != 0) return;
  }
  // Looked at outside the lock; only the first note of a file is kept.
  const std::string cause = Cause(path, e, detail);
  orv::MutexLock lock(g_mutex);
  g_notes.emplace(path, cause);
}

bool Take(const std::string& path, std::string* what) {
  orv::MutexLock lock(g_mutex);
  const auto it = g_notes.find(path);
  if (it == g_notes.end()) return false;
  if (what != nullptr) *what = it->second;
  g_notes.erase(it);
  return true;
}

bool TakeLostWrite(const std::string& path) {
  orv::MutexLock lock(g_mutex);
  return g_lostWrites.erase(path) != 0;
}

}  // namespace cachehealth

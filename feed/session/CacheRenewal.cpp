#include "feed/session/CacheRenewal.h"

#include <cstdio>

#include "feed/CDatabaseLock.h"
#include "feed/CLiteDB.h"
#include "feed/CSqliteDB.h"
#include "feed/CacheHealth.h"
#include "feed/SessionSides.h"
#include "feed/session/ServiceTypes.h"
#include "feed/session/SessionStop.h"
#include "feed/session/SessionTables.h"
#include "platform/log/Log.h"

namespace orvsession {

namespace {

constexpr std::chrono::seconds kLostWritesPause(5);

}  // namespace

CacheRenewal::CacheRenewal(SessionTables& tables, const SessionStop& stop, std::string userForLog)
    : m_tables(tables), m_stop(stop), m_user(std::move(userForLog)) {}

bool CacheRenewal::TakeRenewal(const std::string& side) {
  orv::MutexLock lock(m_lock);
  const std::string& path = m_tables.Path();
  std::string what;
  if (cachehealth::Take(path, &what)) {
    // Once for a broken file; a renewal that fails itself is not logged
    // again every cycle.
    if (!m_failed) {
      ORV_LOG(orvlog::kError, "ERROR: The cache file " << path << " of user " << m_user
                                                        << " was changed under the program and can no longer be used ("
                                                        << what << "); a fresh one is opened");
    }
    const std::vector<CLiteDB*> tables = m_tables.All();
    bool made = true;
    {
      // No other access between the removal and the new tables.
      CDatabaseLockGuard database;
      CSqliteDB::CloseKeptConnections();
      std::remove(path.c_str());
      for (CLiteDB* table : tables) made = table->Initialize() && made;
    }
    // Failures met after the first one were failures of the old file.
    cachehealth::Take(path, nullptr);
    if (made && m_failed) {
      ORV_LOG(orvlog::kWarn, "The cache file " << path << " of user " << m_user << " is usable again");
    } else if (!made && !m_failed) {
      ORV_LOG(orvlog::kError, "ERROR: A fresh cache file " << path << " of user " << m_user
                                                           << " could not be made; tried again while it fails");
    }
    m_failed = !made;
    ++m_generation;
  }
  // A write that found no room, or failed on the device, lost its block:
  // rows it would have made are missing, and a key whose first rows they
  // were would stay empty for good, since updates only change rows. The
  // held keys' data is fetched again, at most every few seconds while
  // writes go on failing (the fetch's own failures note it again).
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lostWritesFetched >= kLostWritesPause && cachehealth::TakeLostWrite(path)) {
    ORV_LOG(orvlog::kError, "ERROR: Writes to the cache file " << path << " of user " << m_user
                                                               << " failed; the held keys' data is fetched again");
    m_lostWritesFetched = now;
    ++m_generation;
  }
  unsigned long& fetched = m_fetched[side];
  if (fetched == m_generation || m_failed) return false;
  fetched = m_generation;
  return true;
}

void CacheRenewal::FetchHeldData(const std::vector<int>& kinds, Orv::ZmDataManager_ptr manager) {
  Orv::ZmDataManager_var server = Orv::ZmDataManager::_duplicate(manager);
  if (CORBA::is_nil(server)) return;
  size_t keys = 0, failed = 0;
  std::string firstFailure;
  for (int kind : kinds) {
    CLiteDB* table = m_tables.Find(kind);
    if (table == nullptr) continue;
    std::vector<CSymbolKey> held;
    table->GetSubscribedKeys(held);
    for (const CSymbolKey& key : held) {
      if (m_stop.Requested()) return;
      ++keys;
      try {
        FetchCurrentData(m_tables, table, kind, key, server.in());
      } catch (...) {
        if (failed++ == 0) firstFailure = FailureInFlight();
      }
    }
  }
  ORV_LOG(orvlog::kInfo, "The current data of " << keys << " held keys of user " << m_user
                                                << " was fetched into the fresh cache");
  if (failed != 0) {
    ORV_LOG(orvlog::kError, "ERROR: " << failed << " of them could not be fetched: " << firstFailure
                                      << "; they are filled by their next updates");
  }
}

}  // namespace orvsession

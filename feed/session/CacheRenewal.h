// The session's recovery from a cache file changed under it (deleted,
// replaced or truncated: every later write would fail and no event would
// go out again for the user while queries still answer from snapshots),
// and from writes that lost their blocks.
//
// Owns, under m_lock: the renewals so far (its generation), the last one
// each side has fetched its held keys' data for, whether the last renewal
// failed, and when the held keys' data was last fetched again after lost
// writes. m_lock is held through a renewal, around the tables' lock and the
// database lock.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/win/sync.h"
#include "zmdataservice410.hh"

namespace orvsession {

class SessionStop;
class SessionTables;

class CacheRenewal {
 public:
  CacheRenewal(SessionTables& tables, const SessionStop& stop, std::string userForLog);
  CacheRenewal(const CacheRenewal&) = delete;
  CacheRenewal& operator=(const CacheRenewal&) = delete;

  // Run by each side's pull thread between its pulls: a cache file that the
  // tables found unusable is replaced by a fresh one (the cache starts
  // empty at every session start anyway); lost writes are noted. True when
  // the side (named as in the log) has not fetched its held keys' data
  // since the last of these and a fresh file is in use.
  bool TakeRenewal(const std::string& side);
  // Fetches the current data of every key that clients hold in the kinds
  // from the side's data manager; nothing for a nil one.
  void FetchHeldData(const std::vector<int>& kinds, Orv::ZmDataManager_ptr server);

 private:
  SessionTables& m_tables;
  const SessionStop& m_stop;
  const std::string m_user;
  orv::Mutex m_lock;
  unsigned long m_generation ORV_GUARDED_BY(m_lock) = 0;
  std::map<std::string, unsigned long> m_fetched ORV_GUARDED_BY(m_lock);
  bool m_failed ORV_GUARDED_BY(m_lock) = false;
  std::chrono::steady_clock::time_point m_lostWritesFetched ORV_GUARDED_BY(m_lock);
};

}  // namespace orvsession

// The stock topics whose ATM volatilities the next posting pass polls: the
// stocks' change events name them, the pass takes them all.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win/sync.h"

namespace zmdde {

class AtmPollList {
 public:
  AtmPollList() { InitializeCriticalSection(&m_lock); }
  ~AtmPollList() { DeleteCriticalSection(&m_lock); }
  AtmPollList(const AtmPollList&) = delete;
  AtmPollList& operator=(const AtmPollList&) = delete;

  // Once per topic until the next pass takes it.
  void Add(const std::string& topic) ORV_EXCLUDES(m_lock) {
    orvwin::CritSecLock lock(m_lock);
    if (std::find(m_topics.begin(), m_topics.end(), topic) == m_topics.end())
      m_topics.push_back(topic);
  }
  std::vector<std::string> Take() ORV_EXCLUDES(m_lock) {
    std::vector<std::string> topics;
    orvwin::CritSecLock lock(m_lock);
    topics.swap(m_topics);
    return topics;
  }
  size_t Size() ORV_EXCLUDES(m_lock) {
    orvwin::CritSecLock lock(m_lock);
    return m_topics.size();
  }
  std::vector<std::string> Copy() ORV_EXCLUDES(m_lock) {
    orvwin::CritSecLock lock(m_lock);
    return m_topics;
  }

 private:
  CRITICAL_SECTION m_lock;
  std::vector<std::string> m_topics ORV_GUARDED_BY(m_lock);
};

}  // namespace zmdde

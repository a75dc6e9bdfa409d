/*
 * Maps upper-case topic text to its DDE handle behind one critical section, so every call may come
 * from any thread. Only Note runs a caller's keep callback, and only for a topic not yet mapped.
 */
#include "dde/TopicDirectory.h"

namespace zmdde {

TopicDirectory::TopicDirectory() { InitializeCriticalSection(&m_lock); }

TopicDirectory::~TopicDirectory() { DeleteCriticalSection(&m_lock); }

DdeHandleValue TopicDirectory::Find(const std::string& upperTopic) const {
  orvwin::CritSecLock lock(m_lock);
  auto it = m_topics.find(upperTopic);
  return it == m_topics.end() ? 0 : it->second;
}

bool TopicDirectory::Note(const std::string& upperTopic, DdeHandleValue handle,
                          const std::function<void(DdeHandleValue)>& keep) {
  orvwin::CritSecLock lock(m_lock);
  if (m_topics.count(upperTopic)) return false;
  // Keep runs under the lock and before the entry is stored, so no other thread can map the same
  // topic in between or find the handle before keep has seen it.
  keep(handle);
  m_topics.emplace(upperTopic, handle);
  return true;
}

void TopicDirectory::Remember(const std::string& upperTopic, DdeHandleValue handle) {
  orvwin::CritSecLock lock(m_lock);
  // std::map::emplace leaves an existing entry unchanged, so the first handle stays and this one
  // is dropped unseen.
  m_topics.emplace(upperTopic, handle);
}

size_t TopicDirectory::Size() const {
  orvwin::CritSecLock lock(m_lock);
  return m_topics.size();
}

}  // namespace zmdde

// The topic handle of every symbol a DDE client named: the conversation
// that first asked for a topic (upper-case text) gives the handle by which
// the store's entries, the event handlers and the posting pass find it.
// Topics are only ever added, so a count that did not change means no new
// handle.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "dde/StoreEntries.h"
#include "platform/win/sync.h"

namespace zmdde {

class TopicDirectory {
 public:
  TopicDirectory();
  ~TopicDirectory();
  TopicDirectory(const TopicDirectory&) = delete;
  TopicDirectory& operator=(const TopicDirectory&) = delete;

  // The handle of the topic, or 0.
  DdeHandleValue Find(const std::string& upperTopic) const ORV_EXCLUDES(m_lock);
  // Remembers the handle the first time the topic is named; keep is called
  // on the handle before it is stored. True when the topic was new.
  bool Note(const std::string& upperTopic, DdeHandleValue handle,
            const std::function<void(DdeHandleValue)>& keep) ORV_EXCLUDES(m_lock);
  // Remembers the handle unless the topic has one.
  void Remember(const std::string& upperTopic, DdeHandleValue handle) ORV_EXCLUDES(m_lock);
  size_t Size() const ORV_EXCLUDES(m_lock);

 private:
  mutable CRITICAL_SECTION m_lock;
  std::map<std::string, DdeHandleValue> m_topics ORV_GUARDED_BY(m_lock);
};

}  // namespace zmdde

// Keeps a snapshot from putting older values over a change event's.
//
// Snapshots and events are read from the server with no lock of ours held
// (a read is one or more remote calls, and thousands of them must not keep
// every other reader waiting); each takes the event lock only to store what
// it read. A snapshot is read before it is stored, so an event read after it
// may be stored before it: its values are newer. While any snapshot is on its
// way, events note the keys they store; a snapshot leaves the changing
// fields of a key noted after it began as the event left them.
//
// Every call is made with the event lock held, which guards the fields here.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/win/sync.h"

namespace zmdde {

class SnapshotOrder {
 public:
  // The store groups whose keys events and snapshots share.
  enum Group : char {
    kStock = 's', kOption = 'o', kNstdOption = 'n', kFuture = 'f', kFutOption = 'p',
    kIVIndex = 'i', kIVSurface = 'v', kFutIVIndex = 'j', kFutIVSurface = 'w'
  };

  // A snapshot is about to be read; the mark it compares with.
  uint64_t Begin() {
    ++m_open;
    return m_serial;
  }
  // The snapshot was stored, or given up.
  void End() {
    if (m_open > 0 && --m_open == 0) m_noted.clear();
  }
  // An event stored the key's values.
  void Noted(Group group, const std::string& key) {
    ++m_serial;
    if (m_open > 0) m_noted[Key(group, key)] = m_serial;
  }
  // Whether an event stored the key since the mark was taken.
  bool StoredSince(Group group, const std::string& key, uint64_t mark) const {
    auto it = m_noted.find(Key(group, key));
    return it != m_noted.end() && it->second > mark;
  }

 private:
  static std::string Key(Group group, const std::string& key) { return static_cast<char>(group) + key; }

  int m_open = 0;
  uint64_t m_serial = 0;
  std::unordered_map<std::string, uint64_t> m_noted;
};

// A snapshot on its way, from before its first read to after its store.
class OpenSnapshot {
 public:
  OpenSnapshot(CRITICAL_SECTION& eventLock, SnapshotOrder& order)
      : m_eventLock(eventLock), m_order(order) {
    orvwin::CritSecLock events(m_eventLock);
    m_mark = m_order.Begin();
  }
  ~OpenSnapshot() {
    orvwin::CritSecLock events(m_eventLock);
    m_order.End();
  }
  OpenSnapshot(const OpenSnapshot&) = delete;
  OpenSnapshot& operator=(const OpenSnapshot&) = delete;

  // Whether an event stored the key after the snapshot began; asked with
  // the event lock held.
  bool Overtaken(SnapshotOrder::Group group, const std::string& key) const {
    return m_order.StoredSince(group, key, m_mark);
  }

 private:
  CRITICAL_SECTION& m_eventLock;
  SnapshotOrder& m_order;
  uint64_t m_mark = 0;
};

// The keys of the IV kinds, as their entries are keyed.
inline std::string IVIndexOrderKey(const std::string& topic, int term) {
  return topic + '|' + std::to_string(term);
}
inline std::string IVSurfaceOrderKey(const std::string& topic, int term, int otm, int type) {
  return topic + '|' + std::to_string(term) + '|' + std::to_string(otm) + '|' + std::to_string(type);
}

}  // namespace zmdde

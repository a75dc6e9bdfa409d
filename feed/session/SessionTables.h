// The session's tables: one table object per kind of data over the user's
// cache file, made by the sign-in of the side whose service serves the
// kind, looked up by every call and pull thread, and fed the messages the
// services send.
//
// Owns, under m_lock: the map of kinds to tables, and the tables of a
// set-up that failed (out of the map, kept until the session ends, as a
// pull thread may still hold one). The futures sign-in enters tables while
// the equities pull thread looks kinds up; tables are only ever added until
// the session ends, so a table found stays valid.
// Owns, under m_wholeChainsLock: the underlyings whose whole option chain
// the option table holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "feed/CLiteDB.h"
#include "feed/MessageFormat.h"
#include "platform/win/sync.h"
#include "zmdataservice410.hh"

// DataTypeEnum and SymbolTypeEnum are the type library's: the kinds of
// data key the table map; enIVATMData has no table, being computed.

// The kind whose table takes blocks of a message type; -1 for a type that
// no table takes (among them the interest-rate and volatility types, which
// only synchronous requests use).
int KindOfMessageType(int type);

namespace orvsession {

class SessionTables {
 public:
  // Makes the table of a kind over the cache file at path.
  typedef std::function<std::unique_ptr<CLiteDB>(const std::string& path)> Make;

  // userForLog names the user in the lines about the tables' rows.
  SessionTables(std::string path, std::string userForLog);
  ~SessionTables();
  SessionTables(const SessionTables&) = delete;
  SessionTables& operator=(const SessionTables&) = delete;

  const std::string& Path() const { return m_path; }

  // Makes, initialises and waits for the (kind, maker) tables, given in
  // ascending kind, whose kind is not present yet. Raises when one could
  // not be set up; none of this call's tables stays in the map then.
  void Create(const std::vector<std::pair<int, Make>>& tables);
  // Deletes every table, in ascending kind, then the retired ones; only
  // once nothing can look a kind up any more.
  void DeleteAll();

  // The table of a kind, null for an absent kind.
  CLiteDB* Find(int kind);
  // The same; an absent kind raises "Unknown message type %d.".
  CLiteDB* Get(int kind);
  // The table of a kind that is to be subscribed: one whose events no
  // thread could send raises that, rather than take keys whose events
  // would all be dropped.
  CLiteDB* GetForEvents(int kind);
  // Every table in the map, in ascending kind.
  std::vector<CLiteDB*> All();

  // Runs a read of the kind's table when the service is set and the table
  // is of class Table. False when the service is nil (nothing was read).
  template <class Table, class F>
  bool Read(int kind, Orv::ZmDataManager_ptr server, F&& read) {
    if (CORBA::is_nil(server)) return false;
    if (Table* table = dynamic_cast<Table*>(Get(kind))) read(*table, server);
    return true;
  }

  // Walks one unpacked message of length octets into the tables.
  void Store(const uint8_t* message, size_t length, bool flag);
  // Writes one synchronous reply into the tables (unpacked first when
  // compression is on).
  void Apply(const CORBA::Any* reply);

  // Asks the service which instruments of the key it still lists, and
  // deletes the rows of the others (each logged). A service found lost
  // raises; other failures are logged.
  void DropUnlisted(CLiteDB* table, int kind, const CSymbolKey& key, Orv::ZmDataManager_ptr server);

  bool IsChainWhole(const std::u16string& symbol) const;
  void NoteChainWhole(const std::u16string& symbol);
  // Option rows of the kinds were deleted, or may be missing until their
  // service is back: no chain among them can be told whole any more.
  void ForgetWholeChainsOf(const std::vector<int>& kinds);

 private:
  // Enters a table unless its kind is already present; returns the table
  // that the map holds for the kind.
  CLiteDB* Add(int kind, std::unique_ptr<CLiteDB> table);
  // Steps over a block that no table takes; null ends the message.
  const uint8_t* SkipBlock(const BlockHeader& header, const uint8_t* body, const uint8_t* end);

  const std::string m_path;
  const std::string m_user;
  CRITICAL_SECTION m_lock;
  std::map<int, std::unique_ptr<CLiteDB>> m_tables ORV_GUARDED_BY(m_lock);
  std::vector<std::unique_ptr<CLiteDB>> m_retired ORV_GUARDED_BY(m_lock);
  mutable orv::Mutex m_wholeChainsLock;
  std::set<std::u16string> m_wholeChains ORV_GUARDED_BY(m_wholeChainsLock);
};

}  // namespace orvsession

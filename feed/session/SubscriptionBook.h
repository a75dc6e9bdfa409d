// The session's subscriptions at its services. Which client holds which key
// is kept by the tables (under their own locks); the book subscribes a key
// at the service of its side when its first client takes it and
// unsubscribes it when its last one leaves, one symbol or a group at a
// time, and subscribes every held key again on a side's new data manager.
//
// Owns, under m_lock (the session's subscription lock): for each held key
// whose first subscription sent another server symbol type than its flag
// alone says (an enNstdOption underlying, say), the symbol type that
// subscribes it again in a group. m_lock is held through each client
// operation and through a side's rebuild after its sign-in, so that a
// client's release racing another client's subscribe cannot leave a
// recorded client that the service no longer feeds. It is taken after the
// main object's call locks and a side's rebuild lock, and before a side's
// server lock and the database lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "feed/CEventClient.h"
#include "feed/CSymbolKey.h"
#include "platform/win/sync.h"
#include "zmdataservice410.hh"

class CLiteDB;

namespace orvsession {

class ServiceSide;
class ServiceSides;
class SessionTables;

class SubscriptionBook {
 public:
  SubscriptionBook(SessionTables& tables, std::string userForLog);
  ~SubscriptionBook();
  SubscriptionBook(const SubscriptionBook&) = delete;
  SubscriptionBook& operator=(const SubscriptionBook&) = delete;

  CRITICAL_SECTION& Lock() ORV_RETURN_CAPABILITY(m_lock) { return m_lock; }

  // The client operations; side is the one whose service serves kind.
  void Subscribe(ServiceSide& side, const CEventClientPtr& client, const std::u16string& symbol, int kind,
                 int symbolType);
  void UnSubscribe(ServiceSide& side, const CEventClientPtr& client, const std::u16string& symbol, int kind,
                   int symbolType);
  // Every symbol that listed() gives (under the lock) becomes a key of the
  // client; the service is asked for all of the kind at once.
  void SubscribeAll(ServiceSide& side, const CEventClientPtr& client, int kind,
                    const std::function<std::vector<std::u16string>()>& listed);
  void UnSubscribeAll(ServiceSide& side, const CEventClientPtr& client, int kind);
  // Refuses more than a group's bound (CORBA::BAD_PARAM) before any
  // bookkeeping.
  void SubscribeGroup(ServiceSide& side, const CEventClientPtr& client, const std::vector<std::string>& symbols,
                      int kind, int symbolType);
  // A released client: every key it holds in the kinds goes from the
  // tables at once; the services are told after, without the lock, in
  // groups and within one ServerTimeout in all (what is left then goes to
  // the rebuild of its side). Failures are logged, not raised.
  void ReleaseClient(ServiceSides& sides, const CEventClientPtr& client, const std::vector<int>& kinds);

  // A side's rebuild: every key that clients hold in the kinds is
  // subscribed again at server, in groups of the symbol type each key's
  // own subscription took; refusals are logged and skipped. False when
  // stopped() said to give up first.
  bool SubscribeHeldKeys(const std::vector<int>& kinds, Orv::ZmDataManager_ptr server,
                         const std::function<bool()>& stopped, const std::string& logPrefix) ORV_REQUIRES(m_lock);

 private:
  // The symbol type for a group call that subscribes a held key again:
  // the one that gives the server symbol type its first subscription sent.
  int GroupSymbolType(int kind, const CSymbolKey& key) const ORV_REQUIRES(m_lock);
  // What a key's first subscription sent, and its end once no client holds
  // the key.
  void NoteKeySubscribed(int kind, const CSymbolKey& key, int groupSymbolType) ORV_REQUIRES(m_lock);
  void ForgetKey(int kind, const CSymbolKey& key) ORV_REQUIRES(m_lock);

  // The calls at a side's service, given its data manager (nil: nothing).
  void SubscribeAt(Orv::ZmDataManager_ptr server, const std::u16string& symbol, int kind, int symbolType);
  void UnSubscribeAt(Orv::ZmDataManager_ptr server, const std::u16string& symbol, int kind, int symbolType);
  void SubscribeGroupAt(Orv::ZmDataManager_ptr server, const std::vector<std::string>& symbols, int kind,
                        int symbolType);
  // futuresInGroups: the futures kinds in group calls too (a release).
  void UnSubscribeGroupAt(Orv::ZmDataManager_ptr server, const std::vector<std::string>& symbols, int kind,
                          int symbolType, bool futuresInGroups = false);
  void UnSubscribeListAt(Orv::ZmDataManager_ptr server, const std::vector<std::u16string>& symbols, int kind,
                         int symbolType);
  // A direct kind leaves out the types it shares with the ordinary table of
  // its side while that table still holds the key.
  bool SharedTypeStillHeld(int kind, int type, const CSymbolKey& key);
  // Keys that an ordinary kind is about to take while its side's direct
  // table holds them: a direct group holds their shared types at the
  // service, which sends the new subscription no first data of those. The
  // rows those types make may be missing (their write failed, and no held
  // ordinary key had them fetched again), and quotes never make a row: they
  // are fetched as snapshots first. serverType: what the subscription sends
  // beside the keys.
  void FetchTypesHeldByDirect(Orv::ZmDataManager_ptr server, int kind, const std::vector<CSymbolKey>& keys,
                              CORBA::Short serverType);

  SessionTables& m_tables;
  const std::string m_user;
  CRITICAL_SECTION m_lock;
  std::map<std::pair<int, CSymbolKey>, int> m_groupTypes ORV_GUARDED_BY(m_lock);
};

}  // namespace orvsession

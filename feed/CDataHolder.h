// The session of one signed-in user name: the two services' data managers,
// one table object per kind of data over the user's database file, the two
// pull threads that feed the tables, and the subscriptions forwarded to the
// services on behalf of the user's clients.
//
// The class is the entry that ORVE's objects call; it keeps no state of its
// own besides the user name, the session's stop and the last set-up's
// failure. Each part owns
// its fields and the lock that guards them (see each part's header):
//   m_tables   the table objects, created, found, read and fed messages;
//   m_book     the subscriptions at the services and their lock;
//   m_renewal  the renewal of a cache file changed under the session;
//   m_sides    one side per service (equities, futures): its data manager,
//              sign-in password, rebuild and pull thread.
// Locks are taken in this order: a side's rebuild lock, the book's lock, a
// side's server lock, the renewal's lock, the tables' lock, the database
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "feed/CEventClient.h"
#include "feed/CLiteDB.h"
#include "feed/CSymbolKey.h"
#include "feed/MessageFormat.h"
#include "feed/PasswordHash.h"
#include "feed/RequestSnapshot.h"
#include "feed/session/CacheRenewal.h"
#include "feed/session/ServiceSide.h"
#include "feed/session/ServiceSides.h"
#include "feed/session/ServiceTypes.h"
#include "feed/session/SessionStop.h"
#include "feed/session/SessionTables.h"
#include "feed/session/SubscriptionBook.h"
#include "server/contract/BraskOrvEntTypes.h"
#include "server/contract/Records.h"
#include "platform/win/windows.h"
#include "zmdataservice410.hh"

class CStocksDB;

class CDataHolder {
 public:
  // An empty user name is refused with an automation error: it has no
  // database file of its own. The user's database file is deleted, so that
  // no session sees rows of an earlier run.
  CDataHolder(const std::u16string& userName, Orv::ZmDataManager_ptr dataServer,
              Orv::ZmDataManager_ptr futuresServer);
  CDataHolder(const CDataHolder&) = delete;
  CDataHolder& operator=(const CDataHolder&) = delete;
  // Asks both pull threads to stop, waits up to 1000 ms for each (logging
  // the ones that have not ended by then), joins them, then deletes the
  // tables in ascending kind.
  virtual ~CDataHolder();

  // The reference is duplicated in place of the session's own; nil leaves
  // the session without that service.
  void SetDataServer(Orv::ZmDataManager_ptr server);
  void SetFuturesServer(Orv::ZmDataManager_ptr server);
  // Not duplicated: the caller must not release them. A manager replaced
  // by a rebuild stays referenced until the session ends, so a pointer
  // read here stays valid.
  Orv::ZmDataManager_ptr GetDataServer() const { return m_sides.Equities().Server(); }
  Orv::ZmDataManager_ptr GetFuturesServer() const { return m_sides.Futures().Server(); }
  // Forgets a side's manager, so that the next sign-in of the side sets it
  // up again.
  void DropServer(bool futures);

  // The password that a side's service accepted, kept as a salted digest:
  // a later sign-in onto the session with another password is refused
  // without asking the service.
  void SetSignInPassword(bool futures, const std::string& password);
  bool IsSignInPassword(bool futures, const std::string& password) const;

  // Create the tables of the equities (futures) side that are not there
  // yet, start that side's pull thread once, and register its fields.
  // False on a failure, whose text SetUpError then holds.
  bool Initialize();
  bool FutsInitialize();
  const std::string& SetUpError() const { return m_setUpError; }

  // How a side signs in again once its service is lost: resolve the root,
  // then a data manager signed in on it with the credentials, compression
  // mode and protocol version of the side's first sign-in. Both raise on
  // failure.
  typedef orvsession::Reconnector Reconnector;
  void SetReconnector(bool futures, Reconnector reconnector);

  // Whether an exception says that a service or its data manager is gone
  // (the service restarted, or it cannot be reached): the side must then
  // be rebuilt on a new manager.
  static bool IsServiceLost(const CORBA::SystemException& e);
  // Marks the side lost; its pull thread rebuilds it: a new manager, the
  // fields registered, every key that a client holds subscribed again,
  // tried again after a growing pause until the service answers or the
  // session ends. Rows already cached stay until fresh ones replace them,
  // but those of instruments the service no longer lists, which go.
  void NoteServiceLost(bool futures);
  bool IsRebuilding(bool futures) const;
  // One try of the rebuild of a lost side now, on the caller's thread (a
  // client's sign-in joins the rebuild this way rather than skip it); the
  // try's failure is raised. Nothing to do for a side that is not lost.
  void RebuildNow(bool futures);
  // The pause after the first failed try, doubled after each further one
  // up to maxMs. 1000 and 30000 unless changed (tests shorten them).
  static void SetRebuildPauses(DWORD firstMs, DWORD maxMs);

  // The table of a kind; an absent kind raises "Unknown message type %d.".
  CLiteDB* GetStorage(int kind);
  // The same, null for an absent kind.
  CLiteDB* FindStorage(int kind);
  // The table of a kind that is to be subscribed: one whose events no
  // thread could send raises that, rather than take keys whose events
  // would all be dropped.
  CLiteDB* GetStorageForEvents(int kind);

  // Getters: local rows first, else a snapshot of the service. Nothing
  // (and no memory statistics) while the data server is nil.
  // symbolType is the client's: enOption reads by option symbol (by future
  // for the futures), any other value by underlying (by root).
  void GetStocks(const std::u16string& symbol, std::vector<StockRecord>& records, bool direct);
  void GetOptions(const std::u16string& symbol, int symbolType, std::vector<OptionRecord>& records, bool direct);
  void GetNstdOptions(const std::u16string& symbol, int symbolType, std::vector<NstdOptionRecord>& records);
  void GetIVIndexes(const std::u16string& symbol, std::vector<IVIndexRecord>& records);
  void GetIVSurfaces(const std::u16string& symbol, std::vector<IVSurfaceRecord>& records);
  void GetFutures(const std::u16string& symbol, std::vector<FutureRecord>& records);
  void GetFuturesByRoot(const std::u16string& symbol, int symbolType, std::vector<FutureRecord>& records);
  void GetFutOptions(const std::u16string& symbol, int symbolType, std::vector<OptionRecord>& records);
  void GetFutIVIndexes(const std::u16string& symbol, std::vector<IVIndexRecord>& records);
  void GetFutIVSurfaces(const std::u16string& symbol, std::vector<IVSurfaceRecord>& records);
  // Never stored: always a request to the data server.
  void GetInterestRates(const std::u16string& currency, std::vector<InterestRateRecord>& records);
  void GetHV(const std::u16string& symbol, std::vector<HVRecord>& records);
  // At-the-money volatility per expiration, worked out from the cached
  // stock and option rows of the side (direct or not).
  void GetATM(const std::u16string& symbol, std::vector<IVATMRecord>& records, bool direct);

  bool IsSymbolSubscribed(const CEventClientPtr& client, const std::u16string& symbol, int kind, int symbolType);

  // Synchronous refreshes of one stock from the data server into the stock
  // table; false without a data server or when the table lost a write
  // meanwhile (what the reply carried may not be in it). A session with a
  // data server but no stock table raises "Unknown message type 0." as
  // GetStorage does.
  bool UpdateEquityBase(const std::u16string& symbol);
  bool UpdateEquityQuote(const std::u16string& symbol);
  // The same for the options of the key (symbol, flag) into the option
  // table (kind 1).
  bool UpdateOptionBase(const std::u16string& symbol, bool flag);
  bool UpdateOptionQuote(const std::u16string& symbol, bool flag);
  bool UpdateOptionAD(const std::u16string& symbol, bool flag);
  // Whether the table holds the underlying's whole option chain: noted once
  // the three refreshes above have brought it, forgotten when the service is
  // lost (its chains come again, block by block, with the rebuild's
  // subscriptions) and when option keys are let go (their rows go with
  // them). A chain that a subscription is still bringing in may lack whole
  // expirations.
  bool IsOptionChainWhole(const std::u16string& symbol) const;
  void NoteOptionChainWhole(const std::u16string& symbol);

  void DumpMemoryStatus();

  // Subscriptions. Each runs under the session's subscription lock, so that
  // a client's release racing another client's subscribe cannot leave a
  // recorded client that the service no longer feeds.
  void Subscribe(const CEventClientPtr& client, const std::u16string& symbol, int kind, int symbolType);
  void UnSubscribe(const CEventClientPtr& client, const std::u16string& symbol, int kind, int symbolType);
  void SubscribeAll(const CEventClientPtr& client, int kind);
  void UnSubscribeAll(const CEventClientPtr& client, int kind);
  // A released client: every key it holds in the kinds goes from the
  // tables at once; the service is told after, without the subscription
  // lock, in groups and within one ServerTimeout in all (what is left then
  // goes to the rebuild of the side). Failures are logged, not raised.
  void ReleaseClient(const CEventClientPtr& client, const std::vector<int>& kinds);
  // Refuses more than 1000 symbols (CORBA::BAD_PARAM) before any
  // bookkeeping.
  void SubscribeGroup(const CEventClientPtr& client, const std::vector<std::string>& symbols, int kind,
                      int symbolType);

  // Writes one synchronous reply into the tables (unpacked first when
  // compression is on).
  void ApplyServerData(const CORBA::Any* reply);
  // Walks one unpacked message of length octets.
  void _UpdateLocalStorage(const uint8_t* message, size_t length, bool flag);

  const std::u16string& UserName() const { return m_userName; }
  // The user name as the log shows it: a client chose it, so its control
  // characters are escaped and cannot forge a line.
  std::string UserForLog() const;
  const std::string& DatabasePath() const { return m_tables.Path(); }

 private:
  // Makes the side's tables, starts its pull thread and registers its
  // fields; false with SetUpError set on a failure.
  bool _SetUp(orvsession::ServiceSide& side);
  // The body of a side's pull thread.
  void _PullLoop(orvsession::ServiceSide& side);
  Orv::ZmDataManager_ptr _ServerOfKind(int kind) { return m_sides.Serving(kind).Server(); }
  // Runs a getter's table operation when the kind's server is set and its
  // table is of class Table; ends with the memory statistics.
  template <class Table, class Read>
  void _Get(int kind, Read&& read) {
    if (m_tables.Read<Table>(kind, _ServerOfKind(kind), read)) DumpMemoryStatus();
  }
  // Requests one snapshot from the data server and writes it into the
  // tables, as a pull would; false without a data server, without a table
  // of class Table as kind, or when a write of that table failed meanwhile.
  template <class Table>
  bool _Refresh(const char* name, int kind, SnapshotKind snapshot, const CSymbolKey& key);

  const std::u16string m_userName;
  // The session's own stop, set by the destructor: the process-wide stop
  // event is set only when the program ends.
  orvsession::SessionStop m_stop;
  orvsession::SessionTables m_tables;
  orvsession::CacheRenewal m_renewal;
  orvsession::SubscriptionBook m_book;
  orvsession::ServiceSides m_sides;
  std::string m_setUpError;
};

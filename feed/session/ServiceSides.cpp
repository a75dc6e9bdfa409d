/*
 * Builds the session's two sides, equities and futures, from fixed traits. The traits give each
 * side its names in the log, the kinds it serves, the kinds whose fields it registers and one
 * maker per table. Both sides share the session's tables, subscription book, cache renewal and
 * stop, and differ only in these traits.
 */
#include "feed/session/ServiceSides.h"

#include <memory>

#include "feed/CFutIVIndexDB.h"
#include "feed/CFutIVSurfaceDB.h"
#include "feed/CFutureOptionsDB.h"
#include "feed/CFuturesDB.h"
#include "feed/CIVIndexDB.h"
#include "feed/CIVSurfaceDB.h"
#include "feed/CNstdOptionsDB.h"
#include "feed/COptionsDB.h"
#include "feed/CStocksDB.h"
#include "server/contract/BraskOrvEntTypes.h"

namespace orvsession {

namespace {

typedef const std::string& Path;

template <class Table, class... Args>
SessionTables::Make Maker(Args... args) {
  // The extra constructor arguments are captured by value, so the returned maker can be called
  // later, once per path. For example, Maker<CStocksDB>(true) gives a maker that builds new
  // CStocksDB(path, true).
  return [args...](Path path) { return std::unique_ptr<CLiteDB>(new Table(path, args...)); };
}

SideTraits EquitiesTraits() {
  SideTraits t;
  t.name = "equities";
  t.setUp = "Initialize";
  t.threadName = "Pull thread";
  t.texts = {"_PullThread started user: ", "Send request to server", "Received server response",
             "Server response is empty", "_PullThread completed user: ", "_PullThread"};
  // The direct kinds are listed here, so the rebuild and the fetches walk their tables too. The
  // registered list below leaves them out, so sign-in registers fields for only five kinds.
  t.kinds = {enStockData, enOptionData, enIVIndexData, enIVSurfaceData, enStockData_Direct, enOptionData_Direct,
             enNstdOptionData};
  t.registered = {enStockData, enOptionData, enNstdOptionData, enIVIndexData, enIVSurfaceData};
  // Stocks and options each get two tables, the plain kind and the direct kind, which differ only
  // in the flag passed to their constructor.
  t.tables = {
      {enStockData, Maker<CStocksDB>(false)},
      {enStockData_Direct, Maker<CStocksDB>(true)},
      {enOptionData, Maker<COptionsDB>(false)},
      {enOptionData_Direct, Maker<COptionsDB>(true)},
      {enIVIndexData, Maker<CIVIndexDB>()},
      {enIVSurfaceData, Maker<CIVSurfaceDB>()},
      {enNstdOptionData, Maker<CNstdOptionsDB>()},
  };
  return t;
}

SideTraits FuturesTraits() {
  SideTraits t;
  t.name = "futures";
  t.setUp = "FutsInitialize";
  t.threadName = "Fut Pull thread";
  t.texts = {"_FutPullThread started user: ", "Send request to futures server", "Received futures server response",
             "Futures server response is empty", "_FutPullThread completed user: ", "_FutPullThread"};
  t.kinds = {enFutureData, enFutureOptionData, enFutIVIndexData, enFutIVSurfaceData};
  t.registered = {enFutureData, enFutureOptionData, enFutIVIndexData, enFutIVSurfaceData};
  t.tables = {
      {enFutureData, Maker<CFuturesDB>()},
      {enFutureOptionData, Maker<CFutureOptionsDB>()},
      {enFutIVIndexData, Maker<CFutIVIndexDB>()},
      {enFutIVSurfaceData, Maker<CFutIVSurfaceDB>()},
  };
  return t;
}

}  // namespace

// Each side receives its own traits, built here, and the same shared objects as the other side.
ServiceSides::ServiceSides(SessionTables& tables, SubscriptionBook& book, CacheRenewal& renewal,
                           const SessionStop& stop, const std::string& userForLog)
    : m_equities(EquitiesTraits(), tables, book, renewal, stop, userForLog),
      m_futures(FuturesTraits(), tables, book, renewal, stop, userForLog) {}

}  // namespace orvsession

// The tables against a service that came back on a later day: rows of the
// instruments it no longer lists (an expiry passed, a contract rolled) go
// when the table asks which ones of a key it still lists, and only then.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OrvSimProcess.h"
#include "ServiceOrb.h"
#include "TempDir.h"
#include "feed/CDatabaseLock.h"
#include "feed/CFuturesDB.h"
#include "feed/COptionsDB.h"
#include "feed/CSettings.h"
#include "feed/RequestSnapshot.h"

namespace {

using orvtest::Resolve;

// Reads the symbol column of one table straight from the SQLite file the tables write, so the
// tests check what was stored and not what a method returns. A prepare that fails, as for a
// missing table, leaves the set empty, and repeated symbols collapse into one entry.
std::set<std::string> TableSymbols(const std::string& path, const char* table) {
  // Held until return, so the open, the read and the close all happen under the lock the tables
  // also take.
  CDatabaseLockGuard lock;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::set<std::string> out;
  const std::string sql = std::string("SELECT symbol FROM ") + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Widens each char to one UTF-16 unit unchanged; the keys below are built from the model's symbols
// this way.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// mkdir's result is ignored, so a folder that already exists is fine. Returning the path lets the
// call sit inside Service's member initializer.
std::string MadeFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  return path;
}

// One orvsim on a model date, with a signed-in manager of each service.
struct Service {
  // Rate 0 with two stocks and one future root keeps the market small; the start date decides
  // which expiries and contracts are listed.
  Service(const std::string& folder, const char* date)
      : sim(MadeFolder(folder), {"--rate", "0", "--stocks", "2", "--future-roots", "1", "--user", "alice:secret", "--log-level",
                     "warn", "--start-date", date}) {
    for (const char* name : {"equities", "futures"}) {
      Orv::ZmDataService_var service = Resolve<Orv::ZmDataService>(sim.Get(name));
      Orv::ZmDataManager_var manager = service->GetZmDataManager();
      // A failed sign-in is recorded, but the manager is still stored below, so the test goes on
      // and fails later where it uses it.
      EXPECT_EQ(manager->Connect("alice", "secret"), 0);
      (std::string(name) == "equities" ? equities : futures) = manager;
    }
  }
  // Declared before the managers, so it is built first and destroyed last, after the managers have
  // been released.
  orvsim::OrvSimProcess sim;
  Orv::ZmDataManager_var equities, futures;
};

class UnlistedRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvlog::InitConsole();
    orvlog::SetLevel(orvlog::kWarn);
  }
  // Builds the shared starting point for every test. Both tables are filled from a service on the
  // earlier date. The first underlying's options are split into those on the market's nearest
  // expiry (m_expired) and the rest (m_kept).
  void SetUp() override {
    // Compression is off so the tables read the services' plain replies.
    CSettings::UseCompression = 0;
    ASSERT_TRUE(m_options.Initialize());
    ASSERT_TRUE(m_futures.Initialize());
    // The week before: the December expiry (18 December) and the Z26
    // contracts are listed.
    Service before(m_dir.File("before"), "2026-12-13");
    std::vector<OptionRecord> all;
    m_options.GetMarketData(CSymbolKey(), before.equities, all);
    ASSERT_FALSE(all.empty());
    m_underlying = static_cast<const char*>(all[0].StockSymbol);
    // Larger than any model date, so the first comparison replaces it.
    DATE nearest = 1e9;
    // This is the nearest expiry over the whole market, not only this underlying's; the asserts
    // below fail the setup if the underlying has no option on it.
    for (const auto& o : all) nearest = std::min(nearest, o.ExpirationDate);
    for (const auto& o : all) {
      if (static_cast<const char*>(o.StockSymbol) != m_underlying) continue;
      (o.ExpirationDate == nearest ? m_expired : m_kept).insert(static_cast<const char*>(o.Symbol));
    }
    // Only this underlying's chain goes into the options table, which is what lets the size check
    // below equal expired plus kept.
    std::unique_ptr<CORBA::Any> base(
        RequestSnapshot(SnapshotKind::kOptionBase, CSymbolKey(U16(m_underlying), 0), before.equities));
    m_options.ApplyBaseReply(base.get());
    std::unique_ptr<CORBA::Any> futures(RequestSnapshot(SnapshotKind::kFutureBase, CSymbolKey(u"", 1), before.futures));
    m_futures.ApplyBaseReply(futures.get());
    ASSERT_FALSE(m_expired.empty());
    ASSERT_FALSE(m_kept.empty());
    ASSERT_EQ(TableSymbols(Path(), "options").size(), m_expired.size() + m_kept.size());
    const std::set<std::string> contracts = TableSymbols(Path(), "futures");
    // On the earlier date the Z26 contract is cached and Z27 is not present yet.
    ASSERT_EQ(contracts.count("ESZ26"), 1u);
    ASSERT_EQ(contracts.count("ESZ27"), 0u);
  }

  std::string Path() const { return m_dir.File("alice"); }

  // Declared first because the two tables below take their file path from it in their
  // initializers.
  TempDir m_dir;
  COptionsDB m_options{m_dir.File("alice"), false};
  CFuturesDB m_futures{m_dir.File("alice")};
  std::string m_underlying;
  std::set<std::string> m_expired, m_kept;
};

// The cases run in order on one table, and each sees what the earlier ones left. The chain case
// expects the expired options except the first, which case two already dropped. The root case
// drops nothing, since ESZ26 went in case four.
TEST_F(UnlistedRows, EachKindOfKeyDropsExactlyWhatTheServiceNoLongerLists) {
  Service after(m_dir.File("after"), "2026-12-20");
  // These are the first symbols of each set in sorted order, the same expired one the chain case
  // skips with std::next.
  const std::string expired = *m_expired.begin(), kept = *m_kept.begin();
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> drop;
    std::vector<std::string> dropped;
  };
  const std::vector<Case> cases = {
      {"a surviving option on its own", [&] { return m_options.DropUnlisted(CSymbolKey(U16(kept), 1), after.equities); },
       {}},
      {"an expired option on its own",
       [&] { return m_options.DropUnlisted(CSymbolKey(U16(expired), 1), after.equities); }, {expired}},
      {"the chain: the rest of its expiry",
       [&] { return m_options.DropUnlisted(CSymbolKey(U16(m_underlying), 0), after.equities); },
       std::vector<std::string>(std::next(m_expired.begin()), m_expired.end())},
      {"a rolled contract on its own", [&] { return m_futures.DropUnlisted(CSymbolKey(u"ESZ26", 0), after.futures); },
       {"ESZ26"}},
      {"a root: nothing more once its rolled contract is gone",
       [&] { return m_futures.DropUnlisted(CSymbolKey(u"ES", 1), after.futures); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dropped = c.drop();
    // Sorted so the comparison does not depend on the order DropUnlisted returns; the expected
    // lists are already sorted because they come from sets.
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, c.dropped);
  }
  EXPECT_EQ(TableSymbols(Path(), "options"), m_kept);
  const std::set<std::string> contracts = TableSymbols(Path(), "futures");
  EXPECT_EQ(contracts.count("ESZ26"), 0u);
  // A contract still listed on the later date stays in the table.
  EXPECT_EQ(contracts.count("ESH27"), 1u);
}

TEST_F(UnlistedRows, NothingIsDroppedWithoutAReplyReadWhole) {
  // No service to ask, or a reply that does not unpack: no answer says
  // that anything is gone.
  EXPECT_TRUE(m_options.DropUnlisted(CSymbolKey(U16(m_underlying), 0), Orv::ZmDataManager::_nil()).empty());
  EXPECT_TRUE(m_futures.DropUnlisted(CSymbolKey(u"ES", 1), Orv::ZmDataManager::_nil()).empty());
  Service after(m_dir.File("after"), "2026-12-20");
  CSettings::UseCompression = 1;  // the plain reply is no archive
  EXPECT_TRUE(m_options.DropUnlisted(CSymbolKey(U16(m_underlying), 0), after.equities).empty());
  EXPECT_TRUE(m_futures.DropUnlisted(CSymbolKey(u"ES", 1), after.futures).empty());
  // Set back at once; every SetUp also sets it to 0.
  CSettings::UseCompression = 0;
  // Neither a missing manager nor an unreadable reply removed any row.
  EXPECT_EQ(TableSymbols(Path(), "options").size(), m_expired.size() + m_kept.size());
  EXPECT_EQ(TableSymbols(Path(), "futures").count("ESZ26"), 1u);
}

TEST_F(UnlistedRows, AChainAnsweredByTheServiceLeavesOutAndDropsItsGoneOptions) {
  // Base rows without quotes do not serve the chain: the service's
  // snapshot answers it, and the cached options it does not list go.
  Service after(m_dir.File("after"), "2026-12-20");
  std::vector<OptionRecord> chain;
  // The chain key of the underlying, asked of the later service.
  m_options.GetMarketData(CSymbolKey(U16(m_underlying), 0), after.equities, chain);
  ASSERT_FALSE(chain.empty());
  for (const auto& o : chain) EXPECT_EQ(m_expired.count(static_cast<const char*>(o.Symbol)), 0u);
  // Answering the chain also removed the expired options from the cache.
  EXPECT_EQ(TableSymbols(Path(), "options"), m_kept);
}

}  // namespace

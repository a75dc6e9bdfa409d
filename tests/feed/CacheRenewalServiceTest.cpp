// A session whose cache file is changed under it (deleted, replaced with
// junk, truncated) opens a fresh one, says so once, and the road goes on:
// held keys get their data again and new subscriptions get theirs. Writes
// that failed for a while (the fault switch's "cache-write") leave no key
// without a value once they work again.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "feed/CDatabaseLock.h"
#include "feed/SwitchedVfs.h"
#include "platform/sys/FaultSwitch.h"
#include "tests/feed/LogCapture.h"
#include "tests/feed/SessionServiceSupport.h"
#include "tests/support/FakeZmOrvEnt.h"

using orvtest::FakeZmOrvEnt;

using namespace std::chrono_literals;

namespace orvtest {
namespace {

std::vector<std::string> StockSymbols(CDataHolder& session) {
  std::vector<StockRecord> records;
  session.GetStocks(u"", records, false);
  std::vector<std::string> out;
  for (const auto& r : records) {
    const char* s = static_cast<const char*>(r.Symbol);
    out.push_back(s != nullptr ? s : "");
  }
  return out;
}

size_t EventsOf(const std::vector<FakeZmOrvEnt::Event>& events, const std::string& symbol) {
  size_t n = 0;
  for (const auto& e : events)
    for (const auto& r : e.rows)
      if (r.symbol == symbol) {
        ++n;
        break;
      }
  return n;
}

// Ticks the market until the client has an event of symbol beyond `before`.
bool TicksReach(FakeZmOrvEnt& client, const std::string& symbol, size_t before) {
  for (int i = 0; i < 20; ++i) {
    Env()->Control()->PublishNow(1);
    if (client.WaitFor([&](const auto& events) { return EventsOf(events, symbol) > before; }, 1s)) return true;
  }
  return false;
}

struct Change {
  const char* name;
  std::function<void(const std::string& path)> apply;
  // What the log line must give as the cause: what was found in the file.
  const char* found;
};

class CacheRenewal : public ::testing::TestWithParam<Change> {
 protected:
  void SetUp() override {
    CSettings::PullTimeout = 2000;
    CSettings::UseCompression = 0;
    CSettings::ProtocolVersion = 0;
  }
};

TEST_P(CacheRenewal, AChangedCacheIsReplacedOnceAndDataFlowsAgain) {
  LogCapture log(orvlog::kError);
  auto session = OpenSession(std::string("cache_") + GetParam().name);
  const std::vector<std::string> stocks = StockSymbols(*session);
  ASSERT_GE(stocks.size(), 2u);
  FakeZmOrvEnt held, late;
  session->Subscribe(held.Handle(), U16(stocks[0]), enStockData, enEquity);
  ASSERT_TRUE(TicksReach(held, stocks[0], 0)) << "no data before the change";

  GetParam().apply(session->DatabasePath());
  const size_t before = EventsOf(held.Events(), stocks[0]);
  EXPECT_TRUE(TicksReach(held, stocks[0], before)) << "the held key's data stopped for good";
  session->Subscribe(late.Handle(), U16(stocks[1]), enStockData, enEquity);
  EXPECT_TRUE(TicksReach(late, stocks[1], 0)) << "a new subscription got nothing";
  // More ticks on the fresh cache add no more lines about it.
  EXPECT_TRUE(TicksReach(held, stocks[0], EventsOf(held.Events(), stocks[0])));
  EXPECT_EQ(log.Count("was changed under the program and can no longer be used"), 1u);
  std::string cause;
  const std::string opens = "can no longer be used (", closes = "); a fresh one is opened";
  for (const std::string& l : log.Lines()) {
    const size_t from = l.find(opens), to = l.rfind(closes);
    if (from != std::string::npos && to != std::string::npos && to > from)
      cause = l.substr(from + opens.size(), to - from - opens.size());
  }
  EXPECT_NE(cause.find(GetParam().found), std::string::npos) << cause;
  EXPECT_EQ(cause.find("not an error"), std::string::npos) << cause;
  if (HasFailure())
    for (const std::string& l : log.Lines()) std::cout << l << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CacheRenewal,
    ::testing::Values(Change{"deleted", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
                             "no such table"},
                      Change{"junk",
                             [](const std::string& path) {
                               const std::string other = path + ".junk";
                               std::ofstream(other) << std::string(8192, 'x');
                               ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
                             },
                             "holds no database"},
                      Change{"junk_in_place",
                             [](const std::string& path) {
                               // Over the file's first pages, on the same inode the
                               // program holds open.
                               std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                               ASSERT_TRUE(file.is_open());
                               file << std::string(8192, 'x');
                             },
                             "holds no database"},
                      Change{"truncated", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); },
                             "truncated"},
                      Change{"cut_after_its_first_page",
                             [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4096), 0); },
                             "truncated"}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// The file the fault switch reads, named before the program's first test.
TempDir& SwitchFolder() {
  static TempDir folder;
  return folder;
}

// Writes of the cache fail while on. Returns once the switch has read it.
bool SetWritesFail(bool on) {
  std::ofstream(SwitchFolder().File("faults")) << (on ? "cache-write\n" : "");
  return Eventually([&] { return orvsys::FaultOn(orvsys::Fault::kCacheWrites) == on; });
}

// Whether an ordinary event showed a value of the key: a stock's last price,
// an option's bid (of any option of a chain).
bool ShowsValue(const std::vector<FakeZmOrvEnt::Event>& events, const std::string& type, const std::string& key) {
  for (const auto& e : events) {
    if (e.type != type || e.direct) continue;
    for (const auto& r : e.rows)
      if ((r.symbol == key || r.underlying == key) && (type == "stocks" ? r.last : r.bid) != 0) return true;
  }
  return false;
}

struct SharedBase {
  const char* name;
  int directKind, kind, symbolType;
  bool ordinaryInGroup;    // the ordinary key is taken in a group
  const char* baseWriter;  // as its error line names it
  const char* eventType;
  const char* table;       // the key's rows in the ordinary table
  const char* column;
  // The key's rows in the direct table, or null where a direct key of this
  // form takes none (an option by its own symbol).
  const char* directTable;
  const char* directColumn;
};

void PrintTo(const SharedBase& p, std::ostream* os) { *os << p.name; }

// A direct group also holds each key's base type at the service (and an
// option's analytics), whose blocks make the key's rows in the ordinary table
// of its side. When that write failed, the same user taking the key as an
// ordinary one gets only the quotes' first data from the service, which holds
// the base already: the key must still get its rows and show a value.
class LostSharedBase : public ::testing::TestWithParam<SharedBase> {
 protected:
  void SetUp() override {
    CSettings::PullTimeout = 2000;
    CSettings::UseCompression = 0;
    CSettings::ProtocolVersion = 0;
  }
  void TearDown() override { SetWritesFail(false); }
};

TEST_P(LostSharedBase, AKeyWhoseBaseWriteFailedUnderADirectGroupShowsAValueOnceTakenAsAnOrdinaryKey) {
  const SharedBase& p = GetParam();
  LogCapture log(orvlog::kInfo);
  auto session = OpenSession(std::string("lostbase_") + p.name);
  const std::vector<std::string> stocks = StockSymbols(*session);
  ASSERT_GE(stocks.size(), 2u);
  std::string key = stocks[0];
  if (p.symbolType == enOption) {
    std::vector<OptionRecord> chain;
    session->GetOptions(U16(stocks[0]), enEquity, chain, false);
    ASSERT_FALSE(chain.empty());
    const char* s = static_cast<const char*>(chain.front().Symbol);
    key = s != nullptr ? s : "";
  }
  const std::string path = session->DatabasePath();
  const std::string fetched = "was fetched into the fresh cache";

  FakeZmOrvEnt client;
  ASSERT_TRUE(SetWritesFail(true));
  session->SubscribeGroup(client.Handle(), {key}, p.directKind, p.symbolType);
  ASSERT_TRUE(Eventually([&] { return log.Contains(std::string("SQLite error in ") + p.baseWriter); }))
      << "the base block's write did not fail";
  // The held keys' data is fetched again while writes still fail. Where
  // that fetch's writes failed too, the next one (a pause later, once
  // writes work) fills the direct table; on from there nothing is fetched
  // again, so what the ordinary key gets below comes from its subscription.
  ASSERT_TRUE(Eventually([&] { return log.Count(fetched) >= 1; }));
  ASSERT_TRUE(SetWritesFail(false));
  if (p.directTable != nullptr) {
    ASSERT_TRUE(Eventually([&] { return RowCount(path, key, p.directTable, p.directColumn) > 0; }, 30s))
        << "the direct key's rows were not fetched again";
  }
  ASSERT_EQ(RowCount(path, key, p.table, p.column), 0u) << "the ordinary rows were written after all";

  if (p.ordinaryInGroup) {
    session->SubscribeGroup(client.Handle(), {key, stocks[1]}, p.kind, p.symbolType);
  } else {
    session->Subscribe(client.Handle(), U16(key), p.kind, p.symbolType);
  }
  bool shown = false;
  for (int i = 0; i < 10 && !shown; ++i) {
    Env()->Control()->PublishNow(1);
    shown = client.WaitFor([&](const auto& events) { return ShowsValue(events, p.eventType, key); }, 1s);
  }
  EXPECT_TRUE(shown) << key << " never showed a value; its ordinary rows: " << RowCount(path, key, p.table, p.column);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LostSharedBase,
    ::testing::Values(SharedBase{"stock", enStockData_Direct, enStockData, enEquity, false,
                                 "CStocksDB::_UpdateStockBase", "stocks", "stocks", "symbol", "stocks_direct", "symbol"},
                      SharedBase{"stock_in_a_group", enStockData_Direct, enStockData, enEquity, true,
                                 "CStocksDB::_UpdateStockBase", "stocks", "stocks", "symbol", "stocks_direct", "symbol"},
                      SharedBase{"option", enOptionData_Direct, enOptionData, enOption, false,
                                 "COptionsDB::_UpdateOptionBase", "options", "options", "symbol", nullptr, nullptr},
                      SharedBase{"chain", enOptionData_Direct, enOptionData, enEquity, false,
                                 "COptionsDB::_UpdateOptionBase", "options", "options", "stock_symbol", "options_direct",
                                 "stock_symbol"}),
    [](const ::testing::TestParamInfo<SharedBase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any connection to a cache is opened: those keep their file layer.
  ::setenv("ORV_FAULT_SWITCH", orvtest::SwitchFolder().File("faults").c_str(), 1);
  if (orvsys::StartFaultSwitch()) switchedvfs::Install();
  orvtest::Env() = new orvtest::SimEnvironment();
  ::testing::AddGlobalTestEnvironment(orvtest::Env());
  return RUN_ALL_TESTS();
}

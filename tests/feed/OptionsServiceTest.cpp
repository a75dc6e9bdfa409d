// The option tables' queries against orvsim in its own process: rows from
// the table when it can serve them, the service's snapshot alone when not.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Idl/OrvPayload.h"
#include "feed/CFutureOptionsDB.h"
#include "feed/CNstdOptionsDB.h"
#include "feed/COptionsDB.h"
#include "feed/CSettings.h"
#include "feed/MessageFormat.h"
#include "feed/RequestSnapshot.h"
#include "tests/feed/OptionTestSupport.h"
#include "tests/support/LiveServiceTest.h"
namespace {


// The row symbols in row order, so two results compare equal only if their order matches too.
template <class Record>
std::vector<std::string> Symbols(const std::vector<Record>& rows) {
  std::vector<std::string> out;
  for (const Record& r : rows) out.push_back(static_cast<const char*>(r.Symbol));
  return out;
}

template <class Record>
bool SortedAndDistinct(const std::vector<Record>& rows) {
  const std::vector<std::string> s = Symbols(rows);
  // adjacent_find with a >= b stops at the first pair that is not strictly increasing. For {"A",
  // "B", "B"} it finds the B, B pair and the result is false. An empty or one-row result counts as
  // sorted and distinct.
  return std::adjacent_find(s.begin(), s.end(), [](const std::string& a, const std::string& b) { return a >= b; }) ==
         s.end();
}

using orvcom::BstrText;

// Hands each block of a snapshot reply to the table as the pull thread
// hands it the blocks of a pull reply.
template <class Table>
void Feed(Table& table, const CORBA::Any* reply) {
  const orvidl::ReplyOctets octets = orvidl::ReplyData(reply);
  // ASSERTs in this void helper end only Feed, not the test: a reply with no octets, or a walk
  // that stops before the last block, is reported and the rows stay unfed.
  ASSERT_FALSE(octets.empty());
  ASSERT_TRUE(WalkMessage(octets.data, octets.size, [&](const BlockHeader& h, const uint8_t* body, const uint8_t* end) {
    return table.UpdateData(body, end, h.type, h.blocks_amount, h.fields_amount, false);
  }));
}

class OptionsServiceTest : public orvtest::LiveServiceTest {
 protected:
  // The service is started with 2 stocks and 1 future root.
  OptionsServiceTest() : LiveServiceTest({"--stocks", "2", "--future-roots", "1"}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LiveServiceTest::SetUp());
    // The four tables share one file path; m_options and m_direct differ only in the second
    // constructor argument.
    for (CLiteDB* table : std::initializer_list<CLiteDB*>{&m_options, &m_direct, &m_nstd, &m_futOptions}) {
      ASSERT_TRUE(table->Initialize());
    }
  }

  // The field lists sent are the snapshot request's own concern.
  std::vector<std::string> SnapshotCalls() { return LiveServiceTest::SnapshotCalls(false); }

  // The tests pass flag 0 with an underlying or an empty symbol, and flag 1 with an option symbol;
  // the recorded calls then show symbol_type 1 or 2.
  template <class Table>
  std::vector<typename Table::Record> Get(Table& table, Orv::ZmDataManager_ptr manager, const std::u16string& symbol,
                                          BYTE flag) {
    std::vector<typename Table::Record> out;
    table.GetMarketData(CSymbolKey(symbol, flag), manager, out);
    return out;
  }

  COptionsDB m_options{m_dir.File("alice"), false};
  COptionsDB m_direct{m_dir.File("alice"), true};
  CNstdOptionsDB m_nstd{m_dir.File("alice")};
  CFutureOptionsDB m_futOptions{m_dir.File("alice")};
};

TEST_F(OptionsServiceTest, AnUnderlyingComesFromTheServiceUntilTheTableHoldsItsQuotedOptions) {
  // Reads and discards the calls recorded so far, so the next check sees only the calls made by
  // this Get.
  SnapshotCalls();
  // An empty symbol asks for everything: one GetMarketDataAll for each of data types 2, 4 and 5.
  const std::vector<OptionRecord> all = Get(m_options, m_equities, u"", 0);
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketDataAll data_type=2", "GetMarketDataAll data_type=4",
                                                        "GetMarketDataAll data_type=5"}));
  ASSERT_GE(all.size(), 100u);
  EXPECT_TRUE(SortedAndDistinct(all));
  // Base, quote and analytics of one option merge into one record.
  for (const OptionRecord& r : all) {
    ASSERT_GT(r.StrikePrice, 0.0f) << static_cast<const char*>(r.Symbol);
    ASSERT_GT(r.AskPrice, 0.0f) << static_cast<const char*>(r.Symbol);
    ASSERT_GT(r.IV, 0.0f) << static_cast<const char*>(r.Symbol);
  }

  // The underlying of the first row is taken twice: as UTF-16 for the query, and narrow for the
  // expected call text.
  const std::u16string underlying = BstrText(all[0].StockSymbol);
  const std::string narrow(static_cast<const char*>(all[0].StockSymbol));
  const std::vector<std::string> calls = {"GetMarketData symbol=" + narrow + " symbol_type=1 data_type=2",
                                          "GetMarketData symbol=" + narrow + " symbol_type=1 data_type=4",
                                          "GetMarketData symbol=" + narrow + " symbol_type=1 data_type=5"};
  const std::vector<OptionRecord> fetched = Get(m_options, m_equities, underlying, 0);
  EXPECT_EQ(SnapshotCalls(), calls);
  // At least 50 options, which the single-option check below relies on.
  ASSERT_GE(fetched.size(), 50u);

  // The base rows alone (no bid yet) do not serve: the answer is the
  // snapshot, each option once.
  std::unique_ptr<CORBA::Any> base(RequestSnapshot(SnapshotKind::kOptionBase, CSymbolKey(underlying, 0), m_equities));
  // The base rows are applied straight from a snapshot reply, with no quotes yet.
  m_options.ApplyBaseReply(base.get());
  SnapshotCalls();
  std::vector<OptionRecord> again = Get(m_options, m_equities, underlying, 0);
  EXPECT_EQ(SnapshotCalls(), calls);
  EXPECT_EQ(Symbols(again), Symbols(fetched));

  // With the quotes stored, a chain nobody holds still comes from the
  // service: rows of options held one by one may be only part of it.
  std::unique_ptr<CORBA::Any> quotes(
      RequestSnapshot(SnapshotKind::kOptionQuote, CSymbolKey(underlying, 0), m_equities));
  Feed(m_options, quotes.get());
  SnapshotCalls();
  // Quotes are stored, but nobody holds the chain, so the same three per-underlying calls are
  // still made.
  EXPECT_EQ(Symbols(Get(m_options, m_equities, underlying, 0)), Symbols(fetched));
  EXPECT_EQ(SnapshotCalls(), calls);

  // Held, the table answers alone.
  TestClients clients;
  const TestClients::Client holder = clients.New();
  m_options.Subscribe(holder.handle, CSymbolKey(underlying, 0));
  // The quotes are fed again once the underlying is held; only then does the read below make no
  // snapshot call.
  Feed(m_options, quotes.get());
  SnapshotCalls();
  const std::vector<OptionRecord> rows = Get(m_options, m_equities, underlying, 0);
  // The holder is dropped right after the read, before the checks.
  m_options.RemoveClient(holder.handle);
  EXPECT_TRUE(SnapshotCalls().empty());
  std::set<std::string> fromTable;
  for (const OptionRecord& r : rows) fromTable.insert(static_cast<const char*>(r.Symbol));
  const std::vector<std::string> fetchedSymbols = Symbols(fetched);
  // Compared as sets, so the table's row order is not checked against the snapshot's.
  EXPECT_EQ(fromTable, std::set<std::string>(fetchedSymbols.begin(), fetchedSymbols.end()));
  for (const OptionRecord& r : rows) EXPECT_EQ(static_cast<const char*>(r.StockSymbol), narrow);

  // One option is fewer than 50 rows: the service, asked for that option.
  const std::string option(static_cast<const char*>(fetched[0].Symbol));
  // An option symbol with flag 1 yields calls with symbol_type=2 and a single row.
  const std::vector<OptionRecord> one = Get(m_options, m_equities, BstrText(fetched[0].Symbol), 1);
  EXPECT_EQ(Symbols(one), std::vector<std::string>{option});
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketData symbol=" + option + " symbol_type=2 data_type=2",
                                                        "GetMarketData symbol=" + option + " symbol_type=2 data_type=4",
                                                        "GetMarketData symbol=" + option + " symbol_type=2 data_type=5"}));
}

TEST_F(OptionsServiceTest, TheDirectTableAsksForDirectQuotesWithoutAnalytics) {
  SnapshotCalls();
  const std::vector<OptionRecord> all = Get(m_direct, m_equities, u"", 0);
  // The direct table makes two calls, with data types 2 and 11, and reads no analytics, so IV
  // stays zero.
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketDataAll data_type=2", "GetMarketDataAll data_type=11"}));
  ASSERT_FALSE(all.empty());
  EXPECT_GT(all[0].BidPrice, 0.0f);
  EXPECT_EQ(all[0].IV, 0.0f);
}

TEST_F(OptionsServiceTest, CompressedSnapshotsAreUnpacked) {
  const std::vector<OptionRecord> plain = Get(m_options, m_equities, u"", 0);
  // Compression is switched on at the service and in CSettings before the second read.
  ASSERT_EQ(m_equities->SetCompressionMode(1), 0);
  CSettings::UseCompression = 1;
  const std::vector<OptionRecord> unzipped = Get(m_options, m_equities, u"", 0);
  ASSERT_EQ(Symbols(unzipped), Symbols(plain));
  // Strikes are compared row by row, which is sound only because the line above proved both reads
  // have the same symbols in the same order.
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(unzipped[i].StrikePrice, plain[i].StrikePrice);
}

TEST_F(OptionsServiceTest, NonStandardOptionsComeWithTheirRoots) {
  SnapshotCalls();
  // Non-standard options use data types 23, 24 and 25, and every row must carry a nonzero root id.
  const std::vector<NstdOptionRecord> all = Get(m_nstd, m_equities, u"", 0);
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketDataAll data_type=23",
                                                        "GetMarketDataAll data_type=24",
                                                        "GetMarketDataAll data_type=25"}));
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(SortedAndDistinct(all));
  for (const NstdOptionRecord& r : all) {
    EXPECT_NE(r.RootID, 0) << static_cast<const char*>(r.Symbol);
    EXPECT_GT(r.AskPrice, 0.0f) << static_cast<const char*>(r.Symbol);
  }
}

TEST_F(OptionsServiceTest, FuturesOptionsComeByFutureOrByOption) {
  SnapshotCalls();
  // The futures table reads through m_futures; its two calls use data types 15 and 16.
  const std::vector<OptionRecord> all = Get(m_futOptions, m_futures, u"", 0);
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketDataAll data_type=15",
                                                        "GetMarketDataAll data_type=16"}));
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(SortedAndDistinct(all));

  // A future's few options never serve from the table: stored or not, the
  // answer is the snapshot alone.
  const std::u16string future = BstrText(all[0].StockSymbol);
  const std::string narrow(static_cast<const char*>(all[0].StockSymbol));
  std::unique_ptr<CORBA::Any> base(
      RequestSnapshot(SnapshotKind::kFutureOptionBase, CSymbolKey(future, 0), m_futures));
  m_futOptions.ApplyBaseReply(base.get());
  std::unique_ptr<CORBA::Any> quotes(
      RequestSnapshot(SnapshotKind::kFutureOptionQuote, CSymbolKey(future, 0), m_futures));
  Feed(m_futOptions, quotes.get());
  SnapshotCalls();
  // Even with base and quotes stored, the read by future still makes both per-future calls.
  const std::vector<OptionRecord> byFuture = Get(m_futOptions, m_futures, future, 0);
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketData symbol=" + narrow + " symbol_type=1 data_type=15",
                                                        "GetMarketData symbol=" + narrow + " symbol_type=1 data_type=16"}));
  ASSERT_FALSE(byFuture.empty());
  EXPECT_TRUE(SortedAndDistinct(byFuture));
  for (const OptionRecord& r : byFuture) {
    EXPECT_EQ(static_cast<const char*>(r.StockSymbol), narrow);
    EXPECT_GT(r.StrikePrice, 0.0f);
    EXPECT_GT(r.AskPrice, 0.0f);
  }

  const std::string option(static_cast<const char*>(byFuture[0].Symbol));
  // A futures option by itself also comes from the service, with symbol_type=2.
  EXPECT_EQ(Symbols(Get(m_futOptions, m_futures, BstrText(byFuture[0].Symbol), 1)), std::vector<std::string>{option});
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketData symbol=" + option + " symbol_type=2 data_type=15",
                                                        "GetMarketData symbol=" + option + " symbol_type=2 data_type=16"}));
}

TEST_F(OptionsServiceTest, AServiceFailureReachesTheCaller) {
  // With the service's connections dropped, GetMarketData throws CORBA::SystemException and leaves
  // out empty.
  m_control->DropConnections();
  std::vector<OptionRecord> out;
  EXPECT_THROW(m_options.GetMarketData(CSymbolKey(u"", 0), m_equities, out), CORBA::SystemException);
  EXPECT_TRUE(out.empty());
}

}  // namespace

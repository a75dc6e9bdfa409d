// The stock table's queries against orvsim in its own process: rows from the
// table when it has them, snapshots from the service when it has not.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Idl/OrvPayload.h"
#include "LogCapture.h"
#include "feed/CSettings.h"
#include "feed/CStocksDB.h"
#include "feed/RequestSnapshot.h"
#include "feed/SnapshotReply.h"
#include "tests/support/LiveServiceTest.h"
namespace {


// The field lists the snapshot requests carry, as the journal shows them.
const std::string kBaseFields = " fields=2,20,21,22,23,19,48,49,50,51,52,53,54,55,56,57,58,59,60,61,63";
const std::string kQuoteFields = " fields=2,6,8,7,9,10,12,11,13,14,16,15,17,18";

std::vector<std::string> Symbols(const std::vector<StockRecord>& rows) {
  std::vector<std::string> out;
  for (const StockRecord& r : rows) out.push_back(static_cast<const char*>(r.Symbol));
  return out;
}

class StocksServiceTest : public orvtest::LiveServiceTest {
 protected:
  StocksServiceTest() : LiveServiceTest({"--stocks", "5"}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LiveServiceTest::SetUp());
    ASSERT_TRUE(m_stocks.Initialize());
    ASSERT_TRUE(m_direct.Initialize());
  }

  std::vector<StockRecord> Get(CStocksDB& table, const char16_t* symbol) {
    std::vector<StockRecord> out;
    table.GetMarketData(CSymbolKey(symbol, 0), m_equities, out);
    return out;
  }

  CStocksDB m_stocks{m_dir.File("alice"), false};
  CStocksDB m_direct{m_dir.File("alice"), true};
};

TEST_F(StocksServiceTest, AllStocksComeFromBaseAndQuoteSnapshotsInSymbolOrder) {
  SnapshotCalls();
  const std::vector<StockRecord> all = Get(m_stocks, u"");
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketDataAll data_type=1" + kBaseFields,
                                                        "GetMarketDataAll data_type=3" + kQuoteFields}));
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> sorted = Symbols(all);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Symbols(all), sorted);
  for (const StockRecord& r : all) {
    // Base and quote fields of one stock merge into one record.
    EXPECT_GT(r.PriceClose, 0.0f) << static_cast<const char*>(r.Symbol);
    EXPECT_GT(r.AskPrice, 0.0f) << static_cast<const char*>(r.Symbol);
    EXPECT_NE(r.StockType[0], '\0') << static_cast<const char*>(r.Symbol);
  }
  // Nothing fetched this way is stored.
  std::vector<StockRecord> rows;
  m_stocks.GetMarketData(CSymbolKey(all[0].Symbol.GetBSTR(), 0), Orv::ZmDataManager::_nil(), rows);
  EXPECT_TRUE(rows.empty());
}

TEST_F(StocksServiceTest, OneSymbolComesFromTheTableOnceItHasARow) {
  const std::vector<StockRecord> all = Get(m_stocks, u"");
  ASSERT_FALSE(all.empty());
  const std::u16string symbol(all[0].Symbol.GetBSTR());
  const std::string narrow(static_cast<const char*>(all[0].Symbol));

  SnapshotCalls();
  std::vector<StockRecord> one = Get(m_stocks, symbol.c_str());
  ASSERT_EQ(Symbols(one), (std::vector<std::string>{narrow}));
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{
                                 "GetMarketData symbol=" + narrow + " symbol_type=1 data_type=1" + kBaseFields,
                                 "GetMarketData symbol=" + narrow + " symbol_type=1 data_type=3" + kQuoteFields}));

  // The subscribing path of the direct table records the client and stores
  // the base snapshot; once the first direct quote has come, the row
  // answers without a call.
  const CEventClientPtr holder = CEventClient::Create(nullptr);
  m_direct.Subscribe(holder, CSymbolKey(symbol, 0));
  std::unique_ptr<CORBA::Any> base(RequestSnapshot(SnapshotKind::kEquityBase, CSymbolKey(symbol, 0), m_equities));
  m_direct.ApplyBaseReply(base.get());
  std::unique_ptr<CORBA::Any> quote(
      RequestSnapshot(SnapshotKind::kEquityQuote, CSymbolKey(symbol, 0), m_equities, true));
  std::vector<std::string> changed;
  ReadSnapshotReply(quote.get(), [&](const BlockHeader& h, const uint8_t* body, const uint8_t* end) {
    return m_direct.UpdateData(body, end, h.type, h.blocks_amount, h.fields_amount, false, changed);
  });
  SnapshotCalls();
  one = Get(m_direct, symbol.c_str());
  ASSERT_EQ(Symbols(one), (std::vector<std::string>{narrow}));
  EXPECT_FLOAT_EQ(one[0].PriceClose, all[0].PriceClose);
  EXPECT_TRUE(SnapshotCalls().empty());
  m_direct.UnSubscribe(holder, CSymbolKey(symbol, 0));
}

// A subscription's base data and its first quote arrive in blocks of their
// own; a caller asking in between is answered with the prices the service
// has, not with the zeros that stand in the row until the quote comes.
TEST_F(StocksServiceTest, AHeldRowWithoutItsQuoteIsAnsweredFromTheService) {
  const std::vector<StockRecord> all = Get(m_stocks, u"");
  ASSERT_FALSE(all.empty());
  ASSERT_NE(all[0].LastPrice, 0.0f);
  const std::u16string symbol(all[0].Symbol.GetBSTR());
  const std::string narrow(static_cast<const char*>(all[0].Symbol));

  const CEventClientPtr holder = CEventClient::Create(nullptr);
  m_stocks.Subscribe(holder, CSymbolKey(symbol, 0));
  std::unique_ptr<CORBA::Any> base(RequestSnapshot(SnapshotKind::kEquityBase, CSymbolKey(symbol, 0), m_equities));
  m_stocks.ApplyBaseReply(base.get());
  SnapshotCalls();
  const std::vector<StockRecord> one = Get(m_stocks, symbol.c_str());
  ASSERT_EQ(Symbols(one), (std::vector<std::string>{narrow}));
  EXPECT_FLOAT_EQ(one[0].LastPrice, all[0].LastPrice);
  EXPECT_FLOAT_EQ(one[0].BidPrice, all[0].BidPrice);
  EXPECT_FLOAT_EQ(one[0].AskPrice, all[0].AskPrice);
  EXPECT_EQ(SnapshotCalls().size(), 2u) << "the row was answered without its quote";
  m_stocks.UnSubscribe(holder, CSymbolKey(symbol, 0));
}

TEST_F(StocksServiceTest, TheDirectTableAsksForDirectQuotes) {
  SnapshotCalls();
  Get(m_direct, u"NOSUCH");
  EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketData symbol=NOSUCH symbol_type=1 data_type=1" + kBaseFields,
                                                        "GetMarketData symbol=NOSUCH symbol_type=1 data_type=10" + kQuoteFields}));
}

TEST_F(StocksServiceTest, CompressedSnapshotsAreUnpacked) {
  const std::vector<StockRecord> plain = Get(m_stocks, u"");
  ASSERT_EQ(m_equities->SetCompressionMode(1), 0);
  CSettings::UseCompression = 1;
  const std::vector<StockRecord> unzipped = Get(m_stocks, u"");
  ASSERT_EQ(Symbols(unzipped), Symbols(plain));
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(unzipped[i].PriceClose, plain[i].PriceClose);

  // A reply that is no archive adds nothing, and the call goes on.
  CSettings::UseCompression = 1;
  ASSERT_EQ(m_equities->SetCompressionMode(0), 0);
  LogCapture log(orvlog::kError);
  EXPECT_TRUE(Get(m_stocks, u"").empty());
  EXPECT_TRUE(log.Contains("Unzip error"));
}

TEST_F(StocksServiceTest, AServiceFailureReachesTheCaller) {
  m_control->DropConnections();
  std::vector<StockRecord> out;
  EXPECT_THROW(m_stocks.GetMarketData(CSymbolKey(u"", 0), m_equities, out), CORBA::SystemException);
  EXPECT_TRUE(out.empty());
}

}  // namespace

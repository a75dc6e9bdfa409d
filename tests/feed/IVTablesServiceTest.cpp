// The IV tables' queries against orvsim in its own process: rows from the
// table when it has them, snapshots of the equities or futures service when
// it has not.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Idl/OrvPayload.h"
#include "LogCapture.h"
#include "feed/CFutIVIndexDB.h"
#include "feed/CFutIVSurfaceDB.h"
#include "feed/CIVIndexDB.h"
#include "feed/CIVSurfaceDB.h"
#include "feed/CSettings.h"
#include "feed/MessageFormat.h"
#include "feed/RequestSnapshot.h"
#include "tests/support/LiveServiceTest.h"
namespace {


// A null _bstr_t tests true under '!', and it maps to "" rather than to a null char pointer.
std::string Symbol(const _bstr_t& s) { return !s ? "" : static_cast<const char*>(s); }

// Joins the fields with '/' so that records can be compared as strings.
std::string Row(const IVIndexRecord& r) {
  std::ostringstream s;
  s << Symbol(r.Symbol) << "/" << r.Term << "/" << r.IVIndexCall << "/" << r.IVIndexPut;
  return s.str();
}

std::string Row(const IVSurfaceRecord& r) {
  std::ostringstream s;
  s << Symbol(r.Symbol) << "/" << r.Term << "/" << r.Otm << "/" << r.Type << "/" << r.VirtualStrike << "/" << r.IV
    << "/" << r.Delta;
  return s.str();
}

template <class R>
std::multiset<std::string> Rows(const std::vector<R>& records) {
  std::multiset<std::string> out;
  for (const R& r : records) out.insert(Row(r));
  return out;
}

// Stores a snapshot reply the way the pull thread stores a pulled message.
void Store(CLiteDB& table, const CORBA::Any* reply) {
  // ReplyData takes the octets out of the reply; an empty reply fails the test.
  const orvidl::ReplyOctets octets = orvidl::ReplyData(reply);
  ASSERT_FALSE(octets.empty());
  // WalkMessage hands each block's header and bounds to the lambda. UpdateData stores the block's
  // rows and returns where the next block begins, and WalkMessage's result must be true.
  ASSERT_TRUE(WalkMessage(octets.data, octets.size, [&](const BlockHeader& h, const uint8_t* body, const uint8_t* end) {
    return table.UpdateData(body, end, h.type, h.blocks_amount, h.fields_amount, false);
  }));
}

class IVTablesServiceTest : public orvtest::LiveServiceTest {
 protected:
  IVTablesServiceTest() : LiveServiceTest({"--stocks", "3", "--future-roots", "2"}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LiveServiceTest::SetUp());
    // All four tables share the file "alice".
    ASSERT_TRUE(m_ivx.Initialize());
    ASSERT_TRUE(m_ivs.Initialize());
    ASSERT_TRUE(m_futIvx.Initialize());
    ASSERT_TRUE(m_futIvs.Initialize());
  }

  // Every point of the table's kind from the service, then one symbol's
  // points stored from its own snapshot and read back from the table.
  template <class Table>
  void CheckTable(Table& table, Orv::ZmDataManager_ptr manager, uint8_t type, const std::string& fields) {
    // The failure message names the data type, so a failure shows which of the four calls it came
    // from.
    SCOPED_TRACE(static_cast<int>(type));
    const std::string code = std::to_string(type) + " fields=" + fields;
    SnapshotCalls();
    typename Table::Records all;
    table.GetMarketData(u"", manager, all);
    // An empty symbol asks the service for every point of the type with its field list.
    EXPECT_EQ(SnapshotCalls(), (std::vector<std::string>{"GetMarketDataAll data_type=" + code}));
    ASSERT_FALSE(all.empty());
    const std::string symbol = Symbol(all[0].Symbol);
    ASSERT_FALSE(symbol.empty());
    // The first symbol returned, kept wide, becomes the key for the narrower queries.
    const std::u16string wide(all[0].Symbol.GetBSTR());

    // Nothing fetched so is stored: the symbol is asked for again.
    typename Table::Records one;
    table.GetMarketData(wide, manager, one);
    EXPECT_EQ(SnapshotCalls(),
              (std::vector<std::string>{"GetMarketData symbol=" + symbol + " symbol_type=1 data_type=" + code}));
    ASSERT_FALSE(one.empty());
    for (const auto& r : one) EXPECT_EQ(Symbol(r.Symbol), symbol);

    // The one symbol's own snapshot is stored as the pull thread would store it; after that the
    // table answers by itself.
    std::unique_ptr<CORBA::Any> reply(RequestSnapshot(type, 1, CSymbolKey(wide, 0), manager));
    Store(table, reply.get());
    SnapshotCalls();
    typename Table::Records stored;
    table.GetMarketData(wide, manager, stored);
    EXPECT_TRUE(SnapshotCalls().empty());
    // The stored rows match those the service gave for that symbol.
    EXPECT_EQ(Rows(stored), Rows(one));
  }

  CIVIndexDB m_ivx{m_dir.File("alice")};
  CIVSurfaceDB m_ivs{m_dir.File("alice")};
  CFutIVIndexDB m_futIvx{m_dir.File("alice")};
  CFutIVSurfaceDB m_futIvs{m_dir.File("alice")};
};

TEST_F(IVTablesServiceTest, EachTableAsksItsOwnServiceAndAnswersFromItsRowsOnceStored) {
  // The stock tables ask the equities service and the futures tables ask the futures service. Both
  // index types share one field list, and both surface types share another.
  CheckTable(m_ivx, m_equities, T_IVINDEX, "2,3,37,38");
  CheckTable(m_ivs, m_equities, T_IVSURFACE, "2,3,4,5,32,26,27");
  CheckTable(m_futIvx, m_futures, T_FUTURE_IVINDEX, "2,3,37,38");
  CheckTable(m_futIvs, m_futures, T_FUTURE_IVSURFACE, "2,3,4,5,32,26,27");
}

TEST_F(IVTablesServiceTest, SurfaceSnapshotsCarryEveryFieldAndCompressedOnesAreUnpacked) {
  std::vector<IVSurfaceRecord> plain;
  m_futIvs.GetMarketData(u"", m_futures, plain);
  ASSERT_FALSE(plain.empty());
  std::set<LONG> types;
  for (const IVSurfaceRecord& r : plain) {
    EXPECT_GT(r.Term, 0) << Row(r);
    EXPECT_GT(r.VirtualStrike, 0.0f) << Row(r);
    EXPECT_GT(r.IV, 0.0f) << Row(r);
    types.insert(r.Type);
  }
  // The surface holds points of both types, 0 and 1.
  EXPECT_EQ(types, (std::set<LONG>{0, 1}));

  ASSERT_EQ(m_futures->SetCompressionMode(1), 0);
  CSettings::UseCompression = 1;
  std::vector<IVSurfaceRecord> unzipped;
  m_futIvs.GetMarketData(u"", m_futures, unzipped);
  EXPECT_EQ(Rows(unzipped), Rows(plain));

  // A reply that is no archive adds nothing, and the call goes on.
  ASSERT_EQ(m_futures->SetCompressionMode(0), 0);
  LogCapture log(orvlog::kError);
  std::vector<IVSurfaceRecord> none;
  m_futIvs.GetMarketData(u"", m_futures, none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(log.Contains("Unzip error"));
}

TEST_F(IVTablesServiceTest, AServiceFailureReachesTheCaller) {
  m_control->DropConnections();
  std::vector<IVIndexRecord> out;
  EXPECT_THROW(m_ivx.GetMarketData(u"", m_equities, out), CORBA::SystemException);
  // Nothing is added to the output before the exception.
  EXPECT_TRUE(out.empty());
}

}  // namespace

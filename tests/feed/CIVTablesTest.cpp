// The four IV tables against their blocks: what is stored, what each client
// is sent, what a late subscriber and a query get, and the deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MessageBuilder.h"
#include "TempDir.h"
#include "feed/CFutIVIndexDB.h"
#include "feed/CFutIVSurfaceDB.h"
#include "feed/CIVIndexDB.h"
#include "feed/CIVSurfaceDB.h"
#include "feed/MessageFormat.h"
#include "server/CIVSurfaces.h"
#include "tests/support/FakeZmOrvEnt.h"

namespace {

// Formats an index point as symbol/term/call/put with the stream's default six significant digits,
// so 0.25f prints as 0.25 and 2.0f as 2; the expected strings in the tests are written in that
// form.
std::string Row(const std::string& symbol, SHORT term, float call, float put) {
  std::ostringstream s;
  s << symbol << "/" << term << "/" << call << "/" << put;
  return s.str();
}

// Type 0 prints as C and any other value as P, so a stored type is compared only as call or not
// call.
std::string Row(const std::string& symbol, SHORT term, float otm, LONG type, float vstrike, float iv, float delta) {
  std::ostringstream s;
  s << symbol << "/" << term << "/" << otm << "/" << (type == 0 ? "C" : "P") << "/" << vstrike << "/" << iv << "/"
    << delta;
  return s.str();
}

// A null symbol prints as <null>, which is the text expected for points sent without a symbol.
std::string SymbolText(const _bstr_t& s) { return !s ? "<null>" : static_cast<const char*>(s); }

// The record overloads let Rows format table reads and query results the same way as event rows.
std::string Row(const IVIndexRecord& r) { return Row(SymbolText(r.Symbol), r.Term, r.IVIndexCall, r.IVIndexPut); }
std::string Row(const IVSurfaceRecord& r) {
  return Row(SymbolText(r.Symbol), r.Term, r.Otm, r.Type, r.VirtualStrike, r.IV, r.Delta);
}

// Sorting by default makes comparisons ignore the order rows come back in; pass false to keep
// cursor order.
template <class R>
std::vector<std::string> Rows(const std::vector<R>& records, bool sorted = true) {
  std::vector<std::string> out;
  for (const R& r : records) out.push_back(Row(r));
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

typedef std::vector<std::string> Strings;

}  // namespace

using orvtest::FakeZmOrvEnt;

// What one IV event carried, its rows in cursor order.
struct IVEvent {
  std::string kind;  // "ivindex", "ivsurface", "futivindex", "futivsurface"
  Strings rows;
};

// The events a client was sent, each row read back through its cursor.
std::vector<IVEvent> IVEvents(FakeZmOrvEnt& client) {
  // Event rows are left in cursor order so that tests can check block order.
  std::vector<IVEvent> out;
  for (const FakeZmOrvEnt::Event& e : client.Events()) {
    IVEvent event{e.type, {}};
    // The two index kinds carry call and put; the two surface kinds carry the seven-value layout,
    // so the formatter is chosen by event type.
    const bool index = e.type == "ivindex" || e.type == "futivindex";
    for (const FakeZmOrvEnt::Row& r : e.rows)
      event.rows.push_back(index ? Row(r.symbol, r.term, r.call, r.put)
                                 : Row(r.symbol, r.term, r.otm, r.type, r.virtualStrike, r.iv, r.delta));
    out.push_back(event);
  }
  return out;
}

namespace {

// A table with its event tasks run at once on the calling thread, so that a
// test sees every event before the call returns.
template <class Table>
class Inline : public Table {
 public:
  using Table::Table;
  using typename Table::Records;

  // Counts every attempt, refused ones included, so tests can match queued against the events a
  // block should have caused.
  bool _QueueTask(CWorkerInterface* task) override {
    ++queued;
    // A refusal returns false without running or deleting the task, leaving it to the table.
    if (refuse) return false;
    // With runInline off, events go through the table's own pool threads.
    if (!runInline) return Table::_QueueTask(task);
    // The task runs on the calling thread and is deleted here, since it is handed on to nothing
    // else.
    task->DoTask();
    delete task;
    return true;
  }

  // The table's rows, sorted.
  Strings Stored(const std::string& symbol = "") {
    Records out;
    // An empty symbol reads every row, which is what Stored() without an argument relies on.
    this->_RequestDB(symbol, out);
    return ::Rows(out);
  }

  bool runInline = true;
  bool refuse = false;
  // Number of _QueueTask calls since construction, including those run inline and those refused.
  int queued = 0;
};

// An index point, in the order IndexBlock writes its values.
struct Ivx {
  std::string symbol;
  int16_t term;
  float call, put;
};

// A surface point; otm is a float here but is written as a 4-byte integer in equity blocks, and
// type is written as one byte.
struct Ivs {
  std::string symbol;
  int16_t term;
  float otm;
  char type;
  float vstrike, iv, delta;
};

// Writes one block header with the point count and four field ids, then each point as a 12-byte
// symbol, a 16-bit term and two floats, in the same order as the ids. isLast defaults to 1 so that
// Apply's walk ends on this block.
MessageBuilder IndexBlock(uint8_t type, const std::vector<Ivx>& points, uint8_t isLast = 1) {
  MessageBuilder m;
  m.Block(type, static_cast<uint32_t>(points.size()), {2, 3, 37, 38}, isLast);
  for (const Ivx& p : points) m.Text(p.symbol, 12).I16(p.term).Float(p.call).Float(p.put);
  return m;
}

// The level is a 4-byte integer in equity blocks and a float in futures ones.
MessageBuilder SurfaceBlock(uint8_t type, const std::vector<Ivs>& points, uint8_t isLast = 1) {
  MessageBuilder m;
  m.Block(type, static_cast<uint32_t>(points.size()), {2, 3, 4, 5, 32, 26, 27}, isLast);
  for (const Ivs& p : points) {
    m.Text(p.symbol, 12).I16(p.term);
    if (type == T_IVSURFACE) {
      // The cast drops any fraction, so an equity level of 2.5 would be sent as 2; equity tests
      // use whole levels only.
      m.I32(static_cast<int32_t>(p.otm));
    } else {
      m.Float(p.otm);
    }
    m.U8(static_cast<uint8_t>(p.type)).Float(p.vstrike).Float(p.iv).Float(p.delta);
  }
  return m;
}

// Walks a message the way the pull thread does. Whether the walk reached
// the last block.
bool Apply(CLiteDB& table, const MessageBuilder& m) {
  // WalkMessage calls the lambda once per block with its header and body bounds; UpdateData
  // returns a pointer past what it read or nullptr when the block cannot be read.
  return WalkMessage(m.data(), m.size(), [&](const BlockHeader& h, const uint8_t* body, const uint8_t* end) {
    return table.UpdateData(body, end, h.type, h.blocks_amount, h.fields_amount, false);
  });
}

class IVTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each table is built from a file path in this folder, so a missing folder would make the
    // Initialize calls below fail.
    ASSERT_FALSE(m_dir.path().empty());
    // Each table is set up before any test touches it; a failure stops the test rather than
    // letting it run against a missing table.
    ASSERT_TRUE(ivx.Initialize());
    ASSERT_TRUE(ivs.Initialize());
    ASSERT_TRUE(futIvx.Initialize());
    ASSERT_TRUE(futIvs.Initialize());
  }
  void TearDown() override {
    // A detached client fires nothing, so event tasks still pending after the test do not reach a
    // fake that is about to be destroyed.
    for (auto& c : m_clients) c->Handle()->Detach();
  }

  // events is owned by m_clients; handle is what the tables subscribe and send to.
  struct Client {
    FakeZmOrvEnt* events;
    CEventClientPtr handle;
  };
  Client NewClient() {
    // Each fake is held by unique_ptr, so its address stays the same while the vector grows.
    m_clients.push_back(std::make_unique<FakeZmOrvEnt>());
    return {m_clients.back().get(), m_clients.back()->Handle()};
  }

  // Declared before the tables, so the folder exists when their paths are built from it.
  TempDir m_dir;
  std::vector<std::unique_ptr<FakeZmOrvEnt>> m_clients;
  // All four tables use the same file; one table's deletes do not touch the others' rows.
  Inline<CIVIndexDB> ivx{m_dir.File("alice")};
  Inline<CIVSurfaceDB> ivs{m_dir.File("alice")};
  Inline<CFutIVIndexDB> futIvx{m_dir.File("alice")};
  Inline<CFutIVSurfaceDB> futIvs{m_dir.File("alice")};
};

TEST_F(IVTablesTest, IndexRowsAreUpsertedByTermWithinAndAcrossBlocks) {
  // The same steps run against both index tables, which take the same block layout.
  auto check = [](auto& table, uint8_t type) {
    SCOPED_TRACE(static_cast<int>(type));
    // A new symbol whose block repeats a term: the later point wins and the
    // rest of the block stays.
    ASSERT_TRUE(Apply(table, IndexBlock(type, {{"AAA", 30, 0.25f, 0.5f},
                                               {"AAA", 60, 0.3f, 0.35f},
                                               {"BBB", 30, 0.1f, 0.2f},
                                               {"BBB", 30, 0.15f, 0.25f},
                                               {"CCC", 30, 0.4f, 0.45f}})));
    // BBB term 30 came twice: the second point, 0.15/0.25, replaced the first and did not add a
    // row.
    EXPECT_EQ(table.Stored(), (Strings{"AAA/30/0.25/0.5", "AAA/60/0.3/0.35", "BBB/30/0.15/0.25", "CCC/30/0.4/0.45"}));

    // A known symbol: its known term is updated, its new term added.
    ASSERT_TRUE(Apply(table, IndexBlock(type, {{"AAA", 30, 0.27f, 0.52f}, {"AAA", 90, 0.33f, 0.31f}})));
    EXPECT_EQ(table.Stored(), (Strings{"AAA/30/0.27/0.52", "AAA/60/0.3/0.35", "AAA/90/0.33/0.31",
                                       "BBB/30/0.15/0.25", "CCC/30/0.4/0.45"}));

    // A symbol that comes back later in the same block is known by then.
    ASSERT_TRUE(Apply(table, IndexBlock(type, {{"DDD", 30, 0.1f, 0.1f},
                                               {"EEE", 30, 0.2f, 0.2f},
                                               {"DDD", 30, 0.3f, 0.3f},
                                               {"DDD", 60, 0.4f, 0.4f}})));
    // DDD term 30 came as 0.1 and then as 0.3 in one block, leaving one row at 0.3 next to the new
    // term 60.
    EXPECT_EQ(table.Stored("DDD"), (Strings{"DDD/30/0.3/0.3", "DDD/60/0.4/0.4"}));
  };
  check(ivx, T_IVINDEX);
  check(futIvx, T_FUTURE_IVINDEX);
  // The tables share the file but not their rows.
  ivx.DeleteSymbol(u"", 0);
  EXPECT_TRUE(ivx.Stored().empty());
  // futIvx still has AAA's terms 30, 60 and 90 from its own run of check.
  EXPECT_EQ(futIvx.Stored("AAA").size(), 3u);
}

TEST_F(IVTablesTest, SurfaceRowsAreKeyedByTermLevelAndType) {
  // The fourth point repeats term 30, level 10, type C, so it replaces the first point; the third,
  // with type X, is stored as P.
  ASSERT_TRUE(Apply(ivs, SurfaceBlock(T_IVSURFACE, {{"AAA", 30, 10, 'C', 110, 0.3f, 0.4f},
                                                     {"AAA", 30, 10, 'P', 110, 0.31f, -0.6f},
                                                     {"AAA", 30, -10, 'X', 90, 0.32f, -0.2f},
                                                     {"AAA", 30, 10, 'C', 111, 0.33f, 0.41f}})));
  // Any letter but C is a put.
  EXPECT_EQ(ivs.Stored(),
            (Strings{"AAA/30/-10/P/90/0.32/-0.2", "AAA/30/10/C/111/0.33/0.41", "AAA/30/10/P/110/0.31/-0.6"}));

  // 10/P is updated to strike 112. -10/C is a new row because its type differs from the stored
  // -10/P. Term 60 is new as well, which makes five rows.
  ASSERT_TRUE(Apply(ivs, SurfaceBlock(T_IVSURFACE, {{"AAA", 30, 10, 'P', 112, 0.34f, -0.61f},
                                                     {"AAA", 30, -10, 'C', 91, 0.35f, 0.8f},
                                                     {"AAA", 60, 10, 'P', 113, 0.36f, -0.62f}})));
  EXPECT_EQ(ivs.Stored(),
            (Strings{"AAA/30/-10/C/91/0.35/0.8", "AAA/30/-10/P/90/0.32/-0.2", "AAA/30/10/C/111/0.33/0.41",
                     "AAA/30/10/P/112/0.34/-0.61", "AAA/60/10/P/113/0.36/-0.62"}));
}

TEST_F(IVTablesTest, FractionalFuturesLevelsAreKeptAndKeyedAsTheyCame) {
  Client c = NewClient();
  // The subscription comes before any data, so it causes no cached send and the only events are
  // the two blocks.
  futIvs.Subscribe(c.handle, CSymbolKey(u"ES", 0));
  ASSERT_TRUE(Apply(futIvs, SurfaceBlock(T_FUTURE_IVSURFACE, {{"ES", 30, 2.5f, 'C', 4100, 0.2f, 0.45f},
                                                               {"ES", 30, 2.0f, 'C', 4050, 0.21f, 0.5f},
                                                               {"ES", 30, -2.5f, 'P', 3900, 0.22f, -0.4f}})));
  ASSERT_TRUE(Apply(futIvs, SurfaceBlock(T_FUTURE_IVSURFACE, {{"ES", 30, 2.5f, 'C', 4101, 0.23f, 0.46f}})));

  const Strings expected{"ES/30/-2.5/P/3900/0.22/-0.4", "ES/30/2.5/C/4101/0.23/0.46", "ES/30/2/C/4050/0.21/0.5"};
  EXPECT_EQ(futIvs.Stored(), expected);
  std::vector<IVSurfaceRecord> out;
  // A non-empty symbol is answered from the table, so the nil service is never asked.
  futIvs.GetMarketData(u"ES", Orv::ZmDataManager::_nil(), out);
  EXPECT_EQ(Rows(out), expected);

  const std::vector<IVEvent> events = IVEvents(*c.events);
  // One event per block, however many of its points matched.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "futivsurface");
  // The first event's first row is the first point of the first block, before any update.
  EXPECT_EQ(events[0].rows[0], "ES/30/2.5/C/4100/0.2/0.45");
  EXPECT_EQ(events[1].rows, (Strings{"ES/30/2.5/C/4101/0.23/0.46"}));
}

// A level that is not a number is stored as NULL; the point is still one row
// per term and type, however often a block brings it, and it reads back
// without a level rather than as level 0.
TEST_F(IVTablesTest, APointWithoutALevelIsUpdatedNotAddedAgain) {
  // Used as the level for the points that have none.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In this block, nan/C comes twice, with strikes 80 and 81. The later one wins. 0/C stays a row
  // apart from nan/C.
  const MessageBuilder first = SurfaceBlock(T_FUTURE_IVSURFACE, {{"CL", 30, nan, 'C', 80, 0.3f, 0.5f},
                                                                 {"CL", 30, nan, 'P', 80, 0.31f, -0.5f},
                                                                 {"CL", 30, 0.0f, 'C', 78, 0.32f, 0.6f},
                                                                 {"CL", 30, nan, 'C', 81, 0.33f, 0.51f}});
  const MessageBuilder again = SurfaceBlock(T_FUTURE_IVSURFACE, {{"CL", 30, nan, 'C', 82, 0.34f, 0.52f}});
  ASSERT_TRUE(Apply(futIvs, first));
  const Strings afterFirst{"CL/30/0/C/78/0.32/0.6", "CL/30/nan/C/81/0.33/0.51", "CL/30/nan/P/80/0.31/-0.5"};
  EXPECT_EQ(futIvs.Stored(), afterFirst);
  // Applying the same block three more times leaves the same three rows: a missing level still
  // matches its own row.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Apply(futIvs, first));
  EXPECT_EQ(futIvs.Stored(), afterFirst);
  // The nan/C row is updated in place to strike 82.
  ASSERT_TRUE(Apply(futIvs, again));
  EXPECT_EQ(futIvs.Stored(),
            (Strings{"CL/30/0/C/78/0.32/0.6", "CL/30/nan/C/82/0.34/0.52", "CL/30/nan/P/80/0.31/-0.5"}));
}

TEST_F(IVTablesTest, ReservedIdsAreSteppedOverAndOmittedFieldsKeepThePreviousValue) {
  MessageBuilder index;
  // A fifth id sits between symbol and term; its 4-byte values, 99 and 98, are read past and
  // appear in no stored row.
  index.Block(T_IVINDEX, 2, {2, 43, 3, 37, 38});
  index.Text("AAA", 12).Float(99.0f).I16(30).Float(0.25f).Float(0.5f);
  index.Text("AAA", 12).Float(98.0f).I16(60).Float(0.3f).Float(0.35f);
  ASSERT_TRUE(Apply(ivx, index));
  EXPECT_EQ(ivx.Stored(), (Strings{"AAA/30/0.25/0.5", "AAA/60/0.3/0.35"}));

  // No delta in this block: the first record keeps the zero it started
  // with, and each later one the value before it.
  MessageBuilder surface;
  // The block lists id 36 with a float, 77 and then 76, and lists no id for delta.
  surface.Block(T_IVSURFACE, 2, {2, 3, 36, 4, 5, 32, 26});
  surface.Text("BBB", 12).I16(30).Float(77.0f).I32(10).U8('C').Float(110).Float(0.3f);
  surface.Text("BBB", 12).I16(60).Float(76.0f).I32(20).U8('P').Float(120).Float(0.4f);
  ASSERT_TRUE(Apply(ivs, surface));
  EXPECT_EQ(ivs.Stored(), (Strings{"BBB/30/10/C/110/0.3/0", "BBB/60/20/P/120/0.4/0"}));
}

TEST_F(IVTablesTest, PointsWithoutASymbolAreNotStoredButStillSent) {
  // Captures errors so that the test can check that symbol-less points log nothing.
  LogCapture log(orvlog::kError);
  Client all = NewClient();
  Client one = NewClient();
  // The empty-key client is sent only the two points without a symbol, and AAA's point goes only
  // to the AAA subscriber.
  ivx.Subscribe(all.handle, CSymbolKey(u"", 0));
  ivx.Subscribe(one.handle, CSymbolKey(u"AAA", 0));

  // Leading points without a symbol once made the whole block fail.
  ASSERT_TRUE(Apply(ivx, IndexBlock(T_IVINDEX, {{"", 30, 0.1f, 0.2f}, {"AAA", 30, 0.25f, 0.5f}, {"", 60, 0.3f, 0.4f}})));

  // Only the point with a symbol is stored; the two without one are dropped from the table.
  EXPECT_EQ(ivx.Stored(), (Strings{"AAA/30/0.25/0.5"}));
  EXPECT_TRUE(log.Lines().empty());
  const std::vector<IVEvent> toAll = IVEvents(*all.events);
  ASSERT_EQ(toAll.size(), 1u);
  // Rows keep block order: term 30 came before term 60.
  EXPECT_EQ(toAll[0].rows, (Strings{"<null>/30/0.1/0.2", "<null>/60/0.3/0.4"}));
  const std::vector<IVEvent> toOne = IVEvents(*one.events);
  ASSERT_EQ(toOne.size(), 1u);
  EXPECT_EQ(toOne[0].rows, (Strings{"AAA/30/0.25/0.5"}));
}

TEST_F(IVTablesTest, EachSubscribedClientGetsOneEventPerBlockInBlockOrder) {
  Client one = NewClient();
  Client two = NewClient();
  Client other = NewClient();
  ivs.Subscribe(one.handle, CSymbolKey(u"AAA", 0));
  ivs.Subscribe(two.handle, CSymbolKey(u"AAA", 0));
  ivs.Subscribe(two.handle, CSymbolKey(u"CCC", 0));
  ivx.Subscribe(other.handle, CSymbolKey(u"AAA", 0));  // another table's subscriber
  // Only two's AAA subscription comes second to a key already held, so it is the only subscribe
  // that queues a task.
  const int lateSends = ivs.queued;                     // two's cached AAA rows, sent at subscribe

  ASSERT_TRUE(Apply(ivs, SurfaceBlock(T_IVSURFACE, {{"CCC", 30, 0, 'C', 50, 0.5f, 0.5f},
                                                     {"BBB", 30, 0, 'C', 40, 0.4f, 0.5f},
                                                     {"AAA", 30, 0, 'P', 100, 0.3f, -0.5f},
                                                     {"CCC", 60, 0, 'C', 51, 0.51f, 0.5f}})));

  const std::vector<IVEvent> a = IVEvents(*one.events);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, "ivsurface");
  EXPECT_EQ(a[0].rows, (Strings{"AAA/30/0/P/100/0.3/-0.5"}));
  const std::vector<IVEvent> b = IVEvents(*two.events);
  ASSERT_EQ(b.size(), 2u);
  // two's first event is the cached send made at subscribe time, when AAA had no rows yet: an
  // empty cursor.
  EXPECT_TRUE(b[0].rows.empty());
  // two holds AAA and CCC, so its one event carries all three matching points in block order, and
  // BBB is left out.
  EXPECT_EQ(b[1].rows, (Strings{"CCC/30/0/C/50/0.5/0.5", "AAA/30/0/P/100/0.3/-0.5", "CCC/60/0/C/51/0.51/0.5"}));
  // other subscribed to the index table, which received nothing.
  EXPECT_TRUE(IVEvents(*other.events).empty());
  // One task for each of the two subscribed clients, for the one block.
  EXPECT_EQ(ivs.queued, lateSends + 2);

  // Points nobody holds are stored and sent to no one; a block without
  // records stores and sends nothing and ends after its field list.
  ASSERT_TRUE(Apply(ivs, SurfaceBlock(T_IVSURFACE, {{"ZZZ", 30, 0, 'C', 1, 0.1f, 0.1f}})));
  const MessageBuilder none = SurfaceBlock(T_IVSURFACE, {});
  const uint8_t* body = none.data() + kBlockHeaderSize;
  // With zero records, UpdateData returns a pointer just past the seven one-byte field ids, body +
  // 7.
  EXPECT_EQ(ivs.UpdateData(body, none.data() + none.size(), T_IVSURFACE, 0, 7, false), body + 7);
  // Neither the ZZZ block nor the empty block queued anything.
  EXPECT_EQ(ivs.queued, lateSends + 2);
  EXPECT_EQ(ivs.Stored("ZZZ").size(), 1u);
}

TEST_F(IVTablesTest, ALateSubscriberGetsTheCachedRowsAtOnce) {
  Client first = NewClient();
  Client late = NewClient();
  // The rows are stored before anyone subscribes.
  ASSERT_TRUE(Apply(futIvx, IndexBlock(T_FUTURE_IVINDEX, {{"ES", 30, 0.2f, 0.25f}, {"ES", 60, 0.21f, 0.26f},
                                                          {"NQ", 30, 0.3f, 0.35f}})));
  futIvx.Subscribe(first.handle, CSymbolKey(u"ES", 0));
  EXPECT_TRUE(IVEvents(*first.events).empty()) << "the first subscriber's rows come from the service";
  futIvx.Subscribe(late.handle, CSymbolKey(u"ES", 0));
  std::vector<IVEvent> events = IVEvents(*late.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "futivindex");
  // Sorted because the cursor gives no fixed order here.
  std::sort(events[0].rows.begin(), events[0].rows.end());
  EXPECT_EQ(events[0].rows, (Strings{"ES/30/0.2/0.25", "ES/60/0.21/0.26"}));

  // A key without rows still answers, with an empty cursor; the empty key
  // answers with every row.
  futIvx.Subscribe(first.handle, CSymbolKey(u"CL", 0));
  // late's CL subscription follows first's, so late is sent an event, with an empty cursor.
  futIvx.Subscribe(late.handle, CSymbolKey(u"CL", 0));
  futIvx.Subscribe(first.handle, CSymbolKey(u"", 0));
  // late's empty-key subscription follows first's, so it is sent all three stored rows.
  futIvx.Subscribe(late.handle, CSymbolKey(u"", 0));
  events = IVEvents(*late.events);
  // Three events for late so far: ES, then CL, then the empty key.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1].rows.empty());
  EXPECT_EQ(events[2].rows.size(), 3u);
}

TEST_F(IVTablesTest, EventsTravelThroughTheEventPoolAndARefusedOneIsFreed) {
  // Events are queued to the table's real pool from here on.
  ivs.runInline = false;
  Client c = NewClient();
  ivs.Subscribe(c.handle, CSymbolKey(u"AAA", 0));
  ASSERT_TRUE(Apply(ivs, SurfaceBlock(T_IVSURFACE, {{"AAA", 30, 0, 'C', 100, 0.3f, 0.5f}})));
  // Blocks until the sink has seen one event.
  ASSERT_TRUE(c.events->WaitForEvents(1));
  EXPECT_EQ(IVEvents(*c.events)[0].rows, (Strings{"AAA/30/0/C/100/0.3/0.5"}));

  // The first event's cursor goes once its task has ended, which may be
  // just after the sink has seen it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 seconds until the first cursor is gone, so that the baseline below counts
  // none.
  while (CIVSurfaces::ActiveObjectCount() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Captured only now, so only errors from the refused sends are counted.
  LogCapture log(orvlog::kError);
  ivs.refuse = true;
  const LONG cursors = CIVSurfaces::ActiveObjectCount();
  ASSERT_TRUE(Apply(ivs, SurfaceBlock(T_IVSURFACE, {{"AAA", 30, 0, 'C', 101, 0.31f, 0.5f}})));
  ASSERT_TRUE(Apply(ivs, SurfaceBlock(T_IVSURFACE, {{"AAA", 30, 0, 'C', 102, 0.32f, 0.5f}})));
  // One for the first block and one for each of the two refused blocks.
  EXPECT_EQ(ivs.queued, 3);
  EXPECT_EQ(log.Count("ERROR : ThreadPool.QueueRequest failed."), 1u) << "a pool that refuses is told once";
  // The refused events leave no cursors behind.
  EXPECT_EQ(CIVSurfaces::ActiveObjectCount(), cursors);
  // Refusing events does not stop the rows from being stored.
  EXPECT_EQ(ivs.Stored(), (Strings{"AAA/30/0/C/102/0.32/0.5"}));
}

TEST_F(IVTablesTest, DeletesRemoveTheSymbolsRows) {
  // AAA has two terms, so one delete must remove both rows.
  ASSERT_TRUE(Apply(ivx, IndexBlock(T_IVINDEX, {{"AAA", 30, 1, 1}, {"AAA", 60, 1, 1}, {"BBB", 30, 1, 1},
                                                {"CCC", 30, 1, 1}, {"DDD", 30, 1, 1}})));
  ASSERT_TRUE(Apply(futIvx, IndexBlock(T_FUTURE_IVINDEX, {{"AAA", 30, 1, 1}})));
  // The key flag does not matter: the column is always the symbol.
  ivx.DeleteSymbol(u"AAA", 1);
  EXPECT_EQ(ivx.Stored(), (Strings{"BBB/30/1/1", "CCC/30/1/1", "DDD/30/1/1"}));
  // A symbol with no rows is ignored.
  ivx.DeleteSymbols({u"BBB", u"DDD", u"NONE"}, 0);
  EXPECT_EQ(ivx.Stored(), (Strings{"CCC/30/1/1"}));
  // The futures index table keeps its AAA row.
  EXPECT_EQ(futIvx.Stored(), (Strings{"AAA/30/1/1"}));
}

TEST_F(IVTablesTest, BlocksThatCannotBeReadChangeNothing) {
  Client c = NewClient();
  ivs.Subscribe(c.handle, CSymbolKey(u"AAA", 0));
  LogCapture log(orvlog::kError);

  MessageBuilder unknown;
  // Field id 99 is not one the surface table reads.
  unknown.Block(T_IVSURFACE, 1, {2, 3, 99}).Text("AAA", 12).I16(30).Float(1.0f);
  const uint8_t* body = unknown.data() + kBlockHeaderSize;
  // An unknown field fails the whole block, and the table logs the id.
  EXPECT_EQ(ivs.UpdateData(body, unknown.data() + unknown.size(), T_IVSURFACE, 1, 3, false), nullptr);
  EXPECT_TRUE(log.Contains("Unknown field CIVSurfaceDB::_ParseIvsMessage 99"));

  // More records than octets.
  const MessageBuilder truncated = SurfaceBlock(T_IVSURFACE, {{"AAA", 30, 0, 'C', 1, 1, 1}});
  body = truncated.data() + kBlockHeaderSize;
  // The first, complete record is not stored either: the table stays empty.
  EXPECT_EQ(ivs.UpdateData(body, truncated.data() + truncated.size(), T_IVSURFACE, 2, 7, false), nullptr);
  // A null body fails, even with no records and no fields.
  EXPECT_EQ(ivs.UpdateData(nullptr, nullptr, T_IVSURFACE, 0, 0, false), nullptr);

  EXPECT_TRUE(ivs.Stored().empty());
  // The subscribed client is sent nothing for any failed block.
  EXPECT_TRUE(IVEvents(*c.events).empty());
}

TEST_F(IVTablesTest, GetMarketDataReadsTheTableOnlyForASymbol) {
  ASSERT_TRUE(Apply(ivx, IndexBlock(T_IVINDEX, {{"AAA", 30, 0.25f, 0.5f}, {"BBB", 30, 0.3f, 0.35f}})));
  std::vector<IVIndexRecord> out;
  // Only BBB's row comes back.
  ivx.GetMarketData(u"BBB", Orv::ZmDataManager::_nil(), out);
  EXPECT_EQ(Rows(out), (Strings{"BBB/30/0.3/0.35"}));

  // The empty symbol always asks the service: without one, nothing.
  LogCapture log(orvlog::kError);
  out.clear();
  // An empty symbol is sent to the service; with the nil service the result stays empty and an
  // error is logged.
  ivx.GetMarketData(u"", Orv::ZmDataManager::_nil(), out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Contains("requested without a service"));
}

TEST(IVTablesInitialize, EmptiesAnExistingTableAndReportsAnUnusableFile) {
  // Uses its own folder, apart from the fixture's files.
  TempDir dir;
  {
    Inline<CIVSurfaceDB> db(dir.File("bob"));
    ASSERT_TRUE(db.Initialize());
    ASSERT_TRUE(Apply(db, SurfaceBlock(T_IVSURFACE, {{"AAA", 30, 0, 'C', 1, 1, 1}})));
    ASSERT_EQ(db.Stored().size(), 1u);
    // Initialize on a table that already has rows leaves it empty.
    ASSERT_TRUE(db.Initialize());
    EXPECT_TRUE(db.Stored().empty());
  }
  LogCapture log(orvlog::kError);
  // The folder does not exist, so the file cannot be opened.
  CIVIndexDB missing(dir.File("no-such-folder/bob"));
  EXPECT_FALSE(missing.Initialize());
  EXPECT_TRUE(log.Contains("SQLite error in CIVIndexDB::Initialize(): "));
  // The table object goes on: later accesses fail the same way and log.
  ASSERT_TRUE(Apply(missing, IndexBlock(T_IVINDEX, {{"AAA", 30, 1, 1}})));
  EXPECT_TRUE(log.Contains("SQLite error in CIVIndexDB::_UpdateDB(): "));
  std::vector<IVIndexRecord> out;
  missing.GetMarketData(u"AAA", Orv::ZmDataManager::_nil(), out);
  EXPECT_TRUE(log.Contains("SQLite error in CIVIndex::_RequestDB(): "));
}

}  // namespace

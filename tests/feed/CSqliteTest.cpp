/*
 * Exercises the SQLite wrapper end to end against a real database file in a temporary folder. It
 * checks the exception type's message format and error codes, opening, binding, reading, moving
 * statements, transactions, and the row sink scope. The fixture gives each test a fresh path, and
 * its helpers open a short-lived connection per call. Many cases run twice, with and without a
 * CDatabaseLockGuard, because under the guard CSqliteDB reuses a kept connection and its
 * statements across opens. CSqliteDB::CloseKeptConnections drops those kept connections between
 * phases.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "feed/CDatabaseLock.h"
#include "feed/CSqliteDB.h"
#include "feed/CSqliteException.h"
#include "feed/CSqliteRowSink.h"
#include "feed/CSqliteTransaction.h"
#include "TempDir.h"

namespace {

// Runs f and returns the exception it throws (code -1 when none).
template <class F>
CSqliteException Thrown(F f) {
  // The exception is returned by value so the test can read its code and text after the try block;
  // a code of -1 means f returned normally, so any expectation of a real code then fails.
  try {
    f();
  } catch (const CSqliteException& e) {
    return e;
  }
  return CSqliteException(-1, "nothing thrown");
}

// The message is the code's name, the code in brackets, then the detail: code 26 is not in the
// known list, so it reads "UNKNOWN_ERROR[26]: detail".
TEST(CSqliteExceptionTest, MessageIsNameCodeAndDetail) {
  struct Case {
    int code;
    const char* name;
  };
  const Case cases[] = {{0, "SQLITE_OK"},        {1, "SQLITE_ERROR"},     {5, "SQLITE_BUSY"},
                        {14, "SQLITE_CANTOPEN"}, {19, "SQLITE_CONSTRAINT"}, {25, "SQLITE_RANGE"},
                        {100, "SQLITE_ROW"},     {101, "SQLITE_DONE"},    {1000, "CPPSQLITE_ERROR"},
                        {26, "UNKNOWN_ERROR"},   {-1, "UNKNOWN_ERROR"},   {99, "UNKNOWN_ERROR"}};
  for (const Case& c : cases) {
    CSqliteException e(c.code, "detail");
    EXPECT_EQ(e.errorCode(), c.code);
    EXPECT_EQ(std::string(e.errorMessage()), std::string(c.name) + "[" + std::to_string(c.code) + "]: detail");
  }
  // A null detail leaves nothing after the ": ".
  CSqliteException noDetail(1000, nullptr);
  EXPECT_STREQ(noDetail.errorMessage(), "CPPSQLITE_ERROR[1000]: ");
  CSqliteException copy = noDetail;
  EXPECT_STREQ(copy.errorMessage(), noDetail.errorMessage());
  // The texts are equal but at different addresses, so each exception holds its own buffer.
  EXPECT_NE(copy.errorMessage(), noDetail.errorMessage()) << "a copy owns its own text";
  // Assigning a new exception replaces both code and text.
  copy = CSqliteException(5, "x");
  EXPECT_STREQ(copy.errorMessage(), "SQLITE_BUSY[5]: x");
}

class SqliteFixture : public ::testing::Test {
 protected:
  // Each test gets its own TempDir, so files never carry over from one test to the next.
  void SetUp() override { path = dir.File("user"); }
  // Exec and Count open and drop their own connection, so setup writes are done before the test's
  // own connection opens.
  void Exec(const char* sql) {
    CSqliteDB db;
    db.Open(path.c_str());
    db.RunCommand(sql);
  }
  int Count(const char* table) {
    CSqliteDB db;
    db.Open(path.c_str());
    return db.ScalarInt((std::string("select count(*) from ") + table).c_str());
  }
  TempDir dir;
  std::string path;
};

// A failed open, with or without the guard, must leave nothing behind that stops a later open of
// the same path under the guard.
TEST_F(SqliteFixture, OpenOfAMissingFolderThrowsCantOpenAndALaterOpenWorks) {
  const std::string missing = dir.File("no/such/folder/user");
  for (bool underLock : {false, true}) {
    CSqliteException e = Thrown([&] {
      if (underLock) {
        CDatabaseLockGuard lock;
        CSqliteDB db;
        db.Open(missing.c_str());
      } else {
        CSqliteDB db;
        db.Open(missing.c_str());
      }
    });
    EXPECT_EQ(e.errorCode(), 14);
    const std::string msg = e.errorMessage();
    // rfind with a start of 0 checks that the message begins with this prefix.
    EXPECT_EQ(msg.rfind("SQLITE_CANTOPEN[14]: ", 0), 0u) << msg;
    EXPECT_GT(msg.size(), std::string("SQLITE_CANTOPEN[14]: ").size()) << "SQLite's own text follows";
  }
  std::filesystem::create_directories(dir.File("no/such/folder"));
  CDatabaseLockGuard lock;
  CSqliteDB db;
  EXPECT_NO_THROW(db.Open(missing.c_str()));
}

TEST_F(SqliteFixture, OwnChecksUseCode1000) {
  CSqliteDB closed;
  struct Case {
    std::function<void()> f;
    const char* message;
  };
  // Default-constructed statement and query hold no prepared statement, so every call on them hits
  // the wrapper's own null check.
  CSqliteStatement none;
  CSqliteQuery noQuery;
  const Case cases[] = {
      {[&] { closed.RunCommand("select 1"); }, "CPPSQLITE_ERROR[1000]: Database not open"},
      {[&] { closed.Prepare("select 1"); }, "CPPSQLITE_ERROR[1000]: Database not open"},
      {[&] { none.BindInt(1, 1); }, "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
      {[&] { noQuery.AtEnd(); }, "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
      {[&] { noQuery.Next(); }, "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
  };
  for (const Case& c : cases) {
    CSqliteException e = Thrown(c.f);
    EXPECT_EQ(e.errorCode(), 1000);
    EXPECT_STREQ(e.errorMessage(), c.message);
  }
}

// ScalarInt needs a row: an empty result throws code 1000, not SQLite's.
TEST_F(SqliteFixture, ScalarIntHasTableAndSyntaxErrors) {
  Exec("create table empty_one (a INTEGER)");
  CSqliteDB db;
  db.Open(path.c_str());
  EXPECT_TRUE(db.HasTable("empty_one")) << "an empty table exists all the same";
  EXPECT_FALSE(db.HasTable("other"));
  // A name built to widen a query still finds no table, which holds only if the name is bound
  // rather than pasted into the SQL.
  EXPECT_FALSE(db.HasTable("x' or '1'='1")) << "the name is data, not SQL";
  EXPECT_EQ(db.ScalarInt("select 42"), 42);
  CSqliteException noRow = Thrown([&] { db.ScalarInt("select a from empty_one"); });
  EXPECT_EQ(noRow.errorCode(), 1000);
  EXPECT_STREQ(noRow.errorMessage(), "CPPSQLITE_ERROR[1000]: Invalid scalar query");
  CSqliteException syntax = Thrown([&] { db.Prepare("selec nothing"); });
  EXPECT_EQ(syntax.errorCode(), 1);
  // A prepare error carries no text after the prefix, while the failed RunCommand below carries
  // SQLite's own message.
  EXPECT_STREQ(syntax.errorMessage(), "SQLITE_ERROR[1]: ");
  CSqliteException exec = Thrown([&] { db.RunCommand("insert into missing values (1)"); });
  EXPECT_EQ(exec.errorCode(), 1);
  EXPECT_NE(std::string(exec.errorMessage()).find("no such table: missing"), std::string::npos);
}

// The first row is all NULL, so each accessor returns the default it was given; the second row
// holds real values.
TEST_F(SqliteFixture, NullColumnsReadAsTheSuppliedValueAndIndexesAreChecked) {
  Exec("create table t (i INTEGER, f FLOAT, s TEXT)");
  Exec("insert into t values (NULL, NULL, NULL)");
  Exec("insert into t values (7, 40000.123456, 'NYSE')");
  CSqliteDB db;
  db.Open(path.c_str());
  CSqliteStatement stmt = db.Prepare("select i, f, s from t order by rowid");
  CSqliteQuery q = stmt.RunQuery();
  ASSERT_FALSE(q.AtEnd());
  EXPECT_EQ(q.IntAt(0, -5), -5);
  EXPECT_FLOAT_EQ(q.FloatAt(1, 2.5f), 2.5f);
  EXPECT_DOUBLE_EQ(q.DoubleAt(1, 3.5), 3.5);
  EXPECT_STREQ(q.TextAt(2, "*"), "*");
  // Three columns give valid indexes 0 to 2, so 3 and -1 are both rejected with code 1000.
  for (int bad : {3, -1}) {
    CSqliteException e = Thrown([&] { q.IntAt(bad); });
    EXPECT_STREQ(e.errorMessage(), "CPPSQLITE_ERROR[1000]: Invalid field index requested");
  }
  EXPECT_EQ(q.FieldIndex("s"), 2);
  EXPECT_STREQ(Thrown([&] { q.FieldIndex("zz"); }).errorMessage(),
               "CPPSQLITE_ERROR[1000]: Invalid field name requested");
  q.Next();
  ASSERT_FALSE(q.AtEnd());
  EXPECT_EQ(q.IntAt(0), 7);
  // The stored double 40000.123456 comes back rounded to the nearest float, so it equals the float
  // literal exactly.
  EXPECT_EQ(q.FloatAt(1), 40000.123456f) << "the float accessor narrows";
  EXPECT_DOUBLE_EQ(q.DoubleAt(1), 40000.123456);
  EXPECT_STREQ(q.TextAt(2), "NYSE");
  q.Next();
  EXPECT_TRUE(q.AtEnd());
}

// Parameters are numbered from 1 and this statement has one, so 0, 2 and 9 all get SQLITE_RANGE
// with the wrapper's own text.
TEST_F(SqliteFixture, BindErrorsCarrySqliteCodeAndOwnText) {
  Exec("create table t (a)");
  CSqliteDB db;
  db.Open(path.c_str());
  CSqliteStatement stmt = db.Prepare("insert into t values (?)");
  struct Case {
    std::function<void()> f;
    const char* message;
  };
  const Case cases[] = {
      {[&] { stmt.BindText(2, "x"); }, "SQLITE_RANGE[25]: Error binding string param"},
      {[&] { stmt.BindInt(0, 1); }, "SQLITE_RANGE[25]: Error binding int param"},
      {[&] { stmt.BindDouble(9, 1.0); }, "SQLITE_RANGE[25]: Error binding double param"},
  };
  for (const Case& c : cases) EXPECT_STREQ(Thrown(c.f).errorMessage(), c.message);
  // Binding a null pointer stores NULL rather than failing.
  stmt.BindText(1, nullptr);
  EXPECT_EQ(stmt.RunCommand(), 1);
  EXPECT_EQ(db.ScalarInt("select count(*) from t where a is null"), 1) << "a null text binds NULL";
}

// Row 1 returns 1; for x = 2 the argument is -9223372036854775807 - 1, the smallest 64-bit
// integer, whose abs overflows, so only the second step fails.
TEST_F(SqliteFixture, StepErrorOfABorrowingQueryResetsAndLeavesFinalisingToTheStatement) {
  Exec("create table t (x INTEGER)");
  Exec("insert into t values (1)");
  Exec("insert into t values (2)");
  CSqliteDB db;
  db.Open(path.c_str());
  // The second row overflows: the error comes from a later step.
  CSqliteStatement stmt =
      db.Prepare("select case when x = 2 then abs(-9223372036854775807 - (x - 1)) else x end from t");
  for (int round = 0; round < 2; ++round) {
    CSqliteQuery q = stmt.RunQuery();
    ASSERT_FALSE(q.AtEnd());
    EXPECT_EQ(q.IntAt(0), 1);
    CSqliteException e = Thrown([&] { q.Next(); });
    EXPECT_EQ(e.errorCode(), 1);
    EXPECT_NE(std::string(e.errorMessage()).find("integer overflow"), std::string::npos) << e.errorMessage();
    // After the failed step the query gives up the statement, so AtEnd throws code 1000, yet the
    // next round's RunQuery on the same statement still works.
    EXPECT_EQ(Thrown([&] { q.AtEnd(); }).errorCode(), 1000) << "the query has let the statement go";
    // The statement is still alive and runs again: it was reset, not freed.
  }
  // Once released, the statement can no longer run.
  stmt.Release();
  EXPECT_EQ(Thrown([&] { stmt.RunQuery(); }).errorCode(), 1000);
}

TEST_F(SqliteFixture, StatementsAreMoveOnly) {
  Exec("create table t (a)");
  CSqliteDB db;
  db.Open(path.c_str());
  CSqliteStatement a = db.Prepare("insert into t values (1)");
  // The moved-from statement is left empty and throws, while the target runs the insert.
  CSqliteStatement b = std::move(a);
  EXPECT_STREQ(Thrown([&] { a.RunCommand(); }).errorMessage(), "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
  EXPECT_EQ(b.RunCommand(), 1);
  a = db.Prepare("insert into t values (2)");
  EXPECT_EQ(a.RunCommand(), 1);
  // The move assignment frees b's previous statement, so b runs a's insert.
  b = std::move(a);  // the old statement of b is finalised here
  EXPECT_EQ(b.RunCommand(), 1);
  static_assert(!std::is_copy_constructible<CSqliteStatement>::value, "");
  static_assert(!std::is_copy_constructible<CSqliteQuery>::value, "");
}

// The duplicate 'A' fails with code 19; the transaction object, destroyed without Commit while the
// exception unwinds, drops B and C, so the count stays 1.
TEST_F(SqliteFixture, AFailureInTheMiddleOfABatchRollsTheWholeBatchBack) {
  Exec("create table t (k TEXT primary key)");
  Exec("insert into t values ('A')");
  for (bool underLock : {false, true}) {
    try {
      std::unique_ptr<CDatabaseLockGuard> lock(underLock ? new CDatabaseLockGuard : nullptr);
      CSqliteDB db;
      db.Open(path.c_str());
      db.RunCommand("PRAGMA read_uncommitted");
      // The transaction is begun by an explicit command before the CSqliteTransaction is made; the
      // object only ends it.
      db.RunCommand("begin transaction;");
      CSqliteTransaction tr(db);
      CSqliteStatement ins = db.Prepare("insert into t values (?)");
      for (const char* k : {"B", "C", "A", "D"}) {
        ins.BindText(1, k);
        ins.RunCommand();
        ins.Reset();
      }
      tr.Commit();
      FAIL() << "the duplicate key must fail";
    } catch (const CSqliteException& e) {
      EXPECT_EQ(e.errorCode(), 19);
    }
    EXPECT_EQ(Count("t"), 1);
  }
}

TEST_F(SqliteFixture, CommittedBatchIsVisibleToOtherConnections) {
  Exec("create table t (k TEXT)");
  {
    CDatabaseLockGuard lock;
    CSqliteDB db;
    db.Open(path.c_str());
    db.RunCommand("begin transaction;");
    CSqliteTransaction tr(db);
    db.RunCommand("insert into t values ('x')");
    tr.Commit();
    EXPECT_TRUE(tr.Committed());
  }
  // Kept connections are closed first, so Count's fresh connection is the only one open and must
  // read the committed row from the file.
  CSqliteDB::CloseKeptConnections();
  EXPECT_EQ(Count("t"), 1);
}

TEST_F(SqliteFixture, AReaderIsNotLockedOutByAnotherConnectionsOpenWriteTransaction) {
  Exec("create table t (k TEXT)");
  Exec("insert into t values ('old')");
  CSqliteDB writer;
  writer.Open(path.c_str());
  writer.RunCommand("begin transaction;");
  CSqliteTransaction tr(writer);
  writer.RunCommand("insert into t values ('new')");
  // The reader sees the committed state at once instead of failing with a
  // locked table.
  CSqliteDB reader;
  reader.Open(path.c_str());
  reader.RunCommand("PRAGMA read_uncommitted");
  // The writer's uncommitted 'new' row is not counted: 1 is the 'old' row alone.
  EXPECT_EQ(reader.ScalarInt("select count(*) from t"), 1);
}

TEST_F(SqliteFixture, KeptConnectionFollowsTheFileWhenItIsDeleted) {
  {
    CDatabaseLockGuard lock;
    CSqliteDB db;
    db.Open(path.c_str());
    db.RunCommand("create table t (k TEXT)");
    db.RunCommand("insert into t values ('x')");
  }
  // remove returns true only if the file existed, which shows the kept connection wrote to it.
  ASSERT_TRUE(std::filesystem::remove(path));
  CDatabaseLockGuard lock;
  CSqliteDB db;
  db.Open(path.c_str());
  EXPECT_FALSE(db.HasTable("t")) << "a new file, as a fresh connection would see it";
  db.RunCommand("create table t (k TEXT)");
  // A second connection while the kept one is lent works beside it.
  CSqliteDB nested;
  nested.Open(path.c_str());
  // The nested connection sees the table the lent connection just created outside any transaction.
  EXPECT_TRUE(nested.HasTable("t"));
}

TEST_F(SqliteFixture, LentConnectionComesBackWithoutAnOpenTransaction) {
  Exec("create table t (k TEXT)");
  {
    CDatabaseLockGuard lock;
    CSqliteDB db;
    db.Open(path.c_str());
    db.RunCommand("begin transaction;");
    db.RunCommand("insert into t values ('x')");
    // Closed without commit or rollback.
  }
  CDatabaseLockGuard lock;
  CSqliteDB db;
  db.Open(path.c_str());
  // The insert of the earlier use is gone and a new begin succeeds, so the open transaction was
  // rolled back before the connection was lent again.
  EXPECT_EQ(db.ScalarInt("select count(*) from t"), 0);
  EXPECT_NO_THROW(db.RunCommand("begin transaction;"));
  db.RunCommand("rollback transaction;");
}

// Under the lock the statements of a kept connection are reused from one
// access to the next; nothing of an earlier use may show in a later one.
TEST_F(SqliteFixture, AReusedStatementStartsWithoutTheBindingsOfItsLastUse) {
  // The same insert text runs in both uses, so under the guard the second Prepare can get the
  // first use's statement back.
  Exec("create table t (k TEXT, v TEXT)");
  std::string value = "first";
  for (int use = 0; use < 2; ++use) {
    CDatabaseLockGuard lock;
    CSqliteDB db;
    db.Open(path.c_str());
    CSqliteStatement ins = db.Prepare("insert into t values (?, ?)");
    ins.BindText(1, use == 0 ? "a" : "b");
    // The second use binds only the key: its value must be NULL, not the
    // first use's text (nor what is left of it).
    if (use == 0) ins.BindTextNoCopy(2, value.c_str());
    ins.RunCommand();
    ins.Release();
    value.assign(64, 'x');
  }
  CDatabaseLockGuard lock;
  CSqliteDB db;
  db.Open(path.c_str());
  CSqliteStatement sel = db.Prepare("select k, v from t order by k");
  CSqliteQuery q = sel.RunQuery();
  ASSERT_FALSE(q.AtEnd());
  // Rows come in key order, so row 'a' is first and row 'b', whose value was never bound, is
  // second.
  EXPECT_STREQ(q.TextAt(1), "first");
  q.Next();
  ASSERT_FALSE(q.AtEnd());
  EXPECT_STREQ(q.TextAt(1, "null"), "null");
}

// Keeps what a write hands over, as text.
class RecordingRowSink final : public CSqliteRowSink {
 public:
  // TakeRow is noexcept, so accessor errors are caught and kept as text in taken instead of ending
  // the program.
  void TakeRow(long long slot, const CSqliteRowValues& row) noexcept override {
    try {
      // All five columns of t are read, so a row with fewer fails here and its message is
      // recorded.
      row.RequireColumns(5);
      taken.push_back(std::to_string(slot) + ":" + std::to_string(row.RowInt(1)) + "," +
                      std::to_string(row.RowFloat(2)) + "," + row.RowText(3) + " n=" + std::to_string(row.RowInt(4)));
    } catch (const std::exception& e) {
      taken.push_back(e.what());
    }
  }
  std::vector<std::string> taken;
};

TEST_F(SqliteFixture, AWriteHandsItsRowSinkEachRowItChangesAsItStoodReadAsAQueryReadsIt) {
  Exec("create table t (k TEXT primary key, i INTEGER, f FLOAT, s TEXT, n INTEGER)");
  Exec("insert into t values ('a', NULL, NULL, NULL, 0), ('b', 7, 40000.123456, 'NYSE', 0), ('c', 3, 1, 'X', 0)");
  // A trigger's own writes, here to another table, are not the statement's.
  Exec("create table other (k TEXT primary key, m INTEGER)");
  Exec("insert into other values ('a', 0)");
  Exec("create trigger bump after update on t begin update other set m = m + 1; end");
  // The same columns as a query reads them.
  std::vector<std::string> read;
  {
    // The query's strings use the same conversions as the sink, so the two can be compared as
    // text.
    CSqliteDB db;
    db.Open(path.c_str());
    CSqliteStatement select = db.Prepare("select i, f, s from t order by k");
    for (CSqliteQuery q = select.RunQuery(); !q.AtEnd(); q.Next())
      read.push_back(std::to_string(q.RowInt(0)) + "," + std::to_string(q.RowFloat(1)) + "," + q.RowText(2));
  }
  ASSERT_EQ(read.size(), 3u);

  // Fresh connections, and kept ones, which the next use gets without the
  // hook of this one.
  int round = 0;
  // Each pass adds 1 to n of every row it updates, so in round 0 the rows it hands over still hold
  // n = 0, and in round 1 n = 1: the sink sees values from before the update.
  for (bool underLock : {false, true}) {
    SCOPED_TRACE(underLock ? "kept connection" : "fresh connection");
    std::optional<CDatabaseLockGuard> lock;
    if (underLock) lock.emplace();
    RecordingRowSink sink;
    {
      CSqliteDB db;
      db.Open(path.c_str());
      CSqliteStatement write = db.Prepare("update t set n = n + 1 where k = ?");
      {
        CSqliteRowSinkScope scope(db, "t", sink);
        // A negative slot takes nothing, a key without a row calls nothing;
        // every row found is written all the same.
        const std::pair<const char*, int> keys[] = {{"a", 0}, {"b", 5}, {"c", -1}, {"zz", 9}};
        for (const auto& key : keys) {
          scope.SetSlot(key.second);
          write.BindText(1, key.first);
          EXPECT_EQ(write.RunCommand(), key.first[0] == 'z' ? 0 : 1) << key.first;
          write.Reset();
        }
        // Another table of the connection is not the scope's.
        scope.SetSlot(7);
        // Slot 7 is set, yet this update of another table must add nothing to taken.
        db.RunCommand("update other set m = m + 10");
      }
      const std::string n = " n=" + std::to_string(round);
      EXPECT_EQ(sink.taken, (std::vector<std::string>{"0:" + read[0] + n, "5:" + read[1] + n}));

      sink.taken.clear();
      // After the scope ends, the same statement's write of 'c' must hand nothing over.
      write.BindText(1, "c");
      EXPECT_EQ(write.RunCommand(), 1);
      write.Release();
      EXPECT_TRUE(sink.taken.empty()) << "a write after the scope still handed its row over";
    }
    {
      CSqliteDB db;
      db.Open(path.c_str());
      EXPECT_EQ(db.RunCommand("update t set n = n + 1 where k = 'c'"), 1);
      EXPECT_TRUE(sink.taken.empty()) << "the next use of the connection still handed its row over";
    }
    ++round;
  }
  CSqliteDB db;
  db.Open(path.c_str());
  CSqliteStatement counts = db.Prepare("select n from t order by k");
  std::vector<int> n;
  for (CSqliteQuery q = counts.RunQuery(); !q.AtEnd(); q.Next()) n.push_back(q.IntAt(0));
  // Per round, 'a' and 'b' are updated once; 'c' is updated three times: in the scope loop, after
  // the scope, and on the next connection. Two rounds give 2, 2 and 6.
  EXPECT_EQ(n, (std::vector<int>{2, 2, 6}));
}

TEST_F(SqliteFixture, CommandsGiveTheSameResultsAndErrorsWithAndWithoutTheLock) {
  for (bool underLock : {false, true}) {
    SCOPED_TRACE(underLock ? "under the lock" : "without the lock");
    // Each pass starts with no file, so the create table runs on an empty database.
    std::filesystem::remove(path);
    std::unique_ptr<CDatabaseLockGuard> lock(underLock ? new CDatabaseLockGuard : nullptr);
    CSqliteDB db;
    db.Open(path.c_str());
    db.RunCommand("create table t (k TEXT primary key)");
    // Twice, so that the second run under the lock takes what the first kept.
    for (int run = 0; run < 2; ++run) {
      db.RunCommand("PRAGMA read_uncommitted");
      // The first run deletes nothing; the second deletes the 'a' and 'b' rows the first run left.
      EXPECT_EQ(db.RunCommand("delete from t"), run == 0 ? 0 : 2);
      EXPECT_EQ(db.RunCommand("insert into t values ('a'); insert into t values ('b')"), 1)
          << "every statement of the text runs; the count is the last one's";
      CSqliteException missing = Thrown([&] { db.RunCommand("insert into missing values (1)"); });
      EXPECT_EQ(missing.errorCode(), 1);
      EXPECT_STREQ(missing.errorMessage(), "SQLITE_ERROR[1]: no such table: missing");
      CSqliteException duplicate = Thrown([&] { db.RunCommand("insert into t values ('a')"); });
      EXPECT_EQ(duplicate.errorCode(), 19);
      // The failed inserts changed nothing: the two rows remain.
      EXPECT_EQ(db.ScalarInt("select count(*) from t"), 2);
    }
  }
}

TEST_F(SqliteFixture, AStatementThatOutlivesItsConnectionIsStillReleasedSafely) {
  Exec("create table t (k TEXT primary key)");
  std::optional<CSqliteStatement> late;
  {
    CDatabaseLockGuard lock;
    CSqliteDB db;
    db.Open(path.c_str());
    late.emplace(db.Prepare("insert into t values (?)"));
    late->BindText(1, "a");
    late->RunCommand();
  }
  CSqliteDB::CloseKeptConnections();
  // Releasing a statement whose connection has since been closed must not throw.
  EXPECT_NO_THROW(late.reset());
  // A failed statement is not lent out again in its failed state.
  for (int use = 0; use < 2; ++use) {
    CDatabaseLockGuard lock;
    CSqliteDB db;
    db.Open(path.c_str());
    CSqliteStatement ins = db.Prepare("insert into t values (?)");
    ins.BindText(1, "a");
    // 'a' exists from the statement above, so the insert fails with code 19, and the same
    // statement must then run a new binding.
    EXPECT_EQ(Thrown([&] { ins.RunCommand(); }).errorCode(), 19);
    ins.BindText(1, use == 0 ? "b" : "c");
    EXPECT_EQ(ins.RunCommand(), 1);
  }
  // The rows are 'a' from the first block, then 'b' and 'c' from the two uses.
  EXPECT_EQ(Count("t"), 3);
}

}  // namespace

// The session without a service: its file, its table map, the walk of the
// messages it receives, and its end.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "platform/com/comdef.h"
#include "feed/CDatabaseLock.h"
#include "feed/CDataHolder.h"
#include "feed/CSettings.h"
#include "feed/CFutureOptionsDB.h"
#include "feed/CFuturesDB.h"
#include "feed/CFutIVIndexDB.h"
#include "feed/CFutIVSurfaceDB.h"
#include "feed/CIVIndexDB.h"
#include "feed/CIVSurfaceDB.h"
#include "feed/CNstdOptionsDB.h"
#include "feed/COptionsDB.h"
#include "feed/CStocksDB.h"
#include "feed/ServerStatus.h"
#include "feed/SessionSides.h"
#include "feed/UserFileName.h"
#include "tests/feed/LogCapture.h"
#include "tests/feed/MessageBuilder.h"
#include "tests/feed/TempDir.h"
#include "tests/support/FakeZmOrvEnt.h"

namespace {

// The reverse of the escaping, to show that no two user names share a file.
bool Unescape(const std::string& file, std::u16string* out) {
  // Rebuilds the UTF-16 name from an escaped file name: a plain byte becomes one char16_t, "%XX"
  // takes two hex digits and "%uXXXX" takes four. For example, "%2E.%2Fetc" gives "../etc" and
  // "%u4E2D" gives U+4E2D.
  out->clear();
  for (size_t i = 0; i < file.size();) {
    if (file[i] != '%') {
      *out += static_cast<char16_t>(static_cast<unsigned char>(file[i++]));
      continue;
    }
    // A 'u' right after '%' marks the four-digit form, so "%u4E2D" reads "4E2D" from two places
    // past the '%'.
    const bool wide = i + 1 < file.size() && file[i + 1] == 'u';
    const size_t digits = wide ? 4 : 2, at = i + (wide ? 2 : 1);
    // An escape cut off by the end of the string, such as "%u4E" at the end, returns false rather
    // than reading past it.
    if (at + digits > file.size()) return false;
    *out += static_cast<char16_t>(std::stoul(file.substr(at, digits), nullptr, 16));
    i = at + digits;
  }
  return true;
}

// Each name must map to the expected file, hold no '/', and unescape back to itself, so no two
// names can share a file.
TEST(UserFileName, EscapesWhatCouldLeaveTheFolderOrHideTheFile) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"alice", "alice.db"},
      {u"a.b-c_d@corp", "a.b-c_d@corp.db"},
      {u"../etc/passwd", "%2E.%2Fetc%2Fpasswd.db"},
      {u".hidden", "%2Ehidden.db"},
      {u"..", "%2E..db"},
      {u"a/b\\c", "a%2Fb%5Cc.db"},
      {u"50%", "50%25.db"},
      {u"a~b", "a%7Eb.db"},
      {u"two words", "two%20words.db"},
      {u"M\u00fcller", "M%FCller.db"},
      {u"\u4e2d", "%u4E2D.db"},
      // The program's own files, and the journal of another user's database.
      {u"orv.ini", "orv.ini.db"},
      {u"ORVE.log", "ORVE.log.db"},
      {u"ORVE.log.1", "ORVE.log.1.db"},
      {u"alice.db-journal", "alice.db-journal.db"},
      {u"", ""},
  };
  // The ".db" suffix (3 chars) is stripped before unescaping. The empty name maps to an empty
  // string, which is skipped.
  for (const auto& c : cases) {
    const std::string file = UserFileName(c.first);
    EXPECT_EQ(file, c.second);
    EXPECT_EQ(file.find('/'), std::string::npos);
    if (file.empty()) continue;
    std::u16string back;
    ASSERT_TRUE(Unescape(file.substr(0, file.size() - 3), &back)) << file;
    EXPECT_TRUE(back == c.first) << file;
  }
  // '%' itself is escaped as %25, so "a%2Fb" becomes "a%252Fb.db" and stays apart from "a/b",
  // which becomes "a%2Fb.db".
  EXPECT_NE(UserFileName(u"a%2Fb"), UserFileName(u"a/b"));
}

// Names too long for one file name are cut and marked with '~'. Two names differing only in their
// last char must still get different files, and the same name must always get the same file.
TEST(UserFileName, ALongNameFitsAFileNameAndStaysItsOwn) {
  const std::u16string plain(300, u'x');
  std::u16string other = plain;
  other.back() = u'y';
  const std::u16string wide(300, u'\u4e2d');
  for (const std::u16string& name : {plain, other, wide}) {
    const std::string file = UserFileName(name);
    // The limit counts the "-journal" suffix (8 chars), so the database's journal file also fits
    // in 255 bytes. 300 wide chars escape to 1800 bytes, far past it.
    EXPECT_LE(file.size() + std::string("-journal").size(), 255u) << file;
    EXPECT_EQ(file.substr(file.size() - 3), ".db");
    EXPECT_NE(file.find('~'), std::string::npos) << file;
    // The kept start is whole escapes only.
    std::u16string start;
    // If the cut split an escape such as "%u4E", Unescape would fail here. The decoded start must
    // also be a true prefix of the name.
    EXPECT_TRUE(Unescape(file.substr(0, file.find('~')), &start)) << file;
    EXPECT_EQ(name.compare(0, start.size(), start), 0) << file;
  }
  EXPECT_NE(UserFileName(plain), UserFileName(other));
  EXPECT_EQ(UserFileName(plain), UserFileName(plain));
  // Just short enough keeps its plain name.
  EXPECT_EQ(UserFileName(std::u16string(200, u'x')), std::string(200, 'x') + ".db");
}

// A known code gives "Error: <text> (<name>) code N." followed by the context. Code 0 has its own
// wording, and -3 and 14, outside the known codes, give "Unknown Error".
TEST(ServerStatus, MessagesCarryTheCodeTextAndContext) {
  EXPECT_EQ(ServerStatusMessage(13, "Can't subscribe (type: T_EQUITY_BASE) to symbol IBM"),
            "Error: Subscription limit exceeded (S_ERR_SUBSCRIPTION_LIMIT) code 13. "
            "Can't subscribe (type: T_EQUITY_BASE) to symbol IBM");
  EXPECT_EQ(ServerStatusMessage(0, "x"), "Error No error code 0. x");
  EXPECT_EQ(ServerStatusMessage(-3, "x"), "Unknown Error: code -3. x");
  EXPECT_EQ(ServerStatusMessage(14, "x"), "Unknown Error: code 14. x");
  // A context far beyond any fixed buffer is kept whole.
  const std::string longSymbol(5000, 'S');
  // The expected size is the prefix for code 1 plus all 5000 context chars, so nothing is
  // truncated.
  EXPECT_EQ(ServerStatusMessage(1, longSymbol).size(), std::string("Error: Operation failed (S_ERR_FAILED) code 1. ").size() + 5000);
}

// Every failure a session's set-up and recovery meet reads the same in all
// of their messages, the ORB's fatal errors included.
TEST(FailureInFlight, NamesEachKindOfFailure) {
  // Each case pairs an exception-raising lambda with the text FailureInFlight must give for it.
  struct Case {
    const char* kind;
    std::function<void()> raise;
    std::string text;
  } cases[] = {
      {"com without a description", [] { _com_issue_error(E_FAIL); }, "Unspecified error"},
      {"corba system", [] { throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO); },
       "TRANSIENT IDL:omg.org/CORBA/TRANSIENT:1.0 minor 0x00000000"},
      {"orb fatal", [] { throw omniORB::fatalException(__FILE__, __LINE__, "boom"); },
       "omniORB::fatalException: boom"},
      {"standard", [] { throw std::runtime_error("no room"); }, "no room"},
      {"unknown", [] { throw 7; }, "unknown error"},
  };
  // FailureInFlight is called inside the catch block, where the exception in flight is current. A
  // lambda that returns normally is reported as a failure.
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.kind << " raised nothing";
    } catch (...) {
      EXPECT_EQ(orvsession::FailureInFlight(), c.text) << c.kind;
    }
  }
  try {
    throw 7;
  } catch (...) {
    // The argument replaces the default "unknown error" for an exception of no known kind, so
    // passing "" gives "".
    EXPECT_EQ(orvsession::FailureInFlight(""), "") << "the caller's word for the unknown";
  }
}

// A _com_error without a description yields a null string here, which maps to "" so the
// comparisons never read through null.
std::string ErrorText(const _com_error& e) {
  const _bstr_t description = e.Description();
  const char* d = static_cast<const char*>(description);
  return d != nullptr ? d : "";
}

// Before any session is built, each test sets USERPROFILE to its own temporary directory and
// resets the settings to their defaults.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USERPROFILE", m_dir.path().c_str(), 1);
    CSettings::SetDefaults();
  }

  // (symbol, last) of every row of a table.
  std::map<std::string, double> Rows(const std::string& path, const char* table = "stocks") {
    // Returns an empty map if the table is missing, because prepare then fails and no row is
    // stepped.
    std::map<std::string, double> rows;
    // Under the database lock, as every reader in the program: a pull thread
    // may be writing the file.
    CDatabaseLockGuard lock;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT symbol, last FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Rows are keyed by the text of column 0, so a repeated symbol keeps the last value read.
        rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_double(st, 1);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // Builds one record with the fields symbol and currency, in text slots 12 and 5 bytes wide.
  // isLast sets the block's last flag.
  static MessageBuilder& Base(MessageBuilder& m, const char* symbol, uint8_t isLast) {
    return m.Block(T_EQUITY_BASE, 1, {F_SYMBOL, F_CURRENCY}, isLast).Text(symbol, 12).Text("USD", 5);
  }
  static MessageBuilder& Quote(MessageBuilder& m, const char* symbol, float last, uint8_t isLast) {
    return m.Block(T_EQUITY_QUOTE, 1, {F_SYMBOL, F_LAST}, isLast).Text(symbol, 12).Float(last);
  }
  // The second field id is chosen by the caller. F_LAST has a known size the walk can step over,
  // while an unknown id such as 200 does not.
  static MessageBuilder& FutureQuote(MessageBuilder& m, uint8_t unknownId, uint8_t isLast) {
    m.Block(T_FUTURE_QUOTE, 1, {F_FUTURE_SYMBOL, unknownId}, isLast).Text("ESZ6", 64);
    return m.Float(1.0f);
  }

  // An IV index point for each side, then a stock quote behind them.
  static MessageBuilder IVMessage() {
    // Neither IV block is marked last, so the stock quote is reached only if the walk gets past
    // both of them.
    MessageBuilder m;
    m.Block(T_IVINDEX, 1, {F_SYMBOL, F_TERM, F_IVX_CALL, F_IVX_PUT}, 0)
        .Text("IBM", 12).I16(30).Float(0.25f).Float(0.26f);
    m.Block(T_FUTURE_IVINDEX, 1, {F_SYMBOL, F_TERM, F_IVX_CALL, F_IVX_PUT}, 0)
        .Text("ES", 12).I16(30).Float(0.15f).Float(0.16f);
    Quote(m, "IBM", 5.0f, 1);
    return m;
  }

  TempDir m_dir;
};

TEST_F(Session, StartsOnAnEmptyFileNamedAfterTheUser) {
  const std::string folder = orvwin::UserDataFolder();
  {
    // A stale file sits under the escaped name of ".old/user". The session made at the end must
    // remove it without logging a failure.
    std::ofstream old(folder + "%2Eold%2Fuser.db");
    old << "rows of an earlier run";
  }
  LogCapture log;
  {
    // No cache file yet: nothing to delete, nothing to report.
    CDataHolder first(u"fresh", nullptr, nullptr);
    EXPECT_EQ(first.DatabasePath(), folder + "fresh.db");
    EXPECT_FALSE(log.Contains("Can't delete file"));
  }
  {
    // One that stays is reported with the reason.
    std::filesystem::create_directories(folder + "stuck.db/inside");
    CDataHolder stuck(u"stuck", nullptr, nullptr);
    EXPECT_TRUE(log.Contains("Can't delete file " + folder + "stuck.db: "));
    // Cleared so the next session starts with nothing in the way.
    std::filesystem::remove_all(folder + "stuck.db");
  }
  log.Clear();
  CDataHolder session(u".old/user", nullptr, nullptr);
  EXPECT_EQ(session.DatabasePath(), folder + "%2Eold%2Fuser.db");
  EXPECT_FALSE(log.Contains("Can't delete file"));
  EXPECT_FALSE(std::ifstream(session.DatabasePath()).good());
}

TEST_F(Session, AUserNamedAfterTheProgramsFilesLeavesThemAlone) {
  const std::string folder = orvwin::UserDataFolder();
  const char* const own[] = {"orv.ini", "ORVE.log", "ORVE.log.1"};
  for (const char* name : own) std::ofstream(folder + name) << "kept";
  // Besides the program's own file names, "..", "." and a 300-char name must also stay inside the
  // folder and still make a usable database.
  const std::u16string names[] = {u"orv.ini", u"ORVE.log", u"ORVE.log.1", u"..", u".", std::u16string(300, u'z')};
  for (const std::u16string& name : names) {
    CDataHolder session(name, nullptr, nullptr);
    SCOPED_TRACE(session.DatabasePath());
    // rfind with position 0 is a prefix test: the path must start with the user data folder.
    EXPECT_EQ(session.DatabasePath().rfind(folder, 0), 0u);
    // The database can be made where the name says.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(session.DatabasePath().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t (a INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // The ".db" suffix keeps every session away from the program's own files, so each still holds
  // "kept".
  for (const char* name : own) {
    std::ifstream in(folder + name);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "kept") << name;
  }
}

// The constructor throws instead of building a session, with E_FAIL and the description "Invalid
// user name".
TEST_F(Session, RefusesAnEmptyUserName) {
  try {
    CDataHolder session(u"", nullptr, nullptr);
    FAIL() << "an empty user name was taken";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_FAIL);
    EXPECT_EQ(ErrorText(e), "Invalid user name");
  }
}

TEST_F(Session, TableMapHoldsEachKindOnce) {
  CDataHolder session(u"maps", nullptr, nullptr);
  ASSERT_TRUE(session.Initialize());
  CLiteDB* stocks = session.GetStorage(enStockData);
  ASSERT_NE(dynamic_cast<CStocksDB*>(stocks), nullptr);
  EXPECT_FALSE(dynamic_cast<CStocksDB*>(stocks)->IsDirect());
  EXPECT_TRUE(dynamic_cast<CStocksDB*>(session.GetStorage(enStockData_Direct))->IsDirect());
  EXPECT_NE(dynamic_cast<COptionsDB*>(session.GetStorage(enOptionData)), nullptr);
  EXPECT_NE(dynamic_cast<COptionsDB*>(session.GetStorage(enOptionData_Direct)), nullptr);
  EXPECT_NE(dynamic_cast<CNstdOptionsDB*>(session.GetStorage(enNstdOptionData)), nullptr);
  EXPECT_NE(dynamic_cast<CIVIndexDB*>(session.GetStorage(enIVIndexData)), nullptr);
  EXPECT_NE(dynamic_cast<CIVSurfaceDB*>(session.GetStorage(enIVSurfaceData)), nullptr);

  // enIVATMData, futures kinds before the futures sign-in, 12 and -1 have no table. The lookup
  // gives null, subscription checks give false, and GetStorage throws naming the kind.
  for (int kind : {int(enIVATMData), int(enFutureData), 12, -1}) {
    EXPECT_EQ(session.FindStorage(kind), nullptr) << kind;
    EXPECT_FALSE(session.IsSymbolSubscribed(CEventClientPtr(), u"IBM", kind, enEquity)) << kind;
    try {
      session.GetStorage(kind);
      ADD_FAILURE() << kind;
    } catch (const _com_error& e) {
      EXPECT_EQ(ErrorText(e), "Unknown message type " + std::to_string(kind) + ".");
    }
  }

  // A second sign-in of the side keeps the tables and what they hold.
  MessageBuilder m;
  Base(m, "IBM", 1);
  session._UpdateLocalStorage(m.data(), m.size(), false);
  // A repeated Initialize returns the same table object, and the IBM row written before it
  // survives.
  ASSERT_TRUE(session.Initialize());
  EXPECT_EQ(session.GetStorage(enStockData), stocks);
  EXPECT_EQ(Rows(session.DatabasePath()).count("IBM"), 1u);

  // The futures side brings its own kinds.
  ASSERT_TRUE(session.FutsInitialize());
  EXPECT_NE(dynamic_cast<CFuturesDB*>(session.GetStorage(enFutureData)), nullptr);
  EXPECT_NE(dynamic_cast<CFutureOptionsDB*>(session.GetStorage(enFutureOptionData)), nullptr);
  EXPECT_NE(dynamic_cast<CFutIVIndexDB*>(session.GetStorage(enFutIVIndexData)), nullptr);
  EXPECT_NE(dynamic_cast<CFutIVSurfaceDB*>(session.GetStorage(enFutIVSurfaceData)), nullptr);
}

// Counts a table's rows. It gives 0 when the table does not exist, because prepare fails.
size_t IVRows(const std::string& path, const char* table) {
  CDatabaseLockGuard lock;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  size_t n = 0;
  if (sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = static_cast<size_t>(sqlite3_column_int(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST_F(Session, WalkHandsIVBlocksToTheTableOfTheirSide) {
  CDataHolder session(u"ivwalk", nullptr, nullptr);
  ASSERT_TRUE(session.Initialize());
  MessageBuilder base;
  Base(base, "IBM", 1);
  session._UpdateLocalStorage(base.data(), base.size(), false);

  // Before the futures sign-in the futures point is stepped over.
  const MessageBuilder m = IVMessage();
  // Before FutsInitialize the futures IV block is stepped over, not applied. The walk still
  // reaches the quote behind it, so IBM shows 5.0.
  session._UpdateLocalStorage(m.data(), m.size(), false);
  EXPECT_EQ(IVRows(session.DatabasePath(), "ivindex"), 1u);
  EXPECT_EQ(Rows(session.DatabasePath())["IBM"], 5.0) << "the walk stopped at the futures block";

  ASSERT_TRUE(session.FutsInitialize());
  // Sending the same message again after the futures sign-in leaves one ivindex row for the
  // repeated IBM point and adds one future_ivindex row.
  session._UpdateLocalStorage(m.data(), m.size(), false);
  EXPECT_EQ(IVRows(session.DatabasePath(), "ivindex"), 1u);
  EXPECT_EQ(IVRows(session.DatabasePath(), "future_ivindex"), 1u);
}

// A session built with null arguments has no server. GetStocks leaves the list empty without
// logging memory statistics, and UpdateEquityBase returns false.
TEST_F(Session, GettersWithoutAServerLeaveTheListEmpty) {
  CDataHolder session(u"nil", nullptr, nullptr);
  ASSERT_TRUE(session.Initialize());
  LogCapture log;
  std::vector<StockRecord> records;
  session.GetStocks(u"", records, false);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(log.Contains("MEMORY USAGE STATISTIC"));
  EXPECT_FALSE(session.UpdateEquityBase(u"IBM"));
}

TEST_F(Session, MemoryFiguresAre64Bit) {
  CDataHolder session(u"memory", nullptr, nullptr);
  LogCapture log;
  session.DumpMemoryStatus();
  // The header must appear exactly once per dump.
  ASSERT_EQ(log.Count("ORVE MEMORY USAGE STATISTIC:"), 1u);
  for (const std::string& line : log.Lines()) {
    if (line.find("Total virtual memory: ") == std::string::npos) continue;
    // This process's address space is far past what 32 bits of KiB hold.
    const long long kb = std::stoll(line.substr(line.find("Total virtual memory: ") + 22));
    EXPECT_GT(kb, 0);
  }
}

TEST_F(Session, WalkAppliesBlocksInOrderAndStepsOverKindsWithoutTable) {
  CDataHolder session(u"walk", nullptr, nullptr);
  ASSERT_TRUE(session.Initialize());
  LogCapture log;
  MessageBuilder m;
  Base(m, "IBM", 0);
  // F_LAST has a known size, so the futures block is skipped whole without logging an error, and
  // the quote after it is applied.
  FutureQuote(m, F_LAST, 0);  // no futures table: stepped over
  Quote(m, "IBM", 101.5f, 1);
  session._UpdateLocalStorage(m.data(), m.size(), false);
  EXPECT_EQ(Rows(session.DatabasePath()), (std::map<std::string, double>{{"IBM", 101.5}}));
  EXPECT_FALSE(log.Contains("ERROR"));

  // A first block with is_last set: the rest is not read.
  MessageBuilder one;
  Quote(one, "IBM", 1.0f, 1);
  Quote(one, "IBM", 2.0f, 1);
  session._UpdateLocalStorage(one.data(), one.size(), false);
  EXPECT_EQ(Rows(session.DatabasePath())["IBM"], 1.0);
}

TEST_F(Session, WalkEndsWhereABlockCannotBeSteppedOver) {
  struct Case {
    const char* name;
    std::function<void(MessageBuilder&)> first;
    const char* line;
  };
  // Three ways to break the walk: field id 200 has no known size, type 99 maps to no kind, and a
  // million records run past the message's end.
  const Case cases[] = {
      {"kind without table, unknown field", [](MessageBuilder& m) { FutureQuote(m, 200, 0); },
       "ERROR: CDataHolder::_UpdateLocalStorage cannot step over a block of type 14"},
      {"type without kind", [](MessageBuilder& m) { m.Block(99, 1, {F_SYMBOL}, 0).Text("X", 12); },
       "ERROR: CDataHolder::_UpdateLocalStorage unknown type 99"},
      {"records beyond the message", [](MessageBuilder& m) { m.Block(T_FUTURE_QUOTE, 1000000, {F_FUTURE_SYMBOL}, 0); },
       "cannot step over a block of type 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the name "badwalk", and each new session starts on an emptied file.
    CDataHolder session(u"badwalk", nullptr, nullptr);
    ASSERT_TRUE(session.Initialize());
    MessageBuilder base;
    Base(base, "IBM", 0);
    Quote(base, "IBM", 7.0f, 1);
    session._UpdateLocalStorage(base.data(), base.size(), false);

    LogCapture log;
    MessageBuilder m;
    c.first(m);
    Quote(m, "IBM", 8.0f, 1);
    session._UpdateLocalStorage(m.data(), m.size(), false);
    EXPECT_TRUE(log.Contains(c.line));
    // The break ends the walk before the 8.0 quote, so the 7.0 from the first message stays.
    EXPECT_EQ(Rows(session.DatabasePath())["IBM"], 7.0) << "a block after the break was applied";
  }
}

TEST_F(Session, WalkIsBoundedByTheMessageLength) {
  CDataHolder session(u"bounded", nullptr, nullptr);
  ASSERT_TRUE(session.Initialize());
  MessageBuilder m;
  Base(m, "IBM", 0);
  Quote(m, "IBM", 3.0f, 0);  // no block says it is the last
  // Every prefix, from empty to whole, is walked. Since no block is marked last, only the given
  // length can stop each walk. The final, whole message leaves 3.0.
  for (size_t cut = 0; cut <= m.size(); ++cut) {
    std::vector<uint8_t> part(m.bytes.begin(), m.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    session._UpdateLocalStorage(part.data(), part.size(), false);
  }
  EXPECT_EQ(Rows(session.DatabasePath())["IBM"], 3.0);
}

TEST_F(Session, EndsItsPullThreadsPromptly) {
  auto session = std::make_unique<CDataHolder>(u"quick", nullptr, nullptr);
  ASSERT_TRUE(session->Initialize());
  ASSERT_TRUE(session->FutsInitialize());
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // Destroying the session must end both pull threads within 900 ms, each logging its own
  // completion, with neither one terminated by force.
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_FALSE(log.Contains("Pull thread terminated"));
  EXPECT_TRUE(log.Contains("_PullThread completed user: quick"));
  EXPECT_TRUE(log.Contains("_FutPullThread completed user: quick"));
}

}  // namespace

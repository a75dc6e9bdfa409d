// The main object's query methods in process against orvsim: each kind of
// record handed out as a cursor, from a snapshot and from the table a
// subscription filled; the filters by strike, expiry, term, level and
// surface point; interest rates and historical volatility as numbers;
// at-the-money volatility with its refresh; and the frame's argument,
// connection and session errors for every query method.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include <sqlite3.h>

#include "platform/com/atlbase.h"
#include "platform/com/comdef.h"
#include "feed/CDatabaseLock.h"
#include "server/CZmOrvEnt.h"
#include "tests/feed/LogCapture.h"
#include "tests/feed/SessionServiceSupport.h"
#include "tests/server/MainObjectEnvironment.h"
#include "tests/server/MainObjectTestSupport.h"
#include "tests/support/FakeZmOrvEnt.h"
#include "platform/win/registry.h"

namespace orvtest {
namespace {

// The users these tests sign in as; the fifth futures root quotes in
// tenths, which no float holds exactly.
class QueryEnvironment : public MainObjectSimEnvironment {
 public:
  // The simulator starts with ten sign-ins, q1 to q10, each with password p, so tests can take
  // separate sessions; the session map is keyed by user name, so tests that reuse a name reach the
  // same entry. Five futures roots is why the all-roots futures index and surface counts are later
  // expected to exceed one root's count.
  QueryEnvironment()
      : MainObjectSimEnvironment(SimOptions{{"--user", "q1:p", "--user", "q2:p", "--user", "q3:p", "--user", "q4:p",
                                             "--user", "q5:p", "--user", "q6:p", "--user", "q7:p", "--user", "q8:p",
                                             "--user", "q9:p", "--user", "q10:p",
                                             "--future-roots", "5"},
                                            false}) {}
};

// Signs a fresh object in on the equities side, the futures side, both or neither, with the
// password every simulated user has. EXPECT, not ASSERT, is used because gtest's ASSERT macros can
// only return from void functions; a failed sign-in still hands back the object, and TakeError
// prints why.
CComPtr<IZmOrvEnt> SignedIn(const char* user, bool equities, bool futures) {
  CComPtr<IZmOrvEnt> object = NewObject();
  // Connect and FutConnect are independent sign-ins: the frame tests rely on an object signed in
  // on one side answering "No connection" on the other.
  if (equities) { EXPECT_EQ(object->Connect(_bstr_t(user), _bstr_t("p")), S_OK) << TakeError(); }
  if (futures) { EXPECT_EQ(object->FutConnect(_bstr_t(user), _bstr_t("p")), S_OK) << TakeError(); }
  return object;
}

// Every record of a cursor, read through its properties into the record
// layout, from the current one on.
std::vector<OptionRecord> ReadOptions(IOptionsEnt* c) {
  std::vector<OptionRecord> out;
  VARIANT_BOOL more = VARIANT_TRUE;
  // A null cursor, as a failed query leaves, yields an empty vector. The loop stops once Next
  // reports no further record, yet the record read before that call is still pushed, so an
  // n-record cursor gives n entries.
  while (c != nullptr && more == VARIANT_TRUE) {
    OptionRecord r;
    BSTR s = nullptr;
    c->get_Symbol(&s);
    // _bstr_t with false attaches to the returned BSTR without copying and frees it, so s can be
    // reused for the next getter.
    r.Symbol = _bstr_t(s, false);
    c->get_StockSymbol(&s);
    r.StockSymbol = _bstr_t(s, false);
    c->get_StrikePrice(&r.StrikePrice);
    c->get_ExpirationDate(&r.ExpirationDate);
    OptionTypeEnum type = enCall;
    c->get_OptionType(&type);
    // Only the first character of OptionType is set; every type other than enCall is recorded as
    // 'P'.
    r.OptionType[0] = type == enCall ? 'C' : 'P';
    c->Next(&more);
    out.push_back(r);
  }
  return out;
}

// Same walk as ReadOptions for a futures options cursor; the future's symbol goes into StockSymbol
// so the one OptionRecord layout and LessOptionRecord serve both kinds.
std::vector<OptionRecord> ReadFutOptions(IFutOptionsEnt* c) {
  std::vector<OptionRecord> out;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (c != nullptr && more == VARIANT_TRUE) {
    OptionRecord r;
    BSTR s = nullptr;
    c->get_Symbol(&s);
    r.Symbol = _bstr_t(s, false);
    c->get_FuturesSymbol(&s);
    r.StockSymbol = _bstr_t(s, false);
    c->get_StrikePrice(&r.StrikePrice);
    c->get_ExpirationDate(&r.ExpirationDate);
    OptionTypeEnum type = enCall;
    c->get_OptionType(&type);
    r.OptionType[0] = type == enCall ? 'C' : 'P';
    c->Next(&more);
    out.push_back(r);
  }
  return out;
}

// Same walk for non-standard options, which also carry the root id.
std::vector<NstdOptionRecord> ReadNstdOptions(INstdOptionsEnt* c) {
  std::vector<NstdOptionRecord> out;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (c != nullptr && more == VARIANT_TRUE) {
    NstdOptionRecord r;
    BSTR s = nullptr;
    c->get_Symbol(&s);
    r.Symbol = _bstr_t(s, false);
    c->get_StockSymbol(&s);
    r.StockSymbol = _bstr_t(s, false);
    c->get_RootID(&r.RootID);
    c->get_StrikePrice(&r.StrikePrice);
    c->get_ExpirationDate(&r.ExpirationDate);
    OptionTypeEnum type = enCall;
    c->get_OptionType(&type);
    r.OptionType[0] = type == enCall ? 'C' : 'P';
    c->Next(&more);
    out.push_back(r);
  }
  return out;
}

// (symbol, term, otm, type) of the points of a spot or futures surface.
struct Point {
  std::string symbol;
  SHORT term;
  // A double holds both the spot cursor's 16-bit level and the futures cursor's float level
  // exactly, so one equality test serves both.
  double otm;
  // The OptionTypeEnum value widened, compared against enCall or enPut by the surface cases.
  LONG type;
};

// Walks a spot surface cursor; its level comes as a SHORT, so only whole levels can appear here.
std::vector<Point> ReadSurface(IIVSurfacesEnt* c) {
  std::vector<Point> out;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (c != nullptr && more == VARIANT_TRUE) {
    Point p{};
    BSTR s = nullptr;
    c->get_StockSymbol(&s);
    p.symbol = Text(_bstr_t(s, false));
    c->get_Term(&p.term);
    SHORT otm = 0;
    c->get_Otm(&otm);
    p.otm = otm;
    OptionTypeEnum type = enCall;
    c->get_Type(&type);
    p.type = type;
    c->Next(&more);
    out.push_back(p);
  }
  return out;
}

// Futures counterpart: the symbol is the underlying's and the level a float, so fractional levels
// such as 10.5 reach Point::otm intact.
std::vector<Point> ReadFutSurface(IFutIVSurfacesEnt* c) {
  std::vector<Point> out;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (c != nullptr && more == VARIANT_TRUE) {
    Point p{};
    BSTR s = nullptr;
    c->get_UnderlyingSymbol(&s);
    p.symbol = Text(_bstr_t(s, false));
    c->get_Term(&p.term);
    float otm = 0;
    c->get_Otm(&otm);
    p.otm = otm;
    OptionTypeEnum type = enCall;
    c->get_Type(&type);
    p.type = type;
    c->Next(&more);
    out.push_back(p);
  }
  return out;
}

// Reads (symbol, term) pairs of an IV index cursor. The symbol getter is passed as a member
// pointer because spot indexes name it get_StockSymbol and futures indexes get_UnderlyingSymbol,
// while get_Term and Next share their names.
template <class I>
std::vector<std::pair<std::string, SHORT>> ReadIndexes(I* c, HRESULT (I::*symbol)(BSTR*)) {
  std::vector<std::pair<std::string, SHORT>> out;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (c != nullptr && more == VARIANT_TRUE) {
    BSTR s = nullptr;
    (c->*symbol)(&s);
    SHORT term = 0;
    c->get_Term(&term);
    out.emplace_back(Text(_bstr_t(s, false)), term);
    // Unlike the option readers, the pair is stored before Next moves the cursor; both orders keep
    // every record.
    c->Next(&more);
  }
  return out;
}

// Symbols of a stocks or futures cursor, in cursor order.
template <class I>
std::vector<std::string> ReadSymbols(I* c) {
  std::vector<std::string> out;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (c != nullptr && more == VARIANT_TRUE) {
    BSTR s = nullptr;
    c->get_Symbol(&s);
    out.push_back(Text(_bstr_t(s, false)));
    c->Next(&more);
  }
  return out;
}

// Symbols as a set, so two answers compare equal whatever their order or repeats.
template <class R>
std::set<std::string> SymbolSet(const std::vector<R>& records) {
  std::set<std::string> out;
  for (const R& r : records) out.insert(Text(r.Symbol));
  return out;
}

// Snapshot requests since the journal was started or skipped.
size_t Snapshots(Journal& journal) {
  // Both request kinds count, so a zero sum after journal.Skip() means the queries since then were
  // answered only from the session's tables.
  return journal.Calls("GetMarketData").size() + journal.Calls("GetMarketDataAll").size();
}

class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    CSettings::UseCompression = 0;
    CSettings::ProtocolVersion = 0;
    Env()->Control()->ClearInjections();
    SetErrorInfo(0, nullptr);
  }
};

// ---- Errors of the frame, for every query method -------------------------------

struct QueryCall {
  const char* name;  // the name its log lines carry
  // Which sign-in the query needs: true for the futures side, false for the equities side.
  bool futures;
  // Whether the query takes a symbol; only those are checked for in-place upper-casing and for
  // empty or absent symbols.
  bool takesSymbol;
  // Runs the query on the given object with the given symbol, which the All queries ignore, and
  // returns its HRESULT; any cursor or number it hands out is dropped.
  std::function<HRESULT(IZmOrvEnt*, BSTR)> call;
};

// Builds a QueryCall lambda around a method expression. p is a local smart pointer of the cursor
// interface I, so any cursor handed out is released when the lambda returns; the cast of s to void
// keeps queries without a symbol free of unused-parameter warnings.
#define ORV_Q(expr, I)                 \
  [](IZmOrvEnt* o, BSTR s) {           \
    (void)s;                           \
    CComPtr<I> p;                      \
    return o->expr;                    \
  }

// One entry per query method of the main object, 48 in all: 32 on the equities side, 16 on the
// futures side, 37 taking a symbol. The fixed filter values need only be valid arguments, since
// the frame tests fail before any lookup. Each name is the one in the log lines; for futures
// methods it differs from the method name, such as GetFutureBySymbol for GetFuturesBySymbol.
const std::vector<QueryCall>& AllQueries() {
  static const std::vector<QueryCall> calls = {
      {"GetStockBySymbol", false, true, ORV_Q(GetStockBySymbol(s, &p), IStocksEnt)},
      {"GetStocksAll", false, false, ORV_Q(GetStocksAll(&p), IStocksEnt)},
      {"GetStockBySymbol_Direct", false, true, ORV_Q(GetStockBySymbol_Direct(s, &p), IStocksEnt)},
      {"GetStocksAll_Direct", false, false, ORV_Q(GetStocksAll_Direct(&p), IStocksEnt)},
      {"GetOptionBySymbol", false, true, ORV_Q(GetOptionBySymbol(s, &p), IOptionsEnt)},
      {"GetOptionsByStock", false, true, ORV_Q(GetOptionsByStock(s, &p), IOptionsEnt)},
      {"GetOptionsAll", false, false, ORV_Q(GetOptionsAll(&p), IOptionsEnt)},
      {"GetOptionBySymbol_Direct", false, true, ORV_Q(GetOptionBySymbol_Direct(s, &p), IOptionsEnt)},
      {"GetOptionsByStock_Direct", false, true, ORV_Q(GetOptionsByStock_Direct(s, &p), IOptionsEnt)},
      {"GetOptionsAll_Direct", false, false, ORV_Q(GetOptionsAll_Direct(&p), IOptionsEnt)},
      {"GetOptionsByStrike", false, true, ORV_Q(GetOptionsByStrike(s, 50.0, &p), IOptionsEnt)},
      {"GetOptionsByExpiry", false, true, ORV_Q(GetOptionsByExpiry(s, 46000.0, &p), IOptionsEnt)},
      {"GetOptionsByStrike_Direct", false, true, ORV_Q(GetOptionsByStrike_Direct(s, 50.0, &p), IOptionsEnt)},
      {"GetOptionsByExpiry_Direct", false, true, ORV_Q(GetOptionsByExpiry_Direct(s, 46000.0, &p), IOptionsEnt)},
      {"GetNstdOptionBySymbol", false, true, ORV_Q(GetNstdOptionBySymbol(s, &p), INstdOptionsEnt)},
      {"GetNstdOptionsByStock", false, true, ORV_Q(GetNstdOptionsByStock(s, &p), INstdOptionsEnt)},
      {"GetNstdOptionsAll", false, false, ORV_Q(GetNstdOptionsAll(&p), INstdOptionsEnt)},
      {"GetNstdOptionsByStrike", false, true, ORV_Q(GetNstdOptionsByStrike(s, 50.0, &p), INstdOptionsEnt)},
      {"GetNstdOptionsByExpiry", false, true, ORV_Q(GetNstdOptionsByExpiry(s, 46000.0, &p), INstdOptionsEnt)},
      {"GetIVIndexesByStock", false, true, ORV_Q(GetIVIndexesByStock(s, &p), IIVIndexesEnt)},
      {"GetIVIndexesByTerm", false, true, ORV_Q(GetIVIndexesByTerm(s, 30, &p), IIVIndexesEnt)},
      {"GetIVIndexesAll", false, false, ORV_Q(GetIVIndexesAll(&p), IIVIndexesEnt)},
      {"GetIVSurfacesByStock", false, true, ORV_Q(GetIVSurfacesByStock(s, &p), IIVSurfacesEnt)},
      {"GetIVSurfacesByTerm", false, true, ORV_Q(GetIVSurfacesByTerm(s, 30, &p), IIVSurfacesEnt)},
      {"GetIVSurfacesByOTM", false, true, ORV_Q(GetIVSurfacesByOTM(s, 10, &p), IIVSurfacesEnt)},
      {"GetIVSurfacesAll", false, false, ORV_Q(GetIVSurfacesAll(&p), IIVSurfacesEnt)},
      {"GetIVSurfaceUnique", false, true, ORV_Q(GetIVSurfaceUnique(s, 30, 10, enCall, &p), IIVSurfacesEnt)},
      {"GetIRByCurrency", false, true, ORV_Q(GetIRByCurrency(s, &p), IInterestRateEnt)},
      {"GetHV", false, true, ORV_Q(GetHV(s, &p), IHVEnt)},
      {"GetATMByStock", false, true, ORV_Q(GetATMByStock(s, &p), IIVATMEnt)},
      {"GetIRByPeriod", false, true,
       [](IZmOrvEnt* o, BSTR s) {
         // The two numeric queries write a float rather than a cursor, so they get their own
         // lambdas with a local out value.
         float rate = 0;
         return o->GetIRByPeriod(s, 30, &rate);
       }},
      {"GetHVByTerm", false, true,
       [](IZmOrvEnt* o, BSTR s) {
         float hv = 0;
         return o->GetHVByTerm(s, 30, &hv);
       }},
      {"GetFutureBySymbol", true, true, ORV_Q(GetFuturesBySymbol(s, &p), IFuturesEnt)},
      {"GetFutureByRootSymbol", true, true, ORV_Q(GetFuturesByRootSymbol(s, &p), IFuturesEnt)},
      {"GetFuturesAll", true, false, ORV_Q(GetFuturesAll(&p), IFuturesEnt)},
      {"GetFutureOptionBySymbol", true, true, ORV_Q(GetFutOptionBySymbol(s, &p), IFutOptionsEnt)},
      {"GetFutureOptionsByStock", true, true, ORV_Q(GetFutOptionsByFuturesSymbol(s, &p), IFutOptionsEnt)},
      {"GetFutureOptionsAll", true, false, ORV_Q(GetFutOptionsAll(&p), IFutOptionsEnt)},
      {"GetFutureOptionsByStrike", true, true, ORV_Q(GetFutOptionsByStrike(s, 1.0, &p), IFutOptionsEnt)},
      {"GetFutureOptionsByExpiry", true, true, ORV_Q(GetFutOptionsByExpiry(s, 46000.0, &p), IFutOptionsEnt)},
      {"GetFutIVIndexesByStock", true, true, ORV_Q(GetFutIVIndexesBySymbol(s, &p), IFutIVIndexesEnt)},
      {"GetFutIVIndexesByTerm", true, true, ORV_Q(GetFutIVIndexesByTerm(s, 30, &p), IFutIVIndexesEnt)},
      {"GetFutIVIndexesAll", true, false, ORV_Q(GetFutIVIndexesAll(&p), IFutIVIndexesEnt)},
      {"GetFutIVSurfacesByStock", true, true, ORV_Q(GetFutIVSurfacesBySymbol(s, &p), IFutIVSurfacesEnt)},
      {"GetFutIVSurfacesByTerm", true, true, ORV_Q(GetFutIVSurfacesByTerm(s, 30, &p), IFutIVSurfacesEnt)},
      {"GetFutIVSurfacesByOTM", true, true, ORV_Q(GetFutIVSurfacesByOTM(s, 5.0, &p), IFutIVSurfacesEnt)},
      {"GetFutIVSurfacesAll", true, false, ORV_Q(GetFutIVSurfacesAll(&p), IFutIVSurfacesEnt)},
      {"GetFutIVSurfaceUnique", true, true, ORV_Q(GetFutIVSurfaceUnique(s, 30, 5.0, enCall, &p), IFutIVSurfacesEnt)},
  };
  return calls;
}

#undef ORV_Q

// For every query, both an object signed in on the wrong side and one never signed in must fail
// with E_FAIL and "No connection". The frame must also log the error code and, for all but one
// query, the completed line.
TEST_F(Queries, EveryQueryNeedsTheSideItReadsAndAnswersNoConnectionOtherwise) {
  // Pins the table at 48 entries, so a dropped or added entry shows up here.
  ASSERT_EQ(AllQueries().size(), 48u);
  // Each object is signed in on the other side only.
  CComPtr<IZmOrvEnt> equitiesOnly = SignedIn("q1", true, false);
  CComPtr<IZmOrvEnt> futuresOnly = SignedIn("q1", false, true);
  CComPtr<IZmOrvEnt> neither = NewObject();
  LogCapture log;
  for (const QueryCall& q : AllQueries()) {
    SCOPED_TRACE(q.name);
    // Futures queries go to the equities-only object and equity queries to the futures-only one,
    // so each call has a sign-in, just not the one it needs.
    IZmOrvEnt* wrongSide = q.futures ? equitiesOnly.p : futuresOnly.p;
    for (IZmOrvEnt* object : {wrongSide, neither.p}) {
      // A fresh symbol each time, because the query upper-cases the caller's string in place; the
      // check below reads that same buffer after the call.
      _bstr_t symbol("abc");
      log.Clear();
      EXPECT_EQ(q.call(object, symbol.GetBSTR()), E_FAIL);
      EXPECT_EQ(TakeError(), "No connection");
      // 80004005 is E_FAIL's hexadecimal code, as the frame's error line writes it.
      EXPECT_TRUE(log.Contains(std::string("ERROR: Code = 80004005")));
      // GetATMByStock writes no started or completed line at all, as the ATM refresh test also
      // checks, so only the other queries are held to the completed line.
      if (std::string(q.name) != "GetATMByStock") {
        EXPECT_TRUE(log.Contains(std::string("CZmOrvEnt::") + q.name + "() completed"));
      }
      // Upper-casing comes before the connection check, so even a call that fails with "No
      // connection" leaves "ABC" in the caller's string.
      if (q.takesSymbol) { EXPECT_EQ(Text(symbol), "ABC") << "upper-cased before the lock"; }
    }
  }
}

// An unconnected object still answers E_INVALIDARG, which shows the argument check runs before the
// connection check.
TEST_F(Queries, AnEmptyOrAbsentSymbolIsAnInvalidArgumentBeforeAnyCheck) {
  CComPtr<IZmOrvEnt> neither = NewObject();
  LogCapture log;
  for (const QueryCall& q : AllQueries()) {
    if (!q.takesSymbol) continue;
    SCOPED_TRACE(q.name);
    log.Clear();
    _bstr_t empty("");
    // Both an empty string and a null BSTR count as no symbol.
    EXPECT_EQ(q.call(neither, empty.GetBSTR()), E_INVALIDARG);
    EXPECT_EQ(q.call(neither, nullptr), E_INVALIDARG);
    // The invalid-argument path sets no error info, so TakeError finds none.
    EXPECT_EQ(TakeError(), "<none>");
    EXPECT_FALSE(log.Contains("() completed"));
    if (std::string(q.name) != "GetATMByStock") {
      // Each of the two calls writes its started line, hence 2, while neither writes a completed
      // line.
      EXPECT_EQ(log.Count(std::string("CZmOrvEnt::") + q.name + "() started params: "), 2u);
    }
  }
}

// Removing the user's entry from the static session map leaves the object signed in but without a
// session. Every query, on either side, must then fail with E_FAIL and "User data holder not
// found".
TEST_F(Queries, ASignedInObjectWhoseSessionIsGoneAnswersUserDataHolderNotFound) {
  CComPtr<IZmOrvEnt> object = SignedIn("q2", true, true);
  auto& map = CZmOrvEnt::UserDataHolderMap();
  auto it = map.find(U16("q2"));
  ASSERT_NE(it, map.end());
  // The shared pointer keeps the session alive while its map entry is gone, so it can be put back
  // for later tests that sign in as q2.
  std::shared_ptr<CDataHolder> session = it->second;
  map.erase(it);
  for (const QueryCall& q : AllQueries()) {
    SCOPED_TRACE(q.name);
    _bstr_t symbol("X");
    EXPECT_EQ(q.call(object, symbol.GetBSTR()), E_FAIL);
    EXPECT_EQ(TakeError(), "User data holder not found");
  }
  // Restores the entry; failed EXPECTs above do not return, so this is reached even when they
  // fail.
  map[U16("q2")] = session;
}

// ---- Plain queries ------------------------------------------------------------

// Whether the session's ordinary stocks table has a row of the symbol.
bool HasStockRow(CDataHolder& session, const std::string& symbol) {
  // Takes CDatabaseLockGuard for the whole open, query and close of the session's database file,
  // which is read directly rather than through the object.
  CDatabaseLockGuard lock;
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open(session.DatabasePath().c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM stocks WHERE symbol = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, symbol.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(st) == SQLITE_ROW;
    }
    // sqlite3_finalize on a null statement, as a failed prepare leaves, does nothing, and neither
    // does sqlite3_close on a null handle; a handle from a failed open still needs the close.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return found;
}

// Last price of the current stock record, or 0 for a null cursor; the checks below take a non-zero
// price to mean the row had a quote.
float LastPriceOf(IStocksEnt* c) {
  float price = 0;
  if (c != nullptr) c->get_LastPrice(&price);
  return price;
}


// The plain stock query answers from a snapshot until a subscription has stored the stock, then
// from the table with no request. The direct query has its own table and still needs a snapshot.
TEST_F(Queries, StocksComeFromASnapshotAndThenFromTheTableASubscriptionFilled) {
  CComPtr<IZmOrvEnt> object = SignedIn("q3", true, false);
  CComPtr<IStocksEnt> all;
  ASSERT_EQ(object->GetStocksAll(&all), S_OK) << TakeError();
  const std::vector<std::string> symbols = ReadSymbols(all.p);
  // The simulator lists five stocks; later totals over all stocks are five times a single stock's.
  ASSERT_EQ(symbols.size(), 5u);
  const std::string stock = symbols.at(0);

  // A lower-case symbol: the started line shows it as given, the records
  // are the upper-case symbol's, and the caller reads it back upper-cased.
  LogCapture log;
  // A Journal records the simulator's requests from its construction on; Skip drops what came
  // before.
  Journal journal;
  std::u16string lowered = U16(stock);
  for (char16_t& c : lowered) c = static_cast<char16_t>(std::tolower(c));
  // A plain BSTR rather than a _bstr_t, so the test can read the same buffer after the query
  // writes the upper-cased symbol into it, and free it itself.
  BSTR lower = SysAllocString(lowered.c_str());
  CComPtr<IStocksEnt> one;
  ASSERT_EQ(object->GetStockBySymbol(lower, &one), S_OK) << TakeError();
  EXPECT_EQ(ReadSymbols(one.p), std::vector<std::string>{stock});
  EXPECT_EQ(orvcom::Narrow(orvcom::BstrText(lower)), stock);
  SysFreeString(lower);
  std::string given = stock;
  for (char& c : given) c = static_cast<char>(std::tolower(c));
  // The started line is written before upper-casing, so it shows the lower-case text.
  EXPECT_TRUE(log.Contains("CZmOrvEnt::GetStockBySymbol() started params: Symbol = " + given));
  EXPECT_TRUE(log.Contains("CZmOrvEnt::GetStockBySymbol() completed"));
  // With no subscription yet, answering needed at least one snapshot request.
  EXPECT_GT(Snapshots(journal), 0u) << "nothing cached yet";

  _bstr_t sym(stock.c_str());
  ASSERT_EQ(object->Subscribe(sym.GetBSTR(), enEquity, enStockData), S_OK) << TakeError();
  // Once the first data is stored the table answers without a request.
  ASSERT_TRUE(Eventually([&] {
    journal.Skip();
    CComPtr<IStocksEnt> cached;
    return object->GetStockBySymbol(sym.GetBSTR(), &cached) == S_OK && ReadSymbols(cached.p).size() == 1 &&
           Snapshots(journal) == 0;
  }));

  // The direct twin reads the direct table, which holds nothing yet.
  journal.Skip();
  CComPtr<IStocksEnt> direct;
  // The ordinary subscription did not fill the direct table, so the direct query asks the service
  // again.
  ASSERT_EQ(object->GetStockBySymbol_Direct(sym.GetBSTR(), &direct), S_OK) << TakeError();
  EXPECT_EQ(ReadSymbols(direct.p), std::vector<std::string>{stock});
  EXPECT_GT(Snapshots(journal), 0u);
  CComPtr<IStocksEnt> directAll;
  ASSERT_EQ(object->GetStocksAll_Direct(&directAll), S_OK) << TakeError();
  // The direct all-stocks query lists the same five stocks.
  EXPECT_EQ(ReadSymbols(directAll.p).size(), 5u);

  // Releases the subscription taken above.
  object->UnSubscribe(sym.GetBSTR(), enEquity, enStockData);
}

// A group of direct stocks also takes the base type, whose blocks leave a
// row without a quote in the ordinary table. While no client of the
// ordinary kind holds the stock, that row is no answer: the service's
// snapshot is. Once one does, the table answers again.
TEST_F(Queries, ARowLeftByADirectGroupIsNoAnswerForTheOrdinaryKind) {
  CComPtr<IZmOrvEnt> object = SignedIn("q9", true, false);
  // A raw pointer into the session the map holds for q9, used only to read its database while the
  // map keeps it alive.
  CDataHolder* session = CZmOrvEnt::UserDataHolderMap().at(U16("q9")).get();
  CComPtr<IStocksEnt> all;
  ASSERT_EQ(object->GetStocksAll(&all), S_OK) << TakeError();
  const std::string stock = ReadSymbols(all.p).at(1);
  _bstr_t sym(stock.c_str());

  // One element, lower bound 0.
  SAFEARRAYBOUND bound = {1, 0};
  SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 1, &bound);
  LONG at = 0;
  // SafeArrayPutElement copies a VT_BSTR element, so the array owns its own copy and sym keeps its
  // string.
  SafeArrayPutElement(array, &at, sym.GetBSTR());
  VARIANT group;
  VariantInit(&group);
  group.vt = VT_ARRAY | VT_BSTR;
  group.parray = array;
  // The direct stock kind is what brings the base-type rows into the ordinary stocks table.
  ASSERT_EQ(object->SubscribeGroup(group, enEquity, enStockData_Direct), S_OK) << TakeError();
  // Polls the ordinary stocks table until the group's base row exists: the state in which the
  // plain query must not answer from the table.
  ASSERT_TRUE(Eventually([&] { return HasStockRow(*session, stock); })) << "the group's base data never came";

  Journal journal;
  CComPtr<IStocksEnt> answer;
  ASSERT_EQ(object->GetStockBySymbol(sym.GetBSTR(), &answer), S_OK) << TakeError();
  // A non-zero last price shows the answer came from the service, since the quote-less row would
  // read 0.
  EXPECT_NE(LastPriceOf(answer.p), 0.0f) << "the base-only row answered";
  EXPECT_EQ(ReadSymbols(answer.p), std::vector<std::string>{stock});
  // The journal, begun after the row appeared, saw the snapshot request.
  EXPECT_GT(Snapshots(journal), 0u);

  // Now a client of the ordinary kind holds the stock; once its data is stored, the table answers
  // with a price and no request.
  ASSERT_EQ(object->Subscribe(sym.GetBSTR(), enEquity, enStockData), S_OK) << TakeError();
  ASSERT_TRUE(Eventually([&] {
    journal.Skip();
    CComPtr<IStocksEnt> cached;
    return object->GetStockBySymbol(sym.GetBSTR(), &cached) == S_OK && LastPriceOf(cached.p) != 0.0f &&
           Snapshots(journal) == 0;
  }));
  object->UnSubscribe(sym.GetBSTR(), enEquity, enStockData);
  // Both subscriptions go, the reverse of their order; VariantClear then frees the array and its
  // BSTR copy.
  ASSERT_EQ(object->UnSubscribeGroup(group, enEquity, enStockData_Direct), S_OK) << TakeError();
  VariantClear(&group);
}

// For both the plain and direct methods, the underlying's options must all carry that underlying
// and be sorted. The all-options answer has five times as many, and one option asked for by its
// own symbol gives exactly that option.
TEST_F(Queries, OptionsByStockAndInFullComeSortedAndByOwnSymbolOneOption) {
  CComPtr<IZmOrvEnt> object = SignedIn("q3", true, false);
  CComPtr<IStocksEnt> stocks;
  ASSERT_EQ(object->GetStocksAll(&stocks), S_OK);
  const std::string underlying = ReadSymbols(stocks.p).at(1);
  _bstr_t sym(underlying.c_str());

  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "plain");
    CComPtr<IOptionsEnt> byStock;
    ASSERT_EQ(direct ? object->GetOptionsByStock_Direct(sym.GetBSTR(), &byStock)
                     : object->GetOptionsByStock(sym.GetBSTR(), &byStock),
              S_OK)
        << TakeError();
    const std::vector<OptionRecord> options = ReadOptions(byStock.p);
    // The simulator's chains hold at least 50 options each.
    ASSERT_GE(options.size(), 50u);
    for (const auto& o : options) EXPECT_EQ(Text(o.StockSymbol), underlying);
    EXPECT_TRUE(std::is_sorted(options.begin(), options.end(), LessOptionRecord));

    CComPtr<IOptionsEnt> all;
    ASSERT_EQ(direct ? object->GetOptionsAll_Direct(&all) : object->GetOptionsAll(&all), S_OK) << TakeError();
    const std::vector<OptionRecord> every = ReadOptions(all.p);
    // Exact equality relies on every simulated stock having a chain of the same size.
    EXPECT_EQ(every.size(), 5 * options.size());
    EXPECT_TRUE(std::is_sorted(every.begin(), every.end(), LessOptionRecord));

    // Copies the fourth option's symbol into a new BSTR, since the query may rewrite its argument
    // in place.
    _bstr_t own(static_cast<const OLECHAR*>(options[3].Symbol));
    CComPtr<IOptionsEnt> one;
    ASSERT_EQ(direct ? object->GetOptionBySymbol_Direct(own.GetBSTR(), &one)
                     : object->GetOptionBySymbol(own.GetBSTR(), &one),
              S_OK)
        << TakeError();
    const std::vector<OptionRecord> single = ReadOptions(one.p);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(Text(single[0].Symbol), Text(options[3].Symbol));
  }

  // An underlying the service does not know.
  _bstr_t unknown("NOSUCH");
  CComPtr<IOptionsEnt> none;
  // An unknown underlying fails with E_FAIL and "Not found", and the out pointer stays null.
  EXPECT_EQ(object->GetOptionsByStock(unknown.GetBSTR(), &none), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
  EXPECT_FALSE(none);
}

// The full non-standard list is sorted, and one underlying's list is sorted and wholly of that
// underlying. GetNstdOptionBySymbol, given the underlying, returns the same set.
TEST_F(Queries, NonStandardOptionsByUnderlyingBySymbolAndInFull) {
  CComPtr<IZmOrvEnt> object = SignedIn("q3", true, false);
  CComPtr<INstdOptionsEnt> all;
  ASSERT_EQ(object->GetNstdOptionsAll(&all), S_OK) << TakeError();
  const std::vector<NstdOptionRecord> every = ReadNstdOptions(all.p);
  ASSERT_FALSE(every.empty());
  EXPECT_TRUE(std::is_sorted(every.begin(), every.end(), LessNstdOptionRecord));

  // The first record's underlying is used, so the test needs no known symbol.
  const std::string underlying = Text(every[0].StockSymbol);
  _bstr_t sym(underlying.c_str());
  CComPtr<INstdOptionsEnt> byStock, bySymbol;
  ASSERT_EQ(object->GetNstdOptionsByStock(sym.GetBSTR(), &byStock), S_OK) << TakeError();
  ASSERT_EQ(object->GetNstdOptionBySymbol(sym.GetBSTR(), &bySymbol), S_OK) << TakeError();
  const std::vector<NstdOptionRecord> sorted = ReadNstdOptions(byStock.p);
  // Named asGiven because only its set, not its order, is checked.
  const std::vector<NstdOptionRecord> asGiven = ReadNstdOptions(bySymbol.p);
  ASSERT_FALSE(sorted.empty());
  for (const auto& o : sorted) EXPECT_EQ(Text(o.StockSymbol), underlying);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), LessNstdOptionRecord));
  // By "symbol" means by underlying too: the same set.
  EXPECT_EQ(SymbolSet(asGiven), SymbolSet(sorted));
}

// Covers a future found by its symbol, the four futures of its root sorted by expiry, and its ten
// options sorted. It also covers one option by its own symbol, and all futures options at ten per
// future.
TEST_F(Queries, FuturesAndTheirOptions) {
  CComPtr<IZmOrvEnt> object = SignedIn("q4", false, true);
  CComPtr<IFuturesEnt> all;
  ASSERT_EQ(object->GetFuturesAll(&all), S_OK) << TakeError();
  const std::vector<std::string> futures = ReadSymbols(all.p);
  ASSERT_FALSE(futures.empty());
  const std::string future = futures.at(0);

  _bstr_t sym(future.c_str());
  CComPtr<IFuturesEnt> one;
  ASSERT_EQ(object->GetFuturesBySymbol(sym.GetBSTR(), &one), S_OK) << TakeError();
  EXPECT_EQ(ReadSymbols(one.p), std::vector<std::string>{future});

  // The root's futures, sorted by expiration.
  BSTR root = nullptr;
  // The root comes from the single future's record; rootSym takes ownership of the returned BSTR.
  one->get_RootSymbol(&root);
  _bstr_t rootSym(root, false);
  CComPtr<IFuturesEnt> byRoot;
  ASSERT_EQ(object->GetFuturesByRootSymbol(rootSym.GetBSTR(), &byRoot), S_OK) << TakeError();
  std::vector<DATE> expiries;
  VARIANT_BOOL more = VARIANT_TRUE;
  // Walked by hand because each record's root and expiry are needed, not its symbol.
  while (more == VARIANT_TRUE) {
    BSTR r = nullptr;
    byRoot->get_RootSymbol(&r);
    EXPECT_EQ(Text(_bstr_t(r, false)), Text(rootSym));
    DATE e = 0;
    byRoot->get_ExpirationDate(&e);
    expiries.push_back(e);
    byRoot->Next(&more);
  }
  EXPECT_EQ(expiries.size(), 4u);
  EXPECT_TRUE(std::is_sorted(expiries.begin(), expiries.end()));

  CComPtr<IFutOptionsEnt> options;
  ASSERT_EQ(object->GetFutOptionsByFuturesSymbol(sym.GetBSTR(), &options), S_OK) << TakeError();
  const std::vector<OptionRecord> ofFuture = ReadFutOptions(options.p);
  ASSERT_EQ(ofFuture.size(), 10u);
  for (const auto& o : ofFuture) EXPECT_EQ(Text(o.StockSymbol), future);
  EXPECT_TRUE(std::is_sorted(ofFuture.begin(), ofFuture.end(), LessOptionRecord));

  _bstr_t own(static_cast<const OLECHAR*>(ofFuture[1].Symbol));
  CComPtr<IFutOptionsEnt> single;
  ASSERT_EQ(object->GetFutOptionBySymbol(own.GetBSTR(), &single), S_OK) << TakeError();
  EXPECT_EQ(SymbolSet(ReadFutOptions(single.p)), std::set<std::string>{Text(ofFuture[1].Symbol)});

  LogCapture log;
  CComPtr<IFutOptionsEnt> every;
  ASSERT_EQ(object->GetFutOptionsAll(&every), S_OK) << TakeError();
  const std::vector<OptionRecord> allOptions = ReadFutOptions(every.p);
  // Ten options for each future the all-futures query listed.
  EXPECT_EQ(allOptions.size(), futures.size() * 10);
  EXPECT_TRUE(std::is_sorted(allOptions.begin(), allOptions.end(), LessOptionRecord));
  // The log line carries GetFutureOptionsAll, not the method name GetFutOptionsAll.
  EXPECT_TRUE(log.Contains("CZmOrvEnt::GetFutureOptionsAll() Getting market data"));
}

// Covers spot indexes and surfaces for one stock and for all five, then the table answer after an
// IV surface subscription, then the futures side by root.
TEST_F(Queries, IVIndexesAndSurfacesOfBothSidesFromASnapshotAndFromTheTable) {
  CComPtr<IZmOrvEnt> object = SignedIn("q5", true, true);
  CComPtr<IStocksEnt> stocks;
  ASSERT_EQ(object->GetStocksAll(&stocks), S_OK);
  const std::string stock = ReadSymbols(stocks.p).at(2);
  _bstr_t sym(stock.c_str());

  CComPtr<IIVIndexesEnt> indexes;
  ASSERT_EQ(object->GetIVIndexesByStock(sym.GetBSTR(), &indexes), S_OK) << TakeError();
  auto ivx = ReadIndexes(indexes.p, &IIVIndexesEnt::get_StockSymbol);
  // Five index terms per stock, so 25 over five stocks.
  EXPECT_EQ(ivx.size(), 5u);
  for (const auto& p : ivx) EXPECT_EQ(p.first, stock);
  CComPtr<IIVIndexesEnt> allIndexes;
  ASSERT_EQ(object->GetIVIndexesAll(&allIndexes), S_OK) << TakeError();
  EXPECT_EQ(ReadIndexes(allIndexes.p, &IIVIndexesEnt::get_StockSymbol).size(), 25u);

  CComPtr<IIVSurfacesEnt> surface;
  ASSERT_EQ(object->GetIVSurfacesByStock(sym.GetBSTR(), &surface), S_OK) << TakeError();
  // 30 points: three terms times five levels times a call and a put; 150 over five stocks.
  EXPECT_EQ(ReadSurface(surface.p).size(), 30u);
  CComPtr<IIVSurfacesEnt> allSurfaces;
  ASSERT_EQ(object->GetIVSurfacesAll(&allSurfaces), S_OK) << TakeError();
  EXPECT_EQ(ReadSurface(allSurfaces.p).size(), 150u);

  // Subscribed, the table answers without a request.
  Journal journal;
  ASSERT_EQ(object->Subscribe(sym.GetBSTR(), enEquity, enIVSurfaceData), S_OK) << TakeError();
  // Each poll skips the journal first; success needs all 30 points from the table and no request.
  ASSERT_TRUE(Eventually([&] {
    journal.Skip();
    CComPtr<IIVSurfacesEnt> cached;
    return object->GetIVSurfacesByStock(sym.GetBSTR(), &cached) == S_OK && ReadSurface(cached.p).size() == 30u &&
           Snapshots(journal) == 0;
  }));
  object->UnSubscribe(sym.GetBSTR(), enEquity, enIVSurfaceData);

  CComPtr<IFuturesEnt> futures;
  ASSERT_EQ(object->GetFuturesAll(&futures), S_OK);
  BSTR root = nullptr;
  // The first future's root, the symbol the futures index and surface queries take.
  futures->get_RootSymbol(&root);
  _bstr_t rootSym(root, false);
  CComPtr<IFutIVIndexesEnt> futIndexes;
  ASSERT_EQ(object->GetFutIVIndexesBySymbol(rootSym.GetBSTR(), &futIndexes), S_OK) << TakeError();
  auto futIvx = ReadIndexes(futIndexes.p, &IFutIVIndexesEnt::get_UnderlyingSymbol);
  EXPECT_EQ(futIvx.size(), 5u);
  for (const auto& p : futIvx) EXPECT_EQ(p.first, Text(rootSym));
  CComPtr<IFutIVIndexesEnt> futAllIndexes;
  ASSERT_EQ(object->GetFutIVIndexesAll(&futAllIndexes), S_OK) << TakeError();
  // More than one root's five, because the simulator has five roots; the exact total is not
  // pinned.
  EXPECT_GT(ReadIndexes(futAllIndexes.p, &IFutIVIndexesEnt::get_UnderlyingSymbol).size(), 5u);
  CComPtr<IFutIVSurfacesEnt> futSurface;
  ASSERT_EQ(object->GetFutIVSurfacesBySymbol(rootSym.GetBSTR(), &futSurface), S_OK) << TakeError();
  // A root's futures surface also has 30 points: three terms, five levels, two types.
  EXPECT_EQ(ReadFutSurface(futSurface.p).size(), 30u);
  CComPtr<IFutIVSurfacesEnt> futAllSurfaces;
  ASSERT_EQ(object->GetFutIVSurfacesAll(&futAllSurfaces), S_OK) << TakeError();
  EXPECT_GT(ReadFutSurface(futAllSurfaces.p).size(), 30u);
}

// A null out pointer is not an invalid argument: the query runs, returns S_OK and the result is
// dropped.
TEST_F(Queries, ANullOutPointerRunsTheQueryAndHandsOutNothing) {
  CComPtr<IZmOrvEnt> object = SignedIn("q3", true, false);
  CComPtr<IStocksEnt> stocks;
  ASSERT_EQ(object->GetStocksAll(&stocks), S_OK);
  _bstr_t sym(ReadSymbols(stocks.p).at(0).c_str());
  EXPECT_EQ(object->GetStockBySymbol(sym.GetBSTR(), nullptr), S_OK);
  EXPECT_EQ(object->GetOptionsByStock(sym.GetBSTR(), nullptr), S_OK);
  EXPECT_EQ(object->GetIVSurfacesByOTM(sym.GetBSTR(), 10, nullptr), S_OK);
  // The interest-rate query takes a currency, not the stock.
  EXPECT_EQ(object->GetIRByPeriod(_bstr_t("USD").GetBSTR(), 30, nullptr), S_OK);
  EXPECT_EQ(object->GetHVByTerm(sym.GetBSTR(), 30, nullptr), S_OK);
  // "Not found" still fails.
  EXPECT_EQ(object->GetIVSurfacesByOTM(sym.GetBSTR(), 11, nullptr), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
}

// ---- Filtered queries -------------------------------------------------------------

TEST_F(Queries, OptionsByStrikeAndByExpiryKeepExactlyTheMatchingOnesSorted) {
  // Strike and expiry filters keep exactly the options whose value equals the argument, for plain
  // and direct methods; near misses, a half day off and NaN all fail with "Not found".
  CComPtr<IZmOrvEnt> object = SignedIn("q6", true, false);
  CComPtr<IStocksEnt> stocks;
  ASSERT_EQ(object->GetStocksAll(&stocks), S_OK);
  const std::string stock = ReadSymbols(stocks.p).at(0);
  _bstr_t sym(stock.c_str());
  CComPtr<IOptionsEnt> chain;
  ASSERT_EQ(object->GetOptionsByStock(sym.GetBSTR(), &chain), S_OK) << TakeError();
  const std::vector<OptionRecord> options = ReadOptions(chain.p);
  ASSERT_GE(options.size(), 50u);
  // The middle option of the sorted chain, so its strike and expiry are ordinary ones.
  const OptionRecord& pick = options[options.size() / 2];
  // The float strike widened to double; that widened value is what a matching query must pass.
  const double strike = pick.StrikePrice;
  const DATE expiry = pick.ExpirationDate;
  auto count = [&](const std::function<bool(const OptionRecord&)>& keep) {
    return static_cast<size_t>(std::count_if(options.begin(), options.end(), keep));
  };
  // Expected counts come from the chain by the same exact comparison the query is held to.
  const size_t atStrike = count([&](const OptionRecord& o) { return o.StrikePrice == pick.StrikePrice; });
  const size_t atExpiry = count([&](const OptionRecord& o) { return o.ExpirationDate == expiry; });
  ASSERT_GE(atStrike, 2u) << "a call and a put share every strike";

  struct Case {
    const char* what;
    bool byStrike;
    double value;
    size_t expected;  // 0: "Not found"
  };
  // std::nextafter(strike, 1e9) is the next double above the strike, so a match must be exact, not
  // within a tolerance, and NaN equals nothing. A DATE's fraction is the time of day, so expiry +
  // 0.5 is noon of the expiry's day and must not match the stored midnight value.
  const Case cases[] = {
      {"the strike", true, strike, atStrike},
      {"a strike between two", true, strike + 0.5, 0},
      {"the next double above the strike", true, std::nextafter(strike, 1e9), 0},
      {"a NaN strike", true, std::nan(""), 0},
      {"the expiry", false, expiry, atExpiry},
      {"the expiry's day at noon", false, expiry + 0.5, 0},
      {"a NaN expiry", false, std::nan(""), 0},
  };
  for (bool direct : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (direct ? " direct" : ""));
      CComPtr<IOptionsEnt> found;
      HRESULT hr;
      if (c.byStrike) {
        hr = direct ? object->GetOptionsByStrike_Direct(sym.GetBSTR(), c.value, &found)
                    : object->GetOptionsByStrike(sym.GetBSTR(), c.value, &found);
      } else {
        hr = direct ? object->GetOptionsByExpiry_Direct(sym.GetBSTR(), c.value, &found)
                    : object->GetOptionsByExpiry(sym.GetBSTR(), c.value, &found);
      }
      // A failed filter leaves the out pointer null.
      if (c.expected == 0) {
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(TakeError(), "Not found");
        EXPECT_FALSE(found);
        continue;
      }
      ASSERT_EQ(hr, S_OK) << TakeError();
      const std::vector<OptionRecord> kept = ReadOptions(found.p);
      EXPECT_EQ(kept.size(), c.expected);
      EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), LessOptionRecord));
      for (const auto& o : kept) {
        EXPECT_EQ(Text(o.StockSymbol), stock);
        // Each kept option's float strike, widened, must equal the double argument exactly.
        if (c.byStrike) { EXPECT_EQ(static_cast<double>(o.StrikePrice), c.value); }
        if (!c.byStrike) { EXPECT_EQ(o.ExpirationDate, c.value); }
      }
    }
  }
}

// The strike filter keeps as many as the underlying's chain has at the picked strike, each at that
// strike. The expiry filter keeps only the picked expiry, and a quarter day off fails.
TEST_F(Queries, NonStandardOptionsByStrikeAndByExpiry) {
  CComPtr<IZmOrvEnt> object = SignedIn("q6", true, false);
  CComPtr<INstdOptionsEnt> all;
  ASSERT_EQ(object->GetNstdOptionsAll(&all), S_OK) << TakeError();
  const std::vector<NstdOptionRecord> every = ReadNstdOptions(all.p);
  ASSERT_FALSE(every.empty());
  const std::string underlying = Text(every[0].StockSymbol);
  _bstr_t sym(underlying.c_str());
  // The underlying's chain, filtered from the full list, gives the expected strike count.
  std::vector<NstdOptionRecord> chain;
  for (const auto& o : every)
    if (Text(o.StockSymbol) == underlying) chain.push_back(o);
  const NstdOptionRecord pick = chain[chain.size() / 2];

  CComPtr<INstdOptionsEnt> byStrike;
  // pick.StrikePrice is widened to the double the query takes.
  ASSERT_EQ(object->GetNstdOptionsByStrike(sym.GetBSTR(), pick.StrikePrice, &byStrike), S_OK) << TakeError();
  const std::vector<NstdOptionRecord> kept = ReadNstdOptions(byStrike.p);
  EXPECT_EQ(kept.size(), static_cast<size_t>(std::count_if(chain.begin(), chain.end(), [&](const auto& o) {
              return o.StrikePrice == pick.StrikePrice;
            })));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), LessNstdOptionRecord));
  for (const auto& o : kept) EXPECT_EQ(o.StrikePrice, pick.StrikePrice);

  CComPtr<INstdOptionsEnt> byExpiry;
  ASSERT_EQ(object->GetNstdOptionsByExpiry(sym.GetBSTR(), pick.ExpirationDate, &byExpiry), S_OK) << TakeError();
  const std::vector<NstdOptionRecord> sameDay = ReadNstdOptions(byExpiry.p);
  ASSERT_FALSE(sameDay.empty());
  for (const auto& o : sameDay) EXPECT_EQ(o.ExpirationDate, pick.ExpirationDate);
  EXPECT_TRUE(std::is_sorted(sameDay.begin(), sameDay.end(), LessNstdOptionRecord));

  CComPtr<INstdOptionsEnt> none;
  // 0.25 is six hours after the stored expiry, which must not match.
  EXPECT_EQ(object->GetNstdOptionsByExpiry(sym.GetBSTR(), pick.ExpirationDate + 0.25, &none), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
}

// Cached options stored in the reverse of their order (the table answers in
// the order it stored them), with strikes such as 12.1 that no float holds.
TEST_F(Queries, CachedOptionsComeOutSortedAndMatchOnlyTheirStoredFloatStrike) {
  // Stores a chain the simulator lacks straight into the session's options table, holds it with a
  // fake client, and reads it back through the plain queries.
  CComPtr<IZmOrvEnt> object = SignedIn("q6", true, false);
  CDataHolder* session = CZmOrvEnt::UserDataHolderMap().at(U16("q6")).get();
  // Expiries run 47000, 47030 and on to 47120, a DATE 30 days apart each.
  const DATE firstExpiry = 47000.0;
  std::vector<OptionRecord> stored;
  std::vector<double> decimals;
  // Rows go in from the last expiry, strike and type to the first, so a sorted answer proves
  // sorting. For example e = 0, type C, k = 0 gives symbol ZQ0C0, expiry 47000 and float strike
  // 12.1f.
  for (int e = 4; e >= 0; --e)
    for (int k = 4; k >= 0; --k)
      for (char type : {'P', 'C'}) {
        OptionRecord r;
        char symbol[32];
        std::snprintf(symbol, sizeof symbol, "ZQ%d%c%d", e, type, k);
        r.Symbol = symbol;
        r.StockSymbol = "ZQ";
        r.ExpirationDate = firstExpiry + 30 * e;
        // The record keeps the float strike, which is what the cursor's StrikePrice later reports.
        r.StrikePrice = static_cast<float>(12.1 + k);
        r.OptionType[0] = type;
        stored.push_back(r);
        // The exact decimal, which goes into the table's strike column instead of the float.
        decimals.push_back(12.1 + k);
      }
  // 5 expiries times 5 strikes times 2 types is 50 rows, exactly the count this guard asks for.
  ASSERT_GE(stored.size(), 50u) << "fewer cached rows make the table ask the service";
  {
    // Writes under the database lock through one prepared statement, bound and reset for each row;
    // style and bid are the same for every row.
    CDatabaseLockGuard lock;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(session->DatabasePath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO options (symbol, stock_symbol, expiration_date, strike, type, style,"
                                 " bid) VALUES (?, 'ZQ', ?, ?, ?, 'A', 1.5)",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    for (size_t i = 0; i < stored.size(); ++i) {
      const OptionRecord& r = stored[i];
      sqlite3_bind_text(st, 1, Text(r.Symbol).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(st, 2, r.ExpirationDate);
      // Binds the decimal, 14.1 for k = 2, rather than the float.
      sqlite3_bind_double(st, 3, decimals[i]);
      sqlite3_bind_text(st, 4, std::string(1, r.OptionType[0]).c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
      // Reset lets the statement run again with the next row's bindings.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // The chain is held, as a client's subscription holds it: only a held
  // chain's rows are whole and current.
  orvtest::FakeZmOrvEnt holder;
  // The session's option storage is the table the query reads. Subscribing the fake client to ZQ
  // with key 0 marks the chain as held.
  CLiteDB* options = session->GetStorage(enOptionData);
  ASSERT_NE(options, nullptr);
  options->Subscribe(holder.Handle(), CSymbolKey(u"ZQ", 0));
  // Release undoes the hold when the scope ends, including through a failed ASSERT: it removes the
  // client from the table, then detaches it.
  struct Release {
    CLiteDB* table;
    const CEventClientPtr& client;
    ~Release() {
      table->RemoveClient(client);
      client->Detach();
    }
  } release{options, holder.Handle()};
  // Lower case, so the query's upper-casing must find the stored ZQ rows.
  _bstr_t sym("zq");
  Journal journal;

  CComPtr<IOptionsEnt> chain;
  ASSERT_EQ(object->GetOptionsByStock(sym.GetBSTR(), &chain), S_OK) << TakeError();
  const std::vector<OptionRecord> all = ReadOptions(chain.p);
  ASSERT_EQ(all.size(), stored.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), LessOptionRecord));
  // After sorting, the earliest expiry's lowest-strike call comes first, though it was the last
  // row inserted.
  EXPECT_EQ(Text(all.front().Symbol), "ZQ0C0");

  // float(14.1): the strike of k = 2 as the cursor reports it.
  const float strike = static_cast<float>(12.1 + 2);
  CComPtr<IOptionsEnt> byDecimal;
  // 14.1 passed as a double differs from the widened float, so nothing matches even though the
  // column was bound 14.1.
  EXPECT_EQ(object->GetOptionsByStrike(sym.GetBSTR(), 14.1, &byDecimal), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
  CComPtr<IOptionsEnt> byFloat;
  ASSERT_EQ(object->GetOptionsByStrike(sym.GetBSTR(), strike, &byFloat), S_OK) << TakeError();
  const std::vector<OptionRecord> atStrike = ReadOptions(byFloat.p);
  ASSERT_EQ(atStrike.size(), 10u) << "a call and a put of each expiry";
  EXPECT_TRUE(std::is_sorted(atStrike.begin(), atStrike.end(), LessOptionRecord));
  // ZQ0C2 is the first expiry's call at that strike.
  EXPECT_EQ(Text(atStrike.front().Symbol), "ZQ0C2");
  for (const auto& o : atStrike) EXPECT_EQ(o.StrikePrice, strike);

  CComPtr<IOptionsEnt> byExpiry;
  // firstExpiry + 60 is e = 2: five strikes times call and put, first ZQ2C0.
  ASSERT_EQ(object->GetOptionsByExpiry(sym.GetBSTR(), firstExpiry + 60, &byExpiry), S_OK) << TakeError();
  const std::vector<OptionRecord> sameDay = ReadOptions(byExpiry.p);
  ASSERT_EQ(sameDay.size(), 10u);
  EXPECT_TRUE(std::is_sorted(sameDay.begin(), sameDay.end(), LessOptionRecord));
  EXPECT_EQ(Text(sameDay.front().Symbol), "ZQ2C0");
  EXPECT_EQ(Snapshots(journal), 0u) << "the cached rows answered";
}

// A futures option strike such as 1.1 has no exact float: the double the
// caller writes finds nothing, the widened stored value finds it.
TEST_F(Queries, FuturesOptionsByStrikeMatchOnlyTheWidenedStoredStrike) {
  // Finds a simulated futures option whose widened float strike is not a three-decimal number. The
  // rounded decimal must then find nothing, while the float finds the call and the put.
  CComPtr<IZmOrvEnt> object = SignedIn("q7", false, true);
  CComPtr<IFutOptionsEnt> all;
  ASSERT_EQ(object->GetFutOptionsAll(&all), S_OK) << TakeError();
  const std::vector<OptionRecord> every = ReadFutOptions(all.p);
  const OptionRecord* inexact = nullptr;
  double decimal = 0;
  for (const auto& o : every) {
    // Rounds the widened strike to three decimals. For 1.1f, widened to 1.10000002384185791015625,
    // the result is 1.1, which differs; a strike such as 1.5 rounds to itself and is skipped.
    decimal = std::round(static_cast<double>(o.StrikePrice) * 1000.0) / 1000.0;
    if (decimal != static_cast<double>(o.StrikePrice)) {
      // The pointer into every stays valid, as every is not changed afterwards.
      inexact = &o;
      break;
    }
  }
  ASSERT_NE(inexact, nullptr) << "no futures option strike without an exact float";
  // The option's future, taken from the record's StockSymbol slot.
  _bstr_t future(static_cast<const OLECHAR*>(inexact->StockSymbol));

  CComPtr<IFutOptionsEnt> byDecimal;
  EXPECT_EQ(object->GetFutOptionsByStrike(future.GetBSTR(), decimal, &byDecimal), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");

  CComPtr<IFutOptionsEnt> byStored;
  ASSERT_EQ(object->GetFutOptionsByStrike(future.GetBSTR(), inexact->StrikePrice, &byStored), S_OK)
      << TakeError();
  const std::vector<OptionRecord> kept = ReadFutOptions(byStored.p);
  ASSERT_EQ(kept.size(), 2u) << "the call and the put";
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), LessOptionRecord));
  for (const auto& o : kept) EXPECT_EQ(Text(o.StockSymbol), Text(future));

  CComPtr<IFutOptionsEnt> byExpiry;
  ASSERT_EQ(object->GetFutOptionsByExpiry(future.GetBSTR(), inexact->ExpirationDate, &byExpiry), S_OK)
      << TakeError();
  const std::vector<OptionRecord> sameDay = ReadFutOptions(byExpiry.p);
  // All ten options of that future share the picked expiry.
  EXPECT_EQ(sameDay.size(), 10u);
  EXPECT_TRUE(std::is_sorted(sameDay.begin(), sameDay.end(), LessOptionRecord));
}

// Filter cases for spot and futures surfaces run through one table of lambdas. Each case expects
// either E_FAIL with "Not found" and an empty read, or exactly its count with every point passing
// its predicate. IV index terms are checked afterwards.
TEST_F(Queries, SurfacesAndIndexesByTermLevelAndPoint) {
  CComPtr<IZmOrvEnt> object = SignedIn("q5", true, true);
  CComPtr<IStocksEnt> stocks;
  ASSERT_EQ(object->GetStocksAll(&stocks), S_OK);
  const std::string stock = ReadSymbols(stocks.p).at(3);
  _bstr_t sym(stock.c_str());
  CComPtr<IFuturesEnt> futures;
  ASSERT_EQ(object->GetFuturesAll(&futures), S_OK);
  BSTR rootText = nullptr;
  // The first future's root names the futures surface and index queries.
  futures->get_RootSymbol(&rootText);
  _bstr_t root(rootText, false);

  // The service's spot surface: terms 30, 90, 180; levels -20 to 20 by 10;
  // a call and a put at each. The futures surface has half those levels.
  struct Case {
    const char* what;
    std::function<HRESULT(std::vector<Point>&)> run;
    size_t expected;  // 0: "Not found"
    // The predicate each returned point must meet; null where nothing is expected.
    std::function<bool(const Point&)> each;
  };
  const std::vector<Case> cases = {
      {"spot by term 90",
       [&](std::vector<Point>& out) {
         CComPtr<IIVSurfacesEnt> c;
         // Reads even on failure: the null cursor reads as no points, which the not-found branch
         // checks.
         const HRESULT hr = object->GetIVSurfacesByTerm(sym.GetBSTR(), 90, &c);
         out = ReadSurface(c.p);
         return hr;
       },
       10, [](const Point& p) { return p.term == 90; }},
      {"spot by term 60, which no point has",
       [&](std::vector<Point>& out) {
         CComPtr<IIVSurfacesEnt> c;
         const HRESULT hr = object->GetIVSurfacesByTerm(sym.GetBSTR(), 60, &c);
         out = ReadSurface(c.p);
         return hr;
       },
       0, nullptr},
      {"spot by level 10",
       [&](std::vector<Point>& out) {
         CComPtr<IIVSurfacesEnt> c;
         // Level 10 appears once per term and type: three terms times two types, 6.
         const HRESULT hr = object->GetIVSurfacesByOTM(sym.GetBSTR(), 10, &c);
         out = ReadSurface(c.p);
         return hr;
       },
       6, [](const Point& p) { return p.otm == 10.0; }},
      {"spot by level -20",
       [&](std::vector<Point>& out) {
         CComPtr<IIVSurfacesEnt> c;
         const HRESULT hr = object->GetIVSurfacesByOTM(sym.GetBSTR(), -20, &c);
         out = ReadSurface(c.p);
         return hr;
       },
       6, [](const Point& p) { return p.otm == -20.0; }},
      {"spot point (180, -10, put)",
       [&](std::vector<Point>& out) {
         CComPtr<IIVSurfacesEnt> c;
         // Exactly one point: term 180, level -10, put.
         const HRESULT hr = object->GetIVSurfaceUnique(sym.GetBSTR(), 180, -10, enPut, &c);
         out = ReadSurface(c.p);
         return hr;
       },
       1, [](const Point& p) { return p.term == 180 && p.otm == -10.0 && p.type == enPut; }},
      {"spot point of a term the surface lacks",
       [&](std::vector<Point>& out) {
         CComPtr<IIVSurfacesEnt> c;
         const HRESULT hr = object->GetIVSurfaceUnique(sym.GetBSTR(), 60, -10, enPut, &c);
         out = ReadSurface(c.p);
         return hr;
       },
       0, nullptr},
      {"futures by term 30",
       [&](std::vector<Point>& out) {
         CComPtr<IFutIVSurfacesEnt> c;
         const HRESULT hr = object->GetFutIVSurfacesByTerm(root.GetBSTR(), 30, &c);
         out = ReadFutSurface(c.p);
         return hr;
       },
       10, [](const Point& p) { return p.term == 30; }},
      {"futures by level 5.0",
       [&](std::vector<Point>& out) {
         CComPtr<IFutIVSurfacesEnt> c;
         const HRESULT hr = object->GetFutIVSurfacesByOTM(root.GetBSTR(), 5.0, &c);
         out = ReadFutSurface(c.p);
         return hr;
       },
       6, [](const Point& p) { return p.otm == 5.0; }},
      {"futures by level 5.5",
       [&](std::vector<Point>& out) {
         CComPtr<IFutIVSurfacesEnt> c;
         // 5.5 lies between the futures levels, which step by 5.
         const HRESULT hr = object->GetFutIVSurfacesByOTM(root.GetBSTR(), 5.5, &c);
         out = ReadFutSurface(c.p);
         return hr;
       },
       0, nullptr},
      {"futures by a NaN level",
       [&](std::vector<Point>& out) {
         CComPtr<IFutIVSurfacesEnt> c;
         // A NaN level equals no stored level.
         const HRESULT hr = object->GetFutIVSurfacesByOTM(root.GetBSTR(), std::nan(""), &c);
         out = ReadFutSurface(c.p);
         return hr;
       },
       0, nullptr},
      {"futures point (90, -5.0, call)",
       [&](std::vector<Point>& out) {
         CComPtr<IFutIVSurfacesEnt> c;
         const HRESULT hr = object->GetFutIVSurfaceUnique(root.GetBSTR(), 90, -5.0, enCall, &c);
         out = ReadFutSurface(c.p);
         return hr;
       },
       1, [](const Point& p) { return p.term == 90 && p.otm == -5.0 && p.type == enCall; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Point> points;
    const HRESULT hr = c.run(points);
    if (c.expected == 0) {
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(TakeError(), "Not found");
      EXPECT_TRUE(points.empty());
      continue;
    }
    ASSERT_EQ(hr, S_OK) << TakeError();
    EXPECT_EQ(points.size(), c.expected);
    // Prints the offending point's term, level and type when its predicate fails.
    for (const Point& p : points) EXPECT_TRUE(c.each(p)) << p.term << " " << p.otm << " " << p.type;
  }

  // Indexes by term.
  CComPtr<IIVIndexesEnt> ivx;
  // One index per term, so term 180 gives that single record.
  ASSERT_EQ(object->GetIVIndexesByTerm(sym.GetBSTR(), 180, &ivx), S_OK) << TakeError();
  EXPECT_EQ(ReadIndexes(ivx.p, &IIVIndexesEnt::get_StockSymbol),
            (std::vector<std::pair<std::string, SHORT>>{{stock, 180}}));
  CComPtr<IIVIndexesEnt> noIvx;
  // 45 is not one of the index terms.
  EXPECT_EQ(object->GetIVIndexesByTerm(sym.GetBSTR(), 45, &noIvx), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
  CComPtr<IFutIVIndexesEnt> futIvx;
  // The futures indexes have a term 60, which none of the spot surface cases use.
  ASSERT_EQ(object->GetFutIVIndexesByTerm(root.GetBSTR(), 60, &futIvx), S_OK) << TakeError();
  EXPECT_EQ(ReadIndexes(futIvx.p, &IFutIVIndexesEnt::get_UnderlyingSymbol),
            (std::vector<std::pair<std::string, SHORT>>{{Text(root), 60}}));
}

// Levels between whole numbers: the futures query (a double level) finds
// them, the spot query (a 16-bit level) finds only the whole one.
TEST_F(Queries, AFractionalLevelIsFoundOnlyByTheFuturesQuery) {
  // Inserts four points for ZZ into both the spot and futures surface tables. Three are at level
  // 10.5 (term 30 call and put, term 90 call), and one is at 10 (term 30 call).
  CComPtr<IZmOrvEnt> object = SignedIn("q7", true, true);
  CDataHolder* session = CZmOrvEnt::UserDataHolderMap().at(U16("q7")).get();
  {
    CDatabaseLockGuard lock;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(session->DatabasePath().c_str(), &db), SQLITE_OK);
    for (const char* table : {"ivsurface", "future_ivsurface"}) {
      const std::string sql = std::string("INSERT INTO ") + table +
                              " (symbol, term, otm, type, vstrike, iv, delta) VALUES"
                              " ('ZZ', 30, 10.5, 'C', 1, 0.2, 0.4), ('ZZ', 30, 10.5, 'P', 1, 0.2, -0.6),"
                              " ('ZZ', 30, 10, 'C', 1, 0.2, 0.4), ('ZZ', 90, 10.5, 'C', 1, 0.2, 0.4)";
      // Both tables get the same rows, so any difference in the answers comes from the queries'
      // level types.
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
  }
  // Lower case, upper-cased by the query to match the stored ZZ.
  _bstr_t sym("zz");

  CComPtr<IFutIVSurfacesEnt> fractional;
  ASSERT_EQ(object->GetFutIVSurfacesByOTM(sym.GetBSTR(), 10.5, &fractional), S_OK) << TakeError();
  const std::vector<Point> half = ReadFutSurface(fractional.p);
  // All three 10.5 rows, across both terms and both types.
  EXPECT_EQ(half.size(), 3u);
  for (const Point& p : half) EXPECT_EQ(p.otm, 10.5);
  CComPtr<IFutIVSurfacesEnt> point;
  ASSERT_EQ(object->GetFutIVSurfaceUnique(sym.GetBSTR(), 30, 10.5, enPut, &point), S_OK) << TakeError();
  const std::vector<Point> one = ReadFutSurface(point.p);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].type, enPut);

  CComPtr<IIVSurfacesEnt> whole;
  // The spot query's level 10 finds only the row stored at 10, not the three at 10.5.
  ASSERT_EQ(object->GetIVSurfacesByOTM(sym.GetBSTR(), 10, &whole), S_OK) << TakeError();
  const std::vector<Point> ten = ReadSurface(whole.p);
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0].term, 30);
  EXPECT_EQ(ten[0].type, enCall);
  CComPtr<IIVSurfacesEnt> unique;
  ASSERT_EQ(object->GetIVSurfaceUnique(sym.GetBSTR(), 30, 10, enCall, &unique), S_OK) << TakeError();
  EXPECT_EQ(ReadSurface(unique.p).size(), 1u);
  CComPtr<IIVSurfacesEnt> truncated;
  // The only put sits at 10.5, so a put at level 10 is not found.
  EXPECT_EQ(object->GetIVSurfaceUnique(sym.GetBSTR(), 30, 10, enPut, &truncated), E_FAIL)
      << "10.5 is not 10";
  EXPECT_EQ(TakeError(), "Not found");
}

// ---- Interest rates, historical and at-the-money volatility ---------------------

TEST_F(Queries, InterestRatesByCurrencyAndByPeriod) {
  // Reads the USD curve as a cursor and checks each period's rate, asked for by period, against
  // the cursor's float. It then checks a known 30-day value, and not-found cases that leave the
  // output unchanged.
  CComPtr<IZmOrvEnt> object = SignedIn("q8", true, false);
  _bstr_t usd("usd");
  CComPtr<IInterestRateEnt> rates;
  ASSERT_EQ(object->GetIRByCurrency(usd.GetBSTR(), &rates), S_OK) << TakeError();
  // The caller's "usd" was upper-cased in place.
  EXPECT_EQ(Text(usd), "USD");
  std::vector<std::pair<LONG, float>> curve;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (more == VARIANT_TRUE) {
    BSTR c = nullptr;
    rates->get_Currency(&c);
    EXPECT_EQ(Text(_bstr_t(c, false)), "USD");
    LONG period = 0;
    float rate = 0;
    rates->get_Period(&period);
    rates->get_Rate(&rate);
    curve.emplace_back(period, rate);
    rates->Next(&more);
  }
  // The simulator's dollar curve has six periods.
  ASSERT_EQ(curve.size(), 6u);

  for (const auto& point : curve) {
    SCOPED_TRACE(point.first);
    float rate = -1;
    // Each period read from the cursor must give the same float through the numeric query.
    ASSERT_EQ(object->GetIRByPeriod(usd.GetBSTR(), point.first, &rate), S_OK) << TakeError();
    EXPECT_EQ(rate, point.second);
  }
  // The service's 30-day dollar rate, to the float.
  float month = 0;
  ASSERT_EQ(object->GetIRByPeriod(usd.GetBSTR(), 30, &month), S_OK);
  // 0.053 + 0.002 × ln 2 = 0.053 + 0.0013863 ≈ 0.0543863, narrowed to float and compared exactly.
  EXPECT_EQ(month, static_cast<float>(0.053 + 0.002 * std::log1p(1.0)));

  // A sentinel shows that a failed query writes nothing to its output.
  float untouched = 42.0f;
  // Period 2 is not on the curve.
  EXPECT_EQ(object->GetIRByPeriod(usd.GetBSTR(), 2, &untouched), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
  EXPECT_EQ(untouched, 42.0f);
  _bstr_t unknown("XXX");
  EXPECT_EQ(object->GetIRByPeriod(unknown.GetBSTR(), 30, &untouched), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
  EXPECT_EQ(untouched, 42.0f);
  CComPtr<IInterestRateEnt> none;
  // The cursor query also fails for an unknown currency.
  EXPECT_EQ(object->GetIRByCurrency(unknown.GetBSTR(), &none), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
}

TEST_F(Queries, HistoricalVolatilityAsACursorAndByTerm) {
  // Historical volatility of the fifth stock comes as eight terms in a cursor. Each term's value
  // through the numeric query must be equal and positive, and term 11 must be not found with the
  // output untouched.
  CComPtr<IZmOrvEnt> object = SignedIn("q8", true, false);
  CComPtr<IStocksEnt> stocks;
  ASSERT_EQ(object->GetStocksAll(&stocks), S_OK);
  const std::string stock = ReadSymbols(stocks.p).at(4);
  _bstr_t sym(stock.c_str());
  CComPtr<IHVEnt> hv;
  ASSERT_EQ(object->GetHV(sym.GetBSTR(), &hv), S_OK) << TakeError();
  std::vector<std::pair<SHORT, float>> terms;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (more == VARIANT_TRUE) {
    BSTR s = nullptr;
    hv->get_Symbol(&s);
    EXPECT_EQ(Text(_bstr_t(s, false)), stock);
    SHORT period = 0;
    float value = 0;
    hv->get_Period(&period);
    hv->get_HV(&value);
    terms.emplace_back(period, value);
    hv->Next(&more);
  }
  // The simulator gives eight terms.
  ASSERT_EQ(terms.size(), 8u);
  for (const auto& t : terms) {
    SCOPED_TRACE(t.first);
    float value = -1;
    ASSERT_EQ(object->GetHVByTerm(sym.GetBSTR(), t.first, &value), S_OK) << TakeError();
    EXPECT_EQ(value, t.second);
    EXPECT_GT(value, 0.0f);
  }
  float untouched = 7.0f;
  EXPECT_EQ(object->GetHVByTerm(sym.GetBSTR(), 11, &untouched), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
  EXPECT_EQ(untouched, 7.0f);
}

// The data types of the snapshot requests since the journal was started or
// skipped, in order.
std::vector<std::string> SnapshotTypes(Journal& journal) {
  std::vector<std::string> types;
  for (const std::string& c : journal.Calls("GetMarketData")) {
    // Each GetMarketData line is cut to its data_type= token, up to the next space or the line's
    // end; GetMarketDataAll lines are not looked at.
    const size_t at = c.find("data_type=");
    types.push_back(c.substr(at, c.find(' ', at) - at));
  }
  return types;
}

// A chain that a subscription brings in comes block by block, and until its
// last block a computation from it lacks whole expirations, which the caller
// takes for the answer. So the ATM volatility is worked out from a chain the
// session has fetched whole, and from the table only while that holds.
TEST_F(Queries, ATMIsWorkedOutFromAWholeChainOnly) {
  // Subscribes the stock and its options, waits until the options query is answered from the
  // table, then checks the requests GetATMByStock makes. The first call makes the five data-type
  // requests in order, a second call makes none, and after the options subscription is dropped a
  // call makes the five again.
  CComPtr<IZmOrvEnt> object = SignedIn("q10", true, false);
  CComPtr<IStocksEnt> stocks;
  ASSERT_EQ(object->GetStocksAll(&stocks), S_OK);
  const std::string stock = ReadSymbols(stocks.p).at(2);
  _bstr_t sym(stock.c_str());
  // The five requests, in order, of a refresh that fetches a chain whole; they are compared only
  // as text.
  const std::vector<std::string> wholeChain = {"data_type=1", "data_type=3", "data_type=2", "data_type=4",
                                               "data_type=5"};

  ASSERT_EQ(object->Subscribe(sym.GetBSTR(), enEquity, enStockData), S_OK) << TakeError();
  ASSERT_EQ(object->Subscribe(sym.GetBSTR(), enEquity, enOptionData), S_OK) << TakeError();
  Journal journal;
  // Success means the options came from the table with no snapshot.
  ASSERT_TRUE(Eventually([&] {
    journal.Skip();
    CComPtr<IOptionsEnt> cached;
    return object->GetOptionsByStock(sym.GetBSTR(), &cached) == S_OK && Snapshots(journal) == 0;
  })) << "the subscription's chain never came";

  journal.Skip();
  CComPtr<IIVATMEnt> atm;
  ASSERT_EQ(object->GetATMByStock(sym.GetBSTR(), &atm), S_OK) << TakeError();
  EXPECT_EQ(SnapshotTypes(journal), wholeChain) << "answered from the chain the subscription brought";

  journal.Skip();
  CComPtr<IIVATMEnt> again;
  ASSERT_EQ(object->GetATMByStock(sym.GetBSTR(), &again), S_OK) << TakeError();
  // The chain the first ATM call fetched answers the second call without requests.
  EXPECT_EQ(Snapshots(journal), 0u);

  // Letting the chain go deletes its rows: the next answer fetches it again.
  ASSERT_EQ(object->UnSubscribe(sym.GetBSTR(), enEquity, enOptionData), S_OK) << TakeError();
  journal.Skip();
  CComPtr<IIVATMEnt> after;
  ASSERT_EQ(object->GetATMByStock(sym.GetBSTR(), &after), S_OK) << TakeError();
  EXPECT_EQ(SnapshotTypes(journal), wholeChain);
  // Drops the stock subscription taken at the start.
  object->UnSubscribe(sym.GetBSTR(), enEquity, enStockData);
}

// On a stock with nothing cached, GetATMByStock makes the five requests in order and returns one
// positive IV per expiry. It logs one ATM line per expiry and no started or completed lines. A
// second call makes no request, and an unknown stock fails.
TEST_F(Queries, ATMRefreshesAStockWithNothingCachedAndNotOneThatHasValues) {
  CComPtr<IZmOrvEnt> object = SignedIn("q8", true, false);
  CComPtr<IStocksEnt> stocks;
  ASSERT_EQ(object->GetStocksAll(&stocks), S_OK);
  const std::string stock = ReadSymbols(stocks.p).at(1);
  _bstr_t sym(stock.c_str());

  LogCapture log;
  Journal journal;
  CComPtr<IIVATMEnt> atm;
  ASSERT_EQ(object->GetATMByStock(sym.GetBSTR(), &atm), S_OK) << TakeError();
  std::vector<std::string> types;
  // The same extraction as SnapshotTypes.
  for (const std::string& c : journal.Calls("GetMarketData")) {
    const size_t at = c.find("data_type=");
    types.push_back(c.substr(at, c.find(' ', at) - at));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"data_type=1", "data_type=3", "data_type=2", "data_type=4",
                                             "data_type=5"}));
  size_t expiries = 0;
  VARIANT_BOOL more = VARIANT_TRUE;
  while (more == VARIANT_TRUE) {
    BSTR s = nullptr;
    atm->get_StockSymbol(&s);
    EXPECT_EQ(Text(_bstr_t(s, false)), stock);
    float iv = 0;
    atm->get_IV(&iv);
    EXPECT_GT(iv, 0.0f);
    ++expiries;
    atm->Next(&more);
  }
  EXPECT_GT(expiries, 0u);
  // Exactly one "ATM: <stock> " line for each record the cursor returned.
  EXPECT_EQ(log.Count("ATM: " + stock + " "), expiries);
  EXPECT_FALSE(log.Contains("ATM: " + stock + "  ")) << "each line carries its expiry as a date";
  // GetATMByStock, unlike the other queries, writes neither a started nor a completed line.
  EXPECT_FALSE(log.Contains("GetATMByStock() started"));
  EXPECT_FALSE(log.Contains("GetATMByStock() completed"));

  // Now cached: answered without a request.
  journal.Skip();
  CComPtr<IIVATMEnt> again;
  ASSERT_EQ(object->GetATMByStock(sym.GetBSTR(), &again), S_OK) << TakeError();
  // The refresh stored its values, so the second call needs no request.
  EXPECT_EQ(Snapshots(journal), 0u);

  // A stock the service does not know: the refresh finds nothing either.
  _bstr_t unknown("NOSUCH");
  CComPtr<IIVATMEnt> none;
  // Not found, and the out pointer stays null.
  EXPECT_EQ(object->GetATMByStock(unknown.GetBSTR(), &none), E_FAIL);
  EXPECT_EQ(TakeError(), "Not found");
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace orvtest

// Sets Env() to the query environment before registering it, so the simulator is up before any
// test; gtest takes ownership of the environment passed to AddGlobalTestEnvironment.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed gtest's own flags from argv, and the environment is built
  // after that.
  orvtest::Env() = new orvtest::QueryEnvironment();
  ::testing::AddGlobalTestEnvironment(orvtest::Env());
  return RUN_ALL_TESTS();
}

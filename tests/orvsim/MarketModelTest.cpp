// The market model: the universe the issue asks for, prices that agree with
// each other, determinism, and which records a symbol names.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "MarketModel.h"
#include "MessageTypes.h"

namespace {

using namespace orvsim;

// A market of ten stocks and three future roots. The 0.4 is a fraction of a day, so the start
// falls at 0.4 × 24 h = 9.6 h, 09:36. The default seed 3 gives each test the same market unless it
// passes another.
ModelOptions Small(uint64_t seed = 3) {
  ModelOptions o;
  o.seed = seed;
  o.stocks = 10;
  o.futureRoots = 3;
  o.startDate = OleFromCivil(2024, 5, 6) + 0.4;
  return o;
}

// One Step runs before checking, so the quotes are those after a tick.
TEST(MarketModel, EveryStockHasAQuotedChainOfAtLeastFiftyOptions) {
  MarketModel m(Small());
  m.Step();
  // Shared by all stocks, so a symbol repeated across two chains fails too, not only one repeated
  // within a chain.
  std::set<std::string> symbols;
  bool american = false, european = false;
  for (const Stock& s : m.stocks()) {
    EXPECT_GT(s.q.bid, 0) << s.symbol;
    EXPECT_LT(s.q.bid, s.q.ask) << s.symbol;
    ASSERT_GE(s.options.size(), 50u) << s.symbol;
    std::set<double> expiries;
    std::set<float> strikes;
    std::set<char> kinds;
    for (uint32_t i : s.options) {
      const Option& o = m.options()[i];
      EXPECT_EQ(o.underlying, s.symbol);
      EXPECT_GT(o.q.bid, 0) << o.symbol;
      EXPECT_LE(o.q.bid, o.q.ask) << o.symbol;
      EXPECT_LE(o.symbol.size(), 12u) << o.symbol;
      EXPECT_TRUE(symbols.insert(o.symbol).second) << "duplicate " << o.symbol;
      expiries.insert(o.expiry);
      strikes.insert(o.strike);
      kinds.insert(o.type);
      (o.style == 'A' ? american : european) = true;
    }
    // Every chain needs at least three expiries and five strikes, and both calls and puts.
    EXPECT_GE(expiries.size(), 3u) << s.symbol;
    EXPECT_GE(strikes.size(), 5u) << s.symbol;
    EXPECT_EQ(kinds, (std::set<char>{'C', 'P'})) << s.symbol;
  }
  // The style flags are market-wide: it is enough that some option somewhere is American and some
  // European.
  EXPECT_TRUE(american);
  EXPECT_TRUE(european);
}

// Chains of any size up to an index's: exactly the size asked for, symbols
// that stay distinct within their width (the longest chains have the most
// strikes, the indexes the widest strikes), strikes above 0, and calls and
// puts in pairs.
TEST(MarketModel, ChainsOfTheSizeAskedFor) {
  // Size 1 and the odd sizes leave one strike of one expiry without its partner. The size of 20000
  // checks that symbols stay within 12 characters and distinct even for a large chain.
  for (int size : {1, 55, 57, 401, 1601, 20000}) {
    SCOPED_TRACE(size);
    ModelOptions o = Small();
    o.stocks = 9;  // the eighth is an index
    o.optionsPerStock = size;
    MarketModel m(o);
    std::set<std::string> symbols;
    for (const Stock& s : m.stocks()) {
      ASSERT_EQ(s.options.size(), static_cast<size_t>(size)) << s.symbol;
      // Each (expiry, strike) collects the type letters of its options in chain order, so a full
      // pair reads "CP" only when the call comes before the put.
      std::map<std::pair<double, float>, std::string> types;
      for (uint32_t i : s.options) {
        const Option& op = m.options()[i];
        ASSERT_LE(op.symbol.size(), 12u) << op.symbol;
        ASSERT_TRUE(symbols.insert(op.symbol).second) << "duplicate " << op.symbol;
        ASSERT_GT(op.strike, 0.0f) << op.symbol;
        types[{op.expiry, op.strike}] += op.type;
      }
      size_t unpaired = 0;
      // For size 57, exactly one key holds a lone letter, so the count is 1; for 56, every key
      // reads "CP" and the count is 0.
      for (const auto& t : types) unpaired += t.second != "CP";
      EXPECT_EQ(unpaired, static_cast<size_t>(size % 2)) << s.symbol;
    }
  }
}

TEST(MarketModel, OptionQuotesAndGreeksAgreeWithTheUnderlying) {
  MarketModel m(Small());
  m.Step();
  // Calls and puts of one strike and expiry, keyed by underlying, expiry, strike.
  std::map<std::tuple<uint32_t, double, float>, std::pair<const Option*, const Option*>> pairs;
  // iv, gamma and vega must be positive on every option, call deltas in (0, 1) and put deltas in
  // (-1, 0).
  for (const Option& o : m.options()) {
    EXPECT_GT(o.a.iv, 0) << o.symbol;
    EXPECT_GT(o.a.gamma, 0) << o.symbol;
    EXPECT_GT(o.a.vega, 0) << o.symbol;
    if (o.type == 'C') {
      EXPECT_GT(o.a.delta, 0) << o.symbol;
      EXPECT_LT(o.a.delta, 1) << o.symbol;
      // The owner index is part of the key so that equal strikes and expiries of two underlyings
      // do not meet.
      pairs[{o.owner, o.expiry, o.strike}].first = &o;
    } else {
      EXPECT_LT(o.a.delta, 0) << o.symbol;
      EXPECT_GT(o.a.delta, -1) << o.symbol;
      pairs[{o.owner, o.expiry, o.strike}].second = &o;
    }
  }
  for (const auto& [key, cp] : pairs) {
    // Every strike and expiry must have both a call and a put.
    ASSERT_TRUE(cp.first && cp.second);
    // No carry on equities: call delta minus put delta is one.
    EXPECT_NEAR(cp.first->a.delta - cp.second->a.delta, 1.0, 1e-4) << cp.first->symbol;
  }
  // Within one expiry, calls get cheaper and puts dearer as the strike rises.
  const Stock& s = m.stocks()[0];
  const Option* prevCall = nullptr;
  const Option* prevPut = nullptr;
  // The loop relies on the first stock's options listing the first expiry first and by rising
  // strike; it stops at the first option of another expiry.
  for (uint32_t i : s.options) {
    const Option& o = m.options()[i];
    if (o.expiry != m.options()[s.options[0]].expiry) break;
    // A reference to the pointer, so the assignment at the bottom updates the tracker of the same
    // type.
    const Option*& prev = o.type == 'C' ? prevCall : prevPut;
    if (prev) {
      // Calls are compared on the ask, puts on the bid.
      if (o.type == 'C') EXPECT_LE(o.q.ask, prev->q.ask) << o.symbol;
      else EXPECT_GE(o.q.bid, prev->q.bid) << o.symbol;
    }
    prev = &o;
  }
}

// No Step is taken: these records exist as soon as the model is built.
TEST(MarketModel, CarriesEveryOtherKindOfData) {
  MarketModel m(Small());
  ASSERT_FALSE(m.nstdOptions().empty());
  for (const Option& o : m.nstdOptions()) {
    EXPECT_NE(o.rootId, 0) << o.symbol;
    // rfind at position 0 is a prefix test: a non-standard option's symbol starts with its
    // underlying followed by the character 1.
    EXPECT_EQ(o.symbol.rfind(o.underlying + "1", 0), 0u) << o.symbol;
    EXPECT_GT(o.q.bid, 0) << o.symbol;
  }
  ASSERT_EQ(m.roots().size(), 3u);
  for (const FutureRoot& r : m.roots()) {
    // Four contracts per root; a case in the Select test relies on the same count.
    EXPECT_EQ(r.futures.size(), 4u) << r.symbol;
    EXPECT_FALSE(r.ivx.empty());
    EXPECT_FALSE(r.surface.empty());
    for (uint32_t fi : r.futures) {
      const Future& f = m.futures()[fi];
      EXPECT_EQ(f.root, r.symbol);
      EXPECT_LT(f.q.bid, f.q.ask) << f.symbol;
      ASSERT_FALSE(f.options.empty()) << f.symbol;
      for (uint32_t oi : f.options) {
        const Option& o = m.futureOptions()[oi];
        EXPECT_EQ(o.underlying, f.symbol);
        // Each option on a future expires before the future itself.
        EXPECT_LT(o.expiry, f.expiry);
        EXPECT_GT(o.q.bid, 0) << o.symbol;
      }
    }
  }
  std::set<std::string> currencies;
  for (const Rate& r : m.rates()) currencies.insert(r.currency);
  EXPECT_GE(currencies.size(), 5u);
  for (const Stock& s : m.stocks()) {
    EXPECT_FALSE(s.ivx.empty());
    EXPECT_FALSE(s.surface.empty());
    EXPECT_FALSE(s.hv.empty());
    for (const auto& p : s.surface) EXPECT_GT(p.iv, 0);
  }
}

// Three ticks run on each market, so the price path must repeat under one seed, not only the
// layout.
TEST(MarketModel, SameSeedSameMarketOtherSeedOtherMarket) {
  MarketModel a(Small(5)), b(Small(5)), c(Small(6));
  for (int i = 0; i < 3; ++i) {
    a.Step();
    b.Step();
    c.Step();
  }
  ASSERT_EQ(a.stocks().size(), b.stocks().size());
  for (size_t i = 0; i < a.stocks().size(); ++i) {
    EXPECT_EQ(a.stocks()[i].symbol, b.stocks()[i].symbol);
    EXPECT_EQ(a.stocks()[i].q.last, b.stocks()[i].q.last);
  }
  // Symbol and last price are joined, so a difference in either one tells the two seeds apart.
  EXPECT_NE(a.stocks()[0].symbol + std::to_string(a.stocks()[0].q.last),
            c.stocks()[0].symbol + std::to_string(c.stocks()[0].q.last));
  // One more tick must change the price.
  const double before = a.stocks()[0].price;
  a.Step();
  EXPECT_NE(a.stocks()[0].price, before) << "a tick moves the market";
}

// Each case is (type, symbol, symbol type, rows expected). Symbol type 1 names an underlying or
// root and selects all its rows; type 2 names one instrument. An unknown symbol or the wrong
// symbol type gives no rows but still a true result.
TEST(MarketModel, SymbolsSelectTheirRecords) {
  MarketModel m(Small());
  const Stock& s = m.stocks()[0];
  const Option& opt = m.options()[s.options[0]];
  const FutureRoot& root = m.roots()[0];
  const Future& fut = m.futures()[root.futures[0]];
  const Option& fopt = m.futureOptions()[fut.options[0]];
  struct Case {
    int type;
    std::string symbol;
    int stype;
    size_t expected;
  } cases[] = {
      {T_EQUITY_QUOTE, s.symbol, 1, 1},
      {T_EQUITY_QUOTE, "NOSUCH", 1, 0},
      {T_EQUITY_BASE, "", 1, m.stocks().size()},
      {T_OPTION_QUOTE, s.symbol, 1, s.options.size()},
      {T_OPTION_QUOTE, opt.symbol, 2, 1},
      {T_OPTION_QUOTE, s.symbol, 2, 0},       // an underlying is not an option
      {T_FUTURE_QUOTE, root.symbol, 1, 4},
      {T_FUTURE_QUOTE, fut.symbol, 2, 1},
      {T_FUTURE_OPTION, fut.symbol, 1, fut.options.size()},
      {T_FUTURE_OPTION, root.symbol, 1, 4 * fut.options.size()},
      {T_FUTURE_OPTION, fopt.symbol, 2, 1},
      {T_IVINDEX, s.symbol, 1, s.ivx.size()},
      {T_IVSURFACE, s.symbol, 1, s.surface.size()},
      {T_FUTURE_IVSURFACE, root.symbol, 1, root.surface.size()},
      {T_HV, s.symbol, 1, s.hv.size()},
      {T_INTEREST_RATE, "USD", 1, 6},
  };
  // A known type returns true even with no rows; only the count differs. The root case assumes
  // each of the root's four futures has as many options as its first.
  for (const Case& c : cases) {
    std::vector<RowRef> rows;
    EXPECT_TRUE(m.Select(c.type, c.symbol, c.stype, rows));
    EXPECT_EQ(rows.size(), c.expected) << c.type << " '" << c.symbol << "' " << c.stype;
  }
  std::vector<RowRef> rows;
  EXPECT_FALSE(m.Select(12, "", 1, rows)) << "12 names no type";
}

// A test reads what a value holds before it publishes anything: what the
// first update of a key carries is then known too.
TEST(MarketModel, AValueReadsWhatItHoldsAndWhatWasPublished) {
  // GetValue and SetValue take a path of words and return an empty string on success, an error
  // text otherwise.
  MarketModel m(Small());
  const Stock& s = m.stocks()[0];
  const Option& opt = m.options()[s.options[0]];
  const FutureRoot& root = m.roots()[0];
  const Future& fut = m.futures()[root.futures[0]];
  const IvIndexPoint& point = s.ivx[0];
  struct Case {
    std::vector<std::string> name;
    float now;
  } cases[] = {
      {{"stock", s.symbol, "last"}, s.q.last},
      {{"stock", s.symbol, "bid"}, s.q.bid},
      {{"option", opt.symbol, "ask"}, opt.q.ask},
      {{"option", opt.symbol, "iv"}, opt.a.iv},
      {{"future", fut.symbol, "last"}, fut.q.last},
      {{"ivindex", s.symbol, std::to_string(point.term), "put"}, point.put},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name[0] + " " + c.name[1] + " " + c.name.back());
    // The value -1 marks "not written"; the failing cases below check that it stays in place.
    double value = -1;
    ASSERT_EQ(m.GetValue(c.name, &value), "");
    EXPECT_EQ(value, static_cast<double>(c.now));
    ASSERT_EQ(m.SetValue(c.name, 12.345), "");
    ASSERT_EQ(m.GetValue(c.name, &value), "");
    // Values are stored as float, so 12.345 reads back as 12.345f widened to double, not as the
    // double literal.
    EXPECT_EQ(value, static_cast<double>(12.345f));
  }
  // Each path is wrong in one part: the symbol, the field, the number of words, the kind or the
  // term.
  const std::vector<std::vector<std::string>> wrong = {{"stock", "NOSUCH", "last"},   {"stock", s.symbol, "open"},
                                                       {"stock", s.symbol},             {"kind", s.symbol, "bid"},
                                                       {"option", opt.symbol, "delta"}, {"hv", s.symbol, "9999"},
                                                       {"stock", "NOSUCH", "bidtime"}};
  for (const auto& name : wrong) {
    double value = -1;
    EXPECT_NE(m.GetValue(name, &value), "") << name[0] << " " << name.back();
    // A failed read leaves the output untouched.
    EXPECT_EQ(value, -1);
    EXPECT_NE(m.SetValue(name, 1.0), "");
  }
}

// Times, sizes, volume and historical volatility are read as a link shows
// them, and are not values a test can publish.
TEST(MarketModel, QuoteTimesSizesAndVolatilityAreReadButNotSet) {
  // Each field reads back the record's current value exactly, and writing it returns an error.
  MarketModel m(Small());
  const Stock& s = m.stocks()[0];
  const Option& opt = m.options()[s.options[0]];
  const Future& fut = m.futures()[m.roots()[0].futures[0]];
  struct Case {
    std::vector<std::string> name;
    // A double, because the time fields are OLE dates whose fraction of a day a float would round.
    double now;
  } cases[] = {
      {{"stock", s.symbol, "bidtime"}, s.q.bidDate},     {{"stock", s.symbol, "lasttime"}, s.q.lastDate},
      {{"stock", s.symbol, "volume"}, double(s.q.volume)},
      {{"stock", s.symbol, "asksize"}, double(s.q.askSize)},
      {{"option", opt.symbol, "asktime"}, opt.q.askDate},
      {{"option", opt.symbol, "lastsize"}, double(opt.q.lastSize)},
      {{"future", fut.symbol, "bidsize"}, double(fut.q.bidSize)},
      {{"hv", s.symbol, std::to_string(s.hv[0].term)}, s.hv[0].value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name[0] + " " + c.name[1] + " " + c.name.back());
    double value = -1;
    ASSERT_EQ(m.GetValue(c.name, &value), "");
    EXPECT_EQ(value, c.now);
    EXPECT_NE(m.SetValue(c.name, 1.0), "");
  }
}

// OleFromCivil puts the OLE epoch at 0 and the Unix epoch at 25569 days; a leap day must survive
// the round trip.
TEST(MarketModel, CalendarHelpers) {
  int y, mo, d;
  CivilFromOle(OleFromCivil(2024, 2, 29), &y, &mo, &d);
  // Packs the date into one number: 2024 × 10000 + 2 × 100 + 29 = 20240229.
  EXPECT_EQ(y * 10000 + mo * 100 + d, 20240229);
  EXPECT_EQ(OleFromCivil(1899, 12, 30), 0.0);
  EXPECT_EQ(OleFromCivil(1970, 1, 1), 25569.0);
  CivilFromOle(ThirdFriday(2024, 5), &y, &mo, &d);
  EXPECT_EQ(d, 17);  // 17 May 2024 was the third Friday
}

}  // namespace

namespace {

// Collects the symbols of one kind as Describe prints them. The first word of each line is the
// kind and the second is the symbol; other words are ignored.
std::set<std::string> Listed(const orvsim::MarketModel& m, const char* kind) {
  std::set<std::string> out;
  std::istringstream lines(m.Describe());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string k, symbol;
    words >> k >> symbol;
    if (k == kind) out.insert(symbol);
  }
  return out;
}

}  // namespace

// A week on, the market lists what a market started on that day lists;
// what is listed on both days stays where it was with its price.
TEST(MarketModel, MovingTheDateListsWhatThatDayListsAndKeepsTheSurvivors) {
  // The start week is chosen so that moving seven days crosses an expiry and a contract roll, as
  // the checks on the options list and ESZ26 below show.
  ModelOptions o = Small();
  o.startDate = orvsim::OleFromCivil(2026, 12, 13) + 0.4;
  // moved is shifted forward by seven days, while fresh starts on the later day with the same
  // seed; the two must list the same instruments.
  MarketModel moved(o);
  ModelOptions later = o;
  later.startDate = o.startDate + 7;
  const MarketModel fresh(later);
  const std::set<std::string> optionsBefore = Listed(moved, "option");
  std::vector<RowRef> chain;
  // Rows of type 2 index options(); this is the chain of the first stock.
  ASSERT_TRUE(moved.Select(2, moved.stocks()[0].symbol, 1, chain));
  const RowRef kept = chain.back();  // the latest expiry survives
  const float keptBid = moved.options()[kept.a].q.bid;
  moved.MoveDate(7);
  for (const char* kind : {"option", "nstd", "future", "futoption", "stock"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Listed(moved, kind), Listed(fresh, kind));
  }
  EXPECT_NE(Listed(moved, "option"), optionsBefore);
  const std::string survivor = moved.options()[kept.a].symbol;
  std::vector<RowRef> one;
  moved.Select(2, survivor, 2, one);
  ASSERT_EQ(one.size(), 1u);
  // The surviving option keeps its row index and its bid, so moving the date does not renumber or
  // reprice what survives.
  EXPECT_EQ(one[0], kept);
  EXPECT_EQ(moved.options()[kept.a].q.bid, keptBid);
  std::vector<RowRef> gone;
  moved.Select(2, moved.options()[chain.front().a].symbol, 2, gone);
  EXPECT_TRUE(gone.empty()) << "an expired option is not selected";
  // Select still answers true for a known type, with no rows for a contract that is no longer
  // listed.
  EXPECT_TRUE(moved.Select(14, "ESZ26", 2, gone) && gone.empty());
  moved.Step();  // unlisted records do not hold the market up
}

// StopTrading fills gone with (row class, index) pairs for everything it removes: one pair for a
// stock, and one plus one per option for a future.
TEST(MarketModel, AnInstrumentThatStopsTradingLeavesTheListForGood) {
  MarketModel m(Small());
  const std::string stock = m.stocks()[1].symbol;
  const std::string future = m.futures()[0].symbol;
  std::vector<std::pair<int, uint32_t>> gone;
  EXPECT_EQ(m.StopTrading(stock, &gone), "");
  EXPECT_EQ(gone.size(), 1u);
  gone.clear();
  EXPECT_EQ(m.StopTrading(future, &gone), "");
  EXPECT_EQ(gone.size(), 1u + m.futures()[0].options.size()) << "a future takes its options";
  EXPECT_NE(m.StopTrading(stock, &gone), "") << "already stopped";
  EXPECT_NE(m.StopTrading("NOSUCH", &gone), "");
  std::vector<RowRef> rows;
  m.Select(3, stock, 1, rows);
  EXPECT_TRUE(rows.empty());
  m.Select(14, future, 2, rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(Listed(m, "stock").count(stock), 0u);
  EXPECT_EQ(Listed(m, "future").count(future), 0u);
  // A new day does not bring a stopped stock back.
  m.MoveDate(1);
  EXPECT_EQ(Listed(m, "stock").count(stock), 0u) << "not listed again by a new day";
}

// What every record of the market shows, read through the encoder's field
// reader (rows of instruments that left the list included).
std::string ReadAll(const MarketModel& m, const std::vector<std::pair<int, RowRef>>& extra) {
  std::ostringstream out;
  auto row = [&](const TypeInfo& t, const RowRef& r) {
    for (uint8_t id : t.defaultFields) {
      FieldValue v;
      m.Field(t.code, r, id, v);
      out << v.num << '|' << v.text << '|' << (v.ch ? v.ch : '-') << ' ';
    }
    out << '\n';
  };
  for (const TypeInfo& t : AllTypes()) {
    std::vector<RowRef> rows;
    m.Select(t.code, "", 1, rows);
    for (const RowRef& r : rows) row(t, r);
    for (const auto& [code, r] : extra)
      if (code == t.code) row(t, r);
  }
  return out.str();
}

// Options and volatility surfaces are worked out when read, not at every
// tick: a market read at every tick and one read only now and then must
// show the same records, whatever happened in between (values set by hand,
// instruments that stopped trading, a new day).
TEST(MarketModel, AMarketReadNowAndThenShowsWhatOneReadAtEveryTickShows) {
  // Two markets on seed 9 step together. often is read through every field at each tick, seldom
  // only at the checkpoints, and the two printouts must match.
  MarketModel often(Small(9)), seldom(Small(9));
  const Stock& s = often.stocks()[2];
  const std::string option = often.options()[s.options[3]].symbol;
  const std::string stopped = often.options()[s.options[5]].symbol;
  const std::string future = often.futures()[1].symbol;
  const std::string root = often.roots()[0].symbol;
  std::vector<std::pair<int, RowRef>> left;  // (type, row) of what stopped
  for (int tick = 1; tick <= 40; ++tick) {
    SCOPED_TRACE(tick);
    often.Step();
    seldom.Step();
    // The result is thrown away: the read is what forces any work that is done on read.
    ReadAll(often, left);
    if (tick == 10) {
      for (MarketModel* m : {&often, &seldom}) {
        EXPECT_EQ(m->SetValue({"option", option, "bid"}, 1.25), "");
        EXPECT_EQ(m->SetValue({"ivsurface", s.symbol, "30", "0", "C", "iv"}, 0.5), "");
      }
      double bid = 0;
      EXPECT_EQ(seldom.GetValue({"option", option, "bid"}, &bid), "");
      EXPECT_EQ(bid, 1.25) << "a value set by hand is not worked over when next read";
    }
    if (tick == 20) {
      // Cleared before each market, so after the loop gone holds seldom's pairs. Both markets are
      // identical, so these are also often's indices.
      std::vector<std::pair<int, uint32_t>> gone;
      for (MarketModel* m : {&often, &seldom}) {
        gone.clear();
        EXPECT_EQ(m->StopTrading(stopped, &gone), "");
        EXPECT_EQ(m->StopTrading(future, &gone), "");
      }
      for (const auto& [rowClass, index] : gone)
        for (const TypeInfo& t : AllTypes())
          if (static_cast<int>(t.rows) == rowClass) left.push_back({t.code, RowRef{index, 0}});
    }
    if (tick == 30)
      for (MarketModel* m : {&often, &seldom}) m->MoveDate(1);
    // The checkpoints fall right after the hand-set values, after the stops, right after the new
    // day, and at later ticks.
    if (tick == 10 || tick == 25 || tick == 30 || tick == 33 || tick == 40) {
      const std::string a = ReadAll(often, left), b = ReadAll(seldom, left);
      ASSERT_EQ(a, b);
    }
  }
  // After all this, a point of a future volatility surface can still be read and is positive.
  double value = 0;
  EXPECT_EQ(seldom.GetValue({"futivsurface", root, "30", "0", "C", "iv"}, &value), "");
  EXPECT_GT(value, 0);
}

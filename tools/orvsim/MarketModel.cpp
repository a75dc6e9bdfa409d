/*
 * Builds a seeded synthetic market of stocks and indices with option chains, adjusted-root
 * options, futures roots with quarterly contracts and their options, interest rates, and
 * per-underlying volatility points. It then moves that market forward one tick at a time. Every
 * random value comes from the single generator rng_, so the order of draws in Build, Step and the
 * quote functions fixes what a given seed produces, and MoveDate relies on this when it rebuilds
 * the next day from the same seed. Step moves underlyings and the clock but only marks options and
 * surfaces stale; Fresh, StockSurface and RootSurface work them out when they are read, under
 * pricingMu_. SettleAll has to run before anything that changes underlyings, the clock or what is
 * listed. Select turns a subscription key into row references, Field reads one field id of a row,
 * and FindValue, SetValue, GetValue and Describe give tests access by name.
 */
#include "MarketModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <set>

#include "MessageTypes.h"

namespace orvsim {

namespace {

constexpr double kPi = 3.14159265358979323846;
// One tick moves prices as much as one minute of trading would, so that
// quotes visibly change from tick to tick.
constexpr double kTickYears = 1.0 / (252.0 * 390.0);
constexpr int kOptionExpiries = 4;  // the fewest a chain spreads over
// A chain larger than kOptionExpiries x this many options takes more monthly
// expiries, up to two years of them: the strikes of one expiration then stay
// few enough that each fits an option symbol's width.
constexpr int kOptionsPerExpiry = 400;
// The number of monthly expiries a chain is spread over never goes above this; expiryCount in
// Build is clamped to it.
constexpr int kMaxOptionExpiries = 24;

// These exchange codes are picked at random for each side of a quote; QuoteStock and QuoteOption
// draw an index from 0 to 5, so each of these two lists needs six entries.
const char* const kStockExchanges[] = {"NYSE", "NSDQ", "ARCA", "BATS", "IEX", "EDGX"};
const char* const kOptionExchanges[] = {"CBOE", "ISE", "PHLX", "AMEX", "BOX", "MIAX"};
const char* const kFutureExchanges[] = {"CME", "CBOT", "NYMX", "COMX"};

// Seed for one futures root: the price of its first contract, its volatility, and the exercise
// style its options get.
struct RootSeed { const char* symbol; double price; double sigma; char style; };
const RootSeed kRoots[] = {
    {"ES", 4500, 0.18, 'E'},  {"CL", 78, 0.35, 'A'},   {"GC", 1950, 0.15, 'A'},
    {"ZN", 110, 0.06, 'A'},   {"6E", 1.08, 0.08, 'A'}, {"NQ", 15500, 0.22, 'E'},
    {"NG", 2.8, 0.5, 'A'},    {"SI", 23, 0.25, 'A'},   {"ZC", 480, 0.22, 'A'},
    {"ZS", 1300, 0.2, 'A'},   {"HG", 3.8, 0.22, 'A'},  {"YM", 34000, 0.17, 'E'},
};
// Indexed by month minus one to give the one-letter month code in a future's symbol.
const char kFutureMonthCode[] = "FGHJKMNQUVXZ";

struct RateSeed { const char* currency; double base; };
const RateSeed kRates[] = {{"USD", 0.053}, {"EUR", 0.039}, {"GBP", 0.052},
                           {"JPY", -0.001}, {"CHF", 0.017}, {"CAD", 0.050}};
// Each currency below gets one rate for each of these periods, so the model holds 6 x 6 = 36
// rates.
const int32_t kRatePeriods[] = {1, 7, 30, 90, 180, 365};
// Terms of the IV index points; UpdatePoints scales them by term/360, and WorkSurface reads the
// surface terms as days over 365.
const int16_t kIvxTerms[] = {30, 60, 90, 180, 360};
const int16_t kSurfaceTerms[] = {30, 90, 180};
// Surface points sit at these percentages away from spot; a stock's surface therefore has 3 terms
// x 5 offsets x 2 types = 30 points.
const int kSurfaceOtm[] = {-20, -10, 0, 10, 20};
const int16_t kHvTerms[] = {10, 20, 30, 60, 90, 120, 150, 180};

double NormCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double NormPdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * kPi); }
// Rounds to cents, for example 12.345 becomes 12.35 (give or take binary rounding).
double Round2(double v) { return std::round(v * 100.0) / 100.0; }

// Volatility by strike: a smile with a put skew around the at-the-money level.
double Smile(double atm, double spot, double strike) {
  // With m = ln(K/S), an at-the-money strike gives m = 0 and so exactly atm; a strike 10% below
  // spot gives m of about -0.105 and a volatility of about atm x 1.054, which makes downside
  // strikes dearer.
  const double m = std::log(strike / spot);
  // The 0.03 floor keeps vol * sqrt(T) in QuoteOption's d1 above zero for far-out strikes.
  return std::max(0.03, atm * (1.0 + 2.0 * m * m - 0.3 * m));
}

// Every pricing call uses the base rate of the first currency seed as the risk-free rate; the term
// structure in rates_ is only served, never used for pricing.
double RiskFree() { return kRates[0].base; }

}  // namespace

// Box-Muller transform: two uniforms give one standard normal draw, so each call uses up exactly
// two draws from the generator.
double Rng::Normal() {
  double u1 = Uniform();
  // A uniform of exactly 0 would make log(u1) minus infinity; the clamp caps the draw at a large
  // finite value.
  if (u1 < 1e-300) u1 = 1e-300;
  const double u2 = Uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// Days-from-civil, proleptic Gregorian calendar.
double OleFromCivil(int y, int m, int d) {
  // January and February count as months 13 and 14 of the year before, so the leap day falls at
  // the end of the counted year.
  y -= m <= 2;
  // Eras are 400-year cycles of 146097 days; the y - 399 keeps the division flooring for negative
  // years.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = era * 146097L + static_cast<long>(doe) - 719468L;  // since 1970-01-01
  // Adds the same 25569 that CivilFromOle subtracts, so the two functions invert each other for
  // whole days.
  return static_cast<double>(days + 25569);
}

// Inverse of OleFromCivil; any fraction of the day is dropped by the floor, so a date with a time
// of day maps to its calendar day.
void CivilFromOle(double ole, int* y, int* m, int* d) {
  // Converts to the same day count that OleFromCivil builds before its offsets, so the era
  // arithmetic below mirrors it.
  long z = static_cast<long>(std::floor(ole)) - 25569 + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long yy = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

// Returns the third Friday of a month as an automation date, the expiry day used for both options
// and futures.
double ThirdFriday(int y, int m) {
  const double first = OleFromCivil(y, m, 1);
  // Automation date 0 (1899-12-30) was a Saturday.
  const int weekday = static_cast<int>(std::fmod(first + 6.0, 7.0));  // 0 = Sunday
  // Days from the 1st to the first Friday (weekday 5); for example, when the 1st is a Tuesday (2)
  // the offset is 3, the first Friday is the 4th, and the result is the 18th.
  const int offset = (5 - weekday + 7) % 7;
  return first + offset + 14;
}

// The whole market is built in the constructor, so a model is ready to read as soon as it exists;
// MoveDate relies on this to make the next day's list.
MarketModel::MarketModel(const ModelOptions& opt)
    : opt_(opt), rng_(opt.seed), now_(opt.startDate) {
  Build();
}

void MarketModel::Build() {
  // The calendar date of the start day picks the first month searched for expiries and for
  // quarterly futures.
  int y, m, d;
  CivilFromOle(now_, &y, &m, &d);

  // Monthly expiries strictly after today.
  const int perStock = std::max(1, opt_.optionsPerStock);
  // One expiry per 400 options, rounded up, kept between 4 and 24. For example, 1000 options per
  // stock gives (1000+399)/400 = 3, raised to 4, and 5000 gives 13.
  const int expiryCount =
      std::min(kMaxOptionExpiries, std::max(kOptionExpiries, (perStock + kOptionsPerExpiry - 1) / kOptionsPerExpiry));
  // Strikes per expiration; the last expirations are cut short when the
  // chain is not a whole number of them.
  const int strikeCount = (perStock + 2 * expiryCount - 1) / (2 * expiryCount);
  std::vector<double> expiries;
  // Starts at the current month (k = 0) and keeps going into later months until expiryCount
  // expiries have been collected.
  for (int k = 0; expiries.size() < static_cast<size_t>(expiryCount); ++k) {
    int yy = y + (m - 1 + k) / 12, mm = (m - 1 + k) % 12 + 1;
    const double e = ThirdFriday(yy, mm);
    // An expiry on today or tomorrow is skipped, so every option starts with more than a day left
    // to live.
    if (e > now_ + 1) expiries.push_back(e);
  }

  // Holds the symbols taken so far: a random symbol already in it is drawn again, which keeps
  // stock symbols unique.
  std::set<std::string> used;
  // At least one stock is always built, even when the options ask for zero or fewer.
  const int nStocks = std::max(1, opt_.stocks);
  for (int i = 0; i < nStocks; ++i) {
    Stock s;
    std::string sym;
    do {
      sym.clear();
      // Each symbol is 3 or 4 random capital letters; how many draws this takes depends on the
      // collisions, which also moves every later draw.
      const int len = rng_.Int(3, 4);
      for (int c = 0; c < len; ++c) sym += static_cast<char>('A' + rng_.Int(0, 25));
    } while (!used.insert(sym).second);
    s.symbol = sym;
    // Every eighth stock (i = 7, 15, ...) is an index: it gets a whole-number price from 800 to
    // 4000, lower volatility, no dividends, and European-style options.
    s.type = (i % 8 == 7) ? 'I' : 'S';
    s.price = s.type == 'I' ? rng_.Int(800, 4000) : Round2(10 + rng_.Uniform() * 290);
    s.sigma = s.type == 'I' ? 0.12 + 0.1 * rng_.Uniform() : 0.2 + 0.4 * rng_.Uniform();
    s.divFreq = s.type == 'I' ? 0 : 4;
    // The dividend is half a percent of the price, for example 0.50 on a 100.00 stock.
    s.divAmount = s.type == 'I' ? 0.0f : static_cast<float>(Round2(s.price * 0.005));
    s.divDate = static_cast<float>(std::floor(now_) - rng_.Int(5, 80));
    s.priceClose = static_cast<float>(s.price);
    s.high52 = static_cast<float>(Round2(s.price * (1.1 + 0.3 * rng_.Uniform())));
    s.low52 = static_cast<float>(Round2(s.price * (0.6 + 0.3 * rng_.Uniform())));
    s.ivx30 = static_cast<float>(s.sigma);
    s.ivx30Yest = static_cast<float>(s.sigma * 0.98);
    s.ivx30High = static_cast<float>(s.sigma * 1.6);
    s.ivx30Low = static_cast<float>(s.sigma * 0.6);
    s.hv20 = static_cast<float>(s.sigma * 0.95);
    s.hv20Yest = static_cast<float>(s.sigma * 0.93);
    s.hv20High = static_cast<float>(s.sigma * 1.5);
    s.hv20Low = static_cast<float>(s.sigma * 0.5);
    s.volCall = rng_.Int(1000, 90000);
    s.volPut = rng_.Int(1000, 90000);
    s.optVolAvg = static_cast<float>(rng_.Int(5000, 150000));
    s.outstanding = static_cast<float>(rng_.Int(50, 5000)) * 1e6f;
    s.q.volume = rng_.Int(100000, 3000000);
    stocks_.push_back(s);
  }

  // Second pass: the option chains refer to stocks by index (owner), so they are built only after
  // every stock exists.
  for (uint32_t si = 0; si < stocks_.size(); ++si) {
    Stock& s = stocks_[si];
    // The strike spacing grows with the price band: below 25 it is 1, below 150 it is 5, below 400
    // it is 10, and otherwise it is 50.
    const double step = s.price < 25 ? 1 : s.price < 150 ? 5 : s.price < 400 ? 10 : 50;
    // The centre is the price rounded to the strike grid, but at least four steps up, so the three
    // adjusted-root strikes around it stay above zero.
    const double centre = std::max(step * 4, std::round(s.price / step) * step);
    // Centred on the price, unless the chain is so long that it would reach
    // down to 0.
    const double lowest = std::max(step, centre - (strikeCount / 2) * step);
    int made = 0;
    for (double e : expiries) {
      int ey, em, ed;
      CivilFromOle(e, &ey, &em, &ed);
      // Strikes run upward from lowest in equal steps and are the same at every expiry.
      for (int k = 0; k < strikeCount; ++k) {
        const double strike = lowest + k * step;
        for (char t : {'C', 'P'}) {
          // Once perStock options are made, every later pass breaks here at once, which cuts the
          // last expirations short as noted above.
          if (made == perStock) break;
          ++made;
          Option o;
          char buf[32];
          // The symbol is the underlying, a two-digit year, one letter for the month (A to L for
          // calls, M to X for puts) and the whole-number strike. A March put at 85 therefore ends
          // in "O85".
          std::snprintf(buf, sizeof buf, "%s%02d%c%d", s.symbol.c_str(), ey % 100,
                        (t == 'C' ? 'A' : 'M') + em - 1, static_cast<int>(strike));
          o.symbol = buf;
          o.underlying = s.symbol;
          o.owner = si;
          o.expiry = e;
          o.strike = static_cast<float>(strike);
          o.type = t;
          o.style = s.type == 'I' ? 'E' : 'A';
          o.oi = rng_.Int(0, 20000);
          // The stock keeps the positions of its options in options_, which Select and MoveDate
          // use to find its chain.
          s.options.push_back(static_cast<uint32_t>(options_.size()));
          options_.push_back(o);
        }
      }
    }
    // Every third stock has an adjusted (non-standard) root after a corporate action.
    if (si % 3 == 1) {
      // The adjusted root is the stock symbol with "1" appended. It gets three strikes around the
      // centre in the first two expiries, 12 options in all; Build always has at least four
      // expiries to draw from.
      const std::string root = s.symbol + "1";
      for (int ei = 0; ei < 2; ++ei) {
        int ey, em, ed;
        CivilFromOle(expiries[ei], &ey, &em, &ed);
        for (int k = -1; k <= 1; ++k) {
          const double strike = centre + k * step;
          for (char t : {'C', 'P'}) {
            Option o;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%02d%c%d", root.c_str(), ey % 100,
                          (t == 'C' ? 'A' : 'M') + em - 1, static_cast<int>(strike));
            o.symbol = buf;
            o.underlying = s.symbol;
            o.owner = si;
            o.expiry = expiries[ei];
            o.strike = static_cast<float>(strike);
            o.type = t;
            o.style = 'A';
            o.oi = rng_.Int(0, 3000);
            // The root id is 1000 plus the stock's index, which is unique for each adjusted root.
            o.rootId = 1000 + static_cast<int32_t>(si);
            s.nstd.push_back(static_cast<uint32_t>(nstd_.size()));
            nstd_.push_back(o);
          }
        }
      }
    }
    // The volatility points start at zero; UpdatePoints fills the IV index and historical values
    // at the end of Build, and the surfaces are worked out when read.
    for (int16_t t : kIvxTerms) s.ivx.push_back({t, 0, 0});
    for (int16_t t : kSurfaceTerms)
      for (int otm : kSurfaceOtm)
        for (char c : {'C', 'P'}) s.surface.push_back({t, static_cast<float>(otm), c, 0, 0, 0});
    for (int16_t t : kHvTerms) s.hv.push_back({t, 0});
  }

  // The number of futures roots is clamped between zero and the number of seeds, so asking for
  // more than 12 builds 12.
  const int nRoots = std::min<int>(std::max(0, opt_.futureRoots),
                                   static_cast<int>(sizeof kRoots / sizeof kRoots[0]));
  for (int ri = 0; ri < nRoots; ++ri) {
    FutureRoot root;
    root.symbol = kRoots[ri].symbol;
    root.sigma = kRoots[ri].sigma;
    root.style = kRoots[ri].style;
    // Four quarterly contracts from the next quarter month on.
    int qy = y, qm = m;
    int made = 0;
    // Walks forward month by month from the current month, so the loop ends once four quarterly
    // expiries more than a day away have been found.
    while (made < 4) {
      // Only March, June, September and December contracts are made (months divisible by 3).
      if (qm % 3 == 0 && ThirdFriday(qy, qm) > now_ + 1) {
        Future f;
        char buf[32];
        // The symbol is the root, the month code and a two-digit year.
        std::snprintf(buf, sizeof buf, "%s%c%02d", root.symbol.c_str(),
                      kFutureMonthCode[qm - 1], qy % 100);
        f.symbol = buf;
        f.root = root.symbol;
        f.rootIdx = static_cast<uint32_t>(roots_.size());
        f.expiry = ThirdFriday(qy, qm);
        // Each later contract is priced 0.4% above the one before: 1.000, 1.004, 1.008 and 1.012
        // times the seed price.
        f.price = kRoots[ri].price * (1.0 + 0.004 * made);
        f.q.volume = rng_.Int(10000, 900000);
        const uint32_t fi = static_cast<uint32_t>(futures_.size());
        root.futures.push_back(fi);
        // Options expire a week before their future.
        const double mag = std::pow(10.0, std::floor(std::log10(f.price)) - 1);
        // The strike step is one unit of the price's second significant digit, doubled above 50
        // units. For ES at 4500, mag is 100 and 45 <= 50, so the step is 100 and the strikes run
        // 4300 to 4700. For CL at 78, mag is 1 and 78 > 50, so the step is 2 and the strikes run
        // 74 to 82.
        const double step = mag * (f.price / mag > 50 ? 2 : 1);
        const double centre = std::round(f.price / step) * step;
        // Five strikes around the centre, each with a call and a put, give 10 options per
        // contract.
        for (int k = -2; k <= 2; ++k) {
          const double strike = centre + k * step;
          for (char t : {'C', 'P'}) {
            Option o;
            // The %g format prints the strike without trailing zeros, for example "... C4500" or
            // "... P1.08".
            std::snprintf(buf, sizeof buf, "%s %c%g", f.symbol.c_str(), t, strike);
            o.symbol = buf;
            o.underlying = f.symbol;
            o.owner = fi;
            o.expiry = f.expiry - 7;
            o.strike = static_cast<float>(strike);
            o.type = t;
            o.style = root.style;
            o.oi = rng_.Int(0, 50000);
            f.options.push_back(static_cast<uint32_t>(futOptions_.size()));
            futOptions_.push_back(o);
          }
        }
        futures_.push_back(f);
        ++made;
      }
      // The month counter is advanced even after a match, so the same month is never taken twice.
      if (++qm > 12) { qm = 1; ++qy; }
    }
    for (int16_t t : kIvxTerms) root.ivx.push_back({t, 0, 0});
    for (int16_t t : kSurfaceTerms)
      for (int otm : kSurfaceOtm)
        for (char c : {'C', 'P'})
          root.surface.push_back({t, static_cast<float>(otm) / 2.0f, c, 0, 0, 0});
    roots_.push_back(root);
  }

  // The rate rises slowly with the period: base + 0.002 x ln(1 + p/30). A 30-day period adds about
  // 0.0014, and 365 days adds about 0.0051.
  for (const auto& r : kRates)
    for (int32_t p : kRatePeriods)
      rates_.push_back({r.currency, p,
                        static_cast<float>(r.base + 0.002 * std::log1p(p / 30.0))});

  // The first quotes follow the same order as every later draw: stocks, then options, adjusted
  // options, futures and futures options. Changing this order changes what a seed produces.
  for (auto& s : stocks_) QuoteStock(s);
  for (auto& o : options_) {
    const Stock& s = stocks_[o.owner];
    // Passing first = true also records each option's opening IV as its previous-day IV.
    PriceOption(o, s.price, s.sigma, RiskFree(), false, true);
  }
  for (auto& o : nstd_) {
    const Stock& s = stocks_[o.owner];
    PriceOption(o, s.price, s.sigma, RiskFree(), false, true);
  }
  for (auto& f : futures_) QuoteFuture(f);
  for (auto& o : futOptions_) {
    const Future& f = futures_[o.owner];
    // Options on futures use their root's volatility and Black's model (the futures flag).
    PriceOption(o, f.price, roots_[f.rootIdx].sigma, RiskFree(), true, true);
  }
  // The historical volatility values are drawn only on this first call.
  UpdatePoints(true);
  // Indexes are built last, once every list has its final positions.
  BuildIndexes();
}

void MarketModel::BuildIndexes() {
  // Maps each symbol to its position in the list; emplace keeps the first position when a symbol
  // comes up twice.
  auto index = [](Index& idx, const auto& v) {
    idx.reserve(v.size());
    for (uint32_t i = 0; i < v.size(); ++i) idx.emplace(v[i].symbol, i);
  };
  index(stockIdx_, stocks_);
  index(optionIdx_, options_);
  index(nstdIdx_, nstd_);
  index(futOptionIdx_, futOptions_);
  index(futureIdx_, futures_);
  index(rootIdx_, roots_);
}

// Requotes a stock around its current price. This takes nine draws, so the number of draws per
// tick does not depend on the price.
void MarketModel::QuoteStock(Stock& s) {
  // The spread is 0.04% of the price and at least a cent. For example, a price of 100.00 gives a
  // spread of 0.04, a bid of 99.98 and an ask of 100.02.
  const double spread = std::max(0.01, Round2(s.price * 0.0004));
  const double bid = Round2(s.price - spread / 2);
  s.q.bid = static_cast<float>(std::max(0.01, bid));
  s.q.ask = static_cast<float>(Round2(s.q.bid + spread));
  // The last trade is at the bid, at the ask, or at the rounded price, with equal chances.
  const int side = rng_.Int(0, 2);
  s.q.last = side == 0 ? s.q.bid : side == 1 ? s.q.ask : static_cast<float>(Round2(s.price));
  s.q.bidSize = 100 * rng_.Int(1, 50);
  s.q.askSize = 100 * rng_.Int(1, 50);
  s.q.lastSize = 100 * rng_.Int(1, 20);
  // The volume only ever grows: each requote adds the new last size.
  s.q.volume += s.q.lastSize;
  s.q.bidEx = kStockExchanges[rng_.Int(0, 5)];
  s.q.askEx = kStockExchanges[rng_.Int(0, 5)];
  s.q.lastEx = kStockExchanges[rng_.Int(0, 5)];
  s.q.bidDate = s.q.askDate = now_;
  s.q.lastDate = now_ - rng_.Int(0, 5) / 86400.0;
}

void MarketModel::QuoteFuture(Future& f) {
  // The futures tick is three decimal places below the price's leading digit. For example, 4500
  // gives a tick of 1, a bid of 4499 and an ask of 4501; 78 gives a tick of 0.01.
  const double tick = std::pow(10.0, std::floor(std::log10(f.price)) - 3);
  const double bid = std::round((f.price - tick) / tick) * tick;
  f.q.bid = static_cast<float>(bid);
  f.q.ask = static_cast<float>(bid + 2 * tick);
  // The last trade is at the bid or at the ask, with equal chances.
  f.q.last = rng_.Int(0, 1) ? f.q.bid : f.q.ask;
  f.q.bidSize = rng_.Int(1, 300);
  f.q.askSize = rng_.Int(1, 300);
  f.q.lastSize = rng_.Int(1, 40);
  f.q.volume += f.q.lastSize;
  // All three exchanges are one venue, fixed by the root's position.
  f.q.bidEx = f.q.askEx = f.q.lastEx = kFutureExchanges[f.rootIdx % 4];
  f.q.bidDate = f.q.askDate = now_;
  f.q.lastDate = now_ - rng_.Int(0, 5) / 86400.0;
}

// Black-Scholes with a continuous carry; for options on futures the carry
// equals the rate (Black's model). American prices are floored at intrinsic.
void MarketModel::PriceOption(Option& o, double spot, double sigmaAtm, double r, bool futures,
                              bool first) {
  // Prices at once with the model's own generator; trade = true lets this quote add its last size
  // to the volume.
  QuoteOption(o, spot, sigmaAtm, r, futures, first, rng_, true);
  // Clears stale so that Fresh does not rework the option on its next read.
  o.stale.Set(false);
}

// Prices and quotes one option. It takes its draws from the given generator, so Fresh can replay a
// tick's draws from saved state without touching rng_.
void MarketModel::QuoteOption(Option& o, double spot, double sigmaAtm, double r, bool futures,
                              bool first, Rng& rng, bool trade) const {
  // The time to expiry is floored at one day, so d1 stays finite on an option's last day.
  const double T = std::max(1.0 / 365.0, (o.expiry - now_) / 365.0);
  const double K = o.strike;
  // With futures, the carry equals the rate, so the r - q term in d1 drops out and the spot is
  // discounted at the rate: this is Black's model.
  const double q = futures ? r : 0.0;
  const double vol = Smile(sigmaAtm, spot, K);
  const double sq = std::sqrt(T);
  const double d1 = (std::log(spot / K) + (r - q + 0.5 * vol * vol) * T) / (vol * sq);
  const double d2 = d1 - vol * sq;
  const double dq = std::exp(-q * T), dr = std::exp(-r * T);
  const bool call = o.type == 'C';
  double price = call ? spot * dq * NormCdf(d1) - K * dr * NormCdf(d2)
                      : K * dr * NormCdf(-d2) - spot * dq * NormCdf(-d1);
  // An American option is never priced below what exercising now would pay.
  if (o.style == 'A') price = std::max(price, call ? spot - K : K - spot);

  o.a.iv = static_cast<float>(vol);
  // Only the first quote of an option sets its previous-day IV; later ticks leave it alone.
  if (first) o.a.preIv = static_cast<float>(vol);
  o.a.delta = static_cast<float>(call ? dq * NormCdf(d1) : -dq * NormCdf(-d1));
  o.a.gamma = static_cast<float>(dq * NormPdf(d1) / (spot * vol * sq));
  // Vega is per volatility point, hence the division by 100; rho below is likewise per rate point,
  // and theta is per calendar day.
  o.a.vega = static_cast<float>(spot * dq * NormPdf(d1) * sq / 100.0);
  const double common = -spot * dq * NormPdf(d1) * vol / (2 * sq);
  o.a.theta = static_cast<float>(
      (call ? common - r * K * dr * NormCdf(d2) + q * spot * dq * NormCdf(d1)
            : common + r * K * dr * NormCdf(-d2) - q * spot * dq * NormCdf(-d1)) /
      365.0);
  o.a.rho = static_cast<float>((call ? K * T * dr * NormCdf(d2) : -K * T * dr * NormCdf(-d2)) /
                               100.0);

  // Options always show a two-sided market with a bid of at least 0.05.
  const double half = std::max(0.025, Round2(price * 0.02) / 2);
  // For example, a model price of 3.00 gives half = 0.06/2 = 0.03, a bid of 2.97 and an ask of
  // 3.03. Any price gives a bid of at least 0.05 and a spread of at least 0.05.
  const double bid = std::max(0.05, Round2(price - half));
  o.q.bid = static_cast<float>(bid);
  o.q.ask = static_cast<float>(Round2(bid + 2 * half));
  o.q.last = static_cast<float>(Round2(std::max(0.05, price)));
  // Eight draws, in this order (TickOption passes over them).
  o.q.bidSize = rng.Int(1, 200);
  // These eight draws match TickOption: it skips the two sizes, draws lastSize and traded itself,
  // then skips the last four.
  o.q.askSize = rng.Int(1, 200);
  o.q.lastSize = rng.Int(1, 30);
  // The trade draw is always made, even when trade is false, so the number of draws never changes.
  const bool traded = rng.Int(0, 1);
  // On a replay trade is false: TickOption already added this volume when the tick happened, so it
  // must not be counted twice.
  if (trade && traded) o.q.volume += o.q.lastSize;
  o.q.bidEx = kOptionExchanges[rng.Int(0, 5)];
  o.q.askEx = kOptionExchanges[rng.Int(0, 5)];
  o.q.lastEx = kOptionExchanges[rng.Int(0, 5)];
  o.q.bidDate = o.q.askDate = now_;
  // The last trade time is put up to a minute behind the clock.
  o.q.lastDate = now_ - rng.Int(0, 60) / 86400.0;
}

// A tick's share of an option's work done without pricing it: it saves the generator state for a
// later replay and adds any traded volume now, so the volume is right even if the option is never
// read.
void MarketModel::TickOption(Option& o) {
  o.draws = rng_.State();
  // Skips the two draws for the bid and ask sizes.
  rng_.Skip(2);
  const int lastSize = rng_.Int(1, 30);
  if (rng_.Int(0, 1)) o.q.volume += lastSize;
  // Skips the three exchange draws and the last-time draw, so the tick uses as many draws as a
  // full quote and every later instrument's draws stay the same.
  rng_.Skip(4);
  o.stale.Set(true);
}

// Returns the option after working out any stale price. The list is matched by address, so only
// the model's own three lists may be passed in.
const Option& MarketModel::Fresh(const std::vector<Option>& list, uint32_t i) const {
  Option& o = (&list == &options_ ? options_ : &list == &nstd_ ? nstd_ : futOptions_)[i];
  // The flag is checked before taking the lock so that reads of settled options skip it, and
  // checked again under the lock so that only one reader prices.
  if (!o.stale.Get()) return o;
  std::lock_guard<std::mutex> lk(pricingMu_.m);
  if (!o.stale.Get()) return o;
  // Nothing but a tick moves an underlying or the clock, and whatever else
  // changes them settles every option first: they stand as the tick left them.
  Rng draws(o.draws);
  // Futures options read their underlying from futures_ and all other options read it from
  // stocks_, because owner indexes that list.
  if (&list == &futOptions_) {
    const Future& f = futures_[o.owner];
    QuoteOption(o, f.price, roots_[f.rootIdx].sigma, RiskFree(), true, false, draws, false);
  } else {
    const Stock& s = stocks_[o.owner];
    QuoteOption(o, s.price, s.sigma, RiskFree(), false, false, draws, false);
  }
  // Cleared only after the quote is written, so a reader that sees the flag false always finds the
  // finished quote.
  o.stale.Set(false);
  return o;
}

// Returns a whole list with every option and surface worked out, for callers that walk rows
// directly instead of going through Field.
const std::vector<Option>& MarketModel::Settled(const std::vector<Option>& list) const {
  SettleAll();
  return list;
}

// Works out everything that is stale. MoveDate and StopTrading call it first, so that nothing
// stale is later priced on another day's clock or underlyings.
void MarketModel::SettleAll() const {
  // unsettled_ is set by every UpdatePoints, so between ticks this costs only one flag check.
  if (!unsettled_.Get()) return;
  for (const auto* list : {&options_, &nstd_, &futOptions_})
    for (uint32_t i = 0; i < list->size(); ++i) Fresh(*list, i);
  for (uint32_t i = 0; i < stocks_.size(); ++i) StockSurface(i);
  for (uint32_t i = 0; i < roots_.size(); ++i) RootSurface(i);
  unsettled_.Set(false);
}

namespace {

// Fills each surface point from spot and sigma alone: the strike is spot moved by otm percent, the
// time is term days over 365, and the volatility comes from the same smile used for options.
// Nothing here draws a random value.
void WorkSurface(std::vector<SurfacePoint>& pts, double spot, double sigma) {
  const double r = RiskFree();
  for (auto& p : pts) {
    // For example, a spot of 100 and an otm of -10 give a strike of 90.
    const double K = spot * (1.0 + p.otm / 100.0);
    const double T = p.term / 365.0;
    const double vol = Smile(sigma, spot, K);
    // d1 here has no carry term, unlike QuoteOption's, so a futures root's surface uses the plain
    // rate.
    const double d1 = (std::log(spot / K) + (r + 0.5 * vol * vol) * T) / (vol * std::sqrt(T));
    p.vstrike = static_cast<float>(K);
    p.iv = static_cast<float>(vol);
    // The put delta is the call delta minus one.
    p.delta = static_cast<float>(p.type == 'C' ? NormCdf(d1) : NormCdf(d1) - 1.0);
  }
}

}  // namespace

// Surfaces draw nothing: they are worked out when read, from the spot the
// last tick left.
void MarketModel::UpdatePoints(bool first) {
  // Redraws every IV index point near sigma. A longer term lifts it by 3% per 360 days; calls land
  // within half a percent of the lifted level and puts lie 1% to 2% above it.
  auto index = [&](std::vector<IvIndexPoint>& pts, double sigma) {
    for (auto& p : pts) {
      const double lift = 1.0 + 0.03 * p.term / 360.0;
      p.call = static_cast<float>(sigma * lift * (0.995 + 0.01 * rng_.Uniform()));
      p.put = static_cast<float>(sigma * lift * (1.01 + 0.01 * rng_.Uniform()));
    }
  };
  for (auto& s : stocks_) {
    index(s.ivx, s.sigma);
    // Only marks the surface; StockSurface recomputes it when it is next read.
    s.surfaceStale.Set(true);
    // The historical volatility values are drawn only on the first call, so they stay fixed for
    // the life of the model and every tick draws the same number of values.
    if (first)
      for (auto& h : s.hv)
        h.value = static_cast<float>(s.sigma * (0.85 + 0.3 * rng_.Uniform()));
  }
  for (auto& root : roots_) {
    index(root.ivx, root.sigma);
    root.surfaceStale.Set(true);
  }
  // Tells SettleAll that options and surfaces may be stale again.
  unsettled_.Set(true);
}

// Returns a stock's surface, first recomputing it from the current spot if a tick has marked it
// stale. The double check under pricingMu_ keeps concurrent readers from working it out twice.
const std::vector<SurfacePoint>& MarketModel::StockSurface(uint32_t i) const {
  const Stock& s = stocks_[i];
  if (s.surfaceStale.Get()) {
    std::lock_guard<std::mutex> lk(pricingMu_.m);
    if (s.surfaceStale.Get()) {
      WorkSurface(s.surface, s.price, s.sigma);
      s.surfaceStale.Set(false);
    }
  }
  return s.surface;
}

// Same as StockSurface for a futures root. The surface comes from the price of the root's first
// contract, and front() relies on root.futures never being empty: Build makes four, and MoveDate
// replaces the list only with a non-empty one.
const std::vector<SurfacePoint>& MarketModel::RootSurface(uint32_t i) const {
  const FutureRoot& root = roots_[i];
  if (root.surfaceStale.Get()) {
    std::lock_guard<std::mutex> lk(pricingMu_.m);
    if (root.surfaceStale.Get()) {
      WorkSurface(root.surface, futures_[root.futures.front()].price, root.sigma);
      root.surfaceStale.Set(false);
    }
  }
  return root.surface;
}

// Advances one tick. Stocks and futures move and are requoted now, while options only record their
// draws. Unlisted instruments take no draws, so after a delisting every later draw shifts.
void MarketModel::Step() {
  ++ticks_;
  // The clock is kept in days, so the tick's seconds are divided by the seconds in a day.
  now_ += opt_.tickSeconds / 86400.0;
  const double sq = std::sqrt(kTickYears);
  for (auto& s : stocks_) {
    if (!s.listed) continue;
    // Geometric Brownian motion over one minute of trading: the -sigma^2/2 term keeps the expected
    // price flat, and the 0.5 floor keeps a stock from falling to zero.
    s.price = std::max(0.5, s.price * std::exp(s.sigma * sq * rng_.Normal() -
                                               0.5 * s.sigma * s.sigma * kTickYears));
    QuoteStock(s);
  }
  for (auto& f : futures_) {
    if (!f.listed) continue;
    const double sig = roots_[f.rootIdx].sigma;
    // Futures get the same step without a floor.
    f.price *= std::exp(sig * sq * rng_.Normal() - 0.5 * sig * sig * kTickYears);
    QuoteFuture(f);
  }
  // Options are priced when read: a fast market is read far less often than
  // it ticks.
  for (auto* list : {&options_, &nstd_, &futOptions_})
    for (auto& o : *list)
      if (o.listed) TickOption(o);
  // Also marks surfaces stale and the model unsettled, so the tick's moves reach options and
  // surfaces when they are read.
  UpdatePoints(false);
}

// Sums the rows across all classes, weighted per class, plus every volatility point. The sizes are
// of whole lists, so unlisted instruments still count.
size_t MarketModel::RecordCount() const {
  size_t n = stocks_.size() * 2 + options_.size() * 3 + nstd_.size() * 3 + futures_.size() * 2 +
             futOptions_.size() * 2 + rates_.size();
  for (const auto& s : stocks_) n += s.ivx.size() + s.surface.size() + s.hv.size();
  for (const auto& r : roots_) n += r.ivx.size() + r.surface.size();
  return n;
}

// Appends to out the rows that a subscription key names and returns false for an unknown type. An
// empty symbol means every row of the type, and symbol type 2 names one instrument.
bool MarketModel::Select(int type, const std::string& sym, int stype,
                         std::vector<RowRef>& out) const {
  const TypeInfo* t = FindType(type);
  if (!t) return false;
  auto find = [&sym](const Index& idx, uint32_t* at) {
    auto it = idx.find(sym);
    if (it == idx.end()) return false;
    *at = it->second;
    return true;
  };
  // Each instrument row is {index, 0}; the points lambda below makes {owner, point} rows, one for
  // each point of a stock or root.
  auto addAll = [&out](size_t n) {
    for (uint32_t i = 0; i < n; ++i) out.push_back({i, 0});
  };
  auto addList = [&out](const std::vector<uint32_t>& list) {
    for (uint32_t i : list) out.push_back({i, 0});
  };
  auto points = [&out](uint32_t owner, size_t count) {
    for (uint32_t p = 0; p < count; ++p) out.push_back({owner, p});
  };
  const bool all = sym.empty();
  uint32_t at = 0;
  switch (t->rows) {
    case RowClass::kStock:
      // Symbol types are ignored for stocks: the symbol is always looked up as a stock.
      if (all) addAll(stocks_.size());
      else if (find(stockIdx_, &at)) out.push_back({at, 0});
      break;
    // Options: symbol type 2 names one option, any other its underlying (and
    // for futures options also the futures root).
    case RowClass::kOption:
    case RowClass::kNstdOption: {
      const bool nstd = t->rows == RowClass::kNstdOption;
      // Adjusted-root options are found through their stock's nstd list, so an underlying's symbol
      // selects its adjusted options.
      if (all) addAll(nstd ? nstd_.size() : options_.size());
      else if (stype == 2) {
        if (find(nstd ? nstdIdx_ : optionIdx_, &at)) out.push_back({at, 0});
      } else if (find(stockIdx_, &at)) {
        addList(nstd ? stocks_[at].nstd : stocks_[at].options);
      }
      break;
    }
    case RowClass::kFutureOption:
      if (all) addAll(futOptions_.size());
      else if (stype == 2) {
        if (find(futOptionIdx_, &at)) out.push_back({at, 0});
      } else if (find(futureIdx_, &at)) {
        // A contract's symbol selects that contract's options; if the symbol is not a contract, it
        // is tried as a root and selects the options of every one of the root's contracts.
        addList(futures_[at].options);
      } else if (find(rootIdx_, &at)) {
        for (uint32_t fi : roots_[at].futures) addList(futures_[fi].options);
      }
      break;
    case RowClass::kFuture:
      if (all) addAll(futures_.size());
      else if (stype == 2) {
        if (find(futureIdx_, &at)) out.push_back({at, 0});
      } else if (find(rootIdx_, &at)) {
        addList(roots_[at].futures);
      }
      break;
    // The three per-stock point classes share one path and differ only in which vector gives the
    // number of points.
    case RowClass::kIvIndex: case RowClass::kIvSurface: case RowClass::kHv: {
      auto count = [&](const Stock& s) {
        return t->rows == RowClass::kIvIndex     ? s.ivx.size()
               : t->rows == RowClass::kIvSurface ? s.surface.size()
                                                 : s.hv.size();
      };
      if (all) {
        for (uint32_t i = 0; i < stocks_.size(); ++i) points(i, count(stocks_[i]));
      } else if (find(stockIdx_, &at)) {
        points(at, count(stocks_[at]));
      }
      break;
    }
    case RowClass::kFutIvIndex: case RowClass::kFutIvSurface: {
      auto count = [&](const FutureRoot& r) {
        return t->rows == RowClass::kFutIvIndex ? r.ivx.size() : r.surface.size();
      };
      if (all) {
        for (uint32_t i = 0; i < roots_.size(); ++i) points(i, count(roots_[i]));
      } else if (find(rootIdx_, &at)) {
        points(at, count(roots_[at]));
      }
      break;
    }
    case RowClass::kRate:
      // Rates are matched by currency, so "USD" selects all six periods of that currency.
      for (uint32_t i = 0; i < rates_.size(); ++i)
        if (all || rates_[i].currency == sym) out.push_back({i, 0});
      break;
  }
  const int rowClass = static_cast<int>(t->rows);
  // Drops unlisted instruments from out, including any rows that were already in it before the
  // call; Listed keeps every point and rate row.
  out.erase(std::remove_if(out.begin(), out.end(), [&](const RowRef& r) { return !Listed(rowClass, r.a); }),
            out.end());
  return true;
}

// An index out of range counts as not listed for the five instrument classes; every other class is
// always listed.
bool MarketModel::Listed(int rowClass, uint32_t index) const {
  switch (static_cast<RowClass>(rowClass)) {
    case RowClass::kStock: return index < stocks_.size() && stocks_[index].listed;
    case RowClass::kOption: return index < options_.size() && options_[index].listed;
    case RowClass::kNstdOption: return index < nstd_.size() && nstd_[index].listed;
    case RowClass::kFuture: return index < futures_.size() && futures_[index].listed;
    case RowClass::kFutureOption: return index < futOptions_.size() && futOptions_[index].listed;
    default: return true;
  }
}

// Rolls the market forward whole days by building the next day's market from the same options and
// carrying over what it lists. A day count below one changes nothing.
void MarketModel::MoveDate(int days) {
  if (days < 1) return;
  SettleAll();  // survivors keep the prices of the old day
  // Only the start date changes, so the seed lists the same stocks and roots in the same order;
  // the loops below rely on this to match them by position.
  ModelOptions o = opt_;
  o.startDate = now_ + days;
  // This temporary market's generator chooses what is new on the new day, such as open interest;
  // this model's rng_ is left alone.
  const MarketModel day(o);
  // The clock jumps before carrying, so new options are priced with the new time to expiry.
  now_ = o.startDate;
  // Takes over the instruments of the new day's list: one listed today under
  // the same symbol stays as it is, a new one is added (priced on today's
  // underlying), and those of the old list that are not on the new one
  // leave it. Returns the new list.
  auto carry = [](std::vector<Option>& mine, Index& idx, const std::vector<Option>& theirs,
                  const std::vector<uint32_t>& oldList, const std::vector<uint32_t>& newList, uint32_t owner,
                  const std::function<void(Option&)>& price) {
    // Builds the underlying's new list of positions in mine. The old list's positions stay in mine
    // even when they stop trading, so RowRefs held elsewhere keep pointing at the same option.
    std::vector<uint32_t> list;
    for (uint32_t n : newList) {
      const Option& t = theirs[n];
      auto it = idx.find(t.symbol);
      // An option that is still listed keeps its position, quote and volume.
      if (it != idx.end() && mine[it->second].listed) {
        list.push_back(it->second);
        continue;
      }
      if (it != idx.end()) continue;  // stopped trading: never listed again
      // A new option is copied from the new day's model, given this model's owner index, started
      // with zero volume, and priced at once on today's underlying.
      Option fresh = t;
      fresh.owner = owner;
      fresh.q.volume = 0;
      price(fresh);
      const uint32_t at = static_cast<uint32_t>(mine.size());
      mine.push_back(fresh);
      idx[fresh.symbol] = at;
      list.push_back(at);
    }
    // For example, options that expired between the two days are missing from the new chain, so
    // they are unlisted here.
    for (uint32_t old : oldList)
      if (std::find(list.begin(), list.end(), old) == list.end()) mine[old].listed = false;
    return list;
  };
  for (uint32_t si = 0; si < stocks_.size() && si < day.stocks_.size(); ++si) {
    Stock& s = stocks_[si];
    // A stock whose symbol differs at the same position is skipped and keeps its old chain.
    if (s.symbol != day.stocks_[si].symbol) continue;  // the same seed lists the same stocks
    auto price = [&](Option& opt) { PriceOption(opt, s.price, s.sigma, RiskFree(), false, true); };
    // Standard and adjusted chains are carried separately, each with its own list and index.
    s.options = carry(options_, optionIdx_, day.options_, s.options, day.stocks_[si].options, si, price);
    s.nstd = carry(nstd_, nstdIdx_, day.nstd_, s.nstd, day.stocks_[si].nstd, si, price);
  }
  for (uint32_t ri = 0; ri < roots_.size() && ri < day.roots_.size(); ++ri) {
    FutureRoot& root = roots_[ri];
    std::vector<uint32_t> list;
    // The new day's contracts for this root: an old contract is kept, a new one is added with no
    // options yet, and carry then fills in its options.
    for (uint32_t n : day.roots_[ri].futures) {
      const Future& t = day.futures_[n];
      auto it = futureIdx_.find(t.symbol);
      uint32_t at;
      if (it != futureIdx_.end()) {
        // A contract that has stopped trading is never listed again, even if the new day lists it.
        if (!futures_[it->second].listed) continue;
        at = it->second;
      } else {
        Future fresh = t;
        fresh.rootIdx = ri;
        // The new day's option positions point into the temporary model's list, so they are
        // cleared, and carry rebuilds them as positions in futOptions_.
        fresh.options.clear();
        at = static_cast<uint32_t>(futures_.size());
        futures_.push_back(fresh);
        futureIdx_[fresh.symbol] = at;
      }
      list.push_back(at);
      Future& f = futures_[at];
      const double sigma = root.sigma;
      // Reads the price through futures_[at] when the option is priced rather than through a
      // reference held outside the call.
      auto price = [&](Option& opt) { PriceOption(opt, futures_[at].price, sigma, RiskFree(), true, true); };
      std::vector<uint32_t> opts = carry(futOptions_, futOptionIdx_, day.futOptions_, f.options, t.options, at, price);
      futures_[at].options = std::move(opts);
    }
    // A contract that has dropped off the list is unlisted together with all of its options.
    for (uint32_t old : root.futures) {
      if (std::find(list.begin(), list.end(), old) != list.end()) continue;
      futures_[old].listed = false;
      for (uint32_t opt : futures_[old].options) futOptions_[opt].listed = false;
    }
    // The root keeps its old list when the new day has no contracts for it, so RootSurface's
    // front() still finds one.
    if (!list.empty()) root.futures = std::move(list);
  }
  // Marks options and surfaces stale so that they are worked out on the new clock when read.
  UpdatePoints(false);
}

// Stops trading in the instrument with this symbol. Each row that stops is appended to gone as
// (row class, index), and the function returns an empty string on success or a message when no
// listed instrument has the symbol.
std::string MarketModel::StopTrading(const std::string& symbol, std::vector<std::pair<int, uint32_t>>* gone) {
  SettleAll();  // what stops keeps the prices it had
  auto stop = [&](const Index& idx, RowClass rowClass, auto& list) {
    auto it = idx.find(symbol);
    // An instrument that has already stopped is treated as not found, so stopping it twice returns
    // the message.
    if (it == idx.end() || !list[it->second].listed) return false;
    list[it->second].listed = false;
    gone->emplace_back(static_cast<int>(rowClass), it->second);
    return true;
  };
  // Classes are tried in this order, and the first listed match is the only one stopped. Apart
  // from a future, which takes its options with it below, stopping an instrument leaves every
  // other row listed.
  if (stop(stockIdx_, RowClass::kStock, stocks_) || stop(optionIdx_, RowClass::kOption, options_) ||
      stop(nstdIdx_, RowClass::kNstdOption, nstd_) || stop(futOptionIdx_, RowClass::kFutureOption, futOptions_)) {
    return "";
  }
  if (stop(futureIdx_, RowClass::kFuture, futures_)) {
    // A contract that stops trading takes its options with it.
    for (uint32_t opt : futures_[gone->back().second].options) {
      // Options that have already stopped are not reported twice in gone.
      if (!futOptions_[opt].listed) continue;
      futOptions_[opt].listed = false;
      gone->emplace_back(static_cast<int>(RowClass::kFutureOption), opt);
    }
    return "";
  }
  return "no listed instrument " + symbol;
}

namespace {

// Copies one quote field into v and returns true; any other id returns false, so callers can go on
// to their own ids.
bool QuoteField(const Quote& q, uint8_t id, FieldValue& v) {
  switch (id) {
    case 6: v.num = q.bid; return true;
    case 7: v.num = q.bidDate; return true;
    case 8: v.text = q.bidEx; return true;
    case 9: v.num = q.bidSize; return true;
    case 10: v.num = q.ask; return true;
    case 11: v.num = q.askDate; return true;
    case 12: v.text = q.askEx; return true;
    case 13: v.num = q.askSize; return true;
    case 14: v.num = q.last; return true;
    case 15: v.num = q.lastDate; return true;
    case 16: v.text = q.lastEx; return true;
    case 17: v.num = q.lastSize; return true;
    case 18: v.num = q.volume; return true;
    default: return false;
  }
}

bool AnalyticsField(const Analytics& a, uint8_t id, FieldValue& v) {
  switch (id) {
    case 26: v.num = a.iv; return true;
    case 35: v.num = a.preIv; return true;
    case 27: v.num = a.delta; return true;
    case 28: v.num = a.vega; return true;
    case 29: v.num = a.gamma; return true;
    case 30: v.num = a.theta; return true;
    case 31: v.num = a.rho; return true;
    default: return false;
  }
}

// Tries the quote ids and the analytics ids before the option's own ids; an id that matches none
// leaves v as it was.
void OptionField(const Option& o, uint8_t id, FieldValue& v, bool futures) {
  if (QuoteField(o.q, id, v) || AnalyticsField(o.a, id, v)) return;
  switch (id) {
    case 1: case 84: v.text = o.symbol; break;
    case 2: case 75: v.text = o.underlying; break;
    // Expiries of options on stocks are floored to whole days, while those of futures options are
    // passed through unchanged.
    case 40: v.num = futures ? o.expiry : std::floor(o.expiry); break;
    case 44: v.num = o.strike; break;
    case 5: v.ch = o.type; break;
    case 39: v.ch = o.style; break;
    case 47: v.num = o.oi; break;
    case 87: v.num = o.rootId; break;
    default: break;
  }
}

// Fills one field of a surface point; the symbol is the stock's or root's, because the point has
// no symbol of its own.
void SurfaceField(const std::string& sym, const SurfacePoint& p, uint8_t id, FieldValue& v) {
  switch (id) {
    case 2: v.text = sym; break;
    case 3: v.num = p.term; break;
    case 4: v.num = p.otm; break;
    case 5: v.ch = p.type; break;
    case 32: v.num = p.vstrike; break;
    case 26: v.num = p.iv; break;
    case 27: v.num = p.delta; break;
    default: break;
  }
}

void IndexField(const std::string& sym, const IvIndexPoint& p, uint8_t id, FieldValue& v) {
  switch (id) {
    case 2: v.text = sym; break;
    case 3: v.num = p.term; break;
    case 37: v.num = p.call; break;
    case 38: v.num = p.put; break;
    default: break;
  }
}

}  // namespace

// Reads one field of a row from Select. An unknown type or field id leaves v as it was. The row's
// indexes are used unchecked, so they must come from Select on this model.
void MarketModel::Field(int type, const RowRef& r, uint8_t id, FieldValue& v) const {
  const TypeInfo* t = FindType(type);
  if (!t) return;
  switch (t->rows) {
    case RowClass::kStock: {
      const Stock& s = stocks_[r.a];
      // A stock tries the quote ids first, then its own.
      if (QuoteField(s.q, id, v)) return;
      switch (id) {
        case 2: v.text = s.symbol; break;
        case 19: v.ch = s.type; break;
        case 20: v.num = s.divDate; break;
        case 21: v.num = s.divFreq; break;
        case 22: v.num = s.divAmount; break;
        case 23: v.text = s.currency; break;
        case 48: v.num = s.priceClose; break;
        case 49: v.num = s.high52; break;
        case 50: v.num = s.low52; break;
        case 51: v.num = s.ivx30; break;
        case 52: v.num = s.ivx30Yest; break;
        case 53: v.num = s.ivx30High; break;
        case 54: v.num = s.ivx30Low; break;
        case 55: v.num = s.hv20; break;
        case 56: v.num = s.hv20Yest; break;
        case 57: v.num = s.hv20High; break;
        case 58: v.num = s.hv20Low; break;
        case 59: v.num = s.volCall; break;
        case 60: v.num = s.volPut; break;
        case 61: v.num = s.optVolAvg; break;
        case 63: v.num = s.outstanding; break;
        default: break;
      }
      return;
    }
    // The three option classes go through Fresh, so reading any field of a stale option prices it
    // first.
    case RowClass::kOption: OptionField(Fresh(options_, r.a), id, v, false); return;
    case RowClass::kNstdOption: OptionField(Fresh(nstd_, r.a), id, v, false); return;
    case RowClass::kFutureOption: OptionField(Fresh(futOptions_, r.a), id, v, true); return;
    case RowClass::kFuture: {
      const Future& f = futures_[r.a];
      // A future has only its quote, its symbol, its root and its expiry.
      if (QuoteField(f.q, id, v)) return;
      if (id == 75) v.text = f.symbol;
      else if (id == 74) v.text = f.root;
      else if (id == 40) v.num = f.expiry;
      return;
    }
    case RowClass::kIvIndex: IndexField(stocks_[r.a].symbol, stocks_[r.a].ivx[r.b], id, v); return;
    case RowClass::kIvSurface:
      // Surfaces go through StockSurface and RootSurface so that a stale surface is worked out
      // before the point is read.
      SurfaceField(stocks_[r.a].symbol, StockSurface(r.a)[r.b], id, v);
      return;
    case RowClass::kFutIvIndex: IndexField(roots_[r.a].symbol, roots_[r.a].ivx[r.b], id, v); return;
    case RowClass::kFutIvSurface:
      SurfaceField(roots_[r.a].symbol, RootSurface(r.a)[r.b], id, v);
      return;
    case RowClass::kHv: {
      const Stock& s = stocks_[r.a];
      if (id == 2) v.text = s.symbol;
      else if (id == 3) v.num = s.hv[r.b].term;
      else if (id == 62) v.num = s.hv[r.b].value;
      return;
    }
    case RowClass::kRate: {
      const Rate& rt = rates_[r.a];
      if (id == 23) v.text = rt.currency;
      else if (id == 42) v.num = rt.period;
      else if (id == 41) v.num = rt.rate;
      return;
    }
  }
}

}  // namespace orvsim

namespace orvsim {

namespace {

// Only the three prices can be set by name; any other field gives null.
float* QuoteValue(Quote& q, const std::string& field) {
  if (field == "bid") return &q.bid;
  if (field == "ask") return &q.ask;
  if (field == "last") return &q.last;
  return nullptr;
}

// Finds the named side of an IV index point; the name has four parts: kind, symbol, term and
// "call" or "put".
float* PointValue(std::vector<IvIndexPoint>& points, const std::vector<std::string>& name) {
  if (name.size() != 4) return nullptr;
  const int term = std::atoi(name[2].c_str());
  for (IvIndexPoint& p : points) {
    if (p.term != term) continue;
    if (name[3] == "call") return &p.call;
    if (name[3] == "put") return &p.put;
    // Stops at the first point with the matching term: a term with an unknown side gives null.
    return nullptr;
  }
  return nullptr;
}

// Finds one value of a surface point. The name has six parts, for example {"ivsurface", "ABC",
// "90", "-10", "P", "iv"}: kind, symbol, term, otm percent, a one-letter type and the value.
float* SurfaceValue(std::vector<SurfacePoint>& points, const std::vector<std::string>& name) {
  if (name.size() != 6 || name[4].size() != 1) return nullptr;
  const int term = std::atoi(name[2].c_str());
  const int otm = std::atoi(name[3].c_str());
  for (SurfacePoint& p : points) {
    // otm is compared as a whole number, so a futures root's half-step offsets (such as 2.5) match
    // the name "2".
    if (p.term != term || static_cast<int>(p.otm) != otm || p.type != name[4][0]) continue;
    if (name[5] == "iv") return &p.iv;
    if (name[5] == "delta") return &p.delta;
    if (name[5] == "vstrike") return &p.vstrike;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

// Returns a pointer into the model to the value the name picks, or null with *error set. The kind
// is one of the words Describe writes, and it picks the index the symbol is looked up in.
float* MarketModel::FindValue(const std::vector<std::string>& name, std::string* error) {
  if (name.size() < 3) {
    *error = "a value is named by its kind, symbol and field";
    return nullptr;
  }
  const std::string& kind = name[0];
  const std::string& symbol = name[1];
  auto at = [&symbol](const Index& idx, uint32_t* i) {
    auto it = idx.find(symbol);
    if (it == idx.end()) return false;
    *i = it->second;
    return true;
  };
  uint32_t i = 0;
  float* value = nullptr;
  // An option accepts "iv" or one of the three prices, and only as a three-part name.
  auto optionValue = [&](Option& o) -> float* {
    if (name.size() != 3) return nullptr;
    if (name[2] == "iv") return &o.a.iv;
    return QuoteValue(o.q, name[2]);
  };
  auto fail = [&](const std::string& text) -> float* {
    *error = text;
    return nullptr;
  };
  // A value set on a stock's or future's quote lasts until the next Step requotes it.
  if (kind == "stock") {
    if (!at(stockIdx_, &i)) return fail("no stock " + symbol);
    if (name.size() == 3) value = QuoteValue(stocks_[i].q, name[2]);
  } else if (kind == "option") {
    if (!at(optionIdx_, &i)) return fail("no option " + symbol);
    Fresh(options_, i);  // a value set now must not be worked over later
    value = optionValue(options_[i]);
  } else if (kind == "nstd") {
    if (!at(nstdIdx_, &i)) return fail("no non-standard option " + symbol);
    Fresh(nstd_, i);  // a value set now must not be worked over later
    value = optionValue(nstd_[i]);
  } else if (kind == "futoption") {
    if (!at(futOptionIdx_, &i)) return fail("no future option " + symbol);
    Fresh(futOptions_, i);  // a value set now must not be worked over later
    value = optionValue(futOptions_[i]);
  } else if (kind == "future") {
    if (!at(futureIdx_, &i)) return fail("no future " + symbol);
    if (name.size() == 3) value = QuoteValue(futures_[i].q, name[2]);
  } else if (kind == "ivindex") {
    if (!at(stockIdx_, &i)) return fail("no stock " + symbol);
    value = PointValue(stocks_[i].ivx, name);
  } else if (kind == "ivsurface") {
    if (!at(stockIdx_, &i)) return fail("no stock " + symbol);
    // Works out a stale surface before handing out a pointer into it, so the value set is not
    // overwritten when the surface is next read. The next Step marks the surface stale again,
    // though, and its recompute replaces the value.
    StockSurface(i);
    value = SurfaceValue(stocks_[i].surface, name);
  } else if (kind == "futivindex") {
    if (!at(rootIdx_, &i)) return fail("no futures root " + symbol);
    value = PointValue(roots_[i].ivx, name);
  } else if (kind == "futivsurface") {
    if (!at(rootIdx_, &i)) return fail("no futures root " + symbol);
    RootSurface(i);
    value = SurfaceValue(roots_[i].surface, name);
  } else {
    return fail("no kind " + kind);
  }
  // A known symbol with an unknown field falls through to here, and the message repeats the whole
  // name.
  if (!value) {
    std::string text;
    for (const std::string& w : name) text += (text.empty() ? "" : " ") + w;
    return fail("no value " + text);
  }
  return value;
}

// Sets a named value and returns an empty string, or returns the look-up's message and changes
// nothing.
std::string MarketModel::SetValue(const std::vector<std::string>& name, double value) {
  std::string error;
  float* v = FindValue(name, &error);
  if (v) *v = static_cast<float>(value);
  return error;
}

// Reads a named value into *value and returns an empty string on success. It first tries every
// name SetValue accepts, then values that can only be read.
std::string MarketModel::GetValue(const std::vector<std::string>& name, double* value) const {
  std::string error;
  // The look-up changes nothing.
  const float* v = const_cast<MarketModel*>(this)->FindValue(name, &error);
  if (v) {
    *value = *v;
    return error;
  }
  // What a test reads but never sets: a quote's times, sizes and volume,
  // and historical volatility.
  auto find = [&](const Index& idx) -> const uint32_t* {
    auto it = name.size() >= 2 ? idx.find(name[1]) : idx.end();
    return it == idx.end() ? nullptr : &it->second;
  };
  // Quote fields beyond the three prices are read here, for three-part names only.
  const Quote* q = nullptr;
  if (name.size() == 3) {
    const uint32_t* i = nullptr;
    if (name[0] == "stock" && (i = find(stockIdx_))) q = &stocks_[*i].q;
    if (name[0] == "future" && (i = find(futureIdx_))) q = &futures_[*i].q;
    // An option's quote is worked out when read.
    if (name[0] == "option" && (i = find(optionIdx_))) q = &Fresh(options_, *i).q;
    // Options go through Fresh, so a stale option's sizes and times are the ones its tick drew.
    if (name[0] == "nstd" && (i = find(nstdIdx_))) q = &Fresh(nstd_, *i).q;
    if (name[0] == "futoption" && (i = find(futOptionIdx_))) q = &Fresh(futOptions_, *i).q;
  }
  if (q) {
    const std::string& field = name[2];
    // Any other field name gives -1 here and keeps the look-up's message.
    const double read = field == "bidtime"    ? q->bidDate
                        : field == "asktime"  ? q->askDate
                        : field == "lasttime" ? q->lastDate
                        : field == "bidsize"  ? q->bidSize
                        : field == "asksize"  ? q->askSize
                        : field == "lastsize" ? q->lastSize
                        : field == "volume"   ? q->volume
                                              : -1;
    if (read == -1) return error;
    *value = read;
    return "";
  }
  // A historical volatility value is named {"hv", symbol, term}, and the term is matched as text
  // against the whole-number term.
  if (name.size() == 3 && name[0] == "hv") {
    const uint32_t* i = find(stockIdx_);
    if (!i) return "no stock " + name[1];
    for (const HvPoint& p : stocks_[*i].hv)
      if (std::to_string(p.term) == name[2]) {
        *value = p.value;
        return "";
      }
    return "no value hv " + name[1] + " " + name[2];
  }
  // Every other name returns the message FindValue set.
  return error;
}

// Lists the names a test can use, one per line, each starting with the kind word FindValue takes.
// Instruments that have stopped trading are left out; volatility points and rates are always
// listed.
std::string MarketModel::Describe() const {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  auto points = [&](const char* index, const char* surface, const std::string& symbol,
                    const std::vector<IvIndexPoint>& ivx, const std::vector<SurfacePoint>& ps) {
    for (const IvIndexPoint& p : ivx) line(std::string(index) + " " + symbol + " " + std::to_string(p.term));
    for (const SurfacePoint& p : ps)
      line(std::string(surface) + " " + symbol + " " + std::to_string(p.term) + " " +
           std::to_string(static_cast<int>(p.otm)) + " " + p.type);
  };
  // Expiries are shown as year-month-day from the automation-date day number.
  auto expiry = [](double date) {
    int y = 0, m = 0, d = 0;
    CivilFromOle(date, &y, &m, &d);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return std::string(text);
  };
  for (const Stock& s : stocks_) {
    char last[32];
    std::snprintf(last, sizeof last, "%.2f", s.q.last);
    // A stopped stock's line is left out, but its listed options, its points and its historical
    // values still follow.
    if (s.listed) line("stock " + s.symbol + " " + last);
    for (uint32_t o : s.options)
      if (options_[o].listed) line("option " + options_[o].symbol + " " + s.symbol + " " + expiry(options_[o].expiry));
    for (uint32_t o : s.nstd)
      if (nstd_[o].listed) line("nstd " + nstd_[o].symbol + " " + s.symbol + " " + expiry(nstd_[o].expiry));
    points("ivindex", "ivsurface", s.symbol, s.ivx, s.surface);
    for (const HvPoint& p : s.hv) line("hv " + s.symbol + " " + std::to_string(p.term));
  }
  for (const FutureRoot& r : roots_) {
    for (uint32_t f : r.futures) {
      // Contracts that have stopped are skipped together with all of their options.
      if (!futures_[f].listed) continue;
      line("future " + futures_[f].symbol + " " + r.symbol);
      for (uint32_t o : futures_[f].options)
        if (futOptions_[o].listed)
          line("futoption " + futOptions_[o].symbol + " " + futures_[f].symbol + " " + expiry(futOptions_[o].expiry));
    }
    points("futivindex", "futivsurface", r.symbol, r.ivx, r.surface);
  }
  // Each currency and period is written as its own line.
  for (const Rate& r : rates_) line("rate " + r.currency + " " + std::to_string(r.period));
  return out;
}

}  // namespace orvsim

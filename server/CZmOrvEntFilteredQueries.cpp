// The query methods of the main object that do more than hand over what
// the session returns: the records of an underlying picked by strike,
// expiry, term, out-of-the-money level or surface point; interest rates and
// historical volatility, as cursors or as one number; and at-the-money
// volatility, worked out after a refresh of the stock's cached rows.
#include <cstdio>
#include <string>

#include "platform/log/Log.h"
#include "server/CFutIVIndexes.h"
#include "server/CFutIVSurfaces.h"
#include "server/CFutOptions.h"
#include "server/CHVEnt.h"
#include "server/CIVATM.h"
#include "server/CIVIndexes.h"
#include "server/CIVSurfaces.h"
#include "server/CInterestRate.h"
#include "server/CNstdOptions.h"
#include "server/COptions.h"
#include "server/CZmOrvEnt.h"
#include "server/QueryResults.h"
#include "platform/win/oledate.h"

using orvcom::BstrText;
using orvcom::Narrow;

namespace {

// The futures queries below pass this in Query's flags slot, where the equity queries pass 0, so
// the frame asks for a FutConnect sign-in rather than a Connect one.
const unsigned kFutures = CZmOrvEnt::kFuturesSide;
using orvsrv::KeepIf;
using orvsrv::Query;

// Every comparison below is an ordered one: a NaN on either side matches
// nothing. A strike is stored as a float; only its exact widened value
// finds it.
template <class R>
bool StrikeIs(const R& r, double strike) {
  // For example, a strike stored as 12.5f widens to exactly 12.5 and matches 12.5. One stored as
  // 12.3f widens to about 12.3000001907, so a caller's 12.3 finds nothing.
  return static_cast<double>(r.StrikePrice) == strike;
}
// The time of day counts.
template <class R>
bool ExpiryIs(const R& r, DATE expiry) {
  // DATE holds days in its whole part and the time as a fraction, so 45000.0 (midnight) does not
  // match a record at 45000.5 (noon).
  return r.ExpirationDate == expiry;
}
bool SurfacePointIs(const IVSurfaceRecord& r, double otm, SHORT term, OptionTypeEnum type) {
  // All three parts of the key must match. The level is compared after widening both sides to
  // double, and the enum is cast to LONG to meet the record's Type field.
  return static_cast<double>(r.Otm) == otm && r.Term == term && r.Type == static_cast<LONG>(type);
}

// An expiry day as a short date of the user's default locale (month, day,
// four-digit year); empty for a day outside the calendar.
std::string DayText(LONG day) {
  // Zero-initialised so the structure holds nothing stale if the conversion fails partway.
  SYSTEMTIME t{};
  // The LONG day is a whole OLE date, so the time is always midnight: day 2 gives 1/1/1900, and a
  // value outside the range the conversion accepts yields the empty string.
  if (!VariantTimeToSystemTime(static_cast<DATE>(day), &t)) return std::string();
  char text[32];
  // The longest output, such as "12/31/9999", is ten characters, far inside the buffer; snprintf
  // would cut anything longer rather than overrun.
  std::snprintf(text, sizeof text, "%u/%u/%u", unsigned(t.wMonth), unsigned(t.wDay), unsigned(t.wYear));
  return text;
}

}  // namespace

// ---- Options by strike and by expiry --------------------------------------------

STDMETHODIMP CZmOrvEnt::GetOptionsByStrike(BSTR StockSymbol, DOUBLE StrikePrice, IOptionsEnt** pOptions) {
  // Fetches the underlying's whole chain through the session, keeps the options whose strike
  // matches, and passes LessOptionRecord to Query along with the result.
  return Query<COptions>(
      this, "GetOptionsByStrike", "StockSymbol", StockSymbol, 0, IID_IOptionsEnt, pOptions,
      [&](CDataHolder& s, OptionRecords& r) {
        // The full chain goes into a local, and r is then assigned the filtered copy, so anything
        // r held before is replaced.
        OptionRecords all;
        // The _Direct twins below differ from this call only in passing true as the last argument.
        s.GetOptions(BstrText(StockSymbol), enEquity, all, false);
        r = KeepIf(all, [&](const OptionRecord& o) { return StrikeIs(o, StrikePrice); });
      },
      LessOptionRecord);
}

STDMETHODIMP CZmOrvEnt::GetOptionsByExpiry(BSTR StockSymbol, DATE ExpirationDate, IOptionsEnt** pOptions) {
  return Query<COptions>(
      this, "GetOptionsByExpiry", "StockSymbol", StockSymbol, 0, IID_IOptionsEnt, pOptions,
      [&](CDataHolder& s, OptionRecords& r) {
        OptionRecords all;
        s.GetOptions(BstrText(StockSymbol), enEquity, all, false);
        r = KeepIf(all, [&](const OptionRecord& o) { return ExpiryIs(o, ExpirationDate); });
      },
      LessOptionRecord);
}

// Same strike filter as GetOptionsByStrike, but the session is asked with its last flag set to
// true.
STDMETHODIMP CZmOrvEnt::GetOptionsByStrike_Direct(BSTR StockSymbol, DOUBLE StrikePrice, IOptionsEnt** pOptions) {
  return Query<COptions>(
      this, "GetOptionsByStrike_Direct", "StockSymbol", StockSymbol, 0, IID_IOptionsEnt, pOptions,
      [&](CDataHolder& s, OptionRecords& r) {
        OptionRecords all;
        s.GetOptions(BstrText(StockSymbol), enEquity, all, true);
        r = KeepIf(all, [&](const OptionRecord& o) { return StrikeIs(o, StrikePrice); });
      },
      LessOptionRecord);
}

// Same expiry filter as GetOptionsByExpiry, with the session's last flag set to true.
STDMETHODIMP CZmOrvEnt::GetOptionsByExpiry_Direct(BSTR StockSymbol, DATE ExpirationDate, IOptionsEnt** pOptions) {
  return Query<COptions>(
      this, "GetOptionsByExpiry_Direct", "StockSymbol", StockSymbol, 0, IID_IOptionsEnt, pOptions,
      [&](CDataHolder& s, OptionRecords& r) {
        OptionRecords all;
        s.GetOptions(BstrText(StockSymbol), enEquity, all, true);
        r = KeepIf(all, [&](const OptionRecord& o) { return ExpiryIs(o, ExpirationDate); });
      },
      LessOptionRecord);
}

// GetNstdOptions takes no fourth flag, so there is no _Direct variant of the non-standard queries.
STDMETHODIMP CZmOrvEnt::GetNstdOptionsByStrike(BSTR StockSymbol, DOUBLE StrikePrice, INstdOptionsEnt** pOptions) {
  return Query<CNstdOptions>(
      this, "GetNstdOptionsByStrike", "StockSymbol", StockSymbol, 0, IID_INstdOptionsEnt, pOptions,
      [&](CDataHolder& s, NstdOptionRecords& r) {
        NstdOptionRecords all;
        s.GetNstdOptions(BstrText(StockSymbol), enEquity, all);
        r = KeepIf(all, [&](const NstdOptionRecord& o) { return StrikeIs(o, StrikePrice); });
      },
      LessNstdOptionRecord);
}

STDMETHODIMP CZmOrvEnt::GetNstdOptionsByExpiry(BSTR StockSymbol, DATE ExpirationDate, INstdOptionsEnt** pOptions) {
  return Query<CNstdOptions>(
      this, "GetNstdOptionsByExpiry", "StockSymbol", StockSymbol, 0, IID_INstdOptionsEnt, pOptions,
      [&](CDataHolder& s, NstdOptionRecords& r) {
        NstdOptionRecords all;
        s.GetNstdOptions(BstrText(StockSymbol), enEquity, all);
        r = KeepIf(all, [&](const NstdOptionRecord& o) { return ExpiryIs(o, ExpirationDate); });
      },
      LessNstdOptionRecord);
}

// Both select by the future: the session reads every symbol type but
// enOption as "by underlying".
STDMETHODIMP CZmOrvEnt::GetFutOptionsByStrike(BSTR StockSymbol, DOUBLE StrikePrice, IFutOptionsEnt** pOptions) {
  // The logged and reported name is "GetFutureOptionsByStrike", not the method's own name, and the
  // symbol is labelled "FutureSymbol"; search logs by those.
  return Query<CFutOptions>(
      this, "GetFutureOptionsByStrike", "FutureSymbol", StockSymbol, kFutures, IID_IFutOptionsEnt, pOptions,
      [&](CDataHolder& s, OptionRecords& r) {
        OptionRecords all;
        s.GetFutOptions(BstrText(StockSymbol), enEquity, all);
        r = KeepIf(all, [&](const OptionRecord& o) { return StrikeIs(o, StrikePrice); });
      },
      LessOptionRecord);
}

STDMETHODIMP CZmOrvEnt::GetFutOptionsByExpiry(BSTR StockSymbol, DATE ExpirationDate, IFutOptionsEnt** pOptions) {
  return Query<CFutOptions>(
      this, "GetFutureOptionsByExpiry", "FutureSymbol", StockSymbol, kFutures, IID_IFutOptionsEnt, pOptions,
      [&](CDataHolder& s, OptionRecords& r) {
        OptionRecords all;
        // Passes enFuture where the strike query passes enEquity; per the comment above, both read
        // as "by underlying".
        s.GetFutOptions(BstrText(StockSymbol), enFuture, all);
        r = KeepIf(all, [&](const OptionRecord& o) { return ExpiryIs(o, ExpirationDate); });
      },
      LessOptionRecord);
}

// ---- IV indexes and surfaces by term, level and point -----------------------------

STDMETHODIMP CZmOrvEnt::GetIVIndexesByTerm(BSTR StockSymbol, SHORT Term, IIVIndexesEnt** pIVIndexData) {
  // Term is an exact SHORT comparison, so only records of that very term are kept.
  return Query<CIVIndexes>(this, "GetIVIndexesByTerm", "StockSymbol", StockSymbol, 0, IID_IIVIndexesEnt,
                           pIVIndexData, [&](CDataHolder& s, IVIndexRecords& r) {
                             IVIndexRecords all;
                             s.GetIVIndexes(BstrText(StockSymbol), all);
                             r = KeepIf(all, [&](const IVIndexRecord& x) { return x.Term == Term; });
                           });
}

STDMETHODIMP CZmOrvEnt::GetIVSurfacesByTerm(BSTR StockSymbol, SHORT Term, IIVSurfacesEnt** pIVSurfaces) {
  return Query<CIVSurfaces>(this, "GetIVSurfacesByTerm", "Symbol", StockSymbol, 0, IID_IIVSurfacesEnt, pIVSurfaces,
                            [&](CDataHolder& s, IVSurfaceRecords& r) {
                              IVSurfaceRecords all;
                              s.GetIVSurfaces(BstrText(StockSymbol), all);
                              r = KeepIf(all, [&](const IVSurfaceRecord& x) { return x.Term == Term; });
                            });
}

STDMETHODIMP CZmOrvEnt::GetIVSurfacesByOTM(BSTR StockSymbol, SHORT Otm, IIVSurfacesEnt** pIVSurfaces) {
  return Query<CIVSurfaces>(this, "GetIVSurfacesByOTM", "Symbol", StockSymbol, 0, IID_IIVSurfacesEnt, pIVSurfaces,
                            [&](CDataHolder& s, IVSurfaceRecords& r) {
                              IVSurfaceRecords all;
                              s.GetIVSurfaces(BstrText(StockSymbol), all);
                              r = KeepIf(all, [&](const IVSurfaceRecord& x) {
                                // The SHORT level is widened, so it can only match a stored level
                                // equal to a whole number; the futures variant below takes a
                                // DOUBLE level instead.
                                return static_cast<double>(x.Otm) == static_cast<double>(Otm);
                              });
                            });
}

// Unique names the key: every point that has it goes out.
STDMETHODIMP CZmOrvEnt::GetIVSurfaceUnique(BSTR StockSymbol, SHORT Term, SHORT Otm, OptionTypeEnum Type,
                                           IIVSurfacesEnt** pIVSurfaceData) {
  // The SHORT Otm is widened to double before the point check. The result may hold zero, one or
  // several records, and zero is handed over like any other count.
  return Query<CIVSurfaces>(this, "GetIVSurfaceUnique", "StockSymbol", StockSymbol, 0, IID_IIVSurfacesEnt,
                            pIVSurfaceData, [&](CDataHolder& s, IVSurfaceRecords& r) {
                              IVSurfaceRecords all;
                              s.GetIVSurfaces(BstrText(StockSymbol), all);
                              r = KeepIf(all, [&](const IVSurfaceRecord& x) {
                                return SurfacePointIs(x, static_cast<double>(Otm), Term, Type);
                              });
                            });
}

STDMETHODIMP CZmOrvEnt::GetFutIVIndexesByTerm(BSTR Symbol, SHORT Term, IFutIVIndexesEnt** pIVIndexData) {
  // The symbol is labelled "StockSymbol" in this method's log and error text, though the parameter
  // is named Symbol.
  return Query<CFutIVIndexes>(this, "GetFutIVIndexesByTerm", "StockSymbol", Symbol, kFutures, IID_IFutIVIndexesEnt,
                              pIVIndexData, [&](CDataHolder& s, IVIndexRecords& r) {
                                IVIndexRecords all;
                                s.GetFutIVIndexes(BstrText(Symbol), all);
                                r = KeepIf(all, [&](const IVIndexRecord& x) { return x.Term == Term; });
                              });
}

STDMETHODIMP CZmOrvEnt::GetFutIVSurfacesByTerm(BSTR StockSymbol, SHORT Term, IFutIVSurfacesEnt** pIVSurfaces) {
  return Query<CFutIVSurfaces>(this, "GetFutIVSurfacesByTerm", "Symbol", StockSymbol, kFutures,
                               IID_IFutIVSurfacesEnt, pIVSurfaces, [&](CDataHolder& s, IVSurfaceRecords& r) {
                                 IVSurfaceRecords all;
                                 s.GetFutIVSurfaces(BstrText(StockSymbol), all);
                                 r = KeepIf(all, [&](const IVSurfaceRecord& x) { return x.Term == Term; });
                               });
}

STDMETHODIMP CZmOrvEnt::GetFutIVSurfacesByOTM(BSTR StockSymbol, DOUBLE Otm, IFutIVSurfacesEnt** pIVSurfaces) {
  return Query<CFutIVSurfaces>(this, "GetFutIVSurfacesByOTM", "Symbol", StockSymbol, kFutures,
                               IID_IFutIVSurfacesEnt, pIVSurfaces, [&](CDataHolder& s, IVSurfaceRecords& r) {
                                 IVSurfaceRecords all;
                                 s.GetFutIVSurfaces(BstrText(StockSymbol), all);
                                 r = KeepIf(all, [&](const IVSurfaceRecord& x) {
                                   // Otm arrives as a DOUBLE and is compared unrounded, so a
                                   // fractional level must equal the stored value exactly after
                                   // widening.
                                   return static_cast<double>(x.Otm) == Otm;
                                 });
                               });
}

STDMETHODIMP CZmOrvEnt::GetFutIVSurfaceUnique(BSTR StockSymbol, SHORT Term, DOUBLE Otm, OptionTypeEnum Type,
                                              IFutIVSurfacesEnt** pIVSurfaceData) {
  return Query<CFutIVSurfaces>(this, "GetFutIVSurfaceUnique", "StockSymbol", StockSymbol, kFutures,
                               IID_IFutIVSurfacesEnt, pIVSurfaceData, [&](CDataHolder& s, IVSurfaceRecords& r) {
                                 IVSurfaceRecords all;
                                 s.GetFutIVSurfaces(BstrText(StockSymbol), all);
                                 r = KeepIf(all,
                                            [&](const IVSurfaceRecord& x) { return SurfacePointIs(x, Otm, Term, Type); });
                               });
}

// ---- Interest rates and historical volatility -------------------------------------

STDMETHODIMP CZmOrvEnt::GetIRByCurrency(BSTR Currency, IInterestRateEnt** pInterestRate) {
  // No filtering: every rate record the session returns for the currency goes into the cursor.
  return Query<CInterestRate>(this, "GetIRByCurrency", "Currency", Currency, 0, IID_IInterestRateEnt, pInterestRate,
                              [&](CDataHolder& s, InterestRateRecords& r) {
                                s.GetInterestRates(BstrText(Currency), r);
                              });
}

STDMETHODIMP CZmOrvEnt::GetHV(BSTR Symbol, IHVEnt** pHV) {
  // Passes the session's records straight into the cursor, as GetIRByCurrency does.
  return Query<CHVEnt>(this, "GetHV", "Symbol", Symbol, 0, IID_IHVEnt, pHV,
                       [&](CDataHolder& s, HVRecords& r) { s.GetHV(BstrText(Symbol), r); });
}

// The last record of the period wins. A null Rate runs the query without
// writing anything.
STDMETHODIMP CZmOrvEnt::GetIRByPeriod(BSTR Currency, LONG Period, FLOAT* Rate) {
  // Logs the currency as the caller sent it; the frame upper-cases it afterwards.
  ORV_LOG(orvlog::kTrace, "CZmOrvEnt::GetIRByPeriod() started params: Currency = "
                              << orvlog::Printable(Narrow(BstrText(Currency))));
  // With kTakesSymbol, an empty or null Currency fails with E_INVALIDARG before any lock is taken.
  // Otherwise the frame upper-cases the string in place, so the BstrText call inside reads the
  // upper-cased text.
  return CallInFrame("GetIRByPeriod", Currency, kTakesSymbol, [&](CDataHolder& s) {
    InterestRateRecords records;
    s.GetInterestRates(BstrText(Currency), records);
    const InterestRateRecord* found = nullptr;
    // The scan never breaks, so a later match overwrites an earlier one. With rates 1.5 then 1.7
    // both for period 30, the answer is 1.7.
    for (const InterestRateRecord& r : records)
      if (r.Period == Period) found = &r;
    // Throws E_FAIL with the text "Not found", which the frame turns into the returned HRESULT and
    // error information; Rate is left untouched.
    if (found == nullptr) RaiseError("Not found");
    if (Rate != nullptr) *Rate = found->Rate;
    return S_OK;
  });
}

// The first record of the term wins. A null HV runs the query without
// writing anything.
STDMETHODIMP CZmOrvEnt::GetHVByTerm(BSTR Symbol, SHORT Term, FLOAT* HV) {
  ORV_LOG(orvlog::kTrace, "CZmOrvEnt::GetHVByTerm() started params: Symbol = "
                              << orvlog::Printable(Narrow(BstrText(Symbol))));
  return CallInFrame("GetHVByTerm", Symbol, kTakesSymbol, [&](CDataHolder& s) {
    HVRecords records;
    s.GetHV(BstrText(Symbol), records);
    for (const HVRecord& r : records) {
      // Period is compared with the SHORT Term, and the first matching record returns at once.
      // This is the opposite rule to GetIRByPeriod.
      if (r.Period == Term) {
        if (HV != nullptr) *HV = r.HV;
        return S_OK;
      }
    }
    // RaiseError never returns, so the lambda needs no return statement after it.
    RaiseError("Not found");
  });
}

// ---- At-the-money volatility ----------------------------------------------------

// Nothing cached for the stock means no ATM values: its base data, quotes
// and options (base, quotes, analytics) are fetched into the tables first.
// The refreshes report their own failures; only an empty answer fails.
STDMETHODIMP CZmOrvEnt::GetATMByStock(BSTR StockSymbol, IIVATMEnt** pIVATMData) {
  // kNoCompletedLine drops the frame's "completed" log line. This method also logs no started
  // line, unlike the two methods above.
  return CallInFrame("GetATMByStock", StockSymbol, kTakesSymbol | kNoCompletedLine, [&](CDataHolder& s) {
    // Read after the frame has upper-cased StockSymbol, so the lookups and the chain note all use
    // the upper-cased form.
    const std::u16string symbol = BstrText(StockSymbol);
    IVATMRecords records;
    // Only a whole chain answers: one that a subscription or the rebuild of
    // the session is still bringing in, block by block, may lack whole
    // expirations, and an answer without them reads as final to the caller.
    if (s.IsOptionChainWhole(symbol)) s.GetATM(symbol, records, false);
    // Empty either because the chain was not yet marked whole or because GetATM found nothing for
    // it.
    if (records.empty()) {
      // The stock's base data and quote are refreshed first, ahead of the option refreshes.
      s.UpdateEquityBase(symbol);
      s.UpdateEquityQuote(symbol);
      bool whole = s.UpdateOptionBase(symbol, false);
      // Each refresh is the left operand of &&, so all three option refreshes run even after one
      // reports false. Written as "whole && s.Update…", a failed base refresh would skip the quote
      // and analytics refreshes.
      whole = s.UpdateOptionQuote(symbol, false) && whole;
      whole = s.UpdateOptionAD(symbol, false) && whole;
      if (whole) {
        // Marks the chain whole only when all three option refreshes succeeded, so later calls
        // take the cached branch above without refreshing.
        s.NoteOptionChainWhole(symbol);
        s.GetATM(symbol, records, false);
      }
    }
    // One debug line per record; an expiration outside the calendar prints as an empty date.
    for (const IVATMRecord& r : records)
      ORV_LOG(orvlog::kDebug, "ATM: " << orvcom::Utf8(r.Symbol) << " " << DayText(r.Expiration) << " " << r.IV);
    // Only an empty answer fails here; any refresh failure has already been reported by the
    // refresh itself.
    if (records.empty()) RaiseError("Not found");
    // Runs only with at least one record, handing the cursor of ATM records to the caller's out
    // parameter.
    orvsrv::HandOutCursor<CIVATM>(records, IID_IIVATMEnt, pIVATMData);
    return S_OK;
  });
}

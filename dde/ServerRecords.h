// One record of each server cursor, read with the cursor's one-call reader,
// and the copies of those fields into the store's entries that the event
// handlers and the snapshots share.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "dde/CDataHolder.h"
#include "platform/com/comdef.h"
#include "server/contract/BraskOrvEntTypes.h"
#include "platform/win/oledate.h"

namespace zmdde {

namespace ddeserver {

// The 8-bit text of a server string; a null string reads as empty.
using orvcom::Narrow;

// Stores a value into an entry's field; true when it differs from what the
// field held. Only a difference makes an entry changed: a row that the
// server sends again as it was must not be posted again as news.
template <class T>
bool Put(T& field, const typename std::common_type<T>::type& value) {
  if constexpr (std::is_floating_point_v<T>) {
    // Compared as stored bits, so that a NaN sent again is no change.
    if (std::memcmp(&field, &value, sizeof(T)) == 0) return false;
  } else {
    if (field == value) return false;
  }
  field = value;
  return true;
}

// The last, bid and ask quote a stock and a future share; true when any
// of them moved.
template <class Fields, class Entry>
bool CopyQuoteTo(const Fields& f, Entry& e) {
  bool changed = false;
  changed |= Put(e.lastPrice, f.lastPrice);
  changed |= Put(e.lastExchange, f.lastExchange);
  changed |= Put(e.lastDate, f.lastDate);
  changed |= Put(e.lastSize, f.lastSize);
  changed |= Put(e.bidPrice, f.bidPrice);
  changed |= Put(e.bidExchange, f.bidExchange);
  changed |= Put(e.bidDate, f.bidDate);
  changed |= Put(e.bidSize, f.bidSize);
  changed |= Put(e.askPrice, f.askPrice);
  changed |= Put(e.askExchange, f.askExchange);
  changed |= Put(e.askDate, f.askDate);
  changed |= Put(e.askSize, f.askSize);
  changed |= Put(e.volume, f.volume);
  return changed;
}

struct StockFields {
  _bstr_t symbol, lastExchange, bidExchange, askExchange, currency;
  FLOAT lastPrice = 0, bidPrice = 0, askPrice = 0, divAmount = 0, divYield = 0;
  DATE lastDate = 0, bidDate = 0, askDate = 0, divLastDate = 0;
  LONG lastSize = 0, bidSize = 0, askSize = 0, volume = 0, divFreq = 0;
  StockTypeEnum type = enIndex;

  void Read(IStocksEntPtr& cursor) {
    cursor->GetStockData(symbol.GetAddress(), &lastPrice, lastExchange.GetAddress(), &lastDate,
                         &lastSize, &bidPrice, bidExchange.GetAddress(), &bidDate, &bidSize,
                         &askPrice, askExchange.GetAddress(), &askDate, &askSize, &volume, &type,
                         &divFreq, &divLastDate, &divAmount, &divYield, currency.GetAddress());
  }
  bool CopyTo(StockEntry& e) const {
    bool changed = CopyQuoteTo(*this, e);
    changed |= Put(e.stockType, type);
    changed |= Put(e.divFreq, static_cast<SHORT>(divFreq));
    changed |= Put(e.divLastDate, static_cast<FLOAT>(divLastDate));
    changed |= Put(e.divAmount, divAmount);
    changed |= Put(e.divYield, divYield);
    changed |= Put(e.currency, currency);
    return changed;
  }
};

struct FuturesFields {
  _bstr_t symbol, rootSymbol, lastExchange, bidExchange, askExchange;
  DATE expirationDate = 0, lastDate = 0, bidDate = 0, askDate = 0;
  FLOAT lastPrice = 0, bidPrice = 0, askPrice = 0;
  LONG lastSize = 0, bidSize = 0, askSize = 0, volume = 0;

  void Read(IFuturesEntPtr& cursor) {
    cursor->GetFuturesData(symbol.GetAddress(), rootSymbol.GetAddress(), &expirationDate,
                           &lastPrice, lastExchange.GetAddress(), &lastDate, &lastSize,
                           &bidPrice, bidExchange.GetAddress(), &bidDate, &bidSize, &askPrice,
                           askExchange.GetAddress(), &askDate, &askSize, &volume);
  }
  bool CopyTo(FutureEntry& e) const {
    return CopyQuoteTo(*this, e);
  }
};

// Options, future options and non-standard options (rootId only for the
// last).
struct OptionFields {
  _bstr_t symbol, underlying, bidExchange, askExchange;
  OptionTypeEnum optionType = enCall;
  OptionStyleEnum optionStyle = enAmerican;
  FLOAT strikePrice = 0, bidPrice = 0, askPrice = 0, iv = 0, preIV = 0, delta = 0, vega = 0,
        gamma = 0, theta = 0, rho = 0;
  DATE expirationDate = 0, bidDate = 0, askDate = 0;
  LONG bidSize = 0, askSize = 0, volume = 0, rootId = 0;

  template <class Cursor>
  void Read(Cursor& cursor) {
    cursor->GetOptionData(symbol.GetAddress(), underlying.GetAddress(), &optionType, &optionStyle,
                          &strikePrice, &expirationDate, &bidPrice, bidExchange.GetAddress(),
                          &bidDate, &bidSize, &askPrice, askExchange.GetAddress(), &askDate,
                          &askSize, &iv, &preIV, &delta, &vega, &gamma, &theta, &rho, &volume);
  }
  void Read(INstdOptionsEntPtr& cursor) {
    cursor->GetNstdOptionData(symbol.GetAddress(), underlying.GetAddress(), &optionType,
                              &optionStyle, &strikePrice, &expirationDate, &bidPrice,
                              bidExchange.GetAddress(), &bidDate, &bidSize, &askPrice,
                              askExchange.GetAddress(), &askDate, &askSize, &iv, &preIV, &delta,
                              &vega, &gamma, &theta, &rho, &volume, &rootId);
  }
  // What a change event carries.
  template <class Entry>
  bool CopyChangeTo(Entry& e) const {
    bool changed = false;
    changed |= Put(e.bidPrice, bidPrice);
    changed |= Put(e.bidExchange, bidExchange);
    changed |= Put(e.bidDate, bidDate);
    changed |= Put(e.bidSize, bidSize);
    changed |= Put(e.askPrice, askPrice);
    changed |= Put(e.askExchange, askExchange);
    changed |= Put(e.askDate, askDate);
    changed |= Put(e.askSize, askSize);
    changed |= Put(e.iv, iv);
    changed |= Put(e.preIV, preIV);
    changed |= Put(e.delta, delta);
    changed |= Put(e.vega, vega);
    changed |= Put(e.gamma, gamma);
    changed |= Put(e.theta, theta);
    changed |= Put(e.rho, rho);
    changed |= Put(e.volume, volume);
    changed |= Put(e.optionStyle, optionStyle);
    return changed;
  }
  bool CopyRootTo(OptionEntry&) const { return false; }
  bool CopyRootTo(NstdOptionEntry& e) const { return Put(e.rootId, rootId); }
};

// An option's last trade and open interest, which its data call leaves out:
// a change event carries them too, and a cell of them must move with it
// rather than keep the first snapshot's values as if they were live.
struct OptionTradeFields {
  _bstr_t lastExchange;
  FLOAT lastPrice = 0;
  DATE lastDate = 0;
  LONG lastSize = 0, openInterest = 0;

  template <class Cursor>
  void Read(Cursor& cursor) {
    openInterest = cursor->GetOpenInterest();
    lastPrice = cursor->GetLastPrice();
    lastExchange = cursor->GetLastExchange();
    lastSize = cursor->GetLastSize();
    lastDate = cursor->GetLastDate();
  }
  template <class Entry>
  bool CopyTo(Entry& e) const {
    bool changed = false;
    changed |= Put(e.openInterest, openInterest);
    changed |= Put(e.lastPrice, lastPrice);
    changed |= Put(e.lastExchange, lastExchange);
    changed |= Put(e.lastSize, lastSize);
    changed |= Put(e.lastDate, lastDate);
    return changed;
  }
};

struct IVIndexFields {
  _bstr_t symbol;
  SHORT term = 0;
  FLOAT callIV = 0, putIV = 0;

  template <class Cursor>
  void Read(Cursor& cursor) {
    cursor->GetIVIndexData(symbol.GetAddress(), &term, &callIV, &putIV);
  }
};

struct IVSurfaceFields {
  _bstr_t symbol;
  SHORT term = 0;
  SHORT otm = 0;  // future surfaces deliver a fraction, truncated here
  FLOAT virtualStrike = 0, iv = 0, delta = 0;
  OptionTypeEnum type = enCall;

  void Read(IIVSurfacesEntPtr& cursor) {
    cursor->GetIVSurfaceData(symbol.GetAddress(), &term, &virtualStrike, &otm, &iv, &delta, &type);
  }
  void Read(IFutIVSurfacesEntPtr& cursor) {
    FLOAT otmFraction = 0;
    cursor->GetIVSurfaceData(symbol.GetAddress(), &term, &virtualStrike, &otmFraction, &iv, &delta,
                             &type);
    otm = static_cast<SHORT>(otmFraction);
  }
  bool CopyTo(IVSurfaceEntry& e) const {
    bool changed = false;
    changed |= Put(e.virtualStrike, virtualStrike);
    changed |= Put(e.iv, iv);
    changed |= Put(e.delta, delta);
    return changed;
  }
};

// The whole OLE date of the first day of the date's month: the expiry key
// of an ATM entry.
inline LONG ExpiryMonthKey(DATE expiry) {
  SYSTEMTIME st = {};
  if (!VariantTimeToSystemTime(expiry, &st)) return 0;
  SYSTEMTIME first = {};
  first.wYear = st.wYear;
  first.wMonth = st.wMonth;
  first.wDay = 1;
  DOUBLE date = 0;
  if (!SystemTimeToVariantTime(&first, &date)) return 0;
  return static_cast<LONG>(date);
}

struct AtmRecord {
  DATE expiry = 0;
  FLOAT iv = 0;
};

// Every record of an ATM cursor (none for a null one), read with no lock
// held: each read may be a call to the server.
inline std::vector<AtmRecord> ReadAtmRecords(IIVATMEntPtr& cursor) {
  std::vector<AtmRecord> records;
  if (!cursor) return records;
  do {
    _bstr_t stockSymbol;
    AtmRecord r;
    cursor->GetIVATMData(stockSymbol.GetAddress(), &r.expiry, &r.iv);
    records.push_back(r);
  } while (cursor->Next() == VARIANT_TRUE);
  return records;
}

// An ATM month as the tray names it: the symbol and "Y26_DEC".
inline std::string AtmMonthName(const AtmEntry& e) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  SYSTEMTIME st = {};
  std::string name = Narrow(e.symbol);
  if (!VariantTimeToSystemTime(static_cast<DATE>(e.expiry), &st) || st.wMonth < 1 || st.wMonth > 12)
    return name;
  char month[16];
  std::snprintf(month, sizeof month, " Y%02d_%s", st.wYear % 100, kMonths[st.wMonth - 1]);
  return name + month;
}

// The records into the symbol's entries, made where missing. Expiries pass
// from the front: a month before the first one a whole answer lists has
// passed, and shows nothing from now on, as a month never listed does.
// Returns the months so withdrawn that links show, each once until it is
// listed again. *moved (when given) tells whether the answer changed any
// entry: made, given a new value or withdrawn.
inline std::vector<std::string> StoreAtmRecords(const std::vector<AtmRecord>& records,
                                                AtmGroup& group, const _bstr_t& symbol,
                                                bool* moved = nullptr) {
  std::vector<std::string> withdrawn;
  bool unused = false;
  bool& changed = moved ? *moved : unused;
  changed = false;
  StoreGuard lock(group.lock);
  LONG first = 0;
  for (const AtmRecord& r : records) {
    const AtmKey key(symbol, ExpiryMonthKey(r.expiry));
    if (first == 0 || key.expiry < first) first = key.expiry;
    auto it = group.byKey.find(key);
    AtmEntry* entry = nullptr;
    if (it == group.byKey.end()) {
      entry = new AtmEntry(key.symbol, key.expiry, r.iv);
      group.entries.push_back(entry);
      group.byKey.emplace(key, entry);
      group.bySymbolAll.emplace(key.symbol, entry);
    } else {
      entry = it->second;
      entry->goneShown = 0;
      // A poll that finds the value as it was is nothing to post.
      if (!Put(entry->iv, r.iv) && entry->snapshot && !entry->gone) continue;
    }
    entry->snapshot = 1;
    entry->gone = 0;
    group.changed.Mark(entry);
    changed = true;
  }
  if (first == 0) return withdrawn;  // an empty answer says nothing
  const auto range = group.bySymbolAll.equal_range(symbol);
  for (auto node = range.first; node != range.second; ++node) {
    AtmEntry& entry = *node->second;
    if (entry.expiry >= first || entry.gone) continue;
    MarkGone(entry);
    changed = true;
    if (!entry.item.Empty() && !entry.goneShown) {
      entry.goneShown = 1;
      withdrawn.push_back(AtmMonthName(entry));
    }
  }
  return withdrawn;
}

// Whether a month of the symbol that a link shows has had no value yet: an
// answer without it is not the last word, as the chain it was worked out
// from may still have been on its way.
inline bool AtmLinksWaiting(AtmGroup& group, const _bstr_t& symbol) {
  StoreGuard lock(group.lock);
  const auto range = group.bySymbolAll.equal_range(symbol);
  return std::any_of(range.first, range.second, [](const auto& node) {
    return !node.second->item.Empty() && !node.second->snapshot && !node.second->gone;
  });
}

}  // namespace ddeserver

}  // namespace zmdde

// Option subscriptions: an option is served by subscribing its underlying's
// whole chain, whose snapshot fills the store; single options are
// subscribed one by one only when the client asked for a known option.
#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "dde/NameGrammar.h"
#include "dde/ServerLink.h"
#include "dde/ServerRecords.h"
#include "dde/SubscriptionWorker.h"
#include "platform/ui/shellapi.h"

namespace zmdde {

using namespace ddeserver;

namespace {

// After a subscription-limit error the worker holds back, so that the
// following requests do not hammer a server that refuses them.
constexpr DWORD kLimitPauseMs = 5000;
constexpr DWORD kOverLimitStartPauseMs = 2000;

OptionEntry* NewEntry(OptionEntry*, const OptionFields& f) {
  return new OptionEntry(f.symbol, f.underlying, f.optionType, f.strikePrice, f.expirationDate,
                         f.iv, f.bidPrice, f.askPrice, f.delta, f.vega, f.gamma, f.theta, f.rho,
                         f.volume);
}

NstdOptionEntry* NewEntry(NstdOptionEntry*, const OptionFields& f) {
  return new NstdOptionEntry(f.symbol, f.underlying, f.optionType, f.strikePrice,
                             f.expirationDate, f.iv, f.bidPrice, f.askPrice, f.delta, f.vega,
                             f.gamma, f.theta, f.rho, f.volume, f.rootId);
}


// The underlying of the chain a request is for, when the store knows it:
// the request names an option an earlier snapshot placed, or the
// underlying itself.
template <class Entry>
_bstr_t KnownUnderlying(OptionGroup<Entry>& group, const _bstr_t& symbol)
    ORV_REQUIRES(group.lock) {
  auto under = group.underlyingOf.find(symbol);
  if (under != group.underlyingOf.end()) return under->second;
  for (const auto& node : group.underlyingOf)
    if (node.second == symbol) return symbol;
  return _bstr_t();
}

template <class Entry>
bool OfChain(OptionGroup<Entry>& group, const Entry& entry, const _bstr_t& underlying)
    ORV_REQUIRES(group.lock) {
  auto under = group.underlyingOf.find(entry.symbol);
  return under != group.underlyingOf.end() ? under->second == underlying
                                           : entry.stockSymbol == underlying;
}

// The server carries the chain: a member that came with it is live.
template <class Entry>
bool ChainLive(OptionGroup<Entry>& group, const _bstr_t& underlying) ORV_REQUIRES(group.lock) {
  for (Entry* entry : group.entries)
    if (entry->group && !entry->gone && OfChain(group, *entry, underlying)) return true;
  return false;
}

// After a snapshot of the chain: its members the snapshot did not list are
// gone. Returns those that links show and that were not reported yet.
template <class Entry>
std::vector<std::string> WithdrawUnlisted(OptionGroup<Entry>& group, const _bstr_t& underlying,
                                          const std::vector<_bstr_t>& listed)
    ORV_REQUIRES(group.lock) {
  const std::set<_bstr_t> seen(listed.begin(), listed.end());
  std::vector<std::string> report;
  for (Entry* entry : group.entries) {
    if (!OfChain(group, *entry, underlying)) continue;
    if (seen.count(entry->symbol)) {
      entry->goneShown = 0;
      continue;
    }
    MarkGone(*entry);
    if (entry->links > 0 && !entry->goneShown) {
      entry->goneShown = 1;
      report.push_back(Narrow(entry->symbol));
    }
  }
  return report;
}

// The request a chain is asked for again with: by its underlying.
SubscriptionRequest ChainRequest(const SubscriptionRequest& request, const _bstr_t& underlying) {
  SubscriptionRequest chain = request;
  chain.symbol = underlying;
  return chain;
}

// Which of the option groups the events note their stores under.
template <class Entry>
SnapshotOrder::Group OrderGroup(const OptionGroup<Entry>& group, const CDataHolder& store) {
  if (static_cast<const void*>(&group) == &store.nstdOption) return SnapshotOrder::kNstdOption;
  if (static_cast<const void*>(&group) == &store.futOption) return SnapshotOrder::kFutOption;
  return SnapshotOrder::kOption;
}

}  // namespace

template <class Entry, class Cursor>
struct SubscriptionWorker::OptionKind {
  OptionGroup<Entry> CDataHolder::*group;
  // The symbol type of a request for one option, and that of its chain
  // (the underlying's).
  SymbolTypeEnum singleType;
  SymbolTypeEnum groupType;
  const char* subscribeText;    // followed by the underlying
  const char* unsubscribeText;  // a format of the symbol
  // Whether the chain's symbols are written with slashes, to be read as
  // topics.
  bool slashedSymbols;
  // Set after a limit error that no chain subscription has cleared since.
  BYTE SubscriptionWorker::*overLimitMark;
  LONG (SubscriptionWorker::*countActive)();
  // The option itself, and its underlying's chain.
  _com_ptr_t<Cursor> (*getOne)(IZmOrvEntPtr&, const _bstr_t&);
  _com_ptr_t<Cursor> (*getChain)(IZmOrvEntPtr&, const _bstr_t&);
};

template <class Entry, class Cursor>
void SubscriptionWorker::SubscribeOptionChain(const SubscriptionRequest& request,
                                              const OptionKind<Entry, Cursor>& kind) {
  OptionGroup<Entry>& group = m_store.*kind.group;
  BYTE& overLimitMark = this->*kind.overLimitMark;
  const SymbolTypeEnum groupType = kind.groupType;
  const char* const unsubscribeText = kind.unsubscribeText;
  if (request.symbolType == kind.singleType) {
    SubscribeSingleOption(request, unsubscribeText);
    return;
  }
  if (!request.subscribe) {
    Unsubscribe(request, unsubscribeText, groupType);
    // The chain is no longer sent: a link that comes back before the
    // refresh pass drops the entries must subscribe it again.
    StoreGuard lock(group.lock);
    for (Entry* entry : group.entries)
      if (entry->stockSymbol == request.symbol) entry->group = 0;
    return;
  }
  _bstr_t underlying;
  bool chainLive = false;
  {
    StoreGuard lock(group.lock);
    auto it = group.bySymbol.find(request.symbol);
    // The chain is live already: another option of it was linked first. A
    // member without values (gone, or listed by a snapshot too old to
    // vouch for it) asks again, to learn whether the service lists it.
    if (it != group.bySymbol.end() && it->second->group && it->second->snapshot) return;
    underlying = KnownUnderlying(group, request.symbol);
    if (underlying.length() > 0) chainLive = ChainLive(group, underlying);
  }
  // Parked before its chain is read: a snapshot taken now would stand in
  // the cells as if live until the request came back, and be taken again
  // then.
  if (m_subscriptions.Defer(request, [this] { return OverLimitBlocks(); })) return;
  const unsigned signIn = m_signIns;
  IZmOrvEntPtr server = ServerLink::Server();

  const _bstr_t symbol(TopicToSymbol(Narrow(request.symbol)).c_str());
  // Symbols rather than entry pointers: the refresh pass may delete entries
  // once the event lock is left.
  std::vector<_bstr_t> stored;
  // Said last, once the chain's own balloons are done with: whatever way
  // the routine ends, the links of members that are gone are told.
  struct GoneReport {
    Balloons& balloons;
    DataTypeEnum kind;
    std::vector<std::string> symbols;
    ~GoneReport() {
      try {
        for (const std::string& symbol : symbols) balloons.ShowGone(kind, symbol);
      } catch (const std::bad_alloc&) {
      }
    }
  } goneLinked{m_balloons, request.kind, {}};
  {
    // The chain is read whole with no lock of ours held (a record at a time
    // may be many calls to the server), then stored in one stretch under
    // the event lock, below any change an event stored meanwhile.
    OpenSnapshot open(m_eventLock, m_order);
    try {
      // A chain whose underlying an earlier snapshot made known is asked for
      // by it: the option the request names may be one the service no
      // longer lists, and the others must not lose their values with it.
      if (underlying.length() == 0) {
        _com_ptr_t<Cursor> one = kind.getOne(server, symbol);
        OptionFields self;
        self.Read(one);
        underlying = self.underlying;
        if (underlying.length() == 0) return;
      }

      struct Record {
        OptionFields f;
        OptionTradeFields trade;
        _bstr_t key;
      };
      std::vector<Record> records;
      _com_ptr_t<Cursor> chain = kind.getChain(server, underlying);
      if (chain) {
        do {
          Record r;
          r.f.Read(chain);
          r.trade.Read(chain);
          r.key = kind.slashedSymbols ? _bstr_t(SymbolToTopic(Narrow(r.f.symbol)).c_str())
                                      : r.f.symbol;
          records.push_back(std::move(r));
        } while (chain->Next() == VARIANT_TRUE);
      }

      const SnapshotOrder::Group order = OrderGroup(group, m_store);
      orvwin::CritSecLock events(m_eventLock);
      StoreGuard lock(group.lock);
      stored.reserve(records.size());
      for (const Record& r : records) {
        const OptionFields& f = r.f;
        const _bstr_t& key = r.key;
        Entry* entry = nullptr;
        auto it = group.bySymbol.find(key);
        // An event stored this option's values after the chain was read:
        // they are newer than the chain's.
        const bool overtaken = it != group.bySymbol.end() && open.Overtaken(order, Narrow(key));
        // Read again, a chain is news only where a value moved: a chain is
        // read again to learn which members are still listed, and its
        // unchanged rows must not be posted as new ones.
        bool moved = true;
        if (it == group.bySymbol.end()) {
          entry = NewEntry(static_cast<Entry*>(nullptr), f);
          entry->symbol = key;
          group.entries.push_back(entry);
          group.bySymbol.emplace(key, entry);
        } else {
          entry = it->second;
          moved = !entry->snapshot || entry->gone;
          moved |= Put(entry->stockSymbol, f.underlying);
          moved |= Put(entry->optionType, static_cast<LONG>(f.optionType));
          moved |= Put(entry->strikePrice, f.strikePrice);
          moved |= Put(entry->expirationDate, f.expirationDate);
          if (!overtaken) {
            moved |= Put(entry->iv, f.iv);
            moved |= Put(entry->bidPrice, f.bidPrice);
            moved |= Put(entry->askPrice, f.askPrice);
            moved |= Put(entry->delta, f.delta);
            moved |= Put(entry->vega, f.vega);
            moved |= Put(entry->gamma, f.gamma);
            moved |= Put(entry->theta, f.theta);
            moved |= Put(entry->rho, f.rho);
            moved |= Put(entry->volume, f.volume);
          }
        }
        if (!overtaken) {
          moved |= f.CopyRootTo(*entry);
          moved |= Put(entry->bidSize, f.bidSize);
          moved |= Put(entry->bidExchange, f.bidExchange);
          moved |= Put(entry->bidDate, f.bidDate);
          moved |= Put(entry->askSize, f.askSize);
          moved |= Put(entry->askExchange, f.askExchange);
          moved |= Put(entry->askDate, f.askDate);
          moved |= Put(entry->optionStyle, static_cast<LONG>(f.optionStyle));
          moved |= Put(entry->preIV, f.preIV);
          moved |= r.trade.CopyTo(*entry);
        }
        entry->snapshot = 1;
        entry->gone = 0;
        entry->listedPass = group.passes;
        if (moved) group.changed.Mark(entry);
        stored.push_back(key);
        group.underlyingOf.emplace(key, f.underlying);
        // Links made before the underlying was known count for its chain
        // from now on, in the same stretch that makes the underlying known
        // to the links' stops.
        if (entry->individual)
          m_subscriptions.Transfer(SubscriptionKey(request.kind, key),
                                   SubscriptionKey(request.kind, f.underlying));
      }
      goneLinked.symbols = WithdrawUnlisted(group, underlying, stored);
    } catch (const _com_error& e) {
      // Tried again by the refresh pass, on the key its links count on: the
      // chain's, by its underlying, once an earlier snapshot made that known
      // (a request queued again for a new server), else the option's own.
      // Refused on a key without links, it would never be tried again.
      const bool known = underlying.length() > 0;
      if (!known) underlying = request.symbol;
      const bool first = m_subscriptions.Refused(SubscriptionKey(request.kind, underlying),
                                                 known ? ChainRequest(request, underlying) : request);
      // A chain the service no longer lists at all (its future or stock
      // gone) takes every member shown along: their last values must not
      // answer as live while the key is tried again.
      if (IsNotFoundError(e)) {
        StoreGuard lock(group.lock);
        goneLinked.symbols = WithdrawUnlisted(group, underlying, {});
      }
      if (IsLimitError(e) && !overLimitMark && first) {
        overLimitMark = 1;
        m_balloons.Clear();
        m_balloons.Show(Narrow(e.Description()).c_str(), "Subscribe", NIIF_ERROR);
        Pause(kLimitPauseMs);
      } else if (first) {
        m_balloons.ShowNotFound(request, e);
      }
      return;
    }
  }

  const SubscriptionKey chainKey(request.kind, underlying);
  const SubscriptionRequest chainRequest = ChainRequest(request, underlying);
  // Every link on the chain went while its snapshot was taken: nothing to
  // subscribe, and the refresh pass drops the entries.
  if (m_subscriptions.Count(chainKey) == 0) return;
  // Asked again for a member's sake: the server carries the chain already.
  if (chainLive) {
    m_subscriptions.Accepted(chainKey);
    return;
  }

  if (m_subscriptions.Defer(request, [this] { return OverLimitBlocks(); })) return;

  // The chain is the underlying's: that is what the server is asked for,
  // and what the refresh pass and the over-limit thread later unsubscribe.
  const std::string underlyingText = Narrow(underlying);
  try {
    const std::string text = std::string(kind.subscribeText) + underlyingText;
    if (!m_subscriptions.Retrying(chainKey)) m_balloons.Show(text.c_str(), "Subscribe", NIIF_INFO);
    server->Subscribe(_bstr_t(TopicToSymbol(underlyingText).c_str()), groupType, request.kind);
    m_balloons.Clear();
  } catch (const _com_error& e) {
    const bool first = m_subscriptions.Refused(chainKey, chainRequest);
    if (!IsLimitError(e)) return;
    if ((this->*kind.countActive)() != 0 && !overLimitMark) {
      StartOverLimitThread();
      Pause(kOverLimitStartPauseMs);
    } else {
      m_balloons.Clear();
      if (first) m_balloons.Show(Narrow(e.Description()).c_str(), "Subscribe", NIIF_ERROR);
      Pause(kLimitPauseMs);
    }
    return;
  } catch (...) {
    m_subscriptions.Refused(chainKey, chainRequest);
    return;
  }

  {
    // Subscribed on a server that a sign-in replaced meanwhile: the new one
    // does not carry the chain, and the sign-in queued it again; marked live
    // here, that request would find it live and never ask.
    StoreGuard lock(group.lock);
    if (signIn != m_signIns) return;
    for (const _bstr_t& key : stored) {
      auto it = group.bySymbol.find(key);
      if (it != group.bySymbol.end()) it->second->group = 1;
    }
  }
  m_subscriptions.Accepted(chainKey);
  overLimitMark = 0;
  if ((this->*kind.countActive)() > kOverLimitThreshold) StartOverLimitThread();
}

std::vector<std::string> SubscriptionWorker::WithdrawFutureChain(const _bstr_t& future) {
  OptionGroup<OptionEntry>& group = m_store.futOption;
  StoreGuard lock(group.lock);
  return WithdrawUnlisted(group, future, {});
}

void SubscriptionWorker::WithdrawSingle(const SubscriptionRequest& request) {
  auto withdraw = [&](auto& group) {
    StoreGuard lock(group.lock);
    auto it = group.bySymbol.find(request.symbol);
    if (it == group.bySymbol.end()) return;
    MarkGone(*it->second);
    it->second->goneShown = 1;
  };
  if (request.kind == enNstdOptionData) {
    withdraw(m_store.nstdOption);
  } else {
    withdraw(request.kind == enFutureOptionData ? m_store.futOption : m_store.option);
  }
}

void SubscriptionWorker::SubscribeSingleOption(const SubscriptionRequest& request,
                                               const char* unsubscribeText) {
  if (!request.subscribe) {
    Unsubscribe(request, unsubscribeText, request.symbolType);
    return;
  }
  // Options linked while their chains are carried option by option (the
  // over-limit trade) come thousands at a time: one call each made every
  // one a round trip to the service and a reply block of its own, which
  // held up the market's other updates behind them for seconds.
  std::vector<SubscriptionRequest> alike{request};
  m_subscriptions.PopAlike(request, kGroupCallLimit - 1, alike);
  IZmOrvEntPtr server = ServerLink::Server();
  if (alike.size() > 1) {
    std::vector<_bstr_t> topics;
    for (const SubscriptionRequest& one : alike) topics.push_back(one.symbol);
    try {
      server->SubscribeGroup(SymbolGroup(topics, 0, topics.size()), request.symbolType,
                             request.kind);
      for (const SubscriptionRequest& one : alike) m_subscriptions.Accepted(SubscriptionKey::Of(one));
      return;
    } catch (const _com_error&) {
      // The service takes a list whole or refuses it whole: each is asked
      // for on its own, so that what it can carry is carried and each
      // refusal is told as before.
    }
  }
  for (const SubscriptionRequest& one : alike) {
    const SubscriptionKey key = SubscriptionKey::Of(one);
    if (m_quitting) {
      // Not asked: the refresh pass of a bridge that goes on asks again.
      SubscriptionRefused(key, one, nullptr, false);
      continue;
    }
    try {
      server->Subscribe(_bstr_t(TopicToSymbol(Narrow(one.symbol)).c_str()), one.symbolType,
                        one.kind);
      m_subscriptions.Accepted(key);
    } catch (const _com_error& e) {
      // The service does not list it: it shows nothing from now on, and
      // a read of its chain does not say so a second time.
      if (IsNotFoundError(e)) WithdrawSingle(one);
      SubscriptionRefused(key, one, &e, false);
    }
  }
}

void SubscriptionWorker::CheckListedSingles() {
  OptionGroup<OptionEntry>& group = m_store.option;
  std::vector<_bstr_t> ask;
  {
    StoreGuard lock(group.lock);
    // Marks of the events of the pass just ended, and of those since.
    const unsigned recent = group.passes;
    // By underlying: the option asked for least recently, and when.
    std::map<_bstr_t, std::pair<unsigned, OptionEntry*>> quiet;
    for (OptionEntry* entry : group.entries) {
      if (!entry->single || entry->group || entry->gone || entry->links == 0) continue;
      if (entry->eventListed >= recent) continue;
      if (entry->eventLeftOut >= recent) {
        ask.push_back(entry->symbol);
        entry->askedPass = recent;
        continue;
      }
      auto under = group.underlyingOf.find(entry->symbol);
      const _bstr_t underlying = under != group.underlyingOf.end() ? under->second : entry->stockSymbol;
      auto [it, added] = quiet.emplace(underlying, std::make_pair(entry->askedPass, entry));
      if (!added && entry->askedPass < it->second.first) it->second = {entry->askedPass, entry};
    }
    for (auto& node : quiet) {
      ask.push_back(node.second.second->symbol);
      node.second.second->askedPass = recent;
    }
  }
  IZmOrvEntPtr server = ServerLink::Server();
  if (!server) return;
  for (const _bstr_t& symbol : ask) {
    if (m_quitting) return;
    SubscriptionRequest request;
    request.symbol = symbol;
    request.kind = enOptionData;
    request.symbolType = enOption;
    const SubscriptionKey key = SubscriptionKey::Of(request);
    if (m_subscriptions.Count(key) == 0 || m_subscriptions.Retrying(key)) continue;
    try {
      server->GetOptionBySymbol(_bstr_t(TopicToSymbol(Narrow(symbol)).c_str()));
    } catch (const _com_error& e) {
      // As with futures: any other failure is the server's, not the option's.
      if (!IsNotFoundError(e)) return;
      WithdrawSingle(request);
      SubscriptionRefused(key, request, &e, true);
    }
  }
}

void SubscriptionWorker::SubscribeOptions(const SubscriptionRequest& request) {
  static const OptionKind<OptionEntry, IOptionsEnt> kOptions{
      &CDataHolder::option, enOption, enEquity, "Subscribing to options ",
      "Unsubscribe from options %s", false, &SubscriptionWorker::m_optionOverLimit,
      &SubscriptionWorker::CountActiveOptionSubscriptions,
      [](IZmOrvEntPtr& server, const _bstr_t& s) { return server->GetOptionBySymbol(s); },
      [](IZmOrvEntPtr& server, const _bstr_t& s) { return server->GetOptionsByStock(s); }};
  SubscribeOptionChain(request, kOptions);
}

void SubscriptionWorker::SubscribeNstdOptions(const SubscriptionRequest& request) {
  static const OptionKind<NstdOptionEntry, INstdOptionsEnt> kNstdOptions{
      &CDataHolder::nstdOption, enNstdOption, enEquity, "Subscribing to Nstdoptions ",
      "Unsubscribe from Nstdoptions %s", false, &SubscriptionWorker::m_nstdOptionOverLimit,
      &SubscriptionWorker::CountActiveNstdOptionSubscriptions,
      [](IZmOrvEntPtr& server, const _bstr_t& s) {
        // The server's lookup by symbol takes an underlying and hands out its
        // options: the option itself is found among all of them.
        INstdOptionsEntPtr all = server->GetNstdOptionsAll();
        while (all && all->GetSymbol() != s) {
          if (all->Next() != VARIANT_TRUE) _com_issue_error(E_INVALIDARG);
        }
        return all;
      },
      [](IZmOrvEntPtr& server, const _bstr_t& s) { return server->GetNstdOptionsByStock(s); }};
  SubscribeOptionChain(request, kNstdOptions);
}

void SubscriptionWorker::SubscribeFutOptions(const SubscriptionRequest& request) {
  static const OptionKind<OptionEntry, IFutOptionsEnt> kFutOptions{
      &CDataHolder::futOption, enOption, enFuture, "Subscribing to future options ",
      "Unsubscribe from future options %s", true, &SubscriptionWorker::m_futOptionOverLimit,
      &SubscriptionWorker::CountActiveFutOptionSubscriptions,
      [](IZmOrvEntPtr& server, const _bstr_t& s) { return server->GetFutOptionBySymbol(s); },
      [](IZmOrvEntPtr& server, const _bstr_t& s) {
        return server->GetFutOptionsByFuturesSymbol(s);
      }};
  SubscribeOptionChain(request, kFutOptions);
}

}  // namespace zmdde

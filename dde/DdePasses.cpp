// The two timer passes: advise posting turns changed entries into DDE
// traffic, batched to one round every 5000 ms; the refresh pass drops what
// no advise link uses any more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "dde/DdeService.h"
#include "dde/ServerRecords.h"
#include "dde/DdeHandles.h"

namespace zmdde {

using namespace ddeserver;

namespace {

const char* const kStockItems[] = {
    "Price", "StckPrice", "StckVolume", "DivDate", "DivAmount", "DivFreq", "DivYield",
    "StckLastTime", "StckLastExch", "StckLastSize", "StckBid", "StckAsk", "StckBidTime",
    "StckAskTime", "StckBidExch", "StckAskExch", "StckBidSize", "StckAskSize", "StckPriceClose",
    "StckPriceLow52wk", "StckPriceHigh52wk", "Ivx1m", "Ivx1mYest", "Ivx1mLow52wk",
    "Ivx1mHigh52wk", "Hv1m", "Hv1mYest", "Hv1mLow52wk", "Hv1mHigh52wk", "StckOptnVolumeCall",
    "StckOptnVolumePut", "StckOptnVolumeAvg", "OutstandingShares"};
const char* const kOptionItems[] = {
    "StockSymbol", "Strike", "ExpDate", "Type", "OptnVolume", "Rho", "Theta", "Gamma", "Vega",
    "Delta", "GrkRho", "GrkTheta", "GrkGamma", "GrkVega", "GrkDelta", "Ask", "Bid", "IV",
    "OptnBidTime", "OptnAskTime", "OptnBidExch", "OptnAskExch", "OptnBidSize", "OptnAskSize",
    "PreIv", "OpenInterest", "OptnLastPrice", "OptnLastTime", "OptnLastExch", "OptnLastSize"};
const char* const kNstdOptionItems[] = {
    "StockSymbol", "Strike", "ExpDate", "Type", "OptnVolume", "RootId", "Rho", "Theta", "Gamma",
    "Vega", "Delta", "GrkRho", "GrkTheta", "GrkGamma", "GrkVega", "GrkDelta", "Ask", "Bid", "IV",
    "OptnBidTime", "OptnAskTime", "OptnBidExch", "OptnAskExch", "OptnBidSize", "OptnAskSize",
    "PreIv", "OpenInterest", "OptnLastPrice", "OptnLastTime", "OptnLastExch", "OptnLastSize"};
const char* const kFutureItems[] = {
    "FutPrice", "FutVolume", "FutLastTime", "FutLastExch", "FutLastSize", "FutBid", "FutAsk",
    "FutBidTime", "FutAskTime", "FutBidExch", "FutAskExch", "FutBidSize", "FutAskSize"};
const char* const kFutOptionItems[] = {
    "FutureSymbol", "FutOptStrike", "FutOptExpDate", "FutOptType", "FutOptOptnVolume", "FutOptRho",
    "FutOptTheta", "FutOptGamma", "FutOptVega", "FutOptDelta", "FutOptGrkRho", "FutOptGrkTheta",
    "FutOptGrkGamma", "FutOptGrkVega", "FutOptGrkDelta", "FutOptAsk", "FutOptBid", "FutOptIV",
    "FutOptnBidTime", "FutOptnAskTime", "FutOptnBidExch", "FutOptnAskExch", "FutOptnBidSize",
    "FutOptnAskSize", "FutOptnPreIv", "FutOpenInterest", "FutOptnLastPrice", "FutOptnLastTime",
    "FutOptnLastExch", "FutOptnLastSize"};


}  // namespace

void DdeService::NoteLinkStart(HSZ topic, HSZ item) {
  orvwin::CritSecLock lock(m_linkLock);
  ++m_links[HandleValue(topic)][HandleValue(item)];
}

void DdeService::NoteLinkStop(HSZ topic, HSZ item) {
  orvwin::CritSecLock lock(m_linkLock);
  auto links = m_links.find(HandleValue(topic));
  if (links == m_links.end()) return;
  auto count = links->second.find(HandleValue(item));
  if (count == links->second.end()) return;
  if (--count->second <= 0) links->second.erase(count);
  if (links->second.empty()) m_links.erase(links);
}

// Walks the entries the group queued as changed, not the whole group, so a
// pass costs what changed; `post` lists an entry's items in posting order,
// and those with links are due. An entry whose topic has no link is done
// with all the same: a link that starts later gets its first value from its
// own start.
template <class Group, class Post>
void DdeService::TakeDue(Group& group, std::vector<DueAdvise>& due, Post&& post) {
  StoreGuard lock(group.lock);
  for (auto* entry : group.changed.Take(m_topics.Size())) {
    if (!entry->changed) continue;
    const DdeHandleValue topic = m_topics.Find(Narrow(entry->symbol));
    if (!topic) {
      group.changed.Park(entry);  // stays changed until a request names the topic
      continue;
    }
    entry->changed = 0;
    if (Withdrawn(group, *entry)) continue;
    orvwin::CritSecLock linksLock(m_linkLock);
    auto linked = m_links.find(topic);
    if (linked == m_links.end()) continue;
    post(*entry, [&](DdeHandleValue item) {
      if (item && linked->second.count(item)) due.push_back({AsHsz(topic), AsHsz(item)});
    });
  }
}

std::vector<DdeService::DueAdvise> DdeService::TakeDueAdvises() {
  std::vector<DueAdvise> due;
  auto named = [this](const char* const* names, size_t count, auto&& add) {
    // A name without a handle would notify every link of the topic.
    for (size_t i = 0; i < count; ++i) add(HandleValue(ItemHandle(names[i])));
  };
  auto take = [&](auto& group, auto&& post) {
    TakeDue(group, due, post);
  };
  take(m_store.stock, [&](StockEntry& e, auto&& add) {
    named(kStockItems, std::size(kStockItems), add);
    for (const auto& node : e.hvByTerm)
      for (DdeHandleValue item : node.second.item) add(item);
  });
  take(m_store.option, [&](OptionEntry&, auto&& add) {
    named(kOptionItems, std::size(kOptionItems), add);
  });
  take(m_store.nstdOption, [&](NstdOptionEntry&, auto&& add) {
    named(kNstdOptionItems, std::size(kNstdOptionItems), add);
  });
  take(m_store.futures, [&](FutureEntry&, auto&& add) {
    named(kFutureItems, std::size(kFutureItems), add);
  });
  take(m_store.futOption, [&](OptionEntry&, auto&& add) {
    named(kFutOptionItems, std::size(kFutOptionItems), add);
  });
  auto surface = [](IVSurfaceEntry& e, auto&& add) {
    for (const ItemHandles* slot : {&e.ivItem, &e.deltaItem, &e.virtualStrikeItem})
      for (DdeHandleValue item : *slot) add(item);
  };
  auto index = [](IVIndexEntry& e, auto&& add) {
    for (const ItemHandles* slot : {&e.callItem, &e.putItem})
      for (DdeHandleValue item : *slot) add(item);
  };
  take(m_store.ivSurface, surface);
  take(m_store.ivIndex, index);
  take(m_store.futIvSurface, surface);
  take(m_store.futIvIndex, index);
  return due;
}

namespace {

// With ORV_DDE_PASS_TIMES naming a file, every posting pass appends a line
// to it: its duration, what it posted and how many topics it polled. Off
// unless asked for; the benchmarks of many links read it.
class PassTimes {
 public:
  PassTimes() {
    const char* path = std::getenv("ORV_DDE_PASS_TIMES");
    if (path && *path) file_ = std::fopen(path, "a");
  }
  ~PassTimes() {
    if (file_) std::fclose(file_);
  }
  PassTimes(const PassTimes&) = delete;
  PassTimes& operator=(const PassTimes&) = delete;

  bool On() const { return file_ != nullptr; }
  void Note(std::chrono::steady_clock::duration took, size_t posts, size_t polled) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::fprintf(file_, "pass %.6f s, %zu posts, %zu ATM topics\n", seconds, posts, polled);
    std::fflush(file_);
  }

 private:
  FILE* file_ = nullptr;
};

PassTimes& ThePassTimes() {
  static PassTimes times;
  return times;
}

}  // namespace

void DdeService::PostAdvises() {
  const auto started = std::chrono::steady_clock::now();
  const DWORD instance = m_serverInstance;
  // No group lock is held while DDEML renders the values: the requests it
  // makes take the group lock of their own, and the event handlers are not
  // kept waiting for a whole round of posts.
  const std::vector<DueAdvise> due = TakeDueAdvises();
  for (const DueAdvise& d : due) DdePostAdvise(instance, d.topic, d.item);

  // What the last polls stored is posted now; the stocks seen since then
  // are polled for the next pass.
  const size_t topics = m_atmPoll.Size();
  WakeAtmPoll();

  std::vector<DueAdvise> atm;
  TakeDue(m_store.atm, atm, [](AtmEntry& e, auto&& add) {
    for (DdeHandleValue item : e.item) add(item);
  });
  for (const DueAdvise& d : atm) DdePostAdvise(instance, d.topic, d.item);
  if (ThePassTimes().On())
    ThePassTimes().Note(std::chrono::steady_clock::now() - started, due.size() + atm.size(),
                        topics);
}

void DdeService::WakeAtmPoll() {
  std::lock_guard<std::mutex> lock(m_atmPollMutex);
  if (m_atmPollStop) return;
  m_atmPollDue = true;
  if (!m_atmPoller.joinable()) {
    m_atmPoller = std::thread([this] {
      std::unique_lock<std::mutex> wait(m_atmPollMutex);
      for (;;) {
        m_atmPollWake.wait(wait, [this] { return m_atmPollDue || m_atmPollStop; });
        if (m_atmPollStop) return;
        // Passes that came while a poll ran are one poll: the list holds
        // every stock seen meanwhile once.
        m_atmPollDue = false;
        wait.unlock();
        const std::vector<std::string> again = PollAtmTopics();
        wait.lock();
        // An answer that brings nothing new was most likely what ORVE last
        // worked out, given while a pull thread's block write held its
        // database: asked once more halfway to the next pass, the stock has
        // its fresh values posted by that pass instead of the one after.
        // A pass that comes first polls what moved anyway.
        if (again.empty() ||
            m_atmPollWake.wait_for(wait, m_atmSecondLook,
                                   [this] { return m_atmPollDue || m_atmPollStop; }))
          continue;
        wait.unlock();
        for (const std::string& topic : again) {
          if (AtmPollStopping()) break;
          PollAtm(topic);
        }
        wait.lock();
      }
    });
  }
  m_atmPollWake.notify_one();
}

void DdeService::StopAtmPoll() {
  {
    std::lock_guard<std::mutex> lock(m_atmPollMutex);
    m_atmPollStop = true;
  }
  m_atmPollWake.notify_one();
  if (m_atmPoller.joinable() && m_atmPoller.get_id() != std::this_thread::get_id())
    m_atmPoller.join();
}

bool DdeService::AtmPollStopping() {
  std::lock_guard<std::mutex> lock(m_atmPollMutex);
  return m_atmPollStop;
}

std::vector<std::string> DdeService::PollAtmTopics() {
  std::vector<std::string> same;
  for (const std::string& topic : m_atmPoll.Take()) {
    if (AtmPollStopping()) break;
    if (PollAtm(topic)) same.push_back(topic);
  }
  return same;
}

bool DdeService::PollAtm(const std::string& topic) {
  // Only a stock with ATM links is asked. For any other the server would
  // find no chain in its cache, fetch the whole chain from the service again
  // on every pass and report the failure; and the entries it would make
  // here have no link to post to nor any refresh pass to drop them.
  if (m_subscriptions.Count(SubscriptionKey(enIVATMData, _bstr_t(topic.c_str()))) <= 0) return false;
  try {
    IIVATMEntPtr cursor = m_orve.GetATMByStock(_bstr_t(TopicToSymbol(topic).c_str()));
    const std::vector<AtmRecord> records = ReadAtmRecords(cursor);
    bool moved = false;
    for (const std::string& month :
         StoreAtmRecords(records, m_store.atm, _bstr_t(topic.c_str()), &moved))
      m_balloons.ShowGone(enIVATMData, month);
    return !moved;
  } catch (const _com_error&) {
    // This topic waits for the next pass; the others are polled.
    return false;
  }
}

// ---- refresh ---------------------------------------------------------------------

namespace {

// Every byTopic node that points at one of the entries; a node left behind
// would point at freed memory.
template <class Map, class Entry>
void EraseTopicNodes(Map& byTopic, const std::set<Entry*>& gone) {
  for (auto it = byTopic.begin(); it != byTopic.end();) {
    if (gone.count(it->second)) {
      it = byTopic.erase(it);
    } else {
      ++it;
    }
  }
}

// The symbol an entry's links are counted under: its own...
template <class Group, class Entry>
const _bstr_t& CountedSymbol(const Group&, const Entry& entry) {
  return entry.symbol;
}

// ...but an option counts on its underlying's chain once that is known.
template <class Entry>
const _bstr_t& CountedSymbol(const OptionGroup<Entry>& group, const Entry& entry)
    ORV_REQUIRES(group.lock) {
  auto under = group.underlyingOf.find(entry.symbol);
  return under != group.underlyingOf.end() ? under->second
         : entry.stockSymbol.length() > 0  ? entry.stockSymbol
                                           : entry.symbol;
}

// The group's entries that no link counts on.
template <class Group>
auto Unlinked(Group& group, SubscriptionQueue& subscriptions, DataTypeEnum kind)
    ORV_REQUIRES(group.lock) {
  using Entry = std::remove_pointer_t<typename std::decay_t<decltype(group.entries)>::value_type>;
  std::set<Entry*> gone;
  for (Entry* entry : group.entries)
    if (subscriptions.Count(SubscriptionKey(kind, CountedSymbol(group, *entry))) == 0)
      gone.insert(entry);
  return gone;
}

// The index of every entry of a symbol, where the group has one.
template <class Group, class Entry>
void EraseSymbolIndex(Group& group, const std::set<Entry*>& gone) ORV_REQUIRES(group.lock) {
  for (auto it = group.bySymbolAll.begin(); it != group.bySymbolAll.end();)
    it = gone.count(it->second) ? group.bySymbolAll.erase(it) : std::next(it);
}
void EraseSymbolIndex(IVSurfaceGroup&, const std::set<IVSurfaceEntry*>&) {}

// Takes the entries out of the group's list and its changed queue; the
// caller erases them from the group's indexes before it deletes them.
template <class Group, class Entry>
void Unlist(Group& group, const std::set<Entry*>& gone) ORV_REQUIRES(group.lock) {
  group.changed.Forget(gone);
  group.entries.erase(
      std::remove_if(group.entries.begin(), group.entries.end(), [&](Entry* e) { return gone.count(e) != 0; }),
      group.entries.end());
}

// An option's underlying, where the group keeps them.
template <class Entry>
void EraseUnderlying(OptionGroup<Entry>& group, const _bstr_t& symbol) ORV_REQUIRES(group.lock) {
  group.underlyingOf.erase(symbol);
}
template <class Group>
void EraseUnderlying(Group&, const _bstr_t&) {}

}  // namespace

void DdeService::RefreshAll() {
  SubscriptionQueue& subscriptions = m_subscriptions;
  // Entries no link counts on go, whoever made them (a link, a snapshot or
  // the ATM poll); their unsubscription was queued when the last link went.
  auto symbolPass = [&](auto& group, DataTypeEnum kind) {
    StoreGuard lock(group.lock);
    const auto gone = Unlinked(group, subscriptions, kind);
    if (gone.empty()) return;
    Unlist(group, gone);
    EraseTopicNodes(group.byTopic, gone);
    for (auto* entry : gone) {
      group.bySymbol.erase(entry->symbol);
      EraseUnderlying(group, entry->symbol);
      delete entry;
    }
  };

  auto keyedPass = [&](auto& group, DataTypeEnum kind) {
    StoreGuard lock(group.lock);
    const auto gone = Unlinked(group, subscriptions, kind);
    if (gone.empty()) return;
    Unlist(group, gone);
    for (auto key = group.byKey.begin(); key != group.byKey.end();)
      key = gone.count(key->second) ? group.byKey.erase(key) : std::next(key);
    EraseSymbolIndex(group, gone);
    for (auto* entry : gone) delete entry;
  };

  symbolPass(m_store.stock, enStockData);
  symbolPass(m_store.option, enOptionData);
  symbolPass(m_store.nstdOption, enNstdOptionData);
  keyedPass(m_store.ivIndex, enIVIndexData);
  keyedPass(m_store.ivSurface, enIVSurfaceData);
  symbolPass(m_store.futures, enFutureData);
  symbolPass(m_store.futOption, enFutureOptionData);
  keyedPass(m_store.futIvIndex, enFutIVIndexData);
  keyedPass(m_store.futIvSurface, enFutIVSurfaceData);
  keyedPass(m_store.atm, enIVATMData);

  for (auto* group : {&m_store.option, &m_store.futOption}) {
    StoreGuard lock(group->lock);
    ++group->passes;
    group->chainsChecked.clear();
  }
  {
    StoreGuard lock(m_store.nstdOption.lock);
    ++m_store.nstdOption.passes;
    m_store.nstdOption.chainsChecked.clear();
  }

  // What the server still holds without a link goes; refused subscriptions
  // that links wait for are tried again.
  subscriptions.Refresh();

  // What the period freed (event records read on the call threads, entries
  // let go here) goes back to the system: the heap would otherwise keep
  // every thread's largest moment resident for good.
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace zmdde

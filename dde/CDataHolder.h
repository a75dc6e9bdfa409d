// The bridge's record store: the last known values of every instrument a
// DDE client has asked for, in ten groups with a lock each.
//
// The store is plain data. Whoever reads or writes a group holds that
// group's lock for the whole stretch and works on its containers directly
// (the clang build checks it). A thread holds one group lock at a time,
// except through StoreWideGuard, which takes all of them in the store's one
// lock order. The vector of a group owns its entries; the maps only index
// them.
#pragma once

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/com/comdef.h"
#include "dde/StoreEntries.h"
#include "platform/win/sync.h"

namespace zmdde {

// A group's critical section, made and deleted with the group.
class ORV_CAPABILITY("store group") StoreLock {
 public:
  StoreLock() { InitializeCriticalSection(&cs_); }
  ~StoreLock() { DeleteCriticalSection(&cs_); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  void Enter() ORV_ACQUIRE() { EnterCriticalSection(&cs_); }
  bool TryEnter() ORV_TRY_ACQUIRE(true) { return TryEnterCriticalSection(&cs_) != FALSE; }
  void Leave() ORV_RELEASE() { LeaveCriticalSection(&cs_); }

 private:
  CRITICAL_SECTION cs_;
};

// Holds a group lock for the life of a scope.
class ORV_SCOPED_CAPABILITY StoreGuard {
 public:
  explicit StoreGuard(StoreLock& lock) ORV_ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
  ~StoreGuard() ORV_RELEASE() { lock_.Leave(); }
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;

 private:
  StoreLock& lock_;
};

// The entries of a group whose changed flag is set, each once, in the order
// they became changed: the posting pass walks these rather than the whole
// group, so a pass costs what changed, not what is held. Used under the
// group's lock; whoever sets an entry's changed flag does it through Mark.
template <class Entry>
class ChangedEntries {
 public:
  void Mark(Entry* entry) {
    if (entry->changed) return;
    entry->changed = 1;
    queued_.push_back(entry);
  }
  // Hands the queue over and leaves it empty. The parked entries come back
  // first when the store knows more topics than when they were parked:
  // topics are only ever added, so an unchanged count finds no new handle.
  std::vector<Entry*> Take(size_t topics) {
    std::vector<Entry*> taken;
    if (topics != parkedAt_) taken.swap(parked_);
    parkedAt_ = topics;
    taken.insert(taken.end(), queued_.begin(), queued_.end());
    queued_.clear();
    return taken;
  }
  // An entry taken but not posted, since its symbol has no topic handle
  // yet: its flag stays set, and passes skip it until a topic is added.
  void Park(Entry* entry) { parked_.push_back(entry); }
  // Entries about to be deleted leave the queue first.
  template <class Gone>
  void Forget(const Gone& gone) {
    for (std::vector<Entry*>* list : {&queued_, &parked_})
      list->erase(std::remove_if(list->begin(), list->end(),
                                 [&](Entry* e) { return gone.count(e) != 0; }),
                  list->end());
  }
  void Clear() {
    queued_.clear();
    parked_.clear();
  }
  size_t Size() const { return queued_.size() + parked_.size(); }

 private:
  std::vector<Entry*> queued_;
  std::vector<Entry*> parked_;
  size_t parkedAt_ = 0;
};

// Stocks and futures.
template <class Entry>
struct SymbolGroup {
  StoreLock lock;
  std::vector<Entry*> entries ORV_GUARDED_BY(lock);
  ChangedEntries<Entry> changed ORV_GUARDED_BY(lock);
  std::map<_bstr_t, Entry*> bySymbol ORV_GUARDED_BY(lock);
  std::map<DdeHandleValue, Entry*> byTopic ORV_GUARDED_BY(lock);
};

// Options, non-standard options and futures options.
template <class Entry>
struct OptionGroup {
  StoreLock lock;
  std::vector<Entry*> entries ORV_GUARDED_BY(lock);
  ChangedEntries<Entry> changed ORV_GUARDED_BY(lock);
  std::map<_bstr_t, Entry*> bySymbol ORV_GUARDED_BY(lock);
  std::map<DdeHandleValue, Entry*> byTopic ORV_GUARDED_BY(lock);
  std::map<_bstr_t, _bstr_t> underlyingOf ORV_GUARDED_BY(lock);  // option symbol -> underlying symbol
  // Refresh passes run so far: a chain's snapshot older than the current
  // pass may list options the service has stopped listing since.
  unsigned passes ORV_GUARDED_BY(lock) = 0;
  // Underlyings whose chain an event was held against in this refresh pass.
  std::set<_bstr_t> chainsChecked ORV_GUARDED_BY(lock);
};

// Whether an entry that holds values must not show them: the service no
// longer lists its instrument. Kinds without instruments of their own
// (IV indexes and surfaces, ATM) are never withdrawn here.
template <class Group, class Entry>
bool Withdrawn(const Group&, const Entry&) {
  return false;
}
inline bool Withdrawn(const SymbolGroup<StockEntry>&, const StockEntry& e) { return e.gone != 0; }
inline bool Withdrawn(const SymbolGroup<FutureEntry>&, const FutureEntry& e) {
  return e.gone != 0;
}
template <class Entry>
bool Withdrawn(const OptionGroup<Entry>&, const Entry& e) {
  return e.gone != 0;
}

// The entry shows no value from now on and is posted no more; its cells
// keep what they last received.
template <class Entry>
void MarkGone(Entry& e) {
  e.gone = 1;
  e.snapshot = 0;
  e.changed = 0;
}

// IV indexes and futures IV indexes.
struct IVIndexGroup {
  StoreLock lock;
  std::vector<IVIndexEntry*> entries ORV_GUARDED_BY(lock);
  ChangedEntries<IVIndexEntry> changed ORV_GUARDED_BY(lock);
  std::map<IVIndexKey, IVIndexEntry*> byKey ORV_GUARDED_BY(lock);
  std::multimap<_bstr_t, IVIndexEntry*> bySymbolAll ORV_GUARDED_BY(lock);
};

// IV surfaces and futures IV surfaces.
struct IVSurfaceGroup {
  StoreLock lock;
  std::vector<IVSurfaceEntry*> entries ORV_GUARDED_BY(lock);
  ChangedEntries<IVSurfaceEntry> changed ORV_GUARDED_BY(lock);
  std::map<IVSurfaceKey, IVSurfaceEntry*> byKey ORV_GUARDED_BY(lock);
};

struct AtmGroup {
  StoreLock lock;
  std::vector<AtmEntry*> entries ORV_GUARDED_BY(lock);
  ChangedEntries<AtmEntry> changed ORV_GUARDED_BY(lock);
  std::map<AtmKey, AtmEntry*> byKey ORV_GUARDED_BY(lock);
  std::multimap<_bstr_t, AtmEntry*> bySymbolAll ORV_GUARDED_BY(lock);
};

// An expiry month that has passed is withdrawn as an instrument is.
inline bool Withdrawn(const AtmGroup&, const AtmEntry& e) { return e.gone != 0; }

class CDataHolder {
 public:
  CDataHolder() = default;
  ~CDataHolder();
  CDataHolder(const CDataHolder&) = delete;
  CDataHolder& operator=(const CDataHolder&) = delete;

  // Deletes every entry and empties every group, holding all ten locks.
  void Clear();

  SymbolGroup<StockEntry> stock;
  SymbolGroup<FutureEntry> futures;
  OptionGroup<OptionEntry> option;
  OptionGroup<NstdOptionEntry> nstdOption;
  OptionGroup<OptionEntry> futOption;
  IVIndexGroup ivIndex;
  IVSurfaceGroup ivSurface;
  IVIndexGroup futIvIndex;
  IVSurfaceGroup futIvSurface;
  AtmGroup atm;

  // Period -> rate; filled once, on the main thread, and never cleared.
  std::map<SHORT, FLOAT> interestRates;
};

// Holds every group lock of a store for the life of a scope. This is the
// store's one lock order, that of the groups in CDataHolder: whoever takes
// more than one group lock takes them here.
//
// The analysis cannot follow locks taken through a list: the attributes
// here say what is held.
class ORV_SCOPED_CAPABILITY StoreWideGuard {
 public:
  explicit StoreWideGuard(CDataHolder& store)
      ORV_ACQUIRE(store.stock.lock, store.futures.lock, store.option.lock, store.nstdOption.lock,
                  store.futOption.lock, store.ivIndex.lock, store.ivSurface.lock,
                  store.futIvIndex.lock, store.futIvSurface.lock, store.atm.lock)
          ORV_NO_THREAD_SAFETY_ANALYSIS;
  ~StoreWideGuard() ORV_RELEASE() ORV_NO_THREAD_SAFETY_ANALYSIS;
  StoreWideGuard(const StoreWideGuard&) = delete;
  StoreWideGuard& operator=(const StoreWideGuard&) = delete;

 private:
  StoreLock* const order_[10];
};

// The program's one store, alive from before main until after it.
extern CDataHolder g_DataHolder;

}  // namespace zmdde

/*
 * Defines the program's single store and empties it. Clear takes all ten group locks through
 * StoreWideGuard, deletes each group's entries through its owning vector, then empties the maps
 * that index them. The guard enters the locks in the declared group order and leaves them in
 * reverse.
 */
#include "dde/CDataHolder.h"

#include <iterator>

namespace zmdde {

CDataHolder g_DataHolder;

namespace {

template <class Group>
void DeleteEntries(Group& group) ORV_REQUIRES(group.lock) {
  // The changed queue is emptied first, so no queued or parked pointer outlives the entry it
  // names.
  group.changed.Clear();
  for (auto* entry : group.entries) delete entry;
  group.entries.clear();
}

template <class Group>
void ClearSymbolGroup(Group& group) ORV_REQUIRES(group.lock) {
  DeleteEntries(group);
  group.bySymbol.clear();
  group.byTopic.clear();
}

template <class Group>
void ClearOptionGroup(Group& group) ORV_REQUIRES(group.lock) {
  ClearSymbolGroup(group);
  group.underlyingOf.clear();
}

void ClearIndexGroup(IVIndexGroup& group) ORV_REQUIRES(group.lock) {
  DeleteEntries(group);
  group.byKey.clear();
  group.bySymbolAll.clear();
}

void ClearSurfaceGroup(IVSurfaceGroup& group) ORV_REQUIRES(group.lock) {
  DeleteEntries(group);
  group.byKey.clear();
}

}  // namespace

// Deletes every entry the store still owns.
CDataHolder::~CDataHolder() { Clear(); }

void CDataHolder::Clear() {
  StoreWideGuard all(*this);

  ClearSymbolGroup(stock);
  ClearSymbolGroup(futures);
  ClearOptionGroup(option);
  ClearOptionGroup(nstdOption);
  ClearOptionGroup(futOption);
  ClearIndexGroup(ivIndex);
  ClearSurfaceGroup(ivSurface);
  ClearIndexGroup(futIvIndex);
  ClearSurfaceGroup(futIvSurface);
  DeleteEntries(atm);
  atm.byKey.clear();
  atm.bySymbolAll.clear();
}

StoreWideGuard::StoreWideGuard(CDataHolder& store)
    : order_{&store.stock.lock,      &store.futures.lock,    &store.option.lock,
             &store.nstdOption.lock, &store.futOption.lock,  &store.ivIndex.lock,
             &store.ivSurface.lock,  &store.futIvIndex.lock, &store.futIvSurface.lock,
             &store.atm.lock} {
  for (StoreLock* lock : order_) lock->Enter();
}

StoreWideGuard::~StoreWideGuard() {
  // Leaves from the last lock taken back to the first.
  for (size_t i = std::size(order_); i > 0; --i) order_[i - 1]->Leave();
}

}  // namespace zmdde

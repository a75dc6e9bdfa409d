#include "platform/com/value_storage.h"

#include <malloc.h>
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win/sync.h"

namespace orvcom {

namespace {

// Below this a freed block is served again cheaply; from here up a free
// can hand pages back to the kernel (unmapped, or trimmed off the heap's
// top), to be faulted in again by the next block.
constexpr size_t kKeepFrom = 32u << 10;
// A block above this is freed: one huge value does not hold its memory
// for the life of the process.
constexpr size_t kKeepUpTo = 4u << 20;
constexpr size_t kKeptBlocks = 8;
constexpr size_t kKeptBytes = 16u << 20;

struct Kept {
  void* block;
  size_t size;  // what the allocator made it, at least what was asked
};

struct Hold {
  const void* block;
  size_t count;
  bool freed;  // its owner freed it meanwhile: freed when the last hold ends
};

struct Spares {
  orv::Mutex mu;
  // Oldest first.
  Kept kept[kKeptBlocks] ORV_GUARDED_BY(mu);
  size_t count ORV_GUARDED_BY(mu) = 0;
  size_t bytes ORV_GUARDED_BY(mu) = 0;
  std::vector<Hold> holds ORV_GUARDED_BY(mu);
  // The size of holds, read without the lock so that a free looks at them
  // only while there are any. A hold is taken before its block can be
  // freed, by the thread that frees it or one ordered before it.
  std::atomic<size_t> holding{0};
};

Spares& TheSpares() {
  // Never destroyed: strings may still be freed while static destructors run.
  static Spares* s = new Spares();
  return *s;
}

// A kept block that holds `bytes` without wasting more than as much again;
// the smallest such one.
void* TakeKept(size_t bytes) {
  if (bytes < kKeepFrom || bytes > kKeepUpTo) return nullptr;
  Spares& s = TheSpares();
  void* block = nullptr;
  {
    orv::MutexLock lock(s.mu);
    size_t best = s.count;
    for (size_t i = 0; i < s.count; ++i) {
      size_t size = s.kept[i].size;
      if (size >= bytes && size / 2 <= bytes && (best == s.count || size < s.kept[best].size)) best = i;
    }
    if (best == s.count) return nullptr;
    block = s.kept[best].block;
    s.bytes -= s.kept[best].size;
    for (size_t i = best + 1; i < s.count; ++i) s.kept[i - 1] = s.kept[i];
    --s.count;
  }
  // Past `bytes` it stays poisoned: a sanitizer build still sees an
  // overrun of what was asked for.
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
  return block;
}

}  // namespace

void* AllocValueStorage(size_t bytes) {
  if (void* block = TakeKept(bytes)) return block;
  return std::malloc(bytes ? bytes : 1);
}

void* AllocValueStorageZeroed(size_t bytes) {
  if (void* block = TakeKept(bytes)) {
    std::memset(block, 0, bytes);
    return block;
  }
  // Fresh pages from the kernel come zeroed: calloc does not write them.
  return std::calloc(bytes ? bytes : 1, 1);
}

void FreeValueStorage(void* block) {
  if (!block) return;
  Spares& s = TheSpares();
  if (s.holding.load(std::memory_order_acquire) != 0) {
    orv::MutexLock lock(s.mu);
    for (Hold& h : s.holds)
      if (h.block == block) {
        h.freed = true;
        return;
      }
  }
  size_t size = malloc_usable_size(block);
  if (size < kKeepFrom || size > kKeepUpTo) {
    std::free(block);
    return;
  }
  ASAN_POISON_MEMORY_REGION(block, size);
  // The oldest make room for it; freed outside the lock.
  Kept dropped[kKeptBlocks];
  size_t drop = 0;
  {
    orv::MutexLock lock(s.mu);
    while (s.count && (s.count == kKeptBlocks || s.bytes + size > kKeptBytes)) {
      dropped[drop++] = s.kept[0];
      s.bytes -= s.kept[0].size;
      for (size_t i = 1; i < s.count; ++i) s.kept[i - 1] = s.kept[i];
      --s.count;
    }
    s.kept[s.count++] = {block, size};
    s.bytes += size;
  }
  for (size_t i = 0; i < drop; ++i) {
    ASAN_UNPOISON_MEMORY_REGION(dropped[i].block, dropped[i].size);
    std::free(dropped[i].block);
  }
}

void HoldValueStorage(const void* block) {
  Spares& s = TheSpares();
  orv::MutexLock lock(s.mu);
  for (Hold& h : s.holds)
    if (h.block == block) {
      ++h.count;
      return;
    }
  s.holds.push_back({block, 1, false});
  s.holding.store(s.holds.size(), std::memory_order_release);
}

void EndValueStorageHold(const void* block) {
  Spares& s = TheSpares();
  bool freed = false;
  {
    orv::MutexLock lock(s.mu);
    for (size_t i = 0; i < s.holds.size(); ++i) {
      Hold& h = s.holds[i];
      if (h.block != block) continue;
      if (--h.count > 0) return;
      freed = h.freed;
      h = s.holds.back();
      s.holds.pop_back();
      s.holding.store(s.holds.size(), std::memory_order_release);
      break;
    }
  }
  if (freed) FreeValueStorage(const_cast<void*>(block));
}

}  // namespace orvcom

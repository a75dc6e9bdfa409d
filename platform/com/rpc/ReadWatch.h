// Watches the transport sockets that no thread is reading at the moment.
// A connection is read by whichever thread holds its reading: a caller
// waiting for its own reply, or a call thread. When none does, the socket
// is armed here, and the first byte that comes starts a call thread on it.
// Arming is one-shot, so a socket whose reader is busy elsewhere never
// wakes this thread twice.
//
// A reading given up for a moment (a request served between two reads, a
// caller back from its reply) is mostly taken again within microseconds,
// so the socket is not armed at once: Defer asks for it to be armed once it
// was left unread for a tick (about a millisecond), and taking it back
// before then costs no system call. Anything that comes meanwhile waits
// for that tick at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "platform/win/sync.h"

namespace orvrpc {

class ReadWatch {
 public:
  using Handler = std::function<void()>;

  // The one watcher of the process; never destroyed, since connections may
  // still be watched when static destructors run.
  static ReadWatch& Instance();

  // Watches `fd` (armed at once) until Remove; `onReadable` runs on the
  // watching thread and must not block, and so does `onUnread`, run a tick
  // after a Defer. Returns 0 when the socket cannot be watched.
  uint64_t Add(int fd, Handler onReadable, Handler onUnread);
  void Arm(uint64_t id, int fd);
  void Disarm(uint64_t id, int fd);
  void Defer(uint64_t id);
  // Drops the handlers (and what they hold) before the socket closes.
  void Remove(uint64_t id, int fd);

 private:
  struct Handlers {
    Handler onReadable, onUnread;
  };
  ReadWatch();
  void Run();
  // Runs onUnread of the sockets deferred a tick ago or more.
  void Tick();
  int epfd_ = -1;
  int wakeFd_ = -1;
  orv::Mutex mu_;
  uint64_t nextId_ ORV_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Handlers> handlers_ ORV_GUARDED_BY(mu_);
  // Deferred since the last tick, and before it.
  std::set<uint64_t> fresh_ ORV_GUARDED_BY(mu_), due_ ORV_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastTick_ ORV_GUARDED_BY(mu_);
  // Set while the thread waits with no tick to come: a Defer then wakes it.
  bool sleeping_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace orvrpc

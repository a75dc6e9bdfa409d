/*
 * Runs one detached epoll thread for the whole process, which watches sockets under ids handed out
 * by Add and calls their handlers. Sockets are registered one-shot, so after each report a socket
 * stays silent until Arm sets it again. Defer puts an id in fresh_; each tick runs onUnread for
 * the ids in due_ and then makes fresh_ the new due_. An eventfd in the same epoll set wakes the
 * thread when a Defer arrives while it is waiting with no timeout.
 */
#include "platform/com/rpc/ReadWatch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/Log.h"

namespace orvrpc {

namespace {
// EPOLLONESHOT disarms the socket after one report until Arm modifies it again; EPOLLRDHUP also
// reports a peer that shut down its writing side.
constexpr uint32_t kArmed = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// Hang-ups are reported even without EPOLLIN; one-shot keeps a disarmed
// socket from reporting them more than once.
constexpr uint32_t kDisarmed = EPOLLONESHOT;
// The delay between a Defer and its onUnread, and the epoll_wait timeout while any id is deferred.
constexpr auto kTick = std::chrono::milliseconds(1);
// The id of the wake-up descriptor in the epoll set; sockets count from 1.
constexpr uint64_t kWakeId = 0;
}  // namespace

// A function-local static is made once, even under concurrent first calls; the object is never
// deleted, so the detached thread's `this` stays valid.
ReadWatch& ReadWatch::Instance() {
  static ReadWatch* watch = new ReadWatch();
  return *watch;
}

ReadWatch::ReadWatch() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  // Nonblocking, so neither the wake-up write nor the drain in Run can block.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0)
    throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  lastTick_ = std::chrono::steady_clock::now();
  // Started last, once epfd_, wakeFd_ and lastTick_ are set.
  std::thread([this] { Run(); }).detach();
}

// Ids start at 1 and only grow, so 0 is free both for the wake-up descriptor and for the failure
// return.
uint64_t ReadWatch::Add(int fd, Handler onReadable, Handler onUnread) {
  uint64_t id;
  {
    orv::MutexLock lock(mu_);
    id = nextId_++;
    // Registered before EPOLL_CTL_ADD, so an event that comes right after the add finds its
    // handlers.
    handlers_[id] = Handlers{std::move(onReadable), std::move(onUnread)};
  }
  epoll_event ev{};
  ev.events = kArmed;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ORV_LOG(orvlog::kWarn, "transport: cannot watch socket " << fd << ": " << std::strerror(errno));
    orv::MutexLock lock(mu_);
    handlers_.erase(id);
    return 0;
  }
  return id;
}

void ReadWatch::Arm(uint64_t id, int fd) {
  epoll_event ev{};
  ev.events = kArmed;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);  // ENOENT: removed meanwhile
}

// Modifying the socket to events without EPOLLIN silences incoming data, while a hang-up is still
// reported, at most once.
void ReadWatch::Disarm(uint64_t id, int fd) {
  epoll_event ev{};
  ev.events = kDisarmed;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

// onUnread runs between one and two ticks after this call: an id deferred just before a tick turns
// due at that tick and runs at the next one.
void ReadWatch::Defer(uint64_t id) {
  bool wake;
  {
    orv::MutexLock lock(mu_);
    fresh_.insert(id);
    // Only the call that finds the thread asleep writes to the eventfd; clearing the flag spares
    // later Defers the system call.
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;  // full: a wake-up is pending already
  }
}

// The socket leaves epoll before its handlers go, and the id is dropped from both deferred sets so
// no onUnread runs for it later; an unknown id returns quietly.
void ReadWatch::Remove(uint64_t id, int fd) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  Handlers gone;
  {
    orv::MutexLock lock(mu_);
    fresh_.erase(id);
    due_.erase(id);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return;
    gone = std::move(it->second);
    handlers_.erase(it);
  }
  // `gone` may hold the last reference of the connection: let it go
  // outside the lock.
}

// Run calls this after every wake-up, so it returns early unless a whole tick has passed. The
// handlers are copied under the lock and run after it is released, so they may call Defer, Arm or
// Remove.
void ReadWatch::Tick() {
  std::vector<Handler> unread;
  {
    orv::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastTick_ < kTick) return;
    lastTick_ = now;
    for (uint64_t id : due_) {
      auto it = handlers_.find(id);
      if (it != handlers_.end()) unread.push_back(it->second.onUnread);
    }
    // For example, with due_ {3} and fresh_ {5}, id 3 gets its onUnread and 5 becomes due for the
    // next tick.
    due_.swap(fresh_);
    fresh_.clear();
  }
  for (auto& h : unread) h();
}

void ReadWatch::Run() {
  epoll_event events[64];
  for (;;) {
    int timeout;
    {
      orv::MutexLock lock(mu_);
      // The wait is unbounded only while nothing is deferred; otherwise it ends within a tick, so
      // deferred ids get their onUnread.
      sleeping_ = fresh_.empty() && due_.empty();
      timeout = sleeping_ ? -1 : int(kTick.count());
    }
    int n = ::epoll_wait(epfd_, events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      ORV_LOG(orvlog::kError, "transport: epoll_wait: " << std::strerror(errno));
      return;
    }
    {
      orv::MutexLock lock(mu_);
      // Awake again: a Defer from a handler run below need not write to the eventfd.
      sleeping_ = false;
    }
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed: copy the id out before taking a reference.
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count;
        // Reading the counter resets it; otherwise the level-triggered eventfd would report again
        // at once.
        ssize_t r = ::read(wakeFd_, &count, sizeof count);
        (void)r;
        continue;
      }
      Handler h;
      {
        orv::MutexLock lock(mu_);
        auto it = handlers_.find(id);
        // The socket was removed after the event was queued.
        if (it == handlers_.end()) continue;
        h = it->second.onReadable;
      }
      h();
    }
    Tick();
  }
}

}  // namespace orvrpc

// A fixed set of threads that run posted requests, in the manner of a
// completion-port pool: QueueRequest posts, any idle thread runs; a sleeping
// thread is woken only when no other is on its way to the queue.
//
// Worker is the class each thread runs:
//   typedef ... RequestType;
//   BOOL-like Initialize(void* param);         once per thread, before requests;
//                                              false ends the thread at once
//   void Execute(RequestType r, void* param, void* overlapped);  per request
//   void Terminate(void* param);               once per thread, at its end
//   static void Discard(RequestType r);        optional: a request never run
// Threads stop cooperatively: a running request always completes, nothing is
// killed. Requests still queued when the threads stop are handed back unrun.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sys/Syscalls.h"
#include "platform/win/sync.h"

namespace orvpool {

template <class W, class = void>
struct HasDiscard : std::false_type {};
template <class W>
struct HasDiscard<W, std::void_t<decltype(W::Discard(std::declval<typename W::RequestType>()))>>
    : std::true_type {};

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A thread the system will not start (it is out of threads for the moment)
// is tried this many times in all, this long apart, before the pool goes on
// without it.
constexpr int kStartTries = 3;
constexpr int kStartPauseMs = 20;

// How long a shutdown waits for a thread still running its request once the
// stop is given, before it leaves the thread to finish alone.
constexpr uint32_t kJoinWaitMs = 500;

// What a pool thread and its pool share, kept alive by both: the thread's
// stop flag, its end, and whether the pool has given up waiting for it.
struct ThreadControl {
  orv::Mutex mutex;
  std::condition_variable cv;
  bool ended ORV_GUARDED_BY(mutex) = false;
  bool abandoned ORV_GUARDED_BY(mutex) = false;
  std::atomic<bool> stop{false};
};

// The stop flag of the pool whose thread is calling, if any.
inline const std::atomic<bool>*& CurrentPoolStopping() {
  thread_local const std::atomic<bool>* stopping = nullptr;
  return stopping;
}

// True on a pool thread whose pool is shutting down: a request that works
// through a long list should leave the rest, so that the shutdown's join
// waits for no more than the step in progress.
inline bool StopRequested() {
  const std::atomic<bool>* stopping = CurrentPoolStopping();
  return stopping != nullptr && stopping->load();
}

}  // namespace orvpool

template <class Worker>
class CThreadPool {
 public:
  typedef typename Worker::RequestType RequestType;

  CThreadPool() = default;
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // Discards what is still queued (Worker::Discard) after stopping the threads.
  ~CThreadPool() {
    std::vector<RequestType> left = Shutdown(0);
    if constexpr (orvpool::HasDiscard<Worker>::value) {
      for (RequestType& r : left) Worker::Discard(std::move(r));
    }
  }

  // Starts nThreads threads (at least one) and waits until each has set
  // itself up. A thread the system cannot start (out of threads) is tried
  // again a few times, then left to StartMissing; those that start serve
  // meanwhile. Returns false when the pool is already running or no thread
  // could be started and set up; such a pool refuses every request until
  // StartMissing gets one going.
  bool Initialize(void* workerParam = nullptr, int nThreads = 1) {
    orv::MutexLock lock(m_mutex);
    if (!m_threads.empty()) return false;
    m_accepting = false;
    m_stopping = false;
    m_settingUp = 0;
    m_ready = 0;
    m_param = workerParam;
    m_started = true;
    const int n = nThreads > 0 ? nThreads : 1;
    m_threads.reserve(static_cast<size_t>(n));
    m_unstarted = StartThreads(lock, n);
    if (m_ready > 0) {
      m_accepting = true;
      return true;
    }
    // Every thread has returned already; nothing would ever run a request.
    std::vector<std::thread> threads;
    threads.swap(m_threads);
    m_controls.clear();
    lock.unlock();
    for (std::thread& t : threads) t.join();
    return false;
  }

  // Tries again to start the threads that the system could not start
  // before; a pool that had none accepts requests once one is set up.
  // Returns the number of threads that are set up (0 once shut down).
  int StartMissing() {
    orv::MutexLock lock(m_mutex);
    if (!m_started) return 0;
    if (m_unstarted == 0) return m_ready;
    m_unstarted = StartThreads(lock, m_unstarted);
    if (m_ready > 0 && m_started) m_accepting = true;
    return m_ready;
  }

  // Posts a request. False when the pool does not accept it (not started or
  // shutting down); the request then stays the caller's.
  bool QueueRequest(RequestType request) {
    bool wake = false;
    {
      orv::MutexLock lock(m_mutex);
      if (!m_accepting) return false;
      m_queue.push_back(std::move(request));
      wake = ClaimWake();
    }
    if (wake) m_wake.notify_one();
    return true;
  }

  // Stops accepting, lets the threads work through the queue for up to
  // waitMs (orvpool::kInfinite: until it is empty and nothing runs), then
  // stops and joins them; a request that is running completes first (one
  // that heeds orvpool::StopRequested ends at its next step). Unless the
  // wait is kInfinite, a thread still running its request kJoinWaitMs after
  // the stop is left to finish it alone: it touches the pool no more, and
  // the pool may go. Returns the requests that were never run; the caller
  // disposes of them.
  std::vector<RequestType> Shutdown(uint32_t waitMs) {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<orvpool::ThreadControl>> controls;
    {
      orv::MutexLock lock(m_mutex);
      m_accepting = false;
      m_started = false;  // StartMissing starts nothing more
      if (waitMs != 0) {
        // A request still running may be working through a list of its
        // own (a client's queued events): it counts as work not done.
        auto drained = [this]() ORV_REQUIRES(m_mutex) { return m_queue.empty() && m_running == 0; };
        if (waitMs == orvpool::kInfinite) {
          lock.Wait(m_drained, drained);
        } else {
          lock.WaitFor(m_drained, std::chrono::milliseconds(waitMs), drained);
        }
      }
      m_stopping = true;
      threads.swap(m_threads);
      controls.swap(m_controls);
    }
    for (auto& c : controls) c->stop = true;
    m_wake.notify_all();
    const auto joinBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(orvpool::kJoinWaitMs);
    for (size_t i = 0; i < threads.size(); ++i) {
      std::thread& t = threads[i];
      orvpool::ThreadControl& c = *controls[i];
      orv::MutexLock ended(c.mutex);
      const bool self = t.get_id() == std::this_thread::get_id();
      auto hasEnded = [&]() ORV_REQUIRES(c.mutex) { return c.ended; };
      if (!self && (waitMs == orvpool::kInfinite ? (ended.Wait(c.cv, hasEnded), true)
                                                 : ended.WaitUntil(c.cv, joinBy, hasEnded))) {
        ended.unlock();
        t.join();
        continue;
      }
      // Still in its request (or it is this very thread): it sees this when
      // the request returns and leaves without the pool.
      c.abandoned = true;
      ended.unlock();
      t.detach();
    }
    orv::MutexLock lock(m_mutex);
    std::vector<RequestType> left(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
    m_queue.clear();
    return left;
  }

  size_t ThreadCount() const {
    orv::MutexLock lock(m_mutex);
    return m_threads.size();
  }

 private:
  // Whether the caller is to wake a sleeping thread for what is queued: only
  // when one sleeps and none is on its way already. Requests posted while a
  // woken thread is on its way cost no wake-up of their own: that thread
  // takes one and passes the rest on, and a thread that ends a request
  // takes the next without sleeping. So a burst of quick requests (events
  // left to the thread already running their client's events) no longer
  // wakes a thread for each, only for it to find nothing to do.
  //
  // Nothing queued is left behind while a thread sleeps. Every release of
  // m_mutex keeps: queue not empty and a thread sleeping => the flag is
  // set. A post sets it if it was clear; a thread that takes a request sets
  // it again if more is left (so a long request never holds up the next
  // one while a thread sleeps); a thread goes to sleep only with the queue
  // empty. And once set, the flag is cleared only by a thread coming back
  // from the wait, which then looks at the queue under the lock; one is
  // sure to come: the flag is set only while m_sleeping counts a thread
  // that has not taken the lock back since, and the notify_one given after
  // the lock is let go wakes it, or another still waiting, unless it is
  // awake already and on its way to the lock.
  bool ClaimWake() ORV_REQUIRES(m_mutex) {
    if (m_queue.empty() || m_sleeping == 0 || m_wakeOnItsWay) return false;
    m_wakeOnItsWay = true;
    return true;
  }

  // Starts n threads and waits until each has set itself up; those the
  // system refuses are tried again, kStartTries rounds in all, a pause
  // apart. Returns how many could not be started.
  int StartThreads(orv::MutexLock& lock, int n) ORV_REQUIRES(m_mutex) {
    for (int round = 0; n > 0 && round < orvpool::kStartTries; ++round) {
      if (round > 0) {
        // The pause lets the lock go; a shutdown meanwhile ends the tries.
        lock.WaitFor(m_setUp, std::chrono::milliseconds(orvpool::kStartPauseMs),
                     [this]() ORV_REQUIRES(m_mutex) { return !m_started; });
        if (!m_started) break;
      }
      int refused = 0;
      for (int i = 0; i < n; ++i) {
        auto control = std::make_shared<orvpool::ThreadControl>();
        std::thread thread;
        void* const param = m_param;
        if (orvsys::StartThread(&thread, [this, control, param] { Run(control, param); }) != 0) {
          ++refused;
          continue;
        }
        m_threads.push_back(std::move(thread));
        m_controls.push_back(control);
        ++m_settingUp;
      }
      lock.Wait(m_setUp, [this]() ORV_REQUIRES(m_mutex) { return m_settingUp == 0; });
      n = refused;
    }
    return n;
  }

  // The thread holds its control's lock whenever it touches the pool, so
  // that a shutdown that gives up on it cannot let the pool go under it.
  void Run(std::shared_ptr<orvpool::ThreadControl> control, void* const param) {
    orvpool::CurrentPoolStopping() = &control->stop;
    orv::MutexLock own(control->mutex);
    Worker worker;
    // A thread that cannot set itself up (for the event pool: join the COM
    // apartment) must not run requests that rely on it.
    const bool ready = worker.Initialize(param);
    {
      orv::MutexLock lock(m_mutex);
      if (ready) ++m_ready;
      if (--m_settingUp == 0) m_setUp.notify_all();
    }
    if (!ready) {
      orvpool::CurrentPoolStopping() = nullptr;
      control->ended = true;
      control->cv.notify_all();
      return;
    }
    for (;;) {
      RequestType request;
      bool wake = false;
      {
        orv::MutexLock lock(m_mutex);
        while (!m_stopping && m_queue.empty()) {
          ++m_sleeping;
          lock.Wait(m_wake);
          --m_sleeping;
          // Whoever comes back first counts as the thread that was on its
          // way; a spurious return only makes the next wake-up come sooner.
          m_wakeOnItsWay = false;
        }
        if (m_stopping) break;
        request = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        // Before running what may take long, pass the rest on.
        wake = ClaimWake();
      }
      if (wake) m_wake.notify_one();
      own.unlock();
      worker.Execute(std::move(request), param, nullptr);
      own.lock();
      if (control->abandoned) {
        own.unlock();
        worker.Terminate(param);
        orvpool::CurrentPoolStopping() = nullptr;
        return;
      }
      orv::MutexLock lock(m_mutex);
      if (--m_running == 0 && m_queue.empty()) m_drained.notify_all();
    }
    worker.Terminate(param);
    orvpool::CurrentPoolStopping() = nullptr;
    control->ended = true;
    control->cv.notify_all();
  }

  mutable orv::Mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_drained;
  std::condition_variable m_setUp;
  int m_settingUp ORV_GUARDED_BY(m_mutex) = 0;  // threads started whose set-up has not answered yet
  int m_ready ORV_GUARDED_BY(m_mutex) = 0;      // threads that set themselves up
  std::deque<RequestType> m_queue ORV_GUARDED_BY(m_mutex);
  std::vector<std::thread> m_threads ORV_GUARDED_BY(m_mutex);
  bool m_accepting ORV_GUARDED_BY(m_mutex) = false;
  bool m_stopping ORV_GUARDED_BY(m_mutex) = false;
  int m_running ORV_GUARDED_BY(m_mutex) = 0;  // requests in Execute
  int m_sleeping ORV_GUARDED_BY(m_mutex) = 0;  // threads waiting for a request
  bool m_wakeOnItsWay ORV_GUARDED_BY(m_mutex) = false;  // notified, none back yet
  bool m_started ORV_GUARDED_BY(m_mutex) = false;       // initialised and not shut down
  int m_unstarted ORV_GUARDED_BY(m_mutex) = 0;          // threads the system would not start
  void* m_param ORV_GUARDED_BY(m_mutex) = nullptr;
  // One per thread, in order.
  std::vector<std::shared_ptr<orvpool::ThreadControl>> m_controls ORV_GUARDED_BY(m_mutex);
};

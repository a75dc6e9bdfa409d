// Waiting for what another thread or process brings about: a pool's event,
// a server's log line, a client's connection. The wait is bounded so that a
// fault which never brings it about fails the test instead of hanging it;
// the bound is generous, as the machine may be busy, and costs nothing when
// the condition holds.
#pragma once

#include <chrono>
#include <thread>

namespace orvtest {

// Whether pred holds within limit, asked every few milliseconds.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace orvtest

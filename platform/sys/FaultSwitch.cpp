/*
 * Turns the file named by ORV_FAULT_SWITCH into a set of fault bits: the first call reads it and
 * starts a detached thread that reads it again every 100 ms, storing each result whole in g_on,
 * which FaultOn tests bit by bit.
 */
#include "platform/sys/FaultSwitch.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace orvsys {
namespace {

std::atomic<unsigned> g_on{0};

// A file that is missing or cannot be read yields 0, every fault off; words are split at white
// space, unknown ones are ignored and a repeated one sets the same bit again.
unsigned Read(const std::string& path) {
  std::ifstream in(path);
  unsigned on = 0;
  for (std::string word; in >> word;) {
    if (word == "threads") on |= static_cast<unsigned>(Fault::kThreadStarts);
    if (word == "cache-read") on |= static_cast<unsigned>(Fault::kCacheReads);
    if (word == "cache-write") on |= static_cast<unsigned>(Fault::kCacheWrites);
  }
  return on;
}

}  // namespace

bool StartFaultSwitch() {
  const char* named = std::getenv("ORV_FAULT_SWITCH");
  if (named == nullptr || *named == '\0') return false;
  // Later calls start nothing more, even if the variable names another file by then, but still
  // return true.
  static std::once_flag once;
  const std::string path = named;
  std::call_once(once, [path] {
    g_on = Read(path);
    // Lives as long as the process; it holds nothing that needs an end.
    std::thread([path] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_on = Read(path);
      }
    }).detach();
  });
  return true;
}

bool FaultOn(Fault fault) { return (g_on.load(std::memory_order_relaxed) & static_cast<unsigned>(fault)) != 0; }

}  // namespace orvsys

// The multi-client checker of ORVE: a seeded random walk over the real
// orvsim and ORVE with several automation clients, each a process of its
// own, signed in as several users, checked after every step.
//
// The clients are this program started again with "--client": each reads
// one command a line on its stdin, makes the call on its own object and
// answers one line (the HRESULT and the call's time), so that the walk can
// have calls of several users in flight at once. Its sink keeps the latest
// value each key received by an event.
//
// After every step the walk publishes a new value (through orvsim's control
// object, so the exact value is known) for every key a live client took
// since the last publication and for a few others, and waits until every
// live client's sink shows the latest value of every key it holds; then
// orvsim must hold exactly the union of the keys the live clients hold. A
// stall of the service times the calls of the users that make no remote
// call while one user's call meets the stall. At the end everything is
// released and ORVE's threads and descriptors must come back to where they
// were before the walk.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BraskOrvEnt.h"
#include "OrvSimControl.hh"
#include "OrvSimProcess.h"
#include "platform/com/atlbase.h"
#include "platform/com/com.h"
#include "platform/com/comdef.h"
#include "platform/win/process.h"
#include "tests/server/EventSinkBase.h"
#include "tests/server/OrveProcessSupport.h"
#include "tests/walk/ServiceSteps.h"
#include "tests/walk/StepTable.h"
#include "tests/walk/WalkRunner.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// ORVE's calls to the service time out after this; a stall is longer.
const int kServerTimeoutMs = 1500;
// A client whose handler does not answer within this is dropped as dead; a
// stalled sink stays below it.
const int kEventTimeoutMs = 6000;
// A call of one user may wait this long past one ServerTimeout while
// another user's call meets a stalled service (scheduling on a busy machine).
const int kWaitSlackMs = 700;

#ifdef ORV_WALK_SANITIZED
const int kPace = 3;
#else
const int kPace = 1;
#endif
// How long the live clients may take to show the latest values after a
// step: a few pull cycles; after the service came back, ORVE's rebuild and
// its pauses first.
const auto kStepBound = std::chrono::seconds(20 * kPace);
const auto kRecoveryBound = std::chrono::seconds(120 * kPace);

// The values the walk publishes start here and grow by a quarter, exact
// in single precision, as clients receive them.
const float kWalkValues = 100000.0f;

// The first kWarmUsers have their sessions made in the warm-up; the last
// signs in only while threads cannot start, so that its session's tables
// are set up then.
const std::vector<std::pair<std::string, std::string>> kUsers = {
    {"u1", "p1"}, {"u2", "p2"}, {"u3", "p3"}, {"u4", "p4"}};
const int kWarmUsers = 3;
const char kLateUser[] = "u4";
const int kClients = 5;
// The first kHeldStocks stocks are the ones clients take; the walk's
// values of them (far above any strike) leave no option around the money.
// The next kAtmStocks are only asked for (their ATM, their chain, an
// option of them now and then), so that their price stays the market's own
// and their ATM answers have something to show.
const int kHeldStocks = 6;
const int kAtmStocks = 2;

// ---- words ----------------------------------------------------------------------

std::vector<std::string> Split(const std::string& text, char by = ' ') {
  std::vector<std::string> words;
  std::stringstream in(text);
  for (std::string w; std::getline(in, w, by);)
    if (!w.empty()) words.push_back(w);
  return words;
}

std::string Hex(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(value) & 0xffffffffUL);
  return text;
}

std::string Num(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// ---- kinds ------------------------------------------------------------------------

// The kinds the walk takes: stocks and options, through the cache and
// direct. A stock shows its last price, an option its bid.
struct Kind {
  int kind;
  bool stock;
  // The sink's method for the kind's events; 0 for direct options, whose
  // quotes change rows and send no event: their clients read the rows.
  DISPID event;
  std::vector<int> types;  // what orvsim holds for a key of the kind
  std::vector<int> also;   // what it may hold beside them (a base a direct kind registers)
};

const std::vector<Kind> kKinds = {
    {enStockData, true, 1, {1, 3}, {}},
    {enOptionData, false, 2, {2, 4, 5}, {}},
    {enStockData_Direct, true, 7, {10}, {1}},
    {enOptionData_Direct, false, 0, {11}, {2, 5}},
};

const Kind* KindOf(int kind) {
  for (const Kind& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

// ---- the client process ------------------------------------------------------

// Kinds the walk uses: 0 stocks (their last price), 1 options (their bid).
class ValueSink final : public orvtest::EventSinkBase {
 public:
  STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return S_OK;
    std::vector<std::pair<std::string, float>> rows;
    int kind = -1;
    for (const Kind& k : kKinds)
      if (k.event == id && id != 0) kind = k.kind;
    const Kind* known = KindOf(kind);
    if (known && known->stock) {
      CComQIPtr<IStocksEnt> cursor(params->rgvarg[0].pdispVal);
      VARIANT_BOOL more = cursor ? VARIANT_TRUE : VARIANT_FALSE;
      while (more == VARIANT_TRUE) {
        BSTR s = nullptr;
        float value = 0;
        if (SUCCEEDED(cursor->get_Symbol(&s)) && SUCCEEDED(cursor->get_LastPrice(&value)) && s &&
            SysStringLen(s) != 0)
          rows.emplace_back(orveprocess::Text(s), value);
        SysFreeString(s);
        if (FAILED(cursor->Next(&more))) break;
      }
    } else if (known) {
      CComQIPtr<IOptionsEnt> cursor(params->rgvarg[0].pdispVal);
      VARIANT_BOOL more = cursor ? VARIANT_TRUE : VARIANT_FALSE;
      while (more == VARIANT_TRUE) {
        BSTR s = nullptr;
        float value = 0;
        if (SUCCEEDED(cursor->get_Symbol(&s)) && SUCCEEDED(cursor->get_BidPrice(&value)) && s &&
            SysStringLen(s) != 0)
          rows.emplace_back(orveprocess::Text(s), value);
        SysFreeString(s);
        if (FAILED(cursor->Next(&more))) break;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (const auto& [symbol, value] : rows) {
      Seen& seen = seen_[{kind, symbol}];
      ++seen.count;
      // The walk's values (from kWalkValues on, far above the market's
      // own) only grow between two marks: a smaller one after a larger is
      // an older value delivered late.
      if (value >= kWalkValues) {
        if (value < seen.most && seen.count > seen.markedAt) ++seen.inversions;
        seen.most = std::max(seen.most, value);
      }
      seen.last = value;
    }
    // A stalled sink answers late, but within the event time-out.
    const auto until = stallUntil_;
    lock.unlock();
    if (Clock::now() < until) std::this_thread::sleep_until(until);
    return S_OK;
  }

  void Stall(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    stallUntil_ = Clock::now() + std::chrono::milliseconds(ms);
  }
  // Values from before this point (another market after a restart of the
  // service) do not count in the order.
  void Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : seen_) {
      entry.second.markedAt = entry.second.count;
      entry.second.most = -1e30f;
    }
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [key, seen] : seen_)
      out += "v " + std::to_string(key.first) + " " + key.second + " " + Num(seen.last) + " " +
             std::to_string(seen.count) + " " + std::to_string(seen.inversions) + "\n";
    return out;
  }

 private:
  struct Seen {
    float last = 0;
    float most = -1e30f;
    long count = 0;
    long markedAt = 0;
    long inversions = 0;
  };
  std::mutex mutex_;
  std::map<std::pair<int, std::string>, Seen> seen_;
  Clock::time_point stallUntil_{};
};

_variant_t SymbolArray(const std::vector<std::string>& symbols) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(symbols.size()));
  for (size_t k = 0; k < symbols.size(); ++k) {
    LONG i = static_cast<LONG>(k);
    _bstr_t s(symbols[k].c_str());
    SafeArrayPutElement(array, &i, static_cast<BSTR>(s));
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = array;
  return _variant_t(v, false);
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The client's commands, one a line; each answers "ok HR MS [more]":
//   create | connect USER PASSWORD | sub|unsub KIND SYMBOL
//   subg|unsubg KIND SYMBOL,SYMBOL,... | query KIND SYMBOL
//   probe MS (IsSymbolSubscribed again and again; more: calls and the
//   longest in ms) | stall MS | mark | values (lines "v ...", then "end")
//   | release (and the process ends).
int RunClient() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CComPtr<IZmOrvEnt> object;
  CComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  // On the heap: a late event call must find it alive.
  ValueSink* sink = new ValueSink;
  auto answer = [](HRESULT hr, Clock::time_point start, const std::string& more = "") {
    std::cout << "ok " << Hex(hr) << " " << MsSince(start) << (more.empty() ? "" : " " + more) << std::endl;
  };
  for (std::string line; std::getline(std::cin, line);) {
    const std::vector<std::string> w = Split(line);
    if (w.empty()) continue;
    const std::string& verb = w[0];
    const auto start = Clock::now();
    if (verb == "create") {
      HRESULT hr = CoCreateInstance(CLSID_ZmOrvEnt, nullptr, CLSCTX_LOCAL_SERVER, IID_IZmOrvEnt,
                                    reinterpret_cast<void**>(&object));
      if (SUCCEEDED(hr)) {
        CComQIPtr<IConnectionPointContainer> container(object);
        hr = container ? container->FindConnectionPoint(DIID__IZmOrvEventsEnt, &point) : E_NOINTERFACE;
        if (SUCCEEDED(hr)) hr = point->Advise(sink, &cookie);
      }
      answer(hr, start);
    } else if (!object && verb != "values" && verb != "stall" && verb != "mark") {
      answer(E_POINTER, start);
    } else if (verb == "connect" && w.size() == 3) {
      // Both services, so that futures can be asked for; the futures
      // sign-in's result comes after the time.
      const HRESULT hr = object->Connect(_bstr_t(w[1].c_str()), _bstr_t(w[2].c_str()));
      const HRESULT futures = SUCCEEDED(hr) ? object->FutConnect(_bstr_t(w[1].c_str()), _bstr_t(w[2].c_str())) : hr;
      answer(hr, start, Hex(futures));
    } else if ((verb == "sub" || verb == "unsub") && w.size() == 3) {
      const int kind = std::atoi(w[1].c_str());
      const SymbolTypeEnum type = KindOf(kind) && KindOf(kind)->stock ? enEquity : enOption;
      const DataTypeEnum data = static_cast<DataTypeEnum>(kind);
      const _bstr_t symbol(w[2].c_str());
      answer(verb == "sub" ? object->Subscribe(symbol, type, data) : object->UnSubscribe(symbol, type, data), start);
    } else if ((verb == "subg" || verb == "unsubg") && w.size() == 3) {
      const int kind = std::atoi(w[1].c_str());
      const SymbolTypeEnum type = KindOf(kind) && KindOf(kind)->stock ? enEquity : enOption;
      const DataTypeEnum data = static_cast<DataTypeEnum>(kind);
      const _variant_t symbols = SymbolArray(Split(w[2], ','));
      answer(verb == "subg" ? object->SubscribeGroup(symbols, type, data) : object->UnSubscribeGroup(symbols, type, data),
             start);
    } else if (verb == "query" && w.size() == 3 && (w[1] == "future" || w[1] == "chain" || w[1] == "atm")) {
      // A future answers its last price; a chain its options' symbols and an
      // underlying's ATM its expiries (OLE days), each joined by commas.
      const _bstr_t symbol(w[2].c_str());
      HRESULT hr = S_OK;
      std::string found;
      auto add = [&found](const std::string& item) { found += (found.empty() ? "" : ",") + item; };
      if (w[1] == "future") {
        CComPtr<IFuturesEnt> cursor;
        hr = object->GetFuturesBySymbol(symbol, &cursor);
        BSTR s = nullptr;
        float value = 0;
        if (SUCCEEDED(hr) && cursor && SUCCEEDED(cursor->get_Symbol(&s)) && s && SysStringLen(s) != 0 &&
            SUCCEEDED(cursor->get_LastPrice(&value)))
          add(Num(value));
        SysFreeString(s);
      } else if (w[1] == "chain") {
        CComPtr<IOptionsEnt> cursor;
        hr = object->GetOptionsByStock(symbol, &cursor);
        VARIANT_BOOL more = SUCCEEDED(hr) && cursor ? VARIANT_TRUE : VARIANT_FALSE;
        while (more == VARIANT_TRUE) {
          BSTR s = nullptr;
          if (SUCCEEDED(cursor->get_Symbol(&s)) && s && SysStringLen(s) != 0) add(orveprocess::Text(s));
          SysFreeString(s);
          if (FAILED(cursor->Next(&more))) break;
        }
      } else {
        CComPtr<IIVATMEnt> cursor;
        hr = object->GetATMByStock(symbol, &cursor);
        VARIANT_BOOL more = SUCCEEDED(hr) && cursor ? VARIANT_TRUE : VARIANT_FALSE;
        while (more == VARIANT_TRUE) {
          DATE expiry = 0;
          if (SUCCEEDED(cursor->get_ExpirationDate(&expiry)) && expiry > 0)
            add(std::to_string(static_cast<long>(expiry)));
          if (FAILED(cursor->Next(&more))) break;
        }
      }
      answer(hr, start, found.empty() ? "none" : found);
    } else if (verb == "query" && w.size() == 3) {
      HRESULT hr = S_OK;
      float value = 0;
      bool found = false;
      const _bstr_t symbol(w[2].c_str());
      const int kind = std::atoi(w[1].c_str());
      const bool direct = kind == enStockData_Direct || kind == enOptionData_Direct;
      if (KindOf(kind) && KindOf(kind)->stock) {
        CComPtr<IStocksEnt> cursor;
        hr = direct ? object->GetStockBySymbol_Direct(symbol, &cursor) : object->GetStockBySymbol(symbol, &cursor);
        BSTR s = nullptr;
        if (SUCCEEDED(hr) && cursor && SUCCEEDED(cursor->get_Symbol(&s)) && s && SysStringLen(s) != 0)
          found = SUCCEEDED(cursor->get_LastPrice(&value));
        SysFreeString(s);
      } else {
        CComPtr<IOptionsEnt> cursor;
        hr = direct ? object->GetOptionBySymbol_Direct(symbol, &cursor) : object->GetOptionBySymbol(symbol, &cursor);
        BSTR s = nullptr;
        if (SUCCEEDED(hr) && cursor && SUCCEEDED(cursor->get_Symbol(&s)) && s && SysStringLen(s) != 0)
          found = SUCCEEDED(cursor->get_BidPrice(&value));
        SysFreeString(s);
      }
      answer(hr, start, found ? Num(value) : "none");
    } else if (verb == "probe" && w.size() == 2) {
      const auto until = start + std::chrono::milliseconds(std::atoi(w[1].c_str()));
      long calls = 0;
      long long longest = 0;
      HRESULT worst = S_OK;
      const _bstr_t symbol("PROBE");
      while (Clock::now() < until) {
        const auto at = Clock::now();
        VARIANT_BOOL subscribed = VARIANT_FALSE;
        const HRESULT hr = object->IsSymbolSubscribed(symbol, enEquity, enStockData, &subscribed);
        if (FAILED(hr)) worst = hr;
        longest = std::max(longest, MsSince(at));
        ++calls;
        std::this_thread::sleep_for(20ms);
      }
      answer(worst, start, std::to_string(calls) + " " + std::to_string(longest));
    } else if (verb == "stall" && w.size() == 2) {
      sink->Stall(std::atoi(w[1].c_str()));
      answer(S_OK, start);
    } else if (verb == "mark") {
      sink->Mark();
      answer(S_OK, start);
    } else if (verb == "values") {
      std::cout << sink->Dump() << "end" << std::endl;
    } else if (verb == "release") {
      if (point) point->Unadvise(cookie);
      point.Release();
      object.Release();
      answer(S_OK, start);
      break;
    } else {
      answer(E_INVALIDARG, start);
    }
  }
  if (point) point->Unadvise(cookie);
  point.Release();
  object.Release();
  // The sink is left to the exit: an event call on its way may still come.
  CoUninitialize();
  std::cout.flush();
  std::_Exit(0);
}

struct Process {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;

  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return in >= 0 && ::write(in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // One line within the limit; nothing when the time ran out or the
  // process ended.
  std::optional<std::string> Line(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
      const size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || out < 0) return std::nullopt;
      pollfd p = {out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending.append(buffer, static_cast<size_t>(n));
    }
  }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    Reap();
  }
  void Reap() {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    in = out = -1;
    pending.clear();
  }
};

Process StartClient() {
  Process p;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return p;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return p;
  }
  char program[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {program, "--client"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // Through /proc: a build that replaced the program during a walk (a
  // long hunt beside the work) must not leave the walk without clients.
  if (n <= 0 || ::posix_spawn(&p.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

// ---- processes and /proc --------------------------------------------------------

using orvsim::FreePort;

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Usage {
  long threads = -1;
  long fds = -1;
  long rssKb = -1;
  std::map<std::string, int> threadNames;
  std::map<std::string, int> fdTargets;
};

// "name x count, ..." of what `now` has more of than `then`.
std::string More(const std::map<std::string, int>& now, const std::map<std::string, int>& then) {
  std::string out;
  for (const auto& [name, n] : now) {
    const auto it = then.find(name);
    const int before = it == then.end() ? 0 : it->second;
    if (n > before) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n - before);
  }
  return out.empty() ? "none" : out;
}

// What a socket of a process is, by its inode: "tcp to PORT" (the remote
// port), "tcp listening" or "unix PATH".
std::map<std::string, std::string> SocketsOf(const std::string& base) {
  std::map<std::string, std::string> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream in(orveprocess::ReadFile(base + table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const std::vector<std::string> w = Split(line);
      if (w.size() < 10) continue;
      const std::string remote = w[2].substr(w[2].find(':') + 1);
      const long port = std::strtol(remote.c_str(), nullptr, 16);
      out[w[9]] = w[3] == "0A" ? "tcp listening" : "tcp to " + std::to_string(port);
    }
  }
  std::istringstream in(orveprocess::ReadFile(base + "/net/unix"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::vector<std::string> w = Split(line);
    if (w.size() >= 7) out[w[6]] = "unix " + (w.size() >= 8 ? w[7].substr(w[7].rfind('/') + 1) : std::string("(unnamed)"));
  }
  return out;
}

Usage UsageOf(pid_t pid) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::map<std::string, std::string> sockets = SocketsOf(base);
  std::istringstream status(orveprocess::ReadFile(base + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  long fds = 0;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++fds;
    std::error_code linkError;
    std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    // "socket:[123]" and the like: the kind is what counts.
    const size_t bracket = target.find(":[");
    if (target.rfind("socket:[", 0) == 0) {
      const auto it = sockets.find(target.substr(8, target.size() - 9));
      target = it == sockets.end() ? "socket" : it->second;
    } else if (bracket != std::string::npos) {
      target.erase(bracket);
    }
    ++u.fdTargets[target];
  }
  if (!ec) u.fds = fds;
  for (auto it = std::filesystem::directory_iterator(base + "/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = orveprocess::ReadFile(it->path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++u.threadNames[name];
  }
  return u;
}

// The threads of ORVE as one reading of their stacks shows them, and the
// pool threads among them: the call threads of its object transport, which
// grow to the most calls that were in at once and stay, idle, for the next
// calls (a high-water mark, not a leak), and the ORB's workers of
// asynchronous calls (the pulls), which grow with the pulls of several
// users in flight at once and end only after minutes idle; a worker counts
// whether it is idle or in the middle of a pull of a session that stays.
// Both counts come from the one reading, as the ORB may start a worker
// between two readings. Told apart by their stacks; -1 when gdb cannot read
// them.
struct ThreadCount {
  long all = -1;
  long pool = -1;
};

ThreadCount PoolThreads(pid_t pid, const std::string& path) {
  const std::string command = "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' > '" + path +
                              "' 2>&1 < /dev/null";
  if (std::system(command.c_str()) != 0) return {};
  const std::string text = orveprocess::ReadFile(path);
  if (text.find("\nThread ") == std::string::npos) return {};
  ThreadCount n{0, 0};
  for (size_t at = text.find("\nThread "); at != std::string::npos;) {
    const size_t next = text.find("\nThread ", at + 1);
    const std::string stack = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    ++n.all;
    if (stack.find("orvrpc::CallPool::Run") != std::string::npos ||
        stack.find("omniAsyncWorker::") != std::string::npos)
      ++n.pool;
    at = next;
  }
  return n;
}

using orvwalk::Live;

// ---- the walk --------------------------------------------------------------------

using Key = std::pair<int, std::string>;  // kind, symbol

using orvwalk::DateOfDay;

// The OLE day of YYYY-MM-DD (as the automation dates count them).
long OleDay(const std::string& date) {
  std::tm civil{};
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d", &civil.tm_year, &civil.tm_mon, &civil.tm_mday) != 3) return -1;
  civil.tm_year -= 1900;
  civil.tm_mon -= 1;
  civil.tm_hour = 12;
  return static_cast<long>(timegm(&civil) / 86400) + 25569;
}

std::string Name(const Key& k) {
  const Kind* kind = KindOf(k.first);
  return "kind " + std::to_string(k.first) + (kind && kind->stock ? " stock " : " option ") + k.second;
}

// The name of the value a key shows, as orvsim publishes it: a stock and
// its direct kind show the same value.
std::string ValueName(const Key& k) {
  const Kind* kind = KindOf(k.first);
  return kind && kind->stock ? "stock " + k.second + " last" : "option " + k.second + " bid";
}

struct Client {
  Process process;
  bool created = false;
  std::string user;  // signed in as; empty when not
  // False once a later sign-in failed: the object answers "No connection"
  // until one succeeds, while the keys it took stay where they are.
  bool connected = true;
  std::set<Key> held;
  // Keys whose last call failed: ORVE may hold them or not.
  std::set<Key> unsure;
  // Keys taken before a later sign-in: they may stay in the session they
  // were taken in until the client lets go, whatever it takes or lets go
  // of since in its new one.
  std::set<Key> former;
  bool futures = false;  // signed in to the futures service too
  // Rows of instruments the market no longer lists that this client's
  // events had carried once ORVE had dropped them: none may come after.
  std::map<Key, long> goneSeen;
};

class OrveWalk : public orvwalk::Walk {
 public:
  bool IsSetting(const std::string& line) const override { return line.rfind("start-date ", 0) == 0; }
  std::vector<std::string> Settings(const std::vector<std::string>& given, orvwalk::Rng*) override;
  void Start(const std::string& root) override;
  std::string Next(orvwalk::Rng& rng) override;
  std::string Apply(const std::string& step) override;
  std::string Quiesce() override;
  void Stop() override;

 private:
  // Steps.
  std::string Create(int c);
  std::string Connect(int c, const std::string& user, bool right);
  std::string Subscribe(int c, bool on, int kind, const std::vector<std::string>& symbols, bool group);
  std::string Query(int c, int kind, const std::string& symbol);
  std::string Release(int c);
  void KillClient(int c);
  std::string StallService(int ms, int c, const std::string& action, const std::vector<std::string>& args,
                           int boundMs);
  std::string RestartService();
  void Limit(bool on);
  std::string LocalFault(const std::string& fault, int ms, const std::vector<std::string>& action);
  std::string ActDuringFault(const std::vector<std::string>& action);
  std::string MoveDate(int days);
  std::string StopTrading(const std::string& symbol);
  std::string Tick(int ticks);
  std::string QueryMarket(int c, const std::string& what, const std::string& symbol);
  std::string QueryAtm(int c, const std::string& stock, std::chrono::milliseconds bound);
  std::string JudgeAtm(int c, const std::string& stock, const std::string& answer, bool underFault, bool* final);
  std::map<long, int> AtmExpiries(const std::string& stock, float last) const;
  std::optional<float> PriceAtService(const std::string& stock);
  std::string AtmStock(orvwalk::Rng& rng);
  std::vector<std::string> AtmOnlyStocks() const;
  std::vector<std::string> NearTheMoney();
  void NoteSession(const std::string& user);

  // Making up steps: the table of every step, and the client it is for.
  const orvwalk::StepTable& Steps();
  std::unique_ptr<orvwalk::StepTable> steps_;
  int who_ = 0;
  std::string MakeKeys(orvwalk::Rng& rng, int* kind, bool group);
  int PickClient(orvwalk::Rng& rng, bool connected);

  // Calls and checks.
  std::optional<std::string> Call(int c, const std::string& command, std::chrono::milliseconds limit = 60s);
  static HRESULT ResultOf(const std::string& answer);
  static long long TimeOf(const std::string& answer);
  void Publish(bool all, const std::set<Key>& fresh);
  std::string ValuesFailing(bool final);
  std::string HeldFailing();
  std::string Check(std::chrono::milliseconds bound);
  std::set<Key> WantedKeys(bool withUnsure);
  std::optional<std::map<Key, long>> EventsOf(int c);
  std::string GoneFailing();
  std::string SessionsBackFailing();
  bool AsUnknown(const std::string& what, const std::string& answer) const;

  // The market.
  void Relist();
  void RereadValues();
  bool Gone(const std::string& symbol) const { return gone_.count(symbol) && !stopped_.count(symbol); }
  // Gone, stopped, or never listed on this walk's market (a key made up
  // after a move that a shrunk sequence no longer makes).
  bool Unserved(const std::string& symbol) const { return !listed_.count(symbol); }
  OrvSim::Control_ptr Control();
  pid_t OrvePid();

  std::string root_, runtime_, port_;
  std::unique_ptr<orvwalk::Service> sim_;
  orvwalk::LocalFaults faults_;
  CORBA::ORB_var orb_;
  std::vector<std::string> stocks_, options_;
  // What orvsim lists now; what it listed earlier in the walk and no longer
  // does; what stopped trading since ORVE's sessions last started on the
  // service again (ORVE cannot know of it before). Options by their
  // underlying and expiry (an OLE day), futures and what the walk's
  // market moves listed anew.
  std::set<std::string> listed_, gone_, stopped_;
  std::map<std::string, std::pair<std::string, long>> optionOf_;
  // An option's strike and whether it is a call, from its symbol (the
  // underlying, the year, the month's letter, A to L for calls and M to X
  // for puts, and the strike).
  std::map<std::string, std::pair<float, bool>> strikeOf_;
  std::vector<std::string> futures_, fresh_;
  std::set<std::string> futureSymbols_;  // every future listed in the walk
  std::string startDate_;  // the service's model date at the start
  int movedDays_ = 0;
  // What a query answers for a name the market never listed, by its kind.
  std::map<std::string, HRESULT> unknown_;
  // Once ORVE's sessions have dropped what the market no longer lists.
  bool goneSettled_ = true;

  Client clients_[kClients];
  // Holds an object from start to end, so that ORVE stays between the
  // clients and its use can be compared with where it started.
  Process anchor_;
  Usage baseline_;
  Usage sessionCost_{0, 0, 0, {}, {}};  // what one user's session costs, at most
  bool lateSignedIn_ = false;  // the late user's session is made
  ThreadCount baselineThreads_;  // by the stacks at the start
  std::map<std::string, double> latest_;  // the last value published, by its name
  std::set<Key> published_;       // keys held when values were last published
  double nextValue_ = kWalkValues;
  bool limited_ = false;
  bool recovering_ = false;
  // ATM queries made while a fault or a stall was on: once it is over,
  // later queries of the same client must get the whole answer.
  std::vector<std::pair<int, std::string>> atmAfter_;
};

OrvSim::Control_ptr OrveWalk::Control() { return sim_->Control(); }

pid_t OrveWalk::OrvePid() {
  const std::vector<pid_t> pids = orveprocess::OrvePids(runtime_);
  return pids.size() == 1 ? pids[0] : -1;
}

// The market a walk runs on is the one of its model date: a seed runs on
// today's unless a date is given, and a kept sequence carries the date it
// was taken on, so that its symbols are listed whatever the day.
//
//   start-date YYYY-MM-DD    the service's model date (default: today)
std::vector<std::string> OrveWalk::Settings(const std::vector<std::string>& given, orvwalk::Rng*) {
  startDate_ = orvwalk::Today();
  for (const std::string& line : given) {
    const std::vector<std::string> w = Split(line);
    if (w.size() != 2 || w[0] != "start-date" || OleDay(w[1]) < 0 || DateOfDay(OleDay(w[1]) - 25569) != w[1])
      throw std::runtime_error("no such setting: '" + line + "'");
    startDate_ = w[1];
  }
  return {"start-date " + startDate_};
}

void OrveWalk::Start(const std::string& root) {
  root_ = root;
  runtime_ = root + "/run";
  std::filesystem::create_directories(root + "/home/Application Data/Orv");
  if (::mkdir(runtime_.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + runtime_);
  ::setenv("ORV_REGISTRY", (root + "/registry.reg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("USERPROFILE", (root + "/home").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  faults_.Name(root + "/faults");
  orvwin::RaiseDescriptorLimit();

  port_ = FreePort();
  // A restart of the service after the market moved starts on the moved day.
  std::vector<std::string> args = {"--rate", "0", "--stocks", std::to_string(kHeldStocks + kAtmStocks),
                                   "--options-per-stock", "400", "--future-roots", "1", "--log-level", "warn",
                                   "--port", port_, "--start-date", startDate_};
  for (const auto& [user, password] : kUsers) args.insert(args.end(), {"--user", user + ":" + password});
  int argc = 0;
  const char* options[][2] = {{"giopMaxMsgSize", "268435456"}, {nullptr, nullptr}};
  orb_ = CORBA::ORB_init(argc, nullptr, "", options);
  sim_ = std::make_unique<orvwalk::Service>(root, args);
  const std::string started = sim_->Start(orb_.in());
  if (!started.empty()) throw std::runtime_error(started);
  Relist();
  fresh_.clear();
  if (stocks_.empty() || options_.size() < 100) throw std::runtime_error("orvsim lists too few instruments");

  if (orveprocess::RunOrve("-RegServer") != 0) throw std::runtime_error("ORVE -RegServer failed");
  {
    std::ofstream reg(root + "/registry.reg", std::ios::app);
    const char* level = std::getenv("ORV_WALK_ORVE_LOG_LEVEL");
    reg << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brask\\Orv]\n"
        << "\"ConnString\"=\"iiop:127.0.0.1:" << port_ << "\"\n"
        << "\"FutConnString\"=\"iiop:127.0.0.1:" << port_ << "\"\n"
        << "\"LogLevel\"=dword:0000000" << (level && *level >= '0' && *level <= '2' ? *level : '0') << "\n"
        << "\"ServerTimeout\"=dword:" << Hex(kServerTimeoutMs) << "\n"
        << "\"EventTimeout\"=dword:" << Hex(kEventTimeoutMs) << "\n"
        << "\"PullTimeout\"=dword:000001f4\n"
        << "\"UseCompression\"=dword:00000000\n";
  }

  anchor_ = StartClient();
  anchor_.Send("create");
  const std::optional<std::string> created = anchor_.Line(60s);
  if (!created || ResultOf(*created) != S_OK) throw std::runtime_error("the anchor client cannot create ORVE's object");
  // A sign-in, a subscription and a release of every user first: a user's
  // data holder, with its tables, pools and pull threads, stays until the
  // program ends, and what ORVE starts once (the ORB's connections) is then
  // part of where it started too.
  const pid_t first = OrvePid();
  const Usage bare = first > 0 ? UsageOf(first) : Usage{};
  for (int c = 0; c < kWarmUsers; ++c) {
    const std::string failed = Create(c);
    if (!failed.empty()) throw std::runtime_error(failed);
    if (!Connect(c, kUsers[static_cast<size_t>(c)].first, true).empty() ||
        !Subscribe(c, true, 0, {stocks_[static_cast<size_t>(c)]}, false).empty())
      throw std::runtime_error("the warm-up client cannot sign in as " + kUsers[static_cast<size_t>(c)].first);
  }
  {
    const std::string checked = Check(kStepBound);
    if (!checked.empty()) throw std::runtime_error("warm-up: " + checked);
  }
  // What ORVE answers for a name the market never listed: what it must
  // answer for one the market no longer lists.
  for (const char* what : {"0", "1", "5", "6", "future", "atm"}) {
    const std::optional<std::string> answer = Call(0, std::string("query ") + what + " NOSUCH");
    if (!answer || Split(*answer).size() != 4 || Split(*answer)[3] != "none")
      throw std::runtime_error(std::string("warm-up: a query of kind ") + what + " for an unknown name answered " +
                               (answer ? *answer : "nothing"));
    unknown_[what] = ResultOf(*answer);
  }
  for (int c = 0; c < kWarmUsers; ++c) Release(c);
  const pid_t orve = OrvePid();
  if (orve <= 0) throw std::runtime_error("no ORVE after the warm-up");
  // Settled: the same figures over two seconds.
  Usage last = UsageOf(orve);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(500ms);
    const Usage now = UsageOf(orve);
    if (now.threads == last.threads && now.fds == last.fds && i >= 4) break;
    last = now;
  }
  baseline_ = UsageOf(orve);
  baselineThreads_ = PoolThreads(orve, root_ + "/stacks-start.txt");
  // What one user's session costs, at most: a third of what the warm-up's
  // three left (what ORVE starts once for the first included).
  if (first == orve && bare.threads > 0) {
    sessionCost_.threads = (baseline_.threads - bare.threads + kWarmUsers - 1) / kWarmUsers;
    sessionCost_.fds = (baseline_.fds - bare.fds + kWarmUsers - 1) / kWarmUsers;
  }
  std::cerr << "walk: ORVE " << orve << " starts with " << baseline_.threads << " threads, " << baseline_.fds
            << " descriptors, " << baseline_.rssKb << " kB resident; the service is at port " << port_ << std::endl;
}

void OrveWalk::Stop() {
  for (Client& c : clients_) c.process.Kill();
  anchor_.Kill();
  for (pid_t pid : orveprocess::OrvePids(runtime_)) ::kill(pid, SIGKILL);
  faults_.Off();
  if (sim_) sim_->Stop();
  if (!CORBA::is_nil(orb_)) orb_->destroy();
}

// ---- calls -----------------------------------------------------------------------

std::optional<std::string> OrveWalk::Call(int c, const std::string& command, std::chrono::milliseconds limit) {
  Process& p = clients_[c].process;
  if (!p.Send(command)) return std::nullopt;
  return p.Line(limit);
}

HRESULT OrveWalk::ResultOf(const std::string& answer) {
  const std::vector<std::string> w = Split(answer);
  if (w.size() < 3 || w[0] != "ok") return E_UNEXPECTED;
  return static_cast<HRESULT>(std::strtoul(w[1].c_str(), nullptr, 16));
}

long long OrveWalk::TimeOf(const std::string& answer) {
  const std::vector<std::string> w = Split(answer);
  return w.size() >= 3 ? std::atoll(w[2].c_str()) : -1;
}

// ---- steps -----------------------------------------------------------------------

std::string OrveWalk::Create(int c) {
  Client& client = clients_[c];
  if (client.created) return "";
  if (client.process.pid <= 0) client.process = StartClient();
  if (client.process.pid <= 0) return "create: c" + std::to_string(c) + "'s process could not be started";
  const std::optional<std::string> answer = Call(c, "create");
  if (!answer) return "create: c" + std::to_string(c) + " got no answer";
  if (ResultOf(*answer) != S_OK) return "create: c" + std::to_string(c) + " failed: " + *answer;
  client.created = true;
  return "";
}

std::string OrveWalk::Connect(int c, const std::string& user, bool right) {
  Client& client = clients_[c];
  if (!client.created) return "";
  std::string password = "wrong";
  for (const auto& [name, pass] : kUsers)
    if (name == user && right) password = pass;
  const std::optional<std::string> answer = Call(c, "connect " + user + " " + password);
  if (!answer) return "connect: c" + std::to_string(c) + " got no answer";
  const HRESULT hr = ResultOf(*answer);
  // Even a sign-in that fails may have set the session up.
  if (right) NoteSession(user);
  if (!client.user.empty()) {
    // Signed in again, as another user or with a wrong password: which
    // session its keys are in now is ORVE's own choice, but its release
    // must give them back wherever they are.
    client.former.insert(client.held.begin(), client.held.end());
    client.former.insert(client.unsure.begin(), client.unsure.end());
    client.held.clear();
    if (SUCCEEDED(hr)) client.user = user;
    client.connected = SUCCEEDED(hr);
    client.futures = client.connected && Split(*answer).size() == 4 && Split(*answer)[3] == Hex(S_OK);
    return "";
  }
  if (!right) {
    if (SUCCEEDED(hr)) return "connect: c" + std::to_string(c) + " signed in as " + user + " with a wrong password";
    return "";
  }
  if (FAILED(hr)) {
    // Refused while the service is away is no fault of ORVE's.
    if (recovering_) return "";
    return "connect: c" + std::to_string(c) + " cannot sign in as " + user + ": " + *answer;
  }
  client.user = user;
  client.connected = true;
  client.futures = Split(*answer).size() == 4 && Split(*answer)[3] == Hex(S_OK);
  return "";
}

// A session made in the walk stays, as those of the warm-up do: what it
// costs is allowed on top of where ORVE started.
void OrveWalk::NoteSession(const std::string& user) {
  if (user != kLateUser || lateSignedIn_) return;
  lateSignedIn_ = true;
  baseline_.threads += sessionCost_.threads;
  baseline_.fds += sessionCost_.fds;
  if (baselineThreads_.all >= 0) baselineThreads_.all += sessionCost_.threads;
}

std::string OrveWalk::Subscribe(int c, bool on, int kind, const std::vector<std::string>& symbols, bool group) {
  Client& client = clients_[c];
  if (!client.created) return "";
  std::string list;
  for (const std::string& s : symbols) list += (list.empty() ? "" : ",") + s;
  const std::string verb = std::string(on ? "sub" : "unsub") + (group ? "g" : "");
  const std::optional<std::string> answer = Call(c, verb + " " + std::to_string(kind) + " " + list);
  if (!answer) return "call: c" + std::to_string(c) + " got no answer to " + verb;
  const HRESULT hr = ResultOf(*answer);
  for (const std::string& s : symbols) {
    const Key key{kind, s};
    if (client.user.empty() || !client.connected) {
      // Not signed in: refused, and nothing is held.
      if (SUCCEEDED(hr)) return "call: c" + std::to_string(c) + "'s " + verb + " answered " + *answer + " unsigned";
      continue;
    }
    client.unsure.erase(key);
    if (SUCCEEDED(hr) && !(group && on && limited_)) {
      if (on)
        client.held.insert(key);
      else
        client.held.erase(key);
    } else {
      client.held.erase(key);
      client.unsure.insert(key);
    }
  }
  return "";
}

std::string OrveWalk::Query(int c, int kind, const std::string& symbol) {
  Client& client = clients_[c];
  if (client.user.empty() || !client.connected) return "";
  const auto it = latest_.find(ValueName({kind, symbol}));
  // What a query answers for a key of a known value is that value, once
  // the pull that carried it is in (a few pull cycles).
  std::string answer;
  const bool right = WaitUntil(
      [&] {
        const std::optional<std::string> a = Call(c, "query " + std::to_string(kind) + " " + symbol);
        answer = a ? *a : "no answer";
        if (!a) return true;
        const std::vector<std::string> w = Split(answer);
        // A gone instrument is answered as a name never listed; a new one
        // has a value.
        if (Gone(symbol)) return AsUnknown(std::to_string(kind), answer);
        if (it == latest_.end())
          return std::find(fresh_.begin(), fresh_.end(), symbol) == fresh_.end() || (w.size() == 4 && w[3] != "none");
        return w.size() == 4 && w[3] == Num(static_cast<float>(it->second));
      },
      std::chrono::milliseconds(kStepBound));
  if (answer == "no answer") return "call: c" + std::to_string(c) + " got no answer to a query";
  if (!right && Gone(symbol))
    return "gone: c" + std::to_string(c) + " asked for " + Name({kind, symbol}) +
           ", which the market no longer lists, and got " + answer + " where a name never listed gets " +
           Hex(unknown_[std::to_string(kind)]) + " none";
  if (!right && it == latest_.end())
    return "query: c" + std::to_string(c) + " asked for " + Name({kind, symbol}) + ", listed anew, and got " + answer;
  if (!right) return "query: c" + std::to_string(c) + " asked for " + Name({kind, symbol}) + " and got " + answer +
                     " where its latest value is " + Num(it->second);
  return "";
}

std::string OrveWalk::Release(int c) {
  Client& client = clients_[c];
  if (client.process.pid <= 0) return "";
  const std::optional<std::string> answer = Call(c, "release");
  client.process.Reap();
  client = Client{};
  if (!answer) return "release: c" + std::to_string(c) + " got no answer";
  return "";
}

void OrveWalk::KillClient(int c) {
  Client& client = clients_[c];
  client.process.Kill();
  client = Client{};
}

// The service stops past ServerTimeout while client c makes a call that
// needs it; meanwhile the clients of the other users ask what needs no
// remote call, and each such call must answer within one ServerTimeout.
std::string OrveWalk::StallService(int ms, int c, const std::string& action, const std::vector<std::string>& args,
                                   int boundMs) {
  if (limited_) Limit(false);
  recovering_ = true;
  sim_->Pause();
  const auto stopped = Clock::now();
  Client& caller = clients_[c];
  const bool calling = caller.created && !caller.user.empty();
  std::string sent;
  if (calling) {
    if (action == "release")
      sent = "release";
    else if (action == "sub" && args.size() == 2)
      sent = "sub " + args[0] + " " + args[1];
    else if (action == "query" && args.size() == 2)
      sent = "query " + args[0] + " " + args[1];
    if (!sent.empty()) caller.process.Send(sent);
  }
  std::this_thread::sleep_for(100ms);
  std::vector<int> probing;
  const int probeMs = std::max(500, ms - 300);
  for (int i = 0; i < kClients; ++i) {
    Client& other = clients_[i];
    if (i == c || other.user.empty() || (calling && other.user == caller.user)) continue;
    if (other.process.Send("probe " + std::to_string(probeMs))) probing.push_back(i);
  }
  std::string failure;
  for (int i : probing) {
    const std::optional<std::string> answer = clients_[i].process.Line(std::chrono::milliseconds(probeMs) + 60s);
    if (!answer) {
      failure = "wait: c" + std::to_string(i) + " (" + clients_[i].user + ") got no answer to its calls while " +
                "the service was stopped";
      break;
    }
    const std::vector<std::string> w = Split(*answer);
    const long long longest = w.size() >= 5 ? std::atoll(w[4].c_str()) : -1;
    std::cerr << "walk: c" << i << " (" << clients_[i].user << ") made " << (w.size() >= 4 ? w[3] : "?")
              << " calls, the longest " << longest << " ms" << std::endl;
    if (longest > boundMs && failure.empty())
      failure = "wait: c" + std::to_string(i) + " (" + clients_[i].user + ")'s IsSymbolSubscribed waited " +
                std::to_string(longest) + " ms while " + (calling ? "c" + std::to_string(c) + " (" + caller.user +
                ")'s " + action : std::string("the pulls")) + " met the stopped service";
  }
  const auto left = std::chrono::milliseconds(ms) - (Clock::now() - stopped);
  if (left.count() > 0) std::this_thread::sleep_for(left);
  sim_->Resume();
  if (!sent.empty()) {
    const std::optional<std::string> answer = caller.process.Line(120s);
    std::cerr << "walk: c" << c << "'s " << action << " against the stopped service took "
              << (answer ? std::to_string(TimeOf(*answer)) + " ms" : "ever") << std::endl;
    if (!answer && failure.empty()) failure = "call: c" + std::to_string(c) + "'s " + action + " never answered";
    if (answer && action == "release") {
      caller.process.Reap();
      caller = Client{};
    } else if (answer && action == "query" && args.size() == 2 && args[0] == "atm") {
      atmAfter_.emplace_back(c, args[1]);
    } else if (answer && action == "sub") {
      // Failed or not, whether ORVE keeps the key for its rebuild is its
      // own choice; a success must be served.
      const Key key{std::atoi(args[0].c_str()), args[1]};
      caller.unsure.erase(key);
      if (SUCCEEDED(ResultOf(*answer)))
        caller.held.insert(key);
      else if (!caller.held.count(key))
        caller.unsure.insert(key);
    }
  }
  return failure;
}

std::string OrveWalk::RestartService() {
  if (limited_) Limit(false);
  recovering_ = true;
  latest_.clear();
  published_.clear();
  const std::string failed = sim_->Restart();
  if (!failed.empty()) return failed;
  // The same day's market again: what stopped trading is listed again.
  stopped_.clear();
  Relist();
  goneSettled_ = false;
  // The new market starts from its own values: the order counts anew.
  for (int c = 0; c < kClients; ++c)
    if (clients_[c].created) Call(c, "mark", 10s);
  return "";
}

// A local fault of ORVE's for a while (the disk full: no write of a cache
// finds room; the cache's reads or writes failing; no thread able to start)
// while a round of values goes out and a client may act (cN kind keys, or
// cN connect user). Once it is gone every value goes out again until the
// clients show it, and ORVE must be the process it was.
std::string OrveWalk::LocalFault(const std::string& fault, int ms, const std::vector<std::string>& action) {
  const pid_t orve = OrvePid();
  if (fault == "disk-full" && orve <= 0) return "";
  if (!faults_.On(fault, {orve})) return "";
  Publish(true, {});
  // A sign-in that fails while the fault is on fails cleanly: no fault.
  recovering_ = true;
  const std::string failure = ActDuringFault(action);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  faults_.Off();
  if (orve > 0 && OrvePid() != orve) return "ORVE ended while " + fault + " was on";
  // What ORVE made of it, for the reader of a run.
  std::cerr << "walk: " << fault << " for " << ms << " ms; "
            << orvwalk::LocalFaults::Said(root_ + "/home/Application Data/Orv/ORVE.log", fault)
            << " lines of it logged so far" << std::endl;
  recovering_ = true;
  published_.clear();
  return failure;
}

// What a client does while a fault is on: "cN kind keys" takes the keys,
// "cN connect user" signs in (a new session sets its tables up meanwhile),
// "cN atm stock" asks an ATM (its chain fetched into the failing cache).
std::string OrveWalk::ActDuringFault(const std::vector<std::string>& action) {
  if (action.size() < 2 || action[0].size() != 2 || action[0][0] != 'c') return "";
  const int c = action[0][1] - '0';
  if (c < 0 || c >= kClients || !clients_[c].created) return "";
  if (action[1] == "connect") return Connect(c, action[2], true);
  if (action.size() != 3 || clients_[c].user.empty()) return "";
  if (action[1] == "atm") {
    // Its answer now may lack what the fault kept from the cache; the
    // queries after the fault must get the whole of it.
    if (!clients_[c].connected) return "";
    const std::optional<std::string> answer = Call(c, "query atm " + action[2]);
    if (!answer) return "call: c" + std::to_string(c) + " got no answer to a query of atm " + action[2];
    atmAfter_.emplace_back(c, action[2]);
    bool final = false;
    return JudgeAtm(c, action[2], *answer, true, &final);
  }
  const std::vector<std::string> keys = Split(action[2], ',');
  return Subscribe(c, true, std::atoi(action[1].c_str()), keys, keys.size() > 1);
}

// ---- the market moving ------------------------------------------------------------

// What orvsim lists now. An instrument listed earlier in the walk and no
// longer is gone; one that comes back (a stopped one, after the service
// restarts on the same day) may or may not be held by ORVE again, so the
// clients' keys of it go either way.
void OrveWalk::Relist() {
  const std::set<std::string> before = listed_;
  std::set<std::string> listed;
  std::vector<std::string> stocks, options, futures;
  std::istringstream list(CORBA::String_var(Control()->ListInstruments()).in());
  for (std::string line; std::getline(list, line);) {
    const std::vector<std::string> w = Split(line);
    if (w.size() >= 2 && w[0] == "stock") stocks.push_back(w[1]);
    if (w.size() == 4 && w[0] == "option") {
      options.push_back(w[1]);
      optionOf_[w[1]] = {w[2], OleDay(w[3])};
      const std::string rest = w[1].rfind(w[2], 0) == 0 ? w[1].substr(w[2].size()) : "";
      if (rest.size() > 3 && rest[2] >= 'A' && rest[2] <= 'X')
        strikeOf_[w[1]] = {std::strtof(rest.c_str() + 3, nullptr), rest[2] <= 'L'};
    }
    if (w.size() == 3 && w[0] == "future") {
      futures.push_back(w[1]);
      futureSymbols_.insert(w[1]);
    }
    if (w.size() >= 2 && (w[0] == "stock" || w[0] == "option" || w[0] == "future")) listed.insert(w[1]);
  }
  if (stocks_.empty()) stocks_ = stocks;
  options_ = options;
  futures_ = futures;
  for (const std::string& symbol : before)
    if (!listed.count(symbol)) gone_.insert(symbol);
  for (const std::string& symbol : listed) {
    if (!before.empty() && !before.count(symbol) && !gone_.count(symbol)) fresh_.push_back(symbol);
    if (!gone_.erase(symbol)) continue;
    for (Client& client : clients_)
      for (auto it = client.held.begin(); it != client.held.end();) {
        if (it->second != symbol) {
          ++it;
          continue;
        }
        client.unsure.insert(*it);
        it = client.held.erase(it);
      }
  }
  listed_ = listed;
}

// The market's own values after it moved: what the next update of each
// carries. Those of instruments it no longer serves are not looked for.
void OrveWalk::RereadValues() {
  for (auto it = latest_.begin(); it != latest_.end();) {
    const std::vector<std::string> w = Split(it->first);
    if (w.size() < 2 || Unserved(w[1])) {
      it = latest_.erase(it);
      continue;
    }
    try {
      it->second = Control()->ReadValue(it->first.c_str());
      ++it;
    } catch (const CORBA::Exception&) {
      it = latest_.erase(it);
    }
  }
}

// The model date moves on by `days` under the clients' subscriptions:
// expiries pass, new ones list, futures roll, and the service drops every
// session as a service restarted on the new day would. Once ORVE is back
// on it, survivors keep their values, what is gone is answered as never
// listed and no event carries it.
std::string OrveWalk::MoveDate(int days) {
  if (limited_) Limit(false);
  recovering_ = true;
  try {
    Control()->MoveDate(days);
  } catch (const CORBA::Exception& e) {
    return std::string("service: orvsim cannot move its date by ") + std::to_string(days) + " days: " + e._name();
  }
  movedDays_ += days;
  sim_->SetArgument("--start-date", DateOfDay(OleDay(startDate_) - 25569 + movedDays_));
  // Every session starts on the service again: ORVE may learn now what stopped.
  stopped_.clear();
  Relist();
  RereadValues();
  published_.clear();
  goneSettled_ = false;
  return "";
}

// One instrument stops trading: orvsim leaves it out from now on without a
// word to its sessions, so nothing is expected of it until they start on
// the service again (a move of the date); then it is gone.
std::string OrveWalk::StopTrading(const std::string& symbol) {
  if (!listed_.count(symbol)) return "";
  try {
    Control()->StopTrading(symbol.c_str());
  } catch (const CORBA::Exception& e) {
    return "service: orvsim cannot stop " + symbol + " trading: " + e._name();
  }
  stopped_.insert(symbol);
  Relist();
  RereadValues();
  return "";
}

// The market ticks on its own: every value of the walk's keys moves.
std::string OrveWalk::Tick(int ticks) {
  Control()->PublishNow(ticks);
  RereadValues();
  published_.clear();
  // Ticks move from the walk's values up or down: the order counts anew.
  for (int c = 0; c < kClients; ++c)
    if (clients_[c].created) Call(c, "mark", 10s);
  return "";
}

bool OrveWalk::AsUnknown(const std::string& what, const std::string& answer) const {
  const std::vector<std::string> w = Split(answer);
  const auto it = unknown_.find(what);
  return w.size() == 4 && w[3] == "none" && it != unknown_.end() && ResultOf(answer) == it->second;
}

// A future's last price, an underlying's chain or its ATM: a gone future is
// answered as a name never listed, a listed one with a value; a chain holds
// no option the market no longer lists, an ATM no expiry it no longer lists.
std::string OrveWalk::QueryMarket(int c, const std::string& what, const std::string& symbol) {
  Client& client = clients_[c];
  if (client.user.empty() || !client.connected || (what == "future" && !client.futures)) return "";
  if (what == "atm") return QueryAtm(c, symbol, kStepBound);

  std::string answer, wrong;
  const bool right = WaitUntil(
      [&] {
        const std::optional<std::string> a = Call(c, "query " + what + " " + symbol);
        if (!a) return true;
        answer = *a;
        const std::vector<std::string> w = Split(answer);
        if (w.size() != 4) return false;
        if (what == "future") return Gone(symbol) ? AsUnknown(what, answer) : listed_.count(symbol) == 0 || w[3] != "none";
        for (const std::string& item : Split(w[3], ','))
          if (Gone(item)) {
            wrong = item;
            return false;
          }
        return true;
      },
      kStepBound);
  if (answer.empty()) return "call: c" + std::to_string(c) + " got no answer to a query of " + what + " " + symbol;
  if (right) return "";
  if (what == "future")
    return "gone: c" + std::to_string(c) + " asked for future " + symbol + (Gone(symbol) ? ", which the market no longer lists, and got " + answer + " where a name never listed gets " + Hex(unknown_.at("future")) + " none" : " and got no value: " + answer);
  return "gone: c" + std::to_string(c) + "'s chain of " + symbol + " holds " + wrong +
         ", an option the market no longer lists";
}

// Per expiry (an OLE day) of the stock's chain, whether an ATM answer
// worked out at the stock's price `last` holds it: ORVE works an expiry's
// ATM out from the nearest strike above the price, where the chain has a
// call and a put of that strike. 1: it must, 0: it must not, -1: either (an
// option of it stopped trading, which ORVE's session may still hold until
// it starts on the service again).
std::map<long, int> OrveWalk::AtmExpiries(const std::string& stock, float last) const {
  struct Row {
    float strike;
    bool call;
    bool maybe;
  };
  std::map<long, std::vector<Row>> chain;
  std::set<long> unknown;
  for (const auto& [option, of] : optionOf_) {
    if (of.first != stock) continue;
    const bool maybe = stopped_.count(option) != 0;
    if (!listed_.count(option) && !maybe) continue;
    const auto shape = strikeOf_.find(option);
    if (shape == strikeOf_.end())
      unknown.insert(of.second);
    else
      chain[of.second].push_back({shape->second.first, shape->second.second, maybe});
  }
  std::map<long, int> out;
  for (long expiry : unknown) out[expiry] = -1;
  for (const auto& [expiry, rows] : chain) {
    if (out.count(expiry)) continue;
    std::vector<size_t> maybe;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].maybe) maybe.push_back(i);
    if (maybe.size() > 4) {
      out[expiry] = -1;
      continue;
    }
    // Every choice of the stopped options ORVE may hold.
    int seen = 0;
    for (unsigned mask = 0; mask < (1u << maybe.size()); ++mask) {
      std::vector<bool> present(rows.size(), true);
      for (size_t m = 0; m < maybe.size(); ++m) present[maybe[m]] = (mask >> m) & 1u;
      float nearest = 0;
      bool any = false;
      for (size_t i = 0; i < rows.size(); ++i)
        if (present[i] && rows[i].strike > last && (!any || rows[i].strike < nearest)) {
          nearest = rows[i].strike;
          any = true;
        }
      bool call = false, put = false;
      for (size_t i = 0; i < rows.size(); ++i)
        if (any && present[i] && rows[i].strike == nearest) (rows[i].call ? call : put) = true;
      seen |= call && put ? 1 : 2;
    }
    out[expiry] = seen == 1 ? 1 : seen == 2 ? 0 : -1;
  }
  return out;
}

std::optional<float> OrveWalk::PriceAtService(const std::string& stock) {
  try {
    return static_cast<float>(Control()->ReadValue(("stock " + stock + " last").c_str()));
  } catch (const CORBA::Exception&) {
    return std::nullopt;
  }
}

// What is wrong with one ATM answer of client c for `stock`, or "". *final
// is false for what a later query may mend: "Not found" while the chain
// with options around the money is being fetched is no final answer.
// While a local fault is on only what no fault excuses counts: an expiry
// the market no longer lists, an answer for a stock that is gone.
std::string OrveWalk::JudgeAtm(int c, const std::string& stock, const std::string& answer, bool underFault,
                               bool* final) {
  *final = true;
  const std::string of = "c" + std::to_string(c) + "'s atm of " + stock;
  const std::vector<std::string> w = Split(answer);
  if (w.size() != 4) return "atm: " + of + " answered " + answer;
  const bool none = w[3] == "none";
  const HRESULT unknown = unknown_.at("atm");
  auto days = [](const std::set<long>& expiries) {
    std::string text;
    for (long e : expiries) text += (text.empty() ? "" : ", ") + std::to_string(e) + " (" + DateOfDay(e - 25569) + ")";
    return text.empty() ? std::string("none") : text;
  };
  if (none ? ResultOf(answer) != unknown : FAILED(ResultOf(answer)))
    return "atm: " + of + " answered " + answer + (none ? " where no ATM at all gets " + Hex(unknown) + " none" : "");
  if (Gone(stock) || (!listed_.count(stock) && !stopped_.count(stock))) {
    if (none) return "";
    *final = goneSettled_;
    return "gone: " + of + ", a stock the market " + (Gone(stock) ? "no longer lists" : "never listed") +
           ", answered " + answer + " where a name never listed gets " + Hex(unknown) + " none";
  }
  // ORVE cannot know yet that the stock stopped trading.
  if (stopped_.count(stock)) return "";
  std::set<long> got;
  if (!none)
    for (const std::string& item : Split(w[3], ',')) got.insert(std::atol(item.c_str()));
  const std::map<long, int> chain = AtmExpiries(stock, -1e30f);
  for (long e : got)
    if (!chain.count(e)) {
      *final = goneSettled_;
      return "gone: " + of + " holds " + days({e}) + ", an expiry the market no longer lists";
    }
  if (underFault) return "";
  const std::optional<float> price = PriceAtService(stock);
  if (none) {
    // After "Not found" ORVE fetches the stock and its chain anew: the
    // service's price is the one it works out from.
    std::set<long> due;
    if (price)
      for (const auto& [e, must] : AtmExpiries(stock, *price))
        if (must == 1) due.insert(e);
    if (due.empty()) return "";
    *final = false;
    return "atm: " + of + " answered " + answer + " where the market lists options around its price " +
           Num(*price) + " in " + days(due);
  }
  // A whole answer is worked out at one price of the stock: the service's,
  // when the user's session holds the stock (its row follows every update),
  // else the one its cached row has, which may be older.
  bool held = false;
  for (const Client& other : clients_)
    if (!other.user.empty() && other.user == clients_[c].user && other.held.count({enStockData, stock})) held = true;
  std::vector<float> prices;
  if (price) prices.push_back(*price);
  if (!held || !price) {
    prices.push_back(-1e30f);
    for (const auto& [option, shape] : strikeOf_)
      if (optionOf_.at(option).first == stock) prices.push_back(shape.first);
  }
  auto fits = [&](float last, std::set<long>* missing, std::set<long>* extra) {
    for (const auto& [e, must] : AtmExpiries(stock, last)) {
      if (must == 1 && !got.count(e)) missing->insert(e);
      if (must == 0 && got.count(e)) extra->insert(e);
    }
    return missing->empty() && extra->empty();
  };
  for (float last : prices) {
    std::set<long> missing, extra;
    if (fits(last, &missing, &extra)) return "";
  }
  std::set<long> missing, extra;
  fits(prices[0], &missing, &extra);
  return "atm: " + of + " answered " + days(got) + (missing.empty() ? "" : " without " + days(missing)) +
         (extra.empty() ? "" : " with " + days(extra)) + ", which " +
         (held && price ? "its price " + Num(*price) + " (the user holds the stock) does not give"
                        : std::string("no price of the stock gives"));
}

// An ATM query of client c, asked again while its answer may still be
// mended (see JudgeAtm) within `bound`.
std::string OrveWalk::QueryAtm(int c, const std::string& stock, std::chrono::milliseconds bound) {
  const Client& client = clients_[c];
  if (client.user.empty() || !client.connected) return "";
  const auto start = Clock::now();
  std::string failure;
  bool final = false, answered = true;
  WaitUntil(
      [&] {
        const std::optional<std::string> answer = Call(c, "query atm " + stock);
        answered = answer.has_value();
        failure = answered ? JudgeAtm(c, stock, *answer, false, &final) : "";
        return !answered || failure.empty() || final;
      },
      bound);
  if (!answered) return "call: c" + std::to_string(c) + " got no answer to a query of atm " + stock;
  if (failure.empty() || final) return failure;
  return failure + " (after " + std::to_string(MsSince(start) / 1000) + " s)";
}

std::vector<std::string> OrveWalk::AtmOnlyStocks() const {
  const auto from = stocks_.begin() + std::min<long>(kHeldStocks, static_cast<long>(stocks_.size()));
  return std::vector<std::string>(from, stocks_.end());
}

// The listed options of the stocks only asked for at the nearest strike
// above the stock's price: the ones an expiry's ATM is worked out from.
std::vector<std::string> OrveWalk::NearTheMoney() {
  std::vector<std::string> near;
  for (const std::string& stock : AtmOnlyStocks()) {
    const std::optional<float> price = PriceAtService(stock);
    if (!price) continue;
    std::map<long, float> nearest;
    for (const auto& [option, of] : optionOf_) {
      const auto shape = strikeOf_.find(option);
      if (of.first != stock || !listed_.count(option) || shape == strikeOf_.end() || shape->second.first <= *price)
        continue;
      const auto it = nearest.find(of.second);
      if (it == nearest.end() || shape->second.first < it->second) nearest[of.second] = shape->second.first;
    }
    for (const auto& [option, of] : optionOf_) {
      const auto shape = strikeOf_.find(option);
      if (of.first == stock && listed_.count(option) && shape != strikeOf_.end() && nearest.count(of.second) &&
          nearest[of.second] == shape->second.first)
        near.push_back(option);
    }
  }
  return near;
}

// An underlying to ask the ATM of: one that client who_'s user holds the
// stock or options of, one only asked for, any, or a name never listed.
std::string OrveWalk::AtmStock(orvwalk::Rng& rng) {
  std::set<std::string> held;
  for (const Client& client : clients_) {
    if (client.user.empty() || client.user != clients_[who_].user) continue;
    for (const Key& key : client.held) {
      if (KindOf(key.first) && KindOf(key.first)->stock)
        held.insert(key.second);
      else if (optionOf_.count(key.second))
        held.insert(optionOf_.at(key.second).first);
    }
  }
  if (rng.Chance(0.05)) return "NOSUCH";
  if (!held.empty() && rng.Chance(0.4)) return rng.Pick(std::vector<std::string>(held.begin(), held.end()));
  if (!AtmOnlyStocks().empty() && rng.Chance(0.5)) return rng.Pick(AtmOnlyStocks());
  return rng.Pick(stocks_);
}

// Every session the warm-up made (they stay to the end) has started on the
// service again: orvsim forgot every data manager of the old market, so each
// live one is a session's new one. Before that a session answers from what
// it cached of the old market, having not yet met the service since.
std::string OrveWalk::SessionsBackFailing() {
  long live = 0;
  OrvSim::Subscriptions_var all = Control()->ReadSubscriptions();
  for (CORBA::ULong i = 0; i < all->length(); ++i)
    if (Live(all[i]) && std::string(all[i].service.in()) == "ZmDataService") ++live;
  if (live >= kWarmUsers) return "";
  return "rebuild: orvsim holds " + std::to_string(live) + " live data managers of the equities service for the " +
         std::to_string(kWarmUsers) + " sessions ORVE keeps";
}

// What ORVE's sessions show of gone instruments once they are back on the
// moved market: a held key of one answers as a name never listed, and the
// chains and ATMs of their underlyings hold none of them.
std::string OrveWalk::GoneFailing() {
  std::set<std::string> underlyings;
  int asker = -1;
  for (int c = 0; c < kClients; ++c) {
    Client& client = clients_[c];
    if (client.user.empty() || !client.connected) continue;
    if (asker < 0) asker = c;
    for (const Key& key : client.held) {
      if (!Gone(key.second)) continue;
      if (optionOf_.count(key.second)) underlyings.insert(optionOf_[key.second].first);
      const std::optional<std::string> answer = Call(c, "query " + std::to_string(key.first) + " " + key.second);
      if (!answer) return "call: c" + std::to_string(c) + " got no answer to a query";
      if (!AsUnknown(std::to_string(key.first), *answer))
        return "gone: c" + std::to_string(c) + " (" + client.user + ") holds " + Name(key) +
               ", which the market no longer lists, and a query of it answers " + *answer +
               " where a name never listed gets " + Hex(unknown_[std::to_string(key.first)]) + " none";
    }
  }
  if (asker < 0) return "";
  if (underlyings.empty()) underlyings.insert(stocks_[0]);
  for (const std::string& stock : underlyings) {
    if (Unserved(stock)) continue;
    const std::optional<std::string> answer = Call(asker, "query chain " + stock);
    if (!answer) return "call: c" + std::to_string(asker) + " got no answer to a query";
    const std::vector<std::string> w = Split(*answer);
    for (const std::string& item : Split(w.size() == 4 ? w[3] : "", ','))
      if (Gone(item))
        return "gone: c" + std::to_string(asker) + "'s chain of " + stock + " holds " + item +
               ", an option the market no longer lists";
  }
  // The ATM of those underlyings, and of a stock that is gone itself: a
  // gone stock's is answered as a name never listed's.
  for (const Key& key : WantedKeys(false))
    if (Gone(key.second) && KindOf(key.first) && KindOf(key.first)->stock) underlyings.insert(key.second);
  for (const std::string& stock : underlyings) {
    if (stopped_.count(stock)) continue;
    const std::optional<std::string> answer = Call(asker, "query atm " + stock);
    if (!answer) return "call: c" + std::to_string(asker) + " got no answer to a query";
    bool final = false;
    const std::string wrong = JudgeAtm(asker, stock, *answer, false, &final);
    if (!wrong.empty()) return wrong;
  }
  for (const std::string& future : gone_) {
    if (!Gone(future) || !futureSymbols_.count(future) || !clients_[asker].futures) continue;
    const std::optional<std::string> answer = Call(asker, "query future " + future);
    if (!answer) return "call: c" + std::to_string(asker) + " got no answer to a query";
    if (!AsUnknown("future", *answer))
      return "gone: c" + std::to_string(asker) + " asked for future " + future +
             ", which the market no longer lists, and got " + *answer;
  }
  return "";
}

void OrveWalk::Limit(bool on) {
  if (on == limited_) return;
  limited_ = on;
  orvwalk::Limit({sim_.get()}, on);
}

// ---- making up steps -----------------------------------------------------------

int OrveWalk::PickClient(orvwalk::Rng& rng, bool connected) {
  std::vector<int> fit;
  for (int c = 0; c < kClients; ++c)
    if (clients_[c].created && (!connected || !clients_[c].user.empty())) fit.push_back(c);
  return fit.empty() ? -1 : rng.Pick(fit);
}

std::string OrveWalk::MakeKeys(orvwalk::Rng& rng, int* kind, bool group) {
  static const std::vector<int> kinds = {enStockData, enStockData, enOptionData, enOptionData, enOptionData,
                                         enStockData_Direct, enOptionData_Direct};
  *kind = rng.Pick(kinds);
  const bool stock = KindOf(*kind)->stock;
  // Few keys, so that clients and users meet on them.
  const std::vector<std::string>& pool = stock ? stocks_ : options_;
  const int span = std::min<int>(static_cast<int>(pool.size()), stock ? kHeldStocks : 24);
  std::set<std::string> picked;
  const int count = group ? rng.Int(2, 6) : 1;
  std::vector<std::string> gone, fresh;
  for (const std::string& symbol : gone_)
    if (optionOf_.count(symbol)) gone.push_back(symbol);
  for (const std::string& symbol : fresh_)
    if (optionOf_.count(symbol) && listed_.count(symbol)) fresh.push_back(symbol);
  for (int i = 0; i < count; ++i) {
    // Once the market moved: options it no longer lists, and those it
    // listed anew.
    if (!stock && !gone.empty() && rng.Chance(0.15))
      picked.insert(rng.Pick(gone));
    else if (!stock && !fresh.empty() && rng.Chance(0.25))
      picked.insert(rng.Pick(fresh));
    else if (!stock && rng.Chance(0.1) && !NearTheMoney().empty())
      picked.insert(rng.Pick(NearTheMoney()));
    else
      picked.insert(pool[static_cast<size_t>(rng.Int(0, span - 1))]);
  }
  std::string list;
  for (const std::string& s : picked) list += (list.empty() ? "" : ",") + s;
  return list;
}

std::string OrveWalk::Next(orvwalk::Rng& rng) {
  if (limited_ && rng.Chance(0.3)) return "unlimit";
  std::vector<int> free, unsigned_;
  for (int c = 0; c < kClients; ++c) {
    if (!clients_[c].created) free.push_back(c);
    if (clients_[c].created && clients_[c].user.empty()) unsigned_.push_back(c);
  }
  // Enough clients, signed in, before the table's steps.
  if (kClients - static_cast<int>(free.size()) < 3 && !free.empty()) return "create c" + std::to_string(rng.Pick(free));
  if (!unsigned_.empty() && rng.Chance(0.8)) {
    const int c = rng.Pick(unsigned_);
    const std::string user = kUsers[static_cast<size_t>(rng.Int(0, kWarmUsers - 1))].first;
    return "connect c" + std::to_string(c) + " " + user + (rng.Chance(0.2) ? " wrong" : " right");
  }
  who_ = PickClient(rng, true);
  if (who_ < 0) return free.empty() ? "release c" + std::to_string(rng.Int(0, kClients - 1)) : "create c" + std::to_string(free[0]);
  const std::string step = Steps().Draw(rng);
  return step.empty() ? "query c" + std::to_string(who_) + " 0 " + stocks_[0] : step;
}

// ---- the steps ------------------------------------------------------------------------

// Every step of the walk: its name, how often it is drawn (of about 250),
// how Next makes it up for the client it picked (who_), what it does and
// how long the clients are given after it.
const orvwalk::StepTable& OrveWalk::Steps() {
  using orvwalk::Expect;
  using Words = std::vector<std::string>;
  if (steps_) return *steps_;
  // The client a step's words name ("c3"), or -1.
  auto client = [](const Words& w, size_t at = 1) {
    return w.size() > at && w[at].size() == 2 && w[at][0] == 'c' && w[at][1] >= '0' && w[at][1] < '0' + kClients
               ? w[at][1] - '0'
               : -1;
  };
  auto who = [this] { return "c" + std::to_string(who_); };
  auto subscribe = [this, client](const Words& w) {
    const int c = client(w);
    if (c < 0 || w.size() != 4) return std::string();
    return Subscribe(c, w[0][0] == 's', std::atoi(w[2].c_str()), Split(w[3], ','), w[0].back() == 'g');
  };
  auto unsubscribe = [this, who](orvwalk::Rng& rng, bool group) {
    const Client& c = clients_[who_];
    if (c.held.empty()) return std::string();
    std::vector<Key> held(c.held.begin(), c.held.end());
    if (!group) {
      const Key& k = rng.Pick(held);
      return "unsub " + who() + " " + std::to_string(k.first) + " " + k.second;
    }
    const int kind = rng.Pick(held).first;
    std::string list;
    for (const Key& key : held)
      if (key.first == kind && rng.Chance(0.6)) list += (list.empty() ? "" : ",") + key.second;
    if (list.empty())
      for (const Key& key : held)
        if (key.first == kind) list = key.second;
    return "unsubg " + who() + " " + std::to_string(kind) + " " + list;
  };
  // disk-full MS [ACTION], fault cache-read|cache-write|threads MS [ACTION]
  auto fault = [this](const Words& w) {
    const size_t at = w[0] == "fault" ? 2 : 1;
    if (w.size() != at + 1 && w.size() != at + 3 && w.size() != at + 4) return std::string();
    if (w[0] == "fault" && w[1] == "disk-full") return std::string();
    return LocalFault(w[0] == "fault" ? w[1] : w[0], std::atoi(w[at].c_str()), Words(w.begin() + at + 1, w.end()));
  };
  std::vector<orvwalk::Step> rows = {
      {"create", 20,
       [this](orvwalk::Rng& rng) {
         std::vector<int> free;
         for (int c = 0; c < kClients; ++c)
           if (!clients_[c].created) free.push_back(c);
         return free.empty() ? std::string() : "create c" + std::to_string(rng.Pick(free));
       },
       [this, client](const Words& w) { return client(w) < 0 ? std::string() : Create(client(w)); }, Expect::kStep},
      // A client signed in already signs in again, as any user, with the
      // right password or a wrong one.
      {"connect", 6,
       [who](orvwalk::Rng& rng) {
         const std::string user = kUsers[static_cast<size_t>(rng.Int(0, kWarmUsers - 1))].first;
         return "connect " + who() + " " + user + (rng.Chance(0.5) ? " wrong" : " right");
       },
       [this, client](const Words& w) {
         return client(w) < 0 || w.size() != 4 ? std::string() : Connect(client(w), w[2], w[3] == "right");
       },
       Expect::kStep},
      {"sub", 60,
       [this, who](orvwalk::Rng& rng) {
         int kind = 0;
         const std::string keys = MakeKeys(rng, &kind, false);
         return "sub " + who() + " " + std::to_string(kind) + " " + keys;
       },
       subscribe, Expect::kStep},
      {"subg", 40,
       [this, who](orvwalk::Rng& rng) {
         if (limited_) return std::string();
         int kind = 0;
         const std::string keys = MakeKeys(rng, &kind, true);
         return "subg " + who() + " " + std::to_string(kind) + " " + keys;
       },
       subscribe, Expect::kStep},
      {"unsub", 17, [unsubscribe](orvwalk::Rng& rng) { return unsubscribe(rng, false); }, subscribe, Expect::kStep},
      {"unsubg", 7, [unsubscribe](orvwalk::Rng& rng) { return unsubscribe(rng, true); }, subscribe, Expect::kStep},
      // A key of any kind, or a future, a chain, an underlying's ATM (which
      // leaves its chain in the user's cache, for later answers and for the
      // rebuild after the market moved on).
      {"query", 26,
       [this, who](orvwalk::Rng& rng) {
         if (rng.Chance(0.5)) return "query " + who() + " atm " + AtmStock(rng);
         if (rng.Chance(0.3)) {
           if (rng.Chance(0.5) && !futureSymbols_.empty())
             return "query " + who() + " future " +
                    rng.Pick(std::vector<std::string>(futureSymbols_.begin(), futureSymbols_.end()));
           return "query " + who() + " chain " + rng.Pick(stocks_);
         }
         int kind = 0;
         MakeKeys(rng, &kind, false);
         const std::string keys = MakeKeys(rng, &kind, false);
         return "query " + who() + " " + std::to_string(kind) + " " + keys;
       },
       [this, client](const Words& w) {
         const int c = client(w);
         if (c < 0 || w.size() != 4) return std::string();
         if (w[2] == "future" || w[2] == "chain" || w[2] == "atm") return QueryMarket(c, w[2], w[3]);
         return Query(c, std::atoi(w[2].c_str()), w[3]);
       },
       Expect::kStep},
      {"release", 10, [who](orvwalk::Rng&) { return "release " + who(); },
       [this, client](const Words& w) { return client(w) < 0 ? std::string() : Release(client(w)); }, Expect::kStep},
      {"kill", 8, [who](orvwalk::Rng&) { return "kill " + who(); },
       [this, client](const Words& w) {
         if (client(w) >= 0) KillClient(client(w));
         return std::string();
       },
       Expect::kStep},
      {"stall-sink", 14,
       [who](orvwalk::Rng& rng) {
         return "stall-sink " + who() + " " + std::to_string(rng.Chance(0.3) ? 1500 : rng.Int(1000, kEventTimeoutMs / 2));
       },
       [this, client](const Words& w) {
         const int c = client(w);
         if (c >= 0 && w.size() == 3 && clients_[c].created) Call(c, "stall " + w[2], 10s);
         return std::string();
       },
       Expect::kStep},
      {"stall-service", 14,
       [this, who](orvwalk::Rng& rng) {
         const int stall = kServerTimeoutMs + rng.Int(500, 1500);
         if (rng.Chance(0.4)) {
           // The release of the client that holds the most: its unsubscribes
           // are the remote calls that meet the stall.
           int most = who_;
           for (int i = 0; i < kClients; ++i)
             if (!clients_[i].user.empty() && clients_[i].held.size() > clients_[most].held.size()) most = i;
           return "stall-service " + std::to_string(stall) + " c" + std::to_string(most) + " release";
         }
         if (rng.Chance(0.5))
           return "stall-service " + std::to_string(stall) + " " + who() + " query " +
                  (rng.Chance(0.3) ? "atm " + AtmStock(rng) : "0 " + rng.Pick(stocks_));
         int kind = 0;
         const std::string keys = MakeKeys(rng, &kind, false);
         return "stall-service " + std::to_string(stall) + " " + who() + " sub " + std::to_string(kind) + " " + keys;
       },
       [this, client](const Words& w) {
         // No lock another user's call needs is held across a remote call,
         // so their calls answer "at once": what a call that waits on no
         // other user's remote call takes on a busy machine.
         const int caller = client(w, 2);
         if (w.size() < 4 || caller < 0) return std::string();
         return StallService(std::atoi(w[1].c_str()), caller, w[3], Words(w.begin() + 4, w.end()), kWaitSlackMs);
       },
       Expect::kRecovery},
      {"restart-service", 3, nullptr, [this](const Words&) { return RestartService(); }, Expect::kRecovery},
      // The disk full, the cache's reads or writes failing, or (once a walk,
      // met by the late user signing in) no thread able to start, while a
      // client acts.
      {"disk-full", 1,
       [this, who](orvwalk::Rng& rng) {
         if (rng.Chance(0.3))
           return "disk-full " + std::to_string(rng.Int(500, 2500)) + " " + who() + " atm " + AtmStock(rng);
         int kind = 0;
         const std::string keys = MakeKeys(rng, &kind, rng.Chance(0.5));
         return "disk-full " + std::to_string(rng.Int(500, 2500)) + " " + who() + " " + std::to_string(kind) + " " + keys;
       },
       fault, Expect::kRecovery},
      {"fault", 2,
       [this, who](orvwalk::Rng& rng) {
         const std::string ms = std::to_string(rng.Int(500, 2500));
         if (!lateSignedIn_ && rng.Chance(0.25)) return "fault threads " + ms + " " + who() + " connect " + kLateUser;
         const std::string cache = rng.Chance(0.5) ? "cache-read " : "cache-write ";
         if (rng.Chance(0.3)) return "fault " + cache + ms + " " + who() + " atm " + AtmStock(rng);
         int kind = 0;
         const std::string keys = MakeKeys(rng, &kind, rng.Chance(0.5));
         return "fault " + cache + ms + " " + who() + " " + std::to_string(kind) + " " + keys;
       },
       fault, Expect::kRecovery},
      {"limit", 8, [this](orvwalk::Rng&) { return std::string(limited_ ? "unlimit" : "limit"); },
       [this](const Words&) {
         Limit(true);
         return std::string();
       },
       Expect::kStep},
      {"unlimit", 0, nullptr,
       [this](const Words&) {
         Limit(false);
         return std::string();
       },
       Expect::kStep},
      // Many options of one client at once.
      {"burst", 4, [who](orvwalk::Rng& rng) { return "burst " + who() + " " + std::to_string(rng.Int(1000, 2000)); },
       [this, client](const Words& w) {
         const int c = client(w);
         if (c < 0 || w.size() != 3) return std::string();
         const size_t count = std::min<size_t>(static_cast<size_t>(std::atoi(w[2].c_str())), options_.size());
         return Subscribe(c, true, 1, Words(options_.end() - static_cast<long>(count), options_.end()), true);
       },
       Expect::kStep},
      // The market moves under the clients: by days and weeks, on its own
      // ticks, or an instrument held or near stops trading.
      {"move-date", 7,
       [](orvwalk::Rng& rng) { return "move-date " + std::to_string(rng.Pick(std::vector<int>{1, 2, 3, 5, 7, 7, 14, 28})); },
       [this](const Words& w) {
         return w.size() == 2 && std::atoi(w[1].c_str()) > 0 ? MoveDate(std::atoi(w[1].c_str())) : std::string();
       },
       Expect::kRecovery},
      {"tick", 7, [](orvwalk::Rng& rng) { return "tick " + std::to_string(rng.Int(1, 5)); },
       [this](const Words& w) {
         return w.size() == 2 && std::atoi(w[1].c_str()) > 0 ? Tick(std::atoi(w[1].c_str())) : std::string();
       },
       Expect::kStep},
      {"stop-trading", 3,
       [this](orvwalk::Rng& rng) {
         std::vector<std::string> near;
         for (const Key& key : clients_[who_].held)
           if (listed_.count(key.second)) near.push_back(key.second);
         if (near.empty() || rng.Chance(0.3)) near = {rng.Pick(futures_), options_[static_cast<size_t>(rng.Int(0, 23))]};
         // An option an expiry's ATM is worked out from, or a stock that
         // is only asked for.
         if (rng.Chance(0.2) && !NearTheMoney().empty()) near = {rng.Pick(NearTheMoney())};
         if (rng.Chance(0.1) && !AtmOnlyStocks().empty()) near = {rng.Pick(AtmOnlyStocks())};
         return "stop-trading " + rng.Pick(near);
       },
       [this](const Words& w) { return w.size() == 2 ? StopTrading(w[1]) : std::string(); }, Expect::kStep},
  };
  // The spelling of the stall that sequences were kept with before.
  orvwalk::Step atOnce = rows[11];
  atOnce.name = "stall-service-at-once";
  atOnce.weight = 0;
  rows.push_back(atOnce);
  steps_ = std::make_unique<orvwalk::StepTable>(std::move(rows));
  return *steps_;
}

// ---- carrying steps out ------------------------------------------------------------

std::string OrveWalk::Apply(const std::string& step) {
  const std::vector<std::string> w = Split(step);
  if (w.empty()) return "";
  const orvwalk::Step* row = Steps().Of(w[0]);
  std::string failure = row ? row->act(w) : "";
  if (!failure.empty()) return failure;
  failure = Check(row && row->expects == orvwalk::Expect::kRecovery ? kRecoveryBound : kStepBound);
  if (failure.empty()) recovering_ = false;
  const std::vector<std::pair<int, std::string>> atm = std::move(atmAfter_);
  atmAfter_.clear();
  for (const auto& [c, stock] : atm)
    if (failure.empty()) failure = QueryAtm(c, stock, kStepBound);
  return failure;
}

// ---- checks -------------------------------------------------------------------

std::set<Key> OrveWalk::WantedKeys(bool withUnsure) {
  std::set<Key> keys;
  for (const Client& c : clients_) {
    if (c.user.empty()) continue;
    keys.insert(c.held.begin(), c.held.end());
    if (withUnsure) keys.insert(c.unsure.begin(), c.unsure.end());
    if (withUnsure) keys.insert(c.former.begin(), c.former.end());
  }
  return keys;
}

// A new value for every key held that has none since it was taken, and
// for a few others.
void OrveWalk::Publish(bool all, const std::set<Key>& fresh) {
  const std::set<Key> held = WantedKeys(false);
  std::set<std::string> done;
  size_t others = 0;
  for (const Key& key : held) {
    if (Unserved(key.second)) continue;
    const std::string name = ValueName(key);
    const bool again = !published_.count(key) || !latest_.count(name) || fresh.count(key);
    if (!all && !again && ++others > 8) continue;
    if (done.count(name)) continue;
    done.insert(name);
    const double value = nextValue_;
    nextValue_ += 0.25;
    try {
      Control()->PublishValue(name.c_str(), value);
      latest_[name] = value;
    } catch (const CORBA::Exception& e) {
      throw std::runtime_error("orvsim cannot publish " + name + ": " + e._name());
    }
  }
  published_ = held;
}

// Every live client shows the latest value of every key it holds.
std::string OrveWalk::ValuesFailing(bool final) {
  for (int c = 0; c < kClients; ++c) {
    Client& client = clients_[c];
    if (client.user.empty() || client.held.empty()) continue;
    if (!client.process.Send("values")) return "missing: c" + std::to_string(c) + " is gone";
    std::map<Key, std::vector<std::string>> seen;
    while (true) {
      const std::optional<std::string> line = client.process.Line(30s);
      if (!line) return "missing: c" + std::to_string(c) + " does not answer";
      if (*line == "end") break;
      const std::vector<std::string> w = Split(*line);
      if (w.size() == 6) seen[{std::atoi(w[1].c_str()), w[2]}] = {w[3], w[4], w[5]};
    }
    for (const auto& [key, what] : seen) {
      if (!goneSettled_ || !Gone(key.second)) continue;
      const auto before = client.goneSeen.find(key);
      if (std::atol(what[1].c_str()) > (before == client.goneSeen.end() ? 0 : before->second))
        return "gone: c" + std::to_string(c) + " (" + client.user + ") got an event carrying " + Name(key) + " (" +
               what[0] + ") after ORVE was back on a market that no longer lists it";
    }
    for (const Key& key : client.held) {
      if (Unserved(key.second)) continue;
      const auto it = latest_.find(ValueName(key));
      if (it == latest_.end()) continue;
      const std::string expected = Num(static_cast<float>(it->second));
      if (KindOf(key.first)->event == 0) {
        // A kind without events: what the client reads.
        const std::optional<std::string> answer = Call(c, "query " + std::to_string(key.first) + " " + key.second);
        const std::vector<std::string> w = Split(answer ? *answer : "");
        if (w.size() != 4 || w[3] != expected)
          return "stale: c" + std::to_string(c) + " (" + client.user + ") reads " +
                 (answer ? *answer : std::string("nothing")) + " for " + Name(key) + " where it is " + expected;
        continue;
      }
      const auto s = seen.find(key);
      if (s == seen.end())
        return "missing: c" + std::to_string(c) + " (" + client.user + ") got no value of " + Name(key) +
               ", which is " + expected;
      if (s->second[0] != expected)
        return "stale: c" + std::to_string(c) + " (" + client.user + ") shows " + s->second[0] + " for " +
               Name(key) + " where it is " + expected;
      // A key the client took in an earlier session too comes from two
      // sessions, each pulling on its own: one's older value may follow
      // the other's newer one.
      if (final && s->second[2] != "0" && !client.former.count(key))
        return "order: c" + std::to_string(c) + " (" + client.user + ") got " + s->second[2] + " older values of " +
               Name(key) + " after newer ones";
    }
  }
  return "";
}

// How many rows of each key client c's events have carried.
std::optional<std::map<Key, long>> OrveWalk::EventsOf(int c) {
  Client& client = clients_[c];
  if (!client.created || !client.process.Send("values")) return std::nullopt;
  std::map<Key, long> events;
  while (true) {
    const std::optional<std::string> line = client.process.Line(30s);
    if (!line) return std::nullopt;
    if (*line == "end") return events;
    const std::vector<std::string> w = Split(*line);
    if (w.size() == 6) events[{std::atoi(w[1].c_str()), w[2]}] = std::atol(w[4].c_str());
  }
}

// orvsim holds the keys the live clients hold, and none that no live
// client holds (those whose last call failed may go either way).
std::string OrveWalk::HeldFailing() {
  std::set<Key> atService;
  OrvSim::Subscriptions_var all = Control()->ReadSubscriptions();
  for (CORBA::ULong i = 0; i < all->length(); ++i) {
    const OrvSim::ManagerKeys& m = all[i];
    if (!Live(m)) continue;
    for (CORBA::ULong k = 0; k < m.keys.length(); ++k) {
      const std::vector<std::string> w = Split(m.keys[k].in());
      if (w.size() < 2) continue;
      atService.insert({std::atoi(w[0].c_str()), w[1]});
    }
  }
  const std::set<Key> held = WantedKeys(false), allowed = WantedKeys(true);
  // Key (type, symbol) at the service: justified by a key of a kind that
  // needs or may hold the type.
  std::set<Key> justified;
  for (const Key& key : allowed) {
    const Kind* kind = KindOf(key.first);
    if (!kind) continue;
    for (int type : kind->types) justified.insert({type, key.second});
    for (int type : kind->also) justified.insert({type, key.second});
  }
  for (const Key& key : atService)
    if (!justified.count(key))
      return "leftover: orvsim holds type " + std::to_string(key.first) + " of " + key.second + " for no live client";
  for (const Key& key : held) {
    const Kind* kind = KindOf(key.first);
    if (!kind || Unserved(key.second)) continue;
    for (int type : kind->types)
      if (!atService.count({type, key.second}))
        return "unsubscribed: orvsim does not hold type " + std::to_string(type) + " of " + Name(key) +
               ", which a live client holds";
  }
  return "";
}

std::string OrveWalk::Check(std::chrono::milliseconds bound) {
  const auto start = Clock::now();
  // The service back from a stall or a restart: ORVE's rebuild may still
  // be on its way, and a value published before it subscribed again is
  // lost to it; values go out again until the clients show them.
  bool all = recovering_;
  std::string failing;
  auto lastPublish = Clock::now() - 1h;
  while (Clock::now() - start < bound) {
    const std::chrono::milliseconds again = recovering_ ? std::chrono::milliseconds(5000) : bound;
    if (Clock::now() - lastPublish > again) {
      Publish(all, {});
      all = false;
      lastPublish = Clock::now();
      if (recovering_) {
        // Everything again next time round, until the clients show it.
        published_.clear();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700 * kPace));
    failing = ValuesFailing(false);
    if (failing.empty()) failing = HeldFailing();
    if (failing.empty() && !goneSettled_) {
      failing = SessionsBackFailing();
      if (failing.empty()) failing = GoneFailing();
      if (failing.empty()) {
        // From here on no event may carry what is gone.
        for (int c = 0; c < kClients; ++c) {
          const std::optional<std::map<Key, long>> events = EventsOf(c);
          if (events)
            for (const auto& [key, count] : *events)
              if (Gone(key.second)) clients_[c].goneSeen[key] = count;
        }
        goneSettled_ = true;
      }
    }
    if (failing.empty()) return "";
  }
  const std::string held = HeldFailing();
  if (!held.empty() && held != failing) failing += "; and " + held;
  return failing + " (after " + std::to_string(MsSince(start) / 1000) + " s)";
}

std::string OrveWalk::Quiesce() {
  if (limited_) Limit(false);
  std::string failing = Check(kRecoveryBound);
  if (failing.empty()) failing = ValuesFailing(true);
  if (!failing.empty()) return failing;
  for (int c = 0; c < kClients; ++c) {
    const std::string failed = Release(c);
    if (!failed.empty()) return failed;
  }
  // Nothing held at the service, and ORVE back where it started.
  std::string held;
  WaitUntil([&] { return (held = HeldFailing()).empty(); }, 20s);
  if (!held.empty()) return held + " after every client let go";
  const pid_t orve = OrvePid();
  if (orve <= 0) {
    // What ORVE said last; a crash report, if any, is on its stderr, the
    // run's log.
    std::ifstream log(root_ + "/home/Application Data/Orv/ORVE.log");
    std::string line, last;
    while (std::getline(log, line))
      if (!line.empty()) last = line;
    return "resources: ORVE is gone while the anchor client still holds an object (its log ends with: " + last + ")";
  }
  // The ORB keeps idle connections to the service for its next calls (up
  // to its bound per server, closed after minutes idle): those are not
  // counted against ORVE, the rest must be back.
  const std::string toService = "tcp to " + port_;
  auto own = [&](const Usage& u) {
    const auto it = u.fdTargets.find(toService);
    return u.fds - (it == u.fdTargets.end() ? 0 : it->second);
  };
  Usage now;
  auto settled = [&](std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
          now = UsageOf(orve);
          return now.threads <= baseline_.threads && own(now) <= own(baseline_);
        },
        limit);
  };
  // More threads than at the start: those of the pools' high-water marks
  // may stay, the others not. The pools' are read from the stacks after a
  // short wait, and again after a long one if others were still winding
  // down at the first reading.
  auto poolsOnly = [&](const char* reading) {
    if (own(now) > own(baseline_) || baselineThreads_.pool < 0) return false;
    const ThreadCount end = PoolThreads(orve, root_ + "/stacks-" + reading + ".txt");
    now = UsageOf(orve);
    if (end.pool < 0) return false;
    std::cerr << "walk: ORVE's pool threads went from " << baselineThreads_.pool << " of " << baselineThreads_.all
              << " to " << end.pool << " of " << end.all << std::endl;
    return end.all - end.pool <= baselineThreads_.all - baselineThreads_.pool;
  };
  bool back = settled(std::chrono::seconds(10 * kPace)) || poolsOnly("end") ||
              settled(std::chrono::seconds(20 * kPace)) || poolsOnly("end-again");
  std::cerr << "walk: ORVE ends with " << now.threads << " threads, " << now.fds << " descriptors (" << own(now)
            << " not to the service), " << now.rssKb << " kB resident" << std::endl;
  if (!back)
    return "resources: ORVE holds " + std::to_string(now.threads) + " threads and " + std::to_string(now.fds) +
           " descriptors after every client let go, where it started with " + std::to_string(baseline_.threads) +
           " and " + std::to_string(baseline_.fds) + " (more threads: " + More(now.threadNames, baseline_.threadNames) +
           "; more descriptors: " + More(now.fdTargets, baseline_.fdTargets) + ")";
  // Memory with slack: caches and the allocator keep some.
  const long slackKb = 96 * 1024 * kPace;
  if (now.rssKb > baseline_.rssKb + slackKb)
    return "resources: ORVE is resident with " + std::to_string(now.rssKb) + " kB after every client let go, " +
           "where it started with " + std::to_string(baseline_.rssKb) + " kB";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--client") return RunClient();
  return orvwalk::WalkMain(argc, argv, [] { return std::make_unique<OrveWalk>(); });
}

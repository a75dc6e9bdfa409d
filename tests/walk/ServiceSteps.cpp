/*
 * Carries out a walk's outside actions on its services and on ORVE. Dates are converted between
 * YYYY-MM-DD text and UTC day counts. A Service owns one orvsim process started from its directory
 * and arguments, and caches a CORBA reference to that process's control object. The reference is
 * resolved on first use from the process's "control" value and dropped whenever the process goes,
 * so the next Control() call resolves it against the new process. Limit reads each service's
 * subscriptions through that object. LocalFaults keeps at most one fault on at a time: either a
 * file-size limit on given processes or a word in a switch file.
 */
#include "tests/walk/ServiceSteps.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvwalk {

// Noon is used and the count is taken by integer division: "1970-01-02" gives 86400 + 43200
// seconds, and 129600 / 86400 is day 1. sscanf returns 4 when a character follows the day, so only
// exactly three fields pass.
std::optional<long> DayNumber(const std::string& date) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  std::tm day{};
  day.tm_year = y - 1900;
  day.tm_mon = m - 1;
  day.tm_mday = d;
  day.tm_hour = 12;
  const std::time_t t = timegm(&day);
  // timegm normalises 2026-02-30 into March: such a date is no date.
  if (day.tm_year != y - 1900 || day.tm_mon != m - 1 || day.tm_mday != d) return std::nullopt;
  return static_cast<long>(t / 86400);
}

std::string DateOfDay(long day) {
  // Noon of the day, so gmtime_r lands well inside it: day 1 gives 129600 seconds and
  // "1970-01-02".
  const std::time_t t = static_cast<std::time_t>(day) * 86400 + 43200;
  std::tm civil{};
  gmtime_r(&t, &civil);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &civil);
  return text;
}

std::string Today() { return DateOfDay(static_cast<long>(std::time(nullptr) / 86400)); }

bool Live(const OrvSim::ManagerKeys& m) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // last_pull is compared as seconds since the epoch on the system clock. A manager that is not
  // pulling stays live for up to 5 s after its last pull; a disconnected one is never live.
  return m.connected && (m.pulling || now - m.last_pull <= 5);
}

// ---- Service ----------------------------------------------------------------------

std::string Service::Start(CORBA::ORB_ptr orb) {
  // Kept so that Restart can start again on the same ORB. The control reference is cleared so that
  // Control() resolves it against the new process.
  orb_ = CORBA::ORB::_duplicate(orb);
  control_ = OrvSim::Control::_nil();
  try {
    // A failure to construct the process reaches the caller as a message, not an exception.
    process_ = std::make_unique<orvsim::OrvSimProcess>(dir_, args_);
  } catch (const std::exception& e) {
    return std::string("service: orvsim did not start: ") + e.what();
  }
  return "";
}

void Service::Kill() {
  control_ = OrvSim::Control::_nil();
  if (!process_) return;
  ::kill(process_->Pid(), SIGKILL);
  // SIGKILL has already been sent, so the process object's Stop meets a process that is already
  // ending.
  process_->Stop();
  process_.reset();
}

std::string Service::Restart() {
  Kill();
  // This reuses the ORB that an earlier Start kept, so Restart needs a prior Start.
  const std::string failed = Start(orb_.in());
  if (!failed.empty()) return failed;
  // The control object is reached over a connection of its own, which
  // went with the old process: the first calls may still meet its end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    try {
      // GetStats serves only as a probe: one successful round trip counts as reachable.
      Control()->GetStats();
      return "";
    } catch (const CORBA::Exception&) {
      // Clearing the cached reference makes the next Control() resolve it anew instead of reusing
      // one that failed.
      control_ = OrvSim::Control::_nil();
    }
    if (std::chrono::steady_clock::now() > until)
      return "service: orvsim's control object cannot be reached after its restart";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Service::Pause() {
  if (process_) orvsim::PauseProcess(process_->Pid());
}

void Service::Resume() {
  if (process_) ::kill(process_->Pid(), SIGCONT);
}

void Service::SetArgument(const std::string& flag, const std::string& value) {
  // Only the first occurrence of flag is changed. With {"--port", "9000"}, SetArgument("--port",
  // "9100") gives {"--port", "9100"}. An absent flag is appended with its value. The change takes
  // effect at the next Start or Restart.
  auto at = std::find(args_.begin(), args_.end(), flag);
  if (at != args_.end() && at + 1 != args_.end()) {
    *(at + 1) = value;
  } else {
    args_.push_back(flag);
    args_.push_back(value);
  }
}

void Service::Stop() {
  control_ = OrvSim::Control::_nil();
  if (!process_) return;
  // The process is continued first, so a paused one is not still stopped when its process object
  // is destroyed.
  Resume();
  process_.reset();
}

OrvSim::Control_ptr Service::Control() {
  // Cached until Start, Kill, Stop or a failed Restart probe clears it. This needs a started
  // process, because process_ is dereferenced.
  if (CORBA::is_nil(control_)) {
    CORBA::Object_var object = orb_->string_to_object(process_->Get("control").c_str());
    control_ = OrvSim::Control::_narrow(object);
  }
  return control_.in();
}

void Limit(const std::vector<Service*>& services, bool on) {
  for (Service* service : services) {
    CORBA::ULong most = 0;
    if (on) {
      // Nothing new from now on: the limit is what the fullest manager holds.
      most = 1;
      OrvSim::Subscriptions_var all = service->Control()->ReadSubscriptions();
      for (CORBA::ULong i = 0; i < all->length(); ++i)
        if (Live(all[i])) most = std::max(most, all[i].keys.length());
    }
    // Each service is capped by its own managers. When on is false, 0 is sent without reading any
    // subscriptions.
    service->Control()->SetSubscriptionLimit(most);
  }
}

// ---- LocalFaults ------------------------------------------------------------------

const std::vector<std::string>& LocalFaults::Kinds() {
  static const std::vector<std::string> kinds = {"disk-full", "cache-read", "cache-write", "threads"};
  return kinds;
}

void LocalFaults::Name(const std::string& path) {
  // Set in this process's environment, so only processes started after this call inherit it.
  path_ = path;
  ::setenv("ORV_FAULT_SWITCH", path.c_str(), 1);
}

bool LocalFaults::On(const std::string& fault, const std::vector<pid_t>& orve) {
  // An unknown kind returns false before anything changes. A known kind first turns off whatever
  // fault was on.
  if (std::find(Kinds().begin(), Kinds().end(), fault) == Kinds().end()) return false;
  Off();
  on_ = fault;
  if (fault == "disk-full") {
    // One page: no cache can grow, and every write of a row fails as on a
    // full or failing device (the journal's too).
    const rlimit full{4096, RLIM_INFINITY};
    // The soft limit is 4096 bytes and the hard limit is unlimited, so Off can raise it back. Only
    // pids where prlimit succeeded are recorded, so Off restores exactly those.
    for (pid_t pid : orve)
      if (::prlimit(pid, RLIMIT_FSIZE, &full, nullptr) == 0) limited_.push_back(pid);
    return true;
  }
  std::ofstream(path_) << fault << "\n";
  // The switch is read every 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return true;
}

void LocalFaults::Off() {
  if (on_.empty()) return;
  if (on_ == "disk-full") {
    const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    for (pid_t pid : limited_) ::prlimit(pid, RLIMIT_FSIZE, &room, nullptr);
    limited_.clear();
  } else {
    // Truncating the switch to empty clears the fault, and the same wait lets the processes see
    // it.
    std::ofstream(path_, std::ios::trunc).flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  on_.clear();
}

size_t LocalFaults::Said(const std::string& log, const std::string& fault) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // Every kind except "threads" is counted by the SQLite error phrase. The search resumes one
  // character past each hit, so it counts occurrences in the whole text. A log that cannot be
  // opened gives 0.
  const std::string line = fault == "threads" ? "cannot start the event threads" : "SQLite error";
  size_t n = 0;
  for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
  return n;
}

}  // namespace orvwalk

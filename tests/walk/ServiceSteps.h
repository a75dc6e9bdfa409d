// What the walks over the road do to its services and to ORVE from
// outside, in one place: an orvsim process stopped dead and started again on
// its own ports, stalled past its callers' time-outs, held to the
// subscriptions it has, its market moved on; ORVE's disk full and the
// faults switched on through its own injection points.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvSimControl.hh"
#include "OrvSimProcess.h"

namespace orvwalk {

// Days since 1970-01-01 of a date written YYYY-MM-DD (nothing for no such
// date), the date of such a day, and today's (UTC).
std::optional<long> DayNumber(const std::string& date);
std::string DateOfDay(long day);
std::string Today();

// A data manager that a live session holds: signed in, and pulling now or
// within the last five seconds (a client that died leaves its manager
// behind, never pulling again).
bool Live(const OrvSim::ManagerKeys& manager);

// One orvsim process of a walk's road. Its ports are among its arguments,
// so that a restart takes them again; a move of the market's date changes
// the date it starts on.
class Service {
 public:
  Service(std::string dir, std::vector<std::string> args) : dir_(std::move(dir)), args_(std::move(args)) {}

  // Empty, or what went wrong ("service: ...").
  std::string Start(CORBA::ORB_ptr orb);
  // Stopped dead (until Restart).
  void Kill();
  // Stopped dead, if it runs, and started again with its arguments; empty
  // once its control object answers on the new process.
  std::string Restart();
  // Its threads stopped (until Resume): calls to it run into their time-outs.
  void Pause();
  void Resume();
  // Sets `flag`'s value among its arguments for its next start.
  void SetArgument(const std::string& flag, const std::string& value);
  // Ends it for good (a paused one too).
  void Stop();

  OrvSim::Control_ptr Control();
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  const std::string& Get(const std::string& key) const { return process_->Get(key); }
  const std::vector<std::string>& Arguments() const { return args_; }

 private:
  CORBA::ORB_var orb_;
  std::string dir_;
  std::vector<std::string> args_;
  std::unique_ptr<orvsim::OrvSimProcess> process_;
  OrvSim::Control_var control_;
};

// On: no service takes a new subscription (each manager is held to what
// the fullest live one holds now). Off: their own limits again.
void Limit(const std::vector<Service*>& services, bool on);

// ORVE's local faults, each through its own injection point: "disk-full"
// (its file-size limit at one page, set on the running processes: no write
// of a cache finds room), "cache-read" and "cache-write" (its cache's file
// layer failing) and "threads" (no thread able to start), the last three
// through the fault switch that ORV_FAULT_SWITCH names to the ORVE
// processes started after the switch is made.
class LocalFaults {
 public:
  static const std::vector<std::string>& Kinds();
  // Names `path` as the switch of the ORVE processes started from now on.
  void Name(const std::string& path);
  // False for a fault of no such kind. `orve`: the processes a disk-full
  // applies to; those of a switched fault see it within 300 ms.
  bool On(const std::string& fault, const std::vector<pid_t>& orve);
  // The fault that is on goes off, for the processes it was set on.
  void Off();
  // How many lines of ORVE's log at `log` say a fault of the kind.
  static size_t Said(const std::string& log, const std::string& fault);

 private:
  std::string path_;
  std::string on_;
  std::vector<pid_t> limited_;
};

}  // namespace orvwalk

// The server program run as users and COM run it, each copy in a private
// home, registry and runtime folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/windows.h"
#include "tests/support/Eventually.h"

// Declared here so that Start can copy this process's environment into each spawned copy.
extern char** environ;

namespace {

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, so callers
// can poll for a file that does not exist yet.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OrveProgram : public ::testing::Test {
 protected:
  // Each test gets a fresh folder from mkdtemp, which fills in the XXXXXX in place (hence the
  // writable buffer), with 0700 home and run folders inside it.
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "orve-XXXXXX").string();
    ASSERT_NE(::mkdtemp(&templ[0]), nullptr);
    root_ = templ;
    ::mkdir((root_ + "/home").c_str(), 0700);
    ::mkdir((root_ + "/run").c_str(), 0700);
  }
  // Kills and reaps every copy still listed, then removes the folder; the error code keeps a
  // failed removal from throwing.
  void TearDown() override {
    for (pid_t pid : running_) Stop(pid);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // registry_ overrides the default file only when a test sets it, as the blocked-registry test
  // does.
  std::string Registry() const { return registry_.empty() ? root_ + "/registry.reg" : registry_; }
  std::string DataFolder() const { return root_ + "/home/Application Data/Orv/"; }
  std::string Log() const { return DataFolder() + "ORVE.log"; }

  // Spawns ORVE_PATH with the given arguments and an empty home meaning root_/home; returns -1
  // when spawning fails, otherwise records the pid so TearDown can end it.
  pid_t Start(const std::vector<std::string>& args, const std::string& home = "") {
    std::vector<std::string> env = {"USERPROFILE=" + (home.empty() ? root_ + "/home" : home),
                                    "ORV_REGISTRY=" + Registry(),
                                    "XDG_RUNTIME_DIR=" + root_ + "/run",
                                    "HOME=" + root_ + "/home"};
    // Passes the rest of the environment through but drops this process's own values of the four
    // variables set above, so each appears once. rfind(prefix, 0) is 0 only for a match, so any
    // nonzero result keeps the entry.
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("USERPROFILE=", 0) && v.rfind("ORV_REGISTRY=", 0) &&
          v.rfind("XDG_RUNTIME_DIR=", 0) && v.rfind("HOME=", 0))
        env.push_back(v);
    }
    std::vector<std::string> argv = {ORVE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The char pointers point into argv and env, which must stay alive until posix_spawn returns;
    // both lists end with nullptr.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(&s[0]);
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(&s[0]);
    e.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, ORVE_PATH, nullptr, nullptr, a.data(), e.data()) != 0) return -1;
    running_.push_back(pid);
    return pid;
  }

  // The exit status once the process ended within the limit, else -1.
  int WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Re-reads the whole log on each poll. Searching again from at + 1 counts overlapping matches
  // too.
  bool WaitForLog(const std::string& text, size_t count = 1) {
    return orvtest::Eventually([&] {
      const std::string log = Read(Log());
      size_t seen = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
      return seen >= count;
    }, std::chrono::seconds(20));
  }

  // Whether some copy holds the server's single-instance mutex.
  bool WaitForMutex(bool held) {
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    // The handle is closed at once: only whether the named mutex exists counts.
    return orvtest::Eventually([&] {
      HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "9491CBDC-6FEC-465b-A4BE-C8CA68414653");
      if (m) CloseHandle(m);
      return (m != nullptr) == held;
    }, std::chrono::seconds(20));
  }

  // The blocking waitpid reaps the killed copy, so it does not linger as a zombie.
  void Stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::string root_;
  std::string registry_;
  // Pids started and not yet reaped; WaitExit removes them, Stop does not.
  std::vector<pid_t> running_;
};

TEST_F(OrveProgram, RegServerWritesTheRegistryAndUnregServerTakesItOut) {
  int status = WaitExit(Start({"-RegServer"}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string reg = Read(Registry());
  EXPECT_NE(reg.find("[HKEY_CLASSES_ROOT\\AppID\\{816C5AED-5B36-4c36-BE13-686C018F5879}]"),
            std::string::npos)
      << reg;
  EXPECT_NE(reg.find("[HKEY_CLASSES_ROOT\\CLSID\\{FA944FE7-AEB8-4B5B-8315-11D19B1F6264}\\LocalServer32]\n@=\"" +
                     std::string(ORVE_PATH) + "\""),
            std::string::npos);
  EXPECT_NE(reg.find("[HKEY_CLASSES_ROOT\\ORVE.StocksEnt]"), std::string::npos);
  EXPECT_EQ(reg.find("OrvEnterprise.HVEnt"), std::string::npos) << "its script belongs to no map entry";
  EXPECT_NE(reg.find("[HKEY_CLASSES_ROOT\\TypeLib\\"), std::string::npos);

  // Unregistering is given with a slash and in lower case, where registering used a dash.
  status = WaitExit(Start({"/unregserver"}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  reg = Read(Registry());
  EXPECT_EQ(reg.find("816C5AED"), std::string::npos) << reg;
  EXPECT_EQ(reg.find("FA944FE7"), std::string::npos);
  EXPECT_EQ(reg.find("ORVE.ZmOrvEnt"), std::string::npos);
}

TEST_F(OrveProgram, RegistrationEndedAtAnyPointLeavesTheRegistryAsItWasOrComplete) {
  const std::string before =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brask\\Orv]\n\"ConnString\"=\"iiop:127.0.0.1:1\"\n";
  std::ofstream(Registry()) << before;
  // The reference run starts from the same single-key registry, so the later comparison is byte
  // for byte.
  ASSERT_EQ(WaitExit(Start({"-RegServer"})), 0);
  const std::string complete = Read(Registry());
  ASSERT_NE(complete.find("ORVE.StocksEnt"), std::string::npos);

  // Killed a little later each time, from before its first write to after
  // its last.
  for (int delayUs = 0, finished = 0; finished < 2 && delayUs < 400000; delayUs += 500) {
    // Each round starts again from the same registry and kills the copy 500 us later than the
    // round before, up to 800 rounds.
    std::ofstream(Registry(), std::ios::trunc) << before;
    pid_t pid = Start({"-RegServer"});
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    ::kill(pid, SIGKILL);
    const int status = WaitExit(pid);
    // WIFEXITED means the copy finished before SIGKILL reached it; the loop stops after two such
    // rounds, so the delays have passed the copy's last write.
    if (WIFEXITED(status)) ++finished;
    const std::string after = Read(Registry());
    ASSERT_TRUE(after == before || after == complete)
        << "killed after " << delayUs << " us:\n" << after;
  }
}

TEST_F(OrveProgram, ACopyStartedWhileAnotherRegistersLetsItFinish) {
  ASSERT_EQ(WaitExit(Start({"-RegServer"})), 0);
  const std::string complete = Read(Registry());
  for (int round = 0; round < 5; ++round) {
    // This serving copy holds the mutex before registration begins, so the second serving copy
    // meets both a holder and a registering copy.
    Start({"-Embedding"});
    ASSERT_TRUE(WaitForMutex(true));
    std::ofstream(Registry(), std::ios::trunc) << "";
    pid_t registering = Start({"-RegServer"});
    // A client that lost its server starts a serving copy at the same time.
    Start({"-Embedding"});
    const int status = WaitExit(registering);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the registering copy was ended";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read(Registry()), complete) << "round " << round;
    // Stop does not remove pids from running_, so the list is cleared by hand before the next
    // round.
    for (pid_t pid : running_) Stop(pid);
    running_.clear();
  }
}

TEST_F(OrveProgram, StartUpMakesTheDataFolderAndTheLogAndServes) {
  ASSERT_FALSE(std::filesystem::exists(DataFolder()));
  // A switch followed by more text registers nothing: the copy serves.
  pid_t server = Start({"/RegServer", "now"});
  // The log echoes the arguments joined by a space, which also shows that the copy took them as
  // serving, not registering.
  ASSERT_TRUE(WaitForLog("Param line\t: /RegServer now"));
  struct stat st {};
  ASSERT_EQ(::stat(DataFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string log = Read(Log());
  EXPECT_NE(log.find("Service\t\t: " + std::string(ORVE_PATH)), std::string::npos) << log;
  EXPECT_NE(log.find("Version\t\t: 1, 0, 2, 1"), std::string::npos);
  ASSERT_TRUE(WaitForMutex(true));
  // A serving copy is expected to still be running after 300 ms, which WaitExit reports as -1.
  EXPECT_EQ(WaitExit(server, std::chrono::milliseconds(300)), -1);
  EXPECT_EQ(Read(Registry()).find("LocalServer32"), std::string::npos);
}

TEST_F(OrveProgram, ASecondCopyEndsTheFirst) {
  pid_t first = Start({"-Embedding"});
  ASSERT_TRUE(WaitForMutex(true));
  pid_t second = Start({"-Embedding"});
  // The first copy must end once the second starts, whatever its exit status.
  EXPECT_NE(WaitExit(first), -1) << "the first copy is gone";
  ASSERT_TRUE(WaitForLog("ERROR DESCR : Only one copy of the service may be run."));
  EXPECT_EQ(WaitExit(second, std::chrono::milliseconds(300)), -1) << "the new copy goes on";
  ASSERT_TRUE(WaitForMutex(true)) << "and holds the mutex";
}

TEST_F(OrveProgram, RegistrationThatCannotWriteFailsWithItsResult) {
  // The registry file would have to live under a plain file.
  std::ofstream(root_ + "/blocked") << "x";
  // The parent path is a regular file, so the registry file cannot be created.
  registry_ = root_ + "/blocked/registry.reg";
  int status = WaitExit(Start({"-RegServer"}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
}

TEST_F(OrveProgram, SettingsAreCorrectedBeforeServing) {
  const std::string rootCa = root_ + "/ca.pem";
  std::ofstream(rootCa) << "ca";
  std::ofstream(Registry()) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brask\\Orv]\n"
                            << "\"LogLevel\"=dword:00000001\n"
                            << "\"ProtocolVersion\"=dword:00000001\n"
                            << "\"UseSSL\"=dword:00000001\n"
                            << "\"RootCertificateFile\"=\"" << rootCa << "\"\n"
                            << "\"CertificateFile\"=\"" << root_ << "/missing.pem\"\n"
                            << "\"KeyPass\"=\"secret\"\n";
  Start({"-Embedding"});
  // Both expected lines come from the one registry written above: protocol version 1 and the
  // missing certificate path.
  ASSERT_TRUE(WaitForLog("Invalid protocol version: 1. Protocol version reset to default value"));
  ASSERT_TRUE(WaitForLog("WARN DESCR: Cannot open key file: " + root_ + "/missing.pem"));
  EXPECT_EQ(Read(Log()).find("Cannot open certificate file"), std::string::npos);
}

TEST_F(OrveProgram, AUserDataFolderThatCannotBeMadeIsTheExitCode) {
  // A file where the home folder should be.
  std::ofstream(root_ + "/blocked") << "x";
  // Only this copy gets the file as its home; Log() still names the folder under root_/home, which
  // must stay without a log.
  int status = WaitExit(Start({"-Embedding"}, root_ + "/blocked"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(Log()));
}

}  // namespace

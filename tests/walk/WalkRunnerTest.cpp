/*
 * Checks the walk runner at two levels: Shrink and Rng are called directly, and the toy walk
 * program at TOY_WALK_PATH is run through a shell as a user would run it, with its merged output
 * and exit status read back. The end-to-end tests rewrite one mkstemp file under /tmp between runs
 * and unlink it at the end, so each expected "FAILED at step N" depends on that file's latest
 * contents.
 */
#include "tests/walk/WalkRunner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvwalk::Shrink;

// Fails when every one of `needed` is there, in that order.
std::function<bool(const std::vector<std::string>&)> NeedsInOrder(std::vector<std::string> needed,
                                                                  int* calls = nullptr) {
  // Greedy in-order matching: with needed {x, y}, "a x b y" takes next from 0 to 2 and fails,
  // while "y x" only reaches 1 and passes. The captures are copies, so the predicate outlives its
  // arguments.
  return [needed, calls](const std::vector<std::string>& steps) {
    if (calls) ++*calls;
    size_t next = 0;
    for (const std::string& s : steps)
      if (next < needed.size() && s == needed[next]) ++next;
    return next == needed.size();
  };
}

// Runs of whitespace separate words, so extra spaces give no empty words.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Shrink, FindsTheFewStepsAFailureNeedsInTheirOrder) {
  struct Case {
    const char* steps;
    const char* needed;
  };
  // Only the needed words in their order make a run fail, so the shortest failing subsequence is
  // exactly `needed`, even where words repeat, as open and close do in the last case.
  const Case cases[] = {
      {"a b x c d e f y g", "x y"},
      {"x", "x"},
      {"q w e r t y u i o p a s d f g h j k l", "e t o"},
      {"open open close open close close refresh open", "close open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    EXPECT_EQ(Shrink(Words(c.steps), NeedsInOrder(Words(c.needed)), 1000), Words(c.needed));
  }
}

TEST(Shrink, StopsWithinItsBudgetWithAShorterSequenceThatStillFails) {
  std::vector<std::string> steps;
  for (int i = 0; i < 200; ++i) steps.push_back("s" + std::to_string(i));
  int calls = 0;
  const auto fails = NeedsInOrder({"s3", "s77", "s150"}, &calls);
  // Twelve calls are too few to bring 200 steps down to three, so only the budget, a still-failing
  // result and some shrinking are checked; the last fails call is counted after the budget check.
  const std::vector<std::string> shrunk = Shrink(steps, fails, 12);
  EXPECT_LE(calls, 12);
  EXPECT_TRUE(fails(shrunk));
  EXPECT_LT(shrunk.size(), steps.size());
}

// With twenty draws from 0 to 1000, an equal sequence from seed 8 is all but impossible, while
// equal seeds must agree.
TEST(Rng, TheSameSeedMakesTheSameWalk) {
  orvwalk::Rng a(7), b(7), c(8);
  std::vector<int> x, y, z;
  for (int i = 0; i < 20; ++i) {
    x.push_back(a.Int(0, 1000));
    y.push_back(b.Int(0, 1000));
    z.push_back(c.Int(0, 1000));
  }
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
}

// The toy walk program, run as a user runs a walk.
std::string RunToy(const std::string& args, int* status) {
  // The shell keeps a quoted setting such as "second z" as one argument, and 2>&1 brings the
  // runner's standard error into `out`; pclose gives a wait status.
  const std::string command = std::string(TOY_WALK_PATH) + " " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  *status = ::pclose(p);
  return out;
}

TEST(WalkMain, AFailingSeedIsShrunkToTheStepsThatMakeItFailAndPrintedForReplay) {
  int status = 0;
  // The report shows the failure, then the setting line and the two steps, indented; the setting
  // is not counted among the steps.
  const std::string out = RunToy("--seeds 1-50 --steps 30", &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  const size_t at = out.find("shortest failing sequence (2 of");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("order: y came after x\n  second y\n  x\n  y\n", at), std::string::npos) << out.substr(at);

  // The printed sequence replays to the same failure.
  char name[] = "/tmp/toy-walk-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // A '#' line, leading spaces and a trailing comment are accepted; with no setting the default
  // applies, under which y after x fails at step 2 and y before x passes.
  std::ofstream(name) << "# from the shrink\nx\n  y   # the second\n";
  const std::string replayed = RunToy(std::string("--replay ") + name, &status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(replayed.find("FAILED at step 2"), std::string::npos) << replayed;
  std::ofstream(name) << "y\nx\n";
  EXPECT_NE(RunToy(std::string("--replay ") + name, &status).find("passed 2 steps"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::unlink(name);
}

// A walk's settings (here the letter that fails after x) are printed before
// its steps, kept whole while it shrinks, read back by a replay, and a
// --setting line replaces the replayed one.
TEST(WalkMain, SettingsArePrintedWithTheStepsKeptByTheShrinkAndReplayed) {
  int status = 0;
  std::string out = RunToy("--seeds 1-50 --steps 30 --setting \"second z\"", &status);
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  const size_t at = out.find("shortest failing sequence (2 of");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("order: z came after x\n  second z\n  x\n  z\n", at), std::string::npos) << out.substr(at);

  char name[] = "/tmp/toy-walk-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The setting line is not a step, so z fails at step 3; a --setting "second y" replaces the
  // file's setting, and y fails at step 2.
  std::ofstream(name) << "second z\nx\ny\nz\n";
  out = RunToy(std::string("--replay ") + name + " --no-shrink", &status);
  EXPECT_NE(out.find("FAILED at step 3"), std::string::npos) << out;
  out = RunToy(std::string("--replay ") + name + " --no-shrink --setting \"second y\"", &status);
  EXPECT_NE(out.find("FAILED at step 2"), std::string::npos) << out;
  // A replay that names no setting runs on the walk's default.
  std::ofstream(name) << "x\nz\n";
  out = RunToy(std::string("--replay ") + name, &status);
  EXPECT_NE(out.find("passed 2 steps"), std::string::npos) << out;
  ::unlink(name);
}

// What the toy's hung run left behind must be gone, and a crash is a failure.
TEST(WalkMain, AHungRunIsEndedWithWhatItStartedAndACrashIsAFailure) {
  char name[] = "/tmp/toy-walk-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name) << "a\nh\n";
  int status = 0;
  std::string out = RunToy(std::string("--replay ") + name + " --run-timeout 2 --no-shrink", &status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("FAILED at step 2 after"), std::string::npos) << out;
  EXPECT_NE(out.find("hang: the run took more than 2 s"), std::string::npos) << out;
  // No process of a walk is left: every one carries its run's root.
  bool left = false;
  // A leftover helper is a process with ORV_WALK_ROOT in its environment whose command line begins
  // with sleep; a process that cannot be read gives empty text and is passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (text.find("ORV_WALK_ROOT=") != std::string::npos && line.find("sleep") == 0) left = true;
  }
  EXPECT_FALSE(left) << "the hung run's helper outlived it";

  std::ofstream(name) << "a\nc\n";
  out = RunToy(std::string("--replay ") + name + " --no-shrink", &status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("crash: signal 11"), std::string::npos) << out;
  ::unlink(name);
}

TEST(WalkMain, BadUsageSaysWhatIsWrong) {
  int status = 0;
  // Bad usage exits with 2: a missing value, a range whose end is below its start, an unknown
  // option.
  EXPECT_NE(RunToy("--steps", &status).find("walk: --steps needs a value"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(RunToy("--seeds 5-2", &status).find("--seeds needs a number"), std::string::npos);
  EXPECT_NE(RunToy("--bogus", &status).find("unknown option '--bogus'"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace

/*
 * Tests the per-user folder and peer helpers: folders made with given modes, private folders that
 * are closed again when opened, and refusal of links, files and other users' folders. It also
 * covers the runtime folder chosen from XDG_RUNTIME_DIR or the effective user, and peer
 * credentials on sockets. The RuntimeFolder fixture gives the variable back after each case. One
 * case uses another owner only when run as root, and the effective-user case is skipped unless
 * root.
 */
#include "platform/sys/PerUser.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/win/TempFolder.h"

namespace {

// lstat reports a link's own mode rather than its target's. The mask keeps the permission, set-id
// and sticky bits. A missing path reads as 0, which fails any mode expectation.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// XDG_RUNTIME_DIR as each case sets it, given back afterwards.
class RuntimeFolder : public ::testing::Test {
 protected:
  // Whether the variable was set is kept apart from its value, so an unset variable is unset again
  // rather than left empty.
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_)
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  TempFolder tmp_;

 private:
  bool had_ = false;
  std::string old_;
};

TEST(MakeFolders, MakesWhatIsMissingAndLeavesWhatIsThere) {
  TempFolder tmp;
  ASSERT_EQ(::mkdir(tmp.File("open").c_str(), 0755), 0);
  // The chmod restores 0755 in case the umask cleared bits at mkdir.
  ASSERT_EQ(::chmod(tmp.File("open").c_str(), 0755), 0);
  EXPECT_EQ(orvsys::MakeFolders(tmp.File("open/a/b"), 0700), 0);
  EXPECT_EQ(ModeOf(tmp.File("open")), 0755u) << "a level that was there keeps its mode";
  EXPECT_EQ(ModeOf(tmp.File("open/a")), 0700u);
  EXPECT_EQ(ModeOf(tmp.File("open/a/b")), 0700u);
  EXPECT_EQ(orvsys::MakeFolders(tmp.File("open/a/b"), 0700), 0) << "all there already";

  TempFolder::Write(tmp.File("file"), "x");
  // A file in the way gives ENOTDIR both as the target and as a level above the target.
  EXPECT_EQ(orvsys::MakeFolders(tmp.File("file"), 0700), ENOTDIR);
  EXPECT_EQ(orvsys::MakeFolders(tmp.File("file/below"), 0700), ENOTDIR);
}

TEST(PrivateFolder, IsMadeClosedAndClosedAgainWhenOpened) {
  TempFolder tmp;
  const std::string path = tmp.File("private");
  orvsys::FolderCheck check = orvsys::MakePrivateFolder(path);
  ASSERT_TRUE(check) << check.why;
  EXPECT_EQ(ModeOf(path), 0700u);
  // The folder is opened to 0777 so that the second call must close it to 0700 again.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  check = orvsys::MakePrivateFolder(path);
  EXPECT_TRUE(check) << check.why;
  EXPECT_EQ(ModeOf(path), 0700u);

  // A missing parent is not made here: that is the caller's choice.
  check = orvsys::MakePrivateFolder(tmp.File("missing/private"));
  EXPECT_FALSE(check);
  EXPECT_EQ(check.error, ENOENT);
  EXPECT_FALSE(check.foreign);
}

TEST(PrivateFolder, RefusesWhatIsNotAFolderOfThisUser) {
  TempFolder tmp;
  ASSERT_EQ(::mkdir(tmp.File("elsewhere").c_str(), 0700), 0);
  // The link points at a real folder and is still refused as not a folder, and the folder it
  // points to keeps its mode.
  ASSERT_EQ(::symlink(tmp.File("elsewhere").c_str(), tmp.File("link").c_str()), 0);
  TempFolder::Write(tmp.File("file"), "x");
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {tmp.File("link"), tmp.File("link") + " is not a folder"},
      {tmp.File("file"), tmp.File("file") + " is not a folder"},
  };
  for (const Case& c : cases) {
    const orvsys::FolderCheck check = orvsys::MakePrivateFolder(c.path);
    EXPECT_FALSE(check) << c.path;
    EXPECT_EQ(check.error, EACCES) << c.path;
    EXPECT_TRUE(check.foreign) << c.path;
    EXPECT_EQ(check.why, c.why);
  }
  EXPECT_EQ(ModeOf(tmp.File("elsewhere")), 0700u);

  // Another user's folder: root can make one; anyone else has the root's.
  std::string foreign = "/";
  // As root the test makes a folder and gives it to another user and group. Otherwise "/" serves,
  // which belongs to root.
  if (::geteuid() == 0) {
    foreign = tmp.File("nobody");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const orvsys::FolderCheck check = orvsys::MakePrivateFolder(foreign);
  EXPECT_FALSE(check);
  EXPECT_TRUE(check.foreign);
  EXPECT_EQ(check.why, foreign + " belongs to another user");
  if (foreign != "/") {
    EXPECT_EQ(ModeOf(foreign) & 0777, 0777u) << "another user's folder is left alone";
  }
}

TEST_F(RuntimeFolder, LiesInTheUsersRuntimeFolderWhichIsMadeWhenMissing) {
  const std::string base = tmp_.File("run/user");
  // With and without a trailing slash, the result is base + "/orv", with no doubled slash.
  for (const std::string& xdg : {base, base + "/"}) {
    ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    orvsys::FolderCheck check;
    EXPECT_EQ(orvsys::RuntimeFolder(&check), base + "/orv");
    EXPECT_TRUE(check) << check.why;
  }
  // The missing levels "run" and "run/user" were made at 0700 along the way.
  EXPECT_EQ(ModeOf(tmp_.File("run")), 0700u);
  EXPECT_EQ(ModeOf(base), 0700u);
  EXPECT_EQ(ModeOf(base + "/orv"), 0700u);
}

TEST_F(RuntimeFolder, IsNamedAfterTheEffectiveUserWithoutARuntimeFolder) {
  // An unset variable and an empty one both fall back to a folder named after the effective user
  // id.
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    if (empty)
      ::setenv("XDG_RUNTIME_DIR", empty, 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    orvsys::FolderCheck check;
    EXPECT_EQ(orvsys::RuntimeFolder(&check), "/tmp/orv-" + std::to_string(::geteuid()));
  }
}

TEST_F(RuntimeFolder, FailsWhereTheRuntimeFolderCannotBe) {
  // A runtime folder that is a file gives ENOTDIR, is not foreign, and the reason names the path.
  TempFolder::Write(tmp_.File("file"), "x");
  ::setenv("XDG_RUNTIME_DIR", tmp_.File("file").c_str(), 1);
  orvsys::FolderCheck check;
  orvsys::RuntimeFolder(&check);
  EXPECT_FALSE(check);
  EXPECT_EQ(check.error, ENOTDIR);
  EXPECT_FALSE(check.foreign);
  EXPECT_NE(check.why.find(tmp_.File("file")), std::string::npos) << check.why;

  ASSERT_EQ(::mkdir(tmp_.File("run").c_str(), 0700), 0);
  // "orv" inside the runtime folder is made a link, which is refused as foreign.
  ASSERT_EQ(::symlink(tmp_.Path().c_str(), tmp_.File("run/orv").c_str()), 0);
  ::setenv("XDG_RUNTIME_DIR", tmp_.File("run").c_str(), 1);
  orvsys::RuntimeFolder(&check);
  EXPECT_FALSE(check);
  EXPECT_TRUE(check.foreign);
}

TEST(Peer, OfASocketPairIsThisProcessAndOnlyASocketHasOne) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  std::string why;
  EXPECT_TRUE(orvsys::PeerIsSameUser(fds[0], &why, &pid, &uid)) << why;
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);

  int pipe[2];
  // A pipe has no peer credentials, so the call fails and pid stays 0.
  ASSERT_EQ(::pipe(pipe), 0);
  pid = 0;
  EXPECT_FALSE(orvsys::PeerIsSameUser(pipe[0], &why, &pid));
  EXPECT_EQ(why.rfind("cannot read peer credentials: ", 0), 0u) << why;
  EXPECT_EQ(pid, 0) << "nothing is told of a peer the kernel did not name";
  ::close(pipe[0]);
  ::close(pipe[1]);
}

// A process whose effective user is not its real one (a set-user-id
// program, or one that gave up its rights for a while) owns what it makes
// and is the user its peers see: both are its own.
TEST(EffectiveUser, OwnsTheFoldersItMakesAndIsThePeerItsSocketsShow) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can take another effective user";
  TempFolder tmp;
  // The folder is opened to all so that the child, under another effective user, can make its own
  // folder inside it.
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because once the effective user is no longer root, setegid is no
    // longer permitted. _exit ends the child without running the parent's test teardown.
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(10);
    if (!orvsys::MakePrivateFolder(tmp.File("mine"))) ::_exit(11);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(12);
    ::_exit(orvsys::PeerIsSameUser(fds[0], nullptr) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no other user; 11: its folder refused; 13: its peer refused";
}

}  // namespace

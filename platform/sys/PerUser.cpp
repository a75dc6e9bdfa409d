/*
 * Creates folder paths level by level, makes and checks the private per-user folder, picks the
 * runtime folder from XDG_RUNTIME_DIR or /tmp, and compares a Unix socket peer's credentials with
 * the effective user. RuntimeFolder uses MakeFolders only for the levels of XDG_RUNTIME_DIR and
 * MakePrivateFolder for its own folder, handing the outcome back through check.
 */
#include "platform/sys/PerUser.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orvsys {

int MakeFolders(const std::string& path, mode_t mode) {
  // mkdir is tried at each '/' and at the end; starting at 1 skips the empty prefix of an absolute
  // path, so "/a/b" makes "/a" and then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string level = path.substr(0, pos);
    if (::mkdir(level.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  // stat follows links, so a link to a folder passes here.
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

FolderCheck MakePrivateFolder(const std::string& path) {
  FolderCheck check;
  auto fail = [&](int error, bool foreign, std::string why) {
    check.error = error;
    check.foreign = foreign;
    check.why = std::move(why);
    return check;
  };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    return fail(error, false, "cannot create " + path + ": " + std::strerror(error));
  }
  struct stat st;
  // lstat rather than stat: a link to a folder shows as a link and is refused as foreign below.
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    return fail(error, false, path + ": " + std::strerror(error));
  }
  if (!S_ISDIR(st.st_mode)) return fail(EACCES, true, path + " is not a folder");
  // Ownership is compared with the effective user; a folder that passes is then set to 0700 only
  // when it has a group or other bit set, and a failing chmod is not counted as foreign.
  if (st.st_uid != ::geteuid()) return fail(EACCES, true, path + " belongs to another user");
  // Ours, so we may tighten it rather than give up.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return fail(EACCES, false, path + " is open to other users and cannot be closed");
  return check;
}

std::string RuntimeFolder(FolderCheck* check) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || *xdg == '\0') {
    const std::string folder = "/tmp/orv-" + std::to_string(::geteuid());
    *check = MakePrivateFolder(folder);
    return folder;
  }
  std::string base = xdg;
  // A trailing slash is not doubled: "/run/x/" gives "/run/x/orv".
  const std::string folder = base + (base.back() == '/' ? "orv" : "/orv");
  // The folder's path is returned even on failure; only check tells whether it may be used.
  if (const int error = MakeFolders(base, 0700)) {
    *check = FolderCheck{error, false, "cannot create " + base + ": " + std::strerror(error)};
    return folder;
  }
  *check = MakePrivateFolder(folder);
  return folder;
}

bool PeerIsSameUser(int fd, std::string* why, pid_t* peerPid, uid_t* peerUid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    const int error = errno;
    if (why) *why = std::string("cannot read peer credentials: ") + std::strerror(error);
    return false;
  }
  // Pid and user are given before the comparison, so the caller has them for a peer of another
  // user too.
  if (peerPid) *peerPid = cred.pid;
  if (peerUid) *peerUid = cred.uid;
  if (cred.uid != ::geteuid()) {
    if (why)
      *why = "peer process " + std::to_string(cred.pid) + " runs as user " + std::to_string(cred.uid) +
             ", not as " + std::to_string(::geteuid());
    return false;
  }
  return true;
}

}  // namespace orvsys

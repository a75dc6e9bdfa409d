// The rules that keep one user's sockets, lock files and private folders
// from every other user, shared by the object transport, the DDE layer, the
// named mutexes, the registry and the logger.
//
// "This user" is the effective one throughout: the kernel makes new files
// and folders owned by it, checks access against it and records it as a
// socket peer's credentials, so comparing any of those with the real user
// compares two different things in a process whose two users differ.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvsys {

// Creates every missing level of `path` with `mode`; levels that exist are
// left as they are. 0 once `path` is a folder, else an errno value (ENOTDIR
// when something else stands there).
int MakeFolders(const std::string& path, mode_t mode);

// Whether a folder is fit to hold what only this user may reach.
struct FolderCheck {
  int error = 0;         // 0 when it is, else an errno value
  bool foreign = false;  // a link, a file or another user's folder is in its place
  std::string why;       // what is wrong, for the log
  explicit operator bool() const { return error == 0; }
};

// Makes `path` (its parent must exist) mode 0700 when it is missing, and
// accepts it only as a folder of this user, never a link to one: whoever
// can write there could put a socket of theirs in the place of a server's.
// One that others may enter is closed to them.
FolderCheck MakePrivateFolder(const std::string& path);

// The per-user folder of sockets and lock files, without an ending '/':
// "$XDG_RUNTIME_DIR/orv", else "/tmp/orv-<uid>". Missing levels of
// $XDG_RUNTIME_DIR are made mode 0700; the folder itself is made private as
// above, with the outcome in `check`.
std::string RuntimeFolder(FolderCheck* check);

// Whether the process at the other end of a connected Unix socket runs as
// this user. Its pid and user are given once the kernel has told them.
bool PeerIsSameUser(int fd, std::string* why, pid_t* peerPid = nullptr, uid_t* peerUid = nullptr);

}  // namespace orvsys

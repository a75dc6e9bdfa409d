/*
 * Works out the per-user folders and files the program keeps its data in, from environment
 * variables with fallbacks to the home folder. Adds file helpers built on them: an errno to Win32
 * mapping, a whole-file read, an atomic replace and an exclusive per-file lock. Failures come back
 * as Win32 codes, either returned or set with SetLastError beside an empty string. FileWriteLock
 * depends on RuntimeFolder for where its lock files live.
 */
#include "platform/win/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/log/Log.h"
#include "platform/sys/PerUser.h"
#include "platform/sys/Syscalls.h"
#include "platform/win/internal.h"
#include "platform/win/winerror.h"

namespace orvwin {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A non-empty HOME wins over the passwd entry; an empty result means neither is known.
std::string Home() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return {};
}

std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

}  // namespace

// USERPROFILE comes first: /home/a gives "/home/a/Application Data/Orv/". Otherwise XDG_DATA_HOME
// or, with HOME /home/a, "/home/a/.local/share/Orv/". A success always ends in '/'.
std::string UserDataFolder() {
  std::string folder;
  std::string profile = Env("USERPROFILE");
  if (!profile.empty()) {
    folder = WithSlash(profile) + "Application Data/Orv/";
  } else {
    std::string data = Env("XDG_DATA_HOME");
    if (data.empty()) {
      std::string home = Home();
      if (home.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
      }
      data = WithSlash(home) + ".local/share";
    }
    folder = WithSlash(data) + "Orv/";
  }
  // The trailing slash is cut off for MakeFolders; a nonzero result is an errno value.
  if (const int error = orvsys::MakeFolders(folder.substr(0, folder.size() - 1), 0700)) {
    SetLastError(detail::Win32FromErrno(error, ERROR_PATH_NOT_FOUND));
    return {};
  }
  // It holds the credentials, the log and the caches: a folder made by an
  // older build or by hand is narrowed to its owner as well.
  struct stat st;
  // Only a folder owned by the effective user that has any group or other permission bit is
  // changed; a chmod failure is ignored.
  if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(folder.c_str(), 0700);
  return folder;
}

// A folder failing the check is refused, and it is logged when it belongs to someone else; the
// error code comes from check.error.
std::string RuntimeFolder() {
  orvsys::FolderCheck check;
  const std::string folder = orvsys::RuntimeFolder(&check);
  if (!check) {
    if (check.foreign)
      ORV_LOG(orvlog::kError, "Runtime folder " << folder << " is not a folder owned by this user; refused");
    SetLastError(detail::Win32FromErrno(check.error, ERROR_PATH_NOT_FOUND));
    return {};
  }
  return folder + "/";
}

// ORV_REGISTRY is used as given. With no XDG_CONFIG_HOME and no known home, WithSlash("") gives
// "/", so the path becomes "/.config/orv/registry.reg".
std::string RegistryPath() {
  std::string explicitPath = Env("ORV_REGISTRY");
  if (!explicitPath.empty()) return explicitPath;
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = WithSlash(Home()) + ".config";
  return WithSlash(config) + "orv/registry.reg";
}

namespace detail {

// Unlisted values, 0 included, map to the caller's fallback.
DWORD Win32FromErrno(int error, DWORD fallback) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return fallback;
  }
}

// out is cleared first, so after a read error it may hold part of the file. Reads in 8 KiB chunks,
// retrying on EINTR, until end of file.
DWORD ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Win32FromErrno(errno, ERROR_CANTREAD);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      DWORD err = Win32FromErrno(errno, ERROR_CANTREAD);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ERROR_SUCCESS;
}

// Writes content to a hidden temp file ".name.XXXXXX" beside the target, syncs it and renames it
// over the target, so readers see either the old or the new file whole. An existing file keeps its
// permission bits; newFileMode is used only for a new file. A failure before the rename removes
// the temp file and leaves the target untouched.
DWORD ReplaceFile(const std::string& path, const std::string& content, unsigned newFileMode) {
  // Replace the file a symbolic link points to, not the link.
  std::string target = path;
  // realpath fails for a missing file, and the path is then used as given.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  mode_t mode = static_cast<mode_t>(newFileMode);
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  // ENOENT from mkstemp means the folder does not exist.
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno, ERROR_CANTWRITE);
  DWORD err = ERROR_SUCCESS;
  if (::fchmod(fd, mode) != 0) err = Win32FromErrno(errno, ERROR_CANTWRITE);
  size_t done = 0;
  while (err == ERROR_SUCCESS && done < content.size()) {
    ssize_t n = orvsys::FileWrite(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Win32FromErrno(errno, ERROR_CANTWRITE);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == ERROR_SUCCESS && orvsys::FileSync(fd) != 0) err = Win32FromErrno(errno, ERROR_CANTWRITE);
  // close can report a delayed write error, so it also counts as a failure.
  if (::close(fd) != 0 && err == ERROR_SUCCESS) err = ERROR_CANTWRITE;
  if (err == ERROR_SUCCESS && orvsys::FileRename(tmp.c_str(), target.c_str()) != 0)
    err = Win32FromErrno(errno, ERROR_CANTWRITE);
  if (err != ERROR_SUCCESS) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename is only kept once the folder is flushed: a folder that
  // cannot be flushed leaves the caller unsure the new file outlives a
  // crash, and that is a failure to report, not to pass over.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here; an error only means its survival of a crash is
  // unconfirmed.
  if (dfd < 0) return Win32FromErrno(errno, ERROR_CANTWRITE);
  if (orvsys::FileSync(dfd) != 0) err = Win32FromErrno(errno, ERROR_CANTWRITE);
  ::close(dfd);
  return err;
}

// Blocks until it holds an exclusive flock on a lock file in the runtime folder named after a hash
// of the resolved path. All of this user's processes that lock the same file, through any link to
// it, therefore take turns. On failure error_ is set and no lock is held. The lock lasts as long
// as the object.
FileWriteLock::FileWriteLock(const std::string& path) {
  std::string folder = RuntimeFolder();
  if (folder.empty()) {
    error_ = GetLastError();
    return;
  }
  std::string key = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    key = real;
    std::free(real);
  }
  // FNV-1a: stable across builds and processes, unlike std::hash.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[40];
  // The hash is printed as 16 hex digits, so 255 gives "file-00000000000000ff.lock", 26
  // characters, well within 40 bytes.
  std::snprintf(name, sizeof name, "file-%016llx.lock", static_cast<unsigned long long>(h));
  fd_ = ::open((folder + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = Win32FromErrno(errno, ERROR_CANTWRITE);
    return;
  }
  // EINTR retries; any other flock error closes the file and reports ERROR_LOCK_VIOLATION.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = ERROR_LOCK_VIOLATION;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileWriteLock::~FileWriteLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

// ASCII only: bytes outside A-Z, UTF-8 included, are left alone.
std::string ToLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Same ASCII-only folding as ToLower; different lengths fail before any byte is compared.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace orvwin

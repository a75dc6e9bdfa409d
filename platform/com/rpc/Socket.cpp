/*
 * Helpers for AF_UNIX stream sockets: address building, the socket folder and paths, connecting,
 * and writes that loop until every byte is sent. Listener owns a listening socket and an accept
 * thread whose poll watches a nonblocking wake-up pipe as well. Pause, Resume and Close change a
 * flag and then write a byte to the pipe, so the thread's poll returns and Run rereads stop_ and
 * paused_. Open sets every field before the thread starts, and Close joins the thread before it
 * resets them.
 */
#include "platform/com/rpc/Socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/log/Log.h"
#include "platform/sys/PerUser.h"
#include "platform/sys/Syscalls.h"

namespace orvrpc {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// sun_path also needs room for the terminating NUL: on Linux, where it holds 108 bytes, a 107-byte
// path fits and a 108-byte one is refused. The memset leaves no stray bytes after the name.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// An empty result means failure, and `why` is filled only if it is given.
std::string SocketFolder(std::string* why) {
  orvsys::FolderCheck check;
  const std::string folder = orvsys::RuntimeFolder(&check);
  if (!check) {
    if (why) *why = check.why;
    return std::string();
  }
  return folder + "/";
}

std::string ClassSocketPath(const std::string& folder, const std::string& clsidText) {
  return folder + clsidText + ".com";
}

bool MakeSocketPair(UniqueFd* a, UniqueFd* b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  a->Reset(fds[0]);
  b->Reset(fds[1]);
  return true;
}

// close in Reset may change errno, so the connect error is saved across it for the caller.
UniqueFd ConnectUnix(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  if (orvsys::ConnectBlocking(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    fd.Reset();
    errno = e;
  }
  return fd;
}

// send may write only part of the buffer; the loop moves past what went and retries after EINTR.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = orvsys::Sys().send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Leading empty pieces are skipped first. After each sendmsg, whole pieces are passed over and a
// partly written one is advanced: pieces of 10 and 20 bytes with 15 sent leave the second at
// offset 5 with 15 bytes left. One call takes at most IOV_MAX pieces.
bool SendAllV(int fd, iovec* iov, size_t count) {
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    ssize_t n = orvsys::Sys().sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = size_t(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// Close first, so reopening stops any earlier thread. The probe connect tells a live listener from
// a stale file; only after it fails is the file unlinked, since bind fails with EADDRINUSE on an
// existing path.
bool Listener::Open(const std::string& path, AcceptFn onAccept, std::string* why) {
  Close();
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    if (why) *why = "socket path too long: " + path;
    return false;
  }
  {
    UniqueFd probe = ConnectUnix(path);
    if (probe.Valid()) {
      if (why) *why = "another process already listens on " + path;
      errno = EADDRINUSE;
      return false;
    }
  }
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.Get(), 64) != 0) {
    if (why) *why = "cannot listen on " + path + ": " + std::strerror(errno);
    return false;
  }
  int pipeFds[2];
  // A nonblocking pipe lets Run's drain loop stop when the pipe is empty, and wake-up writes never
  // block when it is full.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (why) *why = std::string("cannot create wake-up pipe: ") + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  wakeRead_.Reset(pipeFds[0]);
  wakeWrite_.Reset(pipeFds[1]);
  path_ = path;
  fd_ = std::move(fd);
  onAccept_ = std::move(onAccept);
  stop_ = false;
  paused_ = false;
  {
    orv::MutexLock lock(mu_);
    // thread_ is guarded by mu_, which Close takes while it joins.
    thread_ = std::thread([this] { Run(); });
  }
  ORV_LOG(orvlog::kDebug, "listening on " << path_);
  return true;
}

// The flag is stored before the byte is written, so the woken thread reads the new value when it
// builds its next poll.
void Listener::Pause() {
  paused_ = true;
  char c = 0;
  (void)!::write(wakeWrite_.Get(), &c, 1);
}

void Listener::Resume() {
  paused_ = false;
  char c = 0;
  (void)!::write(wakeWrite_.Get(), &c, 1);
}

// mu_ is held through the join: a concurrent second Close waits, then finds fd_ invalid and
// returns.
void Listener::Close() {
  orv::MutexLock lock(mu_);
  if (!fd_.Valid()) return;
  stop_ = true;
  char c = 0;
  (void)!::write(wakeWrite_.Get(), &c, 1);
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
  fd_.Reset();
  wakeRead_.Reset();
  wakeWrite_.Reset();
  ORV_LOG(orvlog::kDebug, "closed socket " << path_);
}

void Listener::Run() {
  while (!stop_) {
    pollfd fds[2];
    fds[0].fd = wakeRead_.Get();
    fds[0].events = POLLIN;
    fds[1].fd = fd_.Get();
    fds[1].events = POLLIN;
    // While paused the listening socket is not watched, so connections
    // wait in its backlog instead of being accepted.
    int n = orvsys::Sys().poll(fds, paused_ ? 1 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ORV_LOG(orvlog::kError, "ERROR: poll on " << path_ << ": " << std::strerror(errno));
      return;
    }
    // A wake-up byte only makes the loop start over: stop_ and paused_ are read again and poll is
    // rebuilt.
    if (fds[0].revents) {
      char buf[64];
      while (::read(wakeRead_.Get(), buf, sizeof(buf)) > 0) {
      }
      continue;
    }
    // A Pause that arrives after poll returned leaves the connection waiting in the backlog.
    if (paused_ || !(fds[1].revents & POLLIN)) continue;
    UniqueFd conn(orvsys::Sys().accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid()) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED) continue;
      ORV_LOG(orvlog::kWarn, "accept on " << path_ << ": " << std::strerror(e));
      // The connection stays in the backlog, so poll would report it again
      // at once: out of descriptors this would spin. Give the process a
      // moment (a Close still wakes us).
      pollfd wake{wakeRead_.Get(), POLLIN, 0};
      ::poll(&wake, 1, 100);
      continue;
    }
    std::string why;
    // A refused connection is closed when `conn` goes out of scope at the continue.
    if (!PeerIsSameUser(conn.Get(), &why)) {
      ORV_LOG(orvlog::kWarn, "refused connection on " << path_ << ": " << why);
      continue;
    }
    // Ownership of the descriptor passes to the callback.
    onAccept_(std::move(conn));
  }
}

}  // namespace orvrpc

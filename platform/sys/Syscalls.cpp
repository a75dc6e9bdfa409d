/*
 * Holds the table of the system's own calls and an atomic pointer to the table in use, which
 * ScopedSyscalls swaps for a scope. The file and thread wrappers take the slot of the table in
 * use, or the system's call when that slot is null. StartThread asks the fault switch first, and
 * ConnectBlocking waits out an interrupted connect through the table's connect and poll.
 */
#include "platform/sys/Syscalls.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "platform/sys/FaultSwitch.h"

namespace orvsys {

namespace {

ssize_t RealRead(int fd, void* data, size_t size) { return ::read(fd, data, size); }

int RealStartThread(std::thread* thread, std::function<void()> body) {
  try {
    *thread = std::thread(std::move(body));
    return 0;
  } catch (const std::system_error& e) {
    // A system_error without a code is reported as EAGAIN, so a refused start is never read as
    // success.
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
}

// Positional: the entries must follow the field order of Syscalls.
const Syscalls kReal{
    &::send, &::recv, &RealRead, &::poll, &::connect, &::accept4, &::sendmsg, &::write, &::fsync, &::rename,
    &RealStartThread,
};

std::atomic<const Syscalls*> g_current{&kReal};

}  // namespace

const Syscalls& RealSyscalls() { return kReal; }

const Syscalls& Sys() { return *g_current.load(std::memory_order_acquire); }

ssize_t FileWrite(int fd, const void* data, size_t size) {
  const Syscalls& s = Sys();
  return (s.write ? s.write : kReal.write)(fd, data, size);
}

int FileSync(int fd) {
  const Syscalls& s = Sys();
  return (s.fsync ? s.fsync : kReal.fsync)(fd);
}

int FileRename(const char* from, const char* to) {
  const Syscalls& s = Sys();
  return (s.rename ? s.rename : kReal.rename)(from, to);
}

int StartThread(std::thread* thread, std::function<void()> body) {
  // An active thread-start fault refuses before any table is asked, a test's included.
  if (FaultOn(Fault::kThreadStarts)) return EAGAIN;
  const Syscalls& s = Sys();
  return (s.startThread ? s.startThread : kReal.startThread)(thread, std::move(body));
}

int ConnectBlocking(int fd, const sockaddr* address, socklen_t size) {
  for (;;) {
    if (Sys().connect(fd, address, size) == 0) return 0;
    // Only an interrupted connect is waited out; any other failure returns -1 with connect's
    // errno.
    if (errno != EINTR) return -1;
    pollfd wait{fd, POLLOUT, 0};
    int ready;
    do {
      ready = Sys().poll(&wait, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error != 0) {
      errno = error;
      return -1;
    }
    sockaddr_storage peer;
    socklen_t peerSize = sizeof peer;
    // A peer name means the background connect has finished; ENOTCONN means none went on, so the
    // loop connects again.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) return 0;
    if (errno != ENOTCONN) return -1;
  }
}

ScopedSyscalls::ScopedSyscalls(const Syscalls* table)
    : saved_(g_current.exchange(table ? table : &kReal, std::memory_order_acq_rel)) {}

ScopedSyscalls::~ScopedSyscalls() { g_current.store(saved_, std::memory_order_release); }

}  // namespace orvsys

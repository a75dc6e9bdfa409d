/*
 * Implements the DDEML entry points over Unix-domain stream sockets. Each instance owns an epoll
 * set, an eventfd that wakes its I/O thread, a hidden window that receives posted events, and
 * tables of services and conversations. A process-wide registry maps instance ids and conversation
 * handles to shared objects, so handles passed in by callers are looked up under its lock and
 * never dereferenced. A server binds one listening socket per service at a path built from the
 * folded name, and a client connects to that path and trades frames through Exchange.
 * DdeInitializeA must come first; DdeUninitialize joins the I/O thread before it tears down
 * sockets, conversations, atoms and data.
 */
#include "platform/dde/DdeInstance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dde/DdeHandles.h"
#include "platform/dde/DdeState.h"
#include "platform/dde/DdeWire.h"
#include "platform/log/Log.h"
#include "platform/sys/Syscalls.h"
#include "platform/ui/winuser.h"
#include "platform/win/folders.h"
#include "platform/win/thread.h"

namespace orvdde {

// Created on first use; the function-local static makes that creation thread-safe.
Registry& Reg() {
  static Registry* registry = new Registry;  // the I/O threads may outlive main's statics
  return *registry;
}

// Returns a shared owner, so the instance stays alive while the caller uses it even if
// DdeUninitialize erases it from the registry meanwhile.
std::shared_ptr<Instance> Find(DWORD id) {
  orv::MutexLock g(Reg().lock);
  auto it = Reg().instances.find(id);
  return it == Reg().instances.end() ? nullptr : it->second;
}

// An HCONV holds the conversation's numeric id, not a pointer; an unknown or already forgotten
// handle yields null.
std::shared_ptr<Conn> FindConv(HCONV hconv) {
  orv::MutexLock g(Reg().lock);
  auto it = Reg().convs.find(reinterpret_cast<uintptr_t>(hconv));
  return it == Reg().convs.end() ? nullptr : it->second;
}

// The id comes from one counter under the registry lock, so conversation ids are unique across all
// instances. The registry keeps a shared owner until ForgetConv. The fd is set under c->io because
// other threads read it under that lock.
std::shared_ptr<Conn> NewConn(DWORD instance, bool server, int fd) {
  auto c = std::make_shared<Conn>();
  c->server = server;
  c->instance = instance;
  {
    orv::MutexLock io(c->io);
    c->fd = fd;
  }
  orv::MutexLock g(Reg().lock);
  c->id = Reg().nextConv++;
  Reg().convs[c->id] = c;
  return c;
}

// Drops only the registry's reference, so the handle no longer resolves; the Conn lives on while
// an instance table or a queued event still holds it.
void ForgetConv(uintptr_t id) {
  orv::MutexLock g(Reg().lock);
  Reg().convs.erase(id);
}

// Callers treat an empty result as an invalid handle.
std::string Text(HSZ hsz) {
  std::string s;
  AtomText(hsz, &s);
  return s;
}

// Every application callback goes through here, so a throwing callback is logged and answered with
// null.
HDDEDATA Call(Instance& inst, UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2,
              HDDEDATA data, ULONG_PTR data1, ULONG_PTR data2) {
  try {
    return inst.callback(type, format, conv, hsz1, hsz2, data, data1, data2);
  } catch (...) {
    // An exception must not unwind through the message loop; the
    // transaction is refused as if the callback had answered 0.
    ORV_LOGF(orvlog::kError, "dde: the callback of instance %lu threw on transaction 0x%X",
                  (unsigned long)inst.id, type);
    return nullptr;
  }
}

namespace {

// Returns false so callers can write return Fail(...).
bool Fail(Instance& inst, UINT error) {
  inst.lastError = error;
  return false;
}

// Percent-encodes every byte that is not a letter, digit, '-', '_' or '.', which keeps the name a
// single path component. For example, "a b/c" becomes "a%20b%2Fc". Three characters plus the
// terminator fill hex.
std::string Encoded(const std::string& folded) {
  std::string out;
  for (unsigned char ch : folded) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out.push_back(char(ch));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      out += hex;
    }
  }
  return out;
}

// Refuses empty paths and any path that leaves no room for a terminating NUL. The memset supplies
// that NUL.
bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

void CloseService(Service& s) {
  ::close(s.fd);
  // Only our own socket file is removed: another server may have taken the
  // name over since.
  struct stat st {};
  if (::stat(s.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(s.path.c_str());
}

// Names are compared folded, so registering a name this instance already serves succeeds without a
// second socket. On EADDRINUSE, a blocking connect probes the existing file. If it connects,
// another process owns the name; if not, the stale file is unlinked and bind is tried again.
bool RegisterService(Instance& inst, HSZ hsz) {
  std::string name = Text(hsz);
  if (name.empty()) return Fail(inst, DMLERR_INVALIDPARAMETER);
  std::string folded = Fold(name);
  {
    orv::MutexLock g(inst.lock);
    if (inst.services.count(folded)) return true;
  }
  std::string path = ServiceSocketPath(name);
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    ORV_LOGF(orvlog::kError, "dde: no socket for service \"%s\"", name.c_str());
    return Fail(inst, DMLERR_SYS_ERROR);
  }
  // Non-blocking, so Accept can loop until EAGAIN.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(inst, DMLERR_SYS_ERROR);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      ::close(fd);
      return Fail(inst, DMLERR_SYS_ERROR);
    }
    // A live server keeps its name; a socket file left by one that died is
    // taken over.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 &&
                orvsys::ConnectBlocking(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      ::close(fd);
      ORV_LOGF(orvlog::kError, "dde: service \"%s\" is already served by another program",
               name.c_str());
      return Fail(inst, DMLERR_DLL_USAGE);
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return Fail(inst, DMLERR_SYS_ERROR);
    }
  }
  // If listen fails, the file just bound is removed as well.
  if (::listen(fd, 64) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(inst, DMLERR_SYS_ERROR);
  }
  // The Service entry holds a reference on the handle; UnregisterService releases it.
  AtomKeep(inst.id, hsz);
  uint64_t key;
  {
    orv::MutexLock g(inst.lock);
    // The tag bit lets IoThread tell listener events from conversation ids. The counter keeps keys
    // distinct even after a service is removed and registered again.
    key = kListenerTag | inst.nextListenerKey++;
    inst.services[folded] = Service{hsz, fd, path, key};
  }
  // Watched only after the table entry exists, because the I/O thread looks the listener up by
  // key.
  Watch(inst, fd, key, EPOLLIN);
  ORV_LOGF(orvlog::kInfo, "dde: service \"%s\" listens on %s", name.c_str(), path.c_str());
  return true;
}

// A null hsz removes every service, as DdeUninitialize needs. Entries are collected under the
// lock, and their sockets are closed after it is released. A named service that is not registered
// fails with DMLERR_INVALIDPARAMETER; a null hsz with nothing registered succeeds.
bool UnregisterService(Instance& inst, HSZ hsz) {
  std::vector<Service> gone;
  {
    orv::MutexLock g(inst.lock);
    for (auto it = inst.services.begin(); it != inst.services.end();) {
      if (!hsz || DdeCmpStringHandles(it->second.hsz, hsz) == 0) {
        gone.push_back(it->second);
        it = inst.services.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (hsz && gone.empty()) return Fail(inst, DMLERR_INVALIDPARAMETER);
  for (Service& s : gone) {
    ::epoll_ctl(inst.poll, EPOLL_CTL_DEL, s.fd, nullptr);
    CloseService(s);
    AtomRelease(inst.id, s.hsz);
  }
  return true;
}

// A non-null handle that means success for calls that return no data.
HDDEDATA Yes() { return reinterpret_cast<HDDEDATA>(uintptr_t(1)); }

}  // namespace

bool InstanceExists(DWORD instance) { return Find(instance) != nullptr; }

// An unknown instance id is ignored.
void SetInstanceError(DWORD instance, UINT error) {
  if (auto inst = Find(instance)) inst->lastError = error;
}

// Built as RuntimeFolder() + "dde-" + the encoded folded name + ".sock". For a folded name "a b",
// the file part is "dde-a%20b.sock". Returns "" when there is no runtime folder or the path would
// not fit sun_path, and callers treat "" as failure.
std::string ServiceSocketPath(const std::string& service) {
  std::string folder = orvwin::RuntimeFolder();
  if (folder.empty()) return "";
  std::string path = folder + "dde-" + Encoded(Fold(service)) + ".sock";
  sockaddr_un address;
  return FillAddress(path, &address) ? path : "";
}

}  // namespace orvdde

using namespace orvdde;

// *instance must be zero, since re-initializing an existing instance is refused. The thread
// recorded here is the only one on which events are drained and DdePostAdvise is accepted. The
// spare descriptor is a reserve for refusing connections when descriptors run out. If it cannot be
// opened, initialization still succeeds and that refusal is simply not attempted.
UINT DdeInitializeA(LPDWORD instance, PFNCALLBACK callback, DWORD commands, DWORD reserved) {
  if (!instance || !callback || reserved != 0) return DMLERR_INVALIDPARAMETER;
  if (*instance != 0) return DMLERR_INVALIDPARAMETER;
  if (!RegisterWindowClass()) return DMLERR_SYS_ERROR;
  auto inst = std::make_shared<Instance>();
  inst->callback = callback;
  inst->commands = commands;
  inst->thread = GetCurrentThreadId();
  inst->poll = ::epoll_create1(EPOLL_CLOEXEC);
  inst->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  inst->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  inst->window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
  // Any failure undoes everything opened so far, so no descriptor or window is left behind.
  if (inst->poll < 0 || inst->wake < 0 || !inst->window) {
    if (inst->poll >= 0) ::close(inst->poll);
    if (inst->wake >= 0) ::close(inst->wake);
    if (inst->spare >= 0) ::close(inst->spare);
    if (inst->window) DestroyWindow(inst->window);
    return DMLERR_SYS_ERROR;
  }
  {
    orv::MutexLock g(Reg().lock);
    // The instance becomes findable only once all its resources exist.
    inst->id = Reg().nextInstance++;
    Reg().instances[inst->id] = inst;
  }
  // InstanceWindowProc reads the instance id back from here.
  SetWindowLongPtrA(inst->window, GWLP_USERDATA, LONG_PTR(inst->id));
  Watch(*inst, inst->wake, kWakeKey, EPOLLIN);
  // The I/O thread gets a raw pointer. DdeUninitialize joins it before releasing the registry's
  // owner.
  inst->io = std::thread(IoThread, inst.get());
  *instance = inst->id;
  return DMLERR_NO_ERROR;
}

// The I/O thread is stopped and joined first, so nothing else touches the sockets or tables during
// teardown. Server conversations are ended without notifications, and only when this call runs on
// the instance's thread, because that state belongs to it. Queued events are discarded and their
// callbacks never run.
BOOL DdeUninitialize(DWORD instance) {
  std::shared_ptr<Instance> inst = Find(instance);
  if (!inst) return FALSE;
  // Set before the wake, so the loop condition sees it when epoll_wait returns.
  inst->stopping = true;
  Wake(*inst);
  if (inst->io.joinable()) inst->io.join();
  UnregisterService(*inst, nullptr);
  std::map<uintptr_t, std::shared_ptr<Conn>> conns;
  {
    orv::MutexLock g(inst->lock);
    conns.swap(inst->conns);
    inst->events.clear();
  }
  for (auto& [id, c] : conns) {
    CloseConn(*inst, *c);
    if (c->server && inst->thread == GetCurrentThreadId()) EndServerConv(*inst, *c, false);
    ForgetConv(id);
  }
  {
    orv::MutexLock g(Reg().lock);
    Reg().instances.erase(instance);
    // Also drops conversations no longer in conns, such as client handles kept dead after their
    // peer closed.
    for (auto it = Reg().convs.begin(); it != Reg().convs.end();) {
      if (it->second->instance == instance)
        it = Reg().convs.erase(it);
      else
        ++it;
    }
  }
  // Atoms and data of the instance are freed last, after every conversation that referenced them
  // is gone.
  DestroyWindow(inst->window);
  ::close(inst->poll);
  ::close(inst->wake);
  if (inst->spare >= 0) ::close(inst->spare);
  AtomReleaseAll(instance);
  DataFreeAll(instance);
  return TRUE;
}

// exchange reads and resets in one step, so each error is reported once.
UINT DdeGetLastError(DWORD instance) {
  auto inst = Find(instance);
  if (!inst) return DMLERR_INVALIDPARAMETER;
  return inst->lastError.exchange(DMLERR_NO_ERROR);
}

// Monitor and client-only instances may not register. DNS_REGISTER takes precedence if both
// register and unregister are set. A null service with DNS_UNREGISTER removes all services. Filter
// flags succeed without changing anything.
HDDEDATA DdeNameService(DWORD instance, HSZ service, HSZ reserved, UINT command) {
  auto inst = Find(instance);
  if (!inst) return nullptr;
  if (reserved || inst->Monitor() || (inst->commands & APPCMD_CLIENTONLY)) {
    Fail(*inst, DMLERR_DLL_USAGE);
    return nullptr;
  }
  bool ok;
  if (command & DNS_REGISTER)
    ok = service ? RegisterService(*inst, service) : Fail(*inst, DMLERR_INVALIDPARAMETER);
  else if (command & DNS_UNREGISTER)
    ok = UnregisterService(*inst, service);
  else
    ok = (command & (DNS_FILTERON | DNS_FILTEROFF)) != 0;  // every name is served as asked
  return ok ? Yes() : nullptr;
}

// Connects to the service's socket and then asks the server's callback, through a kConnect frame,
// whether it accepts the topic; a reply status of 1 means it did. On any failure, the table entry,
// socket and handle are undone. On success, the conversation holds atoms for service and topic,
// released by DdeDisconnect or when Process sees the peer close.
HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, PCONVCONTEXT) {
  auto inst = Find(instance);
  if (!inst) return nullptr;
  std::string serviceName = Text(service), topicName = Text(topic);
  if (inst->Monitor()) {
    Fail(*inst, DMLERR_DLL_USAGE);
    return nullptr;
  }
  if (serviceName.empty() || topicName.empty()) {
    // Without a service name every server would be asked; not offered.
    Fail(*inst, DMLERR_NO_CONV_ESTABLISHED);
    return nullptr;
  }
  sockaddr_un address;
  int fd = -1;
  // An empty path from ServiceSocketPath fails FillAddress, leaving fd at -1.
  if (FillAddress(ServiceSocketPath(serviceName), &address))
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || orvsys::ConnectBlocking(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    Fail(*inst, DMLERR_NO_CONV_ESTABLISHED);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c = NewConn(inst->id, false, fd);
  {
    orv::MutexLock g(inst->lock);
    inst->conns[c->id] = c;
  }
  // Watched before the connect frame is sent, so the I/O thread can read and hand over the reply.
  Watch(*inst, fd, c->id, EPOLLIN | EPOLLRDHUP);
  Frame f;
  f.type = kConnect;
  f.name1 = serviceName;
  f.name2 = topicName;
  Frame reply;
  bool ok = Exchange(*inst, *c, f, kConnectWait, &reply) && reply.status == 1;
  if (!ok) {
    {
      orv::MutexLock g(inst->lock);
      inst->conns.erase(c->id);
    }
    CloseConn(*inst, *c);
    ForgetConv(c->id);
    Fail(*inst, DMLERR_NO_CONV_ESTABLISHED);
    return nullptr;
  }
  c->service = AtomAdd(inst->id, serviceName);
  c->topic = AtomAdd(inst->id, topicName);
  return HCONV(c->id);
}

// Removing the conversation from conns first stops further delivery, and CloseConn wakes any
// Exchange still waiting on it. A server conversation is ended only on the instance's thread. A
// client conversation is marked under c->io, so Process skips events already queued for it. Client
// atoms are null if Process already released them on a peer close.
BOOL DdeDisconnect(HCONV conversation) {
  auto c = FindConv(conversation);
  if (!c) return FALSE;
  auto inst = Find(c->instance);
  if (!inst) return FALSE;
  {
    orv::MutexLock g(inst->lock);
    inst->conns.erase(c->id);
  }
  CloseConn(*inst, *c);
  if (c->server) {
    // The caller ended it: no notifications of its own making.
    if (inst->thread == GetCurrentThreadId()) EndServerConv(*inst, *c, false);
  } else {
    orv::MutexLock g(c->io);
    c->disconnectedHere = true;
  }
  if (!c->server) {
    if (c->topic) AtomRelease(inst->id, c->topic);
    if (c->service) AtomRelease(inst->id, c->service);
  }
  ForgetConv(c->id);
  return TRUE;
}

// Only synchronous transactions on client conversations are offered, so a timeout of 0 or
// TIMEOUT_ASYNC is refused. The flag bits are allowed on XTYP_ADVSTART alone. For example,
// XTYP_ADVSTART|XTYPF_NODATA gives base ADVSTART and flags NODATA, which passes, while
// XTYP_REQUEST|XTYPF_ACKREQ is refused. Every type but EXECUTE needs a non-empty item.
HDDEDATA DdeClientTransaction(LPBYTE data, DWORD size, HCONV conversation, HSZ item, UINT format,
                              UINT type, DWORD timeout, LPDWORD result) {
  if (result) *result = 0;
  auto c = FindConv(conversation);
  if (!c || c->server) return nullptr;
  auto inst = Find(c->instance);
  if (!inst) return nullptr;
  UINT flags = type & (XTYPF_NODATA | XTYPF_ACKREQ);
  UINT base = type & ~UINT(XTYPF_NODATA | XTYPF_ACKREQ);
  bool needsItem = base != XTYP_EXECUTE;
  if (timeout == 0 || timeout == TIMEOUT_ASYNC ||
      (base != XTYP_REQUEST && base != XTYP_ADVSTART && base != XTYP_ADVSTOP &&
       base != XTYP_POKE && base != XTYP_EXECUTE) ||
      (flags && base != XTYP_ADVSTART) || (needsItem && !item)) {
    Fail(*inst, DMLERR_INVALIDPARAMETER);
    return nullptr;
  }
  Frame f;
  f.type = kTransaction;
  f.xtyp = base;
  f.format = format;
  f.flags = flags;
  if (needsItem) f.name1 = Text(item);
  if (needsItem && f.name1.empty()) {
    Fail(*inst, DMLERR_INVALIDPARAMETER);
    return nullptr;
  }
  if (base == XTYP_POKE || base == XTYP_EXECUTE) {
    f.hasData = true;
    // When size is -1, data is an HDDEDATA. A handle the application owns stays with it; any other
    // handle is freed once read.
    if (size == DWORD(-1)) {
      // The data comes as a handle, which the transaction takes over.
      HDDEDATA h = reinterpret_cast<HDDEDATA>(data);
      bool appOwned = false;
      if (!DataRead(h, &f.data, nullptr, &appOwned)) {
        Fail(*inst, DMLERR_INVALIDPARAMETER);
        return nullptr;
      }
      if (!appOwned) DdeFreeDataHandle(h);
    } else if (data && size) {
      f.data.assign(reinterpret_cast<const char*>(data), size);
    }
    if (f.data.size() > kMaxPayload / 2) {
      Fail(*inst, DMLERR_MEMORY_ERROR);
      return nullptr;
    }
  }
  Frame reply;
  // A failed exchange means the peer is gone if the conversation is dead, and otherwise the wait
  // ran out, reported with the error for that transaction type.
  if (!Exchange(*inst, *c, f, std::chrono::milliseconds(timeout), &reply)) {
    bool dead;
    {
      orv::MutexLock g(c->io);
      dead = c->dead;
    }
    Fail(*inst, dead ? DMLERR_NO_CONV_ESTABLISHED : TimeoutError(base));
    return nullptr;
  }
  // The server's DDE_FACK and DDE_FBUSY bits reach the caller even when the transaction failed.
  if (result) *result = reply.flags;
  if (reply.status != 1) {
    Fail(*inst, DMLERR_NOTPROCESSED);
    return nullptr;
  }
  if (base == XTYP_REQUEST)
    return DataCreate(inst->id, reply.data, item, reply.format, false);
  return Yes();
}

// Must run on the instance's thread, because it calls the callback and reads links that the
// protocol code changes there without a lock. Due links are collected first and then served. Each
// is checked again before use, since a callback in this pass may end a conversation or drop a
// link. A null item means every link on the topic.
BOOL DdePostAdvise(DWORD instance, HSZ topic, HSZ item) {
  auto inst = Find(instance);
  if (!inst) return FALSE;
  if (!topic || inst->thread != GetCurrentThreadId()) return Fail(*inst, DMLERR_INVALIDPARAMETER);
  struct Due {
    std::shared_ptr<Conn> conn;
    Link link;
  };
  std::vector<Due> due;
  {
    // The topic index is used from the instance's thread, as checked above, so it is read before
    // inst.lock is taken. Ids no longer in conns are pruned while walking.
    auto byTopic = inst->serverConvsByTopic.find(reinterpret_cast<uintptr_t>(topic));
    if (byTopic == inst->serverConvsByTopic.end()) return TRUE;
    orv::MutexLock g(inst->lock);
    // In conversation order, and within one in link order, as a walk over
    // every conversation would find them.
    for (auto id = byTopic->second.begin(); id != byTopic->second.end();) {
      auto found = inst->conns.find(*id);
      if (found == inst->conns.end()) {
        id = byTopic->second.erase(id);
        continue;
      }
      const std::shared_ptr<Conn>& c = found->second;
      ++id;
      if (!c->server || !c->connected || c->ended || DdeCmpStringHandles(c->topic, topic) != 0)
        continue;
      if (!item) {
        for (auto& [key, link] : c->links) due.push_back(Due{c, link});
        continue;
      }
      const uintptr_t wanted = reinterpret_cast<uintptr_t>(item);
      // Links are ordered by (item, format). lower_bound with format 0 finds the item's first
      // link, and the loop takes every format linked for it.
      for (auto it = c->links.lower_bound(LinkKey{wanted, 0}); it != c->links.end() && it->first.first == wanted;
           ++it)
        due.push_back(Due{c, it->second});
    }
    if (byTopic->second.empty()) inst->serverConvsByTopic.erase(byTopic);
  }
  // Passed as data1 of XTYP_ADVREQ, the count of requests still to come. With three due links, the
  // first call gets 2 and the last gets 0.
  ULONG_PTR left = due.size();
  for (Due& d : due) {
    --left;
    Conn& c = *d.conn;
    if (c.ended || !c.links.count(LinkKey{reinterpret_cast<uintptr_t>(d.link.item), d.link.format}))
      continue;  // ended by a callback of this very pass
    Frame f;
    f.type = kAdviseData;
    f.format = d.link.format;
    f.name1 = Text(d.link.item);
    if (!(d.link.flags & XTYPF_NODATA)) {
      HDDEDATA h = Call(*inst, XTYP_ADVREQ, d.link.format, HCONV(c.id), c.topic, d.link.item,
                        nullptr, left, 0);
      std::string bytes;
      bool appOwned = false;
      if (!h || !DataRead(h, &bytes, nullptr, &appOwned)) continue;  // no data: nothing sent
      if (!appOwned) DdeFreeDataHandle(h);
      f.hasData = true;
      f.data = std::move(bytes);
    }
    LinkKey key{reinterpret_cast<uintptr_t>(d.link.item), d.link.format};
    {
      orv::MutexLock g(c.io);
      // The conversation closed meanwhile, so nothing is queued.
      if (c.fd < 0) continue;
      // A newer frame replaces an unsent one for the same link and keeps its place in adviseOrder,
      // so a slow client gets the latest value once.
      if (!c.pendingAdvise.count(key)) c.adviseOrder.push_back(key);
      c.pendingAdvise[key] = EncodeFrame(f);
    }
    Flush(*inst, c);
  }
  return TRUE;
}

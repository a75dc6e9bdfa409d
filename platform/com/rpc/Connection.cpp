#include "platform/com/rpc/Connection.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/com/rpc/CallLimits.h"
#include "platform/com/rpc/CallPool.h"
#include "platform/com/rpc/CarriedRows.h"
#include "platform/com/rpc/ProxyManager.h"
#include "platform/com/rpc/ReadWatch.h"
#include "platform/com/rpc/Stub.h"
#include "platform/log/Log.h"
#include "platform/sys/Syscalls.h"

namespace orvrpc {

namespace {

// A reference: tag | u64 object id | IID, and after kRefSendersNaming
// u8 count | that many IIDs the object answers besides; after
// kRefSendersCarrying u8 count (none allowed) | those IIDs | u8 rows follow
// | the object's rows (CarriedRows.h) when they do.
enum RefTag : uint8_t {
  kRefNull = 0,
  kRefSenders = 1,
  kRefReceivers = 2,
  kRefSendersNaming = 3,
  kRefSendersCarrying = 4,
};

// The most interfaces one reference may name. We name at most one.
constexpr uint8_t kMaxNamed = 4;

// The interface whose table serves `p`'s IDispatch, AddRef'd as the
// object's QueryInterface answers it, when that is another than `iid`:
// the peer would ask for it next (an event's argument comes as IDispatch,
// and the handler asks for the cursor's own interface).
IUnknown* DispatchInterfaceOf(IUnknown* p, REFIID iid, IID* named) {
  auto* owner = dynamic_cast<const orvcom::DispatchTableOwner*>(p);
  if (!owner) return nullptr;
  const orvcom::InterfaceInfo* info = owner->DispatchTable();
  if (!info || info->dispinterface || *info->iid == iid) return nullptr;
  IUnknown* itf = nullptr;
  if (FAILED(p->QueryInterface(*info->iid, reinterpret_cast<void**>(&itf)))) return nullptr;
  *named = *info->iid;
  return itf;
}

// The request a call thread is serving, if any: the releases it makes on
// that connection meanwhile are tied to the call.
struct Serving {
  Connection* connection = nullptr;
  uint32_t callId = 0;
  // The release frames it made, held back to go with its next frame on
  // that connection (a callback or the reply): one write instead of two.
  std::string* releases = nullptr;
};
thread_local Serving t_serving;

// The call whose reply this thread reads itself, if any: the releases
// tied to it wait for it instead of a call thread.
thread_local const void* t_readingFor = nullptr;

// The bound that CallTimeoutScope puts on this thread's calls; zero: none.
thread_local std::chrono::milliseconds t_callTimeout{0};

// How long a call thread that read a request goes on reading a quiet
// socket before handing it back to the watch.
constexpr int kLingerMs = 50;

// What a connection's socket may hold of what it writes before the peer
// reads it.
constexpr int kSendBufferBytes = 1 << 20;

CallPool& Pool() {
  // Never destroyed: call threads may still be finishing when static
  // destructors run.
  static CallPool* pool = new CallPool(
      "object transport", [] { CoInitializeEx(nullptr, COINIT_MULTITHREADED); },
      [] { CoUninitialize(); });
  return *pool;
}

std::string IidKey(const IID& iid) { return std::string(reinterpret_cast<const char*>(&iid), sizeof iid); }


// A reference from the peer may make a proxy; booked at a generous guess
// of what one costs.
constexpr size_t kReferenceMemory = 512;

}  // namespace




// ---- life -------------------------------------------------------------------

void CallWake::Wait(const std::chrono::steady_clock::time_point* until) {
  if (!until) {
    ::sem_wait(&sem_);  // EINTR: the caller looks again
    return;
  }
  // The steady clock is the monotonic one.
  const auto since = until->time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec at{};
  at.tv_sec = time_t(s.count());
  at.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count());
  ::sem_clockwait(&sem_, CLOCK_MONOTONIC, &at);
}

Connection::Connection(UniqueFd fd, IUnknown* root, std::string name)
    : name_(std::move(name)), fd_(std::move(fd)), root_(root) {
  if (root_) root_->AddRef();
}

Connection::~Connection() {
  ReleaseExports();
  DropServerLocks();
  if (root_) root_->Release();
}

std::shared_ptr<Connection> Connection::Start(UniqueFd fd, IUnknown* root, std::string name) {
  // Room in the socket for a large value whole: a Unix socket's writer
  // otherwise sleeps every few hundred KiB until the reader has taken what
  // went before, a context switch each way per piece. Only what is in
  // flight takes the memory; the system may cap the size lower.
  int sendBuffer = kSendBufferBytes;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  std::shared_ptr<Connection> c(new Connection(std::move(fd), root, std::move(name)));
  // The watch keeps the connection alive until it has cleaned up after the
  // peer.
  timeval linger{0, kLingerMs * 1000};
  bool watched;
  {
    // The socket is armed at once, and what is already there is reported
    // at once: the watch's handler waits for this lock until the fields
    // it and the reader go by are set.
    orv::MutexLock lock(c->mu_);
    c->watchId_ = ReadWatch::Instance().Add(c->fd_.Get(), [c] { c->OnReadable(); }, [c] { c->OnUnread(); });
    watched = c->watchId_ != 0;
    if (watched) {
      c->armed_ = true;
      c->timedReads_ = ::setsockopt(c->fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger) == 0;
    } else {
      // Unwatched, a call thread reads it for its whole life instead.
      c->reading_ = true;
    }
  }
  if (!watched && !Pool().Post([c] { c->ReadLoop(); })) c->Shutdown("stopping");
  ORV_LOG(orvlog::kDebug, "transport connection " << c->name_ << " open");
  return c;
}

void Connection::Close() {
  orv::MutexLock lock(mu_);
  if (!closed_ && fd_.Valid()) ::shutdown(fd_.Get(), SHUT_RDWR);
}

bool Connection::IsClosed() const {
  orv::MutexLock lock(mu_);
  return closed_;
}

bool Connection::WaitClosed(std::chrono::milliseconds timeout) {
  orv::MutexLock lock(mu_);
  return lock.WaitFor(cv_, timeout, [this]() ORV_REQUIRES(mu_) { return finished_; });
}

size_t Connection::ExportCount() const {
  orv::MutexLock lock(mu_);
  return exports_.size();
}

size_t Connection::ImportCount() const {
  orv::MutexLock lock(mu_);
  return imports_.size();
}

bool Connection::TakeReading() {
  bool disarm;
  {
    orv::MutexLock lock(mu_);
    if (closed_ || reading_) return false;
    reading_ = true;
    disarm = armed_;
    armed_ = false;
  }
  // Armed meanwhile, the watch may still report the socket: it then finds
  // the reading held and leaves it alone.
  if (disarm) ReadWatch::Instance().Disarm(watchId_, fd_.Get());
  return true;
}

void Connection::GiveUpReading(bool quiet) {
  // Freed and armed under one lock: a byte coming in between could
  // otherwise find the reading held and be left unread.
  orv::MutexLock lock(mu_);
  reading_ = false;
  if (closed_ || armed_ || !watchId_) return;
  if (!quiet) {
    ReadWatch::Instance().Defer(watchId_);
    return;
  }
  armed_ = true;
  ReadWatch::Instance().Arm(watchId_, fd_.Get());
}

void Connection::OnUnread() {
  // Armed under the lock, so that a reader taking the socket meanwhile
  // disarms it after this, never before.
  orv::MutexLock lock(mu_);
  if (closed_ || reading_ || armed_) return;
  armed_ = true;
  ReadWatch::Instance().Arm(watchId_, fd_.Get());
}

void Connection::OnReadable() {
  {
    orv::MutexLock lock(mu_);
    armed_ = false;  // one-shot: reported once, disarmed
    if (closed_ || reading_) return;
    reading_ = true;
  }
  auto self = shared_from_this();
  if (!Pool().Post([self] { self->ReadLoop(); })) Shutdown("stopping");
}

void Connection::Deliver(const FrameHeader& h, std::string body) {
  if (h.kind == FrameKind::kReply) {
    std::shared_ptr<Pending> waiting;
    {
      orv::MutexLock lock(mu_);
      auto it = pending_.find(h.callId);
      if (it != pending_.end() && !it->second->done) {
        waiting = it->second;
        waiting->reply.body = std::move(body);
        waiting->done = true;
      }
    }
    // Woken with the lock free, the caller does not block on it again.
    if (waiting) waiting->wake.Post();
  } else if (h.kind == FrameKind::kRelease) {
    if (OweRelease(h.callId, body)) return;
    {
      orv::MutexLock lock(mu_);
      releases_.push_back(std::move(body));
    }
    StartReleases();
  }
}

bool Connection::OweRelease(uint32_t callId, std::string& body, std::shared_ptr<Pending>* runHere) {
  if (callId == 0) return false;
  std::shared_ptr<Pending> call;
  {
    orv::MutexLock lock(mu_);
    auto it = pending_.find(callId);
    // A call that gave up waiting has no reply left to hold back.
    if (it == pending_.end() || it->second->done) return false;
    call = it->second;
    call->releases.push_back(std::move(body));
    body.clear();
    // The caller reads its own reply: it runs them once it has it.
    if (call->releasing || t_readingFor == call.get()) return true;
    call->releasing = true;
  }
  if (runHere) {
    *runHere = call;
    return true;
  }
  PostCallReleases(call);
  return true;
}

void Connection::PostCallReleases(const std::shared_ptr<Pending>& call) {
  // On a call thread, never on one that holds the reading: the release
  // may call the peer, and the peer's nested calls must find a reader and
  // a call thread.
  auto self = shared_from_this();
  if (Pool().Post([self, call] { self->RunCallReleases(call); })) return;
  // The pool is stopping: nobody will run them, so they hold nothing.
  {
    orv::MutexLock lock(mu_);
    call->releases.clear();
    call->releasing = false;
  }
  call->wake.Post();
}

bool Connection::HoldRelease(uint32_t callId, std::string& body, std::vector<std::shared_ptr<Pending>>* held) {
  if (callId == 0) return false;
  orv::MutexLock lock(mu_);
  auto it = pending_.find(callId);
  if (it == pending_.end() || it->second->done) return false;
  const std::shared_ptr<Pending>& call = it->second;
  call->releases.push_back(std::move(body));
  body.clear();
  // Claimed already, someone runs them; else they are this reader's to
  // start until the reply comes.
  if (!call->releasing && std::find(held->begin(), held->end(), call) == held->end()) held->push_back(call);
  return true;
}

void Connection::StartHeldReleases(std::vector<std::shared_ptr<Pending>>& held, std::shared_ptr<Pending>* runHere) {
  std::vector<std::shared_ptr<Pending>> post;
  bool claimedHere = false;
  {
    orv::MutexLock lock(mu_);
    for (auto& call : held) {
      // Done: its caller runs them once woken. Claimed: someone else does.
      if (call->done || call->releasing || call->releases.empty()) continue;
      call->releasing = true;
      if (runHere && *runHere == call) {
        claimedHere = true;
        continue;
      }
      post.push_back(call);
    }
  }
  if (runHere && !claimedHere) runHere->reset();
  held.clear();
  for (auto& call : post) PostCallReleases(call);
}

bool Connection::ClaimReleases() {
  orv::MutexLock lock(mu_);
  if (releases_.empty() || releasesRunning_) return false;
  releasesRunning_ = true;
  return true;
}

void Connection::StartReleases() {
  // Releasing may run a FinalRelease that calls the peer, whose reply
  // the reading thread must stay free to read.
  orv::MutexLock lock(mu_);
  if (releases_.empty() || releasesRunning_) return;
  releasesRunning_ = true;
  auto self = shared_from_this();
  Pool().Post([self] { self->RunReleases(); });
}

bool Connection::ServeHere(uint32_t callId, std::string body) {
  GiveUpReading();
  Writer w;
  std::string releases;
  bool reply = RunRequest(callId, std::move(body), w, releases);
  bool reading = TakeReading();
  if (reply) SendReply(callId, w, releases);
  return reading;
}

void Connection::ReadLoop(int linger) {
  auto self = shared_from_this();
  // Having served the peer, this thread waits a while for the peer's next
  // request, handing replies over meanwhile: the peer that calls back
  // while serving our call (an event's handler reading its cursor) is
  // served without a hop, and only the reply goes to the caller. Having
  // only handed replies over, it leaves the socket to the watch at once,
  // so that this side's callers read their own replies.
  // Calls whose tied releases were read ahead of more frames.
  std::vector<std::shared_ptr<Pending>> held;
  for (;;) {
    FrameHeader h;
    std::string body;
    FrameDecoder::Status st;
    while ((st = decoder_.Next(&h, &body)) == FrameDecoder::Status::kFrame) {
      if (h.kind == FrameKind::kRelease) {
        // Releases that come together run together, on this thread once
        // nothing else is read (below), or on a call thread of their own
        // when something else comes first. Those tied to a call of ours
        // run apart (the reply they precede waits for them), with the
        // socket watched meanwhile, since a FinalRelease may call the
        // peer: here and at once when nothing more was read, as the
        // reading left to the watch would leave those bytes unread. With
        // more read, the call's reply is most often in it (the peer writes
        // it in one go behind the releases it made while serving the
        // call): they wait for the end of what was read, and the caller
        // woken by its reply runs them itself, without a hop.
        if (decoder_.Buffered() > 0) {
          if (HoldRelease(h.callId, body, &held)) continue;
        } else {
          StartHeldReleases(held);
          std::shared_ptr<Pending> owed;
          if (OweRelease(h.callId, body, &owed)) {
            if (owed) {
              GiveUpReading();
              RunCallReleases(owed);
              if (!TakeReading()) return;
            }
            continue;
          }
        }
        orv::MutexLock lock(mu_);
        releases_.push_back(std::move(body));
        body.clear();
        continue;
      }
      if (h.kind != FrameKind::kRequest) {
        StartReleases();
        Deliver(h, std::move(body));
        body.clear();
        continue;
      }
      // The peer calls us before the reply those releases precede: they
      // run as they did before it, on a call thread, not behind this call.
      StartHeldReleases(held);
      // An unwatched socket must never be left unread.
      if (decoder_.Buffered() > 0 || !watchId_) {
        StartReleases();
        // More has come already: another call thread goes on with it.
        if (!Pool().Post([self] { self->ReadLoop(); })) {
          Shutdown("stopping");
          return;
        }
        OnRequest(h.callId, std::move(body));
        return;
      }
      // Run here, with the socket watched meanwhile: a request that waits
      // (on the peer or on anything else) never keeps the peer's next
      // message unread. The reading is taken back before the reply goes,
      // so that the peer's next request cannot beat this thread to the
      // socket, and this thread reads it without a hop. Releases that came
      // with the request go to a call thread: one whose FinalRelease waits
      // for a call of ours in flight would otherwise hold up the peer's
      // nested call that this call's reply depends on.
      StartReleases();
      if (!ServeHere(h.callId, std::move(body))) return;
      linger = kLingerMs;
      body.clear();
    }
    // Those whose reply did not come with them are run now; those of a
    // call that has its reply are its caller's.
    if (!held.empty()) {
      std::shared_ptr<Pending> owed;
      if (decoder_.Buffered() == 0 && st != FrameDecoder::Status::kError && held.size() == 1) owed = held.front();
      StartHeldReleases(held, owed ? &owed : nullptr);
      if (owed) {
        GiveUpReading();
        RunCallReleases(owed);
        if (!TakeReading()) return;
        continue;
      }
    }
    if (st == FrameDecoder::Status::kError) {
      std::string why = "malformed frame: " + decoder_.Error();
      ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": " << why << "; closing it");
      Shutdown(why);
      return;
    }
    if (!watchId_) {
      StartReleases();
    } else if (ClaimReleases()) {
      // Like a request: run here while the socket is watched, since a
      // FinalRelease may call the peer.
      GiveUpReading();
      RunReleases();
      if (!TakeReading()) return;
      linger = kLingerMs;
      continue;
    }
    size_t room = 0;
    char* to = decoder_.Space(&room);
    ssize_t n;
    if (watchId_ && linger > 0 && timedReads_) {
      // The read itself waits for the peer's next request, bounded by the
      // socket's receive time-out: no poll ahead of every read.
      n = orvsys::Sys().read(fd_.Get(), to, room);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        GiveUpReading(true);
        return;
      }
    } else {
      pollfd pfd{fd_.Get(), POLLIN, 0};
      int ready = orvsys::Sys().poll(&pfd, 1, watchId_ ? linger : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && watchId_) {
        GiveUpReading(true);
        return;
      }
      n = orvsys::Sys().read(fd_.Get(), to, room);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Shutdown(n < 0 ? std::string("read: ") + std::strerror(errno) : "peer closed the connection");
      return;
    }
    bytesReceived_ += uint64_t(n);
    decoder_.Commit(size_t(n));
  }
}

void Connection::ReadReply(Pending& call, const std::chrono::steady_clock::time_point* deadline,
                           std::chrono::steady_clock::duration waitedBefore) {
  auto self = shared_from_this();
  struct ReadingFor {
    const void* saved;
    explicit ReadingFor(const void* call) : saved(t_readingFor) { t_readingFor = call; }
    ~ReadingFor() { t_readingFor = saved; }
  } readingFor(&call);
  for (;;) {
    FrameHeader h;
    std::string body;
    FrameDecoder::Status st;
    while ((st = decoder_.Next(&h, &body)) == FrameDecoder::Status::kFrame) {
      if (h.kind == FrameKind::kRequest) {
        // This thread waits for its own reply; a call never runs on it:
        // an unrelated one must not, and the time of one the peer makes
        // while serving ours counts against our call's bound, which a
        // thread busy serving it could not keep. The reading goes with the
        // request to a call thread, which serves it and reads on: the
        // peer's next callback and our reply come to it without a hop
        // each, and the reply is handed over.
        // More has come already (our reply, perhaps): one call thread reads
        // on with it while another serves the request, as in ReadLoop.
        uint32_t callId = h.callId;
        bool posted;
        if (decoder_.Buffered() > 0)
          posted = Pool().Post([self] { self->ReadLoop(); }) &&
                   Pool().Post([self, callId, b = std::move(body)]() mutable { self->OnRequest(callId, std::move(b)); });
        else
          posted = Pool().Post([self, callId, b = std::move(body)]() mutable {
            if (self->ServeHere(callId, std::move(b))) self->ReadLoop(kLingerMs);
          });
        if (!posted) Shutdown("stopping");
        return;
      } else {
        Deliver(h, std::move(body));
      }
      body.clear();
    }
    int left = -1;  // ms to the deadline when it comes before the read's own bound
    {
      orv::MutexLock lock(mu_);
      if (call.done) break;
      if (deadline) {
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point until;
        // Out of time: the call gives up, and a call thread reads on.
        if (!DeadlineLocked(*deadline, waitedBefore, now, &until)) break;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (ms < kLingerMs) left = int(ms);
      }
    }
    if (st == FrameDecoder::Status::kError) break;
    if (left >= 0) {
      pollfd pfd{fd_.Get(), POLLIN, 0};
      if (orvsys::Sys().poll(&pfd, 1, left) == 0) continue;
    }
    size_t room = 0;
    char* to = decoder_.Space(&room);
    ssize_t n = orvsys::Sys().read(fd_.Get(), to, room);
    // EAGAIN: the receive time-out, which bounds only a call thread's wait.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    bytesReceived_ += uint64_t(n);
    decoder_.Commit(size_t(n));
  }
  bool done;
  {
    orv::MutexLock lock(mu_);
    done = call.done;
  }
  if (done) {
    GiveUpReading();
    return;
  }
  // The connection ends (or broke), or the call is out of time: a call
  // thread reads on, and closes the connection and releases what the peer
  // held when it ends, not a caller that may hold locks of its own.
  if (!Pool().Post([self] { self->ReadLoop(); })) Shutdown("stopping");
}

void Connection::Shutdown(const std::string& why) {
  {
    orv::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_.Get(), SHUT_RDWR);
    for (auto& p : pending_) p.second->wake.Post();
  }
  if (watchId_) ReadWatch::Instance().Remove(watchId_, fd_.Get());
  ORV_LOG(orvlog::kInfo, "transport connection " << name_ << " closed (" << why
                                                   << "); releasing what the peer held");
  ReleaseExports();
  DropServerLocks();
  IUnknown* root = nullptr;
  std::function<void()> notice;
  {
    orv::MutexLock lock(mu_);
    std::swap(root, root_);
    finished_ = true;
    notice.swap(onClosed_);
    cv_.notify_all();
  }
  if (root) root->Release();
  if (notice) notice();
}

void Connection::OnClosed(std::function<void()> notice) {
  {
    orv::MutexLock lock(mu_);
    if (!finished_) {
      onClosed_ = std::move(notice);
      return;
    }
  }
  if (notice) notice();
}

void Connection::DropServerLocks() {
  // Locks the peer took and did not give back go with it, as its
  // references do.
  std::map<IClassFactory*, uint32_t> locks;
  {
    orv::MutexLock lock(mu_);
    locks.swap(serverLocks_);
  }
  for (auto& l : locks) {
    for (uint32_t i = 0; i < l.second; ++i) l.first->LockServer(FALSE);
    l.first->Release();
  }
}

void Connection::ReleaseExports() {
  std::map<uint64_t, Export> gone;
  {
    orv::MutexLock lock(mu_);
    gone.swap(exports_);
    exportsByIdentity_.clear();
  }
  for (auto& e : gone) {
    for (auto& i : e.second.interfaces) i.second->Release();
    e.second.identity->Release();
  }
}

// ---- calls out ---------------------------------------------------------------

CallTimeoutScope::CallTimeoutScope(std::chrono::milliseconds timeout) : saved_(t_callTimeout) {
  t_callTimeout = timeout;
}

CallTimeoutScope::~CallTimeoutScope() { t_callTimeout = saved_; }

PeerWaitScope::PeerWaitScope() {
  if (t_serving.connection == nullptr) return;
  connection_ = t_serving.connection->weak_from_this().lock();
  if (connection_) connection_->BeginPeerWait();
}

PeerWaitScope::~PeerWaitScope() {
  if (connection_) connection_->EndPeerWait();
}

void Connection::BeginPeerWait() {
  orv::MutexLock lock(mu_);
  if (peerWaits_++ == 0) peerWaitSince_ = std::chrono::steady_clock::now();
}

void Connection::EndPeerWait() {
  orv::MutexLock lock(mu_);
  if (--peerWaits_ == 0) peerWaited_ += std::chrono::steady_clock::now() - peerWaitSince_;
}

bool Connection::DeadlineLocked(const std::chrono::steady_clock::time_point& deadline,
                                std::chrono::steady_clock::duration waitedBefore,
                                std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::time_point* until) const {
  *until = deadline + (PeerWaitedLocked(now) - waitedBefore);
  // A wait in progress keeps the call alive until it ends.
  if (peerWaits_ > 0 && *until <= now) *until = now + std::chrono::milliseconds(1);
  return *until > now;
}

std::chrono::steady_clock::duration Connection::PeerWaitedLocked(std::chrono::steady_clock::time_point now) const {
  return peerWaited_ + (peerWaits_ > 0 ? now - peerWaitSince_ : std::chrono::steady_clock::duration(0));
}

HRESULT Connection::Call(Writer& request, Reply* reply, bool carryErrorInfo,
                         const std::chrono::steady_clock::time_point* deadline) {
  std::chrono::steady_clock::time_point scoped;
  if (!deadline && t_callTimeout.count() > 0) {
    scoped = std::chrono::steady_clock::now() + t_callTimeout;
    deadline = &scoped;
  }
  auto call = std::make_shared<Pending>();
  Pending& p = *call;
  uint32_t id;
  // With no reader ahead of it, the caller reads its reply itself: one
  // thread hop less each way. Taken before the request goes, so that the
  // reply never wakes the watch. A bounded call does too when the reads
  // of the socket are bounded, so that it can give up on time.
  bool readOwn = false, disarm = false;
  // The time the peer spends waiting on us meanwhile moves the deadline.
  std::chrono::steady_clock::duration waitedBefore{0};
  {
    orv::MutexLock lock(mu_);
    if (closed_) return kServerUnavailable;
    id = nextCallId_++;
    if (id == 0) id = nextCallId_++;
    pending_[id] = call;
    if (deadline) waitedBefore = PeerWaitedLocked(std::chrono::steady_clock::now());
    if ((!deadline || timedReads_) && !reading_ && watchId_) {
      readOwn = reading_ = true;
      disarm = armed_;
      armed_ = false;
    }
  }
  if (disarm) ReadWatch::Instance().Disarm(watchId_, fd_.Get());
  request.Seal(FrameKind::kRequest, id);
  bool sent;
  if (t_serving.connection == this && t_serving.releases && !t_serving.releases->empty()) {
    // The releases this thread made so far go ahead of it, in one write.
    std::string& held = *t_serving.releases;
    sent = SendFrame(held, request);
    held.clear();
  } else {
    sent = SendFrame(std::string(), request);
  }
  if (readOwn) {
    if (sent)
      ReadReply(p, deadline, waitedBefore);
    else
      GiveUpReading();
  }
  orv::MutexLock lock(mu_);
  bool timedOut = false;
  std::chrono::steady_clock::time_point until;
  if (deadline) until = *deadline;
  auto moved = [&]() ORV_REQUIRES(mu_) { return DeadlineLocked(*deadline, waitedBefore, std::chrono::steady_clock::now(), &until); };
  if (sent) {
    while (!p.done && !closed_) {
      if (deadline && std::chrono::steady_clock::now() >= until && !moved()) {
        timedOut = true;
        break;
      }
      lock.unlock();
      p.wake.Wait(deadline ? &until : nullptr);
      lock.lock();
    }
  }
  if (p.done && !p.releasing && !p.releases.empty()) {
    // Releases this thread read with the reply: it runs them itself, now
    // that it no longer holds the reading. One that calls the peer finds
    // the socket free.
    p.releasing = true;
    while (!p.releases.empty()) {
      std::string body = std::move(p.releases.front());
      p.releases.pop_front();
      lock.unlock();
      OnRelease(body);
      lock.lock();
    }
    p.releasing = false;
  }
  if (p.done) {
    while ((!p.releases.empty() || p.releasing) && !closed_) {
      if (deadline && std::chrono::steady_clock::now() >= until && !moved()) break;
      lock.unlock();
      p.wake.Wait(deadline ? &until : nullptr);
      lock.lock();
    }
  }
  pending_.erase(id);
  if (timedOut) {
    lock.unlock();
    ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": no answer in time; closing it");
    Close();
    return RPC_E_TIMEOUT;
  }
  if (!p.done) return RPC_E_DISCONNECTED;
  lock.unlock();
  *reply = std::move(p.reply);
  try {
    msg::ReadReply(reply, carryErrorInfo);
  } catch (const DecodeError& e) {
    ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": bad reply: " << e.what() << "; closing it");
    Close();
    return RPC_E_DISCONNECTED;
  }
  return S_OK;
}

void Connection::SendRelease(uint64_t objectId, uint32_t count) {
  {
    orv::MutexLock lock(mu_);
    if (closed_) return;
  }
  Writer w;
  msg::WriteRelease(w, objectId, count);
  const bool tied = t_serving.connection == this;
  if (tied && t_serving.releases) {
    *t_serving.releases += w.Finish(FrameKind::kRelease, t_serving.callId);
    return;
  }
  w.Seal(FrameKind::kRelease, tied ? t_serving.callId : 0);
  SendFrame(std::string(), w);
}

HRESULT Connection::GetRoot(REFIID iid, void** ppv, std::chrono::milliseconds timeout) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  Writer w;
  msg::QueryInterface::WriteRequest(w, Op::kGetRoot, 0, iid);
  Reply reply;
  bool bounded = timeout != std::chrono::milliseconds::max();
  auto deadline = bounded ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point();
  HRESULT hr = Call(w, &reply, true, bounded ? &deadline : nullptr);
  if (FAILED(hr)) return hr;
  if (FAILED(reply.hr)) return reply.hr;
  try {
    Reader r = reply.Payload();
    *ppv = msg::QueryInterface::ReadReply(r, *this, iid);
    return *ppv ? S_OK : E_NOINTERFACE;
  } catch (const DecodeError& e) {
    ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": bad reply: " << e.what());
    Close();
    return RPC_E_DISCONNECTED;
  }
}

// ---- references ----------------------------------------------------------------

void Connection::WriteInterface(Writer& w, IUnknown* p, REFIID iid) {
  if (!p) {
    w.U8(kRefNull);
    return;
  }
  IUnknown* identity = nullptr;
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity)
    throw std::invalid_argument("object without IUnknown");
  // Our proxy of the peer's own object goes back as the peer's reference.
  if (auto* pm = dynamic_cast<ProxyManager*>(identity)) {
    if (pm->Conn() == this) {
      w.U8(kRefReceivers);
      w.U64(pm->ObjectId());
      WriteGuid(w, iid);
      identity->Release();
      return;
    }
  }
  // The named interface goes into the export's table as a QueryInterface
  // of the peer's would have put it there, so that the peer's calls on it
  // find the same pointer.
  IID named;
  IUnknown* namedItf = DispatchInterfaceOf(p, iid, &named);
  uint64_t id;
  {
    orv::MutexLock lock(mu_);
    if (closed_) {
      // A call still running when the peer went: its reply goes nowhere,
      // and a reference kept now would outlive the clean-up that already
      // released the peer's others.
      identity->Release();
      if (namedItf) namedItf->Release();
      w.U8(kRefNull);
      return;
    }
    auto it = exportsByIdentity_.find(identity);
    Export* e;
    if (it != exportsByIdentity_.end()) {
      id = it->second;
      e = &exports_[id];
      ++e->refs;
      identity->Release();  // the table holds one already
    } else {
      id = nextExportId_++;
      e = &exports_[id];
      e->identity = identity;
      e->refs = 1;
      exportsByIdentity_[identity] = id;
    }
    if (namedItf && !e->interfaces.emplace(IidKey(named), namedItf).second) namedItf->Release();
  }
  // A run of rows goes with its reference, so that the peer walks it
  // without calling back for each row.
  const orvcom::InterfaceInfo* carried = CarriedTable(p, iid);
  w.U8(carried ? kRefSendersCarrying : namedItf ? kRefSendersNaming : kRefSenders);
  w.U64(id);
  WriteGuid(w, iid);
  if (carried) {
    w.U8(namedItf ? 1 : 0);
    if (namedItf) WriteGuid(w, named);
    const size_t flag = w.BodySize();
    w.U8(1);
    if (!WriteCarriedRows(w, p, carried)) {
      w.Truncate(flag);
      w.U8(0);
    }
    return;
  }
  if (namedItf) {
    w.U8(1);
    WriteGuid(w, named);
  }
}

IUnknown* Connection::ReadInterface(Reader& r, IID* iidOut) {
  uint8_t tag = r.U8();
  if (iidOut) *iidOut = GUID_NULL;
  if (tag == kRefNull) return nullptr;
  if (tag != kRefSenders && tag != kRefReceivers && tag != kRefSendersNaming && tag != kRefSendersCarrying)
    throw DecodeError("bad interface reference");
  r.Charge(kReferenceMemory);
  uint64_t id = r.U64();
  IID iid = ReadGuid(r);
  IID named[kMaxNamed];
  uint8_t namedCount = 0;
  std::unique_ptr<CarriedRows> carried;
  if (tag == kRefSendersNaming || tag == kRefSendersCarrying) {
    namedCount = r.U8();
    if ((tag == kRefSendersNaming && namedCount == 0) || namedCount > kMaxNamed)
      throw DecodeError("bad count of named interfaces");
    for (uint8_t i = 0; i < namedCount; ++i) named[i] = ReadGuid(r);
  }
  if (tag == kRefSendersCarrying) {
    const uint8_t follow = r.U8();
    if (follow > 1) throw DecodeError("bad carried rows flag");
    if (follow) carried = ReadCarriedRows(r);
  }
  if (iidOut) *iidOut = iid;
  if (tag == kRefReceivers) {
    HRESULT hr;
    IUnknown* p = ExportedInterface(id, iid, &hr);
    if (!p) throw DecodeError("reference to an object that was not handed out");
    return p;
  }
  ProxyManager* pm = nullptr;
  {
    orv::MutexLock lock(mu_);
    auto it = imports_.find(id);
    if (it != imports_.end() && it->second->TryAddRef()) {
      pm = it->second;
    } else {
      // None, or one whose last reference is going: a new one takes over
      // the object, the old one gives back only what it counted.
      pm = new ProxyManager(shared_from_this(), id);
      imports_[id] = pm;
      // A proxy that lives already keeps the position it walked to.
      if (carried) pm->Carry(std::move(carried));
    }
    pm->AddRemoteRef();
  }
  for (uint8_t i = 0; i < namedCount; ++i) pm->Answers(named[i]);
  IUnknown* p = pm->InterfaceFor(iid);
  pm->Release();
  if (!p)
    ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": no proxy for interface "
                                                   << orvcom::GuidToString(iid));
  return p;
}

IDispatch* Connection::ReadDispatch(Reader& r) {
  IID iid;
  IUnknown* p = ReadInterface(r, &iid);
  if (!p) return nullptr;
  // Every interface of a type library derives from IDispatch; the standard
  // ones that travel (IUnknown, IClassFactory, the connection points) do not.
  if (iid == IID_IDispatch || orvcom::FindInterfaceInfo(iid)) return static_cast<IDispatch*>(p);
  p->Release();
  throw DecodeError("VT_DISPATCH value that is no IDispatch");
}

void Connection::ProxyGone(ProxyManager* manager, uint64_t objectId, uint32_t remoteRefs) {
  {
    orv::MutexLock lock(mu_);
    auto it = imports_.find(objectId);
    if (it != imports_.end() && it->second == manager) imports_.erase(it);
  }
  if (remoteRefs) SendRelease(objectId, remoteRefs);
}

IUnknown* Connection::ExportedInterface(uint64_t objectId, const IID& iid, HRESULT* hr) {
  IUnknown* identity = nullptr;
  {
    orv::MutexLock lock(mu_);
    auto it = exports_.find(objectId);
    if (it == exports_.end()) {
      *hr = RPC_E_DISCONNECTED;
      return nullptr;
    }
    auto i = it->second.interfaces.find(IidKey(iid));
    if (i != it->second.interfaces.end()) {
      i->second->AddRef();
      *hr = S_OK;
      return i->second;
    }
    identity = it->second.identity;
    identity->AddRef();
  }
  IUnknown* p = nullptr;
  *hr = identity->QueryInterface(iid, reinterpret_cast<void**>(&p));
  identity->Release();
  if (FAILED(*hr) || !p) {
    if (SUCCEEDED(*hr)) *hr = E_NOINTERFACE;
    return nullptr;
  }
  orv::MutexLock lock(mu_);
  auto it = exports_.find(objectId);
  if (it != exports_.end() && it->second.interfaces.emplace(IidKey(iid), p).second) p->AddRef();
  return p;
}

void Connection::RunReleases() {
  orv::MutexLock lock(mu_);
  while (!releases_.empty()) {
    std::string body = std::move(releases_.front());
    releases_.pop_front();
    lock.unlock();
    OnRelease(body);
    lock.lock();
  }
  releasesRunning_ = false;
}

void Connection::RunCallReleases(const std::shared_ptr<Pending>& call) {
  orv::MutexLock lock(mu_);
  while (!call->releases.empty()) {
    std::string body = std::move(call->releases.front());
    call->releases.pop_front();
    lock.unlock();
    OnRelease(body);
    lock.lock();
  }
  call->releasing = false;
  lock.unlock();
  // The caller waits on its call's own wake.
  call->wake.Post();
}

void Connection::OnRelease(const std::string& body) {
  uint64_t id;
  uint32_t count;
  try {
    msg::ReadRelease(body, &id, &count);
  } catch (const DecodeError& e) {
    ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": bad release: " << e.what() << "; closing it");
    Close();
    return;
  }
  Export gone;
  {
    orv::MutexLock lock(mu_);
    auto it = exports_.find(id);
    if (it == exports_.end()) return;
    it->second.refs -= std::min<uint64_t>(count, it->second.refs);
    if (it->second.refs > 0) return;
    gone = std::move(it->second);
    exportsByIdentity_.erase(gone.identity);
    exports_.erase(it);
  }
  for (auto& i : gone.interfaces) i.second->Release();
  gone.identity->Release();
}

// ---- values --------------------------------------------------------------------

void Connection::WriteVariant(Writer& w, const VARIANT& v) { orvrpc::WriteVariant(w, *this, v); }

void Connection::ReadVariant(Reader& r, VARIANT* v, int depth) { orvrpc::ReadVariant(r, *this, v, depth); }

// ---- calls in ------------------------------------------------------------------

void Connection::SendReply(uint32_t callId, Writer& w, std::string& releases) {
  w.Seal(FrameKind::kReply, callId);
  // Ahead of the reply, as the caller expects them, in the same write.
  SendFrame(releases, w);
  releases.clear();
}

bool Connection::SendFrame(const std::string& lead, const Writer& w) {
  // The releases held for the frame, then the frame: most often its
  // buffer alone, else pieces written from where they lie.
  constexpr size_t kFew = 4;
  iovec few[kFew];
  std::vector<iovec> many;
  size_t count = 0, bytes = 0;
  auto add = [&](const void* p, size_t n) {
    if (n == 0) return;
    iovec v{const_cast<void*>(p), n};
    if (count < kFew) {
      few[count] = v;
    } else {
      if (many.empty()) many.assign(few, few + kFew);
      many.push_back(v);
    }
    ++count;
    bytes += n;
  };
  add(lead.data(), lead.size());
  w.Pieces(add);
  iovec* iov = many.empty() ? few : many.data();
  orv::MutexLock lock(sendMu_);
  if (count == 1 ? SendAll(fd_.Get(), iov->iov_base, iov->iov_len) : SendAllV(fd_.Get(), iov, count)) {
    bytesSent_ += bytes;
    return true;
  }
  // Part of the frame may have gone: whatever followed it would be read
  // as the rest of it, so nothing more may go out, and the connection
  // ends as on the peer's death. Shut while the sending is still held, so
  // that no frame of another thread slips in behind the half one.
  int error = errno;
  ::shutdown(fd_.Get(), SHUT_RDWR);
  ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": write: " << std::strerror(error)
                                                   << "; closing it");
  return false;
}

void Connection::OnRequest(uint32_t callId, std::string body) {
  Writer w;
  std::string releases;
  if (RunRequest(callId, std::move(body), w, releases)) SendReply(callId, w, releases);
}

bool Connection::RunRequest(uint32_t callId, std::string body, Writer& w, std::string& releases) {
  // A pooled thread may carry an earlier call's error object.
  SetErrorInfo(0, nullptr);
  struct ServingScope {
    Serving saved;
    ServingScope(Connection* connection, uint32_t id, std::string* releases) : saved(t_serving) {
      t_serving = {connection, id, releases};
    }
    ~ServingScope() { t_serving = saved; }
  } serving(this, callId, &releases);
  msg::BeginReply(w);
  HRESULT hr;
  // The body's buffer is kept for the next large message once served.
  struct GiveBack {
    std::string& body;
    ~GiveBack() { GiveBodyBuffer(std::move(body)); }
  } giveBack{body};
  try {
    Reader r(body);
    msg::RequestHead head = msg::ReadRequestHead(r);
    hr = Stub(*this).Serve(head, r, w);
  } catch (const DecodeError& e) {
    ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": malformed request: " << e.what()
                                                     << "; closing it");
    Close();
    return false;
  } catch (const std::exception& e) {
    // The object's fault, not the peer's: the caller gets an answer and the
    // server serves on.
    ORV_LOG(orvlog::kError, "transport connection " << name_ << ": a served object threw: " << e.what());
    w.Truncate(msg::kReplyHeadSize);
    SetErrorInfo(0, nullptr);
    hr = RPC_E_SERVERFAULT;
  } catch (...) {
    ORV_LOG(orvlog::kError, "transport connection " << name_ << ": a served object threw");
    w.Truncate(msg::kReplyHeadSize);
    SetErrorInfo(0, nullptr);
    hr = RPC_E_SERVERFAULT;
  }
  msg::FinishReply(w, hr);
  return true;
}

HRESULT Connection::ServeLockServer(IClassFactory* factory, BOOL lock) {
  if (!lock) {
    // The peer gives back only what it took: an unbalanced unlock would end
    // the server under other clients.
    bool owned = false, last = false;
    {
      orv::MutexLock g(mu_);
      auto it = serverLocks_.find(factory);
      if (it != serverLocks_.end()) {
        owned = true;
        if (--it->second == 0) {
          serverLocks_.erase(it);
          last = true;
        }
      }
    }
    if (!owned) {
      ORV_LOG(orvlog::kWarn, "transport connection " << name_ << ": unlock of the server without a lock refused");
      return E_UNEXPECTED;
    }
    HRESULT hr = factory->LockServer(FALSE);
    if (last) factory->Release();
    return hr;
  }
  HRESULT hr = factory->LockServer(TRUE);
  if (FAILED(hr)) return hr;
  bool kept = false;
  {
    orv::MutexLock g(mu_);
    if (!closed_) {
      uint32_t& n = serverLocks_[factory];
      if (n++ == 0) factory->AddRef();
      kept = true;
    }
  }
  // A peer already gone cannot give it back; its clean-up has run.
  if (!kept) factory->LockServer(FALSE);
  return hr;
}

IUnknown* Connection::Root() {
  orv::MutexLock lock(mu_);
  if (root_) root_->AddRef();
  return root_;
}

}  // namespace orvrpc

// One transport connection between two processes (or two runtimes of one
// process over a socket pair): the objects this side exported to the peer,
// the proxies it holds for the peer's objects, and the calls in flight in
// both directions.
//
// Requests that arrive are run by the process's pool of call threads, so a
// thread waiting for its own reply never blocks a call the peer makes in
// the meantime (the peer's event handler calling back into our cursor).
// One thread at a time holds the reading of the socket, and thread hops are
// what a round trip costs most, so the reading goes where it saves them: a
// caller with no reader ahead of it reads its own reply (handing the
// reading to a call thread with a request that comes meanwhile), and a
// call thread that reads a request runs it itself, leaving the socket to
// the process's ReadWatch while it does, so that a request that blocks
// holds up nothing for longer than the watch's tick. The socket is armed
// only once it was left unread for that tick: a reading taken back before
// then costs no system call.
//
// The bodies of the frames are in Messages.h, the values in them in
// Values.h; serving a request is the Stub's. An interface pointer travels
// as u8 tag (0 null, 1 an object of the sender, 2 the receiver's own object
// coming back) | u64 object id | IID of the interface it is passed as, and
// is written and read here, through the tables.
//
// Errors, on either side:
// - bad input from the peer (a frame, body, value or reference that does
//   not decode) closes the connection, logged; the peer's references go
//   with it, as on its death;
// - a value that cannot be sent (an argument or result of a type the wire
//   does not carry) fails that call with DISP_E_BADVARTYPE, and the
//   connection goes on;
// - anything else that escapes a served object is a server fault: the call
//   is answered RPC_E_SERVERFAULT, logged, and the connection goes on;
// - a frame that cannot be written whole ends the connection as the
//   peer's death does, logged: the rest of the stream could only be
//   misread.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/rpc/Messages.h"
#include "platform/com/rpc/Socket.h"
#include "platform/com/rpc/Values.h"
#include "platform/com/rpc/Wire.h"
#include "platform/win/sync.h"

namespace orvrpc {

class ProxyManager;
class Stub;

// A call on a connection whose peer is gone.
constexpr HRESULT kServerUnavailable = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);

// What a caller waiting for its reply sleeps on, with the connection's
// lock let go: a semaphore, since a thread woken from a condition takes
// its lock back marked as contended, and letting go of it then costs a
// system call on every reply handed over. Posts are counted, so one made
// before the caller sleeps is not lost; a spare one only makes the caller
// look again.
class CallWake {
 public:
  CallWake() { ::sem_init(&sem_, 0, 0); }
  ~CallWake() { ::sem_destroy(&sem_); }
  CallWake(const CallWake&) = delete;
  CallWake& operator=(const CallWake&) = delete;
  void Post() { ::sem_post(&sem_); }
  // Until posted or `until` (when given) has passed, or now and then
  // sooner: the caller looks again either way.
  void Wait(const std::chrono::steady_clock::time_point* until);

 private:
  sem_t sem_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over a connected socket. `root` (may be null) is what the peer
  // gets for kGetRoot: the class object for a server's connections.
  static std::shared_ptr<Connection> Start(UniqueFd fd, IUnknown* root, std::string name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The peer's root object, asked for as `iid`; bounded by `timeout`, since
  // a server whose class objects are suspended leaves a new connection
  // waiting unanswered.
  HRESULT GetRoot(REFIID iid, void** ppv,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds::max());

  // Sends a request and waits for its reply. Fails with kServerUnavailable
  // when the connection is already closed and with RPC_E_DISCONNECTED when
  // it closes before the reply comes. A failing reply sets its error
  // information on the calling thread unless `carryErrorInfo` is false
  // (QueryInterface leaves it alone). Without a reply by `deadline` (when
  // one is given) the connection is closed and the call fails with
  // RPC_E_TIMEOUT.
  HRESULT Call(Writer& request, Reply* reply, bool carryErrorInfo = true,
               const std::chrono::steady_clock::time_point* deadline = nullptr);
  // One-way: gives `count` references of the peer's object back.
  void SendRelease(uint64_t objectId, uint32_t count);

  // Interface pointers in a body. Writing one exports the object (one
  // reference more for the peer) and names the interface its dispatch
  // serves, when that is another, for the peer's proxy to answer without
  // asking; reading one gives an AddRef'd pointer of the interface it was
  // written as (a proxy, or our own object coming back). Read throws
  // DecodeError on a reference that cannot be resolved.
  void WriteInterface(Writer& w, IUnknown* p, REFIID iid);
  IUnknown* ReadInterface(Reader& r, IID* iid = nullptr);
  // A reference read as an IDispatch: one written as an interface that is
  // no IDispatch is refused (DecodeError), never handed on as one.
  IDispatch* ReadDispatch(Reader& r);
  // VARIANTs: every type the contract and the dispatch side use, with
  // BSTR null apart from empty and one-dimensional SAFEARRAYs with their
  // lower bound. A VT_BYREF is written as the value it points at.
  void WriteVariant(Writer& w, const VARIANT& v);
  // Into a VariantInit'd `v`; on DecodeError `v` holds nothing.
  void ReadVariant(Reader& r, VARIANT* v, int depth = 0);

  // Called once, on the thread that closes the connection, after what the
  // peer held has been released; at once when it is closed already.
  void OnClosed(std::function<void()> notice);

  // Closes the socket; the reader thread then releases what the peer held.
  void Close();
  bool IsClosed() const;
  // Waits (bounded) until the reader thread has finished its clean-up.
  bool WaitClosed(std::chrono::milliseconds timeout);

  // The peer waits on us (PeerWaitScope); scopes of several threads nest.
  void BeginPeerWait();
  void EndPeerWait();

  const std::string& Name() const { return name_; }
  size_t ExportCount() const;
  size_t ImportCount() const;
  // Bytes of whole frames written and bytes read, for logs and measurements.
  uint64_t BytesSent() const { return bytesSent_.load(); }
  uint64_t BytesReceived() const { return bytesReceived_.load(); }

  // The proxy manager ending: drops it from the table (if it is still the
  // one for its object) and sends its references back.
  void ProxyGone(ProxyManager* manager, uint64_t objectId, uint32_t remoteRefs);

 private:
  // Its fields other than cv are under the connection's mu_, which the
  // analysis cannot name from here: it belongs to the enclosing object.
  struct Pending {
    bool done = false;
    Reply reply;
    CallWake wake;  // one per call: a reply wakes only its caller
    // Releases the callee gave back while it served this call: they came
    // ahead of the reply, run in the order they came, and the reply waits
    // for them.
    std::deque<std::string> releases;
    bool releasing = false;
  };
  struct Export {
    IUnknown* identity = nullptr;
    uint64_t refs = 0;
    std::map<std::string, IUnknown*> interfaces;  // by IID bytes, each AddRef'd
  };

  Connection(UniqueFd fd, IUnknown* root, std::string name);
  // Run by the thread that holds the reading; `linger` as after serving a
  // request.
  void ReadLoop(int linger = 0);
  // Serves a request with the reading left to the watch meanwhile, and
  // takes the reading back before the reply goes, so that the peer's next
  // message is read without a hop. False when another thread reads now
  // (or the connection closed).
  bool ServeHere(uint32_t callId, std::string body);
  // Reads until `call` (this thread's) has its reply, the call's deadline
  // (if any) has passed, or a request comes: the reading then goes with it
  // to a call thread.
  void ReadReply(Pending& call, const std::chrono::steady_clock::time_point* deadline,
                 std::chrono::steady_clock::duration waitedBefore);
  // A bounded call's deadline moved by the time the peer waited on us
  // since the call began (`waitedBefore` then); a wait in progress keeps
  // it ahead. Under mu_. False once it has passed.
  bool DeadlineLocked(const std::chrono::steady_clock::time_point& deadline,
                      std::chrono::steady_clock::duration waitedBefore, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point* until) const ORV_REQUIRES(mu_);
  void Deliver(const FrameHeader& h, std::string body);
  // Taking the reading fails when another thread holds it or the
  // connection is closed; giving it up arms the watch of the socket.
  bool TakeReading();
  // `quiet`: nothing came for a while, so the socket is armed at once
  // rather than after the watch's tick.
  void GiveUpReading(bool quiet = false);
  void OnReadable();
  void OnUnread();
  void OnRequest(uint32_t callId, std::string body);
  // False when the request was malformed and the connection is closing.
  // The releases the request made of the peer's objects are left in
  // `releases`, to go with its reply.
  bool RunRequest(uint32_t callId, std::string body, Writer& w, std::string& releases);
  void OnRelease(const std::string& body);
  // Takes a release the peer made while serving one of our calls still
  // waiting for its reply; false (leaving `body`) when it is tied to none.
  // With `runHere`, a call whose releases someone must now run is put
  // there instead of handed to a call thread.
  bool OweRelease(uint32_t callId, std::string& body, std::shared_ptr<Pending>* runHere = nullptr);
  // Takes a tied release as OweRelease does, but starts nobody on it:
  // the call goes in `held` for StartHeldReleases, unless someone runs its
  // releases already.
  bool HoldRelease(uint32_t callId, std::string& body, std::vector<std::shared_ptr<Pending>>* held);
  // Starts the releases of the held calls that have no reply yet on call
  // threads, but for `*runHere`, which the caller runs (reset when it has
  // nothing for it to run); those of a call with its reply are its
  // caller's. Empties `held`.
  void StartHeldReleases(std::vector<std::shared_ptr<Pending>>& held, std::shared_ptr<Pending>* runHere = nullptr);
  // Hands the releases of `call`, claimed by this thread, to a call thread.
  void PostCallReleases(const std::shared_ptr<Pending>& call);
  void RunCallReleases(const std::shared_ptr<Pending>& call);
  void RunReleases();
  // Hands queued releases to a call thread unless one runs them already.
  void StartReleases();
  // True when the caller is to run the queued releases itself.
  bool ClaimReleases();
  void Shutdown(const std::string& why);
  void SendReply(uint32_t callId, Writer& w, std::string& releases);
  // Writes `lead` (whole frames, may be empty) and the sealed frame of `w`
  // in one go; false when it could not, the connection then shut.
  bool SendFrame(const std::string& lead, const Writer& w);
  // What the stub needs of the tables: the root, AddRef'd (or null).
  friend class Stub;
  IUnknown* Root();
  // LockServer as the peer asks it: counted for this connection, so that
  // the peer cannot unlock more than it locked and its locks end with it.
  HRESULT ServeLockServer(IClassFactory* factory, BOOL lock);
  // An AddRef'd pointer of `iid` on an exported object, or null.
  IUnknown* ExportedInterface(uint64_t objectId, const IID& iid, HRESULT* hr);
  void ReleaseExports();
  void DropServerLocks();
  // How long, in all, the peer has waited on us up to `now`. Under mu_.
  std::chrono::steady_clock::duration PeerWaitedLocked(std::chrono::steady_clock::time_point now) const ORV_REQUIRES(mu_);

  std::string name_;
  UniqueFd fd_;
  IUnknown* root_;
  // The thread that holds the reading owns these.
  FrameDecoder decoder_;
  uint64_t watchId_ = 0;

  // One frame at a time on the socket; it guards the writing, not a field.
  orv::Mutex sendMu_;
  mutable orv::Mutex mu_;
  std::condition_variable cv_;
  bool closed_ ORV_GUARDED_BY(mu_) = false;
  bool finished_ ORV_GUARDED_BY(mu_) = false;  // the reader has cleaned up
  std::function<void()> onClosed_ ORV_GUARDED_BY(mu_);
  bool reading_ ORV_GUARDED_BY(mu_) = false;  // a thread holds the reading
  bool armed_ ORV_GUARDED_BY(mu_) = false;    // the watch will report the socket readable
  // Set up once: reads block for at most the linger time, so that a call
  // thread waits for the peer's next request in the read itself.
  bool timedReads_ = false;
  uint32_t nextCallId_ ORV_GUARDED_BY(mu_) = 1;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_ ORV_GUARDED_BY(mu_);
  uint64_t nextExportId_ ORV_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Export> exports_ ORV_GUARDED_BY(mu_);
  std::map<IUnknown*, uint64_t> exportsByIdentity_ ORV_GUARDED_BY(mu_);
  std::map<uint64_t, ProxyManager*> imports_ ORV_GUARDED_BY(mu_);
  std::map<IClassFactory*, uint32_t> serverLocks_ ORV_GUARDED_BY(mu_);  // the peer's LockServer(TRUE)s, AddRef'd
  // Releases run one after the other, in the order they came. Those the
  // peer made while serving one of our calls carry that call's id and run
  // apart, and its reply is handed over only once they ran, so a caller
  // that unadvised a sink may free it when the call returns. Other releases
  // hold no reply back: one whose FinalRelease waits for a call of ours in
  // flight must not keep that call's reply.
  std::deque<std::string> releases_ ORV_GUARDED_BY(mu_);
  bool releasesRunning_ ORV_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> bytesSent_{0}, bytesReceived_{0};
  // Under mu_: the scopes open now, since when one was, and the time of
  // those that closed.
  int peerWaits_ ORV_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point peerWaitSince_ ORV_GUARDED_BY(mu_);
  std::chrono::steady_clock::duration peerWaited_ ORV_GUARDED_BY(mu_){0};
};

}  // namespace orvrpc

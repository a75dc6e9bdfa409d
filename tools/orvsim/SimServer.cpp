/*
 * Keeps the simulated market behind a reader-writer lock (modelMu_) and the live data managers in
 * a map keyed by id, with a reference held on each. A change to the market is made under the write
 * lock, and only after that lock is released are the managers told, through ForEachManager.
 * DataServiceServant creates one manager per client request. ControlServant checks each control
 * request, throws BAD_PARAM on bad input and forwards the rest to SimServer. Around these sit a
 * bounded call journal, a queue of raw replies, per-operation injected statuses and atomic
 * counters read by Stats.
 */
#include "SimServer.h"

#include <algorithm>
#include <chrono>

#include "CallRecord.h"
#include "ManagerServant.h"
#include "ZipWriter.h"
#include "platform/log/Log.h"

namespace orvsim {

// Only kEquities maps to the first name; every other side gets the second. Journal reads and logs
// both use it.
const char* ServiceName(Side side) {
  return side == Side::kEquities ? "ZmDataService" : "ZmDataBroker";
}

// ---- journal ----------------------------------------------------------------

void CallJournal::Add(double time, long manager, Side side, const char* op, std::string args,
                      std::string result) {
  orv::MutexLock lk(mu_);
  // Sequence numbers come from next_ and keep rising when old entries are dropped, so a reader's
  // fromSeq stays meaningful across trimming.
  entries_.push_back({next_++, time, manager, side, op, std::move(args), std::move(result)});
  // Only the newest kMax entries are kept: the oldest goes after each push, so the deque never
  // stays above kMax.
  if (entries_.size() > kMax) entries_.pop_front();
}

// Both passes run under one lock, so the count and the copy agree: with seqs 5..9 kept and fromSeq
// 7, n is 3. fromSeq 0 returns the whole journal, and a value past the last seq returns an empty
// one. The caller owns the new sequence.
OrvSim::Journal* CallJournal::Read(uint32_t fromSeq) const {
  orv::MutexLock lk(mu_);
  auto* j = new OrvSim::Journal;
  CORBA::ULong n = 0;
  for (const auto& e : entries_)
    if (e.seq >= fromSeq) ++n;
  j->length(n);
  CORBA::ULong i = 0;
  for (const auto& e : entries_) {
    if (e.seq < fromSeq) continue;
    OrvSim::JournalEntry& o = (*j)[i++];
    o.seq = e.seq;
    o.time = e.time;
    o.manager = static_cast<CORBA::Long>(e.manager);
    o.service = ServiceName(e.side);
    o.operation = e.op;
    o.args = e.args.c_str();
    o.result = e.result.c_str();
  }
  return j;
}

// ---- server -------------------------------------------------------------------

SimServer::SimServer(const ServerOptions& opt, PortableServer::POA_ptr managersPoa)
    : opt_(opt), poa_(PortableServer::POA::_duplicate(managersPoa)), model_(opt.model) {
  ORV_LOG(orvlog::kInfo, "market: " << model_.stocks().size() << " stocks, "
                                    << model_.options().size() << " options, "
                                    << model_.nstdOptions().size() << " non-standard options, "
                                    << model_.futures().size() << " futures, "
                                    << model_.futureOptions().size() << " futures options, "
                                    << model_.rates().size() << " interest rates; "
                                    << model_.RecordCount() << " records; seed "
                                    << opt.model.seed);
  // The symbols are made by the seed; users need a few to ask for.
  std::string first;
  // Only the first ten symbols are listed, separated by blanks; " ..." marks that there are more.
  for (size_t i = 0; i < model_.stocks().size() && i < 10; ++i) first += (i ? " " : "") + model_.stocks()[i].symbol;
  ORV_LOG(orvlog::kInfo, "stocks: " << first << (model_.stocks().size() > 10 ? " ..." : ""));
}

SimServer::~SimServer() {
  // Stop runs first, so the publisher is joined and no Tick walks the managers while their
  // references are released below.
  Stop();
  orv::MutexLock lk(managersMu_);
  // Releases the reference NewManager kept. Managers already dropped by DropAll are no longer in
  // the map, so none is released twice.
  for (auto& [id, m] : managers_) m->_remove_ref();
  managers_.clear();
}

void SimServer::StartPublisher() {
  // With a rate of zero or below no thread starts; the model then steps only through PublishNow or
  // PublishValue.
  if (opt_.ticksPerSecond <= 0) {
    ORV_LOG(orvlog::kInfo, "market moves only when the control interface publishes");
    return;
  }
  publisher_ = std::thread([this] { PublisherLoop(); });
}

void SimServer::PublisherLoop() {
  // The period comes from the rate: 4 ticks per second gives 250 ms.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / opt_.ticksPerSecond));
  auto next = std::chrono::steady_clock::now() + period;
  auto report = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  orv::MutexLock lk(publisherMu_);
  while (!stopping_) {
    // Stop notifies publisherCv_ while holding publisherMu_, so shutdown ends this wait at once
    // instead of at the next deadline.
    if (lk.WaitUntil(publisherCv_, next, [this] { return stopping_.load(); })) break;
    // Tick runs without publisherMu_, so Stop can take that lock to notify while a tick is under
    // way.
    lk.unlock();
    Tick(1);
    lk.lock();
    // The next deadline advances from the previous one, not from now, so the time a tick takes
    // does not slow the rate.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a slow tick does not cause a burst afterwards
    // At most once a minute the counters are logged.
    if (now >= report) {
      const OrvSim::Stats s = Stats();
      ORV_LOG(orvlog::kInfo, "ticks " << s.ticks << ", managers live " << s.managers_live
                                      << ", pulls waiting " << s.pulls_in_progress
                                      << ", peak concurrent pulls " << s.peak_concurrent_pulls
                                      << ", records sent " << s.records_sent);
      report = now + std::chrono::seconds(60);
    }
  }
}

void SimServer::Stop() {
  // exchange makes Stop run once: the destructor's second call returns at once.
  if (stopping_.exchange(true)) return;
  {
    // Because stopping_ is set before this lock is taken, the publisher either sees the flag
    // before it waits or is already waiting and gets the notify. It cannot miss the signal.
    orv::MutexLock lk(publisherMu_);
    publisherCv_.notify_all();
  }
  if (publisher_.joinable()) publisher_.join();
  // Managers are woken only after the publisher has been joined, so no tick runs alongside.
  ForEachManager([](ManagerServant& m) { m.Wake(); });
}

// The list is copied under managersMu_, with a reference added to each entry. fn then runs without
// the lock, so it can be slow or call back into the server (Stats takes managersMu_) without
// deadlock. A manager that DropAll removes in the meantime stays alive until its reference is
// released here.
void SimServer::ForEachManager(const std::function<void(ManagerServant&)>& fn) {
  std::vector<ManagerServant*> list;
  {
    orv::MutexLock lk(managersMu_);
    for (auto& [id, m] : managers_) {
      m->_add_ref();
      list.push_back(m);
    }
  }
  for (ManagerServant* m : list) {
    fn(*m);
    m->_remove_ref();
  }
}

// The id is taken under the lock, the POA calls are made outside it, and the lock is taken again
// to register the servant. The servant's first reference is the one stored in managers_; DropAll
// or the destructor releases it.
Orv::ZmDataManager_ptr SimServer::NewManager(Side side, long* idOut) {
  long id;
  {
    orv::MutexLock lk(managersMu_);
    id = nextManager_++;
  }
  auto* servant = new ManagerServant(this, side, id);  // our reference: kept in managers_
  PortableServer::ObjectId_var oid = poa_->activate_object(servant);
  CORBA::Object_var obj = poa_->id_to_reference(oid);
  {
    orv::MutexLock lk(managersMu_);
    managers_[id] = servant;
  }
  // Counts every manager ever made; Stats reports the live ones separately.
  ++managersCreated_;
  if (idOut) *idOut = id;
  ORV_LOG(orvlog::kInfo, ServiceName(side) << ": new data manager " << id);
  return Orv::ZmDataManager::_narrow(obj);
}

// Both user and password must match one configured pair exactly; with no pairs configured, every
// login fails.
bool SimServer::CheckCredentials(const std::string& user, const std::string& password) const {
  for (const auto& [u, p] : opt_.credentials)
    if (u == user && p == password) return true;
  return false;
}

bool SimServer::Select(int type, const std::string& symbol, int stype,
                       std::vector<RowRef>& out) const {
  orv::ReadLock lk(modelMu_);
  return model_.Select(type, symbol, stype, out);
}

// Builds each type's full row list once and shares it until MoveDate or StopTrading clears the
// cache. A caller's shared_ptr keeps its rows alive after a clear. The lock order is allRowsMu_
// then modelMu_; neither writer holds modelMu_ while taking allRowsMu_.
std::shared_ptr<const std::vector<RowRef>> SimServer::AllRows(int type) {
  orv::MutexLock lk(allRowsMu_);
  auto& rows = allRows_[type];
  if (!rows) {
    auto all = std::make_shared<std::vector<RowRef>>();
    Select(type, "", 1, *all);
    rows = std::move(all);
  }
  return rows;
}

// All steps run under one write lock, so readers never see part of a batch. Managers are told once
// per call: PublishNow(5) steps five times and notifies once.
void SimServer::Tick(long ticks) {
  {
    orv::WriteLock lk(modelMu_);
    for (long i = 0; i < ticks; ++i) model_.Step();
  }
  ForEachManager([](ManagerServant& m) { m.OnTick(); });
}

// An empty string means success. On error the model's message is returned and no manager is
// notified.
std::string SimServer::PublishValue(const std::vector<std::string>& name, double value) {
  {
    orv::WriteLock lk(modelMu_);
    const std::string error = model_.SetValue(name, value);
    if (!error.empty()) return error;
  }
  ForEachManager([](ManagerServant& m) { m.OnTick(); });
  return "";
}

std::string SimServer::ReadValue(const std::vector<std::string>& name, double* value) const {
  orv::ReadLock lk(modelMu_);
  return model_.GetValue(name, value);
}

// The cached row lists are cleared before every manager is dropped; clients then have to ask for
// new managers.
void SimServer::MoveDate(int days) {
  {
    orv::WriteLock lk(modelMu_);
    model_.MoveDate(days);
  }
  {
    orv::MutexLock lk(allRowsMu_);
    allRows_.clear();
  }
  DropAll();
}

// The pairs the model reports in gone are passed to every manager's Forget once the cache has been
// cleared. If the model returns an error, nothing else changes.
std::string SimServer::StopTrading(const std::string& symbol) {
  std::vector<std::pair<int, uint32_t>> gone;
  {
    orv::WriteLock lk(modelMu_);
    const std::string error = model_.StopTrading(symbol, &gone);
    if (!error.empty()) return error;
  }
  {
    orv::MutexLock lk(allRowsMu_);
    allRows_.clear();
  }
  ForEachManager([&gone](ManagerServant& m) { m.Forget(gone); });
  return "";
}

std::string SimServer::Describe() const {
  orv::ReadLock lk(modelMu_);
  return model_.Describe();
}

size_t SimServer::SubscriptionLimit() const {
  // 0 means no override: the limit from the start options applies.
  const size_t set = subscriptionLimit_.load();
  return set ? set : opt_.maxSubscriptions;
}

// The managers are copied through ForEachManager, so the registry is not locked while each
// describes itself. The caller owns the result.
OrvSim::Subscriptions* SimServer::ReadSubscriptions() {
  auto* out = new OrvSim::Subscriptions;
  std::vector<OrvSim::ManagerKeys> all;
  ForEachManager([&all](ManagerServant& m) {
    all.emplace_back();
    m.Describe(all.back());
  });
  out->length(static_cast<CORBA::ULong>(all.size()));
  for (size_t i = 0; i < all.size(); ++i) (*out)[static_cast<CORBA::ULong>(i)] = all[i];
  return out;
}

// With zip set, the bytes are replaced by a one-entry zip before queueing. Manager 0 means any
// manager: the reply goes to the shared queue and all managers are woken. Each entry is taken
// once, by whoever pops it first. For any other id, an unknown id throws BAD_PARAM.
void SimServer::EnqueueRaw(long manager, std::vector<uint8_t> bytes, bool zip) {
  if (zip) bytes = ZipSingleEntry(bytes.data(), bytes.size());
  if (manager == 0) {
    {
      orv::MutexLock lk(rawMu_);
      globalRaw_.push_back(std::move(bytes));
    }
    ForEachManager([](ManagerServant& m) { m.Wake(); });
    return;
  }
  ManagerServant* target = nullptr;
  {
    orv::MutexLock lk(managersMu_);
    auto it = managers_.find(manager);
    if (it != managers_.end()) {
      target = it->second;
      // The reference is added under the lock, so a DropAll running at the same time cannot free
      // the target during EnqueueRaw.
      target->_add_ref();
    }
  }
  if (!target) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  target->EnqueueRaw(std::move(bytes));
  target->_remove_ref();
}

// First in, first out: the oldest shared reply is moved out.
bool SimServer::TakeGlobalRaw(std::vector<uint8_t>& out) {
  orv::MutexLock lk(rawMu_);
  if (globalRaw_.empty()) return false;
  out = std::move(globalRaw_.front());
  globalRaw_.pop_front();
  return true;
}

bool SimServer::HasGlobalRaw() const {
  orv::MutexLock lk(rawMu_);
  return !globalRaw_.empty();
}

void SimServer::InjectStatus(const std::string& op, int type, int status, long count) {
  orv::MutexLock lk(injectMu_);
  // A later call for the same operation and type replaces the earlier one. A count of 0 is never
  // decremented, so it lasts until cleared.
  injections_[{op, type}] = {static_cast<int16_t>(status), count};
}

void SimServer::ClearInjections() {
  orv::MutexLock lk(injectMu_);
  injections_.clear();
}

bool SimServer::TakeInjected(const char* op, int type, int16_t* status) {
  orv::MutexLock lk(injectMu_);
  // The exact type is tried first, then -1 as a wildcard. With a count of 2, the first call leaves
  // 1, the second erases the entry and the third call is not injected.
  for (int t : {type, -1}) {
    auto it = injections_.find({op, t});
    if (it == injections_.end()) continue;
    *status = it->second.status;
    if (it->second.remaining > 0 && --it->second.remaining == 0) injections_.erase(it);
    ORV_LOG(orvlog::kInfo, "injected status " << *status << " for " << op << " (type " << type
                                              << ")");
    return true;
  }
  return false;
}

void SimServer::SetStall(bool stall) {
  // The flag is set before the managers are woken, so a woken manager sees the new value.
  stalled_ = stall;
  ORV_LOG(orvlog::kInfo, (stall ? "pulls stalled" : "pulls released"));
  ForEachManager([](ManagerServant& m) { m.Wake(); });
}

long SimServer::DropAll() {
  std::map<long, ManagerServant*> dropped;
  {
    orv::MutexLock lk(managersMu_);
    // The swap empties the registry in one step under the lock. Drop and POA deactivation then run
    // outside it.
    dropped.swap(managers_);
  }
  for (auto& [id, m] : dropped) {
    m->Drop();
    try {
      PortableServer::ObjectId_var oid = poa_->servant_to_id(m);
      poa_->deactivate_object(oid);
    } catch (const CORBA::Exception& e) {
      // A failed deactivation is only logged; the reference is still released and the manager is
      // still counted.
      ORV_LOG(orvlog::kWarn, "manager " << id << " could not be deactivated: " << e._name());
    }
    m->_remove_ref();
  }
  ORV_LOG(orvlog::kInfo, "dropped " << dropped.size() << " data managers");
  return static_cast<long>(dropped.size());
}

void SimServer::PullStarted() {
  // The peak is raised by a compare-and-swap loop. On failure, compare_exchange_weak reloads peak,
  // and the loop ends once the stored peak is at least now. With peak 3 and pulls reaching 4 and 5
  // at once, the result is 5.
  const uint32_t now = ++pullsInProgress_;
  uint32_t peak = peakPulls_.load();
  while (now > peak && !peakPulls_.compare_exchange_weak(peak, now)) {
  }
}

OrvSim::Stats SimServer::Stats() const {
  // Each counter is read on its own, so the values are not one consistent snapshot.
  OrvSim::Stats s;
  s.managers_created = static_cast<CORBA::ULong>(managersCreated_.load());
  {
    orv::MutexLock lk(managersMu_);
    s.managers_live = static_cast<CORBA::ULong>(managers_.size());
  }
  s.pulls_in_progress = pullsInProgress_.load();
  s.peak_concurrent_pulls = peakPulls_.load();
  s.records_sent = recordsSent_.load();
  s.bytes_sent = bytesSent_.load();
  {
    orv::ReadLock lk(modelMu_);
    s.ticks = model_.Ticks();
  }
  return s;
}

// ---- root objects -----------------------------------------------------------

Orv::ZmDataManager_ptr DataServiceServant::GetZmDataManager() {
  // Calls on the root object are journaled with manager 0.
  CallRecord c(server_, 0, side_, "GetZmDataManager");
  long id = 0;
  Orv::ZmDataManager_ptr m = server_->NewManager(side_, &id);
  c.Result("manager " + std::to_string(id));
  return m;
}

Orv::ZmDataManager_ptr DataServiceServant::ResolveObject(const char* user, const char*) {
  // The password is never journaled, and no credentials are checked on this path.
  CallRecord c(server_, 0, side_, "ResolveObject");
  c.Args() << "user=" << user << " password=***";
  long id = 0;
  Orv::ZmDataManager_ptr m = server_->NewManager(side_, &id);
  c.Result("manager " + std::to_string(id) + ", not signed in");
  return m;
}

Orv::ZmSessionManager_ptr DataServiceServant::ResolveSessionManager(const char* user,
                                                                    const char*) {
  CallRecord c(server_, 0, side_, "ResolveSessionManager");
  c.Args() << "user=" << user << " password=***";
  c.Result("nil: no session manager");
  return Orv::ZmSessionManager::_nil();
}

CORBA::Short DataServiceServant::AddQuoteFilter(Orv::CustomFilter_ptr) {
  CallRecord c(server_, 0, side_, "AddQuoteFilter");
  // This always answers with the failure status.
  return c.Status(S_ERR_FAILED);  // filters are not supported
}

CORBA::Short DataServiceServant::RemoveQuoteFilter() {
  CallRecord c(server_, 0, side_, "RemoveQuoteFilter");
  return c.Status(S_OK);
}

Orv::ZmSessionManager_ptr DataServiceServant::GetSessionManager() {
  CallRecord c(server_, 0, side_, "GetSessionManager");
  c.Result("nil: no session manager");
  return Orv::ZmSessionManager::_nil();
}

// ---- control ------------------------------------------------------------------

void ControlServant::PublishNow(CORBA::Long ticks) {
  // Accepts 1 to 100000 ticks per call.
  if (ticks < 1 || ticks > 100000) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  ORV_LOG(orvlog::kDebug, "control: publish " << ticks << " tick(s)");
  server_->Tick(ticks);
}

void ControlServant::EnqueueRaw(CORBA::Long manager, const OrvSim::Bytes& data,
                                CORBA::Boolean zip) {
  std::vector<uint8_t> bytes(data.get_buffer(), data.get_buffer() + data.length());
  ORV_LOG(orvlog::kInfo, "control: raw reply of " << bytes.size() << " bytes"
                                                  << (zip ? " (zipped)" : "") << " for manager "
                                                  << manager);
  server_->EnqueueRaw(manager, std::move(bytes), zip);
}

void ControlServant::InjectStatus(const char* operation, CORBA::Short dataType,
                                  CORBA::Short status, CORBA::Long count) {
  // Only these operation names can be injected, and a negative count is rejected. dataType is not
  // checked, so -1 reaches TakeInjected as its wildcard.
  static const char* const kOps[] = {"Connect",          "SetCompressionMode", "SetProtocolVersion",
                                     "RegisterFields",   "Subscribe",          "SubscribeGroup",
                                     "SubscribeAll",     "UnSubscribe",        "UnSubscribeGroup",
                                     "UnSubscribeAll"};
  const std::string op = operation;
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps) || count < 0)
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  ORV_LOG(orvlog::kInfo, "control: " << op << " (type " << dataType << ") answers " << status
                                     << (count ? " for " + std::to_string(count) + " call(s)"
                                               : std::string(" until cleared")));
  server_->InjectStatus(op, dataType, status, count);
}

void ControlServant::ClearInjections() {
  ORV_LOG(orvlog::kInfo, "control: injections cleared");
  server_->ClearInjections();
}

void ControlServant::StallPulls(CORBA::Boolean stall) { server_->SetStall(stall); }

CORBA::Long ControlServant::DropConnections() {
  return static_cast<CORBA::Long>(server_->DropAll());
}

OrvSim::Journal* ControlServant::ReadJournal(CORBA::ULong fromSeq) {
  return server_->Journal().Read(fromSeq);
}

OrvSim::Stats ControlServant::GetStats() { return server_->Stats(); }

namespace {

// Words part at blanks; a word with a blank of its own (a futures option
// symbol) is written in double quotes.
std::vector<std::string> ValueName(const char* name) {
  // Runs of blanks are skipped, and a null name gives an empty list. For example, a "b c" d gives
  // a, b c, d. A quote that is never closed takes the rest of the text.
  std::vector<std::string> words;
  const std::string text = name ? name : "";
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const bool quoted = text[i] == '"';
    const size_t from = quoted ? i + 1 : i;
    size_t to = text.find(quoted ? '"' : ' ', from);
    if (to == std::string::npos) to = text.size();
    words.push_back(text.substr(from, to - from));
    // For a quoted word, i moves past the closing quote.
    i = quoted ? to + 1 : to;
  }
  return words;
}

}  // namespace

CORBA::Double ControlServant::ReadValue(const char* name) {
  double value = 0;
  // Any error from the model is logged with its reason and surfaces as BAD_PARAM.
  const std::string error = server_->ReadValue(ValueName(name), &value);
  if (!error.empty()) {
    ORV_LOG(orvlog::kWarn, "control: cannot read '" << (name ? name : "") << "': " << error);
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  return value;
}

void ControlServant::PublishValue(const char* name, CORBA::Double value) {
  const std::string error = server_->PublishValue(ValueName(name), value);
  if (!error.empty()) {
    ORV_LOG(orvlog::kWarn, "control: cannot publish '" << (name ? name : "") << "': " << error);
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  ORV_LOG(orvlog::kDebug, "control: published " << name << " = " << value);
}

// string_dup gives the ORB a copy that it frees.
char* ControlServant::ListInstruments() { return CORBA::string_dup(server_->Describe().c_str()); }

void ControlServant::SetSubscriptionLimit(CORBA::ULong keys) {
  // 0 restores the limit from the start options.
  ORV_LOG(orvlog::kInfo, "control: subscription limit " << (keys ? std::to_string(keys) : "as started"));
  server_->SetSubscriptionLimit(keys);
}

OrvSim::Subscriptions* ControlServant::ReadSubscriptions() { return server_->ReadSubscriptions(); }

void ControlServant::MoveDate(CORBA::Long days) {
  // Accepts 1 to 3650 days.
  if (days < 1 || days > 3650) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  ORV_LOG(orvlog::kInfo, "control: the market moves on " << days << " days; every data manager is dropped");
  server_->MoveDate(days);
}

void ControlServant::StopTrading(const char* symbol) {
  // A null symbol is passed on as empty; the model decides whether that is an error.
  const std::string error = server_->StopTrading(symbol ? symbol : "");
  if (!error.empty()) {
    ORV_LOG(orvlog::kWarn, "control: cannot stop trading: " << error);
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  ORV_LOG(orvlog::kInfo, "control: " << symbol << " stopped trading");
}

}  // namespace orvsim

/*
 * Serves one client connection on one side: sign-in, per-session compression and protocol
 * settings, per-type field lists, subscriptions by symbol key or by whole type, and delivery of
 * data by pull or snapshot. A subscription fills keys_ with each key's rows, holders_ with a count
 * per row, and rows_ with the sorted union of rows per type; it also queues an item in pending_
 * that pull later drains from its position onward. OnTick queues update items; Forget, Disconnect
 * and unsubscribing trim these structures so that queued items only name rows still held. mu_
 * guards all of this state, and cv_ wakes waiting pulls whenever data, a drop, a disconnect or a
 * server state change arrives. Every entry point journals itself through a CallRecord, and most of
 * them first ask the server for an injected status, which then short-circuits every other check.
 */
#include "ManagerServant.h"

#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>

#include "BlockWriter.h"
#include "CallRecord.h"
#include "ZipWriter.h"
#include "platform/log/Log.h"

namespace orvsim {

namespace {

// A pull never waits longer than this, whatever the client asks.
constexpr long kMaxPullWaitMs = 600000;

// Returns false when the any holds no ZmData, holds a null one, or extraction throws. On success,
// *ids is replaced by a copy of the bytes, and the sequence itself stays owned by the any.
bool ExtractIds(const CORBA::Any& a, std::vector<uint8_t>* ids) {
  const Orv::ZmData* d = nullptr;
  try {
    if (!(a >>= d) || !d) return false;
  } catch (const CORBA::SystemException&) {
    return false;
  }
  ids->assign(d->get_buffer(), d->get_buffer() + d->length());
  return true;
}

// Appends to *out without clearing it, and a null element becomes an empty string. On failure *why
// gets a reason for the log, including the exception name when extraction throws.
bool ExtractGroup(const CORBA::Any& a, std::vector<std::string>* out, std::string* why) {
  const Orv::SymbolsGroup* g = nullptr;
  try {
    if (!(a >>= g) || !g) {
      *why = "symbols are not a SymbolsGroup";
      return false;
    }
  } catch (const CORBA::SystemException& e) {
    *why = std::string("unreadable SymbolsGroup (") + e._name() + ")";
    return false;
  }
  for (CORBA::ULong i = 0; i < g->length(); ++i) {
    const char* s = (*g)[i];
    out->push_back(s ? s : "");
  }
  return true;
}

// A list is accepted when it has 1 to 255 ids and RecordWidth can lay it out, which it reports
// with a non-negative width. The check always uses protocol 0, whatever the session has set.
bool ValidIds(int type, const std::vector<uint8_t>& ids) {
  if (ids.empty() || ids.size() > 255) return false;
  return RecordWidth(type, ids, 0) >= 0;
}

// Joins the ids as decimals with commas, so {3,7,12} gives "3,7,12" and an empty list gives "".
std::string IdsText(const std::vector<uint8_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}

// The field list of a request as the journal shows it; "?" when the any
// holds no ZmData.
std::string FieldsText(const CORBA::Any& fields) {
  std::vector<uint8_t> ids;
  return ExtractIds(fields, &ids) ? IdsText(ids) : "?";
}

// Joins the symbols with commas and no escaping, so a symbol that itself contains a comma cannot
// be told apart in the journal.
std::string SymbolsText(const std::vector<std::string>& symbols) {
  std::string s;
  for (size_t i = 0; i < symbols.size(); ++i) s += (i ? "," : "") + symbols[i];
  return s;
}

}  // namespace

// With zip set, the bytes are first packed as a single archive entry, and that archive is what
// gets sent. The sequence is inserted by pointer, so the any owns it and the caller owns the any.
// The memcpy is skipped for empty input, which yields a zero-length ZmData.
CORBA::Any* MakeReplyAny(const std::vector<uint8_t>& bytes, bool zip) {
  std::vector<uint8_t> zipped;
  const std::vector<uint8_t>* src = &bytes;
  if (zip) {
    zipped = ZipSingleEntry(bytes.data(), bytes.size());
    src = &zipped;
  }
  Orv::ZmData* seq = new Orv::ZmData;
  seq->length(static_cast<CORBA::ULong>(src->size()));
  if (!src->empty()) std::memcpy(seq->get_buffer(), src->data(), src->size());
  CORBA::Any* any = new CORBA::Any;
  *any <<= seq;  // the any takes the sequence
  return any;
}

ManagerServant::ManagerServant(SimServer* server, Side side, long id)
    : server_(server), side_(side), id_(id) {}

// A known type that belongs to the other side gives null here, so every caller treats it exactly
// like an unknown type.
const TypeInfo* ManagerServant::OwnType(int type) const {
  const TypeInfo* t = FindType(type);
  return t && t->side == side_ ? t : nullptr;
}

// Returns a copy. The client's registered list wins, then the type's default list; an unknown type
// gives an empty list.
std::vector<uint8_t> ManagerServant::FieldsFor(int type) const {
  auto it = fields_.find(type);
  if (it != fields_.end()) return it->second;
  const TypeInfo* t = FindType(type);
  return t ? t->defaultFields : std::vector<uint8_t>();
}

// Takes mu_ before notifying so that a pull cannot check its condition and then start waiting just
// after the wake-up, and so miss it.
void ManagerServant::Wake() {
  orv::MutexLock lk(mu_);
  cv_.notify_all();
}

// After this every pull throws TRANSIENT, and Describe reports the manager as not connected.
// connected_ itself is left unchanged, so IsConnected still answers true.
void ManagerServant::Drop() {
  orv::MutexLock lk(mu_);
  dropped_ = true;
  cv_.notify_all();
}

// Removes every row whose (row class, r.a) pair is listed in gone from every key. Each type that
// lost a row, and each type subscribed as a whole (whose rows come from the server), then has its
// rows and holders rebuilt and its pending items filtered. Types with no TypeInfo are skipped.
void ManagerServant::Forget(const std::vector<std::pair<int, uint32_t>>& gone) {
  orv::MutexLock lk(mu_);
  std::set<int> types;
  for (auto& [key, rows] : keys_) {
    const int type = std::get<0>(key);
    const TypeInfo* t = FindType(type);
    if (!t) continue;
    // The match uses the type's row class, not the type itself, so one gone pair removes that row
    // from every type sharing the class.
    const int rowClass = static_cast<int>(t->rows);
    const size_t before = rows.size();
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const RowRef& r) {
                                return std::find(gone.begin(), gone.end(), std::make_pair(rowClass, r.a)) != gone.end();
                              }),
               rows.end());
    if (rows.size() != before) types.insert(type);
  }
  for (const auto& [type, on] : all_)
    if (on) types.insert(type);
  for (int type : types) {
    RebuildRows(type);
    FilterPending(type);
  }
}

// Raw buffers are sent unchanged, one per pull and uncompressed, ahead of any queued records.
void ManagerServant::EnqueueRaw(std::vector<uint8_t> bytes) {
  orv::MutexLock lk(mu_);
  raw_.push_back(std::move(bytes));
  cv_.notify_all();
}

// Whole-type subscriptions appear as "<type> *" and keys as "<type> <symbol> <symbol type>", for
// example "5 ABC 1". A dropped connection reports connected as false.
void ManagerServant::Describe(OrvSim::ManagerKeys& out) const {
  orv::MutexLock lk(mu_);
  out.manager = id_;
  out.service = ServiceName(side_);
  out.connected = connected_ && !dropped_;
  out.pulling = pulling_ > 0;
  out.last_pull = lastPull_;
  std::vector<std::string> keys;
  for (const auto& [type, on] : all_)
    if (on) keys.push_back(std::to_string(type) + " *");
  for (const auto& entry : keys_) {
    const Key& k = entry.first;
    keys.push_back(std::to_string(std::get<0>(k)) + " " + std::get<1>(k) + " " +
                   std::to_string(std::get<2>(k)));
  }
  out.keys.length(static_cast<CORBA::ULong>(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) out.keys[static_cast<CORBA::ULong>(i)] = keys[i].c_str();
}

// For each type with held rows whose TypeInfo has updates set, one update item is queued covering
// the current rows snapshot. The item shares the rows_ pointer, so later changes that replace that
// pointer leave the item's list alone until ReleaseRows or FilterPending trims it. Nothing is
// queued while disconnected or dropped.
void ManagerServant::OnTick() {
  orv::MutexLock lk(mu_);
  if (!connected_ || dropped_) return;
  for (const auto& entry : rows_) {
    const int type = entry.first;
    const TypeInfo* t = FindType(type);
    if (!t || !t->updates) continue;
    // An update of this type that no pull has started yet will carry this
    // tick's values too, since records are read when the reply is built.
    const bool queued = std::any_of(pending_.begin(), pending_.end(), [&](const Item& i) {
      // pos == 0 means no pull has taken any record of the item yet.
      return i.update && i.type == type && i.pos == 0;
    });
    if (!queued) pending_.push_back({type, entry.second, 0, true});
  }
  cv_.notify_all();
}

// ---- sign-in and settings ------------------------------------------------

CORBA::Short ManagerServant::Connect(const char* user, const char* password) {
  // The injected status is checked before taking the lock and before the already-connected test,
  // so an injection applies even to a client that is already signed in.
  CallRecord c(server_, id_, side_, "Connect");
  c.Args() << "user=" << user << " password=***";
  int16_t injected;
  if (server_->TakeInjected("Connect", -1, &injected)) return c.Status(injected);
  orv::MutexLock lk(mu_);
  if (connected_) return c.Status(S_ERR_ALREADY_CONNECTED);
  if (!server_->CheckCredentials(user, password)) {
    ORV_LOG(orvlog::kWarn, "manager " << id_ << " (" << ServiceName(side_)
                                      << "): refused sign-in of user " << user);
    return c.Status(S_ERR_NOT_AUTHORIZED);
  }
  connected_ = true;
  user_ = user;
  ORV_LOG(orvlog::kInfo,
          "manager " << id_ << " (" << ServiceName(side_) << "): signed in as " << user);
  return c.Status(S_OK);
}

// Behaves exactly like Connect, and the journal records the call under the name "Connect".
CORBA::Short ManagerServant::SecureConnect(const char* user, const char* password) {
  return Connect(user, password);
}

// Clears every subscription structure and the pending queue, then wakes waiting pulls. Registered
// fields, compression, protocol, queued raw buffers and the dropped flag all survive, so they
// still apply after a new Connect.
CORBA::Short ManagerServant::Disconnect() {
  CallRecord c(server_, id_, side_, "Disconnect");
  orv::MutexLock lk(mu_);
  if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  connected_ = false;
  keys_.clear();
  all_.clear();
  holders_.clear();
  rows_.clear();
  pending_.clear();
  cv_.notify_all();
  return c.Status(S_OK);
}

// Reports connected_ alone, so a dropped manager still answers true here.
CORBA::Boolean ManagerServant::IsConnected() {
  CallRecord c(server_, id_, side_, "IsConnected");
  orv::MutexLock lk(mu_);
  c.Result(connected_ ? "true" : "false");
  return connected_;
}

// Built only from side_ and id_, which is why no lock is taken; manager 3 gives "orvsim-<service
// name>-3". The returned string is allocated with CORBA::string_dup, so the ORB releases it under
// the usual CORBA rules.
char* ManagerServant::GetSessionID() {
  CallRecord c(server_, id_, side_, "GetSessionID");
  const std::string sid = std::string("orvsim-") + ServiceName(side_) + "-" + std::to_string(id_);
  c.Result(sid);
  return CORBA::string_dup(sid.c_str());
}

SE::SEDBQuery_ptr ManagerServant::CreateQuery() {
  CallRecord c(server_, id_, side_, "CreateQuery");
  c.Result("nil");
  return SE::SEDBQuery::_nil();
}

SE::SEViewsManager_ptr ManagerServant::CreateViewsManager() {
  CallRecord c(server_, id_, side_, "CreateViewsManager");
  c.Result("nil");
  return SE::SEViewsManager::_nil();
}

// Mode 1 zips pull replies built from records and snapshot replies. Raw buffers and
// GetRegisteredFields are never zipped.
CORBA::Short ManagerServant::SetCompressionMode(CORBA::Short mode) {
  CallRecord c(server_, id_, side_, "SetCompressionMode");
  c.Args() << "mode=" << mode;
  int16_t injected;
  if (server_->TakeInjected("SetCompressionMode", -1, &injected)) return c.Status(injected);
  orv::MutexLock lk(mu_);
  if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  if (mode != 0 && mode != 1) return c.Status(S_ERR_FAILED);
  compression_ = mode;
  return c.Status(S_OK);
}

CORBA::Short ManagerServant::GetCompressionMode() {
  CallRecord c(server_, id_, side_, "GetCompressionMode");
  orv::MutexLock lk(mu_);
  c.Result(std::to_string(compression_));
  return static_cast<CORBA::Short>(compression_);
}

// The version stored here is passed to RecordWidth and AppendBlock for every pull reply and every
// snapshot.
CORBA::Short ManagerServant::SetProtocolVersion(CORBA::Short version) {
  CallRecord c(server_, id_, side_, "SetProtocolVersion");
  c.Args() << "version=" << version;
  int16_t injected;
  if (server_->TakeInjected("SetProtocolVersion", -1, &injected)) return c.Status(injected);
  orv::MutexLock lk(mu_);
  if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  // 0: 12-byte option symbols; 2: 64-byte option symbols.
  if (version != 0 && version != 2) return c.Status(S_ERR_FAILED);
  protocol_ = version;
  return c.Status(S_OK);
}

CORBA::Short ManagerServant::GetProtocolVersion() {
  CallRecord c(server_, id_, side_, "GetProtocolVersion");
  orv::MutexLock lk(mu_);
  c.Result(std::to_string(protocol_));
  return static_cast<CORBA::Short>(protocol_);
}

// ---- fields ---------------------------------------------------------------

CORBA::Short ManagerServant::RegisterFields(CORBA::Short dataType, const CORBA::Any& fields) {
  // The field list is parsed before the lock so the journal shows it even for refused or injected
  // calls. The checks then run in order: injection, connection, own type, readability, validity. A
  // valid list replaces any earlier one.
  CallRecord c(server_, id_, side_, "RegisterFields");
  std::vector<uint8_t> ids;
  const bool readable = ExtractIds(fields, &ids);
  c.Args() << "data_type=" << dataType << " fields=" << (readable ? IdsText(ids) : "?");
  int16_t injected;
  if (server_->TakeInjected("RegisterFields", dataType, &injected)) return c.Status(injected);
  orv::MutexLock lk(mu_);
  if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  if (!OwnType(dataType)) return c.Status(S_ERR_INVALID_TYPE);
  if (!readable) return c.Status(S_ERR_FAILED);
  if (!ValidIds(dataType, ids)) return c.Status(S_ERR_INVALID_FIELD);
  fields_[dataType] = ids;
  return c.Status(S_OK);
}

// Stores an explicit copy of the default list, so a later UnRegisterFields subtracts from it. No
// injected status is consulted for this call.
CORBA::Short ManagerServant::RegisterAllFields(CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "RegisterAllFields");
  c.Args() << "data_type=" << dataType;
  orv::MutexLock lk(mu_);
  if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  const TypeInfo* t = OwnType(dataType);
  if (!t) return c.Status(S_ERR_INVALID_TYPE);
  fields_[dataType] = t->defaultFields;
  return c.Status(S_OK);
}

// Removes the given ids from the registered list. For example, registered {1,2,3} minus {2,9}
// gives {1,3}. When the type has no registered list there is nothing to remove, and the call still
// succeeds.
CORBA::Short ManagerServant::UnRegisterFields(CORBA::Short dataType, const CORBA::Any& fields) {
  CallRecord c(server_, id_, side_, "UnRegisterFields");
  c.Args() << "data_type=" << dataType;
  std::vector<uint8_t> ids;
  orv::MutexLock lk(mu_);
  if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  if (!OwnType(dataType)) return c.Status(S_ERR_INVALID_TYPE);
  if (!ExtractIds(fields, &ids)) return c.Status(S_ERR_FAILED);
  auto it = fields_.find(dataType);
  if (it == fields_.end()) return c.Status(S_OK);
  std::vector<uint8_t> kept;
  for (uint8_t id : it->second)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) kept.push_back(id);
  // A type left without fields falls back to its full list.
  if (kept.empty()) fields_.erase(it);
  else it->second = kept;
  return c.Status(S_OK);
}

// Erasing the entry makes FieldsFor fall back to the type's default list.
CORBA::Short ManagerServant::UnRegisterAllFields(CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "UnRegisterAllFields");
  c.Args() << "data_type=" << dataType;
  orv::MutexLock lk(mu_);
  if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  if (!OwnType(dataType)) return c.Status(S_ERR_INVALID_TYPE);
  fields_.erase(dataType);
  return c.Status(S_OK);
}

// Needs no connection. A type that is not this side's gets an empty any, and the reply is never
// zipped.
CORBA::Any* ManagerServant::GetRegisteredFields(CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "GetRegisteredFields");
  c.Args() << "data_type=" << dataType;
  orv::MutexLock lk(mu_);
  if (!OwnType(dataType)) {
    c.Result("empty");
    return new CORBA::Any;
  }
  const std::vector<uint8_t> ids = FieldsFor(dataType);
  c.Result(IdsText(ids));
  return MakeReplyAny(ids, false);
}

// ---- subscriptions ----------------------------------------------------------

namespace {
// Puts r.a in the high 32 bits and r.b in the low ones, so a=2, b=5 gives 0x0000000200000005. This
// value is the key of holders_.
uint64_t Packed(const RowRef& r) { return static_cast<uint64_t>(r.a) << 32 | r.b; }
}  // namespace

// Recounts holders from every key of the type. For a whole-type subscription the rows come from
// the server; otherwise they are the sorted, duplicate-free union of the keys' rows. An empty
// result erases the entry. Callers hold mu_.
void ManagerServant::RebuildRows(int type) {
  auto& holders = holders_[type];
  holders.clear();
  for (const auto& [key, keyRows] : keys_)
    if (std::get<0>(key) == type)
      for (const RowRef& r : keyRows) ++holders[Packed(r)];
  auto all = all_.find(type);
  if (all != all_.end() && all->second) {
    Rows rows = server_->AllRows(type);
    if (rows->empty()) rows_.erase(type);
    else rows_[type] = std::move(rows);
    return;
  }
  std::vector<RowRef> rows;
  for (const auto& [key, keyRows] : keys_)
    if (std::get<0>(key) == type) rows.insert(rows.end(), keyRows.begin(), keyRows.end());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.empty()) rows_.erase(type);
  else rows_[type] = std::make_shared<const std::vector<RowRef>>(std::move(rows));
}

// Needs the held vector sorted, which RebuildRows, AddRows and ReleaseRows all keep. The merge
// builds a new shared vector rather than changing the old one, so pending items that share the old
// snapshot are left unchanged.
void ManagerServant::AddRows(int type, std::vector<RowRef> added) {
  auto all = all_.find(type);
  if (all != all_.end() && all->second) return;  // every row already
  // The rows held are the sorted union of every key's rows: a key's rows
  // are merged in, not the union made again from every key, which made
  // subscribing keys one at a time cost the square of their number.
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  auto it = rows_.find(type);
  if (it == rows_.end()) {
    if (!added.empty()) rows_[type] = std::make_shared<const std::vector<RowRef>>(std::move(added));
    return;
  }
  const std::vector<RowRef>& held = *it->second;
  std::vector<RowRef> merged;
  merged.reserve(held.size() + added.size());
  std::set_union(held.begin(), held.end(), added.begin(), added.end(), std::back_inserter(merged));
  it->second = std::make_shared<const std::vector<RowRef>>(std::move(merged));
}

// Takes rows whose last holder has gone, removes them from the sorted rows_ entry with
// set_difference, and removes them from the unsent part of every pending item of the type. Nothing
// is done for a whole-type subscription, because every row stays held there.
void ManagerServant::ReleaseRows(int type, std::vector<RowRef> released) {
  auto all = all_.find(type);
  if (released.empty() || (all != all_.end() && all->second)) return;
  std::sort(released.begin(), released.end());
  auto gone = [&released](const RowRef& r) { return std::binary_search(released.begin(), released.end(), r); };
  auto it = rows_.find(type);
  if (it != rows_.end()) {
    std::vector<RowRef> kept;
    kept.reserve(it->second->size());
    std::set_difference(it->second->begin(), it->second->end(), released.begin(), released.end(),
                        std::back_inserter(kept));
    if (kept.empty()) rows_.erase(it);
    else it->second = std::make_shared<const std::vector<RowRef>>(std::move(kept));
  }
  for (auto& item : pending_) {
    if (item.type != type) continue;
    // Only rows from pos onward are still to be sent. The copy drops the rows already sent, which
    // is why pos goes back to 0.
    const auto first = item.rows->begin() + static_cast<std::ptrdiff_t>(item.pos);
    if (std::none_of(first, item.rows->end(), gone)) continue;
    std::vector<RowRef> kept;
    std::remove_copy_if(first, item.rows->end(), std::back_inserter(kept), gone);
    item.rows = std::make_shared<const std::vector<RowRef>>(std::move(kept));
    item.pos = 0;
  }
  // Items left with no rows are removed, whatever their type, so that pull never builds a block
  // for an empty item.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [](const Item& i) { return i.rows->empty(); }),
                 pending_.end());
}

// Keeps in each pending item of the type only the unsent rows still present in rows_[type];
// binary_search needs that list sorted. When the type has no rows left at all, its items become
// empty and are removed.
void ManagerServant::FilterPending(int type) {
  auto it = rows_.find(type);
  for (auto& item : pending_) {
    if (item.type != type) continue;
    std::vector<RowRef> kept;
    if (it != rows_.end()) {
      const std::vector<RowRef>& live = *it->second;
      for (size_t i = item.pos; i < item.rows->size(); ++i)
        if (std::binary_search(live.begin(), live.end(), (*item.rows)[i]))
          kept.push_back((*item.rows)[i]);
    }
    item.rows = std::make_shared<const std::vector<RowRef>>(std::move(kept));
    item.pos = 0;
  }
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [](const Item& i) { return i.rows->empty(); }),
                 pending_.end());
}

// The server lookups run before mu_ is taken, which is why the connection is checked again here
// after the lock. Empty symbols are skipped without a lookup. If no symbol matches any row the
// result is S_ERR_NOT_FOUND, and nothing is subscribed.
int16_t ManagerServant::SubscribeKeys(int type, const std::vector<std::string>& symbols,
                                      int stype) {
  const TypeInfo* t = OwnType(type);
  if (!t || !t->subscribable) return S_ERR_INVALID_TYPE;
  // Only symbol types 1 and 2 are accepted.
  if (stype != 1 && stype != 2) return S_ERR_FAILED;
  std::vector<std::pair<Key, std::vector<RowRef>>> found;
  for (const auto& s : symbols) {
    std::vector<RowRef> rows;
    if (!s.empty()) server_->Select(type, s, stype, rows);
    if (rows.empty()) {
      ORV_LOG(orvlog::kDebug, "manager " << id_ << ": no " << t->name << " records for symbol '"
                                         << s << "' (symbol type " << stype << ")");
      continue;
    }
    found.emplace_back(Key(type, s, stype), std::move(rows));
  }
  if (found.empty()) return S_ERR_NOT_FOUND;

  orv::MutexLock lk(mu_);
  if (!connected_) return S_ERR_NOT_CONNECTED;
  size_t fresh = 0;
  for (const auto& f : found) fresh += keys_.count(f.first) ? 0 : 1;
  // The limit counts keys across all types, and keys already held are not counted twice. For
  // example, with a limit of 10 and 9 keys held, adding 3 keys of which 1 is already held gives
  // 11, and the call is refused with no key added.
  if (keys_.size() + fresh > server_->SubscriptionLimit()) return S_ERR_SUBSCRIPTION_LIMIT;
  std::vector<RowRef> current;
  auto& holders = holders_[type];
  for (auto& f : found) {
    if (keys_.count(f.first)) continue;
    for (const RowRef& r : f.second) ++holders[Packed(r)];
    current.insert(current.end(), f.second.begin(), f.second.end());
    keys_.emplace(f.first, std::move(f.second));
  }
  if (current.empty()) return S_OK;
  // The initial item copies the new keys' rows before they are moved into AddRows. It is neither
  // sorted nor deduplicated, and it includes rows other keys already hold, so the client receives
  // current data for each new key.
  Item initial{type, std::make_shared<const std::vector<RowRef>>(current), 0, false};
  AddRows(type, std::move(current));
  // The key's current data goes out first, in the order the types were
  // subscribed (base before quotes before analytics).
  pending_.push_back(std::move(initial));
  cv_.notify_all();
  return S_OK;
}

// With symbols, each row of a removed key loses one holder, and only rows whose count reaches zero
// are released. For example, a row held by keys A and B has count 2; removing A leaves 1, and
// removing B then releases it. Without symbols, the whole-type flag and every key of the type are
// dropped, and rows and pending items are rebuilt. Unknown symbol types simply match no key.
int16_t ManagerServant::UnsubscribeKeys(int type, const std::vector<std::string>* symbols,
                                        int stype) {
  const TypeInfo* t = OwnType(type);
  if (!t || !t->subscribable) return S_ERR_INVALID_TYPE;
  orv::MutexLock lk(mu_);
  if (!connected_) return S_ERR_NOT_CONNECTED;
  if (symbols) {
    // Unsubscribing what was never subscribed succeeds: clients unsubscribe
    // every type of a kind even where they subscribed only some of them.
    auto& holders = holders_[type];
    std::vector<RowRef> released;
    for (const auto& s : *symbols) {
      auto key = keys_.find(Key(type, s, stype));
      if (key == keys_.end()) continue;
      for (const RowRef& r : key->second) {
        auto held = holders.find(Packed(r));
        if (held != holders.end() && --held->second == 0) {
          holders.erase(held);
          released.push_back(r);
        }
      }
      keys_.erase(key);
    }
    ReleaseRows(type, std::move(released));
    return S_OK;
  } else {
    all_.erase(type);
    for (auto it = keys_.begin(); it != keys_.end();)
      it = std::get<0>(it->first) == type ? keys_.erase(it) : std::next(it);
  }
  RebuildRows(type);
  FilterPending(type);
  return S_OK;
}

// The connection is checked first so that a signed-out client gets NOT_CONNECTED rather than
// lookups and NOT_FOUND. The lock is released before SubscribeKeys, which takes it itself after
// its lookups.
CORBA::Short ManagerServant::Subscribe(const char* symbol, CORBA::Short symbolType,
                                       CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "Subscribe");
  c.Args() << "symbol=" << symbol << " symbol_type=" << symbolType << " data_type=" << dataType;
  int16_t injected;
  if (server_->TakeInjected("Subscribe", dataType, &injected)) return c.Status(injected);
  {
    orv::MutexLock lk(mu_);
    if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  }
  return c.Status(SubscribeKeys(dataType, {symbol}, symbolType));
}

// The group is parsed before the injection check so the journal lists the names even for injected
// or refused calls. A parse failure is reported only after the connection check.
CORBA::Short ManagerServant::SubscribeGroup(const CORBA::Any& symbols, CORBA::Short symbolType,
                                            CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "SubscribeGroup");
  std::vector<std::string> list;
  std::string why;
  const bool ok = ExtractGroup(symbols, &list, &why);
  c.Args() << "symbols=" << list.size() << " symbol_type=" << symbolType
           << " data_type=" << dataType << " names=" << SymbolsText(list);
  int16_t injected;
  if (server_->TakeInjected("SubscribeGroup", dataType, &injected)) return c.Status(injected);
  {
    orv::MutexLock lk(mu_);
    if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  }
  if (!ok) {
    ORV_LOG(orvlog::kWarn, "manager " << id_ << ": SubscribeGroup refused: " << why);
    return c.Status(S_ERR_FAILED);
  }
  return c.Status(SubscribeKeys(dataType, list, symbolType));
}

// A second call is a no-op that succeeds. The initial item shares the rows_ snapshot, and when the
// server has no rows for the type the flag is still set but nothing is queued.
CORBA::Short ManagerServant::SubscribeAll(CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "SubscribeAll");
  c.Args() << "data_type=" << dataType;
  int16_t injected;
  if (server_->TakeInjected("SubscribeAll", dataType, &injected)) return c.Status(injected);
  const TypeInfo* t = OwnType(dataType);
  orv::MutexLock lk(mu_);
  if (!connected_) return c.Status(S_ERR_NOT_CONNECTED);
  if (!t || !t->subscribable) return c.Status(S_ERR_INVALID_TYPE);
  if (all_[dataType]) return c.Status(S_OK);
  all_[dataType] = true;
  RebuildRows(dataType);
  auto it = rows_.find(dataType);
  if (it != rows_.end()) {
    pending_.push_back({dataType, it->second, 0, false});
    cv_.notify_all();
  }
  return c.Status(S_OK);
}

// The connection is checked inside UnsubscribeKeys, after the injection check.
CORBA::Short ManagerServant::UnSubscribe(const char* symbol, CORBA::Short symbolType,
                                         CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "UnSubscribe");
  c.Args() << "symbol=" << symbol << " symbol_type=" << symbolType << " data_type=" << dataType;
  int16_t injected;
  if (server_->TakeInjected("UnSubscribe", dataType, &injected)) return c.Status(injected);
  const std::vector<std::string> one{symbol};
  return c.Status(UnsubscribeKeys(dataType, &one, symbolType));
}

// Unlike SubscribeGroup, a group that cannot be parsed is refused before the connection is
// checked.
CORBA::Short ManagerServant::UnSubscribeGroup(const CORBA::Any& symbols, CORBA::Short symbolType,
                                              CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "UnSubscribeGroup");
  std::vector<std::string> list;
  std::string why;
  const bool ok = ExtractGroup(symbols, &list, &why);
  c.Args() << "symbols=" << list.size() << " symbol_type=" << symbolType
           << " data_type=" << dataType << " names=" << SymbolsText(list);
  int16_t injected;
  if (server_->TakeInjected("UnSubscribeGroup", dataType, &injected)) return c.Status(injected);
  if (!ok) {
    ORV_LOG(orvlog::kWarn, "manager " << id_ << ": UnSubscribeGroup refused: " << why);
    return c.Status(S_ERR_FAILED);
  }
  return c.Status(UnsubscribeKeys(dataType, &list, symbolType));
}

// A null symbol list makes UnsubscribeKeys drop the whole-type flag and every key of the type.
CORBA::Short ManagerServant::UnSubscribeAll(CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "UnSubscribeAll");
  c.Args() << "data_type=" << dataType;
  int16_t injected;
  if (server_->TakeInjected("UnSubscribeAll", dataType, &injected)) return c.Status(injected);
  return c.Status(UnsubscribeKeys(dataType, nullptr, 0));
}

// ---- pulls ------------------------------------------------------------------

bool ManagerServant::HasDataLocked() const {
  // Consulted after a timed-out wait to decide whether pull may return empty. The server's shared
  // raw queue counts too.
  return !raw_.empty() || !pending_.empty() || server_->HasGlobalRaw();
}

// Packs pending items front first, one block per item slice, until the byte budget is reached.
// Record values are read from the model at this moment under its read lock, so a queued item
// always carries current values. Callers hold mu_.
CORBA::Any* ManagerServant::BuildPullReply(size_t* records) {
  std::vector<uint8_t> out;
  size_t lastBlock = 0;
  *records = 0;
  const size_t budget = server_->Options().maxReplyBytes;
  {
    orv::ReadLock model(server_->ModelLock());
    // The first block always runs; further ones only while the output is below budget.
    while (!pending_.empty() && (out.empty() || out.size() < budget)) {
      Item& item = pending_.front();
      const std::vector<uint8_t> ids = FieldsFor(item.type);
      const long width = RecordWidth(item.type, ids, protocol_);
      const std::vector<RowRef>& rows = *item.rows;
      const size_t left = rows.size() - item.pos;
      size_t room = out.size() < budget ? budget - out.size() : 0;
      // Both subtractions stop at 0 instead of wrapping. room is what remains after the block
      // header and the id list, for example 300 bytes.
      room = room > kBlockHeaderSize + ids.size() ? room - kBlockHeaderSize - ids.size() : 0;
      // A further block only when at least one record fits; the first block
      // of a reply always carries one, however large.
      if (!out.empty() && room < static_cast<size_t>(width)) break;
      // With a 40-byte record and 300 bytes of room this takes 7 records. A width that is not
      // positive takes every record left in one block.
      size_t take = width > 0 ? room / static_cast<size_t>(width) : left;
      // At least one record and at most those left, so the first block can exceed the budget when
      // one record is larger than it.
      take = std::max<size_t>(1, std::min(take, left));
      lastBlock = out.size();
      const MarketModel& m = server_->Model();
      const int type = item.type;
      // base fixes the start of this block, because item.pos moves forward right after
      // AppendBlock.
      const size_t base = item.pos;
      AppendBlock(out, type, ids, protocol_, take,
                  [&](size_t r, uint8_t id, FieldValue& v) {
                    m.Field(type, rows[base + r], id, v);
                  },
                  false);
      item.pos += take;
      *records += take;
      // A finished item leaves the queue; a partly sent one keeps its pos for the next pull.
      if (item.pos >= rows.size()) pending_.pop_front();
    }
  }
  // lastBlock holds the offset of the final block written, which is the one flagged as last.
  MarkLast(out, lastBlock, true);
  server_->CountSent(*records, out.size());
  return MakeReplyAny(out, compression_ == 1);
}

// Sources are tried in a fixed order: dropped, then server stopping, then stalled, then this
// servant's raw queue, then the server's raw queue, then pending records. Only when all are empty
// does the call wait for the deadline.
CORBA::Any* ManagerServant::pull(CORBA::Long waitMs) {
  CallRecord c(server_, id_, side_, "pull");
  c.Args() << "wait_ms=" << waitMs;
  // The server counts this pull from start to finish, including calls that throw.
  struct Counter {
    SimServer* s;
    explicit Counter(SimServer* srv) : s(srv) { s->PullStarted(); }
    ~Counter() { s->PullEnded(); }
  } counting(server_);

  orv::MutexLock lk(mu_);
  // Held from here to the reply (the lock is held again when it ends).
  struct Pulling {
    ManagerServant* m;
    // lastPull_ becomes seconds since the epoch as a double, set at the end of every pull,
    // including pulls that throw.
    explicit Pulling(ManagerServant* self) : m(self) { ++m->pulling_; }
    ~Pulling() {
      --m->pulling_;
      m->lastPull_ = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    }
  } pulling(this);
  // The connection is checked once, before any waiting.
  if (!connected_) {
    c.Result("NO_PERMISSION");
    throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  }
  // Negative waits become 0 and long ones are capped, so -5 gives 0 and 900000 gives 600000.
  const long wait = std::clamp<long>(waitMs, 0, kMaxPullWaitMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  for (;;) {
    if (dropped_) {
      c.Result("TRANSIENT");
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
    if (server_->Stopping()) {
      c.Result("empty (stopping)");
      return new CORBA::Any;
    }
    if (server_->Stalled()) {
      // Held until released; nothing is taken from the queue, so whatever
      // the client misses while it times out is still there for its next pull.
      lk.Wait(cv_, [&]() ORV_REQUIRES(mu_) { return !server_->Stalled() || dropped_ || server_->Stopping(); });
      if (dropped_) {
        c.Result("TRANSIENT");
        throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
      }
      c.Result("empty (stalled)");
      return new CORBA::Any;
    }
    std::vector<uint8_t> bytes;
    // One buffer per pull, never zipped, and counted as zero records.
    if (!raw_.empty()) {
      bytes = std::move(raw_.front());
      raw_.pop_front();
      c.Result("raw " + std::to_string(bytes.size()) + " bytes");
      server_->CountSent(0, bytes.size());
      return MakeReplyAny(bytes, false);
    }
    // The server's raw queue is consulted only after this servant's own queue is empty.
    if (server_->TakeGlobalRaw(bytes)) {
      c.Result("raw " + std::to_string(bytes.size()) + " bytes");
      server_->CountSent(0, bytes.size());
      return MakeReplyAny(bytes, false);
    }
    if (!pending_.empty()) {
      size_t records = 0;
      CORBA::Any* reply = BuildPullReply(&records);
      c.Result(std::to_string(records) + " records");
      return reply;
    }
    // Any wake-up before the deadline goes round the loop again and re-examines every source. An
    // empty reply is given only after a timeout with no data, no drop and no stall; a stall found
    // at that point is handled by the stalled branch instead.
    if (lk.WaitUntil(cv_, deadline) == std::cv_status::timeout && !HasDataLocked() &&
        !dropped_ && !server_->Stalled()) {
      c.Result("empty");
      return new CORBA::Any;
    }
  }
}

// Both wait for nothing: they return what is ready now, an empty any, or the same exceptions pull
// throws.
CORBA::Any* ManagerServant::try_pull() { return pull(0); }
CORBA::Any* ManagerServant::strict_pull() { return pull(0); }

// The observer is neither stored nor called.
void ManagerServant::obj_pull(Orv::ZmObserver_ptr) {
  CallRecord c(server_, id_, side_, "obj_pull");
  c.Result("ignored: observers are not supported");
}

void ManagerServant::observer_pull() {
  CallRecord c(server_, id_, side_, "observer_pull");
  c.Result("ignored: observers are not supported");
}

// ---- snapshots ----------------------------------------------------------------

CORBA::Any* ManagerServant::Snapshot(const std::string& symbol, int stype, int type,
                                     const CORBA::Any& fields, bool all, std::string* result) {
  // mu_ is held only to check the connection and copy the settings; the model is then read under
  // its read lock alone. Errors are thrown as CORBA exceptions with *result set first, so callers
  // can journal them. The field list comes from the request, and any registered list is ignored.
  std::vector<uint8_t> ids;
  int protocol, compression;
  {
    orv::MutexLock lk(mu_);
    if (!connected_) {
      *result = "NO_PERMISSION";
      throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
    }
    protocol = protocol_;
    compression = compression_;
  }
  if (!OwnType(type)) {
    *result = "BAD_PARAM: unknown data type";
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  // The request's list must pass the same 1-to-255 and RecordWidth check as RegisterFields.
  if (!ExtractIds(fields, &ids) || !ValidIds(type, ids)) {
    *result = "BAD_PARAM: bad field list";
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  }
  std::vector<RowRef> rows;
  std::vector<uint8_t> out;
  {
    orv::ReadLock model(server_->ModelLock());
    const MarketModel& m = server_->Model();
    // An empty symbol names nothing; only GetMarketDataAll asks for everything.
    if (all || !symbol.empty()) m.Select(type, symbol, stype, rows);
    // When no row is selected, a block with zero records is still written and flagged as last.
    AppendBlock(out, type, ids, protocol, rows.size(),
                [&](size_t r, uint8_t id, FieldValue& v) { m.Field(type, rows[r], id, v); },
                true);
  }
  server_->CountSent(rows.size(), out.size());
  *result = std::to_string(rows.size()) + " records";
  return MakeReplyAny(out, compression == 1);
}

// The result is journalled on both paths, and the exception is then rethrown unchanged.
CORBA::Any* ManagerServant::GetMarketData(const char* symbol, CORBA::Short symbolType,
                                          CORBA::Short dataType, const CORBA::Any& fields) {
  CallRecord c(server_, id_, side_, "GetMarketData");
  c.Args() << "symbol=" << symbol << " symbol_type=" << symbolType << " data_type=" << dataType
           << " fields=" << FieldsText(fields);
  std::string result;
  try {
    CORBA::Any* a = Snapshot(symbol, symbolType, dataType, fields, false, &result);
    c.Result(result);
    return a;
  } catch (...) {
    c.Result(result);
    throw;
  }
}

// The only caller that passes all as true, so an empty symbol with symbol type 1 still reaches the
// model's Select.
CORBA::Any* ManagerServant::GetMarketDataAll(CORBA::Short dataType, const CORBA::Any& fields) {
  CallRecord c(server_, id_, side_, "GetMarketDataAll");
  c.Args() << "data_type=" << dataType << " fields=" << FieldsText(fields);
  std::string result;
  try {
    CORBA::Any* a = Snapshot("", 1, dataType, fields, true, &result);
    c.Result(result);
    return a;
  } catch (...) {
    c.Result(result);
    throw;
  }
}

// The symbol group and field list are ignored, and the reply is always an empty any.
CORBA::Any* ManagerServant::GetMarketDataGroup(const CORBA::Any&, CORBA::Short symbolType,
                                               CORBA::Short dataType, const CORBA::Any&) {
  CallRecord c(server_, id_, side_, "GetMarketDataGroup");
  c.Args() << "symbol_type=" << symbolType << " data_type=" << dataType;
  c.Result("empty: not supported");
  return new CORBA::Any;
}

// ---- operations no client of this system calls; they answer harmlessly -----

CORBA::Boolean ManagerServant::IsMarketStructureChanged() {
  // A fixed answer, given without a lock or a connection check.
  CallRecord c(server_, id_, side_, "IsMarketStructureChanged");
  c.Result("false");
  return false;
}
CORBA::Short ManagerServant::ReloadMarketStructure() {
  CallRecord c(server_, id_, side_, "ReloadMarketStructure");
  return c.Status(S_OK);
}
CORBA::Boolean ManagerServant::IsMarketActive() {
  CallRecord c(server_, id_, side_, "IsMarketActive");
  c.Result("true");
  return true;
}
CORBA::Boolean ManagerServant::GetMarketStructureChangedStatus() {
  CallRecord c(server_, id_, side_, "GetMarketStructureChangedStatus");
  c.Result("false");
  return false;
}
void ManagerServant::ResetMarketStructureChangedStatus() {
  CallRecord c(server_, id_, side_, "ResetMarketStructureChangedStatus");
  c.Result("done");
}
// Checks the credentials without signing in or needing a connection. info is always an empty any.
CORBA::Short ManagerServant::ValidateUser(const char* user, const char* password,
                                          CORBA::Any_out info) {
  CallRecord c(server_, id_, side_, "ValidateUser");
  c.Args() << "user=" << user << " password=***";
  info = new CORBA::Any;
  return c.Status(server_->CheckCredentials(user, password) ? S_OK : S_ERR_NOT_AUTHORIZED);
}
// Only the type's side is checked; the user is not.
CORBA::Short ManagerServant::ValidateType(const char* user, CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "ValidateType");
  c.Args() << "user=" << user << " data_type=" << dataType;
  return c.Status(OwnType(dataType) ? S_OK : S_ERR_INVALID_TYPE);
}
// The symbol is neither looked up nor checked; only the type is.
CORBA::Short ManagerServant::ValidateSubscription(const char* user, const char* symbol,
                                                  CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "ValidateSubscription");
  c.Args() << "user=" << user << " symbol=" << symbol << " data_type=" << dataType;
  return c.Status(OwnType(dataType) ? S_OK : S_ERR_INVALID_TYPE);
}
// As ValidateSubscription, and the symbol type is ignored as well.
CORBA::Short ManagerServant::ValidateSubscription2(const char* user, CORBA::Short symbolType,
                                                   const char* symbol, CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "ValidateSubscription2");
  c.Args() << "user=" << user << " symbol_type=" << symbolType << " symbol=" << symbol
           << " data_type=" << dataType;
  return c.Status(OwnType(dataType) ? S_OK : S_ERR_INVALID_TYPE);
}
// Always answers with the type's default list, whatever fields the client has registered.
CORBA::Any* ManagerServant::GetValidFields(const char* user, CORBA::Short dataType) {
  CallRecord c(server_, id_, side_, "GetValidFields");
  c.Args() << "user=" << user << " data_type=" << dataType;
  const TypeInfo* t = OwnType(dataType);
  c.Result(t ? IdsText(t->defaultFields) : "empty");
  return t ? MakeReplyAny(t->defaultFields, false) : new CORBA::Any;
}
CORBA::Any* ManagerServant::GetValidStocks(const char* user) {
  CallRecord c(server_, id_, side_, "GetValidStocks");
  c.Args() << "user=" << user;
  c.Result("empty: not supported");
  return new CORBA::Any;
}
CORBA::Any* ManagerServant::GetValidStocks2(const char* user, CORBA::Short symbolType) {
  CallRecord c(server_, id_, side_, "GetValidStocks2");
  c.Args() << "user=" << user << " symbol_type=" << symbolType;
  c.Result("empty: not supported");
  return new CORBA::Any;
}
CORBA::Any* ManagerServant::ValidateStocksGroup(const char* user, const CORBA::Any&,
                                                CORBA::Short symbolType) {
  CallRecord c(server_, id_, side_, "ValidateStocksGroup");
  c.Args() << "user=" << user << " symbol_type=" << symbolType;
  c.Result("empty: not supported");
  return new CORBA::Any;
}
CORBA::Short ManagerServant::RegisterCallBack(Orv::ZmDataClient_ptr) {
  CallRecord c(server_, id_, side_, "RegisterCallBack");
  return c.Status(S_ERR_REGISTER_CALLBACK);  // data is delivered by pull only
}
CORBA::Boolean ManagerServant::IsCallBackRegistered() {
  CallRecord c(server_, id_, side_, "IsCallBackRegistered");
  c.Result("false");
  return false;
}
CORBA::Short ManagerServant::UnRegisterCallBack() {
  CallRecord c(server_, id_, side_, "UnRegisterCallBack");
  return c.Status(S_ERR_CALLBACK_NOT_REGISTERED);
}
void ManagerServant::UpdateStorage(CORBA::Short dataType, const CORBA::Any&, const CORBA::Any&) {
  CallRecord c(server_, id_, side_, "UpdateStorage");
  c.Args() << "data_type=" << dataType;
  c.Result("ignored: the market is read-only");
}
CORBA::Short ManagerServant::InsertRows(const CORBA::Any&) {
  CallRecord c(server_, id_, side_, "InsertRows");
  return c.Status(S_ERR_FAILED);  // the market is read-only
}
CORBA::Short ManagerServant::DeleteRowsByKey(CORBA::Short dataType, CORBA::Short symbolType,
                                             const char* symbol) {
  CallRecord c(server_, id_, side_, "DeleteRowsByKey");
  c.Args() << "data_type=" << dataType << " symbol_type=" << symbolType << " symbol=" << symbol;
  return c.Status(S_ERR_FAILED);  // the market is read-only
}

}  // namespace orvsim

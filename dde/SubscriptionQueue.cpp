/*
 * Keeps the worker's queue of subscribe and unsubscribe requests and, per key, a record of open
 * links and of what the server holds, so that links opening, closing or moving queue only what the
 * server still needs. Client calls edit records and the queue; the worker takes entries with Pop
 * or PopAlike and reports outcomes through Accepted, Released and Refused; ServerReplaced and
 * Refresh sweep all records. m_lock guards the queue, the records, the wake-up event and the hold
 * flag; m_deferralLock guards parked requests and is taken first when both are held. Every add
 * looks for a queued entry of its key first, so each key has at most one.
 */
#include "dde/SubscriptionQueue.h"

#include <algorithm>

namespace zmdde {

// The single flag keeps a key for one option apart from a chain key of the same kind and symbol.
SubscriptionKey SubscriptionKey::Of(const SubscriptionRequest& request) {
  const bool optionKind = request.kind == enOptionData || request.kind == enNstdOptionData ||
                          request.kind == enFutureOptionData;
  // A chain goes under its underlying's type; an option alone under its own.
  const bool single = optionKind && (request.symbolType == enOption || request.symbolType == enNstdOption);
  return SubscriptionKey(request.kind, request.symbol, single);
}

// Orders by kind, then single, then symbol, matching the fields operator== compares, so map
// lookups and queue searches see the same keys.
bool SubscriptionKey::operator<(const SubscriptionKey& other) const {
  if (kind != other.kind) return kind < other.kind;
  if (single != other.single) return single < other.single;
  return symbol < other.symbol;
}

bool SubscriptionKey::operator==(const SubscriptionKey& other) const {
  return kind == other.kind && single == other.single && symbol == other.symbol;
}

SubscriptionQueue::SubscriptionQueue() {
  InitializeCriticalSection(&m_lock);
  InitializeCriticalSection(&m_deferralLock);
}

// The event is closed first because CloseWakeUp takes m_lock, which must still exist then.
SubscriptionQueue::~SubscriptionQueue() {
  CloseWakeUp();
  DeleteCriticalSection(&m_deferralLock);
  DeleteCriticalSection(&m_lock);
}

// Auto-reset and unsignalled: each SetEvent releases one wait and then clears; later calls keep
// the first handle.
bool SubscriptionQueue::MakeWakeUp() {
  if (!m_workEvent) m_workEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return m_workEvent != nullptr;
}

void SubscriptionQueue::CloseWakeUp() {
  orvwin::CritSecLock lock(m_lock);
  if (m_workEvent) CloseHandle(m_workEvent);
  m_workEvent = nullptr;
}

// Signals only when there is work the worker may take; Nudge below signals even on an empty or
// held queue.
void SubscriptionQueue::Wake() {
  orvwin::CritSecLock lock(m_lock);
  if (m_workEvent && !m_queue.empty() && !m_hold) SetEvent(m_workEvent);
}

void SubscriptionQueue::Nudge() {
  orvwin::CritSecLock lock(m_lock);
  if (m_workEvent) SetEvent(m_workEvent);
}

std::list<SubscriptionQueue::Entry>::iterator SubscriptionQueue::FindQueued(
    const SubscriptionKey& key) {
  return std::find_if(m_queue.begin(), m_queue.end(),
                      [&](const Entry& queued) { return queued.key == key; });
}

// Called with m_lock held. While the queue is held no signal is sent; Hold(false) sends it.
void SubscriptionQueue::Append(const SubscriptionKey& key, const SubscriptionRequest& request) {
  m_queue.push_back(Entry{key, request});
  if (m_workEvent && !m_hold) SetEvent(m_workEvent);
}

// The unsubscribe carries the type the links were opened with; a key with no record that is not
// single keeps the request's default type.
void SubscriptionQueue::AppendUnsubscribe(const SubscriptionKey& key) {
  SubscriptionRequest request;
  request.symbol = key.symbol;
  request.kind = key.kind;
  auto link = m_links.find(key);
  if (link != m_links.end()) {
    request.symbolType = link->second.type;
  } else if (key.single) {
    // An option carried alone is let go as it was taken, not as a chain.
    request.symbolType = key.kind == enNstdOptionData ? enNstdOption : enOption;
  }
  request.subscribe = 0;
  Append(key, request);
}

// ---- links ---------------------------------------------------------------------

LONG SubscriptionQueue::Open(const SubscriptionKey& key, const SubscriptionRequest& subscribe,
                             bool needsValues) {
  // Counts one more link and queues a subscribe only when needed. The first link records the type
  // and, unless a refusal's retry is kept, the request to retry with. Example: count 0 to 1 while
  // the server holds the key and an unsubscribe is queued: the unsubscribe is dropped and, with
  // needsValues false, nothing is queued, so the server keeps the subscription.
  orvwin::CritSecLock lock(m_lock);
  Link& link = m_links[key];
  if (link.count == 0) {
    link.type = subscribe.symbolType;
    if (!link.refused) link.retry = subscribe;
  }
  ++link.count;
  // Later links need nothing more unless the caller wants fresh values.
  if (link.count > 1 && !needsValues) return link.count;
  auto queued = FindQueued(key);
  if (queued != m_queue.end() && !queued->request.subscribe) {
    m_queue.erase(queued);
    queued = m_queue.end();
  }
  // A queued subscribe already covers the key; so does a held one, unless values must be read
  // again.
  const bool covered = queued != m_queue.end() || (link.held && !needsValues);
  if (!covered) Append(key, subscribe);
  return link.count;
}

// Returns the links left; a key without links returns 0 and changes nothing. A subscribe already
// taken by the worker is left to Accepted, which queues the unsubscribe once it sees no links.
LONG SubscriptionQueue::Close(const SubscriptionKey& key) {
  orvwin::CritSecLock lock(m_lock);
  auto it = m_links.find(key);
  if (it == m_links.end() || it->second.count <= 0) return 0;
  Link& link = it->second;
  if (--link.count > 0) return link.count;
  link.refused = false;
  link.reported = false;
  auto queued = FindQueued(key);
  if (queued != m_queue.end() && queued->request.subscribe) {
    m_queue.erase(queued);
    queued = m_queue.end();
  }
  // Only a key the server holds needs taking back.
  if (queued == m_queue.end() && link.held) AppendUnsubscribe(key);
  return 0;
}

// Sets the count outright rather than adding to it, and queues a subscribe only when asked and
// when the server does not already hold the key. A count of zero or less is recorded and nothing
// more is done.
void SubscriptionQueue::Adopt(const SubscriptionKey& key, const SubscriptionRequest& subscribe,
                              LONG links, bool queue) {
  orvwin::CritSecLock lock(m_lock);
  Link& link = m_links[key];
  link.count = links;
  link.type = subscribe.symbolType;
  if (links <= 0) return;
  // What a new server is asked for, as for a key opened link by link.
  if (!link.refused) link.retry = subscribe;
  auto queued = FindQueued(key);
  if (queued != m_queue.end() && !queued->request.subscribe) {
    m_queue.erase(queued);
    queued = m_queue.end();
  }
  if (queue && queued == m_queue.end() && !link.held) Append(key, subscribe);
}

// True once a refusal was reported, until the key is accepted, closed to zero or the server
// replaced.
bool SubscriptionQueue::Retrying(const SubscriptionKey& key) const {
  orvwin::CritSecLock lock(m_lock);
  auto it = m_links.find(key);
  return it != m_links.end() && it->second.reported;
}

LONG SubscriptionQueue::Count(const SubscriptionKey& key) const {
  orvwin::CritSecLock lock(m_lock);
  auto it = m_links.find(key);
  return it == m_links.end() ? 0 : it->second.count;
}

// Moves every link of one key onto another, adding counts when the target already has links; the
// source record is erased.
void SubscriptionQueue::Transfer(const SubscriptionKey& from, const SubscriptionKey& to) {
  if (from == to) return;
  orvwin::CritSecLock lock(m_lock);
  auto source = m_links.find(from);
  if (source == m_links.end()) return;
  const Link moved = source->second;
  m_links.erase(source);

  auto created = m_links.emplace(to, Link{});
  Link& target = created.first->second;
  if (created.second) target.type = moved.type;
  // What a new server, or the refresh pass, asks for on the chain's behalf:
  // the request the moved links were opened with, but by the key's own
  // symbol. The option it named may be gone by then, and the chain with it
  // if it were asked for by that option.
  auto renamed = [&to](SubscriptionRequest request) {
    request.symbol = to.symbol;
    return request;
  };
  // The target keeps its own retry request if it has one.
  if (target.retry.symbol.length() == 0 && moved.retry.symbol.length() > 0)
    target.retry = renamed(moved.retry);
  const bool wasUnlinked = target.count == 0;
  target.count += moved.count;

  auto queuedTo = FindQueued(to);
  if (target.count > 0 && wasUnlinked && queuedTo != m_queue.end() &&
      !queuedTo->request.subscribe) {
    m_queue.erase(queuedTo);  // the links are back before the unsubscription ran
    queuedTo = m_queue.end();
  }
  // The source's queued request is renamed to the target when nothing is queued there and it has
  // links; otherwise it is dropped, so the target keeps one entry.
  auto queuedFrom = FindQueued(from);
  if (queuedFrom != m_queue.end()) {
    if (queuedTo == m_queue.end() && target.count > 0) {
      queuedFrom->key = to;
      queuedFrom->request = renamed(queuedFrom->request);
    } else {
      m_queue.erase(queuedFrom);
    }
  }
  // A refusal carries over, so Refresh retries it for the target.
  if (moved.refused && target.count > 0 && !target.refused) {
    target.refused = true;
    target.reported = moved.reported;
    target.retry = renamed(moved.retry);
  }
}

// ---- the worker's side -------------------------------------------------------------

void SubscriptionQueue::Take(const Entry& entry) {
  // Called with m_lock held as an entry leaves the queue; a key without a record is passed by.
  auto link = m_links.find(entry.key);
  if (link == m_links.end()) return;
  if (entry.request.subscribe) {
    // Its outcome is still to come: the key's record must outlive its
    // links until then, or the outcome would find a record made anew.
    link->second.inFlight = true;
  } else {
    // Gone from the server's view as soon as it is asked: a link opening
    // now must subscribe again.
    link->second.held = false;
  }
}

// Returns false, leaving request untouched, when the queue is held or empty.
bool SubscriptionQueue::Pop(SubscriptionRequest& request) {
  orvwin::CritSecLock lock(m_lock);
  if (m_hold || m_queue.empty()) return false;
  Entry& head = m_queue.front();
  Take(head);
  request = std::move(head.request);
  m_queue.pop_front();
  return true;
}

// Takes, in queue order, up to most entries with the same kind, symbol type and direction as like,
// appending them to taken without clearing it; returns how many this call added.
size_t SubscriptionQueue::PopAlike(const SubscriptionRequest& like, size_t most,
                                   std::vector<SubscriptionRequest>& taken) {
  orvwin::CritSecLock lock(m_lock);
  if (m_hold) return 0;
  size_t count = 0;
  for (auto it = m_queue.begin(); it != m_queue.end() && count < most;) {
    const SubscriptionRequest& queued = it->request;
    if (queued.kind != like.kind || queued.symbolType != like.symbolType ||
        queued.subscribe != like.subscribe) {
      ++it;
      continue;
    }
    Take(*it);
    taken.push_back(std::move(it->request));
    it = m_queue.erase(it);
    ++count;
  }
  return count;
}

// The server took the subscription. operator[] makes a record with no links if the key had none.
// If the links closed while the request was in flight and nothing is queued, an unsubscribe
// follows.
void SubscriptionQueue::Accepted(const SubscriptionKey& key) {
  orvwin::CritSecLock lock(m_lock);
  Link& link = m_links[key];
  link.held = true;
  link.refused = false;
  link.reported = false;
  link.inFlight = false;
  if (link.count == 0 && FindQueued(key) == m_queue.end()) AppendUnsubscribe(key);
}

// The server no longer holds the key, so a queued unsubscribe has nothing left to do.
void SubscriptionQueue::Released(const SubscriptionKey& key) {
  orvwin::CritSecLock lock(m_lock);
  auto link = m_links.find(key);
  if (link == m_links.end()) return;
  link->second.held = false;
  auto queued = FindQueued(key);
  if (queued != m_queue.end() && !queued->request.subscribe) m_queue.erase(queued);
}

// held says whether the server keeps the key despite the refusal. Returns true only for the first
// refusal since the key was last accepted, closed to zero or the server replaced, so each refusal
// is reported once.
bool SubscriptionQueue::Refused(const SubscriptionKey& key, const SubscriptionRequest& retry,
                                bool held) {
  orvwin::CritSecLock lock(m_lock);
  Link& link = m_links[key];
  link.held = held;
  link.inFlight = false;
  if (held) {
    if (link.count == 0 && FindQueued(key) == m_queue.end()) AppendUnsubscribe(key);
  } else {
    auto queued = FindQueued(key);
    // Nothing to take back at the server.
    if (queued != m_queue.end() && !queued->request.subscribe) m_queue.erase(queued);
  }
  const bool first = !link.reported;
  link.reported = true;
  // Only a key with links stays refused for Refresh to retry.
  link.refused = link.count > 0;
  link.retry = retry;
  return first;
}

// ---- the refresh pass ----------------------------------------------------------

size_t SubscriptionQueue::ServerReplaced() {
  // For a new server the record of what the server holds no longer applies. Keys without links
  // lose their record and any queued entry; the rest lose any queued unsubscribe and get their
  // retry request queued unless a subscribe is waiting. Returns the number queued.
  orvwin::CritSecLock lock(m_lock);
  size_t queued = 0;
  for (auto it = m_links.begin(); it != m_links.end();) {
    Link& link = it->second;
    auto pending = FindQueued(it->first);
    if (pending != m_queue.end() && (link.count == 0 || !pending->request.subscribe)) {
      m_queue.erase(pending);
      pending = m_queue.end();
    }
    if (link.count == 0) {
      it = m_links.erase(it);
      continue;
    }
    link.held = false;
    link.refused = false;
    link.reported = false;
    if (pending == m_queue.end()) {
      Append(it->first, link.retry);
      ++queued;
    }
    ++it;
  }
  return queued;
}

// Periodic sweep: unlinked keys are unsubscribed if held, kept while a request or outcome is
// pending, and erased otherwise; refused keys with links have their retry queued. Returns the
// number queued.
size_t SubscriptionQueue::Refresh() {
  orvwin::CritSecLock lock(m_lock);
  size_t queued = 0;
  for (auto it = m_links.begin(); it != m_links.end();) {
    Link& link = it->second;
    const bool pending = FindQueued(it->first) != m_queue.end();
    if (link.count == 0) {
      if (pending) {
        ++it;
      } else if (link.held) {
        AppendUnsubscribe(it->first);
        ++queued;
        ++it;
      } else if (link.inFlight) {
        ++it;  // its outcome decides
      } else {
        it = m_links.erase(it);
      }
      continue;
    }
    if (link.refused && !pending) {
      Append(it->first, link.retry);
      ++queued;
    }
    ++it;
  }
  return queued;
}

// ---- plain queueing --------------------------------------------------------------

bool SubscriptionQueue::Enqueue(const SubscriptionRequest& request) {
  // Queues a request outside the link counts. A duplicate of the same direction is refused with
  // false; an opposite one is replaced, so the new request goes to the back.
  orvwin::CritSecLock lock(m_lock);
  const SubscriptionKey key = SubscriptionKey::Of(request);
  auto queued = FindQueued(key);
  if (queued != m_queue.end()) {
    if ((queued->request.subscribe != 0) == (request.subscribe != 0)) return false;
    m_queue.erase(queued);
  }
  Append(key, request);
  return true;
}

bool SubscriptionQueue::Defer(const SubscriptionRequest& request,
                              const std::function<bool()>& blocked) {
  // blocked is called under m_deferralLock. Returns false when nothing blocks, so the caller
  // queues the request itself; otherwise parks it once per symbol, kind, type and direction and
  // returns true, even for a duplicate.
  orvwin::CritSecLock lock(m_deferralLock);
  if (!blocked()) return false;
  const bool parked =
      std::any_of(m_deferred.begin(), m_deferred.end(), [&](const SubscriptionRequest& r) {
        return r.symbol == request.symbol && r.kind == request.kind &&
               r.symbolType == request.symbolType && r.subscribe == request.subscribe;
      });
  if (!parked) m_deferred.push_back(request);
  return true;
}

// Moves every parked request to the queue once nothing blocks; a key already queued keeps its
// entry and the parked one is dropped. Returns how many were parked, skipped ones included.
size_t SubscriptionQueue::RequeueDeferred(const std::function<bool()>& blocked) {
  orvwin::CritSecLock deferral(m_deferralLock);
  if (m_deferred.empty() || blocked()) return 0;
  orvwin::CritSecLock lock(m_lock);
  const size_t moved = m_deferred.size();
  for (const SubscriptionRequest& request : m_deferred) {
    const SubscriptionKey key = SubscriptionKey::Of(request);
    if (FindQueued(key) == m_queue.end()) Append(key, request);
  }
  m_deferred.clear();
  return moved;
}

// Releasing the hold sends the signal that Append withheld while it was on.
void SubscriptionQueue::Hold(bool hold) {
  orvwin::CritSecLock lock(m_lock);
  m_hold = hold;
  if (!hold && m_workEvent && !m_queue.empty()) SetEvent(m_workEvent);
}

// Copies the queued requests for inspection; the queue itself is left unchanged.
std::vector<SubscriptionRequest> SubscriptionQueue::Queued() const {
  orvwin::CritSecLock lock(m_lock);
  std::vector<SubscriptionRequest> out;
  for (const Entry& queued : m_queue) out.push_back(queued.request);
  return out;
}

std::vector<SubscriptionRequest> SubscriptionQueue::Deferred() const {
  orvwin::CritSecLock lock(m_deferralLock);
  return std::vector<SubscriptionRequest>(m_deferred.begin(), m_deferred.end());
}

}  // namespace zmdde

#include "feed/CEventClient.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "platform/log/Log.h"
#include "platform/pool/CThreadPool.h"

std::shared_ptr<CEventClient> CEventClient::Create(CZmOrvEventSource* client, KeepAlive keepAlive,
                                                   const void* key) {
  return std::make_shared<CEventClient>(client, keepAlive, key);
}

CEventClient::CEventClient(CZmOrvEventSource* client, KeepAlive keepAlive, const void* key)
    : m_client(client), m_key(key != nullptr ? key : client), m_keepAlive(keepAlive) {}

CEventClient::~CEventClient() = default;

CZmOrvEventSource* CEventClient::BeginUse() {
  orv::MutexLock lock(m_mutex);
  if (m_client == nullptr) return nullptr;
  if (m_keepAlive.hold != nullptr && !m_keepAlive.hold(m_client)) return nullptr;
  ++m_inUse;
  m_user = std::this_thread::get_id();
  return m_client;
}

void CEventClient::EndUse(CZmOrvEventSource* client) {
  {
    orv::MutexLock lock(m_mutex);
    if (--m_inUse == 0) m_user = std::thread::id();
  }
  m_idle.notify_all();
  // Last: it may be the client's final release, which detaches this handle.
  if (m_keepAlive.release != nullptr) m_keepAlive.release(client);
}

uint64_t CEventClient::TakeTicket() {
  orv::MutexLock lock(m_mutex);
  m_outstanding.insert(m_outstanding.end(), m_nextTicket);
  return m_nextTicket++;
}

size_t CEventClient::QueuedEvents() {
  orv::MutexLock lock(m_mutex);
  return m_ready.size();
}

CEventClient::QueueStats CEventClient::Stats() {
  orv::MutexLock lock(m_mutex);
  QueueStats stats = m_stats;
  stats.events = m_ready.size();
  return stats;
}

void CEventClient::SetMaxQueuedBytes(size_t bytes) {
  orv::MutexLock lock(m_mutex);
  m_maxBytes = bytes;
}

namespace {

// Calls f(row) for each row of a name (AddRow's layout), each row being
// the name's kind followed by that row's key. Its callers hold the
// client's lock, which f needs; the analysis cannot follow it through here.
template <class F>
void ForEachRow(const std::string& name, F&& f) ORV_NO_THREAD_SAFETY_ANALYSIS {
  constexpr size_t kKind = 2;
  bool whole = name.size() <= kKind;
  for (size_t at = kKind; !whole && at < name.size();) {
    uint32_t units = 0;
    if (name.size() - at < sizeof units) {
      whole = true;
      break;
    }
    std::memcpy(&units, name.data() + at, sizeof units);
    const size_t size = sizeof units + size_t(units) * sizeof(char16_t);
    if (name.size() - at < size) whole = true;
    at += size;
  }
  if (whole) {
    f(name);
    return;
  }
  std::string row;
  for (size_t at = kKind; at < name.size();) {
    uint32_t units = 0;
    std::memcpy(&units, name.data() + at, sizeof units);
    const size_t size = sizeof units + size_t(units) * sizeof(char16_t);
    row.assign(name, 0, kKind);
    row.append(name, at, size);
    f(row);
    at += size;
  }
}

}  // namespace

void CEventClient::AddRow(std::string& name, const char16_t* key, uint32_t units) {
  name.append(reinterpret_cast<const char*>(&units), sizeof units);
  if (units != 0) name.append(reinterpret_cast<const char*>(key), size_t(units) * sizeof(char16_t));
}

void CEventClient::Forget(Queue::iterator it) {
  Waiting& w = it->second;
  m_stats.bytes -= w.bytes;
  w.bytes = 0;
  if (w.indexed) {
    ForEachRow(w.name, [&](const std::string& row) ORV_REQUIRES(m_mutex) {
      const auto r = m_rows.find(row);
      if (r == m_rows.end()) return;
      r->second.erase(it->first);
      if (r->second.empty()) m_rows.erase(r);
    });
    w.indexed = false;
  }
  if (!w.name.empty()) {
    m_named.erase(w.name);
    w.name.clear();
  }
}

void CEventClient::IndexRows(Queue::iterator it) {
  Waiting& w = it->second;
  if (w.indexed || w.name.empty()) return;
  ForEachRow(w.name, [&](const std::string& row) ORV_REQUIRES(m_mutex) { m_rows[row].insert(it->first); });
  w.indexed = true;
}

bool CEventClient::RowsWaitBetween(const std::string& name, uint64_t after, uint64_t before) {
  const auto coming = m_outstanding.upper_bound(after);
  if (coming != m_outstanding.end() && *coming < before) return true;
  bool found = false;
  ForEachRow(name, [&](const std::string& row) ORV_REQUIRES(m_mutex) {
    if (found) return;
    const auto r = m_rows.find(row);
    if (r == m_rows.end()) return;
    const auto next = r->second.upper_bound(after);
    found = next != r->second.end() && *next < before;
  });
  return found;
}

void CEventClient::PlaceGap(uint64_t ticket) {
  auto next = m_ready.lower_bound(ticket);
  const bool joinsNext = next != m_ready.end() && next->first == ticket + 1 && !next->second.job;
  if (next != m_ready.begin()) {
    auto before = std::prev(next);
    if (!before->second.job && before->second.last + 1 == ticket) {
      before->second.last = ticket;
      if (joinsNext) {
        before->second.last = next->second.last;
        m_stats.bytes -= next->second.bytes;
        m_ready.erase(next);
      }
      return;
    }
  }
  uint64_t last = ticket;
  if (joinsNext) {
    last = next->second.last;
    m_stats.bytes -= next->second.bytes;
    m_ready.erase(next);
  }
  m_ready.emplace(ticket, Waiting{nullptr, kEntryBytes, std::string(), last, false});
  m_stats.bytes += kEntryBytes;
}

void CEventClient::Deliver(uint64_t ticket, std::function<void()> job) { Deliver(ticket, std::move(job), EventInfo()); }

void CEventClient::Deliver(uint64_t ticket, std::function<void()> job, EventInfo info) {
  // Declared before the lock, so that a job that goes (and the cursor it
  // holds) goes outside it.
  std::function<void()> needless;
  orv::MutexLock lock(m_mutex);
  m_outstanding.erase(ticket);
  if (m_client == nullptr || m_cutOff) {
    lock.unlock();
    return;  // the job, and the cursor it holds, go here, outside the lock
  }
  // Handed in by its task on a pool thread, where events may run, even when
  // it turns out needless.
  const bool fromTask = static_cast<bool>(job);
  std::string name;
  if (job && !info.replaces.empty()) {
    const auto named = m_named.find(info.replaces);
    if (named == m_named.end() || m_ready.count(named->second) == 0) {
      name = std::move(info.replaces);
    } else if (named->second < ticket) {
      const auto older = m_ready.find(named->second);
      ++m_stats.replaced;
      if (!RowsWaitBetween(info.replaces, older->first, ticket)) {
        // Nothing between the two touches these rows: the later one takes
        // the waiting one's place, and its own ticket only steps aside.
        needless = std::move(older->second.job);
        older->second.job = std::move(job);
        const size_t bytes = kEntryBytes + info.bytes + info.replaces.size();
        m_stats.bytes += bytes;
        m_stats.bytes -= older->second.bytes;
        older->second.bytes = bytes;
        job = nullptr;
      } else {
        // Taking that place would put these rows' newer values before an
        // older one of some of them: the waiting one goes, the later one
        // keeps its own ticket.
        needless = std::move(older->second.job);
        const uint64_t gap = older->first;
        Forget(older);
        m_ready.erase(older);
        PlaceGap(gap);
        name = std::move(info.replaces);
      }
    } else {
      // A later one of the same rows waits already: this one is needless.
      needless = std::move(job);
      job = nullptr;
      ++m_stats.replaced;
    }
  }
  if (job) {
    const size_t bytes = kEntryBytes + info.bytes + name.size();
    const auto at = m_ready.emplace(ticket, Waiting{std::move(job), bytes, std::string(), ticket, false}).first;
    m_stats.bytes += bytes;
    if (!name.empty()) {
      m_named[name] = ticket;
      at->second.name = std::move(name);
      // One about to run on this thread is never looked for between others.
      if (m_delivering || !fromTask || ticket != m_nextToRun) IndexRows(at);
    }
  } else {
    PlaceGap(ticket);
  }
  if (m_ready.size() > m_stats.peakEvents) m_stats.peakEvents = m_ready.size();
  if (m_stats.bytes > m_stats.peakBytes) m_stats.peakBytes = m_stats.bytes;
  if (m_stats.bytes > m_maxBytes) {
    lock.unlock();
    CutOff();
    return;
  }
  if (m_delivering) return;
  if (!fromTask) {
    // A task dropped unrun, on whatever thread drops it (the producer's, a
    // table's destructor): it only steps aside. Events behind it run on the
    // next pool thread that delivers.
    while (!m_ready.empty() && m_ready.begin()->first == m_nextToRun && !m_ready.begin()->second.job) {
      m_nextToRun = m_ready.begin()->second.last + 1;
      Forget(m_ready.begin());
      m_ready.erase(m_ready.begin());
    }
    return;
  }
  m_delivering = true;
  // A pool that is shutting down gets its thread back after the event in
  // progress; what is left runs on the next thread that delivers.
  while (!m_ready.empty() && m_ready.begin()->first == m_nextToRun && !orvpool::StopRequested()) {
    Forget(m_ready.begin());
    m_nextToRun = m_ready.begin()->second.last + 1;
    std::function<void()> next = std::move(m_ready.begin()->second.job);
    m_ready.erase(m_ready.begin());
    if (!next) continue;
    lock.unlock();
    next();
    next = nullptr;
    lock.lock();
  }
  // What a stopping pool left at the front is looked for like the rest.
  if (!m_ready.empty()) IndexRows(m_ready.begin());
  m_delivering = false;
}

void CEventClient::CutOff() {
  Queue dropped;
  {
    orv::MutexLock lock(m_mutex);
    if (m_cutOff) return;
    m_cutOff = true;
    dropped.swap(m_ready);
    m_named.clear();
    m_rows.clear();
    m_stats.bytes = 0;
  }
  size_t bytes = 0;
  for (const auto& entry : dropped) bytes += entry.second.bytes;
  ORV_LOG(orvlog::kError, "ERROR: client " << m_key << " has " << bytes << " bytes of events waiting ("
                                              << dropped.size() << " events), more than the process keeps for one client; "
                                              << "cut off and its events dropped");
  dropped.clear();
  if (m_keepAlive.cutOff != nullptr) WithClient([this](CZmOrvEventSource* client) { m_keepAlive.cutOff(client); });
}

void CEventClient::Detach() {
  Queue dropped;
  {
    orv::MutexLock lock(m_mutex);
    m_client = nullptr;
    dropped.swap(m_ready);
    m_named.clear();
    m_rows.clear();
    m_stats.bytes = 0;
    const std::thread::id self = std::this_thread::get_id();
    lock.Wait(m_idle, [&]() ORV_REQUIRES(m_mutex) { return m_inUse == 0 || (m_inUse == 1 && m_user == self); });
  }
}

bool CEventClient::IsAttached() {
  orv::MutexLock lock(m_mutex);
  return m_client != nullptr;
}

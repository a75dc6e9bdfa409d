// The worker thread and the over-limit thread.
#include "dde/SubscriptionWorker.h"

#include <algorithm>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "dde/NameGrammar.h"
#include "dde/ServerLink.h"
#include "dde/ServerRecords.h"
#include "platform/ui/shellapi.h"

namespace zmdde {

using namespace ddeserver;

namespace {

// How long the teardown lets each thread finish its current call before it
// waits for the call to return.
constexpr DWORD kWorkerGraceMs = 100;
constexpr DWORD kOverLimitGraceMs = 1000;

void JoinThread(HANDLE& thread, DWORD graceMs) {
  if (!thread) return;
  // Threads cannot be killed here; they notice the quit event between
  // remote calls, so after the grace period the wait goes on until the call
  // in progress returns rather than leaving a thread that uses this object.
  if (WaitForSingleObject(thread, graceMs) == WAIT_TIMEOUT) WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  thread = nullptr;
}

// No chain is carried by a server that was just signed in to.
template <class Group>
void ForgetChains(Group& group) {
  StoreGuard lock(group.lock);
  for (auto* entry : group.entries) entry->group = 0;
}

}  // namespace

SubscriptionWorker::SubscriptionWorker(CDataHolder& store, SubscriptionQueue& subscriptions,
                                       CRITICAL_SECTION& eventLock, SnapshotOrder& order,
                                       Balloons& balloons)
    : m_store(store),
      m_subscriptions(subscriptions),
      m_eventLock(eventLock),
      m_order(order),
      m_balloons(balloons) {}

SubscriptionWorker::~SubscriptionWorker() {
  Stop();
  CloseEvents();
}

HRESULT SubscriptionWorker::MakeEvents() {
  m_stopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const bool wakeUp = m_subscriptions.MakeWakeUp();
  m_quitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_stopEvent && wakeUp && m_quitEvent) return S_OK;
  const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  CloseEvents();
  return FAILED(hr) ? hr : E_FAIL;
}

void SubscriptionWorker::CloseEvents() {
  if (m_stopEvent) CloseHandle(m_stopEvent);
  m_subscriptions.CloseWakeUp();
  if (m_quitEvent) CloseHandle(m_quitEvent);
  m_stopEvent = m_quitEvent = nullptr;
}

bool SubscriptionWorker::Start() {
  if (m_thread) return true;
  if (!m_subscriptions.WakeUp() || !m_stopEvent) return false;
  m_thread = CreateThread(nullptr, 0, &SubscriptionWorker::WorkerThread, this, 0, nullptr);
  return m_thread != nullptr;
}

void SubscriptionWorker::Stop() {
  m_quitting = true;
  if (m_quitEvent) SetEvent(m_quitEvent);
  if (m_stopEvent) SetEvent(m_stopEvent);
  JoinThread(m_thread, kWorkerGraceMs);
  // The worker, the only thread that starts it, has ended.
  orv::MutexLock lock(m_overLimitLock);
  JoinThread(m_overLimitThread, kOverLimitGraceMs);
}

void SubscriptionWorker::ServerReplaced() {
  // Before the chains are forgotten: a worker that marks its chain after
  // this sees it, one that marked it before has its marks cleared here.
  ++m_signIns;
  // The new server holds nothing of what the old one did.
  ForgetChains(m_store.option);
  ForgetChains(m_store.nstdOption);
  ForgetChains(m_store.futOption);
  m_subscriptions.ServerReplaced();
  m_subscriptions.Wake();
}

void SubscriptionWorker::Pause(DWORD milliseconds) {
  if (m_pause) {
    m_pause(milliseconds);
  } else if (m_quitEvent) {
    WaitForSingleObject(m_quitEvent, milliseconds);
  }
}

DWORD SubscriptionWorker::WorkerThread(LPVOID parameter) {
  SubscriptionWorker* server = static_cast<SubscriptionWorker*>(parameter);
  if (!server) return static_cast<DWORD>(-1);
  const HANDLE events[] = {server->m_subscriptions.WakeUp(), server->m_stopEvent};
  for (;;) {
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
    for (;;) {
      if (server->m_quitting) return 0;
      SubscriptionRequest request;
      if (!server->m_subscriptions.Pop(request)) break;
      // The routines handle the server's errors themselves; what is left
      // (memory running out) loses this request, never the worker.
      try {
        server->ProcessRequest(request);
      } catch (const _com_error&) {
      } catch (const std::bad_alloc&) {
      }
    }
    if (server->m_checkFutures.exchange(false)) {
      for (void (SubscriptionWorker::*check)() :
           {&SubscriptionWorker::CheckListedFutures, &SubscriptionWorker::CheckListedStocks,
            &SubscriptionWorker::CheckListedSingles}) {
        try {
          (server->*check)();
        } catch (const _com_error&) {
        } catch (const std::bad_alloc&) {
        }
      }
    }
  }
}

void SubscriptionWorker::ProcessRequest(const SubscriptionRequest& request) {
  switch (request.kind) {
    case enStockData: SubscribeStock(request); break;
    case enOptionData: SubscribeOptions(request); break;
    case enIVIndexData: SubscribeIVIndexes(request); break;
    case enIVSurfaceData: SubscribeIVSurfaces(request); break;
    case enIVATMData: SubscribeATM(request); break;
    case enFutureData: SubscribeFuture(request); break;
    case enFutureOptionData: SubscribeFutOptions(request); break;
    case enFutIVIndexData: SubscribeFutIVIndexes(request); break;
    case enFutIVSurfaceData: SubscribeFutIVSurfaces(request); break;
    case enNstdOptionData: SubscribeNstdOptions(request); break;
    default: break;  // the direct kinds are not served through DDE
  }
}

bool SubscriptionWorker::IsOverLimitThreadRunning() {
  orv::MutexLock lock(m_overLimitLock);
  return m_overLimitThread && WaitForSingleObject(m_overLimitThread, 0) == WAIT_TIMEOUT;
}

namespace {

template <class Group>
LONG CountActive(Group& group) {
  StoreGuard lock(group.lock);
  LONG count = 0;
  for (const auto* entry : group.entries) {
    // A member the service no longer lists is not carried, whatever its
    // chain's flag says.
    if (entry->stockSymbol.length() > 0 && entry->group && !entry->individual && !entry->gone)
      ++count;
  }
  return count;
}

}  // namespace

LONG SubscriptionWorker::CountActiveOptionSubscriptions() { return CountActive(m_store.option); }
LONG SubscriptionWorker::CountActiveNstdOptionSubscriptions() {
  return CountActive(m_store.nstdOption);
}
LONG SubscriptionWorker::CountActiveFutOptionSubscriptions() {
  return CountActive(m_store.futOption);
}

void SubscriptionWorker::StartOverLimitThread() {
  orv::MutexLock lock(m_overLimitLock);
  if (m_overLimitThread && WaitForSingleObject(m_overLimitThread, 0) == WAIT_TIMEOUT) return;
  if (m_overLimitThread) {
    CloseHandle(m_overLimitThread);  // ended: closing joins it
    m_overLimitThread = nullptr;
  }
  m_overLimitEnding = false;
  m_overLimitThread = CreateThread(nullptr, 0, &SubscriptionWorker::OverLimitThread, this, 0, nullptr);
}

bool SubscriptionWorker::OverLimitBlocks() { return !m_overLimitEnding && IsOverLimitThreadRunning(); }

DWORD SubscriptionWorker::OverLimitThread(LPVOID parameter) {
  SubscriptionWorker* server = static_cast<SubscriptionWorker*>(parameter);
  if (!server) return static_cast<DWORD>(-1);

  SubscriptionQueue& subscriptions = server->m_subscriptions;
  // A chain is let go only once every option of it that has links is
  // carried on its own: a service at its subscription limit refuses the
  // single options, and a chain let go first would leave their links on
  // their last values while they looked live. A chain whose options cannot
  // all be carried stays as it was.
  struct Trade {
    _bstr_t underlying;
    std::vector<_bstr_t> singles;  // options with links, to carry on their own
    std::vector<_bstr_t> cleared;  // options whose group flag was cleared here
  };
  std::vector<Trade> trades;
  auto single = [](const _bstr_t& option) {
    SubscriptionRequest one;
    one.symbol = option;
    one.kind = enOptionData;
    one.symbolType = enOption;
    return one;
  };
  {
    OptionGroup<OptionEntry>& group = server->m_store.option;
    StoreGuard lock(group.lock);
    std::map<_bstr_t, std::vector<OptionEntry*>> byUnderlying;
    for (OptionEntry* entry : group.entries) {
      if (entry->stockSymbol.length() > 0) byUnderlying[entry->stockSymbol].push_back(entry);
    }
    for (auto& [underlying, entries] : byUnderlying) {
      Trade trade;
      trade.underlying = underlying;
      std::vector<OptionEntry*> keep;
      for (OptionEntry* entry : entries) {
        if (entry->individual && entry->group) {
          keep.push_back(entry);
        } else if (entry->group && !entry->individual) {
          entry->group = 0;
          trade.cleared.push_back(entry->symbol);
        }
      }
      if (trade.cleared.empty()) continue;
      // Only options with links open are carried on their own, and their
      // links count on them from now on, so that the last one lets go.
      for (OptionEntry* entry : keep) {
        entry->group = 0;
        trade.cleared.push_back(entry->symbol);
        if (entry->links == 0 || entry->single) continue;
        entry->single = 1;
        const SubscriptionRequest one = single(entry->symbol);
        subscriptions.Adopt(SubscriptionKey::Of(one), one, entry->links, false);
        trade.singles.push_back(entry->symbol);
      }
      trades.push_back(std::move(trade));
    }
  }

  IZmOrvEntPtr orve = ServerLink::Server();
  for (const Trade& trade : trades) {
    std::vector<_bstr_t> taken;
    bool allTaken = true;
    // A chain's options are asked for in one call (a list of at most
    // kGroupCallLimit symbols): one call each made thousands of linked
    // options wait in line for as many round trips to the service, and the
    // chains asked for meanwhile wait behind this thread. The service takes
    // a list whole or refuses it whole.
    for (size_t from = 0; from < trade.singles.size(); from += kGroupCallLimit) {
      if (server->m_quitting) {
        allTaken = false;
        break;
      }
      const size_t to = std::min(trade.singles.size(), from + kGroupCallLimit);
      const std::string text = "Subscribing to option " + Narrow(trade.singles[from]);
      server->m_balloons.Show(text.c_str(), "Subscribe", NIIF_INFO);
      try {
        orve->SubscribeGroup(SymbolGroup(trade.singles, from, to), enOption, enOptionData);
        server->m_balloons.Clear();
        server->m_limitReported = 0;
        for (size_t i = from; i < to; ++i) {
          subscriptions.Accepted(SubscriptionKey::Of(single(trade.singles[i])));
          taken.push_back(trade.singles[i]);
        }
      } catch (const _com_error& e) {
        allTaken = false;
        const std::string description = Narrow(e.Description());
        if (description.find("limit") != std::string::npos && server->m_limitReported == 0) {
          server->m_balloons.Clear();
          server->m_balloons.Show(description.c_str(), "Subscribe", NIIF_ERROR);
          server->m_limitReported = 1;
        }
        break;
      }
    }
    if (allTaken) {
      try {
        orve->UnSubscribe(_bstr_t(TopicToSymbol(Narrow(trade.underlying)).c_str()), enEquity,
                          enOptionData);
        subscriptions.Released(SubscriptionKey(enOptionData, trade.underlying));
      } catch (const _com_error&) {
      }
      continue;
    }
    // The chain stays: its options are sent by it again, and the singles
    // taken for it go, their links counting on the chain alone as before.
    for (const _bstr_t& option : taken) {
      try {
        orve->UnSubscribe(_bstr_t(TopicToSymbol(Narrow(option)).c_str()), enOption, enOptionData);
      } catch (const _com_error&) {
      }
    }
    {
      OptionGroup<OptionEntry>& group = server->m_store.option;
      StoreGuard lock(group.lock);
      for (const _bstr_t& option : trade.cleared) {
        auto it = group.bySymbol.find(option);
        if (it != group.bySymbol.end() && it->second->stockSymbol == trade.underlying) it->second->group = 1;
      }
      for (const _bstr_t& option : trade.singles) {
        const SubscriptionRequest one = single(option);
        subscriptions.Adopt(SubscriptionKey::Of(one), one, 0, false);
        subscriptions.Released(SubscriptionKey::Of(one));
        auto it = group.bySymbol.find(option);
        if (it != group.bySymbol.end()) it->second->single = 0;
      }
    }
  }
  server->EndOverLimit();
  return 0;
}

_variant_t SubscriptionWorker::SymbolGroup(const std::vector<_bstr_t>& topics, size_t from,
                                           size_t to) {
  SAFEARRAY* list = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(to - from));
  if (!list) _com_issue_error(E_OUTOFMEMORY);
  VARIANT symbols;
  VariantInit(&symbols);
  symbols.vt = VT_ARRAY | VT_BSTR;
  symbols.parray = list;
  _variant_t held(symbols, false);
  for (size_t i = from; i < to; ++i) {
    LONG at = static_cast<LONG>(i - from);
    const _bstr_t symbol(TopicToSymbol(Narrow(topics[i])).c_str());
    const HRESULT put = SafeArrayPutElement(list, &at, static_cast<BSTR>(symbol));
    if (FAILED(put)) _com_issue_error(put);
  }
  return held;
}

void SubscriptionWorker::EndOverLimit() {
  // The requests parked meanwhile go back to the queue now, not at the next
  // refresh pass: their links would wait up to 25.5 s for no reason. One
  // parked from here on is not parked at all.
  m_overLimitEnding = true;
  m_subscriptions.RequeueDeferred([] { return false; });
}

void SubscriptionWorker::RequeueDeferredRequests() {
  m_subscriptions.RequeueDeferred([this] { return OverLimitBlocks(); });
}

}  // namespace zmdde

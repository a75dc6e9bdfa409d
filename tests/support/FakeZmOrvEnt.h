// The main object's event side as the session's tables and their event
// tasks see it: it keeps every event it is sent, each row read back through
// the event's cursor the way a client reads it, and lets a test wait for
// them. It holds its own handle, the client's identity in the tables.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <vector>

#include "feed/CEventClient.h"
#include "platform/win/sync.h"
#include "server/contract/CZmOrvEventSource.h"

namespace orvtest {

class FakeZmOrvEnt final : public CZmOrvEventSource {
 public:
  // One record of an event. Each kind fills the fields its cursor has.
  struct Row {
    std::string symbol;      // an IV row's stock or underlying symbol
    std::string underlying;  // an option's stock, a futures option's future
    std::string root;        // a future's root
    float last = 0, bid = 0, ask = 0;
    long bidSize = 0, volume = 0;
    double lastDate = 0;
    std::string bidExchange;
    float iv = 0, preIv = 0, gamma = 0, vega = 0, delta = 0;
    long rootId = 0;
    short term = 0;
    float call = 0, put = 0;  // an IV index
    float otm = 0, virtualStrike = 0;
    long type = 0;            // an IV surface row's option type
  };
  struct Event {
    // "stocks", "options", "nstdoptions", "futures", "futoptions",
    // "ivindex", "ivsurface", "futivindex" or "futivsurface".
    std::string type = "stocks";
    bool direct = false;
    // A cursor has no count: an empty one shows a record without a symbol,
    // which no stored row has, so an empty cursor is an event without rows.
    std::vector<Row> rows;
  };

  FakeZmOrvEnt();
  ~FakeZmOrvEnt();
  FakeZmOrvEnt(const FakeZmOrvEnt&) = delete;
  FakeZmOrvEnt& operator=(const FakeZmOrvEnt&) = delete;

  const CEventClientPtr& Handle() const { return m_handle; }

  HRESULT Fire_OnStocksChange(IStocksEnt* p) override;
  HRESULT Fire_OnDirectStocksChange(IStocksEnt* p) override;
  HRESULT Fire_OnOptionsChange(IOptionsEnt* p) override;
  HRESULT Fire_OnDirectOptionsChange(IOptionsEnt* p) override;
  HRESULT Fire_OnNstdOptionsChange(INstdOptionsEnt* p) override;
  HRESULT Fire_OnFuturesChange(IFuturesEnt* p) override;
  HRESULT Fire_OnFutOptionsChange(IFutOptionsEnt* p) override;
  HRESULT Fire_OnIVIndexChange(IIVIndexesEnt* p) override;
  HRESULT Fire_OnIVSurfaceChange(IIVSurfacesEnt* p) override;
  HRESULT Fire_OnFutIVIndexChange(IFutIVIndexesEnt* p) override;
  HRESULT Fire_OnFutIVSurfaceChange(IFutIVSurfacesEnt* p) override;

  std::vector<Event> Events();
  // Forgets the events so far.
  void Clear();
  // Waits (bounded) until n events have come.
  bool WaitForEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits (bounded) until pred holds for the events so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until pred holds for the events so far, or until none has come
  // for `quiet`.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds quiet = std::chrono::seconds(5));

  // Run as each event comes in, before its cursor is read (set before any
  // comes).
  std::function<void()> onFire;
  // What the sink takes for each event, as an out-of-process one does.
  std::atomic<int> sinkMicros{0};

 private:
  void Arrived();
  HRESULT Keep(Event e);

  CEventClientPtr m_handle;
  orv::Mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events ORV_GUARDED_BY(m_mutex);
};

}  // namespace orvtest

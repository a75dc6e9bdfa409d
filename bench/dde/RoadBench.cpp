// The event road to the bridge, two ways, each against a raw Unix socket
// carrying the same bytes in the same run.
//
//   WholeRoad/records:N  from orvsim to the bridge's store: orvsim's market
//                        ticks and encodes the quote and analytics blocks of
//                        N options (what a pull reply carries); ORVE's options
//                        table reads them, writes them to its SQLite file
//                        (the analytics name the underlyings), re-reads the
//                        options and hands the event to its pool, whose task
//                        fires it as ORVE fires events (Invoke on the
//                        client's sink, the cursor as a VT_DISPATCH argument)
//                        across a socket pair; the bridge's own event handler
//                        reads the cursor and stores every record in the
//                        entry of its link, marked for the next posting pass.
//                        One event at a time: each stage's time is reported
//                        (orvsim_us, orve_table_us, to_bridge_us per event).
//   Road/records:N       the hop from ORVE to the bridge alone: an options
//                        event made as the tables make it (a new cursor over
//                        a copy of the records), read on the other side as
//                        the bridge reads it (the cursor's own interface,
//                        then per record its all-fields method, its trade
//                        getters and Next), stored nowhere.
//   Raw.../records:N     the reference of each: the bytes that cross a
//                        process boundary for one event (for the whole road
//                        the two blocks too), measured before the runs,
//                        written and read back over a Unix socket pair.
//
// What neither measures: the posting pass that hands the stored values to
// DDE clients runs every 5 s by design and posts each link's newest value
// once (see links_held.sh for it under load), so a DDE client's values per
// second count links, not the road's capacity.
//
// Every run reports records per second; the ratio of wall times per
// iteration to its reference is printed at the end (the goal: the road
// carries at least half the records the raw socket does in the same run, a
// ratio of at most 2).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockWriter.h"
#include "MarketModel.h"
#include "MessageTypes.h"
#include "bench/BenchMain.h"
#include "bench/feed/TempFolder.h"
#include "dde/ChangeEventHandlers.h"
#include "dde/ServerRecords.h"
#include "feed/COptionsDB.h"
#include "feed/CSymbolKey.h"
#include "server/contract/CZmOrvEventSource.h"
#include "platform/com/atlbase.h"
#include "platform/com/rpc/Connection.h"
#include "platform/com/rpc/Socket.h"
#include "server/COptions.h"
#include "server/CursorSupport.h"

namespace {

constexpr DISPID kOnOptionsChange = 2;

// A chain of options as a block of the feed leaves them.
std::vector<OptionRecord> Chain(int n) {
  std::vector<OptionRecord> records(static_cast<size_t>(n));
  const _bstr_t underlying("ABCD");
  const _bstr_t exchanges[] = {_bstr_t("A"), _bstr_t("C"), _bstr_t("P")};
  for (int i = 0; i < n; ++i) {
    OptionRecord& r = records[static_cast<size_t>(i)];
    r.Symbol = _bstr_t(("ABCD" + std::to_string(100000 + i)).c_str());
    r.StockSymbol = underlying;
    r.ExpirationDate = 46000 + (i % 12) * 30;
    r.StrikePrice = 50.0f + static_cast<float>(i % 80);
    r.OptionType[0] = i % 2 ? 'P' : 'C';
    r.OptionStyle[0] = 'A';
    r.BidPrice = 1.0f + static_cast<float>(i % 97) / 10;
    r.AskPrice = r.BidPrice + 0.1f;
    r.LastPrice = r.BidPrice + 0.05f;
    r.BidExchange = exchanges[i % 3];
    r.AskExchange = exchanges[(i + 1) % 3];
    r.LastExchange = exchanges[(i + 2) % 3];
    r.BidDate = r.AskDate = r.LastDate = 46000.4;
    r.BidSize = 10 + i % 50;
    r.AskSize = 20 + i % 40;
    r.LastSize = 1 + i % 9;
    r.Volume = 100 + i;
    r.OpenInterest = 1000 + i;
    r.IV = 0.3f;
    r.PreIV = 0.29f;
    r.Delta = 0.5f;
  }
  return records;
}

// The bridge's side of the event: reads every record as its handler does.
class BridgeSink final : public IDispatch {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetTypeInfoCount)(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return E_INVALIDARG;
    IOptionsEnt* raw = nullptr;
    HRESULT hr = params->rgvarg[0].pdispVal->QueryInterface(IID_IOptionsEnt, reinterpret_cast<void**>(&raw));
    if (FAILED(hr)) return hr;
    IOptionsEntPtr cursor(raw, false);
    try {
      do {
        zmdde::ddeserver::OptionFields fields;
        fields.Read(cursor);
        zmdde::ddeserver::OptionTradeFields trade;
        trade.Read(cursor);
        ++records;
      } while (cursor->Next() == VARIANT_TRUE);
    } catch (const _com_error& e) {
      return e.Error();
    }
    return S_OK;
  }
  long records = 0;
};

// ORVE's side and the bridge's over a socket pair.
struct Road {
  BridgeSink sink;
  std::shared_ptr<orvrpc::Connection> orve, bridge;
  IDispatch* sinkProxy = nullptr;

  Road() {
    orvrpc::UniqueFd a, b;
    if (!orvrpc::MakeSocketPair(&a, &b)) return;
    bridge = orvrpc::Connection::Start(std::move(b), &sink, "bridge side");
    orve = orvrpc::Connection::Start(std::move(a), nullptr, "ORVE side");
    orve->GetRoot(IID_IDispatch, reinterpret_cast<void**>(&sinkProxy));
  }
  ~Road() {
    if (sinkProxy) sinkProxy->Release();
    orve->Close();
    bridge->Close();
    orve->WaitClosed(std::chrono::seconds(5));
    bridge->WaitClosed(std::chrono::seconds(5));
  }
  // One event: a new cursor over a copy of the records, fired and released.
  HRESULT Fire(const std::vector<OptionRecord>& records) {
    CComPtr<IOptionsEnt> cursor = orvsrv::NewCursor<COptions, IOptionsEnt>(records, IID_IOptionsEnt);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = cursor.p;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    return sinkProxy->Invoke(kOnOptionsChange, IID_NULL, 1024, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  }
};

struct Bytes {
  uint64_t out = 0, back = 0;
};

// ---- the whole road ----------------------------------------------------------

// The bridge's store with an entry of a link for every option, and its own
// event handlers.
struct BridgeStore {
  explicit BridgeStore(const std::vector<std::string>& symbols)
      : handlers(store, topics, atmPoll, subscriptions) {
    zmdde::StoreGuard lock(store.option.lock);
    zmdde::DdeHandleValue topic = 1;
    for (const std::string& s : symbols) {
      auto* e = new zmdde::OptionEntry(s.c_str(), "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      store.option.entries.push_back(e);
      store.option.bySymbol.emplace(e->symbol, e);
      topics.Remember(s, topic++);
    }
  }
  ~BridgeStore() {
    handlers.Close();
    handlers.WaitForEventsInProgress();
  }
  zmdde::CDataHolder store;
  zmdde::TopicDirectory topics;
  zmdde::AtmPollList atmPoll;
  zmdde::SubscriptionQueue subscriptions;
  zmdde::ChangeEventHandlers handlers;
};

// The bridge's sink: hands an options event to its handler, as the
// bridge's sink does, and counts the events handled.
class StoringSink final : public IDispatch {
 public:
  explicit StoringSink(BridgeStore& b) : bridge_(b) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetTypeInfoCount)(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != kOnOptionsChange || !params || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH)
      return E_INVALIDARG;
    IDispatch* cursor = params->rgvarg[0].pdispVal;
    const HRESULT hr = bridge_.handlers.Deliver([&] { return bridge_.handlers.OnOptionsChange(cursor); });
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++events_;
      if (FAILED(hr)) failed_ = true;
    }
    cv_.notify_all();
    return hr;
  }
  // False when an event failed.
  bool WaitFor(long events) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return events_ >= events; });
    return !failed_;
  }

 private:
  BridgeStore& bridge_;
  std::mutex mu_;
  std::condition_variable cv_;
  long events_ = 0;
  bool failed_ = false;
};

// ORVE's client object as its tables see it: fires an options event on the
// client's sink as ORVE does.
class OrveClient final : public CZmOrvEventSource {
 public:
  IDispatch* sink = nullptr;
  HRESULT Fire_OnOptionsChange(IOptionsEnt* cursor) override {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = cursor;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    return sink->Invoke(kOnOptionsChange, IID_NULL, 1024, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  }
  HRESULT Fire_OnStocksChange(IStocksEnt*) override { return S_OK; }
  HRESULT Fire_OnDirectStocksChange(IStocksEnt*) override { return S_OK; }
  HRESULT Fire_OnIVIndexChange(IIVIndexesEnt*) override { return S_OK; }
  HRESULT Fire_OnIVSurfaceChange(IIVSurfacesEnt*) override { return S_OK; }
  HRESULT Fire_OnDirectOptionsChange(IOptionsEnt* p) override { return Fire_OnOptionsChange(p); }
  HRESULT Fire_OnFuturesChange(IFuturesEnt*) override { return S_OK; }
  HRESULT Fire_OnFutOptionsChange(IFutOptionsEnt*) override { return S_OK; }
  HRESULT Fire_OnFutIVIndexChange(IFutIVIndexesEnt*) override { return S_OK; }
  HRESULT Fire_OnFutIVSurfaceChange(IFutIVSurfacesEnt*) override { return S_OK; }
  HRESULT Fire_OnNstdOptionsChange(INstdOptionsEnt*) override { return S_OK; }
};

// A market of n options: chains of 80 (the links-held market's), or one
// chain of n.
orvsim::ModelOptions Market(int n) {
  orvsim::ModelOptions o;
  o.stocks = n % 80 == 0 ? n / 80 : 1;
  o.optionsPerStock = n % 80 == 0 ? 80 : n;
  o.futureRoots = 0;
  o.startDate = orvsim::OleFromCivil(2026, 12, 14) + 0.4;
  return o;
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

struct WholeRoad {
  orvsim::MarketModel market;
  std::vector<std::string> symbols;
  orvbench::TempFolder folder;
  std::unique_ptr<COptionsDB> table;
  OrveClient client;
  CEventClientPtr handle;
  std::unique_ptr<BridgeStore> bridgeStore;
  std::unique_ptr<StoringSink> sink;
  std::shared_ptr<orvrpc::Connection> orve, bridge;
  IDispatch* sinkProxy = nullptr;
  long events = 0;
  // Per stage, the time of the events run so far.
  double orvsimSeconds = 0, tableSeconds = 0, bridgeSeconds = 0;
  uint64_t blockBytes = 0;

  explicit WholeRoad(int n) : market(Market(n)) {
    for (const orvsim::Option& o : market.options()) symbols.push_back(o.symbol);
    table = std::make_unique<COptionsDB>(folder.File("user"), false);
    table->Initialize();
    Apply(Encode(orvsim::T_OPTION_BASE));
    Apply(Encode(orvsim::T_OPTION_QUOTE));
    bridgeStore = std::make_unique<BridgeStore>(symbols);
    sink = std::make_unique<StoringSink>(*bridgeStore);
    orvrpc::UniqueFd a, b;
    if (!orvrpc::MakeSocketPair(&a, &b)) return;
    bridge = orvrpc::Connection::Start(std::move(b), sink.get(), "bridge side");
    orve = orvrpc::Connection::Start(std::move(a), nullptr, "ORVE side");
    orve->GetRoot(IID_IDispatch, reinterpret_cast<void**>(&sinkProxy));
    client.sink = sinkProxy;
    handle = CEventClient::Create(&client);
    for (const orvsim::Stock& st : market.stocks())
      table->Subscribe(handle, CSymbolKey(std::u16string(st.symbol.begin(), st.symbol.end()), 0));
  }
  ~WholeRoad() {
    if (handle) {
      table->RemoveClient(handle);
      handle->Detach();
    }
    table.reset();  // its pool runs what is queued before it goes
    if (sinkProxy) sinkProxy->Release();
    if (orve) {
      orve->Close();
      bridge->Close();
      orve->WaitClosed(std::chrono::seconds(5));
      bridge->WaitClosed(std::chrono::seconds(5));
    }
  }
  std::vector<uint8_t> Encode(int type) {
    std::vector<orvsim::RowRef> rows;
    market.Select(type, "", 1, rows);
    std::vector<uint8_t> out;
    orvsim::AppendBlock(out, type, orvsim::FindType(type)->defaultFields, 0, rows.size(),
                        [&](size_t r, uint8_t id, orvsim::FieldValue& v) { market.Field(type, rows[r], id, v); },
                        true);
    return out;
  }
  bool Apply(const std::vector<uint8_t>& b) {
    const uint8_t* end = table->UpdateData(b.data() + orvsim::kBlockHeaderSize, b.data() + b.size(), b[0],
                                           U32At(b, 5), b[13], false);
    return end == b.data() + b.size();
  }
  // One tick's quotes from orvsim to the bridge's store.
  bool Event() {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    market.Step();
    // A tick's quotes, then its analytics: these carry the underlyings, by
    // which the table re-reads the options (quotes included) for the event.
    const std::vector<uint8_t> quotes = Encode(orvsim::T_OPTION_QUOTE);
    const std::vector<uint8_t> analytics = Encode(orvsim::T_OPTION_AD);
    const auto t1 = Clock::now();
    if (!Apply(quotes) || !Apply(analytics)) return false;
    const auto t2 = Clock::now();
    if (!sink->WaitFor(++events)) return false;
    const auto t3 = Clock::now();
    orvsimSeconds += std::chrono::duration<double>(t1 - t0).count();
    tableSeconds += std::chrono::duration<double>(t2 - t1).count();
    bridgeSeconds += std::chrono::duration<double>(t3 - t2).count();
    blockBytes = quotes.size() + analytics.size();
    return true;
  }
  // Whether every linked entry shows the market's last bid of its option.
  bool Stored() {
    zmdde::StoreGuard lock(bridgeStore->store.option.lock);
    const auto& options = market.options();
    for (const orvsim::Option& o : options) {
      auto it = bridgeStore->store.option.bySymbol.find(_bstr_t(o.symbol.c_str()));
      if (it == bridgeStore->store.option.bySymbol.end() || it->second->bidPrice != o.q.bid) return false;
    }
    return true;
  }
};

// What one event of n records puts on the wire each way, releases included.
Bytes MeasureEvent(int n) {
  const std::vector<OptionRecord> records = Chain(n);
  Road road;
  road.Fire(records);  // the first names the interfaces
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t out = road.orve->BytesSent(), back = road.bridge->BytesSent();
  road.Fire(records);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Bytes{road.orve->BytesSent() - out, road.bridge->BytesSent() - back};
}

// What one event of the whole road of n records puts across process
// boundaries: the quote and analytics blocks, the event and its reply.
Bytes MeasureWholeEvent(int n) {
  WholeRoad road(n);
  if (!road.sinkProxy || !road.Event()) return Bytes{};  // the first names the interfaces
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t out = road.orve->BytesSent(), back = road.bridge->BytesSent();
  road.Event();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Bytes{road.blockBytes + road.orve->BytesSent() - out, road.bridge->BytesSent() - back};
}

std::vector<Bytes> g_bytes;       // by run index
std::vector<Bytes> g_wholeBytes;  // by run index
const int kSizes[] = {100, 2000};

const Bytes& BytesOf(const std::vector<Bytes>& all, int n) { return all[n == kSizes[0] ? 0 : 1]; }

void WholeRoadRun(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int n = static_cast<int>(state.range(0));
  {
    WholeRoad road(n);
    if (!road.sinkProxy) {
      state.SkipWithError("no road");
      return;
    }
    for (auto _ : state) {
      if (!road.Event()) {
        state.SkipWithError("an event failed");
        break;
      }
    }
    if (!road.Stored()) state.SkipWithError("the bridge's store does not show the last tick");
    const double events = static_cast<double>(road.events);
    state.counters["orvsim_us"] = road.orvsimSeconds / events * 1e6;
    state.counters["orve_table_us"] = road.tableSeconds / events * 1e6;
    state.counters["to_bridge_us"] = road.bridgeSeconds / events * 1e6;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                       benchmark::Counter::kIsRate);
  CoUninitialize();
}

void RoadRun(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int n = static_cast<int>(state.range(0));
  const std::vector<OptionRecord> records = Chain(n);
  {
    Road road;
    if (!road.sinkProxy) {
      state.SkipWithError("no road");
      return;
    }
    for (auto _ : state) {
      const HRESULT hr = road.Fire(records);
      if (FAILED(hr)) {
        state.SkipWithError("the event failed");
        break;
      }
    }
    if (road.sink.records != static_cast<long>(state.iterations()) * n) state.SkipWithError("records went missing");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                       benchmark::Counter::kIsRate);
  CoUninitialize();
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}
bool ReadAll(int fd, char* p, size_t n) {
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void RawRun(benchmark::State& state, const Bytes bytes) {
  const int n = static_cast<int>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::thread peer([&] {
    std::string in(bytes.out, '\0'), out(bytes.back, 'r');
    while (ReadAll(fds[1], &in[0], in.size()) && WriteAll(fds[1], out.data(), out.size())) {
    }
  });
  std::string out(bytes.out, 'e'), in(bytes.back, '\0');
  for (auto _ : state) {
    if (!WriteAll(fds[0], out.data(), out.size()) || !ReadAll(fds[0], &in[0], in.size())) {
      state.SkipWithError("the raw socket failed");
      break;
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                       benchmark::Counter::kIsRate);
}

void RawRoad(benchmark::State& state) { RawRun(state, BytesOf(g_bytes, static_cast<int>(state.range(0)))); }
void RawWholeRoad(benchmark::State& state) {
  RawRun(state, BytesOf(g_wholeBytes, static_cast<int>(state.range(0))));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<orvbench::Comparison> ratios;
  for (int n : kSizes) {
    const std::string arg = std::to_string(n);
    ratios.push_back({"WholeRoad/records:" + arg + "/real_time", "RawWholeRoad/records:" + arg + "/real_time", 2.0});
    ratios.push_back({"Road/records:" + arg + "/real_time", "RawRoad/records:" + arg + "/real_time", 2.0});
  }
  return orvbench::RunBenchmarks(argc, argv, [] {
    orvlog::InitConsole();
    orvlog::SetLevel(orvlog::kWarn);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int n : kSizes) {
      g_bytes.push_back(MeasureEvent(n));
      std::printf("one event of %d records: %llu bytes to the bridge, %llu back\n", n,
                  static_cast<unsigned long long>(g_bytes.back().out),
                  static_cast<unsigned long long>(g_bytes.back().back));
      g_wholeBytes.push_back(MeasureWholeEvent(n));
      std::printf("one tick of %d records on the whole road: %llu bytes forward (block and event), %llu back\n", n,
                  static_cast<unsigned long long>(g_wholeBytes.back().out),
                  static_cast<unsigned long long>(g_wholeBytes.back().back));
    }
    CoUninitialize();
    benchmark::RegisterBenchmark("WholeRoad", WholeRoadRun)
        ->ArgName("records")
        ->Arg(kSizes[0])
        ->Arg(kSizes[1])
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("RawWholeRoad", RawWholeRoad)
        ->ArgName("records")
        ->Arg(kSizes[0])
        ->Arg(kSizes[1])
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Road", RoadRun)
        ->ArgName("records")
        ->Arg(kSizes[0])
        ->Arg(kSizes[1])
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("RawRoad", RawRoad)
        ->ArgName("records")
        ->Arg(kSizes[0])
        ->Arg(kSizes[1])
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }, std::move(ratios));
}

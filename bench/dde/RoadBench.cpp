// The event road from ORVE to the bridge across the object transport: an
// options event of N records, made as the tables make it (a new cursor over
// a copy of the records) and fired as the event task fires it (Invoke on
// the client's sink, the cursor as a VT_DISPATCH argument), read on the
// other side of a socket pair as the bridge reads it (the cursor's own
// interface, then per record its all-fields method, its trade getters and
// Next).
//
//   Road/records:N     events of N records, ORVE side to bridge side
//   RawRoad/records:N  the reference: the bytes of one such event and of its
//                      reply (measured before the runs) written and read
//                      back over a Unix socket pair, once per event
//
// Both report records per second; the ratio of their wall times per
// iteration is printed at the end (the goal: the road carries at least half
// the records the raw socket does in the same run, a ratio of at most 2).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "dde/ServerRecords.h"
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

std::vector<Bytes> g_bytes;  // by run index
const int kSizes[] = {100, 2000};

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

void RawRoad(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Bytes bytes = g_bytes[n == kSizes[0] ? 0 : 1];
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<orvbench::Comparison> ratios;
  for (int n : kSizes) {
    const std::string arg = std::to_string(n);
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
    }
    CoUninitialize();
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

// A cursor handed to another process travels with its records: the client's
// proxy answers the readers and Next without calling back, and shows what
// the object itself would show at every step; a call the records cannot
// answer (Find, a call through IDispatch) finds the object where the
// client's walk left it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/rpc/Connection.h"
#include "platform/com/rpc/Socket.h"
#include "server/COptions.h"
#include "server/CStocks.h"
#include "tests/server/CursorTestSupport.h"

using namespace orvtest;
using namespace std::chrono_literals;

namespace {

OptionRecord Option(const char* symbol, const char* underlying, float bid) {
  OptionRecord r;
  r.Symbol = Str(symbol);
  r.StockSymbol = Str(underlying);
  r.ExpirationDate = 45000;
  r.StrikePrice = 50;
  r.OptionType[0] = 'C';
  r.OptionStyle[0] = 'A';
  r.BidPrice = bid;
  r.BidExchange = Str("X");
  r.AskPrice = bid + 0.5f;
  r.LastPrice = bid + 0.25f;
  r.LastExchange = Str("");
  r.LastSize = 7;
  r.LastDate = 45001.5;
  r.OpenInterest = 900;
  r.Volume = 12;
  r.IV = 0.3f;
  return r;
}

// What a client reads of the current record: the all-fields method and
// the trade getters.
std::string Read(IOptionsEnt* c) {
  BSTR symbol = nullptr, stock = nullptr, bidEx = nullptr, askEx = nullptr, lastEx = nullptr;
  OptionTypeEnum type{};
  OptionStyleEnum style{};
  float strike = 0, bid = 0, ask = 0, iv = 0, preIv = 0, delta = 0, vega = 0, gamma = 0, theta = 0, rho = 0, last = 0;
  DATE expiry = 0, bidDate = 0, askDate = 0, lastDate = 0;
  LONG bidSize = 0, askSize = 0, volume = 0, lastSize = 0, oi = 0;
  std::ostringstream out;
  out << c->GetOptionData(&symbol, &stock, &type, &style, &strike, &expiry, &bid, &bidEx, &bidDate, &bidSize, &ask,
                          &askEx, &askDate, &askSize, &iv, &preIv, &delta, &vega, &gamma, &theta, &rho, &volume);
  out << " " << TakeText(symbol) << " " << TakeText(stock) << " " << type << style << " " << strike << " " << expiry
      << " " << bid << " " << TakeText(bidEx) << " " << ask << " " << TakeText(askEx) << " " << iv << " " << volume;
  out << " |" << c->get_LastPrice(&last) << " " << last << " " << c->get_LastExchange(&lastEx) << " "
      << TakeText(lastEx) << " " << c->get_LastSize(&lastSize) << " " << lastSize << " " << c->get_LastDate(&lastDate)
      << " " << lastDate << " " << c->get_OpenInterest(&oi) << " " << oi;
  return out.str();
}

// Runs a script on a cursor: R reads, N steps, F<symbol> finds, D reads
// the bid through IDispatch. Each step's answer, one a line.
std::string RunScript(IOptionsEnt* c, const std::vector<std::string>& script) {
  std::ostringstream out;
  for (const std::string& step : script) {
    out << step << ": ";
    if (step == "R") {
      out << Read(c);
    } else if (step == "N") {
      VARIANT_BOOL more = 0;
      out << c->Next(&more) << " " << more;
    } else if (step[0] == 'F') {
      const std::string symbol = step.substr(1);
      BSTR s = SysAllocString(orvcom::Widen(symbol).c_str());
      VARIANT_BOOL found = 0;
      out << c->Find(s, &found) << " " << found;
      SysFreeString(s);
    } else if (step == "D") {
      DISPID id = 0;
      OLECHAR name[] = u"BidPrice";
      LPOLESTR names[] = {name};
      out << c->GetIDsOfNames(IID_NULL, names, 1, 1024, &id) << " ";
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      VARIANT result;
      VariantInit(&result);
      out << c->Invoke(id, IID_NULL, 1024, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr) << " "
          << result.vt << " " << result.fltVal;
      VariantClear(&result);
    }
    out << "\n";
  }
  return out.str();
}

class CarriedCursorTest : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { CoUninitialize(); }

  // The cursor as a client in another process gets it: the object is the
  // root of a connection, fetched through the transport.
  CComPtr<IOptionsEnt> Handed(IOptionsEnt* object) {
    orvrpc::UniqueFd a, b;
    EXPECT_TRUE(orvrpc::MakeSocketPair(&a, &b));
    server_ = orvrpc::Connection::Start(std::move(a), object, "server side");
    client_ = orvrpc::Connection::Start(std::move(b), nullptr, "client side");
    IOptionsEnt* proxy = nullptr;
    EXPECT_EQ(client_->GetRoot(IID_IOptionsEnt, reinterpret_cast<void**>(&proxy)), S_OK);
    CComPtr<IOptionsEnt> held;
    held.Attach(proxy);
    EXPECT_EQ(dynamic_cast<COptions*>(static_cast<IUnknown*>(proxy)), nullptr) << "the client must hold a proxy";
    return held;
  }
  void Close() {
    client_->Close();
    server_->Close();
    EXPECT_TRUE(client_->WaitClosed(5s));
    EXPECT_TRUE(server_->WaitClosed(5s));
  }

  std::shared_ptr<orvrpc::Connection> server_, client_;
};

TEST_F(CarriedCursorTest, TheProxyShowsWhatTheObjectShowsAtEveryStepWithoutCallingBack) {
  const std::vector<OptionRecord> three = {Option("AAAAX", "AAA", 1), Option("AAABX", "AAA", 2),
                                           Option("BBBAX", "BBB", 3)};
  struct Case {
    const char* what;
    std::vector<OptionRecord> records;
    int walkedBefore;  // Nexts the object made before it was handed over
    std::vector<std::string> script;
    bool callsBack;  // the script needs the object
  };
  const Case cases[] = {
      {"no records: the defaults", {}, 0, {"R", "N", "R", "N"}, false},
      {"one record", {three[0]}, 0, {"R", "N", "R", "N", "R"}, false},
      {"three, walked past the end", three, 0, {"R", "N", "R", "N", "R", "N", "R", "N", "R"}, false},
      {"handed over part way", three, 1, {"R", "N", "R", "N", "R"}, false},
      {"handed over past the end", three, 5, {"R", "N", "R"}, false},
      {"find after a walk", three, 0, {"N", "N", "R", "FAAA", "R", "N", "R", "FZZZ", "R", "N", "N", "R"}, true},
      {"find before any step", three, 0, {"FBBB", "R", "N", "R"}, true},
      {"through IDispatch after a walk", three, 0, {"N", "D", "R", "N", "D", "R"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CComPtr<IOptionsEnt> reference = MakeCursor<COptions, IOptionsEnt>(c.records);
    CComPtr<IOptionsEnt> object = MakeCursor<COptions, IOptionsEnt>(c.records);
    for (int i = 0; i < c.walkedBefore; ++i) {
      VARIANT_BOOL more;
      reference->Next(&more);
      object->Next(&more);
    }
    CComPtr<IOptionsEnt> proxy = Handed(object);
    const uint64_t sentBefore = client_->BytesSent();
    EXPECT_EQ(RunScript(proxy, c.script), RunScript(reference, c.script));
    if (c.callsBack) {
      EXPECT_GT(client_->BytesSent(), sentBefore);
    } else {
      EXPECT_EQ(client_->BytesSent(), sentBefore) << "the proxy called back for what it carried";
    }
    proxy.Release();
    Close();
  }
}

// A cursor whose records would fill a frame goes as a plain reference: the
// client walks it by calls, and sees the same.
TEST_F(CarriedCursorTest, ARunOfRecordsTooLargeForAFrameStaysBehindAndTheReferenceGoesAlone) {
  std::vector<OptionRecord> many;
  for (int i = 0; i < 60000; ++i) many.push_back(Option(("OPT" + std::to_string(i)).c_str(), "AAA", float(i % 50)));
  CComPtr<IOptionsEnt> reference = MakeCursor<COptions, IOptionsEnt>(many);
  CComPtr<IOptionsEnt> object = MakeCursor<COptions, IOptionsEnt>(many);
  CComPtr<IOptionsEnt> proxy = Handed(object);
  const uint64_t received = client_->BytesReceived();
  EXPECT_LT(received, 64u * 1024) << "the records came along";
  const uint64_t sentBefore = client_->BytesSent();
  const std::vector<std::string> script = {"R", "N", "R", "N", "R"};
  EXPECT_EQ(RunScript(proxy, script), RunScript(reference, script));
  EXPECT_GT(client_->BytesSent(), sentBefore);
  proxy.Release();
  Close();
}

// An event's argument comes as IDispatch and is asked for its own
// interface, and one object handed over twice is one proxy: the second
// reference brings no new position.
TEST_F(CarriedCursorTest, AsAnEventsArgumentAndHandedOverTwice) {
  const std::vector<OptionRecord> two = {Option("AAAAX", "AAA", 1), Option("AAABX", "AAA", 2)};
  CComPtr<IOptionsEnt> reference = MakeCursor<COptions, IOptionsEnt>(two);
  CComPtr<IOptionsEnt> object = MakeCursor<COptions, IOptionsEnt>(two);
  CComPtr<IOptionsEnt> proxy = Handed(object);
  VARIANT_BOOL more = 0;
  ASSERT_EQ(proxy->Next(&more), S_OK);
  EXPECT_EQ(more, VARIANT_TRUE);
  reference->Next(&more);
  // The same object as IDispatch, as the event tasks pass it: a new
  // reference of the same object, which the client already holds.
  CComPtr<IDispatch> asDispatch;
  ASSERT_EQ(client_->GetRoot(IID_IDispatch, reinterpret_cast<void**>(&asDispatch)), S_OK);
  CComPtr<IOptionsEnt> again = Query<IOptionsEnt>(asDispatch);
  ASSERT_TRUE(again);
  EXPECT_EQ(Read(again), Read(reference));
  proxy.Release();
  again.Release();
  asDispatch.Release();
  Close();
}

}  // namespace

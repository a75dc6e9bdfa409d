// The DDE service on its own, with a stand-in for the two queries it makes
// of the server itself: what it asks, and when, shows without a server.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dde/DdeService.h"
#include "tests/dde/DdeFixture.h"

namespace {

using namespace zmdde;

ddetest::RuntimeFolder g_folder;

// A rate cursor over fixed rows.
class Rates final : public IInterestRateEnt {
 public:
  explicit Rates(std::vector<std::pair<LONG, FLOAT>> rows) : rows_(std::move(rows)) {}
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != __uuidof(IInterestRateEnt)) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHOD(get_Currency)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(get_Period)(LONG*) override { return E_NOTIMPL; }
  STDMETHOD(get_Rate)(FLOAT*) override { return E_NOTIMPL; }
  STDMETHOD(Next)(VARIANT_BOOL* more) override {
    *more = ++at_ < rows_.size() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHOD(Find)(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHOD(GetInterestRateData)(BSTR* currency, LONG* period, FLOAT* rate) override {
    *currency = SysAllocString(u"USD");
    *period = rows_[at_].first;
    *rate = rows_[at_].second;
    return S_OK;
  }

 private:
  std::vector<std::pair<LONG, FLOAT>> rows_;
  size_t at_ = 0;
  ULONG refs_ = 0;
};

// The server's side of the service: records what it is asked and answers
// with the rates given, or fails.
class Queries : public OrveQueries {
 public:
  IInterestRateEntPtr GetIRByCurrency(const _bstr_t& currency) override {
    asked.push_back("IR " + orvcom::Narrow(currency));
    if (fail) _com_issue_error(E_FAIL);
    return IInterestRateEntPtr(new Rates(rates));
  }
  IIVATMEntPtr GetATMByStock(const _bstr_t& symbol) override {
    asked.push_back("ATM " + orvcom::Narrow(symbol));
    if (fail) _com_issue_error(E_FAIL);
    return nullptr;
  }

  std::vector<std::string> asked;
  std::vector<std::pair<LONG, FLOAT>> rates;
  bool fail = false;
};

class DdeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    service_.LoadMonths();
    ASSERT_EQ(DdeInitializeA(&client_, &Ignore, APPCMD_CLIENTONLY, 0), DMLERR_NO_ERROR);
  }
  void TearDown() override {
    for (HSZ hsz : handles_) DdeFreeStringHandle(client_, hsz);
    DdeUninitialize(client_);
    service_.End();
  }
  static HDDEDATA CALLBACK Ignore(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) {
    return nullptr;
  }
  HSZ Handle(const char* text) {
    handles_.push_back(DdeCreateStringHandleA(client_, text, CP_WINANSI));
    return handles_.back();
  }

  CDataHolder store_;
  TopicDirectory topics_;
  SubscriptionQueue queue_;
  AtmPollList atmPoll_;
  Queries orve_;
  DdeCredentials credentials_;
  Balloons balloons_{nullptr};
  DdeService service_{store_, topics_, queue_, atmPoll_, orve_, credentials_, balloons_};
  DWORD client_ = 0;
  std::vector<HSZ> handles_;
};

TEST_F(DdeServiceTest, TheFirstRateLinkOnAnEmptyTableFetchesTheUsdRatesOnce) {
  // A failed fetch leaves the table empty, and the next link asks again.
  orve_.fail = true;
  service_.OnAdviseStart(Handle("InterestRate"), Handle("USD_T30"));
  EXPECT_TRUE(store_.interestRates.empty());
  orve_.fail = false;
  orve_.rates = {{30, 0.0525f}, {90, 0.055f}};
  service_.OnAdviseStart(Handle("interestrate"), Handle("USD_T90"));
  EXPECT_EQ(store_.interestRates, (std::map<SHORT, FLOAT>{{30, 0.0525f}, {90, 0.055f}}));
  // A full table is not fetched again; a link on a stock topic never asks.
  service_.OnAdviseStart(Handle("InterestRate"), Handle("USD_T30"));
  service_.OnAdviseStart(Handle("MSFT"), Handle("USD_T30"));
  EXPECT_EQ(orve_.asked, (std::vector<std::string>{"IR USD", "IR USD"}));
}

TEST_F(DdeServiceTest, TheAtmPollAsksTheServerForLinkedStocksOnlyByTheirServerSymbol) {
  service_.PollAtm("BRK\\A");
  EXPECT_TRUE(orve_.asked.empty());
  ASSERT_TRUE(service_.OnAdviseStart(Handle("BRK\\A"), Handle("ATM_Y26_DEC")));
  service_.PollAtm("BRK\\A");
  // A failing poll leaves the entry as it was: no values yet.
  orve_.fail = true;
  service_.PollAtm("BRK\\A");
  EXPECT_EQ(orve_.asked, (std::vector<std::string>{"ATM BRK/A", "ATM BRK/A"}));
  StoreGuard lock(store_.atm.lock);
  ASSERT_EQ(store_.atm.entries.size(), 1u);
  EXPECT_EQ(store_.atm.entries.front()->snapshot, 0);
}

}  // namespace

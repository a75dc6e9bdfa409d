// The DDE service on its own, with a stand-in for the two queries it makes
// of the server itself: what it asks, and when, shows without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "dde/ChangeEventHandlers.h"
#include "dde/DdeService.h"
#include "dde/SnapshotOrder.h"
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

// The IDispatch plumbing of a fake cursor of interface I, counted.
template <class I>
class FakeCursor : public I {
 public:
  virtual ~FakeCursor() = default;
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != __uuidof(I)) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = this;
    this->AddRef();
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
  STDMETHOD(Find)(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> refs_{0};
};

// An ATM cursor over (expiry, IV) rows.
class AtmRows final : public FakeCursor<IIVATMEnt> {
 public:
  explicit AtmRows(std::vector<std::pair<DATE, FLOAT>> rows) : rows_(std::move(rows)) {}
  STDMETHOD(get_StockSymbol)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(get_ExpirationDate)(DATE*) override { return E_NOTIMPL; }
  STDMETHOD(get_IV)(FLOAT*) override { return E_NOTIMPL; }
  STDMETHOD(Next)(VARIANT_BOOL* more) override {
    *more = ++at_ < rows_.size() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHOD(GetIVATMData)(BSTR* symbol, DATE* expiry, FLOAT* iv) override {
    *symbol = SysAllocString(u"ABC");
    *expiry = rows_[at_].first;
    *iv = rows_[at_].second;
    return S_OK;
  }

 private:
  std::vector<std::pair<DATE, FLOAT>> rows_;
  size_t at_ = 0;
};

// An IV index event's cursor over (term, call, put) rows of one stock; each
// read first runs `onRead`.
class IVIndexRows final : public FakeCursor<IIVIndexesEnt> {
 public:
  IVIndexRows(std::vector<std::tuple<SHORT, FLOAT, FLOAT>> rows, std::function<void()> onRead)
      : rows_(std::move(rows)), onRead_(std::move(onRead)) {}
  STDMETHOD(get_StockSymbol)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(get_Term)(SHORT*) override { return E_NOTIMPL; }
  STDMETHOD(get_IVIndexCall)(FLOAT*) override { return E_NOTIMPL; }
  STDMETHOD(get_IVIndexPut)(FLOAT*) override { return E_NOTIMPL; }
  STDMETHOD(Next)(VARIANT_BOOL* more) override {
    *more = ++at_ < rows_.size() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  STDMETHOD(GetIVIndexData)(BSTR* symbol, SHORT* term, FLOAT* call, FLOAT* put) override {
    if (onRead_) onRead_();
    *symbol = SysAllocString(u"ABC");
    std::tie(*term, *call, *put) = rows_[at_];
    return S_OK;
  }

 private:
  std::vector<std::tuple<SHORT, FLOAT, FLOAT>> rows_;
  std::function<void()> onRead_;
  size_t at_ = 0;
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
    std::unique_lock<std::mutex> lock(mutex);
    asked.push_back("ATM " + orvcom::Narrow(symbol));
    changed.notify_all();
    // A server busy elsewhere answers only once let go.
    changed.wait(lock, [this] { return !holdAtm; });
    if (fail) _com_issue_error(E_FAIL);
    if (!atmAnswers.empty()) {
      atm = atmAnswers.front();
      atmAnswers.pop_front();
    }
    return atm.empty() ? nullptr : IIVATMEntPtr(new AtmRows(atm));
  }
  void HoldAtm(bool hold) {
    std::lock_guard<std::mutex> lock(mutex);
    holdAtm = hold;
    changed.notify_all();
  }
  size_t Asked() {
    std::lock_guard<std::mutex> lock(mutex);
    return asked.size();
  }

  // The ATM poll asks from a thread of its own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> asked;
  std::vector<std::pair<LONG, FLOAT>> rates;
  std::vector<std::pair<DATE, FLOAT>> atm;
  // Answers of the next polls in turn; the last one given stays.
  std::deque<std::vector<std::pair<DATE, FLOAT>>> atmAnswers;
  bool fail = false;
  bool holdAtm = false;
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

// An expiry month passes while links show it: once the server's answer
// lists later months only, the month shows what a month never listed shows
// and is posted no more; an empty answer says nothing, and a month listed
// again shows its value again.
TEST_F(DdeServiceTest, AnAtmMonthBeforeTheFirstOneTheServerListsShowsNothing) {
  const DATE dec26 = 46374.0, jan27 = 46402.0, feb27 = 46437.0;
  ASSERT_TRUE(service_.OnAdviseStart(Handle("ABC"), Handle("ATM_Y26_DEC")));
  ASSERT_TRUE(service_.OnAdviseStart(Handle("ABC"), Handle("ATM_Y27_JAN")));
  auto request = [&](const char* item) {
    HDDEDATA data = service_.OnRequest(Handle("ABC"), Handle(item));
    if (!data) return std::string("<none>");
    const std::string text = ddetest::DataText(data);
    DdeFreeDataHandle(data);
    return text;
  };
  auto december = [&] {
    StoreGuard lock(store_.atm.lock);
    return store_.atm.byKey.at(AtmKey("ABC", 46357));
  };
  const std::string never = request("ATM_Y27_MAR");
  orve_.atm = {{dec26, 0.25f}, {jan27, 0.3f}};
  service_.PollAtm("ABC");
  EXPECT_EQ(request("ATM_Y26_DEC"), "25.0000");
  december()->changed = 0;

  orve_.atm = {{jan27, 0.3f}, {feb27, 0.35f}};
  service_.PollAtm("ABC");
  EXPECT_EQ(request("ATM_Y26_DEC"), never) << "a month that passed answered as if live";
  EXPECT_EQ(request("ATM_Y27_JAN"), "30.0000");
  EXPECT_EQ(december()->changed, 0);

  orve_.atm.clear();
  service_.PollAtm("ABC");
  EXPECT_EQ(request("ATM_Y27_JAN"), "30.0000");

  orve_.atm = {{dec26, 0.26f}, {jan27, 0.3f}};
  service_.PollAtm("ABC");
  EXPECT_EQ(request("ATM_Y26_DEC"), "26.0000");
  EXPECT_EQ(december()->changed, 1);
}

// The posting pass hands the ATM poll to its thread and never waits for the
// server: a poll stuck in the server holds up no pass, and what it stores
// is posted by the pass after it.
TEST_F(DdeServiceTest, ThePostingPassNeverWaitsForTheAtmPoll) {
  ASSERT_TRUE(service_.OnAdviseStart(Handle("ABC"), Handle("ATM_Y26_DEC")));
  orve_.atm = {{46357.0, 0.25f}, {46370.0, 0.5f}};  // two expiries of one month
  orve_.HoldAtm(true);
  atmPoll_.Add("ABC");
  service_.PostAdvises();  // returns with the poll stuck in the server
  {
    std::unique_lock<std::mutex> lock(orve_.mutex);
    orve_.changed.wait(lock, [&] { return !orve_.asked.empty(); });
  }
  atmPoll_.Add("ABC");
  service_.PostAdvises();  // the stuck poll has the next one wait behind it
  service_.PostAdvises();
  {
    // The link's entry waits for its first value.
    StoreGuard lock(store_.atm.lock);
    ASSERT_EQ(store_.atm.entries.size(), 1u);
    EXPECT_EQ(store_.atm.entries.front()->snapshot, 0);
  }
  orve_.HoldAtm(false);

  // Stored by the poll's thread: one entry for the month, the last
  // expiry's IV, due for the next pass.
  AtmEntry* entry = nullptr;
  for (;;) {
    {
      StoreGuard lock(store_.atm.lock);
      if (store_.atm.entries.size() == 1 && store_.atm.entries.front()->snapshot) {
        entry = store_.atm.entries.front();
        break;
      }
    }
    std::this_thread::yield();
  }
  // The topic listed while the first poll was stuck is polled once more.
  while (orve_.Asked() < 2) std::this_thread::yield();
  service_.StopAtmPoll();
  EXPECT_EQ(orve_.asked, (std::vector<std::string>{"ATM ABC", "ATM ABC"}));
  StoreGuard lock(store_.atm.lock);
  EXPECT_EQ(entry->changed, 1);
  EXPECT_FLOAT_EQ(entry->iv, 0.5f);
  EXPECT_EQ(store_.atm.entries.size(), 1u);
}

// An ATM answer that brings nothing new is most likely what ORVE last
// worked out while a block write held its database: the stock is asked once
// more before the next pass, which then posts its fresh value. An answer
// that moved a value, and a failure, are not asked again.
TEST_F(DdeServiceTest, AnAtmAnswerThatBringsNothingNewIsAskedOnceMoreBeforeTheNextPass) {
  service_.SetAtmSecondLook(std::chrono::milliseconds(0));
  ASSERT_TRUE(service_.OnAdviseStart(Handle("ABC"), Handle("ATM_Y26_DEC")));
  const DATE dec26 = 46374.0;
  auto iv = [&] {
    StoreGuard lock(store_.atm.lock);
    return store_.atm.entries.size() == 1 && store_.atm.entries.front()->snapshot
               ? store_.atm.entries.front()->iv
               : -1.0f;
  };
  auto pass = [&](float until) {
    atmPoll_.Add("ABC");
    service_.PostAdvises();
    while (iv() != until) std::this_thread::yield();
  };
  auto asked = [&](size_t n) {
    while (orve_.Asked() < n) std::this_thread::yield();
  };
  {
    std::lock_guard<std::mutex> lock(orve_.mutex);
    orve_.atmAnswers = {{{dec26, 0.25f}}, {{dec26, 0.25f}}, {{dec26, 0.3f}}};
  }
  pass(0.25f);  // a first value: asked once
  pass(0.3f);   // the same value, then a new one on the second look
  {
    std::lock_guard<std::mutex> lock(orve_.mutex);
    orve_.fail = true;
  }
  atmPoll_.Add("ABC");
  service_.PostAdvises();
  asked(4);
  {
    std::lock_guard<std::mutex> lock(orve_.mutex);
    orve_.fail = false;
    orve_.atmAnswers = {{{dec26, 0.35f}}};
  }
  pass(0.35f);
  service_.StopAtmPoll();
  // The poll's thread asks in turn: one more ask after the first or the
  // failing poll, or none after the same value, shows in the count.
  EXPECT_EQ(orve_.asked, std::vector<std::string>(5, "ATM ABC"));
  EXPECT_FLOAT_EQ(iv(), 0.35f);
}

// An event's records are read before the event lock is taken: a reader
// holding the lock (a snapshot being stored) keeps no event from reading
// its cursor, only from storing.
TEST_F(DdeServiceTest, AnEventReadsItsRecordsWithoutTheEventLock) {
  ChangeEventHandlers events(store_, topics_, atmPoll_, queue_);
  topics_.Remember("ABC", 7);
  auto* entry = new IVIndexEntry("ABC", 30, 0.1f, 0.1f);
  {
    StoreGuard lock(store_.ivIndex.lock);
    store_.ivIndex.entries.push_back(entry);
    store_.ivIndex.byKey.emplace(IVIndexKey(entry->symbol, 30), entry);
    store_.ivIndex.bySymbolAll.emplace(entry->symbol, entry);
  }
  std::promise<void> read;
  std::once_flag once;
  IIVIndexesEntPtr cursor(new IVIndexRows({{30, 0.2f, 0.3f}, {60, 0.4f, 0.5f}},
                                          [&] { std::call_once(once, [&] { read.set_value(); }); }));
  HRESULT hr = E_FAIL;
  std::thread event;
  {
    orvwin::CritSecLock held(events.EventLock());
    event = std::thread([&] { hr = events.OnIVIndexChange(cursor.GetInterfacePtr()); });
    read.get_future().wait();  // reached with the lock held here
    StoreGuard lock(store_.ivIndex.lock);
    EXPECT_FLOAT_EQ(entry->callIV, 0.1f);  // but nothing stored yet
  }
  event.join();
  EXPECT_EQ(hr, S_OK);
  StoreGuard lock(store_.ivIndex.lock);
  EXPECT_FLOAT_EQ(entry->callIV, 0.2f);
  EXPECT_FLOAT_EQ(entry->putIV, 0.3f);
  EXPECT_EQ(entry->changed, 1);
}

// A snapshot leaves a key as an event stored it after the snapshot began,
// and only then.
TEST(SnapshotOrderTest, ASnapshotYieldsOnlyToEventsStoredAfterItBegan) {
  struct Case {
    const char* name;
    bool noteBefore;   // an event stores the key before the snapshot begins
    bool noteAfter;    // ... after it began
    SnapshotOrder::Group notedGroup;
    const char* notedKey;
    bool overtaken;
  };
  const Case cases[] = {
      {"no event", false, false, SnapshotOrder::kStock, "ABC", false},
      {"event before the snapshot", true, false, SnapshotOrder::kStock, "ABC", false},
      {"event after it began", false, true, SnapshotOrder::kStock, "ABC", true},
      {"both", true, true, SnapshotOrder::kStock, "ABC", true},
      {"another key", false, true, SnapshotOrder::kStock, "ABD", false},
      {"the same key of another group", false, true, SnapshotOrder::kFuture, "ABC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotOrder order;
    // Another snapshot open since before keeps the events noted.
    order.Begin();
    if (c.noteBefore) order.Noted(c.notedGroup, c.notedKey);
    const uint64_t mark = order.Begin();
    if (c.noteAfter) order.Noted(c.notedGroup, c.notedKey);
    EXPECT_EQ(order.StoredSince(SnapshotOrder::kStock, "ABC", mark), c.overtaken);
  }
  // With no snapshot open nothing is kept.
  SnapshotOrder order;
  const uint64_t mark = order.Begin();
  order.End();
  order.Noted(SnapshotOrder::kStock, "ABC");
  EXPECT_FALSE(order.StoredSince(SnapshotOrder::kStock, "ABC", mark));
}

}  // namespace

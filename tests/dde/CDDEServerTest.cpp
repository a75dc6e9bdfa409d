// The bridge's server object against the real server program, launched by
// COM from a private registry and signed in against orvsim: sign-in and its
// errors, the request queue and its worker, first snapshots in the store,
// change events copied into entries, and the over-limit thread's switch from
// whole chains to single options.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OrvSimControl.hh"
#include "OrvSimProcess.h"
#include "DdeFixture.h"
#include "dde/CDDEServer.h"
#include "dde/CSystemTray.h"
#include "dde/RequestRenderer.h"
#include "dde/ServerRecords.h"
#include "platform/win/registry.h"
#include "tests/support/Eventually.h"

using namespace zmdde;

extern char** environ;

namespace {

std::string Text(const _bstr_t& b) {
  const char* s = static_cast<const char*>(b);
  return s ? s : "";
}

// The bridge's bound on what ORVE brings about: a sign-in, a first snapshot,
// a pass of the worker.
template <class Pred>
bool WaitFor(Pred pred, int limitMs = 20000) {
  return orvtest::Eventually(pred, std::chrono::milliseconds(limitMs));
}

void SetString(HKEY key, const char* name, const std::string& value) {
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
}

void SetDword(HKEY key, const char* name, DWORD value) {
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// orvsim, and the server program registered as the local server of the
// main object, all in folders of this test program's own.
class ServerEnvironment : public ::testing::Environment {
 public:
  // A failed set-up is reported by every test that needs the server, so
  // that it reads as a failure rather than as skipped tests.
  void SetUp() override {
    try {
      error_ = Prepare();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  std::string Prepare() {
    std::string templ = (std::filesystem::temp_directory_path() / "ddeserver-XXXXXX").string();
    if (!::mkdtemp(&templ[0])) return "no temporary folder";
    root_ = templ;
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::permissions(root_ + "/run", std::filesystem::perms::owner_all);
    ::setenv("USERPROFILE", (root_ + "/home").c_str(), 1);
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    ::setenv("ORV_REGISTRY", (root_ + "/registry.reg").c_str(), 1);

    sim_ = std::make_unique<orvsim::OrvSimProcess>(
        root_, std::vector<std::string>{"--rate", "0", "--stocks", "5", "--future-roots", "2",
                                        "--user", "alice:secret", "--log-level", "warn"});

    const int registered = RunServer({"-RegServer"});
    if (registered != 0) return "the server's registration ended with " + std::to_string(registered);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brask\\Orv\\", 0, nullptr, 0, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
      return "cannot write the server's settings";
    SetString(key, "ConnString", sim_->Get("ConnString"));
    SetString(key, "FutConnString", sim_->Get("FutConnString"));
    SetDword(key, "ServerTimeout", 5000);
    SetDword(key, "PullTimeout", 5000);
    SetDword(key, "UseCompression", 0);
    RegCloseKey(key);

    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return "CoInitializeEx failed";
    return "";
  }

  // orvsim's control object, through an ORB of this program's own.
  OrvSim::Control_ptr Control() {
    if (CORBA::is_nil(control_)) {
      int argc = 0;
      // The journal of a whole test program is read in one reply.
      const char* options[][2] = {{"giopMaxMsgSize", "268435456"}, {nullptr, nullptr}};
      orb_ = CORBA::ORB_init(argc, nullptr, "", options);
      CORBA::Object_var object = orb_->string_to_object(sim_->Get("control").c_str());
      control_ = OrvSim::Control::_narrow(object);
    }
    return control_.in();
  }

  // One object held from the first sign-in to the end keeps the server up
  // between the tests' own connections. Until then this process has no
  // connection to it, so the registry still decides where it is.
  void KeepServer() {
    if (keeper_) return;
    ASSERT_EQ(CoCreateInstance(CLSID_ZmOrvEnt, nullptr, CLSCTX_LOCAL_SERVER, IID_IZmOrvEnt,
                               reinterpret_cast<void**>(&keeper_)),
              S_OK);
  }

  void TearDown() override {
    if (keeper_) keeper_->Release();
    keeper_ = nullptr;
    // The server ends itself once nothing holds it.
    WaitFor([] {
      HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "9491CBDC-6FEC-465b-A4BE-C8CA68414653");
      if (m) CloseHandle(m);
      return m == nullptr;
    });
    CoUninitialize();
    control_ = OrvSim::Control::_nil();
    if (!CORBA::is_nil(orb_)) orb_->destroy();
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static int RunServer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ORVE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(&s[0]);
    a.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, ORVE_PATH, nullptr, nullptr, a.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string error_;
  std::string root_;
  std::unique_ptr<orvsim::OrvSimProcess> sim_;
  IZmOrvEnt* keeper_ = nullptr;
  CORBA::ORB_var orb_;
  OrvSim::Control_var control_;
};

ServerEnvironment* g_env = static_cast<ServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment));

class DdeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_env->error_, "");
    store_.Clear();
    server_ = std::make_unique<CDDEServer>(nullptr, store_);
  }
  void TearDown() override {
    server_.reset();
    store_.Clear();
  }

  void SignIn() {
    g_env->KeepServer();
    ASSERT_NO_THROW(server_->ConnectToServer("alice", "secret"));
    ASSERT_TRUE(server_->IsConnected());
  }
  IZmOrvEntPtr Orve() { return CDDEServer::ServerObject(); }
  SubscriptionQueue& Queue() { return server_->Subscriptions(); }

  // A stock of the service that has options.
  std::string StockWithOptions() {
    IStocksEntPtr stocks = Orve()->GetStocksAll();
    do {
      const std::string symbol = Text(stocks->GetSymbol());
      try {
        IOptionsEntPtr options = Orve()->GetOptionsByStock(symbol.c_str());
        if (options) return symbol;
      } catch (const _com_error&) {
      }
    } while (stocks->Next() == VARIANT_TRUE);
    return "";
  }

  StockEntry* AddStock(const std::string& topic) {
    auto* entry = new StockEntry(topic.c_str(), 0, 0);
    StoreGuard lock(store_.stock.lock);
    store_.stock.entries.push_back(entry);
    store_.stock.bySymbol.emplace(entry->symbol, entry);
    return entry;
  }

  bool Subscribed(const std::string& symbol, SymbolTypeEnum type, DataTypeEnum kind) {
    VARIANT_BOOL on = VARIANT_FALSE;
    return SUCCEEDED(Orve().GetInterfacePtr()->IsSymbolSubscribed(_bstr_t(symbol.c_str()), type,
                                                                  kind, &on)) &&
           on == VARIANT_TRUE;
  }

  // The server's own store, which outlives it.
  CDataHolder store_;
  std::unique_ptr<CDDEServer> server_;
};

// ---- sign-in -------------------------------------------------------------------

// First of all: once this process has a connection to the server, the
// registry is no longer read.
TEST_F(DdeServerTest, AnUnregisteredServerFailsLikeARefusedSignIn) {
  const std::string saved = std::getenv("ORV_REGISTRY");
  ::setenv("ORV_REGISTRY", (g_env->root_ + "/empty.reg").c_str(), 1);
  try {
    server_->ConnectToServer("alice", "secret");
    ADD_FAILURE() << "no error raised";
  } catch (const _com_error& e) {
    // The design's text, then why on a line of its own: no class to start.
    const std::string text = Text(e.Description());
    EXPECT_EQ(text.rfind("All Data Providers are unavailable.\nORVE could not be started: class {", 0), 0u) << text;
    EXPECT_NE(text.find("is not registered (no LocalServer32 in " + g_env->root_ + "/empty.reg)"), std::string::npos)
        << text;
  }
  ::setenv("ORV_REGISTRY", saved.c_str(), 1);
  EXPECT_FALSE(server_->IsConnected());
  EXPECT_FALSE(Orve());
}

TEST_F(DdeServerTest, SignsInOnBothServicesAdvisesAndDisconnectsKeepingTheObject) {
  SignIn();
  EXPECT_NE(server_->m_dwEventCookie, CDDEServer::kNotAdvised);
  IZmOrvEnt* object = Orve().GetInterfacePtr();
  ASSERT_NE(object, nullptr);

  // Already connected: nothing changes, the object stays the same.
  server_->ConnectToServer("alice", "wrong");
  EXPECT_EQ(Orve().GetInterfacePtr(), object);

  server_->DisconnectServer();
  EXPECT_FALSE(server_->IsConnected());
  EXPECT_EQ(server_->m_dwEventCookie, CDDEServer::kNotAdvised);
  EXPECT_EQ(Orve().GetInterfacePtr(), object);
  server_->DisconnectServer();  // a second disconnect is harmless

  // A new sign-in replaces the object and advises again.
  SignIn();
  EXPECT_NE(server_->m_dwEventCookie, CDDEServer::kNotAdvised);
}

// The program's tray icon on a window of its own, where the server
// object's balloons can be read back.
class TrayWindow {
 public:
  TrayWindow() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "DdeServerTestTray";
    RegisterClassA(&wc);
    window_ = CreateWindowExA(0, "DdeServerTestTray", "", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, nullptr, nullptr);
    created_ = tray.Create(nullptr, window_, 0x800A, "DDE server. Status: not connected.",
                           nullptr, kId, FALSE, nullptr, nullptr, NIIF_NONE, 10);
  }
  ~TrayWindow() { DestroyWindow(window_); }
  bool Created() const { return created_ && window_; }
  // The last balloon as "title: text".
  std::string Balloon() const {
    orvui::TrayIconState state{};
    if (!orvui::FindTrayIcon(window_, kId, &state)) return "<no icon>";
    return state.lastBalloonTitle + ": " + state.lastBalloon;
  }

  CSystemTray tray;

 private:
  static constexpr UINT kId = 102;
  HWND window_ = nullptr;
  bool created_ = false;
};

TEST_F(DdeServerTest, BothSignInsFailingRaisesAllProvidersUnavailableAndDropsTheObject) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();  // one server object at a time, as in the program
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  try {
    server_->ConnectToServer("mallory", "wrong");
    FAIL() << "no error raised";
  } catch (const _com_error& e) {
    // ORVE's own answer follows the design's text, once for both sides.
    EXPECT_EQ(Text(e.Description()), "All Data Providers are unavailable.\nInvalid user id or password");
  }
  // The equities warning came first; the futures one replaced it.
  EXPECT_EQ(window.Balloon(), "Futures data: Futures data not available");
  EXPECT_FALSE(server_->IsConnected());
  EXPECT_FALSE(Orve());
  EXPECT_EQ(server_->m_dwEventCookie, CDDEServer::kNotAdvised);
  server_.reset();  // before the tray it reports to
}

// The DDE layer's word that it refused a conversation for want of
// descriptors reaches the user in the tray.
TEST_F(DdeServerTest, ARefusedConversationIsShownInTheTray) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  EXPECT_EQ(CDDEServer::DdeCallback(XTYP_ERROR, 0, nullptr, nullptr, nullptr, nullptr, DMLERR_LOW_MEMORY, 0),
            nullptr);
  EXPECT_EQ(window.Balloon(),
            "ZmDDE: A DDE conversation was refused: ZmDDE has no file descriptors left. Close some links or "
            "raise its limit (ulimit -n).");
  server_.reset();
}

TEST(DdeServerErrors, ThrowComErrorWithTextCarriesTheResultAndTheText) {
  try {
    CDDEServer::ThrowComErrorWithText(E_ACCESSDENIED, u"Failed advise to ZmOrvEvents interface");
    FAIL() << "returned";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_ACCESSDENIED);
    EXPECT_EQ(Text(e.Description()), "Failed advise to ZmOrvEvents interface");
  }
}

// ---- queue and worker ------------------------------------------------------------

TEST_F(DdeServerTest, TheWorkerSubscribesAStockAndStoresItsFirstSnapshot) {
  SignIn();
  IStocksEntPtr stocks = Orve()->GetStocksAll();
  const std::string symbol = Text(stocks->GetSymbol());
  const std::string gone = [&] {
    stocks->Next();
    return Text(stocks->GetSymbol());
  }();
  ASSERT_FALSE(symbol.empty());
  ASSERT_NE(symbol, gone);

  // A direct kind is taken and dropped; the requests behind it still run.
  SubscriptionRequest direct;
  direct.symbol = symbol.c_str();
  direct.kind = enStockData_Direct;
  server_->Enqueue(direct);
  HSZ topic = reinterpret_cast<HSZ>(uintptr_t(31));
  ASSERT_TRUE(server_->AdviseStartStock(symbol, topic));
  StockEntry* entry = nullptr;
  {
    StoreGuard lock(store_.stock.lock);
    entry = store_.stock.bySymbol.at(symbol.c_str());
  }
  // A linked stock whose entry went before the worker ran is subscribed
  // all the same.
  SubscriptionRequest orphan;
  orphan.symbol = gone.c_str();
  Queue().Open(SubscriptionKey(enStockData, gone.c_str()), orphan, true);
  ASSERT_TRUE(server_->StartWorker());

  ASSERT_TRUE(WaitFor([&] { return Subscribed(gone, enEquity, enStockData); }));
  {
    StoreGuard lock(store_.stock.lock);
    EXPECT_EQ(entry->snapshot, 1);
    EXPECT_EQ(entry->changed, 1);
    IStocksEntPtr stock = Orve()->GetStockBySymbol(symbol.c_str());
    // Quotes move once the subscription is live; the day's figures do not.
    EXPECT_FLOAT_EQ(entry->priceClose, stock->GetPriceClose());
    EXPECT_EQ(Text(entry->currency), Text(stock->GetCurrency()));
    EXPECT_FLOAT_EQ(entry->hv1m, stock->GetHV1m());
    EXPECT_EQ(store_.stock.entries.size(), 1u);  // nothing made for the orphan
  }
  EXPECT_TRUE(Subscribed(symbol, enEquity, enStockData));
  EXPECT_TRUE(Queue().Queued().empty());

  // The last link's stop unsubscribes through the same queue.
  server_->AdviseStopStock(symbol);
  EXPECT_TRUE(WaitFor([&] { return !Subscribed(symbol, enEquity, enStockData); }));

  // Waking the worker with nothing queued leaves it waiting for more.
  SetEvent(Queue().WakeUp());
  server_->AdviseStartStock(symbol, topic);
  EXPECT_TRUE(WaitFor([&] { return Subscribed(symbol, enEquity, enStockData); }));
  server_->AdviseStopStock(symbol);
  Queue().Close(SubscriptionKey(enStockData, gone.c_str()));
  EXPECT_TRUE(WaitFor([&] {
    return !Subscribed(symbol, enEquity, enStockData) && !Subscribed(gone, enEquity, enStockData);
  }));
}

// Signed out and in again (the tray's Disconnect and Connect), the bridge
// has a new main object that holds nothing, the old one having let go of
// everything with its release: every linked key is asked for again.
TEST_F(DdeServerTest, ASignInAfterASignOutSubscribesEveryLinkedKeyAgain) {
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  const std::string option = Text(Orve()->GetOptionsByStock(stock.c_str())->GetSymbol());
  HSZ stockTopic = reinterpret_cast<HSZ>(uintptr_t(61));
  HSZ optionTopic = reinterpret_cast<HSZ>(uintptr_t(62));
  ASSERT_TRUE(server_->AdviseStartStock(stock, stockTopic));
  ASSERT_TRUE(server_->AdviseStartOption(option, optionTopic));
  ASSERT_TRUE(server_->StartWorker());
  ASSERT_TRUE(WaitFor([&] {
    return Queue().Queued().empty() && Subscribed(stock, enEquity, enStockData) &&
           Subscribed(stock, enEquity, enOptionData);
  }));

  server_->DisconnectServer();
  ASSERT_NO_THROW(server_->ConnectToServer("alice", "secret"));
  ASSERT_TRUE(server_->IsConnected());
  EXPECT_TRUE(WaitFor([&] {
    return Queue().Queued().empty() && Subscribed(stock, enEquity, enStockData) &&
           Subscribed(stock, enEquity, enOptionData);
  })) << "the new main object holds no subscription";
  server_->AdviseStopStock(stock);
  server_->AdviseStopOption(option);
}

TEST_F(DdeServerTest, RequestsFailWithoutAServerAndUnsubscribesStillSayWhatTheyTried) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();  // one server object at a time, as in the program
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  // Never signed in: every call meets an empty pointer.
  StockEntry* entry = AddStock("XYZ");
  const struct {
    DataTypeEnum kind;
    const char* unsubscribe;
  } cases[] = {
      {enStockData, "stock"},
      {enOptionData, "options"},
      {enIVIndexData, "ivindexes"},
      {enIVSurfaceData, "ivsurfaces"},
      {enIVATMData, "IVATM"},
      {enFutureData, "future"},
      {enFutureOptionData, "future options"},
      {enFutIVIndexData, "future ivindexes"},
      {enFutIVSurfaceData, "future ivsurface"},
      {enNstdOptionData, "Nstdoptions"},
  };
  SubscriptionRequest request;
  request.symbol = "XYZ";
  for (const auto& c : cases) {
    request.kind = c.kind;
    request.subscribe = 1;
    EXPECT_NO_THROW(server_->ProcessRequest(request)) << c.kind;
    request.subscribe = 0;
    EXPECT_NO_THROW(server_->ProcessRequest(request)) << c.kind;
    // The refused call leaves its balloon up.
    EXPECT_EQ(window.Balloon(), std::string("Unsubscribe: Unsubscribe from ") + c.unsubscribe + " XYZ");
  }
  EXPECT_EQ(entry->snapshot, 0);
  server_.reset();
}

// The service's limit refuses a stock: the cell shows no value rather than
// a stale one, the refusal is shown once however many passes try again, and
// the first retry the service accepts brings the values.
TEST_F(DdeServerTest, ARefusedSubscriptionIsShownOnceAndTriedAgainByTheRefreshPass) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();  // one server object at a time, as in the program
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  const std::string symbol = Text(Orve()->GetStocksAll()->GetSymbol());
  g_env->Control()->InjectStatus("Subscribe", -1, 13 /* the subscription limit */, 0);
  struct Injection {
    ~Injection() { g_env->Control()->ClearInjections(); }
  } injection;
  ASSERT_TRUE(server_->AdviseStartStock(symbol, reinterpret_cast<HSZ>(uintptr_t(35))));
  StockEntry* entry = nullptr;
  {
    StoreGuard lock(store_.stock.lock);
    entry = store_.stock.bySymbol.at(symbol.c_str());
  }
  auto work = [&] {
    SubscriptionRequest request;
    if (!Queue().Pop(request)) return false;
    server_->ProcessRequest(request);
    return true;
  };

  // The shell writes every balloon it shows on standard error.
  const std::string subscribing = "Subscribe: Subscribing to stock " + symbol;
  testing::internal::CaptureStderr();
  const bool worked = work();
  std::string shown = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(worked);
  EXPECT_NE(shown.find(subscribing), std::string::npos) << shown;
  EXPECT_NE(window.Balloon().find("limit"), std::string::npos) << window.Balloon();
  EXPECT_EQ(entry->snapshot, 0);
  EXPECT_FALSE(Subscribed(symbol, enEquity, enStockData));
  for (int pass = 0; pass < 2; ++pass) {
    server_->RefreshAll();
    testing::internal::CaptureStderr();
    const bool retried = work();
    shown = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(retried);
    EXPECT_EQ(window.Balloon(), ": ") << "shown again on pass " << pass;
    EXPECT_EQ(shown.find(subscribing), std::string::npos) << "pass " << pass << ": " << shown;
    EXPECT_FALSE(work());
  }

  g_env->Control()->ClearInjections();
  server_->RefreshAll();
  ASSERT_TRUE(work());
  EXPECT_EQ(entry->snapshot, 1);
  EXPECT_TRUE(Subscribed(symbol, enEquity, enStockData));
  server_->RefreshAll();
  EXPECT_FALSE(work());  // held now: nothing more to try

  server_->AdviseStopStock(symbol);
  ASSERT_TRUE(work());
  EXPECT_FALSE(Subscribed(symbol, enEquity, enStockData));
  server_.reset();  // before the tray it reports to
}

// An ATM answer that lacks a month a link shows leaves that link empty, and
// the ATM values are polled only when the stock moves: the key is tried
// again at each refresh pass, quietly, until every linked month has its
// value; one whose months all came is not.
TEST_F(DdeServerTest, AnAtmAnswerWithoutALinkedMonthIsTriedAgainByTheRefreshPass) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();  // one server object at a time, as in the program
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  auto work = [&] {
    SubscriptionRequest request;
    if (!Queue().Pop(request)) return false;
    server_->ProcessRequest(request);
    return true;
  };
  IStocksEntPtr stocks = Orve()->GetStocksAll();
  const std::string answered = Text(stocks->GetSymbol());
  ASSERT_EQ(stocks->Next(), VARIANT_TRUE);
  const std::string lacking = Text(stocks->GetSymbol());
  IIVATMEntPtr atm = Orve()->GetATMByStock(_bstr_t(answered.c_str()));
  ASSERT_TRUE(atm);
  _bstr_t ignored;
  DATE expiry = 0;
  FLOAT iv = 0;
  atm->GetIVATMData(ignored.GetAddress(), &expiry, &iv);
  const LONG month = ddeserver::ExpiryMonthKey(expiry);
  const LONG noSuchMonth = ddeserver::ExpiryMonthKey(72700);  // January 2099: no option expires then
  HSZ item = reinterpret_cast<HSZ>(uintptr_t(41));

  struct Case {
    std::string stock;
    std::vector<LONG> months;
    bool retried;
  };
  const Case cases[] = {{answered, {month}, false}, {lacking, {month, noSuchMonth}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stock);
    for (LONG m : c.months) ASSERT_TRUE(server_->AdviseStartAtm(c.stock, item, m));
    ASSERT_TRUE(work());
    for (int pass = 0; pass < 2; ++pass) {
      server_->RefreshAll();
      testing::internal::CaptureStderr();
      EXPECT_EQ(work(), c.retried) << "pass " << pass;
      const std::string shown = testing::internal::GetCapturedStderr();
      EXPECT_EQ(shown.find("Subscribing to ATM"), std::string::npos) << shown;
      EXPECT_EQ(window.Balloon().find("not found"), std::string::npos) << window.Balloon();
      EXPECT_FALSE(work());
    }
    {
      StoreGuard lock(store_.atm.lock);
      EXPECT_EQ(store_.atm.byKey.at(AtmKey(_bstr_t(c.stock.c_str()), month))->snapshot, 1);
    }
    for (size_t i = 0; i < c.months.size(); ++i) server_->AdviseStopAtm(c.stock);
    while (work()) {
    }
  }
  server_.reset();  // before the tray it reports to
}

// A name the service has no record of is said once in the tray, however
// many refresh passes try it again; a known one of the same kind is not.
TEST_F(DdeServerTest, ANameTheServiceDoesNotKnowIsShownOnceInTheTray) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();  // one server object at a time, as in the program
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  auto work = [&] {
    SubscriptionRequest request;
    if (!Queue().Pop(request)) return false;
    server_->ProcessRequest(request);
    return true;
  };
  HSZ topic = reinterpret_cast<HSZ>(uintptr_t(36));
  CDDEServer& s = *server_;
  struct Case {
    const char* shown;
    std::function<BOOL()> start;
    std::function<BOOL()> stop;
  };
  const Case cases[] = {
      {"Subscribe: No stock NOSUCH at the service: not found",
       [&] { return s.AdviseStartStock("NOSUCH", topic); }, [&] { return s.AdviseStopStock("NOSUCH"); }},
      {"Subscribe: No option NOSUCH AB at the service: not found",
       [&] { return s.AdviseStartOption("NOSUCH AB", topic); },
       [&] { return s.AdviseStopOption("NOSUCH AB"); }},
      {"Subscribe: No future NO/Z9 at the service: not found",
       [&] { return s.AdviseStartFuture("NO/Z9", topic); }, [&] { return s.AdviseStopFuture("NO/Z9"); }},
  };
  // Values the name had while it was listed stop showing once the service
  // says it does not know it.
  auto listedBefore = [&](auto& group, const char* symbol) -> BYTE* {
    StoreGuard lock(group.lock);
    auto it = group.bySymbol.find(symbol);
    if (it == group.bySymbol.end()) return nullptr;
    it->second->snapshot = 1;
    return &it->second->snapshot;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_TRUE(c.start());
    const std::string what(c.shown);
    BYTE* shows = what.find("stock") != std::string::npos    ? listedBefore(store_.stock, "NOSUCH")
                  : what.find("future") != std::string::npos ? listedBefore(store_.futures, "NO/Z9")
                                                             : nullptr;
    ASSERT_TRUE(work());
    EXPECT_EQ(window.Balloon(), c.shown);
    if (shows) {
      EXPECT_EQ(*shows, 0) << "its old values still answer";
    }
    // The shell writes every balloon it shows on standard error.
    server_->RefreshAll();
    testing::internal::CaptureStderr();
    const bool retried = work();
    const std::string shown = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(retried);
    EXPECT_EQ(shown.find(c.shown), std::string::npos) << "shown again by the refresh pass";
    EXPECT_TRUE(c.stop());
    while (work()) {
    }
  }

  const std::string known = Text(Orve()->GetStocksAll()->GetSymbol());
  ASSERT_TRUE(server_->AdviseStartStock(known, topic));
  ASSERT_TRUE(work());
  EXPECT_EQ(window.Balloon(), ": ");
  server_->AdviseStopStock(known);
  while (work()) {
  }
  server_.reset();  // before the tray it reports to
}

// ---- subscription routines ----------------------------------------------------------

TEST_F(DdeServerTest, AnOptionTopicSubscribesItsUnderlyingsChainAndStoresEveryOption) {
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  IOptionsEntPtr chain = Orve()->GetOptionsByStock(stock.c_str());
  const std::string option = Text(chain->GetSymbol());
  const FLOAT strike = chain->GetStrikePrice();

  // A link on an option not known yet: an entry under the topic with no
  // underlying, the link counted on the option and its chain request queued.
  ASSERT_TRUE(server_->AdviseStartOption(option, reinterpret_cast<HSZ>(uintptr_t(33))));
  OptionEntry* entry = nullptr;
  {
    StoreGuard lock(store_.option.lock);
    entry = store_.option.bySymbol.at(option.c_str());
  }
  const std::vector<SubscriptionRequest> queued = Queue().Queued();
  ASSERT_EQ(queued.size(), 1u);
  const SubscriptionRequest request = queued[0];
  EXPECT_EQ(request.symbolType, enEquity);
  EXPECT_EQ(Queue().Count(SubscriptionKey(enOptionData, option.c_str())), 1);
  SubscriptionRequest taken;
  ASSERT_TRUE(Queue().Pop(taken));
  server_->ProcessRequest(request);

  EXPECT_TRUE(Subscribed(stock, enEquity, enOptionData));
  {
    OptionGroup<OptionEntry>& g = store_.option;
    StoreGuard lock(g.lock);
    EXPECT_GT(g.entries.size(), 1u);
    EXPECT_EQ(g.bySymbol.size(), g.entries.size());
    for (OptionEntry* e : g.entries) {
      EXPECT_EQ(Text(e->stockSymbol), stock) << Text(e->symbol);
      EXPECT_EQ(e->snapshot, 1);
      EXPECT_EQ(e->changed, 1);
      EXPECT_EQ(e->group, 1);
      EXPECT_EQ(Text(g.underlyingOf[e->symbol]), stock);
    }
    EXPECT_FLOAT_EQ(entry->strikePrice, strike);
  }
  // The link now counts on the chain, once.
  EXPECT_EQ(Queue().Count(SubscriptionKey(enOptionData, option.c_str())), 0);
  EXPECT_EQ(Queue().Count(SubscriptionKey(enOptionData, stock.c_str())), 1);
  // Only the advised option does not count as an unused subscription.
  LONG options = 0;
  {
    StoreGuard lock(store_.option.lock);
    options = static_cast<LONG>(store_.option.entries.size());
  }
  EXPECT_EQ(server_->CountActiveOptionSubscriptions(), options - 1);

  // The chain is live: a second request for it subscribes nothing more.
  ASSERT_EQ(Orve()->UnSubscribe(stock.c_str(), enEquity, enOptionData), S_OK);
  server_->ProcessRequest(request);
  EXPECT_FALSE(Subscribed(stock, enEquity, enOptionData));

  // The last link's stop unsubscribes the chain, and the chain's entries
  // no longer count as live: a link back subscribes it again.
  ASSERT_EQ(Orve()->Subscribe(stock.c_str(), enEquity, enOptionData), S_OK);
  server_->AdviseStopOption(option);
  ASSERT_TRUE(Queue().Pop(taken));
  EXPECT_EQ(taken.subscribe, 0);
  EXPECT_EQ(Text(taken.symbol), stock);
  server_->ProcessRequest(taken);
  EXPECT_FALSE(Subscribed(stock, enEquity, enOptionData));
  EXPECT_EQ(entry->group, 0);
  server_->AdviseStartOption(option, reinterpret_cast<HSZ>(uintptr_t(33)));
  ASSERT_TRUE(Queue().Pop(taken));
  server_->ProcessRequest(taken);
  EXPECT_TRUE(Subscribed(stock, enEquity, enOptionData));
  server_->AdviseStopOption(option);
  ASSERT_TRUE(Queue().Pop(taken));
  server_->ProcessRequest(taken);
  EXPECT_FALSE(Subscribed(stock, enEquity, enOptionData));
}

// Options an earlier snapshot of their chain placed in the store, which
// the service no longer lists (an expiry passed while links stayed open).
// The first link moved onto the chain names such an option: a new server
// must still be asked for the chain by its underlying, the survivors keep
// their values, and the gone one shows nothing, is said once in the tray
// and is never asked for again.
TEST_F(DdeServerTest, AChainIsAskedForAgainByItsUnderlyingAndAGoneMemberShowsNothing) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  const std::string survivor = Text(Orve()->GetOptionsByStock(stock.c_str())->GetSymbol());
  const std::string gone = stock + "26L999";  // listed once, not any more
  {
    auto* entry = new OptionEntry(gone.c_str(), stock.c_str(), 0, 999, 46374, 0.2f, 1.5f, 1.7f,
                                  0, 0, 0, 0, 0, 10);
    entry->snapshot = 1;
    StoreGuard lock(store_.option.lock);
    store_.option.entries.push_back(entry);
    store_.option.bySymbol.emplace(entry->symbol, entry);
    store_.option.underlyingOf.emplace(entry->symbol, stock.c_str());
  }
  auto work = [&] {
    SubscriptionRequest request;
    if (!Queue().Pop(request)) return false;
    server_->ProcessRequest(request);
    return true;
  };
  auto entryOf = [&](const std::string& symbol) {
    StoreGuard lock(store_.option.lock);
    return store_.option.bySymbol.at(symbol.c_str());
  };
  ASSERT_TRUE(server_->AdviseStartOption(gone, reinterpret_cast<HSZ>(uintptr_t(71))));
  ASSERT_TRUE(server_->AdviseStartOption(survivor, reinterpret_cast<HSZ>(uintptr_t(72))));
  while (work()) {
  }
  ASSERT_TRUE(Subscribed(stock, enEquity, enOptionData));
  EXPECT_EQ(entryOf(gone)->gone, 1) << "the chain's snapshot did not list it";
  EXPECT_EQ(entryOf(gone)->snapshot, 0);
  EXPECT_EQ(window.Balloon(), "Subscribe: No option " + gone + " at the service: not found");

  // A new server holds nothing: the chain is asked for by its underlying.
  server_->DisconnectServer();
  ASSERT_NO_THROW(server_->ConnectToServer("alice", "secret"));
  ASSERT_FALSE(Subscribed(stock, enEquity, enOptionData));
  for (const SubscriptionRequest& r : Queue().Queued()) EXPECT_NE(Text(r.symbol), gone);
  entryOf(survivor)->snapshot = 0;  // to see the new snapshot arrive
  testing::internal::CaptureStderr();
  while (work()) {
  }
  server_->RefreshAll();
  for (const SubscriptionRequest& r : Queue().Queued()) EXPECT_NE(Text(r.symbol), gone);
  while (work()) {
  }
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Subscribed(stock, enEquity, enOptionData)) << "the survivors lost their chain";
  EXPECT_EQ(entryOf(survivor)->snapshot, 1);
  EXPECT_EQ(entryOf(survivor)->group, 1);
  EXPECT_EQ(entryOf(gone)->snapshot, 0);
  EXPECT_EQ(shown.find("No option " + gone), std::string::npos) << "said again:\n" << shown;

  // An event the server may still send for it moves nothing.
  entryOf(gone)->changed = 0;
  server_->RememberTopicHandle(gone, 71);
  server_->AdviseStopOption(gone);
  server_->AdviseStopOption(survivor);
  while (work()) {
  }
  server_.reset();
}

// A link opened on an option that a snapshot of its chain listed before the
// last refresh pass: the service may have stopped listing it since. It
// shows nothing until the chain is read again, which then tells a gone
// option from a listed one; a link opened within the same pass as the
// snapshot takes its values at once.
TEST_F(DdeServerTest, AnOptionListedOnlyByAnOlderSnapshotShowsNothingUntilTheChainIsReadAgain) {
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  IOptionsEntPtr chain = Orve()->GetOptionsByStock(stock.c_str());
  const std::string first = Text(chain->GetSymbol());
  ASSERT_EQ(chain->Next(), VARIANT_TRUE);
  const std::string second = Text(chain->GetSymbol());
  ASSERT_EQ(chain->Next(), VARIANT_TRUE);
  const std::string third = Text(chain->GetSymbol());
  auto work = [&] {
    SubscriptionRequest request;
    if (!Queue().Pop(request)) return false;
    server_->ProcessRequest(request);
    return true;
  };
  auto entryOf = [&](const std::string& symbol) {
    StoreGuard lock(store_.option.lock);
    return store_.option.bySymbol.at(symbol.c_str());
  };
  ASSERT_TRUE(server_->AdviseStartOption(first, reinterpret_cast<HSZ>(uintptr_t(81))));
  while (work()) {
  }
  ASSERT_TRUE(Subscribed(stock, enEquity, enOptionData));
  // Within the snapshot's pass: values at once, nothing asked.
  ASSERT_TRUE(server_->AdviseStartOption(second, reinterpret_cast<HSZ>(uintptr_t(82))));
  EXPECT_EQ(entryOf(second)->snapshot, 1);
  EXPECT_TRUE(Queue().Queued().empty());

  server_->RefreshAll();
  const std::string gone = stock + "26L998";
  {
    // Listed by the same old snapshot, and gone since.
    auto* entry = new OptionEntry(gone.c_str(), stock.c_str(), 0, 998, 46374, 0.2f, 1.5f, 1.7f,
                                  0, 0, 0, 0, 0, 10);
    entry->snapshot = 1;
    entry->group = 1;
    StoreGuard lock(store_.option.lock);
    entry->listedPass = entryOf(third)->listedPass;
    store_.option.entries.push_back(entry);
    store_.option.bySymbol.emplace(entry->symbol, entry);
    store_.option.underlyingOf.emplace(entry->symbol, stock.c_str());
  }
  struct Case {
    std::string option;
    BYTE showsAfterReading;
  };
  // The first read vouches for the whole chain: it finds the gone one
  // before its own link does.
  const Case cases[] = {{third, 1}, {gone, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(server_->AdviseStartOption(c.option, reinterpret_cast<HSZ>(uintptr_t(83))));
    EXPECT_EQ(entryOf(c.option)->snapshot, 0) << "an old snapshot's values shown as live";
    EXPECT_FALSE(Queue().Queued().empty()) << "the chain is not read again";
    while (work()) {
    }
    EXPECT_EQ(entryOf(c.option)->snapshot, c.showsAfterReading);
    EXPECT_EQ(entryOf(c.option)->gone, 1 - c.showsAfterReading);
    EXPECT_TRUE(Subscribed(stock, enEquity, enOptionData));
    EXPECT_EQ(entryOf(first)->gone, 0);
  }
  for (const std::string& o : {first, second, gone, third}) server_->AdviseStopOption(o);
  while (work()) {
  }
}

// The server stays up while its service stops listing an option of a
// chain it carries (an expiry passed): it drops the option's rows and sends
// the chain without it, and says nothing else. An event of the chain that
// leaves out a member the store shows has the chain read again, which
// withdraws the member: a request answers nothing, as for an unknown name,
// and the tray says so once. An event that lists part of a chain for
// another reason costs one read of the chain a refresh pass and withdraws
// nothing; the survivors' unchanged rows are not news.
TEST_F(DdeServerTest, AChainEventThatLeavesOutAShownMemberHasTheChainReadAgain) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  const std::string survivor = Text(Orve()->GetOptionsByStock(stock.c_str())->GetSymbol());
  const std::string gone = stock + "26L996";
  auto work = [&] {
    SubscriptionRequest request;
    if (!Queue().Pop(request)) return false;
    server_->ProcessRequest(request);
    return true;
  };
  auto entryOf = [&](const std::string& symbol) {
    StoreGuard lock(store_.option.lock);
    return store_.option.bySymbol.at(symbol.c_str());
  };
  const CRequestRenderer renderer(store_, server_->Months());
  auto bid = [&](const std::string& option, uintptr_t handle) {
    return renderer.Render(handle, option, "Bid", DdeCredentials{}).value_or("<nothing>");
  };
  auto chainReads = [&] {
    size_t n = 0;
    for (const SubscriptionRequest& r : Queue().Queued())
      n += Text(r.symbol) == stock && r.kind == enOptionData && r.subscribe;
    return n;
  };
  ASSERT_TRUE(server_->AdviseStartOption(survivor, reinterpret_cast<HSZ>(uintptr_t(91))));
  while (work()) {
  }
  ASSERT_TRUE(Subscribed(stock, enEquity, enOptionData));
  // The server sends a new subscriber the chain it holds: that event is let
  // in first, so that only the events below meet the member added here.
  const bool sent = WaitFor([&] {
    StoreGuard lock(store_.option.lock);
    return store_.option.chainsChecked.count(stock.c_str()) != 0;
  });
  ASSERT_TRUE(sent) << "no event of the chain came after its subscription";
  {
    // Listed by the same snapshot, as the service listed it before its
    // expiry passed.
    auto* entry = new OptionEntry(gone.c_str(), stock.c_str(), 0, 996, 46374, 0.2f, 1.5f, 1.7f,
                                  0, 0, 0, 0, 0, 10);
    entry->snapshot = 1;
    entry->group = 1;
    StoreGuard lock(store_.option.lock);
    entry->listedPass = store_.option.passes;
    store_.option.entries.push_back(entry);
    store_.option.bySymbol.emplace(entry->symbol, entry);
    store_.option.underlyingOf.emplace(entry->symbol, stock.c_str());
  }
  ASSERT_TRUE(server_->AdviseStartOption(gone, reinterpret_cast<HSZ>(uintptr_t(92))));
  ASSERT_TRUE(Queue().Queued().empty());
  ASSERT_EQ(bid(gone, 92), "1.5000");
  server_->RefreshAll();
  while (work()) {
  }

  // The whole chain without the member: read again, it is withdrawn.
  server_->OnOptionsChange(Orve()->GetOptionsByStock(stock.c_str()));
  EXPECT_EQ(chainReads(), 1u) << "the chain is not read again";
  while (work()) {
  }
  EXPECT_EQ(entryOf(gone)->gone, 1);
  EXPECT_EQ(bid(gone, 92), "<nothing>") << "a gone option answered as if live";
  EXPECT_EQ(window.Balloon(), "Subscribe: No option " + gone + " at the service: not found");
  EXPECT_NE(bid(survivor, 91), "<nothing>");
  EXPECT_EQ(entryOf(survivor)->group, 1);
  EXPECT_TRUE(Subscribed(stock, enEquity, enOptionData));

  // Part of the chain, as the server sends the options it carries one by
  // one: the chain is read once a pass, and whatever it lists stays.
  server_->RefreshAll();
  while (work()) {
  }
  for (int i = 0; i < 2; ++i) {
    server_->OnOptionsChange(Orve()->GetOptionBySymbol(survivor.c_str()));
    EXPECT_EQ(chainReads(), 1u) << "event " << i;
  }
  entryOf(survivor)->changed = 0;
  testing::internal::CaptureStderr();
  while (work()) {
  }
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown.find("No option " + gone), std::string::npos) << "said again:\n" << shown;
  {
    StoreGuard lock(store_.option.lock);
    for (const OptionEntry* e : store_.option.entries)
      if (Text(e->symbol) != gone) {
        EXPECT_EQ(e->gone, 0) << Text(e->symbol);
      }
  }
  EXPECT_NE(bid(survivor, 91), "<nothing>");
  EXPECT_EQ(entryOf(survivor)->changed, 0) << "an unchanged row read again is news";

  // Known to be gone, it asks for nothing more.
  server_->RefreshAll();
  while (work()) {
  }
  server_->OnOptionsChange(Orve()->GetOptionsByStock(stock.c_str()));
  EXPECT_EQ(chainReads(), 0u);
  server_->AdviseStopOption(gone);
  server_->AdviseStopOption(survivor);
  while (work()) {
  }
  server_.reset();
}

// No chain event speaks for a future, and a server that stays up while its
// service stops listing one drops its rows without a word. After a refresh
// pass the worker asks the server for each future links show: one it no
// longer knows is withdrawn (a request answers nothing, the tray says so
// once, its key is tried again as refused keys are); a listed one stays.
TEST_F(DdeServerTest, AFutureTheServerNoLongerKnowsIsWithdrawnAfterARefreshPass) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  const std::string listed = SymbolToTopic(Text(Orve()->GetFuturesAll()->GetSymbol()));
  const std::string gone = "NO/Z8";  // listed once, as the cells remember
  auto entryOf = [&](const std::string& symbol) {
    StoreGuard lock(store_.futures.lock);
    return store_.futures.bySymbol.at(symbol.c_str());
  };
  const CRequestRenderer renderer(store_, server_->Months());
  auto price = [&](const std::string& future, uintptr_t handle) {
    return renderer.Render(handle, future, "FutPrice", DdeCredentials{}).value_or("<nothing>");
  };
  ASSERT_TRUE(server_->AdviseStartFuture(gone, reinterpret_cast<HSZ>(uintptr_t(94))));
  {
    // Subscribed while the service listed it.
    SubscriptionRequest request;
    ASSERT_TRUE(Queue().Pop(request));
    Queue().Accepted(SubscriptionKey::Of(request));
    StoreGuard lock(store_.futures.lock);
    FutureEntry* entry = store_.futures.bySymbol.at(gone.c_str());
    entry->lastPrice = 97.5f;
    entry->snapshot = 1;
  }
  ASSERT_EQ(price(gone, 94), "97.5000");
  ASSERT_TRUE(server_->StartWorker());
  ASSERT_TRUE(server_->AdviseStartFuture(listed, reinterpret_cast<HSZ>(uintptr_t(95))));
  ASSERT_TRUE(WaitFor([&] { return entryOf(listed)->snapshot == 1; }));

  server_->RefreshAll();
  ASSERT_TRUE(WaitFor([&] { return entryOf(gone)->gone == 1; })) << "still shown as live";
  EXPECT_EQ(price(gone, 94), "<nothing>");
  EXPECT_EQ(window.Balloon(), "Subscribe: No future " + gone + " at the service: not found");
  EXPECT_TRUE(Queue().Retrying(SubscriptionKey(enFutureData, gone.c_str())));
  EXPECT_EQ(entryOf(listed)->gone, 0);
  EXPECT_NE(price(listed, 95), "<nothing>");
  server_->AdviseStopFuture(gone);
  server_->AdviseStopFuture(listed);
  server_.reset();
}

TEST_F(DdeServerTest, AKnownOptionIsSubscribedAloneWithoutSnapshot) {
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  const std::string option = Text(Orve()->GetOptionsByStock(stock.c_str())->GetSymbol());
  SubscriptionRequest request;
  request.symbol = option.c_str();
  request.kind = enOptionData;
  request.symbolType = enOption;
  server_->ProcessRequest(request);
  EXPECT_TRUE(Subscribed(option, enOption, enOptionData));
  EXPECT_FALSE(Subscribed(stock, enEquity, enOptionData));
  StoreGuard lock(store_.option.lock);
  EXPECT_TRUE(store_.option.entries.empty());
}

TEST_F(DdeServerTest, IVIndexSnapshotsMakeTheirEntriesThenSubscribe) {
  SignIn();
  const std::string stock = StockWithOptions();
  IIVIndexesEntPtr indexes;
  try {
    indexes = Orve()->GetIVIndexesByStock(stock.c_str());
  } catch (const _com_error&) {
  }
  if (!indexes) GTEST_SKIP() << "the service has no IV indexes for " << stock;
  SubscriptionRequest request;
  request.symbol = stock.c_str();
  request.kind = enIVIndexData;
  server_->ProcessRequest(request);
  EXPECT_TRUE(Subscribed(stock, enEquity, enIVIndexData));
  StoreGuard lock(store_.ivIndex.lock);
  ASSERT_FALSE(store_.ivIndex.entries.empty());
  for (IVIndexEntry* e : store_.ivIndex.entries) {
    EXPECT_EQ(Text(e->symbol), stock);
    EXPECT_EQ(e->snapshot, 1);
    EXPECT_EQ(e->changed, 1);
    EXPECT_EQ(store_.ivIndex.byKey.count(IVIndexKey(e->symbol, e->term)), 1u);
  }
  EXPECT_EQ(store_.ivIndex.bySymbolAll.count(stock.c_str()),
            store_.ivIndex.entries.size());
}

// A futures IV link is named by the future's root, as the service keys the
// points: its index and surface entries get their values from ORVE and the
// root stays subscribed for both kinds.
TEST_F(DdeServerTest, FuturesIVLinksOfARootGetTheirValuesAndStaySubscribed) {
  SignIn();
  IFuturesEntPtr futures = Orve()->GetFuturesAll();
  const std::string root = Text(futures->GetRootSymbol());
  ASSERT_FALSE(root.empty());
  auto* surface = new IVSurfaceEntry(root.c_str(), 30, 0, 0, 0, 0, 0);
  {
    StoreGuard lock(store_.futIvSurface.lock);
    store_.futIvSurface.entries.push_back(surface);
    store_.futIvSurface.byKey.emplace(IVSurfaceKey(surface->symbol, 30, 0, 0), surface);
  }
  for (DataTypeEnum kind : {enFutIVIndexData, enFutIVSurfaceData}) {
    SCOPED_TRACE(kind);
    SubscriptionRequest request;
    request.symbol = root.c_str();
    request.kind = kind;
    server_->ProcessRequest(request);
    EXPECT_TRUE(Subscribed(root, enEquity, kind));
  }
  {
    StoreGuard lock(store_.futIvIndex.lock);
    ASSERT_FALSE(store_.futIvIndex.entries.empty());
    for (IVIndexEntry* e : store_.futIvIndex.entries) {
      EXPECT_EQ(Text(e->symbol), root);
      EXPECT_EQ(e->snapshot, 1);
      EXPECT_GT(e->callIV, 0.0f);
      EXPECT_GT(e->putIV, 0.0f);
    }
  }
  StoreGuard lock(store_.futIvSurface.lock);
  EXPECT_EQ(surface->snapshot, 1);
  EXPECT_GT(surface->iv, 0.0f);
  EXPECT_GT(surface->virtualStrike, 0.0f);
}

// ---- event handlers ---------------------------------------------------------------

TEST_F(DdeServerTest, AStockEventUpdatesOnlyRequestedEntriesAndQueuesTheAtmPoll) {
  SignIn();
  IStocksEntPtr stocks = Orve()->GetStocksAll();  // every stock in one cursor
  const std::string first = Text(stocks->GetSymbol());
  StockEntry* requested = AddStock(first);
  server_->RememberTopicHandle(first, 7);
  IStocksEntPtr again = Orve()->GetStocksAll();
  again->Next();
  const std::string second = Text(again->GetSymbol());
  StockEntry* unrequested = AddStock(second);  // has an entry but no topic

  IStocksEntPtr walk = Orve()->GetStocksAll();
  EXPECT_EQ(server_->OnStocksChange(walk.GetInterfacePtr()), S_OK);
  EXPECT_EQ(requested->changed, 1);
  EXPECT_EQ(requested->snapshot, 0);
  EXPECT_FLOAT_EQ(requested->lastPrice, Orve()->GetStockBySymbol(first.c_str())->GetLastPrice());
  EXPECT_EQ(unrequested->changed, 0);
  EXPECT_EQ(server_->AtmPollTopics(), std::vector<std::string>{first});

  // The same through the sink's IDispatch, as the server fires it, with a
  // value that moved meanwhile.
  requested->changed = 0;
  requested->lastPrice = -1;
  IStocksEntPtr fired = Orve()->GetStockBySymbol(first.c_str());
  VARIANT arg;
  arg.vt = VT_DISPATCH;
  arg.pdispVal = fired.GetInterfacePtr();
  DISPPARAMS params = {&arg, nullptr, 1, 0};
  IDispatch* sink = static_cast<IDispatch*>(server_.get());
  EXPECT_EQ(sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(requested->changed, 1);
  EXPECT_EQ(server_->AtmPollTopics().size(), 1u);  // listed once

  // A cursor of another kind is refused with the query's result.
  IFuturesEntPtr futures = Orve()->GetFuturesAll();
  EXPECT_EQ(server_->OnStocksChange(futures.GetInterfacePtr()), E_NOINTERFACE);
  EXPECT_EQ(server_->OnError(1, nullptr), S_OK);
  EXPECT_EQ(server_->OnATMChange(fired.GetInterfacePtr()), S_OK);
}

// A row the server sends again as it was is no news: only an event that
// moves one of the entry's values marks it for the posting pass, in every
// kind whose events the bridge stores.
TEST_F(DdeServerTest, AnEventMarksAnEntryChangedOnlyWhenOneOfItsValuesMoved) {
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  const std::string option = Text(Orve()->GetOptionsByStock(stock.c_str())->GetSymbol());
  const std::string future = Text(Orve()->GetFuturesAll()->GetSymbol());
  const std::string futureTopic = SymbolToTopic(future);

  StockEntry* stockEntry = AddStock(stock);
  auto* futureEntry = new FutureEntry(futureTopic.c_str(), 0, 0);
  auto* optionEntry =
      new OptionEntry(option.c_str(), stock.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  {
    StoreGuard lock(store_.futures.lock);
    store_.futures.entries.push_back(futureEntry);
    store_.futures.bySymbol.emplace(futureEntry->symbol, futureEntry);
  }
  {
    StoreGuard lock(store_.option.lock);
    store_.option.entries.push_back(optionEntry);
    store_.option.bySymbol.emplace(optionEntry->symbol, optionEntry);
  }
  server_->RememberTopicHandle(stock, 7);
  server_->RememberTopicHandle(futureTopic, 8);
  server_->RememberTopicHandle(option, 9);

  struct Case {
    const char* kind;
    std::function<HRESULT()> fire;  // the instrument's current row as an event
    BYTE* changed;
    std::function<void()> move;  // what the store held moves away from the row
  };
  const Case cases[] = {
      {"stock",
       [&] { return server_->OnStocksChange(Orve()->GetStockBySymbol(stock.c_str()).GetInterfacePtr()); },
       &stockEntry->changed, [&] { stockEntry->askSize += 1; }},
      {"future",
       [&] {
         return server_->OnFuturesChange(Orve()->GetFuturesBySymbol(future.c_str()).GetInterfacePtr());
       },
       &futureEntry->changed, [&] { futureEntry->bidExchange = "elsewhere"; }},
      {"option",
       [&] {
         return server_->OnOptionsChange(Orve()->GetOptionBySymbol(option.c_str()).GetInterfacePtr());
       },
       &optionEntry->changed, [&] { optionEntry->delta += 0.5f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(c.fire(), S_OK);
    EXPECT_EQ(*c.changed, 1) << "the first row brings the values";
    *c.changed = 0;
    ASSERT_EQ(c.fire(), S_OK);
    ASSERT_EQ(c.fire(), S_OK);
    EXPECT_EQ(*c.changed, 0) << "the same row again is not news";
    c.move();
    ASSERT_EQ(c.fire(), S_OK);
    EXPECT_EQ(*c.changed, 1) << "a value that differs is";
  }
}

// The poll asks the server for the stocks that have ATM links, and only for
// them: a stock whose topic merely had an event gets no entries (and costs
// the server nothing), one with a link gets its expiries.
TEST_F(DdeServerTest, TheAtmPollAsksOnlyForStocksWithAtmLinks) {
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  server_->PollAtm(stock);
  {
    StoreGuard lock(store_.atm.lock);
    EXPECT_TRUE(store_.atm.entries.empty());
  }
  const SubscriptionKey key(enIVATMData, stock.c_str());
  SubscriptionRequest request;
  request.symbol = stock.c_str();
  request.kind = enIVATMData;
  Queue().Open(key, request, false);
  server_->PollAtm(stock);
  {
    StoreGuard lock(store_.atm.lock);
    EXPECT_FALSE(store_.atm.entries.empty());
    for (AtmEntry* e : store_.atm.entries) {
      EXPECT_EQ(Text(e->symbol), stock);
      EXPECT_EQ(e->snapshot, 1);
      EXPECT_EQ(e->changed, 1);
    }
    for (AtmEntry* e : store_.atm.entries) e->changed = 0;
  }
  // The link's end stops the polls again.
  Queue().Close(key);
  server_->PollAtm(stock);
  StoreGuard lock(store_.atm.lock);
  for (AtmEntry* e : store_.atm.entries) EXPECT_EQ(e->changed, 0);
}

TEST_F(DdeServerTest, AFuturesEventFindsTheEntryOfTheBackslashTopic) {
  SignIn();
  IFuturesEntPtr futures = Orve()->GetFuturesAll();
  const std::string symbol = Text(futures->GetSymbol());
  const std::string topic = SymbolToTopic(symbol);
  auto* entry = new FutureEntry(topic.c_str(), 0, 0);
  {
    StoreGuard lock(store_.futures.lock);
    store_.futures.entries.push_back(entry);
    store_.futures.bySymbol.emplace(entry->symbol, entry);
  }
  server_->RememberTopicHandle(topic, 9);
  IFuturesEntPtr one = Orve()->GetFuturesBySymbol(symbol.c_str());
  EXPECT_EQ(server_->OnFuturesChange(one.GetInterfacePtr()), S_OK);
  EXPECT_EQ(entry->changed, 1);
  EXPECT_FLOAT_EQ(entry->lastPrice, one->GetLastPrice());
}

// ---- over-limit thread -------------------------------------------------------------

TEST_F(DdeServerTest, TheOverLimitThreadTradesUnusedChainsForSingleOptions) {
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  IOptionsEntPtr chain = Orve()->GetOptionsByStock(stock.c_str());
  std::vector<std::string> options;
  do {
    options.push_back(Text(chain->GetSymbol()));
  } while (options.size() < 4 && chain->Next() == VARIANT_TRUE);
  ASSERT_EQ(options.size(), 4u);
  ASSERT_EQ(Orve()->Subscribe(stock.c_str(), enEquity, enOptionData), S_OK);

  // Advised with a link open and chain-subscribed; advised once, its links
  // gone, and chain-subscribed; chain-subscribed only; advised only.
  struct Flags {
    BYTE individual, group;
    LONG links;
  };
  const Flags flags[4] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 0}, {1, 0, 1}};
  std::vector<OptionEntry*> entries;
  {
    StoreGuard lock(store_.option.lock);
    for (size_t i = 0; i < 4; ++i) {
      auto* e = new OptionEntry(options[i].c_str(), stock.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      e->individual = flags[i].individual;
      e->group = flags[i].group;
      e->links = flags[i].links;
      store_.option.entries.push_back(e);
      store_.option.bySymbol.emplace(e->symbol, e);
      entries.push_back(e);
    }
  }
  EXPECT_EQ(server_->CountActiveOptionSubscriptions(), 1);

  EXPECT_EQ(CDDEServer::OverLimitThread(nullptr), static_cast<DWORD>(-1));
  EXPECT_EQ(CDDEServer::OverLimitThread(server_.get()), 0u);
  EXPECT_FALSE(Subscribed(stock, enEquity, enOptionData));
  // Only the option a link is open on is carried alone, and that link
  // counts on it.
  EXPECT_TRUE(Subscribed(options[0], enOption, enOptionData));
  EXPECT_FALSE(Subscribed(options[1], enOption, enOptionData));
  EXPECT_FALSE(Subscribed(options[3], enOption, enOptionData));
  const SubscriptionKey single(enOptionData, options[0].c_str(), true);
  EXPECT_EQ(Queue().Count(single), 1);
  EXPECT_EQ(entries[0]->single, 1);
  for (OptionEntry* e : entries) EXPECT_EQ(e->group, 0) << Text(e->symbol);
  EXPECT_EQ(server_->CountActiveOptionSubscriptions(), 0);
  EXPECT_FALSE(server_->IsOverLimitThreadRunning());
  EXPECT_TRUE(Queue().Queued().empty());

  // The link's stop lets the option go at the server.
  server_->AdviseStopOption(options[0]);
  EXPECT_EQ(entries[0]->single, 0);
  SubscriptionRequest request;
  ASSERT_TRUE(Queue().Pop(request));
  EXPECT_EQ(request.subscribe, 0);
  EXPECT_EQ(request.symbolType, enOption);
  server_->ProcessRequest(request);
  EXPECT_FALSE(Subscribed(options[0], enOption, enOptionData));
  EXPECT_FALSE(Queue().Pop(request));
}

TEST_F(DdeServerTest, CountsOfUnusedSubscriptionsCrossTheLimitOnlyAboveIt) {
  // 1000 live chain subscriptions are within the limit; the 1001st is not.
  {
    StoreGuard lock(store_.option.lock);
    for (int i = 0; i < 1001; ++i) {
      auto* e = new OptionEntry(("O" + std::to_string(i)).c_str(), "U", 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0);
      e->group = 1;
      if (i == 1000) e->individual = 1;
      store_.option.entries.push_back(e);
    }
  }
  EXPECT_EQ(server_->CountActiveOptionSubscriptions(), CDDEServer::kOverLimitThreshold);
  {
    StoreGuard lock(store_.option.lock);
    store_.option.entries.back()->individual = 0;
  }
  EXPECT_GT(server_->CountActiveOptionSubscriptions(), CDDEServer::kOverLimitThreshold);
  EXPECT_EQ(server_->CountActiveNstdOptionSubscriptions(), 0);
  EXPECT_EQ(server_->CountActiveFutOptionSubscriptions(), 0);
}

TEST_F(DdeServerTest, DeferredRequestsGoBackToTheQueueOnceTheOverLimitThreadEnded) {
  SubscriptionRequest request;
  request.symbol = "OPT1";
  request.kind = enOptionData;
  ASSERT_TRUE(Queue().Defer(request, [] { return true; }));
  server_->RequeueDeferredRequests();
  EXPECT_TRUE(Queue().Deferred().empty());
  ASSERT_EQ(Queue().Queued().size(), 1u);
  EXPECT_EQ(Text(Queue().Queued().front().symbol), "OPT1");

  // Parked while the over-limit thread ran: back in the queue as soon as
  // the thread ends, not a refresh pass later.
  SubscriptionRequest taken;
  ASSERT_TRUE(Queue().Pop(taken));
  request.symbol = "OPT2";
  ASSERT_TRUE(Queue().Defer(request, [] { return true; }));
  EXPECT_EQ(CDDEServer::OverLimitThread(server_.get()), 0u);
  EXPECT_TRUE(Queue().Deferred().empty());
  ASSERT_EQ(Queue().Queued().size(), 1u);
  EXPECT_EQ(Text(Queue().Queued().front().symbol), "OPT2");
}

// ---- advise links ----------------------------------------------------------------

TEST_F(DdeServerTest, LinksCountIntoOneEntryAndQueueOneSubscription) {
  HSZ topic = reinterpret_cast<HSZ>(uintptr_t(41));
  const SubscriptionKey abc(enStockData, "ABC");
  EXPECT_TRUE(server_->AdviseStartStock("ABC", topic));
  EXPECT_TRUE(server_->AdviseStartStock("ABC", topic));  // a second stock item
  SymbolGroup<StockEntry>& stocks = store_.stock;
  {
    StoreGuard lock(stocks.lock);
    ASSERT_EQ(stocks.entries.size(), 1u);
    EXPECT_EQ(stocks.byTopic.at(41), stocks.entries[0]);
  }
  EXPECT_EQ(Queue().Count(abc), 2);
  std::vector<SubscriptionRequest> queued = Queue().Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].kind, enStockData);
  EXPECT_EQ(queued[0].subscribe, 1);

  // The last link gone before the worker ran: the request never reaches
  // the server, and the entry waits for the refresh pass. The one before it
  // leaves the request to the link that remains.
  EXPECT_TRUE(server_->AdviseStopStock("ABC"));
  EXPECT_EQ(Queue().Queued().size(), 1u);
  EXPECT_TRUE(server_->AdviseStopStock("ABC"));
  EXPECT_EQ(Queue().Count(abc), 0);
  EXPECT_TRUE(Queue().Queued().empty());
  {
    StoreGuard lock(stocks.lock);
    EXPECT_EQ(stocks.entries.size(), 1u);
  }
  // A stop without a link leaves nothing behind that a later link would
  // have to make up for.
  EXPECT_TRUE(server_->AdviseStopStock("ABC"));
  EXPECT_EQ(Queue().Count(abc), 0);

  // Subscribed and its last link gone: the unsubscription is queued; a
  // link made before it ran takes it back, as the server still holds the
  // stock, and the entry's latest values go to the new link.
  server_->AdviseStartStock("ABC", topic);
  SubscriptionRequest taken;
  ASSERT_TRUE(Queue().Pop(taken));
  Queue().Accepted(abc);
  {
    StoreGuard lock(stocks.lock);
    stocks.entries[0]->snapshot = 1;
  }
  server_->AdviseStopStock("ABC");
  queued = Queue().Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].subscribe, 0);
  {
    StoreGuard lock(stocks.lock);
    stocks.entries[0]->changed = 0;
  }
  server_->AdviseStartStock("ABC", topic);
  EXPECT_TRUE(Queue().Queued().empty());
  EXPECT_EQ(Queue().Count(abc), 1);
  StoreGuard lock(stocks.lock);
  EXPECT_EQ(stocks.entries[0]->changed, 1);
}

// Every kind counts its links on one key: the first link queues the
// subscription, only the last one's stop takes it back, and an entry still
// without values asks for them.
TEST_F(DdeServerTest, EveryKindQueuesOnTheFirstLinkAndTakesBackOnTheLast) {
  HSZ topic = reinterpret_cast<HSZ>(uintptr_t(44));
  HSZ item = reinterpret_cast<HSZ>(uintptr_t(78));
  struct Case {
    const char* name;
    DataTypeEnum kind;
    std::function<BOOL()> start;
    std::function<BOOL()> stop;
  };
  CDDEServer& s = *server_;
  const Case cases[] = {
      {"stock", enStockData, [&] { return s.AdviseStartStock("ABC", topic); },
       [&] { return s.AdviseStopStock("ABC"); }},
      {"futures", enFutureData, [&] { return s.AdviseStartFuture("ES/Z6", topic); },
       [&] { return s.AdviseStopFuture("ES/Z6"); }},
      {"HV", enStockData, [&] { return s.AdviseStartHv("ABC", topic, item, 30); },
       [&] { return s.AdviseStopHv("ABC"); }},
      {"ATM", enIVATMData, [&] { return s.AdviseStartAtm("ABC", item, 46023); },
       [&] { return s.AdviseStopAtm("ABC"); }},
      {"IV index", enIVIndexData, [&] { return s.AdviseStartIVIndex("ABC", item, 0, 30); },
       [&] { return s.AdviseStopIVIndex("ABC"); }},
      {"future IV index", enFutIVIndexData,
       [&] { return s.AdviseStartFutIVIndex("ES", item, 1, 30); },
       [&] { return s.AdviseStopFutIVIndex("ES"); }},
      {"IV surface", enIVSurfaceData,
       [&] { return s.AdviseStartIVSurface("ABC", item, 0, 30, 2, "O2_IV"); },
       [&] { return s.AdviseStopIVSurface("ABC"); }},
      {"future IV surface", enFutIVSurfaceData,
       [&] { return s.AdviseStartFutIVSurface("ES", item, 1, 30, 2, "O2_DELTA"); },
       [&] { return s.AdviseStopFutIVSurface("ES"); }},
      {"option", enOptionData, [&] { return s.AdviseStartOption("ABC AB", topic); },
       [&] { return s.AdviseStopOption("ABC AB"); }},
      {"non-standard option", enNstdOptionData,
       [&] { return s.AdviseStartNstdOption("ABC1 AB", topic); },
       [&] { return s.AdviseStopNstdOption("ABC1 AB"); }},
      {"future option", enFutureOptionData,
       [&] { return s.AdviseStartFutOption("ESZ6 C1200", topic); },
       [&] { return s.AdviseStopFutOption("ESZ6 C1200"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Clear();
    EXPECT_TRUE(c.start());
    EXPECT_TRUE(c.start());
    EXPECT_TRUE(c.stop());
    std::vector<SubscriptionRequest> queued = Queue().Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, c.kind);
    EXPECT_EQ(queued[0].subscribe, 1);
    EXPECT_TRUE(c.stop());
    EXPECT_TRUE(Queue().Queued().empty());
    EXPECT_TRUE(c.stop());  // one stop too many leaves nothing to make up for
    EXPECT_TRUE(c.start());
    EXPECT_EQ(Queue().Queued().size(), 1u);
    EXPECT_TRUE(c.stop());
    EXPECT_TRUE(Queue().Queued().empty());
  }
}

TEST_F(DdeServerTest, OptionLinksCountOnTheOptionUntilTheUnderlyingIsKnown) {
  HSZ topic = reinterpret_cast<HSZ>(uintptr_t(43));
  const SubscriptionKey option(enOptionData, "ABC AB"), chain(enOptionData, "ABC");
  // Unknown: an empty entry under the topic, counted on the option, one
  // chain request however many links.
  EXPECT_TRUE(server_->AdviseStartOption("ABC AB", topic));
  EXPECT_TRUE(server_->AdviseStartOption("ABC AB", topic));
  OptionEntry* entry = nullptr;
  {
    StoreGuard lock(store_.option.lock);
    ASSERT_EQ(store_.option.entries.size(), 1u);
    entry = store_.option.entries[0];
  }
  EXPECT_EQ(entry->individual, 1);
  EXPECT_EQ(Queue().Count(option), 2);
  std::vector<SubscriptionRequest> queued = Queue().Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].symbolType, enEquity);

  // Both links close: the request is taken back, nothing stays counted.
  EXPECT_TRUE(server_->AdviseStopOption("ABC AB"));
  EXPECT_TRUE(server_->AdviseStopOption("ABC AB"));
  EXPECT_TRUE(Queue().Queued().empty());
  EXPECT_EQ(Queue().Count(option), 0);

  // Underlying known and chain-subscribed: counted on the chain, nothing
  // queued; the last stop there unsubscribes the chain.
  {
    StoreGuard lock(store_.option.lock);
    store_.option.underlyingOf.emplace("ABC AB", "ABC");
  }
  entry->group = 1;
  entry->snapshot = 1;
  Queue().Accepted(chain);
  EXPECT_TRUE(Queue().Queued().size() == 1 && Queue().Queued()[0].subscribe == 0);
  EXPECT_TRUE(server_->AdviseStartOption("ABC AB", topic));
  EXPECT_EQ(Queue().Count(chain), 1);
  EXPECT_EQ(Text(entry->stockSymbol), "ABC");
  EXPECT_TRUE(Queue().Queued().empty());
  EXPECT_TRUE(server_->AdviseStopOption("ABC AB"));
  queued = Queue().Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].subscribe, 0);
  EXPECT_EQ(Text(queued[0].symbol), "ABC");
}

TEST_F(DdeServerTest, ParametrisedLinksKeepTheirItemInTheEntry) {
  HSZ item = reinterpret_cast<HSZ>(uintptr_t(77));
  // An IV index type that is neither call nor put is refused and counts
  // for nothing: no stop would ever take it back.
  IVIndexGroup& indexes = store_.ivIndex;
  EXPECT_FALSE(server_->AdviseStartIVIndex("ABC", item, 2, 30));
  {
    StoreGuard lock(indexes.lock);
    EXPECT_TRUE(indexes.entries.empty());
  }
  EXPECT_TRUE(server_->AdviseStartIVIndex("ABC", item, 1, 30));
  {
    StoreGuard lock(indexes.lock);
    ASSERT_EQ(indexes.entries.size(), 1u);
    EXPECT_TRUE(indexes.entries[0]->putItem.Has(77));
  }
  EXPECT_EQ(Queue().Count(SubscriptionKey(enIVIndexData, "ABC")), 1);
  EXPECT_EQ(Queue().Queued().size(), 1u);

  EXPECT_TRUE(server_->AdviseStartIVSurface("ABC", item, 0, 30, 2, "O2_DELTA"));
  EXPECT_FALSE(server_->AdviseStartIVSurface("ABC", item, 0, 30, 2, "O2_NOTHING"));
  {
    IVSurfaceGroup& surfaces = store_.ivSurface;
    StoreGuard lock(surfaces.lock);
    ASSERT_EQ(surfaces.entries.size(), 1u);
    EXPECT_TRUE(surfaces.entries[0]->deltaItem.Has(77));
  }
  EXPECT_EQ(Queue().Count(SubscriptionKey(enIVSurfaceData, "ABC")), 1);

  // Two expiries of one symbol: one request, both entries listed by symbol.
  EXPECT_TRUE(server_->AdviseStartAtm("ABC", item, 46023));
  EXPECT_TRUE(server_->AdviseStartAtm("ABC", item, 46054));
  {
    StoreGuard lock(store_.atm.lock);
    EXPECT_EQ(store_.atm.bySymbolAll.count("ABC"), 2u);
  }
  EXPECT_EQ(Queue().Queued().size(), 3u);
}

// ---- refresh pass -----------------------------------------------------------------

TEST_F(DdeServerTest, TheRefreshPassDropsUnlinkedInstrumentsAndRetriesRefusedOnes) {
  HSZ named = reinterpret_cast<HSZ>(uintptr_t(51));
  HSZ unnamed = reinterpret_cast<HSZ>(uintptr_t(52));
  HSZ linked = reinterpret_cast<HSZ>(uintptr_t(53));
  server_->AdviseStartStock("GONE", named);
  server_->AdviseStartStock("NEVER", unnamed);
  server_->AdviseStartStock("LIVE", linked);
  server_->RememberTopicHandle("GONE", 51);
  // Another conversation's handle on the same entry: left behind, it would
  // name freed memory.
  {
    StoreGuard lock(store_.stock.lock);
    store_.stock.byTopic.emplace(54, store_.stock.bySymbol.at("GONE"));
  }
  // The worker takes every request: the server holds GONE and refuses LIVE.
  SubscriptionRequest taken;
  while (Queue().Pop(taken)) {
    const SubscriptionKey key(taken.kind, taken.symbol);
    if (Text(taken.symbol) == "LIVE") {
      Queue().Refused(key, taken);
    } else {
      Queue().Accepted(key);
    }
  }
  server_->AdviseStopStock("GONE");
  server_->AdviseStopStock("NEVER");

  // Options of an underlying without links go, whatever their topics, and
  // so do ATM entries the poll made for a stock nobody links ATM values of.
  auto* option = new OptionEntry("UND A", "UND", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  {
    OptionGroup<OptionEntry>& g = store_.option;
    StoreGuard lock(g.lock);
    g.entries.push_back(option);
    g.bySymbol.emplace(option->symbol, option);
    g.byTopic.emplace(60, option);
    g.byTopic.emplace(61, option);
    g.underlyingOf.emplace(option->symbol, "UND");
  }
  {
    AtmGroup& g = store_.atm;
    auto* atm = new AtmEntry("POLLED", 46023, 0.2f);
    StoreGuard lock(g.lock);
    g.entries.push_back(atm);
    g.byKey.emplace(AtmKey(atm->symbol, atm->expiry), atm);
    g.bySymbolAll.emplace(atm->symbol, atm);
  }

  server_->RefreshAll();
  {
    SymbolGroup<StockEntry>& g = store_.stock;
    StoreGuard lock(g.lock);
    EXPECT_EQ(g.bySymbol.count("GONE"), 0u);
    EXPECT_EQ(g.bySymbol.count("NEVER"), 0u);  // its topic never requested: goes all the same
    EXPECT_EQ(g.byTopic.count(51), 0u);
    EXPECT_EQ(g.byTopic.count(54), 0u);
    EXPECT_EQ(g.byTopic.count(52), 0u);
    EXPECT_EQ(g.bySymbol.count("LIVE"), 1u);
    EXPECT_EQ(g.entries.size(), 1u);
  }
  {
    StoreGuard lock(store_.option.lock);
    EXPECT_TRUE(store_.option.entries.empty());
    EXPECT_TRUE(store_.option.byTopic.empty());
    EXPECT_TRUE(store_.option.underlyingOf.empty());
  }
  {
    StoreGuard lock(store_.atm.lock);
    EXPECT_TRUE(store_.atm.entries.empty());
    EXPECT_TRUE(store_.atm.byKey.empty());
    EXPECT_TRUE(store_.atm.bySymbolAll.empty());
  }

  // GONE's unsubscription was queued by its last stop, NEVER's subscription
  // never left the bridge; the refused LIVE is tried again.
  std::vector<std::string> queued;
  for (const SubscriptionRequest& r : Queue().Queued())
    queued.push_back((r.subscribe ? "+" : "-") + Text(r.symbol));
  EXPECT_EQ(queued, (std::vector<std::string>{"-GONE", "-NEVER", "+LIVE"}));
  // The worker is woken for them.
  EXPECT_EQ(WaitForSingleObject(Queue().WakeUp(), 0), WAIT_OBJECT_0);

  // Another pass queues nothing more.
  server_->RefreshAll();
  EXPECT_EQ(Queue().Queued().size(), 3u);
}

// ---- DDE service ---------------------------------------------------------------

TEST_F(DdeServerTest, TheServiceAnswersRequestsFromTheStoreInTextOnly) {
  SignIn();
  // The entries here are the test's own: no snapshot may overwrite them.
  Queue().Hold(true);
  const std::string symbol = Text(Orve()->GetStocksAll()->GetSymbol());
  // The service lives on a thread with a message loop, as the program's
  // main thread is; the object ends there too.
  std::promise<BOOL> started;
  DWORD loopThread = 0;
  std::atomic<int> passes{0};
  std::thread loop([&] {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    loopThread = GetCurrentThreadId();
    started.set_value(server_->StartDde());
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      // Stands for the program's posting timer.
      if (msg.message == WM_APP && !msg.hwnd) {
        server_->PostAdvises();
        ++passes;
        continue;
      }
      DispatchMessageA(&msg);
    }
    server_.reset();
  });
  ASSERT_TRUE(started.get_future().get());

  {
    ddetest::Client client;
    HCONV system = client.Connect("System", "ZmDDE");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(client.Request(system, "login"), "alice");
    EXPECT_EQ(client.Request(system, "Password"), "secret");
    EXPECT_EQ(client.Request(system, "Login", 2).rfind("<none", 0), 0u);  // text only

    std::string lower = symbol;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    HCONV stock = client.Connect(lower, "ZmDDE");
    ASSERT_NE(stock, nullptr);
    // The first request notes the topic; without an entry there is no value.
    EXPECT_EQ(client.Request(stock, "Price").rfind("<none", 0), 0u);
    const DdeHandleValue topic = server_->FindTopicHandle(symbol);
    ASSERT_NE(topic, 0u);
    auto* entry = new StockEntry(symbol.c_str(), 12.5f, 300);
    entry->snapshot = 1;
    {
      StoreGuard lock(store_.stock.lock);
      store_.stock.entries.push_back(entry);
      store_.stock.bySymbol.emplace(entry->symbol, entry);
      store_.stock.byTopic.emplace(topic, entry);
    }
    EXPECT_EQ(client.Request(stock, "Price"), "12.5000");
    EXPECT_EQ(client.Request(stock, "StckVolume"), "300");
    // Links: a field item makes the entry it will be served from; the
    // credentials may be linked on any topic but "System".
    EXPECT_TRUE(client.Transact(stock, "StckBid", XTYP_ADVSTART));
    EXPECT_TRUE(client.Transact(stock, "Login", XTYP_ADVSTART));
    EXPECT_FALSE(client.Transact(system, "Login", XTYP_ADVSTART));
    EXPECT_FALSE(client.Transact(stock, "NoSuchItem", XTYP_ADVSTART));
    EXPECT_FALSE(client.Transact(stock, "StckBid", XTYP_ADVSTART, 2));
    EXPECT_EQ(Queue().Count(SubscriptionKey(enStockData, symbol.c_str())), 1);

    // A changed entry is posted whole by the next pass, once.
    {
      StoreGuard lock(store_.stock.lock);
      entry->bidPrice = 12.25f;
      store_.stock.changed.Mark(entry);
    }
    PostThreadMessageA(loopThread, WM_APP, 0, 0);
    ASSERT_TRUE(client.PumpUntil([&] { return !client.Values().empty(); }));
    EXPECT_EQ(client.Values(), std::vector<std::string>{"StckBid=12.2500"});
    // The flag is cleared after the post, so the client may see the value
    // before the pass is over.
    ASSERT_TRUE(WaitFor([&] { return passes == 1; }));
    EXPECT_EQ(entry->changed, 0);

    // Not connected: nothing is posted and the flag waits.
    server_->DisconnectServer();
    {
      StoreGuard lock(store_.stock.lock);
      store_.stock.changed.Mark(entry);
    }
    PostThreadMessageA(loopThread, WM_APP, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return passes == 2; }));
    EXPECT_EQ(entry->changed, 1);
    DdeDisconnect(stock);
    DdeDisconnect(system);
  }
  PostThreadMessageA(loopThread, WM_QUIT, 0, 0);
  loop.join();
  EXPECT_EQ(CDDEServer::Instance(), nullptr);
}

// Links through the service itself, no sign-in needed: the item names a
// client links to, and the topic handle an entry is found by.
TEST_F(DdeServerTest, LinksStartOnEveryPostedItemAndATopicKeepsItsEntryAcrossConversations) {
  std::promise<BOOL> started;
  DWORD loopThread = 0;
  std::thread loop([&] {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    loopThread = GetCurrentThreadId();
    started.set_value(server_->StartDde());
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    server_.reset();
  });
  std::future<BOOL> startResult = started.get_future();
  // Ends the loop on every way out of the test, failed assertions included.
  struct LoopEnd {
    std::thread& loop;
    DWORD& thread;
    ~LoopEnd() {
      PostThreadMessageA(thread, WM_QUIT, 0, 0);
      loop.join();
    }
  } loopEnd{loop, loopThread};
  ASSERT_TRUE(startResult.get());
  auto stockCount = [this] { return Queue().Count(SubscriptionKey(enStockData, "IBM")); };

  {
    ddetest::Client client;
    HCONV futOption = client.Connect("ESZ6 C1200", "ZmDDE");
    ASSERT_NE(futOption, nullptr);
    for (const char* item :
         {"FutureSymbol", "FutOptStrike", "FutOptExpDate", "FutOptType", "FutOptOptnVolume",
          "FutOptRho", "FutOptTheta", "FutOptGamma", "FutOptVega", "FutOptDelta",
          "FutOptGrkRho", "FutOptGrkTheta", "FutOptGrkGamma", "FutOptGrkVega", "FutOptGrkDelta",
          "FutOptAsk", "FutOptBid", "FutOptIV", "FutOptnBidTime", "FutOptnAskTime",
          "FutOptnBidExch", "FutOptnAskExch", "FutOptnBidSize", "FutOptnAskSize",
          "FutOptnPreIv", "FutOpenInterest", "FutOptnLastPrice", "FutOptnLastTime",
          "FutOptnLastExch", "FutOptnLastSize"}) {
      SCOPED_TRACE(item);
      EXPECT_TRUE(client.Transact(futOption, item, XTYP_ADVSTART));
    }
    {
      StoreGuard lock(store_.futOption.lock);
      EXPECT_EQ(store_.futOption.entries.size(), 1u);
    }

    HCONV stock = client.Connect("IBM", "ZmDDE");
    ASSERT_NE(stock, nullptr);
    EXPECT_TRUE(client.Transact(stock, "Price", XTYP_ADVSTART));
    EXPECT_EQ(stockCount(), 1);
  }
  // Every handle of that client is gone with it, and its links stopped on
  // the service's thread.
  ASSERT_TRUE(WaitFor([&] { return stockCount() == 0; }));

  {
    ddetest::Client client;
    HCONV stock = client.Connect("IBM", "ZmDDE");
    ASSERT_NE(stock, nullptr);
    EXPECT_TRUE(client.Transact(stock, "Price", XTYP_ADVSTART));
    EXPECT_EQ(stockCount(), 1);
    StoreGuard lock(store_.stock.lock);
    EXPECT_EQ(store_.stock.entries.size(), 1u);
    EXPECT_EQ(store_.stock.byTopic.size(), 1u);
    DdeDisconnect(stock);
  }
}

// ---- links end to end -----------------------------------------------------------

// orvsim's control object, through an ORB of this program's own.
OrvSim::Control_ptr SimControl() { return g_env->Control(); }

std::string Price(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// One instrument of every kind a link can name: the topic and item a
// spreadsheet would link, and the value the server holds for it now, as the
// link shows it.
struct LinkKind {
  std::string name;
  DataTypeEnum kind;
  std::string topic;
  std::string item;
  std::function<std::string()> value;
};

// The bridge's service on a thread of its own with a message loop, as the
// program's main thread is. The test is the bridge's clock: it runs the
// posting and refresh passes there when it wants them.
class BridgeThread {
 public:
  explicit BridgeThread(std::unique_ptr<CDDEServer>& server) : server_(server) {
    std::promise<BOOL> started;
    std::future<BOOL> result = started.get_future();
    thread_ = std::thread([this, &started] {
      MSG msg;
      PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
      id_ = GetCurrentThreadId();
      started.set_value(server_->StartDde());
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kRun && !msg.hwnd) {
          auto* call = reinterpret_cast<Call*>(msg.lParam);
          call->f();
          call->done = true;
          continue;
        }
        DispatchMessageA(&msg);
      }
      server_.reset();  // the service ends on the thread that started it
    });
    started_ = result.get();
  }
  ~BridgeThread() {
    PostThreadMessageA(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  bool Started() const { return started_; }

  // Runs `f` there; the client's messages are dispatched meanwhile, since
  // the posts of a pass wait for the client to take their data.
  bool Run(ddetest::Client& client, std::function<void()> f) {
    auto call = std::make_shared<Call>();
    call->f = std::move(f);
    calls_.push_back(call);  // kept: a call still on its way must not dangle
    PostThreadMessageA(id_, kRun, 0, reinterpret_cast<LPARAM>(call.get()));
    return client.PumpUntil([&] { return call->done.load(); });
  }

 private:
  static constexpr UINT kRun = WM_APP + 7;
  struct Call {
    std::function<void()> f;
    std::atomic<bool> done{false};
  };
  std::unique_ptr<CDDEServer>& server_;
  std::thread thread_;
  DWORD id_ = 0;
  bool started_ = false;
  std::vector<std::shared_ptr<Call>> calls_;
};

// The calls orvsim received from a point on, per symbol and data type: the
// subscriptions it accepted less the unsubscriptions. A key above zero is
// still held; one below zero was let go under a type it never had, which
// is how a type that stays subscribed elsewhere hides.
class SubscriptionJournal {
 public:
  SubscriptionJournal() {
    Read();
    net_.clear();
  }
  // The keys whose subscriptions and unsubscriptions differ, as
  // "symbol/type=difference".
  std::string Unbalanced() {
    Read();
    std::string out;
    for (const auto& [key, net] : net_)
      if (net != 0) out += (out.empty() ? "" : " ") + key + "=" + std::to_string(net);
    return out;
  }

 private:
  void Read() {
    OrvSim::Journal_var journal = SimControl()->ReadJournal(next_);
    static const std::regex args("symbol=(.*) symbol_type=(-?\\d+) data_type=(-?\\d+)");
    for (CORBA::ULong i = 0; i < journal->length(); ++i) {
      const OrvSim::JournalEntry& e = journal[i];
      next_ = e.seq + 1;
      const std::string op = e.operation.in();
      // A group subscription counts for every symbol of its list.
      static const std::regex group("symbols=\\d+ symbol_type=(-?\\d+) data_type=(-?\\d+) names=(.*)");
      std::smatch g;
      const std::string groupText = e.args.in();
      if (op == "SubscribeGroup" && std::string(e.result.in()) == "0" &&
          std::regex_match(groupText, g, group)) {
        std::stringstream names(g[3].str());
        for (std::string name; std::getline(names, name, ',');) net_[name + "/" + g[2].str()] += 1;
        continue;
      }
      const bool subscribe = op == "Subscribe";
      if (!subscribe && op != "UnSubscribe") continue;
      if (subscribe && std::string(e.result.in()) != "0") continue;
      std::smatch m;
      const std::string text = e.args.in();
      if (!std::regex_match(text, m, args)) continue;
      net_[m[1].str() + "/" + m[3].str()] += subscribe ? 1 : -1;
    }
  }
  // Where the last journal left off: earlier entries are not read twice.
  static inline CORBA::ULong next_ = 0;
  std::map<std::string, int> net_;
};

// The service's calls on some symbols from a point on, as "op:symbols" in
// the order received ("SubscribeGroup:A,B" for a group, "Subscribe:A"),
// each call once whatever the data types it was made for.
class CallsOn {
 public:
  explicit CallsOn(std::set<std::string> symbols) : symbols_(std::move(symbols)) {
    for (OrvSim::Journal_var j = SimControl()->ReadJournal(from_); j->length() > 0;
         j = SimControl()->ReadJournal(from_))
      from_ = j[j->length() - 1].seq + 1;
  }
  std::vector<std::string> Read() {
    std::vector<std::string> out;
    OrvSim::Journal_var journal = SimControl()->ReadJournal(from_);
    static const std::regex one("symbol=(.*) symbol_type=.*");
    static const std::regex group("symbols=\\d+ .* names=(.*)");
    for (CORBA::ULong i = 0; i < journal->length(); ++i) {
      from_ = journal[i].seq + 1;
      const std::string op = journal[i].operation.in();
      const std::string args = journal[i].args.in();
      std::smatch m;
      std::string names;
      if (op == "SubscribeGroup" && std::regex_match(args, m, group)) {
        std::stringstream list(m[1].str());
        for (std::string name; std::getline(list, name, ',');)
          if (symbols_.count(name)) names += (names.empty() ? "" : ",") + name;
      } else if (op == "Subscribe" && std::regex_match(args, m, one) && symbols_.count(m[1].str())) {
        names = m[1].str();
      }
      const std::string call = op + ":" + names;
      if (!names.empty() && (out.empty() || out.back() != call)) out.push_back(call);
    }
    return out;
  }

 private:
  std::set<std::string> symbols_;
  CORBA::ULong from_ = 0;
};

// Options linked after their chain was traded for single options queue a
// subscription each; the worker carries those queued together in one group
// call. A group the service refuses is asked for option by option, so that
// what it can carry is carried and the one it refuses waits for a retry.
TEST_F(DdeServerTest, SingleOptionsQueuedTogetherGoInOneGroupCallOrOneByOneWhenRefused) {
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  IOptionsEntPtr chain = Orve()->GetOptionsByStock(stock.c_str());
  std::vector<std::string> options;
  do {
    options.push_back(Text(chain->GetSymbol()));
  } while (options.size() < 8 && chain->Next() == VARIANT_TRUE);
  ASSERT_EQ(options.size(), 8u);
  struct Injection {
    ~Injection() { SimControl()->ClearInjections(); }
  } injection;
  SubscriptionRequest other;
  other.symbol = stock.c_str();
  other.kind = enStockData;
  auto queueSingles = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      SubscriptionRequest one;
      one.symbol = options[i].c_str();
      one.kind = enOptionData;
      one.symbolType = enOption;
      Queue().Adopt(SubscriptionKey::Of(one), one, 1);
      // A request of another kind in between stays where it is.
      if (i == from + 1) Queue().Enqueue(other);
    }
  };

  CallsOn calls({options.begin(), options.end()});
  queueSingles(0, 4);
  SubscriptionRequest request;
  ASSERT_TRUE(Queue().Pop(request));
  server_->ProcessRequest(request);
  EXPECT_EQ(calls.Read(), (std::vector<std::string>{"SubscribeGroup:" + options[0] + "," + options[1] +
                                                    "," + options[2] + "," + options[3]}));
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(Subscribed(options[i], enOption, enOptionData)) << options[i];
  std::vector<SubscriptionRequest> left = Queue().Queued();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(Text(left[0].symbol), stock);
  ASSERT_TRUE(Queue().Pop(request));

  queueSingles(4, 8);
  SimControl()->InjectStatus("SubscribeGroup", -1, 13 /* the subscription limit */, 0);
  SimControl()->InjectStatus("Subscribe", -1, 13, 1);
  ASSERT_TRUE(Queue().Pop(request));
  server_->ProcessRequest(request);
  SimControl()->ClearInjections();
  const std::vector<std::string> expected = {
      "SubscribeGroup:" + options[4] + "," + options[5] + "," + options[6] + "," + options[7],
      "Subscribe:" + options[4], "Subscribe:" + options[5], "Subscribe:" + options[6],
      "Subscribe:" + options[7]};
  EXPECT_EQ(calls.Read(), expected);
  EXPECT_FALSE(Subscribed(options[4], enOption, enOptionData));
  for (size_t i = 5; i < 8; ++i) EXPECT_TRUE(Subscribed(options[i], enOption, enOptionData)) << options[i];
  EXPECT_TRUE(Queue().Retrying(SubscriptionKey(enOptionData, options[4].c_str(), true)));
  EXPECT_FALSE(Queue().Retrying(SubscriptionKey(enOptionData, options[5].c_str(), true)));
}

// Options carried on their own (the chains traded over the limit) have no
// chain read to tell one the server dropped. After a refresh pass the
// worker asks the server for those the last pass's events of their
// underlying left out, and for one option of an underlying no event spoke
// for; those the events listed cost no call. One the server does not know
// is withdrawn and said once, its key tried again as refused keys are,
// whether its cell showed a value (kept from before the market moved) or
// waited for one (opened after, taken in one group call with live ones,
// which the service does not refuse for it).
TEST_F(DdeServerTest, AnOptionCarriedAloneThatTheServerDroppedIsWithdrawnAfterARefreshPass) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  IOptionsEntPtr chain = Orve()->GetOptionsByStock(stock.c_str());
  const std::string listedA = Text(chain->GetSymbol());
  ASSERT_EQ(chain->Next(), VARIANT_TRUE);
  const std::string listedB = Text(chain->GetSymbol());
  struct Single {
    std::string symbol;
    std::string underlying;
    bool shown;  // its cell shows a value
  };
  const std::string quiet = "NOQT";  // an underlying no event speaks for
  const std::vector<Single> singles = {
      {listedA, stock, true},
      {stock + "26L996", stock, true},   // gone, kept from before the move
      {listedB, stock, false},
      {stock + "26L997", stock, false},  // gone, opened after the move
      {quiet + "26L5", quiet, true},     // gone, its underlying quiet
      {quiet + "26L6", quiet, true},     // gone too: asked at the next pass
  };
  std::set<std::string> symbols;
  std::map<std::string, DdeHandleValue> topics;  // the handle a request names each by
  for (const Single& one : singles) {
    symbols.insert(one.symbol);
    const DdeHandleValue topic = 200 + topics.size();
    topics[one.symbol] = topic;
    auto* entry = new OptionEntry(one.symbol.c_str(), one.underlying.c_str(), 0, 996, 46374, 0.2f,
                                  1.5f, 1.7f, 0, 0, 0, 0, 0, 10);
    entry->snapshot = one.shown;
    entry->single = 1;
    entry->individual = 1;
    entry->links = 1;
    StoreGuard lock(store_.option.lock);
    store_.option.entries.push_back(entry);
    store_.option.bySymbol.emplace(entry->symbol, entry);
    store_.option.underlyingOf.emplace(entry->symbol, one.underlying.c_str());
    store_.option.byTopic.emplace(topic, entry);
  }
  auto entryOf = [&](const std::string& symbol) {
    StoreGuard lock(store_.option.lock);
    return store_.option.bySymbol.at(symbol.c_str());
  };
  const CRequestRenderer renderer(store_, server_->Months());
  auto bid = [&](const std::string& option) {
    return renderer.Render(topics.at(option), option, "Bid", DdeCredentials{}).value_or("<nothing>");
  };
  auto keyOf = [](const std::string& symbol) { return SubscriptionKey(enOptionData, symbol.c_str(), true); };

  // Their links count on their chains too, which the server no longer
  // carries.
  for (const std::string& underlying : {stock, quiet}) {
    SubscriptionRequest chainRequest;
    chainRequest.symbol = underlying.c_str();
    chainRequest.kind = enOptionData;
    chainRequest.symbolType = enEquity;
    Queue().Adopt(SubscriptionKey::Of(chainRequest), chainRequest, 3, false);
  }
  CallsOn calls(symbols);
  for (const Single& one : singles) {
    SubscriptionRequest request;
    request.symbol = one.symbol.c_str();
    request.kind = enOptionData;
    request.symbolType = enOption;
    Queue().Adopt(keyOf(one.symbol), request, 1);
  }
  SubscriptionRequest request;
  ASSERT_TRUE(Queue().Pop(request));
  server_->ProcessRequest(request);
  ASSERT_EQ(calls.Read().size(), 1u) << "not one group call";
  for (const Single& one : singles) ASSERT_FALSE(Queue().Retrying(keyOf(one.symbol))) << one.symbol;
  ASSERT_EQ(bid(stock + "26L996"), "1.5000");
  // The server sends what it holds of the options taken; that is let in
  // first, so that only the event below speaks for this pass.
  ASSERT_TRUE(WaitFor([&] { return entryOf(listedA)->eventListed != 0; }))
      << "no event of the options taken";

  auto pass = [&] {
    server_->RefreshAll();
    testing::internal::CaptureStderr();
    server_->CheckListedSingles();
    return testing::internal::GetCapturedStderr();
  };
  server_->RefreshAll();
  // Sent as the server sends the options it carries of the underlying.
  server_->OnOptionsChange(Orve()->GetOptionsByStock(stock.c_str()));
  const std::string said = pass();
  for (const std::string& gone : {stock + "26L996", stock + "26L997", quiet + "26L5"}) {
    EXPECT_EQ(entryOf(gone)->gone, 1) << gone << " still shown as live";
    EXPECT_EQ(bid(gone), "<nothing>") << gone;
    EXPECT_TRUE(Queue().Retrying(keyOf(gone))) << gone;
    const std::string line = "Subscribe: No option " + gone + " at the service: not found";
    EXPECT_NE(said.find(line), std::string::npos) << gone << " not said:\n" << said;
  }
  for (const std::string& listed : {listedA, listedB}) {
    EXPECT_EQ(entryOf(listed)->gone, 0) << listed;
    EXPECT_EQ(entryOf(listed)->askedPass, 0u) << listed << " was asked for, which its event spoke for";
    EXPECT_FALSE(Queue().Retrying(keyOf(listed))) << listed;
  }
  EXPECT_NE(bid(listedA), "<nothing>");
  // One option of the quiet underlying a pass.
  EXPECT_EQ(entryOf(quiet + "26L6")->gone, 0);

  const std::string saidNext = pass();
  EXPECT_EQ(entryOf(quiet + "26L6")->gone, 1) << "the quiet underlying's other option was never asked for";
  EXPECT_EQ(saidNext.find("No option " + stock), std::string::npos) << "said again:\n" << saidNext;
  EXPECT_EQ(entryOf(listedA)->gone, 0);
  for (const Single& one : singles) Queue().Close(keyOf(one.symbol));
  server_.reset();
}

// An option carried on its own that the service refuses as unknown shows
// nothing more, and is said once: the read of its chain that a link opened
// after the move brings finds it unlisted too, and says nothing again.
TEST_F(DdeServerTest, AnOptionTheServiceRefusesAloneIsWithdrawnAndSaidOnce) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  const std::string stock = StockWithOptions();
  ASSERT_FALSE(stock.empty());
  const std::string gone = stock + "26L995";
  const DdeHandleValue topic = 98;
  {
    auto* entry = new OptionEntry(gone.c_str(), stock.c_str(), 0, 995, 46374, 0.2f, 1.5f, 1.7f, 0, 0,
                                  0, 0, 0, 10);
    entry->snapshot = 1;
    entry->single = 1;
    entry->individual = 1;
    entry->links = 1;
    StoreGuard lock(store_.option.lock);
    store_.option.entries.push_back(entry);
    store_.option.bySymbol.emplace(entry->symbol, entry);
    store_.option.underlyingOf.emplace(entry->symbol, stock.c_str());
    store_.option.byTopic.emplace(topic, entry);
  }
  const CRequestRenderer renderer(store_, server_->Months());
  ASSERT_EQ(renderer.Render(topic, gone, "Bid", DdeCredentials{}).value_or("<nothing>"), "1.5000");
  SubscriptionRequest chain;
  chain.symbol = stock.c_str();
  chain.kind = enOptionData;
  chain.symbolType = enEquity;
  Queue().Adopt(SubscriptionKey::Of(chain), chain, 1, false);
  SubscriptionRequest single;
  single.symbol = gone.c_str();
  single.kind = enOptionData;
  single.symbolType = enOption;
  Queue().Adopt(SubscriptionKey::Of(single), single, 1);

  testing::internal::CaptureStderr();
  SubscriptionRequest request;
  ASSERT_TRUE(Queue().Pop(request));
  server_->ProcessRequest(request);
  server_->ProcessRequest(chain);
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string line = "No option " + gone + " at the service: not found";
  const size_t first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "said twice:\n" << said;
  EXPECT_EQ(renderer.Render(topic, gone, "Bid", DdeCredentials{}).value_or("<nothing>"), "<nothing>");
  EXPECT_TRUE(Queue().Retrying(SubscriptionKey::Of(single)));
  Queue().Close(SubscriptionKey::Of(single));
  server_.reset();
}

// A stock, likewise: the server answers a held stock from its cache, and
// drops it once its service no longer lists it (a rebuild after the
// service stopped trading it), telling its clients nothing.
TEST_F(DdeServerTest, AStockTheServerNoLongerKnowsIsWithdrawnAfterARefreshPass) {
  TrayWindow window;
  ASSERT_TRUE(window.Created());
  server_.reset();
  server_ = std::make_unique<CDDEServer>(&window.tray, store_);
  SignIn();
  const std::string listed = Text(Orve()->GetStocksAll()->GetSymbol());
  const std::string gone = "NOSTK";
  auto entryOf = [&](const std::string& symbol) {
    StoreGuard lock(store_.stock.lock);
    return store_.stock.bySymbol.at(symbol.c_str());
  };
  const CRequestRenderer renderer(store_, server_->Months());
  auto price = [&](const std::string& stock, uintptr_t handle) {
    return renderer.Render(handle, stock, "StckPrice", DdeCredentials{}).value_or("<nothing>");
  };
  ASSERT_TRUE(server_->AdviseStartStock(gone, reinterpret_cast<HSZ>(uintptr_t(96))));
  {
    // Subscribed while the service listed it.
    SubscriptionRequest request;
    ASSERT_TRUE(Queue().Pop(request));
    Queue().Accepted(SubscriptionKey::Of(request));
    StoreGuard lock(store_.stock.lock);
    StockEntry* entry = store_.stock.bySymbol.at(gone.c_str());
    entry->lastPrice = 42.5f;
    entry->snapshot = 1;
  }
  ASSERT_NE(price(gone, 96), "<nothing>");
  ASSERT_TRUE(server_->AdviseStartStock(listed, reinterpret_cast<HSZ>(uintptr_t(97))));
  SubscriptionRequest request;
  ASSERT_TRUE(Queue().Pop(request));
  server_->ProcessRequest(request);
  ASSERT_EQ(entryOf(listed)->snapshot, 1);

  server_->RefreshAll();
  server_->CheckListedStocks();
  EXPECT_EQ(entryOf(gone)->gone, 1) << "still shown as live";
  EXPECT_EQ(price(gone, 96), "<nothing>");
  EXPECT_EQ(window.Balloon(), "Subscribe: No stock " + gone + " at the service: not found");
  EXPECT_TRUE(Queue().Retrying(SubscriptionKey(enStockData, gone.c_str())));
  EXPECT_EQ(entryOf(listed)->gone, 0);
  EXPECT_NE(price(listed, 97), "<nothing>");
  server_->AdviseStopStock(gone);
  server_->AdviseStopStock(listed);
  server_.reset();
}

class LinkLifeCycle : public DdeServerTest {
 protected:
  // Queues a request of a kind the worker drops behind all the others and
  // waits until the worker has taken it: what was queued before is done.
  bool Settle() {
    SubscriptionQueue& queue = server_->Subscriptions();
    SubscriptionRequest marker;
    marker.symbol = "#";
    marker.kind = enStockData_Direct;
    queue.Enqueue(marker);
    return WaitFor([&] { return queue.Queued().empty(); }, 60000);
  }
  // An advise link on a conversation of its own, as a spreadsheet's cell
  // opens it.
  static void OpenLink(ddetest::Client& client, const std::string& topic, const std::string& item, HCONV* link) {
    *link = client.Connect(topic, "ZmDDE");
    ASSERT_NE(*link, nullptr);
    ASSERT_TRUE(client.Transact(*link, item, XTYP_ADVSTART));
  }
  static void CloseLink(ddetest::Client& client, HCONV link, const std::string& item) {
    EXPECT_TRUE(client.Transact(link, item, XTYP_ADVSTOP));
    DdeDisconnect(link);
  }
  // The refresh pass on the bridge's thread, between two settled queues.
  void RefreshSettled(BridgeThread& bridge, ddetest::Client& client) {
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(bridge.Run(client, [&] { server_->RefreshAll(); }));
    ASSERT_TRUE(Settle());
  }
  // The chain of the first instrument of the walk that has one: not every
  // instrument has options.
  template <class Chain, class Walk, class ChainOf>
  static Chain FirstChain(Walk walk, ChainOf chainOf) {
    Chain chain;
    do {
      try {
        chain = chainOf(walk->GetSymbol());
      } catch (const _com_error&) {
      }
    } while (!chain && walk->Next() == VARIANT_TRUE);
    if (!chain) _com_issue_error(E_FAIL);
    return chain;
  }

  // The first instrument with data of every kind.
  std::vector<LinkKind> Kinds() {
    std::vector<LinkKind> kinds;
    IZmOrvEntPtr orve = Orve();
    const std::string stock = StockWithOptions();
    const _bstr_t s(stock.c_str());
    kinds.push_back({"stock", enStockData, stock, "Price",
                     [orve, s] { return Price(orve->GetStockBySymbol(s)->GetLastPrice()); }});
    {
      IHVEntPtr hv = orve->GetHV(s);
      const SHORT period = static_cast<SHORT>(hv->GetPeriod());
      kinds.push_back({"HV", enStockData, stock, "HV_T" + std::to_string(period), [orve, s, period] {
                         IHVEntPtr walk = orve->GetHV(s);
                         do {
                           if (walk->GetPeriod() == period) return Price(walk->GetHV());
                         } while (walk->Next() == VARIANT_TRUE);
                         return std::string("?");
                       }});
    }
    {
      const _bstr_t option = orve->GetOptionsByStock(s)->GetSymbol();
      kinds.push_back({"option", enOptionData, Text(option), "Bid", [orve, option] {
                         return Price(orve->GetOptionBySymbol(option)->GetBidPrice());
                       }});
    }
    {
      INstdOptionsEntPtr chain = FirstChain<INstdOptionsEntPtr>(
          orve->GetStocksAll(), [orve](const _bstr_t& stock) { return orve->GetNstdOptionsByStock(stock); });
      const _bstr_t option = chain->GetSymbol();
      const _bstr_t underlying = chain->GetStockSymbol();
      kinds.push_back({"non-standard option", enNstdOptionData, Text(option), "RootId",
                       [orve, option, underlying] {
                         INstdOptionsEntPtr walk = orve->GetNstdOptionsByStock(underlying);
                         do {
                           if (walk->GetSymbol() == option) return std::to_string(walk->GetRootID());
                         } while (walk->Next() == VARIANT_TRUE);
                         return std::string("?");
                       }});
    }
    {
      const _bstr_t future = orve->GetFuturesAll()->GetSymbol();
      kinds.push_back({"future", enFutureData, SymbolToTopic(Text(future)), "FutPrice",
                       [orve, future] {
                         return Price(orve->GetFuturesBySymbol(future)->GetLastPrice());
                       }});
      IFutOptionsEntPtr chain = FirstChain<IFutOptionsEntPtr>(
          orve->GetFuturesAll(), [orve](const _bstr_t& future) { return orve->GetFutOptionsByFuturesSymbol(future); });
      const _bstr_t option = chain->GetSymbol();
      kinds.push_back({"future option", enFutureOptionData, SymbolToTopic(Text(option)),
                       "FutOptBid", [orve, option] {
                         return Price(orve->GetFutOptionBySymbol(option)->GetBidPrice());
                       }});
    }
    {
      const SHORT term = orve->GetIVIndexesByStock(s)->GetTerm();
      kinds.push_back({"IV index", enIVIndexData, stock, "IVX_CALL_T" + std::to_string(term),
                       [orve, s, term] {
                         IIVIndexesEntPtr walk = orve->GetIVIndexesByStock(s);
                         do {
                           if (walk->GetTerm() == term) return Price(walk->GetIVIndexCall());
                         } while (walk->Next() == VARIANT_TRUE);
                         return std::string("?");
                       }});
    }
    {
      IIVSurfacesEntPtr walk = orve->GetIVSurfacesByStock(s);
      while (walk->GetOtm() < 0 && walk->Next() == VARIANT_TRUE) {
      }
      const SHORT term = walk->GetTerm();
      const SHORT otm = walk->GetOtm();
      const OptionTypeEnum type = walk->GetType();
      const std::string item = std::string("IVS_") + (type == enCall ? "CALL" : "PUT") + "_T" +
                               std::to_string(term) + "_O" + std::to_string(otm) + "_IV";
      kinds.push_back({"IV surface", enIVSurfaceData, stock, item, [orve, s, term, otm, type] {
                         IIVSurfacesEntPtr point = orve->GetIVSurfacesByStock(s);
                         do {
                           if (point->GetTerm() == term && point->GetOtm() == otm &&
                               point->GetType() == type)
                             return Price(point->GetIV());
                         } while (point->Next() == VARIANT_TRUE);
                         return std::string("?");
                       }});
    }
    {
      IIVATMEntPtr atm = orve->GetATMByStock(s);
      _bstr_t ignored;
      DATE expiry = 0;
      FLOAT iv = 0;
      atm->GetIVATMData(ignored.GetAddress(), &expiry, &iv);
      SYSTEMTIME st = {};
      VariantTimeToSystemTime(expiry, &st);
      static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
      const std::string item = "ATM_Y" + std::to_string(st.wYear % 100) + "_" + kMonths[st.wMonth - 1];
      const WORD year = st.wYear, month = st.wMonth;
      kinds.push_back({"ATM", enIVATMData, stock, item, [orve, s, year, month] {
                         // The last expiry of the month is the one the entry keeps.
                         IIVATMEntPtr walk = orve->GetATMByStock(s);
                         std::string value = "?";
                         do {
                           _bstr_t symbol;
                           DATE date = 0;
                           FLOAT iv = 0;
                           walk->GetIVATMData(symbol.GetAddress(), &date, &iv);
                           SYSTEMTIME t = {};
                           VariantTimeToSystemTime(date, &t);
                           if (t.wYear == year && t.wMonth == month) value = Price(iv * 100.0);
                         } while (walk->Next() == VARIANT_TRUE);
                         return value;
                       }});
    }
    return kinds;
  }
};

// Every kind through every sequence of links, against the server program
// and orvsim: each link open at the end receives the value orvsim publishes
// after it opened, and once the links are gone every key the bridge made
// the server subscribe has been unsubscribed as often.
TEST_F(LinkLifeCycle, EveryOpenLinkGetsEveryValueAndNothingStaysSubscribed) {
  SignIn();
  std::vector<LinkKind> kinds;
  try {
    kinds = Kinds();
  } catch (const _com_error& e) {
    FAIL() << "no instrument of every kind: " << Text(e.Description());
  }
  // o opens a link, c closes the last one opened, h holds the worker and
  // r releases it, w waits until the worker has carried out what is queued,
  // f runs the refresh pass, x makes the service refuse subscriptions for
  // its limit and y lets it accept them again.
  struct Sequence {
    const char* name;
    const char* steps;
  };
  const Sequence sequences[] = {
      {"advise without any request", "o"},
      {"open, close, reopen", "owcwo"},
      {"two links, close one", "oowc"},
      {"open while an unsubscribe is queued", "owhcor"},
      {"open and close before the worker runs", "hocr"},
      {"open and close before the worker runs, then open", "hocrwo"},
      {"refused by the service, then allowed", "xowfwyfw"},
  };

  // The test is the clock: the worker's holding back after a refusal
  // waits for nothing.
  server_->SetWorkerPause([](DWORD) {});
  BridgeThread bridge(server_);
  ASSERT_TRUE(bridge.Started());
  ddetest::Client client;
  SubscriptionQueue& queue = server_->Subscriptions();

  for (const LinkKind& kind : kinds) {
    for (const Sequence& sequence : sequences) try {
      SCOPED_TRACE(kind.name + " " + kind.topic + " " + kind.item + ": " + sequence.name);
      SubscriptionJournal journal;
      std::vector<HCONV> open;
      for (const char* step = sequence.steps; *step; ++step) {
        switch (*step) {
          case 'o': {
            HCONV conversation = nullptr;
            ASSERT_NO_FATAL_FAILURE(OpenLink(client, kind.topic, kind.item, &conversation));
            open.push_back(conversation);
            break;
          }
          case 'c':
            ASSERT_FALSE(open.empty());
            CloseLink(client, open.back(), kind.item);
            open.pop_back();
            break;
          case 'h': queue.Hold(true); break;
          case 'r': queue.Hold(false); break;
          case 'w': ASSERT_TRUE(Settle()); break;
          case 'f': ASSERT_TRUE(bridge.Run(client, [&] { server_->RefreshAll(); })); break;
          case 'x':
            SimControl()->InjectStatus("Subscribe", -1, 13 /* the subscription limit */, 0);
            break;
          case 'y': SimControl()->ClearInjections(); break;
        }
      }
      ASSERT_TRUE(Settle());

      // A tick, and a posting pass after another until every open link
      // shows the value the server holds now.
      std::map<HCONV, size_t> seen;
      for (HCONV c : open) seen[c] = client.ValuesOf(c).size();
      SimControl()->PublishNow(1);
      std::string expected;
      const bool delivered = WaitFor(
          [&] {
            if (!bridge.Run(client, [&] { server_->PostAdvises(); })) return false;
            client.PumpWaiting();
            try {
              expected = kind.value();
            } catch (const _com_error& e) {
              expected = "<" + Text(e.Description()) + ">";
              return false;
            }
            for (HCONV c : open) {
              const std::vector<std::string> values = client.ValuesOf(c);
              if (values.size() <= seen[c] || values.back() != expected) return false;
            }
            return true;
          },
          30000);
      EXPECT_TRUE(delivered) << "expected " << expected;
      for (HCONV c : open) {
        const std::vector<std::string> values = client.ValuesOf(c);
        EXPECT_GT(values.size(), seen[c]) << "a link got nothing after the tick";
      }

      // Every link gone: the server lets go of what the bridge subscribed,
      // and the refresh pass leaves no entry behind.
      while (!open.empty()) {
        CloseLink(client, open.back(), kind.item);
        open.pop_back();
      }
      SimControl()->ClearInjections();
      ASSERT_NO_FATAL_FAILURE(RefreshSettled(bridge, client));
      EXPECT_EQ(journal.Unbalanced(), "");
      EXPECT_TRUE(WaitFor([&] {
        StoreWideGuard all(store_);
        return store_.stock.entries.empty() && store_.option.entries.empty() &&
               store_.nstdOption.entries.empty() && store_.futures.entries.empty() &&
               store_.futOption.entries.empty() && store_.ivIndex.entries.empty() &&
               store_.ivSurface.entries.empty() && store_.atm.entries.empty();
      }));
      if (HasFatalFailure()) return;
    } catch (const CORBA::Exception& e) {
      FAIL() << kind.name << " " << sequence.name << ": " << e._name();
    } catch (const _com_error& e) {
      FAIL() << kind.name << " " << sequence.name << ": " << Text(e.Description());
    }
  }
}

// Over the service's limit the over-limit thread lets go of a chain whose
// options are not all linked and carries the linked ones on their own, once
// the service takes them (else the chain stays, and its links live); a
// link made afterwards on another option of that chain is carried on its
// own as well. Every link keeps getting values, and once they are gone
// the service has been unsubscribed from all of it.
TEST_F(LinkLifeCycle, OptionsCarriedOnTheirOwnOverTheLimitAreLetGoWithTheirLinks) {
  SignIn();
  std::vector<std::string> underlyings;
  {
    IStocksEntPtr stocks = Orve()->GetStocksAll();
    do {
      const std::string symbol = Text(stocks->GetSymbol());
      try {
        if (Orve()->GetOptionsByStock(symbol.c_str())) underlyings.push_back(symbol);
      } catch (const _com_error&) {
      }
    } while (underlyings.size() < 2 && stocks->Next() == VARIANT_TRUE);
  }
  ASSERT_EQ(underlyings.size(), 2u) << "two stocks with options";
  IOptionsEntPtr chain = Orve()->GetOptionsByStock(underlyings[0].c_str());
  const std::string first = Text(chain->GetSymbol());
  ASSERT_EQ(chain->Next(), VARIANT_TRUE);
  const std::string second = Text(chain->GetSymbol());
  const std::string other = Text(Orve()->GetOptionsByStock(underlyings[1].c_str())->GetSymbol());

  server_->SetWorkerPause([](DWORD) {});
  BridgeThread bridge(server_);
  ASSERT_TRUE(bridge.Started());
  ddetest::Client client;
  SubscriptionJournal journal;
  std::map<std::string, HCONV> links;
  auto open = [&](const std::string& option) { OpenLink(client, option, "Bid", &links[option]); };
  struct Injection {
    ~Injection() { SimControl()->ClearInjections(); }
  } injection;

  open(first);
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Subscribed(underlyings[0], enEquity, enOptionData));
  // The second chain is refused for the limit while the first has options
  // no link holds: the over-limit thread would trade the first for its
  // option, but the service refuses that one too, and the chain stays.
  SimControl()->InjectStatus("Subscribe", -1, 13 /* the subscription limit */, 0);
  SimControl()->InjectStatus("SubscribeGroup", -1, 13, 0);
  open(other);
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(WaitFor([&] { return !server_->IsOverLimitThreadRunning(); }, 60000));
  SimControl()->ClearInjections();
  EXPECT_TRUE(Subscribed(underlyings[0], enEquity, enOptionData));
  EXPECT_FALSE(Subscribed(first, enOption, enOptionData));
  // Refused once more, the other chain alone: this time the option is
  // taken on its own, and then the first chain goes.
  SimControl()->InjectStatus("Subscribe", -1, 13, 1);
  ASSERT_TRUE(bridge.Run(client, [&] { server_->RefreshAll(); }));
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(WaitFor([&] { return !server_->IsOverLimitThreadRunning(); }, 60000));
  SimControl()->ClearInjections();
  EXPECT_FALSE(Subscribed(underlyings[0], enEquity, enOptionData));
  EXPECT_TRUE(Subscribed(first, enOption, enOptionData));
  // Refused while the limit held: tried again.
  ASSERT_TRUE(bridge.Run(client, [&] { server_->RefreshAll(); }));
  ASSERT_TRUE(Settle());
  open(second);
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Subscribed(second, enOption, enOptionData));

  std::map<HCONV, size_t> seen;
  for (const auto& [option, c] : links) seen[c] = client.ValuesOf(c).size();
  SimControl()->PublishNow(1);
  std::string missing;
  const bool delivered = WaitFor(
      [&] {
        if (!bridge.Run(client, [&] { server_->PostAdvises(); })) return false;
        client.PumpWaiting();
        for (const auto& [option, c] : links) {
          const std::vector<std::string> values = client.ValuesOf(c);
          std::string expected;
          try {
            expected = Price(Orve()->GetOptionBySymbol(option.c_str())->GetBidPrice());
          } catch (const _com_error&) {
            return false;
          }
          if (values.size() <= seen[c] || values.back() != expected) {
            missing = option + " expected " + expected;
            return false;
          }
        }
        return true;
      },
      30000);
  EXPECT_TRUE(delivered) << missing;

  for (const auto& [option, c] : links) CloseLink(client, c, "Bid");
  ASSERT_NO_FATAL_FAILURE(RefreshSettled(bridge, client));
  EXPECT_EQ(journal.Unbalanced(), "");
  EXPECT_FALSE(Subscribed(first, enOption, enOptionData));
  EXPECT_FALSE(Subscribed(second, enOption, enOptionData));
  EXPECT_TRUE(WaitFor([&] {
    StoreGuard lock(store_.option.lock);
    return store_.option.entries.empty();
  }));
}

// Two spellings of one parametrised value are two links: a change posts
// both. And a link's stop takes back what its start counted, whichever
// way its name could also be read.
TEST_F(DdeServerTest, EverySpellingOfAValueIsPostedAndAStopUndoesItsOwnStart) {
  BridgeThread bridge(server_);
  ASSERT_TRUE(bridge.Started());
  ddetest::Client client;
  HCONV conv = client.Connect("ABC", "ZmDDE");
  ASSERT_NE(conv, nullptr);
  const std::vector<std::string> spellings = {"IVX_CALL_T30", "CALL_IVX_T30"};
  for (const std::string& item : spellings) ASSERT_TRUE(client.Transact(conv, item, XTYP_ADVSTART));
  std::vector<std::string> items;
  bridge.Run(client, [&] {
    {
      StoreGuard lock(store_.ivIndex.lock);
      ASSERT_EQ(store_.ivIndex.entries.size(), 1u);
      store_.ivIndex.entries[0]->snapshot = 1;
      store_.ivIndex.changed.Mark(store_.ivIndex.entries[0]);
    }
    server_->RememberTopicHandle("ABC", static_cast<DdeHandleValue>(
                                            reinterpret_cast<uintptr_t>(client.Name("ABC"))));
    for (const CDDEServer::DueAdvise& d : server_->TakeDueAdvises()) {
      char text[64] = {};
      DdeQueryStringA(client.Instance(), d.item, text, sizeof text, CP_WINANSI);
      items.push_back(ddetest::Fold(text));
    }
  });
  EXPECT_EQ(items, (std::vector<std::string>{"ivx_call_t30", "call_ivx_t30"}));

  // An IV surface item that the ATM grammar reads too: started as an IV
  // surface link, stopped as one, and no ATM count goes below nothing.
  const SubscriptionKey surface(enIVSurfaceData, "ABC"), atm(enIVATMData, "ABC");
  ASSERT_TRUE(client.Transact(conv, "CALL_IVS_T30O10_IV_ATMY27_JAN", XTYP_ADVSTART));
  EXPECT_EQ(Queue().Count(surface), 1);
  EXPECT_EQ(Queue().Count(atm), 0);
  ASSERT_TRUE(client.Transact(conv, "CALL_IVS_T30O10_IV_ATMY27_JAN", XTYP_ADVSTOP));
  EXPECT_EQ(Queue().Count(surface), 0);
  ASSERT_TRUE(client.Transact(conv, "ATM_Y27_JAN", XTYP_ADVSTART));
  EXPECT_EQ(Queue().Count(atm), 1);
}

// An option field on the topic of a known non-standard option counts on
// that option, and makes no option entry that would hide it.
TEST_F(DdeServerTest, AnOptionFieldOfANonStandardOptionsTopicIsThatOptionsLink) {
  BridgeThread bridge(server_);
  ASSERT_TRUE(bridge.Started());
  ddetest::Client client;
  HCONV conv = client.Connect("ABC1 AB", "ZmDDE");
  ASSERT_NE(conv, nullptr);
  ASSERT_TRUE(client.Transact(conv, "RootId", XTYP_ADVSTART));
  const SubscriptionKey nstd(enNstdOptionData, "ABC1 AB");
  EXPECT_EQ(Queue().Count(nstd), 1);
  ASSERT_TRUE(client.Transact(conv, "Bid", XTYP_ADVSTART));
  EXPECT_EQ(Queue().Count(nstd), 2);
  {
    StoreGuard lock(store_.option.lock);
    EXPECT_TRUE(store_.option.entries.empty());
  }
  EXPECT_EQ(Queue().Count(SubscriptionKey(enOptionData, "ABC1 AB")), 0);
  ASSERT_TRUE(client.Transact(conv, "RootId", XTYP_ADVSTOP));
  ASSERT_TRUE(client.Transact(conv, "Bid", XTYP_ADVSTOP));
  EXPECT_EQ(Queue().Count(nstd), 0);
}

// A changed entry posts only the items that some conversation links, in
// the order of its kind's items, and each of them still gets its value.
TEST_F(DdeServerTest, APostingPassPostsOnlyLinkedItemsAndEachOfThemGetsItsValue) {
  SignIn();
  const std::string stock = Text(Orve()->GetStocksAll()->GetSymbol());
  BridgeThread bridge(server_);
  ASSERT_TRUE(bridge.Started());
  ddetest::Client client;
  HCONV first = client.Connect(stock, "ZmDDE");
  HCONV second = client.Connect(stock, "ZmDDE");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(client.Transact(first, "StckBid", XTYP_ADVSTART));
  ASSERT_TRUE(client.Transact(first, "Price", XTYP_ADVSTART));
  ASSERT_TRUE(client.Transact(second, "StckAsk", XTYP_ADVSTART));
  ASSERT_TRUE(WaitFor([&] {
    StoreGuard lock(store_.stock.lock);
    return store_.stock.entries.size() == 1 && store_.stock.entries[0]->snapshot;
  }));
  // A link made while the first snapshot was under way asked for one of its
  // own; it lands before the passes are counted (a marker the worker drops
  // goes behind it).
  SubscriptionRequest marker;
  marker.symbol = "#";
  marker.kind = enStockData_Direct;
  Queue().Enqueue(marker);
  ASSERT_TRUE(WaitFor([&] { return Queue().Queued().empty(); }, 60000));

  auto due = [&] {
    std::vector<std::string> items;
    bridge.Run(client, [&] {
      {
        StoreGuard lock(store_.stock.lock);
        store_.stock.changed.Mark(store_.stock.entries[0]);
      }
      for (const CDDEServer::DueAdvise& d : server_->TakeDueAdvises()) {
        char text[64] = {};
        DdeQueryStringA(client.Instance(), d.item, text, sizeof text, CP_WINANSI);
        items.push_back(text);
      }
    });
    return items;
  };
  EXPECT_EQ(due(), (std::vector<std::string>{"Price", "StckBid", "StckAsk"}));
  // The flag is cleared: a second pass has nothing to post.
  std::vector<CDDEServer::DueAdvise> again;
  bridge.Run(client, [&] { again = server_->TakeDueAdvises(); });
  EXPECT_TRUE(again.empty());

  // A link that stops is posted no more; the item another link holds stays.
  ASSERT_TRUE(client.Transact(second, "StckAsk", XTYP_ADVSTOP));
  EXPECT_EQ(due(), (std::vector<std::string>{"Price", "StckBid"}));
  ASSERT_TRUE(client.Transact(second, "StckBid", XTYP_ADVSTART));
  DdeDisconnect(second);  // its links end with it
  EXPECT_EQ(due(), (std::vector<std::string>{"Price", "StckBid"}));

  // The pass itself: each link of the first conversation gets a value.
  const size_t before = client.ValuesOf(first).size();
  {
    StoreGuard lock(store_.stock.lock);
    store_.stock.changed.Mark(store_.stock.entries[0]);
  }
  ASSERT_TRUE(bridge.Run(client, [&] { server_->PostAdvises(); }));
  EXPECT_TRUE(client.PumpUntil([&] { return client.ValuesOf(first).size() >= before + 2; }));
  EXPECT_EQ(client.ValuesOf(first).size(), before + 2);
}

// The pass walks what was marked changed since the last one, not the whole
// store: an entry marked twice is taken once, one the refresh pass dropped
// meanwhile is forgotten with it, and one without a topic handle waits for
// the handle with its flag set.
TEST_F(DdeServerTest, APostingPassTakesEachEntryMarkedChangedOnce) {
  SignIn();
  IStocksEntPtr stocks = Orve()->GetStocksAll();
  const std::string first = Text(stocks->GetSymbol());
  ASSERT_EQ(stocks->Next(), VARIANT_TRUE);
  const std::string second = Text(stocks->GetSymbol());
  ASSERT_EQ(stocks->Next(), VARIANT_TRUE);
  const std::string unnamed = Text(stocks->GetSymbol());
  BridgeThread bridge(server_);
  ASSERT_TRUE(bridge.Started());
  ddetest::Client client;
  HCONV a = client.Connect(first, "ZmDDE");
  HCONV b = client.Connect(second, "ZmDDE");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(client.Transact(a, "StckBid", XTYP_ADVSTART));
  ASSERT_TRUE(client.Transact(b, "StckBid", XTYP_ADVSTART));
  auto entryOf = [this](const std::string& topic) ORV_REQUIRES(store_.stock.lock) {
    auto it = store_.stock.bySymbol.find(_bstr_t(topic.c_str()));
    return it == store_.stock.bySymbol.end() ? nullptr : it->second;
  };
  ASSERT_TRUE(WaitFor([&] {
    StoreGuard lock(store_.stock.lock);
    StockEntry* x = entryOf(first);
    StockEntry* y = entryOf(second);
    return x && y && x->snapshot && y->snapshot;
  }));
  auto dueTopics = [&](std::function<void()> before) {
    std::vector<std::string> topics;
    bridge.Run(client, [&] {
      before();
      for (const CDDEServer::DueAdvise& d : server_->TakeDueAdvises()) {
        char text[64] = {};
        DdeQueryStringA(client.Instance(), d.topic, text, sizeof text, CP_WINANSI);
        topics.push_back(text);
      }
    });
    return topics;
  };
  auto mark = [&](const std::string& topic, int times) {
    return [&, topic, times] {
      StoreGuard lock(store_.stock.lock);
      for (int i = 0; i < times; ++i) store_.stock.changed.Mark(entryOf(topic));
    };
  };
  dueTopics([] {});  // the snapshots' marks
  EXPECT_EQ(dueTopics(mark(first, 2)), std::vector<std::string>{first});
  EXPECT_TRUE(dueTopics([] {}).empty());
  EXPECT_EQ(dueTopics(mark(second, 1)), std::vector<std::string>{second});

  // Marked, then its last link goes and the refresh pass deletes it.
  ASSERT_TRUE(client.Transact(b, "StckBid", XTYP_ADVSTOP));
  EXPECT_TRUE(dueTopics([&] {
                mark(second, 1)();
                server_->RefreshAll();
              }).empty());
  {
    StoreGuard lock(store_.stock.lock);
    EXPECT_EQ(entryOf(second), nullptr);
    EXPECT_EQ(store_.stock.changed.Size(), 0u);
  }

  // No topic handle: the entry stays queued and changed until it has one.
  StockEntry* waiting = AddStock(unnamed);
  EXPECT_TRUE(dueTopics(mark(unnamed, 1)).empty());
  EXPECT_TRUE(dueTopics([] {}).empty());
  {
    StoreGuard lock(store_.stock.lock);
    EXPECT_EQ(waiting->changed, 1);
    EXPECT_EQ(store_.stock.changed.Size(), 1u);
  }
  server_->RememberTopicHandle(unnamed, 7);
  dueTopics([] {});
  StoreGuard lock(store_.stock.lock);
  EXPECT_EQ(waiting->changed, 0);
  EXPECT_EQ(store_.stock.changed.Size(), 0u);
}

TEST(DdeServerObject, TheFirstObjectIsTheInstanceAndOwnsTheMonthTable) {
  auto first = std::make_unique<CDDEServer>(nullptr);
  EXPECT_EQ(CDDEServer::Instance(), first.get());
  EXPECT_EQ(first->Months().size(), 12u);
  EXPECT_EQ(first->Months().at("DEC"), 12);
  {
    CDDEServer second(nullptr);
    EXPECT_EQ(CDDEServer::Instance(), first.get());
    EXPECT_TRUE(second.Months().empty());
    EXPECT_EQ(second.Subscriptions().WakeUp(), nullptr);
    EXPECT_FALSE(second.StartWorker());
  }
  EXPECT_EQ(CDDEServer::Instance(), first.get());
  ASSERT_TRUE(first->StartWorker());
  first.reset();  // stops and joins the worker
  EXPECT_EQ(CDDEServer::Instance(), nullptr);
}

}  // namespace

// The main object in process against orvsim: sign-in and the ini file,
// sessions shared by user name, the release of an object, the method frame's
// argument and connection checks with their error texts, the subscription
// methods, and change events on an advised sink; through the interface's
// vtable and through IDispatch.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/com/atlbase.h"
#include "OrvPayload.h"
#include "platform/com/comdef.h"
#include "server/CZmOrvEnt.h"
#include "server/CSendStockMsgWorker.h"
#include "server/EventTaskSupport.h"
#include "platform/com/rpc/Connection.h"
#include "platform/com/rpc/Socket.h"
#include "tests/server/EventSinkBase.h"
#include "feed/UserFileName.h"
#include "tests/feed/LogCapture.h"
#include "tests/feed/SessionServiceSupport.h"
#include "tests/server/MainObjectEnvironment.h"
#include "tests/server/MainObjectTestSupport.h"
#include "platform/win/folders.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"

namespace orvtest {
namespace {

// The users these tests sign in as.
class MainObjectEnvironment : public MainObjectSimEnvironment {
 public:
  // Registers six name:password pairs with the simulator through repeated --user options; the
  // tests sign in only as these six, and any other name or password is refused.
  MainObjectEnvironment()
      : MainObjectSimEnvironment(SimOptions{{"--user", "carol:c1", "--user", "dave:d1", "--user", "erin:e1",
                                             "--user", "frank:f1", "--user", "gina:g1", "--user", "hank:h1"},
                                            false}) {}
};

// Setting a null error object drops whatever error information is pending on this thread, so a
// later TakeErrorInfo reports only what the call under test set.
void ClearErrorInfo() { SetErrorInfo(0, nullptr); }

// Reads a key from the [Main] section of orv.ini in the user data folder. The "<absent>" default
// tells a missing key apart from one written empty, which is how the tests recognise a blanked
// credential. Values longer than 255 characters come back cut short.
std::string IniValue(const char* key) {
  const std::string path = orvwin::UserDataFolder() + "orv.ini";
  char buffer[256] = {};
  GetPrivateProfileStringA("Main", key, "<absent>", buffer, sizeof buffer, path.c_str());
  return buffer;
}

// Writes into the same file and section that IniValue reads, so a test can plant a marker and
// later see whether a sign-in overwrote it.
void SetIniValue(const char* key, const char* value) {
  const std::string path = orvwin::UserDataFolder() + "orv.ini";
  WritePrivateProfileStringA("Main", key, value, path.c_str());
}

// Makes a fresh object and signs it in on the equities side (Connect) or the futures side
// (FutConnect). A failed sign-in is recorded as a non-fatal expectation with the error text, and
// the object is still returned, so the calling test runs on.
CComPtr<IZmOrvEnt> SignedIn(const char* user, const char* password, bool futures = false) {
  CComPtr<IZmOrvEnt> object = NewObject();
  const HRESULT hr = futures ? object->FutConnect(_bstr_t(user), _bstr_t(password))
                             : object->Connect(_bstr_t(user), _bstr_t(password));
  EXPECT_EQ(hr, S_OK) << user << ": " << TakeErrorInfo().description;
  return object;
}

// Looks the user's session up in the static per-user map by its UTF-16 name and returns null when
// there is none. The pointer is borrowed from the map's owning entry and stays valid only while
// the map keeps that entry.
CDataHolder* SessionOf(const char* user) {
  auto& map = CZmOrvEnt::UserDataHolderMap();
  auto it = map.find(U16(user));
  return it == map.end() ? nullptr : it->second.get();
}

// The service's stock symbols.
std::vector<std::string> StockSymbols(CDataHolder& session) {
  // Asks the session for its stock records and returns their symbols in the order given. Callers
  // take .at(0) or index directly, so they check the size first.
  std::vector<StockRecord> records;
  session.GetStocks(u"", records, false);
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(Text(r.Symbol));
  return out;
}

std::string Lower(std::string s) {
  // Each char is cast to unsigned char before tolower, because a negative char value is undefined
  // behaviour for tolower.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A client's event sink: records the symbols of every OnStocksChange.
class StockSink final : public EventSinkBase {
 public:
  // Ignores every dispid other than 1, and any call that does not carry exactly one IDispatch
  // argument. It walks the cursor from its current row through Next until Next reports no more
  // rows, then returns S_OK so the firing side always sees success.
  STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != 1 || params == nullptr || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return S_OK;
    CComQIPtr<IStocksEnt> cursor(params->rgvarg[0].pdispVal);
    std::vector<std::string> symbols;
    VARIANT_BOOL more = VARIANT_TRUE;
    // If the argument does not support IStocksEnt, the null cursor ends the loop at once and
    // nothing is recorded. The first row is read before Next is called, so a cursor holding one
    // row still gives one symbol.
    while (cursor && more == VARIANT_TRUE) {
      BSTR s = nullptr;
      cursor->get_Symbol(&s);
      // _bstr_t(s, false) takes ownership without copying, so each BSTR from get_Symbol is freed
      // when the temporary ends. Null and zero-length symbols are skipped.
      if (s != nullptr && SysStringLen(s) != 0) symbols.push_back(Text(_bstr_t(s, false)));
      cursor->Next(&more);
    }
    {
      // The symbols are gathered before the lock is taken, so no COM call into the cursor is ever
      // made while m_mutex is held.
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& s : symbols) m_symbols.insert(s);
    }
    // Waiters are woken after the lock has been released; each one rechecks its own symbol.
    m_cv.notify_all();
    return S_OK;
  }

  // Blocks for at most 10 seconds. The predicate is rechecked on every wake-up, spurious ones
  // included. It returns false on a timeout, so a missing event fails the test instead of hanging
  // it.
  bool WaitFor(const std::string& symbol) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_symbols.count(symbol) != 0; });
  }
  // Returns a copy taken under the lock, so the caller can iterate while events keep arriving.
  std::set<std::string> Symbols() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_symbols;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // A set, so a symbol reported by several events appears once.
  std::set<std::string> m_symbols;
};

// A call by name through IDispatch; args in the order of the signature.
// Records which events arrived, whatever their kind.
class EventKindSink final : public EventSinkBase {
 public:
  // Records the dispid of every call without looking at its arguments, so events of any kind and
  // shape are counted.
  STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ids.insert(id);
    }
    m_cv.notify_all();
    return S_OK;
  }
  // std::includes needs both ranges sorted by the same order, which two std::set<DISPID> give. For
  // example, awaiting {7} while m_ids holds {1, 7} succeeds; awaiting {7} while it holds {1} keeps
  // waiting until the 10-second limit.
  bool WaitFor(const std::set<DISPID>& ids) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::includes(m_ids.begin(), m_ids.end(), ids.begin(), ids.end());
    });
  }
  // Returns a copy taken under the lock, for failure messages.
  std::set<DISPID> Ids() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::set<DISPID> m_ids;
};

// Resolves the name to a dispid and invokes it as a method. A lookup failure is returned as it is,
// before info is touched.
HRESULT CallByName(IDispatch* object, const char16_t* name, std::vector<_variant_t> args, EXCEPINFO* info,
                   VARIANT* result = nullptr) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed;
  // DISPPARAMS expects positional arguments last-first, so Subscribe(symbol, type, kind) is passed
  // as [kind, type, symbol]. The VARIANTs are copied bitwise, so args keeps ownership of any BSTR
  // or SAFEARRAY; args lives until this function returns, which keeps them valid through Invoke.
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(*it);
  // With no arguments the array pointer is null and the count is 0. No named arguments are passed.
  DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()),
                       0};
  *info = EXCEPINFO();
  // On DISP_E_EXCEPTION the object's text and code are left in info. Its strings belong to the
  // caller, who frees them with ExcepText.
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, info, nullptr);
}

// Takes ownership of the description through _bstr_t(..., false), frees the source and help-file
// strings, and zeroes info, so the same EXCEPINFO can be passed to the next CallByName.
std::string ExcepText(EXCEPINFO& info) {
  const std::string text = Text(_bstr_t(info.bstrDescription, false));
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrHelpFile);
  info = EXCEPINFO();
  return text;
}

// A SAFEARRAY of BSTR in a VARIANT; a null entry stays a null element.
_variant_t SymbolArray(const std::vector<const char*>& symbols, LONG lower = 0) {
  // The array has symbols.size() elements starting at the index lower. SafeArrayCreate starts
  // every VT_BSTR element as null, so skipping a null entry leaves that slot null.
  SAFEARRAYBOUND bound = {static_cast<ULONG>(symbols.size()), lower};
  SAFEARRAY* array = SafeArrayCreate(VT_BSTR, 1, &bound);
  for (size_t k = 0; k < symbols.size(); ++k) {
    if (symbols[k] == nullptr) continue;
    _bstr_t s(symbols[k]);
    // The index is summed in 64 bits before narrowing. For example, lower = INT32_MAX - 1 with two
    // symbols gives the indices INT32_MAX - 1 and INT32_MAX, the last slot the range holds.
    LONG i = static_cast<LONG>(int64_t(lower) + int64_t(k));
    // SafeArrayPutElement copies a BSTR element, so s can free its own string when the loop moves
    // on.
    SafeArrayPutElement(array, &i, static_cast<BSTR>(s));
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = array;
  // The false flag attaches the VARIANT instead of copying it, so the returned _variant_t owns the
  // array and destroys it.
  return _variant_t(v, false);
}

class MainObject : public ::testing::Test {
 protected:
  // Turns compression off, clears any failures a previous test injected into the simulator, and
  // drops leftover error information, so each test starts from the same state.
  void SetUp() override {
    CSettings::UseCompression = 0;
    Env()->Control()->ClearInjections();
    ClearErrorInfo();
  }
};

TEST_F(MainObject, ConnectWritesTheIniAndAFailedOneBlanksItsOwnSide) {
  LogCapture log;
  CComPtr<IZmOrvEnt> good = SignedIn("carol", "c1");
  EXPECT_EQ(IniValue("Username"), "carol");
  EXPECT_EQ(IniValue("Password"), "c1");
  // The password is masked in the sign-in log line, and the next check makes sure the plain
  // password never appears.
  EXPECT_TRUE(log.Contains("CZmOrvEnt::Connect() started params: UserName = carol Password = ********"));
  EXPECT_FALSE(log.Contains("Password = c1"));
  EXPECT_TRUE(log.Contains("Connecting to stocks server"));
  EXPECT_TRUE(log.Contains("CZmOrvEnt::Connect() completed"));
  ASSERT_NE(SessionOf("carol"), nullptr);
  EXPECT_FALSE(CORBA::is_nil(SessionOf("carol")->GetDataServer()));

  // The same user's futures sign-in writes the Fut* keys, and its server reference is added to the
  // session the equities sign-in made.
  CComPtr<IZmOrvEnt> fut = SignedIn("carol", "c1", true);
  EXPECT_EQ(IniValue("FutUsername"), "carol");
  EXPECT_EQ(IniValue("FutPassword"), "c1");
  EXPECT_TRUE(log.Contains("Connecting to futures server"));
  EXPECT_FALSE(CORBA::is_nil(SessionOf("carol")->GetFuturesServer())) << "the futures side joins the same session";

  // blanked lists the keys of the side whose sign-in fails, and kept lists the other side's keys,
  // which that failure must not touch.
  struct Case {
    const char* user;
    const char* password;
    bool futures;
    const char* blanked[2];
    const char* kept[2];
  } cases[] = {
      {"nobody", "x", false, {"Username", "Password"}, {"FutUsername", "FutPassword"}},
      {"erin", "wrong", true, {"FutUsername", "FutPassword"}, {"Username", "Password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // All four keys are set to "kept" first, so an empty value afterwards can only come from the
    // failed call.
    for (const char* key : {"Username", "Password", "FutUsername", "FutPassword"}) SetIniValue(key, "kept");
    CComPtr<IZmOrvEnt> bad = NewObject();
    const HRESULT hr = c.futures ? bad->FutConnect(_bstr_t(c.user), _bstr_t(c.password))
                                 : bad->Connect(_bstr_t(c.user), _bstr_t(c.password));
    EXPECT_EQ(hr, E_FAIL);
    const ErrorInfo info = TakeErrorInfo();
    EXPECT_TRUE(info.present);
    EXPECT_EQ(info.description, "Invalid user id or password");
    EXPECT_EQ(info.source, "ORVE.ZmOrvEnt.1");
    for (const char* key : c.blanked) EXPECT_EQ(IniValue(key), "") << key;
    for (const char* key : c.kept) EXPECT_EQ(IniValue(key), "kept") << key;
    // No session under the refused name is left in the map.
    EXPECT_EQ(SessionOf(c.user), nullptr) << "a refused sign-in made a session";
    // The failed side stays unconnected.
    EXPECT_EQ(bad->SubscribeAll(c.futures ? enFutureData : enStockData), E_FAIL);
    EXPECT_EQ(TakeErrorInfo().description, "No connection");
  }
  // 80004005 is the code of E_FAIL, written to the log for the refused sign-ins.
  EXPECT_TRUE(log.Contains("ERROR: Code = 80004005"));
}

// A session whose set-up fails (here its database file cannot be made) is
// no session: the sign-in fails with the set-up's text and leaves nothing
// behind, and the next sign-in sets the session up from the start.
TEST_F(MainObject, AFailedSessionSetUpFailsTheSignInAndLeavesNoSession) {
  // Putting a directory inside the path where the user's database file would go keeps that file
  // from being created, which makes the session's set-up fail.
  const std::string database = orvwin::UserDataFolder() + UserFileName(u"gina");
  std::filesystem::create_directories(database + "/in-the-way");
  CComPtr<IZmOrvEnt> object = NewObject();
  EXPECT_EQ(object->Connect(_bstr_t("gina"), _bstr_t("g1")), E_FAIL);
  const ErrorInfo info = TakeErrorInfo();
  // The text is searched as a substring, because the frame may add more around the set-up's
  // message.
  EXPECT_NE(info.description.find("CDataHolder::Initialize() Unexpected error: the table of kind 0 could not be set up"),
            std::string::npos)
      << info.description;
  EXPECT_EQ(SessionOf("gina"), nullptr);
  // The service took the credentials: a set-up of ORVE's own that failed
  // says nothing against them.
  EXPECT_EQ(IniValue("Username"), "gina");
  EXPECT_EQ(object->SubscribeAll(enStockData), E_FAIL);
  EXPECT_EQ(TakeErrorInfo().description, "No connection");

  // With the obstacle removed, the same object signs in again; a failed Connect leaves the object
  // usable for another try.
  std::filesystem::remove_all(database);
  EXPECT_EQ(object->Connect(_bstr_t("gina"), _bstr_t("g1")), S_OK) << TakeErrorInfo().description;
  ASSERT_NE(SessionOf("gina"), nullptr);
  EXPECT_EQ(object->Subscribe(_bstr_t(StockSymbols(*SessionOf("gina")).at(0).c_str()), enEquity, enStockData), S_OK)
      << TakeErrorInfo().description;
}

// While the service is down a sign-in onto the user's session is no
// sign-in: it fails with the cause instead of binding the caller to a dead
// session; once the service is back the sign-in itself rebuilds the session.
TEST_F(MainObject, ASignInWhileTheServiceIsLostJoinsTheRebuild) {
  // The other tests run with 1000 and 30000, which are put back at the end.
  CDataHolder::SetRebuildPauses(60000, 60000);  // only the sign-in below may rebuild
  CComPtr<IZmOrvEnt> first = SignedIn("dave", "d1");
  CDataHolder* session = SessionOf("dave");
  ASSERT_NE(session, nullptr);
  const std::string symbol = StockSymbols(*session).at(0);
  EXPECT_EQ(first->Subscribe(_bstr_t(symbol.c_str()), enEquity, enStockData), S_OK);

  Env()->StopService();
  // Waits until the session has noticed the lost service and entered its rebuilding state, so the
  // next sign-in meets a session in that state.
  ASSERT_TRUE(Eventually([&] { return session->IsRebuilding(false); }));
  CComPtr<IZmOrvEnt> second = NewObject();
  EXPECT_EQ(second->Connect(_bstr_t("dave"), _bstr_t("d1")), E_FAIL);
  // The error text carries the CORBA TRANSIENT raised while the service is away.
  EXPECT_NE(TakeErrorInfo().description.find("TRANSIENT"), std::string::npos);

  Env()->StartServiceAgain();
  // The journal records the calls that reach the service from here on; it is read below to find
  // the rebuild's resubscription.
  Journal journal(0);
  EXPECT_EQ(second->Connect(_bstr_t("dave"), _bstr_t("d1")), S_OK) << TakeErrorInfo().description;
  EXPECT_FALSE(session->IsRebuilding(false));
  EXPECT_EQ(SessionOf("dave"), session) << "the same session, rebuilt";
  bool resubscribed = false;
  // The rebuild counts as having restored the first object's subscription if any SubscribeGroup
  // call sent to the service mentions the symbol.
  for (const std::string& c : journal.Calls("SubscribeGroup")) resubscribed |= c.find(symbol) != std::string::npos;
  EXPECT_TRUE(resubscribed);
  EXPECT_EQ(second->Subscribe(_bstr_t(symbol.c_str()), enEquity, enStockData), S_OK) << TakeErrorInfo().description;
  CDataHolder::SetRebuildPauses(1000, 30000);
}

// Calls made at once before a restart leave the ORB one connection each to
// the old process; a sign-in after the restart may meet any number of them
// before it reaches the new one, and must not take them for the service
// being away.
TEST_F(MainObject, ASignInAfterARestartIsNotTurnedAwayByConnectionsToTheOldService) {
  CDataHolder::SetRebuildPauses(60000, 60000);  // only the sign-in below may rebuild
  CComPtr<IZmOrvEnt> first = SignedIn("hank", "h1");
  CDataHolder* session = SessionOf("hank");
  ASSERT_NE(session, nullptr);
  const std::string symbol = StockSymbols(*session).at(0);
  {
    // Held by a stalled service, the calls cannot share a connection.
    Orv::ZmDataService_var root = ResolveDataService(CSettings::InitRef);
    // With the service process stopped, the eight calls below all stall at once, and each of them
    // has to open its own connection.
    ASSERT_TRUE(orvsim::PauseProcess(Env()->ServicePid()));
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&] {
        Orv::ZmDataManager_var manager = root->GetZmDataManager();
        if (!CORBA::is_nil(manager)) ++answered;
      });
    // The 300 ms gives every thread time to send its call before SIGCONT lets the service answer
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(Env()->ServicePid(), SIGCONT), 0);
    for (std::thread& t : callers) t.join();
    // All eight were answered, so the ORB now holds that many connections to this service process.
    ASSERT_EQ(answered.load(), 8);
  }

  // Killed, the service says no goodbye on those connections.
  ASSERT_EQ(::kill(Env()->ServicePid(), SIGKILL), 0);
  // The killed process is then restarted, so the connections made above lead to a process that no
  // longer exists.
  Env()->StopService();
  Env()->StartServiceAgain();
  CComPtr<IZmOrvEnt> second = NewObject();
  // This sign-in must get past the stale connections and reach the new process, without taking
  // them as a sign that the service is away.
  EXPECT_EQ(second->Connect(_bstr_t("hank"), _bstr_t("h1")), S_OK) << TakeErrorInfo().description;
  EXPECT_FALSE(session->IsRebuilding(false));
  EXPECT_EQ(second->Subscribe(_bstr_t(symbol.c_str()), enEquity, enStockData), S_OK) << TakeErrorInfo().description;
  CDataHolder::SetRebuildPauses(1000, 30000);
}

TEST_F(MainObject, ObjectsOfOneUserShareOneSessionAndReleaseLeavesIt) {
  CComPtr<IZmOrvEnt> first = SignedIn("dave", "d1");
  CDataHolder* session = SessionOf("dave");
  ASSERT_NE(session, nullptr);
  const std::vector<std::string> stocks = StockSymbols(*session);
  ASSERT_GE(stocks.size(), 2u);

  // A second sign-in under the same name with the session's password joins
  // without asking the service and leaves the ini alone.
  SetIniValue("Username", "marker");
  Journal journal;
  CComPtr<IZmOrvEnt> second = SignedIn("dave", "d1");
  // No Connect reached the service: the join was decided against the session already in the map.
  EXPECT_TRUE(journal.Calls("Connect").empty());
  EXPECT_EQ(IniValue("Username"), "marker");
  EXPECT_EQ(SessionOf("dave"), session);

  // Subscriptions belong to the object, not to the user.
  _bstr_t a(stocks[0].c_str());
  _bstr_t b(stocks[1].c_str());
  ASSERT_EQ(first->Subscribe(a, enEquity, enStockData), S_OK);
  ASSERT_EQ(second->Subscribe(b, enEquity, enStockData), S_OK);
  VARIANT_BOOL subscribed = VARIANT_TRUE;
  EXPECT_EQ(second->IsSymbolSubscribed(a, enEquity, enStockData, &subscribed), S_OK);
  // The second object does not see the first object's subscription to a.
  EXPECT_EQ(subscribed, VARIANT_FALSE);

  // Release drops the object's subscriptions and keeps the session.
  LogCapture log;
  journal.Skip();
  // Releasing the last reference runs FinalRelease, which lowers the object count by one and
  // writes the detach, unsubscribe-thread and deletion lines checked below.
  const LONG before = CZmOrvEnt::ActiveObjectCount();
  second.Release();
  EXPECT_EQ(CZmOrvEnt::ActiveObjectCount(), before - 1);
  EXPECT_TRUE(log.Contains("CZmOrvEnt::FinalRelease() Detach all user data"));
  EXPECT_TRUE(log.Contains("_UnsubcribeThread THREAD COMPLETED"));
  EXPECT_TRUE(log.Contains("CZmOrvEnt object deleted "));
  // The released object's symbol, stocks[1], has to appear in an UnSubscribeGroup call sent to the
  // service.
  const auto unsubscribed = journal.Calls("UnSubscribeGroup");
  EXPECT_TRUE(std::any_of(unsubscribed.begin(), unsubscribed.end(),
                          [&](const std::string& c) { return c.find(stocks[1]) != std::string::npos; }))
      << "the released object's symbol is still subscribed at the service";
  EXPECT_EQ(SessionOf("dave"), session);
  subscribed = VARIANT_FALSE;
  EXPECT_EQ(first->IsSymbolSubscribed(a, enEquity, enStockData, &subscribed), S_OK);
  EXPECT_EQ(subscribed, VARIANT_TRUE) << "another object's release touched this one's subscription";

  // Disconnect ends nothing: the object can still use the session.
  EXPECT_EQ(first->Disconnect(), S_OK);
  EXPECT_EQ(first->UnSubscribe(a, enEquity, enStockData), S_OK);
}

TEST_F(MainObject, AJoinWithAnotherPasswordIsRefusedAndLeavesTheSessionAlone) {
  struct Case {
    bool futures;
    const char* password;
  } cases[] = {{false, "wrong"}, {false, ""}, {false, "h1 "}, {true, "wrong"}, {true, "H1"}};
  CComPtr<IZmOrvEnt> equities = SignedIn("hank", "h1");
  CComPtr<IZmOrvEnt> futures = SignedIn("hank", "h1", true);
  CDataHolder* session = SessionOf("hank");
  ASSERT_NE(session, nullptr);
  const std::vector<std::string> stocks = StockSymbols(*session);
  ASSERT_FALSE(stocks.empty());
  const _bstr_t held(stocks[0].c_str());
  ASSERT_EQ(equities->Subscribe(held, enEquity, enStockData), S_OK);
  // Each case uses a fresh journal and a fresh object, so every refusal is checked on its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.futures ? "FutConnect " : "Connect ") + c.password);
    Journal journal;
    CComPtr<IZmOrvEnt> intruder = NewObject();
    const HRESULT hr = c.futures ? intruder->FutConnect(_bstr_t("hank"), _bstr_t(c.password))
                                 : intruder->Connect(_bstr_t("hank"), _bstr_t(c.password));
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(TakeErrorInfo().description, "Invalid user id or password");
    EXPECT_EQ(intruder->SubscribeAll(c.futures ? enFutureData : enStockData), E_FAIL);
    EXPECT_EQ(TakeErrorInfo().description, "No connection");
    // No Connect call reached the service: the wrong password was refused against the existing
    // session, and that session's own sign-in was not redone.
    EXPECT_TRUE(journal.Calls("Connect").empty()) << "the session's own sign-in was redone";
    // The session and the clients already on it go on as before.
    EXPECT_EQ(SessionOf("hank"), session);
    EXPECT_FALSE(CORBA::is_nil(session->GetDataServer()));
    EXPECT_FALSE(CORBA::is_nil(session->GetFuturesServer()));
    VARIANT_BOOL subscribed = VARIANT_FALSE;
    EXPECT_EQ(equities->IsSymbolSubscribed(held, enEquity, enStockData, &subscribed), S_OK);
    EXPECT_EQ(subscribed, VARIANT_TRUE);
    // The futures client already on the session can still use it after each refused attempt.
    EXPECT_EQ(futures->SubscribeAll(enFutureData), S_OK) << TakeErrorInfo().description;
  }
  // The right password still joins either side.
  CComPtr<IZmOrvEnt> joined = SignedIn("hank", "h1");
  CComPtr<IZmOrvEnt> joinedFutures = SignedIn("hank", "h1", true);
  EXPECT_EQ(SessionOf("hank"), session);
}

TEST_F(MainObject, EachSideNeedsItsOwnSignIn) {
  CComPtr<IZmOrvEnt> none = NewObject();
  CComPtr<IZmOrvEnt> equities = SignedIn("frank", "f1");
  CComPtr<IZmOrvEnt> futures = SignedIn("frank", "f1", true);
  _bstr_t symbol("ANY");
  struct Case {
    IZmOrvEnt* object;
    DataTypeEnum type;
  } refused[] = {{none, enStockData},       {none, enFutureData},      {equities, enFutureData},
                 {equities, enFutIVSurfaceData}, {futures, enStockData}, {futures, enNstdOptionData},
                 {futures, enIVATMData}};
  for (const Case& c : refused) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(c.object->Subscribe(symbol, enEquity, c.type), E_FAIL);
    const ErrorInfo info = TakeErrorInfo();
    EXPECT_EQ(info.description, "No connection");
    EXPECT_EQ(info.source, "ORVE.ZmOrvEnt.1");
    // This refusal carries no interface GUID, unlike the failures the frame catches, which carry
    // IID_IZmOrvEnt.
    EXPECT_EQ(info.guid, GUID_NULL);
    VARIANT_BOOL b = VARIANT_TRUE;
    EXPECT_EQ(c.object->IsSymbolSubscribed(symbol, enEquity, c.type, &b), E_FAIL);
    EXPECT_EQ(c.object->UnSubscribeAll(c.type), E_FAIL);
    // A one-element group is refused with the same text, so the connection check comes before the
    // array is looked at.
    EXPECT_EQ(c.object->SubscribeGroup(SymbolArray({"ANY"}), enEquity, c.type), E_FAIL);
    EXPECT_EQ(TakeErrorInfo().description, "No connection");
  }
  // Attach and Detach check nothing.
  EXPECT_EQ(none->Attach(enStockData), S_OK);
  EXPECT_EQ(none->Detach(enStockData), S_OK);

  // The object reports rich error information for IZmOrvEnt only; for IStocksEnt the answer is
  // S_FALSE.
  CComQIPtr<ISupportErrorInfo> support(none);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IZmOrvEnt), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IStocksEnt), S_FALSE);
}

TEST_F(MainObject, TheFrameTurnsEveryFailureIntoAnHResultWithItsText) {
  CComObject<CZmOrvEnt>* raw = nullptr;
  // The object is made as a CComObject so the test can reach CallInFrame, which is not on the
  // interface. CreateInstance returns it with no references, and the QueryInterface into keep
  // supplies the one that keeps raw alive.
  ASSERT_EQ(CComObject<CZmOrvEnt>::CreateInstance(&raw), S_OK);
  CComPtr<IZmOrvEnt> keep;
  raw->QueryInterface(IID_IZmOrvEnt, reinterpret_cast<void**>(&keep));
  ASSERT_EQ(keep->Connect(_bstr_t("carol"), _bstr_t("c1")), S_OK);

  // One exception of each kind is built here and thrown by the cases below.
  const CORBA::COMM_FAILURE commFailure(0, CORBA::COMPLETED_NO);
  const CORBA::ORB::InvalidName user;
  const std::string userText = "Caught CORBA::Exception : " + orvidl::DescribeException(user).name + " " +
                               orvidl::DescribeException(user).repoId;
  // flags selects the frame's handling: kCommFailureClause gives COMM_FAILURE its own text, and
  // without it COMM_FAILURE is reported like any other system exception. interfaceGuid says
  // whether IID_IZmOrvEnt is expected in the error information.
  struct Case {
    const char* what;
    std::function<void()> fail;
    unsigned flags;
    HRESULT hr;
    const char* text;  // null: no error information
    bool interfaceGuid;
  } cases[] = {
      {"comm failure, own clause", [&] { throw commFailure; }, CZmOrvEnt::kCommFailureClause, E_FAIL,
       "Caught system exception COMM_FAILURE -- unable to contact the object: COMM_FAILURE "
       "IDL:omg.org/CORBA/COMM_FAILURE:1.0",
       true},
      {"comm failure as a system exception", [&] { throw commFailure; }, 0, E_FAIL,
       "Caught a CORBA::SystemException : COMM_FAILURE IDL:omg.org/CORBA/COMM_FAILURE:1.0", true},
      {"system exception", [] { throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO); }, 0, E_FAIL,
       "Caught a CORBA::SystemException : TRANSIENT IDL:omg.org/CORBA/TRANSIENT:1.0", true},
      {"user exception", [&] { throw user; }, 0, E_FAIL, userText.c_str(), true},
      {"fatal", [] { throw omniORB::fatalException(__FILE__, __LINE__, "boom"); }, 0, E_FAIL,
       "Caught omniORB::fatalException: boom", true},
      {"anything else", [] { throw std::runtime_error("x"); }, 0, E_FAIL, "Unknown Error", true},
      {"raised text", [] { CZmOrvEnt::RaiseError("Not found"); }, 0, E_FAIL, "Not found", false},
      {"COM error without information", [] { _com_raise_error(E_OUTOFMEMORY); }, 0, E_OUTOFMEMORY, nullptr, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ClearErrorInfo();
    // The body receives the session and throws. The name "Probe" appears in the frame's log lines,
    // including the completed line checked below.
    const HRESULT hr = raw->CallInFrame("Probe", nullptr, c.flags, [&](CDataHolder&) -> HRESULT {
      c.fail();
      return S_OK;
    });
    EXPECT_EQ(hr, c.hr);
    const ErrorInfo info = TakeErrorInfo();
    // Error information is present exactly when the case gives a text. A raised COM error with no
    // information passes its HRESULT through without any.
    EXPECT_EQ(info.present, c.text != nullptr);
    if (c.text != nullptr) {
      EXPECT_EQ(info.description, c.text);
      EXPECT_EQ(info.source, "ORVE.ZmOrvEnt.1");
      EXPECT_EQ(info.guid, c.interfaceGuid ? IID_IZmOrvEnt : GUID_NULL);
    }
    EXPECT_TRUE(log.Contains("Exception: "));
    EXPECT_TRUE(log.Contains("CZmOrvEnt::Probe() completed"));
    // The lock is free again for the other clients' threads.
    auto other = std::async(std::launch::async, [&] { return keep->Attach(enStockData); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the call lock was kept";
  }
}

TEST_F(MainObject, AClientsTextCannotForgeALogLine) {
  CComPtr<IZmOrvEnt> object = SignedIn("frank", "f1");
  LogCapture log;
  // The symbol carries a newline followed by text that looks like a log line of its own.
  const _bstr_t forged("A\nERROR: forged line");
  object->Subscribe(forged, enEquity, enStockData);
  object->UnSubscribe(forged, enEquity, enStockData);
  // The frame upper-cases the symbol and the logger writes the newline as a backslash and n, so
  // the forged text stays inside one line.
  ASSERT_TRUE(log.Contains("A\\nERROR: FORGED LINE"));  // upper-cased by the frame, then escaped
  // No captured line holds a real newline before the forged text, in either letter case.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("\nERROR: FORGED"), std::string::npos) << line;
    EXPECT_EQ(line.find("\nERROR: forged"), std::string::npos) << line;
  }
}

TEST_F(MainObject, SubscriptionArgumentsAreCheckedWithTheirTexts) {
  CComPtr<IZmOrvEnt> object = SignedIn("frank", "f1");
  LogCapture log;

  // An absent or empty symbol: E_INVALIDARG before anything else, even
  // before the connection check, and without a completed line.
  CComPtr<IZmOrvEnt> unconnected = NewObject();
  // CComBSTR of an empty string gives a non-null, zero-length BSTR, so both the null case and the
  // empty case are tried.
  CComBSTR empty(u"");
  ASSERT_NE(empty.m_str, nullptr);
  // Both objects are tried; the unconnected one shows that the argument check comes before the
  // connection check.
  for (IZmOrvEnt* o : {static_cast<IZmOrvEnt*>(object), static_cast<IZmOrvEnt*>(unconnected)}) {
    for (BSTR s : {static_cast<BSTR>(nullptr), empty.m_str}) {
      VARIANT_BOOL b = VARIANT_FALSE;
      EXPECT_EQ(o->Subscribe(s, enEquity, enStockData), E_INVALIDARG);
      EXPECT_EQ(o->UnSubscribe(s, enEquity, enStockData), E_INVALIDARG);
      EXPECT_EQ(o->IsSymbolSubscribed(s, enEquity, enStockData, &b), E_INVALIDARG);
    }
  }
  EXPECT_FALSE(log.Contains("CZmOrvEnt::Subscribe() completed"));
  EXPECT_FALSE(log.Contains("CZmOrvEnt::UnSubscribe() completed"));
  // E_INVALIDARG is returned with no error information and no completed log line.
  EXPECT_FALSE(TakeErrorInfo().present);

  // A LONG where a SAFEARRAY is expected gives DISP_E_TYPEMISMATCH with no error information, and
  // only a log line.
  _variant_t integer(LONG(42));
  struct GroupCase {
    const char* name;
    _variant_t array;
    DataTypeEnum type;
    HRESULT hr;
    const char* text;  // null: no error information
  } cases[] = {
      {"SubscribeGroup", integer, enStockData, DISP_E_TYPEMISMATCH, nullptr},
      {"UnSubscribeGroup", integer, enStockData, DISP_E_TYPEMISMATCH, nullptr},
      {"SubscribeGroup", SymbolArray({}), enStockData, E_FAIL, "SubscribeGroup failed: parameter symbolArray is empty"},
      {"SubscribeGroup", SymbolArray({nullptr, nullptr}), enStockData, E_FAIL,
       "SubscribeGroup failed: parameter symbolArray is empty"},
      {"UnSubscribeGroup", SymbolArray({nullptr}), enStockData, E_FAIL,
       "UnSubscribeGroup failed: parameter symbolArray is empty"},
      // An empty array at the lowest bound has the highest upper bound.
      {"SubscribeGroup", SymbolArray({}, INT32_MIN), enStockData, E_FAIL,
       "SubscribeGroup failed: parameter symbolArray is empty"},
      {"UnSubscribeGroup", SymbolArray({}, INT32_MIN), enStockData, E_FAIL,
       "UnSubscribeGroup failed: parameter symbolArray is empty"},
      {"UnSubscribeGroup", SymbolArray({nullptr}, INT32_MAX), enStockData, E_FAIL,
       "UnSubscribeGroup failed: parameter symbolArray is empty"},
      {"SubscribeGroup", SymbolArray({"ANY"}), enIVATMData, E_FAIL, "Unknown message type 4."},
      {"UnSubscribeGroup", SymbolArray({"ANY"}), static_cast<DataTypeEnum>(12), E_FAIL,
       "Unknown message type 12."},
  };
  // For each case the method is chosen by name, and both the HRESULT and the presence of error
  // information are checked.
  for (GroupCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    ClearErrorInfo();
    // The case's name picks SubscribeGroup or UnSubscribeGroup.
    const bool subscribe = std::string(c.name) == "SubscribeGroup";
    const HRESULT hr = subscribe ? object->SubscribeGroup(c.array, enEquity, c.type)
                                 : object->UnSubscribeGroup(c.array, enEquity, c.type);
    EXPECT_EQ(hr, c.hr);
    const ErrorInfo info = TakeErrorInfo();
    EXPECT_EQ(info.present, c.text != nullptr);
    if (c.text != nullptr) {
      EXPECT_EQ(info.description, c.text);
    }
  }
  // A type mismatch leaves its trace only in the log, naming the method.
  EXPECT_TRUE(log.Contains("Invalid type parameter in method SubscribeGroup"));
  EXPECT_TRUE(log.Contains("Invalid type parameter in method UnSubscribeGroup"));

  // Arrays at either end of the index range are read whole and nothing past them.
  const std::vector<std::string> stocks = StockSymbols(*SessionOf("frank"));
  ASSERT_GE(stocks.size(), 2u);
  const std::vector<const char*> pair = {stocks[0].c_str(), stocks[1].c_str()};
  // INT32_MAX - 1 puts the pair at the indices INT32_MAX - 1 and INT32_MAX; INT32_MIN puts it at
  // INT32_MIN and INT32_MIN + 1. Both symbols must be subscribed and then unsubscribed, and
  // nothing past the last index may be read.
  for (LONG lower : {LONG(INT32_MAX - 1), LONG(INT32_MIN)}) {
    SCOPED_TRACE(lower);
    ASSERT_EQ(object->SubscribeGroup(SymbolArray(pair, lower), enEquity, enStockData), S_OK);
    for (const char* symbol : pair) {
      VARIANT_BOOL b = VARIANT_FALSE;
      EXPECT_EQ(object->IsSymbolSubscribed(_bstr_t(symbol), enEquity, enStockData, &b), S_OK);
      EXPECT_EQ(b, VARIANT_TRUE) << symbol;
    }
    ASSERT_EQ(object->UnSubscribeGroup(SymbolArray(pair, lower), enEquity, enStockData), S_OK);
    for (const char* symbol : pair) {
      VARIANT_BOOL b = VARIANT_TRUE;
      EXPECT_EQ(object->IsSymbolSubscribed(_bstr_t(symbol), enEquity, enStockData, &b), S_OK);
      EXPECT_EQ(b, VARIANT_FALSE) << symbol;
    }
  }

  // An unknown kind is refused by Subscribe with its number in the text, while IsSymbolSubscribed
  // answers S_OK with false instead of failing.
  for (int type : {12, 100}) {
    EXPECT_EQ(object->Subscribe(_bstr_t("ANY"), enEquity, static_cast<DataTypeEnum>(type)), E_FAIL);
    EXPECT_EQ(TakeErrorInfo().description, "Unknown message type " + std::to_string(type) + ".");
    VARIANT_BOOL b = VARIANT_TRUE;
    EXPECT_EQ(object->IsSymbolSubscribed(_bstr_t("ANY"), enEquity, static_cast<DataTypeEnum>(type), &b), S_OK);
    EXPECT_EQ(b, VARIANT_FALSE);
  }
  // The frame's error log line repeats the same description.
  EXPECT_TRUE(log.Contains("Description = Unknown message type 12."));
}

TEST_F(MainObject, SubscriptionsRecordTheUpperCasedSymbolPerKind) {
  CComPtr<IZmOrvEnt> object = SignedIn("gina", "g1");
  CDataHolder* session = SessionOf("gina");
  ASSERT_NE(session, nullptr);
  const std::vector<std::string> stocks = StockSymbols(*session);
  ASSERT_GE(stocks.size(), 3u);
  // Fails the test on any HRESULT other than S_OK, and returns whether the symbol is held for that
  // kind.
  auto isSubscribed = [&](const std::string& s, DataTypeEnum type) {
    VARIANT_BOOL b = VARIANT_FALSE;
    EXPECT_EQ(object->IsSymbolSubscribed(_bstr_t(s.c_str()), enEquity, type, &b), S_OK);
    return b == VARIANT_TRUE;
  };

  // The caller's own string is upper-cased in place.
  _bstr_t lower(Lower(stocks[0]).c_str());
  ASSERT_EQ(object->Subscribe(lower, enEquity, enStockData), S_OK);
  // The subscription changed the caller's own BSTR in place, so it now reads as the upper-case
  // symbol.
  EXPECT_EQ(Text(lower), stocks[0]);
  EXPECT_TRUE(isSubscribed(stocks[0], enStockData));
  EXPECT_FALSE(isSubscribed(stocks[0], enOptionData));

  // The ATM kind subscribes the stock and its options, but has no table to
  // answer for itself.
  ASSERT_EQ(object->Subscribe(_bstr_t(stocks[1].c_str()), enEquity, enIVATMData), S_OK);
  EXPECT_TRUE(isSubscribed(stocks[1], enStockData));
  EXPECT_TRUE(isSubscribed(stocks[1], enOptionData));
  EXPECT_FALSE(isSubscribed(stocks[1], enIVATMData));
  ASSERT_EQ(object->UnSubscribe(_bstr_t(stocks[1].c_str()), enEquity, enIVATMData), S_OK);
  EXPECT_FALSE(isSubscribed(stocks[1], enStockData));
  EXPECT_FALSE(isSubscribed(stocks[1], enOptionData));

  // A symbol never subscribed unsubscribes quietly.
  EXPECT_EQ(object->UnSubscribe(_bstr_t("NEVER"), enEquity, enStockData), S_OK);

  // Groups: null elements skipped, elements upper-cased; symbols
  // subscribed one by one leave with the group.
  ASSERT_EQ(object->SubscribeGroup(SymbolArray({Lower(stocks[2]).c_str(), nullptr}), enEquity, enStockData), S_OK);
  EXPECT_TRUE(isSubscribed(stocks[2], enStockData));
  // stocks[0] was subscribed on its own and still leaves with this group, and the lower-case
  // element matches the upper-case record.
  ASSERT_EQ(object->UnSubscribeGroup(SymbolArray({stocks[0].c_str(), Lower(stocks[2]).c_str()}), enEquity,
                                     enStockData),
            S_OK);
  EXPECT_FALSE(isSubscribed(stocks[0], enStockData));
  EXPECT_FALSE(isSubscribed(stocks[2], enStockData));

  // All and none.
  ASSERT_EQ(object->SubscribeAll(enStockData), S_OK);
  for (const std::string& s : stocks) EXPECT_TRUE(isSubscribed(s, enStockData)) << s;
  ASSERT_EQ(object->UnSubscribeAll(enStockData), S_OK);
  for (const std::string& s : stocks) EXPECT_FALSE(isSubscribed(s, enStockData)) << s;
}

// ATM holds the stock and its chain under the keys of the object's own
// stock and chain subscriptions: whichever goes first, what the others
// still need stays held, and what none needs goes.
TEST_F(MainObject, AtmAndTheStockAndChainOfItsSymbolHoldTheirKeysApart) {
  CComPtr<IZmOrvEnt> object = SignedIn("hank", "h1");
  CDataHolder* session = SessionOf("hank");
  ASSERT_NE(session, nullptr);
  const std::string stock = StockSymbols(*session).at(0);
  const _bstr_t symbol(stock.c_str());
  // Fails the test on any HRESULT other than S_OK, and returns whether the symbol is held for the
  // kind.
  auto held = [&](DataTypeEnum type) {
    VARIANT_BOOL b = VARIANT_FALSE;
    EXPECT_EQ(object->IsSymbolSubscribed(symbol, enEquity, type, &b), S_OK);
    return b == VARIANT_TRUE;
  };
  // A opens ATM, a closes it; S and s the stock; O and o the chain.
  for (const char* steps : {"ASOaso", "ASaOso", "SAsa", "OAao", "AOSaos", "AsSaS", "SOAsoa", "AaAa"}) {
    SCOPED_TRACE(steps);
    // The model: atm is whether ATM is open, own[0] whether the object's own stock subscription is
    // open, and own[1] whether its own chain subscription is open. Opening an already open key, as
    // the final S of "AsSaS" does, leaves it open.
    bool atm = false, own[2] = {false, false};
    for (const char* c = steps; *c; ++c) {
      const bool open = std::isupper(static_cast<unsigned char>(*c));
      const char what = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
      const DataTypeEnum type = what == 'A' ? enIVATMData : what == 'S' ? enStockData : enOptionData;
      ASSERT_EQ(open ? object->Subscribe(symbol, enEquity, type) : object->UnSubscribe(symbol, enEquity, type), S_OK);
      if (what == 'A') atm = open;
      if (what == 'S') own[0] = open;
      if (what == 'O') own[1] = open;
      // A kind is expected to be held while ATM or the object's own subscription of that kind is
      // open.
      EXPECT_EQ(held(enStockData), atm || own[0]) << "after " << *c;
      EXPECT_EQ(held(enOptionData), atm || own[1]) << "after " << *c;
    }
  }
}

// A client's sink across the transport whose handler either calls back in
// (Attach, which takes the object's call lock) or takes its own time.
class CallingBackSink final : public EventSinkBase {
 public:
  // When set, the handler calls Attach back through this pointer, so it waits for the object's
  // call lock.
  IZmOrvEnt* server = nullptr;
  // How long the handler sleeps before it counts the event.
  std::chrono::milliseconds stall{0};
  // Counts the handler runs that have finished.
  std::atomic<int> events{0};
  // True while the handler is running, so the test can wait for it before tearing the connection
  // down.
  std::atomic<bool> busy{false};
  STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    busy = true;
    if (server != nullptr) server->Attach(enStockData);
    std::this_thread::sleep_for(stall);
    ++events;
    busy = false;
    return S_OK;
  }
};

// Another call of the object (one that waits on a stalled service, say)
// holds the object's call lock past the event time-out while the client's
// handler, called back into, waits for it: that wait is ours, and the
// client is not cut off for it. A handler that keeps silent on its own as
// long still is.
TEST_F(MainObject, AHandlerWaitingForTheApiLockIsNotTakenForADeadClient) {
  using namespace std::chrono_literals;
  // The 300 ms limit is well below the 900 ms for which the lock is held and the silent handler
  // sleeps.
  orvsrv::SetEventCallTimeout(300ms);
  // Case one calls back with no stall and must not be cut off. Case two sleeps 900 ms without
  // calling back and must be cut off.
  const struct {
    const char* what;
    bool callsBack;
    std::chrono::milliseconds stall;
    bool cutOff;
  } cases[] = {
      {"waits for the object's call lock", true, 0ms, false},
      {"keeps silent on its own", false, 900ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CComPtr<IZmOrvEnt> object = NewObject();
    ASSERT_TRUE(object);
    orvrpc::UniqueFd a, b;
    ASSERT_TRUE(orvrpc::MakeSocketPair(&a, &b));
    // The object is served on one end of a socket pair, and the client reaches it through a proxy
    // on the other end, so events cross the transport.
    auto orve = orvrpc::Connection::Start(std::move(a), object, "orve side");
    auto client = orvrpc::Connection::Start(std::move(b), nullptr, "client side");
    IZmOrvEnt* remote = nullptr;
    ASSERT_EQ(client->GetRoot(IID_IZmOrvEnt, reinterpret_cast<void**>(&remote)), S_OK);
    CallingBackSink sink;
    sink.server = c.callsBack ? remote : nullptr;
    sink.stall = c.stall;
    {
      CComQIPtr<IConnectionPointContainer> container(remote);
      ASSERT_TRUE(container);
      CComPtr<IConnectionPoint> point;
      ASSERT_EQ(container->FindConnectionPoint(DIID__IZmOrvEventsEnt, &point), S_OK);
      DWORD cookie = 0;
      // The sink is advised through the proxy, so events reach it across the connection.
      ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    }

    std::promise<void> held;
    // Holds the object's call lock for 900 ms, so a callback into the object has to wait for it.
    std::thread holder([&] {
      CRITICAL_SECTION& calls = static_cast<CZmOrvEnt*>(object.p)->CallLock();
      EnterCriticalSection(&calls);
      held.set_value();
      std::this_thread::sleep_for(900ms);
      LeaveCriticalSection(&calls);
    });
    // Waits until the lock is really taken before firing the event.
    held.get_future().wait();
    // The event as the pool runs it, here on this thread.
    const CEventClientPtr& handle = static_cast<CZmOrvEnt*>(object.p)->Client();
    // Fires the stock event on this thread as the pool would, and returns once the call has been
    // answered or abandoned.
    CSendStockMsgWorker(handle, nullptr, false).DoTask();
    // Read right after DoTask: the callback case has finished its Attach by then, and the silent
    // case was abandoned after 300 ms, before its handler counted.
    const int answered = sink.events.load();
    holder.join();

    EXPECT_EQ(orve->IsClosed(), c.cutOff);
    EXPECT_EQ(answered, c.cutOff ? 0 : 1);
    // The handler can still be sleeping; the sink lives on the stack, so the test waits for it to
    // finish before tearing down.
    EXPECT_TRUE(Eventually([&] { return !sink.busy; }));
    // The proxy, both connection ends and the object are released in turn, and the sink must end
    // with no references, since it is destroyed at the end of the iteration.
    remote->Release();
    client->Close();
    orve->Close();
    EXPECT_TRUE(client->WaitClosed(std::chrono::seconds(5)));
    EXPECT_TRUE(orve->WaitClosed(std::chrono::seconds(5)));
    object.Release();
    EXPECT_TRUE(Eventually([&] { return sink.Refs() == 0; })) << "the sink is still held";
  }
  orvsrv::SetEventCallTimeout(std::chrono::milliseconds(-1));
}

TEST_F(MainObject, AnAdvisedSinkReceivesTheStocksItSubscribed) {
  CComPtr<IZmOrvEnt> object = SignedIn("carol", "c1");
  const std::vector<std::string> stocks = StockSymbols(*SessionOf("carol"));
  ASSERT_FALSE(stocks.empty());

  StockSink sink;
  CComQIPtr<IConnectionPointContainer> container(object);
  ASSERT_TRUE(container);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID__IZmOrvEventsEnt, &point), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

  // Only the last stock is subscribed, so every event must name that symbol alone.
  ASSERT_EQ(object->Subscribe(_bstr_t(stocks.back().c_str()), enEquity, enStockData), S_OK);
  Env()->Control()->PublishNow(1);
  EXPECT_TRUE(sink.WaitFor(stocks.back()));
  // Any other symbol in the sink means an event was sent for a symbol that was not subscribed.
  for (const std::string& s : sink.Symbols()) EXPECT_EQ(s, stocks.back()) << "an event for a symbol not subscribed";

  // Unadvise and the releases drop every reference the test holds. The wait below covers an event
  // that was already in flight.
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  point.Release();
  container.Release();
  object.Release();
  // An event already on its way holds the object, and the object the sink,
  // until that event has been fired.
  EXPECT_TRUE(Eventually([&] { return sink.Refs() == 0; })) << "the released object still holds the sink";
}

// An object that held the direct and non-standard kinds and is released
// leaves them all, so the objects after it (made at once, as likely as not
// at its very address) are served as anyone else: the first by the
// service, the next at once from what is cached.
TEST_F(MainObject, AReleasedObjectLeavesEveryKindAndTheObjectsAfterItAreServed) {
  CComPtr<IZmOrvEnt> first = SignedIn("erin", "e1");
  // A stock with direct and non-standard options.
  std::string chosen;
  // The search stops at the first stock whose direct options and non-standard options both come
  // back with a non-empty symbol.
  for (const std::string& s : StockSymbols(*SessionOf("erin"))) {
    CComPtr<IOptionsEnt> options;
    CComPtr<INstdOptionsEnt> nstd;
    BSTR symbol = nullptr;
    BSTR nstdSymbol = nullptr;
    // The && chain stops at the first failure, so symbol or nstdSymbol can stay null.
    // SysFreeString of a null BSTR does nothing, so both are freed unconditionally.
    const bool both = first->GetOptionsByStock_Direct(_bstr_t(s.c_str()), &options) == S_OK && options &&
                      options->get_Symbol(&symbol) == S_OK && SysStringLen(symbol) != 0 &&
                      first->GetNstdOptionsByStock(_bstr_t(s.c_str()), &nstd) == S_OK && nstd &&
                      nstd->get_Symbol(&nstdSymbol) == S_OK && SysStringLen(nstdSymbol) != 0;
    SysFreeString(symbol);
    SysFreeString(nstdSymbol);
    if (both) {
      chosen = s;
      break;
    }
  }
  ASSERT_FALSE(chosen.empty()) << "the service has no stock with direct and non-standard options";
  const _bstr_t stock(chosen.c_str());
  struct Kind {
    DataTypeEnum type;
  };
  // Two direct kinds and the non-standard kind, all subscribed by the first object before it is
  // released.
  const Kind kinds[] = {{enStockData_Direct}, {enOptionData_Direct}, {enNstdOptionData}};
  for (const Kind& k : kinds) ASSERT_EQ(first->Subscribe(stock, enEquity, k.type), S_OK) << TakeErrorInfo().description;
  // Records only the calls made from the release onward.
  Journal released;
  first.Release();
  // The direct kinds are subscribed at the service (the non-standard one
  // is only recorded): the release gives them back there too.
  size_t given = 0;
  // Every UnSubscribe and UnSubscribeGroup call that names the chosen stock is counted; at least
  // two are expected, one for each direct kind.
  for (const char* op : {"UnSubscribe", "UnSubscribeGroup"})
    for (const std::string& c : released.Calls(op)) given += c.find(chosen) != std::string::npos;
  EXPECT_GE(given, 2u) << "the direct kinds stay subscribed at the service for nobody";

  // One client: its object, its sink, and the connection point and cookie that Unadvise needs
  // later.
  struct Client {
    CComPtr<IZmOrvEnt> object;
    EventKindSink sink;
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
  };
  auto advised = [&](Client& c) {
    // Attach(Detach()) moves the signed-in reference into the member without an extra AddRef. An
    // ASSERT in this lambda returns from the lambda only.
    c.object.Attach(SignedIn("erin", "e1").Detach());
    CComQIPtr<IConnectionPointContainer> container(c.object);
    ASSERT_TRUE(container);
    ASSERT_EQ(container->FindConnectionPoint(DIID__IZmOrvEventsEnt, &c.point), S_OK);
    ASSERT_EQ(c.point->Advise(&c.sink, &c.cookie), S_OK);
  };
  Client next, late;
  advised(next);
  for (const Kind& k : kinds) {
    VARIANT_BOOL subscribed = VARIANT_TRUE;
    // The object made after the release must see none of the three kinds still subscribed.
    EXPECT_EQ(next.object->IsSymbolSubscribed(stock, enEquity, k.type, &subscribed), S_OK);
    EXPECT_EQ(subscribed, VARIANT_FALSE) << "kind " << k.type << " outlived the released object";
  }
  Journal journal;
  for (const Kind& k : kinds) ASSERT_EQ(next.object->Subscribe(stock, enEquity, k.type), S_OK);
  // At least one Subscribe or SubscribeGroup call has to reach the service, which shows the first
  // subscriber after the release was served by the service.
  EXPECT_FALSE(journal.Calls("Subscribe").empty() && journal.Calls("SubscribeGroup").empty())
      << "the first subscriber after the release was never subscribed at the service";
  Env()->Control()->PublishNow(3);
  EXPECT_TRUE(next.sink.WaitFor({7})) << "events seen: " << testing::PrintToString(next.sink.Ids());

  // The late client subscribes after data is cached, and it must receive the event with no new
  // publish.
  advised(late);
  for (const Kind& k : kinds) ASSERT_EQ(late.object->Subscribe(stock, enEquity, k.type), S_OK);
  EXPECT_TRUE(late.sink.WaitFor({7})) << "the cached rows were not sent to a late subscriber";
  // A second publish; afterwards both clients must still hold every kind.
  Env()->Control()->PublishNow(3);
  for (Client* c : {&next, &late}) {
    for (const Kind& k : kinds) {
      VARIANT_BOOL subscribed = VARIANT_FALSE;
      EXPECT_EQ(c->object->IsSymbolSubscribed(stock, enEquity, k.type, &subscribed), S_OK);
      EXPECT_EQ(subscribed, VARIANT_TRUE) << "kind " << k.type;
    }
  }

  // Each client is unadvised and released, and its sink must end with no server references, since
  // the sinks live inside Client objects on the stack.
  for (Client* c : {&next, &late}) {
    EXPECT_EQ(c->point->Unadvise(c->cookie), S_OK);
    c->point.Release();
    c->object.Release();
    EXPECT_TRUE(Eventually([&] { return c->sink.Refs() == 0; })) << "the server still holds a sink";
  }
}

TEST_F(MainObject, MethodsWorkByNameThroughIDispatch) {
  CComPtr<IZmOrvEnt> object = NewObject();
  // IZmOrvEnt converts to IDispatch directly, so no QueryInterface is needed. Calls are dispatched
  // by name.
  IDispatch* disp = object;
  EXCEPINFO info;

  // A failure comes back as an exception with its text and code.
  EXPECT_EQ(CallByName(disp, u"Subscribe", {_variant_t("ANY"), _variant_t(LONG(enEquity)),
                                            _variant_t(LONG(enStockData))},
                       &info),
            DISP_E_EXCEPTION);
  // The failure's HRESULT comes back in scode, while Invoke itself returns DISP_E_EXCEPTION.
  EXPECT_EQ(info.scode, E_FAIL);
  EXPECT_EQ(ExcepText(info), "No connection");

  EXPECT_EQ(CallByName(disp, u"Connect", {_variant_t("nobody"), _variant_t("x")}, &info), DISP_E_EXCEPTION);
  EXPECT_EQ(ExcepText(info), "Invalid user id or password");

  ASSERT_EQ(CallByName(disp, u"Connect", {_variant_t("carol"), _variant_t("c1")}, &info), S_OK);
  const std::vector<std::string> stocks = StockSymbols(*SessionOf("carol"));
  ASSERT_FALSE(stocks.empty());
  const _variant_t symbol(stocks[0].c_str());
  ASSERT_EQ(CallByName(disp, u"SubscribeGroup",
                       {SymbolArray({stocks[0].c_str()}), _variant_t(LONG(enEquity)), _variant_t(LONG(enStockData))},
                       &info),
            S_OK);
  _variant_t result;
  // The method's VARIANT_BOOL out parameter comes back as the VT_BOOL result.
  ASSERT_EQ(CallByName(disp, u"IsSymbolSubscribed",
                       {symbol, _variant_t(LONG(enEquity)), _variant_t(LONG(enStockData))}, &info, &result),
            S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);
  // A LONG in place of the array gives DISP_E_TYPEMISMATCH as Invoke's own return value, not as an
  // exception.
  EXPECT_EQ(CallByName(disp, u"UnSubscribeGroup",
                       {_variant_t(LONG(7)), _variant_t(LONG(enEquity)), _variant_t(LONG(enStockData))}, &info),
            DISP_E_TYPEMISMATCH);
  // Disconnect takes no arguments, so CallByName passes a null argument array.
  EXPECT_EQ(CallByName(disp, u"Disconnect", {}, &info), S_OK);
}

}  // namespace
}  // namespace orvtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The environment is made before any test runs; gtest takes ownership of it through
  // AddGlobalTestEnvironment and runs its SetUp before the first test.
  orvtest::Env() = new orvtest::MainObjectEnvironment();
  ::testing::AddGlobalTestEnvironment(orvtest::Env());
  return RUN_ALL_TESTS();
}

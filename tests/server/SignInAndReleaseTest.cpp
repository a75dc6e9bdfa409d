// The main object against a service that stalls, goes away or refuses a
// sign-in: what orv.ini keeps, what a released object gives back in every
// session it joined, and how long the release and other users' calls take
// meanwhile. orvsim is stopped (SIGSTOP) for a stalled service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/com/atlbase.h"
#include "platform/com/comdef.h"
#include "server/CZmOrvEnt.h"
#include "tests/feed/LogCapture.h"
#include "tests/feed/SessionServiceSupport.h"
#include "tests/server/MainObjectEnvironment.h"
#include "tests/server/MainObjectTestSupport.h"
#include "platform/sys/Syscalls.h"
#include "platform/win/folders.h"
#include "platform/win/profile.h"

using namespace std::chrono_literals;

namespace orvtest {
namespace {

class SignInEnvironment : public MainObjectSimEnvironment {
 public:
  SignInEnvironment()
      : MainObjectSimEnvironment(SimOptions{{"--user", "ivy:i1", "--user", "jack:j1", "--user", "kate:k1", "--user",
                                             "liam:l1", "--user", "mona:m1", "--user", "nina:n1", "--user", "otto:o1",
                                             "--user", "pia:p1", "--user", "quin:q1", "--user", "rosa:r1",
                                             "--user", "sven:s1", "--user", "tara:t1", "--user", "uma:u1",
                                             "--user", "vic:v1", "--user", "walt:w1", "--user", "xena:x1",
                                             "--user", "yves:y1", "--user", "zoe:z1", "--user", "ada:a1",
                                             "--future-roots", "4"},
                                            false}) {}
};

std::string IniPath() { return orvwin::UserDataFolder() + "orv.ini"; }

std::string IniValue(const char* key) {
  char buffer[256] = {};
  GetPrivateProfileStringA("Main", key, "<absent>", buffer, sizeof buffer, IniPath().c_str());
  return buffer;
}

void SetIniValue(const char* key, const char* value) {
  WritePrivateProfileStringA("Main", key, value, IniPath().c_str());
}

CComPtr<IZmOrvEnt> SignedIn(const char* user, const char* password, bool futures = false) {
  CComPtr<IZmOrvEnt> object = NewObject();
  const HRESULT hr = futures ? object->FutConnect(_bstr_t(user), _bstr_t(password))
                             : object->Connect(_bstr_t(user), _bstr_t(password));
  EXPECT_EQ(hr, S_OK) << user << ": " << TakeError();
  return object;
}

std::shared_ptr<CDataHolder> SessionOf(const char* user) {
  auto& map = CZmOrvEnt::UserDataHolderMap();
  auto it = map.find(U16(user));
  return it == map.end() ? nullptr : it->second;
}

std::vector<std::string> StockSymbols(CDataHolder& session) {
  std::vector<StockRecord> records;
  session.GetStocks(u"", records, false);
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(Text(r.Symbol));
  return out;
}

std::vector<std::string> FutureSymbols(CDataHolder& session) {
  std::vector<FutureRecord> records;
  session.GetFutures(u"", records);
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(Text(r.Symbol));
  return out;
}

// Stops orvsim's process for the scope: every call to it waits out the
// call time-out. Its pending work goes on once it runs again.
class StalledService {
 public:
  StalledService() { EXPECT_TRUE(orvsim::PauseProcess(Env()->ServicePid())); }
  ~StalledService() { Resume(); }
  void Resume() {
    if (!m_resumed) ::kill(Env()->ServicePid(), SIGCONT);
    m_resumed = true;
  }

 private:
  bool m_resumed = false;
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    CSettings::UseCompression = 0;
    Env()->Control()->ClearInjections();
    SetErrorInfo(0, nullptr);
  }
};

// The credentials in orv.ini are the user's saved sign-in: only the service
// turning them down for a sign-in of its own says they are wrong. A join
// refused by the session, a service that is stalled or gone, leave them.
TEST_F(SignIn, OnlyTheServiceRefusingANewSignInBlanksTheStoredCredentials) {
  CComPtr<IZmOrvEnt> ivy = SignedIn("ivy", "i1");
  CComPtr<IZmOrvEnt> ivyFutures = SignedIn("ivy", "i1", true);
  enum class Service { kUp, kStalled, kGone };
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    bool futures;
    Service service;
    bool blanked;
  } cases[] = {
      {"a wrong password onto a live session", "ivy", "wrong", false, Service::kUp, false},
      {"a wrong password onto a live futures session", "ivy", "wrong", true, Service::kUp, false},
      {"a new session while the service is stalled", "jack", "j1", false, Service::kStalled, false},
      {"the service refusing a new session", "jack", "wrong", false, Service::kUp, true},
      {"the futures service refusing a new session", "jack", "wrong", true, Service::kUp, true},
      // Last: the first call after the service's restart fails on the
      // connection left over from before it.
      {"a new session while the service is gone", "jack", "j1", false, Service::kGone, false},
      {"a new futures session while the service is gone", "jack", "j1", true, Service::kGone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* userKey = c.futures ? "FutUsername" : "Username";
    const char* passwordKey = c.futures ? "FutPassword" : "Password";
    SetIniValue(userKey, "saved");
    SetIniValue(passwordKey, "secret");
    CComPtr<IZmOrvEnt> object = NewObject();
    HRESULT hr;
    {
      std::unique_ptr<StalledService> stalled;
      if (c.service == Service::kStalled) stalled.reset(new StalledService);
      if (c.service == Service::kGone) Env()->StopService();
      hr = c.futures ? object->FutConnect(_bstr_t(c.user), _bstr_t(c.password))
                     : object->Connect(_bstr_t(c.user), _bstr_t(c.password));
    }
    if (c.service == Service::kGone) Env()->StartServiceAgain();
    EXPECT_EQ(hr, E_FAIL);
    const std::string error = TakeError();
    EXPECT_EQ(IniValue(userKey), c.blanked ? "" : "saved") << error;
    EXPECT_EQ(IniValue(passwordKey), c.blanked ? "" : "secret") << error;
  }
  // Back again, the service signs the user in and the credentials are
  // stored; the first call may still meet a connection from before.
  CComPtr<IZmOrvEnt> back = NewObject();
  EXPECT_TRUE(Eventually([&] { return back->Connect(_bstr_t("jack"), _bstr_t("j1")) == S_OK; }));
  EXPECT_EQ(IniValue("Username"), "jack");
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// orv.ini gets the password in clear: it is made the user's alone whatever
// mode a hand-made file had, and a link at its name is never followed to
// a file that others may read.
TEST_F(SignIn, TheStoredPasswordIsTheUsersAloneAndNeverWrittenThroughALink) {
  const std::string ini = IniPath();
  const std::string elsewhere = Env()->Folder() + "/elsewhere.ini";
  const std::string handMade = "[Main]\nOther=kept\n";
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    bool link;
  } cases[] = {
      {"a hand-made file readable by all", "kate", "k1", false},
      {"a link to a file readable by all", "liam", "l1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(ini.c_str());
    const std::string file = c.link ? elsewhere : ini;
    std::ofstream(file) << handMade;
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    if (c.link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), ini.c_str()), 0);
    }
    CComPtr<IZmOrvEnt> object = SignedIn(c.user, c.password);
    struct stat st;
    ASSERT_EQ(::lstat(ini.c_str(), &st), 0);
    if (c.link) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
      EXPECT_EQ(FileText(elsewhere), handMade) << "written through the link";
      struct stat target;
      ASSERT_EQ(::stat(elsewhere.c_str(), &target), 0);
      EXPECT_EQ(target.st_mode & 07777, 0644u);
    } else {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(IniValue("Username"), c.user);
      EXPECT_EQ(IniValue("Password"), c.password);
      EXPECT_EQ(IniValue("Other"), "kept");
    }
  }
  ::unlink(ini.c_str());
}

// The file calls of the scope pass to the system but one: the nth call of
// the chosen kind fails with EIO, as a failing device fails it.
class FailingFileCall {
 public:
  enum Kind { kWrite, kSync, kRename };
  FailingFileCall(Kind kind, int nth) : m_use(Table()) {
    s_kind = kind;
    s_left = nth;
    s_struck = false;
  }
  static bool Struck() { return s_struck; }

 private:
  static bool Strikes(Kind kind) {
    if (kind != s_kind || s_left <= 0 || --s_left != 0) return false;
    s_struck = true;
    errno = EIO;
    return true;
  }
  static ssize_t Write(int fd, const void* data, size_t size) {
    return Strikes(kWrite) ? -1 : ::write(fd, data, size);
  }
  static int Sync(int fd) { return Strikes(kSync) ? -1 : ::fsync(fd); }
  static int Rename(const char* from, const char* to) { return Strikes(kRename) ? -1 : ::rename(from, to); }
  static const orvsys::Syscalls* Table() {
    static const orvsys::Syscalls table = [] {
      orvsys::Syscalls t = orvsys::RealSyscalls();
      t.write = &Write;
      t.fsync = &Sync;
      t.rename = &Rename;
      return t;
    }();
    return &table;
  }
  static inline std::atomic<Kind> s_kind{kWrite};
  static inline std::atomic<int> s_left{0};
  static inline std::atomic<bool> s_struck{false};
  orvsys::ScopedSyscalls m_use;
};

// The stored user name and password are one sign-in: whichever step of
// writing orv.ini fails, the file holds the old pair or the new one, never
// a new password beside the old user name, and a failure is logged.
TEST_F(SignIn, AFailedWriteOfOrvIniLeavesAWholePairAndIsLogged) {
  struct Case {
    const char* what;
    FailingFileCall::Kind kind;
    int nth;
    const char* user;
    const char* password;
  } cases[] = {
      {"the first write", FailingFileCall::kWrite, 1, "uma", "u1"},
      {"the first flush", FailingFileCall::kSync, 1, "vic", "v1"},
      {"the first rename", FailingFileCall::kRename, 1, "walt", "w1"},
      {"the second rename", FailingFileCall::kRename, 2, "xena", "x1"},
      {"the flush after the first rename", FailingFileCall::kSync, 2, "yves", "y1"},
      {"the third flush", FailingFileCall::kSync, 3, "zoe", "z1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetIniValue("Username", "saved");
    SetIniValue("Password", "secret");
    LogCapture log;
    CComPtr<IZmOrvEnt> object = NewObject();
    HRESULT hr;
    bool struck;
    {
      FailingFileCall failing(c.kind, c.nth);
      hr = object->Connect(_bstr_t(c.user), _bstr_t(c.password));
      struck = FailingFileCall::Struck();
    }
    // The sign-in itself stands: the service took the pair.
    EXPECT_EQ(hr, S_OK) << TakeError();
    const std::pair<std::string, std::string> stored(IniValue("Username"), IniValue("Password"));
    const std::pair<std::string, std::string> before("saved", "secret"), after(c.user, c.password);
    EXPECT_TRUE(stored == before || stored == after) << stored.first << " / " << stored.second;
    if (struck) {
      EXPECT_TRUE(log.Contains("orv.ini cannot be written")) << "nothing logged";
    }
    if (stored != after) {
      EXPECT_TRUE(struck);
    }
  }
}

// No thread of the scope's pools starts, as when the system is out of
// threads.
class NoThreadStarts {
 public:
  NoThreadStarts() : m_use(Table()) {}

 private:
  static int Start(std::thread*, std::function<void()>) { return EAGAIN; }
  static const orvsys::Syscalls* Table() {
    static const orvsys::Syscalls table = [] {
      orvsys::Syscalls t = orvsys::RealSyscalls();
      t.startThread = &Start;
      return t;
    }();
    return &table;
  }
  orvsys::ScopedSyscalls m_use;
};

// A session whose tables could start no event thread says so to the client
// that subscribes and in the log, and takes no key whose events would all be
// dropped; once threads can start again its subscriptions work.
TEST_F(SignIn, ASessionWithoutEventThreadsRefusesSubscriptionsUntilTheyStart) {
  LogCapture log;
  auto none = std::make_unique<NoThreadStarts>();
  CComPtr<IZmOrvEnt> object = SignedIn("ada", "a1");
  std::string stock;
  {
    EXPECT_TRUE(log.Contains("cannot start the event threads"));
    const std::shared_ptr<CDataHolder> session = SessionOf("ada");
    ASSERT_TRUE(session);
    stock = StockSymbols(*session).at(0);
    EXPECT_EQ(object->Subscribe(_bstr_t(stock.c_str()), enEquity, enStockData), E_FAIL);
    EXPECT_EQ(TakeError(), "No event thread could be started for message type 0.");
    EXPECT_TRUE(log.Contains("No event thread could be started for message type 0."));
    EXPECT_FALSE(session->FindStorage(enStockData)->IsSubscribed(CSymbolKey(U16(stock), 0)));
  }
  none.reset();
  EXPECT_EQ(object->Subscribe(_bstr_t(stock.c_str()), enEquity, enStockData), S_OK) << TakeError();
  EXPECT_TRUE(SessionOf("ada")->GetStorage(enStockData)->HasEventThreads());
}

// The keys of the service's connected managers that name symbol, as
// "manager: type symbol symbol_type".
std::vector<std::string> HeldAtService(const std::string& symbol) {
  OrvSim::Subscriptions_var all = Env()->Control()->ReadSubscriptions();
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < all->length(); ++i) {
    if (!all[i].connected) continue;
    for (CORBA::ULong k = 0; k < all[i].keys.length(); ++k) {
      const std::string key = all[i].keys[k].in();
      if (key.find(" " + symbol + " ") != std::string::npos)
        out.push_back(std::to_string(all[i].manager) + ": " + key);
    }
  }
  return out;
}

class Release : public SignIn {};

// The keys belong to the object, not to its last sign-in: an object released
// after a sign-in that failed, or that named another user, gives back every
// key it took in every session it joined, in the tables and at the service.
TEST_F(Release, EveryKeyOfEverySessionTheObjectJoinedGoes) {
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    // The later sign-in: another user (nullptr for none) and its password.
    const char* laterUser;
    const char* laterPassword;
    bool laterSucceeds;
  } cases[] = {
      {"a later sign-in that the session refused", "mona", "m1", "mona", "wrong", false},
      {"a later sign-in that the service refused", "nina", "n1", "nobody", "x", false},
      {"a later sign-in as another user", "otto", "o1", "pia", "p1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CComPtr<IZmOrvEnt> object = SignedIn(c.user, c.password);
    ASSERT_EQ(object->FutConnect(_bstr_t(c.user), _bstr_t(c.password)), S_OK) << TakeError();
    const std::shared_ptr<CDataHolder> first = SessionOf(c.user);
    ASSERT_TRUE(first);
    const std::string stock = StockSymbols(*first).at(0);
    const std::string future = FutureSymbols(*first).at(0);
    ASSERT_EQ(object->Subscribe(_bstr_t(stock.c_str()), enEquity, enStockData), S_OK) << TakeError();
    ASSERT_EQ(object->Subscribe(_bstr_t(future.c_str()), enFuture, enFutureData), S_OK) << TakeError();
    EXPECT_EQ(object->Connect(_bstr_t(c.laterUser), _bstr_t(c.laterPassword)), c.laterSucceeds ? S_OK : E_FAIL);
    TakeError();
    std::string later;
    std::shared_ptr<CDataHolder> second;
    if (c.laterSucceeds) {
      second = SessionOf(c.laterUser);
      ASSERT_TRUE(second);
      later = StockSymbols(*second).at(1);
      ASSERT_EQ(object->Subscribe(_bstr_t(later.c_str()), enEquity, enStockData), S_OK) << TakeError();
    }
    ASSERT_FALSE(HeldAtService(stock).empty());
    object.Release();
    EXPECT_FALSE(first->FindStorage(enStockData)->IsSubscribed(CSymbolKey(U16(stock), 0)));
    EXPECT_FALSE(first->FindStorage(enFutureData)->IsSubscribed(CSymbolKey(U16(future), 0)));
    EXPECT_EQ(HeldAtService(stock), std::vector<std::string>());
    EXPECT_EQ(HeldAtService(future), std::vector<std::string>());
    if (second) {
      EXPECT_FALSE(second->FindStorage(enStockData)->IsSubscribed(CSymbolKey(U16(later), 0)));
      EXPECT_EQ(HeldAtService(later), std::vector<std::string>());
    }
  }
}

// A release against a stalled service: it waits out one call time-out in
// all, not one per call or per future, marks the service lost so that the
// rebuild takes over what it could not finish, and another user's call that
// asks the service nothing answers throughout. The figures go to the output.
TEST_F(Release, AgainstAStalledServiceItTakesOneTimeOutAndNobodyWaitsForIt) {
  CComPtr<IZmOrvEnt> holder = SignedIn("quin", "q1");
  ASSERT_EQ(holder->FutConnect(_bstr_t("quin"), _bstr_t("q1")), S_OK) << TakeError();
  const std::shared_ptr<CDataHolder> session = SessionOf("quin");
  std::vector<std::string> futures = FutureSymbols(*session);
  ASSERT_GE(futures.size(), 8u);
  futures.resize(8);
  for (const std::string& f : futures)
    ASSERT_EQ(holder->Subscribe(_bstr_t(f.c_str()), enFuture, enFutureData), S_OK) << TakeError();
  // All but the one the other user holds.
  std::vector<std::string> stocks = StockSymbols(*session);
  stocks.erase(stocks.begin());
  for (const std::string& s : stocks)
    ASSERT_EQ(holder->Subscribe(_bstr_t(s.c_str()), enEquity, enStockData), S_OK) << TakeError();
  CComPtr<IZmOrvEnt> other = SignedIn("rosa", "r1");
  const _bstr_t held(StockSymbols(*SessionOf("rosa")).at(0).c_str());
  ASSERT_EQ(std::count(stocks.begin(), stocks.end(), Text(held)), 0);
  ASSERT_EQ(other->Subscribe(held, enEquity, enStockData), S_OK) << TakeError();

  LogCapture log;
  std::atomic<bool> started{false}, done{false};
  log.onLine = [&](const std::string& line) {
    if (line.find("_UnsubcribeThread THREAD STARTED") != std::string::npos) started = true;
  };
  StalledService stalled;
  using Clock = std::chrono::steady_clock;
  Clock::duration releaseTook{};
  std::thread release([&] {
    const auto start = Clock::now();
    holder.Release();
    releaseTook = Clock::now() - start;
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // The other user's calls while the release is in progress.
  size_t answered = 0;
  Clock::duration slowest{};
  while (!done) {
    const auto start = Clock::now();
    VARIANT_BOOL subscribed = VARIANT_FALSE;
    const HRESULT hr = other->IsSymbolSubscribed(held, enEquity, enStockData, &subscribed);
    const auto took = Clock::now() - start;
    ASSERT_EQ(hr, S_OK) << TakeError();
    EXPECT_EQ(subscribed, VARIANT_TRUE);
    slowest = std::max(slowest, took);
    if (!done) ++answered;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  release.join();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("release of 8 futures and %zu stocks against a stalled service: %.0f ms (ServerTimeout %lu ms); "
              "another user's IsSymbolSubscribed meanwhile: %zu calls, slowest %.3f ms\n",
              stocks.size(), ms(releaseTook), static_cast<unsigned long>(CSettings::ServerTimeout),
              answered, ms(slowest));
  RecordProperty("release_ms", static_cast<int>(ms(releaseTook)));
  RecordProperty("other_user_slowest_us", static_cast<int>(ms(slowest) * 1000));
  // Answered while the release waited for the service, not after it.
  EXPECT_GT(answered, 10u) << "another user's calls waited for the release";
  // The time-out marked the service lost: the rebuild finishes the job.
  EXPECT_TRUE(session->IsRebuilding(false));
  EXPECT_TRUE(session->IsRebuilding(true));
  EXPECT_TRUE(log.Contains("ran out of time") || log.Count("is lost; the session will be rebuilt") >= 2);
  stalled.Resume();
  // Once the service runs again the rebuild signs the old managers off:
  // none of the released keys stays held at the service.
  ASSERT_TRUE(Eventually([&] { return !session->IsRebuilding(false) && !session->IsRebuilding(true); }, 30s));
  std::vector<std::string> released = futures;
  released.insert(released.end(), stocks.begin(), stocks.end());
  for (const std::string& symbol : released)
    EXPECT_TRUE(Eventually([&] { return HeldAtService(symbol).empty(); })) << symbol << " is still held";
}

// A call that meets a stalled service holds its own user's calls and
// nobody else's: another user's call that asks the service nothing answers
// throughout, for a subscription and for a query alike.
TEST_F(Release, ACallWaitingOnAStalledServiceHoldsNoOtherUsersCalls) {
  CComPtr<IZmOrvEnt> other = SignedIn("tara", "t1");
  const _bstr_t held(StockSymbols(*SessionOf("tara")).at(0).c_str());
  ASSERT_EQ(other->Subscribe(held, enEquity, enStockData), S_OK) << TakeError();
  CComPtr<IZmOrvEnt> caller = SignedIn("sven", "s1");
  const std::vector<std::string> stocks = StockSymbols(*SessionOf("sven"));
  ASSERT_GE(stocks.size(), 3u);
  const struct {
    const char* what;
    const char* startedLine;
    std::function<HRESULT()> call;
  } cases[] = {
      {"a subscription of a direct stock", "CZmOrvEnt::Subscribe() started",
       [&] { return caller->Subscribe(_bstr_t(stocks[1].c_str()), enEquity, enStockData_Direct); }},
      {"a query of a stock nobody holds", "CZmOrvEnt::GetStockBySymbol() started",
       [&] {
         CComPtr<IStocksEnt> data;
         return caller->GetStockBySymbol(_bstr_t(stocks[2].c_str()), &data);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    std::atomic<bool> started{false}, done{false};
    log.onLine = [&](const std::string& line) {
      if (line.find(c.startedLine) != std::string::npos) started = true;
    };
    StalledService stalled;
    std::thread call([&] {
      c.call();
      done = true;
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    size_t answered = 0;
    while (!done) {
      VARIANT_BOOL subscribed = VARIANT_FALSE;
      ASSERT_EQ(other->IsSymbolSubscribed(held, enEquity, enStockData, &subscribed), S_OK) << TakeError();
      EXPECT_EQ(subscribed, VARIANT_TRUE);
      if (!done) ++answered;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    call.join();
    EXPECT_GT(answered, 10u) << "another user's calls waited for the stalled call";
    stalled.Resume();
    const std::shared_ptr<CDataHolder> session = SessionOf("sven");
    ASSERT_TRUE(Eventually([&] { return !session->IsRebuilding(false); }, 30s));
  }
}

}  // namespace
}  // namespace orvtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  orvtest::Env() = new orvtest::SignInEnvironment();
  ::testing::AddGlobalTestEnvironment(orvtest::Env());
  return RUN_ALL_TESTS();
}

// The life-cycle checker of the whole road: a seeded random walk over the
// real orvsim, ORVE, the bridge and a DDE client holding many advise links,
// checked after every step.
//
// The bridge runs in this process on its own thread, as its program runs it
// (the same shell, the same server object), with a clock the walk drives: a
// posting pass is five seconds of the bridge's time, a refresh pass comes
// every 25.5 of them, and a reconnection waits its pauses on the same
// clock. ORVE and orvsim are programs of their own; ORVE is started by COM
// as the bridge asks for it, orvsim on a fixed port so that it can be
// killed and started again where ORVE finds it.
//
// After every step the walk publishes a new value for every key an open
// link shows (through orvsim's control object, so the exact value is
// known) and lets the bridge's time run, pass by pass, until every open
// link shows its key's latest value and orvsim holds exactly the
// subscriptions that the open links need. A link that shows anything else
// when the design's timers have run out is a failure. And whatever a link
// is sent on the way must be a value the service held for its key (what the
// walk read or published there), never one older than a value the link was
// sent before it: a cell never shows a number the market did not publish.
//
// Other DDE clients come and go as processes of their own, holding links
// of their own, and are killed in the middle of their links' traffic: the
// bridge must let go of what only they held (their conversations, the
// service's keys) while every other link goes on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvSimControl.hh"
#include "OrvSimProcess.h"
#include "dde/CDDEServer.h"
#include "dde/CDataHolder.h"
#include "dde/ZmDDEShell.h"
#include "platform/dde/ddeml.h"
#include "platform/ui/clock.h"
#include "platform/ui/winuser.h"
#include "platform/win/process.h"
#include "platform/win/resource.h"
#include "tests/server/OrveProcessSupport.h"
#include "tests/ui/PtyTerminal.h"
#include "tests/walk/ServiceSteps.h"
#include "tests/walk/StepTable.h"
#include "tests/walk/WalkRunner.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const char kUser[] = "alice";
const char kPassword[] = "secret";
// ORVE's calls to the service time out after this; a stall is longer.
const int kServerTimeoutMs = 2000;
// The bridge's time per posting pass, and the design's bound on how long a
// link may wait for a value after a step: a posting pass, the refresh pass
// that retries what was refused and the posting pass after it.
const ULONGLONG kPassMs = 5000;
const ULONGLONG kStepBoundMs = 40000;
// After a step that replaces a process (ORVE, orvsim) or signs in again,
// the reconnection's pauses and ORVE's own rebuild come first.
const ULONGLONG kRecoveryBoundMs = 240000;
// Real time ORVE needs to pull a published value and send its event
// (a pull cycle is one second). A sanitizer build runs every process of the
// road a few times slower: a burst of a thousand links' events takes longer
// to deliver, though no timer of the design changes. A frozen link stays
// frozen at any pace.
#ifdef ORV_WALK_SANITIZED
const auto kRealPace = 3000ms;
#else
const auto kRealPace = 1300ms;
#endif
// Real time of posting passes back to back after ORVE is replaced.
const auto kQuickPassesTime = 3000ms;
// Passes past the design's time while values are still arriving.
constexpr int kMaxExtraPasses = 40;

// ---- words of a step ----------------------------------------------------------

// Words are separated by blanks; a word with blanks is written in quotes
// (futures option symbols have one).
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    std::string word;
    if (text[i] == '"') {
      const size_t end = text.find('"', i + 1);
      word = text.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      const size_t end = text.find(' ', i);
      word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? text.size() : end;
    }
    words.push_back(word);
  }
  return words;
}

std::string Quote(const std::string& word) {
  return word.find(' ') == std::string::npos && !word.empty() ? word : "\"" + word + "\"";
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + Quote(w);
  return out;
}

std::string Price(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}


// Whether a cell's text is a number rather than the blank of no value.
bool IsNumber(const std::string& text) {
  if (text.empty() || text[0] == ' ') return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0';
}

// ---- the market, as orvsim lists it -------------------------------------------

struct Option {
  std::string symbol, underlying;
  int year = 0, month = 0;
};

struct Point {
  int term = 0, otm = 0;
  char type = 'C';
};

struct Market {
  std::vector<std::string> stocks;
  std::map<std::string, double> lastOf;  // a stock's price when the service started
  std::map<std::string, std::vector<Option>> options, nstd;
  std::map<std::string, Option> optionBySymbol, nstdBySymbol, futOptionBySymbol;
  std::vector<std::string> futures;
  std::map<std::string, std::string> rootOf;  // future -> root
  std::map<std::string, std::vector<Option>> futOptions;
  std::map<std::string, std::vector<int>> ivx, futIvx, hv;
  std::map<std::string, std::vector<Point>> surface, futSurface;
  std::vector<std::string> roots;
  std::vector<int> rates;
  std::vector<std::string> allOptions;  // in the market's order

  void Read(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Futures option symbols hold a blank: the kind and the last words
      // are blank-free, the symbol is what lies between.
      std::vector<std::string> w = Split(line);
      if (w.empty()) continue;
      const std::string& kind = w[0];
      auto option = [&](size_t tail) {
        Option o;
        const std::string expiry = w.back();
        o.year = std::atoi(expiry.substr(0, 4).c_str());
        o.month = std::atoi(expiry.substr(5, 2).c_str());
        o.underlying = w[w.size() - 2];
        std::vector<std::string> name(w.begin() + 1, w.end() - static_cast<long>(tail));
        for (const std::string& part : name) o.symbol += (o.symbol.empty() ? "" : " ") + part;
        return o;
      };
      if (kind == "stock") {
        stocks.push_back(w[1]);
        if (w.size() > 2) lastOf[w[1]] = std::atof(w[2].c_str());
      } else if (kind == "option") {
        Option o = option(2);
        options[o.underlying].push_back(o);
        optionBySymbol[o.symbol] = o;
        allOptions.push_back(o.symbol);
      } else if (kind == "nstd") {
        Option o = option(2);
        nstd[o.underlying].push_back(o);
        nstdBySymbol[o.symbol] = o;
      } else if (kind == "future") {
        futures.push_back(w[1]);
        rootOf[w[1]] = w[2];
        if (std::find(roots.begin(), roots.end(), w[2]) == roots.end()) roots.push_back(w[2]);
      } else if (kind == "futoption") {
        Option o = option(2);
        futOptions[o.underlying].push_back(o);
        futOptionBySymbol[o.symbol] = o;
      } else if (kind == "ivindex") {
        ivx[w[1]].push_back(std::atoi(w[2].c_str()));
      } else if (kind == "futivindex") {
        futIvx[w[1]].push_back(std::atoi(w[2].c_str()));
      } else if (kind == "ivsurface" || kind == "futivsurface") {
        (kind == "ivsurface" ? surface : futSurface)[w[1]].push_back(
            {std::atoi(w[2].c_str()), std::atoi(w[3].c_str()), w[4][0]});
      } else if (kind == "hv") {
        hv[w[1]].push_back(std::atoi(w[2].c_str()));
      } else if (kind == "rate") {
        rates.push_back(std::atoi(w[2].c_str()));
      }
    }
  }
};

// ---- links ------------------------------------------------------------------------

// What a link shows: the orvsim name of the value it must show, its text
// for a given value, and the value that a publication moves so that the
// link gets an update even where it shows something that does not move
// (the non-standard root id, historical volatility, ATM volatility).
struct Shows {
  std::string value;   // "stock ABC last"; empty when the link's text is not checked
  std::string carrier; // what is published to move the link
  double scale = 1.0;  // shown as value * scale
  // How the link writes it: a price or volatility, a time (an automation
  // date) or a count.
  enum Form { kPrice, kTime, kCount } form = kPrice;
  // The service's own value, read from it and never published: times,
  // sizes, volumes, historical volatility.
  bool readOnly = false;
};

// A value as a link shows it: prices travel as floats, times as doubles.
std::string Shown(double value, const Shows& shows) {
  char text[64];
  if (shows.form == Shows::kTime) {
    std::snprintf(text, sizeof text, "%f", value);
    return text;
  }
  if (shows.form == Shows::kCount) {
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
    return text;
  }
  return Price(static_cast<double>(static_cast<float>(value)) * shows.scale);
}

// The quote field that an item of a kind's `prefixes` names beyond its
// prices ("STCKBIDTIME" -> "bidtime"), and how it is written; empty when it
// names none.
std::pair<std::string, Shows::Form> QuoteField(const std::string& upper, std::initializer_list<const char*> prefixes) {
  static const std::pair<const char*, Shows::Form> fields[] = {
      {"BIDTIME", Shows::kTime},  {"ASKTIME", Shows::kTime},  {"LASTTIME", Shows::kTime}, {"BIDSIZE", Shows::kCount},
      {"ASKSIZE", Shows::kCount}, {"LASTSIZE", Shows::kCount}, {"VOLUME", Shows::kCount}};
  for (const char* prefix : prefixes) {
    if (upper.rfind(prefix, 0) != 0) continue;
    const std::string rest = upper.substr(std::strlen(prefix));
    for (const auto& [field, form] : fields) {
      if (rest != field) continue;
      std::string lower = field;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return {lower, form};
    }
  }
  return {"", Shows::kPrice};
}

// What the service holds and the walk never publishes (a quote's time, a
// size): the latest value is the one read.
bool ReadOnly(const std::string& name) {
  const std::vector<std::string> w = Split(name);
  return !w.empty() && (w[0] == "hv" || QuoteField("X" + zmdde::UpperCaseName(w.back()), {"X"}).first.size());
}

// A link as the walk opened it.
struct Link {
  std::string id;
  std::string family;
  std::string topic;
  std::string item;
  Shows shows;
  // An option field on a topic the bridge does not know as a non-standard
  // option's is an option link, and the service has no such option: it
  // stays empty, which the checker does not count against it.
  bool unserved = false;
  // The market moved and its instrument is no longer listed: from then on
  // the link must get no value at all (it received `countWhenGone`).
  bool gone = false;
  size_t countWhenGone = 0;
  std::string underlying;  // of a gone option, as the market listed it
  // Gone because its stock stopped trading: a service started anew lists
  // it again.
  bool stopped = false;
};

// ---- the DDE client ----------------------------------------------------------------

class LinkClient {
 public:
  LinkClient() {
    current_ = this;
    if (DdeInitializeA(&inst_, Callback, APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR)
      throw std::runtime_error("the DDE client cannot start");
  }
  ~LinkClient() {
    for (auto& [topic, conv] : conversations_) DdeDisconnect(conv);
    for (auto& [name, hsz] : names_) DdeFreeStringHandle(inst_, hsz);
    DdeUninitialize(inst_);
    current_ = nullptr;
  }

  HSZ Name(const std::string& text) {
    auto it = names_.find(text);
    if (it != names_.end()) return it->second;
    return names_[text] = DdeCreateStringHandleA(inst_, text.c_str(), CP_WINANSI);
  }

  // The conversation of a topic, opened once: a spreadsheet's cells on one
  // topic share it.
  HCONV Conversation(const std::string& topic) {
    auto it = conversations_.find(topic);
    if (it != conversations_.end()) return it->second;
    HCONV conv = DdeConnect(inst_, Name("ZmDDE"), Name(topic), nullptr);
    if (conv) conversations_[topic] = conv;
    return conv;
  }
  void Disconnect(const std::string& topic) {
    auto it = conversations_.find(topic);
    if (it == conversations_.end()) return;
    DdeDisconnect(it->second);
    conversations_.erase(it);
  }

  bool StartLink(const std::string& topic, const std::string& item) {
    HCONV conv = Conversation(topic);
    if (!conv) return false;
    return DdeClientTransaction(nullptr, 0, conv, Name(item), CF_TEXT, XTYP_ADVSTART, 10000, nullptr) !=
           nullptr;
  }
  void StopLink(const std::string& topic, const std::string& item) {
    auto it = conversations_.find(topic);
    if (it == conversations_.end()) return;
    DdeClientTransaction(nullptr, 0, it->second, Name(item), CF_TEXT, XTYP_ADVSTOP, 10000, nullptr);
  }
  // The answer of a request, or nothing.
  std::optional<std::string> Request(const std::string& topic, const std::string& item) {
    HCONV conv = Conversation(topic);
    if (!conv) return std::nullopt;
    HDDEDATA data =
        DdeClientTransaction(nullptr, 0, conv, Name(item), CF_TEXT, XTYP_REQUEST, 10000, nullptr);
    if (!data) return std::nullopt;
    DWORD size = 0;
    LPBYTE bytes = DdeAccessData(data, &size);
    std::string text(reinterpret_cast<const char*>(bytes), size);
    DdeUnaccessData(data);
    DdeFreeDataHandle(data);
    return text.substr(0, text.find('\0'));
  }

  struct Received {
    size_t count = 0;
    std::string last;
    std::vector<std::string> all;  // every value, in the order received
  };
  // What the link of a topic and item has received so far.
  Received Of(const std::string& topic, const std::string& item) {
    auto it = received_.find({Fold(topic), Fold(item)});
    return it == received_.end() ? Received{} : it->second;
  }
  void Forget(const std::string& topic, const std::string& item) { received_.erase({Fold(topic), Fold(item)}); }
  void Pump(std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    MSG msg;
    do {
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      std::this_thread::sleep_for(2ms);
    } while (Clock::now() < until);
  }
  size_t Conversations() const { return conversations_.size(); }

 private:
  static std::string Fold(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string Query(HSZ hsz) {
    char text[300] = {};
    DdeQueryStringA(current_->inst_, hsz, text, sizeof text, CP_WINANSI);
    return text;
  }
  static HDDEDATA CALLBACK Callback(UINT type, UINT, HCONV, HSZ topic, HSZ item, HDDEDATA data, ULONG_PTR,
                                    ULONG_PTR) {
    if (type != XTYP_ADVDATA || !current_) return nullptr;
    std::string text;
    if (data) {
      DWORD size = 0;
      LPBYTE bytes = DdeAccessData(data, &size);
      text.assign(reinterpret_cast<const char*>(bytes), size);
      DdeUnaccessData(data);
      text = text.substr(0, text.find('\0'));
    }
    Received& r = current_->received_[{Fold(Query(topic)), Fold(Query(item))}];
    ++r.count;
    r.last = text;
    r.all.push_back(text);
    return reinterpret_cast<HDDEDATA>(uintptr_t(DDE_FACK));
  }

  static inline LinkClient* current_ = nullptr;
  DWORD inst_ = 0;
  std::map<std::string, HSZ> names_;
  std::map<std::string, HCONV> conversations_;
  std::map<std::pair<std::string, std::string>, Received> received_;
};

// ---- processes ------------------------------------------------------------------

using orvsim::FreePort;

int RunProgram(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A manager nobody pulls from any more belongs to a client that is gone.
using orvwalk::Live;

// ---- the walk --------------------------------------------------------------------

class LinkWalk : public orvwalk::Walk {
 public:
  bool IsSetting(const std::string& line) const override;
  std::vector<std::string> Settings(const std::vector<std::string>& given, orvwalk::Rng* rng) override;
  void Start(const std::string& root) override;
  std::string Next(orvwalk::Rng& rng) override;
  std::string Apply(const std::string& step) override;
  std::string Quiesce() override;
  void Stop() override;

 private:
  // Steps.
  std::string Open(const std::string& id, const std::string& family, const std::string& topic,
                   const std::string& item);
  void Close(const std::string& id);
  std::string Request(const std::string& topic, const std::string& item);
  std::string KillOrve();
  std::string RegisterOrve();
  std::vector<size_t> ServicesNamed(const std::string& word) const;
  std::string RestartService(const std::vector<size_t>& which);
  std::string StallService(int ms, const std::vector<size_t>& which);
  std::string MoveDate(int days);
  std::string MakeStopTrading(orvwalk::Rng& rng);
  std::string StopTrading(const std::string& stock);
  void MarkStopped(Link& link, const std::string& stock);
  std::string Fault(const std::string& fault, int ms);
  std::string StartHolder(const std::string& id, const std::vector<std::string>& words);
  std::string KillHolder(const std::string& id);
  bool Listed(const Link& link) const;
  void Limit(bool on);
  void PostCommand(UINT id);
  std::string Connect();

  // Making up steps: the table of every step.
  const orvwalk::StepTable& Steps();
  std::unique_ptr<orvwalk::StepTable> steps_;
  std::string Which(orvwalk::Rng& rng);
  std::string MakeOpen(orvwalk::Rng& rng);
  std::string MakeLinkOn(orvwalk::Rng& rng, const std::string& family, const std::string& stock);
  Shows ShowsOf(const std::string& family, const std::string& topic, const std::string& item) const;

  // Checks.
  std::string Check(ULONGLONG boundMs);
  void Publish();
  void PublishOne(const std::string& name);
  void MoveMarketOf(const Link& link);
  void Settle();
  void PostingPass();
  void RefreshPass();
  std::string LinksFailing();
  std::string ValuesFailing();
  void NoteCurrent(const std::string& name);
  std::string StoreOf(const Link& link);
  std::string SubscriptionsFailing();
  std::string ConversationsFailing();
  std::set<std::pair<int, std::string>> HeldKeys();
  // The road's services: the equities one first; the futures one is the
  // same process unless the road splits them over two.
  struct Service {
    std::string port, sslPort;
    std::unique_ptr<orvwalk::Service> sim;
  };
  OrvSim::Control_ptr Control(size_t service = 0);
  // The service that holds a value of the walk's names ("future ESZ26 last").
  size_t ServiceOf(const std::string& name) const;
  void StartServices(const std::string& root);
  void WriteSettings(const std::string& root);

  std::string root_, runtime_;
  std::vector<Service> services_;
  orvwalk::LocalFaults faults_;
  CORBA::ORB_var orb_;
  Market market_;
  std::unique_ptr<PtyTerminal> terminal_;
  orvui::ManualClock clock_{1000000};
  std::thread bridge_;
  std::unique_ptr<LinkClient> client_;

  std::map<std::string, Link> links_;  // by id, open ones only
  // DDE client processes of their own, by id ("C1"), and their links.
  struct Holder {
    pid_t pid = -1;
    std::vector<Link> links;
    size_t conversations = 0;
  };
  std::map<std::string, Holder> holders_;
  int nextHolder_ = 1;
  std::map<std::string, double> latest_;  // the last value published, by name
  // Every value the service held for a name, oldest first: read from it when
  // a link first needed the name or the service started anew, then each
  // published one.
  std::map<std::string, std::vector<double>> held_;
  // How far each link's received values have been checked, by topic and
  // item: the count checked and the place in held_ of the last one.
  struct Checked {
    size_t count = 0;
    size_t place = 0;
  };
  std::map<std::pair<std::string, std::string>, Checked> checked_;
  std::map<std::string, size_t> countAtPublish_;  // per link id
  double nextValue_ = 100.0;
  long stockPublications_ = 0;
  int nextId_ = 1;
  bool connected_ = true;
  bool limited_ = false;
  // Links that must keep getting values while the service refuses new
  // subscriptions: those it already served.
  std::set<std::string> servedBeforeLimit_;
  std::string focus_;  // the stock most links of a walk gather on
  // The service's model date when the walk started (YYYY-MM-DD), and how
  // many days the market has moved on since.
  std::string startDate_;
  int startDays_ = 0;
  // The road between ORVE and the services.
  bool compression_ = false;
  int protocolVersion_ = 0;
  bool ssl_ = false;
  bool twoServices_ = false;
};

OrvSim::Control_ptr LinkWalk::Control(size_t service) { return services_.at(service).sim->Control(); }

size_t LinkWalk::ServiceOf(const std::string& name) const {
  return services_.size() > 1 && name.rfind("fut", 0) == 0 ? 1 : 0;
}

// ---- settings ----------------------------------------------------------------------

// The market a walk runs on is the one of its model date: expiries pass and
// futures roll with it, and the symbols of a kept walk are listed only
// around the day it was taken. A seed runs on today's market unless a
// date is given; its sequence carries the date, so a replay is the same
// walk on any later day. Each seed draws the road too; a replay that names
// none of it runs on the plain road the kept walks were taken on.
//
//   start-date YYYY-MM-DD    the service's model date (default: today)
//   compression on|off       ORVE asks for compressed replies (default off)
//   protocol-version 0|2     the protocol ORVE speaks; 2 widens option symbols (default 0)
//   ssl on|off               ORVE reaches the services over SSL only (default off)
//   orvsim-processes 1|2     equities and futures from one orvsim or one each (default 1)

using orvwalk::DateOfDay;
using orvwalk::DayNumber;

const char* const kSettingNames[] = {"start-date", "compression", "protocol-version", "ssl", "orvsim-processes"};

bool LinkWalk::IsSetting(const std::string& line) const {
  const std::string first = line.substr(0, line.find(' '));
  return std::find(std::begin(kSettingNames), std::end(kSettingNames), first) != std::end(kSettingNames);
}

std::vector<std::string> LinkWalk::Settings(const std::vector<std::string>& given, orvwalk::Rng* rng) {
  startDate_ = orvwalk::Today();
  if (rng) {
    compression_ = rng->Chance(0.5);
    protocolVersion_ = rng->Chance(0.5) ? 2 : 0;
    ssl_ = rng->Chance(0.3);
    twoServices_ = rng->Chance(0.4);
  }
  for (const std::string& line : given) {
    const std::vector<std::string> w = Split(line);
    if (w.empty()) continue;
    const std::string value = w.size() == 2 ? w[1] : "";
    auto onOff = [&](bool& flag) {
      if (value != "on" && value != "off") throw std::runtime_error("'" + line + "' needs on or off");
      flag = value == "on";
    };
    if (w[0] == "start-date") {
      if (!DayNumber(value)) throw std::runtime_error("start-date needs YYYY-MM-DD: '" + line + "'");
      startDate_ = value;
    } else if (w[0] == "compression") {
      onOff(compression_);
    } else if (w[0] == "ssl") {
      onOff(ssl_);
    } else if (w[0] == "protocol-version" && (value == "0" || value == "2")) {
      protocolVersion_ = std::atoi(value.c_str());
    } else if (w[0] == "orvsim-processes" && (value == "1" || value == "2")) {
      twoServices_ = value == "2";
    } else {
      throw std::runtime_error("no such setting: '" + line + "'");
    }
  }
  return {"start-date " + startDate_, std::string("compression ") + (compression_ ? "on" : "off"),
          "protocol-version " + std::to_string(protocolVersion_), std::string("ssl ") + (ssl_ ? "on" : "off"),
          "orvsim-processes " + std::string(twoServices_ ? "2" : "1")};
}

// ---- starting and stopping ---------------------------------------------------------

void LinkWalk::Start(const std::string& root) {
  root_ = root;
  runtime_ = root + "/run";
  std::filesystem::create_directories(root + "/home/Application Data/Orv");
  if (::mkdir(runtime_.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + runtime_);
  ::setenv("ORV_REGISTRY", (root + "/registry.reg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("USERPROFILE", (root + "/home").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  faults_.Name(root + "/faults");
  orvwin::RaiseDescriptorLimit();

  int argc = 0;
  const char* options[][2] = {{"giopMaxMsgSize", "268435456"}, {nullptr, nullptr}};
  orb_ = CORBA::ORB_init(argc, nullptr, "", options);
  StartServices(root);
  market_.Read(CORBA::String_var(Control()->ListInstruments()).in());
  if (market_.stocks.empty()) throw std::runtime_error("orvsim lists no stocks");

  if (RunProgram({ORVE_PATH, "-RegServer"}) != 0) throw std::runtime_error("ORVE -RegServer failed");
  WriteSettings(root);
  std::ofstream(root + "/home/Application Data/Orv/orv.ini")
      << "[Main]\nUsername=" << kUser << "\nPassword=" << kPassword << "\n";

  terminal_ = std::make_unique<PtyTerminal>();
  if (!terminal_->ok()) throw std::runtime_error("no terminal for the login dialog");
  zmdde::SetLoginTerminal(terminal_->path());
  orvui::SetClock(&clock_);
  HINSTANCE instance = GetModuleHandleA(nullptr);
  zmdde::RegisterZmDDEResources(instance);
  zmdde::SetShellServerFactory(zmdde::MakeDDEServer);
  bridge_ = std::thread([instance] {
    char commandLine[] = "";
    zmdde::ZmDDEWinMain(instance, nullptr, commandLine, 0);
  });
  if (!WaitUntil([&] { return std::filesystem::exists(runtime_ + "/orv/dde-zmdde.sock") && zmdde::ZmDDEMainWindow(); },
                 60s))
    throw std::runtime_error("the bridge's DDE service never started");
  client_ = std::make_unique<LinkClient>();
  if (!zmdde::CDDEServer::Instance() || !zmdde::CDDEServer::Instance()->IsConnected())
    throw std::runtime_error("the bridge did not sign in");
  focus_ = market_.stocks[0];
}

// The road's orvsim processes, on ports of their own that a restart takes
// again: one for both services, or one each.
void LinkWalk::StartServices(const std::string& root) {
  std::vector<std::string> args = {"--rate", "0", "--stocks", "6", "--options-per-stock", "200", "--future-roots", "2",
                                   "--user", std::string(kUser) + ":" + kPassword, "--log-level", "warn",
                                   "--start-date", startDate_};
  if (ssl_) {
    // The ORB's client side reads its key and certificate from one file.
    const std::string folder = root + "/ssl";
    std::filesystem::create_directories(folder);
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
                             folder + "/key.pem' -out '" + folder + "/cert.pem' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    std::ofstream(folder + "/client.pem") << std::ifstream(folder + "/key.pem").rdbuf()
                                          << std::ifstream(folder + "/cert.pem").rdbuf();
  }
  services_.resize(twoServices_ ? 2 : 1);
  for (size_t i = 0; i < services_.size(); ++i) {
    Service& service = services_[i];
    const std::string dir = i == 0 ? root : root + "/futures-service";
    std::filesystem::create_directories(dir);
    service.port = FreePort();
    std::vector<std::string> own = args;
    own.insert(own.end(), {"--port", service.port});
    if (ssl_) {
      service.sslPort = FreePort();
      own.insert(own.end(), {"--ssl-port", service.sslPort, "--ssl-cert", root + "/ssl/cert.pem", "--ssl-key",
                             root + "/ssl/key.pem"});
    }
    service.sim = std::make_unique<orvwalk::Service>(dir, own);
    const std::string failed = service.sim->Start(orb_.in());
    if (!failed.empty()) throw std::runtime_error(failed);
  }
}

// ORVE's settings: where the services are and how it talks to them.
void LinkWalk::WriteSettings(const std::string& root) {
  std::ofstream reg(root + "/registry.reg", std::ios::app);
  char timeout[16];
  std::snprintf(timeout, sizeof timeout, "%08x", kServerTimeoutMs);
  const char* level = std::getenv("ORV_WALK_ORVE_LOG_LEVEL");
  auto endpoint = [&](const Service& s) {
    return ssl_ ? "ssliop:127.0.0.1:" + s.sslPort : "iiop:127.0.0.1:" + s.port;
  };
  reg << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brask\\Orv]\n"
      << "\"ConnString\"=\"" << endpoint(services_.front()) << "\"\n"
      << "\"FutConnString\"=\"" << endpoint(services_.back()) << "\"\n"
      << "\"LogLevel\"=dword:0000000" << (level && *level >= '0' && *level <= '2' ? *level : '0') << "\n"
      << "\"ServerTimeout\"=dword:" << timeout << "\n"
      << "\"PullTimeout\"=dword:000001f4\n"
      << "\"UseCompression\"=dword:0000000" << (compression_ ? 1 : 0) << "\n"
      << "\"ProtocolVersion\"=dword:0000000" << protocolVersion_ << "\n";
  if (ssl_)
    reg << "\"UseSSL\"=dword:00000001\n"
        << "\"RootCertificateFile\"=\"" << root << "/ssl/cert.pem\"\n"
        << "\"CertificateFile\"=\"" << root << "/ssl/client.pem\"\n"
        << "\"KeyPass\"=\"\"\n";
}

void LinkWalk::Stop() {
  for (auto& [id, holder] : holders_) {
    ::kill(holder.pid, SIGKILL);
    ::waitpid(holder.pid, nullptr, 0);
  }
  holders_.clear();
  client_.reset();
  if (bridge_.joinable()) {
    if (HWND hwnd = zmdde::ZmDDEMainWindow()) PostMessageA(hwnd, WM_COMMAND, zmdde::ID_APP_EXIT, 0);
    bridge_.join();
  }
  orvui::SetClock(nullptr);
  for (pid_t pid : orveprocess::OrvePids(runtime_)) ::kill(pid, SIGKILL);
  faults_.Off();
  for (Service& service : services_)
    if (service.sim) service.sim->Stop();
  if (!CORBA::is_nil(orb_)) orb_->destroy();
}

// ---- making up steps -----------------------------------------------------------

std::string LinkWalk::Next(orvwalk::Rng& rng) {
  if (!connected_ && rng.Chance(0.5)) return "connect";
  if (limited_ && rng.Chance(0.3)) return "unlimit";
  if (rng.Chance(0.04)) focus_ = rng.Pick(market_.stocks);
  return Steps().Draw(rng);
}

// Every step of the walk: its name, how often it is drawn (of 500), how
// Next makes it up, what it does and how long the bridge is given after it.
const orvwalk::StepTable& LinkWalk::Steps() {
  using orvwalk::Expect;
  using Words = std::vector<std::string>;
  if (steps_) return *steps_;
  auto pickLink = [this](orvwalk::Rng& rng) {
    auto it = links_.begin();
    std::advance(it, rng.Int(0, static_cast<int>(links_.size()) - 1));
    return it;
  };
  std::vector<orvwalk::Step> rows = {
      {"open", 225, [this](orvwalk::Rng& rng) { return MakeOpen(rng); },
       [this](const Words& w) { return w.size() == 5 ? Open(w[1], w[2], w[3], w[4]) : std::string(); }, Expect::kStep},
      // Over a thousand option links at once, on every chain.
      {"open-many", 10,
       [this](orvwalk::Rng&) {
         const size_t count = std::min<size_t>(market_.allOptions.size(), 1100);
         const std::string first = "L" + std::to_string(nextId_);
         nextId_ += static_cast<int>(count);
         return "open-many " + first + " " + std::to_string(count);
       },
       [this](const Words& w) {
         if (w.size() != 3) return std::string();
         const int first = std::atoi(w[1].c_str() + 1);
         const size_t count =
             std::min<size_t>(static_cast<size_t>(std::atoi(w[2].c_str())), market_.allOptions.size());
         for (size_t i = 0; i < count; ++i) {
           const std::string refused =
               Open("L" + std::to_string(first + static_cast<int>(i)), "option", market_.allOptions[i], "Bid");
           if (!refused.empty()) return refused;
         }
         nextId_ = std::max(nextId_, first + static_cast<int>(count));
         return std::string();
       },
       Expect::kStep},
      // Every stock field on every stock, as a sheet of stocks holds them.
      {"open-stocks", 0, nullptr,
       [this](const Words& w) {
         if (w.size() != 2) return std::string();
         int next = std::atoi(w[1].c_str() + 1);
         for (const std::string& stock : market_.stocks) {
           for (const char* item : {"Price", "StckPrice", "StckBid", "StckAsk", "StckVolume"}) {
             const std::string refused = Open("L" + std::to_string(next++), "stock", stock, item);
             if (!refused.empty()) return refused;
           }
         }
         nextId_ = std::max(nextId_, next);
         return std::string();
       },
       Expect::kStep},
      {"close", 105,
       [this, pickLink](orvwalk::Rng& rng) { return links_.empty() ? std::string() : "close " + pickLink(rng)->first; },
       [this](const Words& w) {
         if (w.size() == 2) Close(w[1]);
         return std::string();
       },
       Expect::kStep},
      {"request", 30,
       [this, pickLink](orvwalk::Rng& rng) {
         if (links_.empty()) return std::string();
         const auto it = pickLink(rng);
         return Join({"request", it->second.topic, it->second.item});
       },
       [this](const Words& w) { return w.size() == 3 ? Request(w[1], w[2]) : std::string(); }, Expect::kStep},
      {"refresh", 20, nullptr,
       [this](const Words&) {
         RefreshPass();
         return std::string();
       },
       Expect::kStep},
      {"disconnect", 20, [this](orvwalk::Rng&) { return std::string(connected_ ? "disconnect" : "connect"); },
       [this](const Words&) {
         if (connected_) {
           PostCommand(zmdde::ID_APP_DISCONNECT);
           connected_ = false;
         }
         return std::string();
       },
       Expect::kStep},
      {"connect", 0, nullptr, [this](const Words&) { return connected_ ? std::string() : Connect(); },
       Expect::kRecovery},
      // Another client's process: started with a few links of its own, or
      // killed while it holds them.
      {"dde-client", 10,
       [this](orvwalk::Rng& rng) {
         if (holders_.size() > 1) return std::string();
         std::vector<std::string> words = {"dde-client", "C" + std::to_string(nextHolder_++)};
         static const std::vector<std::string> families = {"stock", "stock", "hv", "option", "option", "nstd",
                                                           "future", "futoption", "ivindex", "ivsurface",
                                                           "futivindex", "futivsurface", "atm"};
         const int keep = nextId_;
         for (int n = rng.Int(2, 6); n > 0; --n) {
           const std::string stock = rng.Chance(0.7) ? focus_ : rng.Pick(market_.stocks);
           const std::vector<std::string> open = Split(MakeLinkOn(rng, rng.Pick(families), stock));
           words.insert(words.end(), open.begin() + 2, open.end());
         }
         nextId_ = keep;
         return Join(words);
       },
       [this](const Words& w) {
         return w.size() >= 5 && (w.size() - 2) % 3 == 0 ? StartHolder(w[1], Words(w.begin() + 2, w.end()))
                                                          : std::string();
       },
       Expect::kStep},
      {"kill-dde-client", 10,
       [this](orvwalk::Rng&) { return holders_.empty() ? std::string() : "kill-dde-client " + holders_.begin()->first; },
       [this](const Words& w) { return w.size() == 2 ? KillHolder(w[1]) : std::string(); }, Expect::kStep},
      {"kill-orve", 6, nullptr, [this](const Words&) { return KillOrve(); }, Expect::kRecovery},
      // ORVE's local faults, each through its own injection point.
      {"fault", 4,
       [](orvwalk::Rng& rng) {
         return "fault " + rng.Pick(orvwalk::LocalFaults::Kinds()) + " " + std::to_string(rng.Int(500, 2500));
       },
       [this](const Words& w) { return w.size() == 3 ? Fault(w[1], std::atoi(w[2].c_str())) : std::string(); },
       Expect::kRecovery},
      {"register-orve", 5, nullptr,
       [this](const Words& w) {
         // A pause of real time first, when given: where the registration
         // falls among ORVE's pulls and the bridge's calls.
         if (w.size() == 2) client_->Pump(std::chrono::milliseconds(std::atoi(w[1].c_str())));
         const std::string failed = RegisterOrve();
         if (!failed.empty()) return failed;
         // Posting passes back to back while the bridge takes up the new
         // ORVE: a value its store holds only for a moment, between a
         // snapshot and the first event after it, is posted too, as a pass
         // that falls there would.
         const auto until = Clock::now() + kQuickPassesTime;
         while (Clock::now() < until) PostingPass();
         return std::string();
       },
       Expect::kRecovery},
      // With a process for each service, one of them alone at times.
      {"restart-service", 15, [this](orvwalk::Rng& rng) { return "restart-service" + Which(rng); },
       [this](const Words& w) {
         return w.size() <= 2 ? RestartService(ServicesNamed(w.size() == 2 ? w[1] : "")) : std::string();
       },
       Expect::kRecovery},
      {"stall-service", 15,
       [this](orvwalk::Rng& rng) { return "stall-service " + std::to_string(kServerTimeoutMs + 800) + Which(rng); },
       [this](const Words& w) {
         return w.size() == 2 || w.size() == 3
                    ? StallService(std::atoi(w[1].c_str()), ServicesNamed(w.size() == 3 ? w[2] : ""))
                    : std::string();
       },
       Expect::kRecovery},
      {"limit", 15, [this](orvwalk::Rng&) { return std::string(limited_ ? "unlimit" : "limit"); },
       [this](const Words&) {
         Limit(true);
         return std::string();
       },
       Expect::kStep},
      {"unlimit", 0, nullptr,
       [this](const Words&) {
         Limit(false);
         return std::string();
       },
       Expect::kStep},
      // The market moves under the open links: a week (an expiry passes, new
      // ones list, futures roll) or a few days.
      {"move-date", 10,
       [](orvwalk::Rng& rng) { return "move-date " + std::to_string(rng.Chance(0.6) ? 7 : rng.Int(1, 4)); },
       [this](const Words& w) { return w.size() == 2 ? MoveDate(std::atoi(w[1].c_str())) : std::string(); },
       Expect::kRecovery},
      // A stock the links show stops trading, and its service's sessions
      // start on it again (ORVE staying up), which is how they learn it.
      {"stop-trading", 3, [this](orvwalk::Rng& rng) { return MakeStopTrading(rng); },
       [this](const Words& w) { return w.size() == 2 ? StopTrading(w[1]) : std::string(); },
       Expect::kRecovery},
  };
  steps_ = std::make_unique<orvwalk::StepTable>(std::move(rows));
  return *steps_;
}

// " equities" or " futures" at times, with a process for each service.
std::string LinkWalk::Which(orvwalk::Rng& rng) {
  if (services_.size() < 2) return "";
  const int r = rng.Int(0, 3);
  return r == 0 ? " equities" : r == 1 ? " futures" : "";
}

std::string LinkWalk::MakeOpen(orvwalk::Rng& rng) {
  static const std::vector<std::string> families = {
      "stock", "stock", "hv", "option", "option", "option", "nstd", "nstd-bid", "future",
      "futoption", "ivindex", "ivsurface", "futivindex", "futivsurface", "atm", "atm", "rate"};
  const std::string family = rng.Pick(families);
  // Most links gather on one stock, so that kinds meet on one underlying.
  const std::string stock = rng.Chance(0.7) ? focus_ : rng.Pick(market_.stocks);
  return MakeLinkOn(rng, family, stock);
}

std::string LinkWalk::MakeLinkOn(orvwalk::Rng& rng, const std::string& family, const std::string& stock) {
  const std::string id = "L" + std::to_string(nextId_++);
  auto open = [&](const std::string& topic, const std::string& item) {
    return Join({"open", id, family, topic, item});
  };
  auto pickOption = [&](const std::vector<Option>& list) -> const Option& { return rng.Pick(list); };
  auto spell = [&](const std::vector<std::string>& spellings) { return rng.Pick(spellings); };
  if (family == "stock")
    return open(stock, spell({"Price", "StckPrice", "StckBid", "StckAsk", "StckVolume", "price", "StckBidTime",
                              "StckLastTime", "StckAskSize"}));
  if (family == "hv") {
    const auto& terms = market_.hv.at(stock);
    const std::string t = std::to_string(rng.Pick(terms));
    return open(stock, spell({"HV_T" + t, "hv_t" + t, "HV1_T" + t}));
  }
  if (family == "option") {
    const Option& o = pickOption(market_.options.at(stock));
    return open(o.symbol, spell({"Bid", "Ask", "OptnLastPrice", "Delta", "Bid", "OptnAskTime", "OptnLastTime",
                                 "OptnBidSize", "OptnVolume"}));
  }
  if (family == "nstd-bid") {
    std::vector<std::string> known;
    for (const auto& [other, link] : links_)
      if (link.family == "nstd") known.push_back(link.topic);
    if (!known.empty() && rng.Chance(0.8)) return open(rng.Pick(known), spell({"Bid", "Ask", "OptnLastPrice"}));
  }
  if (family == "nstd" || family == "nstd-bid") {
    std::vector<std::string> with;
    for (const auto& [s, list] : market_.nstd) with.push_back(s);
    if (with.empty()) return open(stock, "Price");
    const std::string under = market_.nstd.count(stock) ? stock : rng.Pick(with);
    const Option& o = pickOption(market_.nstd.at(under));
    return open(o.symbol, family == "nstd" ? "RootId" : spell({"Bid", "Ask", "OptnLastPrice"}));
  }
  if (family == "future") {
    const std::string f = rng.Pick(market_.futures);
    return open(zmdde::SymbolToTopic(f),
                spell({"FutPrice", "FutBid", "FutAsk", "FutBidTime", "FutLastTime", "FutVolume", "FutLastSize"}));
  }
  if (family == "futoption") {
    const std::string f = rng.Pick(market_.futures);
    if (!market_.futOptions.count(f)) return open(zmdde::SymbolToTopic(f), "FutPrice");
    const Option& o = pickOption(market_.futOptions.at(f));
    return open(zmdde::SymbolToTopic(o.symbol), spell({"FutOptBid", "FutOptAsk", "FutOptnLastPrice", "FutOptnBidTime",
                                                       "FutOptnLastTime", "FutOptnAskSize", "FutOptOptnVolume"}));
  }
  if (family == "ivindex" || family == "futivindex") {
    const bool fut = family == "futivindex";
    const std::string symbol = fut ? rng.Pick(market_.roots) : stock;
    const std::string t = std::to_string(rng.Pick((fut ? market_.futIvx : market_.ivx).at(symbol)));
    const std::string key = fut ? "IVFX" : "IVX";
    const std::string side = rng.Chance(0.5) ? "CALL" : "PUT";
    // The term is read after the first "T" behind the first underscore:
    // "IVX_PUT_T30" is term 0 by the names' grammar, so a put leads with its side.
    if (side == "PUT") return open(symbol, side + "_" + key + "_T" + t);
    return open(symbol, spell({key + "_" + side + "_T" + t, side + "_" + key + "_T" + t}));
  }
  if (family == "ivsurface" || family == "futivsurface") {
    const bool fut = family == "futivsurface";
    const std::string symbol = fut ? rng.Pick(market_.roots) : stock;
    const Point p = rng.Pick((fut ? market_.futSurface : market_.surface).at(symbol));
    const std::string key = fut ? "IVFS" : "IVS";
    const std::string side = p.type == 'C' ? "CALL" : "PUT";
    const std::string what = spell({"IV", "DELTA", "VSTRIKE"});
    const std::string t = std::to_string(p.term), o = std::to_string(p.otm);
    if (side == "PUT") return open(symbol, side + "_" + key + "_T" + t + "O" + o + "_" + what);
    return open(symbol, spell({key + "_" + side + "_T" + t + "_O" + o + "_" + what,
                               side + "_" + key + "_T" + t + "O" + o + "_" + what}));
  }
  if (family == "atm") {
    static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    const Option& o = pickOption(market_.options.at(stock));
    const std::string y = std::to_string(o.year % 100), m = months[o.month - 1];
    return open(stock, spell({"ATM_Y" + y + "_" + m, "IV_ATM_Y" + y + "_" + m}));
  }
  // Interest rates answer requests; their advise is refused.
  return open("InterestRate", "USD_T" + std::to_string(rng.Pick(market_.rates)));
}

// ---- what a link shows -----------------------------------------------------------

Shows LinkWalk::ShowsOf(const std::string& family, const std::string& topic, const std::string& item) const {
  Shows s;
  std::string upper = zmdde::UpperCaseName(item);
  const std::string symbol = Quote(zmdde::TopicToSymbol(zmdde::UpperCaseName(topic)));
  auto field = [&](const char* bid, const char* ask, const char* last) -> std::string {
    if (upper == zmdde::UpperCaseName(bid)) return "bid";
    if (upper == zmdde::UpperCaseName(ask)) return "ask";
    if (last && upper == zmdde::UpperCaseName(last)) return "last";
    return "";
  };
  // A quote's times, sizes and volume: the service's own, read from it.
  auto quoteField = [&](const std::string& kind, std::initializer_list<const char*> prefixes) {
    const auto [name, form] = QuoteField(upper, prefixes);
    if (name.empty()) return;
    s.value = kind + " " + symbol + " " + name;
    s.form = form;
    s.readOnly = true;
  };
  if (family == "stock") {
    std::string f = upper == "PRICE" || upper == "STCKPRICE" ? "last" : field("StckBid", "StckAsk", nullptr);
    s.carrier = "stock " + symbol + " last";
    if (!f.empty()) s.value = "stock " + symbol + " " + f;
    quoteField("stock", {"STCK"});
  } else if (family == "hv") {
    s.carrier = "stock " + symbol + " last";
    SHORT term = 0;
    if (zmdde::ParseHvItemName(upper.c_str(), term)) {
      s.value = "hv " + symbol + " " + std::to_string(term);
      s.readOnly = true;
    }
  } else if (family == "option") {
    const std::string f = field("Bid", "Ask", "OptnLastPrice");
    s.carrier = "option " + symbol + " bid";
    if (!f.empty()) s.value = "option " + symbol + " " + f;
    quoteField("option", {"OPTN"});
  } else if (family == "nstd" || family == "nstd-bid") {
    const std::string f = field("Bid", "Ask", "OptnLastPrice");
    s.carrier = "nstd " + symbol + " bid";
    if (!f.empty()) s.value = "nstd " + symbol + " " + f;
    quoteField("nstd", {"OPTN"});
  } else if (family == "future") {
    const std::string f = upper == "FUTPRICE" ? "last" : field("FutBid", "FutAsk", nullptr);
    s.carrier = "future " + symbol + " last";
    if (!f.empty()) s.value = "future " + symbol + " " + f;
    quoteField("future", {"FUT"});
  } else if (family == "futoption") {
    const std::string f = field("FutOptBid", "FutOptAsk", "FutOptnLastPrice");
    s.carrier = "futoption " + symbol + " bid";
    if (!f.empty()) s.value = "futoption " + symbol + " " + f;
    quoteField("futoption", {"FUTOPTN", "FUTOPTOPTN"});
  } else if (family == "ivindex" || family == "futivindex") {
    LONG type = 0;
    SHORT term = 0;
    const bool fut = family == "futivindex";
    if (fut ? zmdde::ParseIvfxItemName(upper.c_str(), type, term) : zmdde::ParseIvxItemName(upper.c_str(), type, term))
      s.value = std::string(fut ? "futivindex " : "ivindex ") + symbol + " " + std::to_string(term) +
                (type == zmdde::kItemCall ? " call" : " put");
    s.carrier = s.value;
  } else if (family == "ivsurface" || family == "futivsurface") {
    LONG type = 0;
    SHORT term = 0, otm = 0;
    const bool fut = family == "futivsurface";
    const char* rest = fut ? zmdde::ParseIvfsItemName(upper.c_str(), type, term, otm)
                           : zmdde::ParseIvsItemName(upper.c_str(), type, term, otm);
    if (rest) {
      const std::string r = rest;
      const std::string what = r.find("VSTRIKE") != std::string::npos ? "vstrike"
                               : r.find("IV") != std::string::npos     ? "iv"
                                                                        : "delta";
      s.value = std::string(fut ? "futivsurface " : "ivsurface ") + symbol + " " + std::to_string(term) + " " +
                std::to_string(otm) + (type == zmdde::kItemCall ? " C " : " P ") + what;
    }
    s.carrier = s.value;
  } else if (family == "atm") {
    s.carrier = "stock " + symbol + " last";
  }
  return s;
}

// ---- carrying steps out ------------------------------------------------------------

std::string LinkWalk::Apply(const std::string& step) {
  const std::vector<std::string> w = Split(step);
  if (w.empty()) return "";
  const orvwalk::Step* row = Steps().Of(w[0]);
  // A sign-in while signed in already is no sign-in to wait for.
  const bool signedIn = connected_;
  const std::string failed = row ? row->act(w) : "";
  if (!failed.empty()) return failed;
  const ULONGLONG bound = row && row->expects == orvwalk::Expect::kRecovery && !(w[0] == "connect" && signedIn)
                              ? kRecoveryBoundMs
                              : kStepBoundMs;
  // Under the limit a session subscribed anew (a rebuild, a new ORVE, a new
  // sign-in) fills the limit with whichever keys it asks for first: no link
  // is sure to be served until the limit goes.
  if (bound == kRecoveryBoundMs && limited_) servedBeforeLimit_.clear();
  // The walk's own count of ids follows replayed steps too.
  if (w.size() > 1 && w[1].size() > 1 && w[1][0] == 'L') nextId_ = std::max(nextId_, std::atoi(w[1].c_str() + 1) + 1);
  return Check(bound);
}

std::string LinkWalk::Open(const std::string& id, const std::string& family, const std::string& topic,
                           const std::string& item) {
  if (links_.count(id)) return "";
  // A second cell on a topic's item shares the first one's DDE link.
  const bool shared = std::any_of(links_.begin(), links_.end(), [&](const auto& other) {
    return other.second.topic == topic && zmdde::UpperCaseName(other.second.item) == zmdde::UpperCaseName(item);
  });
  bool unserved = family == "nstd-bid" && !std::any_of(links_.begin(), links_.end(), [&](const auto& other) {
    return other.second.family == "nstd" && other.second.topic == topic;
  });
  if (shared) {
    Link copy{id, family, topic, item, ShowsOf(family, topic, item), unserved, false, 0, ""};
    for (const auto& other : links_)
      if (other.second.topic == topic && zmdde::UpperCaseName(other.second.item) == zmdde::UpperCaseName(item)) {
        copy.unserved = other.second.unserved;
        copy.gone = other.second.gone;
        copy.countWhenGone = other.second.countWhenGone;
      }
    links_[id] = copy;
    return "";
  }
  const Shows shows = ShowsOf(family, topic, item);
  NoteCurrent(shows.value);
  {
    // A new link starts from the value the service holds now.
    Checked& checked = checked_[{zmdde::UpperCaseName(topic), zmdde::UpperCaseName(item)}];
    checked = Checked{};
    const auto held = held_.find(shows.value);
    if (held != held_.end() && !held->second.empty()) checked.place = held->second.size() - 1;
  }
  const bool started = client_->StartLink(topic, item);
  if (family == "rate") {
    // Refused, and the request then answers the rate.
    if (started) return "refused: the advise on " + topic + " " + item + " was accepted";
    const std::optional<std::string> rate = client_->Request(topic, item);
    if (connected_ && !limited_ && !rate) return "request: no interest rate for " + item;
    return "";
  }
  if (!started) return "refused: the advise on " + topic + " " + item + " was refused";
  links_[id] = Link{id, family, topic, item, ShowsOf(family, topic, item), unserved, false, 0, ""};
  // Opened after its instrument left the market (a kept walk names it): an
  // older snapshot's values must not reach it.
  if (startDays_ > 0 && !Listed(links_[id])) links_[id].gone = true;
  return "";
}

void LinkWalk::Close(const std::string& id) {
  auto it = links_.find(id);
  if (it == links_.end()) return;
  const Link link = it->second;
  links_.erase(it);
  servedBeforeLimit_.erase(id);
  const bool sameItemOpen = std::any_of(links_.begin(), links_.end(), [&](const auto& other) {
    return other.second.topic == link.topic && zmdde::UpperCaseName(other.second.item) == zmdde::UpperCaseName(link.item);
  });
  if (sameItemOpen) return;
  client_->StopLink(link.topic, link.item);
  client_->Forget(link.topic, link.item);
  checked_.erase({zmdde::UpperCaseName(link.topic), zmdde::UpperCaseName(link.item)});
  const bool topicOpen = std::any_of(links_.begin(), links_.end(), [&](const auto& other) {
    return other.second.topic == link.topic;
  });
  if (!topicOpen) client_->Disconnect(link.topic);
}

std::string LinkWalk::Request(const std::string& topic, const std::string& item) {
  const std::optional<std::string> answer = client_->Request(topic, item);
  // What a request answers for a linked item is what the link shows.
  for (const auto& [id, link] : links_) {
    if (link.topic != topic || zmdde::UpperCaseName(link.item) != zmdde::UpperCaseName(item)) continue;
    const LinkClient::Received r = client_->Of(topic, item);
    if (link.gone) {
      // A month never listed answers a blank, a name never listed nothing.
      auto live = [](const std::optional<std::string>& a) { return a && *a != " "; };
      if (live(answer) && connected_ && link.countWhenGone == 0)
        return "request: " + topic + " " + item + " answered " + *answer + " after its instrument left the market";
      // One that showed values before it left: once the bridge has had the
      // time to learn it (the market moving on beside it, refresh passes),
      // the request answers as for a name never listed. Options carried one
      // by one under the subscription limit are not told apart.
      if (link.countWhenGone == 0 || limited_) return "";
      std::optional<std::string> last = answer;
      const ULONGLONG start = clock_.NowMs();
      while (live(last) && connected_ && clock_.NowMs() - start < kRecoveryBoundMs) {
        MoveMarketOf(link);
        Settle();
        std::this_thread::sleep_for(kRealPace);
        PostingPass();
        last = client_->Request(topic, item);
      }
      if (live(last) && connected_)
        return "request: " + topic + " " + item + " answered " + *last + " " +
               std::to_string((clock_.NowMs() - start) / 1000) +
               " s of the bridge's time after its instrument left the market" + StoreOf(link);
      return "";
    }
    if (r.count == 0 || !connected_) return "";
    if (!answer) return "request: " + topic + " " + item + " answered nothing while its link shows " + r.last;
    const auto held = held_.find(link.shows.value);
    const Shows& form = link.shows;
    if (IsNumber(*answer) && held != held_.end() &&
        std::none_of(held->second.begin(), held->second.end(),
                     [&](double v) { return Shown(v, form) == *answer; }))
      return "request: " + topic + " " + item + " answered " + *answer + ", which the service never held for " +
             link.shows.value;
    if (*answer != r.last && !link.shows.value.empty() && latest_.count(link.shows.value) &&
        *answer != Shown(latest_[link.shows.value], link.shows))
      return "request: " + topic + " " + item + " answered " + *answer + ", its link shows " + r.last;
    return "";
  }
  return "";
}

void LinkWalk::PostCommand(UINT id) {
  HWND hwnd = zmdde::ZmDDEMainWindow();
  if (hwnd) PostMessageA(hwnd, WM_COMMAND, id, 0);
}

std::string LinkWalk::Connect() {
  PostCommand(zmdde::ID_APP_CONNECT);
  // The login dialog asks on the terminal, the last values in brackets.
  if (!terminal_->WaitFor("User name:", 30000)) return "connect: the login dialog never asked";
  terminal_->Type(std::string(kUser) + "\n");
  if (!terminal_->WaitFor("Password:", 30000)) return "connect: the login dialog asked no password";
  terminal_->Type(std::string(kPassword) + "\n");
  connected_ = true;
  if (!WaitUntil([] { return zmdde::CDDEServer::Instance() && zmdde::CDDEServer::Instance()->IsConnected(); }, 120s))
    return "connect: the bridge did not sign in again";
  return "";
}

std::string LinkWalk::KillOrve() {
  const std::vector<pid_t> pids = orveprocess::OrvePids(runtime_);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  WaitUntil([&] { return orveprocess::OrvePids(runtime_).empty() || orveprocess::OrvePids(runtime_) != pids; }, 10s);
  return "";
}

std::string LinkWalk::RegisterOrve() {
  const std::vector<pid_t> before = orveprocess::OrvePids(runtime_);
  // The registering copy ends the one that serves; the bridge finds it gone
  // and starts a new one.
  if (RunProgram({ORVE_PATH, "-RegServer"}) != 0) return "register-orve: ORVE -RegServer failed";
  WaitUntil([&] { return orveprocess::OrvePids(runtime_) != before; }, 10s);
  return "";
}

// A DDE client process of its own with links on the given families,
// topics and items (three words a link): a spreadsheet beside the walk's.
std::string LinkWalk::StartHolder(const std::string& id, const std::vector<std::string>& words) {
  if (holders_.count(id)) return "";
  Holder holder;
  std::vector<std::string> args = {LINK_HOLDER_PATH};
  for (size_t i = 0; i + 2 < words.size(); i += 3) {
    holder.links.push_back(Link{id, words[i], words[i + 1], words[i + 2], ShowsOf(words[i], words[i + 1], words[i + 2]),
                                false, false, 0, ""});
    args.insert(args.end(), {words[i + 1], words[i + 2]});
  }
  const std::string out = root_ + "/" + id + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&holder.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "dde-client: cannot start " + std::string(LINK_HOLDER_PATH);
  // It says how many conversations it holds once every link was asked for.
  std::string ready;
  const bool started = WaitUntil(
      [&] {
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);)
          if (line.rfind("ready ", 0) == 0) ready = line;
        return !ready.empty();
      },
      60s);
  holders_[id] = holder;
  if (!started) return "dde-client: " + id + " never had its links started";
  holders_[id].conversations = static_cast<size_t>(std::atol(ready.c_str() + 6));
  return "";
}

// Killed while values are on their way to its links: the bridge posts a
// pass as the process goes.
std::string LinkWalk::KillHolder(const std::string& id) {
  auto it = holders_.find(id);
  if (it == holders_.end()) return "";
  if (connected_) Publish();
  clock_.Advance(kPassMs);
  ::kill(it->second.pid, SIGKILL);
  ::waitpid(it->second.pid, nullptr, 0);
  holders_.erase(it);
  return "";
}

// The bridge's end of every conversation is a socket bound to its service's
// path: one for each conversation a live client holds, none left over from
// a client that died.
std::string LinkWalk::ConversationsFailing() {
  const std::string path = runtime_ + "/orv/dde-zmdde.sock";
  std::ifstream table("/proc/net/unix");
  size_t open = 0;
  for (std::string line; std::getline(table, line);) {
    // Num RefCount Protocol Flags Type St Inode Path; St 03: connected.
    std::istringstream in(line);
    std::string num, refs, protocol, flags, type, state, inode, where;
    if (!(in >> num >> refs >> protocol >> flags >> type >> state >> inode >> where)) continue;
    if (where == path && state == "03") ++open;
  }
  size_t held = client_->Conversations();
  for (const auto& [id, holder] : holders_) held += holder.conversations;
  if (open != held)
    return "conversations: the bridge has " + std::to_string(open) + " open where its clients hold " +
           std::to_string(held);
  return "";
}

// The underlying of an option link, as a market lists it.
std::string UnderlyingOf(const Link& link, const Market& market) {
  const std::string symbol = zmdde::TopicToSymbol(zmdde::UpperCaseName(link.topic));
  const std::map<std::string, Option>* list = link.family == "option"      ? &market.optionBySymbol
                                             : link.family == "futoption" ? &market.futOptionBySymbol
                                             : link.family.rfind("nstd", 0) == 0 ? &market.nstdBySymbol
                                                                                : nullptr;
  if (!list) return "";
  auto it = list->find(symbol);
  return it == list->end() ? "" : it->second.underlying;
}

// The service comes back on the same port with its model date moved on:
// expiries before the new date are gone, new ones are listed, futures roll.
std::string LinkWalk::MoveDate(int days) {
  if (days <= 0) return "";
  // What the old market published is posted first: the bridge's ATM poll
  // runs on its own thread and its last answer reaches the cells a pass
  // later, which is a value of the old market posted late, not one shown
  // for an instrument after it went.
  for (int i = 0; i < 2; ++i) {
    Settle();
    PostingPass();
  }
  startDays_ += days;
  for (Service& service : services_)
    service.sim->SetArgument("--start-date", DateOfDay(*DayNumber(startDate_) + startDays_));
  const std::string failed = RestartService(ServicesNamed(""));
  if (!failed.empty()) return failed;
  Market moved;
  try {
    moved.Read(CORBA::String_var(Control()->ListInstruments()).in());
  } catch (const CORBA::Exception& e) {
    return std::string("service: orvsim lists nothing after the move: ") + e._name();
  }
  const Market before = market_;
  market_ = moved;
  if (std::find(market_.stocks.begin(), market_.stocks.end(), focus_) == market_.stocks.end())
    focus_ = market_.stocks.at(0);
  for (auto& [id, link] : links_) {
    if (link.gone || Listed(link)) continue;
    link.gone = true;
    link.countWhenGone = client_->Of(link.topic, link.item).count;
    link.underlying = UnderlyingOf(link, before);
  }
  for (auto& [id, holder] : holders_) {
    for (Link& link : holder.links) {
      if (link.gone || Listed(link)) continue;
      link.gone = true;
      link.underlying = UnderlyingOf(link, before);
    }
  }
  return "";
}

// Whether the market still lists what the link shows.
bool LinkWalk::Listed(const Link& link) const {
  const std::string symbol = zmdde::TopicToSymbol(zmdde::UpperCaseName(link.topic));
  // An unserved link counts too: what it names is published to, so it must
  // leave the published names once the market no longer lists it.
  if (link.family == "option") return market_.optionBySymbol.count(symbol) != 0;
  if (link.family == "nstd" || link.family == "nstd-bid") return market_.nstdBySymbol.count(symbol) != 0;
  if (link.family == "future")
    return std::find(market_.futures.begin(), market_.futures.end(), symbol) != market_.futures.end();
  if (link.family == "stock" || link.family == "hv")
    return std::find(market_.stocks.begin(), market_.stocks.end(), symbol) != market_.stocks.end();
  if (link.family == "futoption") return market_.futOptionBySymbol.count(symbol) != 0;
  if (link.family == "atm") {
    // An expiry month of the stock's options that is no longer listed.
    static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    auto it = market_.options.find(symbol);
    if (it == market_.options.end()) return false;
    const std::string upper = zmdde::UpperCaseName(link.item);
    return std::any_of(it->second.begin(), it->second.end(), [&](const Option& o) {
      const std::string ym = "Y" + std::to_string(o.year % 100) + "_" + months[o.month - 1];
      return upper.size() >= ym.size() && upper.compare(upper.size() - ym.size(), ym.size(), ym) == 0;
    });
  }
  return true;
}

// The services named by a step's last word ("equities" or "futures", when
// they are two processes), else all of them.
std::vector<size_t> LinkWalk::ServicesNamed(const std::string& word) const {
  if (services_.size() > 1 && word == "equities") return {0};
  if (services_.size() > 1 && word == "futures") return {1};
  std::vector<size_t> all;
  for (size_t i = 0; i < services_.size(); ++i) all.push_back(i);
  return all;
}

std::string LinkWalk::RestartService(const std::vector<size_t>& which) {
  for (size_t i : which) services_[i].sim->Kill();
  auto restarted = [&](const std::string& name) {
    return std::find(which.begin(), which.end(), ServiceOf(name)) != which.end();
  };
  // The new service knows nothing of the values published before.
  for (auto it = latest_.begin(); it != latest_.end();) it = restarted(it->first) ? latest_.erase(it) : std::next(it);
  for (size_t i : which) {
    const std::string failed = services_[i].sim->Restart();
    if (!failed.empty()) return failed;
  }
  // The new service starts from its own values, which it sends as soon as
  // a session subscribes again.
  for (auto& [name, held] : held_) {
    if (!restarted(name)) continue;
    try {
      held.push_back(Control(ServiceOf(name))->ReadValue(name.c_str()));
      if (ReadOnly(name)) latest_[name] = held.back();
    } catch (const CORBA::Exception&) {
    }
  }
  // A service that started again holds no limit; the walk lifts the
  // other's too rather than follow a limit on one side only.
  Limit(false);
  // A stock stopped on the old service is listed by the new one.
  const bool anyStopped = std::any_of(links_.begin(), links_.end(), [](const auto& l) { return l.second.stopped; }) ||
                          std::any_of(holders_.begin(), holders_.end(), [](const auto& h) {
                            return std::any_of(h.second.links.begin(), h.second.links.end(),
                                               [](const Link& l) { return l.stopped; });
                          });
  if (anyStopped && std::find(which.begin(), which.end(), size_t{0}) != which.end()) {
    try {
      Market fresh;
      fresh.Read(CORBA::String_var(Control()->ListInstruments()).in());
      market_ = fresh;
    } catch (const CORBA::Exception& e) {
      return std::string("service: orvsim lists nothing after its restart: ") + e._name();
    }
    auto relist = [&](Link& link) {
      if (!link.stopped || !Listed(link)) return;
      link.stopped = false;
      link.gone = false;
      link.countWhenGone = 0;
    };
    for (auto& [id, link] : links_) relist(link);
    for (auto& [id, holder] : holders_)
      for (Link& link : holder.links) relist(link);
  }
  return "";
}

// Whether a link shows what a stock's own row holds (its quote, its
// historical volatility), and whether it rests on the stock otherwise.
namespace {
bool OfStockRow(const Link& link, const std::string& stock) {
  return (link.family == "stock" || link.family == "hv") && zmdde::UpperCaseName(link.topic) == stock;
}
}  // namespace

// A stock that stock or HV links show and nothing else of the walk's rests
// on: its options, ATM and IV items stay listed when it stops, and the
// walk does not follow what they show without it.
std::string LinkWalk::MakeStopTrading(orvwalk::Rng& rng) {
  std::vector<Link> all;
  for (const auto& [id, link] : links_) all.push_back(link);
  for (const auto& [id, holder] : holders_) all.insert(all.end(), holder.links.begin(), holder.links.end());
  std::vector<std::string> stocks;
  for (const std::string& stock : market_.stocks) {
    bool shown = false, restsOn = false;
    for (const Link& link : all) {
      if (link.gone) continue;
      const std::string symbol = zmdde::TopicToSymbol(zmdde::UpperCaseName(link.topic));
      if (OfStockRow(link, stock)) {
        shown = true;
      } else if (symbol == stock || symbol.rfind(stock, 0) == 0 || link.underlying == stock) {
        restsOn = true;
      }
    }
    if (shown && !restsOn) stocks.push_back(stock);
  }
  return stocks.empty() ? std::string() : "stop-trading " + rng.Pick(stocks);
}

void LinkWalk::MarkStopped(Link& link, const std::string& stock) {
  if (link.gone || !OfStockRow(link, stock)) return;
  link.gone = true;
  link.stopped = true;
}

std::string LinkWalk::StopTrading(const std::string& stock) {
  if (std::find(market_.stocks.begin(), market_.stocks.end(), stock) == market_.stocks.end()) return "";
  // What the stock traded at is posted first, as before a move.
  for (int i = 0; i < 2; ++i) {
    Settle();
    PostingPass();
  }
  try {
    Control()->StopTrading(stock.c_str());
    Control()->DropConnections();
    Market now;
    now.Read(CORBA::String_var(Control()->ListInstruments()).in());
    market_ = now;
  } catch (const CORBA::Exception& e) {
    return "service: orvsim cannot stop " + stock + " trading: " + e._name();
  }
  if (std::find(market_.stocks.begin(), market_.stocks.end(), focus_) == market_.stocks.end())
    focus_ = market_.stocks.at(0);
  for (auto& [id, link] : links_) {
    const bool was = link.gone;
    MarkStopped(link, stock);
    if (!was && link.gone) link.countWhenGone = client_->Of(link.topic, link.item).count;
  }
  for (auto& [id, holder] : holders_)
    for (Link& link : holder.links) MarkStopped(link, stock);
  return "";
}

// A local fault of ORVE's for `ms` of real time, through its own injection
// points: the disk full (its file-size limit at one page, so that no write
// of the cache finds room), the cache's reads or writes failing, or no
// thread able to start (ORVE killed meanwhile, so that the one the bridge
// starts sets its session's tables up without them). Values go out while
// it lasts; no cell may show one the service never held, and a fault met
// is said in ORVE's log. Once it is gone every link gets its values again.
std::string LinkWalk::Fault(const std::string& fault, int ms) {
  const std::string log = root_ + "/home/Application Data/Orv/ORVE.log";
  auto said = [&] { return orvwalk::LocalFaults::Said(log, fault); };
  const size_t before = said();
  const std::vector<pid_t> orve = orveprocess::OrvePids(runtime_);
  if (!faults_.On(fault, orve)) return "";
  if (fault == "threads") KillOrve();
  // Values go out, and ORVE's session meets the fault writing them, or the
  // bridge starting ORVE again. A fault it is sure to meet stays until it
  // is said, a while at most.
  auto met = [&] {
    if (fault == "threads") {
      const std::vector<pid_t> now = orveprocess::OrvePids(runtime_);
      return connected_ && !now.empty() && now != orve;
    }
    // Only a link ORVE holds a row for makes it write: an unserved or gone
    // link, or one the limit keeps out, names nothing it keeps.
    const bool holds = std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
      const Link& link = entry.second;
      return !link.unserved && !link.gone && Listed(link) && !(limited_ && !servedBeforeLimit_.count(entry.first));
    });
    return fault != "cache-read" && connected_ && holds && !orve.empty();
  };
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  if (connected_) Publish();
  while (Clock::now() < until || (Clock::now() < until + 30s && said() == before && met())) {
    if (connected_) PostingPass();
    client_->Pump(100ms);
  }
  const std::string failed = connected_ ? ValuesFailing() : "";
  faults_.Off();
  if (!failed.empty()) return failed;
  // A fault the session certainly met is said: a write of the values the
  // walk published (one page leaves no room for any), or the tables of an
  // ORVE started under it.
  if (met() && said() == before)
    return "silent: ORVE logged nothing of " + fault + " for " + std::to_string(ms) + " ms";
  return "";
}

std::string LinkWalk::StallService(int ms, const std::vector<size_t>& which) {
  for (size_t i : which) services_[i].sim->Pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  for (size_t i : which) services_[i].sim->Resume();
  return "";
}

void LinkWalk::Limit(bool on) {
  if (on == limited_) return;
  limited_ = on;
  std::vector<orvwalk::Service*> all;
  for (Service& service : services_) all.push_back(service.sim.get());
  orvwalk::Limit(all, on);
  if (!on) {
    servedBeforeLimit_.clear();
    return;
  }
  servedBeforeLimit_.clear();
  // Signed out, the bridge's links hold nothing at the service.
  if (!connected_) return;
  for (const auto& [id, link] : links_) servedBeforeLimit_.insert(id);
}

// ---- checks -------------------------------------------------------------------

void LinkWalk::Publish() {
  std::set<std::string> names;
  for (const auto& [id, link] : links_)
    if (!link.gone) names.insert(link.shows.carrier);
  for (const auto& [id, link] : links_)
    if (!link.shows.value.empty() && !link.gone && !link.shows.readOnly) names.insert(link.shows.value);
  names.erase("");
  for (const std::string& name : names) PublishOne(name);
  countAtPublish_.clear();
  for (const auto& [id, link] : links_) countAtPublish_[id] = client_->Of(link.topic, link.item).count;
}

void LinkWalk::PublishOne(const std::string& name) {
  double value = nextValue_;
  nextValue_ += 0.25;
  // A stock's price stays among its strikes, where its ATM volatility is
  // defined; the steps make each value differ from the last few.
  const std::vector<std::string> w = Split(name);
  if (w.size() == 3 && w[0] == "stock" && w[2] == "last" && market_.lastOf.count(w[1])) {
    const long k = ++stockPublications_;
    value = std::round(market_.lastOf[w[1]] * 100) / 100 + static_cast<double>(k % 129 - 64) * 0.0625;
  }
  try {
    Control(ServiceOf(name))->PublishValue(name.c_str(), value);
    latest_[name] = value;
    held_[name].push_back(static_cast<float>(value));
  } catch (const CORBA::Exception& e) {
    throw std::runtime_error("orvsim cannot publish " + name + ": " + e._name());
  }
}

// What a live market does beside a gone link: its chain's next quote, its
// stock's next tick (which polls the ATM months). The bridge learns that an
// instrument left the market from these and from its refresh pass.
void LinkWalk::MoveMarketOf(const Link& link) {
  if (link.family == "atm") {
    PublishOne(link.shows.carrier);
    return;
  }
  const std::map<std::string, std::vector<Option>>* chains = link.family == "option"      ? &market_.options
                                                            : link.family == "futoption" ? &market_.futOptions
                                                            : link.family.rfind("nstd", 0) == 0 ? &market_.nstd
                                                                                               : nullptr;
  if (!chains || link.underlying.empty()) return;
  auto chain = chains->find(link.underlying);
  if (chain == chains->end() || chain->second.empty()) return;
  const std::string kind = link.family.rfind("nstd", 0) == 0 ? "nstd" : link.family;
  PublishOne(kind + " " + Quote(chain->second.front().symbol) + " bid");
}

// The bridge's worker has carried out every request queued so far.
void LinkWalk::Settle() {
  zmdde::CDDEServer* server = zmdde::CDDEServer::Instance();
  if (!server) return;
  zmdde::SubscriptionQueue& queue = server->Subscriptions();
  zmdde::SubscriptionRequest marker;
  marker.symbol = "#";
  marker.kind = enStockData_Direct;  // dropped by the worker
  queue.Enqueue(marker);
  WaitUntil([&] { return queue.Queued().empty() && !server->IsOverLimitThreadRunning(); }, 300s);
}

// Five seconds of the bridge's time: its posting pass, and whatever other
// timer falls due. Two requests after it make sure the pass has run: the
// first may overtake the timer, the second cannot.
void LinkWalk::PostingPass() {
  clock_.Advance(kPassMs);
  for (int i = 0; i < 2; ++i) client_->Request("System", "Login");
  client_->Pump(30ms);
}

void LinkWalk::RefreshPass() {
  HWND hwnd = zmdde::ZmDDEMainWindow();
  if (hwnd) PostMessageA(hwnd, WM_TIMER, zmdde::kRefreshTimer, 0);
  client_->Request("System", "Login");
}

// What the bridge's store holds for an option link's topic, for a failure
// message: where the value stopped on its way to the cell.
std::string LinkWalk::StoreOf(const Link& link) {
  if (link.family != "option") return "";
  zmdde::OptionGroup<zmdde::OptionEntry>& group = zmdde::g_DataHolder.option;
  zmdde::StoreGuard lock(group.lock);
  auto it = group.bySymbol.find(_bstr_t(zmdde::UpperCaseName(link.topic).c_str()));
  if (it == group.bySymbol.end()) return " (the store has no entry for it)";
  const zmdde::OptionEntry& e = *it->second;
  std::ostringstream out;
  out << " (the store holds bid " << e.bidPrice << " ask " << e.askPrice << ", underlying '"
      << orvcom::Narrow(e.stockSymbol) << "', group " << int(e.group) << " individual " << int(e.individual)
      << " single " << int(e.single) << " links " << e.links << " snapshot " << int(e.snapshot) << " changed "
      << int(e.changed) << ")";
  return out.str();
}

std::string LinkWalk::LinksFailing() {
  for (const auto& [id, link] : links_) {
    if (link.unserved || (limited_ && !servedBeforeLimit_.count(id))) continue;
    const LinkClient::Received r = client_->Of(link.topic, link.item);
    const std::string name = id + " (" + link.family + " " + link.topic + " " + link.item + ")";
    if (link.gone) {
      if (r.count > link.countWhenGone)
        return "gone: " + name + " got " + r.last + " after its instrument left the market" + StoreOf(link);
      continue;
    }
    if (r.count <= countAtPublish_[id])
      return "missing: " + name + " got no value after the step" + (r.count ? ", still shows " + r.last : "") +
             StoreOf(link);
    if (!link.shows.value.empty() && latest_.count(link.shows.value)) {
      const std::string expected = Shown(latest_[link.shows.value], link.shows);
      if (r.last != expected)
        return "stale: " + name + " shows " + r.last + " where " + link.shows.value + " is " + expected +
               StoreOf(link);
    }
  }
  return "";
}

void LinkWalk::NoteCurrent(const std::string& name) {
  if (name.empty() || !held_[name].empty()) return;
  try {
    held_[name].push_back(Control(ServiceOf(name))->ReadValue(name.c_str()));
    if (ReadOnly(name)) latest_[name] = held_[name].back();
  } catch (const CORBA::Exception&) {
    // A name the market does not have: its link shows nothing to check.
    held_.erase(name);
  }
}

std::string LinkWalk::ValuesFailing() {
  for (const auto& [id, link] : links_) {
    if (link.shows.value.empty()) continue;
    const auto held = held_.find(link.shows.value);
    if (held == held_.end()) continue;
    const std::vector<double>& values = held->second;
    auto found = checked_.find({zmdde::UpperCaseName(link.topic), zmdde::UpperCaseName(link.item)});
    if (found == checked_.end()) continue;
    Checked& checked = found->second;
    const LinkClient::Received r = client_->Of(link.topic, link.item);
    const std::string name = id + " (" + link.family + " " + link.topic + " " + link.item + ")";
    for (; checked.count < r.all.size(); ++checked.count) {
      const std::string& text = r.all[checked.count];
      if (!IsNumber(text)) continue;  // no value yet
      const Shows& form = link.shows;
      auto shows = [&](size_t i) { return Shown(values[i], form) == text; };
      size_t place = checked.place;
      while (place < values.size() && !shows(place)) ++place;
      if (place < values.size()) {
        checked.place = place;
        continue;
      }
      bool earlier = false;
      for (size_t i = 0; i < checked.place && !earlier; ++i) earlier = shows(i);
      const std::string sent = name + " was sent " + text + " (its value " + std::to_string(checked.count + 1) + ")";
      if (earlier)
        return "older: " + sent + " after " + Shown(values[checked.place], link.shows) + StoreOf(link);
      return "unpublished: " + sent + ", which the service never held for " + link.shows.value + StoreOf(link);
    }
  }
  return "";
}

std::set<std::pair<int, std::string>> LinkWalk::HeldKeys() {
  std::set<std::pair<int, std::string>> held;
  for (size_t s = 0; s < services_.size(); ++s) {
    OrvSim::Subscriptions_var all = Control(s)->ReadSubscriptions();
    for (CORBA::ULong i = 0; i < all->length(); ++i) {
      const OrvSim::ManagerKeys& m = all[i];
      if (!Live(m)) continue;
      for (CORBA::ULong k = 0; k < m.keys.length(); ++k) {
        std::vector<std::string> w = Split(m.keys[k].in());
        // "type symbol symbol_type", or "type *" for a whole type; futures
        // option symbols hold a blank.
        if (w.size() < 2) continue;
        std::string symbol = w.size() == 2 ? w[1] : "";
        for (size_t j = 1; j + 1 < w.size(); ++j) symbol += (symbol.empty() ? "" : " ") + w[j];
        held.insert({std::atoi(w[0].c_str()), symbol});
      }
    }
  }
  return held;
}

std::string LinkWalk::SubscriptionsFailing() {
  if (!connected_) return "";
  const std::set<std::pair<int, std::string>> held = HeldKeys();
  // Which keys each open link justifies, and which it needs: an option is
  // served by its underlying's chain or by itself alone.
  std::set<std::pair<int, std::string>> justified;
  std::vector<std::pair<std::string, std::vector<std::set<std::pair<int, std::string>>>>> needs;
  auto keys = [](std::initializer_list<int> types, const std::string& symbol) {
    std::set<std::pair<int, std::string>> out;
    for (int t : types) out.insert({t, symbol});
    return out;
  };
  // Another client's links keep what they use; what they need is the
  // bridge's business with that client, not checked here.
  std::vector<std::pair<std::string, const Link*>> all;
  for (const auto& [id, link] : links_) all.push_back({id, &link});
  for (const auto& [id, holder] : holders_)
    for (const Link& link : holder.links) all.push_back({id, &link});
  for (const auto& [id, linkPointer] : all) {
    const Link& link = *linkPointer;
    const bool own = links_.count(id) != 0;
    const std::string symbol = zmdde::TopicToSymbol(zmdde::UpperCaseName(link.topic));
    if (link.gone) {
      // Needs nothing; may keep its chain (the bridge's links count on it)
      // and its own key, which the bridge retries as refused keys are.
      const std::vector<int> types = link.family == "option"      ? std::vector<int>{2, 4, 5}
                                     : link.family == "futoption" ? std::vector<int>{15, 16}
                                     : link.family == "future"    ? std::vector<int>{13, 14}
                                     : link.family == "atm"       ? std::vector<int>{1, 2, 3, 4, 5}
                                                                  : std::vector<int>{23, 24, 25};
      for (int t : types) {
        justified.insert({t, symbol});
        if (!link.underlying.empty()) justified.insert({t, link.underlying});
      }
      continue;
    }
    std::vector<std::set<std::pair<int, std::string>>> ways;
    if (link.family == "stock" || link.family == "hv") {
      ways.push_back(keys({1, 3}, symbol));
    } else if (link.family == "atm") {
      auto both = keys({1, 3}, symbol);
      for (const auto& k : keys({2, 4, 5}, symbol)) both.insert(k);
      ways.push_back(both);
    } else if (link.family == "option") {
      auto it = market_.optionBySymbol.find(symbol);
      if (it == market_.optionBySymbol.end()) continue;
      ways.push_back(keys({2, 4, 5}, it->second.underlying));
      ways.push_back(keys({2, 4, 5}, symbol));
    } else if (link.family == "nstd" || link.family == "nstd-bid") {
      auto it = market_.nstdBySymbol.find(symbol);
      if (it == market_.nstdBySymbol.end()) continue;
      ways.push_back(keys({23, 24, 25}, it->second.underlying));
      ways.push_back(keys({23, 24, 25}, symbol));
    } else if (link.family == "future") {
      ways.push_back(keys({14}, symbol));
    } else if (link.family == "futoption") {
      auto it = market_.futOptionBySymbol.find(symbol);
      if (it == market_.futOptionBySymbol.end()) continue;
      ways.push_back(keys({16}, it->second.underlying));
      ways.push_back(keys({16}, symbol));
    } else if (link.family == "ivindex") {
      ways.push_back(keys({6}, symbol));
    } else if (link.family == "ivsurface") {
      ways.push_back(keys({7}, symbol));
    } else if (link.family == "futivindex") {
      ways.push_back(keys({20}, symbol));
    } else if (link.family == "futivsurface") {
      ways.push_back(keys({21}, symbol));
    }
    for (const auto& way : ways) justified.insert(way.begin(), way.end());
    // Bases that a kind unsubscribes with its quotes may stay unsubscribed.
    if (link.family == "future") justified.insert({13, symbol});
    if (link.family == "futoption") {
      auto it = market_.futOptionBySymbol.find(symbol);
      if (it != market_.futOptionBySymbol.end()) justified.insert({15, it->second.underlying});
      justified.insert({15, symbol});
    }
    // A link the bridge need not serve needs nothing, but may keep what
    // serves it: an option-named item of a non-standard option is served
    // from its chain's entry once another link had the chain read.
    if (own && !link.unserved && !(limited_ && !servedBeforeLimit_.count(id)))
      needs.push_back({id + " (" + link.family + " " + link.topic + ")", ways});
  }
  for (const auto& key : held)
    if (!justified.count(key))
      return "leftover: orvsim holds type " + std::to_string(key.first) + " of " + key.second + " for no open link";
  for (const auto& [name, ways] : needs) {
    const bool served = std::any_of(ways.begin(), ways.end(), [&](const auto& way) {
      return std::all_of(way.begin(), way.end(), [&](const auto& k) { return held.count(k) != 0; });
    });
    if (!served) {
      std::string wanted;
      for (const auto& k : *ways.begin()) wanted += " " + std::to_string(k.first) + "/" + k.second;
      return "unsubscribed: orvsim holds nothing for " + name + ", which needs" + wanted;
    }
  }
  return "";
}

std::string LinkWalk::Check(ULONGLONG boundMs) {
  // While disconnected the links keep their last values; nothing is live.
  if (!connected_) return "";
  Settle();
  Publish();
  const ULONGLONG start = clock_.NowMs();
  std::string failing;
  // Values the cells have received in all: while it still grows, ORVE is
  // still delivering a burst (a thousand option values take it seconds on
  // a loaded machine), and a pass more is given, up to a bound, so that a
  // slow delivery is not taken for a frozen link. A frozen link receives
  // nothing and meets the design's time as before.
  auto received = [&] {
    size_t total = 0;
    for (const auto& [id, link] : links_) total += client_->Of(link.topic, link.item).count;
    return total;
  };
  size_t before = received();
  int extraPasses = 0;
  // Pass by pass until everything holds or the design's time has run out;
  // each pass gives the real processes the time they need to deliver.
  for (;;) {
    Settle();
    std::this_thread::sleep_for(kRealPace);
    PostingPass();
    failing = ValuesFailing();
    // A value the service never held stays a failure, whatever comes after.
    if (!failing.empty()) return failing;
    failing = LinksFailing();
    if (failing.empty()) failing = SubscriptionsFailing();
    if (failing.empty()) failing = ConversationsFailing();
    if (failing.empty()) return "";
    const size_t now = received();
    const bool flowing = now > before;
    before = now;
    if (clock_.NowMs() - start < boundMs) continue;
    if (!flowing || ++extraPasses > kMaxExtraPasses) break;
  }
  // What the service holds says where a link's values stopped.
  const std::string held = SubscriptionsFailing();
  if (!held.empty() && held != failing) failing += "; and " + held;
  return failing + " (after " + std::to_string((clock_.NowMs() - start) / 1000) + " s of the bridge's time)";
}

std::string LinkWalk::Quiesce() {
  if (!connected_) {
    const std::string failed = Connect();
    if (!failed.empty()) return failed;
  }
  if (limited_) Limit(false);
  // Left alone over two refresh passes, everything still holds.
  for (int i = 0; i < 11; ++i) {
    Settle();
    PostingPass();
  }
  return Check(kRecoveryBoundMs);
}

}  // namespace

int main(int argc, char** argv) {
  return orvwalk::WalkMain(argc, argv, [] { return std::make_unique<LinkWalk>(); });
}

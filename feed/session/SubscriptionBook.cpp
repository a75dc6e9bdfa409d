#include "feed/session/SubscriptionBook.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

#include "OrvPayload.h"
#include "feed/CLiteDB.h"
#include "feed/CSettings.h"
#include "feed/MessageFormat.h"
#include "feed/RequestSnapshot.h"
#include "feed/ServerStatus.h"
#include "feed/SessionSides.h"
#include "feed/session/ServiceSide.h"
#include "feed/session/ServiceSides.h"
#include "feed/session/ServiceTypes.h"
#include "feed/session/SessionTables.h"
#include "platform/com/comdef.h"
#include "platform/log/Log.h"
#include "server/contract/BraskOrvEntTypes.h"

namespace orvsession {

namespace {

// The bound of a symbol group at the services.
constexpr size_t kGroupLimit = orvidl::kMaxGroupSymbols;

using orvcom::Narrow;
// One byte to one code unit, as the symbols of the automation side are.
using orvcom::Widen;

// Runs each step, keeps the first failure and goes on; raises it at the
// end. Unsubscribing must not stop half-way: the rows and the remaining
// types would stay behind for a key that no client holds.
class FirstError {
 public:
  template <class F>
  void Run(F&& f) {
    try {
      f();
    } catch (const CORBA::SystemException& e) {
      // A service found gone answers none of the steps after this one:
      // each would only wait out the call time-out again.
      if (IsServiceLost(e)) throw;
      if (!m_first) m_first = std::current_exception();
    } catch (...) {
      if (!m_first) m_first = std::current_exception();
    }
  }
  void Raise() {
    if (m_first) std::rethrow_exception(m_first);
  }

 private:
  std::exception_ptr m_first;
};

// A group of a direct kind also subscribes types that feed the ordinary
// table of its side (a stock's base, an option's base and analytics): the
// ordinary kind, and those types.
struct SharedTypes {
  int ordinary = -1;
  std::vector<int> types;
};

SharedTypes SharedWithOrdinary(int directKind) {
  if (directKind == enStockData_Direct) return {enStockData, {T_EQUITY_BASE}};
  if (directKind == enOptionData_Direct) return {enOptionData, {T_OPTION_BASE, T_OPTION_AD}};
  return {};
}

}  // namespace

SubscriptionBook::SubscriptionBook(SessionTables& tables, std::string userForLog)
    : m_tables(tables), m_user(std::move(userForLog)) {
  InitializeCriticalSection(&m_lock);
}

SubscriptionBook::~SubscriptionBook() { DeleteCriticalSection(&m_lock); }

void SubscriptionBook::Subscribe(ServiceSide& side, const CEventClientPtr& client, const std::u16string& symbol,
                                 int kind, int symbolType) {
  orvwin::CritSecLock lock(m_lock);
  CLiteDB* table = m_tables.GetForEvents(kind);
  const CSymbolKey key(symbol, symbolType == enOption);
  if (table->IsSubscribed(key)) {
    table->Subscribe(client, key);
    return;
  }
  // Recorded before the service is asked: the service sends a key's first
  // data at once, and a pull thread that stored it before the client was
  // recorded would send it to nobody. A refusal takes the record back.
  table->Subscribe(client, key);
  NoteKeySubscribed(kind, key, GroupTypeOfSingle(kind, symbolType));
  try {
    // While the service is lost the record is enough: the rebuild
    // subscribes every key that a client holds.
    side.Call([&] {
      FetchTypesHeldByDirect(side.Server(), kind, {key}, SymbolTypeOf(kind, symbolType));
      SubscribeAt(side.Server(), symbol, kind, symbolType);
    });
  } catch (const _com_error&) {
    table->UnSubscribe(client, key);
    if (table->HasNoSubscribers(key)) ForgetKey(kind, key);
    // A refusal may say that the instrument is gone (expired, stopped
    // trading) while rows of it are still cached through its chain: the
    // service is asked, and what it no longer lists leaves the table.
    try {
      m_tables.DropUnlisted(table, kind, key, side.Server());
    } catch (...) {
      // The refusal is what the caller learns.
    }
    throw;
  } catch (...) {
    table->UnSubscribe(client, key);
    if (table->HasNoSubscribers(key)) ForgetKey(kind, key);
    throw;
  }
}

void SubscriptionBook::UnSubscribe(ServiceSide& side, const CEventClientPtr& client, const std::u16string& symbol,
                                   int kind, int symbolType) {
  orvwin::CritSecLock lock(m_lock);
  CLiteDB* table = m_tables.Get(kind);
  const CSymbolKey key(symbol, symbolType == enOption);
  table->UnSubscribe(client, key);
  if (!table->HasNoSubscribers(key)) return;
  ForgetKey(kind, key);
  FirstError errors;
  // A lost service has forgotten the key already; the rebuild won't ask
  // for it again.
  errors.Run([&] { side.Call([&] { UnSubscribeAt(side.Server(), symbol, kind, symbolType); }); });
  table->DeleteSymbol(key.Symbol(), key.Flag());
  errors.Raise();
}

void SubscriptionBook::SubscribeAll(ServiceSide& side, const CEventClientPtr& client, int kind,
                                    const std::function<std::vector<std::u16string>()>& listed) {
  orvwin::CritSecLock lock(m_lock);
  const std::vector<std::u16string> symbols = listed();
  if (symbols.empty()) return;
  CLiteDB* table = m_tables.GetForEvents(kind);
  table->RemoveClient(client);
  for (const std::u16string& symbol : symbols) table->Subscribe(client, CSymbolKey(symbol, 0));
  side.Call([&] { SubscribeAt(side.Server(), std::u16string(), kind, IsFuturesKind(kind) ? enFuture : enEquity); });
}

void SubscriptionBook::UnSubscribeAll(ServiceSide& side, const CEventClientPtr& client, int kind) {
  orvwin::CritSecLock lock(m_lock);
  CLiteDB* table = m_tables.Find(kind);
  if (table == nullptr) return;
  std::vector<CSymbolKey> keys;
  table->GetClientSubscriptions(client, keys);
  table->RemoveClient(client);
  // Underlyings first, then instruments; each under the symbol type that
  // gives the server symbol type the keys were subscribed with.
  std::map<std::pair<BYTE, int>, std::vector<std::u16string>> lists;
  for (const CSymbolKey& key : keys) {
    table->UnSubscribe(client, key);
    if (!table->HasNoSubscribers(key)) continue;
    lists[std::make_pair(key.Flag(), GroupSymbolType(kind, key))].push_back(key.Symbol());
    ForgetKey(kind, key);
  }
  FirstError errors;
  for (const auto& list : lists) {
    table->DeleteSymbols(list.second, list.first.first);
    errors.Run([&] {
      side.Call([&] { UnSubscribeListAt(side.Server(), list.second, kind, list.first.second); });
    });
  }
  errors.Raise();
}

void SubscriptionBook::ReleaseClient(ServiceSides& sides, const CEventClientPtr& client,
                                     const std::vector<int>& kinds) {
  struct Left {
    int kind;
    BYTE flag;
    int symbolType;  // the one that gives the server symbol type the keys were subscribed with
    std::vector<std::u16string> symbols;
  };
  std::vector<Left> left;
  {
    orvwin::CritSecLock lock(m_lock);
    for (int kind : kinds) {
      CLiteDB* table = m_tables.Find(kind);
      if (table == nullptr) continue;
      std::vector<CSymbolKey> keys;
      table->GetClientSubscriptions(client, keys);
      if (keys.empty()) continue;
      table->RemoveClient(client);
      std::map<std::pair<BYTE, int>, std::vector<std::u16string>> lists;
      for (const CSymbolKey& key : keys) {
        if (!table->HasNoSubscribers(key)) continue;
        lists[std::make_pair(key.Flag(), GroupSymbolType(kind, key))].push_back(key.Symbol());
        ForgetKey(kind, key);
      }
      for (auto& list : lists) {
        table->DeleteSymbols(list.second, list.first.first);
        left.push_back({kind, list.first.first, list.first.second, std::move(list.second)});
      }
    }
  }
  if (left.empty()) return;

  // The service is told without the subscription lock: the other clients
  // of the user would wait for a stalled service with it. One call time-out in all: a call that runs
  // out of time marks the side lost, and what is left once the time is up
  // goes with the side's manager to the rebuild, which replaces it and
  // signs it off with everything it held.
  const std::string& user = m_user;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CSettings::ServerTimeout);
  for (const Left& l : left) {
    ServiceSide& side = sides.Serving(l.kind);
    if (side.IsLost()) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      ORV_LOG(orvlog::kWarn, "The release of a client of user "
                                 << user << " ran out of time; the service's keys of kind " << l.kind
                                 << " are left to the rebuild");
      side.NoteLost();
      continue;
    }
    try {
      side.Call([&] {
        std::vector<std::string> narrow;
        for (const std::u16string& s : l.symbols) narrow.push_back(Narrow(s));
        UnSubscribeGroupAt(side.Server(), narrow, l.kind, l.symbolType, true);
      });
    } catch (...) {
      // A refusal was logged with its status; the other kinds still go.
    }
  }

  // A key that another client took while the service was being told may
  // have been subscribed there before this release's unsubscription came:
  // it is asked for again. Rare, and only while the service answers.
  orvwin::CritSecLock lock(m_lock);
  for (const Left& l : left) {
    CLiteDB* table = m_tables.Find(l.kind);
    std::map<int, std::vector<std::string>> again;
    for (const std::u16string& s : l.symbols) {
      const CSymbolKey key(s, l.flag);
      if (table->IsSubscribed(key)) again[GroupSymbolType(l.kind, key)].push_back(Narrow(s));
    }
    for (const auto& group : again) {
      try {
        ServiceSide& side = sides.Serving(l.kind);
        side.Call([&] { SubscribeGroupAt(side.Server(), group.second, l.kind, group.first); });
      } catch (...) {
        // Logged with its status; the rebuild or the next client asks again.
      }
    }
  }
}

bool SubscriptionBook::SubscribeHeldKeys(const std::vector<int>& kinds, Orv::ZmDataManager_ptr server,
                                         const std::function<bool()>& stopped, const std::string& logPrefix) {
  for (int kind : kinds) {
    CLiteDB* table = m_tables.Find(kind);
    if (table == nullptr) continue;
    std::vector<CSymbolKey> keys;
    table->GetSubscribedKeys(keys);
    // Grouped by the symbol type that each key's own subscription took.
    std::map<std::pair<BYTE, int>, std::vector<std::string>> byType;
    for (const CSymbolKey& key : keys)
      byType[std::make_pair(key.Flag(), GroupSymbolType(kind, key))].push_back(key.Narrow());
    for (const auto& entry : byType) {
      const int symbolType = entry.first.second;
      const std::vector<std::string>& symbols = entry.second;
      for (size_t start = 0; start < symbols.size(); start += kGroupLimit) {
        const size_t end = std::min(symbols.size(), start + kGroupLimit);
        const std::vector<std::string> group(symbols.begin() + static_cast<std::ptrdiff_t>(start),
                                             symbols.begin() + static_cast<std::ptrdiff_t>(end));
        if (stopped()) return false;
        ORV_LOG(orvlog::kInfo, logPrefix << "subscribing " << group.size() << " keys of kind " << kind);
        try {
          SubscribeGroupAt(server, group, kind, symbolType);
        } catch (const _com_error&) {
          // Refused by a service that answers (its text is logged): the
          // other keys are still wanted, and asking again would not help.
          // What the service no longer lists is found out by the rebuild.
        }
      }
    }
  }
  return true;
}

int SubscriptionBook::GroupSymbolType(int kind, const CSymbolKey& key) const {
  const auto it = m_groupTypes.find(std::make_pair(kind, key));
  return it != m_groupTypes.end() ? it->second : DefaultGroupSymbolType(kind, key.Flag());
}

void SubscriptionBook::NoteKeySubscribed(int kind, const CSymbolKey& key, int groupSymbolType) {
  if (groupSymbolType == DefaultGroupSymbolType(kind, key.Flag())) return;
  m_groupTypes.emplace(std::make_pair(kind, key), groupSymbolType);
}

void SubscriptionBook::ForgetKey(int kind, const CSymbolKey& key) {
  m_groupTypes.erase(std::make_pair(kind, key));
  // The key's option rows are deleted: a chain they belonged to is no
  // longer whole, and the row of one option does not tell its chain.
  m_tables.ForgetWholeChainsOf({kind});
}

void SubscriptionBook::SubscribeGroup(ServiceSide& side, const CEventClientPtr& client,
                                      const std::vector<std::string>& symbols, int kind, int symbolType) {
  orvwin::CritSecLock lock(m_lock);
  CLiteDB* table = m_tables.GetForEvents(kind);
  // Refused before the bookkeeping: clients recorded for symbols that the
  // service was never asked for would wait for data that does not come.
  if (symbols.size() > kGroupLimit) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  const BYTE flag = symbolType == enOption;
  // As for one symbol: recorded before the service is asked, and a refusal
  // takes back what this call recorded (keys the client held already stay).
  std::vector<CSymbolKey> added, fresh;
  for (const std::string& s : symbols) {
    const CSymbolKey key(Widen(s), flag);
    if (table->IsSubscribedBy(client, key)) continue;
    if (!table->IsSubscribed(key)) {
      NoteKeySubscribed(kind, key, symbolType);
      fresh.push_back(key);
    }
    table->Subscribe(client, key);
    added.push_back(key);
  }
  try {
    side.Call([&] {
      FetchTypesHeldByDirect(side.Server(), kind, fresh, GroupSymbolTypeOf(kind, symbolType));
      SubscribeGroupAt(side.Server(), symbols, kind, symbolType);
    });
  } catch (...) {
    for (const CSymbolKey& key : added) {
      table->UnSubscribe(client, key);
      if (table->HasNoSubscribers(key)) ForgetKey(kind, key);
    }
    throw;
  }
}

bool SubscriptionBook::SharedTypeStillHeld(int kind, int type, const CSymbolKey& key) {
  const SharedTypes shared = SharedWithOrdinary(kind);
  if (std::find(shared.types.begin(), shared.types.end(), type) == shared.types.end()) return false;
  CLiteDB* table = m_tables.Find(shared.ordinary);
  return table != nullptr && table->IsSubscribed(key);
}

void SubscriptionBook::FetchTypesHeldByDirect(Orv::ZmDataManager_ptr server, int kind,
                                              const std::vector<CSymbolKey>& keys, CORBA::Short serverType) {
  const int direct = kind == enStockData ? enStockData_Direct : kind == enOptionData ? enOptionData_Direct : -1;
  CLiteDB* directTable = direct < 0 ? nullptr : m_tables.Find(direct);
  if (directTable == nullptr || CORBA::is_nil(server)) return;
  for (const CSymbolKey& key : keys) {
    if (key.Empty() || !directTable->IsSubscribed(key)) continue;
    // Base rows before the quotes that update them.
    for (int type : SharedWithOrdinary(direct).types) {
      CORBA::Any_var reply = RequestSnapshot(static_cast<uint8_t>(type), serverType, key, server);
      if (reply.operator->() != nullptr) m_tables.Apply(reply.operator->());
    }
  }
}

void SubscriptionBook::SubscribeAt(Orv::ZmDataManager_ptr server, const std::u16string& symbol, int kind,
                                   int symbolType) {
  const std::vector<int> types = SubscribeTypes(kind);
  if (types.empty()) {
    ORV_LOG(orvlog::kError, "ERROR: CDataHolder::_Subscribe unknown type " << kind);
    return;
  }
  if (CORBA::is_nil(server)) return;
  const std::string narrow = Narrow(symbol);

  // The direct and futures kinds store a base-data snapshot first: their
  // quote types carry no base data.
  const CORBA::Short serverType = SymbolTypeOf(kind, symbolType);
  StoreBaseSnapshot(m_tables.Find(kind), server, symbol, kind, symbolType);

  const CSymbolKey key(symbol, symbolType == enOption);
  std::vector<int> taken;
  for (int type : types) {
    CORBA::Short status;
    std::string context;
    if (symbol.empty()) {
      status = server->SubscribeAll(static_cast<CORBA::Short>(type));
      context = "Can't subscribe all (type: " + MessageTypeName(type) + ")";
    } else {
      status = server->Subscribe(orvidl::SafeStr(narrow.c_str()), serverType, static_cast<CORBA::Short>(type));
      context = "Can't subscribe (type: " + MessageTypeName(type) + ") to symbol " + orvlog::Printable(narrow);
    }
    if (status != 0) {
      // Refused part way (over the user's limit, say): the types the
      // service took would stay there for a key nobody holds, counting
      // against that limit, as the refused key is forgotten here.
      try {
        for (int held : taken) {
          if (SharedTypeStillHeld(kind, held, key)) continue;
          if (symbol.empty())
            server->UnSubscribeAll(static_cast<CORBA::Short>(held));
          else
            server->UnSubscribe(orvidl::SafeStr(narrow.c_str()), serverType, static_cast<CORBA::Short>(held));
        }
      } catch (const CORBA::SystemException&) {
        // A service that went away meanwhile has let go of them itself.
      }
    }
    LogServerError(0, status, context, true);
    taken.push_back(type);
  }
}

void SubscriptionBook::UnSubscribeAt(Orv::ZmDataManager_ptr server, const std::u16string& symbol, int kind,
                                     int symbolType) {
  // The futures service holds only the types a futures key was subscribed
  // with: its base data came as a snapshot, for one symbol as for a group.
  const std::vector<int> types = IsFuturesKind(kind) ? SubscribeTypes(kind) : UnSubscribeTypes(kind);
  if (types.empty()) {
    ORV_LOG(orvlog::kError, "ERROR: CDataHolder::_UnSubscribe unknown type " << kind);
    return;
  }
  if (CORBA::is_nil(server)) return;
  const std::string narrow = Narrow(symbol);
  const CSymbolKey key(symbol, symbolType == enOption);
  const CORBA::Short serverType = SymbolTypeOf(kind, symbolType);
  FirstError errors;
  for (int type : types) {
    if (SharedTypeStillHeld(kind, type, key)) continue;
    errors.Run([&] {
      CORBA::Short status;
      std::string context;
      if (symbol.empty()) {
        status = server->UnSubscribeAll(static_cast<CORBA::Short>(type));
        context = "Can't unsubscribe all (type: " + MessageTypeName(type) + ")";
      } else {
        status = server->UnSubscribe(orvidl::SafeStr(narrow.c_str()), serverType, static_cast<CORBA::Short>(type));
        context = "Can't unsubscribe (type: " + MessageTypeName(type) + ") to symbol " + orvlog::Printable(narrow);
      }
      LogServerError(0, status, context, true);
    });
  }
  errors.Raise();
}

void SubscriptionBook::SubscribeGroupAt(Orv::ZmDataManager_ptr server, const std::vector<std::string>& symbols,
                                        int kind, int symbolType) {
  if (symbols.empty()) return;
  const std::vector<int> types = UnSubscribeTypes(kind);
  if (types.empty()) {
    ORV_LOG(orvlog::kError, "ERROR: CDataHolder::_SubscribeGroup unknown type " << kind);
    return;
  }
  // Built before any call, so that a list over the bound sends nothing.
  const CORBA::Any group = orvidl::SymbolGroupAny(symbols);
  if (CORBA::is_nil(server)) return;
  const CORBA::Short serverType = GroupSymbolTypeOf(kind, symbolType);
  // A futures group takes its base data as snapshots and subscribes the
  // quote type alone, as one symbol does: the group unsubscription sends
  // the quote type alone, and a base type left subscribed would count
  // against the user's limit with no client holding it.
  std::vector<int> sent = types;
  if (kind == enFutureData || kind == enFutureOptionData) {
    for (const std::string& s : symbols) StoreBaseSnapshot(m_tables.Find(kind), server, Widen(s), kind, symbolType);
    sent = SubscribeTypes(kind);
  }
  // The direct tables take base rows only from a snapshot: the base type
  // of a group feeds the ordinary table of the side, and direct quotes
  // only update rows that are there. Without it a direct key taken in a
  // group, or held while the service was lost and subscribed again by the
  // rebuild, would never show data.
  if (kind == enStockData_Direct || kind == enOptionData_Direct) {
    for (const std::string& s : symbols) StoreBaseSnapshot(m_tables.Find(kind), server, Widen(s), kind, symbolType);
  }
  for (int type : sent) {
    const CORBA::Short status = server->SubscribeGroup(group, serverType, static_cast<CORBA::Short>(type));
    LogServerError(0, status, "SubscribeGroup (type: " + MessageTypeName(type) + ") completed with error", true);
  }
}

void SubscriptionBook::UnSubscribeGroupAt(Orv::ZmDataManager_ptr server, const std::vector<std::string>& symbols,
                                          int kind, int symbolType, bool futuresInGroups) {
  if (symbols.empty()) return;
  const CORBA::Short serverType = GroupSymbolTypeOf(kind, symbolType);
  FirstError errors;
  if (IsFuturesKind(kind)) {
    // The quote type alone, as the futures keys were subscribed with it.
    const int type = SubscribeTypes(kind).front();
    if (CORBA::is_nil(server)) return;
    std::vector<std::string> single;
    if (!futuresInGroups) single = symbols;
    // A release asks for groups first: one call rather than a call a key.
    // A service that has no group call for the type takes them one at a
    // time.
    for (size_t start = 0; futuresInGroups && start < symbols.size(); start += kGroupLimit) {
      const size_t end = std::min(symbols.size(), start + kGroupLimit);
      const std::vector<std::string> chunk(symbols.begin() + static_cast<std::ptrdiff_t>(start),
                                           symbols.begin() + static_cast<std::ptrdiff_t>(end));
      const CORBA::Short status =
          server->UnSubscribeGroup(orvidl::SymbolGroupAny(chunk), serverType, static_cast<CORBA::Short>(type));
      if (status == 0) continue;
      ORV_LOG(orvlog::kWarn, "UnSubscribeGroup (type: " << MessageTypeName(type) << ") completed with status "
                                                        << status << "; one symbol at a time instead");
      single.insert(single.end(), chunk.begin(), chunk.end());
    }
    for (const std::string& s : single) {
      errors.Run([&] {
        const CORBA::Short status =
            server->UnSubscribe(orvidl::SafeStr(s.c_str()), serverType, static_cast<CORBA::Short>(type));
        LogServerError(0, status, "UnSubscribeGroup (type: " + MessageTypeName(type) + ") completed with error",
                       true);
      });
    }
    errors.Raise();
    return;
  }
  const std::vector<int> types = UnSubscribeTypes(kind);
  if (types.empty()) {
    ORV_LOG(orvlog::kError, "ERROR: CDataHolder::_UnSubscribeGroup unknown type " << kind);
    return;
  }
  if (CORBA::is_nil(server)) return;
  const BYTE flag = symbolType == enOption;
  // At most a group's bound per call: a client holding more symbols than
  // that must still be unsubscribed from all of them.
  for (size_t start = 0; start < symbols.size(); start += kGroupLimit) {
    const size_t end = std::min(symbols.size(), start + kGroupLimit);
    const std::vector<std::string> chunk(symbols.begin() + static_cast<std::ptrdiff_t>(start),
                                         symbols.begin() + static_cast<std::ptrdiff_t>(end));
    for (int type : types) {
      std::vector<std::string> sent;
      for (const std::string& s : chunk) {
        if (!SharedTypeStillHeld(kind, type, CSymbolKey(Widen(s), flag))) sent.push_back(s);
      }
      if (sent.empty()) continue;
      errors.Run([&] {
        const CORBA::Any group = orvidl::SymbolGroupAny(sent);
        const CORBA::Short status = server->UnSubscribeGroup(group, serverType, static_cast<CORBA::Short>(type));
        LogServerError(0, status, "UnSubscribeGroup (type: " + MessageTypeName(type) + ") completed with error",
                       true);
      });
    }
  }
  errors.Raise();
}

void SubscriptionBook::UnSubscribeListAt(Orv::ZmDataManager_ptr server, const std::vector<std::u16string>& symbols,
                                         int kind, int symbolType) {
  std::vector<std::string> narrow;
  narrow.reserve(symbols.size());
  for (const std::u16string& s : symbols) narrow.push_back(Narrow(s));
  UnSubscribeGroupAt(server, narrow, kind, symbolType);
}

}  // namespace orvsession

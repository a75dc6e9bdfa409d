#include "feed/session/SessionTables.h"

#include <cstdio>
#include <stdexcept>

#include "OrvPayload.h"
#include "feed/CFuturesDB.h"
#include "feed/CSettings.h"
#include "feed/CStocksDB.h"
#include "feed/DecompressMessage.h"
#include "feed/ServerStatus.h"
#include "feed/SessionSides.h"
#include "platform/com/comdef.h"
#include "platform/log/Log.h"
#include "server/contract/BraskOrvEntTypes.h"

int KindOfMessageType(int type) {
  switch (type) {
    case T_EQUITY_BASE:
    case T_EQUITY_QUOTE: return enStockData;
    case T_OPTION_BASE:
    case T_OPTION_QUOTE:
    case T_OPTION_AD: return enOptionData;
    case T_IVINDEX: return enIVIndexData;
    case T_IVSURFACE: return enIVSurfaceData;
    case T_DIRECT_EQUITY_QUOTE: return enStockData_Direct;
    case T_DIRECT_OPTION_QUOTE: return enOptionData_Direct;
    case T_FUTURE_BASE:
    case T_FUTURE_QUOTE: return enFutureData;
    case T_FUTURE_OPTION_BASE:
    case T_FUTURE_OPTION: return enFutureOptionData;
    case T_FUTURE_IVINDEX: return enFutIVIndexData;
    case T_FUTURE_IVSURFACE: return enFutIVSurfaceData;
    case T_NSTDOPTION_BASE:
    case T_NSTDOPTION_QUOTE:
    case T_NSTDOPTION_AD: return enNstdOptionData;
    default: return -1;
  }
}

namespace orvsession {

SessionTables::SessionTables(std::string path, std::string userForLog)
    : m_path(std::move(path)), m_user(std::move(userForLog)) {
  InitializeCriticalSection(&m_lock);
}

SessionTables::~SessionTables() {
  DeleteAll();
  DeleteCriticalSection(&m_lock);
}

void SessionTables::DeleteAll() {
  std::map<int, std::unique_ptr<CLiteDB>> tables;
  std::vector<std::unique_ptr<CLiteDB>> retired;
  {
    orvwin::CritSecLock lock(m_lock);
    tables.swap(m_tables);
    retired.swap(m_retired);
  }
  for (auto& entry : tables) entry.second.reset();
  retired.clear();
}

CLiteDB* SessionTables::Add(int kind, std::unique_ptr<CLiteDB> table) {
  orvwin::CritSecLock lock(m_lock);
  auto it = m_tables.find(kind);
  if (it != m_tables.end()) return it->second.get();
  CLiteDB* raw = table.get();
  m_tables.emplace(kind, std::move(table));
  return raw;
}

CLiteDB* SessionTables::Find(int kind) {
  orvwin::CritSecLock lock(m_lock);
  auto it = m_tables.find(kind);
  return it != m_tables.end() ? it->second.get() : nullptr;
}

CLiteDB* SessionTables::Get(int kind) {
  CLiteDB* table = Find(kind);
  if (table == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "Unknown message type %d.", kind);
    RaiseAutomationError(text);
  }
  return table;
}

CLiteDB* SessionTables::GetForEvents(int kind) {
  CLiteDB* table = Get(kind);
  if (!table->HasEventThreads()) {
    char text[128];
    std::snprintf(text, sizeof text, "No event thread could be started for message type %d.", kind);
    ORV_LOG(orvlog::kError, "ERROR: CDataHolder: " << text);
    RaiseAutomationError(text);
  }
  return table;
}

std::vector<CLiteDB*> SessionTables::All() {
  std::vector<CLiteDB*> tables;
  orvwin::CritSecLock lock(m_lock);
  for (auto& entry : m_tables) tables.push_back(entry.second.get());
  return tables;
}

void SessionTables::Create(const std::vector<std::pair<int, Make>>& tables) {
  // Kinds already present (a second sign-in of the side) are kept as they
  // are, rows and subscribers included.
  std::map<int, CLiteDB*> made;
  for (const auto& t : tables) {
    if (Find(t.first) != nullptr) continue;
    made[t.first] = Add(t.first, t.second(m_path));
  }
  // Made in the order given, prepared in ascending kind.
  int failed = -1;
  for (const auto& entry : made) {
    if (!entry.second->Initialize() && failed < 0) failed = entry.first;
  }
  for (const auto& entry : made) entry.second->WaitDatabase();
  if (failed < 0) return;
  // None of this call's tables stays in the map: the next sign-in of the
  // side makes them again rather than use one without its database table.
  // They are kept aside, not deleted, as a pull thread may hold one.
  {
    orvwin::CritSecLock lock(m_lock);
    for (const auto& entry : made) {
      CLiteDB* table = entry.second;
      for (auto it = m_tables.begin(); it != m_tables.end(); ++it) {
        if (it->second.get() == table) {
          m_retired.push_back(std::move(it->second));
          m_tables.erase(it);
          break;
        }
      }
    }
  }
  throw std::runtime_error("the table of kind " + std::to_string(failed) + " could not be set up in " + m_path);
}

const uint8_t* SessionTables::SkipBlock(const BlockHeader& header, const uint8_t* body, const uint8_t* end) {
  // A block's length is known only to the reader of its type: it can be
  // stepped over only when every one of its field ids is known.
  const BlockReaderDef* def = ReaderFor(header.type, static_cast<int>(CSettings::ProtocolVersion));
  const uint8_t* next = nullptr;
  if (def != nullptr) next = ReadBlock(*def, body, end, header.blocks_amount, header.fields_amount, nullptr);
  if (next == nullptr) {
    ORV_LOG(orvlog::kError, "ERROR: CDataHolder::_UpdateLocalStorage cannot step over a block of type "
                                << static_cast<int>(header.type) << "; the rest of the message is dropped");
  }
  return next;
}

void SessionTables::Store(const uint8_t* message, size_t length, bool flag) {
  // One list for the whole message: the quote blocks of one message add to
  // it and each sends the events of every symbol in it.
  std::vector<std::string> changed;
  WalkMessage(message, length,
              [&](const BlockHeader& header, const uint8_t* body, const uint8_t* end) -> const uint8_t* {
                const int kind = KindOfMessageType(header.type);
                CLiteDB* table = nullptr;
                if (kind < 0) {
                  ORV_LOG(orvlog::kError,
                          "ERROR: CDataHolder::_UpdateLocalStorage unknown type " << static_cast<int>(header.type));
                } else {
                  table = Find(kind);
                }
                if (table == nullptr) return SkipBlock(header, body, end);
                if (header.type == T_EQUITY_QUOTE) {
                  if (CStocksDB* stocks = dynamic_cast<CStocksDB*>(table)) {
                    return stocks->UpdateData(body, end, header.type, header.blocks_amount, header.fields_amount,
                                              flag, changed);
                  }
                }
                if (header.type == T_FUTURE_QUOTE) {
                  if (CFuturesDB* futures = dynamic_cast<CFuturesDB*>(table)) {
                    return futures->UpdateData(body, end, header.type, header.blocks_amount, header.fields_amount,
                                               flag, changed);
                  }
                }
                return table->UpdateData(body, end, header.type, header.blocks_amount, header.fields_amount, flag);
              });
}

void SessionTables::Apply(const CORBA::Any* reply) {
  const orvidl::ReplyOctets octets = orvidl::ReplyData(reply);
  if (octets.empty()) return;
  ORV_LOG(orvlog::kDebug, "Message size " << octets.size);
  if (CSettings::UseCompression == 0) {
    Store(octets.data, octets.size, false);
    return;
  }
  const CMessageBuffer unpacked = DecompressMessage(octets.data, octets.size);
  if (unpacked.data() != nullptr) Store(unpacked.data(), unpacked.size(), false);
}

bool SessionTables::IsChainWhole(const std::u16string& symbol) const {
  orv::MutexLock lock(m_wholeChainsLock);
  return m_wholeChains.count(symbol) != 0;
}

void SessionTables::NoteChainWhole(const std::u16string& symbol) {
  orv::MutexLock lock(m_wholeChainsLock);
  m_wholeChains.insert(symbol);
}

void SessionTables::ForgetWholeChainsOf(const std::vector<int>& kinds) {
  // The chains are those of the option tables; the row of one option does
  // not tell its chain, so any change to their rows forgets every chain.
  bool options = false;
  for (int kind : kinds) options = options || kind == enOptionData || kind == enOptionData_Direct;
  if (!options) return;
  orv::MutexLock lock(m_wholeChainsLock);
  m_wholeChains.clear();
}

void SessionTables::DropUnlisted(CLiteDB* table, int kind, const CSymbolKey& key, Orv::ZmDataManager_ptr server) {
  std::vector<std::string> gone;
  try {
    gone = table->DropUnlisted(key, server);
  } catch (const CORBA::SystemException& e) {
    if (IsServiceLost(e)) throw;
    const orvidl::CorbaExceptionInfo info = orvidl::DescribeException(e);
    ORV_LOG(orvlog::kError, "ERROR: Caught a CORBA::SystemException : " << info.name << " CODE " << info.repoId
                                                                         << " asking which instruments of "
                                                                         << orvlog::Printable(key.Narrow())
                                                                         << " the service lists");
    return;
  }
  for (const std::string& symbol : gone) {
    ORV_LOG(orvlog::kWarn, "The service no longer lists " << orvlog::Printable(symbol) << " (kind " << kind
                                                          << "); its rows leave the cache of user " << m_user);
  }
  if (gone.empty()) return;
  // An ATM query made while a block is written answers the values last
  // worked out; those of a gone expiry would be answered as if it traded.
  for (int stocks : {enStockData, enStockData_Direct}) {
    if (CStocksDB* table = dynamic_cast<CStocksDB*>(Find(stocks))) table->ForgetWorkedOutATM();
  }
}

}  // namespace orvsession

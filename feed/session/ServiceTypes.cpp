/*
 * Maps each kind of data to the message types it subscribes, unsubscribes and registers field
 * lists for, and to the server symbol type, 1 or 2, sent beside one symbol or a group. The mapping
 * functions are plain switches with no state. StoreBaseSnapshot and FetchCurrentData use them to
 * ask the given data manager for snapshots and write the replies into the tables, base rows first.
 * RegisterFields logs a non-zero status, while LogServerError raises one.
 */
#include "feed/session/ServiceTypes.h"

#include "OrvPayload.h"
#include "feed/CFutureOptionsDB.h"
#include "feed/CFuturesDB.h"
#include "feed/COptionsDB.h"
#include "feed/CStocksDB.h"
#include "feed/MessageFormat.h"
#include "feed/RequestSnapshot.h"
#include "feed/ServerStatus.h"
#include "feed/session/SessionTables.h"
#include "platform/log/Log.h"
#include "server/contract/BraskOrvEntTypes.h"

namespace orvsession {

namespace {

// For a direct kind the base type is registered beside its quote type, although SubscribeTypes
// names the quote type alone. Every other kind registers the list UnSubscribeTypes gives, so a
// kind it does not know registers nothing.
std::vector<int> RegisterTypes(int kind) {
  switch (kind) {
    case enStockData_Direct: return {T_EQUITY_BASE, T_DIRECT_EQUITY_QUOTE};
    case enOptionData_Direct: return {T_OPTION_BASE, T_DIRECT_OPTION_QUOTE, T_OPTION_AD};
    default: return UnSubscribeTypes(kind);
  }
}

// The field list sent for a type: the direct quote types and the futures
// IV types send the lists of the types they mirror.
uint8_t FieldListType(int type) {
  switch (type) {
    case T_DIRECT_EQUITY_QUOTE: return T_EQUITY_QUOTE;
    case T_DIRECT_OPTION_QUOTE: return T_OPTION_QUOTE;
    case T_FUTURE_IVINDEX: return T_IVINDEX;
    case T_FUTURE_IVSURFACE: return T_IVSURFACE;
    // Any other type keeps its own list; the cast keeps only the type's low byte.
    default: return static_cast<uint8_t>(type);
  }
}

}  // namespace

CORBA::Short SymbolTypeOf(int kind, int symbolType) {
  // The futures kind reverses the rule of the others: an option is 1 and a future 2. For example,
  // enFutureData with enFuture gives 2, while enStockData with enFuture gives 1.
  if (kind == enFutureData) return symbolType == enOption ? 1 : 2;
  return (symbolType == enEquity || symbolType == enFuture) ? 1 : 2;
}

CORBA::Short GroupSymbolTypeOf(int kind, int symbolType) {
  // Differs from SymbolTypeOf only outside the futures kind: there a group of enFuture symbols is
  // sent as 2, while one such symbol is sent as 1.
  if (kind == enFutureData) return symbolType == enOption ? 1 : 2;
  return symbolType == enEquity ? 1 : 2;
}

int DefaultGroupSymbolType(int kind, BYTE flag) {
  // A non-zero key flag means an option key; otherwise the futures kind means a future, and every
  // other kind an equity.
  return flag != 0 ? enOption : (kind == enFutureData ? enFuture : enEquity);
}

int GroupTypeOfSingle(int kind, int symbolType) {
  if (kind == enFutureData) return symbolType;
  // For example, enStockData with enFuture gives SymbolTypeOf 1, so the result is enEquity, whose
  // group type is also 1. With enOption it gives 2, and enOption passes through, giving group type
  // 2.
  return SymbolTypeOf(kind, symbolType) == 1 ? enEquity : symbolType;
}

std::vector<int> SubscribeTypes(int kind) {
  switch (kind) {
    case enStockData: return {T_EQUITY_BASE, T_EQUITY_QUOTE};
    case enOptionData: return {T_OPTION_BASE, T_OPTION_QUOTE, T_OPTION_AD};
    case enIVIndexData: return {T_IVINDEX};
    case enIVSurfaceData: return {T_IVSURFACE};
    case enStockData_Direct: return {T_DIRECT_EQUITY_QUOTE};
    case enOptionData_Direct: return {T_DIRECT_OPTION_QUOTE};
    case enFutureData: return {T_FUTURE_QUOTE};
    case enFutureOptionData: return {T_FUTURE_OPTION};
    case enFutIVIndexData: return {T_FUTURE_IVINDEX};
    case enFutIVSurfaceData: return {T_FUTURE_IVSURFACE};
    case enNstdOptionData: return {T_NSTDOPTION_BASE, T_NSTDOPTION_QUOTE, T_NSTDOPTION_AD};
    default: return {};
  }
}

// Differs from SubscribeTypes only for the direct and futures kinds, where the base type leads the
// list.
std::vector<int> UnSubscribeTypes(int kind) {
  switch (kind) {
    case enStockData: return {T_EQUITY_BASE, T_EQUITY_QUOTE};
    case enOptionData: return {T_OPTION_BASE, T_OPTION_QUOTE, T_OPTION_AD};
    case enIVIndexData: return {T_IVINDEX};
    case enIVSurfaceData: return {T_IVSURFACE};
    case enStockData_Direct: return {T_EQUITY_BASE, T_DIRECT_EQUITY_QUOTE};
    case enOptionData_Direct: return {T_OPTION_BASE, T_DIRECT_OPTION_QUOTE, T_OPTION_AD};
    case enFutureData: return {T_FUTURE_BASE, T_FUTURE_QUOTE};
    case enFutureOptionData: return {T_FUTURE_OPTION_BASE, T_FUTURE_OPTION};
    case enFutIVIndexData: return {T_FUTURE_IVINDEX};
    case enFutIVSurfaceData: return {T_FUTURE_IVSURFACE};
    case enNstdOptionData: return {T_NSTDOPTION_BASE, T_NSTDOPTION_QUOTE, T_NSTDOPTION_AD};
    default: return {};
  }
}

void StoreBaseSnapshot(CLiteDB* table, Orv::ZmDataManager_ptr server, const std::u16string& symbol, int kind,
                       int symbolType) {
  const CORBA::Short serverType = SymbolTypeOf(kind, symbolType);
  // Only the direct and futures kinds get a snapshot here; any other kind does nothing. A table
  // that is null or of another class leaves the reply unstored.
  if (kind == enStockData_Direct) {
    CORBA::Any_var reply = RequestSnapshot(SnapshotKind::kEquityBase, CSymbolKey(symbol, 0), server);
    if (CStocksDB* stocks = dynamic_cast<CStocksDB*>(table)) stocks->ApplyBaseReply(reply.operator->());
  } else if (kind == enOptionData_Direct) {
    CORBA::Any_var reply = RequestSnapshot(SnapshotKind::kOptionBase, CSymbolKey(symbol, 0), server);
    if (COptionsDB* options = dynamic_cast<COptionsDB*>(table)) options->ApplyBaseReply(reply.operator->());
  } else if (kind == enFutureData) {
    CORBA::Any_var reply =
        RequestSnapshot(SnapshotKind::kFutureBase, CSymbolKey(symbol, symbolType == enOption), server);
    if (CFuturesDB* futures = dynamic_cast<CFuturesDB*>(table)) futures->ApplyBaseReply(reply.operator->());
  } else if (kind == enFutureOptionData) {
    // serverType is 1 only for enEquity or enFuture, so the key's flag is set for an option symbol
    // type.
    CORBA::Any_var reply =
        RequestSnapshot(SnapshotKind::kFutureOptionBase, CSymbolKey(symbol, serverType == 2), server);
    if (CFutureOptionsDB* options = dynamic_cast<CFutureOptionsDB*>(table)) {
      options->ApplyBaseReply(reply.operator->());
    }
  }
}

void FetchCurrentData(SessionTables& tables, CLiteDB* table, int kind, const CSymbolKey& key,
                      Orv::ZmDataManager_ptr server) {
  // The symbol type that a client's single subscription of such a key sent.
  const int symbolType = key.Flag() ? enOption : (kind == enFutureData ? enFuture : enEquity);
  StoreBaseSnapshot(table, server, key.Symbol(), kind, symbolType);
  // In the order of the subscribed types: base rows before the quotes that
  // update them.
  for (int type : SubscribeTypes(kind)) {
    // Each reply is written through tables.Apply, which routes its blocks by their message type,
    // not into table. A null reply is skipped.
    CORBA::Any_var reply = RequestSnapshot(static_cast<uint8_t>(type), SymbolTypeOf(kind, symbolType), key, server);
    if (reply.operator->() != nullptr) tables.Apply(reply.operator->());
  }
}

void RegisterFields(int kind, Orv::ZmDataManager_ptr server) {
  // Only kinds from 0 to enNstdOptionData pass, and enIVATMData is left out because it has no
  // table.
  if (kind == enIVATMData || kind < 0 || kind > enNstdOptionData) {
    ORV_LOG(orvlog::kError, "ERROR: CDataHolder::_RegisterServerFileds unknown type " << kind);
    return;
  }
  if (CORBA::is_nil(server)) return;
  for (int type : RegisterTypes(kind)) {
    const FieldIdList list = FieldListFor(FieldListType(type));
    // The field ids come as a pointer and a count, copied here for the request.
    const std::vector<uint8_t> ids(list.ids, list.ids + list.count);
    const CORBA::Short status = server->RegisterFields(static_cast<CORBA::Short>(type), orvidl::FieldListAny(ids));
    // A refusal only warns, and the kind's remaining types are still registered.
    if (status != 0) {
      ORV_LOG(orvlog::kWarn,
              "RegisterFields (type: " << MessageTypeName(type) << ") completed with status " << status);
    }
  }
}

void LogServerError(int expected, int status, const std::string& context, bool writeToLog) {
  // For example, an expected 0 with a status of 0 returns at once. Any other status always raises;
  // writeToLog chooses only whether it is also logged.
  if (status == expected) return;
  const std::string message = ServerStatusMessage(status, context);
  if (writeToLog) ORV_LOG(orvlog::kError, message);
  RaiseAutomationError(message);
}

}  // namespace orvsession

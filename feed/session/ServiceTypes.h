// What each kind of data is at its service: the message types it
// subscribes, unsubscribes and registers fields for, the server symbol
// types beside one symbol or a group, and the snapshots that fill a key's
// rows outside its subscription. No state: every call is given the data
// manager it is for.
#pragma once

#include <string>
#include <vector>

#include "feed/CLiteDB.h"
#include "feed/CSymbolKey.h"
#include "platform/win/types.h"
#include "server/contract/BraskOrvEntTypes.h"
#include "zmdataservice410.hh"

// The kinds that the futures service serves.
inline bool IsFuturesKind(int kind) { return kind >= enFutureData && kind <= enFutIVSurfaceData; }

namespace orvsession {

class SessionTables;

// The types subscribed for a kind; empty for a kind that the services do
// not serve this way.
std::vector<int> SubscribeTypes(int kind);
// The types unsubscribed for a kind, also those a group subscription sends.
std::vector<int> UnSubscribeTypes(int kind);

// The server symbol type beside one symbol.
CORBA::Short SymbolTypeOf(int kind, int symbolType);
// The server symbol type beside a group.
CORBA::Short GroupSymbolTypeOf(int kind, int symbolType);
// What a held key's subscription is taken for when nothing else is known.
int DefaultGroupSymbolType(int kind, BYTE flag);
// The symbol type that makes a group call send the server symbol type (and
// fetch the snapshot) that a single subscription with symbolType sent.
int GroupTypeOfSingle(int kind, int symbolType);

// The base data of the kinds whose subscribed types carry none, fetched
// once and stored in the kind's table.
void StoreBaseSnapshot(CLiteDB* table, Orv::ZmDataManager_ptr server, const std::u16string& symbol, int kind,
                       int symbolType);
// The current data of a held key, as its subscription would bring it:
// base rows before the quotes that update them.
void FetchCurrentData(SessionTables& tables, CLiteDB* table, int kind, const CSymbolKey& key,
                      Orv::ZmDataManager_ptr server);
// Registers the field lists of the kind's types; a refusal is logged.
void RegisterFields(int kind, Orv::ZmDataManager_ptr server);

// Raises the status's text (and logs it) unless it is the expected one.
void LogServerError(int expected, int status, const std::string& context, bool writeToLog);

}  // namespace orvsession

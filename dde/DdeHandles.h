// The one place where DDE handles change type: the store keeps string
// handles as numbers, and the service callback answers its yes-or-no
// transactions with a data handle of 0 or 1.
#pragma once

#include <cstdint>

#include "dde/StoreEntries.h"
#include "platform/dde/ddeml.h"

namespace zmdde {

inline DdeHandleValue HandleValue(HSZ hsz) {
  return static_cast<DdeHandleValue>(reinterpret_cast<uintptr_t>(hsz));
}

inline HSZ AsHsz(DdeHandleValue value) { return reinterpret_cast<HSZ>(static_cast<uintptr_t>(value)); }

inline HDDEDATA AsAnswer(BOOL yes) { return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(yes)); }

}  // namespace zmdde

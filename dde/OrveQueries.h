// The two calls the DDE thread makes to the server itself, not through the
// subscription worker: the interest rates when the first link on an empty
// rate table starts, and the ATM volatilities of the posting pass. Both
// raise _com_error on a failure, as the server's calls do.
#pragma once

#include "platform/com/comdef.h"
#include "server/contract/BraskOrvEntTypes.h"

namespace zmdde {

class OrveQueries {
 public:
  virtual IInterestRateEntPtr GetIRByCurrency(const _bstr_t& currency) = 0;
  virtual IIVATMEntPtr GetATMByStock(const _bstr_t& symbol) = 0;

 protected:
  ~OrveQueries() = default;
};

}  // namespace zmdde

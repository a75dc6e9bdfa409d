// What the session's recovery paths (the rebuild after a lost service, the
// renewal of a broken cache) share about failures.
#pragma once

#include <omniORB4/CORBA.h>

#include <exception>
#include <string>

#include "OrvPayload.h"
#include "platform/com/comdef.h"

namespace orvsession {

// Whether an exception says that a service or its data manager is gone:
// the manager is unknown to the service (it restarted), or the service
// cannot be reached, dropped the connection or let a call run out of time.
// A service that answers no call is as good as gone, and every later call
// would wait out the time-out again; the side must be rebuilt.
inline bool IsServiceLost(const CORBA::SystemException& e) {
  return CORBA::OBJECT_NOT_EXIST::_downcast(&e) != nullptr || CORBA::TRANSIENT::_downcast(&e) != nullptr ||
         CORBA::COMM_FAILURE::_downcast(&e) != nullptr || CORBA::TIMEOUT::_downcast(&e) != nullptr;
}

// The failure in flight as one text for the log; call inside a catch.
// `unknown` stands for an exception of no kind it knows.
inline std::string FailureInFlight(const char* unknown = "unknown error") {
  try {
    throw;
  } catch (const _com_error& e) {
    const _bstr_t d = e.Description();
    const char* text = static_cast<const char*>(d);
    return text != nullptr && *text ? text : e.ErrorMessage();
  } catch (const CORBA::Exception& e) {
    return orvidl::DescribeException(e).Text();
  } catch (const omniORB::fatalException& e) {
    return std::string("omniORB::fatalException: ") + (e.errmsg() != nullptr ? e.errmsg() : "");
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return unknown;
  }
}

}  // namespace orvsession

// An array made for a caller that writes every element at once.
#pragma once

#include "platform/com/oleauto.h"

namespace orvcom {

// SafeArrayCreateVector for a caller that writes every element at once
// (the transport decoding an array of numbers): the elements of a number
// type are left unset instead of zeroed first. Other types are zeroed,
// since their empty state is what a failed fill leaves to destroy.
SAFEARRAY* SafeArrayCreateVectorToFill(VARTYPE vt, LONG lowerBound, ULONG elements);

}  // namespace orvcom

#pragma once
// The customer display: the projection that a page sends is cleaned of private keys and logged.
// Nothing reaches a device, nothing is stored or forwarded.

#include <string>
#include <string_view>

#include "common/json.h"

namespace tillhost::hardware {

// A top-level member of the projection as the projection cleaned of its private keys holds it,
// read in place: nothing when the projection is not an object, has no such key, or the key is
// one of the private ones ("cost", "cost_price", "admin", "password", "token", "device_secret",
// "internal"; matched exactly). Nested objects and arrays are not cleaned.
const common::Json* cleaned_member(const common::Json& projection, std::string_view key);

// The debug form of a JSON value in the display's log line: Null, Bool(true), Number(2),
// String("text"), Array [..], Object {"key": ..}.
std::string display_debug_form(const common::Json& value);

}  // namespace tillhost::hardware

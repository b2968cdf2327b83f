#pragma once
// The customer display: the projection that a page sends is cleaned of private keys and logged.
// Nothing reaches a device, nothing is stored or forwarded.

#include <string>

#include "common/json.h"

namespace tillhost::hardware {

// The projection without its private top-level keys (an object only; any other value is kept).
common::Json clean_projection(common::Json projection);

// The debug form of a JSON value in the display's log line: Null, Bool(true), Number(2),
// String("text"), Array [..], Object {"key": ..}.
std::string display_debug_form(const common::Json& value);

}  // namespace tillhost::hardware

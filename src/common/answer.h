#pragma once
// What a command body answers: a JSON value (null for success without a value) or the text
// with which the page's call is rejected.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tillhost {

using Answer = Result<OrderedJson>;

// The rejection of a command whose body this build does not have.
std::string not_available(std::string_view command);

}  // namespace tillhost

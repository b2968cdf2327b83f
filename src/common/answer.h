#pragma once
// What a command body answers: a JSON value (null for success without a value) or the text
// with which the page's call is rejected.

#include "common/json.h"
#include "common/result.h"

namespace tillhost::common {

using Answer = Result<OrderedJson>;

}  // namespace tillhost::common

#pragma once
// Every fallible operation answers a value or an English message that says what went wrong.

#include <expected>
#include <string>

namespace tillhost::common {

template <class T>
using Result = std::expected<T, std::string>;

// The failure side of a Result, for `return fail("...")`.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace tillhost::common

/*
 * Builds the rejection text for a command this build does not offer.
 */
#include "common/answer.h"

#include <fmt/format.h>

namespace tillhost {

std::string not_available(std::string_view command) {
  return fmt::format("Command {} is not available in this build", command);
}

}  // namespace tillhost

#pragma once
// The names of the printers installed on this system, as the system's own query lists them.

#include <optional>
#include <string>

namespace tillhost::platform {

// Runs the query (`lpstat -e` here: the CUPS destinations, one name a line) with no standard
// input and both output streams captured, waits for it without a time-out, and answers its
// standard output as raw bytes. None when it cannot be started or ends with another exit code
// than 0; its standard error is discarded either way.
std::optional<std::string> query_system_printers();

}  // namespace tillhost::platform

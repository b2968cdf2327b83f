#pragma once
// Port choice for the local servers and the unconditional end of a child process.

#include <cstdint>

#include "common/result.h"
#include "platform/process.h"

namespace tillhost::supervisor {

// The first port from `lowest` to `highest` (both included) that a TCP listener can bind on
// 127.0.0.1; when none can, or lowest > highest, a port the system assigns. The port is only
// tested: nothing holds it afterwards.
[[nodiscard]] common::Result<std::uint16_t> find_free_port(std::uint16_t lowest, std::uint16_t highest);

// Kills the child and waits for it; every failure is ignored. A child already reaped is not
// signalled again.
void kill_and_wait(platform::Child& child);

}  // namespace tillhost::supervisor

#pragma once
// Whether a process with a given id still exists, for a server's lock file that names it.

#include <cstdint>

namespace tillhost::platform {

// True while a process with this id exists, whoever owns it (a process of another user counts
// as live). An id that cannot name a single process (0, or beyond the range of process ids)
// is not live.
bool process_is_live(std::uint32_t pid);

}  // namespace tillhost::platform

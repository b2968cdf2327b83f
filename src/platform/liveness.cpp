#include "platform/liveness.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

namespace tillhost::platform {

bool process_is_live(std::uint32_t pid) {
  // kill() treats 0 and negative ids as process groups, so such ids are never passed on: they
  // would answer for a whole group, not for the process the file names.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only asks whether the process could be signalled. EPERM means it exists but
  // belongs to someone else; only ESRCH says that it is gone.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

}  // namespace tillhost::platform

#pragma once
// How long a window waits before it loads its page again after the page's web content process
// has ended. A process that ends now and then is replaced at once. One that ends again soon
// after the page was loaded again (a page that crashes the engine while it loads) is replaced
// after a pause that doubles with each such ending, up to a ceiling, so the shell never spins in
// a loop of new processes; a page that stays up long enough counts as healthy again and the
// pauses start over.
//
// Toolkit-free: the window feeds it readings of the monotonic clock (g_get_monotonic_time), never
// the wall clock, which may jump when the terminal sets its time.

#include <chrono>
#include <functional>

namespace tillhost::desktop {

// A reading of the monotonic clock, in microseconds since an arbitrary start.
using MonotonicTime = std::chrono::microseconds;
using MonotonicClock = std::function<MonotonicTime()>;

struct ReloadBackoff {
  // The pause after the first ending that came soon after a load.
  std::chrono::milliseconds first_pause{1000};
  // No pause is longer: a till whose page keeps failing still tries twice a minute or so.
  std::chrono::milliseconds longest_pause{30000};
  // A page whose process lived this long since its last load counts as healthy again. As long
  // as the longest pause: a page that keeps failing on a slower beat than this is replaced at
  // once each time, and so at most about twice a minute.
  std::chrono::milliseconds steady_uptime{30000};
};

inline constexpr ReloadBackoff kDefaultReloadBackoff{};

// The pause before the next reload, for a process that ended at `now` after its page was last
// loaded at `last_load`, when the reload before this one waited `previous_pause`. Zero means at
// once. A reading earlier than the last load (a clock that is not monotonic after all) counts as
// an ending soon after the load; a previous pause out of range is brought into range.
[[nodiscard]] std::chrono::milliseconds next_reload_pause(MonotonicTime last_load, MonotonicTime now,
                                                          std::chrono::milliseconds previous_pause,
                                                          const ReloadBackoff& backoff = kDefaultReloadBackoff);

}  // namespace tillhost::desktop

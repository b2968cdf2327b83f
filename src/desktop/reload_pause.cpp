#include "desktop/reload_pause.h"

#include <algorithm>

namespace tillhost::desktop {

std::chrono::milliseconds next_reload_pause(MonotonicTime last_load, MonotonicTime now, std::chrono::milliseconds previous_pause,
                                            const ReloadBackoff& backoff) {
  using std::chrono::milliseconds;
  // A reading before last_load skips this test and falls into the backoff. With the defaults, an
  // ending 2 s after a load gives 1000 ms, then 2000, 4000, 8000, 16000, and from 16000 (at least
  // half of 30000) the 30000 ceiling.
  if (now >= last_load && now - last_load >= backoff.steady_uptime) return milliseconds::zero();
  const milliseconds ceiling = std::max(backoff.longest_pause, milliseconds::zero());
  const milliseconds first = std::clamp(backoff.first_pause, milliseconds::zero(), ceiling);
  if (previous_pause < first) return first;
  // Halving the ceiling first keeps the doubling from overflowing whatever the previous pause.
  if (previous_pause >= ceiling / 2) return ceiling;
  return previous_pause * 2;
}

}  // namespace tillhost::desktop

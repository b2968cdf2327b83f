// The pause before a page whose web content process ended is loaded again.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "desktop/reload_pause.h"

namespace tillhost::desktop {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// An arbitrary reading of the monotonic clock at which the page was last loaded.
constexpr MonotonicTime kLoaded = 5'000'000'000us;

// The default backoff, as these cases show, answers 0 once the page was up at least 30 s.
// Otherwise it doubles the previous pause and keeps the result between a first pause of 1 s and a
// longest of 30 s, so a previous 0 gives 1 s, 10 ms gives 1 s and 16 s gives 30 s rather than 32
// s.
TEST(ReloadPause, TheShellsPausesForEndingsAtEachUptime) {
  struct Case {
    const char* what;
    MonotonicTime up;  // from the last load to the ending
    milliseconds previous;
    milliseconds expected;
  };
  const Case cases[] = {
      {"a page that was up a long time comes back at once", 3600s, 0ms, 0ms},
      {"even after long pauses before", 3600s, 30s, 0ms},
      {"up exactly the steady time counts as steady", 30s, 16s, 0ms},
      {"the first ending soon after a load waits the first pause", 2s, 0ms, 1s},
      {"one during the load itself too", 0us, 0ms, 1s},
      {"just short of the steady time is still soon", 30s - 1us, 0ms, 1s},
      {"the next one doubles", 1s, 1s, 2s},
      {"and again", 1s, 2s, 4s},
      {"and again", 1s, 4s, 8s},
      {"and again", 1s, 8s, 16s},
      {"doubling past the longest pause stops at it", 1s, 16s, 30s},
      {"the longest pause stays", 1s, 30s, 30s},
      {"a pause out of range is brought to the longest", 1s, 24h, 30s},
      {"a pause below the first is raised to it", 1s, 10ms, 1s},
      {"a negative pause is raised to the first", 1s, -5s, 1s},
      {"a clock reading before the load counts as soon", -10s, 2s, 4s},
  };
  for (const auto& c : cases) {
    // The ending is placed at kLoaded plus the uptime, so a negative uptime puts it before the
    // load; that case, -10 s with 2 s before, is handled like any short uptime and doubles to 4 s.
    EXPECT_EQ(next_reload_pause(kLoaded, kLoaded + c.up, c.previous), c.expected) << c.what;
  }
}

TEST(ReloadPause, RepeatedEndingsGrowToTheCeilingAndAStayResetsThem) {
  // Each ending comes 300 ms after the page was loaded again, until the page stays up.
  std::vector<milliseconds> pauses;
  // Starts at zero, like a page that has had no pause yet, so the first call answers the first
  // pause of 1 s.
  milliseconds pause{};
  for (int i = 0; i < 8; ++i) {
    // Each answer is fed back as the next previous pause, the way a caller would carry it from one
    // ending to the next.
    pause = next_reload_pause(kLoaded, kLoaded + 300ms, pause);
    pauses.push_back(pause);
  }
  EXPECT_EQ(pauses, (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // 45 s is past the 30 s steady time, so the answer is 0 whatever the previous pause was.
  pause = next_reload_pause(kLoaded, kLoaded + 45s, pause);
  EXPECT_EQ(pause, 0ms) << "a page that stayed up comes back at once";
  EXPECT_EQ(next_reload_pause(kLoaded, kLoaded + 300ms, pause), 1s) << "and the pauses start over";
}

TEST(ReloadPause, AnotherBackoffIsFollowedAsGiven) {
  // The three values are, in the order these cases use them, the first pause, the longest pause
  // and the uptime from which the page counts as steady.
  const ReloadBackoff quick{20ms, 600ms, 5s};
  const struct {
    const char* what;
    MonotonicTime up;
    milliseconds previous;
    milliseconds expected;
  } cases[] = {
      {"first", 1s, 0ms, 20ms},
      {"doubles", 1s, 20ms, 40ms},
      {"stops at the longest", 1s, 320ms, 600ms},
      {"steady after its own time", 5s, 600ms, 0ms},
  };
  // With 320 ms before, doubling gives 640 ms, above the 600 ms longest, so 600 ms is answered.
  for (const auto& c : cases) EXPECT_EQ(next_reload_pause(kLoaded, kLoaded + c.up, c.previous, quick), c.expected) << c.what;

  // The longest pause wins over the first one, so a first pause of 40 s becomes 25 s.
  const ReloadBackoff odd{40s, 25s, 10s};
  EXPECT_EQ(next_reload_pause(kLoaded, kLoaded + 1s, 0ms, odd), 25s) << "a first pause above the longest is cut to it";
  // With both pauses zero, the bounds leave nothing, so even a previous 8 s gives 0.
  const ReloadBackoff none{0ms, 0ms, 10s};
  EXPECT_EQ(next_reload_pause(kLoaded, kLoaded + 1s, 0ms, none), 0ms) << "no pauses at all, if so chosen";
  EXPECT_EQ(next_reload_pause(kLoaded, kLoaded + 1s, 8s, none), 0ms);
}

}  // namespace
}  // namespace tillhost::desktop

/*
 * Formats a system_clock time point as an RFC 3339 UTC stamp. The time is split into whole seconds
 * and nanoseconds, the seconds become a civil date through std::chrono's calendar types, and the
 * shortest exact fraction of 3, 6 or 9 digits is appended.
 */
#include "common/time.h"

#include <fmt/format.h>

namespace tillhost::common {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns_total / 1'000'000'000;
  long long nanos = ns_total % 1'000'000'000;
  // Moves toward the past for times before the epoch: -0.5 s becomes secs -1 with nanos 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  // Floor division into days, so a time before the epoch lands on the previous day and in_day
  // stays between 0 and 86399.
  const sys_days day{days{secs >= 0 ? secs / 86400 : (secs - 86399) / 86400}};
  long long in_day = secs - static_cast<long long>(day.time_since_epoch().count()) * 86400;
  const year_month_day ymd{day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                in_day / 3600, (in_day / 60) % 60, in_day % 60);
  if (nanos != 0) {
    // 250000000 ns is a whole number of milliseconds and prints as .250; 1500 ns needs all nine
    // digits.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

long long unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tillhost::common

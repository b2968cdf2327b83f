#pragma once
// RFC 3339 time stamps in UTC: "2026-12-16T08:00:00+00:00", with the fraction of the second only
// when it is not zero, in 3, 6 or 9 digits.

#include <chrono>
#include <string>

namespace tillhost::common {

std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_now();

// Milliseconds since the Unix epoch.
long long unix_millis_now();

}  // namespace tillhost::common

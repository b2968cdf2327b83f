/*
 * Records each key's value before its first change (or its absence), and the destructor writes
 * every recorded key back, either setting it again or unsetting it.
 */
#pragma once
// Sets environment variables for one test and puts the old values back afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tillhost::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }

  void set(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }

 private:
  // Only the first change is recorded. For example, if A is unset and then set("A","1") and
  // set("A","2") are called, saved_ keeps nullopt and the destructor unsets A.
  void remember(const std::string& key) {
    if (saved_.contains(key)) return;
    const char* v = std::getenv(key.c_str());
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tillhost::testing

#pragma once
// Sets (or, with nullopt, unsets) one environment variable for a scope and puts the old state
// back when the scope ends.

#include <cstdlib>
#include <optional>
#include <string>

namespace tillhost::test {

// Whether scripts/with-keyring.sh runs this process with its throw-away keyring up
// (TILLHOST_TEST_KEYRING=1): only then may a test touch the terminal's own credential entries.
inline bool in_test_keyring() {
  const char* marker = std::getenv("TILLHOST_TEST_KEYRING");
  return marker != nullptr && std::string(marker) == "1";
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tillhost::test

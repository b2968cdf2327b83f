#pragma once
// One file-system step of a tool held open (held_moment_preload.c): the environment that
// preloads the hold into the tool, the wait until the tool has reached the step, and its release.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#ifndef TILLHOST_HELD_MOMENT_LIB
#error "the hold library's path comes from the build"
#endif

namespace tillhost::test {

class HeldMoment {
 public:
  enum class Step { open, rename };

  // Holds the first `step` on a path that ends with `suffix`; `folder` is made here and must be
  // the hold's alone.
  HeldMoment(const std::filesystem::path& folder, Step step, std::string suffix)
      : folder_(folder), step_(step), suffix_(std::move(suffix)) {
    std::filesystem::create_directories(folder_);
  }
  // A moment left held is let go, so that no tool waits for ever.
  ~HeldMoment() { release(); }
  HeldMoment(const HeldMoment&) = delete;
  HeldMoment& operator=(const HeldMoment&) = delete;

  // The variables to add to the tool's environment.
  std::map<std::string, std::string> env() const {
    return {{"LD_PRELOAD", TILLHOST_HELD_MOMENT_LIB},
            {"HELD_MOMENT_DIR", folder_.string()},
            {step_ == Step::open ? "HELD_MOMENT_OPEN" : "HELD_MOMENT_RENAME", suffix_}};
  }

  // Whether the tool reached the step within `timeout`; it then waits there.
  bool reached(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(folder_ / "held")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void release() const {
    std::error_code ec;
    if (!std::filesystem::exists(folder_ / "release", ec)) {
      std::ofstream(folder_ / "release").put('\n');
    }
  }

 private:
  std::filesystem::path folder_;
  Step step_;
  std::string suffix_;
};

}  // namespace tillhost::test

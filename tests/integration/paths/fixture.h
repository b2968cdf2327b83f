#pragma once
// A private machine for one test: the known-folder variables point into a fresh temporary folder,
// and a packaged runtime can be laid out beside them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/paths_testing.h"
#include "supervisor/paths.h"

namespace tillhost::supervisor {

namespace fs = std::filesystem;
using tillhost::testing::LogCapture;
using tillhost::testing::make_runtime;
using tillhost::testing::mode_of;
using tillhost::testing::read_text;
using tillhost::testing::RuntimeLayout;
using tillhost::testing::running_as_root;
using tillhost::testing::ScopedEnv;
using tillhost::testing::TempDir;
using tillhost::testing::tree_of;
using tillhost::testing::write_text;

class PathsTest : public ::testing::Test {
 protected:
  PathsTest()
      : xdg_("XDG_DATA_HOME", (tmp_ / "xdg").string()),
        home_("HOME", (tmp_ / "home").string()),
        base_(tmp_ / "xdg"),
        data_root_(base_ / "com.brennock.pos"),
        legacy_(base_ / "com.marlowind.pos"),
        runtime_(tmp_ / "runtime") {}

  // A bundle whose fingerprint comes from its manifest "{}".
  void make_default_runtime() { make_runtime(runtime_, RuntimeLayout{.manifest = "{}"}); }

  common::Result<RuntimePaths> resolve() { return resolve_runtime_paths(runtime_); }

  // Resolves and fails the test with the error text when the resolution fails.
  RuntimePaths resolve_ok() {
    auto r = resolve();
    if (!r) ADD_FAILURE() << "resolution failed: " << r.error();
    return r.value_or(RuntimePaths{});
  }

  // A legacy data directory holding a cluster and a little more.
  void make_legacy_cluster() {
    write_text(legacy_ / "postgres/data/PG_VERSION", "16\n");
    write_text(legacy_ / "postgres/data/base/1/1259", std::string("\x00\x01\x02heap", 7));
    write_text(legacy_ / "config/.env", "APP_KEY=base64:legacykey\n");
    write_text(legacy_ / "logs/postgres.log", "legacy log\n");
  }

  TempDir tmp_;
  ScopedEnv xdg_;
  ScopedEnv home_;
  fs::path base_;
  fs::path data_root_;
  fs::path legacy_;
  fs::path runtime_;
};

// Changes the working folder until the end of the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

// Sets the process umask until the end of the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

inline constexpr const char* kSkipAsRoot = "permission bits do not stop root; this case needs an unprivileged user";

}  // namespace tillhost::supervisor

#pragma once
// The fixture of the cluster tests: a runtime folder of its own with the three links to Debian's
// server programs. PostgreSQL refuses to run as root, so these tests skip there.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/pg_runtime.h"

namespace tillhost::test {

class PgClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (running_as_root()) {
      GTEST_SKIP() << "PostgreSQL refuses to run as root: run this suite as an unprivileged user "
                      "(scripts/test.sh runs it as tillhost-test)";
    }
    ASSERT_FALSE(pg_server_bindir().empty()) << "PostgreSQL server programs not found (install the postgresql package)";
    runtime_ = std::make_unique<PgRuntime>();
  }

  const PgRuntime& rt() const { return *runtime_; }
  const supervisor::RuntimePaths& paths() const { return runtime_->paths(); }
  std::filesystem::path data() const { return runtime_->data_dir(); }
  std::filesystem::path bin() const { return runtime_->bin_dir(); }
  std::filesystem::path password_file() const { return paths().data_root / "config" / ".pgpass_init"; }

  const std::string password_{kPgTestPassword};

 private:
  std::unique_ptr<PgRuntime> runtime_;
};

// A stand-in for postgres.exe that notes what "postmaster.pid" held when the server was started
// ("absent" when there was none), then runs the real server in its place.
inline void record_lock_file_at_start(const PgRuntime& rt, const std::filesystem::path& record) {
  const auto lock = rt.data_dir() / "postmaster.pid";
  write_script(rt.bin_dir() / "postgres.exe",
               "if [ -e '" + lock.string() + "' ]; then cat '" + lock.string() + "' > '" + record.string() +
                   "'; else printf absent > '" + record.string() + "'; fi\nexec '" +
                   (pg_server_bindir() / "postgres").string() + "' \"$@\"");
}

}  // namespace tillhost::test

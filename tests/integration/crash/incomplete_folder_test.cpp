// A data folder that holds "PG_VERSION" without ".pos_initialized" was not left by an interrupted
// first start (that one initialises beside it) and may hold a shop's data: every start refuses it
// with the same text and touches nothing, also with an interrupted first run's folder beside it,
// and once the folder is repaired the shop's data is all there.

#include <functional>

#include <gtest/gtest.h>

#include "supervisor/postgres.h"
#include "support/pg_runtime.h"
#include "terminal.h"

namespace tillhost::crashtest {
namespace {

constexpr std::string_view kRefusal =
    "Local PostgreSQL data directory is incomplete. Contact support before deleting data.";

class IncompleteFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = cannot_run_reason()) GTEST_SKIP() << *reason;
    ASSERT_FALSE(test::standin_runtime_error()) << *test::standin_runtime_error();
  }
  void TearDown() override { forget_keyring_password(); }

  // The real shell up to "ready", the checks of a complete start, and its window closed.
  static void start_completely(Terminal& terminal) {
    auto shell = terminal.start_shell();
    ASSERT_TRUE(shell) << shell.error();
    ASSERT_EQ(Terminal::wait_outcome(**shell, 120s), "ready") << (*shell)->log_text();
    for (const auto& problem : terminal.check_complete_start((*shell)->log_text())) ADD_FAILURE() << problem;
    ASSERT_TRUE((*shell)->request_close());
    ASSERT_TRUE((*shell)->wait_exit(60s)) << "the shell did not end when its window was closed";
  }
};

struct Case {
  const char* name;
  // Leaves the data folder incomplete; answers whether the shop's data can be restored after.
  std::function<bool(Terminal&)> make_incomplete;
};

TEST_F(IncompleteFolder, IsRefusedOnEveryStartAndLeftAsItWas) {
  PackagedRuntime runtime;
  const std::vector<Case> cases = {
      {"a cluster with a shop's sales whose marker is gone",
       [](Terminal& terminal) {
         start_completely(terminal);
         std::filesystem::remove(terminal.pg_data() / ".pos_initialized");
         return true;
       }},
      {"PG_VERSION alone",
       [](Terminal& terminal) {
         std::filesystem::create_directories(terminal.pg_data());
         test::write_file(terminal.pg_data() / "PG_VERSION", "15\n");
         return false;
       }},
      {"PG_VERSION alone, beside what an interrupted first run left",
       [](Terminal& terminal) {
         const auto staging = supervisor::cluster_staging_dir(terminal.pg_data());
         std::filesystem::create_directories(staging / "base");
         test::write_file(staging / "PG_VERSION", "15\n");
         std::filesystem::create_directories(terminal.pg_data());
         test::write_file(terminal.pg_data() / "PG_VERSION", "15\n");
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal(runtime);
    const bool has_data = c.make_incomplete(terminal);
    if (HasFatalFailure()) return;
    const auto before = test::snapshot_tree(terminal.pg_data());

    for (int start = 0; start < 2; ++start) {
      EXPECT_EQ(terminal.error_detail(), kRefusal) << "start " << start + 1;
      EXPECT_TRUE(test::snapshot_tree(terminal.pg_data()) == before) << "the refused data folder was changed";
      EXPECT_TRUE(terminal.data().postgres_processes().empty()) << "a server runs on the refused data folder";
    }

    if (has_data) {
      // Repaired by hand, as support would: the next start reuses the cluster with every sale.
      test::write_file(terminal.pg_data() / ".pos_initialized", "1");
      start_completely(terminal);
    }
  }
}

}  // namespace
}  // namespace tillhost::crashtest

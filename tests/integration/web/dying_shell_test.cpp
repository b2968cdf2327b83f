// A shell that dies without stopping its servers, as after a crash or a kill: the web server
// ends with it, however it ends, while PostgreSQL stays running for the next start to reuse.
// The shell is this test binary run again in a child role: it takes the start-up steps on a
// thread of its own that ends before the shell does, as a start-up sequence does, and is then
// killed with SIGKILL.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/child_role.h"
#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/web_support.h"
#include "supervisor/postgres.h"
#include "supervisor/web_server.h"

namespace tillhost::webtest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRole = "TILLHOST_TEST_DYING_SHELL";
constexpr const char* kDataVariable = "TILLHOST_TEST_DYING_SHELL_DATA";
constexpr const char* kRuntimeVariable = "TILLHOST_TEST_DYING_SHELL_RUNTIME";
constexpr const char* kPassword = "dying Shell pa55word";

// In the child role: the shell's start-up steps; the line it prints tells the test what runs.
[[noreturn]] void be_the_shell() {
  const auto paths = test::web_paths(std::getenv(kDataVariable), std::getenv(kRuntimeVariable));
  std::string report;
  std::thread([&] {
    std::uint16_t pg_port = 0;
    if (!test::running_as_root()) {  // PostgreSQL refuses to run as root
      auto pg = supervisor::ensure_postgres(paths, kPassword);
      if (!pg) {
        report = "error " + pg.error();
        return;
      }
      pg_port = pg->port;
    }
    auto server = supervisor::start_frankenphp(paths, pg_port != 0 ? pg_port : 15432, kPassword,
                                               "https://central.example.test", [] {
                                                 return common::Result<std::optional<supervisor::DeviceCredential>>(
                                                     std::optional<supervisor::DeviceCredential>());
                                               });
    report = server ? fmt::format("{} {}", server->port, pg_port) : "error " + server.error();
  }).join();
  std::printf("shell %s\n", report.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

bool answers(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  client.set_read_timeout(5);
  return static_cast<bool>(client.Get("/api/health"));
}

TEST(DyingShell, AKilledShellLeavesNoWebServerAndItsPostgresForTheNextStart) {
  if (test::in_child_role(kRole)) be_the_shell();

  test::TempDir dir;
  const fs::path runtime = dir / "runtime";
  const fs::path data = dir / "data";
  if (auto failed = test::assemble_devkit_runtime(runtime)) FAIL() << *failed;
  const auto paths = test::web_paths(data, runtime);
  struct StopPostgres {
    fs::path data_dir;
    ~StopPostgres() { test::stop_any_server(data_dir); }
  } stop_postgres{paths.postgres_data_dir};
  // In the command line of every process of the FrankenPHP stand-in, and of no other.
  const std::string frankenphp = (runtime / "bin").string() + "/";

  auto shell = test::start_child_role(kRole, {{kDataVariable, data.string()}, {kRuntimeVariable, runtime.string()}});
  ASSERT_TRUE(shell) << shell.error();
  test::KillOnExit end_shell(*shell);
  auto line = test::read_line_starting(*shell, "shell ");
  ASSERT_TRUE(line) << "the shell printed nothing";
  ASSERT_FALSE(line->starts_with("error")) << *line;
  unsigned web_port = 0, pg_port = 0;
  ASSERT_EQ(std::sscanf(line->c_str(), "%u %u", &web_port, &pg_port), 2) << *line;

  // The thread that started the server is gone; the server is not.
  // It takes a moment to bind.
  ASSERT_TRUE(test::eventually([&] { return answers(static_cast<std::uint16_t>(web_port)); }, 5s))
      << test::read_file(paths.logs_dir / "frankenphp.log");
  ASSERT_FALSE(test::processes_mentioning(frankenphp).empty());

  ASSERT_TRUE(shell->kill());
  EXPECT_EQ(shell->wait()->signal, SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return test::processes_mentioning(frankenphp).empty(); }, 5s))
      << "a process of the web server outlived the shell";
  EXPECT_FALSE(answers(static_cast<std::uint16_t>(web_port))) << "the old port still answers";

  if (pg_port == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root; the web server's end was shown";
  // The next start finds the shell's server running and reuses it, on its port.
  auto again = supervisor::ensure_postgres(paths, kPassword);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port, pg_port);
  EXPECT_NE(test::postmaster_pid(paths.postgres_data_dir), std::optional<std::uint32_t>(again->child.id()))
      << "the server is the dead shell's, the child only the placeholder";
  supervisor::pg_ctl_stop(again->child, paths);
}

}  // namespace
}  // namespace tillhost::webtest

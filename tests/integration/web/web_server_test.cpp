// The FrankenPHP web server, started through the stand-in: port choice, its environment as the
// running process holds it, its log, its failures, and its end.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "supervisor/php_config.h"
#include "web_fixture.h"

namespace tillhost::webtest {
namespace {
namespace fs = std::filesystem;
using supervisor::DeviceCredential;
using supervisor::start_frankenphp;

constexpr const char* kCentral = "https://central.example.test";

// The identity loader for a device with no stored credential: it succeeds with an empty optional.
common::Result<std::optional<DeviceCredential>> no_identity() { return std::optional<DeviceCredential>(); }

// Declared ahead because server_environment, defined first, calls it.
httplib::Result get_when_up(std::uint16_t port, const std::string& path);

// The environment of the running server, read once it answers (the stand-in has then become PHP).
std::map<std::string, std::string> server_environment(const supervisor::FrankenphpServer& server) {
  EXPECT_TRUE(get_when_up(server.port, "/"));
  // The environment is read from the running child by its process id, not from the values that
  // were passed to it.
  return test::process_environment(server.child.id());
}

// GET on the server once it accepts connections (it takes a moment to bind).
httplib::Result get_when_up(std::uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  client.set_read_timeout(5);
  // At most 100 attempts 50 ms apart, and each one may wait up to the one-second connect timeout;
  // the last call's result is returned even on failure, so callers see its error.
  for (int i = 0; i < 100; ++i) {
    if (auto res = client.Get(path.c_str())) return res;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return client.Get(path.c_str());
}

class WebServerTest : public StandinRuntime {
 protected:
  // The base SetUp runs first: it asserts that the runtime was assembled and sets paths.
  void SetUp() override {
    StandinRuntime::SetUp();
    // The device identity reaches the server only from the loader, never from this process.
    ::unsetenv("POS_DEVICE_ID");
    ::unsetenv("POS_DEVICE_CREDENTIAL");
  }
};

// With 18080 and 18081 held, the server must skip them, so it takes the first port that
// find_free_port finds from 18082.
TEST_F(WebServerTest, TakenPortsAreSkippedAndTheEnvFileNamesTheChosenPort) {
  // Other suites on this machine may hold a web port for a moment: wait until this test holds both.
  std::unique_ptr<PortHolder> first, second;
  for (int i = 0; i < 100; ++i) {
    first = std::make_unique<PortHolder>(18080);
    second = std::make_unique<PortHolder>(18081);
    if (first->held() && second->held()) break;
    first.reset();
    second.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // first is null only once all 100 tries failed, because a break leaves both holders in place.
  if (!first) GTEST_SKIP() << "ports 18080 and 18081 stayed in use by another program";
  auto expected = supervisor::find_free_port(18082, 18199);
  ASSERT_TRUE(expected);
  auto server = start_frankenphp(paths, 15432, "pw", kCentral, no_identity);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->port, *expected);
  EXPECT_GE(server->port, 18082);
  EXPECT_EQ(server->base_url, "http://127.0.0.1:" + std::to_string(server->port));
  const std::string env = test::read_file(paths.env_file);
  // APP_URL must stand on a line of its own, surrounded by newlines, and name the chosen port.
  EXPECT_NE(env.find("\nAPP_URL=" + server->base_url + "\n"), std::string::npos);
  // The application root gets a copy identical to the env file that was written.
  EXPECT_EQ(test::read_file(paths.laravel_root / ".env"), env);

  auto page = get_when_up(server->port, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("window.tillhost"), std::string::npos);
  EXPECT_TRUE(stop_server(*server));
}

TEST_F(WebServerTest, WithoutAStoredIdentityTheServerHasNeitherVariable) {
  // The password with a space checks that DB_PASSWORD keeps its exact value.
  auto server = start_frankenphp(paths, 15432, "secret pw", kCentral, no_identity);
  ASSERT_TRUE(server) << server.error();
  auto env = server_environment(*server);
  EXPECT_FALSE(env.contains("POS_DEVICE_ID"));
  EXPECT_FALSE(env.contains("POS_DEVICE_CREDENTIAL"));

  const std::map<std::string, std::string> expected{
      {"TILLHOST_LOCAL", "true"},        {"APP_ENV", "production"},
      {"APP_DEBUG", "false"},            {"APP_URL", server->base_url},
      {"CACHE_STORE", "file"},           {"QUEUE_CONNECTION", "sync"},
      {"SESSION_DRIVER", "file"},        {"SYNC_LOCAL_RUNTIME_ENABLED", "true"},
      {"CENTRAL_SYNC_BASE_URL", kCentral}, {"DB_CONNECTION", "pgsql"},
      {"DB_HOST", "127.0.0.1"},          {"DB_PORT", "15432"},
      {"DB_DATABASE", "pos_local"},      {"DB_USERNAME", "pos_local"},
      {"DB_PASSWORD", "secret pw"},      {"PHPRC", (paths.data_root / "config").string()},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env[name], value) << name;
  // Unlike a migration, which gets APP_ENV_FILE when an env file exists, the server never gets the
  // variable.
  EXPECT_FALSE(env.contains("APP_ENV_FILE"));
  EXPECT_TRUE(stop_server(*server));
}

TEST_F(WebServerTest, AStoredIdentityReachesTheServer) {
  // The credential contains '=', and the comparison checks that the value arrives whole.
  auto server = start_frankenphp(paths, 15432, "pw", kCentral, [] {
    return common::Result<std::optional<DeviceCredential>>(DeviceCredential{"till-07", "cr3d=ential"});
  });
  ASSERT_TRUE(server) << server.error();
  auto env = server_environment(*server);
  EXPECT_EQ(env["POS_DEVICE_ID"], "till-07");
  EXPECT_EQ(env["POS_DEVICE_CREDENTIAL"], "cr3d=ential");
  EXPECT_TRUE(stop_server(*server));
}

TEST_F(WebServerTest, AnUnreadableIdentityIsPassedOverAndTheServerStarts) {
  auto server = start_frankenphp(paths, 15432, "pw", kCentral,
                                 [] { return common::Result<std::optional<DeviceCredential>>(common::fail("store locked")); });
  ASSERT_TRUE(server) << server.error();
  auto env = server_environment(*server);
  EXPECT_FALSE(env.contains("POS_DEVICE_ID"));
  EXPECT_FALSE(env.contains("POS_DEVICE_CREDENTIAL"));
  EXPECT_TRUE(stop_server(*server));
}

TEST_F(WebServerTest, OutputIsAppendedToTheLogAndTheStandinAnswersUnreadyWithoutDatabase) {
  // The earlier content checks that the server appends to its log rather than replacing it; the
  // migration failure log, by contrast, is replaced.
  test::write_file(paths.logs_dir / "frankenphp.log", "an earlier start\n");
  auto closed_port = supervisor::find_free_port(1, 0);
  ASSERT_TRUE(closed_port);
  auto server = start_frankenphp(paths, *closed_port, "pw", kCentral, no_identity);
  ASSERT_TRUE(server) << server.error();
  auto health = get_when_up(server->port, "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, R"({"ok":false,"status":"database_unavailable"})");
  auto unknown = get_when_up(server->port, "/api/nothing-here");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(stop_server(*server));
  const std::string log = test::read_file(paths.logs_dir / "frankenphp.log");
  // The log still begins with the earlier text, with the new output after it.
  EXPECT_EQ(log.rfind("an earlier start\n", 0), 0u);
  EXPECT_NE(log.find("Development Server"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/health"), std::string::npos) << log;
}

TEST_F(WebServerTest, KillingTheServerEndsItsWorkersToo) {
  auto server = start_frankenphp(paths, 15432, "pw", kCentral, no_identity);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(get_when_up(server->port, "/"));
  // More than one process with the marker shows that workers run beside the master.
  EXPECT_GT(test::processes_mentioning(frankenphp_marker()).size(), 1u) << "the server runs several workers";
  EXPECT_TRUE(stop_server(*server)) << "a process of the runtime is still running";
  httplib::Client client("127.0.0.1", server->port);
  client.set_connection_timeout(1);
  // A refused connection shows that no worker kept the port open.
  EXPECT_FALSE(client.Get("/")) << "the port still answers";
}

TEST_F(WebServerTest, LogThatCannotBeOpenedAnswersTheSystemTextAlone) {
  // Without the logs folder the log cannot be opened, and the error carries the system text
  // without any prefix.
  fs::remove_all(paths.logs_dir);
  auto server = start_frankenphp(paths, 15432, "pw", kCentral, no_identity);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "No such file or directory (os error 2)");
  // Nothing from the failed start may be left running.
  EXPECT_TRUE(wait_until_no_process_mentions(frankenphp_marker()));
}

TEST_F(WebServerTest, FrankenphpThatCannotStart) {
  paths.frankenphp_exe = runtime() / "bin" / "missing-frankenphp.exe";
  auto server = start_frankenphp(paths, 15432, "pw", kCentral, no_identity);
  ASSERT_FALSE(server);
  // The prefix differs from a migration's "migrate failed to start: ".
  EXPECT_EQ(server.error(), "Failed to start FrankenPHP: No such file or directory (os error 2)");
}

TEST_F(WebServerTest, EnvFileThatCannotBeWrittenIsAnsweredUnchanged) {
  // Removing the env file's folder makes writing the env file fail, and that error is answered
  // unchanged.
  fs::remove_all(paths.env_file.parent_path());
  auto server = start_frankenphp(paths, 15432, "pw", kCentral, no_identity);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tillhost::webtest

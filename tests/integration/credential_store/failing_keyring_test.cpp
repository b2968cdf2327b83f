// A keyring that fails a read but still takes writes (one still starting at login, or restarted
// between two calls), as a Secret Service of the suite's own on a private bus: a read failure
// never replaces a kept secret. Through tillhost-invoke along the whole road with a real
// PostgreSQL and the stand-in web server, and in a process of its own for the readers one by one.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cred_helpers.h"
#include "failing_secret_service.h"
#include "platform/credential_store.h"
#include "platform/secret_service_store.h"
#include "support/child_role.h"
#include "support/pg_runtime.h"
#include "support/road.h"
#include "support/scoped_env.h"
#include "support/scripted_tool.h"
#include "support/temp_dir.h"
#include "support/web_support.h"
#include "supervisor/device_settings.h"

namespace tillhost::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string current_target(std::string_view entry) { return platform::target_name(kCurrentService, entry); }
std::string legacy_target(std::string_view entry) { return platform::target_name(kLegacyService, entry); }

// A failure that a keyring still starting may answer, and the kind the store makes of it.
struct ReadFault {
  const char* name;
  const char* dbus_error;
  platform::CredentialFailure kind;
};
const ReadFault kFaults[] = {
    {"failed", "org.freedesktop.DBus.Error.Failed", platform::CredentialFailure::platform},
    {"locked", "org.freedesktop.Secret.Error.IsLocked", platform::CredentialFailure::no_access},
};
constexpr const char* kFaultText = "the keyring is still starting";
constexpr const char* kLimitTextForStore = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

// ---------------------------------------------------------------- along the road

// One start of the shell: tillhost-invoke beside the stand-in runtime, on the private bus, that
// is asked to start the services and ends (stopping them) when the object goes.
class OneStart {
 public:
  OneStart(const fs::path& folder, const std::string& bus_address)
      : tool_(folder, test::standin_runtime(), {{"DBUS_SESSION_BUS_ADDRESS", bus_address}}) {}
  ~OneStart() {
    auto status = tool_.end_input();
    EXPECT_TRUE(status && status->code == 0) << (status ? status->text() : "the tool could not be waited for") << "\n"
                                             << stderr_text();
    tool_.expect_only_answers();
  }
  OneStart(const OneStart&) = delete;
  OneStart& operator=(const OneStart&) = delete;

  // Asks for the start and answers the status once it has ended in "ready" or "error".
  common::Json run_to_the_end() {
    const common::Json status = tool_.start_to_the_end();
    EXPECT_TRUE(status.contains("ok")) << status.dump();
    return status.contains("ok") ? status["ok"] : status;
  }

  std::string stderr_text() const { return tool_.stderr_text(); }
  test::ScriptedTool& tool() { return tool_; }

 private:
  test::ScriptedTool tool_;
};

class FailingKeyringRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::running_as_root()) GTEST_SKIP() << "PostgreSQL refuses to run as root";
    ASSERT_FALSE(test::standin_runtime_error()) << *test::standin_runtime_error();
    ASSERT_TRUE(bus.error().empty()) << bus.error();
    service.emplace(bus.address());
    ASSERT_TRUE(service->error().empty()) << service->error();
  }

  OneStart start(const std::string& name) { return OneStart(data.scratch() / name, bus.address()); }

  cred_test::PrivateBus bus;
  std::optional<cred_test::FailingSecretService> service;
  test::ScopedEnv no_url_from_env{std::string(kCentralUrlVariable), std::nullopt};
  test::RoadData data;
};

TEST_F(FailingKeyringRoad, AStartWhosePasswordReadFailedKeepsThePasswordAndTheNextStartIsReady) {
  const std::string password_target = current_target(kPgPasswordEntry);
  std::string password;
  {
    OneStart first = start("first");
    const common::Json status = first.run_to_the_end();
    ASSERT_EQ(status["phase"], "ready") << status.dump() << first.stderr_text();
    ASSERT_TRUE(service->secret_of(password_target));
    password = *service->secret_of(password_target);
    EXPECT_EQ(password.size(), kPasswordLength);
    const auto stored = test::pg_query(status["postgres_port"].get<std::uint16_t>(), password, "pos_local",
                                       "CREATE TABLE kept_sales (id integer); INSERT INTO kept_sales VALUES (7)");
    ASSERT_TRUE(stored) << stored.error();
  }
  ASSERT_EQ(service->writes_of(password_target), 1u) << "the first start made and stored the password";

  for (const ReadFault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    service->fail_reads(fault.dbus_error, kFaultText, password_target);
    const std::size_t reads_before = service->reads_of(password_target);
    OneStart failing = start(std::string("failing-") + fault.name);
    const common::Json status = failing.run_to_the_end();
    EXPECT_EQ(status["phase"], "error") << status.dump();
    const std::string detail = status["detail"].is_string() ? status["detail"].get<std::string>() : "";
    const std::string prefix = fault.kind == platform::CredentialFailure::platform
                                   ? "Platform secure storage failure: "
                                   : "Couldn't access platform secure storage: ";
    EXPECT_TRUE(detail.starts_with(prefix)) << detail;
    EXPECT_NE(detail.find(kFaultText), std::string::npos) << detail;
    EXPECT_GT(service->reads_of(password_target), reads_before) << "the read reached the keyring";
    EXPECT_EQ(service->secret_of(password_target), password) << "the stored password is unchanged";
    EXPECT_EQ(service->writes_of(password_target), 1u) << "nothing was written over it";
    EXPECT_TRUE(data.postgres_processes().empty()) << "the start went no further than its password";
  }

  // The keyring answers again: the next start reaches "ready" on the same cluster and its data.
  service->answer_reads();
  OneStart mended = start("mended");
  const common::Json status = mended.run_to_the_end();
  ASSERT_EQ(status["phase"], "ready") << status.dump() << mended.stderr_text();
  const auto rows = test::pg_query(status["postgres_port"].get<std::uint16_t>(), password, "pos_local",
                                   "SELECT id FROM kept_sales");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"7"}}));
  EXPECT_EQ(service->writes_of(password_target), 1u);
}

TEST_F(FailingKeyringRoad, AFailedReadOfTheCentralUrlLeavesItWhileTheLegacyEntryReads) {
  const std::string url_target = current_target(kCentralUrlEntry);
  service->put(url_target, std::string(kCentralUrlEntry), "https://current.example");
  service->put(legacy_target(kCentralUrlEntry), std::string(kCentralUrlEntry), "https://legacy.example");
  const fs::path env_file = data.data_root() / "config" / ".env";

  service->fail_reads(kFaults[0].dbus_error, kFaultText, url_target);
  {
    OneStart failing = start("failing");
    const common::Json status = failing.run_to_the_end();
    ASSERT_EQ(status["phase"], "ready") << "the URL falls back for this start: " << status.dump();
    const std::string env = test::read_file(env_file);
    EXPECT_NE(env.find("CENTRAL_SYNC_BASE_URL=" + placeholder_central_url() + "\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("legacy.example"), std::string::npos) << "the legacy URL was not taken";
  }
  EXPECT_GT(service->reads_of(url_target), 0u);
  EXPECT_EQ(service->secret_of(url_target), "https://current.example");
  EXPECT_EQ(service->writes_of(url_target), 0u) << "neither the legacy URL nor the fallback was written";
  EXPECT_EQ(service->secret_of(legacy_target(kCentralUrlEntry)), "https://legacy.example");

  service->answer_reads();
  OneStart mended = start("mended");
  const common::Json status = mended.run_to_the_end();
  ASSERT_EQ(status["phase"], "ready") << status.dump();
  EXPECT_NE(test::read_file(env_file).find("CENTRAL_SYNC_BASE_URL=https://current.example\n"), std::string::npos);
  EXPECT_EQ(service->writes_of(url_target), 0u);
}

// ---------------------------------------------------------------- a terminal moved from the legacy identifier

// The files under a folder with their bytes, by path below it.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    files[relative] = entry.is_regular_file() ? test::read_file(entry.path()) : std::string("(folder)");
  }
  return files;
}

class LegacyTerminalRoad : public FailingKeyringRoad {
 protected:
  fs::path legacy_root() const { return data.home() / std::string(kLegacyService); }
  fs::path legacy_data() const { return legacy_root() / "postgres" / "data"; }

  // A terminal that reached "ready" and stored a row: answers its database password.
  std::string ready_terminal_with_a_row() {
    OneStart first = start("first");
    const common::Json status = first.run_to_the_end();
    EXPECT_EQ(status["phase"], "ready") << status.dump() << first.stderr_text();
    const auto password = service->secret_of(current_target(kPgPasswordEntry));
    EXPECT_TRUE(password);
    if (status["phase"] != "ready" || !password) return {};
    const auto stored = test::pg_query(status["postgres_port"].get<std::uint16_t>(), *password, "pos_local",
                                       "CREATE TABLE kept_sales (id integer); INSERT INTO kept_sales VALUES (7)");
    EXPECT_TRUE(stored) << stored.error();
    return *password;
  }

  // Its data folder and its password moved under the legacy names, as an earlier installation
  // left them.
  void move_under_the_legacy_names(const std::string& password) {
    fs::rename(data.data_root(), legacy_root());
    service->take_away(current_target(kPgPasswordEntry));
    service->put(legacy_target(kPgPasswordEntry), std::string(kPgPasswordEntry), password);
  }

  void expect_ready_with_the_row(const std::string& name, const std::string& password) {
    OneStart next = start(name);
    const common::Json status = next.run_to_the_end();
    ASSERT_EQ(status["phase"], "ready") << status.dump() << next.stderr_text();
    const auto rows = test::pg_query(status["postgres_port"].get<std::uint16_t>(), password, "pos_local",
                                     "SELECT id FROM kept_sales");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"7"}}));
    EXPECT_FALSE(data.postgres_processes().empty()) << "the server runs on the current data folder";
    EXPECT_EQ(service->secret_of(current_target(kPgPasswordEntry)), password) << "the legacy password was copied";
    EXPECT_TRUE(fs::exists(data.pg_data() / "PG_VERSION"));
  }

  // One start whose copy of the legacy password fails, then one with the keyring answering.
  void copy_fails_once(const std::function<void()>& fail, const std::function<void()>& mend) {
    const std::string password = ready_terminal_with_a_row();
    ASSERT_FALSE(password.empty());
    move_under_the_legacy_names(password);
    fail();
    const std::size_t writes_before = service->writes_of(current_target(kPgPasswordEntry));
    {
      OneStart failing = start("failing");
      const common::Json status = failing.run_to_the_end();
      EXPECT_EQ(status["phase"], "error") << status.dump();
      const std::string detail = status["detail"].is_string() ? status["detail"].get<std::string>() : "";
      EXPECT_TRUE(detail.starts_with("Platform secure storage failure: ")) << detail;
      EXPECT_NE(detail.find(kFaultText), std::string::npos) << detail;
      EXPECT_FALSE(service->secret_of(current_target(kPgPasswordEntry))) << "no password was made";
      EXPECT_EQ(service->writes_of(current_target(kPgPasswordEntry)), writes_before);
      EXPECT_EQ(service->secret_of(legacy_target(kPgPasswordEntry)), password);
      EXPECT_TRUE(data.postgres_processes().empty()) << "the start went no further than its password";
      EXPECT_TRUE(fs::exists(legacy_data() / "PG_VERSION")) << "the legacy folder stays";
    }
    mend();
    expect_ready_with_the_row("mended", password);
  }
};

TEST_F(LegacyTerminalRoad, AFailedReadOfTheLegacyPasswordEndsTheStartAndTheNextStartCopiesIt) {
  copy_fails_once([&] { service->fail_reads(kFaults[0].dbus_error, kFaultText, legacy_target(kPgPasswordEntry)); },
                  [&] { service->answer_reads(); });
}

TEST_F(LegacyTerminalRoad, AFailedWriteOfTheCopiedPasswordEndsTheStartAndTheNextStartCopiesIt) {
  copy_fails_once(
      [&] {
        service->fail_writes(kFaults[0].dbus_error, kFaultText, current_target(kPgPasswordEntry));
      },
      [&] {
        EXPECT_GT(service->failed_writes_of(current_target(kPgPasswordEntry)), 0u) << "the copy reached the keyring";
        service->answer_writes();
      });
}

// The web server of the data folder under `data_home` holds this identity in its environment:
// every process of PHP's own server (the stand-in, with its workers) that names its address and
// runs with that data home. Another terminal's web server on the machine may name the same
// address.
void expect_identity_handed_to_the_web_server(const common::Json& ready, const fs::path& data_home, const std::string& id,
                                              const std::string& credential) {
  std::size_t seen = 0;
  for (pid_t pid : test::processes_mentioning(fmt::format("127.0.0.1:{}", ready["laravel_port"].get<std::uint16_t>()))) {
    const auto environment = test::process_environment(pid);
    const auto home = environment.find("XDG_DATA_HOME");
    if (home == environment.end() || home->second != data_home.string()) continue;
    ++seen;
    EXPECT_EQ(environment.count("POS_DEVICE_ID") ? environment.at("POS_DEVICE_ID") : "(not set)", id);
    EXPECT_EQ(environment.count("POS_DEVICE_CREDENTIAL") ? environment.at("POS_DEVICE_CREDENTIAL") : "(not set)",
              credential);
  }
  EXPECT_GT(seen, 0u) << "no web server of this data folder was found";
}

// The device identity kept under the legacy names: a copy that cannot read it ends the start
// before any server runs, so the application never meets the moved terminal as an unregistered
// one; the next start copies the pair and hands it to the web server.
TEST_F(FailingKeyringRoad, AFailedCopyOfTheLegacyDeviceIdentityEndsTheStartAndTheNextStartHandsItOn) {
  service->put(legacy_target(kDeviceIdEntry), std::string(kDeviceIdEntry), "POS-7");
  service->put(legacy_target(kDeviceCredentialEntry), std::string(kDeviceCredentialEntry), "legacy-secret");
  for (const char* failing_entry : {kDeviceIdEntry.data(), kDeviceCredentialEntry.data()}) {
    SCOPED_TRACE(failing_entry);
    service->fail_reads(kFaults[1].dbus_error, kFaultText, legacy_target(failing_entry));
    OneStart failing = start(std::string("failing-") + failing_entry);
    const common::Json status = failing.run_to_the_end();
    EXPECT_EQ(status["phase"], "error") << status.dump();
    const std::string detail = status["detail"].is_string() ? status["detail"].get<std::string>() : "";
    EXPECT_TRUE(detail.starts_with("Couldn't access platform secure storage: ")) << detail;
    EXPECT_NE(detail.find(kFaultText), std::string::npos) << detail;
    EXPECT_EQ(service->secret_of(current_target(kDeviceCredentialEntry)), std::nullopt) << "nothing was copied in place of the failed read";
    EXPECT_TRUE(data.postgres_processes().empty()) << "the start went no further";
    EXPECT_TRUE(test::RoadData::frankenphp_processes(test::standin_runtime()).empty()) << "no web server was started";
    service->answer_reads();
  }

  OneStart mended = start("mended");
  const common::Json status = mended.run_to_the_end();
  ASSERT_EQ(status["phase"], "ready") << status.dump() << mended.stderr_text();
  EXPECT_EQ(service->secret_of(current_target(kDeviceIdEntry)), "POS-7");
  EXPECT_EQ(service->secret_of(current_target(kDeviceCredentialEntry)), "legacy-secret");
  EXPECT_EQ(service->secret_of(legacy_target(kDeviceIdEntry)), "POS-7") << "the legacy entry stays";
  expect_identity_handed_to_the_web_server(status, data.home(), "POS-7", "legacy-secret");
}

// The keyring refuses writes right after the start's copy of the legacy identity wrote device_id,
// and refuses the take-back too: the start ends with the store's text, and device_id holds the
// legacy value alone. Once the keyring works again, that copy cut short is completed: the next
// start hands the whole legacy pair to the web server, and a load answers it.
TEST_F(FailingKeyringRoad, ACopyOfTheLegacyIdentityCutHalfWayIsCompletedByTheNextStart) {
  service->put(legacy_target(kDeviceIdEntry), std::string(kDeviceIdEntry), "POS-7");
  service->put(legacy_target(kDeviceCredentialEntry), std::string(kDeviceCredentialEntry), "legacy-secret");
  service->fail_writes(kFaults[0].dbus_error, kFaultText, current_target(kDeviceCredentialEntry));
  service->fail_deletes(kFaults[0].dbus_error, kFaultText, current_target(kDeviceIdEntry));
  {
    OneStart cut = start("cut");
    const common::Json status = cut.run_to_the_end();
    EXPECT_EQ(status["phase"], "error") << status.dump();
    const std::string detail = status["detail"].is_string() ? status["detail"].get<std::string>() : "";
    EXPECT_NE(detail.find(kFaultText), std::string::npos) << detail;
    EXPECT_TRUE(data.postgres_processes().empty()) << "the start went on without its identity";
  }
  ASSERT_EQ(service->secret_of(current_target(kDeviceIdEntry)), "POS-7") << "the copy was not cut where it is meant to be";
  ASSERT_EQ(service->secret_of(current_target(kDeviceCredentialEntry)), std::nullopt);
  service->answer_writes();
  service->answer_deletes();

  OneStart mended = start("mended");
  const common::Json ready = mended.run_to_the_end();
  ASSERT_EQ(ready["phase"], "ready") << ready.dump() << mended.stderr_text();
  EXPECT_EQ(service->secret_of(current_target(kDeviceIdEntry)), "POS-7");
  EXPECT_EQ(service->secret_of(current_target(kDeviceCredentialEntry)), "legacy-secret");
  EXPECT_EQ(service->secret_of(legacy_target(kDeviceCredentialEntry)), "legacy-secret") << "the legacy entry stays";
  expect_identity_handed_to_the_web_server(ready, data.home(), "POS-7", "legacy-secret");
  EXPECT_EQ(mended.tool().call(R"({"cmd":"load_device_credential"})"),
            cred_test::ok(common::Json::array({"POS-7", "legacy-secret"})));
}

// The start's copy of the legacy identity is between its two writes (the keyring holds the second
// one back) when a page saves a new identity: the save waits for the copy, so the pair stored and
// handed to the web server is the page's whole pair, never the page's identifier with the legacy
// credential.
TEST_F(FailingKeyringRoad, ACopyOfTheLegacyIdentityAndASaveAtOnceLeaveOneWholePair) {
  service->put(legacy_target(kDeviceIdEntry), std::string(kDeviceIdEntry), "POS-OLD");
  service->put(legacy_target(kDeviceCredentialEntry), std::string(kDeviceCredentialEntry), "leg-secret");
  const std::string id_target = current_target(kDeviceIdEntry);
  service->hold_next_write(current_target(kDeviceCredentialEntry));
  OneStart shell = start("shell");
  ASSERT_EQ(shell.tool().call(test::kRetry), cred_test::ok(nullptr));
  ASSERT_TRUE(test::eventually([&] { return service->held_writes() == 1; }, 30s)) << shell.stderr_text();
  ASSERT_EQ(service->secret_of(id_target), "POS-OLD") << "the copy is not between its two writes";

  common::Json saved;
  std::atomic<bool> answered = false;
  std::thread page([&] {
    saved = shell.tool().call(
        R"({"cmd":"store_device_credential","args":{"deviceId":"POS-NEW","credential":"new-secret"}})");
    answered = true;
  });
  // Long enough for a save that does not wait for the copy to end; well inside the store's
  // time-out, which the held write must not reach.
  (void)test::eventually([&] { return answered.load(); }, 1500ms);
  service->release_held_writes();
  page.join();
  EXPECT_EQ(saved, cred_test::ok(nullptr));

  const common::Json ready = shell.tool().wait_for_phase({"ready", "error"}, 120s);
  ASSERT_EQ(ready["ok"]["phase"], "ready") << ready.dump() << shell.stderr_text();
  EXPECT_EQ(service->secret_of(id_target), "POS-NEW");
  EXPECT_EQ(service->secret_of(current_target(kDeviceCredentialEntry)), "new-secret");
  EXPECT_EQ(shell.tool().call(R"({"cmd":"load_device_credential"})"),
            cred_test::ok(common::Json::array({"POS-NEW", "new-secret"})));
  expect_identity_handed_to_the_web_server(ready["ok"], data.home(), "POS-NEW", "new-secret");
}

// After an upgrade the earlier installation's server may still run on the legacy folder: its
// files are not copied while it runs, and the shell never uses that server.
TEST_F(LegacyTerminalRoad, AnUpgradeWhileTheLegacyServerRunsIsRefusedUntilItHasStopped) {
  const std::string password = ready_terminal_with_a_row();
  ASSERT_FALSE(password.empty());
  move_under_the_legacy_names(password);
  constexpr std::uint16_t kLegacyPort = 15631;  // outside the range the shell picks from
  test::pg_ctl_start(legacy_data(), kLegacyPort, data.scratch() / "legacy-server.log");
  struct StopLegacy {
    fs::path dir;
    ~StopLegacy() { test::stop_any_server(dir); }
  } stop_legacy{legacy_data()};
  ASSERT_TRUE(test::postmaster_pid(legacy_data()));

  {
    OneStart upgrade = start("upgrade");
    const common::Json status = upgrade.run_to_the_end();
    EXPECT_EQ(status["phase"], "error") << status.dump();
    const std::string detail = status["detail"].is_string() ? status["detail"].get<std::string>() : "";
    EXPECT_NE(detail.find("earlier installation's database server is still running"), std::string::npos) << detail;
    EXPECT_NE(detail.find("Retry"), std::string::npos) << detail;
    EXPECT_FALSE(fs::exists(data.pg_data() / "PG_VERSION")) << "nothing of the running cluster was copied";
    EXPECT_FALSE(fs::exists(data.pg_data() / "postmaster.pid"));
    EXPECT_TRUE(data.postgres_processes().empty());
    EXPECT_FALSE(service->secret_of(current_target(kPgPasswordEntry)));
  }
  const auto rows = test::pg_query(kLegacyPort, password, "pos_local", "SELECT id FROM kept_sales");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"7"}})) << "the legacy server was left as it was";

  test::stop_any_server(legacy_data());
  ASSERT_FALSE(test::postmaster_pid(legacy_data()));
  expect_ready_with_the_row("after", password);
  EXPECT_FALSE(test::postmaster_pid(legacy_data())) << "no server was started on the legacy folder";
}

// The data folder cannot be changed (so its lock file cannot be made): nothing of the legacy
// cluster arrives, nothing is made beside it, and once mended the next start migrates.
TEST_F(LegacyTerminalRoad, AMigrationThatCannotMoveTheDataFolderChangesNothingUntilMended) {
  if (test::running_as_root()) GTEST_SKIP() << "root may change any folder";
  const std::string password = ready_terminal_with_a_row();
  ASSERT_FALSE(password.empty());
  move_under_the_legacy_names(password);
  fs::create_directories(data.pg_data());
  fs::permissions(data.data_root(), fs::perms(0500));
  const auto data_before = files_under(data.data_root());
  const auto legacy_before = files_under(legacy_root());
  {
    OneStart failing = start("failing");
    const common::Json status = failing.run_to_the_end();
    EXPECT_EQ(status["phase"], "error") << status.dump();
    EXPECT_EQ(status["detail"], "The lock file " + (data.data_root() / ".tillhost.lock").string() +
                                    " cannot be made or opened: Permission denied (os error 13)")
        << status.dump();
  }
  EXPECT_EQ(files_under(data.data_root()), data_before) << "the current data folder holds no part of the legacy one";
  EXPECT_EQ(files_under(legacy_root()), legacy_before);
  EXPECT_FALSE(fs::exists(data.home() / "com.brennock.pos.migrating"));

  fs::permissions(data.data_root(), fs::perms(0700));
  expect_ready_with_the_row("mended", password);
}

// Values that another program left in the keyring and that a child process or .env would receive
// cut short or split end the start with a text that names them.
TEST_F(FailingKeyringRoad, KeptValuesThatWouldBeCutShortOrSplitEndTheStart) {
  service->put(current_target(kPgPasswordEntry), std::string(kPgPasswordEntry), "first\nsecond");
  {
    OneStart split = start("split");
    const common::Json status = split.run_to_the_end();
    EXPECT_EQ(status["phase"], "error") << status.dump();
    EXPECT_EQ(status["detail"], unusable_password_text());
    EXPECT_FALSE(fs::exists(data.data_root() / "config" / ".env")) << "nothing was written";
    EXPECT_TRUE(data.postgres_processes().empty());
  }
  EXPECT_EQ(service->secret_of(current_target(kPgPasswordEntry)), "first\nsecond") << "the entry is left as it is";

  service->take_away(current_target(kPgPasswordEntry));
  service->put(current_target(kDeviceIdEntry), std::string(kDeviceIdEntry), std::string("dev\0ice", 7));
  service->put(current_target(kDeviceCredentialEntry), std::string(kDeviceCredentialEntry), "device-secret");
  OneStart cut = start("cut");
  const common::Json status = cut.run_to_the_end();
  EXPECT_EQ(status["phase"], "error") << status.dump();
  const std::string detail = status["detail"].is_string() ? status["detail"].get<std::string>() : "";
  EXPECT_TRUE(detail.starts_with("Failed to start FrankenPHP: The environment variable POS_DEVICE_ID of ")) << detail;
  EXPECT_NE(detail.find("contains a NUL character"), std::string::npos) << detail;
  EXPECT_TRUE(test::RoadData::frankenphp_processes(test::standin_runtime()).empty()) << "no web server was started";
}

// ---------------------------------------------------------------- the device identity through tillhost-invoke

TEST(FailingKeyringIdentity, ARefusedOrFailedSaveLeavesThePairAndAFailedClearIsRejected) {
  cred_test::PrivateBus bus;
  ASSERT_TRUE(bus.error().empty()) << bus.error();
  cred_test::FailingSecretService service(bus.address());
  ASSERT_TRUE(service.error().empty()) << service.error();
  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  const std::string load = R"({"cmd":"load_device_credential"})";
  const auto store = [](const std::string& id, const std::string& credential) {
    return common::Json{{"cmd", "store_device_credential"},
                        {"args", {{"deviceId", id}, {"credential", credential}}}}
        .dump();
  };
  const auto run = [&](const std::vector<std::string>& lines) {
    auto r = cred_test::run_invoke(lines, env);
    EXPECT_TRUE(r.exited_cleanly) << r.stderr_text;
    EXPECT_EQ(r.answers.size(), lines.size()) << r.stderr_text;
    r.answers.resize(lines.size());
    return r.answers;
  };
  const std::string id_target = current_target(kDeviceIdEntry);
  const std::string credential_target = current_target(kDeviceCredentialEntry);

  for (bool stored_before : {false, true}) {
    SCOPED_TRACE(stored_before ? "a pair stored before" : "nothing stored before");
    const common::Json before =
        stored_before ? cred_test::ok(common::Json::array({"POS-1", "old-secret"})) : cred_test::ok(nullptr);
    if (stored_before) {
      ASSERT_EQ(run({store("POS-1", "old-secret")})[0], cred_test::ok(nullptr));
    }

    // Refused for the length or for a NUL: nothing is written.
    const std::size_t writes = service.writes_of(id_target) + service.writes_of(credential_target);
    auto answers = run({store("POS-2", std::string(1281, 'c')), store(std::string(1281, 'i'), "new-secret"),
                        store(std::string("dev\0ice", 7), "new-secret"), store("POS-2", std::string("sec\0ret", 7)),
                        load});
    EXPECT_EQ(answers[0], cred_test::err(kLimitTextForStore));
    EXPECT_EQ(answers[1], cred_test::err(kLimitTextForStore));
    EXPECT_EQ(answers[2], cred_test::err(std::string(kDeviceIdNul)));
    EXPECT_EQ(answers[3], cred_test::err(std::string(kDeviceCredentialNul)));
    EXPECT_EQ(answers[4], before);
    EXPECT_EQ(service.writes_of(id_target) + service.writes_of(credential_target), writes);

    // The credential's write fails after the identifier was written: the identifier is put back.
    service.fail_writes(kFaults[0].dbus_error, kFaultText, credential_target);
    answers = run({store("POS-2", "new-secret"), load});
    ASSERT_TRUE(answers[0].contains("err")) << answers[0].dump();
    EXPECT_NE(answers[0]["err"].get<std::string>().find(kFaultText), std::string::npos) << answers[0].dump();
    EXPECT_EQ(answers[1], before);
    EXPECT_GT(service.failed_writes_of(credential_target), 0u);
    EXPECT_EQ(service.secret_of(id_target), stored_before ? std::optional<std::string>("POS-1") : std::nullopt);
    service.answer_writes();
  }

  // A clear whose deletes fail is rejected with the store's text, and the identity stays.
  service.fail_deletes("org.freedesktop.Secret.Error.IsLocked", "the default keyring is locked");
  auto answers = run({R"({"cmd":"clear_device_credential"})", load});
  ASSERT_TRUE(answers[0].contains("err")) << answers[0].dump();
  const std::string text = answers[0]["err"].get<std::string>();
  EXPECT_TRUE(text.starts_with("Couldn't access platform secure storage: ")) << text;
  EXPECT_NE(text.find("the default keyring is locked"), std::string::npos) << text;
  EXPECT_EQ(answers[1], cred_test::ok(common::Json::array({"POS-1", "old-secret"})));

  service.answer_deletes();
  answers = run({R"({"cmd":"clear_device_credential"})", load, R"({"cmd":"clear_device_credential"})"});
  EXPECT_EQ(answers[0], cred_test::ok(nullptr));
  EXPECT_EQ(answers[1], cred_test::ok(nullptr));
  EXPECT_EQ(answers[2], cred_test::ok(nullptr)) << "clearing nothing succeeds";
}

// A clear that removes only half of the identity, while the legacy service still keeps one: no
// load ever answers a current entry paired with a legacy one. The clear tries both deletes and
// answers the failure; once both current entries are gone, the legacy pair is copied whole, and a
// copy whose second write fails takes its first back.
TEST(FailingKeyringIdentity, AClearThatRemovesHalfTheIdentityNeverLeadsToAMixedPair) {
  cred_test::PrivateBus bus;
  ASSERT_TRUE(bus.error().empty()) << bus.error();
  cred_test::FailingSecretService service(bus.address());
  ASSERT_TRUE(service.error().empty()) << service.error();
  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  const std::string load = R"({"cmd":"load_device_credential"})";
  const std::string clear = R"({"cmd":"clear_device_credential"})";
  const std::string store = R"({"cmd":"store_device_credential","args":{"deviceId":"POS-NEW","credential":"new-secret"}})";
  const auto run = [&](const std::vector<std::string>& lines) {
    auto r = cred_test::run_invoke(lines, env);
    EXPECT_TRUE(r.exited_cleanly) << r.stderr_text;
    EXPECT_EQ(r.answers.size(), lines.size()) << r.stderr_text;
    r.answers.resize(lines.size());
    return r.answers;
  };
  const auto fault_answered = [](const common::Json& answer) {
    return answer.contains("err") && answer["err"].get<std::string>().find(kFaultText) != std::string::npos;
  };
  service.put(legacy_target(kDeviceIdEntry), std::string(kDeviceIdEntry), "POS-OLD");
  service.put(legacy_target(kDeviceCredentialEntry), std::string(kDeviceCredentialEntry), "legacy-secret");
  const common::Json legacy_pair = cred_test::ok(common::Json::array({"POS-OLD", "legacy-secret"}));
  const auto expect_legacy_kept = [&] {
    EXPECT_EQ(service.secret_of(legacy_target(kDeviceIdEntry)), "POS-OLD");
    EXPECT_EQ(service.secret_of(legacy_target(kDeviceCredentialEntry)), "legacy-secret");
  };

  const struct {
    std::string_view failing;
    std::string_view removed;
    std::string kept;
  } halves[] = {{kDeviceCredentialEntry, kDeviceIdEntry, "new-secret"}, {kDeviceIdEntry, kDeviceCredentialEntry, "POS-NEW"}};
  for (const auto& half : halves) {
    SCOPED_TRACE(std::string("the delete of ") + std::string(half.failing) + " fails");
    ASSERT_EQ(run({store, load})[1], cred_test::ok(common::Json::array({"POS-NEW", "new-secret"})));
    service.fail_deletes(kFaults[0].dbus_error, kFaultText, current_target(half.failing));
    auto answers = run({clear, load, load});
    EXPECT_TRUE(fault_answered(answers[0])) << answers[0].dump();
    EXPECT_FALSE(service.secret_of(current_target(half.removed))) << "the other delete was not tried";
    EXPECT_EQ(service.secret_of(current_target(half.failing)), half.kept);
    EXPECT_EQ(answers[1], cred_test::ok(nullptr)) << "half of the identity is none, never a mixed pair";
    EXPECT_EQ(answers[2], cred_test::ok(nullptr));
    EXPECT_EQ(service.secret_of(current_target(half.failing)), half.kept) << "a load wrote over the half left";
    EXPECT_FALSE(service.secret_of(current_target(half.removed))) << "a load paired a legacy entry with the half left";
    expect_legacy_kept();

    // The keyring takes the delete again: the clear is whole, and the legacy pair comes whole.
    service.answer_deletes();
    answers = run({clear, load});
    EXPECT_EQ(answers[0], cred_test::ok(nullptr));
    EXPECT_EQ(answers[1], legacy_pair);
    expect_legacy_kept();
  }

  // The copy's second write fails: the first is taken back, and a later load copies the pair.
  ASSERT_EQ(run({clear})[0], cred_test::ok(nullptr));
  service.fail_writes(kFaults[0].dbus_error, kFaultText, current_target(kDeviceCredentialEntry));
  auto answers = run({load, load});
  EXPECT_TRUE(fault_answered(answers[0])) << answers[0].dump();
  EXPECT_TRUE(fault_answered(answers[1])) << answers[1].dump();
  EXPECT_FALSE(service.secret_of(current_target(kDeviceIdEntry))) << "the copied identifier stayed alone";
  EXPECT_GT(service.failed_writes_of(current_target(kDeviceCredentialEntry)), 0u);
  service.answer_writes();
  EXPECT_EQ(run({load})[0], legacy_pair);
  expect_legacy_kept();
}

// ---------------------------------------------------------------- the readers one by one

// Runs in a child of this test binary whose session bus is the private one, so that the default
// store and libsecret of that process reach the failing service (the bus connection of a process
// cannot be changed once made).
constexpr const char* kChildRole = "TILLHOST_FAILING_KEYRING_CHILD";

void readers_against_the_failing_service(const ReadFault& fault) {
  SCOPED_TRACE(fault.name);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  cred_test::FailingSecretService service(address);
  ASSERT_TRUE(service.error().empty()) << service.error();
  const std::vector<std::pair<std::string_view, std::string>> kept = {
      {kPgPasswordEntry, "kept-password"},
      {kCentralUrlEntry, "https://current.example"},
      {kDeviceIdEntry, "POS-7"},
      {kDeviceCredentialEntry, "device-secret"},
  };
  for (const auto& [entry, value] : kept) {
    service.put(current_target(entry), std::string(entry), value);
    service.put(legacy_target(entry), std::string(entry), "legacy-" + value);
  }
  platform::SecretServiceStore store;
  const auto store_text_for = [&](std::string_view entry) {
    auto handle = store.open(kCurrentService, entry);
    EXPECT_TRUE(handle);
    auto read = store.read(*handle);
    EXPECT_FALSE(read);
    if (read) return std::string("read succeeded");
    EXPECT_EQ(read.error().kind, fault.kind) << read.error().message;
    EXPECT_NE(read.error().message.find(kFaultText), std::string::npos) << read.error().message;
    return read.error().message;
  };
  const auto expect_all_kept = [&] {
    for (const auto& [entry, value] : kept) {
      EXPECT_EQ(service.secret_of(current_target(entry)), value) << entry;
      EXPECT_EQ(service.writes_of(current_target(entry)), 0u) << entry;
      EXPECT_EQ(service.secret_of(legacy_target(entry)), "legacy-" + value) << entry;
    }
  };

  // The password: the store's text, and nothing made.
  service.fail_reads(fault.dbus_error, kFaultText, current_target(kPgPasswordEntry));
  const std::string password_text = store_text_for(kPgPasswordEntry);
  const std::size_t reads = service.reads_of(current_target(kPgPasswordEntry));
  EXPECT_TRUE(migrate_legacy_credential(store, kPgPasswordEntry));
  auto password = get_or_create_pg_password(store);
  ASSERT_FALSE(password) << *password;
  EXPECT_EQ(password.error(), password_text);
  EXPECT_GT(service.reads_of(current_target(kPgPasswordEntry)), reads) << "every read reached the keyring";
  expect_all_kept();

  // The central URL: the fallback for this call, while the legacy entry still reads.
  service.fail_reads(fault.dbus_error, kFaultText, current_target(kCentralUrlEntry));
  (void)store_text_for(kCentralUrlEntry);
  {
    test::ScopedEnv env(std::string(kCentralUrlVariable), std::nullopt);
    EXPECT_EQ(read_central_url(store), placeholder_central_url());
  }
  {
    test::ScopedEnv env(std::string(kCentralUrlVariable), "https://env.example");
    EXPECT_EQ(read_central_url(store), "https://env.example");
  }
  auto legacy = store.open(kLegacyService, kCentralUrlEntry);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(store.read(*legacy), "legacy-https://current.example") << "the legacy entry reads";
  expect_all_kept();

  // The device identity: the store's text, and nothing copied.
  service.fail_reads(fault.dbus_error, kFaultText, current_target(kDeviceIdEntry));
  const std::string identity_text = store_text_for(kDeviceIdEntry);
  auto identity = load_device_credential(store);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), identity_text);
  expect_all_kept();

  // Every read of the keyring fails: the same, for every reader.
  service.fail_reads(fault.dbus_error, kFaultText);
  EXPECT_FALSE(get_or_create_pg_password(store));
  EXPECT_FALSE(load_device_credential(store));
  {
    test::ScopedEnv env(std::string(kCentralUrlVariable), std::nullopt);
    EXPECT_EQ(read_central_url(store), placeholder_central_url());
  }
  expect_all_kept();

  // Answered again: the kept values, as they were.
  service.answer_reads();
  EXPECT_EQ(get_or_create_pg_password(store), "kept-password");
  EXPECT_EQ(read_central_url(store), "https://current.example");
  auto loaded = load_device_credential(store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (DeviceCredential{"POS-7", "device-secret"}));
  expect_all_kept();
}

TEST(FailingKeyring, TheStartUpReadersNeverReplaceAnEntryTheyCouldNotRead) {
  if (test::in_child_role(kChildRole)) {
    for (const ReadFault& fault : kFaults) readers_against_the_failing_service(fault);
    return;
  }
  cred_test::PrivateBus bus;
  ASSERT_TRUE(bus.error().empty()) << bus.error();
  auto child = test::start_child_role(kChildRole, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(child) << child.error();
  auto output = child->wait_with_output();
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success()) << output->stdout_text << output->stderr_text;
  EXPECT_NE(output->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_text;
}

// A keyring that never answers the legacy read: the readers end in the store's time-out text, as
// on the current entry, and nothing is made or copied.
TEST(FailingKeyring, ALegacyReadThatIsNeverAnsweredEndsInTheTimeOutText) {
  constexpr const char* kRole = "TILLHOST_STALLED_LEGACY_CHILD";
  if (test::in_child_role(kRole)) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    cred_test::FailingSecretService service(address);
    ASSERT_TRUE(service.error().empty()) << service.error();
    for (auto entry : {kPgPasswordEntry, kDeviceIdEntry, kDeviceCredentialEntry}) {
      service.put(legacy_target(entry), std::string(entry), "legacy-value");
    }
    service.stall_reads();  // the current entries are absent, so only the legacy reads load a secret
    platform::SecretServiceStore store(std::chrono::milliseconds(300));
    const std::string timed_out = "Couldn't access platform secure storage: the Secret Service did not answer within 300 ms";
    auto password = get_or_create_pg_password(store);
    ASSERT_FALSE(password) << *password;
    EXPECT_EQ(password.error(), timed_out);
    auto identity = load_device_credential(store);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), timed_out);
    for (auto entry : {kPgPasswordEntry, kDeviceIdEntry, kDeviceCredentialEntry}) {
      EXPECT_FALSE(service.secret_of(current_target(entry))) << entry;
      EXPECT_EQ(service.secret_of(legacy_target(entry)), "legacy-value") << entry;
    }
    return;
  }
  cred_test::PrivateBus bus;
  ASSERT_TRUE(bus.error().empty()) << bus.error();
  auto child = test::start_child_role(kRole, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(child) << child.error();
  auto output = child->wait_with_output();
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success()) << output->stdout_text << output->stderr_text;
  EXPECT_NE(output->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_text;
}

}  // namespace
}  // namespace tillhost::supervisor

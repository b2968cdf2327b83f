// A credential store that cannot be reached answers the access failure promptly and never hangs:
// a session bus address that points at nothing, a bus without a Secret Service, and a Secret
// Service that takes the name but never answers.

#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <string>

#include "cred_helpers.h"
#include "platform/credential_store.h"
#include "platform/secret_service_store.h"
#include "support/child_role.h"
#include "supervisor/device_settings.h"

namespace tillhost::supervisor {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccessPrefix = "Couldn't access platform secure storage: ";

bool is_access_failure(const common::Json& answer) {
  return answer.contains("err") && answer["err"].is_string() &&
         answer["err"].get<std::string>().starts_with(kAccessPrefix);
}

const std::vector<std::string> kEveryCommand = {
    R"({"cmd":"load_device_credential"})",
    R"({"cmd":"store_device_credential","args":{"deviceId":"POS-1","credential":"c"}})",
    R"({"cmd":"store_central_url","args":{"url":"https://central.example"}})",
    R"({"cmd":"clear_device_credential"})",
};

void expect_every_command_refused(const cred_test::InvokeRun& run) {
  ASSERT_TRUE(run.exited_cleanly) << run.stderr_text;
  ASSERT_EQ(run.answers.size(), 4u) << run.stderr_text;
  // Clearing too: an identity that could not be removed is still there, so the clear is refused.
  for (std::size_t i = 0; i < kEveryCommand.size(); ++i) {
    EXPECT_TRUE(is_access_failure(run.answers[i])) << kEveryCommand[i] << " answered " << run.answers[i].dump();
  }
}

TEST(UnreachableStore, ABusAddressThatPointsAtNothing) {
  const auto dir = cred_test::make_temp_dir();
  const auto started = std::chrono::steady_clock::now();
  const auto run = cred_test::run_invoke(kEveryCommand, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  const auto took = std::chrono::steady_clock::now() - started;
  expect_every_command_refused(run);
  EXPECT_EQ(run.answers[0]["err"], std::string(kAccessPrefix) + "Could not connect: No such file or directory");
  EXPECT_LT(took, 60s) << "sanity bound: the commands must not wait for a bus that is not there";
  std::filesystem::remove_all(dir);
}

TEST(UnreachableStore, ABusWithoutASecretService) {
  cred_test::PrivateBus bus;
  ASSERT_TRUE(bus.error().empty()) << bus.error();
  const auto run = cred_test::run_invoke(kEveryCommand, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  expect_every_command_refused(run);
  EXPECT_NE(run.answers[0]["err"].get<std::string>().find("org.freedesktop.secrets"), std::string::npos)
      << run.answers[0].dump();
}

// Owns the Secret Service's name on a bus and swallows every call made to it.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::string& address) {
    connection_ = cred_test::connect_to_bus(address, error_);
    if (!connection_) return;
    g_dbus_connection_add_filter(connection_, &SilentSecretService::swallow, nullptr, nullptr);
    error_ = cred_test::own_name(connection_, "org.freedesktop.secrets");
  }
  ~SilentSecretService() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  const std::string& error() const { return error_; }

 private:
  // Drops incoming method calls before they are dispatched, so no reply is ever sent.
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  std::string error_;
};

TEST(UnreachableStore, ASecretServiceThatNeverAnswersIsGivenUp) {
  cred_test::PrivateBus bus;
  ASSERT_TRUE(bus.error().empty()) << bus.error();
  SilentSecretService silent(bus.address());
  ASSERT_TRUE(silent.error().empty()) << silent.error();

  // One write: a single store operation, given up after the store's time-out.
  const auto started = std::chrono::steady_clock::now();
  const auto run = cred_test::run_invoke({R"({"cmd":"store_central_url","args":{"url":"https://central.example"}})"},
                                         {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run.exited_cleanly) << run.stderr_text;
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_EQ(run.answers[0], cred_test::err(std::string(kAccessPrefix) + "the Secret Service did not answer within 5000 ms"));
  EXPECT_GE(took, platform::SecretServiceStore::kDefaultTimeout) << "the answer came from the time-out";
  EXPECT_LT(took, 60s) << "sanity bound: the call was given up rather than left hanging";
}

// The start-up's readers in a child of this test binary whose session bus is that of a Secret
// Service that never answers: the password and the identity end in the store's time-out text (the
// read's own, not a new password's write), and the central URL falls back for that call.
TEST(UnreachableStore, StartUpReadersGiveUpOnASecretServiceThatNeverAnswers) {
  constexpr std::chrono::milliseconds kTimeout{300};
  const std::string timed_out = std::string(kAccessPrefix) + "the Secret Service did not answer within 300 ms";
  if (test::in_child_role("TILLHOST_CRED_SILENT_CHILD")) {
    platform::SecretServiceStore store(kTimeout);
    auto password = get_or_create_pg_password(store);
    ASSERT_FALSE(password) << *password;
    EXPECT_EQ(password.error(), timed_out);
    auto loaded = load_device_credential(store);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), timed_out);
    auto url = read_central_url(store);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "https://ci.example");
    return;
  }
  cred_test::PrivateBus bus;
  ASSERT_TRUE(bus.error().empty()) << bus.error();
  SilentSecretService silent(bus.address());
  ASSERT_TRUE(silent.error().empty()) << silent.error();
  auto child = test::start_child_role("TILLHOST_CRED_SILENT_CHILD", {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                                     {"CENTRAL_SYNC_BASE_URL", "https://ci.example"}});
  ASSERT_TRUE(child) << child.error();
  auto output = child->wait_with_output();
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success()) << output->stdout_text << output->stderr_text;
  EXPECT_NE(output->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_text;
}

// The operations that no command reaches, run in a child of this test binary whose session bus
// address points at nothing (this process's own bus connection cannot be taken back).
TEST(UnreachableStore, StartUpReadersWithoutABus) {
  if (const char* child = std::getenv("TILLHOST_CRED_NO_BUS_CHILD"); child && std::string(child) == "1") {
    auto url = read_central_url();
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "https://ci.example") << "a store that cannot be read falls back to CENTRAL_SYNC_BASE_URL";

    auto password = get_or_create_pg_password();
    ASSERT_FALSE(password);
    EXPECT_TRUE(password.error().starts_with(kAccessPrefix)) << password.error();

    auto loaded = load_device_credential();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(kAccessPrefix)) << loaded.error();

    auto& store = platform::default_credential_store();
    auto entry = store.open(kCurrentService, kDeviceIdEntry);
    ASSERT_TRUE(entry);
    for (auto result : {store.read(*entry).error(), store.write(*entry, "x").error(), store.remove(*entry).error()}) {
      EXPECT_EQ(result.kind, platform::CredentialFailure::no_access) << result.message;
    }
    return;
  }
  const auto dir = cred_test::make_temp_dir();
  auto output = platform::Command(std::filesystem::read_symlink("/proc/self/exe"))
                    .arg("--gtest_filter=UnreachableStore.StartUpReadersWithoutABus")
                    .env("TILLHOST_CRED_NO_BUS_CHILD", "1")
                    .env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string())
                    .env("CENTRAL_SYNC_BASE_URL", "https://ci.example")
                    .output();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success()) << output->stdout_text << output->stderr_text;
  EXPECT_NE(output->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_text;
}

}  // namespace
}  // namespace tillhost::supervisor

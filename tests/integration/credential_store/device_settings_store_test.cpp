// The device settings and their page commands against the real Secret Service, in process and
// through tillhost-invoke. These tests change the terminal's own entries, so they run only in the
// test command's throw-away keyring.

#include <gtest/gtest.h>

#include <string>

#include "cred_helpers.h"
#include "platform/credential_store.h"
#include "platform/secret_service_store.h"
#include "supervisor/commands.h"
#include "supervisor/device_settings.h"

namespace tillhost::supervisor {
namespace {

// The store's refusal text, compared exactly; values of 1281 characters, and a URL of 1308, both
// draw it below.
constexpr const char* kLimitText = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

// Runs only under the test command's throw-away keyring, wiping both services' entries before and
// after each test.
class RealDeviceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    CRED_REQUIRE_TEST_KEYRING();
    wipe();
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp skipped, so the keyring check is repeated here to keep
    // a skipped test off a real desktop's entries.
    if (cred_test::private_test_keyring()) wipe();
  }

  // Every entry of both services, so that each test starts from an empty store.
  static void wipe() {
    // An entry that cannot be opened is skipped, and a failed or empty remove is ignored, so
    // wiping an already empty store succeeds.
    auto& store = platform::default_credential_store();
    for (auto service : {kCurrentService, kLegacyService}) {
      for (auto name : {kCentralUrlEntry, kDeviceIdEntry, kDeviceCredentialEntry, kPgPasswordEntry}) {
        if (auto entry = store.open(service, name)) (void)store.remove(*entry);
      }
    }
  }

  // Its ASSERT_ macros end only this helper.
  static void put(std::string_view service, std::string_view name, std::string_view value) {
    auto& store = platform::default_credential_store();
    auto entry = store.open(service, name);
    ASSERT_TRUE(entry);
    auto written = store.write(*entry, value);
    ASSERT_TRUE(written) << written.error().message;
  }

  // Answers nothing both for an entry that cannot be opened and for one that cannot be read or is
  // absent, so tests see the two alike.
  static std::optional<std::string> get(std::string_view service, std::string_view name) {
    auto& store = platform::default_credential_store();
    auto entry = store.open(service, name);
    if (!entry) return std::nullopt;
    auto value = store.read(*entry);
    if (!value) return std::nullopt;
    return *value;
  }
};

TEST_F(RealDeviceSettings, CommandsStoreLoadAndClearTheIdentity) {
  EXPECT_EQ(commands::load_device_credential(), common::OrderedJson(nullptr));
  // "\xC3\xA9" is é in UTF-8: the credential is not plain ASCII, and must come back byte for byte.
  EXPECT_EQ(commands::store_device_credential("POS-7", "s3cr\xC3\xA9t"), common::OrderedJson(nullptr));
  EXPECT_EQ(commands::load_device_credential(), common::OrderedJson::array({"POS-7", "s3cr\xC3\xA9t"}));
  EXPECT_EQ(get(kCurrentService, kDeviceIdEntry), "POS-7");
  EXPECT_EQ(commands::clear_device_credential(), common::OrderedJson(nullptr));
  EXPECT_EQ(commands::load_device_credential(), common::OrderedJson(nullptr));
  EXPECT_EQ(commands::clear_device_credential(), common::OrderedJson(nullptr)) << "clearing nothing still succeeds";
}

// Two empty strings are a stored pair: the load answers them, not null.
TEST_F(RealDeviceSettings, EmptyValuesArePresentNotMissing) {
  EXPECT_EQ(commands::store_device_credential("", ""), common::OrderedJson(nullptr));
  EXPECT_EQ(commands::load_device_credential(), common::OrderedJson::array({"", ""}));
}

// The load copies the legacy pair into the current service. A store replaces it, a clear removes
// only the current entries, and the next load copies the legacy pair again.
TEST_F(RealDeviceSettings, TheIdentityIsCopiedFromTheLegacyServiceAgainAfterAClear) {
  put(kLegacyService, kDeviceIdEntry, "legacy-id");
  put(kLegacyService, kDeviceCredentialEntry, "legacy-secret");
  EXPECT_EQ(commands::load_device_credential(), common::OrderedJson::array({"legacy-id", "legacy-secret"}));
  EXPECT_EQ(get(kCurrentService, kDeviceIdEntry), "legacy-id");

  EXPECT_EQ(commands::store_device_credential("new-id", "new-secret"), common::OrderedJson(nullptr));
  EXPECT_EQ(commands::load_device_credential(), common::OrderedJson::array({"new-id", "new-secret"}));

  EXPECT_EQ(commands::clear_device_credential(), common::OrderedJson(nullptr));
  EXPECT_EQ(get(kLegacyService, kDeviceIdEntry), "legacy-id") << "the legacy entries stay";
  EXPECT_EQ(commands::load_device_credential(), common::OrderedJson::array({"legacy-id", "legacy-secret"}));
}

TEST_F(RealDeviceSettings, TheCentralUrlIsCleanedStoredAndReadBack) {
  // Surrounding spaces and trailing slashes go, while the letters keep their case.
  EXPECT_EQ(commands::store_central_url("  HTTPS://Central.Example/api/// "), common::OrderedJson(nullptr));
  EXPECT_EQ(get(kCurrentService, kCentralUrlEntry), "HTTPS://Central.Example/api");
  EXPECT_EQ(read_central_url().value_or("?"), "HTTPS://Central.Example/api");

  // A scheme with nothing after it is refused with this text.
  EXPECT_EQ(commands::store_central_url("http://"), common::Answer(common::fail("Central URL must start with https:// or http://.")));
  EXPECT_EQ(commands::store_central_url("https://" + std::string(1300, 'a')), common::Answer(common::fail(kLimitText)));
  EXPECT_EQ(get(kCurrentService, kCentralUrlEntry), "HTTPS://Central.Example/api") << "a refused URL changes nothing";
}

// Reading the URL copies the legacy entry into the current service and leaves the legacy one.
TEST_F(RealDeviceSettings, TheCentralUrlIsCopiedFromTheLegacyService) {
  put(kLegacyService, kCentralUrlEntry, "https://legacy.example");
  EXPECT_EQ(read_central_url().value_or("?"), "https://legacy.example");
  EXPECT_EQ(get(kCurrentService, kCentralUrlEntry), "https://legacy.example");
  EXPECT_EQ(get(kLegacyService, kCentralUrlEntry), "https://legacy.example");
}

// A refused save writes neither value. The real Secret Service would keep a NUL and give it back,
// and the web server would then get the identifier cut short at it.
TEST_F(RealDeviceSettings, ARefusedSaveLeavesTheStoredPair) {
  EXPECT_EQ(commands::store_device_credential("old-id", "old-secret"), common::OrderedJson(nullptr));
  EXPECT_EQ(commands::store_device_credential("new-id", std::string(1281, 'c')), common::Answer(common::fail(kLimitText)));
  // Seven bytes with a NUL inside: refused with the device identifier's own text before anything
  // is written.
  EXPECT_EQ(commands::store_device_credential(std::string("dev\0ice", 7), "new-secret"),
            common::Answer(common::fail(std::string(kDeviceIdNul))));
  EXPECT_EQ(commands::store_device_credential("new-id", std::string("sec\0ret", 7)),
            common::Answer(common::fail(std::string(kDeviceCredentialNul))));
  EXPECT_EQ(commands::load_device_credential(), common::OrderedJson::array({"old-id", "old-secret"}));
}

TEST_F(RealDeviceSettings, ThePasswordIsMadeOnceAndKept) {
  // An empty stored password is replaced: the new one has 32 characters, all from
  // kPasswordAlphabet, is stored, and the second call answers it again.
  put(kCurrentService, kPgPasswordEntry, "");
  auto first = get_or_create_pg_password();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of(kPasswordAlphabet), std::string::npos);
  EXPECT_EQ(get(kCurrentService, kPgPasswordEntry), *first);
  EXPECT_EQ(get_or_create_pg_password().value_or("?"), *first);
}

// With no current entry, the legacy password is the one answered.
TEST_F(RealDeviceSettings, ThePasswordIsCopiedFromTheLegacyService) {
  put(kLegacyService, kPgPasswordEntry, "legacy-password");
  EXPECT_EQ(get_or_create_pg_password().value_or("?"), "legacy-password");
}

// The same commands as a page calls them, through tillhost-invoke and its permission check.
TEST_F(RealDeviceSettings, ThroughTillhostInvoke) {
  // Seven calls in one tillhost-invoke process, answered in order. The third carries an origin;
  // the fourth lacks `credential` and is refused without ending the run; the fifth's trailing
  // slashes are trimmed.
  const auto run = cred_test::run_invoke({
      R"({"cmd":"load_device_credential"})",
      R"({"cmd":"store_device_credential","args":{"deviceId":"POS-9","credential":"k3y"}})",
      R"({"cmd":"load_device_credential","origin":"http://127.0.0.1:18080"})",
      R"({"cmd":"store_device_credential","args":{"deviceId":"POS-10"}})",
      R"({"cmd":"store_central_url","args":{"url":"https://central.example//"}})",
      R"({"cmd":"clear_device_credential"})",
      R"({"cmd":"load_device_credential"})",
  });
  ASSERT_TRUE(run.exited_cleanly) << run.stderr_text;
  // Fewer answers than calls means an answer line did not parse or the tool stopped early.
  ASSERT_EQ(run.answers.size(), 7u) << run.stderr_text;
  EXPECT_EQ(run.answers[0], cred_test::ok(nullptr));
  EXPECT_EQ(run.answers[1], cred_test::ok(nullptr));
  EXPECT_EQ(run.answers[2], cred_test::ok(common::Json::array({"POS-9", "k3y"})));
  EXPECT_EQ(run.answers[3], cred_test::err("invalid args `credential` for command `store_device_credential`: "
                                           "command store_device_credential missing required key credential"));
  EXPECT_EQ(run.answers[4], cred_test::ok(nullptr));
  EXPECT_EQ(run.answers[5], cred_test::ok(nullptr));
  // The wipe left no legacy pair, so a load after the clear has nothing to copy and answers null.
  EXPECT_EQ(run.answers[6], cred_test::ok(nullptr));
  EXPECT_EQ(get(kCurrentService, kDeviceIdEntry), std::nullopt) << "the identity was cleared";
  EXPECT_EQ(get(kCurrentService, kCentralUrlEntry), "https://central.example") << "a value written by a command is what the next reader gets";
}

}  // namespace
}  // namespace tillhost::supervisor

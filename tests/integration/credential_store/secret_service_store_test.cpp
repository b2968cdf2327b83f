// The Secret Service store against the real Secret Service of the session (gnome-keyring in the
// test command's private bus). Every test works under a service name of its own.

#include <gtest/gtest.h>

#include <string>

#include "cred_helpers.h"
#include "platform/credential_store.h"
#include "platform/secret_service_store.h"

namespace tillhost::platform {
namespace {

// Tests SecretServiceStore against the session's real Secret Service, each under a fresh service
// name. Every test gets its handles through entry(), which records the name so that TearDown
// removes whatever the test left behind. The tests then drive write, read and remove on store_.
// They inspect the stored items directly through the cred_test helpers.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service name is drawn only once a session bus is known to be there, and it keeps each
    // test's items apart from every other test's.
    CRED_REQUIRE_SESSION_BUS();
    service_ = cred_test::unique_service();
  }
  void TearDown() override {
    // Results are dropped because an entry that was never written has nothing to remove and
    // reports no_entry.
    for (const auto& name : opened_) {
      if (auto entry = store_.open(service_, name)) (void)store_.remove(*entry);
    }
  }

  CredentialEntry entry(const std::string& name) {
    // The name is recorded before opening, so cleanup still covers it. EXPECT_TRUE is used because
    // an ASSERT cannot stand in a function that returns a value.
    opened_.push_back(name);
    auto handle = store_.open(service_, name);
    EXPECT_TRUE(handle);
    return *handle;
  }

  SecretServiceStore store_;
  std::string service_;
  std::vector<std::string> opened_;
};

TEST_F(SecretServiceStoreTest, AMissingEntryIsTheNoEntryFailure) {
  const auto e = entry("absent");
  auto read = store_.read(e);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialFailure::no_entry);
  EXPECT_EQ(read.error().message, "No matching entry found in secure storage");
  auto removed = store_.remove(e);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, CredentialFailure::no_entry);
}

TEST_F(SecretServiceStoreTest, ValuesComeBackExactlyAsWritten) {
  const std::vector<std::pair<const char*, std::string>> values = {
      {"empty", ""},
      {"plain", "https://central.example"},
      {"unicode", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"blanks_and_controls", std::string(" a\tb\r\n\0c ", 10)},
      {"at_limit", std::string(1280, 'z')},
  };
  const auto e = entry("values");
  // All values go through one entry in turn, so each write replaces the one before it.
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    auto written = store_.write(e, value);
    ASSERT_TRUE(written) << written.error().message;
    auto read = store_.read(e);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, value);
  }
  // After five writes to the same entry, exactly one item may exist.
  EXPECT_EQ(cred_test::items_with_target(e.target).size(), 1u) << "rewriting keeps one item per entry";
}

TEST_F(SecretServiceStoreTest, TheItemCarriesTargetUserAndLabel) {
  const auto e = entry("device_id");
  ASSERT_TRUE(store_.write(e, "POS-1"));
  // The target is the entry name, a dot, then the service name. The label repeats the target, and
  // user holds the bare entry name.
  const auto items = cred_test::items_with_target("device_id." + service_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "device_id." + service_);
  EXPECT_EQ(items[0].attributes.at("target"), "device_id." + service_);
  EXPECT_EQ(items[0].attributes.at("user"), "device_id");
  EXPECT_EQ(items[0].secret, "POS-1");
}

TEST_F(SecretServiceStoreTest, AValueOverTheLimitIsRefusedAndTheFormerValueStays) {
  const auto e = entry("limited");
  ASSERT_TRUE(store_.write(e, "former"));
  // 1281 characters is one past the 1280 that the at_limit case stores successfully.
  auto written = store_.write(e, std::string(1281, 'z'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // value_or("?") turns a failed read into a visible mismatch instead of an exception.
  EXPECT_EQ(store_.read(e).value_or("?"), "former");
}

TEST_F(SecretServiceStoreTest, RemoveDeletesTheEntry) {
  const auto e = entry("removed");
  ASSERT_TRUE(store_.write(e, "x"));
  ASSERT_TRUE(store_.remove(e));
  EXPECT_TRUE(cred_test::items_with_target(e.target).empty());
  auto read = store_.read(e);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_no_entry());
}

TEST_F(SecretServiceStoreTest, AnItemOfAnotherProgramIsFoundByItsTargetAlone) {
  const auto e = entry("foreign");
  // The item is stored outside the store under the same target. Reading it proves the lookup needs
  // only the target, and the count of one after the write shows it was replaced rather than joined
  // by a second item.
  cred_test::store_foreign_item(e.target, "from-elsewhere");
  EXPECT_EQ(store_.read(e).value_or("?"), "from-elsewhere");
  ASSERT_TRUE(store_.write(e, "replaced"));
  EXPECT_EQ(cred_test::items_with_target(e.target).size(), 1u);
  EXPECT_EQ(store_.read(e).value_or("?"), "replaced");
}

TEST_F(SecretServiceStoreTest, ASecretThatIsNotTextIsTheEncodingFailure) {
  const auto e = entry("binary");
  // The length of 3 keeps the NUL byte inside the secret.
  cred_test::store_foreign_item(e.target, std::string("\xFF\x00\xFE", 3));
  auto read = store_.read(e);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialFailure::bad_encoding);
  EXPECT_EQ(read.error().message, "Data is not UTF-8 encoded");
}

}  // namespace
}  // namespace tillhost::platform

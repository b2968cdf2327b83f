// The store contract shared by every credential store: target names, the limit on values and the
// kinds of failure, shown on the in-memory store.

#include <gtest/gtest.h>

#include <string>

#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"

namespace tillhost::platform {
namespace {

// The accepted cases stop at 1280 UTF-16 code units, half of the 2560 this text names: 1280 ASCII
// characters pass and 1281 are refused.
constexpr const char* kLimitText = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

// Builds a string of unit repeated the given number of times, for the long inputs below.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// The target joins entry and service with a dot, entry first.
TEST(CredentialStore, OpenFormsTheTargetNameFromEntryAndService) {
  MemoryCredentialStore store;
  auto entry = store.open("com.brennock.pos", "device_id");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->target, "device_id.com.brennock.pos");
  EXPECT_EQ(entry->entry, "device_id");
  EXPECT_EQ(entry->service, "com.brennock.pos");
  EXPECT_TRUE(store.calls().empty()) << "opening an entry must not touch the store";
}

TEST(CredentialStore, OpenRefusesNamesOverTheLimits) {
  MemoryCredentialStore store;
  // With entry "e" the target is "e", a dot and 32767 service characters, 32769 in all, which is
  // over the 32767 limit.
  auto long_target = store.open(repeat("s", 32767), "e");
  ASSERT_FALSE(long_target);
  EXPECT_EQ(long_target.error().kind, CredentialFailure::too_long);
  EXPECT_EQ(long_target.error().message, "Attribute 'target' is longer than platform limit of 32767 chars");

  // The entry is held against the username limit: 513 characters is one over 512.
  auto long_user = store.open("svc", repeat("u", 513));
  ASSERT_FALSE(long_user);
  EXPECT_EQ(long_user.error().message, "Attribute 'username' is longer than platform limit of 512 chars");
}

struct LimitCase {
  const char* name;
  std::string value;
  // Whether write is expected to take the value or refuse it as too long.
  bool accepted;
};

// Each value reaches write: 1280 ASCII characters, 1280 of the two-byte sequences or 640 of the
// astral ones all come to 1280 UTF-16 units and pass, while 1281 units fail, whether as 1281
// characters or as 640 astral ones plus one ASCII character.
class ValueLimit : public ::testing::TestWithParam<LimitCase> {};

// The limit counts UTF-16 code units: a character outside the Basic Multilingual Plane takes two.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueLimit,
    ::testing::Values(LimitCase{"empty", "", true}, LimitCase{"ascii_at_limit", repeat("a", 1280), true},
                      LimitCase{"ascii_over_limit", repeat("a", 1281), false},
                      LimitCase{"two_byte_at_limit", repeat("\xC3\xA9", 1280), true},
                      LimitCase{"three_byte_over_limit", repeat("\xE2\x82\xAC", 1281), false},
                      LimitCase{"astral_at_limit", repeat("\xF0\x9F\x98\x80", 640), true},
                      LimitCase{"astral_over_limit", repeat("\xF0\x9F\x98\x80", 640) + "a", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(ValueLimit, IsCheckedBeforeTheStoreIsTouched) {
  MemoryCredentialStore store;
  auto entry = store.open("svc", "e");
  ASSERT_TRUE(entry);
  // The former value is placed raw first so that a refused write can be seen to leave it; put_raw
  // does not show in calls(), since the list must still be empty after a refusal.
  store.put_raw("svc", "e", "former");
  auto written = store.write(*entry, GetParam().value);
  if (GetParam().accepted) {
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(store.stored("svc", "e"), GetParam().value);
  } else {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CredentialFailure::too_long);
    EXPECT_EQ(written.error().message, kLimitText);
    EXPECT_EQ(store.stored("svc", "e"), "former");
    EXPECT_TRUE(store.calls().empty());
  }
}

TEST(CredentialStore, WriteRefusesBytesThatAreNotText) {
  MemoryCredentialStore store;
  auto entry = store.open("svc", "e");
  ASSERT_TRUE(entry);
  // Two bytes given with an explicit length; write refuses them as not UTF-8 and nothing is
  // stored.
  auto written = store.write(*entry, std::string("\xFF\xFE", 2));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Data is not UTF-8 encoded");
  EXPECT_FALSE(store.stored("svc", "e"));
}

TEST(MemoryCredentialStore, TellsAMissingEntryApartAndDecodesWhatItHolds) {
  MemoryCredentialStore store;
  auto entry = store.open("svc", "e");
  ASSERT_TRUE(entry);

  auto missing = store.read(*entry);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_entry());
  EXPECT_EQ(missing.error().message, "No matching entry found in secure storage");
  auto remove_missing = store.remove(*entry);
  ASSERT_FALSE(remove_missing);
  EXPECT_TRUE(remove_missing.error().is_no_entry());

  // An empty value is written and then read back as present, so empty and missing stay different
  // answers.
  ASSERT_TRUE(store.write(*entry, ""));
  auto empty = store.read(*entry);
  ASSERT_TRUE(empty) << "an empty value is present, not missing";
  EXPECT_EQ(*empty, "");

  // A one-byte value that is not UTF-8 is placed raw, past write's own check, so that the refusal
  // seen comes from read's decoding.
  store.put_raw("svc", "e", std::string("\xC3", 1));
  auto undecodable = store.read(*entry);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind, CredentialFailure::bad_encoding);
  EXPECT_EQ(undecodable.error().message, "Data is not UTF-8 encoded");

  // remove still works on an entry whose value could not be decoded.
  ASSERT_TRUE(store.remove(*entry));
  EXPECT_FALSE(store.stored("svc", "e"));
}

TEST(MemoryCredentialStore, FailsTheChosenOperationOnly) {
  MemoryCredentialStore store;
  auto a = store.open("svc", "a");
  auto b = store.open("svc", "b");
  ASSERT_TRUE(a && b);
  // The failure is set for one operation on one service and entry; writes to b and every read are
  // left alone.
  store.fail(MemoryCredentialStore::Operation::write, platform_error("disk full"), "svc", "a");

  auto failed = store.write(*a, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CredentialFailure::platform);
  EXPECT_EQ(failed.error().message, "Platform secure storage failure: disk full");
  // The failed write stored nothing under a.
  EXPECT_FALSE(store.stored("svc", "a"));
  EXPECT_TRUE(store.write(*b, "y"));
  EXPECT_TRUE(store.read(*b));

  // Given without service or entry, the failure covers every read, so b, read without trouble just
  // before, now fails with the no-access prefix and the given text.
  store.fail(MemoryCredentialStore::Operation::read, no_access_error("bus gone"));
  auto unreachable = store.read(*b);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message, "Couldn't access platform secure storage: bus gone");
}

}  // namespace
}  // namespace tillhost::platform

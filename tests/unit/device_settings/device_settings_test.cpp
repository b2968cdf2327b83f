// The device-settings rules on the in-memory credential store: the copy from the legacy service,
// the central URL's fallbacks and checks, the device identity and the database password.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "platform/memory_credential_store.h"
#include "supervisor/device_settings.h"

namespace tillhost::supervisor {
namespace {

using platform::CredentialError;
using platform::CredentialFailure;
using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Operation;

// Short names for the two services the tests put values under; throughout, the legacy one is
// expected never to be written or removed.
constexpr std::string_view kCurrent = kCurrentService;
constexpr std::string_view kLegacy = kLegacyService;
// The store's own value-limit text, which the settings functions are expected to answer unchanged.
constexpr const char* kLimitText = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

// 1281 ASCII characters, one over the 1280 UTF-16 units a stored value may hold.
std::string too_long_value() { return std::string(1281, 'x'); }

using ::tillhost::test::ScopedEnv;

// ---------------------------------------------------------------- the legacy copy

// Each reader copies its entries; the answer it gives shows what it found.
struct Reader {
  const char* name;
  // The entries this reader's copy covers; only the identity reader has two, in the order
  // identity_of joins them.
  std::vector<std::string_view> entries;
  std::function<std::string(MemoryCredentialStore&)> run;  // what the reader answered, as text
};

// Each of these helpers folds success and failure into one string, a failure being "error: " and
// its text, so that one EXPECT_EQ covers both outcomes.
std::string central_url_of(MemoryCredentialStore& s) {
  auto url = read_central_url(s);
  return url ? *url : "error: " + url.error();
}
// Three answers: the failure, "none" when no pair is loaded, or identifier and credential joined
// by "|"; an empty pair shows as "|".
std::string identity_of(MemoryCredentialStore& s) {
  auto loaded = load_device_credential(s);
  if (!loaded) return "error: " + loaded.error();
  if (!*loaded) return "none";
  return (*loaded)->device_id + "|" + (*loaded)->credential;
}
std::string password_of(MemoryCredentialStore& s) {
  auto password = get_or_create_pg_password(s);
  return password ? *password : "error: " + password.error();
}

// Built afresh for each loop, so each test walks all three readers.
std::vector<Reader> readers() {
  return {
      {"read_central_url", {kCentralUrlEntry}, central_url_of},
      {"load_device_credential", {kDeviceIdEntry, kDeviceCredentialEntry}, identity_of},
      {"get_or_create_pg_password", {kPgPasswordEntry}, password_of},
  };
}

// Gives each entry its own legacy value, so a value copied into the wrong entry would show.
std::string legacy_value_for(std::string_view entry) { return "legacy-" + std::string(entry); }

// For the identity reader the answer is both legacy values joined by "|", as identity_of joins
// them; for the others it is the one legacy value.
std::string expected_from_legacy(const Reader& r) {
  if (r.entries.size() == 2) return legacy_value_for(r.entries[0]) + "|" + legacy_value_for(r.entries[1]);
  return legacy_value_for(r.entries[0]);
}

// The two ways a current entry can hold no value; the copy is expected to treat them alike.
enum class Current { missing, empty };

class LegacyCopy : public ::testing::TestWithParam<Current> {};

INSTANTIATE_TEST_SUITE_P(CurrentEntry, LegacyCopy, ::testing::Values(Current::missing, Current::empty),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case Current::missing: return std::string("missing");
                             case Current::empty: return std::string("empty");
                           }
                           // Reached only for a value outside the two enumerators; without it the
                           // lambda could end without returning a name.
                           return std::string();
                         });

TEST_P(LegacyCopy, EveryReaderFillsItsEntryFromTheLegacyServiceAndLeavesTheLegacyEntry) {
  for (const auto& reader : readers()) {
    SCOPED_TRACE(reader.name);
    // With the variable unset, a central URL answer equal to the legacy value can only have come
    // from the copy.
    ScopedEnv env("CENTRAL_SYNC_BASE_URL", std::nullopt);
    MemoryCredentialStore store;
    for (auto entry : reader.entries) {
      store.put_raw(kLegacy, entry, legacy_value_for(entry));
      // For the empty parameter, an empty current value sits beside the legacy one.
      if (GetParam() == Current::empty) store.put_raw(kCurrent, entry, "");
    }
    // The reader answers the legacy value in the same call, so its copy runs before its own read.
    EXPECT_EQ(reader.run(store), expected_from_legacy(reader));
    for (auto entry : reader.entries) {
      EXPECT_EQ(store.stored(kCurrent, entry), legacy_value_for(entry));
      EXPECT_EQ(store.stored(kLegacy, entry), legacy_value_for(entry));
      EXPECT_EQ(store.changes_of(kLegacy, entry), 0u) << "the legacy entry is never written or deleted";
    }
  }
}

TEST(LegacyCopyRules, NothingIsCopiedOnceTheCurrentEntryHasAValue) {
  for (const auto& reader : readers()) {
    SCOPED_TRACE(reader.name);
    MemoryCredentialStore store;
    for (auto entry : reader.entries) {
      store.put_raw(kLegacy, entry, legacy_value_for(entry));
      store.put_raw(kCurrent, entry, "current-" + std::string(entry));
    }
    // Run twice, so that a copy skipped on the first call is not made on the second either.
    reader.run(store);
    reader.run(store);
    for (auto entry : reader.entries) {
      EXPECT_EQ(store.stored(kCurrent, entry), "current-" + std::string(entry));
      EXPECT_EQ(store.changes_of(kCurrent, entry), 0u);
    }
    // Targets are entry, a dot and service, so a dot followed by the legacy service in any
    // recorded call means the legacy service was touched.
    for (const auto& call : store.calls()) {
      EXPECT_EQ(call.target.find(std::string(".") + std::string(kLegacy)), std::string::npos)
          << "the legacy service is not even read once the current entry has a value";
    }
  }
}

// A current entry that cannot be read may hold a value: the copy leaves it alone, whatever the
// kind of failure, and only the reader's own read decides what it answers.
struct UnreadableCurrent {
  const char* name;
  // Makes reads of the current entry fail for the entry given, once or for good.
  std::function<void(MemoryCredentialStore&, std::string_view entry)> arrange;
};

// fail_once fails only the next matching read, fail every one; the no-access cases stand for a
// keyring that is not yet up.
const std::vector<UnreadableCurrent> kUnreadableCurrent = {
    {"store_fails_once",
     [](MemoryCredentialStore& s, std::string_view e) {
       s.fail_once(Op::read, platform::platform_error("flaky"), kCurrent, e);
     }},
    {"store_cannot_be_reached_once",
     [](MemoryCredentialStore& s, std::string_view e) {
       s.fail_once(Op::read, platform::no_access_error("the keyring is still starting"), kCurrent, e);
     }},
    {"store_keeps_failing",
     [](MemoryCredentialStore& s, std::string_view e) {
       s.fail(Op::read, platform::no_access_error("the keyring is still starting"), kCurrent, e);
     }},
};

TEST(LegacyCopyRules, ACurrentEntryThatCannotBeReadIsNeverWrittenOver) {
  for (const auto& failure : kUnreadableCurrent) {
    for (const auto& reader : readers()) {
      SCOPED_TRACE(std::string(failure.name) + " / " + reader.name);
      MemoryCredentialStore store;
      for (auto entry : reader.entries) {
        store.put_raw(kLegacy, entry, legacy_value_for(entry));
        store.put_raw(kCurrent, entry, "current-" + std::string(entry));
        failure.arrange(store, entry);
      }
      // The copy is called directly and answers success for each kind of failure: an unreadable
      // current entry is taken as one that may hold a value, not as a failed copy.
      for (auto entry : reader.entries) EXPECT_TRUE(migrate_legacy_credential(store, entry));
      for (auto entry : reader.entries) {
        EXPECT_EQ(store.stored(kCurrent, entry), "current-" + std::string(entry));
        EXPECT_EQ(store.changes_of(kCurrent, entry), 0u) << "nothing was copied over the entry";
      }
      for (const auto& call : store.calls()) {
        EXPECT_EQ(call.target.find(std::string(".") + std::string(kLegacy)), std::string::npos)
            << "the legacy entry is not even read";
      }
    }
  }
}

TEST(LegacyCopyRules, EveryReaderLeavesACurrentEntryThatItsCopyCouldNotRead) {
  // The copy's read fails once; the reader's own read that follows gets the kept value.
  for (const auto& reader : readers()) {
    SCOPED_TRACE(reader.name);
    ScopedEnv env("CENTRAL_SYNC_BASE_URL", std::nullopt);
    MemoryCredentialStore store;
    std::string expected;
    for (auto entry : reader.entries) {
      // The central URL entry gets a URL-shaped value rather than the generic one used for the
      // other entries.
      const std::string kept = entry == kCentralUrlEntry ? "https://current.example" : "current-" + std::string(entry);
      store.put_raw(kLegacy, entry, legacy_value_for(entry));
      store.put_raw(kCurrent, entry, kept);
      store.fail_once(Op::read, platform::platform_error("flaky"), kCurrent, entry);
      // Joins the kept values the way expected_from_legacy joins the legacy ones.
      expected += (expected.empty() ? "" : "|") + kept;
    }
    // The copy used up the one failure, so the reader's own read succeeds and answers what was
    // kept.
    EXPECT_EQ(reader.run(store), expected);
    for (auto entry : reader.entries) EXPECT_EQ(store.changes_of(kCurrent, entry), 0u);
  }
}

struct LegacyState {
  const char* name;
  std::function<void(MemoryCredentialStore&, std::string_view entry)> arrange;
};

TEST(LegacyCopyRules, ALegacyEntryThatIsMissingOrEmptyCopiesNothingAndAnyOtherFailureIsAnswered) {
  // Each state is paired with what the copy answers, the empty text standing for success: a
  // missing or empty legacy value is success with nothing written, while an unreadable,
  // undecodable or uncopyable one answers the store's text.
  const std::vector<std::pair<LegacyState, std::string>> states = {
      {{"missing", [](MemoryCredentialStore&, std::string_view) {}}, ""},
      {{"empty", [](MemoryCredentialStore& s, std::string_view e) { s.put_raw(kLegacy, e, ""); }}, ""},
      {{"read_fails",
        [](MemoryCredentialStore& s, std::string_view e) {
          s.put_raw(kLegacy, e, "legacy");
          s.fail(Op::read, platform::no_access_error("locked"), kLegacy, e);
        }},
       "Couldn't access platform secure storage: locked"},
      {{"undecodable", [](MemoryCredentialStore& s, std::string_view e) { s.put_raw(kLegacy, e, "\xFF"); }},
       "Data is not UTF-8 encoded"},
      {{"copy_not_written",
        [](MemoryCredentialStore& s, std::string_view e) {
          s.put_raw(kLegacy, e, "legacy");
          s.fail(Op::write, platform::platform_error("refused"), kCurrent, e);
        }},
       "Platform secure storage failure: refused"},
  };
  for (const auto& [state, expected] : states) {
    // Run for the password and for the identifier, the latter going through the pair rule.
    for (const auto entry : {kPgPasswordEntry, kDeviceIdEntry}) {
      SCOPED_TRACE(std::string(state.name) + " / " + std::string(entry));
      MemoryCredentialStore store;
      state.arrange(store, entry);
      // The identifier's other half is there to copy; nothing of the pair comes without it.
      if (entry == kDeviceIdEntry) store.put_raw(kLegacy, kDeviceCredentialEntry, "legacy-secret");
      auto copied = migrate_legacy_credential(store, entry);
      // Success is mapped to the empty text so one comparison covers both outcomes.
      EXPECT_EQ(copied ? std::string() : copied.error(), expected);
      EXPECT_FALSE(store.stored(kCurrent, entry));
      // Checked for the credential as well, so that no half of the identity was written in any
      // state.
      EXPECT_FALSE(store.stored(kCurrent, kDeviceCredentialEntry));
      EXPECT_EQ(store.changes_of(kLegacy, entry), 0u);
    }
  }
}

// The identity is one pair: the legacy entries are copied both or neither, only while neither
// current entry has a value, so that a current entry is never paired with a legacy one (after a
// clear that removed only one of them, say); a copy cut short after its first write is completed.
// Whichever reader or entry asks for the copy.
TEST(LegacyCopyRules, TheIdentityIsCopiedAsAPairOrNotAtAll) {
  struct Side {
    // Nothing means the entry is left out altogether, which differs from an empty value.
    std::optional<std::string> id;  // nothing: no entry
    std::optional<std::string> credential;
  };
  // A trace: for "only the current credential", one current entry has a value, so nothing is
  // copied, and load_device_credential, finding only one half, answers none.
  const struct {
    const char* name;
    Side current;
    Side legacy;
    std::string expected;  // what load_device_credential answers
    // Whether the current entries end up holding the legacy pair; when false they must stay
    // exactly as arranged, with no write or remove at all.
    bool copied;
  } cases[] = {
      {"neither current entry", {}, {"L-1", "legacy-secret"}, "L-1|legacy-secret", true},
      {"both current entries empty", {"", ""}, {"L-1", "legacy-secret"}, "L-1|legacy-secret", true},
      {"one current entry empty, the other absent", {"", std::nullopt}, {"L-1", "legacy-secret"}, "L-1|legacy-secret",
       true},
      {"only the current credential", {std::nullopt, "new-secret"}, {"L-1", "legacy-secret"}, "none", false},
      {"only the current identifier", {"N-1", std::nullopt}, {"L-1", "legacy-secret"}, "none", false},
      {"an empty current identifier beside a credential", {"", "new-secret"}, {"L-1", "legacy-secret"}, "|new-secret",
       false},
      {"a current identifier beside an empty credential", {"N-1", ""}, {"L-1", "legacy-secret"}, "N-1|", false},
      {"a whole current pair", {"N-1", "new-secret"}, {"L-1", "legacy-secret"}, "N-1|new-secret", false},
      {"only a legacy identifier", {}, {"L-1", std::nullopt}, "none", false},
      {"only a legacy credential", {}, {std::nullopt, "legacy-secret"}, "none", false},
      {"a legacy identifier beside an empty credential", {}, {"L-1", ""}, "none", false},
      // A copy cut short between its two writes: one current entry holds the legacy value of
      // that same entry, the other none. The copy is completed.
      {"the legacy identifier alone", {"L-1", std::nullopt}, {"L-1", "legacy-secret"}, "L-1|legacy-secret", true},
      {"the legacy identifier beside an empty credential", {"L-1", ""}, {"L-1", "legacy-secret"}, "L-1|legacy-secret",
       true},
      {"the legacy credential alone", {std::nullopt, "legacy-secret"}, {"L-1", "legacy-secret"}, "L-1|legacy-secret",
       true},
      // Any other mixture copies nothing.
      {"the legacy credential as the identifier", {"legacy-secret", std::nullopt}, {"L-1", "legacy-secret"}, "none",
       false},
      {"the legacy identifier alone beside half a legacy pair", {"L-1", std::nullopt}, {"L-1", std::nullopt}, "none",
       false},
      {"the legacy identifier alone beside an empty legacy credential", {"L-1", std::nullopt}, {"L-1", ""}, "none",
       false},
      {"the legacy identifier beside another credential", {"L-1", "new-secret"}, {"L-1", "legacy-secret"},
       "L-1|new-secret", false},
  };
  // Three ways into the same pair rule; each is judged through identity_of afterwards, so all
  // three must leave the store in the same state.
  const std::vector<std::pair<const char*, std::function<std::string(MemoryCredentialStore&)>>> askers = {
      {"load_device_credential", identity_of},
      {"copy_legacy_device_identity",
       [](MemoryCredentialStore& s) {
         auto copied = copy_legacy_device_identity(s);
         // A failed copy is shown as its text instead of the identity.
         return copied ? identity_of(s) : "error: " + copied.error();
       }},
      {"migrate_legacy_credential for the credential",
       [](MemoryCredentialStore& s) {
         auto copied = migrate_legacy_credential(s, kDeviceCredentialEntry);
         return copied ? identity_of(s) : "error: " + copied.error();
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [asker, ask] : askers) {
      SCOPED_TRACE(std::string(c.name) + " / " + asker);
      MemoryCredentialStore store;
      // An absent side value puts no entry at all, so absent and empty cases stay distinct.
      const auto put = [&](std::string_view service, const Side& side) {
        if (side.id) store.put_raw(service, kDeviceIdEntry, *side.id);
        if (side.credential) store.put_raw(service, kDeviceCredentialEntry, *side.credential);
      };
      put(kCurrent, c.current);
      put(kLegacy, c.legacy);
      EXPECT_EQ(ask(store), c.expected);
      // The expected end state: the whole legacy side after a copy, otherwise the current side
      // untouched; in the completion cases the half already present equals its legacy value, so
      // both readings agree.
      const Side& now = c.copied ? c.legacy : c.current;
      EXPECT_EQ(store.stored(kCurrent, kDeviceIdEntry), now.id);
      EXPECT_EQ(store.stored(kCurrent, kDeviceCredentialEntry), now.credential);
      // Neither legacy entry is ever written or removed, whichever asker ran.
      EXPECT_EQ(store.changes_of(kLegacy, kDeviceIdEntry) + store.changes_of(kLegacy, kDeviceCredentialEntry), 0u);
      if (!c.copied) {
        // When nothing is copied, not even a write of an unchanged value is allowed.
        EXPECT_EQ(store.changes_of(kCurrent, kDeviceIdEntry) + store.changes_of(kCurrent, kDeviceCredentialEntry), 0u);
      }
    }
  }
}

// The copy's second write fails: the first is taken back, to what it was, so that no half of the
// legacy pair stays beside nothing and the next call copies the pair again.
TEST(LegacyCopyRules, AnIdentityCopyWhoseSecondWriteFailsTakesTheFirstBack) {
  // Once with no current entries and once with two empty ones; both count as no value and so start
  // a copy.
  for (const bool empty_before : {false, true}) {
    SCOPED_TRACE(empty_before ? "the current entries empty" : "no current entries");
    MemoryCredentialStore store;
    store.put_raw(kLegacy, kDeviceIdEntry, "L-1");
    store.put_raw(kLegacy, kDeviceCredentialEntry, "legacy-secret");
    if (empty_before) {
      store.put_raw(kCurrent, kDeviceIdEntry, "");
      store.put_raw(kCurrent, kDeviceCredentialEntry, "");
    }
    const std::optional<std::string> before = empty_before ? std::optional<std::string>("") : std::nullopt;
    // Only the credential write fails; the identifier write before it goes through and must be
    // undone.
    store.fail(Op::write, platform::platform_error("refused"), kCurrent, kDeviceCredentialEntry);
    EXPECT_EQ(identity_of(store), "error: Platform secure storage failure: refused");
    // The identifier is back to what it was: no entry, or the empty value.
    EXPECT_EQ(store.stored(kCurrent, kDeviceIdEntry), before) << "the copied identifier stayed";
    EXPECT_EQ(store.stored(kCurrent, kDeviceCredentialEntry), before);
    // The failure stays set, so a second attempt through the other entry point fails the same way
    // and again leaves the identifier as it was.
    auto copied = copy_legacy_device_identity(store);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Platform secure storage failure: refused");
    EXPECT_EQ(store.stored(kCurrent, kDeviceIdEntry), before);

    // With writes working again, the next load copies the whole pair.
    store.clear_failures();
    EXPECT_EQ(identity_of(store), "L-1|legacy-secret");
  }
}

// A legacy entry that cannot be read, or whose copy cannot be written, is no "nothing to copy":
// the password and the identity answer the store's text and write nothing; the central URL falls
// back for the one call. Once the store answers, the next call copies the legacy value.
TEST(LegacyCopyRules, EveryReaderPassesOnAFailedCopyAndTheNextCallCopies) {
  struct Fault {
    const char* name;
    std::function<void(MemoryCredentialStore&, std::string_view)> arrange;
    // The store's text the identity and password readers are expected to answer.
    std::string text;
  };
  const std::vector<Fault> faults = {
      {"legacy_read_fails",
       [](MemoryCredentialStore& s, std::string_view e) {
         s.fail(Op::read, platform::no_access_error("the keyring is still starting"), kLegacy, e);
       },
       "Couldn't access platform secure storage: the keyring is still starting"},
      {"copy_write_fails",
       [](MemoryCredentialStore& s, std::string_view e) {
         s.fail(Op::write, platform::platform_error("refused"), kCurrent, e);
       },
       "Platform secure storage failure: refused"},
      {"current_read_fails_once_then_finds_nothing",
       [](MemoryCredentialStore& s, std::string_view e) {
         // The copy's read of the current entry fails once; the reader's own read then finds no
         // entry, and the identity and password readers answer the copy's failure rather than none
         // or a new password.
         s.fail_once(Op::read, platform::platform_error("flaky"), kCurrent, e);
       },
       "Platform secure storage failure: flaky"},
  };
  for (const auto& fault : faults) {
    for (const auto& reader : readers()) {
      SCOPED_TRACE(std::string(fault.name) + " / " + reader.name);
      ScopedEnv env("CENTRAL_SYNC_BASE_URL", std::nullopt);
      MemoryCredentialStore store;
      for (auto entry : reader.entries) {
        store.put_raw(kLegacy, entry, legacy_value_for(entry));
        fault.arrange(store, entry);
      }
      // With the variable unset, the central URL reader answers the placeholder; the others answer
      // the failure.
      const std::string failed_answer =
          reader.entries[0] == kCentralUrlEntry ? placeholder_central_url() : "error: " + fault.text;
      EXPECT_EQ(reader.run(store), failed_answer);
      for (auto entry : reader.entries) {
        EXPECT_FALSE(store.stored(kCurrent, entry)) << "nothing new was written: " << entry;
        EXPECT_EQ(store.changes_of(kLegacy, entry), 0u);
      }

      // With the failures cleared, the next call copies the legacy value.
      store.clear_failures();
      EXPECT_EQ(reader.run(store), expected_from_legacy(reader));
      for (auto entry : reader.entries) EXPECT_EQ(store.stored(kCurrent, entry), legacy_value_for(entry));
    }
  }
}

TEST(LegacyCopyRules, ANewPasswordIsMadeOnlyWhenNeitherEntryHasOne) {
  // Three ways neither service holds a password; an empty legacy value counts as none too.
  const std::vector<std::pair<const char*, std::function<void(MemoryCredentialStore&)>>> nothing_kept = {
      {"both_missing", [](MemoryCredentialStore&) {}},
      {"both_empty",
       [](MemoryCredentialStore& s) {
         s.put_raw(kCurrent, kPgPasswordEntry, "");
         s.put_raw(kLegacy, kPgPasswordEntry, "");
       }},
      {"current_empty_legacy_missing", [](MemoryCredentialStore& s) { s.put_raw(kCurrent, kPgPasswordEntry, ""); }},
  };
  for (const auto& [name, arrange] : nothing_kept) {
    SCOPED_TRACE(name);
    MemoryCredentialStore store;
    arrange(store);
    auto password = get_or_create_pg_password(store);
    ASSERT_TRUE(password) << password.error();
    // A freshly made password has kPasswordLength characters and is the one stored.
    EXPECT_EQ(password->size(), kPasswordLength);
    EXPECT_EQ(store.stored(kCurrent, kPgPasswordEntry), *password);
    EXPECT_EQ(store.changes_of(kLegacy, kPgPasswordEntry), 0u);
  }
}

TEST(LegacyCopyRules, AFailedWriteOfTheCopyIsAnsweredAndTheUrlStillFallsBack) {
  MemoryCredentialStore store;
  store.put_raw(kLegacy, kCentralUrlEntry, "https://legacy.example");
  // Given without service or entry, every write fails, the copy's included.
  store.fail(Op::write, platform::platform_error("refused"));
  auto copied = migrate_legacy_credential(store, kCentralUrlEntry);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Platform secure storage failure: refused");
  EXPECT_FALSE(store.stored(kCurrent, kCentralUrlEntry));

  ScopedEnv env("CENTRAL_SYNC_BASE_URL", std::nullopt);
  // After the failed copy, with the variable unset, the reader falls back to the placeholder for
  // this call.
  EXPECT_EQ(central_url_of(store), placeholder_central_url());
  EXPECT_FALSE(store.stored(kCurrent, kCentralUrlEntry)) << "the fallback is not written";
}

TEST(LegacyCopyRules, AfterAClearTheNextLoadCopiesTheIdentityBack) {
  MemoryCredentialStore store;
  store.put_raw(kLegacy, kDeviceIdEntry, "legacy-id");
  store.put_raw(kLegacy, kDeviceCredentialEntry, "legacy-secret");
  // Saving writes only the current entries; the legacy pair stays in place.
  ASSERT_TRUE(save_device_credential(store, "new-id", "new-secret"));
  EXPECT_EQ(identity_of(store), "new-id|new-secret");

  // Clearing removes both current entries, which leaves neither with a value, the state in which
  // the copy runs.
  ASSERT_TRUE(clear_device_credential(store));
  EXPECT_FALSE(store.stored(kCurrent, kDeviceIdEntry));
  EXPECT_FALSE(store.stored(kCurrent, kDeviceCredentialEntry));
  EXPECT_EQ(store.stored(kLegacy, kDeviceIdEntry), "legacy-id") << "clearing leaves the legacy entries";

  // So the next load copies the legacy pair back.
  EXPECT_EQ(identity_of(store), "legacy-id|legacy-secret");
  EXPECT_EQ(store.changes_of(kLegacy, kDeviceIdEntry), 0u);
  EXPECT_EQ(store.changes_of(kLegacy, kDeviceCredentialEntry), 0u);
}

TEST(LegacyCopyRules, WritersAndClearNeverLookAtTheLegacyService) {
  MemoryCredentialStore store;
  // A legacy value for each of the three entries gives the writers something they could have read.
  for (auto e : {kCentralUrlEntry, kDeviceIdEntry, kDeviceCredentialEntry}) store.put_raw(kLegacy, e, "legacy");
  ASSERT_TRUE(save_central_url(store, "https://central.example"));
  ASSERT_TRUE(save_device_credential(store, "id", "secret"));
  ASSERT_TRUE(clear_device_credential(store));
  // Here the legacy service's name anywhere in a target counts, not only after a dot.
  for (const auto& call : store.calls()) {
    EXPECT_EQ(call.target.find(kLegacy), std::string::npos) << call.target;
  }
}

// ---------------------------------------------------------------- the central URL

struct UrlSource {
  const char* name;
  std::optional<std::string> stored;  // nothing: no entry
  std::optional<std::string> env;     // nothing: variable unset
  // When true, every read in the store fails, the copy's included.
  bool read_fails;
  std::string expected;  // the URL, or "error: " and the text
};

// The refusals answered for a forbidden character and for a control character, in the "error: "
// form the helpers produce.
const std::string kRefusedCharacters = "error: " + std::string(kCentralUrlCharacters);
const std::string kRefusedControl = "error: " + std::string(kCentralUrlControl);

class CentralUrlSource : public ::testing::TestWithParam<UrlSource> {};

// The order the cases show: a readable, non-empty stored value is answered or refused but never
// skipped; an empty or missing one, or a failed read, passes to the variable; an unset or
// non-UTF-8 variable gives the placeholder. An empty variable is answered as the empty string,
// while a blank one is refused.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, CentralUrlSource,
    ::testing::Values(
        UrlSource{"stored_wins_over_env", "https://stored.example", "https://env.example", false, "https://stored.example"},
        UrlSource{"stored_value_kept_as_it_is", "HTTPS://Stored.example/", std::nullopt, false, "HTTPS://Stored.example/"},
        UrlSource{"empty_stored_value_falls_to_env", "", "https://env.example", false, "https://env.example"},
        UrlSource{"no_entry_falls_to_env", std::nullopt, "https://env.example", false, "https://env.example"},
        UrlSource{"empty_env_is_answered_empty", std::nullopt, "", false, ""},
        UrlSource{"percent_encoded_env_is_answered_unchanged", std::nullopt, "https://env.example/a%20b%23c", false,
                  "https://env.example/a%20b%23c"},
        UrlSource{"read_failure_falls_to_env", "https://stored.example", "https://env.example", true, "https://env.example"},
        UrlSource{"nothing_gives_placeholder", std::nullopt, std::nullopt, false, "https://central-sync.placeholder.invalid"},
        UrlSource{"env_not_unicode_gives_placeholder", std::nullopt, "https://\xFF.example", false,
                  "https://central-sync.placeholder.invalid"},
        // Values that no save would have stored, which a start must not write into .env.
        UrlSource{"stored_value_with_blanks_around", " https://Stored.example/ ", std::nullopt, false, kRefusedCharacters},
        UrlSource{"stored_value_with_a_quote", "https://stored.example/\"x", std::nullopt, false, kRefusedCharacters},
        UrlSource{"stored_value_with_a_backslash", "https://stored.example\\x", std::nullopt, false, kRefusedCharacters},
        UrlSource{"refused_stored_value_does_not_fall_to_env", "https://stored.example/#top", "https://env.example",
                  false, kRefusedCharacters},
        UrlSource{"blank_env", std::nullopt, "  ", false, kRefusedCharacters},
        UrlSource{"env_with_a_blank_inside", std::nullopt, "https://env.example/a b", false, kRefusedCharacters},
        UrlSource{"env_with_an_apostrophe", std::nullopt, "https://env.example/o'neil", false, kRefusedCharacters},
        UrlSource{"env_with_a_hash", std::nullopt, "https://env.example #comment", false, kRefusedCharacters},
        UrlSource{"env_with_a_dollar", std::nullopt, "https://env.example/${DB_PASSWORD}", false, kRefusedCharacters},
        UrlSource{"env_with_a_no_break_space", std::nullopt, "https://env.example/\xC2\xA0x", false, kRefusedCharacters},
        UrlSource{"env_with_a_line_break", std::nullopt, "https://env.example\nDB_HOST=elsewhere", false,
                  kRefusedControl}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(CentralUrlSource, ReadCentralUrlAnswersTheFirstSourceWithAValue) {
  const auto& c = GetParam();
  ScopedEnv env("CENTRAL_SYNC_BASE_URL", c.env);
  MemoryCredentialStore store;
  if (c.stored) store.put_raw(kCurrent, kCentralUrlEntry, *c.stored);
  // Fails every read, including the one the copy makes.
  if (c.read_fails) store.fail(Op::read, platform::no_access_error("gone"));
  EXPECT_EQ(central_url_of(store), c.expected);
  EXPECT_EQ(store.stored(kCurrent, kCentralUrlEntry), c.stored) << "reading never changes the stored URL";
  EXPECT_EQ(store.changes_of(kCurrent, kCentralUrlEntry), 0u);
}

// The failure is set on the current URL entry alone and lasts until cleared; the legacy URL sits
// there but is not taken over the kept one.
TEST(CentralUrl, AFailedReadFallsBackForThatCallOnlyAndWritesNothing) {
  ScopedEnv env("CENTRAL_SYNC_BASE_URL", std::nullopt);
  MemoryCredentialStore store;
  store.put_raw(kCurrent, kCentralUrlEntry, "https://current.example");
  store.put_raw(kLegacy, kCentralUrlEntry, "https://legacy.example");
  store.fail(Op::read, platform::platform_error("broken"), kCurrent, kCentralUrlEntry);
  EXPECT_EQ(central_url_of(store), placeholder_central_url()) << "neither the legacy URL nor the kept one";
  EXPECT_EQ(store.stored(kCurrent, kCentralUrlEntry), "https://current.example");
  EXPECT_EQ(store.changes_of(kCurrent, kCentralUrlEntry), 0u);

  store.clear_failures();
  EXPECT_EQ(central_url_of(store), "https://current.example") << "the next read gets the kept URL";
}

TEST(CentralUrl, ThePlaceholderHostIsReservedAndNeverResolves) {
  EXPECT_TRUE(std::string_view(kPlaceholderHost).ends_with(".invalid"));
  // The placeholder URL is the scheme and the reserved host, with no path or trailing slash.
  EXPECT_EQ(placeholder_central_url(), "https://" + std::string(kPlaceholderHost));
}

struct SaveCase {
  const char* name;
  std::string input;
  // Nothing when the save must be refused; error then holds the expected text.
  std::optional<std::string> stored;  // what is stored on success
  std::string error;                  // the answer otherwise
};

class SaveCentralUrl : public ::testing::TestWithParam<SaveCase> {};

INSTANTIATE_TEST_SUITE_P(
    Inputs, SaveCentralUrl,
    ::testing::Values(
        SaveCase{"blanks_and_many_trailing_slashes", "  \thttps://central.example.com/api////  \n",
                 "https://central.example.com/api", ""},
        SaveCase{"unicode_blanks", "\xC2\xA0\xE2\x80\x83https://central.example\xE3\x80\x80", "https://central.example", ""},
        SaveCase{"upper_case_scheme_keeps_case", "HTTPS://Central.Example.COM/", "HTTPS://Central.Example.COM", ""},
        SaveCase{"plain_http", "http://10.0.0.5:8080", "http://10.0.0.5:8080", ""},
        SaveCase{"percent_encoded_characters", "https://central.example/a%20b%23c%24d/", "https://central.example/a%20b%23c%24d",
                 ""},
        SaveCase{"inner_blanks", "https://a b.example/x y/", std::nullopt, std::string(kCentralUrlCharacters)},
        SaveCase{"blank_before_last_slash", "https://central.example/ /", std::nullopt, std::string(kCentralUrlCharacters)},
        SaveCase{"no_break_space_inside", "https://central.example/\xC2\xA0x", std::nullopt,
                 std::string(kCentralUrlCharacters)},
        SaveCase{"double_quote", "https://central.example/\"", std::nullopt, std::string(kCentralUrlCharacters)},
        SaveCase{"single_quote", "https://central.example/it's", std::nullopt, std::string(kCentralUrlCharacters)},
        SaveCase{"hash", "https://central.example/#sync", std::nullopt, std::string(kCentralUrlCharacters)},
        SaveCase{"dollar", "https://central.example/$HOME", std::nullopt, std::string(kCentralUrlCharacters)},
        SaveCase{"backslash", "https://central.example\\api", std::nullopt, std::string(kCentralUrlCharacters)},
        SaveCase{"http_alone", "http://", std::nullopt, "Central URL must start with https:// or http://."},
        SaveCase{"https_alone", "https:///", std::nullopt, "Central URL must start with https:// or http://."},
        SaveCase{"other_scheme", "ftp://central.example", std::nullopt, "Central URL must start with https:// or http://."},
        SaveCase{"no_scheme", "central.example", std::nullopt, "Central URL must start with https:// or http://."},
        SaveCase{"slash_alone", "/", std::nullopt, "Central URL is required."},
        SaveCase{"slashes_and_blanks", "  ///  ", std::nullopt, "Central URL is required."},
        SaveCase{"blanks_only", " \t\r\n\xE2\x80\x83", std::nullopt, "Central URL is required."},
        SaveCase{"empty", "", std::nullopt, "Central URL is required."},
        SaveCase{"placeholder_itself", "https://central-sync.placeholder.invalid", std::nullopt,
                 "Replace the placeholder Central URL with your real server."},
        SaveCase{"placeholder_mixed_case", "HTTP://Central-Sync.PlaceHolder.INVALID:443/", std::nullopt,
                 "Replace the placeholder Central URL with your real server."},
        SaveCase{"placeholder_inside_path", "https://real.example/?back=central-sync.placeholder.invalid", std::nullopt,
                 "Replace the placeholder Central URL with your real server."},
        SaveCase{"placeholder_as_subdomain", "https://api.CENTRAL-SYNC.PLACEHOLDER.INVALID.example", std::nullopt,
                 "Replace the placeholder Central URL with your real server."},
        SaveCase{"line_break_inside", "https://central.example/\nDB_HOST=elsewhere", std::nullopt,
                 "Central URL must not contain line breaks or other control characters."},
        SaveCase{"carriage_return_inside", "https://central.example\r/x", std::nullopt,
                 "Central URL must not contain line breaks or other control characters."},
        SaveCase{"tab_inside", "https://central.example/\tx", std::nullopt,
                 "Central URL must not contain line breaks or other control characters."},
        SaveCase{"over_the_limit", "https://" + std::string(1273, 'a'), std::nullopt, kLimitText},
        SaveCase{"at_the_limit", "https://" + std::string(1272, 'a'), "https://" + std::string(1272, 'a'), ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(SaveCentralUrl, CleansChecksAndStores) {
  const auto& c = GetParam();
  MemoryCredentialStore store;
  // A former value is present so that a refusal can be seen to leave it.
  store.put_raw(kCurrent, kCentralUrlEntry, "https://former.example");
  auto saved = save_central_url(store, c.input);
  if (c.stored) {
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(store.stored(kCurrent, kCentralUrlEntry), *c.stored);
  } else {
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(store.stored(kCurrent, kCentralUrlEntry), "https://former.example") << "a refused URL changes nothing";
  }
}

TEST(CentralUrl, AStoreFailureOnSaveIsAnsweredAsTheStoresText) {
  MemoryCredentialStore store;
  // Every write fails; the answer is the store's text unchanged.
  store.fail(Op::write, platform::no_access_error("the default keyring is locked"));
  auto saved = save_central_url(store, "https://central.example");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Couldn't access platform secure storage: the default keyring is locked");
}

TEST(CentralUrl, ASavedUrlIsWhatTheNextReadAnswers) {
  // The variable is set so that the saved value can be seen to win over it.
  ScopedEnv env("CENTRAL_SYNC_BASE_URL", "https://env.example");
  MemoryCredentialStore store;
  // The save trims the blanks and the three slashes, and the next read answers that cleaned text.
  ASSERT_TRUE(save_central_url(store, " https://Central.Example/// "));
  EXPECT_EQ(central_url_of(store), "https://Central.Example");
}

// ---------------------------------------------------------------- the device identity

struct LoadCase {
  const char* name;
  std::function<void(MemoryCredentialStore&)> arrange;
  // The form identity_of produces for the arranged store.
  std::string expected;  // "none", "id|credential" or "error: text"
};

class LoadDeviceCredential : public ::testing::TestWithParam<LoadCase> {};

// Only a whole pair is loaded, and its values come back exactly as stored; a failure or an
// undecodable half wins over a missing one.
INSTANTIATE_TEST_SUITE_P(
    States, LoadDeviceCredential,
    ::testing::Values(
        LoadCase{"nothing_stored", [](MemoryCredentialStore&) {}, "none"},
        LoadCase{"only_identifier", [](MemoryCredentialStore& s) { s.put_raw(kCurrent, kDeviceIdEntry, "id"); }, "none"},
        LoadCase{"only_credential", [](MemoryCredentialStore& s) { s.put_raw(kCurrent, kDeviceCredentialEntry, "c"); },
                 "none"},
        LoadCase{"both_empty",
                 [](MemoryCredentialStore& s) {
                   // Two empty values still form a pair, answered as "|" rather than none.
                   s.put_raw(kCurrent, kDeviceIdEntry, "");
                   s.put_raw(kCurrent, kDeviceCredentialEntry, "");
                 },
                 "|"},
        LoadCase{"both_stored_unchanged",
                 [](MemoryCredentialStore& s) {
                   // A blank-padded identifier and a credential ending in a newline come back
                   // unchanged, so loading does no cleaning.
                   s.put_raw(kCurrent, kDeviceIdEntry, " POS-07 ");
                   s.put_raw(kCurrent, kDeviceCredentialEntry, "s\xC3\xA9" "cret\n");
                 },
                 " POS-07 |s\xC3\xA9" "cret\n"},
        LoadCase{"credential_undecodable",
                 [](MemoryCredentialStore& s) {
                   s.put_raw(kCurrent, kDeviceIdEntry, "id");
                   s.put_raw(kCurrent, kDeviceCredentialEntry, std::string("ab\xC3", 3));
                 },
                 "error: Data is not UTF-8 encoded"},
        LoadCase{"identifier_undecodable_hides_missing_credential",
                 [](MemoryCredentialStore& s) { s.put_raw(kCurrent, kDeviceIdEntry, "\xFF"); },
                 "error: Data is not UTF-8 encoded"},
        LoadCase{"identifier_read_fails",
                 [](MemoryCredentialStore& s) {
                   s.put_raw(kCurrent, kDeviceIdEntry, "id");
                   s.put_raw(kCurrent, kDeviceCredentialEntry, "c");
                   // The identifier read fails for good, and that failure is answered although the
                   // credential is readable.
                   s.fail(Op::read, platform::no_access_error("no bus"), kCurrent, kDeviceIdEntry);
                 },
                 "error: Couldn't access platform secure storage: no bus"},
        LoadCase{"credential_read_fails",
                 [](MemoryCredentialStore& s) {
                   s.put_raw(kCurrent, kDeviceIdEntry, "id");
                   s.put_raw(kCurrent, kDeviceCredentialEntry, "c");
                   s.fail(Op::read, platform::platform_error("broken"), kCurrent, kDeviceCredentialEntry);
                 },
                 "error: Platform secure storage failure: broken"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_P(LoadDeviceCredential, AnswersThePairNoneOrTheFailure) {
  MemoryCredentialStore store;
  GetParam().arrange(store);
  EXPECT_EQ(identity_of(store), GetParam().expected);
}

TEST(SaveDeviceCredential, WritesBothUnchangedEmptyTextsIncluded) {
  MemoryCredentialStore store;
  // Values are saved as given: no trimming, and a line break is kept.
  ASSERT_TRUE(save_device_credential(store, " id ", "line\nbreak"));
  EXPECT_EQ(store.stored(kCurrent, kDeviceIdEntry), " id ");
  EXPECT_EQ(store.stored(kCurrent, kDeviceCredentialEntry), "line\nbreak");
  // Empty values are saved too and load back as an empty pair.
  ASSERT_TRUE(save_device_credential(store, "", ""));
  EXPECT_EQ(identity_of(store), "|");
}

// Both values are checked before either is written: a refusal leaves the stored pair as it was.
TEST(SaveDeviceCredential, ARefusedValueWritesNothing) {
  // An embedded NUL needs the explicit length, since a string built from a C literal would stop at
  // it.
  const std::string nul_id("dev\0ice", 7);
  const std::string nul_secret("sec\0ret", 7);
  const struct {
    const char* name;
    std::string device_id;
    std::string credential;
    std::string expected;
  } cases[] = {
      {"credential_over_the_limit", "new-id", too_long_value(), kLimitText},
      {"identifier_over_the_limit", too_long_value(), "new-secret", kLimitText},
      {"identifier_with_a_nul", nul_id, "new-secret", std::string(kDeviceIdNul)},
      {"credential_with_a_nul", "new-id", nul_secret, std::string(kDeviceCredentialNul)},
      {"credential_not_a_text", "new-id", "\xFF", "Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool stored_before : {true, false}) {
      MemoryCredentialStore store;
      if (stored_before) {
        ASSERT_TRUE(save_device_credential(store, "old-id", "old-secret"));
      }
      // The changes counted before the refused save; the refused save must add none.
      const auto changes = store.changes_of(kCurrent, kDeviceIdEntry) + store.changes_of(kCurrent, kDeviceCredentialEntry);
      auto saved = save_device_credential(store, c.device_id, c.credential);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), c.expected);
      EXPECT_EQ(store.changes_of(kCurrent, kDeviceIdEntry) + store.changes_of(kCurrent, kDeviceCredentialEntry), changes);
      // Afterwards the former pair, or none, still loads.
      EXPECT_EQ(identity_of(store), stored_before ? "old-id|old-secret" : "none");
    }
  }
}

TEST(SaveDeviceCredential, AFailedIdentifierWriteStopsBeforeTheCredential) {
  MemoryCredentialStore store;
  // The identifier is written first, so a failure there must stop the save before the credential
  // is touched.
  store.fail(Op::write, platform::platform_error("refused"), kCurrent, kDeviceIdEntry);
  auto saved = save_device_credential(store, "id", "secret");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Platform secure storage failure: refused");
  EXPECT_EQ(store.changes_of(kCurrent, kDeviceCredentialEntry), 0u);
}

TEST(SaveDeviceCredential, AFailedCredentialWritePutsTheFormerIdentifierBack) {
  for (bool stored_before : {true, false}) {
    SCOPED_TRACE(stored_before ? "a pair was stored" : "nothing was stored");
    MemoryCredentialStore store;
    if (stored_before) {
      ASSERT_TRUE(save_device_credential(store, "old-id", "old-secret"));
    }
    // Only the credential write fails; the identifier written just before it must be undone.
    store.fail(Op::write, platform::no_access_error("the default keyring is locked"), kCurrent, kDeviceCredentialEntry);
    auto saved = save_device_credential(store, "new-id", "new-secret");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Couldn't access platform secure storage: the default keyring is locked");
    // The identifier is back to old-id, or gone when nothing was stored before.
    EXPECT_EQ(store.stored(kCurrent, kDeviceIdEntry), stored_before ? std::optional<std::string>("old-id") : std::nullopt);
    store.clear_failures();
    EXPECT_EQ(identity_of(store), stored_before ? "old-id|old-secret" : "none");
  }
}

TEST(SaveDeviceCredential, AFormerIdentifierThatCannotBeReadWritesNothing) {
  MemoryCredentialStore store;
  ASSERT_TRUE(save_device_credential(store, "old-id", "old-secret"));
  // The former identifier is read before anything is written; this one-time read failure stops the
  // save with its text, and identity_of later reads normally.
  store.fail_once(Op::read, platform::platform_error("broken"), kCurrent, kDeviceIdEntry);
  auto saved = save_device_credential(store, "new-id", "new-secret");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Platform secure storage failure: broken");
  EXPECT_EQ(identity_of(store), "old-id|old-secret");
}

TEST(ClearDeviceCredential, RemovesBothAndTakesAMissingEntryForRemoved) {
  MemoryCredentialStore empty;
  EXPECT_TRUE(clear_device_credential(empty));  // nothing stored: still success
  // Each remove counts as one change even with nothing stored: both removes are attempted, and a
  // missing entry counts as removed.
  EXPECT_EQ(empty.changes_of(kCurrent, kDeviceIdEntry), 1u);
  EXPECT_EQ(empty.changes_of(kCurrent, kDeviceCredentialEntry), 1u);

  MemoryCredentialStore store;
  ASSERT_TRUE(save_device_credential(store, "id", "secret"));
  store.put_raw(kCurrent, kCentralUrlEntry, "https://central.example");
  EXPECT_TRUE(clear_device_credential(store));
  EXPECT_FALSE(store.stored(kCurrent, kDeviceIdEntry));
  EXPECT_FALSE(store.stored(kCurrent, kDeviceCredentialEntry));
  // Clearing touches only the two identity entries; the URL entry stays.
  EXPECT_EQ(store.stored(kCurrent, kCentralUrlEntry), "https://central.example");
}

// Both deletes are tried, whatever the first answers; the first failure is answered. The half
// that stays is no identity, and the legacy one is not copied beside it.
TEST(ClearDeviceCredential, BothDeletesAreTriedAndTheFirstFailureIsAnswered) {
  const CredentialError locked = platform::no_access_error("the default keyring is locked");
  const CredentialError broken = platform::platform_error("broken");
  // In turn, the remove of each identity entry fails for good.
  for (auto failing_entry : {kDeviceIdEntry, kDeviceCredentialEntry}) {
    SCOPED_TRACE(failing_entry);
    MemoryCredentialStore store;
    // A legacy pair is present so that a copy beside the remaining half would show.
    store.put_raw(kLegacy, kDeviceIdEntry, "legacy-id");
    store.put_raw(kLegacy, kDeviceCredentialEntry, "legacy-secret");
    ASSERT_TRUE(save_device_credential(store, "id", "secret"));
    store.fail(Op::remove, locked, kCurrent, failing_entry);
    auto cleared = clear_device_credential(store);
    ASSERT_FALSE(cleared);
    // The answer is the failure's message alone.
    EXPECT_EQ(cleared.error(), locked.message);
    EXPECT_TRUE(store.stored(kCurrent, failing_entry)) << "the entry that could not be removed stays";
    const auto other = failing_entry == kDeviceIdEntry ? kDeviceCredentialEntry : kDeviceIdEntry;
    EXPECT_FALSE(store.stored(kCurrent, other)) << "the other delete was not tried";
    EXPECT_EQ(identity_of(store), "none") << "half of the identity, and never a mixed pair";
    EXPECT_TRUE(store.stored(kCurrent, failing_entry));
    EXPECT_FALSE(store.stored(kCurrent, other));
  }

  // Both fail, each with its own text: the identifier's comes first; nothing was removed.
  MemoryCredentialStore store;
  ASSERT_TRUE(save_device_credential(store, "id", "secret"));
  store.fail(Op::remove, broken, kCurrent, kDeviceIdEntry);
  // Both removes fail, each with a different text, so the answer shows which one wins.
  store.fail(Op::remove, locked, kCurrent, kDeviceCredentialEntry);
  auto cleared = clear_device_credential(store);
  ASSERT_FALSE(cleared);
  // The identifier's failure is answered.
  EXPECT_EQ(cleared.error(), broken.message);
  // The last recorded call is the credential remove, so it was still tried after the identifier's
  // remove failed.
  EXPECT_EQ(store.calls().back(), (MemoryCredentialStore::Call{Op::remove, "device_credential.com.brennock.pos"}));
  // Nothing was removed, so the whole pair still loads.
  EXPECT_EQ(identity_of(store), "id|secret");
}

// ---------------------------------------------------------------- the database password

// A random source that hands out the given words in order and fails when they run out.
struct ScriptedRandom {
  std::deque<std::uint32_t> words;
  // Counts every call, including one that finds the queue empty.
  std::size_t draws = 0;
  // Passed in through std::ref, so the draws are counted on this object rather than on a copy.
  common::Result<std::uint32_t> operator()() {
    ++draws;
    // With no words left the draw fails with this text, which the dry-source test expects to be
    // answered.
    if (words.empty()) return common::fail("random source ran dry");
    auto w = words.front();
    words.pop_front();
    return w;
  }
};

bool in_alphabet(const std::string& password) {
  // True when every character is in kPasswordAlphabet, the empty password included.
  return password.find_first_not_of(kPasswordAlphabet) == std::string::npos;
}

// Each character takes the top six bits of a word as an index into a 62-character alphabet; a word
// from 0xF8000000 up, whose top six bits would be 62 or 63, is drawn again.
TEST(PgPassword, WordsWithTheFiveHighBitsSetAreDrawnAgain) {
  ScriptedRandom random;
  std::string expected;
  for (std::uint32_t i = 0; i < kPasswordLength; ++i) {
    // Three words of the rejected range (from 0xF8000000 up) before each accepted one.
    random.words.push_back(0xF8000000u);
    // The multiplication binds before the shift, so the next filler has its top five bits clear
    // and the OR keeps that word in the rejected range.
    random.words.push_back(0xFFFFFFFFu);
    random.words.push_back(0xF8000000u | (i * 0x01234567u >> 5));
    // An index from 0 to 61, spread over the alphabet.
    const std::uint32_t index = (i * 7) % 62;
    // Shifting left by 26 puts the index in the top six bits, and shifting the filler right by 6
    // keeps it out of them; for i equal to 1 the index is 7, so the character is
    // kPasswordAlphabet[7].
    random.words.push_back(index << 26 | (i * 0x9E3779B9u >> 6));  // low bits do not matter
    expected.push_back(kPasswordAlphabet[index]);
  }
  MemoryCredentialStore store;
  auto password = get_or_create_pg_password(store, std::ref(random));
  ASSERT_TRUE(password) << password.error();
  EXPECT_EQ(*password, expected);
  // Four draws per character: three refused and one accepted.
  EXPECT_EQ(random.draws, 4 * kPasswordLength);
  EXPECT_EQ(store.stored(kCurrent, kPgPasswordEntry), expected);
}

TEST(PgPassword, TheHighestAcceptedWordGivesTheLastCharacter) {
  ScriptedRandom random;
  // 0xF7FFFFFF holds 61 in its top six bits, the last accepted index, and the test expects that
  // character to be '9'.
  for (std::size_t i = 0; i < kPasswordLength; ++i) random.words.push_back(0xF7FFFFFFu);
  MemoryCredentialStore store;
  auto password = get_or_create_pg_password(store, std::ref(random));
  ASSERT_TRUE(password);
  EXPECT_EQ(*password, std::string(kPasswordLength, '9'));
}

TEST(PgPassword, AStoredPasswordIsAnsweredAndNothingIsDrawn) {
  ScriptedRandom random;
  MemoryCredentialStore store;
  store.put_raw(kCurrent, kPgPasswordEntry, "kept-password");
  auto password = get_or_create_pg_password(store, std::ref(random));
  ASSERT_TRUE(password);
  EXPECT_EQ(*password, "kept-password");
  EXPECT_EQ(random.draws, 0u);
  EXPECT_EQ(store.changes_of(kCurrent, kPgPasswordEntry), 0u);
}

struct NewPasswordCase {
  const char* name;
  std::function<void(MemoryCredentialStore&)> arrange;
};

TEST(PgPassword, ANewPasswordReplacesOnlyAnEmptyOrMissingOne) {
  // The two ways the current entry can hold no password; with no legacy entry either, a new one is
  // made.
  const std::vector<NewPasswordCase> cases = {
      {"missing", [](MemoryCredentialStore&) {}},
      {"empty", [](MemoryCredentialStore& s) { s.put_raw(kCurrent, kPgPasswordEntry, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    c.arrange(store);
    auto password = get_or_create_pg_password(store);  // the real random source
    ASSERT_TRUE(password) << password.error();
    EXPECT_EQ(password->size(), kPasswordLength);
    EXPECT_TRUE(in_alphabet(*password)) << *password;
    EXPECT_EQ(store.stored(kCurrent, kPgPasswordEntry), *password);
    // A second call answers the stored password instead of making another.
    auto again = get_or_create_pg_password(store);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *password) << "the stored password is answered from then on";
  }
}

struct FailedPasswordRead {
  const char* name;
  std::function<void(MemoryCredentialStore&)> arrange;  // with "kept-password" stored
  std::string expected;                                 // the answer, the store's text
};

TEST(PgPassword, AReadFailureIsAnsweredAndNeverReplacesTheStoredPassword) {
  const std::vector<FailedPasswordRead> cases = {
      {"store_failure",
       [](MemoryCredentialStore& s) {
         s.fail(Op::read, platform::platform_error("broken"), kCurrent, kPgPasswordEntry);
       },
       "Platform secure storage failure: broken"},
      {"store_not_reachable",
       [](MemoryCredentialStore& s) {
         s.fail(Op::read, platform::no_access_error("the keyring is still starting"), kCurrent, kPgPasswordEntry);
       },
       "Couldn't access platform secure storage: the keyring is still starting"},
      {"undecodable_secret",
       [](MemoryCredentialStore& s) { s.put_raw(kCurrent, kPgPasswordEntry, "\xC0\x80"); },
       "Data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random;
    MemoryCredentialStore store;
    store.put_raw(kCurrent, kPgPasswordEntry, "kept-password");
    // A legacy password is also present, which a failed read must not bring in.
    store.put_raw(kLegacy, kPgPasswordEntry, "legacy-password");
    c.arrange(store);
    const auto before = store.stored(kCurrent, kPgPasswordEntry);
    auto password = get_or_create_pg_password(store, std::ref(random));
    ASSERT_FALSE(password) << *password;
    EXPECT_EQ(password.error(), c.expected);
    EXPECT_EQ(random.draws, 0u) << "no new password was even made";
    // Neither the stored value nor the change count moves.
    EXPECT_EQ(store.stored(kCurrent, kPgPasswordEntry), before);
    EXPECT_EQ(store.changes_of(kCurrent, kPgPasswordEntry), 0u);
  }
}

TEST(PgPassword, AStoredPasswordThatCannotGoIntoTheConfigurationIsRefusedNamingTheEntry) {
  // A newline, a carriage return or a NUL makes a stored password unusable, in the current service
  // and in the legacy one alike.
  for (const std::string& bad : {std::string("first\nsecond"), std::string("first\r"), std::string("nul\0after", 9)}) {
    for (std::string_view service : {kCurrent, kLegacy}) {
      SCOPED_TRACE(std::string(service) + ": " + bad);
      ScriptedRandom random;
      MemoryCredentialStore store;
      store.put_raw(service, kPgPasswordEntry, bad);
      auto password = get_or_create_pg_password(store, std::ref(random));
      ASSERT_FALSE(password) << *password;
      EXPECT_EQ(password.error(), unusable_password_text());
      // The answer names the password entry's target, so the user can find the value to fix.
      EXPECT_NE(password.error().find("local_pg_password.com.brennock.pos"), std::string::npos) << password.error();
      EXPECT_EQ(random.draws, 0u);
      // The refused value is not replaced, even in the legacy service.
      EXPECT_EQ(store.stored(service, kPgPasswordEntry), bad) << "the stored value is left as it is";
    }
  }
}

TEST(PgPassword, OnceTheStoreAnswersAgainTheKeptPasswordIsAnswered) {
  MemoryCredentialStore store;
  store.put_raw(kCurrent, kPgPasswordEntry, "kept-password");
  // The copy's read and the password's own read both fail, as with a keyring still starting.
  store.fail_once(Op::read, platform::no_access_error("starting"), kCurrent, kPgPasswordEntry);
  store.fail_once(Op::read, platform::no_access_error("starting"), kCurrent, kPgPasswordEntry);
  EXPECT_EQ(password_of(store), "error: Couldn't access platform secure storage: starting");
  // Both one-time failures are used up, so the next call reads the kept password; no new one was
  // made in between.
  EXPECT_EQ(password_of(store), "kept-password") << "a retry";
  EXPECT_EQ(store.changes_of(kCurrent, kPgPasswordEntry), 0u);
}

TEST(PgPassword, AFailedWriteAnswersTheStoresTextAndDiscardsThePassword) {
  MemoryCredentialStore store;
  // Every write fails, so the drawn password is not kept.
  store.fail(Op::write, platform::no_access_error("the default keyring is locked"));
  auto password = get_or_create_pg_password(store);
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error(), "Couldn't access platform secure storage: the default keyring is locked");
  EXPECT_FALSE(store.stored(kCurrent, kPgPasswordEntry));
}

TEST(PgPassword, ARandomSourceFailureIsAnsweredAndNothingIsStored) {
  ScriptedRandom random;  // no words at all
  MemoryCredentialStore store;
  // The first draw already fails, so no password is made or stored.
  auto password = get_or_create_pg_password(store, std::ref(random));
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error(), "random source ran dry");
  EXPECT_FALSE(store.stored(kCurrent, kPgPasswordEntry));
}

TEST(PgPassword, TheSecureSourceGivesIndependentPasswords) {
  MemoryCredentialStore a;
  MemoryCredentialStore b;
  // Two separate stores each make their own password from the real source, and the test expects
  // the two to differ.
  auto first = get_or_create_pg_password(a);
  auto second = get_or_create_pg_password(b);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(in_alphabet(*first) && in_alphabet(*second));
}

}  // namespace
}  // namespace tillhost::supervisor

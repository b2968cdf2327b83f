#pragma once
// The credential store: generic credentials of the signed-in user, each found by service name and
// entry name. Every value is a text; the store keeps it unchanged.
//
// A failure carries its kind, because callers must tell a missing entry apart from a store that
// cannot be reached or fails, and the text that callers hand on unchanged.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tillhost::platform {

enum class CredentialFailure {
  no_entry,        // the store holds no credential with that target name
  no_access,       // the store (session bus, Secret Service, keyring) cannot be reached or is locked
  platform,        // any other failure of the store
  bad_encoding,    // the stored secret is not a text
  too_long,        // a name or value over the store's limit
};

struct CredentialError {
  CredentialFailure kind;
  std::string message;

  bool is_no_entry() const { return kind == CredentialFailure::no_entry; }
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

namespace credential_text {

inline constexpr std::string_view kNoEntry = "No matching entry found in secure storage";
inline constexpr std::string_view kBadEncoding = "Data is not UTF-8 encoded";
// The limit on a value: 2,560 bytes of UTF-16, that is 1,280 code units.
inline constexpr std::string_view kValueAttribute = "password encoded as UTF-16";
inline constexpr std::size_t kValueLimitBytes = 2560;
inline constexpr std::string_view kTargetAttribute = "target";
inline constexpr std::size_t kTargetLimit = 32767;
inline constexpr std::string_view kUserAttribute = "username";
inline constexpr std::size_t kUserLimit = 512;

std::string no_access(std::string_view detail);  // "Couldn't access platform secure storage: {}"
std::string platform_failure(std::string_view detail);  // "Platform secure storage failure: {}"
// "Attribute '{}' is longer than platform limit of {} chars"
std::string too_long(std::string_view attribute, std::size_t limit);

}  // namespace credential_text

CredentialError no_entry_error();
CredentialError no_access_error(std::string_view detail);
CredentialError platform_error(std::string_view detail);
CredentialError bad_encoding_error();
CredentialError too_long_error(std::string_view attribute, std::size_t limit);

// The length of a text in UTF-16 code units, or nothing when it is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// A handle on one entry: made by CredentialStore::open, which touches no store.
struct CredentialEntry {
  std::string service;
  std::string entry;   // also the credential's user name
  std::string target;  // "{entry}.{service}", the name by which the store finds the credential
};

// "{entry}.{service}". Entries written by earlier installations are found only by exactly this form.
std::string target_name(std::string_view service, std::string_view entry);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Forms the target name and checks the lengths of the names.
  [[nodiscard]] CredentialResult<CredentialEntry> open(std::string_view service, std::string_view entry) const;

  // The value; the no_entry failure when there is no credential with the entry's target name.
  [[nodiscard]] virtual CredentialResult<std::string> read(const CredentialEntry& entry) = 0;

  // Creates or replaces the credential. A value of more than 1,280 UTF-16 code units, or one that
  // is not a text, is refused before the store is touched.
  [[nodiscard]] CredentialResult<void> write(const CredentialEntry& entry, std::string_view value);

  // The checks of write alone, for a caller that must know that every one of several values will
  // be taken before it writes the first.
  [[nodiscard]] static CredentialResult<void> check_value(std::string_view value);

  // Removes the credential; the no_entry failure when there is none.
  [[nodiscard]] virtual CredentialResult<void> remove(const CredentialEntry& entry) = 0;

 protected:
  // The store's own write, called with a value that passed the checks.
  [[nodiscard]] virtual CredentialResult<void> write_checked(const CredentialEntry& entry, std::string_view value) = 0;
};

// The store of this process: the platform's credential manager, made on first use.
CredentialStore& default_credential_store();

}  // namespace tillhost::platform

#pragma once
// The terminal's device settings in the credential store: the central synchronisation URL, the
// device identity and the password of the private PostgreSQL cluster.
//
// Every entry lives under the current service; while an entry has no value, its readers first
// copy the entry of the same name from the legacy service, which is only ever read. "No value"
// means absent or empty: an entry that cannot be read is never written over, by the copy or by a
// new password. Nothing is kept between calls, and no value read or written here is ever logged.
//
// Each operation comes in two forms: one on the process's credential store, and one on a store
// given by the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/credential_store.h"

namespace tillhost::supervisor {

inline constexpr std::string_view kCurrentService = "com.brennock.pos";
inline constexpr std::string_view kLegacyService = "com.marlowind.pos";

inline constexpr std::string_view kCentralUrlEntry = "central_sync_base_url";
inline constexpr std::string_view kDeviceIdEntry = "device_id";
inline constexpr std::string_view kDeviceCredentialEntry = "device_credential";
inline constexpr std::string_view kPgPasswordEntry = "local_pg_password";

inline constexpr std::string_view kCentralUrlVariable = "CENTRAL_SYNC_BASE_URL";

// The host of the central URL until a real one is stored. It is under the reserved top-level
// domain ".invalid", so it never resolves; save_central_url refuses any URL that holds it.
inline constexpr std::string_view kPlaceholderHost = "central-sync.placeholder.invalid";
std::string placeholder_central_url();  // "https://" and the placeholder host

inline constexpr std::string_view kCentralUrlRequired = "Central URL is required.";
inline constexpr std::string_view kCentralUrlScheme = "Central URL must start with https:// or http://.";
inline constexpr std::string_view kCentralUrlPlaceholder = "Replace the placeholder Central URL with your real server.";
// The URL is written bare into the web application's .env: a line break inside it would add
// settings of its own there, and the file's reader refuses the whole file for a value with a
// blank, a quote or a backslash, or reads a "#" or a "$" in it as something else.
inline constexpr std::string_view kCentralUrlControl =
    "Central URL must not contain line breaks or other control characters.";
inline constexpr std::string_view kCentralUrlCharacters =
    "Central URL must not contain blanks, quotes, #, $ or backslashes; percent-encode them (a blank is %20).";

// Refuses a URL that cannot go bare into .env, with one of the two texts above.
[[nodiscard]] common::Result<void> check_central_url_characters(std::string_view url);

inline constexpr std::string_view kDeviceIdNul = "Device identifier must not contain a NUL character.";
inline constexpr std::string_view kDeviceCredentialNul = "Device credential must not contain a NUL character.";

// The refusal of a stored database password that cannot go bare into .env; it names the entry.
std::string unusable_password_text();

inline constexpr std::string_view kPasswordAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kPasswordLength = 32;

struct DeviceCredential {
  std::string device_id;
  std::string credential;

  bool operator==(const DeviceCredential&) const = default;
};

// One uniformly random 32-bit word per call.
using RandomWord = std::function<common::Result<std::uint32_t>()>;
// From libcrypto's generator, seeded by the operating system.
[[nodiscard]] common::Result<std::uint32_t> secure_random_word();

// A handle on the entry under the current service, or the store's text.
[[nodiscard]] common::Result<platform::CredentialEntry> credential_entry(platform::CredentialStore& store, std::string_view name);

// Copies the entry from the legacy service while the current one is absent or empty. A current
// entry that cannot be read is left alone: nothing is copied over it (its reader answers the
// failure). A legacy entry that is absent or empty copies nothing; any other failure to read it,
// and a copy that cannot be written, is answered as the store's text. The two entries of the
// device identity are copied as a pair, whichever of them is named: both, only while neither
// current entry has a value and both legacy entries have one, or neither; a pair whose second
// write fails is taken back. A copy cut short (one current entry holds the legacy value of that
// entry, the other has no value while its legacy entry has one) is completed. Every read-and-write
// of the pair (this copy, a save, a clear, a load) holds one lock of the process, so none of them
// interleaves with another.
[[nodiscard]] common::Result<void> migrate_legacy_credential(platform::CredentialStore& store, std::string_view name);

// The stored URL, else CENTRAL_SYNC_BASE_URL (also when empty), else the placeholder URL; a
// stored URL that cannot be read falls back the same way for this call and is not written. Fails
// when the entry cannot be opened, and with the text of check_central_url_characters when the
// URL found cannot go into .env: a start must not go on to write it there.
[[nodiscard]] common::Result<std::string> read_central_url();
[[nodiscard]] common::Result<std::string> read_central_url(platform::CredentialStore& store);

// Cleans the URL (blanks at both ends and every trailing "/"), checks it and stores it with its
// letters' case unchanged.
[[nodiscard]] common::Result<void> save_central_url(std::string_view url);
[[nodiscard]] common::Result<void> save_central_url(platform::CredentialStore& store, std::string_view url);

// The device identity, or nothing when either entry is absent. A failed copy from the legacy
// service is answered as its text. The identity answered is a pair saved together: both current
// entries, or both copied from the legacy service, never one of each.
[[nodiscard]] common::Result<std::optional<DeviceCredential>> load_device_credential();
[[nodiscard]] common::Result<std::optional<DeviceCredential>> load_device_credential(platform::CredentialStore& store);

// The copy of both identity entries from the legacy service, as a start makes it before the web
// server is given the identity: a copy that could not read the legacy entry or write the current
// one is answered as the store's text, and the start ends with it. Started without the identity,
// the application would take a terminal moved from the legacy identifier for an unregistered one,
// and a new registration would be written over the identity that the copy failed to bring.
[[nodiscard]] common::Result<void> copy_legacy_device_identity();
[[nodiscard]] common::Result<void> copy_legacy_device_identity(platform::CredentialStore& store);

// Checks both values (no NUL, within the store's limit), then writes the identifier and the
// credential. A refusal writes nothing; when the credential cannot be written, the former
// identifier is put back (removed when there was none), so the stored pair stays as it was.
[[nodiscard]] common::Result<void> save_device_credential(std::string_view device_id, std::string_view credential);
[[nodiscard]] common::Result<void> save_device_credential(platform::CredentialStore& store, std::string_view device_id,
                                                          std::string_view credential);

// Removes both identity entries; an entry that is not there counts as removed. Both deletes are
// tried; the first other failure is answered as the store's text, and what could not be removed
// stays. The legacy entries stay.
[[nodiscard]] common::Result<void> clear_device_credential();
[[nodiscard]] common::Result<void> clear_device_credential(platform::CredentialStore& store);

// The stored password, or, when the current and the legacy entry are both absent or empty, a new
// one of 32 letters and digits, stored before it is answered. Any other failure to read either
// entry, or to copy the legacy one, is answered as the store's text and nothing is written: a new
// password would lock the shell out of its own cluster. A stored password with a line break or a
// NUL is refused with unusable_password_text().
[[nodiscard]] common::Result<std::string> get_or_create_pg_password();
[[nodiscard]] common::Result<std::string> get_or_create_pg_password(platform::CredentialStore& store,
                                                                   const RandomWord& random = secure_random_word);

}  // namespace tillhost::supervisor

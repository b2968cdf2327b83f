#include "supervisor/device_settings.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "platform/random.h"
#include "supervisor/commands.h"

namespace tillhost::supervisor {

namespace {

using platform::CredentialStore;

spdlog::logger& logger() { return common::log::get(common::log::kDeviceSettings); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Only an entry that is not there, or is there with an empty value, may be given a value. Any
// other failure to read it (a keyring still starting, a service restarted between two calls, a
// secret that is not a text) says nothing about what it holds, and writing over it would lose a
// kept secret for good.
bool has_no_value(const platform::CredentialResult<std::string>& read) {
  return read ? read->empty() : read.error().is_no_entry();
}

// Every read-and-write of the device identity (a save, a clear, the copy from the legacy service
// of a load or of a start) runs under this lock, so that a copy between its two writes and a
// page's save never interleave into a pair that nobody stored. Never destroyed: a start-up thread
// may still run while the process ends.
std::mutex& identity_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

}  // namespace

std::string placeholder_central_url() { return "https://" + std::string(kPlaceholderHost); }

std::string unusable_password_text() {
  return fmt::format(
      "The database password in the keyring entry {} contains a line break or NUL character, which the web "
      "application's configuration cannot hold.",
      platform::target_name(kCurrentService, kPgPasswordEntry));
}

common::Result<std::uint32_t> secure_random_word() {
  std::array<std::uint8_t, 4> bytes{};
  if (auto ok = platform::fill_random(bytes); !ok) return common::fail(ok.error());
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

common::Result<platform::CredentialEntry> credential_entry(CredentialStore& store, std::string_view name) {
  auto entry = store.open(kCurrentService, name);
  if (!entry) return common::fail(entry.error().message);
  return std::move(*entry);
}

namespace {

// The copy from the legacy service. Its failures (the legacy entry cannot be read, the copy
// cannot be written) are the error; otherwise the text of a failure to read the current entry,
// which is then left alone without a look at the legacy one, or nothing when it was read.
using LegacyCopy = common::Result<std::optional<std::string>>;

LegacyCopy copy_legacy_entry(CredentialStore& store, std::string_view name) {
  auto current = credential_entry(store, name);
  if (!current) return common::fail(current.error());
  if (auto value = store.read(*current); !has_no_value(value)) {
    if (value) return std::optional<std::string>();
    logger().warn("left the credential entry {} alone: {}", name, value.error().message);
    return std::optional<std::string>(value.error().message);
  }

  auto legacy = store.open(kLegacyService, name);
  if (!legacy) return common::fail(legacy.error().message);
  auto legacy_value = store.read(*legacy);
  if (!legacy_value) {
    if (legacy_value.error().is_no_entry()) return std::optional<std::string>();
    // Not "nothing to copy": a caller that took it so would make a new value where the legacy
    // installation kept one (a new database password locks the shell out of the migrated cluster).
    logger().warn("could not read the credential entry {} of {}: {}", name, kLegacyService, legacy_value.error().message);
    return common::fail(legacy_value.error().message);
  }
  if (legacy_value->empty()) return std::optional<std::string>();

  auto target = credential_entry(store, name);
  if (!target) return common::fail(target.error());
  if (auto written = store.write(*target, *legacy_value); !written) {
    logger().warn("could not copy the credential entry {} from {}: {}", name, kLegacyService, written.error().message);
    return common::fail(written.error().message);
  }
  logger().info("copied the credential entry {} from {}", name, kLegacyService);
  return std::optional<std::string>();
}

// The entry as its reader then reads it. A read that finds no value after a copy that could not
// read the current entry answers that failure: the legacy entry was never looked at, so "no
// value" is not known for both.
platform::CredentialResult<std::string> read_after_copy(CredentialStore& store, const platform::CredentialEntry& entry,
                                                         const std::optional<std::string>& unread) {
  auto value = store.read(entry);
  if (unread && has_no_value(value)) {
    return std::unexpected(platform::CredentialError{platform::CredentialFailure::platform, *unread});
  }
  return value;
}

bool is_identity_entry(std::string_view name) { return name == kDeviceIdEntry || name == kDeviceCredentialEntry; }

// For each identity entry, what copy_legacy_entry answers for one entry: the text of a failure to
// read it, which its reader then answers when it finds no value.
struct IdentityCopy {
  std::optional<std::string> device_id_unread;
  std::optional<std::string> credential_unread;
};

// The legacy identity, when both of its entries have a value: nothing when either has none; the
// store's text when either cannot be read.
common::Result<std::optional<std::array<std::string, 2>>> legacy_identity(CredentialStore& store) {
  std::array<std::string, 2> values;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string_view name = i == 0 ? kDeviceIdEntry : kDeviceCredentialEntry;
    auto legacy = store.open(kLegacyService, name);
    if (!legacy) return common::fail(legacy.error().message);
    auto value = store.read(*legacy);
    if (!value) {
      if (value.error().is_no_entry()) return std::optional<std::array<std::string, 2>>();
      logger().warn("could not read the credential entry {} of {}: {}", name, kLegacyService, value.error().message);
      return common::fail(value.error().message);
    }
    // Half a legacy identity is no identity to bring.
    if (value->empty()) return std::optional<std::array<std::string, 2>>();
    values[i] = std::move(*value);
  }
  return std::optional<std::array<std::string, 2>>(std::move(values));
}

// The copy of the device identity from the legacy service, which copies both entries or neither:
// only when neither current entry has a value, and only a legacy pair with both values. An
// identifier and a credential belong together; one current entry paired with the other's legacy
// value (after a clear that removed only one of them, say) is an identity nobody registered.
//
// One mixture is no such pairing but a copy cut short: one current entry holds the legacy value of
// that same entry while the other has no value and its legacy entry has one (the keyring refused
// the second write, and the take-back too). Left so, the terminal would have no identity for good,
// so that copy is completed. The caller holds identity_lock().
common::Result<IdentityCopy> copy_legacy_identity(CredentialStore& store) {
  auto id_entry = credential_entry(store, kDeviceIdEntry);
  if (!id_entry) return common::fail(id_entry.error());
  auto credential_handle = credential_entry(store, kDeviceCredentialEntry);
  if (!credential_handle) return common::fail(credential_handle.error());
  // Both are read, whatever the first answers, so that each reader afterwards reads its entry
  // as freshly as the other.
  const auto current_id = store.read(*id_entry);
  const auto current_credential = store.read(*credential_handle);
  IdentityCopy out;
  const auto unread = [](const platform::CredentialResult<std::string>& read, std::string_view name) {
    if (read || read.error().is_no_entry()) return std::optional<std::string>();
    logger().warn("left the credential entry {} alone: {}", name, read.error().message);
    return std::optional<std::string>(read.error().message);
  };
  out.device_id_unread = unread(current_id, kDeviceIdEntry);
  out.credential_unread = unread(current_credential, kDeviceCredentialEntry);
  const bool id_empty = has_no_value(current_id);
  const bool credential_empty = has_no_value(current_credential);
  // Both have a value, or one cannot be read: nothing to copy, nothing to complete.
  if (!id_empty && !credential_empty) return out;
  if ((!id_empty && !current_id) || (!credential_empty && !current_credential)) return out;

  auto legacy = legacy_identity(store);
  if (!legacy) return common::fail(legacy.error());
  if (!*legacy) return out;
  const std::array<std::string, 2>& legacy_values = **legacy;

  if (!id_empty || !credential_empty) {
    // One current entry has a value: only a copy cut short is completed.
    const bool id_half = !id_empty && *current_id == legacy_values[0];
    const bool credential_half = !credential_empty && *current_credential == legacy_values[1];
    if (!id_half && !credential_half) return out;
    const std::string_view missing = id_half ? kDeviceCredentialEntry : kDeviceIdEntry;
    const platform::CredentialEntry& target = id_half ? *credential_handle : *id_entry;
    if (auto written = store.write(target, legacy_values[id_half ? 1 : 0]); !written) {
      logger().warn("could not complete the copy of {} from {}: {}", missing, kLegacyService, written.error().message);
      return common::fail(written.error().message);
    }
    logger().info("completed the copy of the credential entries {} and {} from {}", kDeviceIdEntry,
                  kDeviceCredentialEntry, kLegacyService);
    return out;
  }

  if (auto written = store.write(*id_entry, legacy_values[0]); !written) {
    logger().warn("could not copy the credential entry {} from {}: {}", kDeviceIdEntry, kLegacyService,
                  written.error().message);
    return common::fail(written.error().message);
  }
  if (auto written = store.write(*credential_handle, legacy_values[1]); !written) {
    logger().warn("could not copy the credential entry {} from {}: {}", kDeviceCredentialEntry, kLegacyService,
                  written.error().message);
    // The identifier goes back to what it was, so that the next call copies the pair again.
    auto restored = current_id ? store.write(*id_entry, *current_id) : store.remove(*id_entry);
    if (!restored && !restored.error().is_no_entry()) {
      logger().error("could not take the copied {} back after the copy of {} failed: {}", kDeviceIdEntry,
                     kDeviceCredentialEntry, restored.error().message);
    }
    return common::fail(written.error().message);
  }
  logger().info("copied the credential entries {} and {} from {}", kDeviceIdEntry, kDeviceCredentialEntry,
                kLegacyService);
  return out;
}

}  // namespace

common::Result<void> migrate_legacy_credential(CredentialStore& store, std::string_view name) {
  if (is_identity_entry(name)) {
    std::lock_guard lock(identity_lock());
    auto copied = copy_legacy_identity(store);
    if (!copied) return common::fail(copied.error());
    return {};
  }
  auto copied = copy_legacy_entry(store, name);
  if (!copied) return common::fail(copied.error());
  return {};
}

common::Result<std::string> read_central_url(CredentialStore& store) {
  (void)migrate_legacy_credential(store, kCentralUrlEntry);
  auto entry = credential_entry(store, kCentralUrlEntry);
  if (!entry) return common::fail(entry.error());
  // A read that fails falls back for this start only; nothing is written, so the stored URL is
  // read again next time.
  std::string url;
  if (auto value = store.read(*entry); value && !value->empty()) {
    url = std::move(*value);
  } else if (const char* from_env = std::getenv(std::string(kCentralUrlVariable).c_str());
             from_env && common::text::is_valid_utf8(from_env)) {
    url = from_env;
  } else {
    return placeholder_central_url();
  }
  // Stored by an earlier version, or set in the environment, without the checks of a save.
  if (auto usable = check_central_url_characters(url); !usable) return common::fail(usable.error());
  return url;
}

common::Result<void> check_central_url_characters(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return common::fail(std::string(kCentralUrlControl));
  }
  if (common::text::has_white_space(url) || url.find_first_of("\"'#$\\") != std::string_view::npos) {
    return common::fail(std::string(kCentralUrlCharacters));
  }
  return {};
}

common::Result<void> save_central_url(CredentialStore& store, std::string_view url) {
  std::string cleaned = common::text::trim(url);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty()) return common::fail(std::string(kCentralUrlRequired));

  const std::string lowered = common::text::to_lower(cleaned);
  if (!starts_with(lowered, "https://") && !starts_with(lowered, "http://")) {
    return common::fail(std::string(kCentralUrlScheme));
  }
  if (lowered.find(kPlaceholderHost) != std::string::npos) return common::fail(std::string(kCentralUrlPlaceholder));
  if (auto usable = check_central_url_characters(cleaned); !usable) return common::fail(usable.error());

  auto entry = credential_entry(store, kCentralUrlEntry);
  if (!entry) return common::fail(entry.error());
  if (auto written = store.write(*entry, cleaned); !written) return common::fail(written.error().message);
  return {};
}

common::Result<std::optional<DeviceCredential>> load_device_credential(CredentialStore& store) {
  // Held to the end, so that the pair read is the pair the copy, or a save, left whole.
  std::lock_guard lock(identity_lock());
  auto copied = copy_legacy_identity(store);
  if (!copied) return common::fail(copied.error());

  auto id_entry = credential_entry(store, kDeviceIdEntry);
  if (!id_entry) return common::fail(id_entry.error());
  auto device_id = read_after_copy(store, *id_entry, copied->device_id_unread);
  if (!device_id) {
    if (device_id.error().is_no_entry()) return std::optional<DeviceCredential>();
    return common::fail(device_id.error().message);
  }

  auto credential_handle = credential_entry(store, kDeviceCredentialEntry);
  if (!credential_handle) return common::fail(credential_handle.error());
  auto credential = read_after_copy(store, *credential_handle, copied->credential_unread);
  if (!credential) {
    if (credential.error().is_no_entry()) return std::optional<DeviceCredential>();
    return common::fail(credential.error().message);
  }
  return std::optional<DeviceCredential>(DeviceCredential{std::move(*device_id), std::move(*credential)});
}

common::Result<void> copy_legacy_device_identity(CredentialStore& store) {
  std::lock_guard lock(identity_lock());
  if (auto copied = copy_legacy_identity(store); !copied) return common::fail(copied.error());
  return {};
}

common::Result<void> save_device_credential(CredentialStore& store, std::string_view device_id, std::string_view credential) {
  // Both values are checked before either is written, so that a refusal never leaves a pair that
  // was not saved together.
  for (const auto& [value, nul_text] : {std::pair{device_id, kDeviceIdNul}, std::pair{credential, kDeviceCredentialNul}}) {
    if (value.find('\0') != std::string_view::npos) return common::fail(std::string(nul_text));
    if (auto usable = CredentialStore::check_value(value); !usable) return common::fail(usable.error().message);
  }

  std::lock_guard lock(identity_lock());
  auto id_entry = credential_entry(store, kDeviceIdEntry);
  if (!id_entry) return common::fail(id_entry.error());
  auto credential_handle = credential_entry(store, kDeviceCredentialEntry);
  if (!credential_handle) return common::fail(credential_handle.error());
  // The identifier as it was, to be put back should the credential not be taken.
  auto former_id = store.read(*id_entry);
  if (!former_id && !former_id.error().is_no_entry()) return common::fail(former_id.error().message);

  if (auto written = store.write(*id_entry, device_id); !written) return common::fail(written.error().message);
  if (auto written = store.write(*credential_handle, credential); !written) {
    auto restored = former_id ? store.write(*id_entry, *former_id) : store.remove(*id_entry);
    if (!restored && !restored.error().is_no_entry()) {
      logger().error("could not put the former {} back after the write of {} failed: {}", kDeviceIdEntry,
                     kDeviceCredentialEntry, restored.error().message);
    }
    return common::fail(written.error().message);
  }
  return {};
}

common::Result<void> clear_device_credential(CredentialStore& store) {
  // Both deletes are tried whatever the first answers: a clear asked for removes all it can, and
  // the half that stays is never paired with the other half's legacy entry: the legacy identity
  // is copied only while neither entry has a value, or, where the half left is the legacy value
  // of its own entry, completed into the whole legacy pair. The first failure is answered.
  std::lock_guard lock(identity_lock());
  std::optional<std::string> failure;
  for (const auto name : {kDeviceIdEntry, kDeviceCredentialEntry}) {
    auto entry = credential_entry(store, name);
    if (!entry) {
      if (!failure) failure = entry.error();
      continue;
    }
    // An entry that is already gone is what was asked for.
    if (auto removed = store.remove(*entry); !removed && !removed.error().is_no_entry() && !failure) {
      failure = removed.error().message;
    }
  }
  if (failure) return common::fail(std::move(*failure));
  return {};
}

common::Result<std::string> get_or_create_pg_password(CredentialStore& store, const RandomWord& random) {
  // A new password is made only when neither the current nor the legacy entry holds one: the
  // copy's failure is answered as it is.
  auto copied = copy_legacy_entry(store, kPgPasswordEntry);
  if (!copied) return common::fail(copied.error());
  auto entry = credential_entry(store, kPgPasswordEntry);
  if (!entry) return common::fail(entry.error());
  auto stored = read_after_copy(store, *entry, *copied);
  if (stored && !stored->empty()) {
    // Written by another program, or by an earlier version. The password goes bare into the web
    // application's .env and into initdb's password file, where a line break would split it.
    if (stored->find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return common::fail(unusable_password_text());
    }
    return std::move(*stored);
  }
  if (!has_no_value(stored)) return common::fail(stored.error().message);

  // Words whose five high bits are all set would map past the alphabet's 62 characters; drawing
  // again for them keeps every character equally likely.
  std::string password;
  password.reserve(kPasswordLength);
  while (password.size() < kPasswordLength) {
    auto word = random();
    if (!word) return common::fail(word.error());
    if ((*word >> 27) == 31) continue;
    password.push_back(kPasswordAlphabet[*word >> 26]);
  }

  auto target = credential_entry(store, kPgPasswordEntry);
  if (!target) return common::fail(target.error());
  if (auto written = store.write(*target, password); !written) return common::fail(written.error().message);
  logger().info("made a new local database password and stored it as {}", kPgPasswordEntry);
  return password;
}

common::Result<std::string> read_central_url() { return read_central_url(platform::default_credential_store()); }
common::Result<void> save_central_url(std::string_view url) { return save_central_url(platform::default_credential_store(), url); }
common::Result<std::optional<DeviceCredential>> load_device_credential() {
  return load_device_credential(platform::default_credential_store());
}
common::Result<void> copy_legacy_device_identity() { return copy_legacy_device_identity(platform::default_credential_store()); }
common::Result<void> save_device_credential(std::string_view device_id, std::string_view credential) {
  return save_device_credential(platform::default_credential_store(), device_id, credential);
}
common::Result<void> clear_device_credential() { return clear_device_credential(platform::default_credential_store()); }
common::Result<std::string> get_or_create_pg_password() {
  return get_or_create_pg_password(platform::default_credential_store());
}

}  // namespace tillhost::supervisor

namespace tillhost::supervisor::commands {

common::Answer store_central_url(const std::string& url) {
  if (auto saved = supervisor::save_central_url(url); !saved) return common::fail(saved.error());
  return common::OrderedJson(nullptr);
}

common::Answer load_device_credential() {
  auto loaded = supervisor::load_device_credential();
  if (!loaded) return common::fail(loaded.error());
  if (!*loaded) return common::OrderedJson(nullptr);
  return common::OrderedJson::array({(*loaded)->device_id, (*loaded)->credential});
}

common::Answer store_device_credential(const std::string& device_id, const std::string& credential) {
  if (auto saved = supervisor::save_device_credential(device_id, credential); !saved) return common::fail(saved.error());
  return common::OrderedJson(nullptr);
}

common::Answer clear_device_credential() {
  if (auto cleared = supervisor::clear_device_credential(); !cleared) return common::fail(cleared.error());
  return common::OrderedJson(nullptr);
}

}  // namespace tillhost::supervisor::commands

/*
 * Builds the store's failure values with their fixed texts, and checks names and values against
 * the store's limits, counted in UTF-16 code units, before any store is touched. open forms the
 * "{entry}.{service}" target and checks the target and entry lengths without reaching a store.
 * write runs check_value first and only then calls the store's own write_checked, so that method
 * is reached through write only with a value that passed.
 */
#include "platform/credential_store.h"

#include <fmt/format.h>

#include "common/text.h"

namespace tillhost::platform {

namespace credential_text {

std::string no_access(std::string_view detail) {
  return fmt::format("Couldn't access platform secure storage: {}", detail);
}

std::string platform_failure(std::string_view detail) {
  return fmt::format("Platform secure storage failure: {}", detail);
}

std::string too_long(std::string_view attribute, std::size_t limit) {
  return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
}

}  // namespace credential_text

CredentialError no_entry_error() {
  return {CredentialFailure::no_entry, std::string(credential_text::kNoEntry)};
}
CredentialError no_access_error(std::string_view detail) {
  return {CredentialFailure::no_access, credential_text::no_access(detail)};
}
CredentialError platform_error(std::string_view detail) {
  return {CredentialFailure::platform, credential_text::platform_failure(detail)};
}
CredentialError bad_encoding_error() {
  return {CredentialFailure::bad_encoding, std::string(credential_text::kBadEncoding)};
}
CredentialError too_long_error(std::string_view attribute, std::size_t limit) {
  return {CredentialFailure::too_long, credential_text::too_long(attribute, limit)};
}

// Counts lead bytes only, which is right only for valid UTF-8, hence the check first: "é€😀" has
// lead bytes 0xC3, 0xE2 and 0xF0, giving 1 + 1 + 2 = 4 units.
std::optional<std::size_t> utf16_length(std::string_view text) {
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
  }
  return units;
}

std::string target_name(std::string_view service, std::string_view entry) {
  std::string target;
  target.reserve(entry.size() + 1 + service.size());
  target.append(entry).append(".").append(service);
  return target;
}

CredentialResult<CredentialEntry> CredentialStore::open(std::string_view service, std::string_view entry) const {
  CredentialEntry handle{std::string(service), std::string(entry), target_name(service, entry)};
  const auto target_units = utf16_length(handle.target);
  if (!target_units) return std::unexpected(bad_encoding_error());
  if (*target_units > credential_text::kTargetLimit) {
    return std::unexpected(too_long_error(credential_text::kTargetAttribute, credential_text::kTargetLimit));
  }
  // The entry is the part of a valid target before an ASCII dot, so it is valid UTF-8 as well and
  // the length is always present here.
  if (*utf16_length(handle.entry) > credential_text::kUserLimit) {
    return std::unexpected(too_long_error(credential_text::kUserAttribute, credential_text::kUserLimit));
  }
  return handle;
}

CredentialResult<void> CredentialStore::check_value(std::string_view value) {
  const auto units = utf16_length(value);
  if (!units) return std::unexpected(bad_encoding_error());
  // Each code unit takes two bytes: 1,280 units make 2,560 bytes and pass, while 1,281 units make
  // 2,562 and are refused.
  if (*units * 2 > credential_text::kValueLimitBytes) {
    return std::unexpected(too_long_error(credential_text::kValueAttribute, credential_text::kValueLimitBytes));
  }
  return {};
}

CredentialResult<void> CredentialStore::write(const CredentialEntry& entry, std::string_view value) {
  // The checks run first, so a refused value never reaches write_checked.
  if (auto checked = check_value(value); !checked) return checked;
  return write_checked(entry, value);
}

}  // namespace tillhost::platform

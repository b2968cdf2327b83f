/*
 * Keeps credentials in a map keyed by target name and serves read, checked write and remove from
 * it, recording each call first. Injected failures are checked before the map is touched, so a
 * failed call is still recorded but changes no value. The test helpers read or put bytes directly
 * under target_name(service, entry) without recording a call.
 */
#include "platform/memory_credential_store.h"

#include <algorithm>

#include "common/text.h"

namespace tillhost::platform {

std::optional<CredentialError> MemoryCredentialStore::injected(Operation operation, const std::string& target) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    // The first matching failure in insertion order wins. One without a target matches every
    // entry, so a general fail set earlier shadows a later fail_once on the same operation.
    if (it->operation != operation || (it->target && *it->target != target)) continue;
    CredentialError error = it->error;
    // The error is copied out before erase invalidates the iterator, and only one-time failures
    // are taken out.
    if (it->once) failures_.erase(it);
    return error;
  }
  return std::nullopt;
}

CredentialResult<std::string> MemoryCredentialStore::read(const CredentialEntry& entry) {
  calls_.push_back({Operation::read, entry.target});
  if (auto error = injected(Operation::read, entry.target)) return std::unexpected(*error);
  const auto it = values_.find(entry.target);
  if (it == values_.end()) return std::unexpected(no_entry_error());
  // Bytes put with put_raw may be invalid UTF-8, and they surface as an encoding error rather than
  // as text.
  if (!common::text::is_valid_utf8(it->second)) return std::unexpected(bad_encoding_error());
  return it->second;
}

CredentialResult<void> MemoryCredentialStore::write_checked(const CredentialEntry& entry, std::string_view value) {
  calls_.push_back({Operation::write, entry.target});
  if (auto error = injected(Operation::write, entry.target)) return std::unexpected(*error);
  values_.insert_or_assign(entry.target, std::string(value));
  return {};
}

CredentialResult<void> MemoryCredentialStore::remove(const CredentialEntry& entry) {
  calls_.push_back({Operation::remove, entry.target});
  if (auto error = injected(Operation::remove, entry.target)) return std::unexpected(*error);
  // Removing an absent entry reports no entry, as a read of it does.
  if (values_.erase(entry.target) == 0) return std::unexpected(no_entry_error());
  return {};
}

void MemoryCredentialStore::put_raw(std::string_view service, std::string_view entry, std::string bytes) {
  values_.insert_or_assign(target_name(service, entry), std::move(bytes));
}

std::optional<std::string> MemoryCredentialStore::stored(std::string_view service, std::string_view entry) const {
  const auto it = values_.find(target_name(service, entry));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::fail(Operation operation, CredentialError error) {
  failures_.push_back({operation, std::nullopt, std::move(error)});
}

void MemoryCredentialStore::fail(Operation operation, CredentialError error, std::string_view service,
                                 std::string_view entry) {
  failures_.push_back({operation, target_name(service, entry), std::move(error)});
}

void MemoryCredentialStore::fail_once(Operation operation, CredentialError error, std::string_view service,
                                      std::string_view entry) {
  failures_.push_back({operation, target_name(service, entry), std::move(error), true});
}

std::size_t MemoryCredentialStore::changes_of(std::string_view service, std::string_view entry) const {
  const auto target = target_name(service, entry);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    // Reads are not changes. A write or removal counts even when an injected failure stopped it,
    // since calls are recorded before the check.
    return c.target == target && c.operation != Operation::read;
  }));
}

}  // namespace tillhost::platform

#pragma once
// An in-memory credential store with the contract of the platform's one, for tests of the rules
// built on top of it. It can be told to fail a chosen operation with a chosen failure, and it
// records every operation that reached it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"

namespace tillhost::platform {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation { read, write, remove };

  struct Call {
    Operation operation;
    std::string target;
    bool operator==(const Call&) const = default;
  };

  [[nodiscard]] CredentialResult<std::string> read(const CredentialEntry& entry) override;
  [[nodiscard]] CredentialResult<void> remove(const CredentialEntry& entry) override;

  // Stores a value as it is, bypassing the write checks: a secret that is not a text, or one
  // over the limit that another program left behind.
  void put_raw(std::string_view service, std::string_view entry, std::string bytes);
  // The stored bytes, or nothing when the entry is absent.
  std::optional<std::string> stored(std::string_view service, std::string_view entry) const;

  // From now on, the operation fails with the error, for every entry or for the one entry.
  // A failed operation changes nothing.
  void fail(Operation operation, CredentialError error);
  void fail(Operation operation, CredentialError error, std::string_view service, std::string_view entry);
  // Only the next such operation on the entry fails.
  void fail_once(Operation operation, CredentialError error, std::string_view service, std::string_view entry);
  void clear_failures() { failures_.clear(); }

  // Every operation that reached the store (after the checks of write), in order.
  const std::vector<Call>& calls() const { return calls_; }
  // The writes and removals that reached the entry.
  std::size_t changes_of(std::string_view service, std::string_view entry) const;

 protected:
  [[nodiscard]] CredentialResult<void> write_checked(const CredentialEntry& entry, std::string_view value) override;

 private:
  struct Failure {
    Operation operation;
    std::optional<std::string> target;  // nothing: every entry
    CredentialError error;
    bool once = false;
  };

  // The failure set for the operation, taken out when it was for one time only.
  std::optional<CredentialError> injected(Operation operation, const std::string& target);

  std::map<std::string, std::string, std::less<>> values_;  // by target name
  std::vector<Failure> failures_;
  std::vector<Call> calls_;
};

}  // namespace tillhost::platform

#pragma once
// The credential store over the Secret Service (libsecret), this platform's credential manager.
//
// One item per entry, found by the attribute "target" holding the target name; the item also
// carries the entry name as "user", the target name as its label, and the value as UTF-8 text.
// New items go into the default collection. Nothing ever prompts: a locked keyring, or none to
// store into, is a failure to access the store, as is a session bus or Secret Service that
// cannot be reached or does not answer in time.

#include <chrono>

#include "platform/credential_store.h"

namespace tillhost::platform {

class SecretServiceStore final : public CredentialStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5'000};

  // Each operation, from connecting to the last answer, is given up after the time-out.
  explicit SecretServiceStore(std::chrono::milliseconds timeout = kDefaultTimeout) : timeout_(timeout) {}

  [[nodiscard]] CredentialResult<std::string> read(const CredentialEntry& entry) override;
  [[nodiscard]] CredentialResult<void> remove(const CredentialEntry& entry) override;

 protected:
  [[nodiscard]] CredentialResult<void> write_checked(const CredentialEntry& entry, std::string_view value) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tillhost::platform

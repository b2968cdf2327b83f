/*
 * Builds the rejection texts for page-command arguments and reads named arguments out of a
 * CommandArgs. Every reader starts at lookup, which rejects a bytes payload and a missing key.
 * Required readers pass that failure on, while optional readers turn a missing key into none
 * unless the call carried bytes. A reader's own message is wrapped by invalid_args so the page
 * sees both the key and the command.
 */
#include "common/command_args.h"

#include <fmt/format.h>

namespace tillhost::common::args {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string nested_too_deep() {
  // With kMaxNesting at 128 the text reads "nested deeper than 128 levels".
  return fmt::format("the call's arguments are nested deeper than {} levels of arrays and objects", kMaxNesting);
}

std::string call_too_large() {
  // Integer division gives whole MiB: kMaxCallBytes of 16 * 1024 * 1024 reads as 16.
  return fmt::format("ipc: the call's body is larger than {} MiB", kMaxCallBytes / (1024 * 1024));
}

Result<const Json*> lookup(const CommandArgs& a, std::string_view command, std::string_view key) {
  if (a.bytes_payload) {
    return fail(invalid_args(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  // A value that is not an object, such as an array, finds no key and falls to the missing-key
  // rejection.
  if (a.value.is_object()) {
    auto it = a.value.find(key);
    if (it != a.value.end()) return &*it;
  }
  return fail(invalid_args(key, command, missing_key(command, key)));
}

Result<std::string> required_text(const CommandArgs& a, std::string_view command, std::string_view key) {
  return record<std::string>(a, command, key, json_read::text);
}

namespace {

// Optional arguments: a missing key reads as none, like null.
template <class T, class Reader>
Result<std::optional<T>> optional_arg(const CommandArgs& a, std::string_view command, std::string_view key,
                                      Reader&& reader) {
  auto value = lookup(a, command, key);
  if (!value) {
    // A bytes payload has no keys at all, so its rejection is kept rather than read as an absent
    // value.
    if (a.bytes_payload) return fail(std::move(value.error()));
    return std::optional<T>();
  }
  auto read = reader(**value);
  if (!read) return fail(invalid_args(key, command, read.error()));
  return std::move(*read);
}

}  // namespace

Result<std::optional<std::string>> optional_text(const CommandArgs& a, std::string_view command,
                                                 std::string_view key) {
  return optional_arg<std::string>(a, command, key, json_read::optional_text);
}

Result<std::optional<std::uint16_t>> optional_u16(const CommandArgs& a, std::string_view command,
                                                  std::string_view key) {
  return optional_arg<std::uint16_t>(a, command, key, json_read::optional_u16);
}

Result<const Json*> any_value(const CommandArgs& a, std::string_view command, std::string_view key) {
  return lookup(a, command, key);
}

}  // namespace tillhost::common::args

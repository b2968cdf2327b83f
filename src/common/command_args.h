#pragma once
// The arguments of one page command and their decoding. A failure is the whole rejection text,
// "invalid args `{key}` for command `{command}`: {message}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tillhost::common {

// The largest call a page may send, in bytes of text: far above any real call (a receipt with a
// large logo is a few hundred kilobytes), far below what would make the shell grow without bound.
// What the text holds is bounded too: kMaxValues values.
inline constexpr std::size_t kMaxCallBytes = 16 * 1024 * 1024;

struct CommandArgs {
  Json value = Json::object();  // the arguments object as the page sent it
  bool bytes_payload = false;   // the call carried raw bytes instead of a JSON object

  static CommandArgs object(Json v) { return CommandArgs{std::move(v), false}; }
  static CommandArgs bytes() { return CommandArgs{Json::object(), true}; }
};

namespace args {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);
std::string missing_key(std::string_view command, std::string_view key);
// The rejection of a call whose arguments nest deeper than kMaxNesting levels (the arguments
// object itself is level 1), before anything reads them.
std::string nested_too_deep();
// The rejection of a call larger than the shell takes, whether by its bytes (kMaxCallBytes) or by
// its values (kMaxValues): a page sees one limit, "ipc: the call's body is larger than 16 MiB".
std::string call_too_large();

// The value under `key`, or the rejection for a missing key / a bytes payload.
[[nodiscard]] Result<const Json*> lookup(const CommandArgs& args, std::string_view command, std::string_view key);

[[nodiscard]] Result<std::string> required_text(const CommandArgs& args, std::string_view command, std::string_view key);
[[nodiscard]] Result<std::optional<std::string>> optional_text(const CommandArgs& args, std::string_view command,
                                                               std::string_view key);
[[nodiscard]] Result<std::optional<std::uint16_t>> optional_u16(const CommandArgs& args, std::string_view command,
                                                                std::string_view key);
// Any JSON value, null included; the key must be there. The value stays in `args`.
[[nodiscard]] Result<const Json*> any_value(const CommandArgs& args, std::string_view command, std::string_view key);

// A record under `key`, read by `reader`.
template <class T, class Reader>
[[nodiscard]] Result<T> record(const CommandArgs& a, std::string_view command, std::string_view key, Reader&& reader) {
  auto value = lookup(a, command, key);
  if (!value) return fail(std::move(value.error()));
  auto read = reader(**value);
  if (!read) return fail(invalid_args(key, command, read.error()));
  return std::move(*read);
}

}  // namespace args
}  // namespace tillhost::common

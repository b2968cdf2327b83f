/*
 * Decides whether a download the engine calls finished arrived whole, by setting the bytes
 * received against the Content-Length the response announced. announced_length reads that header
 * strictly. download_shortfall uses it, and skips the comparison when the body carries any content
 * coding other than identity.
 */
#include "desktop/download_whole.h"

#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <glib.h>

#include "common/text.h"

namespace tillhost::desktop {
namespace {

// HTTP's optional white space is only space and tab, so a line end around a number makes it no
// number.
bool is_http_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_http_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_http_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_identity(std::string_view coding) {
  constexpr std::string_view kIdentity = "identity";
  // The sizes are compared first, so only the whole word matches, in any case: "Identity" matches,
  // while "identity2" and "ident" do not.
  return coding.size() == kIdentity.size() && g_ascii_strncasecmp(coding.data(), kIdentity.data(), kIdentity.size()) == 0;
}

// Whether the body was sent as it is: no encoding named, or only "identity".
bool sent_as_it_is(const std::optional<std::string>& encoding) {
  // Each comma-separated entry is trimmed and empty entries are skipped. "identity, gzip" gives
  // false, while " , identity" gives true.
  if (!encoding) return true;
  std::string_view rest = *encoding;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view coding = trimmed(rest.substr(0, comma));
    if (!coding.empty() && !is_identity(coding)) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::uint64_t> announced_length(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This checks that value * 10 + digit fits before computing it. Twenty digits
    // "18446744073709551615" pass, while "18446744073709551616" gives nothing.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> download_shortfall(const DownloadEnd& end) {
  // A length that is no number is reported before the coding is looked at, so it fails even an
  // encoded body. Two headers joined as "5, 7" fail this way.
  if (!end.content_length) return std::nullopt;
  const auto announced = announced_length(*end.content_length);
  if (!announced) {
    return fmt::format("it ended after {} bytes, and the length it announced, {}, is not a number", end.received,
                       common::text::debug_quoted(*end.content_length));
  }
  if (!sent_as_it_is(end.content_encoding)) return std::nullopt;
  // Both short and long bodies are reported: with 700 received of 1000 announced, the message is
  // "it ended after 700 of 1000 bytes".
  if (end.received != *announced) return fmt::format("it ended after {} of {} bytes", end.received, *announced);
  return std::nullopt;
}

}  // namespace tillhost::desktop

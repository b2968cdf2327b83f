#pragma once
// Whether a download that the engine calls finished arrived whole, toolkit-free. The engine ends a
// body that a closed connection cut before its announced length as if it were whole, so the host
// holds what the engine wrote against what the response announced.

#include <cstdint>
#include <optional>
#include <string>

namespace tillhost::desktop {

// What an HTTP response announced of its body, as its headers carry it, and what the engine
// wrote of it.
struct DownloadEnd {
  std::optional<std::string> content_length;    // the Content-Length header, several joined by ", "
  std::optional<std::string> content_encoding;  // the Content-Encoding header, likewise
  std::uint64_t received = 0;                   // the bytes the engine wrote
};

// The announced length read as HTTP writes it: decimal digits only, white space around them
// allowed, no sign, within 64 bits. Nothing for any other text ("+5", "-1", "5, 7", "0x10").
[[nodiscard]] std::optional<std::uint64_t> announced_length(std::string_view text);

// Why the download is not whole ("it ended after {n} of {m} bytes"), or nothing when it is, or
// when nothing was announced to hold it against. A length that is no number cannot be held
// against anything, so such a download is not whole either. Where the body is content-encoded,
// the engine writes the decoded bytes while the length counts the encoded ones, and the engine
// tells nothing of the latter: the length cannot be checked there.
[[nodiscard]] std::optional<std::string> download_shortfall(const DownloadEnd& end);

}  // namespace tillhost::desktop

// Whether a download the engine calls finished arrived whole: what it wrote held against the
// length its response announced.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/download_whole.h"

namespace tillhost::desktop {
namespace {

// announced_length is expected to take only an unsigned run of decimal digits, with blanks around
// it ignored: " 42\t" gives 42, while a sign, a comma, a hex prefix, an exponent or trailing
// letters give nothing.
TEST(DownloadWhole, AnnouncedLengthsAreDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> length;
  };
  // UINT64_MAX is 18446744073709551615, so one more, 18446744073709551616, must come back empty
  // rather than wrap round to 0, and so must any longer run of digits.
  const Case cases[] = {
      {"0", 0},
      {"5000000", 5000000},
      {" 42\t", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5, 7", std::nullopt},
      {"5,5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
  };
  // The text is printed inside quotes so that the empty and blank cases can be told apart in a
  // failure.
  for (const auto& c : cases) EXPECT_EQ(announced_length(c.text), c.length) << '"' << c.text << '"';
}

// download_shortfall answers nothing when the download counts as whole. Otherwise it answers a
// sentence: with a usable length, the bytes written against it, whether fewer or more; with an
// unusable length, the bytes written and the quoted length text.
TEST(DownloadWhole, WhatArrivedIsHeldAgainstWhatWasAnnounced) {
  struct Case {
    const char* what;
    // Built from three values in order: the announced length text or nothing, the encoding text or
    // nothing, and the count of bytes written.
    DownloadEnd end;
    std::optional<std::string> shortfall;
  };
  // "identity", in any case and with blanks around it, is held like no encoding, so 50 of 100 is
  // still short. Any other encoding in the list, gzip after identity included, skips the
  // comparison, yet a length that is no number is reported all the same. With no length at all,
  // nothing is compared.
  const Case cases[] = {
      {"whole", {"5000000", std::nullopt, 5000000}, std::nullopt},
      {"cut short", {"5000000", std::nullopt, 3000000}, "it ended after 3000000 of 5000000 bytes"},
      {"more than announced", {"10", std::nullopt, 12}, "it ended after 12 of 10 bytes"},
      {"nothing of a body announced empty", {"0", std::nullopt, 0}, std::nullopt},
      {"nothing announced", {std::nullopt, std::nullopt, 3000}, std::nullopt},
      {"a length that is no number", {"-5", std::nullopt, 0},
       "it ended after 0 bytes, and the length it announced, \"-5\", is not a number"},
      {"two lengths", {"3000, 3000", std::nullopt, 3000},
       "it ended after 3000 bytes, and the length it announced, \"3000, 3000\", is not a number"},
      {"identity is no encoding", {"100", "identity", 50}, "it ended after 50 of 100 bytes"},
      {"nor is IDENTITY", {"100", " IDENTITY ", 50}, "it ended after 50 of 100 bytes"},
      // The engine writes the decoded bytes; the length counts the encoded ones.
      {"compressed, decoded bytes written", {"2077", "gzip", 700000}, std::nullopt},
      {"compressed after identity", {"2077", "identity, gzip", 700000}, std::nullopt},
      {"compressed, and a length that is no number", {"abc", "gzip", 700000},
       "it ended after 700000 bytes, and the length it announced, \"abc\", is not a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_shortfall(c.end), c.shortfall) << c.what;
}

}  // namespace
}  // namespace tillhost::desktop

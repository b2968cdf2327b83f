/*
 * Checks the text helpers by feeding fixed inputs and comparing the exact output: trimming Unicode
 * white space, UTF-8 checking and lossy repair, full lowercasing, debug-style quoting, shortest
 * float text and RFC 3339 time stamps. Any change in a helper's output form shows up here as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "common/time.h"

namespace tillhost {
namespace {

// Empty and all-blank inputs both come back empty. is_blank agrees with trim: an em space counts
// as blank, a dot does not.
TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f a b \n", "a b"},
      {"\u00a0x\u3000", "x"},              // no-break space, ideographic space
      {"\u0085x\u2028\u2029", "x"},         // next line, line and paragraph separators
      {"\u200bx", "\u200bx"},               // zero-width space is not White_Space
      {"\u00e9", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::text::trim(c.in), c.out) << c.in;
  EXPECT_TRUE(common::text::is_blank(" \u2003 "));
  EXPECT_FALSE(common::text::is_blank(" . "));
}

// Blanks around undecodable bytes are still stripped, and the bytes themselves are kept as they
// are. An embedded NUL is valid UTF-8, so its length is passed explicitly through string_view.
TEST(Trim, InvalidUtf8KeepsItsBytes) {
  EXPECT_EQ(common::text::trim(" \xff\xfe "), "\xff\xfe");
  EXPECT_FALSE(common::text::is_valid_utf8("\xff"));
  EXPECT_FALSE(common::text::is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_TRUE(common::text::is_valid_utf8(std::string_view("a\0b", 3)));
}

// Lowercasing can change the byte length: one capital becomes "i" plus a combining dot. A sigma at
// the end of a word takes the final form. Undecodable bytes pass through unchanged.
TEST(ToLower, FullUnicodeMapping) {
  EXPECT_EQ(common::text::to_lower("ESCPOS_TCP"), "escpos_tcp");
  EXPECT_EQ(common::text::to_lower("\u00c9T\u00c9"), "\u00e9t\u00e9");
  EXPECT_EQ(common::text::to_lower("\u0130"), "i\u0307");  // dotted capital I becomes two code points
  EXPECT_EQ(common::text::to_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  EXPECT_EQ(common::text::to_lower("\xff"), "\xff");
}

TEST(DebugQuoted, EscapesLikeADebugForm) {
  EXPECT_EQ(common::text::debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(common::text::debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(common::text::debug_quoted("\t\r\n"), "\"\\t\\r\\n\"");
  EXPECT_EQ(common::text::debug_quoted(std::string_view("\0", 1)), "\"\\0\"");
  EXPECT_EQ(common::text::debug_quoted("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(common::text::debug_quoted("it's \u00e9"), "\"it's \u00e9\"");
  EXPECT_EQ(common::text::debug_quoted("\u200b"), "\"\\u{200b}\"");
  EXPECT_EQ(common::text::debug_option(std::nullopt), "None");
  EXPECT_EQ(common::text::debug_option(std::string("s-1")), "Some(\"s-1\")");
}

// Whole values keep ".0". 1e-5 and 9.999e15 are written plainly, while 1.5e-7, 1e16 and larger use
// the shortest exponent form, with no plus sign and no exponent padding.
TEST(ShortestFloat, PlainInTheMiddleRangeExponentOutside) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {80.0, "80.0"},   {0.5, "0.5"},       {80.5, "80.5"},     {1.0, "1.0"},         {-1.0, "-1.0"},
      {1e16, "1e16"},   {1.5e-7, "1.5e-7"}, {1e-5, "0.00001"},  {9.999e15, "9999000000000000.0"},
      {0.1, "0.1"},     {123.456, "123.456"}, {1.5e300, "1.5e300"}, {-2.5e-9, "-2.5e-9"}, {0.0, "0.0"},
      {1e21, "1e21"},   {2.5, "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::text::shortest_float(c.in), c.out) << c.out;
  EXPECT_EQ(common::text::shortest_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(common::text::shortest_float(-std::numeric_limits<double>::infinity()), "-inf");
}

// Fraction digits come in groups of three, using the fewest that hold the value: 120 ms gives
// .120, 1 µs gives .000001 and 7 ns gives nine digits. A whole second has no fraction, and the
// offset is written +00:00 rather than Z.
TEST(Rfc3339, OffsetAndFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 12 / 16} + hours{8} + minutes{5} + seconds{9};
  EXPECT_EQ(common::rfc3339_utc(base), "2026-12-16T08:05:09+00:00");
  EXPECT_EQ(common::rfc3339_utc(base + milliseconds{120}), "2026-12-16T08:05:09.120+00:00");
  EXPECT_EQ(common::rfc3339_utc(base + microseconds{1}), "2026-12-16T08:05:09.000001+00:00");
  EXPECT_EQ(common::rfc3339_utc(base + nanoseconds{7}), "2026-12-16T08:05:09.000000007+00:00");
  EXPECT_EQ(common::rfc3339_utc(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(common::rfc3339_utc(sys_days{year{2000} / 2 / 29} + hours{23} + minutes{59} + seconds{59}),
            "2000-02-29T23:59:59+00:00");
}

}  // namespace
}  // namespace tillhost

namespace tillhost {
namespace {

// A cut-off lead byte with its one valid continuation forms a single subpart. In the encoded
// surrogate, the lead byte \xed cannot be followed by \xa0, so each of the three bytes becomes its
// own replacement. A NUL passes through.
TEST(LossyUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(common::text::lossy_utf8("plain \u00e9"), "plain \u00e9");
  EXPECT_EQ(common::text::lossy_utf8("a\xff" "b"), "a" + r + "b");
  EXPECT_EQ(common::text::lossy_utf8("\xe2\x82"), r);            // a truncated three-byte sequence is one subpart
  EXPECT_EQ(common::text::lossy_utf8("\xed\xa0\x80"), r + r + r);  // an encoded surrogate: three
  EXPECT_EQ(common::text::lossy_utf8("\xf0\x9f\x98"), r);
  EXPECT_EQ(common::text::lossy_utf8(std::string_view("\0x", 2)), std::string("\0x", 2));
}

}  // namespace
}  // namespace tillhost

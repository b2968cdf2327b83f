/*
 * Text helpers over UTF-8, decoded with ICU's U8_NEXT and U8_PREV macros. any_code_point lets
 * validation and the white-space test share one decoding loop. trim, lossy_utf8 and
 * append_debug_quoted decode on their own because they need each sequence's byte offsets. Invalid
 * input is never an error: trim falls back to ASCII white space, to_lower returns the text
 * unchanged, lossy_utf8 puts in U+FFFD and the debug form prints the raw bytes. shortest_float
 * rewrites the shortest round-trip scientific digits from std::to_chars into plain or power-of-ten
 * notation.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

// ICU's UTF-8 macros use C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace tillhost::common::text {
namespace {

// Space plus the bytes 0x09 to 0x0d (tab, line feed, vertical tab, form feed, carriage return),
// the set isspace uses in the C locale.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Whether `test` holds for any code point of the text; an invalid sequence comes as a negative one.
template <class Test>
bool any_code_point(std::string_view s, Test test) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the sequence, and on a malformed one sets c negative while still moving
    // on, so the loop always ends.
    U8_NEXT(p, i, length, c);
    if (test(c)) return true;
  }
  return false;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  // Valid exactly when no decoded code point came back negative; the empty text is valid.
  return !any_code_point(s, [](UChar32 c) { return c < 0; });
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);  // on an invalid sequence, steps over its maximal subpart
    if (c < 0) {
      // These three bytes encode U+FFFD in UTF-8, so "a\xFFb" becomes a, U+FFFD, b.
      out += "\xEF\xBF\xBD";
    } else {
      // Valid sequences are copied byte for byte from the input, not re-encoded.
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  // On invalid UTF-8 the decoding loops below cannot be used, so only ASCII white space is cut
  // from the ends and every inner byte is kept.
  if (!is_valid_utf8(s)) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  // Decodes forward one code point at a time and moves begin past it only when it is White_Space,
  // so begin always sits on a sequence boundary.
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, length, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Stops at begin, so a text made only of white space gives the empty text without being scanned
  // twice.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // U8_PREV steps prev back to the start of the previous code point, which keeps end on a
    // sequence boundary as well.
    U8_PREV(p, 0, prev, c);
    if (!u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool has_white_space(std::string_view s) {
  // Negative values mark invalid sequences and are ruled out before u_isUWhiteSpace sees them.
  return any_code_point(s, [](UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); });
}

std::string to_lower(std::string_view s) {
  if (s.empty() || !is_valid_utf8(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale string asks ICU for the root locale, so no language-specific mapping applies.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  // Lower-casing can lengthen a text, so 16 spare bytes are allowed at first and most texts need
  // only one call.
  std::string out(s.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
    // On overflow ICU returns the length it needs, so the second attempt gets n + 1 bytes; a
    // second overflow leaves the loop and the input comes back unchanged.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    // n is the lower-cased length, so the resize drops the spare bytes.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

void append_debug_quoted(std::string& out, std::string_view s) {
  // The reservation covers a text that needs no escapes; each escape grows the string further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) {
      // Each byte of the invalid subpart is written on its own, so byte 0xFF becomes \x{ff}; the
      // doubled braces in the format are literal braces.
      for (int32_t k = start; k < i; ++k) out += fmt::format("\\x{{{:x}}}", p[k]);
      continue;
    }
    switch (c) {
      // Characters with a short escape are handled first, and continue skips the printability test
      // below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    bool printable = true;
    if (c != ' ') {
      switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
          printable = false;
          break;
        default:
          break;
      }
    }
    if (printable) {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

std::string debug_option(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(" + debug_quoted(*s) + ")";
}

std::string shortest_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is caught here so that negative zero keeps its sign; the general path picks the sign with
  // value < 0, which is false for -0.0.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx
  char buf[64];
  // to_chars without a precision gives the shortest digits that read back exactly, and the sign is
  // added by hand later; 1234.5 gives "1.2345e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto e_pos = sci.find('e');
  std::string digits;
  // Drops the point and keeps only the significant digits: "12345" in that example.
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  // atoi accepts the explicit plus sign and leading zeros, so "+03" gives 3.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  std::string out = value < 0 ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    const int point = exponent + 1;  // digits before the decimal point
    // 0.00012 arrives as "1.2e-04", so point is -3 and three zeros follow "0.", giving 0.00012.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      // 1234.5 has point 4, so four digits go before the decimal point.
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  // Outside the plain range the exponent has no plus sign and no padding: 1.5e-7 stays 1.5e-7 and
  // 1e16 gives 1e16.
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

}  // namespace tillhost::common::text

#pragma once
// Text helpers: Unicode-aware trimming and lower-casing (ICU), the quoted debug form of a text,
// and the shortest floating-point text.

#include <optional>
#include <string>
#include <string_view>

namespace tillhost::common::text {

// Removes leading and trailing characters of the Unicode White_Space set. Invalid UTF-8 is
// left untouched apart from ASCII white space at the ends.
std::string trim(std::string_view s);

// Full Unicode lower-case mapping (final sigma included); invalid UTF-8 is returned unchanged.
std::string to_lower(std::string_view s);

bool is_blank(std::string_view s);  // empty after trim()
// Whether any character is of the Unicode White_Space set; invalid sequences are passed over.
bool has_white_space(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text in double quotes with `"` and `\` escaped, \t \r \n \0, and other control or
// non-printing characters as \u{hex}; invalid UTF-8 bytes as \x{hex}.
std::string debug_quoted(std::string_view s);
// The same form appended to `out`, for a text too long to hold twice.
void append_debug_quoted(std::string& out, std::string_view s);

// None, or Some("...") around the debug form.
std::string debug_option(const std::optional<std::string>& s);

// The shortest digits that read back as the same double. Magnitudes from 1e-5 up to below 1e16
// in plain notation with at least one digit after the point (80.0, 0.5); any other as digits and
// a power of ten (1e16, 1.5e-7). "NaN", "inf", "-inf" for the rest.
std::string shortest_float(double value);

}  // namespace tillhost::common::text

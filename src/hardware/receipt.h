#pragma once
// The ESC/POS byte stream of one print job, and the pieces it is made from.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hardware/print_job.h"

namespace tillhost::hardware {

// Lenient base64 for the logo raster: trimmed, read up to the first "=", standard alphabet
// only. Any other character before the "=" abandons the logo (none); a last group of two or
// three characters gives one or two bytes, a lone last character none.
std::optional<std::vector<std::uint8_t>> decode_logo_base64(std::string_view text);

// The body's lines: split at LF, a CR right before an LF dropped with it, no line after a final
// LF, none at all for an empty body; a CR anywhere else stays in its line.
std::vector<std::string_view> body_lines(std::string_view body);

// The whole stream for a job printed on paper `paper_width_mm` wide.
std::vector<std::uint8_t> build_receipt_stream(const PrintJobPayload& job, std::uint16_t paper_width_mm);

}  // namespace tillhost::hardware

#include "hardware/receipt.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"
#include "hardware/escpos.h"

namespace tillhost::hardware {
namespace {

// Value of each byte in the standard base64 alphabet; -1 for "=" and -2 for any other byte.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-2);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = -1;
  return t;
}();

// The same values already moved to their place in a 24-bit group, one table per position in a
// group of four; a byte outside the alphabet sets the top bit, so that one test of the four
// combined catches it.
constexpr std::uint32_t kNotInAlphabet = 0x80000000u;
constexpr auto kPlaced = [] {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  for (int pos = 0; pos < 4; ++pos) {
    for (int c = 0; c < 256; ++c) {
      const int v = kBase64Values[static_cast<std::size_t>(c)];
      t[pos][c] = v < 0 ? kNotInAlphabet : static_cast<std::uint32_t>(v) << (18 - 6 * pos);
    }
  }
  return t;
}();

// U+2014 EM DASH.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_logo_base64(std::string_view text) {
  // The text is trimmed of white space at both ends. A logo runs to tens of kilobytes, so only
  // the two ends are judged: everything from the first to the last alphabet character or "="
  // is ASCII, and whatever lies outside that span must be white space.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end && kBase64Values[p[begin]] == -2) ++begin;
  while (end > begin && kBase64Values[p[end - 1]] == -2) --end;
  if (!common::text::is_blank(text.substr(0, begin))) return std::nullopt;

  std::vector<std::uint8_t> out((end - begin) / 4 * 3 + 2);
  std::size_t o = 0;
  std::size_t i = begin;
  // Whole groups of four alphabet characters first; anything else drops to the careful loop.
  while (i + 4 <= end) {
    const std::uint32_t group = kPlaced[0][p[i]] | kPlaced[1][p[i + 1]] | kPlaced[2][p[i + 2]] | kPlaced[3][p[i + 3]];
    if (group & kNotInAlphabet) break;
    out[o] = static_cast<std::uint8_t>(group >> 16);
    out[o + 1] = static_cast<std::uint8_t>(group >> 8);
    out[o + 2] = static_cast<std::uint8_t>(group);
    o += 3;
    i += 4;
  }
  std::uint32_t group = 0;
  int count = 0;
  bool padded = false;
  for (; i < end; ++i) {
    const int v = kBase64Values[p[i]];
    if (v == -1) {  // the first "=" ends the text; nothing after it is read
      padded = true;
      break;
    }
    if (v < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out[o] = static_cast<std::uint8_t>(group >> 16);
      out[o + 1] = static_cast<std::uint8_t>(group >> 8);
      out[o + 2] = static_cast<std::uint8_t>(group);
      o += 3;
      group = 0;
      count = 0;
    }
  }
  // Without an "=", what follows the last alphabet character is read too: only white space
  // may stand there.
  if (!padded && !common::text::is_blank(text.substr(end))) return std::nullopt;
  // A short last group: its leading bits make whole bytes, the rest is dropped unchecked.
  if (count == 2) {
    out[o++] = static_cast<std::uint8_t>(group >> 4);
  } else if (count == 3) {
    out[o++] = static_cast<std::uint8_t>(group >> 10);
    out[o++] = static_cast<std::uint8_t>(group >> 2);
  }
  out.resize(o);
  return out;
}

std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t lf = body.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && body[end - 1] == '\r') --end;
    lines.push_back(body.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::uint8_t> build_receipt_stream(const PrintJobPayload& job, std::uint16_t paper_width_mm) {
  using namespace escpos;
  EscPosBuffer b;
  b.header();
  if (job.test_page == true) {
    // The test page stands for the whole job: its own cut and drawer settings do not apply.
    b.test_page(paper_width_mm);
    return std::move(b).take();
  }

  if (job.logo_raster_base64 && job.logo_width_px && job.logo_height_px) {
    if (auto logo = decode_logo_base64(*job.logo_raster_base64)) {
      b.align(kJustifyCentre).raster_image(*job.logo_width_px, *job.logo_height_px, *logo);
    }
  }

  b.align(kJustifyCentre).bold(true).character_size(kSizeDouble);
  b.text(job.title).feed(1);
  b.character_size(kSizeNormal).bold(false).align(kJustifyLeft);

  b.text(fmt::format("{0} {1}mm {0}", kEmDash, paper_width_mm)).feed(1);
  for (auto line : body_lines(job.body_text)) b.text(line).feed(1);

  if (job.barcode) b.align(kJustifyCentre).code128(*job.barcode);
  if (job.qr_payload) b.align(kJustifyCentre).qr_code(*job.qr_payload);
  b.feed(2);
  if (job.cut != false) b.cut();
  if (job.open_drawer == true) b.drawer_pulse();
  return std::move(b).take();
}

}  // namespace tillhost::hardware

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

// U+2014 EM DASH.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_logo_base64(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::vector<std::uint8_t> out;
  out.reserve(trimmed.size() / 4 * 3 + 2);
  const auto* p = reinterpret_cast<const unsigned char*>(trimmed.data());
  const std::size_t n = trimmed.size();
  std::size_t i = 0;
  // Whole groups of four alphabet characters first; anything else drops to the careful loop.
  while (i + 4 <= n) {
    const int a = kBase64Values[p[i]], b = kBase64Values[p[i + 1]], c = kBase64Values[p[i + 2]],
              d = kBase64Values[p[i + 3]];
    if ((a | b | c | d) < 0) break;
    const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
    i += 4;
  }
  std::uint32_t group = 0;
  int count = 0;
  for (; i < n; ++i) {
    const int v = kBase64Values[p[i]];
    if (v == -1) break;  // the first "=" ends the text; nothing after it is read
    if (v < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // A short last group: its leading bits make whole bytes, the rest is dropped unchecked.
  if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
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

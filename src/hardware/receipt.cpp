#include "hardware/receipt.h"

#include <fmt/format.h>

#include "common/text.h"
#include "hardware/escpos.h"

namespace tillhost::hardware {
namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// U+2014 EM DASH.
constexpr std::string_view kEmDash = "\xE2\x80\x94";

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_logo_base64(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::vector<std::uint8_t> out;
  out.reserve(trimmed.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int count = 0;
  for (unsigned char c : trimmed) {
    if (c == '=') break;
    const int v = base64_value(c);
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

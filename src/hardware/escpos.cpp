/*
 * Appends ESC/POS commands to a byte vector. Each writer pushes a command prefix from the escpos
 * namespace plus its parameter bytes and returns the buffer, so calls can be chained. The barcode,
 * QR and raster writers check their inputs first and append nothing when they are out of range.
 * test_page chains these writers into one complete page ending in a cut.
 */
#include "hardware/escpos.h"

#include <fmt/format.h>

namespace tillhost::hardware {

using namespace escpos;

// Room for a typical receipt is reserved up front to avoid early reallocation.
EscPosBuffer::EscPosBuffer() { bytes_.reserve(kInitialCapacity); }

// Writes the low 16 bits little-endian, as the printer expects: 300 becomes 0x2C then 0x01.
void EscPosBuffer::push_u16(std::size_t v) {
  push(static_cast<std::uint8_t>(v & 0xFF));
  push(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

EscPosBuffer& EscPosBuffer::raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

EscPosBuffer& EscPosBuffer::text(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  bytes_.insert(bytes_.end(), p, p + s.size());
  return *this;
}

EscPosBuffer& EscPosBuffer::header() { return raw(kReceiptHeader); }

EscPosBuffer& EscPosBuffer::align(std::uint8_t justification) {
  raw(kJustify);
  push(justification);
  return *this;
}

EscPosBuffer& EscPosBuffer::bold(bool on) {
  raw(kEmphasis);
  push(on ? 0x01 : 0x00);
  return *this;
}

EscPosBuffer& EscPosBuffer::character_size(std::uint8_t size) {
  raw(kCharacterSize);
  push(size);
  return *this;
}

EscPosBuffer& EscPosBuffer::reverse(bool on) {
  raw(kReverse);
  push(on ? 0x01 : 0x00);
  return *this;
}

EscPosBuffer& EscPosBuffer::feed(std::uint8_t lines) {
  raw(kFeedLines);
  push(lines);
  return *this;
}

EscPosBuffer& EscPosBuffer::drawer_pulse() { return raw(kDrawerPulse); }

EscPosBuffer& EscPosBuffer::cut() { return raw(kFullCut); }

EscPosBuffer& EscPosBuffer::raster_image(std::uint16_t width, std::uint16_t height,
                                         std::span<const std::uint8_t> image) {
  if (width == 0 || height == 0) return *this;
  // Each row is rounded up to whole bytes: width 384 gives 48 bytes, and width 10 gives 2.
  const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
  const std::size_t needed = row_bytes * height;
  // An image too short for the declared size writes nothing at all, rather than a truncated
  // command.
  if (image.size() < needed) return *this;
  // The reservation covers the 4-byte command, the 4 size bytes, the image and the 3-byte trailing
  // feed.
  bytes_.reserve(bytes_.size() + 8 + needed + 3);
  raw(kRasterImage);
  push_u16(row_bytes);
  push_u16(height);
  // Only the bytes the sizes describe are sent; anything beyond them is dropped.
  raw(image.first(needed));
  return feed(1);
}

EscPosBuffer& EscPosBuffer::code128(std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > kCode128MaxData) return *this;
  raw(kBarcodeHeight60);
  raw(kBarcodeModuleWidth2);
  raw(kBarcodeTextBelow);
  raw(kBarcodeCode128);
  // The length byte counts the set-B prefix plus the data. The maximum, 80 + 2 = 82, fits in one
  // byte.
  push(static_cast<std::uint8_t>(data.size() + kCode128SetB.size()));
  raw(kCode128SetB);
  raw(data);
  return feed(1);
}

EscPosBuffer& EscPosBuffer::code128(std::string_view data) {
  return code128(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

EscPosBuffer& EscPosBuffer::qr_code(std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > kQrMaxData) return *this;
  raw(kQrModel2);
  raw(kQrModuleSize6);
  raw(kQrErrorLevelM);
  raw(kQrFunction);
  // pL pH count the store tail plus the data: a 25-byte text gives 28, written as 0x1C 0x00.
  push_u16(data.size() + kQrStoreTail.size());
  raw(kQrStoreTail);
  raw(data);
  raw(kQrPrint);
  return feed(1);
}

EscPosBuffer& EscPosBuffer::qr_code(std::string_view data) {
  return qr_code(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Begins with the receipt header, so the printer is reset and set to UTF-8 before any text.
EscPosBuffer& EscPosBuffer::test_page(std::uint16_t paper_width_mm) {
  header();
  align(kJustifyCentre).bold(true).character_size(kSizeDouble);
  text("Tavik POS").feed(1);
  character_size(kSizeNormal).bold(false);
  text("TEST RECEIPT").feed(1);
  align(kJustifyLeft);
  text(fmt::format("Paper: {}mm", paper_width_mm)).feed(1);
  // The non-Latin text checks that the printer renders UTF-8 output correctly.
  text("UTF-8 / \u0627\u0644\u0639\u0631\u0628\u064A\u0629 / English").feed(1);
  bold(true).text("Bold ON").feed(1);
  bold(false).reverse(true).text("Invert").feed(1);
  reverse(false).align(kJustifyCentre);
  // The QR code and barcode are silently skipped if their data ever falls outside the writers'
  // limits.
  qr_code(kTestUrl);
  code128(kTestBarcode);
  feed(2);
  return cut();
}

}  // namespace tillhost::hardware

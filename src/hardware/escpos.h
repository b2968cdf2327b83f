#pragma once
// ESC/POS: the command vocabulary as named byte sequences and a buffer whose small writers
// compose one print stream in memory. Nothing here does I/O or fails: a writer whose input is
// out of range appends nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tillhost::hardware {

namespace escpos {

inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kFs = 0x1C;
inline constexpr std::uint8_t kGs = 0x1D;

// ESC @: back to the power-on settings.
inline constexpr std::array<std::uint8_t, 2> kInitialise{kEsc, 0x40};
// FS ( C, function 48, m = 2: texts are UTF-8.
inline constexpr std::array<std::uint8_t, 7> kSelectUtf8{kFs, 0x28, 0x43, 0x02, 0x00, 0x30, 0x02};
// Initialise, then UTF-8: the start of every receipt and of the test page.
inline constexpr std::array<std::uint8_t, 9> kReceiptHeader{kEsc, 0x40, kFs,  0x28, 0x43,
                                                            0x02, 0x00, 0x30, 0x02};

inline constexpr std::uint8_t kJustifyLeft = 0x00;
inline constexpr std::uint8_t kJustifyCentre = 0x01;
inline constexpr std::array<std::uint8_t, 2> kJustify{kEsc, 0x61};       // ESC a n
inline constexpr std::array<std::uint8_t, 2> kEmphasis{kEsc, 0x45};      // ESC E n
inline constexpr std::array<std::uint8_t, 2> kCharacterSize{kGs, 0x21};  // GS ! n
inline constexpr std::uint8_t kSizeNormal = 0x00;
inline constexpr std::uint8_t kSizeDouble = 0x11;  // double width and double height
inline constexpr std::array<std::uint8_t, 2> kFeedLines{kEsc, 0x64};  // ESC d n
inline constexpr std::array<std::uint8_t, 2> kReverse{kGs, 0x42};     // GS B n
inline constexpr std::array<std::uint8_t, 3> kFullCut{kGs, 0x56, 0x00};
// ESC p: pin 2, on 25 x 2 ms, off 250 x 2 ms.
inline constexpr std::array<std::uint8_t, 5> kDrawerPulse{kEsc, 0x70, 0x00, 0x19, 0xFA};

// GS v 0, normal density; followed by xL xH yL yH and the image bytes.
inline constexpr std::array<std::uint8_t, 4> kRasterImage{kGs, 0x76, 0x30, 0x00};

inline constexpr std::array<std::uint8_t, 3> kBarcodeHeight60{kGs, 0x68, 0x3C};
inline constexpr std::array<std::uint8_t, 3> kBarcodeModuleWidth2{kGs, 0x77, 0x02};
inline constexpr std::array<std::uint8_t, 3> kBarcodeTextBelow{kGs, 0x48, 0x02};
inline constexpr std::array<std::uint8_t, 3> kBarcodeCode128{kGs, 0x6B, 0x49};  // GS k m=73, then n
// "{B": code set B, in which printable ASCII prints as itself, except "{": the printer reads it
// with the next byte as a control pair ("{{" prints one "{", "{A" and "{C" change the code set,
// "{S" shifts one character, "{1" to "{4" are FNC1 to FNC4). The data goes after it unescaped, so
// a "{" in it is read that way and does not print as given.
inline constexpr std::array<std::uint8_t, 2> kCode128SetB{0x7B, 0x42};
inline constexpr std::size_t kCode128MaxData = 80;

// GS ( k, cn = 49: the QR code functions.
inline constexpr std::array<std::uint8_t, 3> kQrFunction{kGs, 0x28, 0x6B};
inline constexpr std::array<std::uint8_t, 9> kQrModel2{kGs, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00};
inline constexpr std::array<std::uint8_t, 8> kQrModuleSize6{kGs, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06};
inline constexpr std::array<std::uint8_t, 8> kQrErrorLevelM{kGs, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31};
inline constexpr std::array<std::uint8_t, 3> kQrStoreTail{0x31, 0x50, 0x30};  // after pL pH
inline constexpr std::array<std::uint8_t, 8> kQrPrint{kGs, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30};
inline constexpr std::size_t kQrMaxData = 708;

// The maker's fixed test address, printed as the test page's QR code.
inline constexpr std::string_view kTestUrl = "https://tavikpos.com/test";
inline constexpr std::string_view kTestBarcode = "TEST12345";

}  // namespace escpos

class EscPosBuffer {
 public:
  static constexpr std::size_t kInitialCapacity = 512;

  EscPosBuffer();

  // Justification byte: escpos::kJustifyLeft or kJustifyCentre.
  EscPosBuffer& align(std::uint8_t justification);
  EscPosBuffer& drawer_pulse();
  EscPosBuffer& cut();
  // A raster bit image of width x height dots, rows top to bottom, (width + 7) / 8 bytes a
  // row. Nothing when a size is 0 or `image` holds too few bytes; bytes beyond are ignored.
  EscPosBuffer& raster_image(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> image);
  // CODE128 of 1 to 80 bytes, else nothing.
  EscPosBuffer& code128(std::span<const std::uint8_t> data);
  EscPosBuffer& code128(std::string_view data);
  // QR code of 1 to 708 bytes, else nothing.
  EscPosBuffer& qr_code(std::span<const std::uint8_t> data);
  EscPosBuffer& qr_code(std::string_view data);
  // The whole printer test page for a paper width in millimetres.
  EscPosBuffer& test_page(std::uint16_t paper_width_mm);

  // Smaller pieces that receipts compose themselves.
  EscPosBuffer& header();
  EscPosBuffer& bold(bool on);
  EscPosBuffer& character_size(std::uint8_t size);
  EscPosBuffer& reverse(bool on);
  EscPosBuffer& feed(std::uint8_t lines);
  // Text as its bytes, unchanged: no escaping, no conversion, no line end.
  EscPosBuffer& text(std::string_view s);
  EscPosBuffer& raw(std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  void push(std::uint8_t b) { bytes_.push_back(b); }
  void push_u16(std::size_t v);

  std::vector<std::uint8_t> bytes_;
};

}  // namespace tillhost::hardware

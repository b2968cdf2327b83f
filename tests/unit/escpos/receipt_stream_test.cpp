// The receipt stream of a job, the body's line rules and the logo's lenient base64.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hardware/escpos.h"
#include "hardware/receipt.h"
#include "support/printing_bytes.h"

namespace tillhost::hardware {
namespace {

using testing_bytes::Bytes;
using testing_bytes::cat;
using testing_bytes::hex;
using testing_bytes::of;

// Fixed runs the expected streams are built from; every stream in these tests opens with kHeader,
// and comparing as hex text shows where two streams part.
const Bytes kHeader{0x1B, 0x40, 0x1C, 0x28, 0x43, 0x02, 0x00, 0x30, 0x02};
const Bytes kCentre{0x1B, 0x61, 0x01};
const Bytes kFeed1{0x1B, 0x64, 0x01};
const Bytes kFeed2{0x1B, 0x64, 0x02};
const Bytes kCut{0x1D, 0x56, 0x00};
const Bytes kPulse{0x1B, 0x70, 0x00, 0x19, 0xFA};

// The title goes in unchanged, whatever its length, between a fixed opening run and a closing run.
Bytes title_block(const std::string& title) {
  return cat({Bytes{0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01, 0x1D, 0x21, 0x11}, of(title),
              Bytes{0x1B, 0x64, 0x01, 0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00, 0x1B, 0x61, 0x00}});
}

// The width as written digits and mm between two copies of one three-byte mark, then one feed.
Bytes width_line(const std::string& width) {
  return cat({of("\xE2\x80\x94 " + width + "mm \xE2\x80\x94"), kFeed1});
}

PrintJobPayload job(std::string title = "Shop", std::string body = "Total 5.00") {
  PrintJobPayload j;
  j.id = "r1";
  j.document_type = "receipt";
  j.title = std::move(title);
  j.body_text = std::move(body);
  return j;
}

// The body line gets one feed, then a two-line feed, and an unset cut flag still cuts.
TEST(ReceiptStream, MinimalJobIsHeaderTitleWidthBodyFeedAndCut) {
  const auto bytes = build_receipt_stream(job(), 80);
  EXPECT_EQ(hex(bytes), hex(cat({kHeader, title_block("Shop"), width_line("80"), of("Total 5.00"), kFeed1, kFeed2, kCut})));
}

// Widths 0 and 65535 print as given; an empty body adds no text and no feed.
TEST(ReceiptStream, WidthLineIsNotClampedOrWrapped) {
  const auto zero = build_receipt_stream(job("T", ""), 0);
  EXPECT_EQ(hex(zero), hex(cat({kHeader, title_block("T"), width_line("0"), kFeed2, kCut})));
  const std::string long_title(300, 'W');
  const auto wide = build_receipt_stream(job(long_title, ""), 65535);
  EXPECT_EQ(hex(wide), hex(cat({kHeader, title_block(long_title), width_line("65535"), kFeed2, kCut})));
}

// With test_page set, the stream is kHeader then exactly what EscPosBuffer::test_page writes for
// the width: cut, drawer, barcode, QR and logo add nothing.
TEST(ReceiptStream, TestPageReplacesTheJobsContentAndSettings) {
  auto j = job();
  j.test_page = true;
  j.cut = false;
  j.open_drawer = true;
  j.barcode = "B1";
  j.qr_payload = "Q";
  j.logo_raster_base64 = "/w==";
  j.logo_width_px = 8;
  j.logo_height_px = 1;
  EscPosBuffer page;
  page.test_page(58);
  EXPECT_EQ(hex(build_receipt_stream(j, 58)), hex(cat({kHeader, page.bytes()})));

  j.test_page = false;
  const auto normal = build_receipt_stream(j, 58);
  EXPECT_NE(hex(normal).find(hex(of("Shop"))), std::string::npos);
}

TEST(ReceiptStream, CutAndDrawerFlags) {
  struct Case {
    std::optional<bool> cut;
    std::optional<bool> open_drawer;
    Bytes tail;
  };
  // Only an explicit false drops the cut; the pulse comes only for true and after the cut, so
  // {nullopt, true} ends feed, cut, pulse.
  const Case cases[] = {
      {std::nullopt, std::nullopt, cat({kFeed2, kCut})},
      {true, false, cat({kFeed2, kCut})},
      {false, std::nullopt, kFeed2},
      {false, true, cat({kFeed2, kPulse})},
      {std::nullopt, true, cat({kFeed2, kCut, kPulse})},
  };
  for (const auto& c : cases) {
    auto j = job("T", "");
    j.cut = c.cut;
    j.open_drawer = c.open_drawer;
    EXPECT_EQ(hex(build_receipt_stream(j, 80)), hex(cat({kHeader, title_block("T"), width_line("80"), c.tail})))
        << "cut=" << c.cut.value_or(2) << " drawer=" << c.open_drawer.value_or(2);
  }
}

// Barcode and QR each write their centring run even when nothing else follows it: the 81-character
// barcode adds no code128 bytes here.
TEST(ReceiptStream, BarcodeAndQrAreCentredEvenWhenOutOfRange) {
  auto j = job("T", "");
  j.barcode = std::string(81, '1');
  j.qr_payload = "https://x/1";
  EscPosBuffer qr;
  qr.qr_code("https://x/1");
  EXPECT_EQ(hex(build_receipt_stream(j, 80)),
            hex(cat({kHeader, title_block("T"), width_line("80"), kCentre, kCentre, qr.bytes(), kFeed2, kCut})));

  j.barcode = "TEST12345";
  j.qr_payload = "";
  EscPosBuffer bar;
  bar.code128("TEST12345");
  EXPECT_EQ(hex(build_receipt_stream(j, 80)),
            hex(cat({kHeader, title_block("T"), width_line("80"), kCentre, bar.bytes(), kCentre, kFeed2, kCut})));
}

// The logo comes before the title. An unset text, width or height, or text that fails to decode,
// writes nothing; decoded text that is empty, blank or too short for the size, or a zero size,
// still writes the centring run.
TEST(ReceiptStream, LogoRules) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::uint16_t> width;
    std::optional<std::uint16_t> height;
    Bytes logo;  // what row 3 writes
  };
  // An 8 by 1 image: its one data byte, then a single feed.
  const Bytes image_8x1_ff{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00, 0xFF, 0x1B, 0x64, 0x01};
  const Case cases[] = {
      {"8x1", "/w==", 8, 1, cat({kCentre, image_8x1_ff})},
      {"blanks around", "  /w==\n", 8, 1, cat({kCentre, image_8x1_ff})},
      {"line break inside", "/w\n==", 8, 1, {}},
      {"url-safe char", "_w==", 8, 1, {}},
      {"width 0", "/w==", 0, 1, kCentre},
      {"height 0", "/w==", 8, 0, kCentre},
      {"too few bytes", "/w==", 16, 1, kCentre},
      {"empty text", "", 8, 1, kCentre},
      {"blank text", " \t ", 8, 1, kCentre},
      {"no height", "/w==", 8, std::nullopt, {}},
      {"no width", "/w==", std::nullopt, 1, {}},
      {"no text", std::nullopt, 8, 1, {}},
      {"bad char after =", "/w==**", 8, 1, cat({kCentre, image_8x1_ff})},
  };
  for (const auto& c : cases) {
    auto j = job("T", "");
    j.logo_raster_base64 = c.text;
    j.logo_width_px = c.width;
    j.logo_height_px = c.height;
    EXPECT_EQ(hex(build_receipt_stream(j, 80)), hex(cat({kHeader, c.logo, title_block("T"), width_line("80"), kFeed2, kCut})))
        << c.name;
  }
}

// Decoding ends at the first '=', and nothing after it is checked; a last group of two characters
// gives one byte, three give two, one gives none. Only the ends are trimmed of white space,
// Unicode included; any other stray character before the '=' fails the whole text.
TEST(LogoBase64, DecodesLenientlyUpToTheFirstPad) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"QUJD", Bytes{0x41, 0x42, 0x43}},
      {"QUJD=", Bytes{0x41, 0x42, 0x43}},
      {"QUJD=anything at all, even ***", Bytes{0x41, 0x42, 0x43}},
      {"QUI=", Bytes{0x41, 0x42}},
      {"QQ==", Bytes{0x41}},
      {"QR==", Bytes{0x41}},  // leftover bits are dropped unchecked
      {"QUJDR", Bytes{0x41, 0x42, 0x43}},  // a lone last character gives nothing
      {"QUJDRA", Bytes{0x41, 0x42, 0x43, 0x44}},
      {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
      {"AAAA", Bytes{0x00, 0x00, 0x00}},
      {"", Bytes{}},
      {"=QUJD", Bytes{}},
      {"  QUJD  ", Bytes{0x41, 0x42, 0x43}},
      {"QU JD", std::nullopt},
      {"QU\nJD", std::nullopt},
      {"QU-D", std::nullopt},
      {"QU_D", std::nullopt},
      {"QU\xC3\xA9", std::nullopt},
      {"\u00A0\u2003QUJD\u3000\r\n", Bytes{0x41, 0x42, 0x43}},  // Unicode white space at the ends
      {"\u00A0", Bytes{}},
      {"\u00A0=", Bytes{}},
      {"x\u00A0", Bytes{}},
      {"\xC3\xA9QUJD", std::nullopt},
      {"QUJD\u00A0x", std::nullopt},
      {"QUJD\u00A0=", std::nullopt},
      {"QUJD=\u00A0x\xC3\xA9", Bytes{0x41, 0x42, 0x43}},
  };
  // Presence is asserted first so *c.bytes is never read when absent.
  for (const auto& c : cases) {
    const auto got = decode_logo_base64(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(hex(*got), hex(*c.bytes)) << c.text;
    }
  }
}

// The text is encoded here by hand, apart from the decoder, for bytes 0 to 255.
TEST(LogoBase64, RoundTripsEveryByteValue) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Whole groups only: 85 groups of three cover bytes 0 to 254.
  for (std::size_t i = 0; i + 2 < all.size(); i += 3) {
    const std::uint32_t g = (all[i] << 16) | (all[i + 1] << 8) | all[i + 2];
    for (int s = 18; s >= 0; s -= 6) text.push_back(kAlphabet[(g >> s) & 63]);
  }
  // 256 = 85 * 3 + 1: the last byte as a group of two characters.
  text.push_back(kAlphabet[all[255] >> 2]);
  // 255 & 3 is 3; shifted by 4 it gives index 48.
  text.push_back(kAlphabet[(all[255] & 3) << 4]);
  text += "==";
  const auto got = decode_logo_base64(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(hex(*got), hex(all));
}

// A '\n' ends a line and takes a '\r' just before it; a lone '\r' stays. A final '\n' opens no
// empty line, so "A\n\n" gives A and one empty line.
TEST(BodyLines, SplitRules) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string body;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"A", {"A"}},
      {"A\r\nB\n", {"A", "B"}},
      {"A\n\nB", {"A", "", "B"}},
      {"A\rB", {"A\rB"}},
      {"A\r", {"A\r"}},
      {"\r\n", {""}},
      {"A\r\r\nB", {"A\r", "B"}},
      {"A\n\n", {"A", ""}},
  };
  for (const auto& c : cases) {
    Lines got;
    for (auto l : body_lines(c.body)) got.emplace_back(l);
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.body);
  }
}

// Every line, the empty one too, ends with one feed; C\rD stays one line.
TEST(ReceiptStream, BodyLinesEachEndWithAFeed) {
  const auto bytes = build_receipt_stream(job("T", "A\r\nB\n\nC\rD"), 58);
  EXPECT_EQ(hex(bytes), hex(cat({kHeader, title_block("T"), width_line("58"), of("A"), kFeed1, of("B"), kFeed1, kFeed1,
                                 of("C\rD"), kFeed1, kFeed2, kCut})));
}

// Rows in order: logo, title, width, body, barcode, QR, then feed, cut and pulse.
TEST(ReceiptStream, TypicalJobWithLogoBarcodeAndQrInRowOrder) {
  auto j = job("Corner Shop", "1 x Tea  2.50\nTotal    2.50\n");
  j.logo_raster_base64 = "AAAA";  // 3 bytes: 16 x 1 needs 2 of them
  j.logo_width_px = 16;
  j.logo_height_px = 1;
  j.barcode = "S-1001";
  j.qr_payload = "https://shop.example/r/1001";
  j.open_drawer = true;
  EscPosBuffer bar, qr;
  bar.code128("S-1001");
  qr.qr_code("https://shop.example/r/1001");
  // The size field, 0x01 for 8 pixels in LogoRules, is 0x02 for 16; the data is the first two of
  // the three decoded bytes.
  const Bytes expected = cat({kHeader, kCentre, Bytes{0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00}, kFeed1,
                              title_block("Corner Shop"), width_line("80"), of("1 x Tea  2.50"), kFeed1,
                              of("Total    2.50"), kFeed1, kCentre, bar.bytes(), kCentre, qr.bytes(), kFeed2, kCut,
                              kPulse});
  EXPECT_EQ(hex(build_receipt_stream(j, 80)), hex(expected));
}

}  // namespace
}  // namespace tillhost::hardware

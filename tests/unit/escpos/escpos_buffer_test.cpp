// The encoder's writers, compared on their exact bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hardware/escpos.h"
#include "support/printing_bytes.h"

namespace tillhost::hardware {
namespace {

using testing_bytes::Bytes;
using testing_bytes::cat;
using testing_bytes::hex;
using testing_bytes::of;

TEST(EscPosBuffer, NewBufferIsEmptyWithRoomForAShortReceipt) {
  EscPosBuffer b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_GE(b.capacity(), 512u);
}

TEST(EscPosBuffer, SimpleCommandsAppendTheirBytesOnly) {
  struct Case {
    const char* name;
    void (*write)(EscPosBuffer&);
    Bytes expected;
  };
  const Case cases[] = {
      {"align centre", [](EscPosBuffer& b) { b.align(0x01); }, {0x1B, 0x61, 0x01}},
      {"align left", [](EscPosBuffer& b) { b.align(0x00); }, {0x1B, 0x61, 0x00}},
      {"cut", [](EscPosBuffer& b) { b.cut(); }, {0x1D, 0x56, 0x00}},
      {"drawer pulse", [](EscPosBuffer& b) { b.drawer_pulse(); }, {0x1B, 0x70, 0x00, 0x19, 0xFA}},
      {"header", [](EscPosBuffer& b) { b.header(); }, {0x1B, 0x40, 0x1C, 0x28, 0x43, 0x02, 0x00, 0x30, 0x02}},
      {"bold on/off", [](EscPosBuffer& b) { b.bold(true).bold(false); }, {0x1B, 0x45, 0x01, 0x1B, 0x45, 0x00}},
      {"size", [](EscPosBuffer& b) { b.character_size(0x11).character_size(0x00); }, {0x1D, 0x21, 0x11, 0x1D, 0x21, 0x00}},
      {"reverse", [](EscPosBuffer& b) { b.reverse(true).reverse(false); }, {0x1D, 0x42, 0x01, 0x1D, 0x42, 0x00}},
      {"feed", [](EscPosBuffer& b) { b.feed(2); }, {0x1B, 0x64, 0x02}},
  };
  for (const auto& c : cases) {
    EscPosBuffer b;
    c.write(b);
    EXPECT_EQ(hex(b.bytes()), hex(c.expected)) << c.name;
  }
}

TEST(EscPosBuffer, TextIsCopiedUnfilteredEvenWhenItHoldsCommandCodes) {
  EscPosBuffer b;
  b.text(std::string("a\x1B@\x1D" "V\0b\n", 7));
  EXPECT_EQ(hex(b.bytes()), hex(Bytes{'a', 0x1B, '@', 0x1D, 'V', 0x00, 'b'}));
  EscPosBuffer c;
  c.code128(std::string_view("\x1B\x40", 2));
  EXPECT_EQ(hex(Bytes(c.bytes().end() - 6, c.bytes().end())), hex(Bytes{0x42, 0x1B, 0x40, 0x1B, 0x64, 0x01}));
}

TEST(EscPosBufferRaster, EightByOneWritesOneRowAndAFeed) {
  EscPosBuffer b;
  const Bytes image{0xA5};
  b.raster_image(8, 1, image);
  EXPECT_EQ(hex(b.bytes()), hex(Bytes{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00, 0xA5, 0x1B, 0x64, 0x01}));
}

TEST(EscPosBufferRaster, RowBytesRoundUpAndTooFewBytesWriteNothing) {
  EscPosBuffer few;
  few.raster_image(9, 2, Bytes{1, 2, 3});
  EXPECT_EQ(few.size(), 0u);

  EscPosBuffer extra;
  extra.raster_image(9, 2, Bytes{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(hex(extra.bytes()), hex(Bytes{0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00, 1, 2, 3, 4, 0x1B, 0x64, 0x01}));
}

TEST(EscPosBufferRaster, ZeroSizeWritesNothingWhateverTheBytes) {
  const Bytes image(64, 0xFF);
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{0, 1}, {8, 0}, {0, 0}}) {
    EscPosBuffer b;
    b.raster_image(w, h, image);
    EXPECT_EQ(b.size(), 0u) << w << "x" << h;
  }
}

TEST(EscPosBufferRaster, WidestImageHas8192BytesPerRow) {
  Bytes image(8192, 0x0F);
  image.push_back(0xEE);  // beyond what the image needs
  EscPosBuffer b;
  b.raster_image(65535, 1, image);
  ASSERT_EQ(b.size(), 8u + 8192u + 3u);
  EXPECT_EQ(hex(Bytes(b.bytes().begin(), b.bytes().begin() + 8)), hex(Bytes{0x1D, 0x76, 0x30, 0x00, 0x00, 0x20, 0x01, 0x00}));
  EXPECT_EQ(b.bytes()[8 + 8191], 0x0F);
  EXPECT_EQ(hex(Bytes(b.bytes().end() - 3, b.bytes().end())), hex(Bytes{0x1B, 0x64, 0x01}));

  EscPosBuffer short_by_one;
  short_by_one.raster_image(65535, 1, std::span(image).first(8191));
  EXPECT_EQ(short_by_one.size(), 0u);
}

TEST(EscPosBufferRaster, HeightIsWrittenLowByteFirst) {
  const Bytes image(300, 0x00);
  EscPosBuffer b;
  b.raster_image(1, 300, image);
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(hex(Bytes(b.bytes().begin() + 4, b.bytes().begin() + 8)), hex(Bytes{0x01, 0x00, 0x2C, 0x01}));
  EXPECT_EQ(b.size(), 8u + 300u + 3u);
}

Bytes code128_block(const std::string& data) {
  return cat({Bytes{0x1D, 0x68, 0x3C, 0x1D, 0x77, 0x02, 0x1D, 0x48, 0x02, 0x1D, 0x6B, 0x49,
                    static_cast<std::uint8_t>(data.size() + 2), 0x7B, 0x42},
              of(data), Bytes{0x1B, 0x64, 0x01}});
}

TEST(EscPosBufferCode128, Test12345IsCodeSetBWithCountEleven) {
  EscPosBuffer b;
  b.code128("TEST12345");
  EXPECT_EQ(hex(b.bytes()), hex(cat({Bytes{0x1D, 0x68, 0x3C, 0x1D, 0x77, 0x02, 0x1D, 0x48, 0x02, 0x1D, 0x6B, 0x49, 0x0B, 0x7B, 0x42},
                                    of("TEST12345"), Bytes{0x1B, 0x64, 0x01}})));
}

TEST(EscPosBufferCode128, LengthLimits) {
  struct Case {
    std::size_t length;
    bool written;
  };
  for (auto c : {Case{0, false}, Case{1, true}, Case{80, true}, Case{81, false}, Case{255, false}}) {
    const std::string data(c.length, '7');
    EscPosBuffer b;
    b.code128(data);
    if (c.written) {
      EXPECT_EQ(hex(b.bytes()), hex(code128_block(data))) << c.length;
    } else {
      EXPECT_EQ(b.size(), 0u) << c.length;
    }
  }
  EscPosBuffer b;
  b.code128(std::string(80, 'x'));
  EXPECT_EQ(b.bytes()[12], 0x52);
}

Bytes qr_block(const std::string& data) {
  const std::size_t stored = data.size() + 3;
  return cat({Bytes{0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00},
              Bytes{0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06},
              Bytes{0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31},
              Bytes{0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(stored & 0xFF), static_cast<std::uint8_t>(stored >> 8), 0x31, 0x50, 0x30},
              of(data),
              Bytes{0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30},
              Bytes{0x1B, 0x64, 0x01}});
}

TEST(EscPosBufferQr, TwentyBytesStoreWithLengthTwentyThree) {
  const std::string data = "ABCDEFGHIJKLMNOPQRST";
  EscPosBuffer b;
  b.qr_code(data);
  EXPECT_EQ(hex(b.bytes()), hex(qr_block(data)));
  EXPECT_EQ(hex(Bytes(b.bytes().begin() + 25, b.bytes().begin() + 33)), hex(Bytes{0x1D, 0x28, 0x6B, 0x17, 0x00, 0x31, 0x50, 0x30}));
}

TEST(EscPosBufferQr, LengthLimits) {
  EscPosBuffer at_limit;
  at_limit.qr_code(std::string(708, 'q'));
  EXPECT_EQ(hex(at_limit.bytes()), hex(qr_block(std::string(708, 'q'))));
  EXPECT_EQ(at_limit.bytes()[28], 0xC7);
  EXPECT_EQ(at_limit.bytes()[29], 0x02);

  for (std::size_t n : {0u, 709u, 7089u}) {
    EscPosBuffer b;
    b.qr_code(std::string(n, 'q'));
    EXPECT_EQ(b.size(), 0u) << n;
  }
  EscPosBuffer one;
  one.qr_code("x");
  EXPECT_EQ(hex(one.bytes()), hex(qr_block("x")));
}

Bytes expected_test_page(const std::string& width) {
  return cat({Bytes{0x1B, 0x40}, Bytes{0x1C, 0x28, 0x43, 0x02, 0x00, 0x30, 0x02}, Bytes{0x1B, 0x61, 0x01},
              Bytes{0x1B, 0x45, 0x01}, Bytes{0x1D, 0x21, 0x11}, of("Tavik POS"), Bytes{0x1B, 0x64, 0x01},
              Bytes{0x1D, 0x21, 0x00}, Bytes{0x1B, 0x45, 0x00}, of("TEST RECEIPT"), Bytes{0x1B, 0x64, 0x01},
              Bytes{0x1B, 0x61, 0x00}, of("Paper: " + width + "mm"), Bytes{0x1B, 0x64, 0x01},
              of("UTF-8 / "),
              Bytes{0xD8, 0xA7, 0xD9, 0x84, 0xD8, 0xB9, 0xD8, 0xB1, 0xD8, 0xA8, 0xD9, 0x8A, 0xD8, 0xA9},
              of(" / English"), Bytes{0x1B, 0x64, 0x01},
              Bytes{0x1B, 0x45, 0x01}, of("Bold ON"), Bytes{0x1B, 0x64, 0x01},
              Bytes{0x1B, 0x45, 0x00}, Bytes{0x1D, 0x42, 0x01}, of("Invert"), Bytes{0x1B, 0x64, 0x01},
              Bytes{0x1D, 0x42, 0x00}, Bytes{0x1B, 0x61, 0x01},
              qr_block(std::string(escpos::kTestUrl)), code128_block("TEST12345"),
              Bytes{0x1B, 0x64, 0x02}, Bytes{0x1D, 0x56, 0x00}});
}

TEST(EscPosBufferTestPage, WholePageForWidths) {
  for (auto [width, digits] : {std::pair<std::uint16_t, const char*>{58, "58"}, {0, "0"}, {80, "80"}, {65535, "65535"}}) {
    EscPosBuffer b;
    b.test_page(width);
    EXPECT_EQ(hex(b.bytes()), hex(expected_test_page(digits))) << width;
  }
}

TEST(EscPosBufferTestPage, TestUrlIsTheMakersHttpsTestPage) {
  const std::string_view url = escpos::kTestUrl;
  EXPECT_TRUE(url.starts_with("https://"));
  const auto path = url.substr(url.find('/', 8));
  EXPECT_EQ(path, "/test");
  EXPECT_LE(url.size(), escpos::kQrMaxData);
}

TEST(EscPosBufferTestPage, UtfLineIsThirtyTwoBytes) {
  const std::string line = "UTF-8 / \u0627\u0644\u0639\u0631\u0628\u064A\u0629 / English";
  EXPECT_EQ(line.size(), 32u);
}

TEST(EscPosBuffer, WritersChainOnOneBuffer) {
  EscPosBuffer b;
  b.header().align(0x01).code128("").qr_code("").raster_image(0, 0, {}).cut().drawer_pulse();
  EXPECT_EQ(hex(b.bytes()), hex(cat({Bytes{0x1B, 0x40, 0x1C, 0x28, 0x43, 0x02, 0x00, 0x30, 0x02, 0x1B, 0x61, 0x01, 0x1D, 0x56, 0x00,
                                          0x1B, 0x70, 0x00, 0x19, 0xFA}})));
  auto taken = std::move(b).take();
  EXPECT_EQ(taken.size(), 20u);
}

}  // namespace
}  // namespace tillhost::hardware

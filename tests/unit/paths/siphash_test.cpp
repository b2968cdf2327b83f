#include "supervisor/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace tillhost::supervisor {
namespace {

// The key of the reference test vectors: bytes 00 01 02 ... 0f, read as two little-endian words.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

struct Vector {
  std::size_t length;  // message = bytes 00 01 ... length-1
  std::uint64_t expected;
};

// SipHash-2-4 reference values under the key 00..0f. The 15-byte message is the worked example of
// the SipHash paper; the others are entries of the reference implementation's vector table, which
// cover the empty message, a partial word, exactly one word and the longest message (63 bytes).
TEST(SipHash24, MatchesReferenceVectors) {
  const Vector vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
      {63, 0x958a324ceb064572ULL},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(siphash24(kRefK0, kRefK1, counting_bytes(v.length)), v.expected) << "length " << v.length;
  }
}

// The two values of the bundle fingerprint: SipHash-1-3 under the zero key over the 8-byte
// little-endian length and the content.
TEST(SipHash13, MatchesKnownFingerprintValues) {
  const std::vector<std::uint8_t> empty_manifest(8, 0);
  EXPECT_EQ(siphash13(0, 0, empty_manifest), 0xbd60acb658c79e45ULL);
  const std::vector<std::uint8_t> braces = {2, 0, 0, 0, 0, 0, 0, 0, '{', '}'};
  EXPECT_EQ(siphash13(0, 0, braces), 0x557a7b12513fca99ULL);
}

TEST(SipHash13, DiffersFromSipHash24AndDependsOnTheKey) {
  const auto msg = counting_bytes(15);
  EXPECT_NE(siphash13(kRefK0, kRefK1, msg), siphash24(kRefK0, kRefK1, msg));
  EXPECT_NE(siphash13(0, 0, msg), siphash13(1, 0, msg));
  EXPECT_NE(siphash13(0, 0, msg), siphash13(0, 1, msg));
}

// Feeding a message in pieces, split at every point, gives the one-shot result.
TEST(SipHasher, PiecewiseWritesEqualOneShot) {
  const auto msg = counting_bytes(40);
  const auto whole = siphash13(kRefK0, kRefK1, msg);
  const std::span<const std::uint8_t> all(msg);
  for (std::size_t a = 0; a <= msg.size(); ++a) {
    for (std::size_t b = a; b <= msg.size(); b += 3) {
      SipHasher13 h(kRefK0, kRefK1);
      h.write(all.subspan(0, a));
      h.write(all.subspan(a, b - a));
      h.write(all.subspan(b));
      ASSERT_EQ(h.finish(), whole) << "split at " << a << " and " << b;
    }
  }
}

TEST(SipHasher, FinishDoesNotChangeTheState) {
  SipHasher24 h(kRefK0, kRefK1);
  h.write(std::string_view("\x00\x01\x02", 3));
  EXPECT_EQ(h.finish(), h.finish());
  EXPECT_EQ(h.finish(), siphash24(kRefK0, kRefK1, counting_bytes(3)));
}

}  // namespace
}  // namespace tillhost::supervisor

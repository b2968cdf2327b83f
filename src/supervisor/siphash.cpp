/*
 * Computes SipHash with C compression and D finalisation rounds over bytes given in any number of
 * pieces. write packs bytes little-endian into a 64-bit tail and hands each complete word to
 * absorb, which mixes it into the four state words. finish closes the last partial word with the
 * length and runs the final rounds on copies, so it leaves the hasher unchanged. Only the 1-3 and
 * 2-4 variants are instantiated here.
 */
#include "supervisor/siphash.h"

#include <bit>

namespace tillhost::supervisor {
namespace {

// References let sip_round, which takes State by value, change the caller's words, whether these
// are the members or finish's local copies.
struct State {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;
};

inline void sip_round(State s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipHasher<C, D>::absorb(std::uint64_t word) {
  v3_ ^= word;
  for (int i = 0; i < C; ++i) sip_round({v0_, v1_, v2_, v3_});
  v0_ ^= word;
}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const std::uint8_t> bytes) {
  total_length_ += bytes.size();
  for (std::uint8_t b : bytes) {
    // Bytes 0x01 then 0x02 give a tail of 0x0201.
    tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_length_);
    if (++tail_length_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_length_ = 0;
    }
  }
}

template <int C, int D>
void SipHasher<C, D>::write(std::string_view bytes) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last word carries the remaining bytes and, in its top byte, the message length mod 256.
  const std::uint64_t last = tail_ | (total_length_ << 56);
  // For an 11-byte message, write has absorbed 8 bytes, and last holds the other 3 plus 11 in its
  // top byte.
  v3 ^= last;
  for (int i = 0; i < C; ++i) sip_round({v0, v1, v2, v3});
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round({v0, v1, v2, v3});
  return v0 ^ v1 ^ v2 ^ v3;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
  SipHasher13 h(k0, k1);
  h.write(message);
  return h.finish();
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
  SipHasher24 h(k0, k1);
  h.write(message);
  return h.finish();
}

}  // namespace tillhost::supervisor

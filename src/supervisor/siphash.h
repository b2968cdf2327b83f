#pragma once
// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with the number of compression and
// finalisation rounds as parameters: SipHash-2-4 is the published default, SipHash-1-3 the faster
// variant that the bundle fingerprint uses.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tillhost::supervisor {

// Incremental form: feed the message in any number of pieces, then take the result once.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  // The hash of everything written so far. The hasher is not changed.
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;       // bytes not yet forming a whole word, little-endian
  std::size_t tail_length_ = 0;  // 0..7
  std::uint64_t total_length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message);

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

}  // namespace tillhost::supervisor

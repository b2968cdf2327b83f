/*
 * Draws random bytes from libcrypto in pieces that fit its int length, and base64-encodes with
 * libcrypto's block encoder.
 */
#include "platform/random.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace tillhost::platform {

common::Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so spans beyond INT_MAX bytes are filled in several calls;
    // an empty span makes none.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return common::fail(std::string("random source failure: ") + buf);
    }
    done += chunk;
  }
  return {};
}

common::Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (auto ok = fill_random(bytes); !ok) return common::fail(ok.error());
  return bytes;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Room for four characters per started three bytes plus the trailing NUL; 5 bytes give 8 + 1,
  // resized to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tillhost::platform

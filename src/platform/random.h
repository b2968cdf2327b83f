#pragma once
// Cryptographically strong random bytes (libcrypto's RAND_bytes).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace tillhost::platform {

[[nodiscard]] common::Result<void> fill_random(std::span<std::uint8_t> out);
[[nodiscard]] common::Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tillhost::platform

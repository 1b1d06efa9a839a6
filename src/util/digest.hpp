#pragma once
// Digests, encodings and random bytes from published standards. SHA-256, BLAKE2s and random bytes
// come from libgcrypt; libgcrypt has no 16-byte BLAKE2b, so that one is written from RFC 7693.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace drovara::util {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2sDigest = std::array<std::uint8_t, 32>;
using Blake2b128Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The SHA-256 hex of a file's whole content, read through the platform layer (so a UTF-8 path
// opens on Windows too), or the system's text of the read error.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// Unkeyed BLAKE2s with a 32-byte digest.
Blake2sDigest blake2s256(std::span<const std::uint8_t> bytes);
Blake2sDigest blake2s256(std::string_view bytes);

// Unkeyed BLAKE2b with a 16-byte digest (RFC 7693), fed in pieces.
class Blake2b128 {
 public:
  Blake2b128();
  void update(std::span<const std::uint8_t> bytes);
  Blake2b128Digest finish();

 private:
  void compress(const std::uint8_t* block, bool last);
  std::array<std::uint64_t, 8> h_{};
  std::array<std::uint8_t, 128> buf_{};
  std::size_t buf_len_ = 0;
  std::uint64_t t0_ = 0, t1_ = 0;
};
Blake2b128Digest blake2b128(std::span<const std::uint8_t> bytes);

// HMAC-SHA-256 (RFC 2104) of `message` under `key`.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// Equality of two byte strings in time that depends only on their lengths, for comparing
// secrets and proofs.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);
// The bytes of hexadecimal text (either case), or nothing when it has an odd length or a
// character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Cryptographically strong random bytes.
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace drovara::util

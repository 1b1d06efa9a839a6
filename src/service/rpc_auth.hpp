#pragma once
// Proof of the shared RPC key. The hosting user keeps a random key in a file only that user can
// read; a client proves it knows the key, and the server proves the same back, by HMAC-SHA-256
// over fresh nonces from both sides. The key itself never crosses the socket and is never logged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/digest.hpp"
#include "util/result.hpp"

namespace drovara::service {

// Bytes of a newly made key; a key file may hold no fewer than kMinKeyBytes.
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMinKeyBytes = 16;
inline constexpr const char* kKeyFileName = "rpc.key";

class RpcKey {
 public:
  // At least kMinKeyBytes bytes, else an error.
  static util::Result<RpcKey> from_bytes(std::vector<std::uint8_t> bytes);
  static RpcKey generate();

  RpcKey(const RpcKey&) = default;
  RpcKey(RpcKey&&) = default;
  RpcKey& operator=(const RpcKey&) = default;
  RpcKey& operator=(RpcKey&&) = default;
  ~RpcKey();

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit RpcKey(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

// <roaming app data>/tarvossa/rpc.key, or nothing when the system names no such folder.
std::optional<std::filesystem::path> default_rpc_key_path();

// Reads the key file, creating it (and its folder) with a new key on first use. A file that
// other users could read or write, or that is not the current user's, is refused rather than
// trusted.
util::Result<RpcKey> load_or_create_rpc_key(const std::filesystem::path& file);
util::Result<RpcKey> load_or_create_rpc_key();

// The proofs each side sends: HMAC-SHA-256 under the key over a role label and both nonces,
// client's first. The labels keep one side's proof from being replayed as the other's.
util::Sha256Digest server_proof(const RpcKey& key, std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce);
util::Sha256Digest client_proof(const RpcKey& key, std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce);

// Whether `proof_hex` (hex text sent by the peer) equals `expected`, compared in constant time.
bool proof_matches(const util::Sha256Digest& expected, const std::string& proof_hex);

}  // namespace drovara::service

/*
 * Supplies the shared key for the handshake and computes the proofs made with it. A key is read
 * from its file or, when there is none, generated and written there as hex text; read_key_file
 * puts a file through privacy, size, hex and length checks before it yields a key. The proof
 * functions keep no state: each side computes the proof it expects and hands it to proof_matches
 * with the text it received.
 */
#include "service/rpc_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/file_io.hpp"
#include "platform/private_file.hpp"

namespace drovara::service {
namespace {

// The message is the label, a zero byte, the client's nonce, then the server's. Both labels have
// 24 characters, so two nonces of n bytes give 25 + 2n bytes. Both ends must build identical
// bytes, so a new order or label breaks the handshake with peers that lack it.
util::Sha256Digest proof(const RpcKey& key, std::string_view label, std::span<const std::uint8_t> client_nonce,
                         std::span<const std::uint8_t> server_nonce) {
  std::vector<std::uint8_t> message(label.begin(), label.end());
  message.push_back(0);
  message.insert(message.end(), client_nonce.begin(), client_nonce.end());
  message.insert(message.end(), server_nonce.begin(), server_nonce.end());
  return util::hmac_sha256(key.bytes(), message);
}

util::Result<RpcKey> read_key_file(const std::filesystem::path& file) {
  platform::OsError os;
  if (!platform::is_private_file(file, os)) {
    if (!os.message.empty()) return util::fail(fmt::format("cannot read RPC key file {}: {}", file.string(), os.message));
    return util::fail(fmt::format(
        "RPC key file {} is not private to the current user (it must be a regular file with mode 0600); "
        "delete it to make a new one",
        file.string()));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > 4096) return util::fail(fmt::format("RPC key file {} is malformed", file.string()));
  // Through the platform layer: a path is wide on Windows, and only it opens one as such.
  std::string text;
  if (platform::read_whole_file(file, text)) return util::fail(fmt::format("cannot read RPC key file {}", file.string()));
  // Cuts a file that grew after file_size back to the length that passed the limit.
  if (text.size() > size) text.resize(size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  auto bytes = util::from_hex(text);
  std::fill(text.begin(), text.end(), '\0');
  if (!bytes) return util::fail(fmt::format("RPC key file {} is malformed", file.string()));
  auto key = RpcKey::from_bytes(std::move(*bytes));
  if (!key) return util::fail(fmt::format("RPC key file {} is malformed: {}", file.string(), key.error().message));
  return key;
}

}  // namespace

util::Result<RpcKey> RpcKey::from_bytes(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < kMinKeyBytes) return util::fail(fmt::format("RPC key must have at least {} bytes", kMinKeyBytes));
  return RpcKey(std::move(bytes));
}

RpcKey RpcKey::generate() { return RpcKey(util::random_bytes(kKeyBytes)); }

RpcKey::~RpcKey() {
  // Best effort: leave no copy of the key in freed memory.
  volatile std::uint8_t* p = bytes_.data();
  // The volatile writes cannot be dropped as dead stores before the vector frees its memory. A
  // moved-from key has an empty vector, so nothing is written.
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
}

std::optional<std::filesystem::path> default_rpc_key_path() {
  auto base = platform::roaming_app_data_dir();
  if (!base) return std::nullopt;
  return *base / "tarvossa" / kKeyFileName;
}

util::Result<RpcKey> load_or_create_rpc_key(const std::filesystem::path& file) {
  std::error_code ec;
  // An error from exists() also reads as absent, so creation is tried and its outcome decides.
  if (!std::filesystem::exists(file, ec)) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    const RpcKey key = RpcKey::generate();
    // A new key makes 64 hex digits plus the newline; read_key_file strips the newline before
    // decoding.
    const std::string text = util::to_hex(key.bytes()) + "\n";
    platform::OsError os;
    switch (platform::create_private_file(file, text, os)) {
      case platform::PrivateFileCreate::created:
        return key;
      case platform::PrivateFileCreate::exists:
        break;  // another process made it first: use theirs
      case platform::PrivateFileCreate::failed:
        return util::fail(fmt::format("cannot create RPC key file {}: {}", file.string(), os.message));
    }
  }
  // Reached when the file was there already or appeared meanwhile; in the second case the key
  // generated above is discarded for the one in the file.
  return read_key_file(file);
}

util::Result<RpcKey> load_or_create_rpc_key() {
  auto path = default_rpc_key_path();
  if (!path) return util::fail("no application data folder for the RPC key file (set APPDATA or HOME)");
  return load_or_create_rpc_key(*path);
}

util::Sha256Digest server_proof(const RpcKey& key, std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce) {
  return proof(key, "drovara-rpc server proof", client_nonce, server_nonce);
}

util::Sha256Digest client_proof(const RpcKey& key, std::span<const std::uint8_t> client_nonce,
                                std::span<const std::uint8_t> server_nonce) {
  return proof(key, "drovara-rpc client proof", client_nonce, server_nonce);
}

// Text that does not decode as hex is a mismatch, not an error.
bool proof_matches(const util::Sha256Digest& expected, const std::string& proof_hex) {
  const auto bytes = util::from_hex(proof_hex);
  return bytes && util::equal_constant_time(expected, *bytes);
}

}  // namespace drovara::service

#pragma once
// The wire format of the local control service: one compact JSON object per line over loopback
// TCP, the hello handshake and the identity that answers it. Everything here is free of sockets so
// that it can be tested and fuzzed on its own; line_socket.hpp moves the lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

inline constexpr std::string_view kProduct = "com.fenwardesoftware.drovara";
// Version 4 added the key proof to the hello; a version-3 peer is refused as incompatible.
inline constexpr std::int64_t kProtocolVersion = 4;
inline constexpr std::string_view kServiceVersion = "2.0.0.0";
// Longest line a reader accepts, line feed included; a writer's JSON text is one byte shorter.
inline constexpr std::size_t kMaxLineBytes = 65536;
// Arrays and objects nested this deep or deeper are refused as invalid JSON.
inline constexpr std::size_t kMaxJsonDepth = 128;
// Size of each connection's receive chunk.
inline constexpr std::size_t kReceiveBufferBytes = 8192;
// Bytes of each side's handshake nonce.
inline constexpr std::size_t kNonceBytes = 32;

enum class ReadStatus { message, closed, timed_out, too_long, invalid, io_error };

struct ReadOutcome {
  ReadStatus status = ReadStatus::closed;
  // invalid: the refusal text ("invalid JSON: ...", "expected JSON object"); io_error: the system text.
  std::string error;
};

// Collects received bytes and cuts them into lines. A line is complete at its line feed; more
// than kMaxLineBytes without a line feed is too long.
class LineAssembler {
 public:
  enum class Take { line, need_more, too_long };

  void feed(std::string_view bytes);
  // Moves the next complete line (line feed included) into `line`.
  Take take(std::string& line);
  // Bytes received but not yet taken.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

class QuickJsonReader;

// Parses one line (line feed included) into `out`: a message, or invalid with its text.
ReadOutcome parse_message(std::string_view line, util::Json& out);
// The same with the reader a connection keeps for its lines.
ReadOutcome parse_message(std::string_view line, util::Json& out, QuickJsonReader& reader);

// The compact line (line feed included) of `value`, or "outgoing RPC message exceeds 65536 bytes".
util::Result<std::string> encode_message(const util::Json& value);
// The same for a message already written as compact JSON text (without its line feed).
util::Result<std::string> frame_message(std::string text);

// {"error":<text>,"ok":false}
util::Json error_reply(std::string_view text);

// "unsupported product or protocol (expected com.fenwardesoftware.drovara v4)"
std::string unsupported_product_text();

// True when `reply` names this product and protocol version (the protocol being the JSON
// integer, not 4.0 or "4").
bool has_expected_identity(const util::Json& reply);

// The client's first line: {"client_nonce":<hex>,"cmd":"hello","product":...,"protocol":4}.
util::Json hello_request(std::span<const std::uint8_t> client_nonce);

// The server's check of the first message: the client's nonce, or the refusal text.
util::Result<std::vector<std::uint8_t>> check_hello(const util::Json& message);

// The nonce bytes of a hex text member of exactly kNonceBytes, or nothing.
std::optional<std::vector<std::uint8_t>> nonce_member(const util::Json& message, std::string_view key);

// The server's per-start identity.
struct ServerIdentity {
  std::string owner_id;           // 32 lower-case hex digits of a random version-4 UUID
  std::string owner_fingerprint;  // 16 hex digits of BLAKE2s(owner_id + listen address)
};

// A version-4 UUID made of `random` (its version and variant bits set), as 32 hex digits.
std::string make_owner_id(std::array<std::uint8_t, 16> random);
ServerIdentity make_server_identity(std::array<std::uint8_t, 16> random, std::string_view listen_address);

// The identity object that answers a completed handshake and "ping".
util::Json service_identity(const ServerIdentity& identity, const util::Json& session, std::uint32_t pid,
                            std::uint64_t client_id);

}  // namespace drovara::service

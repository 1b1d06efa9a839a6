/*
 * Turns the byte stream of a connection into JSON messages and back, and builds and checks the
 * hello handshake. Received bytes go through LineAssembler::feed, take cuts off one line per call,
 * and parse_message makes an object of it; outgoing values go through encode_message and
 * frame_message. The client's hello_request is what check_hello examines on the server, and
 * service_identity carries the product and protocol that has_expected_identity looks for.
 */
#include "service/protocol.hpp"

#include <fmt/format.h>

#include "service/quick_json_reader.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace drovara::service {

void LineAssembler::feed(std::string_view bytes) {
  // Drop what was taken before growing, so the buffer stays near one line long.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    // Taken lines are at first only skipped with start_. Waiting until they fill half the buffer
    // keeps the bytes moved no more than the bytes dropped: with 1000 buffered and 600 taken, 400
    // move.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

LineAssembler::Take LineAssembler::take(std::string& line) {
  const std::size_t avail = buffer_.size() - start_;
  const std::size_t window = std::min(avail, kMaxLineBytes + 1);
  const std::size_t lf = buffer_.find('\n', start_);
  if (lf != std::string::npos && lf - start_ < window) {
    const std::size_t length = lf - start_ + 1;
    // A line feed at offset 65535 makes a line of 65536 bytes, which passes; at 65536 it is one
    // too many. Nothing is consumed on too_long, so calling take again gives the same answer.
    if (length > kMaxLineBytes) return Take::too_long;
    line.assign(buffer_, start_, length);
    start_ += length;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    return Take::line;
  }
  return avail > kMaxLineBytes ? Take::too_long : Take::need_more;
}

ReadOutcome parse_message(std::string_view line, util::Json& out) {
  QuickJsonReader reader;
  return parse_message(line, out, reader);
}

ReadOutcome parse_message(std::string_view line, util::Json& out, QuickJsonReader& reader) {
  // out is written only on success. A quick result that is not an object is parsed again below,
  // which gives it the proper refusal text.
  if (auto quick = reader.read(line, kMaxJsonDepth); quick && quick->is_object()) {
    out = std::move(*quick);
    return {ReadStatus::message, {}};
  }
  // Whatever the quick reader leaves, the library decides, with its own words for the error.
  if (util::json_nesting_depth(line, kMaxJsonDepth) >= kMaxJsonDepth) {
    return {ReadStatus::invalid, fmt::format("invalid JSON: arrays and objects nested {} levels deep or more", kMaxJsonDepth)};
  }
  auto parsed = util::parse_json(line);
  if (!parsed) return {ReadStatus::invalid, "invalid JSON: " + parsed.error().message};
  if (!parsed->is_object()) return {ReadStatus::invalid, "expected JSON object"};
  out = std::move(*parsed);
  return {ReadStatus::message, {}};
}

util::Result<std::string> encode_message(const util::Json& value) { return frame_message(util::dump_compact(value)); }

util::Result<std::string> frame_message(std::string text) {
  // 65535 bytes of text plus the line feed make 65536, the longest line that take accepts.
  if (text.size() > kMaxLineBytes - 1) {
    return util::fail(fmt::format("outgoing RPC message exceeds {} bytes", kMaxLineBytes));
  }
  text += '\n';
  return text;
}

util::Json error_reply(std::string_view text) {
  return util::Json{{"error", std::string(text)}, {"ok", false}};
}

std::string unsupported_product_text() {
  return fmt::format("unsupported product or protocol (expected {} v{})", kProduct, kProtocolVersion);
}

bool has_expected_identity(const util::Json& reply) {
  if (!reply.is_object()) return false;
  const auto product = reply.find("product");
  const auto protocol = reply.find("protocol");
  if (product == reply.end() || !product->is_string() || product->get<std::string>() != kProduct) return false;
  if (protocol == reply.end() || !protocol->is_number_integer()) return false;
  // A parsed 4 is held as unsigned but one built from kProtocolVersion is signed, so each is
  // compared in its own type; a huge unsigned value read as signed could wrap.
  if (protocol->is_number_unsigned()) return protocol->get<std::uint64_t>() == static_cast<std::uint64_t>(kProtocolVersion);
  return protocol->get<std::int64_t>() == kProtocolVersion;
}

util::Json hello_request(std::span<const std::uint8_t> client_nonce) {
  return util::Json{{"client_nonce", util::to_hex(client_nonce)},
                    {"cmd", "hello"},
                    {"product", std::string(kProduct)},
                    {"protocol", kProtocolVersion}};
}

std::optional<std::vector<std::uint8_t>> nonce_member(const util::Json& message, std::string_view key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // 32 bytes need 64 digits, and checking that before decoding means a decoded nonce cannot have
  // another length.
  if (text.size() != kNonceBytes * 2) return std::nullopt;
  return util::from_hex(text);
}

util::Result<std::vector<std::uint8_t>> check_hello(const util::Json& message) {
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get<std::string>() != "hello") {
    return util::fail("expected hello handshake");
  }
  // Identity comes before the nonce, so a peer of another version is told of the mismatch and not
  // of a missing nonce.
  if (!has_expected_identity(message)) return util::fail(unsupported_product_text());
  auto nonce = nonce_member(message, "client_nonce");
  if (!nonce) return util::fail(fmt::format("hello must carry client_nonce: {} hexadecimal digits", kNonceBytes * 2));
  return std::move(*nonce);
}

std::string make_owner_id(std::array<std::uint8_t, 16> random) {
  // Only the upper bits are replaced: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);  // version 4
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return util::to_hex(random);
}

ServerIdentity make_server_identity(std::array<std::uint8_t, 16> random, std::string_view listen_address) {
  ServerIdentity id;
  id.owner_id = make_owner_id(random);
  // The hash covers the hexadecimal text of the id followed by the address, so one id at two
  // addresses gives different fingerprints.
  const auto digest = util::blake2s256(id.owner_id + std::string(listen_address));
  id.owner_fingerprint = util::to_hex(std::span(digest).first(8));
  return id;
}

util::Json service_identity(const ServerIdentity& identity, const util::Json& session, std::uint32_t pid,
                            std::uint64_t client_id) {
  return util::Json{{"native_collision_math", true},
                    {"ok", true},
                    {"owner_fingerprint", identity.owner_fingerprint},
                    {"owner_id", identity.owner_id},
                    {"pid", pid},
                    {"product", std::string(kProduct)},
                    {"protocol", kProtocolVersion},
                    {"session", session},
                    {"session_id", client_id},
                    {"version", std::string(kServiceVersion)}};
}

}  // namespace drovara::service

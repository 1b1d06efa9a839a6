/*
 * Checks the path from received bytes to a message, the way back, and the data exchanged when a
 * connection opens. LineAssembler cuts the byte stream at line feeds, parse_message turns a line
 * into one JSON object, and encode_message writes an object as a line under the same size limit.
 * The remaining tests cover the hello that opens a connection and the identity built from random
 * bytes and an address.
 */
#include "service/protocol.hpp"

#include <gtest/gtest.h>

#include "util/digest.hpp"
#include "util/json.hpp"

namespace drovara::service {
namespace {

// A line is handed out with its ending still on it. The part after it stays in the assembler until
// a later feed completes it.
TEST(LineAssembler, CutsLinesAndKeepsTheRest) {
  LineAssembler a;
  std::string line;
  a.feed("{\"a\":1}\r\n{\"b\"");
  ASSERT_EQ(a.take(line), LineAssembler::Take::line);
  EXPECT_EQ(line, "{\"a\":1}\r\n");
  EXPECT_EQ(a.take(line), LineAssembler::Take::need_more);
  a.feed(":2}\n");
  ASSERT_EQ(a.take(line), LineAssembler::Take::line);
  EXPECT_EQ(line, "{\"b\":2}\n");
  EXPECT_EQ(a.pending(), 0u);
}

// With the limit of 65536 bytes, 65535 spaces and a line feed just fit. Without a line feed, 65536
// bytes still wait for more, and one further byte gives too_long, so an endless line cannot grow
// the buffer without bound.
TEST(LineAssembler, LineLimitIncludesTheLineFeed) {
  std::string line;
  LineAssembler exact;
  exact.feed(std::string(kMaxLineBytes - 1, ' ') + "\n");
  EXPECT_EQ(exact.take(line), LineAssembler::Take::line);
  EXPECT_EQ(line.size(), kMaxLineBytes);

  LineAssembler over;
  over.feed(std::string(kMaxLineBytes, ' ') + "\n");
  EXPECT_EQ(over.take(line), LineAssembler::Take::too_long);

  LineAssembler unterminated;
  unterminated.feed(std::string(kMaxLineBytes, ' '));
  EXPECT_EQ(unterminated.take(line), LineAssembler::Take::need_more);
  unterminated.feed(" ");
  EXPECT_EQ(unterminated.take(line), LineAssembler::Take::too_long);
}

// The outer object counts as a level: 126 brackets inside it make 127 levels and pass, while 127
// make 128 and are refused. Brackets inside a string do not count.
TEST(ParseMessage, RefusesAnythingButOneObject) {
  struct Case {
    std::string line;
    ReadStatus status;
    // Only the start is compared, since the rest is the JSON library's own wording.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"{\"cmd\":\"ping\"}\n", ReadStatus::message, ""},
      {"{\"cmd\":\"ping\"} \t\r\n", ReadStatus::message, ""},
      {"\n", ReadStatus::invalid, "invalid JSON: "},
      {"GET / HTTP/1.1\r\n", ReadStatus::invalid, "invalid JSON: "},
      {"{\"cmd\":\"ping\"}{\"cmd\":\"ping\"}\n", ReadStatus::invalid, "invalid JSON: "},
      {"[1,2]\n", ReadStatus::invalid, "expected JSON object"},
      {"\"hello\"\n", ReadStatus::invalid, "expected JSON object"},
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}\n", ReadStatus::invalid, "invalid JSON: "},
      {"{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}\n", ReadStatus::message, ""},
      {"{\"a\":\"" + std::string(200, '[') + "\"}\n", ReadStatus::message, ""},
  };
  for (const auto& c : cases) {
    util::Json out;
    const auto r = parse_message(c.line, out);
    EXPECT_EQ(r.status, c.status) << c.line.substr(0, 40);
    EXPECT_EQ(r.error.substr(0, c.error_prefix.size()), c.error_prefix) << r.error;
  }
}

TEST(EncodeMessage, CompactSortedAndBounded) {
  auto line = encode_message(util::Json{{"ok", false}, {"error", "x"}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"error\":\"x\",\"ok\":false}\n");
  // {"a":"..."} is 8 bytes around the text.
  EXPECT_TRUE(encode_message(util::Json{{"a", std::string(kMaxLineBytes - 1 - 8, 'x')}}));
  // One character more than the case above: 65528 of text, 8 around it and the line feed make
  // 65537 bytes.
  auto too_big = encode_message(util::Json{{"a", std::string(kMaxLineBytes - 8, 'x')}});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "outgoing RPC message exceeds 65536 bytes");
}

TEST(Hello, ProductAndProtocolMustMatchExactly) {
  const std::vector<std::uint8_t> nonce(kNonceBytes, 0xAB);
  util::Json good = hello_request(nonce);
  EXPECT_EQ(util::dump_compact(good).substr(0, 16), "{\"client_nonce\":");
  ASSERT_TRUE(check_hello(good));
  EXPECT_EQ(*check_hello(good), nonce);

  struct Case {
    const char* key;
    util::Json value;
    const char* error;
  };
  // Kept in a named string because the cases hold pointers into it.
  const std::string unsupported = "unsupported product or protocol (expected com.fenwardesoftware.drovara v4)";
  const Case cases[] = {
      {"cmd", "ping", "expected hello handshake"},
      {"cmd", 5, "expected hello handshake"},
      {"product", "com.example.other", unsupported.c_str()},
      {"protocol", 3, unsupported.c_str()},
      {"protocol", 4.0, unsupported.c_str()},
      {"protocol", "4", unsupported.c_str()},
      {"client_nonce", "abcd", "hello must carry client_nonce: 64 hexadecimal digits"},
      {"client_nonce", std::string(64, 'z'), "hello must carry client_nonce: 64 hexadecimal digits"},
  };
  // Each case spoils one key of a valid hello. Protocol 4.0 is refused although it equals 4, so
  // the kind of number counts too.
  for (const auto& c : cases) {
    util::Json hello = good;
    hello[c.key] = c.value;
    auto r = check_hello(hello);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Unknown keys are accepted, so a client may send more than is checked.
  util::Json extra = good;
  extra["client"] = "x";
  EXPECT_TRUE(check_hello(extra));
}

TEST(Identity, OwnerIdIsUuidV4AndFingerprintBindsTheAddress) {
  std::array<std::uint8_t, 16> random{};
  random.fill(0xFF);
  const auto id = make_server_identity(random, "127.0.0.1:48652");
  // With every random bit set, the changed digits stand out: the 4 is the UUID version, and the b
  // holds the variant bits.
  EXPECT_EQ(id.owner_id, "ffffffffffff4fffbfffffffffffffff");
  const auto digest = util::blake2s256(id.owner_id + "127.0.0.1:48652");
  // The fingerprint is the first 8 bytes of the digest, written as 16 hexadecimal digits.
  EXPECT_EQ(id.owner_fingerprint, util::to_hex(std::span(digest).first(8)));
  EXPECT_NE(make_server_identity(random, "127.0.0.1:1").owner_fingerprint, id.owner_fingerprint);

  const auto json = service_identity(id, util::Json::object(), 42, 3);
  EXPECT_EQ(util::dump_compact(json).substr(0, 31), "{\"native_collision_math\":true,\"");
  EXPECT_EQ(json["session_id"], 3);
  EXPECT_EQ(json["protocol"], 4);
  EXPECT_EQ(json["version"], "2.0.0.0");
}

}  // namespace
}  // namespace drovara::service

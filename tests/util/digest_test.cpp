/*
 * Pins the hash and Base64 functions to fixed published or independently computed answers, so a
 * mistake shared by the whole and piecewise paths still shows. The BLAKE2b-128 cases also feed the
 * incremental hasher and expect the same text as the one-shot call. Random bytes have no fixed
 * answer, so they are checked only for size and for differing between calls.
 */
#include "util/digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace drovara::util {
namespace {

TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Blake2sKnownAnswer) {
  // RFC 7693 appendix B.
  EXPECT_EQ(to_hex(blake2s256("abc")), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Digest, Blake2b128KnownAnswersAroundTheBlockSizeWholeAndInPieces) {
  // From coreutils `b2sum -l 128` over the bytes 0, 1, 2, ... (mod 256).
  const std::pair<std::size_t, const char*> cases[] = {{0, "cae66941d9efbd404e4d88758ea67670"},
                                                      {127, "28b1296c7d4807883de6ee4ec04dcc0a"},
                                                      {128, "a74787004ef589e31149183900d0294a"},
                                                      {129, "aaf1b0371f6d4ee49ee4fb5ddd9c49ef"}};
  for (const auto& [len, hex] : cases) {
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(to_hex(blake2b128(data)), hex) << len;
    // Pieces of 1 and 7 bytes leave partly filled blocks, while 64 and 128 land exactly on block
    // edges. For 129 bytes in pieces of 128, the second update carries a single byte, and for
    // length 0 no update happens at all.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{128}}) {
      Blake2b128 h;
      for (std::size_t at = 0; at < len; at += piece) {
        h.update(std::span<const std::uint8_t>(data).subspan(at, std::min(piece, len - at)));
      }
      EXPECT_EQ(to_hex(h.finish()), hex) << len << " in pieces of " << piece;
    }
  }
  const std::string_view abc = "abc";
  EXPECT_EQ(to_hex(blake2b128({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "cf4ab791c62b8d2b2109c90275287816");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                      {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(std::string_view(in)), out) << in;
  // These bits split into the values 63, 63, 59 and 61, which reach the end of the alphabet that
  // the ASCII cases miss.
  const std::uint8_t high[] = {0xFF, 0xFE, 0xFD};
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(high)), "//79");
}

TEST(Random, BytesDiffer) {
  const auto a = random_bytes(16), b = random_bytes(16);
  EXPECT_EQ(a.size(), 16u);
  // Two honest 16-byte draws match with a chance of 1 in 2^128, so a failure means repeated
  // output.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace drovara::util

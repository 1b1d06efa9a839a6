#include "util/digest.hpp"

#include <gtest/gtest.h>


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

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                      {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(std::string_view(in)), out) << in;
  const std::uint8_t high[] = {0xFF, 0xFE, 0xFD};
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(high)), "//79");
}

TEST(Random, BytesDiffer) {
  const auto a = random_bytes(16), b = random_bytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace drovara::util

/*
 * Checks the project's 128-bit BLAKE2b against libsodium's unkeyed hash on seeded pseudo-random
 * data, both whole and in pieces.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "util/digest.hpp"

namespace drovara::util {
namespace {

TEST(Digest, Blake2b128MatchesLibsodiumAtEveryBlockBoundary) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(7);
  for (std::size_t len : {0u, 1u, 3u, 63u, 64u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u, 4096u}) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::array<std::uint8_t, 16> want{};
    crypto_generichash(want.data(), want.size(), data.data(), data.size(), nullptr, 0);
    EXPECT_EQ(blake2b128(data), want) << len;
    // Fed in uneven pieces, the digest is the same.
    Blake2b128 h;
    // 37 does not divide the 128-byte block, so the fourth piece (bytes 111 to 147) crosses a
    // boundary. Length 0 finishes without an update.
    for (std::size_t i = 0; i < len; i += 37) h.update(std::span(data).subspan(i, std::min<std::size_t>(37, len - i)));
    EXPECT_EQ(h.finish(), want) << len;
  }
}

}  // namespace
}  // namespace drovara::util

/*
 * Sends one small image through the PNG encoder and decoder, first in memory and then by way of a
 * file, and expects the same pixels back. The last test feeds both directions bad input and
 * expects an error result instead of an image.
 */
#include "util/png_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace drovara::util {
namespace {

// Builds 3 x 2 pixels of four bytes, 24 in all. Alpha is 51 * i, so it runs from 0 to 255 over the
// six pixels.
RgbaImage sample() {
  RgbaImage image{3, 2, {}};
  // Opaque, half-transparent and fully transparent pixels, each colour channel distinct.
  for (std::uint8_t i = 0; i < 6; ++i)
    image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(40 * i), static_cast<std::uint8_t>(255 - i),
                                             static_cast<std::uint8_t>(i * i), static_cast<std::uint8_t>(51 * i)});
  return image;
}

// The span only borrows the string's bytes, so the string must outlive it. A temporary passed in
// lives until the end of the full expression, which is long enough for a direct decode_png call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PngFile, EncodesAndDecodesEveryByte) {
  const auto png = encode_png(sample());
  ASSERT_TRUE(png.has_value()) << png.error().message;
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto back = decode_png(bytes_of(*png));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sample());
}

TEST(PngFile, WritesAndReadsAFile) {
  testing::TempDir dir;
  // The space and the two-byte UTF-8 letter check that such a name works for both writing and
  // reading.
  const auto path = dir / "trace \xC3\xB8.png";
  ASSERT_TRUE(write_png_file(path, sample()).has_value());
  const auto back = read_png_file(path);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sample());
  EXPECT_FALSE(read_png_file(dir / "missing.png").has_value());
}

TEST(PngFile, RefusesBadImagesAndData) {
  RgbaImage short_pixels = sample();
  short_pixels.pixels.pop_back();
  EXPECT_EQ(encode_png(short_pixels).error().message, "PNG image of 3x2 needs 24 bytes, has 23");
  EXPECT_EQ(encode_png(RgbaImage{}).error().message, "PNG image must have a positive width and height");
  // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would then match the empty pixel
  // vector, so this must be refused.
  EXPECT_FALSE(encode_png(RgbaImage{65536, 65536, {}}).has_value());

  const std::string junk = "not a png at all";
  const auto bad = decode_png(bytes_of(junk));
  ASSERT_FALSE(bad.has_value());
  // rfind from position 0 tests the prefix alone, leaving the rest of the message free.
  EXPECT_EQ(bad.error().message.rfind("cannot decode PNG: ", 0), 0u);
  // A cut-off file is refused, not read past its end.
  const auto png = encode_png(sample());
  ASSERT_TRUE(png.has_value());
  EXPECT_FALSE(decode_png(bytes_of(png->substr(0, png->size() / 2))).has_value());
  EXPECT_FALSE(decode_png({}).has_value());
}

}  // namespace
}  // namespace drovara::util

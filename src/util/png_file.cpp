/*
 * Converts RGBA images to and from PNG through stb, with thin file wrappers around the in-memory
 * pair. Encoding checks the dimensions and buffer size before stb sees a raw pointer, and collects
 * the output through a callback. Decoding copies stb's buffer into an image that owns its pixels.
 * Failures at any stage come back as messages in the result.
 */
#include "util/png_file.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "platform/file_io.hpp"

namespace drovara::util {
namespace {

// stb's write callback: context is the output string of encode_png, and appending keeps the pieces
// in order.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// stb counts in int: the row stride and the whole pixel buffer must fit in one.
constexpr std::int64_t kMaxBytes = std::numeric_limits<int>::max();

}  // namespace

Result<std::string> encode_png(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0) return fail("PNG image must have a positive width and height");
  const std::int64_t bytes = std::int64_t{image.width} * image.height * 4;
  // A 30000 by 30000 image needs 3,600,000,000 bytes, more than the 2,147,483,647 an int can
  // count.
  if (bytes > kMaxBytes) return fail("PNG image is too large");
  // stb gets no buffer length and would read past a short one; a 2x2 image must bring exactly 16
  // bytes.
  if (static_cast<std::uint64_t>(bytes) != image.pixels.size())
    return fail(fmt::format("PNG image of {}x{} needs {} bytes, has {}", image.width, image.height, bytes,
                            image.pixels.size()));
  std::string out;
  if (stbi_write_png_to_func(append_bytes, &out, image.width, image.height, 4, image.pixels.data(),
                             image.width * 4) == 0)
    return fail("PNG encoding failed");
  return out;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  // Must come before the narrowing of the size to int below.
  if (bytes.size() > static_cast<std::size_t>(kMaxBytes)) return fail("PNG data is too large");
  int width = 0;
  int height = 0;
  int channels = 0;
  // The final 4 makes stb deliver four channels whatever the file holds; channels only receives
  // the file's own count. The deleter frees the buffer even if the copy below throws.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4),
      stbi_image_free);
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    return fail(fmt::format("cannot decode PNG: {}", reason != nullptr ? reason : "unknown error"));
  }
  RgbaImage image;
  image.width = width;
  image.height = height;
  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  image.pixels.assign(pixels.get(), pixels.get() + count);
  return image;
}

Result<void> write_png_file(const std::filesystem::path& path, const RgbaImage& image) {
  auto encoded = encode_png(image);
  // Encoding comes first, so an image that is refused leaves an existing file untouched.
  if (!encoded) return fail(encoded.error().message);
  if (auto err = platform::write_whole_file(path, *encoded, false)) return fail(std::move(err->message));
  return {};
}

Result<RgbaImage> read_png_file(const std::filesystem::path& path) {
  std::string bytes;
  if (auto err = platform::read_whole_file(path, bytes)) return fail(std::move(err->message));
  return decode_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace drovara::util

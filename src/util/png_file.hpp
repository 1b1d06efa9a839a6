#pragma once
// RGBA8 images as PNG: in memory and as files, for the HUD's tests and the control center's trace.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace drovara::util {

// Rows top to bottom, 4 bytes per pixel in the order red, green, blue, alpha.
struct RgbaImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Fails on an empty image or one whose pixel count does not match its size.
Result<std::string> encode_png(const RgbaImage& image);
// Any PNG the decoder reads, converted to RGBA8.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

Result<void> write_png_file(const std::filesystem::path& path, const RgbaImage& image);
Result<RgbaImage> read_png_file(const std::filesystem::path& path);

}  // namespace drovara::util

#pragma once
// Checks of the key images: the bytes behind a data URL, and that a real SVG renderer takes
// the document (rsvg-convert from librsvg; where it is not installed the check is skipped).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_spawn.hpp"
#include "support/temp_env.hpp"

namespace drovara::deck {

inline constexpr std::string_view kSvgUrlPrefix = "data:image/svg+xml;base64,";

// Standard base64 with "=" padding; none for any other text.
inline std::optional<std::string> decode_base64_text(std::string_view text) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    unsigned value = 0;
    int pads = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=' && at + 4 == text.size() && i >= 2) {
        ++pads;
        value <<= 6;
        continue;
      }
      const auto index = alphabet.find(c);
      if (index == std::string_view::npos || pads > 0) return std::nullopt;
      value = (value << 6) | static_cast<unsigned>(index);
    }
    out += static_cast<char>((value >> 16) & 0xFF);
    if (pads < 2) out += static_cast<char>((value >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(value & 0xFF);
  }
  return out;
}

// The SVG document of a key image's data URL; a test failure for anything else.
inline std::string svg_of_url(std::string_view url) {
  EXPECT_TRUE(url.starts_with(kSvgUrlPrefix)) << url;
  if (!url.starts_with(kSvgUrlPrefix)) return {};
  const auto document = decode_base64_text(url.substr(kSvgUrlPrefix.size()));
  EXPECT_TRUE(document) << url;
  return document.value_or(std::string());
}

// rsvg-convert renders the document to a PNG without complaint.
inline void expect_renders(const std::string& document) {
  static const auto renderer = platform::find_program_on_path("rsvg-convert");
  if (!renderer) return;
  testing::TempDir dir;
  const auto svg = dir.path() / "key.svg";
  testing::write_file(svg, document);
  platform::SpawnOptions options;
  options.stderr_file = dir.path() / "err.txt";
  platform::OsError error;
  const auto exit = platform::run_process(*renderer, {"-o", (dir.path() / "key.png").string(), svg.string()}, error,
                                          options);
  ASSERT_TRUE(exit) << error.message;
  EXPECT_TRUE(exit->success()) << document << "\n" << testing::read_file(dir.path() / "err.txt");
  EXPECT_GT(std::filesystem::file_size(dir.path() / "key.png"), 0u);
}

}  // namespace drovara::deck

#pragma once
// The stand-in game's memory image: each region of a memory image mapped at its own address, the
// main module from a sparse file named after the game's module, so that a controller reading
// this process by its id finds what it would find in the game.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/fixed_mapping.hpp"
#include "support/memory_image.hpp"
#include "util/result.hpp"

namespace drovara::tools {

// What a reader needs to find the image, written as game-image.json beside the image file.
inline constexpr const char* kGameImageInfoName = "game-image.json";
// The build data of a scenario image's code (its getter fingerprints and code digest), in the
// form the controller loads from DROVARA_GAME_BUILDS.
inline constexpr const char* kGameBuildsName = "game-builds.json";

class MappedGameImage {
 public:
  // Maps `image` (the module file goes into `folder`). Refused, naming the range, when any of its
  // addresses is taken.
  static util::Result<std::unique_ptr<MappedGameImage>> map(const testing::MemoryImage& image,
                                                            const std::filesystem::path& folder);
  const std::filesystem::path& module_file() const { return module_file_; }
  // Writes into the mapped image at a game address (the range must lie in one mapping).
  util::Status write(std::uint64_t address, std::span<const std::uint8_t> bytes) const;
  // {pid, module_base, module_file}, written whole or not at all.
  util::Status write_info(const std::filesystem::path& file, std::uint32_t pid, std::uint64_t module_base) const;

 private:
  MappedGameImage() = default;
  std::vector<std::unique_ptr<platform::FixedMapping>> mappings_;
  std::filesystem::path module_file_;
};

}  // namespace drovara::tools

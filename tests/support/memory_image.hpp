#pragma once
// A captured or built image of a game's memory: the main module's range (mapped as a whole,
// zero where nothing was written) and sparse regions of bytes at their own addresses. The fake
// game memory serves it in-process; the stand-in game host maps it at the same addresses, so a
// controller reads it as it reads the game.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace drovara::testing {

class MemoryImage {
 public:
  struct Module {
    std::uint64_t base = 0;  // 0: no module
    std::uint64_t size = 0;
    std::string name;        // the file the module is mapped from ("eurotrucks2.exe")
    std::string game;        // "eut2", "ats"
    friend bool operator==(const Module&, const Module&) = default;
  };

  Module module;
  // Start address -> bytes; regions neither overlap nor touch (write merges them).
  std::map<std::uint64_t, std::vector<std::uint8_t>> regions;

  // Writes bytes at an address, growing or joining regions as needed (a region inside the module
  // range is kept as a region too: it holds what was written there).
  void write(std::uint64_t address, std::span<const std::uint8_t> bytes);
  // How many bytes from `address` on, up to `len`, are mapped without a gap.
  std::uint64_t mapped_prefix(std::uint64_t address, std::uint64_t len) const;
  // Copies the mapped prefix of the range into `out` (the rest is left alone); returns its length.
  std::uint64_t copy(std::uint64_t address, std::span<std::uint8_t> out) const;

  // The regions file: JSON with the module and every region's bytes as hex.
  util::Status save(const std::filesystem::path& file) const;
  static util::Result<MemoryImage> load(const std::filesystem::path& file);

  friend bool operator==(const MemoryImage&, const MemoryImage&) = default;
};

}  // namespace drovara::testing

#pragma once
// ImageBuilder: builds a game memory image record by record, the way the game lays it out: the
// main module at 0x140000000 with its PE header and globals, objects on a heap from
// 0x10_0000_0000, and the game's arrays. Later readers add the writers of the records they read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "native/game_build.hpp"
#include "support/fake_game_memory.hpp"
#include "support/memory_image.hpp"

namespace drovara::testing {

class ImageBuilder {
 public:
  static constexpr std::uint64_t kModuleBase = 0x140000000;
  static constexpr std::uint64_t kHeapBase = 0x10'0000'0000;
  static constexpr std::uint32_t kPeOffset = 0x100;  // e_lfanew of the headers written here

  ImageBuilder();

  // The main module of this build: its range, file name and game, and a PE header with the
  // build's time stamp and image size. The build's relative addresses serve global().
  ImageBuilder& pe_header(const native::GameBuild& build);
  // The global of relative-address `index` holds `value`; returns the global's address.
  std::uint64_t global(std::size_t index, std::uint64_t value);
  // The absolute address of relative-address `index` (module base + offset).
  std::uint64_t address_of(std::size_t index) const;

  // `size` zero bytes from the heap, aligned; the next allocation follows them.
  std::uint64_t alloc(std::uint64_t size, std::uint64_t align = 16);
  // The next allocation lands at exactly this address (the heap goes on after it).
  ImageBuilder& place_at(std::uint64_t address);
  // An object of the class at relative address `class_rva`: its first 8 bytes are
  // module base + class_rva. Returns its address.
  std::uint64_t object(std::uint64_t class_rva, std::uint64_t size);
  // A game array in the field at `field` (header at field + 8: data, count, capacity) with the
  // elements' bytes on the heap; `count` elements of elements.size() / count bytes. Returns the
  // data address (0 for no elements).
  std::uint64_t game_array(std::uint64_t field, std::span<const std::uint8_t> elements, std::uint64_t count,
                           std::optional<std::uint64_t> capacity = std::nullopt);
  // A 24-byte array header written at `at` itself, for readers that read headers directly.
  void raw_header(std::uint64_t at, std::uint64_t data, std::uint64_t count, std::uint64_t capacity);

  // Little-endian writers.
  void u8(std::uint64_t at, std::uint8_t v);
  void u16(std::uint64_t at, std::uint16_t v);
  void u32(std::uint64_t at, std::uint32_t v);
  void u64(std::uint64_t at, std::uint64_t v);
  void i32(std::uint64_t at, std::int32_t v);
  void f32(std::uint64_t at, float v);
  void f64(std::uint64_t at, double v);
  void bytes(std::uint64_t at, std::span<const std::uint8_t> b);

  std::uint64_t module_base() const { return kModuleBase; }
  const MemoryImage& image() const { return image_; }
  std::unique_ptr<FakeGameMemory> memory() const { return std::make_unique<FakeGameMemory>(image_); }
  util::Status save(const std::filesystem::path& file) const { return image_.save(file); }

 private:
  template <class T>
  void put(std::uint64_t at, T v);

  MemoryImage image_;
  std::optional<native::GameBuild> build_;
  std::uint64_t heap_ = kHeapBase;
  std::optional<std::uint64_t> placed_;
};

}  // namespace drovara::testing

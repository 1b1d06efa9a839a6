#include "support/image_builder.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

#include "native/game_process.hpp"

namespace drovara::testing {

ImageBuilder::ImageBuilder() = default;

template <class T>
void ImageBuilder::put(std::uint64_t at, T v) {
  std::array<std::uint8_t, sizeof(T)> b{};
  std::memcpy(b.data(), &v, sizeof(T));  // little-endian hosts only, as the reader
  image_.write(at, b);
}

void ImageBuilder::u8(std::uint64_t at, std::uint8_t v) { put(at, v); }
void ImageBuilder::u16(std::uint64_t at, std::uint16_t v) { put(at, v); }
void ImageBuilder::u32(std::uint64_t at, std::uint32_t v) { put(at, v); }
void ImageBuilder::u64(std::uint64_t at, std::uint64_t v) { put(at, v); }
void ImageBuilder::i32(std::uint64_t at, std::int32_t v) { put(at, v); }
void ImageBuilder::f32(std::uint64_t at, float v) { put(at, v); }
void ImageBuilder::f64(std::uint64_t at, double v) { put(at, v); }
void ImageBuilder::bytes(std::uint64_t at, std::span<const std::uint8_t> b) { image_.write(at, b); }

ImageBuilder& ImageBuilder::pe_header(const native::GameBuild& build) {
  build_ = build;
  image_.module = {kModuleBase, build.image_size, std::string(native::game_module_name(build.game)), build.game};
  u16(kModuleBase, 0x5A4D);  // "MZ"
  u32(kModuleBase + 60, kPeOffset);
  u32(kModuleBase + kPeOffset, 0x4550);  // "PE\0\0"
  u32(kModuleBase + kPeOffset + 8, build.time_stamp);
  u32(kModuleBase + kPeOffset + 80, build.image_size);
  return *this;
}

std::uint64_t ImageBuilder::address_of(std::size_t index) const {
  if (!build_ || index >= build_->relative_addresses.size() || build_->relative_addresses[index] == 0) {
    throw std::logic_error("the image's build has no relative address " + std::to_string(index));
  }
  return kModuleBase + build_->relative_addresses[index];
}

std::uint64_t ImageBuilder::global(std::size_t index, std::uint64_t value) {
  const std::uint64_t at = address_of(index);
  u64(at, value);
  return at;
}

std::uint64_t ImageBuilder::alloc(std::uint64_t size, std::uint64_t align) {
  std::uint64_t at;
  if (placed_) {
    at = *placed_;
    placed_.reset();
  } else {
    at = (heap_ + align - 1) / align * align;
    heap_ = at + size;
  }
  // Mapped and zero, as fresh heap memory reads.
  if (size > 0) image_.write(at, std::vector<std::uint8_t>(size, 0));
  return at;
}

ImageBuilder& ImageBuilder::place_at(std::uint64_t address) {
  placed_ = address;
  return *this;
}

std::uint64_t ImageBuilder::object(std::uint64_t class_rva, std::uint64_t size) {
  const std::uint64_t at = alloc(size < 8 ? 8 : size);
  u64(at, kModuleBase + class_rva);
  return at;
}

std::uint64_t ImageBuilder::game_array(std::uint64_t field, std::span<const std::uint8_t> elements, std::uint64_t count,
                                       std::optional<std::uint64_t> capacity) {
  std::uint64_t data = 0;
  if (!elements.empty()) {
    data = alloc(elements.size());
    bytes(data, elements);
  }
  raw_header(field + 8, data, count, capacity.value_or(count));
  return data;
}

void ImageBuilder::raw_header(std::uint64_t at, std::uint64_t data, std::uint64_t count, std::uint64_t capacity) {
  u64(at, data);
  u64(at + 8, count);
  u64(at + 16, capacity);
}

}  // namespace drovara::testing

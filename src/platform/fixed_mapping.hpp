#pragma once
// Memory mapped at an address the caller chooses, never over anything in use: the stand-in game
// lays out a captured game image at the game's own addresses with it. Address space that is only
// reserved, without any access (AddressSanitizer's shadow gap, which covers the game's addresses
// in a sanitized build), counts as free: nothing can use it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/os_error.hpp"

namespace drovara::platform {

class FixedMapping {
 public:
  // `size` zero-filled, readable and writable bytes at `address` (both multiples of page_size()).
  // Fails when any page of the range is in use.
  static std::unique_ptr<FixedMapping> anonymous(std::uint64_t address, std::uint64_t size, OsError& error);
  // `size` bytes of the file from `offset` (a multiple of page_size()) at `address`, private and
  // writable: the process's memory map then names the file, as it names a loaded program. Linux
  // only; elsewhere it fails.
  static std::unique_ptr<FixedMapping> file(const std::filesystem::path& path, std::uint64_t address,
                                            std::uint64_t size, OsError& error, std::uint64_t offset = 0);

  FixedMapping(const FixedMapping&) = delete;
  FixedMapping& operator=(const FixedMapping&) = delete;
  ~FixedMapping();

  std::uint8_t* data() const { return data_; }
  // Copies `bytes` into the mapping at `offset` without this process's own code touching the
  // mapped pages: the kernel makes the copy, so a sanitized build may update a mapping that lies
  // in its shadow gap. Each call is one copy; a reader in another process may still see a copy
  // half done, as it may see the game's own writes. False with `error` when it fails or the
  // range lies outside the mapping.
  bool write(std::uint64_t offset, std::span<const std::uint8_t> bytes, OsError& error) const;
  std::uint64_t size() const { return size_; }

  static std::uint64_t page_size();

 private:
  friend struct FixedMappingAccess;
  FixedMapping() = default;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace drovara::platform

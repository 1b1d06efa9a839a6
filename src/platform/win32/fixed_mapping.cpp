/*
 * Commits read-write memory at an address the caller picks, owned by a FixedMapping until it is
 * destroyed. Refusals come back as null with the error filled in, which is the answer to every
 * request to map a file.
 */
#include "platform/fixed_mapping.hpp"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace drovara::platform {

namespace {

std::string range_text(std::uint64_t address, std::uint64_t size) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%llx+0x%llx", static_cast<unsigned long long>(address),
                static_cast<unsigned long long>(size));
  return buf;
}

}  // namespace

std::uint64_t FixedMapping::page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

struct FixedMappingAccess {
  static std::unique_ptr<FixedMapping> make(void* p, std::uint64_t size) {
    std::unique_ptr<FixedMapping> m(new FixedMapping());
    m->data_ = static_cast<std::uint8_t*>(p);
    m->size_ = size;
    return m;
  }
};

// VirtualAlloc rounds a reservation's address down to the allocation granularity, which is coarser
// than page_size() on ordinary systems; data_ equals the address asked for only when that is a
// multiple of it.
std::unique_ptr<FixedMapping> FixedMapping::anonymous(std::uint64_t address, std::uint64_t size, OsError& error) {
  // Reserving at an address in use fails instead of moving, which is the refusal wanted here.
  void* p = VirtualAlloc(reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(address)), size,
                         MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) {
    error = last_os_error("cannot map " + range_text(address, size));
    return nullptr;
  }
  return FixedMappingAccess::make(p, size);
}

std::unique_ptr<FixedMapping> FixedMapping::file(const std::filesystem::path& path, std::uint64_t, std::uint64_t,
                                                 OsError& error, std::uint64_t) {
  error = OsError{ERROR_NOT_SUPPORTED, "mapping " + path.string() + " as a module is not supported on Windows"};
  return nullptr;
}

bool FixedMapping::write(std::uint64_t offset, std::span<const std::uint8_t> bytes, OsError& error) const {
  // Subtracting avoids the overflow that offset + size could have. With size_ 4096, offset 4090
  // admits 6 bytes, and offset 4096 only an empty span.
  if (offset > size_ || bytes.size() > size_ - offset) {
    error = OsError{ERROR_INVALID_PARAMETER, "cannot write past the mapping's end"};
    return false;
  }
  // No sanitizer shadow here: the pages are this process's own, written directly.
  std::memcpy(data_ + offset, bytes.data(), bytes.size());
  return true;
}

FixedMapping::~FixedMapping() {
  // MEM_RELEASE demands size 0 and the base address of the reservation, and frees all of it.
  if (data_) VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace drovara::platform

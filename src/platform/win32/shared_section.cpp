#include "platform/shared_section.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

// The section is a named mapping backed by the paging file: the system creates it zero-filled,
// keeps it while a handle is open and removes it with the last one, so nothing here has to.
std::unique_ptr<SharedSection> SharedSection::open(std::string_view name, std::size_t size, OsError& error) {
  const std::wstring wide_name = win32::widen(name);
  const auto size64 = static_cast<std::uint64_t>(size);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
                                      static_cast<DWORD>(size64 & 0xFFFFFFFF), wide_name.c_str());
  const DWORD create_code = GetLastError();
  if (mapping == nullptr) {
    error = OsError{static_cast<int>(create_code),
                    "CreateFileMappingW(" + std::string(name) + ") failed: " + std::to_string(create_code)};
    return nullptr;
  }
  const bool existed = create_code == ERROR_ALREADY_EXISTS;
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    const DWORD code = GetLastError();
    CloseHandle(mapping);
    error = OsError{static_cast<int>(code), "MapViewOfFile(" + std::string(name) + ") failed: " + std::to_string(code)};
    return nullptr;
  }
  std::unique_ptr<SharedSection> s(new SharedSection());
  s->name_ = std::string(name);
  s->data_ = static_cast<std::uint8_t*>(view);
  s->size_ = size;
  s->existed_ = existed;
  // Windows handle values fit in 32 bits (they are shared with 32-bit processes), so the int
  // field holds one without loss; sign extension brings it back.
  s->fd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(mapping));
  return s;
}

void SharedSection::close() {
  if (data_ != nullptr) {
    UnmapViewOfFile(data_);
    data_ = nullptr;
  }
  if (fd_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)));
    fd_ = -1;
  }
}

SharedSection::~SharedSection() { close(); }

}  // namespace drovara::platform

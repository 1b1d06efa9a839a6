#include "platform/shared_section.hpp"

#include <windows.h>

#include "platform/process.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform {

struct SharedSection::Handle {
  HANDLE mapping = nullptr;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::string name;
  bool existed = false;
};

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
  auto handle = std::make_unique<Handle>();
  handle->mapping = mapping;
  handle->data = static_cast<std::uint8_t*>(view);
  handle->size = size;
  handle->name = std::string(name);
  handle->existed = existed;
  return std::unique_ptr<SharedSection>(new SharedSection(std::move(handle)));
}

bool SharedSection::remove(std::string_view) { return false; }

SharedSection::SharedSection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
SharedSection::~SharedSection() { close(); }

bool SharedSection::existed() const { return handle_->existed; }
std::uint8_t* SharedSection::data() const { return handle_->data; }
std::size_t SharedSection::size() const { return handle_->size; }
const std::string& SharedSection::name() const { return handle_->name; }

// Which mappings another process holds is not something Windows tells an ordinary process; a
// running process counts as holding the section.
bool SharedSection::held_by(std::uint32_t pid) const { return pid != 0 && process_alive(pid); }

void SharedSection::close() {
  if (handle_->data != nullptr) {
    UnmapViewOfFile(handle_->data);
    handle_->data = nullptr;
  }
  if (handle_->mapping != nullptr) {
    CloseHandle(handle_->mapping);
    handle_->mapping = nullptr;
  }
}

}  // namespace drovara::platform

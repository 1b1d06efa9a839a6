#pragma once
// A named shared-memory section that several processes map read-write.
//
// It behaves like a Windows paging-file mapping: the first opener creates it all zero, it lives
// while any process keeps it open, and the last one to close it makes it vanish.
//
// On Linux it is a POSIX shared-memory object. Section names are turned into POSIX names by one
// fixed rule (posix_section_name): a leading "Local\" is dropped (on Windows an unprefixed name
// already means the session-local namespace, so both spell the same section), every byte outside
// [A-Za-z0-9._-] becomes "%XX" (upper-case hex), and "/" is put in front. The rule is injective,
// so no two section names meet in one object: "Local\Tarvossa.eut2" -> "/Tarvossa.eut2",
// "Global\X" -> "/Global%5CX". Every opener holds a shared file lock on the object; a closer that
// can take the lock exclusively is the last one and unlinks it, and an opener that finds nobody
// else holding it starts from zero, as a new Windows mapping would.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace drovara::platform {

class SharedSection {
 public:
  // Creates the section or opens the existing one, sized to at least `size` bytes, and maps
  // `size` bytes read-write. Returns null and fills `error` on failure.
  static std::unique_ptr<SharedSection> open(std::string_view name, std::size_t size, OsError& error);

  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;
  ~SharedSection();

  // True when another process (or another open in this one) already held the section.
  bool existed() const { return existed_; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }

  // Unmaps and closes; the last closer removes the section. Safe to call twice.
  void close();

 private:
  SharedSection() = default;
  std::string name_;
  std::string os_name_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool existed_ = false;
  int fd_ = -1;
};

// The POSIX object name of a section name, or nothing when the result would be too long or the
// name is empty.
std::optional<std::string> posix_section_name(std::string_view name);

}  // namespace drovara::platform

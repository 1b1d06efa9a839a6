#include "platform/fixed_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <string>

namespace drovara::platform {

namespace {

std::unique_ptr<FixedMapping> fail(OsError& error, const std::string& what) {
  error = last_os_error(what);
  return nullptr;
}

std::string range_text(std::uint64_t address, std::uint64_t size) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%llx+0x%llx", static_cast<unsigned long long>(address),
                static_cast<unsigned long long>(size));
  return buf;
}

// Whether [address, address + size) overlaps mappings, and whether every overlap is an anonymous
// reservation without access ("---p", no file), which may be mapped over.
struct Overlap {
  bool any = false;
  bool only_reservations = true;
};

Overlap overlap_of(std::uint64_t address, std::uint64_t size) {
  Overlap o;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    char dev[16] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu", &start, &end, perms, &offset, dev, &inode) != 6) {
      continue;
    }
    if (end <= address || start >= address + size) continue;
    o.any = true;
    const bool reservation = std::string_view(perms) == "---p" && inode == 0 && line.find('/') == std::string::npos &&
                             line.find('[') == std::string::npos;
    o.only_reservations = o.only_reservations && reservation;
  }
  return o;
}

}  // namespace

std::uint64_t FixedMapping::page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// Built by the factories below, which need the private members.
struct FixedMappingAccess {
  static std::unique_ptr<FixedMapping> map(std::uint64_t address, std::uint64_t size, int flags, int fd,
                                           off_t offset, OsError& error) {
    // NOREPLACE: an address in use fails with EEXIST instead of being taken over; a bare
    // reservation is replaced on purpose.
    const Overlap o = overlap_of(address, size);
    if (o.any && !o.only_reservations) {
      errno = EEXIST;
      return fail(error, "cannot map " + range_text(address, size));
    }
    const int placement = o.any ? MAP_FIXED : MAP_FIXED_NOREPLACE;
    void* p = ::mmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size, PROT_READ | PROT_WRITE,
                     flags | MAP_PRIVATE | placement, fd, offset);
    if (p == MAP_FAILED) return fail(error, "cannot map " + range_text(address, size));
    if (reinterpret_cast<std::uintptr_t>(p) != address) {
      // Kernels before 4.17 ignore the flag and place the mapping elsewhere.
      ::munmap(p, size);
      errno = EEXIST;
      return fail(error, "cannot map " + range_text(address, size));
    }
    std::unique_ptr<FixedMapping> m(new FixedMapping());
    m->data_ = static_cast<std::uint8_t*>(p);
    m->size_ = size;
    return m;
  }
};

std::unique_ptr<FixedMapping> FixedMapping::anonymous(std::uint64_t address, std::uint64_t size, OsError& error) {
  return FixedMappingAccess::map(address, size, MAP_ANONYMOUS, -1, 0, error);
}

std::unique_ptr<FixedMapping> FixedMapping::file(const std::filesystem::path& path, std::uint64_t address,
                                                 std::uint64_t size, OsError& error, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot open " + path.string());
  auto m = FixedMappingAccess::map(address, size, 0, fd, static_cast<off_t>(offset), error);
  ::close(fd);  // the mapping keeps the file
  return m;
}

bool FixedMapping::write(std::uint64_t offset, std::span<const std::uint8_t> bytes, OsError& error) const {
  if (offset > size_ || bytes.size() > size_ - offset) {
    errno = EINVAL;
    error = last_os_error("cannot write past the mapping's end");
    return false;
  }
  // The process's own memory file: the kernel writes the private pages as a debugger would.
  static const int self_memory = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  if (self_memory < 0) {
    error = last_os_error("cannot open /proc/self/mem");
    return false;
  }
  const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(data_) + offset);
  const ssize_t n = ::pwrite(self_memory, bytes.data(), bytes.size(), at);
  if (n != static_cast<ssize_t>(bytes.size())) {
    if (n >= 0) errno = EIO;
    error = last_os_error("cannot write " + range_text(reinterpret_cast<std::uintptr_t>(data_) + offset, bytes.size()));
    return false;
  }
  return true;
}

FixedMapping::~FixedMapping() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace drovara::platform

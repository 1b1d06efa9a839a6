#include "platform/shared_section.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace drovara::platform {

std::optional<std::string> posix_section_name(std::string_view name) {
  constexpr std::string_view kLocal = "Local\\";
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  if (name.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (out.size() - 1 > NAME_MAX) return std::nullopt;
  return out;
}

std::unique_ptr<SharedSection> SharedSection::open(std::string_view name, std::size_t size, OsError& error) {
  const auto os_name = posix_section_name(name);
  if (!os_name) {
    error = OsError{ENAMETOOLONG, "invalid shared memory name \"" + std::string(name) + "\""};
    return nullptr;
  }
  // A closer may unlink the object between our shm_open and our lock; then we start over on the
  // new object. A few rounds are plenty: each round loses only to a concurrent last close.
  for (int round = 0; round < 16; ++round) {
    const int fd = ::shm_open(os_name->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = last_os_error("cannot open shared memory " + *os_name);
      return nullptr;
    }
    bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (alone) {
      // Nobody else has it open: start from zero as a new mapping would.
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = last_os_error("cannot size shared memory " + *os_name);
        ::close(fd);
        return nullptr;
      }
    }
    // Converting the exclusive lock, or waiting out a closer that holds it while unlinking.
    if (::flock(fd, LOCK_SH) != 0) {
      error = last_os_error("cannot lock shared memory " + *os_name);
      ::close(fd);
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error = last_os_error("cannot inspect shared memory " + *os_name);
      ::close(fd);
      return nullptr;
    }
    if (st.st_nlink == 0) {  // unlinked by a last closer meanwhile
      ::close(fd);
      continue;
    }
    if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      error = last_os_error("cannot size shared memory " + *os_name);
      ::close(fd);
      return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      error = last_os_error("cannot map shared memory " + *os_name);
      ::close(fd);
      return nullptr;
    }
    std::unique_ptr<SharedSection> s(new SharedSection());
    s->name_ = std::string(name);
    s->os_name_ = *os_name;
    s->data_ = static_cast<std::uint8_t*>(p);
    s->size_ = size;
    s->existed_ = !alone;
    s->fd_ = fd;
    return s;
  }
  error = OsError{EAGAIN, "shared memory " + *os_name + " keeps vanishing"};
  return nullptr;
}

void SharedSection::close() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
    data_ = nullptr;
  }
  if (fd_ >= 0) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && st.st_nlink > 0) ::shm_unlink(os_name_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
  }
}

SharedSection::~SharedSection() { close(); }

}  // namespace drovara::platform

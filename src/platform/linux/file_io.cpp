/*
 * Reads and writes whole files, returning an empty optional on success and the system's error
 * otherwise. Fd closes the descriptor on early returns; the error value is built before that close
 * runs, so it still describes the call that failed.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drovara::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so a failing close (delayed write errors on some file systems) is reported.
  bool close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the same number again, even when
    // this close fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

OsError error_now() {
  // Copied first, because building the text may change errno.
  const int code = errno;
  return OsError{code, os_error_text(code)};
}

}  // namespace

std::optional<OsError> read_whole_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return error_now();
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; it is simply repeated.
      if (errno == EINTR) continue;
      return error_now();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                        bool flush_to_disk) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return error_now();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_now();
    }
    // write may take fewer bytes than asked: if 4096 of 10000 are taken, the next round offers the
    // remaining 5904.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (flush_to_disk && ::fsync(fd.get()) != 0) return error_now();
  if (!fd.close()) return error_now();
  return std::nullopt;
}

std::string os_error_text(const std::error_code& ec) {
  // On Linux both categories carry errno values, so they share one wording; other categories
  // supply their own.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace drovara::platform

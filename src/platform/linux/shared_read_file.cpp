/*
 * Reads a file through one descriptor that the object owns from opening to destruction. Metadata
 * and reads go to that descriptor and not to the path, so they stay with the same file even when
 * the path is renamed or replaced. Failures fill the caller's error and return an empty result.
 */
#include "platform/shared_read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drovara::platform {

std::unique_ptr<SharedReadFile> SharedReadFile::open(const std::filesystem::path& path, OsError& error) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = last_os_error("cannot open " + path.string());
    return nullptr;
  }
  return std::unique_ptr<SharedReadFile>(new SharedReadFile(fd));
}

SharedReadFile::~SharedReadFile() { ::close(static_cast<int>(handle_)); }

std::optional<OpenFileFacts> SharedReadFile::facts(OsError& error) const {
  struct statx sx {};
  const int fd = static_cast<int>(handle_);
  // The empty path with AT_EMPTY_PATH queries the descriptor itself.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_BTIME, &sx) != 0) {
    error = last_os_error("cannot read file metadata");
    return std::nullopt;
  }
  OpenFileFacts facts;
  facts.regular = S_ISREG(sx.stx_mode);
  facts.size = sx.stx_size;
  // Not every filesystem records a birth time; the returned mask tells whether it was filled in.
  if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec >= 0) {
    facts.created_ns = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  }
  return facts;
}

std::optional<std::size_t> SharedReadFile::read_at(std::uint64_t offset, char* buffer, std::size_t size,
                                                   OsError& error) const {
  while (true) {
    // pread leaves the shared file position alone. It may return fewer bytes than asked for, and 0
    // at the end of the file.
    const ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      error = last_os_error("cannot read");
      return std::nullopt;
    }
  }
}

}  // namespace drovara::platform

#pragma once
// Reading a whole file that a user or another program may have put in place: opened without
// waiting on what the path turns out to be (a FIFO would hold the reader until a writer comes),
// taken only if it is a plain file, and read no further than a limit that fits its kind, so a
// huge or endless file costs neither the memory nor the time to read it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace drovara::platform {

struct BoundedReadError {
  enum class Kind { missing, not_regular, too_large, failed };
  Kind kind = Kind::failed;
  // "not a regular file", "larger than {} bytes", or the system's text.
  std::string message;
};

// Reads every byte of `path` into `out`, at most `max_bytes` of them; a file that is larger (or
// grows past the limit while it is read) is refused whole. Links are followed.
std::optional<BoundedReadError> read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                  std::string& out);

}  // namespace drovara::platform

#include "platform/bounded_file.hpp"

#include <memory>
#include <system_error>

#include "platform/shared_read_file.hpp"

namespace drovara::platform {

std::optional<BoundedReadError> read_bounded_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                  std::string& out) {
  using Kind = BoundedReadError::Kind;
  out.clear();
  OsError error;
  // SharedReadFile opens without blocking on a FIFO or a device on every platform.
  const auto file = SharedReadFile::open(path, error);
  if (!file) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Windows cannot open a folder as a file at all; it is refused as it is on Linux.
    if (std::filesystem::is_directory(status)) return BoundedReadError{Kind::not_regular, "not a regular file"};
    const bool missing = std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
    return BoundedReadError{missing ? Kind::missing : Kind::failed, std::move(error.message)};
  }
  const auto facts = file->facts(error);
  if (!facts) return BoundedReadError{Kind::failed, std::move(error.message)};
  if (!facts->regular) return BoundedReadError{Kind::not_regular, "not a regular file"};
  const auto too_large = [&] {
    out.clear();
    return BoundedReadError{Kind::too_large, "larger than " + std::to_string(max_bytes) + " bytes"};
  };
  if (facts->size > max_bytes) return too_large();
  out.resize(static_cast<std::size_t>(facts->size));
  std::size_t have = 0;
  for (;;) {
    // One byte of room past the limit tells a file that grew past it from one that ends there.
    if (out.size() < have + 1) out.resize(std::min(max_bytes + 1, std::max<std::size_t>(have * 2, 4096)));
    const auto n = file->read_at(have, out.data() + have, out.size() - have, error);
    if (!n) {
      out.clear();
      return BoundedReadError{Kind::failed, std::move(error.message)};
    }
    if (*n == 0) break;
    have += *n;
    if (have > max_bytes) return too_large();
  }
  out.resize(have);
  return std::nullopt;
}

}  // namespace drovara::platform

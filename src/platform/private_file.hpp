#pragma once
// Files that only the current user may read: secrets such as the RPC key. On Linux that is a
// regular file owned by the effective user with mode 0600; on Windows the folder's per-user ACL.

#include <filesystem>
#include <string_view>

#include "platform/os_error.hpp"

namespace drovara::platform {

enum class PrivateFileCreate { created, exists, failed };

// Creates `path` holding `bytes`, readable and writable only by the current user. The content
// appears all at once (written to a private temporary file first, then linked into place), so a
// concurrent reader never sees a partial file. An existing file is never replaced: the result is
// `exists` and the file is left as it is.
PrivateFileCreate create_private_file(const std::filesystem::path& path, std::string_view bytes, OsError& error);

// True when `path` is a regular file owned by the current user that no other user may read or
// write. False with `error` set when it cannot be inspected; false with an empty error when it
// is readable or writable by others (or owned by someone else).
bool is_private_file(const std::filesystem::path& path, OsError& error);

}  // namespace drovara::platform

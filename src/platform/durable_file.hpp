#pragma once
// Writing a file so that readers in other processes see either the old or the new content: the
// bytes go into a temporary file that is flushed to the disk, which then replaces the target in
// one rename. Windows: FlushFileBuffers and MoveFileExW with replace-existing and write-through.

#include <filesystem>
#include <string_view>

namespace drovara::platform {

// Creates or truncates `path`, writes all bytes (repeating interrupted and partial writes),
// flushes them to the disk and closes the file. False on any failure; the file may then exist
// with part of the bytes.
bool write_file_flushed(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` over `to`, replacing an existing file, and makes the move itself durable before
// returning (the folder entry is flushed too). False on failure; `from` is then left in place.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace drovara::platform

#pragma once
// Making a file's content and its folder entry durable before others rely on them: write a
// temporary file flushed to the disk, then move it over the target with replace_file
// (replace_file.hpp), which flushes the folder so the move survives a power cut too. Windows:
// FlushFileBuffers, and MoveFileExW with write-through in place of the folder flush.

#include <filesystem>
#include <string_view>

namespace drovara::platform {

// Creates or truncates `path`, writes all bytes (repeating interrupted and partial writes),
// flushes them to the disk and closes the file. False on any failure; the file may then exist
// with part of the bytes.
bool write_file_flushed(const std::filesystem::path& path, std::string_view bytes);

// Flushes the folder that holds `file` (its entries: a rename into it). False on failure.
bool flush_parent_folder(const std::filesystem::path& file);

}  // namespace drovara::platform

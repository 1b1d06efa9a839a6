/*
 * Offers appending to files where there is none: open() gives null, and the members report failure
 * or no value.
 */
#include "platform/append_file.hpp"

namespace drovara::platform {

std::unique_ptr<AppendFile> AppendFile::open(const std::filesystem::path&) { return nullptr; }
AppendFile::~AppendFile() = default;
bool AppendFile::write_all(std::string_view) { return false; }
std::optional<FileIdentity> AppendFile::identity() const { return std::nullopt; }
std::optional<std::uint64_t> AppendFile::size() const { return std::nullopt; }

}  // namespace drovara::platform

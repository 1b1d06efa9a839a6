/*
 * Refuses to open any file: open fills `error` and returns null, so no reader object comes out of
 * it.
 */
#include "platform/shared_read_file.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::unique_ptr<SharedReadFile> SharedReadFile::open(const std::filesystem::path& path, OsError& error) {
  error = null::unsupported("cannot open " + path.string());
  return nullptr;
}
SharedReadFile::~SharedReadFile() = default;
std::optional<OpenFileFacts> SharedReadFile::facts(OsError& error) const {
  error = null::unsupported("cannot read file metadata");
  return std::nullopt;
}
// None means failure here; a count of 0 would tell the caller that the end of the file was
// reached.
std::optional<std::size_t> SharedReadFile::read_at(std::uint64_t, char*, std::size_t, OsError& error) const {
  error = null::unsupported("cannot read");
  return std::nullopt;
}

}  // namespace drovara::platform

/*
 * Grants no lock: try_acquire() returns null and fills the failure with an error naming the path.
 */
#include "platform/file_lock.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::unique_ptr<FileLock> FileLock::try_acquire(const std::filesystem::path& path, Failure& failure) {
  failure = Failure{false, null::unsupported("lock " + path.string())};
  return nullptr;
}
FileLock::~FileLock() = default;

}  // namespace drovara::platform

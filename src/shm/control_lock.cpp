#include "shm/control_lock.hpp"

#include <system_error>

#include "platform/folders.hpp"
#include "util/digest.hpp"

namespace drovara::shm {

std::filesystem::path control_lock_dir() {
  std::filesystem::path base;
  if (auto local = platform::local_app_data_dir()) base = *local;
  else if (auto profile = platform::user_profile_dir()) base = *profile;
  else base = ".";
  return base / "tarvossa" / "control-locks";
}

std::filesystem::path control_lock_path(std::string_view section_name) {
  return control_lock_dir() / (util::to_hex(util::sha256(section_name)) + ".lock");
}

ShmResult<std::unique_ptr<platform::FileLock>> acquire_control_lock(std::string_view section_name) {
  const std::filesystem::path path = control_lock_path(section_name);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return shm_fail(ShmErrorKind::ControlOwnership, "cannot create lock dir: " + platform::os_error_text(ec.value()));

  platform::FileLock::Failure failure;
  auto lock = platform::FileLock::try_acquire(path, failure);
  if (!lock) {
    // Only a lock held by somebody else means another controller; a file we cannot open at all
    // (permissions, a missing folder, a full disk) is a different problem and says so.
    if (failure.held_elsewhere) return shm_fail(ShmErrorKind::ControlOwnership, msg::kOwnedElsewhere);
    return shm_fail(ShmErrorKind::ControlOwnership, "cannot open control lock: " + failure.error.message);
  }
  return lock;
}

}  // namespace drovara::shm

#pragma once
// Control ownership between controller processes: an exclusively locked, empty lock file per
// shared section, in <local app data>/tarvossa/control-locks, named by the lower-case hex SHA-256
// of the section name followed by ".lock". Holding the lock is owning the game's controls.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/file_lock.hpp"
#include "shm/shm_error.hpp"

namespace drovara::shm {

// The folder of the lock files: the local app-data folder (else the user profile, else ".")
// joined with "tarvossa" and "control-locks".
std::filesystem::path control_lock_dir();

// The lock file of one section name.
std::filesystem::path control_lock_path(std::string_view section_name);

// Creates the folder and takes the section's lock. Kind 4 errors: "cannot create lock dir: {}",
// "Another controller owns this game's controls; ..." when somebody else holds the lock, and
// "cannot open control lock: {}" when the file cannot be opened or locked for any other reason.
ShmResult<std::unique_ptr<platform::FileLock>> acquire_control_lock(std::string_view section_name);

}  // namespace drovara::shm

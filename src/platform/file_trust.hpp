#pragma once
// Whether a file that this program would run could have been changed by another user.

#include <filesystem>

namespace drovara::platform {

// True when another user may write `path` (links followed) or it cannot be inspected. Linux:
// it is owned by someone other than the effective user, or has the group or other write bit.
// Windows: its access list grants writing to Everyone, Authenticated Users or Users.
bool writable_by_others(const std::filesystem::path& path);

}  // namespace drovara::platform

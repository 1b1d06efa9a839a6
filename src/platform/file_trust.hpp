#pragma once
// Whether a file that this program would run could have been changed by another user.

#include <filesystem>

namespace drovara::platform {

// True when another user may write `path` (links followed) or it cannot be inspected. Linux:
// it is owned by someone other than the effective user, or has the group or other write bit.
// Windows: it is owned by someone other than this user, the administrators or the system, or
// its access list lets anyone else write it, change the list or delete it.
bool writable_by_others(const std::filesystem::path& path);

}  // namespace drovara::platform

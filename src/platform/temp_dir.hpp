#pragma once
// A new folder in the system's temporary folder that this process alone created. The shared
// temporary folder is writable by every user, so a predictable name could already exist there
// (made by someone else, or a link to elsewhere) and a clean-up would then delete what it never
// made. The name gets a random suffix and creation fails when the name exists, so the folder
// returned is always a fresh one.
//
// Linux: mkdtemp under $TMPDIR (else /tmp), mode 0700. Windows: a random suffix from the system's
// random source, CreateDirectoryW (which fails on an existing name) retried with a new suffix,
// under the per-user temporary folder (GetTempPathW).

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/os_error.hpp"

namespace drovara::platform {

// Creates `<temp>/<prefix><suffix>`; `prefix` is used as it is (include any separator). The
// error's message is the system's text alone.
std::optional<std::filesystem::path> create_exclusive_temp_dir(std::string_view prefix, OsError& error);

}  // namespace drovara::platform

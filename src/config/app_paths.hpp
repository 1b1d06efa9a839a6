#pragma once
// Where the program's files live, and how a file's companions are named.

#include <filesystem>
#include <string_view>

namespace drovara::config {

// <base>/tarvossa, where the base is the roaming app-data folder, else the user's profile folder,
// else "." (an empty value of either counts and makes the path relative).
std::filesystem::path app_data_dir();

// The file's path with the extension of its name replaced by `extension` ("json.bak",
// "json.tmp", "interventions.json"): config.json -> config.json.bak, settings.cfg ->
// settings.json.bak; a name without an extension, or whose only dot leads it, gets a dot and
// the extension appended.
std::filesystem::path companion_path(const std::filesystem::path& file, std::string_view extension);

}  // namespace drovara::config

/*
 * Saves JSON documents by reading the present file, letting the caller edit the parsed object and
 * replacing the file through a temporary one. Whatever could lose data comes before the
 * replacement: reading, keeping an unusable text, the edit and the serialisation can each end the
 * save with the old file still in place. The mutex passed in serialises the cycle, so savers of
 * one file must share it.
 */
#include "config/atomic_save.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "config/app_paths.hpp"
#include "config/logging.hpp"
#include "config/strict_json.hpp"
#include "platform/file_io.hpp"
#include "platform/replace_file.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace fs = std::filesystem;

util::Status replace_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = companion_path(path, "json.tmp");
  // A write cut short (a full disk) leaves a part of the text behind: no file of ours stays
  // half written beside the one it was to replace. Whatever else stands there (a folder) is not
  // ours to take away.
  const auto failed = [&temporary](const platform::OsError& error) {
    // symlink_status does not follow links, so a link under the temporary name is left alone. The
    // separate error code keeps a failed clean-up from hiding the first error.
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(temporary, ignored))) fs::remove(temporary, ignored);
    return util::fail(error.message);
  };
  if (auto error = platform::write_whole_file(temporary, bytes, true)) return failed(*error);
  if (auto error = platform::replace_file(temporary, path)) return failed(*error);
  return {};
}

fs::path corrupt_copy_path(const fs::path& path, platform::Clock::WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const std::string stem = fmt::format("{}.corrupt-{:%Y%m%dT%H%M%SZ}", path.filename().string(), fmt::gmtime(seconds));
  fs::path candidate = path.parent_path() / stem;
  std::error_code ec;
  // An error in exists counts as "not there", which ends the search instead of looping on.
  for (int n = 2; fs::exists(candidate, ec); ++n) candidate = path.parent_path() / fmt::format("{}-{}", stem, n);
  return candidate;
}

util::Result<void, ConfigError> save_json_document(const fs::path& path, std::mutex& lock, std::string_view log_target,
                                                   const DocumentChange& change, const platform::Clock& clock) {
  std::lock_guard guard(lock);
  std::error_code ec;

  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return util::unexpected(ConfigError::io(platform::os_error_text(ec)));
  }

  util::Json document = util::Json::object();
  const fs::file_status status = fs::status(path, ec);
  // A missing file can set the error code too; that case is normal and starts from the empty
  // object.
  if (ec && status.type() != fs::file_type::not_found) {
    return util::unexpected(ConfigError::io(platform::os_error_text(ec)));
  }
  if (fs::exists(status)) {
    auto read = read_own_file(path);
    if (!read) return util::unexpected(ConfigError::io(read.error().message));
    const std::string text = std::move(*read);

    const fs::path backup = companion_path(path, "json.bak");
    // Runs before parsing, so the first backup holds the file's bytes even if they are unusable;
    // later saves leave it as it is.
    if (!fs::exists(backup, ec)) fs::copy_file(path, backup, ec);  // best effort

    auto parsed = parse_strict_json(text);
    if (parsed && parsed->is_object()) {
      document = std::move(*parsed);
    } else {
      const fs::path keep = corrupt_copy_path(path, clock.wall_now());
      if (auto error = platform::write_whole_file(keep, text, true)) {
        return util::unexpected(ConfigError::io(error->message));
      }
      log_warn(log_target, "Kept unusable {} as {} before replacing it", path.filename().string(),
               keep.filename().string());
    }
  }

  if (auto changed = change(document); !changed) return util::unexpected(std::move(changed).error());

  std::string text;
  try {
    // The writer may throw, for instance on text that is not valid UTF-8. Serialising before the
    // replacement leaves the old file whole in that case.
    text = util::dump_pretty(document);
  } catch (const util::Json::exception& e) {
    return util::unexpected(ConfigError::json(e.what()));
  }
  if (auto replaced = replace_file_atomically(path, text); !replaced) {
    return util::unexpected(ConfigError::io(replaced.error().message));
  }
  return {};
}

}  // namespace drovara::config

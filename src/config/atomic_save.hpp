#pragma once
// The atomic save of the program's JSON files: the new text goes to a temporary file beside the
// file (<name>.json.tmp by the extension rule) and is renamed over it, so a reader sees the old or
// the new document and never a partial one.
//
// save_json_document adds the read-change-write cycle of config.json and ui-preferences.json:
// the caller's lock held throughout, a one-time backup (<name>.json.bak), the existing document
// changed rather than rebuilt, and the pretty text of util::dump_pretty.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "config/config_error.hpp"
#include "platform/clock.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

// Writes `bytes` to the temporary companion of `path` (flushed to the disk) and renames it over
// `path`, flushing the folder after the rename (platform::replace_file). A failed rename removes
// the temporary file. The error is the system's text. The folder must exist.
util::Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Changes the document in place; an error ends the save before anything is written.
using DocumentChange = std::function<util::Result<void, ConfigError>(util::Json& document)>;

// The read-change-write save, holding `lock` for the whole cycle:
//   1. create the folder;
//   2. an existing file that cannot be read (a folder in its place, no permission, a read error)
//      fails the save with an I/O error and nothing is replaced: the next read may well succeed,
//      and starting from an empty document would drop everything else the file holds;
//   3. the first save that finds a file copies it to the backup (a failed copy is ignored);
//   4. a file that does not parse or holds no object is kept as <name>.corrupt-<UTC time stamp>
//      (warned about under `log_target`) and the save starts from an empty object; when that copy
//      cannot be made the save fails, so the unusable text is never lost;
//   5. `change` edits the document, which is written pretty, with a final line feed, atomically.
util::Result<void, ConfigError> save_json_document(const std::filesystem::path& path, std::mutex& lock,
                                                   std::string_view log_target, const DocumentChange& change,
                                                   const platform::Clock& clock = platform::system_clock());

// The name under which an unusable file is kept: "<file name>.corrupt-20260101T120000Z", with
// "-2", "-3", ... added when a copy of that second exists already.
std::filesystem::path corrupt_copy_path(const std::filesystem::path& path, platform::Clock::WallTime time);

}  // namespace drovara::config

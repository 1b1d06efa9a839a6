#pragma once
// The watcher of the game's log for the game's own lane-assist switch: it follows
// "game.log.txt" in the game's Documents folder, reading only what was appended since the last
// call, and remembers whether the last matching line enabled or disabled the assistant.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace drovara::shm {
struct TelemetrySnapshot;
}

namespace drovara::deck::lane_assist {

enum class LaneAssistState { Enabled, Disabled, Unknown };

// The line endings that set the state, compared byte for byte at the very end of a line.
inline constexpr std::string_view kEnabledLine = " : Active lane assistant enabled";
inline constexpr std::string_view kDisabledLine = " : Active lane assistant disabled";
static_assert(kEnabledLine.size() == 32 && kDisabledLine.size() == 33);

// The unfinished last line is carried over at most this long: the texts matched are shorter.
inline constexpr std::size_t kCarryBytes = 256;
inline constexpr std::size_t kReadChunk = 64 * 1024;
// One call reads at most this much; a longer log is read on over the following calls.
inline constexpr std::uint64_t kMaxReadPerCall = 64ull * 1024 * 1024;

// Guarded by lane_assist_lock; lives as long as the session.
struct LaneAssistWatcher {
  std::string carry;
  std::optional<std::filesystem::path> path;  // cleared after any error
  std::optional<std::uint32_t> game_process_id;
  std::int64_t created = 0;  // creation time of the followed log, ns since 1970 (0 unknown)
  std::uint64_t offset = 0;  // bytes read so far
  LaneAssistState state = LaneAssistState::Unknown;
};

// The folder under Documents of a game id ("eut2", "ats"); none for any other.
std::optional<std::string> game_folder_of(std::string_view game_id);

// The caller holds lane_assist_lock. Never fails: problems give Unknown.
LaneAssistState read_game_lane_assist(LaneAssistWatcher& watcher, const shm::TelemetrySnapshot& snapshot);

// The reading step. Only regular files are read (a FIFO or a device at the path is an error at
// once), never past the size seen when the call began and at most kMaxReadPerCall.
util::Result<LaneAssistState> scan_game_log(LaneAssistWatcher& watcher, const std::filesystem::path& log_path,
                                            std::uint32_t game_process_id);

}  // namespace drovara::deck::lane_assist

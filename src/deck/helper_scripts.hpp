#pragma once
// The helper scripts the aihud and outerloop keys start and stop: the app-data folder, the pid
// files, the search for the script files and the count of episodes waiting for the outer loop.
// toggle_helper_script itself is declared with the other actions (deck_seams.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "deck/backend_state.hpp"
#include "deck/deck_seams.hpp"
#include "platform/process_handle.hpp"
#include "util/result.hpp"

namespace drovara::deck::actions {

// A count younger than this is served from queue_count_cache.
inline constexpr auto kQueueCountFresh = std::chrono::seconds(2);
// A stop asks politely, waits this long, then kills and waits once more.
inline constexpr auto kStopPoliteWait = std::chrono::seconds(3);
inline constexpr auto kStopForcedWait = std::chrono::seconds(1);

// "tarvossa" in APPDATA, else in USERPROFILE, else in the current folder. Not created here.
std::filesystem::path resolve_app_data_dir();

// A pid file's text: decimal, white space around it and one leading "+" allowed, at most
// 4294967295. None for anything else.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

enum class PidFileState { unreadable, stale, running };
struct PidFileTest {
  PidFileState state = PidFileState::unreadable;
  std::uint32_t pid = 0;
  // The verified process, held so that the stop signals this one and no successor of its id.
  std::unique_ptr<platform::ProcessHandle> process;
};
// Running only when the pid names a live process that runs a PowerShell interpreter with the
// script's file name on its command line; a live process that does not is stale.
PidFileTest pid_file_alive(const std::filesystem::path& pid_file, HelperScript script);

// The script's own child, else its pid file; a stale pid file is removed. Takes tools_lock.
bool read_helper_status(BackendState& state, HelperScript script);
inline bool read_outer_loop_status(BackendState& state) { return read_helper_status(state, HelperScript::OuterLoop); }

// Queued episodes the outer loop has not processed, at most one reading per kQueueCountFresh.
// Takes tools_lock.
std::uint64_t count_pending_queue(BackendState& state);

// The first trusted, existing regular file that no other user may write: the environment
// variable, "self-improve-llm.json" (outer loop only), the build's fallback, then "work" in the
// program's own folder. Never the current folder or a folder above the program's.
util::Result<std::filesystem::path> resolve_helper_script(HelperScript script, const HelperPlaces& places);

}  // namespace drovara::deck::actions

/*
 * Turns the game's growing log into one remembered lane-assist state. A call picks the log from
 * the snapshot's game id, opens it, decides whether the watcher still describes that same log, and
 * reads on from the stored offset in chunks. Chunks are cut into lines, and a line broken across
 * chunks or calls is joined through the carry. The watcher holds all progress between calls, so
 * calls on one watcher must not overlap.
 */
#include "deck/lane_assist.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/documents_folder.hpp"
#include "platform/shared_read_file.hpp"
#include "shm/snapshot.hpp"

namespace drovara::deck::lane_assist {

namespace fs = std::filesystem;

namespace {

// A line matching neither ending leaves the state as it was.
void judge_log_line(LaneAssistWatcher& watcher, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.ends_with(kEnabledLine)) {
    watcher.state = LaneAssistState::Enabled;
  } else if (line.ends_with(kDisabledLine)) {
    watcher.state = LaneAssistState::Disabled;
  }
}

// Dropping from the front is harmless because matching looks at line ends only: a 300-byte carry
// loses its first 44 bytes.
void keep_carry_tail(std::string& carry) {
  if (carry.size() > kCarryBytes) carry.erase(0, carry.size() - kCarryBytes);
}

// Lines in file order, so the last matching one wins; the first one continues the carry.
void take_log_chunk(LaneAssistWatcher& watcher, std::string_view chunk) {
  const auto first_feed = chunk.find('\n');
  if (first_feed == std::string_view::npos) {
    watcher.carry.append(chunk);
    keep_carry_tail(watcher.carry);
    return;
  }
  watcher.carry.append(chunk.substr(0, first_feed));
  judge_log_line(watcher, watcher.carry);
  std::size_t start = first_feed + 1;
  while (true) {
    const auto feed = chunk.find('\n', start);
    if (feed == std::string_view::npos) break;
    judge_log_line(watcher, chunk.substr(start, feed - start));
    start = feed + 1;
  }
  // Empty when the chunk ends in a line feed, which also clears the carry just judged.
  const std::string_view rest = chunk.substr(start);
  watcher.carry.assign(rest.size() > kCarryBytes ? rest.substr(rest.size() - kCarryBytes) : rest);
}

}  // namespace

std::optional<std::string> game_folder_of(std::string_view game_id) {
  if (game_id == "eut2") return "Euro Truck Simulator 2";
  if (game_id == "ats") return "American Truck Simulator";
  return std::nullopt;
}

util::Result<LaneAssistState> scan_game_log(LaneAssistWatcher& watcher, const fs::path& log_path,
                                            std::uint32_t game_process_id) {
  platform::OsError error;
  // Opened first and judged by what was opened: the path may change under us.
  auto file = platform::SharedReadFile::open(log_path, error);
  if (!file) return util::fail(error.message);
  const auto facts = file->facts(error);
  if (!facts) return util::fail(error.message);
  if (!facts->regular) return util::fail(log_path.string() + " is not a regular file");

  // An offset beyond the current size means the log was cut short, so it is read again from the
  // start. A cleared path never equals log_path and forces the same restart.
  const bool resume = watcher.path == log_path && watcher.game_process_id == game_process_id &&
                      watcher.created == facts->created_ns && watcher.offset <= facts->size;
  if (!resume) {
    watcher.path = log_path;
    watcher.game_process_id = game_process_id;
    watcher.created = facts->created_ns;
    watcher.offset = 0;
    watcher.state = LaneAssistState::Unknown;
    watcher.carry.clear();
  }

  // What the game appends while we read waits for the next call.
  const std::uint64_t end = std::min(facts->size, watcher.offset + kMaxReadPerCall);
  std::vector<char> buffer(kReadChunk);
  std::uint64_t at = watcher.offset;
  // A 150 MiB log takes three calls (64, 64 and 22 MiB); until the last, the state reflects only
  // the part read so far.
  while (at < end) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
    const auto got = file->read_at(at, buffer.data(), want, error);
    if (!got) return util::fail(error.message);
    if (*got == 0) break;
    take_log_chunk(watcher, std::string_view(buffer.data(), *got));
    at += *got;
  }
  // Stored only after every read succeeded. A failed read leaves carry and state ahead of the
  // offset, so the caller must clear the path before scanning again.
  watcher.offset = at;
  return watcher.state;
}

LaneAssistState read_game_lane_assist(LaneAssistWatcher& watcher, const shm::TelemetrySnapshot& snapshot) {
  const auto folder = game_folder_of(snapshot.game_id);
  if (!folder) return LaneAssistState::Unknown;
  const auto documents = platform::documents_dir();
  // "Cannot resolve Documents" and every read error end the same way: the next call starts over.
  if (!documents) {
    watcher.path.reset();
    return LaneAssistState::Unknown;
  }
  auto scanned = scan_game_log(watcher, *documents / *folder / "game.log.txt", snapshot.game_process_id);
  if (!scanned) {
    watcher.path.reset();
    return LaneAssistState::Unknown;
  }
  return *scanned;
}

}  // namespace drovara::deck::lane_assist

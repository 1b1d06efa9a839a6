#pragma once
// The three files of the self-improvement tuner, all in the folder of tuning.json:
//   self-improve-state.json    the persisted counters and last texts, rewritten whole through
//                              self-improve-state.json.tmp and a replacing rename;
//   self-improve-history.jsonl one compact line per trial start, trial end and queued episode;
//   self-improve-queue.jsonl   one compact line per episode handed to the outer loop.
// The state file and the history lines keep their fields in the order written here; the queue
// line is an ordinary JSON object, so its keys (and those of every object inside) are ascending.
// Whole numbers are integers, other numbers take their shortest exact form (0.0 keeps its
// fraction), and a missing or non-finite number is null.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::drive {

inline constexpr std::string_view kStateFileName = "self-improve-state.json";
inline constexpr std::string_view kHistoryFileName = "self-improve-history.jsonl";
inline constexpr std::string_view kQueueFileName = "self-improve-queue.jsonl";
// The state file is a few hundred bytes, one level deep; anything much larger or deeper was put
// there by someone else and is refused before it is read or parsed.
inline constexpr std::size_t kMaxStateFileBytes = 65536;
inline constexpr std::size_t kMaxStateFileDepth = 16;
// The queue grows by one line per episode handed on, about a kilobyte each, until the outer loop
// trims it; its lines are as flat as the state.
inline constexpr std::size_t kMaxQueueFileBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxQueueLineDepth = 16;
inline constexpr std::string_view kSelfImproveTarget = "drovara_drive::self_improve";

struct PersistedState {
  bool enabled = true;
  std::uint64_t generation = 0;
  std::uint64_t kept_count = 0;
  std::uint64_t rolled_back_count = 0;
  std::uint64_t escalated_count = 0;
  std::optional<double> best_score;
  std::optional<std::string> last_action;
  std::optional<std::string> last_reason;

  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

struct SelfImproveHistoryEntry {
  std::int64_t utc_epoch_s = 0;
  std::uint64_t generation = 0;
  std::string outcome;  // "STARTED", "KEPT", "ROLLED_BACK" or "ESCALATED"
  std::string symptom;
  std::optional<std::string> param;
  std::optional<double> prev_value;
  std::optional<double> new_value;
  double baseline_score = 0.0;
  std::optional<double> eval_score;
  std::string vehicle_id;
  std::string note;
};

// The file names inside `folder`.
std::filesystem::path state_file_path(const std::filesystem::path& folder);
std::filesystem::path history_file_path(const std::filesystem::path& folder);
std::filesystem::path queue_file_path(const std::filesystem::path& folder);

// Pretty, two-blank indent, one key per line, no line feed after the closing brace.
std::string state_text(const PersistedState& state);
// The state from the file's text: an object (required enabled and the four counters, optional
// best_score, last_action and last_reason, unknown keys ignored, no key twice) or an array of the
// eight values in field order. A counter must be a non-negative integer written without fraction.
util::Result<PersistedState> parse_state_text(std::string_view text);

// How a read of the state file went.
enum class StateFileRead {
  missing,   // no file: the defaults, switched on
  loaded,    // the file's state
  rejected,  // a file that is there but cannot be read or taken
};
struct LoadedState {
  PersistedState state;
  StateFileRead read = StateFileRead::missing;
  std::string problem;  // why a file was rejected
};
LoadedState read_state_file(const std::filesystem::path& path);

// Creates the folder, then writes through the temporary file and a replacing rename. The file is
// never written in place: a failed rename leaves the previous file whole.
util::Status write_state_file(const std::filesystem::path& folder, const PersistedState& state);

// The compact history line, with its line feed.
std::string history_line(const SelfImproveHistoryEntry& entry);
// The entry as an in-memory object (keys ascending), as the status and the queue embed it.
util::Json history_json(const SelfImproveHistoryEntry& entry);

// Creates the folder and appends `line` (which carries its own line feed) to `file` in it; a
// folder that cannot be made skips the line.
util::Status append_line(const std::filesystem::path& folder, const std::filesystem::path& file,
                         std::string_view line);

// The one writer of the three files. The tuner asks for each write with the state lock held;
// whoever serves next writes it: the loop after the step with the lock released, or an operation
// at once. The ordering rule: every ask takes the next sequence number, serve() takes what was
// asked and writes it in that order as one step under the writer's own lock, so the lines keep
// their order; and a state snapshot is written only when its number is above the last one
// written, so an earlier snapshot never replaces a later one whichever batch is written first.
// Lock order: the state lock, then serve's lock, then the write lock; the asked list's lock is
// only ever taken alone.
class SelfImproveFiles {
 public:
  enum class File : std::uint8_t { state, history, queue };
  struct Write {
    std::uint64_t seq = 0;
    File file = File::state;
    PersistedState state;  // File::state
    std::string line;      // the other two, with its line feed
  };
  using Batch = std::vector<Write>;

  explicit SelfImproveFiles(std::filesystem::path folder);

  void ask_state(const PersistedState& state);
  void ask_line(File file, std::string line);
  bool pending() const;
  // What was asked so far, in ask order; the list is then empty.
  Batch take();
  // Writes a batch: its lines in order, its last state snapshot when newer than the one written.
  // A failed state write is a warning; a failed line is skipped.
  void write(const Batch& batch);
  // take and write as one step.
  void serve();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::mutex serve_mu_;
  std::mutex write_mu_;
  std::uint64_t state_written_seq_ = 0;  // guarded by write_mu_
  mutable std::mutex asked_mu_;
  Batch asked_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace drovara::drive

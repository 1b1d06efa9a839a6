#pragma once
// tuning.json: the live TuningConfig in a file the user edits while driving. The controller opens
// it once, polls it every tick (the file is looked at no more than every 0.25 s and read only when
// its modification time changed), and patches or resets it through the control interface. Every
// file the program writes carries a "_guide" object of Danish help texts, which the reader drops
// with every other top-level "_" member.
//
// LiveTuning has no lock of its own: its owner, the controller state, calls every operation under
// its state lock.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/tuning.hpp"
#include "platform/clock.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

inline constexpr std::string_view kTuningPathEnv = "TARVOSSA_TUNING";
inline constexpr std::string_view kTuningTarget = "drovara_config::tuning";
// The least time between two looks at the file, in seconds of the caller's clock.
inline constexpr double kTuningPollInterval = 0.25;

using FileTime = std::filesystem::file_time_type;

// A live value that must not reach tuning.json yet: while set, every write of a record whose `key`
// field still holds `live_value` writes `file_value` for that field instead. The self-improvement
// tuner sets it for the value under trial, so an untested value never becomes permanent through a
// write of the whole tuning, and a restart finds the value from before the trial.
struct UnpersistedValue {
  std::string key;
  double live_value = 0.0;
  double file_value = 0.0;
};

struct LiveTuning {
  std::filesystem::path path;
  // The version the program last took in or wrote; a poll reads the file only when its time differs.
  std::optional<FileTime> loaded_mtime;
  // Counts the program's own writes and take-ins. Two writes can share a file time (a coarse
  // clock, or Windows' file times), so a poll tells "written since I asked" by this, not the time.
  std::uint64_t version = 0;
  // A version whose read or parse failure has been logged already.
  std::optional<FileTime> reported_failure_mtime;
  // Always clamped (or the defaults), so always in range.
  TuningConfig active;
  // Seconds on the caller's clock of the last poll that looked at the file.
  double last_poll_time = -std::numeric_limits<double>::infinity();
  // The field held back from the file, if any.
  std::optional<UnpersistedValue> unpersisted;
  // Why the last change that was to be written could not be (the change was then not made);
  // none after a change that was written or was not to be.
  std::optional<std::string> write_failure;
};

// A new active record and the lines "<field>: <old> -> <new>" in ascending field order.
struct TuningChange {
  TuningConfig tuning;
  std::vector<std::string> changes;
};

// TARVOSSA_TUNING when set and not blank (used untrimmed), else <app data>/tuning.json.
std::filesystem::path tuning_path();

// Creates the file with the defaults when it is missing, reads it, and rewrites a valid file that
// lacks the guide or a field. Never fails: problems are warnings and the defaults stay active.
LiveTuning open_live_tuning(const std::filesystem::path& path);

// A poll split for a caller that keeps tuning.json's file work away from its lock: poll_due
// (under the lock) says whether it is time to look, read_poll (lock released) looks at the file
// and reads it when its time differs, take_poll (under the lock again) takes the result in. A
// result is dropped when the live tuning wrote or took in a version after the poll asked, since
// that version is the newer one.
struct TuningPoll {
  std::filesystem::path path;
  std::optional<FileTime> loaded_mtime;  // the live tuning's file time when the poll asked
  std::uint64_t version = 0;              // and its write count
};
struct TuningPollRead {
  std::optional<FileTime> mtime;  // none: the file's time could not be read
  std::optional<TuningConfig> parsed;  // the record of a changed version
  std::optional<std::pair<std::string, std::string>> failure;  // why a changed version was not taken: prefix, detail
};
std::optional<TuningPoll> poll_due(LiveTuning& live, double now);
TuningPollRead read_poll(const TuningPoll& poll);
std::optional<TuningChange> take_poll(LiveTuning& live, const TuningPoll& poll, const TuningPollRead& read);

// The edited file's record and its change list, when at least 0.25 s passed since the last look
// (or the clock went back), the modification time changed, the file parses and a value differs.
// `now` is in seconds on a monotonic clock.
std::optional<TuningChange> poll_reload(LiveTuning& live, double now);
// The same on the steady time of `clock`.
std::optional<TuningChange> poll_reload(LiveTuning& live, const platform::Clock& clock);

// Lays the patch's members over the active record (keys beginning with "_" skipped), checks each
// strictly, clamps the result and makes it active; with `persist` the file is written too. When
// that write fails the previous record stays active and the write's error is returned.
util::Result<TuningChange> apply_patch(LiveTuning& live, const util::Json& patch, bool persist);
// A write of tuning.json served away from the caller's lock: its result and the file's time after it.
struct TuningWrite {
  util::Status status;
  std::optional<FileTime> mtime;
};
// The same as apply_patch with persist, with the write already served: `written` is the result of
// writing the record patch_file_record gave for this live tuning and patch. A failed write leaves
// the previous record active and returns the write's error, as apply_patch does.
util::Result<TuningChange> apply_patch(LiveTuning& live, const util::Json& patch, const TuningWrite& written);
// The record apply_patch with persist would write for `patch`, or its refusal; nothing changes.
util::Result<TuningConfig> patch_file_record(const LiveTuning& live, const util::Json& patch);
// Writes `record` (write_tuning_file) and reads the file's new time.
TuningWrite write_tuning_record(const std::filesystem::path& path, const TuningConfig& record);
// The defaults made active, with the same persist rule.
util::Result<TuningChange> reset_to_defaults(LiveTuning& live, bool persist);

// The record as it goes to the file: `record` with the held-back field, if it still holds the live
// value, replaced by the value the file keeps.
TuningConfig file_record(const LiveTuning& live, const TuningConfig& record);

// The file's text as a clamped record, or "invalid tuning JSON: ...", "tuning root must be a JSON
// object" or "invalid tuning field: ...".
util::Result<TuningConfig> parse_tuning(std::string_view text);

// Writes the record's document through tuning.json.tmp and a rename, so a crash never leaves a
// truncated file. Errors: "create tuning dir failed: ...", "serialize tuning failed: ...",
// "write tuning.json failed: ...".
util::Status write_tuning_file(const std::filesystem::path& path, const TuningConfig& tuning);

// The 36 fields and a fresh "_guide" of help texts.
util::Json tuning_document(const TuningConfig& tuning);

// The Danish help text of a field, or of "_info"; "" for any other key.
std::string_view tuning_help_text(std::string_view key);

std::vector<std::string> describe_changes(const TuningConfig& old_tuning, const TuningConfig& new_tuning);
// The same between two objects; a key the old side lacks reads "<field>: <none> -> <new>".
std::vector<std::string> describe_json_changes(const util::Json& old_object, const util::Json& new_object);

// "true"/"false"; a non-negative integer's digits; any other number with four decimals and the
// trailing zeros and dot removed; anything else as compact JSON.
std::string change_value_text(const util::Json& value);

}  // namespace drovara::config

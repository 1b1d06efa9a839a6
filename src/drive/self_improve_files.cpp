/*
 * Converts the tuner's state and history entries to and from JSON text and does the disk work for
 * its files. A state read runs from the bounded file read through parse_state_text, which brings
 * either accepted layout to one array of eight slots, to state_from_values, which checks each
 * slot. Writes requested through SelfImproveFiles are first collected in memory by ask_state and
 * ask_line, then written by serve. Collecting and writing use different locks, so an ask need not
 * wait for the disk.
 */
#include "drive/self_improve_files.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "config/atomic_save.hpp"
#include "config/logging.hpp"
#include "platform/bounded_file.hpp"
#include "platform/file_io.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

namespace fs = std::filesystem;
using util::Json;
using Ordered = nlohmann::ordered_json;

// The position is part of the format: slot 0 is the switch, 1 to 4 the counters, 5 the score, 6
// and 7 the texts. The array layout of the file and the indexes in state_from_values both rely on
// this order.
constexpr std::array<std::string_view, 8> kStateKeys = {
    "enabled",    "generation", "kept_count",  "rolled_back_count",
    "escalated_count", "best_score", "last_action", "last_reason",
};

// J appears only as the return type, so callers must name it. Infinity and NaN become null here
// already, so the in-memory object agrees with the written text. The parentheses matter: braces
// could build a one-element array instead.
template <class J>
J number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return J(nullptr);
  return J(*value);
}

template <class J>
J text_or_null(const std::optional<std::string>& value) {
  if (!value) return J(nullptr);
  return J(*value);
}

// Fills `object` (ordered or not) with the eleven history fields in their file order.
template <class J>
J history_object(const SelfImproveHistoryEntry& entry) {
  J object = J::object();
  object["utc_epoch_s"] = entry.utc_epoch_s;
  object["generation"] = entry.generation;
  object["outcome"] = entry.outcome;
  object["symptom"] = entry.symptom;
  object["param"] = text_or_null<J>(entry.param);
  object["prev_value"] = number_or_null<J>(entry.prev_value);
  object["new_value"] = number_or_null<J>(entry.new_value);
  object["baseline_score"] = number_or_null<J>(entry.baseline_score);
  object["eval_score"] = number_or_null<J>(entry.eval_score);
  object["vehicle_id"] = entry.vehicle_id;
  object["note"] = entry.note;
  return object;
}

util::Result<bool> read_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return util::fail(fmt::format("'{}' must be true or false", key));
  return value.get<bool>();
}

// A count: an integer without fraction and not negative (3.0 and -1 are refused).
util::Result<std::uint64_t> read_count(const Json& value, std::string_view key) {
  // The parser stores a plain non-negative integer as unsigned, so this one test refuses -1, 3.0
  // and text alike. A number above the 64-bit range is stored as floating point and is refused
  // too.
  if (!value.is_number_unsigned()) return util::fail(fmt::format("'{}' must be a non-negative integer", key));
  return value.get<std::uint64_t>();
}

// Unlike a counter, a score may be written as an integer: 12 is read as 12.0.
util::Result<std::optional<double>> read_score(const Json& value, std::string_view key) {
  if (value.is_null()) return std::optional<double>{};
  if (!value.is_number()) return util::fail(fmt::format("'{}' must be a number or null", key));
  return std::optional<double>(value.get<double>());
}

util::Result<std::optional<std::string>> read_text(const Json& value, std::string_view key) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return util::fail(fmt::format("'{}' must be text or null", key));
  return std::optional<std::string>(value.get<std::string>());
}

// The eight values in field order; a null slot stands for a missing optional value.
util::Result<PersistedState> state_from_values(const std::array<const Json*, 8>& values) {
  static const Json kNull = nullptr;
  // Only the switch and the four counters must be present. A JSON null in one of them has a slot
  // and passes here, but then fails its type check below.
  for (std::size_t i = 0; i < 5; ++i) {
    if (values[i] == nullptr) return util::fail(fmt::format("'{}' is missing", kStateKeys[i]));
  }
  PersistedState state;
  auto enabled = read_bool(*values[0], kStateKeys[0]);
  if (!enabled) return util::unexpected(enabled.error());
  state.enabled = *enabled;
  std::array<std::uint64_t*, 4> counts = {&state.generation, &state.kept_count, &state.rolled_back_count,
                                          &state.escalated_count};
  // The pointers follow key order shifted by one, since slot 0 is the switch: i = 0 fills
  // generation from slot 1, i = 3 fills escalated_count from slot 4.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    auto count = read_count(*values[i + 1], kStateKeys[i + 1]);
    if (!count) return util::unexpected(count.error());
    *counts[i] = *count;
  }
  auto best = read_score(values[5] ? *values[5] : kNull, kStateKeys[5]);
  if (!best) return util::unexpected(best.error());
  state.best_score = *best;
  auto action = read_text(values[6] ? *values[6] : kNull, kStateKeys[6]);
  if (!action) return util::unexpected(action.error());
  state.last_action = *action;
  auto reason = read_text(values[7] ? *values[7] : kNull, kStateKeys[7]);
  if (!reason) return util::unexpected(reason.error());
  state.last_reason = *reason;
  return state;
}

}  // namespace

fs::path state_file_path(const fs::path& folder) { return folder / kStateFileName; }
fs::path history_file_path(const fs::path& folder) { return folder / kHistoryFileName; }
fs::path queue_file_path(const fs::path& folder) { return folder / kQueueFileName; }

std::string state_text(const PersistedState& state) {
  Ordered object = Ordered::object();
  object["enabled"] = state.enabled;
  object["generation"] = state.generation;
  object["kept_count"] = state.kept_count;
  object["rolled_back_count"] = state.rolled_back_count;
  object["escalated_count"] = state.escalated_count;
  object["best_score"] = number_or_null<Ordered>(state.best_score);
  object["last_action"] = text_or_null<Ordered>(state.last_action);
  object["last_reason"] = text_or_null<Ordered>(state.last_reason);
  // With the replace handler, bytes that are not valid UTF-8 in the texts become replacement
  // characters; the default handler would throw and the state would not be written.
  return object.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

util::Result<PersistedState> parse_state_text(std::string_view text) {
  // The reader would skip a byte-order mark; the file is plain JSON, so one is refused.
  if (text.starts_with("\xEF\xBB\xBF")) return util::fail("state file starts with a byte-order mark");
  // Checked ahead of the parse, so depth 15 still passes and 16 is refused.
  if (util::json_nesting_depth(text, kMaxStateFileDepth) >= kMaxStateFileDepth) {
    return util::fail(fmt::format("state file is nested {} levels deep or more", kMaxStateFileDepth));
  }
  bool repeated = false;
  std::set<std::string> top_keys;
  // The parser itself would silently keep one value of a repeated key, so the keys are watched as
  // they arrive. Depth 1 means keys of the outermost object; repeats inside nested objects are not
  // counted. Returning true keeps every value in the result.
  const Json::parser_callback_t watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // The last argument turns exceptions off: malformed text, empty text or anything after the first
  // value gives a discarded value instead.
  const Json root = Json::parse(text.begin(), text.end(), watch_keys, false);
  if (root.is_discarded()) return util::fail("state file is not one JSON value");
  if (root.is_object() && repeated) return util::fail("state file repeats a key");

  // The slots point into root, which must stay alive until state_from_values has copied the values
  // out. A key that is absent leaves its slot null.
  std::array<const Json*, 8> values{};
  if (root.is_object()) {
    for (std::size_t i = 0; i < kStateKeys.size(); ++i) {
      const auto it = root.find(std::string(kStateKeys[i]));
      if (it != root.end()) values[i] = &*it;
    }
  } else if (root.is_array() && root.size() == kStateKeys.size()) {
    for (std::size_t i = 0; i < kStateKeys.size(); ++i) values[i] = &root[i];
  } else {
    return util::fail("state file holds neither an object nor an array of eight values");
  }
  return state_from_values(values);
}

LoadedState read_state_file(const fs::path& path) {
  LoadedState loaded;
  std::string text;
  if (auto error = platform::read_bounded_file(path, kMaxStateFileBytes, text)) {
    if (error->kind == platform::BoundedReadError::Kind::missing) return loaded;
    loaded.read = StateFileRead::rejected;
    loaded.problem = std::move(error->message);
    return loaded;
  }
  // Set before parsing, so the early return below already carries the right outcome. In that case
  // the state keeps its defaults, with enabled true, and callers must look at read to tell this
  // from a loaded file.
  loaded.read = StateFileRead::rejected;
  auto state = parse_state_text(text);
  if (!state) {
    loaded.problem = state.error().message;
    return loaded;
  }
  loaded.state = *state;
  loaded.read = StateFileRead::loaded;
  return loaded;
}

util::Status write_state_file(const fs::path& folder, const PersistedState& state) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the write below
  return config::replace_file_atomically(state_file_path(folder), state_text(state));
}

std::string history_line(const SelfImproveHistoryEntry& entry) {
  return history_object<Ordered>(entry).dump(-1, ' ', false, Ordered::error_handler_t::replace) + "\n";
}

Json history_json(const SelfImproveHistoryEntry& entry) { return history_object<Json>(entry); }

util::Status append_line(const fs::path& folder, const fs::path& file, std::string_view line) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::fail(platform::os_error_text(ec));
  // Binary mode keeps the line feed a single byte on every platform.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return util::fail(fmt::format("cannot open {} for appending", file.filename().string()));
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Closing flushes the buffer, so a write error that shows only then, such as a full disk, is
  // still caught by the check below.
  out.close();
  if (!out) return util::fail(fmt::format("cannot append to {}", file.filename().string()));
  return {};
}

SelfImproveFiles::SelfImproveFiles(fs::path folder) : folder_(std::move(folder)) {}

// Stores a copy, so later changes to the tuner's state do not alter this snapshot. Number and
// insertion share one lock, which keeps the list in ascending order.
void SelfImproveFiles::ask_state(const PersistedState& state) {
  std::lock_guard lock(asked_mu_);
  asked_.push_back(Write{next_seq_++, File::state, state, {}});
}

void SelfImproveFiles::ask_line(File file, std::string line) {
  std::lock_guard lock(asked_mu_);
  asked_.push_back(Write{next_seq_++, file, {}, std::move(line)});
}

bool SelfImproveFiles::pending() const {
  std::lock_guard lock(asked_mu_);
  return !asked_.empty();
}

SelfImproveFiles::Batch SelfImproveFiles::take() {
  std::lock_guard lock(asked_mu_);
  // Swapping the list out keeps the lock short; asks made during the file writes go into the new
  // list.
  return std::exchange(asked_, {});
}

void SelfImproveFiles::write(const Batch& batch) {
  std::lock_guard lock(write_mu_);
  const Write* last_state = nullptr;
  for (const Write& w : batch) {
    if (w.file == File::state) {
      last_state = &w;
      continue;
    }
    const fs::path file = w.file == File::history ? history_file_path(folder_) : queue_file_path(folder_);
    (void)append_line(folder_, file, w.line);
  }
  if (last_state == nullptr || last_state->seq <= state_written_seq_) return;
  state_written_seq_ = last_state->seq;
  if (auto written = write_state_file(folder_, last_state->state); !written) {
    config::log_warn(kSelfImproveTarget, "Could not save {}: {}", kStateFileName, written.error().message);
  }
}

void SelfImproveFiles::serve() {
  std::lock_guard lock(serve_mu_);
  write(take());
}

}  // namespace drovara::drive

// The journal's data, its file and its simplest changes.

#include <fstream>
#include <system_error>

#include "config/interventions.hpp"
#include "config/interventions_internal.hpp"
#include "config/deferred_save.hpp"
#include "platform/bounded_file.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace fs = std::filesystem;

// Texts a switch as True or False and a level in decimal; std::get would throw if the variant held
// neither. Used for the messages in the recent list, while the file and the status take
// control_value_json.
std::string control_value_text(const ControlValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  return std::to_string(std::get<std::uint32_t>(value));
}

// The order game, process id, session id is the file format: read_scope reads the same three by
// position, so both must change together.
util::Json session_scope_json(const SessionScope& scope) {
  return util::Json::array({scope.game, scope.game_process_id, scope.session_id});
}

namespace interventions {
namespace {

// The loader refuses anything larger or deeper: a journal holds at most 7 controls and 7
// releases, three levels deep.
constexpr std::size_t kMaxFileBytes = 65536;
constexpr std::size_t kMaxFileDepth = 16;

// The ids are the keys of owned, pending and observed and of the saved file. Renaming one makes
// load_file refuse every older file that owns a control under the former id. The kind decides
// whether a value must be a bool or a level.
const std::array<JournalledControlDef, 7> kControls{{
    {"retarder", "Retarder", "retarder_level", std::nullopt, ControlKind::Level},
    {"engine_brake", "Engine brake", "motor_brake", std::nullopt, ControlKind::Switch},
    {"cruise", "Cruise control", "cruise_control_ms", "cruiectrl", ControlKind::Switch},
    {"left_indicator", "Left indicator", "lblinker", "lblinker", ControlKind::Switch},
    {"right_indicator", "Right indicator", "rblinker", "rblinker", ControlKind::Switch},
    {"hazards", "Hazards", "hazard_warning", "flasher4way", ControlKind::Switch},
    {"parking_brake", "Parking brake", "parking_brake", "parkingbrake", ControlKind::Switch},
}};

// Guards both directions: read_scope refuses a file naming another game and save_journal writes
// none. The "unknown" placeholder that observe_session uses for an empty game id therefore never
// reaches the disk.
bool is_saved_game(std::string_view game) { return game == "ats" || game == "eut2"; }

// An unsigned integer written without fraction or exponent, within [min, max].
std::optional<std::uint64_t> read_unsigned(const util::Json& v, std::uint64_t min, std::uint64_t max) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n < min || n > max) return std::nullopt;
  return n;
}

// Gives a scope only for exactly three elements of the right kinds. Zero is refused for both the
// process id and the session id, and a process id above 4294967295 is refused before the narrowing
// cast could wrap it.
std::optional<SessionScope> read_scope(const util::Json& v) {
  if (!v.is_array() || v.size() != 3) return std::nullopt;
  if (!v[0].is_string() || !is_saved_game(v[0].get_ref<const std::string&>())) return std::nullopt;
  const auto pid = read_unsigned(v[1], 1, std::numeric_limits<std::uint32_t>::max());
  const auto session = read_unsigned(v[2], 1, std::numeric_limits<std::uint64_t>::max());
  if (!pid || !session) return std::nullopt;
  return SessionScope{v[0].get<std::string>(), static_cast<std::uint32_t>(*pid), *session};
}

// The baseline and target are required, since without them there is nothing to restore or compare.
// The other two members are optional, and a malformed one leaves its default instead of failing
// the control.
std::optional<OwnedControl> read_owned(const JournalledControlDef& def, const util::Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto baseline = v.contains("baseline") ? read_control_value(def, v["baseline"]) : std::nullopt;
  const auto target = v.contains("target") ? read_control_value(def, v["target"]) : std::nullopt;
  if (!baseline || !target) return std::nullopt;
  // The third member, before, starts as the baseline, just as record_applied fills it on a first
  // application. A file with baseline 0, target 40 and no usable before gives before 0 and an
  // unseen target.
  OwnedControl owned{*baseline, *target, *baseline, false};
  if (const auto it = v.find("seen_target"); it != v.end() && it->is_boolean()) owned.seen_target = it->get<bool>();
  if (const auto it = v.find("before"); it != v.end()) {
    if (const auto before = read_control_value(def, *it)) owned.before = *before;
  }
  return owned;
}

std::optional<util::Json> read_document(const fs::path& path) {
  std::string text;
  // A true result means the read failed, so an absent or oversized file ends here and the journal
  // simply starts empty.
  if (platform::read_bounded_file(path, kMaxFileBytes, text)) return std::nullopt;
  auto parsed = util::parse_json(text, kMaxFileDepth);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Everything of the file, or nothing: a bad scope or a bad owned control discards the whole file.
void load_file(InterventionJournal& j) {
  const auto doc = read_document(j.path);
  if (!doc || !doc->is_object() || doc->empty()) return;
  const auto scope_it = doc->find("scope");
  if (scope_it == doc->end()) return;
  const auto scope = read_scope(*scope_it);
  if (!scope) return;

  std::map<std::string, OwnedControl> owned;
  if (const auto it = doc->find("owned"); it != doc->end() && it->is_object()) {
    // More entries than known controls cannot all be valid, so the loop is not even started.
    if (it->size() > kControls.size()) return;
    for (const auto& [id, value] : it->items()) {
      const auto* def = journalled_control(id);
      // One unknown id rejects the file. Nothing has been stored in the journal yet, so returning
      // here leaves it as open_journal made it.
      if (def == nullptr) return;
      auto control = read_owned(*def, value);
      if (!control) return;
      owned.emplace(id, *control);
    }
  }

  // The journal is changed only from here on, after the scope and each owned control have passed.
  // The owned map must be in place first because the clean-up entries below are matched against
  // it.
  j.scope = scope;
  j.owned = std::move(owned);
  if (const auto it = doc->find("cleanup"); it != doc->end() && it->is_object()) {
    for (const auto& [id, value] : it->items()) {
      const auto owned_it = j.owned.find(id);
      // Unlike a bad owned control, a clean-up entry that is malformed or has no owned control is
      // just skipped. This keeps the rule that a pending release belongs to an owned control.
      if (owned_it == j.owned.end() || !value.is_object()) continue;
      PendingRelease release;
      // The release target is not in the file, because it is always the baseline of the owned
      // control.
      release.target = owned_it->second.baseline;
      if (const auto f = value.find("expected_from"); f != value.end())
        if (const auto n = read_unsigned(*f, 0, kMaxLevel)) release.expected_from = static_cast<std::uint32_t>(*n);
      if (const auto e = value.find("expected_to"); e != value.end())
        if (const auto n = read_unsigned(*e, 0, kMaxLevel)) release.expected_to = static_cast<std::uint32_t>(*n);
      j.pending.emplace(id, std::move(release));
    }
  }
  // Only marks the work: the release waits for the first observe_session, which can tell whether
  // the same game session is still running.
  j.recovery_due = !j.owned.empty();
}

// Needs a scope to be set, as it is dereferenced unchecked; save_journal tests that first. A
// release stores just its expected levels, so an entry without them is an empty object that still
// records the release as pending.
util::Json file_document(const InterventionJournal& j) {
  util::Json cleanup = util::Json::object();
  for (const auto& [id, release] : j.pending) {
    util::Json entry = util::Json::object();
    if (release.expected_from) entry["expected_from"] = *release.expected_from;
    if (release.expected_to) entry["expected_to"] = *release.expected_to;
    cleanup[id] = std::move(entry);
  }
  util::Json owned = util::Json::object();
  for (const auto& [id, control] : j.owned) owned[id] = owned_control_json(control);
  return util::Json{{"cleanup", std::move(cleanup)}, {"owned", std::move(owned)}, {"scope", session_scope_json(*j.scope)}};
}

bool write_journal_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so an error such as a full disk shows in the stream state only
  // now. Testing before the close would miss it.
  out.close();
  return !out.fail();
}

// Atomic: a temporary beside the file, then a rename; no temporary is left behind.
bool write_journal_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
  }
  fs::path tmp = path;
  // Only the last extension is replaced: truck.interventions.json gives
  // truck.interventions.json.tmp. Staying in the same directory keeps the rename within one file
  // system.
  tmp.replace_extension("json.tmp");
  if (!write_journal_bytes(tmp, bytes)) {
    fs::remove(tmp, ec);
    return false;
  }
  // The old journal stays complete until this step replaces it, so a failed write before it costs
  // only the new state.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// A failed save is reported through the sink, if there is one, and does not reach the caller. The
// journal in memory stays valid and the next save writes its whole state again.
void write_journal_reporting(const fs::path& path, const std::string& bytes, const EventSink& sink) {
  if (!write_journal_file(path, bytes) && sink) sink("Autopilot action journal could not be saved");
}

}  // namespace

util::Json control_value_json(const ControlValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  return std::get<std::uint32_t>(value);
}

std::optional<ControlValue> read_control_value(const JournalledControlDef& def, const util::Json& value) {
  if (def.kind == ControlKind::Level) {
    if (const auto n = read_unsigned(value, 0, kMaxLevel)) return ControlValue{static_cast<std::uint32_t>(*n)};
    return std::nullopt;
  }
  if (value.is_boolean()) return ControlValue{value.get<bool>()};
  return std::nullopt;
}

util::Json owned_control_json(const OwnedControl& owned) {
  return util::Json{{"baseline", control_value_json(owned.baseline)},
                    {"before", control_value_json(owned.before)},
                    {"seen_target", owned.seen_target},
                    {"target", control_value_json(owned.target)}};
}

// The same limits as read_control_value, but for a value already in memory. A level offered to a
// switch, or true offered to the retarder, does not suit.
bool suits(const JournalledControlDef& def, const ControlValue& value) {
  if (def.kind == ControlKind::Switch) return std::holds_alternative<bool>(value);
  const auto* level = std::get_if<std::uint32_t>(&value);
  return level != nullptr && *level <= kMaxLevel;
}

// Replaces the extension of the configuration file, so settings.json becomes
// settings.interventions.json in the same directory.
fs::path journal_path_for(const fs::path& config_path) {
  fs::path path = config_path;
  return path.replace_extension("interventions.json");
}

const std::array<JournalledControlDef, 7>& journalled_controls() { return kControls; }

// Returns a pointer into the constant table, valid for the whole run, or null for an id that is
// not journalled.
const JournalledControlDef* journalled_control(std::string_view id) {
  for (const auto& def : kControls)
    if (def.id == id) return &def;
  return nullptr;
}

// Never fails: an absent or refused file gives an empty journal without a scope. Nothing is saved
// or released here.
InterventionJournal open_journal(fs::path path, EventSink sink) {
  InterventionJournal j;
  j.path = std::move(path);
  j.sink = std::move(sink);
  load_file(j);
  return j;
}

void save_journal(const InterventionJournal& j) {
  // A scope that names no real game session (none yet, or an empty game id) is never stored.
  if (!j.scope || !is_saved_game(j.scope->game)) return;
  std::string bytes = util::dump_compact(file_document(j));
  if (j.files) {
    // The document is already serialised and the task holds copies of the path, bytes and sink. It
    // needs nothing from the journal when it runs, and later changes to the journal do not alter
    // what it writes.
    j.files->ask([path = j.path, bytes = std::move(bytes), sink = j.sink] {
      write_journal_reporting(path, bytes, sink);
      return util::Status{};  // the sink has said a failure
    });
    return;
  }
  write_journal_reporting(j.path, bytes, j.sink);
}

void push_recent(InterventionJournal& j, std::string_view message) {
  // Only a repeat of the newest message is dropped, which keeps a condition met on each tick from
  // flooding the list. The sequence A, B, A keeps all three.
  if (!j.recent.empty() && j.recent.back() == message) return;
  if (j.recent.size() >= InterventionJournal::kRecentCapacity) j.recent.pop_front();
  j.recent.emplace_back(message);
  if (j.sink) j.sink(j.recent.back());
}

// Queues the return of one owned control to its baseline. An unknown or unowned id does nothing,
// and a release already pending keeps its frame and expected levels.
void request_release(InterventionJournal& j, std::string_view id) {
  const auto* def = journalled_control(id);
  if (def == nullptr) return;
  const auto owned = j.owned.find(std::string(id));
  if (owned == j.owned.end() || j.pending.contains(owned->first)) return;
  PendingRelease release;
  release.requested_frame = j.frame;
  release.target = owned->second.baseline;
  j.pending.emplace(owned->first, std::move(release));
  j.cleanup_state = "pending";
  push_recent(j, std::string(def->label) + ": release requested");
}

void settle_cleanup(InterventionJournal& j) {
  if (j.pending.empty() && j.cleanup_state == "pending") j.cleanup_state = "complete";
}

// Drops a control from the journal without marking it manual, which is what sets it apart from
// note_manual_override.
void forget_control(InterventionJournal& j, std::string_view id) {
  const std::string key(id);
  // The sum makes both erasures run; a logical or would skip the second once the first had removed
  // something.
  const bool held = j.owned.erase(key) + j.pending.erase(key) > 0;
  if (!held) return;
  // Settled after the erasure, so that forgetting the last pending control turns the state to
  // complete.
  settle_cleanup(j);
  save_journal(j);
}

}  // namespace interventions
}  // namespace drovara::config

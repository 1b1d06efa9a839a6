/*
 * Keeps a live tuning record in step with tuning.json in both directions. Edits of the file come
 * in through a poll in three steps: poll_due takes a snapshot, read_poll reads the file without
 * touching the live state, and take_poll applies the result if nothing newer happened meanwhile.
 * Patches and resets go the other way through commit, which can write the file and rolls back when
 * the write fails. The loaded modification time and the version counter, both part of LiveTuning,
 * tell the program's own writes from outside edits. Values from the file and from patches are
 * clamped before they become active.
 */
#include "config/tuning_file.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "config/app_paths.hpp"
#include "config/atomic_save.hpp"
#include "config/logging.hpp"
#include "config/strict_json.hpp"
#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8_path.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
using util::Json;

// "_info" and one text per field, as every written tuning.json carries them under "_guide".
constexpr std::array<std::pair<std::string_view, std::string_view>, kTuningFieldCount + 1> kHelpTexts = {{
    {"_info", "Gem denne fil (Ctrl+S) mens du koerer - aendringer indlaeses automatisk hvert 0.25 sek uden genstart eller frakobling."},
    {"steer_deadband", "Dodbånd mod smaa rat-vibrationer ligeud (0.0..0.08). Hoejere = roligere rat paa motorvej."},
    {"lookahead_scale", "Skalering af kig-frem-afstand til styring (0.5..2.0). Hoejere = roligere, blødere sving."},
    {"feedback_gain_scale", "Sidevejs-korrektionsstyrke (0.3..2.5). Lavere = faerre mikro-korrektioner."},
    {"steer_tau_s", "Udglatnings-tidskonstant for rat (0.03..0.40 s). Hoejere = bloedere bevaegelser."},
    {"steer_max_rate_low", "Maks rat-hastighed under 10 m/s (0.4..4.0)."},
    {"steer_max_rate_high", "Maks rat-hastighed over 10 m/s (0.3..3.5)."},
    {"lane_departure_lat_m", "Sideafstand foer LANE DEPARTURE for kort akselafstand (0.8..3.5 m)."},
    {"lane_departure_long_wb_lat_m", "Sideafstand foer LANE DEPARTURE for bus/lastbil (1.0..3.5 m)."},
    {"lane_departure_coach_turn_m", "Sideafstand i sving for lang akselafstand/bus (1.4..4.0 m)."},
    {"resume_recenter_grace_s", "Tid efter bremseslip/rat-slip hvor bilen blot retter ind i sporet (0..10 s)."},
    {"max_relaxation_tier", "Motorvej/kryds lempelses-niveau: 0=Strict, 1=Moderate, 2=Relaxed."},
    {"road_seam_fallback", "Kaed vejsegmenter sammen over ejerskabs-samlinger med geometrisk fallback (true/false)."},
    {"signal_hold_normal_s", "Normal blink-tid foer vognbaneskift (0.1..6.0 s)."},
    {"signal_hold_medium_s", "Blink-tid naar pladsen bliver trang (0.05..4.0 s)."},
    {"signal_hold_urgent_s", "Akut blink-tid taet paa udkørsel/fletning (0.05..2.0 s)."},
    {"merge_relax_room_m", "Afstand hvor trafik-hul ved vognbaneskift lempes automatisk (15..250 m)."},
    {"merge_relax_wait_s", "Ventetid foer trafik-hul ved vognbaneskift lempes automatisk (0.2..10 s)."},
    {"unconfirmed_merge_room_m", "Afstand hvor manglende nabobane-bekraeftelse omgaas deterministisk (20..250 m)."},
    {"unconfirmed_merge_wait_s", "Ventetid foer manglende nabobane-bekraeftelse omgaas deterministisk (0.1..10 s)."},
    {"late_merge_escape_m", "Sidste-oejebliks ligeud-udvej hvis vognbaneskift er blokeret af trafik (8..22 m)."},
    {"open_road_wait_floor_ratio", "Min. hastighedsandel ved rullende venten paa aaben vej (0..1)."},
    {"open_road_wait_floor_min_ms", "Min. rullende ventehastighed i m/s paa aaben vej (0..20 m/s)."},
    {"horizon_seam_min_cap_ms", "Min. krybehastighed hvis prediktions-horisont slutter midt paa ruten (0..30 m/s)."},
    {"horizon_seam_speed_floor_ratio", "Bevar denne andel af farten ved blind horisont-samling over 4 m/s (0..1)."},
    {"horizon_seam_max_brake", "Maks bremse (0..0.60) ved horisont-samling uden paavist forhindring."},
    {"curve_brake_gain", "Bremseforstaerkning i skarpe kurver (0.02..0.50)."},
    {"recenter_brake_gain", "Bremseforstaerkning under genopretning i bane (0..0.50)."},
    {"truck_curve_lat_scale", "Legacy felt (kurve-G styres nu dynamisk af vaegt, kraengning, slip og regn)."},
    {"coach_curve_lat_scale", "Legacy felt (bus kurve-G beregnes nu direkte fra spillets aktive G-meter roed-graense)."},
    {"support_slope_cos2", "Minimum lodret normal^2 for at klassificere rampe/vej som koerbar (0.50..0.99)."},
    {"wheel_extension_max_m", "Maks tolereret hjul-udstrakning ned i koerbar asfalt/rampe (0.05..0.50 m)."},
    {"native_support_clearance_m", "Maks tolereret let beroering paa skraa vej-ramper uden kantsten (0.03..0.30 m)."},
    {"coach_block_confirm_fast_s", "Bekraeftelsestid foer fuld bremse paa bus i fart (0.10..2.0 s)."},
    {"brake_resume_delay_s", "Pause efter du slipper bremsen foer fartpilot genoptager (0.10..5.0 s)."},
    {"transient_gap_hold_s", "Kort rat-bro over midlertidigt rute-hul (0.10..2.0 s)."},
    {"extended_standby_hold_s", "Bloed standby-styring med daempning ved laengere huller (0.50..8.0 s)."},
}};

// An absolute tolerance, used both for accepting a tier as a whole number and for deciding whether
// a number has changed.
constexpr double kEqualNumbers = 1e-9;

// Nothing stands for any failure, a missing file included, so callers cannot tell the two apart.
std::optional<FileTime> file_mtime(const fs::path& path) {
  std::error_code ec;
  const FileTime time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// The file as UTF-8 text, or the reason it cannot be had.
util::Result<std::string> read_text_file(const fs::path& path) {
  auto text = read_own_file(path);
  if (!text) return text;
  if (!util::is_valid_utf8(*text)) return util::fail("stream did not contain valid UTF-8");
  return text;
}

// Logs a failure of this file version once; later polls of the same version stay silent.
void report_once(LiveTuning& live, FileTime time, std::string_view prefix, const std::string& detail) {
  // The modification time identifies the file version, so a further edit that is still broken has
  // a new time and is logged again.
  if (live.reported_failure_mtime == time) return;
  log_warn(kTuningTarget, "{}{}", prefix, detail);
  live.reported_failure_mtime = time;
}

// Decides whether open_live_tuning rewrites the file. Only the presence of the keys counts, not
// their values, so an out-of-range number does not cause a rewrite.
bool has_guide_and_every_field(std::string_view text) {
  auto root = parse_strict_json(text);
  if (!root || !root->is_object() || !root->contains("_guide")) return false;
  for (std::string_view name : tuning_field_names()) {
    if (!root->contains(std::string(name))) return false;
  }
  return true;
}

// Makes `next` active; with `persist` writes it (or takes the write a caller already served),
// and on a failed write puts the previous state back so the live values never differ from what
// the caller is told.
util::Result<TuningChange> commit(LiveTuning& live, const TuningConfig& next, std::vector<std::string> changes,
                                  bool persist, const TuningWrite* served = nullptr) {
  // The new state goes in before the write is attempted, so the old record and the old failure
  // mark are kept here for the rollback.
  const TuningConfig previous = live.active;
  const auto previous_reported = live.reported_failure_mtime;
  live.active = next;
  live.reported_failure_mtime.reset();
  live.write_failure.reset();
  if (persist) {
    // What goes to disk can differ from `next`: file_record swaps the one unpersisted live value
    // back for its file value.
    TuningWrite written = served ? *served : write_tuning_record(live.path, file_record(live, next));
    if (!written.status) {
      live.active = previous;
      live.reported_failure_mtime = previous_reported;
      live.write_failure = written.status.error().message;
      return util::unexpected(std::move(written.status).error());
    }
    // Taking the time of the program's own write keeps the next poll from treating it as an
    // outside edit. Raising the version makes take_poll discard a poll that started before this
    // write. Without `persist` neither changes, and the active record then differs from the file
    // until the next write or edit.
    live.loaded_mtime = written.mtime;
    ++live.version;
  }
  return TuningChange{live.active, std::move(changes)};
}

}  // namespace

fs::path tuning_path() {
  // Trimming serves only the test for a blank value; a path with blanks around it is used as it
  // stands.
  if (auto value = platform::env_var(kTuningPathEnv); value && !util::trim_unicode_whitespace(*value).empty()) {
    return platform::utf8_path(*value);
  }
  return app_data_dir() / "tuning.json";
}

LiveTuning open_live_tuning(const fs::path& path) {
  LiveTuning live;
  live.path = path;

  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A path whose status cannot be obtained is treated like a missing one: both lead to an attempt
  // to write a first file. If that fails, the program still runs on the starting record.
  if (ec || !fs::exists(status)) {
    if (auto written = write_tuning_file(path, live.active); !written) {
      log_warn(kTuningTarget, "Could not create initial tuning.json: {}", written.error().message);
      return live;
    }
    live.loaded_mtime = file_mtime(path);
    return live;
  }

  // Read before the content: if the file is edited between the two calls, the stored time is the
  // older one and the next poll picks the edit up. The other order could pair old content with the
  // new time and miss the edit.
  live.loaded_mtime = file_mtime(path);
  auto text = read_text_file(path);
  if (!text) {
    log_warn(kTuningTarget, "Could not read tuning JSON (using defaults): {}", text.error().message);
    return live;
  }
  auto parsed = parse_tuning(*text);
  if (!parsed) {
    log_warn(kTuningTarget, "Invalid initial tuning JSON (using defaults until repaired): {}", parsed.error().message);
    live.reported_failure_mtime = live.loaded_mtime;
    return live;
  }
  live.active = *parsed;

  // A file without the guide or lacking a field is rewritten from the parsed record, which fills
  // absent fields with defaults and stores clamped values. Members that the record does not know
  // are lost in this rewrite.
  if (!has_guide_and_every_field(*text)) {
    if (auto written = write_tuning_file(path, live.active); !written) {
      log_warn(kTuningTarget, "Could not upgrade tuning.json schema: {}", written.error().message);
      return live;
    }
  }
  // The rewrite above gave the file a new time, which would otherwise look like an edit at the
  // next poll.
  if (auto time = file_mtime(path)) live.loaded_mtime = time;
  return live;
}

std::optional<TuningPoll> poll_due(LiveTuning& live, double now) {
  // A clock that went back counts as "time to look" rather than freezing the reload.
  if (now >= live.last_poll_time && now - live.last_poll_time < kTuningPollInterval) return std::nullopt;
  // Set before the file is looked at, so a failed read also waits a full interval before the next
  // try.
  live.last_poll_time = now;
  // A copy of what the read and the later staleness check need, so read_poll can run without
  // access to the live state.
  return TuningPoll{live.path, live.loaded_mtime, live.version};
}

TuningPollRead read_poll(const TuningPoll& poll) {
  TuningPollRead read;
  // The time is taken before the text, so an edit in between leaves an older time behind and is
  // noticed at the next poll.
  read.mtime = file_mtime(poll.path);
  // A deleted file has no time and ends here without a failure, which leaves the active tuning in
  // force.
  if (!read.mtime || read.mtime == poll.loaded_mtime) return read;
  auto text = read_text_file(poll.path);
  if (!text) {
    read.failure = {"Failed reading tuning.json (keeping active tuning): ", text.error().message};
    return read;
  }
  auto parsed = parse_tuning(*text);
  if (!parsed) {
    read.failure = {"Ignoring invalid tuning.json edit (keeping active tuning): ", parsed.error().message};
    return read;
  }
  read.parsed = *parsed;
  return read;
}

std::optional<TuningChange> take_poll(LiveTuning& live, const TuningPoll& poll, const TuningPollRead& read) {
  // Written or taken in since the poll asked: that version is newer than what the poll read.
  if (live.version != poll.version || live.loaded_mtime != poll.loaded_mtime) return std::nullopt;
  if (!read.mtime || read.mtime == live.loaded_mtime) return std::nullopt;
  // Taken before looking at the content, so a version that fails is not read again until it
  // changes again.
  live.loaded_mtime = read.mtime;
  // Two polls may have started from the same version; once one is taken, the raised version turns
  // the other away.
  ++live.version;
  if (read.failure) {
    report_once(live, *read.mtime, read.failure->first, read.failure->second);
    return std::nullopt;
  }
  if (!read.parsed) return std::nullopt;
  live.reported_failure_mtime.reset();
  // Compared before the assignment below, while live.active still holds the old values. If they
  // differ by no more than the number tolerance, the old record stays and no change is reported.
  std::vector<std::string> changes = describe_changes(live.active, *read.parsed);
  if (changes.empty()) return std::nullopt;
  live.active = *read.parsed;
  return TuningChange{live.active, std::move(changes)};
}

std::optional<TuningChange> poll_reload(LiveTuning& live, double now) {
  const auto poll = poll_due(live, now);
  if (!poll) return std::nullopt;
  // Runs the three steps in one go, so the file is read on the calling thread.
  return take_poll(live, *poll, read_poll(*poll));
}

std::optional<TuningChange> poll_reload(LiveTuning& live, const platform::Clock& clock) {
  // A steady clock does not follow changes of the wall clock, so setting the system time does not
  // disturb the poll interval.
  const std::chrono::duration<double> since_epoch = clock.steady_now().time_since_epoch();
  return poll_reload(live, since_epoch.count());
}

namespace {

// The patch laid over the active record, checked and clamped; nothing changes.
util::Result<TuningConfig> merge_patch(const LiveTuning& live, const Json& patch) {
  if (!patch.is_object()) return util::fail("tuning patch must be a JSON object");
  // The JSON form of the active record serves as the base of the merge, the list of known names
  // and the source of each expected kind. The patch is laid over this copy, so a refusal halfway
  // through leaves the live record as it was.
  Json current = params_to_json(live.active);
  for (const auto& [key, value] : patch.items()) {
    // Names with a leading underscore are skipped, so a whole tuning document with its "_guide"
    // can be sent as a patch.
    if (!key.empty() && key.front() == '_') continue;
    const auto it = current.find(key);
    if (it == current.end()) return util::fail(fmt::format("unknown tuning field '{}'", key));
    if (it->is_boolean()) {
      if (!value.is_boolean()) return util::fail(fmt::format("tuning field '{}' must be boolean", key));
      *it = value;
    } else if (it->is_number()) {
      if (!value.is_number()) return util::fail(fmt::format("tuning field '{}' must be a finite number", key));
      const double number = value.get<double>();
      if (!std::isfinite(number)) return util::fail(fmt::format("tuning field '{}' must be finite", key));
      // The tier is refused when out of range, while doubles are clamped at the end: a patch with
      // tier 3 fails, but one with steer_tau_s 0.9 succeeds and stores 0.4.
      if (key == "max_relaxation_tier") {
        // Within 1e-9 of a whole level, so 1.9999999999 (a float that lost its last bit) is 2.
        if (number < 0 || number > kMaxRelaxationTier || std::abs(number - std::round(number)) > kEqualNumbers) {
          return util::fail("max_relaxation_tier must be integer 0, 1, or 2");
        }
        *it = static_cast<std::uint64_t>(std::llround(number));
      } else {
        *it = value;
      }
    } else {
      // Reached when the current value is neither boolean nor number, such as the null that
      // params_to_json gives for a non-finite double.
      return util::fail(fmt::format("unsupported tuning field '{}'", key));
    }
  }
  auto merged = deserialize_tuning(current);
  if (!merged) return util::fail("invalid tuning patch: " + merged.error().message);
  return clamp_tuning(*merged);
}

}  // namespace

util::Result<TuningChange> apply_patch(LiveTuning& live, const Json& patch, bool persist) {
  live.write_failure.reset();  // a patch refused before any write was not a failed write
  auto next = merge_patch(live, patch);
  if (!next) return util::unexpected(std::move(next).error());
  // The change list is built from the clamped record before commit replaces live.active. With
  // `persist` the file is written even when the list is empty.
  return commit(live, *next, describe_changes(live.active, *next), persist);
}

// For a caller that has already done the write: take the record from patch_file_record, write it
// with write_tuning_record, then pass the outcome here. The patch is merged again over the record
// active now, and a failed write still ends in the rollback of commit.
util::Result<TuningChange> apply_patch(LiveTuning& live, const Json& patch, const TuningWrite& written) {
  live.write_failure.reset();  // a patch refused before any write was not a failed write
  auto next = merge_patch(live, patch);
  if (!next) return util::unexpected(std::move(next).error());
  return commit(live, *next, describe_changes(live.active, *next), true, &written);
}

util::Result<TuningConfig> patch_file_record(const LiveTuning& live, const Json& patch) {
  auto next = merge_patch(live, patch);
  if (!next) return util::unexpected(std::move(next).error());
  return file_record(live, *next);
}

util::Result<TuningChange> reset_to_defaults(LiveTuning& live, bool persist) {
  const TuningConfig defaults{};
  return commit(live, defaults, describe_changes(live.active, defaults), persist);
}

TuningConfig file_record(const LiveTuning& live, const TuningConfig& record) {
  TuningConfig out = record;
  if (!live.unpersisted) return out;
  for (const TuningDoubleField& field : kTuningDoubleFields) {
    if (field.key != live.unpersisted->key) continue;
    // Only an untouched live value is swapped. With live_value 0.3 and file_value 0.15, a record
    // holding 0.3 is written as 0.15, but one patched to 0.2 is written as 0.2.
    if (out.*field.member == live.unpersisted->live_value) out.*field.member = live.unpersisted->file_value;
    break;
  }
  return clamp_tuning(out);
}

util::Result<TuningConfig> parse_tuning(std::string_view text) {
  auto root = parse_strict_json(text);
  if (!root) return util::fail("invalid tuning JSON: " + root.error().message);
  if (!root->is_object()) return util::fail("tuning root must be a JSON object");
  // erase returns the next position, so the iterator advances by itself only when a member is
  // kept.
  for (auto it = root->begin(); it != root->end();) {
    if (!it.key().empty() && it.key().front() == '_') {
      it = root->erase(it);
    } else {
      ++it;
    }
  }
  // The record starts from defaults, not from the active values: deleting a field from the file
  // puts it back to its default on the next reload.
  auto record = deserialize_tuning(*root);
  if (!record) return util::fail("invalid tuning field: " + record.error().message);
  return clamp_tuning(*record);
}

util::Status write_tuning_file(const fs::path& path, const TuningConfig& tuning) {
  // The loop writes outside the state lock and the operations inside it; one writer at a time
  // keeps them off each other's temporary file. A leaf lock: nothing is taken while it is held.
  static std::mutex writing;
  std::lock_guard lock(writing);
  // A bare file name has no parent, and there is no directory to create for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return util::fail("create tuning dir failed: " + platform::os_error_text(ec));
  }
  std::string text;
  try {
    // The JSON library throws on text that is not valid UTF-8; the catch turns that into a status
    // like the other failures.
    text = util::dump_pretty(tuning_document(tuning));
  } catch (const Json::exception& e) {
    return util::fail(std::string("serialize tuning failed: ") + e.what());
  }
  if (auto replaced = replace_file_atomically(path, text); !replaced) {
    return util::fail("write tuning.json failed: " + replaced.error().message);
  }
  return {};
}

TuningWrite write_tuning_record(const fs::path& path, const TuningConfig& record) {
  TuningWrite written{write_tuning_file(path, record), std::nullopt};
  // A failed write leaves the time empty, so it cannot be mistaken for a loaded version. The time
  // is read after the write lock is released.
  if (written.status) written.mtime = file_mtime(path);
  return written;
}

// The guide sits beside the fields under a name with a leading underscore, which parse_tuning
// removes, so a written document reads back as the same record if its values are finite and in
// range.
Json tuning_document(const TuningConfig& tuning) {
  Json document = params_to_json(tuning);
  Json guide = Json::object();
  for (const auto& [key, text] : kHelpTexts) guide[std::string(key)] = std::string(text);
  document["_guide"] = std::move(guide);
  return document;
}

std::string_view tuning_help_text(std::string_view key) {
  for (const auto& [name, text] : kHelpTexts) {
    if (name == key) return text;
  }
  return {};
}

std::vector<std::string> describe_changes(const TuningConfig& old_tuning, const TuningConfig& new_tuning) {
  return describe_json_changes(params_to_json(old_tuning), params_to_json(new_tuning));
}

std::vector<std::string> describe_json_changes(const Json& old_object, const Json& new_object) {
  std::vector<std::string> lines;
  // Walks the new object only, so a member present just in the old one is not reported.
  for (const auto& [key, value] : new_object.items()) {
    const auto old = old_object.find(key);
    if (old == old_object.end()) {
      lines.push_back(fmt::format("{}: <none> -> {}", key, change_value_text(value)));
      continue;
    }
    // Numbers are compared as doubles whatever their kind, so 2 and 2.0 count as equal. Other
    // values have to match exactly.
    const bool equal = old->is_number() && value.is_number()
                           ? std::abs(old->get<double>() - value.get<double>()) <= kEqualNumbers
                           : *old == value;
    if (!equal) lines.push_back(fmt::format("{}: {} -> {}", key, change_value_text(*old), change_value_text(value)));
  }
  return lines;
}

std::string change_value_text(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  // A whole number may be held as signed or unsigned; both print alike. A negative one goes on to
  // the decimal form, where -3 becomes "-3.0000" and then "-3".
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::to_string(value.get<std::int64_t>());
  if (value.is_number()) {
    // Zeros are stripped before the point, so 10.0 goes from "10.0000" to "10." to "10" and keeps
    // its own zero. Small changes can print alike: 0.10001 and 0.10004 both give "0.1".
    std::string text = fmt::format("{:.4f}", value.get<double>());
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }
  return util::dump_compact(value);
}

}  // namespace drovara::config

// The journal during driving: the game session and control observation each tick, what the
// autopilot applied, the driver's takeover and the release of everything owned.

#include <cmath>

#include "config/interventions.hpp"
#include "config/interventions_internal.hpp"
#include "util/json.hpp"

namespace drovara::config::interventions {
namespace {

// Cruise control counts as on above this set speed (m/s); the game shows 0 when it is off.
constexpr float kCruiseOnAboveMs = 0.5f;

// Gives no value when the frame lacks the reading or it is unusable, such as a retarder level of
// 101 or a cruise speed that is not finite. No value means unknown, and the callers draw no
// conclusion from it. An id with no branch here also reads as unknown.
std::optional<ControlValue> observe_one(std::string_view id, const JournalFrame& f) {
  if (id == "retarder") {
    if (f.retarder_level && *f.retarder_level <= kMaxLevel) return ControlValue{*f.retarder_level};
    return std::nullopt;
  }
  if (id == "cruise") {
    if (f.cruise_control_ms && std::isfinite(*f.cruise_control_ms))
      return ControlValue{*f.cruise_control_ms > kCruiseOnAboveMs};
    return std::nullopt;
  }
  const std::optional<bool>* flag = nullptr;
  if (id == "engine_brake") flag = &f.motor_brake;
  else if (id == "left_indicator") flag = &f.lblinker;
  else if (id == "right_indicator") flag = &f.rblinker;
  else if (id == "hazards") flag = &f.hazard_warning;
  else if (id == "parking_brake") flag = &f.parking_brake;
  if (flag != nullptr && flag->has_value()) return ControlValue{**flag};
  return std::nullopt;
}

// Falls back to 0 for a switch value, which suits() and read_control_value keep out of the
// retarder's entry.
std::uint32_t level_or_zero(const ControlValue& v) {
  const auto* level = std::get_if<std::uint32_t>(&v);
  return level != nullptr ? *level : 0;
}

// The retarder is the one control whose takeover the journal sees in the telemetry: the driver
// moved the lever to a level the autopilot neither set nor found.
void check_retarder(InterventionJournal& j) {
  const auto owned_it = j.owned.find("retarder");
  if (owned_it == j.owned.end()) return;
  const auto observed_it = j.observed.find("retarder");
  if (observed_it == j.observed.end() || !observed_it->second) return;
  const auto* observed_level = std::get_if<std::uint32_t>(&*observed_it->second);
  if (observed_level == nullptr) return;

  OwnedControl& owned = owned_it->second;
  const std::uint32_t level = *observed_level;
  const std::uint32_t target = level_or_zero(owned.target);
  const std::uint32_t before = level_or_zero(owned.before);
  const bool seen = owned.seen_target;

  bool takeover = false;
  bool now_seen = false;
  if (const auto pending_it = j.pending.find("retarder"); pending_it != j.pending.end()) {
    // Without expected levels both ends fall back to the target, so any other level counts as the
    // driver's. With from 40 and to 20, the levels 40 and 20 are accepted and 30 is a takeover.
    // Before the target has been seen, no level is taken as a takeover while a release is pending.
    const std::uint32_t from = pending_it->second.expected_from.value_or(target);
    const std::uint32_t to = pending_it->second.expected_to.value_or(target);
    // With no release pending, take target 40 and before 0. Level 20 is a takeover at once. Level
    // 0 means the command has not arrived yet, until 40 has been seen; after that, 0 means the
    // driver moved the lever back.
    if (seen && level != from && level != to) takeover = true;
    else if (!seen && level == target) now_seen = true;
  } else if (level != target && level != before) {
    takeover = true;
  } else if (level == target && !seen) {
    now_seen = true;
  } else if (level == before && level != target && seen) {
    takeover = true;
  }

  // The override erases the entry that owned refers to, so the reference must not be used after
  // this call. Both branches save the journal.
  if (takeover) {
    note_manual_override(j, "retarder");
  } else if (now_seen) {
    owned.seen_target = true;
    save_journal(j);
  }
}

}  // namespace

// Called with each frame. It settles the session before the controls, so that observations are
// compared only with controls owned in that same session.
void observe_session(InterventionJournal& j, const JournalFrame& frame) {
  SessionScope scope{frame.game_id.empty() ? "unknown" : frame.game_id, frame.game_process_id, frame.session_id};
  if (j.scope && *j.scope != scope) {
    // Never carry latched controls into another game session: the game there knows nothing of
    // them, and a release command would toggle the new driver's switches.
    if (!j.owned.empty()) {
      push_recent(j, "Previous session cleanup unconfirmed; no commands sent to the new session");
      j.cleanup_state = "unconfirmed";
    }
    j.owned.clear();
    j.pending.clear();
    save_journal(j);  // still under the old scope: the file names the old session, nothing owned
  }
  j.scope = std::move(scope);
  // Runs before the recovery below: it sets the frame number that the releases record, and it lets
  // a retarder already moved by the driver drop out before being released.
  observe_controls(j, frame);
  if (j.recovery_due) {
    // Cleared even when nothing is left to release, so recovery is tried once per opened journal.
    // After a session change the owned map is empty and no release is requested.
    j.recovery_due = false;
    if (!j.owned.empty()) {
      push_recent(j, "Recovered unfinished Autopilot controls for this game session");
      release_all_owned(j);
    }
  }
}

// Each known control is overwritten every time, with no value where the frame has none, so an old
// reading never passes for a current one.
void observe_controls(InterventionJournal& j, const JournalFrame& frame) {
  j.frame = frame.frame;
  for (const auto& def : journalled_controls()) j.observed[std::string(def.id)] = observe_one(def.id, frame);

  check_retarder(j);

  bool changed = false;
  for (auto& [id, owned] : j.owned) {
    // The retarder is left to check_retarder, which also weighs takeovers. For the other controls
    // a differing value changes nothing here; only the first sight of the target is recorded.
    if (id == "retarder" || owned.seen_target) continue;
    const auto it = j.observed.find(id);
    if (it == j.observed.end() || !it->second) continue;
    if (*it->second == owned.target) {  // variant equality: same kind and value
      owned.seen_target = true;
      changed = true;
    }
  }
  // One save covers all the controls confirmed in this frame.
  if (changed) save_journal(j);
}

// Takes ownership of a control or moves its target. The previous value becomes the baseline only
// on the first application; later ones keep it, so a release still returns to what was there
// before the autopilot acted. A value of the wrong kind or range is ignored.
void record_applied(InterventionJournal& j, std::string_view id, const ControlValue& previous,
                    const ControlValue& next) {
  const auto* def = journalled_control(id);
  if (def == nullptr || !suits(*def, previous) || !suits(*def, next)) return;
  const std::string key(id);

  if (const auto it = j.owned.find(key); it != j.owned.end()) {
    OwnedControl& owned = it->second;
    // Going from target 40 to 60 while 40 is observed gives before 40, target 60 and unseen.
    // Without this, the 40 still reported on the next frame would look like a takeover. Repeating
    // the same target keeps its seen mark.
    if (next != owned.target) {
      owned.seen_target = false;
      const auto observed = j.observed.find(key);
      // The fallback reads the old target, so the target must be replaced only after this.
      owned.before = observed != j.observed.end() && observed->second ? *observed->second : owned.target;
    }
    owned.target = next;
  } else {
    j.owned.emplace(key, OwnedControl{previous, next, previous, false});
    push_recent(j, std::string(def->label) + ": Autopilot applied " + control_value_text(next));
  }

  // A new application cancels a release under way.
  j.pending.erase(key);
  // Set to idle and not complete, because the release was called off, not carried out.
  if (j.pending.empty() && j.cleanup_state == "pending") j.cleanup_state = "idle";
  save_journal(j);
}

// Gives a control up to the driver: it leaves owned and pending, so no release remains for it, and
// is remembered in manual. Controls the autopilot does not own are left alone.
void note_manual_override(InterventionJournal& j, std::string_view id) {
  const auto* def = journalled_control(id);
  const std::string key(id);
  if (def == nullptr || !j.owned.contains(key)) return;
  j.owned.erase(key);
  j.manual.insert(key);
  j.pending.erase(key);
  push_recent(j, std::string(def->label) + ": manual control takes priority");
  settle_cleanup(j);
  save_journal(j);
}

// Makes a pending release for each owned control, with its baseline as target. A control already
// being released gets a new request frame. It stays owned here; forget_control or a manual
// override removes it.
void release_all_owned(InterventionJournal& j) {
  std::string labels;
  for (const auto& [id, owned] : j.owned) {
    PendingRelease release;
    release.requested_frame = j.frame;
    release.target = owned.baseline;
    // The expected levels and the next attempt time carry over from the earlier request. Losing
    // the levels would make check_retarder take a retarder partway through its release for the
    // driver's doing.
    if (const auto previous = j.pending.find(id); previous != j.pending.end()) {
      release.expected_from = previous->second.expected_from;
      release.expected_to = previous->second.expected_to;
      if (std::isfinite(previous->second.next_attempt_at)) release.next_attempt_at = previous->second.next_attempt_at;
    }
    j.pending[id] = std::move(release);
    const auto* def = journalled_control(id);
    if (!labels.empty()) labels += ", ";
    labels += def != nullptr ? std::string(def->label) : id;
  }
  // Pending entries exist only for owned controls, so an empty map here means nothing was owned
  // and the clean-up is complete at once.
  if (!j.pending.empty()) {
    j.cleanup_state = "pending";
    push_recent(j, "Autopilot OFF: checking release of " + labels);
  } else {
    j.cleanup_state = "complete";
    push_recent(j, "Autopilot OFF: no owned latched driving controls remain");
  }
  save_journal(j);
}

}  // namespace drovara::config::interventions

#pragma once
// The intervention journal ("Autopilot action journal"): the game's own driving controls that the
// autopilot has latched (retarder, engine brake, cruise control, indicators, hazards, parking
// brake), the driver's value each one goes back to, the releases under way, the controls the
// driver took over, and the 16 most recent journal messages. The owned controls and pending
// releases of one game session are kept in a small compact JSON file, so a controller that
// restarts after a crash can finish the release in the same game session and never sends a
// release into another one.
//
// The journal has no lock of its own: its owner (the controller state) calls every operation and
// touches the fields directly while holding its state lock. A controller gives its journal a
// DeferredSave writer, so the saves only ask and the file is written with the lock released.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "util/json_fwd.hpp"

namespace drovara::config {

// The state of one journalled control: a switch (every control but the retarder) or a retarder
// level 0..100. Two values are equal when both kind and value are.
using ControlValue = std::variant<bool, std::uint32_t>;

// Messages show a switch as "True"/"False" and a level as its decimal number.
std::string control_value_text(const ControlValue& value);

// One game session: the game id ("eut2", "ats", or "unknown" for an empty id), the game's process
// id and the plug-in's session id. Same session = all three equal.
struct SessionScope {
  std::string game;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  friend bool operator==(const SessionScope&, const SessionScope&) = default;
};

// [game, game_process_id, session_id], as the journal file and the incident report write it.
util::Json session_scope_json(const SessionScope& scope);

// The telemetry the journal reads from one frame. The controller fills it from its telemetry
// snapshot (shm::journal_frame); a state field is none when the frame does not carry it.
struct JournalFrame {
  std::string game_id;
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;
  std::uint32_t frame = 0;
  std::optional<std::uint32_t> retarder_level;
  std::optional<float> cruise_control_ms;
  std::optional<bool> motor_brake;
  std::optional<bool> lblinker;
  std::optional<bool> rblinker;
  std::optional<bool> hazard_warning;
  std::optional<bool> parking_brake;
};

struct OwnedControl {
  ControlValue baseline;     // the driver's value before the autopilot first took the control
  ControlValue target;       // what the autopilot set most recently
  ControlValue before;       // the game's value just before the current target was set
  bool seen_target = false;  // the game has shown `target` since it was set
  friend bool operator==(const OwnedControl&, const OwnedControl&) = default;
};

// One control being put back. Times are seconds of the controller's clock; frames are telemetry
// frame counters.
struct PendingRelease {
  std::optional<double> started_at;   // first evaluation while the game ran; none while paused
  std::optional<double> matched_since;  // since when the game shows the value to restore
  std::string state = "pending";      // or "unconfirmed"
  std::optional<std::uint32_t> requested_frame;  // the journal's frame when the release was requested
  std::optional<std::uint32_t> command_frame;    // frame of the clean-up's last release command
  std::optional<std::uint32_t> match_frame;  // frame of the last counted match
  std::optional<std::uint32_t> expected_from;  // retarder levels the game may show while a step
  std::optional<std::uint32_t> expected_to;    // command is on its way
  ControlValue target = false;                 // the value the release restores
  double next_attempt_at = -std::numeric_limits<double>::infinity();  // no action before this time
  std::uint32_t attempts = 0;     // presses tried
  std::uint32_t matched_frames = 0;  // distinct frames that showed the value to restore
};

// Called with one message text; never fails.
using EventSink = std::function<void(const std::string& message)>;

class DeferredSave;

struct InterventionJournal {
  static constexpr std::size_t kRecentCapacity = 16;

  std::deque<std::string> recent;        // oldest first, at most kRecentCapacity
  std::string cleanup_state = "idle";    // "idle", "pending", "complete" or "unconfirmed"
  std::filesystem::path path;
  std::optional<SessionScope> scope;
  std::optional<std::uint32_t> frame;    // telemetry frame counter of the latest observation
  EventSink sink;
  std::map<std::string, OwnedControl> owned;
  std::map<std::string, PendingRelease> pending;  // keys are always keys of `owned`
  std::map<std::string, std::optional<ControlValue>> observed;
  std::set<std::string> manual;  // ids the driver took over; the owner removes them once handled
  bool recovery_due = false;     // a loaded file held owned controls
  // When set, saves are asked of this writer and written when it is served; otherwise at once.
  std::shared_ptr<DeferredSave> files;
};

enum class ControlKind : std::uint8_t { Switch, Level };

struct JournalledControlDef {
  std::string_view id;
  std::string_view label;
  std::string_view state_field;
  std::optional<std::string_view> input;
  ControlKind kind;
};

namespace interventions {

// The journal path beside a configuration file: its extension replaced by "interventions.json".
std::filesystem::path journal_path_for(const std::filesystem::path& config_path);

// The 7 rows in table order, and the lookup by exact id.
const std::array<JournalledControlDef, 7>& journalled_controls();
const JournalledControlDef* journalled_control(std::string_view id);

// Creates the journal and loads its file; a file that cannot be used leaves it empty.
InterventionJournal open_journal(std::filesystem::path path, EventSink sink);
// Writes the file, or asks the journal's writer to (nothing for a journal without a known game
// scope); failures go to the sink.
void save_journal(const InterventionJournal& journal);
// Records a message unless it repeats the newest one, and passes it to the sink.
void push_recent(InterventionJournal& journal, std::string_view message);
// Marks one owned control for release (does not save).
void request_release(InterventionJournal& journal, std::string_view id);
// Drops one control from owned and pending; saves when it held the control.
void forget_control(InterventionJournal& journal, std::string_view id);

// Per tick: settles the game session, then observes the controls.
void observe_session(InterventionJournal& journal, const JournalFrame& frame);
// Reads the game's state of the 7 controls and notices seen targets and retarder takeovers.
void observe_controls(InterventionJournal& journal, const JournalFrame& frame);
// The autopilot has just switched a control from `previous` to `next`. Saves on every call.
void record_applied(InterventionJournal& journal, std::string_view id, const ControlValue& previous,
                    const ControlValue& next);
// The driver operated a control: ownership passes to the driver.
void note_manual_override(InterventionJournal& journal, std::string_view id);
// Every owned control is to be released (the autopilot goes off).
void release_all_owned(InterventionJournal& journal);

// The journal's part of the controller status (the owner adds "commands").
util::Json status_json(const InterventionJournal& journal);
// The status line from a controller status object holding "interventions": several lines, or
// one line when compact. Accepts any JSON value.
std::string status_text(const util::Json& status, bool compact);

}  // namespace interventions
}  // namespace drovara::config

#pragma once
// AutopilotState: the controller's whole mutable record, guarded by the state lock of
// AutopilotShared. Every reader and writer holds that lock; the operations below are called
// with it held. Lock order: the state lock before the EventLog's lock and before the game link's
// own lock, never after them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/deferred_save.hpp"
#include "config/features.hpp"
#include "config/game_profile.hpp"
#include "config/incidents.hpp"
#include "config/interventions.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "config/tuning.hpp"
#include "config/tuning_file.hpp"
#include "drive/assistance_status.hpp"
#include "drive/event_log.hpp"
#include "drive/gps_section.hpp"
#include "drive/independent_braking.hpp"
#include "drive/loop_time.hpp"
#include "drive/neighbours.hpp"
#include "drive/status_objects.hpp"
#include "drive/step_state.hpp"
#include "gps/cross_traffic.hpp"
#include "gps/gps_step.hpp"
#include "shm/game_link.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"
#include "world/service_stops.hpp"

namespace drovara::drive {

class SelfImprove;

// The vehicle the controller identified last: the game, the game session and the truck id
// (trimmed; may be empty) of the frame that named it.
struct VehicleIdentity {
  std::optional<std::string> game_id;
  std::uint64_t session_id = 0;
  std::string vehicle_id;
  friend bool operator==(const VehicleIdentity&, const VehicleIdentity&) = default;
};

// The pair of each game and profile that was live before another one replaced it. Only in memory.
using ProfileKey = std::pair<std::optional<config::GameId>, config::VehicleProfile>;
using ProfileCache = std::map<ProfileKey, config::ProfileConfig>;

// What a feature switch asks of its caller.
// A save of config.json asked with the state lock held, whose outcome the operation that asked
// waits for once it has released the lock (wait_for_config_save). Without a writer the save has
// run already and `done` holds its outcome.
struct ConfigSaveTicket {
  std::shared_ptr<config::DeferredSave> saves;
  std::uint64_t generation = 0;
  util::Status done;
};

// With the state lock released: the outcome of the save asked for, or of a newer one that took
// its place; a failure's text is the reason (the event log has "config save failed: ..." too).
util::Status wait_for_config_save(const ConfigSaveTicket& ticket);

struct FeatureSwitch {
  bool start_loop = false;  // speed_limiter or red_light_stop was switched on
  // The switch's save of config.json, to be waited for with the state lock released.
  std::optional<ConfigSaveTicket> config_save;
};

// How long an engaged suspension may keep the game's controls (and so the last steering angle)
// before it gives them back.
inline constexpr double kSuspensionHoldLimitS = 2.0;
// A frame counter that does not move for longer than this makes the controller "stale".
inline constexpr double kStaleAfterS = 2.0;
// A clean-up entry gives up this long after the first pass that evaluated it while the game ran.
inline constexpr double kCleanupGiveUpAfterS = 4.0;
// An incident record is flushed this long after its mark.
inline constexpr double kIncidentFlushAfterS = 3.0;
// The status shows the automatic-disengage alert this long.
inline constexpr double kAutoDisengageAlertS = 5.0;
// The stop of a telemetry frame from another game session than the one the controller followed.
inline constexpr std::string_view kSessionChangedId = "session_changed";

// The parking-brake securing step armed by the disengage hand-over.
enum class ParkingSecurePhase : std::uint8_t { none, waiting, pressed };
struct ParkingBrakeSecuring {
  std::uint64_t session_id = 0;
  double deadline = kNever;
  ParkingSecurePhase phase = ParkingSecurePhase::none;
};

// Whether the controller drives, and the suspension and stop that may come between.
struct Engagement {
  bool engaged = false;
  bool red_rearm_required = false;
  double auto_disengage_alert_until = 0.0;
  // Loop time at which the current engaged suspension began (none while driving), and whether
  // that suspension has already given the controls back.
  std::optional<double> suspended_since;
  // Loop time until which a stalled loop brakes the truck to a standstill before it lets go: set
  // while the truck rolls toward something standing that it was stopping for.
  std::optional<double> stopping_before_release_until;
  bool suspension_released_control = false;
  ParkingBrakeSecuring parking_secure;  // armed by the disengage hand-over
};

// Which game and vehicle the live settings and tuning belong to.
struct Identification {
  std::optional<config::GameId> game;
  config::VehicleProfile vehicle_profile = config::VehicleProfile::truck;
  std::optional<VehicleIdentity> vehicle_identity;
  std::string profile_source = "default";  // "default", "saved", "manual" or "session"
  std::uint64_t vehicle_revision = 0;      // grows by one at every switch of game or profile
  ProfileCache profile_cache;
};

// What the tick keeps of the frames it has seen and the session they belong to.
struct TickBookkeeping {
  double tick_time = kLoopTimeOrigin;
  std::optional<std::uint64_t> session;
  std::optional<std::uint32_t> last_frame_counter;
  std::optional<double> frame_seen_at;
  std::optional<shm::TelemetrySnapshot> last_frame;
  // The loop's own read of each cycle lands here; only the cycle reads into it.
  shm::TelemetrySnapshot cycle_frame;
  // shm::plugin_info_json of the latest frame of the adopted session; null until the first one.
  std::shared_ptr<const util::Json> plugin_info;
  std::optional<shm::TelemetrySnapshot> plugin_info_source;  // the frame plugin_info was made from
  bool buttons_supported = true;
  config::SessionScope journal_scope;
  std::unique_ptr<config::IncidentRecorder> incidents;
};

// The game's inputs the controller holds or pressed, and the journal that hands them back.
struct GameInput {
  std::map<std::string, double> held_inputs;  // game input name -> loop time of its release
  std::map<std::string, double> last_pressed;  // game input name -> loop time of its last press
  std::optional<Side> indicator_side;
  bool retarder_owned = false;        // the retarder section's; the clean-up gives the retarder back by it
  double retarder_pause_until = 0.0;  // set by the tick when the driver changes the retarder
  double lights_paused_until = 0.0;
  bool cleanup_holds_control = false;
  config::InterventionJournal journal;
};

// The independent braking's state outside its law's memory.
struct IndependentBraking {
  bool independent_braking_active = false;
  // The law's flags: the status shows them, the braking feature switches clear them.
  IndependentBrakingMemory independent_braking;
  // Braking has ended while a game input was still held: the controls go back to the driver
  // once the last held input is released.
  bool braking_handback_pending = false;
};

// What the last control step decided that the status, the engagement and the GPS sections read.
struct StepDecisions {
  std::string speed_source = "off";  // holding and cruise's; the status and the engagement read it
  double recenter_grace_until = 0.0;  // holding and cruise's; the engagement and the GPS steering read it
  std::optional<double> speed_target_ms;
  std::optional<std::string> target_reason;
  bool holding = false;  // the driver's brake hold; the status and the GPS sections read it
  bool arrived = false;
  bool step_limiter_braking = false;  // the step's hard limiter; the status shows it
  std::optional<std::string> traffic_source;
  std::vector<std::string> unavailable_features;
  std::optional<CollisionVerdict> last_obstacle;
  std::optional<CollisionVerdict> route_static_obstacle;
};

// The controller's neighbours: the long-lived services the step and the operations call.
struct Neighbours {
  std::shared_ptr<SelfImprove> self_improve;  // none: no online tuning
  std::shared_ptr<CollisionGuard> guard;
  GuardSwitches guard_switches;
  std::shared_ptr<GuardTuningSlot> guard_tuning;
  std::optional<PrewarmKey> last_prewarm_key;  // the guard's last prewarmed cell
  std::shared_ptr<SpeedSigns> speed_signs;
  std::shared_ptr<ServiceStops> service_stops;
  std::unique_ptr<WheelReader> g29;
  std::shared_ptr<WheelReaderFactory> wheel_readers;  // none: no wheel is read
  std::shared_ptr<ControlStep> control_step;
  std::shared_ptr<TrafficPicture> traffic;
};

// The rest and fuel stops planned along the route.
struct ServiceStopPlans {
  RestStopPlanner rest_stop;
  FuelStopPlanner fuel_stop;
  world::ServiceStopScan service_stop_scan;  // the route scan, the detour and its rejected stops
};

struct AutopilotState {
  Engagement engagement;  // whether it drives; every operation asks

  // ---- game link ----
  std::shared_ptr<shm::GameLink> link;
  // Loop time of the loop's last look for a game that found none; none while attached.
  std::optional<double> game_looked_for_at;

  // ---- configuration ----
  config::Settings settings;
  config::Features features;
  config::LiveTuning live_tuning;
  config::TuningConfig tuning;

  Identification identification;  // whose settings are live; profile switches change it

  // ---- control operations ----
  std::uint8_t camera_preset = 1;
  std::optional<LeadFeed> lead_feed;

  TickBookkeeping tick_state;  // the tick's view of the frames; staleness and sessions follow it

  // ---- assistance status ----
  std::string state_id = "disconnected";
  std::string last_error;
  std::shared_ptr<EventLog> event_log;
  std::shared_ptr<config::DeferredSave> config_saves;  // the configuration file's writer, if any

  GameInput game_input;  // presses and holds the clean-up must give back

  IndependentBraking braking;  // the independent braking the status and the feature switches read

  // ---- steering wheel ----
  bool g29_pass_through = false;  // the driver's wheel is passed through to the game

  StepDecisions decisions;  // the step's verdicts that operations outside it read

  // ---- driving picture ----
  GpsDriveMemory gps;
  std::optional<gps::CrossingResult> last_crossing;  // the latest tick's crossing verdict, for the status
  // What the status shows of the route ahead while GPS driving: remade by every step that runs to
  // its outputs, none when the step's GPS section sampled no path.
  std::optional<RouteOverlay> route_overlay;
  StepState step;  // the control step's own memory between ticks

  Neighbours neighbours;  // the services the controller is built with

  ServiceStopPlans service_stop_plans;  // the route's planned stops; a new drive resets them

  // ---- GPS drive section's neighbours (its memory is step.gps_section) ----
  std::shared_ptr<gps::GpsDrive> gps_drive;        // none: the GPS drive has no data
  gps::ProcessOpener gps_process_opener;           // empty: the platform's read-only opener
  const native::GameBuilds* gps_builds = nullptr;  // null: the installed builds
  std::shared_ptr<DestinationArrival> arrival;

  // ================= operations (state lock held) =================

  // Lifecycle and housekeeping.
  void reset_drive_state(bool keep_jobs);
  // Asks for a look at tuning.json when one is due; the loop serves it with the lock released.
  void per_tick_housekeeping(double t);
  // Takes a served look in: a changed file's values go live (and to the guard) with an event line.
  void take_tuning_reload(const config::TuningPoll& poll, const config::TuningPollRead& read);
  shm::ShmResult<shm::TelemetrySnapshot> read_frame();
  // The same reads decoded into `frame` (left as it was on an error), which the caller keeps
  // from one cycle to the next so that only the texts that changed are copied.
  shm::ShmStatus read_frame_into(shm::TelemetrySnapshot& frame);
  util::Status tick(const shm::TelemetrySnapshot& frame, double t, std::atomic<bool>& engaged_flag);
  // Sends the button ups of the held inputs due by t; a link error ends it with its text.
  util::Status release_due_buttons(double t);

  // Engagement, suspension and release.
  void disengage(std::atomic<bool>& engaged_flag, bool raise_alert, double t);
  void release_all(std::atomic<bool>& engaged_flag, double t);
  void suspend(std::string_view id, double t);
  void release_with_state(std::string_view id, std::atomic<bool>& engaged_flag, double t);
  // Suspends when engaged, releases under the id otherwise.
  void stop_with(std::string_view id, std::atomic<bool>& engaged_flag, double t);
  std::optional<shm::TelemetrySnapshot> refresh_frame(const shm::TelemetrySnapshot& frame,
                                                      std::atomic<bool>& engaged_flag, double t);
  void note_cruise_latched(double cruise_speed_ms);
  // The stop before a hand-back. Whether the truck, engaged and rolling slowly, was being stopped
  // for something that stands (a vehicle stopped ahead, a red light): let go there, it would
  // coast into it. One step of that stop: braked with the wheel held, true once it stands, its
  // parking brake then set.
  bool owes_a_stop(const shm::TelemetrySnapshot& frame) const;
  bool brake_to_standstill(const shm::TelemetrySnapshot& frame);
  // The user's disengage while GPS driving or on the game's cruise control.
  void disengage_handover(const shm::TelemetrySnapshot& frame, double t, std::atomic<bool>& engaged_flag);
  // Stops a running wheel reader and drops it.
  void stop_wheel();
  // The running wheel reader, started through the factory when there is none; null when the
  // factory gives no reader.
  WheelReader* ensure_wheel();
  // Driving resumes after a suspension: takes the controls again if the suspension gave them up.
  util::Status resume_driving();

  // Status.
  AssistanceStatus status_text() const;
  bool suspension_holds_control() const;

  // Identification: the live pair follows the game and the vehicle the telemetry names.
  void identify_game(std::optional<std::string_view> game_text, std::atomic<bool>& engaged_flag, double t);
  void identify_vehicle(const shm::TelemetrySnapshot& frame, std::atomic<bool>& engaged_flag, double t);
  // The live pair into the profile cache under the current game and profile.
  void cache_profile();

  // Features, settings and profiles. set_feature fails only for an unknown name; its save is
  // asked for in the result while the switch is live already.
  util::Result<FeatureSwitch> set_feature(std::string_view name, bool on, std::atomic<bool>& engaged_flag,
                                          double t);
  util::Status apply_settings_update(const util::Json& update);
  void load_profile_config(config::VehicleProfile profile);
  // Writes the live pair into config.json; a failure becomes the event line only.
  void save_config();
  // The same from the control step: asks the configuration's writer, which the loop serves with
  // the state lock released (at once without a writer).
  void ask_config_save();
  // Runs a save the step asked for and the loop has not served yet, before an operation saves or
  // loads the file itself.
  void serve_config_saves() const;
  // The same for an operation that reports the outcome: asked here, waited for with
  // wait_for_config_save once the state lock is released, so a hung file system holds up only
  // the caller.
  ConfigSaveTicket ask_config_save_now();
  // The game text of the link: the selected game, else the live section's.
  std::optional<std::string> link_game_text() const;
  // Hands the frame's game session to the journal and remembers it as the journal's scope.
  void observe_journal_session(const shm::TelemetrySnapshot& frame);
  void restore_toggles(double t);
  void release_cleanup(bool final_pass);
  // One clean-up pass of a controller that is shutting down, on a fresh frame: the due button
  // ups, then release_cleanup. True once the clean-up has nothing left to do.
  bool settle_cleanup_pass(const shm::TelemetrySnapshot& frame, double t);
  // No clean-up entry is still pending and no input is held down.
  bool cleanup_settled() const;
  bool journal_has_pending() const;
  bool journal_owns_controls() const;

  // Game input switching: timed presses of the game's buttons, the indicators and the hand-over
  // of automation to a driver who presses an input. A press result is true when a button down
  // was sent; a link error is its text.
  util::Result<bool> press_timed(double now, std::string_view name, double hold_s, double min_interval_s);
  util::Status set_indicator(std::optional<Side> side);
  void release_blinkers();
  // Called by the control interface's tap (every tap) and hold (when pressing) before the
  // button itself is sent.
  void on_user_press(std::string_view name, double now);

  // Holds the truck at the red light: throttle 0, service brake 0.4.
  util::Status red_light_stop(const shm::TelemetrySnapshot& frame, double t);
};

namespace autopilot {

// The event text of a switch change that stays when the autopilot lets go (not journalled).
std::optional<std::string_view> kept_change_text(std::string_view name);
// Forgets the held "motorbrake" press; the caller has sent its button up.
void remove_motorbrake_entry(AutopilotState& state);
// The driver took the autopilot's indicator of `side` over (IndicatorToDriver).
void hand_indicator_to_driver(AutopilotState& state, Side side, bool flipped);
// Takes "retarder" out of the journal's driver-changed controls; true when it was there.
bool take_retarder_override(AutopilotState& state);

// Sets the command and appends it to its history of the last 8.
void record_throttle_command(AutopilotState& state, double value);
void record_brake_command(AutopilotState& state, double value);

// The game session of a frame: its game id ("unknown" when empty), process id and session id.
config::SessionScope session_scope_of(const shm::TelemetrySnapshot& frame);

// The last min(n, 4) steering commands, oldest first.
std::vector<std::optional<double>> recent_steering_samples(const AutopilotState& state);

// Stores the guard's three tuning numbers in its slot.
void share_guard_tuning(GuardTuningSlot& slot, const config::TuningConfig& tuning);

// The journal's event sink: appends each message to the controller's event log.
config::EventSink journal_event_sink(std::shared_ptr<EventLog> log);

// The 40 m grid cell of a coordinate, saturated to the 64-bit range (NaN gives 0).
std::int64_t prewarm_cell(double coordinate);

}  // namespace autopilot
}  // namespace drovara::drive

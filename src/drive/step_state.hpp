#pragma once
// What the control step keeps in the controller state because operations outside the step read
// it too: the rig's wheelbase (the coach test of the tick), the speed target's memory (the
// tick's own target query), the tick timing, the red-light hold, which the tick runs beside the
// step, and the controls it published with their histories (the status and the tuner read
// them). The sections' memories are the step's own
// (section_memory.hpp). Every field is read and written with the state lock held.

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>

#include "drive/gps_section.hpp"
#include "drive/heading_hold.hpp"
#include "drive/red_light_hold.hpp"
#include "drive/section_output.hpp"
#include "drive/self_improve.hpp"
#include "drive/speed_target.hpp"
#include "drive/stop_source_memory.hpp"
#include "drive/vehicle_state.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive {

// The telemetry identity for which the steering wheelbase was last loaded from the rig file.
struct RigKey {
  std::string game_id;
  std::uint64_t session_id = 0;
  std::uint32_t game_process_id = 0;
  std::uint32_t rig_metadata_seq = 0;
  std::string truck_id;
  friend bool operator==(const RigKey&, const RigKey&) = default;
};

// A rig file read the step asks for. The loop serves it after the step with the state lock
// released; the next step takes the reply.
struct RigReadRequest {
  RigKey key;
  shm::TelemetrySnapshot frame;  // what the file is checked against
  double asked_at = 0;           // loop time
};

struct RigReadReply {
  RigKey key;
  double asked_at = 0;
  std::optional<double> wheelbase_m;  // none when the read failed
  std::optional<double> trailer_axle_m;  // kingpin to the trailer's axles; none: no trailer told
};

// The GPS turn indicators' confirmation of the side they asked for, and a request the driver
// overrode; the release clean-up and the resets forget them.
struct GpsIndicatorMemory {
  std::optional<Side> other_signal_side;  // a GPS signal request the driver overrode
  std::uint32_t signal_count = 0;         // confirming presses for the current GPS signal
  double signal_retry_at = 0.0;           // earliest loop time of the next confirming press
};

// The controls the step published last and their recent history: the step smooths by them,
// the status and the tuner read them.
struct ControlOutputs {
  std::optional<double> last_output_at;
  std::optional<double> last_output_speed_ms;  // the frame's speed when controls were last published
  std::optional<double> last_steering_cmd;
  std::optional<double> last_throttle_cmd;
  std::optional<double> last_brake_cmd;
  std::deque<double> steering_history{0.0};  // last eight steering commands, oldest first
  std::deque<double> throttle_history{0.0};  // last eight, newest last
  std::deque<double> brake_history{0.0};
  double prev_steering_cmd = 0;
  double yaw_rate = 0;  // filtered, turns per second
};

struct StepState {
  ControlOutputs outputs;  // the published controls; the status and the tuner read them

  // ---- rig sync ----
  std::optional<RigKey> rig_key;
  double steer_wheelbase_m = 4.0;
  double steer_trailer_axle_m = 0;  // the first trailer's kingpin to its axles; 0: none known
  double rig_retry_at = 0;  // no rig load is tried before this loop time
  std::optional<RigReadRequest> rig_read;  // asked by the last step, not yet served
  std::optional<RigReadReply> rig_reply;   // served, for the next step

  // ---- the tuner's tuning.json write, asked by the step and served by the loop ----
  std::optional<TuningWriteRequest> tuning_write;
  // ---- the tuning.json reload poll, asked by the housekeeping and served by the loop ----
  std::optional<config::TuningPoll> tuning_poll;

  // ---- tick timing: set only by a tick that ran to its end ----
  std::optional<double> prev_speed_ms;
  std::optional<double> prev_tick_at;

  // ---- speed target ----
  SpeedTargetMemory speed_target;  // the tick's own target query runs it too
  // Lowest curve cap of the tick, m/s; +infinity when no curve limits.
  double curve_cap_ms = std::numeric_limits<double>::infinity();

  // ---- yaw-rate indicators ----
  // The side they switched on and still own; the release clean-up and the resets read it.
  std::optional<Side> signal_side;

  // ---- GPS drive section: the status's route preview and GPS word, the obstacle verdicts the
  // holding and comfort sections weigh, the detour watch's forgetting of the route, the per-drive
  // reset and the switching off read it ----
  GpsSectionMemory gps_section;
  // ---- GPS turn indicators ----
  GpsIndicatorMemory gps_indicators;

  // ---- lights ----
  // The hazards are on because the lights switched them on: only then do they switch them off,
  // and the release clean-up hands them back.
  bool hazards_by_autopilot = false;

  // ---- vehicle state (the filtered yaw rate is outputs.yaw_rate) ----
  double stability_factor = 1.0;  // always within [0.48, 1]
  double dynamic_curve_lat = 3.0;  // m/s^2, the envelope limit stored last

  // ---- coach G-meter ----
  std::optional<GMeterReading> coach_gmeter;  // the tick's traffic snapshot part, when any

  // ---- steering ----
  double steer_output = 0;  // the steering sent on the last completed tick
  // The heading hold's: the GPS drive's fallback steers by it too, the status shows it and a
  // release of the controls forgets it.
  HeadingHoldMemory heading_hold;

  // ---- engine brake ----
  // Loop time its branch began; switching auto_engine_brake off forgets it with the button.
  std::optional<double> engine_brake_since;

  // ---- follow, stop and sign speed sources (reset per drive) ----
  StopSourceMemory stop_sources;
  ArrivalFlags arrival;

  // ---- red-light hold: runs in the tick, engaged or not; the status, the independent braking,
  // the parking-brake securing and the step's holding test read it (outlives engagements) ----
  RedLightHoldMemory red_light_hold;
};

}  // namespace drovara::drive

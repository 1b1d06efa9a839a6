#pragma once
// The speed the autopilot wants to hold before anything on the road asks for less: the road limit
// (remembered for a while under GPS drive, else a fallback) or the manual set speed, lowered by
// the adaptive speed, the yaw-rate curve cap and the limiter. The step asks for it every tick and
// the tick asks for it while disengaged, so its memory is kept in the controller state.

#include <optional>
#include <string>

#include "config/features.hpp"
#include "config/settings.hpp"
#include "drive/loop_time.hpp"
#include "drive/section_output.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive {

// The last lead-vehicle report of the control interface.
struct LeadFeed {
  double distance_m = 0;
  std::optional<double> speed_ms;
  double reported_at = kNever;
};

// The last usable road limit seen under GPS drive, with when and where it was seen.
struct RoadLimitMemory {
  double limit_ms = 0;
  double at = 0;
  double pos_x = 0;
  double pos_z = 0;
};

struct SpeedTargetMemory {
  std::string reason;  // the stage that set the latest target
  std::optional<RoadLimitMemory> road_limit;
};

struct SpeedTargetInputs {
  const shm::TelemetrySnapshot& frame;
  double now = 0;
  config::Features features;  // the live switches: the tick's own query runs before any gate
  bool engaged = false;
  std::optional<LeadFeed> lead_feed;
  double yaw_rate = 0;             // filtered, turns per second
  double dynamic_curve_lat = 3.0;  // m/s^2, the envelope limit stored last
  bool own_lane_change = false;    // a GPS lane change is under way
  bool coach = false;              // the vehicle of the last frame is a coach
};

struct SpeedTargetOutput {
  std::optional<double> target;    // m/s; none when no limit or set speed is known
  bool lead_feed_expired = false;  // the lead report is too old: it is dropped
  SectionActions actions;          // the event line of an expired lead report
};

namespace sections {

// `settings`: the speed mode, set speed, offsets, fallback, adaptive gaps, cornering and limiter.
SpeedTargetOutput speed_target(const SpeedTargetInputs& in, SpeedTargetMemory& memory, const config::Settings& settings);

}  // namespace sections
}  // namespace drovara::drive

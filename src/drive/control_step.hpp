#pragma once
// The driving decision of one engaged controller tick. The step builds a tick context, runs the
// sections in their fixed order (step_sections.hpp) and ends by writing steering, throttle and
// brake through the game link. Runs on the loop thread with the state lock held for the whole
// call; the step owns what its sections remember between ticks (SectionMemory).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/features.hpp"
#include "drive/neighbours.hpp"
#include "drive/section_memory.hpp"
#include "drive/tick_inputs.hpp"
#include "drive/vehicle_state.hpp"
#include "native/follow_lead.hpp"
#include "platform/clock.hpp"
#include "shm/snapshot.hpp"
#include "util/result.hpp"

namespace drovara::drive {

struct AutopilotState;
struct GpsTick;
struct SectionResult;

// What the sections tell each other within one tick.
struct StepFlags {
  bool gps_speed_hold = false;
  bool stop_requested = false;
  bool gps_word_override = false;
  bool path_in_junction = false;
  bool aligned_straight = false;
  bool turn_guard_active = false;
};

// Time spent in the parts of the step, for the slow-tick log.
struct StepTimings {
  platform::Clock::SteadyTime started{};
  platform::Clock::Duration signs{};
  platform::Clock::Duration traffic{};
  platform::Clock::Duration pre_gps{};
  platform::Clock::Duration path{};
  platform::Clock::Duration post_gps{};
};

// The fuel or rest stop the truck pulls into this tick, as the trip section chose it; the GPS
// section steers to its entry point.
struct PullInTarget {
  double x = 0;  // entry point, world metres
  double z = 0;
  double lateral_m = 0;            // signed offset from the route, negative to the left
  std::uint64_t item = 0;          // the stop's map item
  bool no_junction_match = false;  // the item's junction lanes may not be matched
  std::string word;                // "FUEL PULL-IN" or "REST PULL-IN"
};

// The tick context: built by the start of the step and handed to every later section. Sections
// only lower the cap (lower_cap), raise the brake demand and set flags.
struct StepContext {
  StepContext(const shm::TelemetrySnapshot& frame_in, double now_in, std::atomic<bool>& engaged_in,
              SectionMemory& memory_in)
      : frame(frame_in), now(now_in), engaged(engaged_in), memory(memory_in) {}

  const shm::TelemetrySnapshot& frame;
  double now;
  std::atomic<bool>& engaged;
  SectionMemory& memory;  // the step's, handed on part by part

  double dt = 0.05;  // s, within [0.01, 0.25]
  double v = 0;      // m/s
  config::Features features;  // the live features with what the game cannot serve switched off
  bool coach = false;
  bool speed_control_active = false;
  bool waiting_for_road_limit = false;
  double cap = 0;  // m/s the truck may not exceed this tick
  // m/s the driver's set speed and the road's signs allow, before the traffic lowers the cap:
  // what the route follower weighs a slower vehicle ahead against.
  double desired_speed = 0;
  std::optional<std::string> cap_reason;
  double overspeed_margin = 0.35;  // m/s
  double stop_brake = 0;           // 0..1, from the stop sources
  double stop_decel = 0;           // m/s^2 the stop sources ask for
  double brake_demand = 0;         // 0..1, a separate demand of the GPS drive and its guards
  double decel_demand = 0;         // m/s^2 the GPS drive and its guards ask the truck to slow by
  bool stop_braking = false;       // a red light or a stopped vehicle asks for a stop
  bool stop_cap_active = false;    // a traffic, light or stop cap lowered the target this tick
  bool red_light_tracked = false;  // the red-light logic follows a light ahead
  StepFlags flags;
  std::optional<LightAhead> light;
  // The tick's traffic snapshot; "unavailable" with nothing in it when the tick asked for none.
  TrafficSnapshot traffic = native::awareness::make_unavailable_snapshot();
  bool traffic_asked = false;
  std::optional<native::awareness::FollowResult> lead;  // when the follower was called
  std::optional<std::string> previous_stop_reason;     // the stop reason of the tick before
  std::optional<GMeterReading> gmeter;  // the tick's traffic snapshot G-meter part
  HandlingEnvelope envelope;            // as the vehicle state snapshot left it
  // The tick's input record, set once the start of the step is done; the sections after it read
  // the tick from here.
  std::optional<TickInputs> in;
  std::optional<PullInTarget> pull_in;  // chosen by the trip section, after the service-stop update
  ServiceStopDirectives service_stops;  // what the fuel and rest planners want this tick
  // The GPS drive section's record of the tick while that section runs (status word, indicator
  // request); none outside it. The trip section's parts inside the GPS section read and amend it.
  GpsTick* gps_tick = nullptr;

  // Outputs, as the sections leave them.
  double throttle = 0;
  double brake = 0;
  double steer = 0;
  std::optional<double> gps_steer;           // steering of the GPS drive section, when it steers
  std::optional<double> heading_hold_steer;  // steering of the heading hold, when it steers
  bool pedals_in_charge = true;  // false when the driver overrides with the throttle this tick

  platform::Clock* clock = nullptr;  // times the parts of the step
  StepTimings timings;

  // Lowers the cap to `c` and names the reason; a cap that is not lower changes nothing.
  bool lower_cap(double c, std::string_view reason) {
    if (!(c < cap)) return false;
    cap = c;
    cap_reason = std::string(reason);
    return true;
  }
};

class AutopilotControlStep final : public ControlStep {
 public:
  // `clock` times the step for the slow-tick log; it must outlive the step.
  explicit AutopilotControlStep(platform::Clock& clock);
  AutopilotControlStep();

  util::Status step(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t,
                    std::atomic<bool>& engaged) override;
  std::optional<double> speed_target(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                     double t) override;
  void secure_parking_brake_after_drive(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                        double t) override;
  // The one per-drive reset of the sections' memories.
  void reset_drive() override { memory_.reset_drive(); }
  // The coach comfort brake of the driver-assist braking; the same law as the step's.
  double coach_comfort_brake(AutopilotState& state, const shm::TelemetrySnapshot& frame, double dt, double brake,
                             double limiter_ms, bool red_braking) override;
  void ease_coach_load(double amount) override;

  const SectionMemory& memory() const { return memory_; }

 private:
  platform::Clock* clock_;
  SectionMemory memory_;
};

namespace autopilot {

// The speed target of the tick (m/s), or none when no limit or set speed is known.
std::optional<double> speed_target(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now);

// The tick's traffic snapshot, light ahead and arrival report, when the tick can use them; ends
// the step when the frame cannot be refreshed.
SectionResult read_traffic(AutopilotState& state, StepContext& ctx);

// The tick's service-stop update, run every tick after the trip warnings: the planners'
// directives, the stop to pull into and the GPS drive's quick lane moves.
void update_service_stops(AutopilotState& state, StepContext& ctx);

}  // namespace autopilot
}  // namespace drovara::drive

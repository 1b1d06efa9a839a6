#pragma once
// Small pure functions of the per-tick driving code: steering smoothing, the red-light brake
// demand, the route preview projection, clamping and list helpers. None keeps state or takes a
// lock. Units: metres, seconds, m/s, steering in [-1, 1] positive to the left, headings in turns.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/game_profile.hpp"
#include "config/settings.hpp"
#include "config/tuning.hpp"
#include "drive/neighbours.hpp"
#include "native/follow_lead.hpp"
#include "shm/lane_curve.hpp"
#include "util/json_fwd.hpp"

namespace drovara::drive {

// A position in the route preview image, pixels.
struct PreviewPixel {
  double x = 0;
  double y = 0;
  friend bool operator==(const PreviewPixel&, const PreviewPixel&) = default;
};

struct ProjectedPreview {
  std::vector<PreviewPixel> points;
  std::vector<PreviewPixel> exits;
};

namespace autopilot {

// How many recent pedal and steering values a history keeps.
inline constexpr std::size_t kHistoryLength = 8;
// A missing last-pressed entry: long enough ago for every minimum interval.
inline constexpr double kNeverPressed = -9e9;

// Appends `value`, dropping the oldest beyond kHistoryLength.
void push_history(std::deque<double>& history, double value);
// "Car" or "Truck".
std::string_view profile_label(config::VehicleProfile profile);
bool list_contains(const std::vector<std::string>& list, std::string_view name);

// The divisor of the steering terms while the driver's demand stays steady in one direction:
// moves toward mean(|recent|) / |demand| (clamped to [1, 3]) with a 0.25 s time constant.
// `recent` holds the last steering commands, oldest first; only the last four count.
double sustained_steer_factor(double factor, std::span<const double> recent, double demand, double dt,
                              bool gps_mode);
double sustained_steer_factor(double factor, const std::deque<double>& recent, double demand, double dt,
                              bool gps_mode);

// Smooths the steering output from `a` toward `b` and limits its change in this call. `v` is
// max(speed, 0), `m` the rate multiplier, `k` the speed coefficient of the rate cap.
double steer_slew_limit(double a, double b, double v, double dt, double m, double k,
                        const config::TuningConfig& tuning);

// The follow distances of the tick: the settings' own, and for a coach at least 2.8 s and 12 m
// behind its lead, braking for a light from 105 m at 30 mph, so its passengers are not thrown
// forward.
native::awareness::FollowGaps follow_gaps(const config::Settings& settings, bool coach);
// A lead standing in the lane is stopped for, unless the GPS drive is changing lanes to pass it.
inline native::awareness::StandingLeadPlan standing_plan(bool passing) {
  return passing ? native::awareness::StandingLeadPlan::Pass : native::awareness::StandingLeadPlan::Stop;
}

// Once braking for a light, braking goes on down to this share of the reference deceleration.
inline constexpr double kRedLightHysteresis = 0.52;
// 2 km/h in m/s: once the limiter brakes it lets go only this far below its limit.
inline constexpr double kLimiterHysteresisMs = 2.0 / 3.6;

// The red-light brake law: brake in [0, 1] for a traffic light `distance_m` ahead of the stop
// line seen in `light_state` ("red" and "red-amber" brake), at speed `v`, with braking start
// distance `b`; braking starts once the needed deceleration reaches `factor` times the one that
// stops from 30 mph within b (both less an 8 m margin).
double red_light_brake(std::string_view light_state, double distance_m, double v, double b, double factor);
// The deceleration, m/s², of the stop for a red light `distance_m` ahead at speed `v`: the one that
// ends kRedLightShortM before the line once the brakes have built up (braking::stop_decel), asked
// for as one steady application from the moment the truck commits to the stop; +infinity past
// the line.
inline constexpr double kRedLightShortM = 0.25;
double red_light_stop_decel(double distance_m, double v);
// A truck commits to a light's stop once it needs this much (or the law above brakes): a laden
// truck that waits for the reference deceleration brakes harder than it should.
inline constexpr double kRedLightStopFromDecel = 1.8;  // m/s²
// The same with the hysteresis factor: the demand the control step uses for the light ahead.
double red_light_brake_demand(std::string_view light_state, double distance_m, double v, double b);

// The limiter's brake at speed `v` over its limit (m/s): 0.15 at the limit, a quarter more per
// m/s above it, at most 0.8; 0 when not finite.
double limiter_brake(double v, double limit_ms);

// Maps world (x, z) positions into the 240-pixel preview: the truck stands at (120, 145), one
// metre is 2.2 pixels, and the image turns with the truck's heading (turns).
ProjectedPreview project_route_preview(std::span<const shm::Vec2> points, std::span<const shm::Vec2> exits,
                                       double pos_x, double pos_z, float heading);

// x clamped between the bounds (either order). With both bounds finite a non-finite x gives the
// lower one; with a non-finite bound x passes unchanged, a non-finite x gives 0.
double clamp_f64(double x, double b1, double b2);

// A JSON array of the texts, in order.
util::Json strings_to_json_array(std::span<const std::string> texts);

}  // namespace autopilot

}  // namespace drovara::drive

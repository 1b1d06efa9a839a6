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

// Once braking for a light, braking goes on down to this share of the reference deceleration.
inline constexpr double kRedLightHysteresis = 0.52;
// 2 km/h in m/s: once the limiter brakes it lets go only this far below its limit.
inline constexpr double kLimiterHysteresisMs = 2.0 / 3.6;

// The red-light brake law: brake in [0, 1] for a traffic light `distance_m` ahead of the stop
// line seen in `light_state` ("red" and "red-amber" brake), at speed `v`, with braking start
// distance `b`; braking starts once the needed deceleration reaches `factor` times the one that
// stops from 30 mph within b (both less an 8 m margin).
double red_light_brake(std::string_view light_state, double distance_m, double v, double b, double factor);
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

namespace gps_drive {

// The candidate when its start continues the previous lane's end: at most 1.5 m apart and
// tangents within acos(0.94); none otherwise or when a lane cannot be evaluated.
std::optional<shm::LaneCurve> continuing_curve(std::optional<shm::LaneCurve> candidate,
                                               const shm::LaneCurve& previous);

// The largest (x - ox) * dx + (z - oz) * dz over every point and box corner; NaN projections are
// skipped, and no points give minus infinity.
double max_projection(std::span<const shm::Vec2> points, std::span<const CornerBox> boxes,
                      std::span<const shm::Vec2> more_points, double ox, double oz, double dx, double dz);

// What the GPS drive step hands to its indicator helper for a lane change. It refers to the
// caller's lane context, which must outlive the request.
template <class LaneContext>
struct SignalRequest {
  std::string text;
  std::int32_t lane = 0;
  std::uint64_t item = 0;
  const LaneContext* context = nullptr;
  double lateral_offset = 0;
};

template <class LaneContext>
SignalRequest<LaneContext> new_signal_request(std::string_view text, std::int32_t lane, std::uint64_t item,
                                              const LaneContext& context, double lateral_offset) {
  return SignalRequest<LaneContext>{std::string(text), lane, item, &context, lateral_offset};
}

}  // namespace gps_drive

namespace cross_traffic {

// Keeps the pairs whose key is at most `limit`, in order; NaN keys go.
void retain_keys_up_to(std::vector<std::pair<double, double>>& pairs, double limit);

// With p <= 1 keeps the entries led by a number of at most 0.3; otherwise (p > 1 or NaN) only
// those led by exactly 0. The leading number is std::get<0> of the entry. Order is kept.
template <class Entry>
void retain_zero_or_small(std::vector<Entry>& entries, double p) {
  const bool small_ok = p <= 1.0;
  std::erase_if(entries, [small_ok](const Entry& e) {
    const double lead = std::get<0>(e);
    return small_ok ? !(lead <= 0.3) : !(lead == 0.0);
  });
}

}  // namespace cross_traffic
}  // namespace drovara::drive

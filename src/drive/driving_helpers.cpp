#include "drive/driving_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "drive/brake_response.hpp"
#include "util/json.hpp"
#include "util/plane_math.hpp"

namespace drovara::drive {
namespace autopilot {
double sustained_steer_factor(double factor, std::span<const double> recent, double demand, double dt,
                              bool gps_mode) {
  if (recent.size() < 4) return factor;
  const auto last4 = recent.last(4);
  for (const double c : last4) {
    if (!(c * demand > 0)) return factor;
  }
  // In GPS mode only the older half of the four counts: the newest commands already carry the
  // factor's own correction.
  const std::size_t n = gps_mode ? 2 : 4;
  std::array<double, 4> window{};
  for (std::size_t i = 0; i < n; ++i) window[i] = std::abs(last4[i]);
  const auto [lo, hi] = std::minmax_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n));
  const double min_needed = gps_mode ? 0.012 : 0.05;
  const double demand_needed = gps_mode ? 0.0025 : 0.02;
  const double magnitude = std::abs(demand);
  if (!(*lo >= min_needed && *hi <= 1.5 * *lo && magnitude >= demand_needed)) return factor;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += window[i];
  const double target = std::clamp(sum / static_cast<double>(n) / magnitude, 1.0, 3.0);
  return factor + (target - factor) * (1.0 - std::exp(-4.0 * dt));
}

double sustained_steer_factor(double factor, const std::deque<double>& recent, double demand, double dt,
                              bool gps_mode) {
  if (recent.size() < 4) return factor;
  const std::array<double, 4> last4{recent[recent.size() - 4], recent[recent.size() - 3],
                                    recent[recent.size() - 2], recent[recent.size() - 1]};
  return sustained_steer_factor(factor, std::span<const double>(last4), demand, dt, gps_mode);
}

double steer_slew_limit(double a, double b, double v, double dt, double m, double k,
                        const config::TuningConfig& tuning) {
  const bool slow = v < 10.0;
  double tau = tuning.steer_tau_s;
  // Returning toward the centre at low speed settles faster.
  if (slow && a * (b - a) < 0) tau = std::max(0.75 * tuning.steer_tau_s, 0.03);
  const double s = a + (b - a) * (1.0 - std::exp(-dt / tau));

  const double base = slow ? tuning.steer_max_rate_low : tuning.steer_max_rate_high;
  const double speed_cap = (slow ? 10.5 : 8.0) / std::max(k * v * v, 1.0);
  const double rate = util::min_ignoring_nan(base, util::min_ignoring_nan(base, speed_cap) * m);

  double step = dt * rate;
  if ((s - a) * a < 0 && rate > 0) {
    // Extra allowance while the output returns toward the centre, for as long as that takes.
    step += std::min(dt, std::abs(a) / (1.4 * rate)) * 0.65 * rate;
  }
  if (!std::isfinite(step) || step < 0) step = 0;
  if (!std::isfinite(s)) return a;  // a broken smoothing never moves the wheel
  return std::clamp(s, a - step, a + step);
}

native::awareness::FollowGaps follow_gaps(const config::Settings& s, bool coach) {
  native::awareness::FollowGaps g{s.queue_gap_m, s.acc_time_gap_s, s.acc_min_gap_m, s.red_brake_distance_m};
  if (coach) {
    g.acc_time_gap_s = std::max(g.acc_time_gap_s, 2.8);
    g.acc_min_gap_m = std::max(g.acc_min_gap_m, 12.0);
    g.red_brake_distance_m = std::max(g.red_brake_distance_m, 105.0);
  }
  return g;
}

double red_light_brake(std::string_view light_state, double distance_m, double v, double b, double factor) {
  if (light_state != "red" && light_state != "red-amber") return 0.0;
  const double d = distance_m - native::awareness::kStopMarginM;
  const double speed = std::max(v, 0.0);
  if (d <= 0) return std::min(1.0, 0.4 + 0.22 * speed);
  const double needed = speed * speed / (2.0 * d);
  const double reference = native::awareness::stop_deceleration(b);
  if (factor * reference > needed) return 0.0;
  return std::min(1.0, 0.12 + 0.23 * needed);
}

double red_light_stop_decel(double distance_m, double v) {
  return braking::stop_decel(v, distance_m - native::awareness::kStopMarginM, kRedLightShortM, braking::kPriorDelayS);
}

double red_light_brake_demand(std::string_view light_state, double distance_m, double v, double b) {
  return red_light_brake(light_state, distance_m, v, b, kRedLightHysteresis);
}

double limiter_brake(double v, double limit_ms) {
  const double b = std::min(0.8, std::max(v - limit_ms, 0.0) * 0.25 + 0.15);
  return std::isfinite(b) ? b : 0.0;
}

ProjectedPreview project_route_preview(std::span<const shm::Vec2> points, std::span<const shm::Vec2> exits,
                                       double pos_x, double pos_z, float heading) {
  constexpr double kCentreX = 120.0;
  constexpr double kCentreY = 145.0;
  constexpr double kPixelsPerMetre = 2.2;
  const auto project = [&](std::span<const shm::Vec2> in) {
    std::vector<PreviewPixel> out;
    out.reserve(in.size());
    for (const shm::Vec2& p : in) {
      const auto t = util::to_heading_frame(p.x, p.z, pos_x, pos_z, static_cast<double>(heading));
      out.push_back({kCentreX + t.right * kPixelsPerMetre, kCentreY - t.ahead * kPixelsPerMetre});
    }
    return out;
  };
  return ProjectedPreview{project(points), project(exits)};
}

double clamp_f64(double x, double b1, double b2) {
  if (std::isfinite(b1) && std::isfinite(b2)) {
    const double lo = std::min(b1, b2);
    const double hi = std::max(b1, b2);
    return std::isfinite(x) ? std::min(hi, std::max(lo, x)) : lo;
  }
  return std::isfinite(x) ? x : 0.0;
}

util::Json strings_to_json_array(std::span<const std::string> texts) {
  util::Json out = util::Json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

void push_history(std::deque<double>& history, double value) {
  history.push_back(value);
  while (history.size() > kHistoryLength) history.pop_front();
}

std::string_view profile_label(config::VehicleProfile profile) {
  return profile == config::VehicleProfile::car ? "Car" : "Truck";
}

bool list_contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace autopilot

}  // namespace drovara::drive

/*
 * Builds tracks of cubic lane curves and drives a simulated truck along them under a steering law,
 * then measures the run. TrackBuilder keeps a position and heading that each piece moves on, so
 * pieces join end to end. run_closed_loop steps the truck at a fixed rate, asks the law for a
 * command at a slower one and stores one sample per call; Trajectory's queries then work over a
 * stretch of distance travelled. Lateral distances are positive to the right of the lane, while
 * headings and curvature are positive to the left.
 */
#include "support/steering_harness.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "game_host/single_track.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::testing {
namespace {

constexpr double kIntegrationHz = 200;

struct HarnessDir {
  double x, z;
};
// Heading 0 looks along -z with +x on the right; +pi/2 looks along -x, a quarter turn to the left.
HarnessDir forward_of(double heading) { return {-std::sin(heading), -std::cos(heading)}; }
HarnessDir right_of(double heading) { return {std::cos(heading), -std::sin(heading)}; }

// Signed angle from a to b, positive when b lies to the left: a (0, -1) and b (-1, 0) give +pi/2.
double harness_angle(double ax, double az, double bx, double bz) {
  return std::atan2(az * bx - ax * bz, ax * bx + az * bz);
}

shm::CurveSample harness_point(const native::LaneCurve& lane, double t) {
  const auto p = shm::lane_curve_point(lane.geometry, t, 0.0);
  // NaN makes comparisons false, so checks written as !(value > limit) catch a failed evaluation
  // as well as a degenerate curve.
  return p ? *p : shm::CurveSample{std::nan(""), std::nan(""), std::nan(""), std::nan("")};
}

// The nearest parameter, refined by Newton steps on the coarse search's answer.
double harness_nearest(const native::LaneCurve& lane, double x, double z) {
  double t = shm::lane_curve_nearest_param(lane.geometry, x, z).value_or(0.0);
  for (int i = 0; i < 4; ++i) {
    // The difference around t gives metres per unit of t, which turns the distance left along the
    // tangent into a step of t. At 0 and 1 the window is one-sided, hence the division by its real
    // width.
    const double h = 1e-4;
    const auto a = harness_point(lane, std::max(t - h, 0.0));
    const auto b = harness_point(lane, std::min(t + h, 1.0));
    const double speed = std::hypot(b.x - a.x, b.z - a.z) / (std::min(t + h, 1.0) - std::max(t - h, 0.0));
    if (!(speed > 1e-6)) break;
    const auto p = harness_point(lane, t);
    t = std::clamp(t + ((x - p.x) * p.tx + (z - p.z) * p.tz) / speed, 0.0, 1.0);
  }
  return t;
}

struct HarnessPlace {
  std::size_t lane = 0;
  double t = 0;
  double cross = 0;
  double distance = std::numeric_limits<double>::infinity();
};

HarnessPlace place_on_lane(std::span<const native::LaneCurve> track, std::size_t i, double x, double z) {
  const double t = harness_nearest(track[i], x, z);
  const auto p = harness_point(track[i], t);
  // The tangent's right-hand normal is (-tz, tx): on a lane running along -z, a truck 1 m towards
  // +x has cross 1.
  return {i, t, (x - p.x) * -p.tz + (z - p.z) * p.tx, std::hypot(x - p.x, z - p.z)};
}

// The truck's lane moves on once the truck has passed the end of the lane it was on.
HarnessPlace follow_track(std::span<const native::LaneCurve> track, std::size_t lane, double x, double z) {
  // Moves forward only, past several short lanes in one call if need be, and stays on the last
  // lane even beyond its end.
  while (lane + 1 < track.size()) {
    const auto end = harness_point(track[lane], 1.0);
    if ((x - end.x) * end.tx + (z - end.z) * end.tz <= 0) break;
    ++lane;
  }
  return place_on_lane(track, lane, x, z);
}

// The nearest of a few lanes around `lane` (a trailer trails its truck by a lane or two).
HarnessPlace nearest_on_track(std::span<const native::LaneCurve> track, std::size_t lane, double x, double z) {
  HarnessPlace best;
  const std::size_t from = lane >= 4 ? lane - 4 : 0;
  for (std::size_t i = from; i <= lane && i < track.size(); ++i) {
    const HarnessPlace p = place_on_lane(track, i, x, z);
    if (p.distance < best.distance) best = p;
  }
  return best;
}

double lane_curvature_at(const native::LaneCurve& lane, double t) {
  const double h = 0.01;
  const auto a = harness_point(lane, std::max(t - h, 0.0));
  const auto b = harness_point(lane, std::min(t + h, 1.0));
  const double c = std::hypot(b.x - a.x, b.z - a.z);
  if (!(c > 1e-6)) return 0;
  // A chord is 2 R sin(angle / 2), so this is 1 / R on a circle: 0.02 for a left bend of 50 m
  // radius, -0.02 for a right one.
  return 2.0 * std::sin(harness_angle(a.tx, a.tz, b.tx, b.tz) / 2.0) / c;
}

template <class F>
double over_window(const std::vector<LoopSample>& samples, double from, double to, double start, F&& f) {
  double v = start;
  for (const LoopSample& s : samples) {
    if (s.travelled >= from && s.travelled <= to) v = f(v, s);
  }
  return v;
}

}  // namespace

TrackBuilder::TrackBuilder(double x, double z, double heading_rad) : x_(x), z_(z), heading_(heading_rad) {}

void TrackBuilder::add(native::LaneCurve lane) {
  if (junction_) {
    lane.junction = true;
    lane.tag = "junction";
  }
  lanes_.push_back(std::move(lane));
}

TrackBuilder& TrackBuilder::straight(double length_m) {
  const HarnessDir f = forward_of(heading_);
  native::LaneCurve lane;
  lane.geometry.start = {x_, z_};
  x_ += f.x * length_m;
  z_ += f.z * length_m;
  lane.geometry.end = {x_, z_};
  lane.geometry.start_handle = {f.x * length_m / 3.0, f.z * length_m / 3.0};
  lane.geometry.end_handle = lane.geometry.start_handle;
  lane.length = length_m;
  add(std::move(lane));
  return *this;
}

TrackBuilder& TrackBuilder::arc(double radius_m, double angle_rad) {
  // Pieces span at most 45 degrees, so that one cubic stays close to the circle. The 1e-9 keeps
  // rounding from adding a piece to an exact multiple: 90 degrees gives 2 pieces, 100 degrees
  // gives 3.
  const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(angle_rad) / (std::numbers::pi / 4) - 1e-9)));
  const double piece = angle_rad / pieces;
  const double side = piece > 0 ? 1.0 : -1.0;  // the centre lies to the left of a left turn
  const double handle = 4.0 / 3.0 * std::tan(std::fabs(piece) / 4.0) * radius_m;
  for (int i = 0; i < pieces; ++i) {
    const HarnessDir r0 = right_of(heading_);
    // A left turn of 90 degrees and 50 m radius from (0, 0) at heading 0 has its centre at (-50,
    // 0) and ends at (-50, -50).
    const double cx = x_ - side * radius_m * r0.x;
    const double cz = z_ - side * radius_m * r0.z;
    const HarnessDir f0 = forward_of(heading_);
    const double end_heading = heading_ + piece;
    const HarnessDir r1 = right_of(end_heading);
    const HarnessDir f1 = forward_of(end_heading);
    native::LaneCurve lane;
    lane.geometry.start = {x_, z_};
    x_ = cx + side * radius_m * r1.x;
    z_ = cz + side * radius_m * r1.z;
    lane.geometry.end = {x_, z_};
    lane.geometry.start_handle = {f0.x * handle, f0.z * handle};
    lane.geometry.end_handle = {f1.x * handle, f1.z * handle};
    lane.length = radius_m * std::fabs(piece);
    heading_ = end_heading;
    add(std::move(lane));
  }
  return *this;
}

TrackBuilder& TrackBuilder::junction_begin() {
  junction_ = true;
  return *this;
}

TrackBuilder& TrackBuilder::junction_end() {
  junction_ = false;
  return *this;
}

// No lane is added: the next piece starts beside the last one's end, which leaves a step in the
// track.
TrackBuilder& TrackBuilder::jump_sideways(double offset_m) {
  const HarnessDir r = right_of(heading_);
  x_ += r.x * offset_m;
  z_ += r.z * offset_m;
  return *this;
}

std::vector<native::LaneCurve> shifted_lanes(std::span<const native::LaneCurve> lanes, double offset_m) {
  std::vector<native::LaneCurve> out(lanes.begin(), lanes.end());
  // The lane's own offset: the evaluation moves every point along the normal, as the game's
  // neighbouring lanes of one road are laid out.
  for (native::LaneCurve& lane : out) lane.geometry.lateral_offset += offset_m;
  return out;
}

std::vector<native::LaneCurve> mirrored_lanes(std::span<const native::LaneCurve> lanes) {
  std::vector<native::LaneCurve> out(lanes.begin(), lanes.end());
  // Flipping x swaps left and right, so the offsets change sign too; lengths stay as they are.
  for (native::LaneCurve& lane : out) {
    shm::LaneCurve& g = lane.geometry;
    g.start.x = -g.start.x;
    g.end.x = -g.end.x;
    g.start_handle.x = -g.start_handle.x;
    g.end_handle.x = -g.end_handle.x;
    g.lateral_offset = -g.lateral_offset;
    g.offset_change = -g.offset_change;
  }
  return out;
}

double Trajectory::max_abs_cross(double from, double to) const {
  return over_window(samples, from, to, 0.0, [](double v, const LoopSample& s) { return std::max(v, std::fabs(s.cross)); });
}

double Trajectory::max_cross(double from, double to) const {
  return over_window(samples, from, to, -std::numeric_limits<double>::infinity(),
                     [](double v, const LoopSample& s) { return std::max(v, s.cross); });
}

double Trajectory::min_cross(double from, double to) const {
  return over_window(samples, from, to, std::numeric_limits<double>::infinity(),
                     [](double v, const LoopSample& s) { return std::min(v, s.cross); });
}

double Trajectory::steer_peak_to_peak(double from, double to) const {
  // With no sample in the window the result is minus infinity, not 0.
  const double hi = over_window(samples, from, to, -std::numeric_limits<double>::infinity(),
                                [](double v, const LoopSample& s) { return std::max(v, s.steer); });
  const double lo = over_window(samples, from, to, std::numeric_limits<double>::infinity(),
                                [](double v, const LoopSample& s) { return std::min(v, s.steer); });
  return hi - lo;
}

double Trajectory::cross_peak_to_peak(double from, double to) const { return max_cross(from, to) - min_cross(from, to); }

double Trajectory::max_abs_trailer_cross(double from, double to) const {
  return over_window(samples, from, to, 0.0,
                     [](double v, const LoopSample& s) { return std::max(v, std::fabs(s.trailer_cross)); });
}

double Trajectory::max_steer_step(double from, double to) const {
  double worst = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // A step counts by its later sample, so the change on entering the window is included.
    if (samples[i].travelled < from || samples[i].travelled > to) continue;
    worst = std::max(worst, std::fabs(samples[i].steer - samples[i - 1].steer));
  }
  return worst;
}

double Trajectory::settled_at(double tolerance, double target) const {
  double at = 0;
  for (const LoopSample& s : samples) {
    // Keeps the last sample out of tolerance, NaN included. A run that never settles thus returns
    // its last sample's distance, and one that is never out returns 0.
    if (!(std::fabs(s.cross - target) <= tolerance)) at = s.travelled;
  }
  return at;
}

Trajectory run_closed_loop(std::span<const native::LaneCurve> track, const TruckModel& truck, const LoopSetup& setup,
                           const SteerLaw& law) {
  Trajectory out;
  if (track.empty()) return out;
  const double dt = 1.0 / kIntegrationHz;
  // The law runs on whole integration steps: 20 Hz gives a call every 10 steps, 60 Hz one every 3.
  const int ticks_per_call = std::max(1, static_cast<int>(std::lround(kIntegrationHz / setup.law_hz)));
  // With no braking rate the truck holds setup.speed and ignores the law's caps.
  const bool follows_caps = setup.brake_ms2 > 0;
  double v = follows_caps ? setup.start_speed.value_or(setup.speed) : setup.speed;
  double speed_target = setup.speed;
  const double wb = truck.wheelbase_m;

  const auto start = harness_point(track[0], setup.start_t);
  const double lane_heading = std::atan2(-start.tx, -start.tz);
  // The stand-in game's truck, with the harness's actuator settings.
  const tools::SingleTrackTruck model{wb, truck.gain * 0.65, truck.lag_s, truck.rate_limit, truck.trailer_length_m};
  tools::SingleTrackState state;
  double& heading = state.heading;
  double& x = state.x;
  double& z = state.z;
  double& trailer_heading = state.trailer_heading;
  double& actual = state.steer;
  heading = lane_heading + setup.start_heading_error;
  const HarnessDir r0 = right_of(lane_heading);
  x = start.x + r0.x * setup.start_offset_m;
  z = start.z + r0.z * setup.start_offset_m;
  trailer_heading = heading;

  // The wheel starts where the track's bend holds it, so an arc starts in steady state.
  const double start_k = lane_curvature_at(track[0], setup.start_t);
  // Solves the steady bend, tan(wheel angle) = wheelbase * curvature, for the command: 4 m, 0.02
  // and gain 1 give atan(0.08) / 0.65, about 0.123.
  actual = setup.start_steer.value_or(std::atan(wb * start_k) / (0.65 * truck.gain));
  double command = actual;
  double pending = actual;
  double travelled = 0;
  std::size_t lane = 0;

  const auto yaw_rate_of = [&](double steer) { return tools::single_track_yaw_rate(model, v, steer); };

  for (long step = 0;; ++step) {
    if (travelled >= setup.distance_m) break;
    // A truck held at a standstill by a cap covers no more distance, so time has to end the run.
    if (static_cast<double>(step) * dt > setup.max_time_s) break;
    if (step % ticks_per_call == 0) {
      const HarnessPlace here = follow_track(track, lane, x, z);
      lane = here.lane;
      if (lane + 1 == track.size() && here.t >= 0.999) break;
      const auto p = harness_point(track[lane], here.t);
      const HarnessDir f = forward_of(heading);
      // The call carries the heading as a fraction of a turn: -pi/2 is -0.25 turns and becomes
      // 0.75.
      double turns = heading / (2.0 * std::numbers::pi);
      turns -= std::floor(turns);
      LawCall call{track.subspan(lane), lane, here.t, x, z, static_cast<float>(turns), v, std::nullopt, here.cross,
                   step * dt, travelled};
      if (truck.feed_yaw_rate) call.yaw_rate = yaw_rate_of(actual);
      const LawAnswer answer = law(call);
      speed_target = std::min(setup.speed, answer.speed_cap_ms);
      if (answer.steer) {
        if (truck.one_tick_delay) {
          // Each answer waits for the next one; the first call applies the starting command.
          command = pending;
          pending = *answer.steer;
        } else {
          command = *answer.steer;
        }
      } else {
        // Without an answer the previous command stays in force, and the sample records it.
        ++out.failures;
        out.failure_words.push_back(answer.status);
      }
      LoopSample sample;
      sample.time = step * dt;
      sample.travelled = travelled;
      sample.lane = lane;
      sample.cross = here.cross;
      // Measured from the truck to the lane: positive when the lane points left of the truck, so a
      // positive start_heading_error shows up negative here.
      sample.heading_error = harness_angle(f.x, f.z, p.tx, p.tz);
      sample.steer = answer.steer.value_or(command);
      // The point one wheelbase ahead may already be on the next lane; its place goes into the
      // sample alone and does not move the truck's lane on.
      sample.front_cross = follow_track(track, lane, x + f.x * wb, z + f.z * wb).cross;
      sample.lateral_accel = v * yaw_rate_of(actual);
      sample.status = answer.status;
      sample.speed = v;
      if (truck.trailer_length_m) {
        const HarnessDir ft = forward_of(trailer_heading);
        const double axle_x = x - ft.x * *truck.trailer_length_m;
        const double axle_z = z - ft.z * *truck.trailer_length_m;
        sample.trailer_cross = nearest_on_track(track, lane, axle_x, axle_z).cross;
      }
      out.samples.push_back(std::move(sample));
    }

    tools::single_track_step(model, state, command, v, dt);
    travelled += v * dt;
    if (follows_caps) {
      // max and min stop the change at the target instead of overshooting it: braking at 2 m/s2
      // takes off 0.01 m/s per step.
      v = v > speed_target ? std::max(speed_target, v - setup.brake_ms2 * dt)
                           : std::min(speed_target, v + setup.accel_ms2 * dt);
      v = std::max(v, 0.0);
    }
  }
  return out;
}

}  // namespace drovara::testing

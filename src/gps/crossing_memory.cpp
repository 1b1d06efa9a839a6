// The per-tick crossing decision: the check wrapped with its hold, its commitment memory and the
// launch estimate, and the identity of a junction lane across ticks.

#include <algorithm>
#include <cmath>

#include "gps/cross_traffic.hpp"
#include "util/plane_math.hpp"

namespace drovara::gps::cross_traffic {
namespace {

// Applies to planar end points and to end heights; lengths, offsets and handles use the tighter
// scalar tolerance below.
constexpr double kKeyPointTolerance = 0.002;  // m
constexpr double kKeyScalarTolerance = 1e-4;
constexpr double kChainGap = 0.6;  // m between a lane's end and the next one's start

bool within(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

// Wider than the open-lane classes 0, 10, 11 and 12: it adds 4, 5 and 6, so a lane may change
// between any two of these and still match loosely.
bool loose_class(std::uint32_t k) { return k == 0 || k == 4 || k == 5 || k == 6 || k == 10 || k == 11 || k == 12; }

struct HandleVector {
  double x = 0, z = 0, y = 0;
  double length() const { return std::sqrt(x * x + z * z + y * y); }
};

// A lane without a height record gets slope 0, so its handles compare in the plane only.
HandleVector handle_vector(const native::LaneCurve& lane, bool first) {
  const shm::Vec2 h = first ? lane.geometry.start_handle : lane.geometry.end_handle;
  double slope = 0;
  if (lane.geometry.height) slope = first ? lane.geometry.height->start_handle_y : lane.geometry.height->end_handle_y;
  return {h.x, h.z, slope};
}

bool same_handle(const native::LaneCurve& a, const native::LaneCurve& b, bool first) {
  const HandleVector ha = handle_vector(a, first), hb = handle_vector(b, first);
  const HandleVector diff{ha.x - hb.x, ha.z - hb.z, ha.y - hb.y};
  if (diff.length() <= kKeyScalarTolerance) return true;
  // Game builds write a handle either as a third of the length or of the chord: both are the
  // same lane as long as they point the same way.
  const double la = ha.length(), lb = hb.length();
  // Two near-zero handles have already matched above. A zero handle against a real one has no
  // direction to compare, and dividing by its length would be undefined, so they differ.
  if (!(la > 0) || !(lb > 0)) return false;
  if (!is_standard_handle(a, la) || !is_standard_handle(b, lb)) return false;
  // Compares direction only. For a lane of length 30 with chord 27, handles of 10 and 9 along one
  // line fail the first test by 1 m, but both are standard and their unit vectors agree, so they
  // match.
  const HandleVector unit{ha.x / la - hb.x / lb, ha.z / la - hb.z / lb, ha.y / la - hb.y / lb};
  return unit.length() <= 1e-5;
}

// The loose case is not symmetric: the exemption is read from `a` alone, so the caller's argument
// order matters. Both lanes need navigation rule 0 and a known class.
bool class_matches(const native::LaneCurve& a, const native::LaneCurve& b, bool loose) {
  if (a.nav_class == b.nav_class) return true;
  return loose && a.cross_check && a.nav_id == 0u && a.nav_class && b.nav_class && b.nav_id == 0u &&
         loose_class(*a.nav_class) && loose_class(*b.nav_class);
}

JunctionLaneKey key_of(const native::LaneCurve& lane, const shm::TelemetrySnapshot& telemetry) {
  return {lane, telemetry.session_id, telemetry.game_process_id};
}

// The junction lanes joining lane 0 on: each starts where the previous one ends, and the chain
// stops after the first that is not open.
std::vector<JunctionLaneKey> junction_chain(std::span<const native::LaneCurve> lanes,
                                            const shm::TelemetrySnapshot& telemetry) {
  std::vector<JunctionLaneKey> chain;
  for (std::size_t i = 1; i < lanes.size(); ++i) {
    const native::LaneCurve& lane = lanes[i];
    if (!is_junction_lane(lane)) break;
    // Written as a negated "less than" so that a NaN distance also ends the chain.
    if (!(util::planar_distance(lane.geometry.start, lanes[i - 1].geometry.end) < kChainGap)) break;
    chain.push_back(key_of(lane, telemetry));
    if (!is_open_junction_lane(lane)) break;
  }
  return chain;
}

// Decides whether last tick's clearance still holds. Either the truck is on the remembered lane
// and has not moved back, or it has reached a lane of the remembered chain after being committed.
// On the same lane commitment begins with progress: a clear tick at t0 0.10 stores false, and the
// next at 0.12 yields true, while standing at 0.10 does not.
bool committed_flag(const CrossingCommitment& memory, const JunctionLaneKey& key, double t0, double v, double now) {
  const native::LaneCurve& lane = key.lane;
  if (!memory.key || !is_junction_lane(lane)) return false;
  const bool same = same_junction_lane(*memory.key, key, false) && t0 >= memory.t0;
  const bool through = is_open_junction_lane(lane) || (t0 > 0.001 && lane.nav_id && lane.nav_class) || lane.cross_check;
  const bool found = memory.committed && through &&
                     std::any_of(memory.chain.begin(), memory.chain.end(),
                                 [&](const JunctionLaneKey& k) { return same_junction_lane(key, k, true); });
  const double age = now - memory.time;
  // At 0.3 m/s or less, after 0.5 s without a refresh, or when the clock has not advanced, the
  // clearance lapses and must be earned again. The negated comparisons make NaN stale too.
  const bool stale = !(v > 0.3) || !(age > 0) || age > kHoldSeconds;
  if (same && !found && !stale) return memory.committed || t0 > memory.t0;
  return found && !stale;
}

CrossingResult confirming_result(const CrossingHold& hold, const native::LaneCurve& lane, double t0, double v) {
  const CrossingResult& held = hold.result;
  const double d = std::max(held.stop_distance_m - (t0 - hold.t0) * lane.length, 0.0);
  double cap = std::min(held.cap_ms, std::sqrt(std::max(d - 0.7 * std::max(v, 0.0), 0.0) * 3.6));
  if (std::isnan(cap)) cap = held.cap_ms;
  CrossingResult r = held;
  r.reason = std::string(reasons::kConfirmingClear);
  r.cap_ms = cap;
  r.brake = std::max(d <= 0.5 ? 0.4 : 0.0, std::clamp((v - cap) * 0.18, 0.0, 1.0));
  r.stop_distance_m = d;
  return r;
}

}  // namespace

bool is_standard_handle(const native::LaneCurve& lane, double x) {
  const shm::Vec2 s = lane.geometry.start, e = lane.geometry.end;
  double rise = 0;
  if (lane.geometry.height) rise = lane.geometry.height->end_y - lane.geometry.height->start_y;
  // Without heights the rise is 0 and this is the planar chord.
  const double chord = std::sqrt((e.x - s.x) * (e.x - s.x) + (e.z - s.z) * (e.z - s.z) + rise * rise);
  return std::min(std::fabs(x - lane.length / 3.0), std::fabs(x - chord / 3.0)) <= kKeyScalarTolerance;
}

bool same_junction_lane(const JunctionLaneKey& ka, const JunctionLaneKey& kb, bool loose) {
  const native::LaneCurve& a = ka.lane;
  const native::LaneCurve& b = kb.lane;
  // A key remembered from another session or game process never matches, even where the geometry
  // is identical.
  if (ka.game_process_id != kb.game_process_id || ka.session_id != kb.session_id) return false;
  if (a.tag != b.tag || a.curve_cap_exempt != b.curve_cap_exempt || a.company_lane != b.company_lane ||
      a.company_entry != b.company_entry)
    return false;
  if (a.nav_id != b.nav_id) return false;
  if (a.nav_bit15 != b.nav_bit15 || a.junction_run != b.junction_run || a.run_stop != b.run_stop) return false;
  if (!class_matches(a, b, loose)) return false;
  if (!(util::planar_distance(a.geometry.start, b.geometry.start) <= kKeyPointTolerance) ||
      !(util::planar_distance(a.geometry.end, b.geometry.end) <= kKeyPointTolerance))
    return false;
  if (!within(a.length, b.length, kKeyScalarTolerance) ||
      !within(a.geometry.lateral_offset, b.geometry.lateral_offset, kKeyScalarTolerance) ||
      !within(a.geometry.offset_change, b.geometry.offset_change, kKeyScalarTolerance))
    return false;
  // Both lanes must have heights or neither; the next test relies on this when it reads b's height
  // after checking only a's.
  if (a.geometry.height.has_value() != b.geometry.height.has_value()) return false;
  if (a.geometry.height && (!within(a.geometry.height->start_y, b.geometry.height->start_y, kKeyPointTolerance) ||
                            !within(a.geometry.height->end_y, b.geometry.height->end_y, kKeyPointTolerance)))
    return false;
  return same_handle(a, b, true) && same_handle(a, b, false);
}

// Runs one tick in a fixed order: read the old commitment, update the launch estimate, run the
// check with both, apply the hold, then rewrite the commitment. With no lanes it returns before
// touching the memory, so what is stored simply ages.
std::optional<CrossingResult> update_crossing(CrossingMemory& memory, const native::TrafficSnapshot& traffic,
                                              std::span<const native::LaneCurve> lanes, double t0,
                                              const shm::TelemetrySnapshot& telemetry, double now,
                                              std::optional<double> cap, std::optional<double> last_throttle,
                                              std::optional<double> last_brake) {
  if (lanes.empty()) return std::nullopt;
  const native::LaneCurve& lane = lanes.front();
  JunctionLaneKey key = key_of(lane, telemetry);
  const double v = telemetry.speed_ms;
  // Must come before the commitment is rewritten below, since it compares this tick with the
  // previous one.
  const bool committed = committed_flag(memory.commitment, key, t0, v, now);
  const double a = launch_accel_estimate(memory.launch, telemetry, lanes, t0, now, last_throttle, last_brake);
  std::optional<CrossingResult> r = CrossTrafficCheck::evaluate(traffic, lanes, t0, telemetry, committed, a, cap);

  std::optional<CrossingResult> answer;
  if (r && r->state == kCheckTraffic) {
    // Each new unverified verdict restarts the hold, so the 0.5 s count from the latest one. Key
    // and verdict are copied here because both are still needed afterwards.
    memory.hold = {key, *r, now, t0};
    answer = std::move(r);
  } else if (r) {
    // A height-verified conflict replaces any hold, so once it clears there is no confirming
    // period.
    memory.hold = {};
    answer = std::move(r);
  } else if (memory.hold.key) {
    const double age = now - memory.hold.time;
    // The confirming answer does not renew the hold's time: after a verdict at 100.0 s, a clear
    // check at 100.4 s is still held and one at 100.5 s is let through. Changing lane or moving
    // back ends the hold at once.
    if (same_junction_lane(*memory.hold.key, key, false) && t0 >= memory.hold.t0 && age >= 0 && age < kHoldSeconds)
      answer = confirming_result(memory.hold, lane, t0, v);
    else
      memory.hold = {};
  }

  const bool junction = is_junction_lane(lane);
  // Seconds ahead that count as near, growing with speed: 2 at rest, 6 at 10 m/s, 8 from 14 m/s.
  const double horizon = std::clamp(0.5 * std::max(v, 0.0) + 1.0, 2.0, 8.0);
  // Traffic entering only after the horizon, with a cap that does not demand a stop, leaves the
  // commitment alive. At 10 m/s a window starting at 7 s qualifies, one at 5 s does not.
  const bool late_conflict = answer && answer->state == kCrossTraffic && answer->cap_ms > 0 && answer->npc_window_s &&
                             answer->npc_window_s->first > horizon;
  if ((!answer && junction) || (late_conflict && junction)) {
    // Stores the flag computed this tick, not true, so a first clear tick only records a position
    // to progress from. Moving the key is fine here as its last use.
    memory.commitment = {std::move(key), junction_chain(lanes, telemetry), t0, now, committed};
  } else {
    // Without a key the remaining fields are ignored by the next tick's commitment test, so they
    // need no reset. A confirming answer also lands here, so commitment cannot build up during a
    // hold.
    memory.commitment.key.reset();
    memory.commitment.chain.clear();
  }
  return answer;
}

}  // namespace drovara::gps::cross_traffic

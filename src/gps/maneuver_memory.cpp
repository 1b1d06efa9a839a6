/*
 * Decides on the truck's lateral moves and follows a running one to its end, with the state in the
 * GpsDriveMemory that the caller passes in. A move is a reference lane plus a signed offset,
 * positive to the right: start_maneuver stores it, maneuver_target turns it into a target lane on
 * later calls until the truck has settled there, and advance_maneuver_lane swaps the reference
 * when the lane record changes. The deciding functions answer with an offset and start nothing
 * themselves. A remembered pass_origin ties them together: it bars a new pass or a keep-right
 * move, and may_return needs it.
 */
#include "gps/maneuver_memory.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "gps/lane_maneuvers.hpp"
#include "native/follow_lead.hpp"
#include "util/plane_math.hpp"

namespace drovara::gps::gps_drive {

namespace {

constexpr double kManeuverMaxAgeS = 30.0;
constexpr double kSignalGapS = 0.5;  // a check later than this restarts the blinker hold
// Both bounds are exclusive and in metres: a sideways distance of 4.5 counts as one lane, while
// 2.7 itself or two lanes of 4.5 do not.
constexpr double kWidthLow = 2.7, kWidthHigh = 5.1;
constexpr double kHoldMarginS = 4.0;  // manoeuvre starts wait this long past the turn and junction holds

bool is_lane_width(double d) { return std::fabs(d) > kWidthLow && std::fabs(d) < kWidthHigh; }

shm::Vec2 start_handle_point(const shm::LaneCurve& c) { return {c.start.x + c.start_handle.x, c.start.z + c.start_handle.z}; }
shm::Vec2 end_handle_point(const shm::LaneCurve& c) { return {c.end.x - c.end_handle.x, c.end.z - c.end_handle.z}; }

// The truck is still on the reference lane's record: the same ends and handles.
bool still_on_reference(const native::LaneCurve& current, const native::LaneCurve& reference) {
  // Lateral offsets are left out, so a record that differs from the reference in its offset alone
  // still matches. The handle points have the tighter limit, 0.1 against 0.3, which tells apart
  // curves that share their ends but bend differently.
  const shm::LaneCurve& a = current.geometry;
  const shm::LaneCurve& b = reference.geometry;
  return util::planar_distance(a.start, b.start) <= 0.3 && util::planar_distance(a.end, b.end) <= 0.3 &&
         util::planar_distance(start_handle_point(a), start_handle_point(b)) <= 0.1 &&
         util::planar_distance(end_handle_point(a), end_handle_point(b)) <= 0.1;
}

shm::Vec2 truck_forward(const shm::TelemetrySnapshot& telemetry) {
  // The heading is a fraction of a turn: 0 gives (0, -1), along negative z, and 0.25 gives (-1,
  // 0).
  const double theta = 2.0 * std::numbers::pi * static_cast<double>(telemetry.heading);
  return {-std::sin(theta), -std::cos(theta)};
}

struct LaneFrame {
  shm::Vec2 p;
  shm::Vec2 t;
  // Along the lane and to its right from the frame's point.
  double along(double x, double z) const { return (x - p.x) * t.x + (z - p.z) * t.z; }
  double lateral(double x, double z) const { return (x - p.x) * -t.z + (z - p.z) * t.x; }
};

std::optional<LaneFrame> frame_at(const native::LaneCurve& lane, double t) {
  const auto s = shm::lane_curve_point(lane.geometry, t, 0);
  if (!s) return std::nullopt;
  return LaneFrame{{s->x, s->z}, {s->tx, s->tz}};
}

bool traffic_available(const native::TrafficSnapshot& traffic) { return traffic.status == "available"; }

double available_distance(const native::LaneCurve& lane, double t, std::optional<double> given) {
  return given ? *given : (1 - t) * lane.length;
}

struct PassCandidate {
  std::string id;
  double distance = 0;
  double speed = 0;
  bool stopped = false;
};

// A vehicle on the truck's path worth passing: moving the truck's way on its lane, or standing.
// A pass candidate this slow stands in the lane.
constexpr double kStandingCandidateMs = 1.2;

std::optional<PassCandidate> pass_candidate_of(const native::TrafficVehicle& v) {
  // In the truck's own lane a vehicle needs an along_speed or must be parked; in another lane it
  // must be parked. Without a known speed or a path distance, choose_pass_target could not do its
  // sums.
  if (!v.in_path || !v.speed_known || !v.chain_complete || !v.path_distance) return std::nullopt;
  const bool along = v.along_speed.has_value();
  if (!((v.same_lane && (along || v.parked)) || (!v.same_lane && v.parked))) return std::nullopt;
  // A vehicle standing in the lane (broken down, say) is passed as a parked one is.
  return PassCandidate{v.id, *v.path_distance, v.speed, v.parked || v.speed <= kStandingCandidateMs};
}

}  // namespace

SignalRequest new_signal_request(std::string_view reason, std::uint32_t game_process_id, std::uint64_t session_id,
                                 std::uint64_t lane_address, double offset_m) {
  return SignalRequest{std::string(reason), game_process_id, session_id, lane_address, offset_m};
}

bool same_signal_request(const SignalRequest& a, const SignalRequest& b) {
  return a.reason == b.reason && a.game_process_id == b.game_process_id && a.session_id == b.session_id &&
         a.lane_address == b.lane_address &&
         std::bit_cast<std::uint64_t>(a.offset_m) == std::bit_cast<std::uint64_t>(b.offset_m);
}

void start_maneuver(GpsDriveMemory& memory, const native::LaneCurve& reference, double offset_m, std::string_view kind,
                    double now, std::uint32_t game_process_id, std::uint64_t session_id) {
  memory.maneuver_reference_lane = reference;
  memory.maneuver_offset_m = offset_m;
  memory.maneuver_kind = std::string(kind);
  memory.maneuver_started_at = now;
  memory.maneuver_owner = ManeuverOwner{game_process_id, session_id};
  memory.maneuver_active = true;
}

std::optional<native::LaneCurve> maneuver_target(GpsDriveMemory& memory, const native::LaneCurve& current,
                                                 const shm::TelemetrySnapshot& telemetry, double now,
                                                 std::uint32_t game_process_id, std::uint64_t session_id) {
  if (!memory.maneuver_active) return std::nullopt;
  const bool owned = memory.maneuver_owner && memory.maneuver_owner->game_process_id == game_process_id &&
                     memory.maneuver_owner->session_id == session_id &&
                     now - memory.maneuver_started_at <= kManeuverMaxAgeS;
  // An owned move without a reference lane stops here with the memory kept. This also guards the
  // next test, which dereferences the reference when owned is true.
  if (owned && !memory.maneuver_reference_lane) return std::nullopt;
  if (!owned || !still_on_reference(current, *memory.maneuver_reference_lane)) {
    // A stale target is worse than none: start over.
    memory.reset();
    return std::nullopt;
  }
  native::LaneCurve target = *memory.maneuver_reference_lane;
  target.geometry.lateral_offset += memory.maneuver_offset_m;
  const auto s = shm::lane_curve_nearest_param(target.geometry, telemetry.pos_x, telemetry.pos_z);
  if (!s) return std::nullopt;
  const auto p = shm::lane_curve_point(target.geometry, *s, 0);
  if (!p) return std::nullopt;
  const double d = std::hypot(p->x - telemetry.pos_x, p->z - telemetry.pos_z);
  const shm::Vec2 forward = truck_forward(telemetry);
  // For unit vectors 0.98 means about 11.5 degrees between lane and truck, and 0.985 about 10
  // degrees.
  const double a = p->tx * forward.x + p->tz * forward.z;
  // The truck's current record must already have the target's offset, within 0.2. Being close to
  // the target line does not finish a move while the record is still the old lane's.
  bool complete = std::fabs(current.geometry.lateral_offset - target.geometry.lateral_offset) < 0.2;
  if (complete) {
    // A route change may finish a little wider once the heading agrees closely.
    if (memory.maneuver_kind == maneuver_kinds::kRoute)
      complete = d < 0.55 && (d >= 0.35 ? a > 0.985 : a > 0.98);
    else
      complete = d < 0.35 && a > 0.98;
  }
  if (!complete) return target;
  memory.maneuver_active = false;
  // The end time starts the waits in choose_pass_target (6 s, for a moving vehicle) and
  // keep_right_clear (10 s, or 3 s when quick). The clear timer goes too, since it was measured
  // from the lane just left.
  memory.maneuver_ended_at = now;
  memory.keep_right_clear_since.reset();
  // The pass is forgotten after a return, or after another move that ends within 0.2 of the offset
  // the pass began on. If pass_origin stayed set, later passes and keep-right moves would be
  // refused.
  if (memory.maneuver_kind == maneuver_kinds::kReturn ||
      (memory.pass_origin &&
       std::fabs(target.geometry.lateral_offset - memory.pass_origin->origin_offset_m) <= 0.2))
    clear_pass(memory);
  return std::nullopt;
}

std::optional<native::NativeError> advance_maneuver_lane(GpsDriveMemory& memory, const GameLaneAccess& game,
                                                 std::uint64_t lane_address, const native::LaneCurve& new_lane) {
  using native::NativeErrorKind;
  if (!memory.maneuver_reference_lane) return native::NativeError(NativeErrorKind::CheckLane);
  const native::LaneCurve& reference = *memory.maneuver_reference_lane;
  // The offset the reference has at its far end: 0 with an offset_change of 0.5 carries on as 0.5.
  // The new record's curve takes this offset, so the candidate continues the reference lane even
  // when the record belongs to the target lane.
  const double e = reference.geometry.lateral_offset + reference.geometry.offset_change;
  native::LaneCurve candidate = new_lane;
  candidate.geometry.lateral_offset = e;
  const auto end = shm::lane_curve_point(reference.geometry, 1, 0);
  const auto start = shm::lane_curve_point(candidate.geometry, 0, 0);
  if (!end || !start) return native::NativeError(NativeErrorKind::NoCurve);
  if (std::hypot(end->x - start->x, end->z - start->z) > 0.65 || end->tx * start->tx + end->tz * start->tz < 0.98)
    return native::NativeError(NativeErrorKind::CheckLane);

  const double v = memory.maneuver_offset_m;
  const double m = new_lane.geometry.lateral_offset;
  const auto neighbour = [&](std::uint64_t from, double offset) {
    return lane_maneuvers::find_neighbour_lane(game.reader, game.module_base, game.build, from, offset);
  };
  // With e = 0 and v = -4.5, a record at m = 0 is the reference lane going on, one at m = -4.5 is
  // the target lane, and one at m = 4.5 fits neither and is an error.
  if (std::fabs(m - e) < 0.2) {
    // The new record continues the reference lane: the target lane must still lie beside it.
    if (!neighbour(lane_address, v)) return native::NativeError(NativeErrorKind::CheckLane);
    memory.maneuver_lane = lane_address;
  } else if (std::fabs(m - e - v) < 0.2) {
    // The truck's record is already the target lane: look back to the reference lane and be
    // sure it leads here again.
    const auto origin = neighbour(lane_address, -v);
    if (!origin) return native::NativeError(NativeErrorKind::CheckLane);
    const auto back = neighbour(origin->address, v);
    if (!back || back->address != lane_address) return native::NativeError(NativeErrorKind::CheckLane);
    // In both branches maneuver_lane gets the reference lane's address, not the target's, to match
    // maneuver_reference_lane.
    memory.maneuver_lane = origin->address;
  } else {
    return native::NativeError(NativeErrorKind::CheckLane);
  }
  // Written after the checks, since `reference` is an alias of this field. An error return leaves
  // the running move as it was.
  memory.maneuver_reference_lane = std::move(candidate);
  return std::nullopt;
}

void refine_maneuver_offset(GpsDriveMemory& memory, double x) {
  if (!memory.maneuver_active || !memory.maneuver_reference_lane) return;
  const double d = x - memory.maneuver_reference_lane->geometry.lateral_offset;
  // The product is positive when both offsets have the same sign. For a move of -4.5 from offset
  // 0, an x of -4.2 is taken, while 4.2 is on the wrong side and -9 is not one lane.
  if (is_lane_width(d) && d * memory.maneuver_offset_m > 0) {
    memory.maneuver_offset_m = d;
    memory.lane_width_m = std::fabs(d);
  }
}

bool signal_held(GpsDriveMemory& memory, const SignalRequest& request, double now,
                 const shm::TelemetrySnapshot& telemetry, double hold_s) {
  if (!memory.signals_enabled) return true;
  // The lamp flags in the telemetry decide, not the wish in signal_side: the wanted side must be
  // on, with the other side and the hazard lights off. A missing or different side counts as not
  // showing.
  bool showing = false;
  if (memory.signal_side && memory.signal_side->size() == 1) {
    const bool left = shm::truck_flag(telemetry, "lblinker");
    const bool right = shm::truck_flag(telemetry, "rblinker");
    const bool hazard = shm::truck_flag(telemetry, "hazard_warning");
    if (*memory.signal_side == "l")
      showing = left && !right && !hazard;
    else if (*memory.signal_side == "r")
      showing = right && !left && !hazard;
  }
  // This needs the previous request and check time, so it comes before both are overwritten. A
  // changed request, a dark blinker or checks more than 0.5 s apart restart the hold: after 1 s of
  // blinking, a pause of 0.6 s puts it back to zero.
  if (!memory.last_signal_request || !same_signal_request(request, *memory.last_signal_request) || !showing ||
      now - memory.last_signal_check_at > kSignalGapS)
    memory.signal_hold_since.reset();
  memory.last_signal_request = request;
  memory.last_signal_check_at = now;
  if (!showing) return false;
  if (!memory.signal_hold_since) memory.signal_hold_since = now;
  return now - *memory.signal_hold_since >= hold_s;
}

LaneOffsetAnswer choose_pass_target(GpsDriveMemory& memory, const native::TrafficSnapshot& traffic,
                                    const native::LaneCurve& lane, double t, const shm::TelemetrySnapshot& telemetry,
                                    double reference_speed_ms, double rig_length_m,
                                    std::optional<double> available_m, double now) {
  const LaneOffsetAnswer refused{false, kPassOffsetM};
  if (memory.pass_origin || !traffic_available(traffic)) return refused;
  const double available = available_distance(lane, t, available_m);

  std::optional<PassCandidate> best;
  // The nearest candidate is the one judged; a farther one is not tried if it fails. At equal
  // distance the earlier one stays, which puts a vehicle ahead of the static obstacle.
  const auto consider = [&](PassCandidate c) {
    if (!best || c.distance < best->distance) best = std::move(c);
  };
  if (traffic.vehicles)
    for (const native::TrafficVehicle& v : *traffic.vehicles)
      if (auto c = pass_candidate_of(v)) consider(std::move(*c));
  if (const auto& o = memory.static_obstacle;
      o && o->state == "blocked" && !o->label.empty() && std::isfinite(o->distance_m) && o->distance_m > 10 &&
      o->distance_m < 115)
    consider(PassCandidate{std::string(kStaticNotePrefix) + o->label, o->distance_m, 0, true});
  if (!best) return refused;

  const double speed = telemetry.speed_ms;
  // A vehicle standing in the lane is passed from as far off as the truck sees it at its speed,
  // so that the lane change is over before the stop for it would begin.
  const double standing_sight = best->speed <= kStandingCandidateMs
                                    ? native::awareness::standing_lookahead_m(speed)
                                    : 0.0;
  double need = 0, farthest = 0, lowest_speed = 0;
  if (!best->stopped) {
    if (std::isfinite(now) &&
        (now - memory.maneuver_ended_at < 6 || now < memory.turn_hold_until + kHoldMarginS ||
         now < memory.junction_hold_until + kHoldMarginS))
      return refused;
    const double limit = telemetry.nav_speed_limit_ms;
    // With a limit of 25 m/s, a reference speed of 21.5 is enough. A limit above 0 but below 22
    // refuses, and one of zero or less asks for a reference speed of 22. A NaN limit refuses.
    const bool fast_road = std::isfinite(limit) && limit >= 22 ? reference_speed_ms >= 21.5
                                                               : reference_speed_ms >= 22 && limit <= 0;
    if (!fast_road) return refused;
    const auto frame = frame_at(lane, t);
    if (!frame) return refused;
    if (traffic.vehicles)
      for (const native::TrafficVehicle& v : *traffic.vehicles) {
        if (v.id == best->id) continue;
        const double along = frame->along(v.x, v.z), lateral = frame->lateral(v.x, v.z);
        // The passing lane is taken as a band 2.2 to 6.5 m to the left, around the 4.5 m pass
        // offset, from one rig length behind to 80 m past the candidate. An unknown speed or
        // incomplete chain counts as slow there, so doubt refuses the pass.
        const bool in_passing_lane =
            along >= -rig_length_m && along <= 80 + best->distance && lateral >= -6.5 && lateral <= -2.2;
        const bool slow = v.parked || !v.speed_known || !v.chain_complete || v.speed < reference_speed_ms - 1.5;
        if (in_passing_lane && slow) return refused;
      }
    if (!(reference_speed_ms - best->speed >= 1.8)) return refused;
    // A 16 m rig and a vehicle 60 m off give 171, raised to 180; at 100 m off it is 211.
    need = std::clamp(rig_length_m + best->distance + 95, 180.0, 360.0);
    farthest = std::max(120.0, standing_sight);
    lowest_speed = 14;
  } else {
    if (!(reference_speed_ms - best->speed >= 2.5)) return refused;
    // With a 16 m rig, an obstacle 60 m off and 20 m/s this is 16 + 60 + 70 + 25 = 171 m. Up to 10
    // m/s the 35 m floor replaces the 3.5 s of travel.
    need = std::max(rig_length_m + best->distance + std::max(3.5 * std::max(speed, 8.0), 35.0) + 25, 120.0);
    farthest = std::max(115.0, standing_sight);
    lowest_speed = 1.5;
  }
  if (!(best->distance > 10 && best->distance < farthest && speed >= lowest_speed && reference_speed_ms <= 38 &&
        available >= need))
    return refused;
  memory.obstacle_note = best->id;
  memory.obstacle_distance_m = best->distance;
  return {true, kPassOffsetM};
}

LaneOffsetAnswer may_return(GpsDriveMemory& memory, const native::TrafficSnapshot& traffic,
                            const native::LaneCurve& lane, double t, const shm::TelemetrySnapshot& telemetry,
                            double rig_length_m, double now) {
  if (!memory.pass_origin || !memory.pass_origin->passed_note || !traffic_available(traffic)) return {false, 0};
  const PassOrigin& origin = *memory.pass_origin;
  const double c = origin.origin_offset_m;
  const LaneOffsetAnswer no{false, c};
  const std::string& note = *origin.passed_note;
  if (!note.starts_with(kStaticNotePrefix)) {
    if (!traffic.vehicles) return no;
    // A vehicle that has dropped out of the list counts as passed, but not before 4 s have gone by
    // since the latest move started.
    const auto it = std::find_if(traffic.vehicles->begin(), traffic.vehicles->end(),
                                 [&](const native::TrafficVehicle& v) { return v.id == note; });
    if (it != traffic.vehicles->end()) {
      // Without footprints `ahead` would stay at minus infinity and read as passed, so an empty
      // list has to be refused first.
      if (!it->chain_complete || it->footprints.empty()) return no;
      const auto frame = frame_at(lane, t);
      if (!frame) return no;
      double ahead = -std::numeric_limits<double>::infinity();
      for (const native::UnitFootprint& b : it->footprints)
        for (const shm::Vec2& corner : b.corners)
          ahead = std::max(ahead, (corner.x - telemetry.pos_x) * frame->t.x + (corner.z - telemetry.pos_z) * frame->t.z);
      // The foremost corner over the footprints counts, measured along the lane from the truck's
      // position. With a 16 m rig it must be more than 28 m behind.
      if (!(ahead < -12 - rig_length_m)) return no;
    } else if (!std::isfinite(now) || now - memory.maneuver_started_at < 4) {
      return no;
    }
  } else {
    if (memory.static_obstacle && memory.static_obstacle->state == "blocked") return no;
    if (!origin.start_position) return no;
    // Straight-line distance from the start position. With a 16 m rig and a passed_distance_m of
    // 60 the truck must be at least 94 m away from it.
    const double driven = std::hypot(telemetry.pos_x - origin.start_position->first,
                                     telemetry.pos_z - origin.start_position->second);
    if (!(driven >= rig_length_m + origin.passed_distance_m + 18)) return no;
  }
  // A yes carries the step from the present lane, not the origin's own offset as the refusals
  // above do: from -4.5 back to 0 it is 4.5. A step that is not one lane wide is a no.
  const double d = c - lane.geometry.lateral_offset;
  return {is_lane_width(d), d};
}

LaneOffsetAnswer keep_right_clear(GpsDriveMemory& memory, const native::TrafficSnapshot& traffic,
                                  const native::LaneCurve& lane, double t, double offset_m,
                                  const shm::TelemetrySnapshot& telemetry, double reference_speed_ms,
                                  double rig_length_m, std::optional<double> available_m, double now) {
  const LaneOffsetAnswer no{false, offset_m};
  // The refusals go through here to drop the clear timer, so that the time counted at the end is
  // unbroken.
  const auto refuse = [&] {
    memory.keep_right_clear_since.reset();
    return no;
  };
  if (memory.pass_origin || !traffic_available(traffic) || !(offset_m > kWidthLow && offset_m < kWidthHigh))
    return refuse();
  const bool quick = memory.quick_maneuvers;
  const double speed = telemetry.speed_ms;
  const double available = available_distance(lane, t, available_m);
  const double required = quick ? std::max(7 * speed, 110.0) : std::max(10 * speed, 180.0);
  if (speed < 8 || available < required || now - memory.maneuver_ended_at < (quick ? 3.0 : 10.0) ||
      now < memory.turn_hold_until + kHoldMarginS || now < memory.junction_hold_until + kHoldMarginS)
    return refuse();
  const auto frame = frame_at(lane, t);
  if (!frame) return refuse();
  const double range = quick ? std::max(5 * speed, 85.0) : std::max(8 * speed, 140.0);
  // At a reference speed of 22 a vehicle below 20 blocks the move. With a reference of 1 or less
  // the truck's own speed is used, and the threshold does not fall below 5.
  const double slow_below = std::max((reference_speed_ms > 1 ? reference_speed_ms : speed) - 2, 5.0);
  if (traffic.vehicles)
    for (const native::TrafficVehicle& v : *traffic.vehicles) {
      // One such vehicle refuses the move wherever it is, because its place is worked out after
      // this test.
      if (!v.chain_complete || !v.speed_known) return refuse();
      const double along = frame->along(v.x, v.z), lateral = frame->lateral(v.x, v.z);
      if (along >= -rig_length_m && along <= range && std::fabs(lateral - offset_m) <= 2.2 &&
          (v.parked || v.speed < slow_below))
        return refuse();
    }
  // The first clear check starts the timer and so answers no itself.
  if (!memory.keep_right_clear_since) memory.keep_right_clear_since = now;
  return {now - *memory.keep_right_clear_since >= (quick ? 1.0 : 3.0), offset_m};
}

void clear_pass(GpsDriveMemory& memory) { memory.pass_origin.reset(); }

LaneOffsetAnswer find_parallel_junction_lane(const GameLaneAccess& game, std::uint64_t lane_address,
                                             const native::LaneCurve& lane, std::uint64_t junction_item, double side,
                                             std::uint32_t access_mask, native::itinerary::JunctionLaneCache* cache) {
  const LaneOffsetAnswer none{false, 0};
  const auto junction = native::itinerary::read_junction_lanes(game.reader, junction_item, cache);
  if (!junction) return none;
  const std::vector<native::LaneCurve>& lanes = junction->lanes;
  if (std::any_of(lanes.begin(), lanes.end(), [](const native::LaneCurve& l) { return l.company_lane; })) return none;
  // A lane that follows another one begins inside the junction, so the unmarked lanes are those
  // entered from outside. Successor indices beyond the list are passed over.
  std::vector<bool> is_successor(lanes.size(), false);
  bool any_successor = false;
  for (const auto& list : junction->successors)
    for (const std::size_t k : list)
      if (k < lanes.size()) is_successor[k] = any_successor = true;
  const auto end = shm::lane_curve_point(lane.geometry, 1, 0);
  if (!end) return none;
  std::optional<double> best;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (any_successor && is_successor[i]) continue;
    const native::LaneCurve& entry = lanes[i];
    const auto start = shm::lane_curve_point(entry.geometry, 0, 0);
    if (!start) continue;
    const double rx = start->x - end->x, rz = start->z - end->z;
    // The same measure as LaneFrame::lateral, taken from the end of the truck's lane: positive
    // means the entry starts to the right. An entry must also start within 0.5 m of level with
    // that end.
    const double m = rz * end->tx - rx * end->tz;
    const bool open = entry.access_mask == 0 || (entry.access_mask & access_mask) != 0;
    if (!(side * m > 0) || !open || !is_lane_width(m) || !(std::fabs(rx * end->tx + rz * end->tz) < 0.5) ||
        !(start->tx * end->tx + start->tz * end->tz > 0.98))
      continue;
    // At equal distance the earlier lane stays. The lookup of a game lane record comes after this,
    // so it runs just for entries that would replace the best one.
    if (best && !(std::fabs(m) < std::fabs(*best))) continue;
    if (!lane_maneuvers::find_neighbour_lane(game.reader, game.module_base, game.build, lane_address, m)) continue;
    best = m;
  }
  if (!best) return none;
  return {true, *best};
}

}  // namespace drovara::gps::gps_drive

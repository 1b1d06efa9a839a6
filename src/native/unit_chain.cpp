/*
 * Turns raw vehicle records from game memory into the units of a vehicle chain, their outlines on
 * the ground, a place along the truck's path and two junction hints. The chain walk copies each
 * linked unit's bytes, and the measuring, outline and placing steps work on those copies without
 * reading the game again. Outlines are tested against the path samples, and the hits compete with
 * the lane map's distance when a vehicle is placed. The two junction functions go back to live
 * memory, since a copied record may name a lane the vehicle has left. No state is kept between
 * calls.
 */
#include "native/unit_chain.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>

#include <fmt/format.h>

#include "native/checked_address.hpp"
#include "native/follow_lead.hpp"
#include "native/lane_record.hpp"
#include "native/npc_path.hpp"
#include "native/vehicle_path.hpp"

namespace drovara::native::awareness {

namespace {

double distance3(const WorldPosition& a, const WorldPosition& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

}  // namespace

// Follows the link at offset 104 from unit to unit, starting with a copy of the lead record. A
// linked unit that cannot be read fails the call, while one that does not fit ends the walk early
// and the units accepted so far are returned.
MemoryResult<UnitChain> read_trailer_chain(const NativeRead& reader, std::uint64_t lead_address,
                                           std::span<const std::uint8_t> lead_record, bool class_check,
                                           std::uint64_t class_word) {
  // The link occupies bytes 104 to 111, so this check is what makes the dereference of field 104
  // below valid.
  if (lead_record.size() < 112) return memory_failure(SliceOutOfBounds{104, 8, lead_record.size()});
  UnitChain chain;
  chain.units.emplace_back(lead_record.begin(), lead_record.end());
  const auto lead_position = decode_world_position(lead_record);
  std::uint64_t previous = lead_address;
  std::uint64_t next = *field_u64(lead_record, 104);
  // The limit counts the lead unit, so at most nine more are read and links that form a loop
  // cannot run forever.
  while (next != 0 && chain.units.size() < 10) {
    auto unit = reader.read_bytes(next, 112);
    if (!unit) return memory_failure(std::move(unit).error());
    if (class_check && *field_u64(*unit, 0) != class_word) return chain;
    // Each unit must point back at the one it was reached from; a one-sided link is not taken as
    // part of this chain.
    if (*field_u64(*unit, 96) != previous) return chain;
    const auto position = decode_world_position(*unit);
    // The distance is taken from the lead unit, not from the previous one. The negated comparison
    // also stops on NaN, and a lead position that did not decode matters only once a second unit
    // exists.
    if (!lead_position || !position || !(distance3(*lead_position, *position) <= 120.0)) return chain;
    previous = next;
    next = *field_u64(*unit, 104);
    chain.units.push_back(std::move(*unit));
  }
  // Still non-zero here when the ten-unit limit ended the walk, so a cut-off chain is not reported
  // as complete.
  chain.complete = next == 0;
  return chain;
}

// Takes the largest sum of a unit's distance from the lead and its own longer half. With `exact`,
// a trailer 10 m behind with min z -7 and max z 6 gives 10 + 7 = 17 m; without it the result is
// never below 65 m.
MemoryResult<double> measure_trailer_chain(std::span<const Bytes> units, bool exact) {
  double reach = exact ? 0.0 : 65.0;
  if (units.empty()) return reach;
  const auto lead = decode_world_position(units.front());
  if (!lead) return memory_failure(lead.error());
  for (const Bytes& unit : units) {
    const auto min_z = field_f32(unit, 80);
    if (!min_z) return memory_failure(min_z.error());
    const auto max_z = field_f32(unit, 92);
    if (!max_z) return memory_failure(max_z.error());
    const auto position = decode_world_position(unit);
    if (!position) return memory_failure(position.error());
    // Box ends that are not finite or reach 40 m or more are replaced by a half of 40 m, so a bad
    // box makes the chain longer instead of failing the call.
    const bool usable = std::isfinite(*min_z) && std::isfinite(*max_z) && std::fabs(*min_z) < 40.0f &&
                        std::fabs(*max_z) < 40.0f;
    const double half = usable ? std::max(std::fabs(static_cast<double>(*min_z)), std::fabs(static_cast<double>(*max_z)))
                               : 40.0;
    reach = std::max(reach, distance3(*lead, *position) + half);
  }
  return reach;
}

}  // namespace drovara::native::awareness

namespace drovara::native::awareness {

namespace {

struct UnitField {
  std::uint64_t offset, width;
};
// Everything a footprint reads, in record order.
constexpr UnitField kFootprintFields[] = {{40, 4}, {44, 4}, {48, 4}, {52, 2}, {54, 2}, {56, 4}, {60, 4},
                                          {64, 4}, {68, 4}, {72, 4}, {80, 4}, {84, 4}, {92, 4}};

struct UnitPose {
  WorldPosition position;
  double w, x, y, z;  // rotation
  double min_x, min_z, max_x, max_z;
  double norm2() const { return w * w + x * x + y * y + z * z; }
};

// The sizes are checked in record order, so the error names the first field that does not fit. The
// dereferences after the loop depend on it; a unit needs at least 96 bytes.
MemoryResult<UnitPose> decode_unit_pose(std::span<const std::uint8_t> unit) {
  for (const UnitField& f : kFootprintFields) {
    if (unit.size() < f.offset + f.width) return memory_failure(SliceOutOfBounds{f.offset, f.width, unit.size()});
  }
  const auto f32 = [&](std::uint64_t at) { return static_cast<double>(*field_f32(unit, at)); };
  return UnitPose{*decode_world_position(unit), f32(56), f32(60), f32(64), f32(68), f32(72), f32(80), f32(84),
                  f32(92)};
}

// A rotation quaternion has squared length 1; NaN fails both comparisons and so counts as unsound.
bool unit_rotation_sound(const UnitPose& p) { return p.norm2() > 0.95 && p.norm2() < 1.05; }

constexpr double kFootprintHeightWindow = 4.0;  // m above or below the truck
constexpr double kChainHitTolerance = 3.5;

}  // namespace

// Fails in two ways: with the decode error when the record is too short, and with an empty error
// when its rotation or box is implausible.
util::Result<UnitFootprint, FootprintError> unit_footprint(std::span<const std::uint8_t> unit) {
  const auto pose = decode_unit_pose(unit);
  if (!pose) return util::Unexpected<FootprintError>{FootprintError{pose.error()}};
  const UnitPose& p = *pose;
  const double width = p.max_x - p.min_x;
  const double length = p.max_z - p.min_z;
  if (!unit_rotation_sound(p) || !(width > 0.0 && width < 10.0) || !(length > 0.0 && length < 60.0)) {
    return util::Unexpected<FootprintError>{FootprintError{}};
  }
  // (rx, rz) and (lx, lz) are the unit's local x and z axes turned into the world, with the height
  // part dropped. For w = y = 0.7071 they are (0, -1) and (1, 0), so the local corner (1, 5) lands
  // at +5 in x and -1 in z, and forward is (-1, 0).
  const double rx = 1 - 2 * (p.y * p.y + p.z * p.z), rz = 2 * (p.x * p.z - p.w * p.y);
  const double lx = 2 * (p.w * p.y + p.x * p.z), lz = 1 - 2 * (p.x * p.x + p.y * p.y);
  const auto corner = [&](double bx, double bz) {
    return shm::Vec2{p.position.x + rx * bx + lx * bz, p.position.z + rz * bx + lz * bz};
  };
  UnitFootprint out;
  out.corners = {corner(p.min_x, p.min_z), corner(p.min_x, p.max_z), corner(p.max_x, p.max_z),
                 corner(p.max_x, p.min_z)};
  out.forward_x = -lx;
  out.forward_z = -lz;
  out.height = p.position.y;
  return out;
}

// Tells a unit with a sound pose but no length from a corrupt one; `unit_footprint` rejects both.
bool is_zero_length_unit(std::span<const std::uint8_t> unit) {
  const auto pose = decode_unit_pose(unit);
  if (!pose) return false;
  const UnitPose& p = *pose;
  const bool finite = std::isfinite(p.position.x) && std::isfinite(p.position.y) && std::isfinite(p.position.z) &&
                      std::isfinite(p.min_x) && std::isfinite(p.min_z) && std::isfinite(p.max_x) &&
                      std::isfinite(p.max_z);
  return finite && unit_rotation_sound(p) && std::fabs(p.max_z - p.min_z) < 0.0001;
}

// Rejected units are left out, so an index into `footprints` need not match the same index in
// `units`.
ChainFootprints chain_footprints(std::span<const Bytes> units, double truck_y, double half_width,
                                 std::span<const PathSample> samples) {
  ChainFootprints out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto footprint = unit_footprint(units[i]);
    if (!footprint) {
      // A zero-length unit behind the lead is skipped without spoiling the result, but the lead
      // must have a real outline.
      if (i == 0 || !is_zero_length_unit(units[i])) out.all_valid = false;
      continue;
    }
    out.footprints.push_back(*footprint);
    // A unit on a bridge above or a road below keeps its outline but adds no hit.
    if (std::fabs(footprint->height - truck_y) <= kFootprintHeightWindow) {
      const PathHit hit = footprint_path_hit(footprint->corners, half_width, samples, false, 0.0, kChainHitTolerance);
      if (hit.hit) out.hits.push_back(hit.distance);
    }
  }
  return out;
}

std::optional<double> nearest_hit(std::span<const double> hits) {
  std::optional<double> best;
  for (const double h : hits) {
    // The total order gives a definite result even with NaN, where a plain `<` would depend on the
    // order of the hits.
    if (!best || std::strong_order(h, *best) < 0) best = h;
  }
  return best;
}

// Weighs the position from the lane map against the nearest outline hit. With neither, a default
// `PathPosition` is returned; an extent that cannot be measured fails the call even when there are
// hits.
MemoryResult<PathPosition> locate_on_path(const LanePositionMap& map, std::uint64_t lane, double lane_position,
                                          std::span<const Bytes> units, bool exact, std::span<const double> hits) {
  std::optional<std::pair<double, double>> candidate;  // (path distance, extent)
  const auto place = lane != 0 ? map.find(lane) : map.end();
  if (place != map.end() && lane_position >= 0.0 && lane_position <= place->second.length) {
    const double d = lane_position + place->second.offset;
    if (d > 0.0) {
      const auto extent = measure_trailer_chain(units, exact);
      if (!extent) return memory_failure(extent.error());
      candidate.emplace(d, *extent);
    }
  }
  const auto m = nearest_hit(hits);
  // The lane position wins while the chain, reaching back by its extent, gets at least as near as
  // the hit. At 50 m with a 12 m extent it starts at 38 m, so it beats a hit at 40 m but loses to
  // one at 30 m.
  if (candidate && (!m || candidate->first - candidate->second <= *m)) {
    return PathPosition{candidate->first, candidate->second, false};
  }
  if (!m) return PathPosition{};
  // The last value is true only when the vehicle's lane is not in the map, not when the lane was
  // found but its position was unusable.
  return PathPosition{*m, 0.0, place == map.end()};
}

// Gives 1 only when the lane is shown to belong to a junction; each failed read or check gives 0.
std::uint8_t read_junction_flag(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                const JunctionLaneSource* junctions, std::uint64_t vehicle_address,
                                std::span<const std::uint8_t> record) {
  const auto lane = field_u64(record, 136);
  if (!lane || *lane == 0 || !junctions) return 0;
  const auto ref = read_junction_lane_ref(reader, module_base, build, *lane);
  if (!ref || !lane_holds_vehicle(reader, *lane, vehicle_address)) return 0;
  const auto lanes = junctions->read_junction_lanes(reader, ref->item);
  if (!lanes) return 0;
  const auto lane_at = checked_add(vehicle_address, 136);
  if (!lane_at) return 0;
  const auto lane_now = reader.read_u64(*lane_at);
  if (!lane_now || *lane_now != *lane) return 0;  // the vehicle moved on meanwhile
  if (const auto curve = decode_lane_curve(record)) {
    // Only a single match decides. With none or several, the first and last curve indices of the
    // lane reference are used, and both must be in range and flagged as junction.
    const auto matches = npc_path::matching_lanes(lanes->lanes, *curve);
    if (matches.size() == 1) return lanes->lanes[matches.front()].junction ? 1 : 0;
  }
  const std::size_t n = lanes->lanes.size();
  if (ref->first_curve < n && ref->last_curve < n && lanes->lanes[ref->first_curve].junction) {
    return lanes->lanes[ref->last_curve].junction ? 1 : 0;
  }
  return 0;
}

// Returns the truck's lane as hexadecimal text when the vehicle is on a road lane, lined up with
// both that lane and the truck, and the truck's junction lane comes next on its route. Any doubt
// gives none.
std::optional<std::string> find_merge_lane(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                           std::uint64_t vehicle_address, std::span<const std::uint8_t> record,
                                           std::uint64_t truck_lane, double truck_heading) {
  const auto of_class = [&](std::uint64_t lane, std::size_t index) {
    const std::uint64_t rva = build.relative_addresses[index];
    // A zero relative address matches nothing; otherwise the module base itself would be accepted
    // as a class word.
    if (lane == 0 || rva == 0) return false;
    const auto word = reader.read_u64(lane);
    return word && *word == module_base + rva;
  };
  if (!of_class(truck_lane, build_index::kJunctionLaneClass)) return std::nullopt;
  const auto lane = field_u64(record, 136);
  if (!lane || !of_class(*lane, build_index::kRoadLaneClass)) return std::nullopt;
  if (!lane_holds_vehicle(reader, *lane, vehicle_address)) return std::nullopt;
  const auto curve = decode_lane_curve(record);
  const auto position = decode_world_position(record);
  const auto pose = decode_unit_pose(record);
  const auto lane_position = field_f32(record, 144);
  if (!curve || !position || !pose || !lane_position) return std::nullopt;
  const auto t = shm::lane_curve_nearest_param(curve->geometry, position->x, position->z);
  if (!t) return std::nullopt;
  const auto p = shm::lane_curve_point(curve->geometry, *t, 0.0);
  if (!p) return std::nullopt;
  const UnitPose& q = *pose;
  const bool rotation_sound = std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) &&
                              std::fabs(q.norm2() - 1.0) <= 0.02;
  const double s = *lane_position;
  if (!rotation_sound || !std::isfinite(truck_heading) || !(s >= 0.0 && s <= curve->length)) return std::nullopt;
  // The vehicle must be within 1 m of its lane's curve, or the tangent there says little about its
  // course.
  if (!(std::hypot(p->x - position->x, p->z - position->z) < 1.0)) return std::nullopt;
  const double fx = -2 * (q.w * q.y + q.x * q.z), fz = -(1 - 2 * (q.x * q.x + q.y * q.y));
  // The heading is in whole turns: 0 faces -z and 0.25 faces -x. The 0.97 limit below is the
  // cosine of about 14 degrees.
  const double h = truck_heading * 2.0 * std::numbers::pi;
  if (!(fx * p->tx + fz * p->tz > 0.97) || !(fx * -std::sin(h) + fz * -std::cos(h) > 0.97)) return std::nullopt;
  const auto next = read_vehicle_route(reader, vehicle_address, record, 1);
  if (next.size() != 1 || next.front() != truck_lane) return std::nullopt;
  return fmt::format("{:x}", truck_lane);
}

}  // namespace drovara::native::awareness

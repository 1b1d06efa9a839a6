#include <optional>
#include <utility>

#include "gps/lane_walk.hpp"
#include "native/checked_address.hpp"
#include "native/junction_paths_to_point.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_geometry.hpp"
#include "native/npc_path.hpp"
#include "native/road_items.hpp"
#include "native/route_lanes.hpp"
#include "native/vehicle_path.hpp"

namespace drovara::gps::gps_drive {

using native::LaneCurve;
using native::itinerary::RouteItem;

namespace {

namespace it = native::itinerary;

constexpr std::size_t kExtendPlannedLanes = 8;
constexpr std::uint64_t kExtendVehicleLaneOffset = 136;  // vehicle record: the lane it stands on
constexpr std::uint64_t kExtendRoadLaneOwner = 120;   // road lane object: its road item
constexpr std::uint64_t kExtendRoadListOffset = 600;    // road item: game array of the roads it spans
constexpr std::uint64_t kExtendRoadListEntryBytes = 16;  // the item address first
constexpr std::uint64_t kExtendRoadListMaxEntries = 64;

// Whether `more` continues the path's last lane lane by lane (ends within 1.5 m, tangents' dot
// at least 0.94).
bool extend_joins_path(const LaneCurve& last, std::span<const LaneCurve> more) {
  std::vector<LaneCurve> joined{last};
  joined.insert(joined.end(), more.begin(), more.end());
  return it::check_chain_connected(joined);
}

void extend_append(std::vector<LaneCurve>& path, double& walked_m, LaneCurve lane) {
  walked_m += lane.length;
  path.push_back(std::move(lane));
}

// A planned junction lane: the junction's lanes from the object's from-lane to its to-lane, all or
// none. A lane that ends the path or is closed to the vehicle discards the whole collection.
void extend_through_planned_junction(const LaneExtendContext& ctx, std::uint64_t lane_object,
                                     std::vector<LaneCurve>& path, double& walked_m, bool& flagged_road_ahead) {
  const native::NativeRead& reader = *ctx.reader;
  const auto ref = native::awareness::read_junction_lane_ref(reader, ctx.module_base, *ctx.build, lane_object);
  if (!ref || native::is_absent_address(ref->item)) return;
  const auto junction = it::read_junction_lanes(reader, ref->item, nullptr);
  if (!junction) return;
  const std::size_t count = junction->lanes.size();
  if (ref->first_curve >= count || ref->last_curve >= count) return;
  const auto indices = native::npc_path::find_lane_path(junction->successors, ref->first_curve, ref->last_curve);
  if (!indices) return;
  std::vector<LaneCurve> collected;
  for (const std::size_t i : *indices) {
    if (i >= count) return;
    const LaneCurve& lane = junction->lanes[i];
    if (lane.company_lane || !lane_open_to(lane, ctx.vehicle_mask)) return;
    collected.push_back(lane);
  }
  if (collected.empty()) return;
  const auto end = shm::lane_curve_point(collected.back().geometry, 1.0, 0.0);
  if (!end) return;
  if (it::read_neighbour_road_flag(reader, ref->item, end->x, end->z)) {
    flagged_road_ahead = true;
    return;
  }
  if (path.empty() || !extend_joins_path(path.back(), collected)) return;
  for (LaneCurve& lane : it::find_straight_run(collected)) extend_append(path, walked_m, std::move(lane));
}

// A planned road lane: the roads its road item spans, each driven from its first node to its
// second, or the other way when that gives no lane. A lane that does not join is dropped without
// trying the other way: the first way was a real lane, just not this path's.
void extend_along_planned_road(const LaneExtendContext& ctx, std::uint64_t lane_object, std::vector<LaneCurve>& path,
                               double& walked_m, double limit_m, bool& flagged_road_ahead) {
  const native::NativeRead& reader = *ctx.reader;
  const auto road = native::read_u64_at(reader, lane_object, kExtendRoadLaneOwner);
  if (!road || native::is_absent_address(*road)) return;
  const auto list_at = native::checked_add(*road, kExtendRoadListOffset);
  if (!list_at) return;
  const auto entries = reader.read_array(*list_at, kExtendRoadListEntryBytes, kExtendRoadListMaxEntries);
  if (!entries) return;
  for (std::size_t at = 0; at + kExtendRoadListEntryBytes <= entries->size(); at += kExtendRoadListEntryBytes) {
    const std::uint64_t item = *native::field_u64(*entries, at);
    if (native::is_absent_address(item)) continue;
    const auto kind = it::read_map_item_type(reader, item);
    if (!kind || *kind != it::kRoadItemKind) continue;
    if (it::read_road_flag_bit25(reader, item)) {
      flagged_road_ahead = true;
      continue;
    }
    const auto first = read_node_position(reader, item, it::kItemNodesOffset);
    const auto second = read_node_position(reader, item, it::kRoadEndNodeOffset);
    if (!first || !second) continue;
    if (path.empty()) return;
    RouteItem step;
    step.start = *first;
    step.end = *second;
    step.item = item;
    auto lane = it::make_road_lane_curve(reader, step, path.back(), it::JunctionMode::Loose);
    if (!lane || !*lane) {
      std::swap(step.start, step.end);
      lane = it::make_road_lane_curve(reader, step, path.back(), it::JunctionMode::Loose);
    }
    if (lane && *lane && extend_joins_path(path.back(), std::span<const LaneCurve>(&**lane, 1))) {
      extend_append(path, walked_m, std::move(**lane));
    }
    if (walked_m >= limit_m) return;
  }
}

void extend_along_planned_lanes(const LaneExtendContext& ctx, std::vector<LaneCurve>& path, double& walked_m,
                                double limit_m, bool& flagged_road_ahead) {
  const native::NativeRead& reader = *ctx.reader;
  const auto& rvas = ctx.build->relative_addresses;
  // A class the build does not name (offset 0) or that lies past the address space matches no lane.
  const auto class_at = [&](std::size_t index) -> std::optional<std::uint64_t> {
    const std::uint64_t rva = rvas[index];
    const auto address = native::checked_add(ctx.module_base, rva);
    if (rva == 0 || !address) return std::nullopt;
    return *address;
  };
  const auto junction_class = class_at(native::build_index::kJunctionLaneClass);
  const auto road_class = class_at(native::build_index::kRoadLaneClass);
  // The player's lane reader keeps only the lane-position part of the record; the route list lies
  // beyond it, so the record is read again, and followed only while it still names the same lane.
  native::Bytes fresh;
  std::span<const std::uint8_t> record = ctx.player->record;
  if (record.size() < native::awareness::kVehicleRouteRecordBytes) {
    auto again = reader.read_bytes(ctx.player->vehicle_address, native::awareness::kVehicleRouteRecordBytes);
    if (!again) return;
    const auto lane_now = native::field_u64(*again, kExtendVehicleLaneOffset);
    if (!lane_now || *lane_now != ctx.player->lane_address) return;
    fresh = std::move(*again);
    record = fresh;
  }
  const auto planned = native::awareness::read_vehicle_route(reader, ctx.player->vehicle_address, record,
                                                             kExtendPlannedLanes);
  for (const std::uint64_t lane_object : planned) {
    if (walked_m >= limit_m) return;
    if (native::is_absent_address(lane_object)) continue;
    const auto class_word = reader.read_u64(lane_object);
    if (!class_word) continue;
    if (*class_word == junction_class) {
      extend_through_planned_junction(ctx, lane_object, path, walked_m, flagged_road_ahead);
    } else if (*class_word == road_class) {
      extend_along_planned_road(ctx, lane_object, path, walked_m, limit_m, flagged_road_ahead);
    }
  }
}

// The route steps in order, each from the path's last lane; the first step that cannot be
// followed ends the walk.
void extend_along_route(const LaneExtendContext& ctx, std::vector<LaneCurve>& path, double& walked_m, double limit_m,
                        std::span<const RouteItem> route, bool& flagged_road_ahead) {
  const native::NativeRead& reader = *ctx.reader;
  for (const RouteItem& step : route) {
    if (walked_m >= limit_m || path.empty() || native::is_absent_address(step.item)) return;
    const auto kind = it::read_map_item_type(reader, step.item);
    if (!kind) return;
    if (*kind == it::kPrefabItemKind) {
      const auto company = it::is_company_item(reader, step.item);
      if (!company || *company) return;
      if (!continue_through_junction(reader, step.item, path, walked_m, ctx.vehicle_mask, flagged_road_ahead)) return;
    } else if (*kind == it::kRoadItemKind) {
      if (it::read_road_flag_bit25(reader, step.item)) {
        flagged_road_ahead = true;
        return;
      }
      auto lane = it::make_road_lane_curve(reader, step, path.back(), it::JunctionMode::Loosest);
      if (!lane || !*lane || (*lane)->company_lane) return;
      if (!extend_joins_path(path.back(), std::span<const LaneCurve>(&**lane, 1))) return;
      extend_append(path, walked_m, std::move(**lane));
    } else {
      return;
    }
  }
}

}  // namespace

bool extend_lane_path(const LaneExtendContext& context, std::vector<LaneCurve>& path, double& walked_m,
                      double limit_m, bool try_junction, std::uint64_t junction_item, std::span<const RouteItem> route,
                      bool& flagged_road_ahead) {
  if (!context.reader || !context.build) return false;
  const std::size_t before = path.size();
  if (try_junction && walked_m < limit_m) {
    continue_through_junction(*context.reader, junction_item, path, walked_m, context.vehicle_mask,
                              flagged_road_ahead);
  }
  if (context.player && walked_m < limit_m) {
    extend_along_planned_lanes(context, path, walked_m, limit_m, flagged_road_ahead);
  }
  if (walked_m < limit_m) extend_along_route(context, path, walked_m, limit_m, route, flagged_road_ahead);
  return path.size() > before;
}

}  // namespace drovara::gps::gps_drive

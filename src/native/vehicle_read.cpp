#include <cmath>
#include <iterator>
#include <numbers>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "native/checked_address.hpp"
#include "native/follow_lead.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_read.hpp"
#include "native/unit_chain.hpp"
#include "native/vehicle_path.hpp"

namespace drovara::native::awareness {

namespace {

constexpr std::uint64_t kAiListField = 240;
constexpr std::uint64_t kParkedListField = 488;
constexpr std::uint64_t kProxyListField = 528;
constexpr std::uint64_t kMaxAiVehicles = 1024;
constexpr std::uint64_t kMaxParkedVehicles = 512;
constexpr std::uint64_t kMaxProxies = 512;
constexpr std::uint64_t kAiRecordBytes = 576;
constexpr std::uint64_t kMotionRecordBytes = 116;
constexpr std::uint64_t kParkedRecordBytes = 112;
constexpr std::uint64_t kProxyRecordSizes[] = {264, 240, 152, 112};
// Vehicles farther than the traffic range, or than a vehicle standing in the lane must be seen at
// the truck's speed (standing_lookahead_m), are dropped.
// A vehicle on a lane off the truck's path that runs along it, either way, by more than this
// alignment is in a lane beside the truck's or coming the other way.
constexpr double kAlongsideAlignment = 0.7;
constexpr double kPredictionRange = 80.0;    // m
constexpr double kOwnProxyRange = 3.0;       // m: the truck's own proxy lies this close
constexpr double kParkedNearRange = 45.0;    // m: an unsure parked chain this close is kept
constexpr double kParkedNearWidening = 7.5;  // m added to the corridor for "near the path"
constexpr double kFootprintWindow = 4.0;     // m of height around the truck

constexpr const char* kNpcReadError = "NPC read: MemoryError";
constexpr const char* kParkedReadError = "parked read: MemoryError";

double round_to(double v, double unit) { return std::round(v / unit) * unit; }

// The unit's forward direction: (0, 0, -1) under its rotation.
struct UnitForward {
  double x = 0, y = 0, z = 0;
};
std::optional<UnitForward> unit_forward(std::span<const std::uint8_t> unit) {
  if (unit.size() < 72) return std::nullopt;
  const double w = *field_f32(unit, 56), x = *field_f32(unit, 60), y = *field_f32(unit, 64), z = *field_f32(unit, 68);
  return UnitForward{-2 * (w * y + x * z), 2 * (w * x - y * z), -(1 - 2 * (x * x + y * y))};
}

// What every list shares: the truck, the build and the places it is read against.
struct VehicleReadContext {
  const NativeRead& reader;
  std::uint64_t base;
  const GameBuild& build;
  const JunctionLaneSource* junctions;
  const shm::TelemetrySnapshot& frame;
  std::uint64_t truck_lane;
  double truck_lane_position;
  const LanePositionMap& map;
  double half_width;
  std::span<const PathSample> path_30m;
  std::span<const PathSample> path_120m;  // the 30 m path when the long one is absent
  double fx, fz;                          // the truck's forward

  std::uint64_t class_word(std::size_t index) const {
    const std::uint64_t rva = build.relative_addresses[index];
    return rva == 0 ? 0 : base + rva;
  }
  bool of_class(std::span<const std::uint8_t> record, std::size_t index) const {
    const std::uint64_t word = class_word(index);
    return word != 0 && record.size() >= 8 && *field_u64(record, 0) == word;
  }
  double distance_to_truck(const WorldPosition& p) const {
    const double dx = p.x - frame.pos_x, dy = p.y - frame.pos_y, dz = p.z - frame.pos_z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  bool is_ahead(const WorldPosition& p) const { return (p.x - frame.pos_x) * fx + (p.z - frame.pos_z) * fz > 0; }
  double alignment(const UnitForward& f) const { return f.x * fx + f.z * fz; }
  bool in_range(double distance) const { return distance < range; }
  // A vehicle running along the truck's path on a lane of its own, beside it or the other way,
  // is met, never followed or stopped for: its footprint's brushing the corridor (in a bend, say)
  // does not put it on the path; only its lane does, or its next lane being the truck's.
  bool alongside(std::uint64_t lane, double lane_alignment, bool merging) const {
    return lane != 0 && lane != truck_lane && !map.contains(lane) && std::fabs(lane_alignment) > kAlongsideAlignment &&
           !merging;
  }
  double range = kTrafficRangeM;  // m
};

struct NpcReadState {
  NpcVehicles out;
  void problem(const char* message) {
    out.message = message;
    out.partial = true;
  }
};

std::optional<double> known_speed(const VehicleReadContext& c, std::span<const std::uint8_t> record) {
  const std::uint64_t motion = *field_u64(record, 568);
  if (motion == 0) return std::nullopt;
  const auto bytes = c.reader.read_bytes(motion, kMotionRecordBytes);
  if (!bytes || !c.of_class(*bytes, build_index::kVehicleMotionClass)) return std::nullopt;
  const double speed = *field_f32(*bytes, 112);
  if (!(speed >= 0.0 && speed < 100.0)) return std::nullopt;
  return speed;
}

// Every unit of a complete chain faces the truck's way.
bool chain_aligned(const VehicleReadContext& c, const UnitChain& chain, double lead_alignment) {
  if (!chain.complete || !(lead_alignment > 0.9)) return false;
  for (const Bytes& unit : chain.units) {
    const auto f = unit_forward(unit);
    if (!f || !(c.alignment(*f) > 0.9)) return false;
  }
  return true;
}

// The registry's three vehicle lists, their headers and then their entries copied together.
struct NpcLists {
  MemoryResult<Bytes> ai;
  MemoryResult<Bytes> proxies;
  MemoryResult<Bytes> parked;  // empty for a build without parked vehicles
};

NpcLists read_npc_lists(const VehicleReadContext& c, std::uint64_t registry) {
  const bool parked = c.class_word(build_index::kParkedVehicleClass) != 0;
  // Each list as {its field in the registry, its element size, its most elements}.
  constexpr ArrayRange kLists[] = {{kAiListField, 16, kMaxAiVehicles},
                                   {kProxyListField, 8, kMaxProxies},
                                   {kParkedListField, 8, kMaxParkedVehicles}};
  std::vector<MemoryResult<Bytes>> lists(3, Bytes{});
  std::vector<ArrayRange> arrays;
  std::vector<std::size_t> read_as;
  for (std::size_t i = 0; i < (parked ? 3u : 2u); ++i) {
    const auto at = checked_add(registry, kLists[i].address);
    if (!at) {
      lists[i] = memory_failure(at.error());
      continue;
    }
    arrays.push_back({*at, kLists[i].element_size, kLists[i].max_count});
    read_as.push_back(i);
  }
  auto read = c.reader.read_arrays(arrays);
  for (std::size_t k = 0; k < read.size(); ++k) lists[read_as[k]] = std::move(read[k]);
  return {std::move(lists[0]), std::move(lists[1]), std::move(lists[2])};
}

MemoryResult<void> read_ai_vehicles(const VehicleReadContext& c, const MemoryResult<Bytes>& entries,
                                    NpcReadState& state) {
  if (!entries) return memory_failure(entries.error());
  // Every vehicle's record in one copy of the game's memory, then each vehicle in list order.
  std::vector<ByteRange> slots;
  for (std::size_t at = 0; at + 16 <= entries->size(); at += 16) {
    const std::uint64_t address = *field_u64(*entries, at);
    if (!is_absent_address(address)) slots.push_back({address, kAiRecordBytes});  // else an empty slot
  }
  const auto records = c.reader.read_records(slots);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const std::uint64_t address = slots[k].address;
    const auto& record = records[k];
    if (!record) {
      state.problem(kNpcReadError);
      continue;
    }
    if (!c.of_class(*record, build_index::kTrafficVehicleClass)) continue;
    const WorldPosition position = *decode_world_position(*record);
    const double distance = c.distance_to_truck(position);
    if (!std::isfinite(distance)) {
      state.problem("nonfinite NPC position");
      continue;
    }
    if (!c.in_range(distance)) continue;
    const double lane_position = *field_f32(*record, 144);
    if (!std::isfinite(lane_position)) {
      state.problem("nonfinite NPC lane position");
      continue;
    }
    const auto measured = known_speed(c, *record);
    const double speed = measured.value_or(0.0);
    auto chain = read_trailer_chain(c.reader, address, *record, false, 0);
    if (!chain) {
      state.problem(kNpcReadError);
      continue;
    }
    const std::uint64_t lane = *field_u64(*record, 136);
    const UnitForward forward = *unit_forward(*record);
    const double alignment = c.alignment(forward);
    const bool aligned = chain_aligned(c, *chain, alignment);
    ChainFootprints fp = chain_footprints(chain->units, c.frame.pos_y, c.half_width, c.path_30m);
    const bool chain_complete = chain->complete && fp.all_valid;
    const bool same_lane = c.truck_lane != 0 && lane == c.truck_lane;

    TrafficVehicle v;
    if (chain_complete) {
      v.junction_flag = read_junction_flag(c.reader, c.base, c.build, c.junctions, address, *record);
      if (!same_lane) {
        v.merge_lane = find_merge_lane(c.reader, c.base, c.build, address, *record, c.truck_lane, c.frame.heading);
      }
    }
    if (c.alongside(lane, alignment, v.merge_lane.has_value())) fp.hits.clear();
    const auto place = locate_on_path(c.map, lane, lane_position, chain->units, chain_complete, fp.hits);
    if (!place) return memory_failure(place.error());
    const double along = alignment > 0.97 ? speed : alignment * speed;
    const double speed_used = place->crossing ? (aligned ? along : 0.0) : speed;

    if (measured && chain_complete && fp.footprints.size() == 1 && distance < kPredictionRange) {
      const UnitFootprint& f = fp.footprints.front();
      v.predicted_path = predict_vehicle_path(c.reader, c.base, c.build, c.junctions, address, *record, speed,
                                              f.forward_x, f.forward_z);
    }
    if (aligned) v.along_speed = along;
    v.path_distance = place->path_distance;
    v.chain_extent = place->chain_extent;
    if (measured) v.vertical_speed = forward.y * speed;
    if (same_lane) v.ahead_m = round_to(lane_position - c.truck_lane_position, 0.01);
    v.id = fmt::format("{:x}", address);
    v.footprints = std::move(fp.footprints);
    v.x = position.x;
    v.z = position.z;
    v.vx = speed * forward.x;
    v.vz = speed * forward.z;
    v.distance_m = round_to(distance, 0.1);
    v.speed = round_to(speed_used, 0.01);
    v.chain_complete = chain_complete;
    v.speed_known = measured.has_value();
    v.same_lane = same_lane;
    v.in_path = c.is_ahead(position) && same_lane && alignment > 0.7;
    state.out.vehicles.push_back(std::move(v));
  }
  return {};
}

// Each proxy's record at the longest of its sizes the memory gives: all at the longest size in
// one copy, then a proxy whose record ends early is read again at the shorter sizes.
std::vector<MemoryResult<Bytes>> read_proxy_records(const NativeRead& reader, std::span<const std::uint64_t> proxies) {
  std::vector<ByteRange> longest;
  longest.reserve(proxies.size());
  for (const std::uint64_t address : proxies) longest.push_back({address, kProxyRecordSizes[0]});
  auto records = reader.read_records(longest);
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    for (std::size_t s = 1; !records[i] && s < std::size(kProxyRecordSizes); ++s) {
      records[i] = reader.read_bytes(proxies[i], kProxyRecordSizes[s]);
    }
  }
  return records;
}

MemoryResult<void> read_proxy_vehicles(const VehicleReadContext& c, const MemoryResult<Bytes>& entries,
                                       std::uint64_t own_proxy, NpcReadState& state) {
  if (!entries) return {};  // the list is left out
  const std::size_t count = entries->size() / 8;
  const auto address_of = [&](std::size_t i) { return *field_u64(*entries, i * 8); };

  // The truck's own rig is the nearest proxy within 3 m, and always the proxy the lane read found
  // for the player: the game moves on while the lists are read, and after a long frame (or the
  // stand-in's frames run late) the player's proxy may lie metres ahead of the telemetry's place.
  // Taken for a vehicle of its own, it would be a lead a few metres ahead in the truck's lane, and
  // the follow law would brake hard for the truck itself.
  std::optional<std::size_t> own;
  double own_distance = kOwnProxyRange;
  std::vector<ByteRange> heads(count);
  for (std::size_t i = 0; i < count; ++i) heads[i] = {address_of(i), is_absent_address(address_of(i)) ? 0u : 56u};
  const auto head_reads = c.reader.read_records(heads);
  for (std::size_t i = 0; i < count; ++i) {
    if (heads[i].len == 0) continue;
    const auto& head = head_reads[i];
    if (!head || !c.of_class(*head, build_index::kVehicleProxyClass)) continue;
    const double d = c.distance_to_truck(*decode_world_position(*head));
    if (std::isfinite(d) && d < own_distance) {
      own = i;
      own_distance = d;
    }
  }

  const std::uint64_t trailer_class = c.class_word(build_index::kTrailerProxyClass);
  std::vector<std::uint64_t> others;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t address = address_of(i);
    if (i != own && address != own_proxy && !is_absent_address(address)) others.push_back(address);
  }
  const auto records = read_proxy_records(c.reader, others);
  for (std::size_t k = 0; k < others.size(); ++k) {
    const std::uint64_t address = others[k];
    const auto& record = records[k];
    if (!record || !c.of_class(*record, build_index::kVehicleProxyClass) || record->size() < 56) continue;
    const WorldPosition position = *decode_world_position(*record);
    const double distance = c.distance_to_truck(position);
    if (!std::isfinite(distance) || !c.in_range(distance)) continue;
    std::uint64_t lane = 0;
    double lane_position = 0;
    if (record->size() > 147) {
      const double p = *field_f32(*record, 144);
      if (std::isfinite(p)) {
        lane = *field_u64(*record, 136);
        lane_position = p;
      }
    }
    const std::span<const std::uint8_t> lead(record->data(), 112);
    auto chain = read_trailer_chain(c.reader, address, lead, trailer_class != 0, trailer_class);
    if (!chain) continue;
    ChainFootprints fp = chain_footprints(chain->units, c.frame.pos_y, c.half_width, c.path_120m);
    const bool chain_complete = chain->complete && fp.all_valid;
    const bool same_lane = c.truck_lane != 0 && lane == c.truck_lane;
    const double alignment = c.alignment(*unit_forward(*record));
    const bool ahead = c.is_ahead(position);

    TrafficVehicle v;
    if (chain_complete && record->size() >= 240) {
      v.junction_flag = read_junction_flag(c.reader, c.base, c.build, c.junctions, address, *record);
    }
    if (chain_complete && record->size() >= 264 && !same_lane) {
      v.merge_lane = find_merge_lane(c.reader, c.base, c.build, address, *record, c.truck_lane, c.frame.heading);
    }
    if (c.alongside(lane, alignment, v.merge_lane.has_value())) fp.hits.clear();
    const auto place = locate_on_path(c.map, lane, lane_position, chain->units, chain_complete, fp.hits);
    if (!place) return memory_failure(place.error());
    v.path_distance = place->path_distance;
    v.chain_extent = place->chain_extent;
    if (same_lane) {
      v.ahead_m = round_to(lane_position - c.truck_lane_position, 0.01);
    } else if (place->path_distance && ahead && alignment > 0.7 && !fp.hits.empty()) {
      v.ahead_m = round_to(*place->path_distance, 0.01);
    }
    v.id = fmt::format("player:{:x}", address);
    v.x = position.x;
    v.z = position.z;
    v.distance_m = round_to(distance, 0.1);
    v.chain_complete = chain_complete;
    v.same_lane = same_lane;
    v.in_path = ahead && (same_lane || !fp.hits.empty()) && alignment > 0.7;
    v.footprints = std::move(fp.footprints);
    state.out.vehicles.push_back(std::move(v));
  }
  return {};
}

MemoryResult<void> read_parked_vehicles(const VehicleReadContext& c, const MemoryResult<Bytes>& entries,
                                        NpcReadState& state) {
  if (c.class_word(build_index::kParkedVehicleClass) == 0) return {};  // a build without parked vehicles
  if (!entries) return memory_failure(entries.error());
  const std::uint64_t trailer_class = c.class_word(build_index::kParkedTrailerClass);
  for (std::size_t at = 0; at + 8 <= entries->size(); at += 8) {
    const std::uint64_t address = *field_u64(*entries, at);
    if (is_absent_address(address)) continue;
    const auto record = c.reader.read_bytes(address, kParkedRecordBytes);
    if (!record) {
      state.problem(kParkedReadError);
      continue;
    }
    if (!c.of_class(*record, build_index::kParkedVehicleClass)) continue;
    const WorldPosition position = *decode_world_position(*record);
    const double distance = c.distance_to_truck(position);
    if (!std::isfinite(distance)) {
      state.problem("nonfinite parked vehicle position");
      continue;
    }
    if (!c.in_range(distance)) continue;
    auto chain = read_trailer_chain(c.reader, address, *record, trailer_class != 0, trailer_class);
    if (!chain) {
      state.problem(kParkedReadError);
      continue;
    }
    ChainFootprints fp = chain_footprints(chain->units, c.frame.pos_y, c.half_width, c.path_120m);
    // A footprint beside the corridor but within 7.5 m of it still counts as near the path.
    bool near = false;
    for (const UnitFootprint& f : fp.footprints) {
      if (near || !(std::fabs(f.height - c.frame.pos_y) <= kFootprintWindow)) continue;
      if (footprint_path_hit(f.corners, c.half_width, c.path_120m, false, 0.0, 3.5).hit) continue;
      near = footprint_path_hit(f.corners, c.half_width + kParkedNearWidening, c.path_120m, false, 0.0, 3.5).hit;
    }
    const auto m = nearest_hit(fp.hits);
    const bool chain_complete = chain->complete && fp.all_valid;

    TrafficVehicle v;
    if (m) {
      v.path_distance = *m;
      v.chain_extent = 0.0;
      v.ahead_m = round_to(*m, 0.01);
    }
    v.vertical_speed = 0.0;
    v.id = fmt::format("parked:{:x}", address);
    v.footprints = std::move(fp.footprints);
    v.x = position.x;
    v.z = position.z;
    v.distance_m = round_to(distance, 0.1);
    v.chain_complete = chain_complete;
    v.speed_known = true;
    v.in_path = m.has_value();
    v.parked = true;
    state.out.parked.push_back(v);
    if (m || near || (distance < kParkedNearRange && !chain_complete)) state.out.vehicles.push_back(std::move(v));
  }
  return {};
}

}  // namespace

MemoryResult<NpcVehicles> read_npc_vehicles(const NativeRead& reader, std::uint64_t module_base,
                                            std::uint64_t registry, const shm::TelemetrySnapshot& frame,
                                            std::uint64_t truck_lane, double truck_lane_position,
                                            const GameBuild& build, const LanePositionMap& map, double half_width,
                                            const std::vector<PathSample>& path_30m,
                                            const std::vector<PathSample>* path_120m,
                                            const JunctionLaneSource* junctions, std::uint64_t own_proxy) {
  const double h = static_cast<double>(frame.heading) * 2.0 * std::numbers::pi;
  const VehicleReadContext c{reader,
                             module_base,
                             build,
                             junctions,
                             frame,
                             truck_lane,
                             truck_lane_position,
                             map,
                             half_width,
                             path_30m,
                             path_120m ? *path_120m : path_30m,
                             -std::sin(h),
                             -std::cos(h),
                             standing_lookahead_m(frame.speed_ms)};
  NpcReadState state;
  const NpcLists lists = read_npc_lists(c, registry);
  if (auto ai = read_ai_vehicles(c, lists.ai, state); !ai) return memory_failure(ai.error());
  if (auto proxies = read_proxy_vehicles(c, lists.proxies, own_proxy, state); !proxies) {
    return memory_failure(proxies.error());
  }
  if (auto parked = read_parked_vehicles(c, lists.parked, state); !parked) return memory_failure(parked.error());
  sort_by_leading_f64(state.out.vehicles, [](const TrafficVehicle& v) { return v.distance_m; });
  return std::move(state.out);
}

}  // namespace drovara::native::awareness

/*
 * Lays out lanes, vehicles, traffic lights, routes and a G-meter as raw bytes at fixed offsets in
 * an ImageBuilder's image, so that code reading game memory has something to follow. The builders
 * return addresses, and later calls store those as links, so what is pointed at is made first.
 * Class words are the module base plus an address from the GameBuild, so one build must serve a
 * whole image. lane_fixture composes a small scene, and traffic_fixture extends it through the
 * same registry and lanes. opener_over then hands out readers over the finished memory.
 */
#include "support/traffic_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace drovara::testing {

namespace {

using native::build_index::kJunctionLaneClass;
using native::build_index::kParkedVehicleClass;
using native::build_index::kTrafficVehicleClass;
using native::build_index::kVehicleMotionClass;
using native::build_index::kRoadLaneClass;
using native::build_index::kTrafficLightHolderClass;
using native::build_index::kVehicleProxyClass;

template <class T>
void put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  // A value that would cross the end is dropped whole, not cut. In a 112-byte record the link at
  // 104 is the last that fits, and the lane fields from 136 on are left out.
  if (at + sizeof(T) > b.size()) return;  // a short record keeps what fits
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// A world coordinate as the game stores it: local within [0, 512) of its sector.
std::pair<float, std::int16_t> local(double world) {
  // Floor, not truncation, keeps the local part from going negative: -20 gives sector -1 and local
  // 492, while 600 gives sector 1 and local 88.
  const double sector = std::floor(world / 512.0);
  return {static_cast<float>(world - sector * 512.0), static_cast<std::int16_t>(sector)};
}

std::uint64_t rva(const native::GameBuild& build, std::size_t i) { return build.relative_addresses[i]; }

std::vector<std::uint8_t> address_list(const std::vector<std::uint64_t>& addresses) {
  std::vector<std::uint8_t> out(addresses.size() * 8);
  for (std::size_t i = 0; i < addresses.size(); ++i) std::memcpy(out.data() + i * 8, &addresses[i], 8);
  return out;
}

// A reader over fake memory owned elsewhere, so its read log outlives the snapshot's close.
class BorrowedReader final : public native::NativeRead {
 public:
  explicit BorrowedReader(const FakeGameMemory& memory) : memory_(memory) {}
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_.read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_.module_base(); }

 private:
  // Held by reference, so the memory must outlive every reader made over it.
  const FakeGameMemory& memory_;
};

}  // namespace

native::awareness::ProcessOpener opener_over(const FakeGameMemory* memory, int* opens) {
  // Both pointers are captured as they are and used at each call, so the memory and the counter
  // must live as long as the opener.
  return [memory, opens](std::uint32_t pid) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    // Counted before the null check, so a refused opening counts too. A null counter turns
    // counting off.
    if (opens) ++*opens;
    if (!memory) return native::memory_failure(native::OpenProcess{pid, 5});
    return std::unique_ptr<native::NativeRead>(std::make_unique<BorrowedReader>(*memory));
  };
}

// Starts from zeros, so the gaps between the fields and a tail beyond the last one read as zero.
std::vector<std::uint8_t> vehicle_record_bytes(const VehicleRecord& r, std::size_t size) {
  std::vector<std::uint8_t> b(size, 0);
  put(b, 0, r.class_word);
  // Only x and z are split into sector and local part; the height goes in as a plain float.
  const auto [lx, sx] = local(r.x);
  const auto [lz, sz] = local(r.z);
  put(b, 40, lx);
  put(b, 44, static_cast<float>(r.y));
  put(b, 48, lz);
  put(b, 52, sx);
  put(b, 54, sz);
  for (std::size_t i = 0; i < 4; ++i) put(b, 56 + 4 * i, r.rotation[i]);
  put(b, 72, r.min_x);
  put(b, 76, r.min_y);
  put(b, 80, r.min_z);
  put(b, 84, r.max_x);
  put(b, 88, r.max_y);
  put(b, 92, r.max_z);
  put(b, 96, r.back_link);
  put(b, 104, r.next_trailer);
  put(b, 136, r.lane);
  put(b, 144, r.lane_position);
  // The lane's start has its own sector pair, as it can lie in another sector than the vehicle: a
  // vehicle at z = -20 is in sector -1 while its lane starts at z = 0 in sector 0.
  const auto [ax, asx] = local(r.lane_x);
  const auto [az, asz] = local(r.lane_z);
  put(b, 152, ax);
  put(b, 156, static_cast<float>(r.lane_y));
  put(b, 160, az);
  put(b, 164, asx);
  put(b, 166, asz);
  put(b, 168, r.lane_dx);
  put(b, 172, r.lane_dy);
  put(b, 176, r.lane_dz);
  for (std::size_t i = 0; i < 3; ++i) {
    put(b, 180 + 4 * i, r.start_handle[i]);
    put(b, 192 + 4 * i, r.end_handle[i]);
  }
  put(b, 204, r.lane_length);
  put(b, 208, r.lane_offset);
  put(b, 212, r.change_a);
  put(b, 216, r.offset_change);
  put(b, 220, r.change_b);
  put(b, 236, r.travelled);
  put(b, 248, r.route_count);
  put(b, 256, r.route_first);
  return b;
}

// Handles of a third of the chord make the cubic run evenly along the line. For (0, -100) both are
// (0, 0, -33.3) and the length is 100. Both point along the direction of travel, which is why they
// are equal. The record's lane_dy is left as it was.
void set_straight_lane(VehicleRecord& r, double x, double y, double z, float dx, float dz) {
  r.lane_x = x;
  r.lane_y = y;
  r.lane_z = z;
  r.lane_dx = dx;
  r.lane_dz = dz;
  r.start_handle = {dx / 3.0f, 0.0f, dz / 3.0f};
  r.end_handle = r.start_handle;
  r.lane_length = static_cast<float>(std::hypot(dx, dz));
}

// Takes the length from the caller instead of measuring the curve, so the two must agree. The
// curve is flat: the handles get height 0, while lane_y and lane_dy keep what the record had.
void set_lane_curve(VehicleRecord& r, const shm::LaneCurve& c, double length) {
  r.lane_x = c.start.x;
  r.lane_z = c.start.z;
  // Subtracted in double before narrowing, so a lane far from the origin keeps its precision.
  r.lane_dx = static_cast<float>(c.end.x - c.start.x);
  r.lane_dz = static_cast<float>(c.end.z - c.start.z);
  r.start_handle = {static_cast<float>(c.start_handle.x), 0.0f, static_cast<float>(c.start_handle.z)};
  r.end_handle = {static_cast<float>(c.end_handle.x), 0.0f, static_cast<float>(c.end_handle.z)};
  r.lane_length = static_cast<float>(length);
  r.lane_offset = static_cast<float>(c.lateral_offset);
  r.offset_change = static_cast<float>(c.offset_change);
}

// Takes the record by value, because the class word is replaced here whatever the caller put in
// it. The 264 bytes end just behind the route link at 256.
std::uint64_t vehicle_proxy(ImageBuilder& b, const native::GameBuild& build, VehicleRecord r) {
  const std::uint64_t at = b.alloc(264);
  r.class_word = ImageBuilder::kModuleBase + rva(build, kVehicleProxyClass);
  b.bytes(at, vehicle_record_bytes(r));
  return at;
}

// Keeps the caller's class word, unlike vehicle_proxy; parked_vehicle relies on that.
std::uint64_t unit_record(ImageBuilder& b, const VehicleRecord& r) {
  const std::uint64_t at = b.alloc(112);
  b.bytes(at, vehicle_record_bytes(r, 112));
  return at;
}

// The junction flag changes only the class word. A junction lane that also needs its owner and
// curve table comes from junction_lane, whose object is longer.
std::uint64_t game_lane(ImageBuilder& b, const native::GameBuild& build, float length, bool junction) {
  const std::uint64_t lane = b.object(rva(build, junction ? kJunctionLaneClass : kRoadLaneClass), 128);
  b.f32(lane + 112, length);
  return lane;
}

void lane_vehicles(ImageBuilder& b, std::uint64_t lane, const std::vector<std::uint64_t>& vehicles) {
  b.game_array(lane + 24, address_list(vehicles), vehicles.size());
}

void lane_holders(ImageBuilder& b, std::uint64_t lane, const std::vector<std::uint64_t>& holders) {
  b.game_array(lane + 72, address_list(holders), holders.size());
}

std::uint64_t traffic_light(ImageBuilder& b, const native::GameBuild& build, std::size_t class_index,
                            std::uint32_t code) {
  const std::uint64_t light = b.object(rva(build, class_index), 188);
  b.u32(light + 112, code);
  return light;
}

// Links the holder to its lane and light, but not the lane back to the holder: lane_holders has to
// be called with the returned address for that.
std::uint64_t light_holder(ImageBuilder& b, const native::GameBuild& build, std::uint64_t lane, float position,
                           std::uint64_t light) {
  const std::uint64_t holder = b.object(rva(build, kTrafficLightHolderClass), 64);
  b.u64(holder + 24, lane);
  b.f32(holder + 32, position);
  b.u64(holder + 56, light);
  return holder;
}

std::vector<std::uint64_t> route_nodes(ImageBuilder& b, std::uint64_t vehicle, const std::vector<std::uint64_t>& lanes,
                                       std::optional<std::uint64_t> count) {
  return planned_lanes(b, vehicle, lanes, count);
}

// Fills only the proxy list and publishes the registry through its global. The AI and parked lists
// are added later at the returned address.
std::uint64_t traffic_registry(ImageBuilder& b, const std::vector<std::uint64_t>& proxies) {
  const std::uint64_t registry = b.alloc(576);
  b.game_array(registry + 528, address_list(proxies), proxies.size());
  b.global(native::build_index::kTrafficRegistry, registry);
  return registry;
}

std::uint64_t navigation_object(ImageBuilder& b) {
  const std::uint64_t navigation = b.alloc(16736);
  b.global(native::build_index::kMapNavigation, navigation);
  return navigation;
}

// Writes only the last entry, the one that leads to the destination node, so count must be at
// least 1. With count 3 that entry lies 64 bytes into the array.
RouteEntries route_destination(ImageBuilder& b, std::uint64_t navigation, std::uint64_t count, double x, double y,
                               double z, std::uint64_t node_id, float remaining) {
  RouteEntries r;
  r.route = b.alloc(112);
  b.u64(navigation + 16720, r.route);
  r.node = b.alloc(56);
  // Node coordinates are fixed point in 1/256 m, rounded to nearest: 10.5 m is stored as 2688.
  b.i32(r.node, static_cast<std::int32_t>(std::lround(x * 256.0)));
  b.i32(r.node + 4, static_cast<std::int32_t>(std::lround(y * 256.0)));
  b.i32(r.node + 8, static_cast<std::int32_t>(std::lround(z * 256.0)));
  b.u64(r.node + 48, node_id);
  r.entries = b.alloc(count * 32);
  const std::uint64_t last = r.entries + (count - 1) * 32;
  b.u64(last, r.node);
  b.f32(last + 20, remaining);
  b.raw_header(r.route + 88, r.entries, count, count);
  return r;
}

// The vector is two links away from the navigation object: 12720 leads to the first block, and 24
// in that to the second. Its three floats fill the last 12 bytes of that second block.
void vehicle_acceleration(ImageBuilder& b, std::uint64_t navigation, std::array<float, 3> accel) {
  const std::uint64_t a = b.alloc(32);
  const std::uint64_t v = b.alloc(4368);
  b.u64(navigation + 12720, a);
  b.u64(a + 24, v);
  for (std::size_t i = 0; i < 3; ++i) b.f32(v + 4356 + 4 * i, accel[i]);
}

// Builds the chain global, o, p, m, record, and returns m rather than the object the global names.
std::uint64_t g_meter(ImageBuilder& b, const GMeterRecord& meter) {
  const std::uint64_t o = b.alloc(32);
  const std::uint64_t p = b.alloc(56);
  const std::uint64_t m = b.alloc(344);
  const std::uint64_t record = b.alloc(168);
  b.global(native::build_index::kGMeterGlobal, o);
  b.u32(o + 8, 0x8000'0000u);
  b.u64(o + 24, p);
  b.u64(p + 48, m);
  b.u32(m + 8, 0x8000'0001u);
  b.u32(m + 192, meter.comfort);
  b.u64(m + 336, record);
  // The record points back to m, so a reader can check that the two belong together.
  b.u64(record, m);
  for (std::size_t i = 0; i < 3; ++i) {
    b.f32(record + 72 + 4 * i, meter.now[i]);
    b.f32(record + 88 + 4 * i, meter.peak[i]);
    b.f32(record + 120 + 4 * i, meter.limits[i]);
  }
  // This flag sits in the gap between the vectors at 72 and 88, each of which takes 12 bytes.
  b.u8(record + 84, meter.has_vectors ? 1 : 0);
  b.u64(record + 160, meter.zone);
  return m;
}

// The lanes come first because the vehicle record stores its lane's address, and the lists come
// once their members exist. The vehicle is 20 m along a 100 m lane, so the red light at 50 is 30 m
// ahead and the green one, 10 m into the next lane, is 90 m ahead.
LaneFixture lane_fixture(ImageBuilder& b, const native::GameBuild& build) {
  LaneFixture f;
  f.lane = game_lane(b, build, 100.0f);
  f.next_lane = game_lane(b, build, 80.0f);
  VehicleRecord r;
  r.x = 0;
  r.y = 0;
  r.z = -20;
  r.lane = f.lane;
  r.lane_position = 20;
  r.travelled = 20;
  set_straight_lane(r, 0, 0, 0, 0.0f, -100.0f);
  f.proxy = vehicle_proxy(b, build, r);
  lane_vehicles(b, f.lane, {f.proxy});
  f.red_light = traffic_light(b, build, native::build_index::kTrafficLightSixCodeA, 2);
  f.red_holder = light_holder(b, build, f.lane, 50.0f, f.red_light);
  lane_holders(b, f.lane, {f.red_holder});
  f.green_light = traffic_light(b, build, native::build_index::kTrafficLightSixCodeA, 8);
  f.green_holder = light_holder(b, build, f.next_lane, 10.0f, f.green_light);
  lane_holders(b, f.next_lane, {f.green_holder});
  lane_vehicles(b, f.next_lane, {});
  f.nodes = route_nodes(b, f.proxy, {f.lane, f.next_lane});
  f.registry = traffic_registry(b, {f.proxy});

  f.frame.game_id = build.game;
  f.frame.game_process_id = FakeGameMemory::kPid;
  f.frame.session_id = 7;
  // The frame's truck is 0.3 m beside the proxy at x = 0, so the two positions are close but not
  // equal.
  f.frame.pos_x = 0.3;
  f.frame.pos_y = 0;
  f.frame.pos_z = -20;
  f.frame.heading = 0;  // forward (0, -1): along the lane
  return f;
}

// The block is longer than a proxy's to hold the motion link at 568. Without a speed no motion
// object is made and that link is not written.
std::uint64_t ai_vehicle(ImageBuilder& b, const native::GameBuild& build, VehicleRecord r,
                         std::optional<float> speed) {
  const std::uint64_t at = b.alloc(576);
  r.class_word = ImageBuilder::kModuleBase + rva(build, kTrafficVehicleClass);
  b.bytes(at, vehicle_record_bytes(r));
  if (speed) {
    const std::uint64_t motion = b.object(rva(build, kVehicleMotionClass), 116);
    b.f32(motion + 112, *speed);
    b.u64(at + 568, motion);
  }
  return at;
}

// Uses the short record, so position, rotation, box and links are kept, but lane fields set by the
// caller are lost.
std::uint64_t parked_vehicle(ImageBuilder& b, const native::GameBuild& build, VehicleRecord r) {
  r.class_word = ImageBuilder::kModuleBase + rva(build, kParkedVehicleClass);
  return unit_record(b, r);
}

void registry_ai_list(ImageBuilder& b, std::uint64_t registry, const std::vector<std::uint64_t>& vehicles) {
  // Entries here are 16 bytes, with the address in the first half and zeros in the second, unlike
  // the plain 8-byte addresses of the other two registry lists.
  std::vector<std::uint8_t> entries(vehicles.size() * 16, 0);
  for (std::size_t i = 0; i < vehicles.size(); ++i) std::memcpy(entries.data() + i * 16, &vehicles[i], 8);
  b.game_array(registry + 240, entries, vehicles.size());
}

void registry_parked_list(ImageBuilder& b, std::uint64_t registry, const std::vector<std::uint64_t>& vehicles) {
  b.game_array(registry + 488, address_list(vehicles), vehicles.size());
}

// Writes the same header as traffic_registry, so pass the full list and not just the additions.
void registry_proxy_list(ImageBuilder& b, std::uint64_t registry, const std::vector<std::uint64_t>& proxies) {
  b.game_array(registry + 528, address_list(proxies), proxies.size());
}

JunctionLaneObjects junction_lane(ImageBuilder& b, const native::GameBuild& build, float length,
                                  const JunctionLaneSlot& slot) {
  JunctionLaneObjects o;
  o.lane = b.object(rva(build, kJunctionLaneClass), 144);
  b.f32(o.lane + 112, length);
  o.owner = b.alloc(632);
  // One row more than the table's header will declare, so a test can name the slot just past the
  // end and still write inside the block: with table_count 2 the block is 72 bytes and slot 2
  // starts at 48.
  o.table = b.alloc(std::max<std::uint64_t>(slot.table_count, 1) * 24 + 24);
  b.u64(o.table + 24 * slot.slot, slot.item);
  b.raw_header(o.owner + 608, o.table, slot.table_count, slot.table_count);
  b.u8(o.lane + 119, slot.slot);
  b.u64(o.lane + 120, o.owner);
  b.u32(o.lane + 128, slot.first_curve);
  b.u32(o.lane + 132, slot.last_curve);
  return o;
}

// The same line that set_straight_lane stores in a record, here in doubles and world coordinates,
// so a test can compare a decoded lane with it.
native::LaneCurve straight_lane_curve(double x0, double z0, double x1, double z1) {
  native::LaneCurve lane;
  const double dx = x1 - x0, dz = z1 - z0;
  lane.geometry.start = {x0, z0};
  lane.geometry.end = {x1, z1};
  lane.geometry.start_handle = {dx / 3.0, dz / 3.0};
  lane.geometry.end_handle = lane.geometry.start_handle;
  lane.length = std::hypot(dx, dz);
  return lane;
}

// Ahead of the lane fixture's proxy at 20 m it puts an AI vehicle 40 m on, a parked one 15 m on
// and 6 m to the side, and a second proxy 90 m on, in the next lane.
TrafficFixture traffic_fixture(ImageBuilder& b, const native::GameBuild& build) {
  TrafficFixture t;
  t.lane = lane_fixture(b, build);
  VehicleRecord ai;
  ai.z = -60;
  ai.lane = t.lane.lane;
  ai.lane_position = 60;
  set_straight_lane(ai, 0, 0, 0, 0.0f, -100.0f);
  t.ai = ai_vehicle(b, build, ai, 8.0f);
  VehicleRecord parked;
  parked.x = 6;
  parked.z = -35;
  t.parked = parked_vehicle(b, build, parked);
  VehicleRecord second;
  second.z = -110;
  second.lane = t.lane.next_lane;
  second.lane_position = 10;
  // Starts where the first lane ends, at z = -100, and is 80 m long to match next_lane's stored
  // length; z = -110 is thus position 10.
  set_straight_lane(second, 0, 0, -100, 0.0f, -80.0f);
  t.second_proxy = vehicle_proxy(b, build, second);
  // The lane fixture listed its proxy alone, so the lists are written again with the old member
  // included.
  lane_vehicles(b, t.lane.lane, {t.lane.proxy, t.ai});
  lane_vehicles(b, t.lane.next_lane, {t.second_proxy});
  registry_ai_list(b, t.lane.registry, {t.ai});
  registry_parked_list(b, t.lane.registry, {t.parked});
  registry_proxy_list(b, t.lane.registry, {t.lane.proxy, t.second_proxy});
  return t;
}

}  // namespace drovara::testing

/*
 * Reads the traffic snapshot out of the game process: the route's destination, the player's lane,
 * the vehicles around it and the G-meter. A request first passes a short-lived cache; on a miss
 * the process is opened, its build verified, and every part read from global pointers fetched
 * along with that check. Failures end up in the snapshot's status, message and partial flag
 * instead of reaching the caller. Speeds that a read leaves unknown are then worked out from the
 * positions kept from earlier reads, before the snapshot is cached.
 */
#include "native/traffic_read.hpp"

#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "native/checked_address.hpp"
#include "native/game_process.hpp"
#include "native/lane_record.hpp"

namespace drovara::native::awareness {

namespace {

constexpr std::uint64_t kRouteField = 16720;  // navigation object -> route object
constexpr const char* kSceneReadError = "scene read: MemoryError";

// Expands to two statements and leaves `var` in the enclosing scope, so it cannot be the body of
// an if without braces. A failure returns from the whole enclosing function, which must itself
// return a memory result.
#define DROVARA_TRY(var, expr)                                  \
  auto var = (expr);                                            \
  if (!var) return memory_failure(std::move(var).error())

MemoryResult<Bytes> read_at(const NativeRead& reader, std::uint64_t base, std::uint64_t offset, std::uint64_t len) {
  // An address that overflows becomes an error before anything is read.
  DROVARA_TRY(address, checked_add(base, offset));
  return reader.read_bytes(*address, len);
}

TrafficSnapshot unavailable_with(const char* message) {
  TrafficSnapshot s = make_unavailable_snapshot();
  s.message = message;
  return s;
}

using Vec3 = std::array<double, 3>;

// Limits are inclusive: 100.0 passes, while NaN, infinity or a larger magnitude in one component
// rejects the whole vector.
bool usable_vector(const Vec3& v) {
  for (const double c : v)
    if (!std::isfinite(c) || std::fabs(c) > 100.0) return false;
  return true;
}

// The fields are dereferenced unchecked, so `bytes` must reach at least to offset + 12.
Vec3 vector_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return {*field_f32(bytes, offset), *field_f32(bytes, offset + 4), *field_f32(bytes, offset + 8)};
}

Vec3 absolute(const Vec3& v) { return {std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])}; }

// The component closest to its limit decides: {3, 1, 0} against limits of 6 gives 0.5. The limits
// must not be zero, as they are divisors.
double largest_ratio(const Vec3& v, const Vec3& limits) {
  double r = 0;
  for (std::size_t i = 0; i < 3; ++i) r = std::max(r, std::fabs(v[i]) / limits[i]);
  return r;
}

// The globals a traffic read starts from: each what read_address(module base + its address) gives.
struct TrafficGlobals {
  // Each global keeps its own read result, so a failed one affects just the parts that start from
  // it.
  MemoryResult<std::uint64_t> navigation = std::uint64_t{0};
  MemoryResult<std::uint64_t> registry = std::uint64_t{0};
  MemoryResult<std::uint64_t> g_meter = std::uint64_t{0};
};
// The results are taken by position, here and in read_traffic, so this order must match the fields
// of TrafficGlobals.
constexpr std::size_t kTrafficGlobals[] = {build_index::kMapNavigation, build_index::kTrafficRegistry,
                                           build_index::kGMeterGlobal};

// The globals in one copy, for a read that does not start with the build check.
TrafficGlobals read_traffic_globals(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build) {
  FieldRange fields[std::size(kTrafficGlobals)];
  for (std::size_t i = 0; i < std::size(kTrafficGlobals); ++i) {
    fields[i] = {module_base, build.relative_addresses[kTrafficGlobals[i]], 8};
  }
  const FieldReads words = read_fields(reader, fields);
  return {words.value<std::uint64_t>(0), words.value<std::uint64_t>(1), words.value<std::uint64_t>(2)};
}

// Follows two pointers from the navigation object, then reads three floats. A failed read, a null
// link or an implausible vector gives none, which the G-meter code treats as a missing source and
// not as an error.
std::optional<Vec3> read_acceleration(const NativeRead& reader, const MemoryResult<std::uint64_t>& navigation) {
  if (!navigation || *navigation == 0) return std::nullopt;
  std::uint64_t p = *navigation;
  for (const std::uint64_t offset : {std::uint64_t{12720}, std::uint64_t{24}}) {
    const auto next = read_u64_at(reader, p, offset);
    if (!next || *next == 0) return std::nullopt;
    p = *next;
  }
  const auto bytes = read_at(reader, p, 4356, 12);
  if (!bytes) return std::nullopt;
  const Vec3 a = vector_at(*bytes, 0);
  if (!usable_vector(a)) return std::nullopt;
  return a;
}

// Whether field i, a u32, was read and has its top bit set.
bool top_bit_of(const FieldReads& fields, std::size_t i) {
  const auto v = fields.value<std::uint32_t>(i);
  return v && (*v & 0x8000'0000u) != 0;
}

struct Meter {
  std::optional<Vec3> now, peak;
  Vec3 limits{};
  std::uint8_t zone = 0;
  bool comfort_known = false;
  std::uint8_t comfort_level = 0;
};

// The game's own G-meter (eut2 builds): none when any link of the chain fails its check.
std::optional<Meter> read_meter(const NativeRead& reader, const GameBuild& build,
                                const MemoryResult<std::uint64_t>& o) {
  // An address of 0 marks a build without this global; the word in `o` would then come from the
  // start of the module and not from a pointer.
  if (build.relative_addresses[build_index::kGMeterGlobal] == 0) return std::nullopt;
  if (!o) return std::nullopt;
  // Each object's flag word and links in one copy, looked at in the order they decide.
  const FieldRange of_o[] = {{*o, 8, 4}, {*o, 24, 8}};
  const FieldReads o_fields = read_fields(reader, of_o);
  if (!top_bit_of(o_fields, 0)) return std::nullopt;
  const auto p = o_fields.value<std::uint64_t>(1);
  if (!p) return std::nullopt;
  const auto m = read_u64_at(reader, *p, 48);
  if (!m) return std::nullopt;
  const FieldRange of_m[] = {{*m, 8, 4}, {*m, 192, 4}, {*m, 336, 8}};
  const FieldReads m_fields = read_fields(reader, of_m);
  if (!top_bit_of(m_fields, 0)) return std::nullopt;
  Meter meter;
  double fallback = 6.0;
  // Levels 0 to 3 lower the fallback limit by a tenth each: level 0 gives 6.0, level 3 gives 4.2.
  // An unreadable or higher level keeps 6.0 and leaves the comfort level unknown.
  if (const auto c = m_fields.value<std::uint32_t>(1); c && *c < 4) {
    fallback = (1.0 - 0.1 * *c) * 6.0;
    meter.comfort_known = true;
    meter.comfort_level = static_cast<std::uint8_t>(*c & 0xff);
  }
  const auto record_at = m_fields.value<std::uint64_t>(2);
  if (!record_at) return std::nullopt;
  const auto record = reader.read_bytes(*record_at, 168);
  // The record must point back to the object it was reached from; otherwise the link led to
  // something else and its numbers mean nothing.
  if (!record || *field_u64(*record, 0) != *m) return std::nullopt;
  // A zero byte here leaves both vectors empty, yet the meter still counts: its limits and zone
  // are used and the caller substitutes the vectors.
  if (*field_u8(*record, 84) != 0) {
    const Vec3 now = vector_at(*record, 72);
    const Vec3 peak = vector_at(*record, 88);
    if (usable_vector(now)) meter.now = now;
    if (usable_vector(peak)) meter.peak = peak;
  }
  meter.limits = read_size_triplet({120, 124, 128}, *record, fallback);
  // Clamped while still 64 bits wide, so that a raw 256 becomes 2 and is not cut down to 0.
  meter.zone = static_cast<std::uint8_t>(std::min<std::uint64_t>(*field_u64(*record, 160), 2));
  return meter;
}

}  // namespace

MemoryResult<std::unique_ptr<NativeRead>> open_game_reader(std::uint32_t pid) {
  auto process = open_game_process(pid);
  if (!process) return memory_failure(std::move(process).error());
  return std::unique_ptr<NativeRead>(std::move(*process));
}

const GameBuilds& traffic_builds() {
  // Built on the first call and shared from then on; the language makes that first initialisation
  // thread-safe.
  static const GameBuilds builds = compiled_game_builds();
  return builds;
}

std::size_t SnapshotKeyHash::operator()(const SnapshotKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.game);
  // The mix depends on the order of the fields, so swapping two numbers generally gives another
  // hash. Snapshot keys leave the vehicle empty, while motion keys carry its id and a mask of 0.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<std::uint64_t>{}(k.session_id));
  mix(std::hash<std::uint32_t>{}(k.game_process_id));
  mix(std::hash<std::uint32_t>{}(k.mask));
  mix(std::hash<std::string>{}(k.vehicle));
  return h;
}

namespace {

// Separates two outcomes: a failed read is an error, which costs read_traffic its whole snapshot,
// while a route that is absent, implausible or replaced is none and leaves the rest of the
// snapshot intact.
MemoryResult<std::optional<RouteDestination>> route_destination_from(const NativeRead& reader,
                                                                     const MemoryResult<std::uint64_t>& navigation) {
  using None = std::optional<RouteDestination>;
  if (!navigation) return memory_failure(navigation.error());
  DROVARA_TRY(route, read_u64_at(reader, *navigation, kRouteField));
  if (*route == 0) return None{};
  DROVARA_TRY(header, read_at(reader, *route, 88, 24));
  const std::uint64_t entries = *field_u64(*header, 0);
  const std::uint64_t count = *field_u64(*header, 8);
  const std::uint64_t capacity = *field_u64(*header, 16);
  // Ruling out 0 here is what keeps count - 1 below from wrapping around.
  if (count > 100000 || count == 0 || count > capacity) return None{};
  // The last entry: entries + count * 32 - 32, checked, so a wild pointer is an error rather than
  // a read somewhere else.
  DROVARA_TRY(last_at, checked_element(entries, count - 1, 32));
  // With three entries this is the one at entries + 64.
  DROVARA_TRY(last, reader.read_bytes(*last_at, 32));
  DROVARA_TRY(remaining, field_f32(*last, 20));
  // The last entry counts as the route's end only with exactly 0 here; NaN compares unequal and is
  // turned away too.
  if (*remaining != 0.0f) return None{};
  DROVARA_TRY(node_at, field_u64(*last, 0));
  DROVARA_TRY(node, reader.read_bytes(*node_at, 56));
  // The distances to the truck are left to read_traffic, which has the frame.
  RouteDestination d;
  constexpr double kUnit = 0.00390625;  // node positions are 1/256 m
  DROVARA_TRY(x, field_u32(*node, 0));
  DROVARA_TRY(y, field_u32(*node, 4));
  DROVARA_TRY(z, field_u32(*node, 8));
  DROVARA_TRY(id, field_u64(*node, 48));
  // The words are read unsigned, and the cast restores the sign: 0xFFFFFE00 is -512, so -2 m.
  d.x = static_cast<std::int32_t>(*x) * kUnit;
  d.y = static_cast<std::int32_t>(*y) * kUnit;
  d.z = static_cast<std::int32_t>(*z) * kUnit;
  d.id = fmt::format("{:016x}", *id);
  d.route_entries = count;
  DROVARA_TRY(route_again, read_u64_at(reader, *navigation, kRouteField));
  if (*route_again != *route) return None{};  // the game replaced the route meanwhile
  return std::optional<RouteDestination>{std::move(d)};
}

// Prefers the game's own meter (source 1), then the acceleration alone with fixed limits (source
// 0); with neither, the default reading is returned.
GMeterReading g_meter_from(const NativeRead& reader, const GameBuild& build, const TrafficGlobals& globals) {
  GMeterReading g;
  const auto accel = read_acceleration(reader, globals.navigation);
  if (const auto meter = read_meter(reader, build, globals.g_meter)) {
    // A meter without a current vector borrows the acceleration, and zeros if that is missing too.
    const Vec3 now = meter->now ? *meter->now : accel ? *accel : Vec3{};
    g.meter_now = now;
    g.meter_peak = meter->peak ? absolute(*meter->peak) : absolute(now);
    // Here the preference is reversed: the acceleration read through the navigation object comes
    // first and the meter's vector only stands in for it.
    g.accel = accel ? *accel : now;
    g.limits = meter->limits;
    g.ratio = largest_ratio(g.accel, g.limits);
    g.peak_ratio = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      // The current value takes part, so a peak that lags behind cannot pull the ratio below it:
      // now -3, peak 2 and limit 6 give 0.5, not 0.33.
      g.peak_ratio = std::max(g.peak_ratio, std::max(std::fabs(g.meter_now[i]), g.meter_peak[i]) / g.limits[i]);
    }
    g.zone = meter->zone;
    g.comfort_known = meter->comfort_known;
    g.comfort_level = meter->comfort_level;
    g.source = 1;
    // Borrowed vectors do not count: both must come from the meter itself.
    g.complete = meter->now.has_value() && meter->peak.has_value();
    return g;
  }
  if (!accel) return g;  // source 2: nothing valid
  g.accel = *accel;
  g.meter_now = *accel;
  g.meter_peak = absolute(*accel);
  g.limits = {6.0, 6.0, 6.0};
  g.ratio = g.peak_ratio = largest_ratio(*accel, g.limits);
  // With the limit of 6, a largest component of 2.9 is zone 0, 3.0 is zone 1 and 6.0 is zone 2.
  g.zone = g.ratio >= 1.0 ? 2 : g.ratio >= 0.5 ? 1 : 0;
  g.comfort_known = false;
  g.source = 0;
  return g;
}

}  // namespace

MemoryResult<std::optional<RouteDestination>> read_route_destination(const NativeRead& reader,
                                                                     std::uint64_t module_base,
                                                                     const GameBuild& build) {
  return route_destination_from(reader, read_traffic_globals(reader, module_base, build).navigation);
}

GMeterReading read_g_meter(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build) {
  return g_meter_from(reader, build, read_traffic_globals(reader, module_base, build));
}

TrafficVehicle clone_traffic_vehicle(const TrafficVehicle& vehicle) { return vehicle; }

// The parts differ in what a failure costs. An error in the destination, the registry pointer or
// the lane discards everything gathered so far; one in the vehicles only marks the snapshot
// partial; the G-meter comes last and cannot fail the snapshot.
TrafficSnapshot read_traffic(const NativeRead& reader, const shm::TelemetrySnapshot& frame,
                             const TrafficRequest& request, const GameBuilds& builds,
                             const JunctionLaneSource* junctions) {
  // get_traffic_snapshot has already settled this case and the next; here they give a direct
  // caller the same answers.
  if (!request.any()) {
    TrafficSnapshot off = make_unavailable_snapshot();
    off.status = "off";
    return off;
  }
  if (frame.game_id != "eut2" && frame.game_id != "ats") {
    TrafficSnapshot unsupported = make_unavailable_snapshot();
    unsupported.status = "unsupported";
    return unsupported;
  }
  // The globals this read starts from come with the build check, in its copy.
  MemoryResult<std::uint64_t> words[std::size(kTrafficGlobals)] = {std::uint64_t{0}, std::uint64_t{0},
                                                                   std::uint64_t{0}};
  const auto verified = verify_game_build(reader, frame.game_id, builds, kTrafficGlobals, words);
  // A failed build check carries no message, unlike the read errors further down.
  if (!verified) return make_unavailable_snapshot();
  const std::uint64_t base = verified->module_base;
  const GameBuild& build = *verified->build;
  const TrafficGlobals globals{words[0], words[1], words[2]};

  TrafficSnapshot s = make_unavailable_snapshot();
  s.status = "available";
  if (request.wants_destination()) {
    auto destination = route_destination_from(reader, globals.navigation);
    if (!destination) return unavailable_with(kSceneReadError);
    // No destination is a normal answer: the field stays empty and the read goes on.
    if (*destination) {
      RouteDestination& d = **destination;
      d.straight_m = std::sqrt((d.x - frame.pos_x) * (d.x - frame.pos_x) + (d.y - frame.pos_y) * (d.y - frame.pos_y) +
                               (d.z - frame.pos_z) * (d.z - frame.pos_z));
      d.nav_distance_m = frame.nav_distance_m;
      d.destination_distance_m.reset();
      s.destination = std::move(d);
    }
  }
  if (request.wants_lanes()) {
    const auto& registry = globals.registry;
    if (!registry) return unavailable_with(kSceneReadError);
    LanePositionMap map;
    std::vector<PathSample> path_30m, path_120m;
    const bool vehicles = request.wants_vehicles();
    // The map and both paths are filled by the lane read and used by the vehicle read. They are
    // cleared on each pass so that a second one does not mix its samples with those of the lane
    // just left.
    const auto read_view = [&] {
      map.clear();
      path_30m.clear();
      path_120m.clear();
      return read_player_lane_view(reader, base, *registry, frame, build, &map, vehicles ? &path_30m : nullptr,
                                   vehicles ? &path_120m : nullptr);
    };
    auto lane = read_view();
    // A truck that crossed onto its next lane during the read leaves only its old lane placed, and
    // a lead on the lanes beyond would be lost for the tick: read once more on its new lane.
    if (lane && lane->moved_on) lane = read_view();
    // Applies to either pass: a failed second read does not fall back on the first, and a second
    // result that has moved on again is accepted as it is.
    if (!lane) return unavailable_with(kSceneReadError);
    s.lane_view = std::move(lane->view);
    // Used when there is no lane view: the vehicles are still read, with a half width of 1.6. A
    // view with 1.8 would give 2.0.
    double half_width = 1.4 + 0.2;
    if (!s.lane_view) {
      s.message = "player lane unavailable";
    } else {
      half_width = s.lane_view->half_width + 0.2;
    }
    if (vehicles) {
      auto npc = read_npc_vehicles(reader, base, *registry, frame, lane->lane, lane->lane_position, build, map,
                                   half_width, path_30m, &path_120m, junctions, lane->vehicle);
      if (!npc) {
        // The lists are present but empty and the status stays "available", so `partial` is what
        // tells this from an empty road.
        s.vehicles.emplace();
        s.parked.emplace();
        s.partial = true;
        s.message = "traffic registry: MemoryError";
      } else {
        s.vehicles = std::move(npc->vehicles);
        s.parked = std::move(npc->parked);
        if (npc->partial) {
          s.partial = true;
          s.message = std::move(npc->message);
        }
      }
    }
  }
  s.g_meter = g_meter_from(reader, build, globals);
  return s;
}

// Derives a speed from two sightings of the same vehicle, for vehicles whose speed the read left
// unknown. The first sighting only stores a sample. Without a vehicle list the history stays
// untouched.
void update_motion_history(AwarenessCache& cache, const shm::TelemetrySnapshot& frame,
                           platform::Clock::SteadyTime now, TrafficSnapshot& snapshot) {
  if (!snapshot.vehicles) return;
  // A full history is dropped whole, after which each vehicle needs two new sightings before it
  // has a speed again.
  if (cache.motion.size() >= AwarenessCache::kMaxMotion) cache.motion.clear();
  const double h = static_cast<double>(frame.heading) * 2.0 * std::numbers::pi;
  // The heading is a fraction of a full turn: 0 points along -z and 0.25 along -x.
  const double fx = -std::sin(h), fz = -std::cos(h);
  for (TrafficVehicle& v : *snapshot.vehicles) {
    if (v.speed_known) continue;
    // The mask is 0 so that requests with different flags share one history per vehicle; session
    // and process keep equal ids from another game run apart.
    SnapshotKey key{frame.game_id, frame.session_id, frame.game_process_id, 0, v.id};
    bool height_valid = false;
    double height = 0;
    if (!v.footprints.empty() && std::isfinite(v.footprints.front().height)) {
      height_valid = true;
      height = v.footprints.front().height;
    }
    if (const auto previous = cache.motion.find(key); previous != cache.motion.end()) {
      const MotionSample& p = previous->second;
      double dt = std::chrono::duration<double>(now - p.at).count();
      if (dt < 0) dt = 0;  // the clock went backwards
      // Too short a gap magnifies small position changes, and too long a one averages over old
      // movement. Outside the window the speed stays unknown, but the sample is still renewed.
      if (dt >= 0.02 && dt <= 2.0) {
        const double vx = (v.x - p.x) / dt, vz = (v.z - p.z) / dt;
        const double speed = std::hypot(vx, vz);
        // Rejects jumps: 20 m within 0.1 s would be 200 m/s, so the vehicle keeps its unknown
        // speed.
        if (std::isfinite(speed) && speed < 100.0) {
          v.speed_known = true;
          v.vx = vx;
          v.vz = vz;
          if (height_valid && p.height_valid) {
            const double r = (height - p.height) / dt;
            if (std::isfinite(r) && std::fabs(r) < 50.0) v.vertical_speed = r;
          }
          const double sx = v.footprints.empty() ? fx : v.footprints.front().forward_x;
          const double sz = v.footprints.empty() ? fz : v.footprints.front().forward_z;
          // Cosine of the angle between the vehicle's direction and the truck's; a vehicle without
          // footprints borrows the truck's direction and so gets 1.
          const double u = sx * fx + sz * fz;
          // Movement below 0.08 m/s counts as standing, and moving backwards gives 0 rather than a
          // negative speed.
          double along = speed < 0.08 ? 0.0 : std::max(vx * sx + vz * sz, 0.0);
          // Up to about 14 degrees off the truck's direction the speed counts in full, up to about
          // 26 degrees only its share along the truck: 10 m/s at 0.95 becomes 9.5. Beyond that, as
          // for crossing or oncoming vehicles, it is 0, while vx and vz keep the real movement.
          if (u <= 0.97) along = u > 0.9 ? along * u : 0.0;
          v.speed = std::round(along * 100.0) / 100.0;
          // Keeps the unrounded value; `speed` above is rounded to hundredths.
          if (u > 0.9 && v.chain_complete) v.along_speed = along;
        }
      }
    }
    // Stored after the comparison, since storing it earlier would compare the vehicle with itself.
    cache.motion[key] = MotionSample{now, v.x, v.z, height_valid, height};
  }
}

TrafficSnapshot get_traffic_snapshot(AwarenessCache& cache, const shm::TelemetrySnapshot& frame,
                                     const TrafficRequest& request) {
  if (auto decided = snapshot_without_reading(frame, request)) return std::move(*decided);
  const SnapshotKey key{frame.game_id, frame.session_id, frame.game_process_id, request.mask(), {}};
  const auto now = cache.clock->steady_now();
  // An expired entry is not removed here; the new snapshot replaces it under the same key. A hit
  // also skips the motion update, so a repeated snapshot adds no second sample.
  if (const auto hit = cache.snapshots.find(key); hit != cache.snapshots.end() && now < hit->second.expiry) {
    return hit->second.snapshot;
  }
  // Stays in place when the process cannot be opened and is cached like any other result, so
  // opening is not tried again for this key until the entry expires or is cleared.
  TrafficSnapshot s = make_unavailable_snapshot();
  if (auto reader = cache.opener(frame.game_process_id)) {
    s = read_traffic(**reader, frame, request, *cache.builds, cache.junctions);
  }  // the reader closes the process here
  // Must run before the snapshot is stored, or cached copies would lack the derived speeds. `now`
  // was taken before the read, so samples carry the time the read began.
  if (s.status == "available") update_motion_history(cache, frame, now, s);
  if (cache.snapshots.size() >= AwarenessCache::kMaxSnapshots) cache.snapshots.clear();
  cache.snapshots.insert_or_assign(key, AwarenessCache::Entry{now + AwarenessCache::kLifetime, s});
  return s;
}

}  // namespace drovara::native::awareness

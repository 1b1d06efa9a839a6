/*
 * Follows a prefab item's link to its descriptor, decodes the navigation curves there and places
 * them in the world as lanes. The lanes and their successor lists run in parallel by curve index,
 * and both marking passes rely on that pairing. Header, spawn points and placement are read on
 * each call because they form the cache key, so a hit saves the curve block and the marking. The
 * feed check builds on the same reader to compare a junction's exit lanes with the start of a
 * following lane. Failures travel up as error values, and one bad curve rejects the whole
 * junction.
 */
#include "native/junction_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "native/checked_address.hpp"
#include "native/junction_marks.hpp"
#include "native/lane_geometry.hpp"
#include "native/road_items.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr std::uint32_t kNavOffLane = 0x4;
constexpr std::uint32_t kNavRightTurn = 0x8;
constexpr std::uint32_t kNavLeftTurn = 0x10;
constexpr std::uint32_t kNavAccessBits = 0x60;
constexpr std::uint32_t kNavBit15 = 0x8000;
// The successor indices are 32-bit words starting at byte 76 of a curve, so four of them end at
// byte 92, before the count at byte 108.
constexpr std::uint32_t kMaxNavSuccessors = 4;
constexpr double kFeedGap = 0.2;        // m between the step's end and the lane's start
constexpr double kFeedDistance = 0.65;  // m between the exit lane's end and the lane's start
// For unit tangents a dot product above 0.97 means the two directions differ by less than about 14
// degrees.
constexpr double kFeedDot = 0.97;

// Both bounds are inclusive. The answer gates the curve id and class in build_nav_lane and the
// spawn point layout in has_company_spawn_point.
bool versioned_prefab(std::uint32_t version) { return version >= 22 && version <= 25; }

MemoryResult<float> nav_f32(std::span<const std::uint8_t> curve, std::uint64_t offset) {
  return field_f32(curve, offset);
}

// Takes three consecutive floats, 12 bytes in all. When several fail, the error of the first in x,
// y, z order is the one passed on.
MemoryResult<LocalVector> nav_vector(std::span<const std::uint8_t> b, std::uint64_t offset) {
  const auto x = nav_f32(b, offset), y = nav_f32(b, offset + 4), z = nav_f32(b, offset + 8);
  if (!x) return memory_failure(x.error());
  if (!y) return memory_failure(y.error());
  if (!z) return memory_failure(z.error());
  return LocalVector{*x, *y, *z};
}

// The four floats are stored with w first. Nothing here checks that they form a unit quaternion,
// so callers must do that before rotating with the result.
MemoryResult<Rotation> nav_rotation(std::span<const std::uint8_t> b, std::uint64_t offset) {
  Rotation q;
  double* parts[] = {&q.w, &q.x, &q.y, &q.z};
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto v = nav_f32(b, offset + 4 * i);
    if (!v) return memory_failure(v.error());
    *parts[i] = *v;
  }
  return q;
}

// R(p) (0, 0, -1): the local forward of a navigation curve's rotation.
NativeResult<LocalVector> nav_local_forward(const Rotation& p) {
  // This is the squared length, so the tolerance admits lengths from about 0.99 to 1.01. The
  // finite test is needed on its own because a NaN would slip past the comparison with 0.02.
  const double n = p.w * p.w + p.x * p.x + p.y * p.y + p.z * p.z;
  if (!std::isfinite(n) || std::abs(n - 1.0) >= 0.02) return native_failure(NativeErrorKind::NoCurve);
  // The negated third column of the rotation matrix. The identity gives (0, 0, -1), and a quarter
  // turn about y, with w and y both at 0.7071, gives (-1, 0, 0).
  return LocalVector{-2.0 * (p.x * p.z + p.w * p.y), 2.0 * (p.w * p.x - p.y * p.z), 2.0 * (p.x * p.x + p.y * p.y) - 1.0};
}

struct PrefabHeader {
  std::uint64_t descriptor = 0;
  Bytes data;  // 68 bytes
};

// Two pointer hops lead from the item to the descriptor. Its address is returned with the bytes
// because the curve and spawn arrays are located by offsets from it.
MemoryResult<PrefabHeader> read_prefab_header(const NativeRead& reader, std::uint64_t item) {
  const auto link = read_u64_at(reader, item, kPrefabLinkOffset);
  if (!link) return memory_failure(link.error());
  const auto descriptor = read_u64_at(reader, *link, kLinkDescriptorOffset);
  if (!descriptor) return memory_failure(descriptor.error());
  auto data = reader.read_bytes(*descriptor, kPrefabDataBytes);
  if (!data) return memory_failure(data.error());
  return PrefabHeader{*descriptor, std::move(*data)};
}

// The order of the tests decides when several bits are set: 0x14 yields "off" and 0x18 yields "l".
std::string nav_tag(std::uint32_t flags) {
  if (flags & kNavOffLane) return "off";
  if (flags & kNavLeftTurn) return "l";
  if (flags & kNavRightTurn) return "r";
  return "junction";
}

struct PrefabPlacement {
  double x = 0, y = 0, z = 0;  // world origin
  Rotation q;
};

// The 32 bytes hold three floats, two 16-bit sector numbers at 12 and 14, and the quaternion from
// 16 on.
MemoryResult<PrefabPlacement> decode_prefab_placement(std::span<const std::uint8_t> b) {
  const auto origin = nav_vector(b, 0);
  if (!origin) return memory_failure(origin.error());
  const auto sx = field_u16(b, 12), sz = field_u16(b, 14);
  if (!sx) return memory_failure(sx.error());
  if (!sz) return memory_failure(sz.error());
  const auto q = nav_rotation(b, 16);
  if (!q) return memory_failure(q.error());
  // Sectors are 512 m wide and signed, so the unsigned words are reinterpreted before scaling.
  // With a local x of 100, a sector word of 0xFFFF is -1 and gives a world x of -412. Height has
  // no sector part.
  return PrefabPlacement{origin->x + 512.0 * static_cast<std::int16_t>(*sx), origin->y,
                         origin->z + 512.0 * static_cast<std::int16_t>(*sz), *q};
}

// One navigation curve as a lane, and its successor list; NoJunction for a length or successor
// outside the accepted ranges.
NativeResult<std::vector<std::size_t>> build_nav_lane(std::span<const std::uint8_t> c, const PrefabPlacement& at,
                                                      std::uint32_t version, std::uint32_t count, bool company,
                                                      LaneCurve& lane) {
  // Positions and rotations are relative to the prefab. The two points fill bytes 16 to 39, the
  // two rotations bytes 40 to 71, and the length follows at 72.
  const auto s = nav_vector(c, 16), e = nav_vector(c, 28);
  if (!s) return native_failure(s.error());
  if (!e) return native_failure(e.error());
  const auto ps = nav_rotation(c, 40), pe = nav_rotation(c, 56);
  if (!ps) return native_failure(ps.error());
  if (!pe) return native_failure(pe.error());
  const shm::Vec2 start = rotate_local_xz(at.q, *s), end = rotate_local_xz(at.q, *e);
  const auto fs = curve_forward_xz(at.q, *ps);
  if (!fs) return native_failure(fs.error());
  const auto fe = curve_forward_xz(at.q, *pe);
  if (!fe) return native_failure(fe.error());
  const auto length = nav_f32(c, 72);
  if (!length) return native_failure(length.error());
  // Written as a negated range so that a NaN length is rejected too. Both ends are exclusive.
  if (!(*length > 0.0f && *length < 5000.0f)) return native_failure(NativeErrorKind::NoJunction);
  // A third of the straight distance between the ends, used to scale the end directions into curve
  // handles: ends 30 m apart give handles of 10 m. The prefab's rotation preserves distances, so
  // local coordinates serve as well as world ones.
  const double h = std::sqrt((s->x - e->x) * (s->x - e->x) + (s->y - e->y) * (s->y - e->y) +
                             (s->z - e->z) * (s->z - e->z)) / 3.0;
  const auto flags = field_u32(c, 8);
  if (!flags) return native_failure(flags.error());
  lane.tag = nav_tag(*flags);
  lane.access_mask = *flags & kNavAccessBits;
  lane.nav_bit15 = (*flags & kNavBit15) != 0;
  lane.company_lane = company;
  // Other versions keep the lane's own defaults for id and class, as does an id of 2^31 or more
  // for the id alone. The class is bits 16 to 19 of the flags, so 0x50000 gives 5.
  if (versioned_prefab(version)) {
    const auto id = field_u64(c, 120);
    if (!id) return native_failure(id.error());
    if (*id < (std::uint64_t{1} << 31)) lane.nav_id = static_cast<std::uint32_t>(*id);
    lane.nav_class = (*flags >> 16) & 15u;
  }
  const auto fsy = curve_forward_y(at.q, *ps), fey = curve_forward_y(at.q, *pe);
  if (!fsy) return native_failure(fsy.error());
  if (!fey) return native_failure(fey.error());
  // The last two values are the vertical parts of the same handles whose x and z parts are set
  // below. All three components must use the same h, or height and plan position would drift apart
  // along the curve.
  lane.geometry.height =
      shm::LaneHeight{at.y + rotate_local_y(at.q, *s), at.y + rotate_local_y(at.q, *e), *fsy * h, *fey * h};
  lane.geometry.start = {at.x + start.x, at.z + start.z};
  lane.geometry.end = {at.x + end.x, at.z + end.z};
  // Handles are offsets, so the prefab's origin is not added to them. The end handle points
  // forward in the direction of travel, just as the start handle does.
  lane.geometry.start_handle = {fs->x * h, fs->z * h};
  lane.geometry.end_handle = {fe->x * h, fe->z * h};
  lane.length = *length;

  // Zero successors is valid and marks a lane that leaves the junction, which is how
  // check_junction_feeds_lane finds exits.
  const auto next_count = field_u32(c, 108);
  if (!next_count) return native_failure(next_count.error());
  if (*next_count > kMaxNavSuccessors) return native_failure(NativeErrorKind::NoJunction);
  std::vector<std::size_t> next;
  for (std::uint32_t k = 0; k < *next_count; ++k) {
    const auto index = field_u32(c, 76 + 4 * k);
    if (!index) return native_failure(index.error());
    // With 12 curves the accepted indices are 0 to 11. A word of 0xFFFFFFFF reads as -1 and is
    // refused, so what is returned can index the lane list directly.
    const auto signed_index = static_cast<std::int32_t>(*index);
    if (signed_index < 0 || static_cast<std::uint32_t>(signed_index) >= count)
      return native_failure(NativeErrorKind::NoJunction);
    next.push_back(static_cast<std::size_t>(signed_index));
  }
  return next;
}

}  // namespace

// Only rotation is applied, and the caller adds the prefab's origin. With w and y both at 0.7071,
// the local vector (0, 0, -5) becomes (-5, 0).
shm::Vec2 rotate_local_xz(const Rotation& q, const LocalVector& v) {
  const double r1 = (1 - 2 * (q.y * q.y + q.z * q.z)) * v.x + 2 * (q.x * q.y - q.w * q.z) * v.y +
                    2 * (q.x * q.z + q.w * q.y) * v.z;
  const double r3 = 2 * (q.x * q.z - q.w * q.y) * v.x + 2 * (q.y * q.z + q.w * q.x) * v.y +
                    (1 - 2 * (q.x * q.x + q.y * q.y)) * v.z;
  return {r1, r3};
}

double rotate_local_y(const Rotation& q, const LocalVector& v) {
  return 2 * (q.x * q.y + q.w * q.z) * v.x + (1 - 2 * (q.x * q.x + q.z * q.z)) * v.y +
         2 * (q.y * q.z - q.w * q.x) * v.z;
}

// The curve's own rotation acts first and the prefab's second. Only p is checked here;
// read_junction_lanes checks q once before any curve is built.
NativeResult<shm::Vec2> curve_forward_xz(const Rotation& q, const Rotation& p) {
  const auto f = nav_local_forward(p);
  if (!f) return native_failure(f.error());
  return rotate_local_xz(q, *f);
}

NativeResult<double> curve_forward_y(const Rotation& q, const Rotation& p) {
  const auto f = nav_local_forward(p);
  if (!f) return native_failure(f.error());
  return rotate_local_y(q, *f);
}

std::size_t JunctionKeyHash::operator()(const JunctionKey& key) const {
  // The fields are packed without gaps into 8 + 68 + 1 + 32 = 109 bytes. Hashing the struct's
  // memory directly would take in padding, whose content may differ between equal keys.
  std::array<char, 8 + kPrefabDataBytes + 1 + kPrefabPlacementBytes> raw{};
  std::memcpy(raw.data(), &key.descriptor, 8);
  std::memcpy(raw.data() + 8, key.data.data(), kPrefabDataBytes);
  raw[8 + kPrefabDataBytes] = key.company ? 1 : 0;
  std::memcpy(raw.data() + 9 + kPrefabDataBytes, key.placement.data(), kPrefabPlacementBytes);
  return std::hash<std::string_view>{}(std::string_view(raw.data(), raw.size()));
}

// Null means a miss. A lookup does not refresh an entry's age, and the pointer stays good only
// until that entry is evicted.
const JunctionLanes* JunctionLaneCache::find(const JunctionKey& key) const {
  const auto found = lanes_.find(key);
  return found == lanes_.end() ? nullptr : &found->second;
}

void JunctionLaneCache::insert(const JunctionKey& key, JunctionLanes lanes) {
  // A replaced entry keeps its place in order_. Pushing the key again would list it twice and
  // break the one-to-one match between order_ and lanes_ that eviction depends on.
  if (auto found = lanes_.find(key); found != lanes_.end()) {
    found->second = std::move(lanes);
    return;
  }
  // Room is made before the new entry goes in, so the map does not grow past kMaxEntries.
  if (lanes_.size() >= kMaxEntries && !order_.empty()) {
    lanes_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  lanes_.emplace(key, std::move(lanes));
}

NativeResult<bool> has_company_spawn_point(const NativeRead& reader, std::span<const std::uint8_t> prefab_data,
                                           std::uint64_t descriptor) {
  const auto count = field_u32(prefab_data, kPrefabSpawnCountOffset);
  if (!count) return native_failure(count.error());
  // Tested before the version, so a prefab without spawn points is answered whatever its version.
  // With spawn points the version must be a known one, since the entry size depends on it.
  if (*count == 0) return false;
  const auto version = field_u32(prefab_data, kPrefabVersionOffset);
  if (!version) return native_failure(version.error());
  if (!versioned_prefab(*version)) return native_failure(NativeErrorKind::NoJunction);
  const auto offset = field_u32(prefab_data, kPrefabSpawnArrayOffset);
  if (!offset) return native_failure(offset.error());
  if (*count > kMaxSpawnPoints || *offset < 96 || *offset >= kPrefabArrayOffsetLimit)
    return native_failure(NativeErrorKind::NoJunction);
  // Versions 22 and 23 use 32-byte entries, 24 and 25 use 36, with the kind at byte 28 in both.
  // Three entries at version 24 take 108 bytes, and the last kind is read at 100.
  const std::uint64_t size = *version < 24 ? 32 : 36;
  const auto at = checked_add(descriptor, *offset);
  if (!at) return native_failure(at.error());
  const auto len = checked_mul(*count, size);
  if (!len) return native_failure(len.error());
  const auto points = reader.read_bytes(*at, *len);
  if (!points) return native_failure(points.error());
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto kind = field_u32(*points, i * size + 28);
    if (!kind) return native_failure(kind.error());
    if (*kind == kCompanySpawnKind) return true;
  }
  return false;
}

NativeResult<bool> is_company_item(const NativeRead& reader, std::uint64_t item) {
  const auto header = read_prefab_header(reader, item);
  if (!header) return native_failure(header.error());
  return has_company_spawn_point(reader, header->data, header->descriptor);
}

NativeResult<JunctionLanes> read_junction_lanes(const NativeRead& reader, std::uint64_t item,
                                                JunctionLaneCache* cache) {
  const auto kind_at = checked_add(item, kItemKindOffset);
  if (!kind_at) return native_failure(kind_at.error());
  const auto kind = reader.read_u8(*kind_at);
  if (!kind) return native_failure(kind.error());
  // Must come before the link is followed, since the prefab offsets have a meaning only for this
  // kind of item.
  if (*kind != kPrefabItemKind) return native_failure(NativeErrorKind::NoJunction);
  const auto header = read_prefab_header(reader, item);
  if (!header) return native_failure(header.error());
  const auto company = has_company_spawn_point(reader, header->data, header->descriptor);
  if (!company) return native_failure(company.error());
  const auto count = field_u32(header->data, kPrefabCurveCountOffset);
  if (!count) return native_failure(count.error());
  // Has to stand ahead of the range check below, which would report a curve count of zero as
  // NoJunction and hide the company case.
  if (*count == 0 && *company) return native_failure(NativeErrorKind::CompanyEntry);
  const auto offset = field_u32(header->data, kPrefabCurveArrayOffset);
  if (!offset) return native_failure(offset.error());
  if (*count < 1 || *count > kMaxNavCurves || *offset < 64 || *offset >= kPrefabArrayOffsetLimit)
    return native_failure(NativeErrorKind::NoJunction);
  const auto placement_at = checked_add(item, kPrefabPlacementOffset);
  if (!placement_at) return native_failure(placement_at.error());
  const auto placement = reader.read_bytes(*placement_at, kPrefabPlacementBytes);
  if (!placement) return native_failure(placement.error());

  JunctionKey key;
  // The key is made of the bytes just read, so a changed header, placement or company flag misses
  // by itself. A hit is returned as a copy, independent of later evictions.
  if (cache) {
    key.descriptor = header->descriptor;
    std::memcpy(key.data.data(), header->data.data(), kPrefabDataBytes);
    key.company = *company;
    std::memcpy(key.placement.data(), placement->data(), kPrefabPlacementBytes);
    if (const JunctionLanes* hit = cache->find(key)) return *hit;
  }

  const auto curves_at = checked_add(header->descriptor, *offset);
  if (!curves_at) return native_failure(curves_at.error());
  const auto curves_len = checked_mul(*count, kNavCurveBytes);
  if (!curves_len) return native_failure(curves_len.error());
  const auto curves = reader.read_bytes(*curves_at, *curves_len);
  if (!curves) return native_failure(curves.error());

  const auto at = decode_prefab_placement(*placement);
  if (!at) return native_failure(at.error());
  // The rotation helpers do not test the prefab's quaternion, so it is refused here before it can
  // distort the lanes.
  if (!quaternion_forward_xz(at->q.w, at->q.x, at->q.y, at->q.z)) return native_failure(NativeErrorKind::NoCurve);
  const auto version = field_u32(header->data, kPrefabVersionOffset);
  if (!version) return native_failure(version.error());

  JunctionLanes out;
  // Sized up front so that each curve fills the slot of its own index, which is the number the
  // successor lists refer to.
  out.lanes.resize(*count);
  out.successors.reserve(*count);
  const std::span<const std::uint8_t> all(*curves);
  for (std::uint32_t j = 0; j < *count; ++j) {
    auto next = build_nav_lane(all.subspan(j * kNavCurveBytes, kNavCurveBytes), *at, *version, *count, *company,
                               out.lanes[j]);
    if (!next) return native_failure(next.error());
    out.successors.push_back(std::move(*next));
  }
  // The order matters: the second pass works on the lanes the first one returns, and both need the
  // complete successor lists.
  auto runs = mark_lane_change_runs(out.lanes, out.successors);
  if (!runs) return native_failure(runs.error());
  auto marked = mark_loop_and_through_lanes(*runs, out.successors);
  if (!marked) return native_failure(marked.error());
  out.lanes = std::move(*marked);
  // Reached only after both passes succeed, so a failed junction is read again next time.
  if (cache) cache->insert(key, out);
  return out;
}

// A missing step or one that is not a prefab answers false, while a failed read or curve
// evaluation is an error.
NativeResult<bool> check_junction_feeds_lane(const NativeRead& reader, const RouteItem* step, const LaneCurve& lane,
                                             double lateral, std::uint32_t access_mask) {
  if (!step) return false;
  const auto kind_at = checked_add(step->item, kItemKindOffset);
  if (!kind_at) return native_failure(kind_at.error());
  const auto kind = reader.read_u8(*kind_at);
  if (!kind) return native_failure(kind.error());
  if (*kind != kPrefabItemKind) return false;
  // A cheap test on the unshifted lane start that avoids reading the whole junction when the step
  // ends elsewhere. The negated form also turns a NaN distance into false.
  if (!(std::hypot(step->end.x - lane.geometry.start.x, step->end.z - lane.geometry.start.z) <= kFeedGap))
    return false;
  const auto junction = read_junction_lanes(reader, step->item, nullptr);
  if (!junction) return native_failure(junction.error());
  const auto p = shm::lane_curve_point(lane.geometry, 0.0, lateral);
  if (!p) return native_failure(NativeErrorKind::NoCurve);
  const std::size_t n = std::min(junction->lanes.size(), junction->successors.size());
  for (std::size_t i = 0; i < n; ++i) {
    const LaneCurve& exit = junction->lanes[i];
    // A lane with successors continues inside the junction, so its end is not an exit.
    if (!junction->successors[i].empty()) continue;
    // A mask of zero is open to everyone. Otherwise one shared bit is enough: 0x60 passes for
    // 0x20, but 0x40 does not.
    if (exit.access_mask != 0 && (exit.access_mask & access_mask) == 0) continue;
    const auto x = shm::lane_curve_point(exit.geometry, 1.0, 0.0);
    if (!x) return native_failure(NativeErrorKind::NoCurve);
    // Position and direction must both agree. An exit 0.5 m away and turned by 10 degrees passes
    // with a dot of 0.985, while one turned by 20 degrees fails with 0.940.
    if (std::hypot(x->x - p->x, x->z - p->z) < kFeedDistance && x->tx * p->tx + x->tz * p->tz > kFeedDot) return true;
  }
  return false;
}

NativeResult<JunctionLanes> GameJunctionLanes::read_junction_lanes(const NativeRead& reader,
                                                                   std::uint64_t item) const {
  // The namespace qualifier selects the free function; without it the name would resolve to this
  // method.
  return itinerary::read_junction_lanes(reader, item, nullptr);
}

const JunctionLaneSource& game_junction_lanes() {
  // Built on first use and kept until the program ends, so callers may hold the reference.
  static const GameJunctionLanes source;
  return source;
}

}  // namespace drovara::native::itinerary

#pragma once
// The lanes of a junction (a prefab item) read from game memory: the prefab model's navigation
// curves, placed in the world by the item's position, sector and rotation, marked by the two
// lane-graph analyses, with the links from each lane to the lanes that may follow it. Reading
// one costs a block of up to 270 KB and both analyses, so per-tick callers pass the controller's
// JunctionLaneCache.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>

#include "native/gps_route.hpp"
#include "native/junction_lanes.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::native::itinerary {

// The prefab descriptor's first 68 bytes, `PrefabData`.
inline constexpr std::uint64_t kPrefabDataBytes = 68;
inline constexpr std::uint64_t kPrefabVersionOffset = 0;
inline constexpr std::uint64_t kPrefabCurveCountOffset = 8;
inline constexpr std::uint64_t kPrefabSpawnCountOffset = 20;
inline constexpr std::uint64_t kPrefabCurveArrayOffset = 52;
inline constexpr std::uint64_t kPrefabSpawnArrayOffset = 64;
inline constexpr std::uint64_t kPrefabPlacementBytes = 32;
inline constexpr std::uint64_t kNavCurveBytes = 132;
inline constexpr std::uint32_t kMaxNavCurves = 2048;
inline constexpr std::uint32_t kMaxSpawnPoints = 512;
inline constexpr std::uint64_t kPrefabArrayOffsetLimit = 33554432;  // 32 MiB, exclusive
inline constexpr std::uint32_t kCompanySpawnKind = 13;

struct Rotation {
  double w = 1, x = 0, y = 0, z = 0;
};
struct LocalVector {
  double x = 0, y = 0, z = 0;
};

// Row 1 and row 3 of the item rotation applied to v: the world (x, z) of a local vector.
shm::Vec2 rotate_local_xz(const Rotation& q, const LocalVector& v);
// Row 2: its world height.
double rotate_local_y(const Rotation& q, const LocalVector& v);
// The world forward of a navigation curve's local rotation p placed by q: R(q) R(p) (0, 0, -1).
// NoCurve when p is not a unit quaternion within 0.02. Neither normalises.
NativeResult<shm::Vec2> curve_forward_xz(const Rotation& q, const Rotation& p);
NativeResult<double> curve_forward_y(const Rotation& q, const Rotation& p);

// One placed prefab: its descriptor, header, company flag and placement, all compared byte for byte.
struct JunctionKey {
  std::uint64_t descriptor = 0;
  std::array<std::uint8_t, kPrefabDataBytes> data{};
  bool company = false;
  std::array<std::uint8_t, kPrefabPlacementBytes> placement{};
  friend bool operator==(const JunctionKey&, const JunctionKey&) = default;
};
struct JunctionKeyHash {
  std::size_t operator()(const JunctionKey& key) const;
};

// The controller's cache of junctions read and marked, one entry per placed prefab. Bounded: a
// long drive meets junctions without end, so past 1024 entries the oldest by first insertion
// goes. A miss reads the junction again, so the answers do not change.
class JunctionLaneCache {
 public:
  static constexpr std::size_t kMaxEntries = 1024;

  const JunctionLanes* find(const JunctionKey& key) const;
  void insert(const JunctionKey& key, JunctionLanes lanes);
  std::size_t size() const { return lanes_.size(); }
  bool contains(const JunctionKey& key) const { return lanes_.count(key) != 0; }

 private:
  std::unordered_map<JunctionKey, JunctionLanes, JunctionKeyHash> lanes_;
  std::deque<JunctionKey> order_;
};

// The marked lanes of the junction item with their successor lists. NoJunction for another kind
// or a header or curve outside the accepted ranges, CompanyEntry for a company prefab without
// curves, NoCurve for a rotation that is not a unit quaternion; read errors unchanged. Nothing is
// cached for a junction that failed.
NativeResult<JunctionLanes> read_junction_lanes(const NativeRead& reader, std::uint64_t item,
                                                JunctionLaneCache* cache);

// Whether the prefab has a spawn point of the company kind. `prefab_data` is the descriptor's
// first 68 bytes.
NativeResult<bool> has_company_spawn_point(const NativeRead& reader, std::span<const std::uint8_t> prefab_data,
                                           std::uint64_t descriptor);
// has_company_spawn_point of the item's prefab; the item's kind is not looked at.
NativeResult<bool> is_company_item(const NativeRead& reader, std::uint64_t item);
// Whether the junction of the step has an exit lane open to `access_mask` that ends where `lane`
// begins (moved sideways by `lateral`).
NativeResult<bool> check_junction_feeds_lane(const NativeRead& reader, const RouteItem* step, const LaneCurve& lane,
                                             double lateral, std::uint32_t access_mask);

// The junction source of the traffic readers over the real junction reader, without a cache.
class GameJunctionLanes final : public JunctionLaneSource {
 public:
  NativeResult<JunctionLanes> read_junction_lanes(const NativeRead& reader, std::uint64_t item) const override;
};
const JunctionLaneSource& game_junction_lanes();

}  // namespace drovara::native::itinerary

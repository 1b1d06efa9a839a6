#pragma once
// The collision guard's verdict on the path ahead: clear, blocked, limited by a speed cap,
// unavailable or unsupported, with the texts that explain it.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shm/lane_curve.hpp"

namespace drovara::collision {

// In this order; the names are "clear", "blocked", "limited", "unavailable", "unsupported".
enum class ScanOutcome : std::uint8_t { Clear, Blocked, Limited, Unavailable, Unsupported };
std::string_view scan_outcome_name(ScanOutcome outcome);

enum class ObstacleCategory : std::uint8_t {
  RoadSupport,
  Cone,
  Barrier,
  WorkZoneSign,
  ParkedOrDynamicVehicle,
  DynamicObstacle,
  StaticObstacle,
};

// A box given by its four corner points in the horizontal plane (x, z), world metres.
using CornerBox = std::array<shm::Vec2, 4>;

struct WorldPoint {
  double x = 0;
  double y = 0;
  double z = 0;
};

// Where a rig body touches an obstacle along the swept path.
struct CollisionContact {
  std::uint32_t body_index = 0;
  double segment_start_m = 0;
  std::string geometry;  // kind of obstacle geometry that was hit
  std::optional<std::array<WorldPoint, 3>> triangle;
  // Heights of the triangle's vertices above the floor of the body's box, metres.
  std::optional<std::array<double, 3>> triangle_above_box_floor_m;
};

// A guard verdict. A value type: copying it duplicates every text and list.
struct CollisionVerdict {
  ScanOutcome outcome = ScanOutcome::Clear;
  std::optional<double> cap_ms;
  std::optional<double> distance_m;
  std::optional<std::string> object_id;
  std::string reason;  // empty when the verdict gives none
  std::optional<ObstacleCategory> category;
  std::optional<std::string> diagnostic;
  std::optional<std::string> last_rejection;
  std::optional<std::string> scan_diagnostic;
  bool rejoin = false;
  std::vector<CornerBox> trailer_boxes;
  std::optional<CollisionContact> contact;
  // Loop time (s) of the scene observation the verdict rests on; -infinity when none.
  double observed_at = -std::numeric_limits<double>::infinity();

  // Unavailable with cap 0: the deadline passed before the first step was checked.
  static CollisionVerdict timed_out();
  // Clear only up to `distance_m`, capped to stop before it at `speed_ms`.
  static CollisionVerdict limited(double distance_m, double speed_ms, std::string message);
};

namespace guard {
// An independent copy of the verdict, every text and list duplicated.
inline CollisionVerdict clone_scan_record(const CollisionVerdict& verdict) { return verdict; }
}  // namespace guard

}  // namespace drovara::collision

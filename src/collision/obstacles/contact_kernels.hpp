#pragma once
// The small geometric routines the obstacle scan composes: the contact of a linearly moving
// oriented box with a triangle, swept-box checks and bounds, support tests that tell drivable
// ground from an obstacle, the refinement of a rotating unit's contact, and triangle keys.
// Pure functions; times are fractions of one sweep step in [0, 1].

#include <cstdint>
#include <array>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collision/math/geometry.hpp"
#include "collision/math/prepared_mesh.hpp"
#include "collision/path/rig_sweep.hpp"

namespace drovara::collision::obstacles {

using math::Aabb;
using math::SweptBox;
using math::Triangle;
using math::Vec3;

struct Contact {
  bool touched = false;
  double entry = 0;
  double exit = 0;
  friend bool operator==(const Contact&, const Contact&) = default;
};
using ContactResult = math::GeometryResult<Contact>;

// Separating axes over time. With `validate` the box and the triangle are checked first.
ContactResult swept_box_triangle_contact(const Triangle& triangle, const SweptBox& box, bool validate);
math::GeometryResult<bool> validate_swept_box(const SweptBox& box);
// The axis-aligned box over the whole motion.
Aabb swept_box_bounds(const SweptBox& box);

// Per-step memo of inner box bounds by unit index; made empty at the start of every step.
using InnerBoundsMemo = std::unordered_map<std::uint32_t, Aabb>;
Aabb inner_box_bounds(InnerBoundsMemo& memo, std::uint32_t unit, const SweptBox& inner);

// Separated on some axis by more than the 1e-8 tolerance.
inline bool disjoint(const Aabb& a, const Aabb& b) { return !math::overlaps(a, b); }
// Whether a box from `cursor` on overlaps the query; the cursor moves past the hit or to the end.
bool any_overlap(std::span<const Aabb> boxes, std::size_t& cursor, const Aabb& query);

// a + b R, R the distance from the pivot to the box corner farthest from it.
double uncertainty_radius(const Aabb& box, Vec3 pivot, double translation, double rotation);

bool triangle_below_floor(const Triangle& triangle, Vec3 n, const SweptBox& box, double allowance);
Vec3 closest_point_on_triangle(const Triangle& triangle, Vec3 p);
bool inner_box_support(const Triangle& triangle, Vec3 n, const SweptBox& inner, double t, double support_slope_cos2,
                       double native_support_clearance_m);
bool outer_box_support(const Triangle& triangle, Vec3 n, const SweptBox& outer, double ground_extension, double t,
                       bool inner_present, double support_slope_cos2, double wheel_extension_max_m);

// Sub-boxes of a rotating step: step index, unit index, inner flag, margin.
using SubBoxKey = std::tuple<std::size_t, std::uint32_t, bool, double>;
using SubBoxCache = std::map<SubBoxKey, std::vector<SweptBox>>;
inline constexpr std::size_t kMaxSubBoxes = 256;
// A finer contact fraction for a unit that rotates during the step; the conservative result
// where the rotation would need more than 256 sub-boxes.
ContactResult refine_rotating_contact(const Triangle& triangle, const path::SweptSegment& segment,
                                      const ContactResult& conservative, SubBoxCache& cache, const SubBoxKey& key,
                                      double margin);

bool is_small_loose_obstacle(bool actor_kind_present, std::uint32_t actor_kind, const math::CollisionShape& shape);
// Heights of the vertices above the floor of the box whose centre is at `contact_point`.
std::array<double, 3> triangle_heights_above_floor(Vec3 contact_point, const SweptBox& box, const Triangle& triangle);

// The nine coordinates bit for bit, -0.0 as +0.0.
using TriangleKey = std::array<std::uint64_t, 9>;
struct TriangleKeyHash {
  std::size_t operator()(const TriangleKey& key) const;
};
using TriangleKeySet = std::unordered_set<TriangleKey, TriangleKeyHash>;
TriangleKey triangle_key(const Triangle& triangle);
// True when the key was present already (the set is then unchanged).
bool insert_triangle_key(TriangleKeySet& set, const TriangleKey& key);
bool contains_triangle_key(const TriangleKeySet& set, const TriangleKey& key);
TriangleKeySet build_support_set(std::span<const math::PreparedTriangle> candidates,
                                 std::span<const std::size_t> indices);

}  // namespace drovara::collision::obstacles

#pragma once
// Which static triangles near a rig unit are the road that carries it: the near-level triangles
// under its wheels and every near-level triangle joined to them across shared edges.

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "collision/math/prepared_mesh.hpp"

namespace drovara::collision::support {

using math::Vec3;

inline constexpr std::size_t kMaxSupportTriangles = 4096;
inline constexpr std::size_t kMaxSupportWheels = 16;
inline constexpr std::size_t kMaxCellEntries = 512;
inline constexpr std::size_t kMaxGridEntries = 65536;

enum class SupportFailure { Budget, Geometry };
struct SupportError {
  SupportFailure kind = SupportFailure::Budget;
  math::GeometryError geometry;  // Geometry only
  friend bool operator==(const SupportError&, const SupportError&) = default;
};

// Ascending indices into `triangles`. `ground` is the unit's ground-extended box, `body` its own
// bounds; both stand at the start of the step (their displacement is ignored).
util::Result<std::vector<std::size_t>, SupportError> classify_road_support(
    std::span<const math::PreparedTriangle> triangles, std::span<const Vec3> wheels, const math::SweptBox& ground,
    const math::SweptBox& body);

// Distance t >= 0 down along -up from p to the triangle, or none.
std::optional<double> ray_triangle_hit(const math::Triangle& triangle, Vec3 normal, Vec3 p, Vec3 up);
// The edges share their ends within 4 cm, or are collinear and overlap enough.
bool edges_adjacent(Vec3 p0, Vec3 p1, Vec3 q0, Vec3 q1);
std::vector<std::size_t> sorted_indices(const std::set<std::size_t>& indices);

}  // namespace drovara::collision::support

/*
 * Finds the triangles that carry a unit in two stages: each wheel point is dropped along the
 * ground box's up axis, and the accepted hits seed a flood fill that spreads over matching edges.
 * Both stages rest on one candidate flag per triangle, set beforehand from its slope and its
 * contact with the body. A hash grid of candidate edges limits which pairs the fill compares.
 * Input or grid lists beyond the caps end in an error, not in a partial set.
 */
#include "collision/support/road_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "collision/obstacles/contact_kernels.hpp"

namespace drovara::collision::support {

namespace {

using math::cross;
using math::dot;

constexpr double kMinNormal2 = 1e-16;
// Squared cosines, compared without square roots: 0.85 admits slopes up to about 22.8 degrees from
// up, and 0.94 joins normals up to about 14.2 degrees apart.
constexpr double kCandidateCos2 = 0.85;
constexpr double kJoinCos2 = 0.94;
constexpr double kTie = 1e-8;
constexpr double kBelowGroundM = 0.38;
// Equals the square root of kEndTolerance2, so edges whose ends match within 4 cm share a cell
// even with a cell border between them.
constexpr double kCellPadM = 0.04;
constexpr double kEndTolerance2 = 0.0016;

double norm2(Vec3 v) { return dot(v, v); }

// Converting an out-of-range double to an integer is undefined, so the ends are clamped first. The
// negated comparisons also catch NaN, which becomes the minimum.
std::int64_t saturating_cell(double v) {
  const double f = std::floor(v);
  if (!(f > static_cast<double>(std::numeric_limits<std::int64_t>::min()))) return std::numeric_limits<std::int64_t>::min();
  if (!(f < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(f);
}

using Cell = std::array<std::int64_t, 3>;
struct CellHash {
  std::size_t operator()(const Cell& c) const {
    std::size_t h = 1469598103934665603ULL;
    for (std::int64_t v : c) h = (h ^ static_cast<std::size_t>(v)) * 1099511628211ULL;
    return h;
  }
};
struct EdgeEntry {
  std::size_t triangle = 0;
  Vec3 a;
  Vec3 b;
};

std::array<std::pair<Vec3, Vec3>, 3> edges_of(const math::PreparedTriangle& t) {
  return {{{t.a, t.b}, {t.b, t.c}, {t.c, t.a}}};
}

// Calls visit(cell) over the edge's padded cell range, x outermost; false stops the walk.
template <class Visit>
bool for_each_cell(Vec3 a, Vec3 b, Visit&& visit) {
  Cell lo, hi;
  for (int j = 0; j < 3; ++j) {
    const double u = math::component(a, j), v = math::component(b, j);
    lo[static_cast<std::size_t>(j)] = saturating_cell(std::min(u, v) - kCellPadM);
    hi[static_cast<std::size_t>(j)] = saturating_cell(std::max(u, v) + kCellPadM);
  }
  for (std::int64_t x = lo[0]; x <= hi[0]; ++x) {
    for (std::int64_t y = lo[1]; y <= hi[1]; ++y) {
      for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
        if (!visit(Cell{x, y, z})) return false;
        // Leaving before the increment keeps a range that ends at the largest int64 from
        // overflowing; the outer loops do the same.
        if (z == hi[2]) break;
      }
      if (y == hi[1]) break;
    }
    if (x == hi[0]) break;
  }
  return true;
}

math::Aabb box_bounds_at_start(const math::SweptBox& box) {
  math::SweptBox still = box;
  still.d = {};
  return obstacles::swept_box_bounds(still);
}

}  // namespace

std::optional<double> ray_triangle_hit(const math::Triangle& tri, Vec3 n, Vec3 p, Vec3 up) {
  const double g = dot(n, up);
  if (std::abs(g) < 1e-12) return std::nullopt;
  // Solves dot(n, p - t * up - a) = 0 for t. With n = up = (0,1,0), a at height 0 and p at height
  // 2, t is 2.
  const double t = dot(n, p - tri.a) / g;
  if (t < -1e-8) return std::nullopt;
  const Vec3 q = p - t * up;
  // When n is the cross product of two edges, each product below is a barycentric weight times
  // |n|², so this slack is the same share of any triangle, large or small. n must agree with the
  // winding, or the signs flip.
  const double slack = -1e-9 * norm2(n);
  if (dot(cross(tri.b - tri.a, q - tri.a), n) >= slack && dot(cross(tri.c - tri.b, q - tri.b), n) >= slack &&
      dot(cross(tri.a - tri.c, q - tri.c), n) >= slack) {
    return std::max(t, 0.0);
  }
  return std::nullopt;
}

bool edges_adjacent(Vec3 p0, Vec3 p1, Vec3 q0, Vec3 q1) {
  // Ends are compared both ways round, as neighbours with the same winding run their shared edge
  // in opposite directions.
  if ((norm2(p0 - q0) <= kEndTolerance2 && norm2(p1 - q1) <= kEndTolerance2) ||
      (norm2(p0 - q1) <= kEndTolerance2 && norm2(p1 - q0) <= kEndTolerance2)) {
    return true;
  }
  const double lp = norm2(p1 - p0);
  const double lq = norm2(q1 - q0);
  // An edge of 0.1 mm or less has no usable direction and can match only by its ends.
  if (lp <= 1e-8 || lq <= 1e-8) return false;
  const double d = dot(p1 - p0, q1 - q0);
  if (d * d < 0.998 * lp * lq) return false;
  // The longer edge serves as the base, so a short edge lying along part of a long one still
  // counts.
  const bool p_base = lp >= lq;
  const Vec3 s0 = p_base ? p0 : q0, s1 = p_base ? p1 : q1;
  const Vec3 o0 = p_base ? q0 : p0, o1 = p_base ? q1 : p1;
  const double base = std::sqrt(p_base ? lp : lq);
  const double other = std::sqrt(p_base ? lq : lp);
  const Vec3 dir = s1 - s0;
  double u[2];
  const Vec3 ends[2] = {o0, o1};
  for (int k = 0; k < 2; ++k) {
    // u is in metres along the base; dividing by base once more gives the fraction of dir, and so
    // the foot point from which the end may stray 4 cm.
    u[k] = dot(ends[k] - s0, dir) / base;
    if (norm2(ends[k] - (s0 + (u[k] / base) * dir)) > kEndTolerance2) return false;
  }
  // Negative when the edges lie apart. For a 2 m base and a 6 cm edge from 1.98 to 2.04, the
  // overlap is 0.02 and the need is 0.03, so they are not adjacent; edges of 10 cm and more need 5
  // cm.
  const double overlap = std::min(std::max(u[0], u[1]), base) - std::max(std::min(u[0], u[1]), 0.0);
  return overlap >= std::min(0.5 * other, 0.05);
}

std::vector<std::size_t> sorted_indices(const std::set<std::size_t>& indices) {
  return {indices.begin(), indices.end()};
}

util::Result<std::vector<std::size_t>, SupportError> classify_road_support(
    std::span<const math::PreparedTriangle> triangles, std::span<const Vec3> wheels, const math::SweptBox& ground,
    const math::SweptBox& body) {
  const auto budget = util::Unexpected<SupportError>{SupportError{}};
  if (triangles.size() > kMaxSupportTriangles || wheels.size() > kMaxSupportWheels) return budget;
  if (triangles.empty() || wheels.empty()) return std::vector<std::size_t>{};
  const Vec3 up = ground.a1;

  // Candidates: near-level triangles that do not touch the unit's own body.
  math::SweptBox still_body = body;
  still_body.d = {};
  const math::Aabb body_bounds = box_bounds_at_start(body);
  std::vector<std::uint8_t> candidate(triangles.size(), 0);
  for (std::size_t j = 0; j < triangles.size(); ++j) {
    const math::PreparedTriangle& t = triangles[j];
    const double nn = norm2(t.n);
    const double nu = dot(t.n, up);
    // The squared dot product accepts normals facing up or down, and the negated form drops NaN
    // normals as well as degenerate ones.
    if (!(nn > kMinNormal2) || !(nu * nu >= kCandidateCos2 * nn * norm2(up))) continue;
    if (math::overlaps(t.bounds, body_bounds)) {
      auto hit = obstacles::swept_box_triangle_contact(math::Triangle{t.a, t.b, t.c}, still_body, false);
      if (!hit) return util::Unexpected<SupportError>{SupportError{SupportFailure::Geometry, hit.error()}};
      if (hit->touched) continue;
    }
    candidate[j] = 1;
  }

  // Heights along up from the ground box's centre.
  const double z_min = -kBelowGroundM - ground.e1;
  // The lowest point of the body box along up, at any tilt. An upright body centred 1.2 above the
  // ground box's centre with half height 1.0 gives 0.2, less the tolerance.
  const double floor = dot(body.c - ground.c, up) -
                       (body.e0 * std::abs(dot(body.a0, up)) + body.e1 * std::abs(dot(body.a1, up)) +
                        body.e2 * std::abs(dot(body.a2, up))) -
                       1e-8;

  std::set<std::size_t> support;
  std::vector<std::size_t> ties;
  for (const Vec3& p : wheels) {
    const Vec3 v = p - ground.c;
    const double z = dot(v, up);
    if (!(std::abs(dot(v, ground.a0)) <= ground.e0 + 1e-8 && std::abs(dot(v, ground.a2)) <= ground.e2 + 1e-8 &&
          z >= z_min)) {
      continue;
    }
    // The probe box spans the drop from the wheel to z_min and only prunes; the ray test itself
    // has no lower end, so the height is checked again below.
    const Vec3 end = p - (z - z_min) * up;
    const math::Aabb probe{{std::min(p.x, end.x), std::min(p.y, end.y), std::min(p.z, end.z)},
                           {std::max(p.x, end.x), std::max(p.y, end.y), std::max(p.z, end.z)}};
    ties.clear();
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < triangles.size(); ++j) {
      const math::PreparedTriangle& t = triangles[j];
      if (!math::overlaps(t.bounds, probe)) continue;
      const auto hit = ray_triangle_hit(math::Triangle{t.a, t.b, t.c}, t.n, p, up);
      if (!hit) continue;
      // A wheel above a shared edge hits both triangles at the same distance, so the nearest hits
      // are kept as a group.
      if (ties.empty() || *hit < best - kTie) {
        ties.assign(1, j);
        best = *hit;
      } else if (std::abs(*hit - best) <= kTie) {
        ties.push_back(j);
      }
    }
    if (ties.empty()) continue;
    const double h = z - best;
    // The search covers non-candidates too: if one of them is nearest, the wheel seeds nothing,
    // rather than reaching through it to a road below.
    const bool all_candidates = std::all_of(ties.begin(), ties.end(), [&](std::size_t j) { return candidate[j] != 0; });
    if (z_min - 1e-8 <= h && h < floor && all_candidates) support.insert(ties.begin(), ties.end());
  }
  if (support.empty()) return std::vector<std::size_t>{};

  // Edge grid of the candidates in 1 m cells.
  std::unordered_map<Cell, std::vector<EdgeEntry>, CellHash> grid;
  std::size_t entries = 0;
  for (std::size_t j = 0; j < triangles.size(); ++j) {
    if (!candidate[j]) continue;
    for (const auto& edge : edges_of(triangles[j])) {
      const Vec3& a = edge.first;
      const Vec3& b = edge.second;
      const bool fits = for_each_cell(a, b, [&](const Cell& cell) {
        auto& list = grid[cell];
        if (list.size() >= kMaxCellEntries || entries >= kMaxGridEntries) return false;
        // An edge is stored once per cell it covers, and each copy counts towards the grid limit.
        list.push_back({j, a, b});
        ++entries;
        return true;
      });
      if (!fits) return budget;
    }
  }

  // Flood fill across adjacent edges with similar normals; byte flags keep the visits cheap.
  std::vector<std::uint8_t> visited(triangles.size(), 0);
  // Triangles are marked when pushed, so none enters the stack twice.
  for (std::size_t j : support) visited[j] = 1;
  std::vector<std::size_t> stack(support.begin(), support.end());
  while (!stack.empty()) {
    const std::size_t n = stack.back();
    stack.pop_back();
    const math::PreparedTriangle& tn = triangles[n];
    const double nn = norm2(tn.n);
    for (const auto& edge : edges_of(tn)) {
      const Vec3& a = edge.first;
      const Vec3& b = edge.second;
      for_each_cell(a, b, [&](const Cell& cell) {
        const auto found = grid.find(cell);
        if (found == grid.end()) return true;
        for (const EdgeEntry& e : found->second) {
          if (visited[e.triangle]) continue;
          const Vec3 nk = triangles[e.triangle].n;
          const double d = dot(tn.n, nk);
          // The normal is compared with the neighbour's, not the seed's, so a road may bend
          // gradually: two joins of 10 degrees pass where one of 20 would not.
          if (d * d >= kJoinCos2 * nn * norm2(nk) && edges_adjacent(a, b, e.a, e.b)) {
            visited[e.triangle] = 1;
            stack.push_back(e.triangle);
          }
        }
        return true;
      });
    }
  }
  for (std::size_t j = 0; j < triangles.size(); ++j) {
    if (visited[j]) support.insert(j);
  }
  return sorted_indices(support);
}

}  // namespace drovara::collision::support

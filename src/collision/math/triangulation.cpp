/*
 * Converts each shape kind into world-space triangles, validating its pose, dimensions or vertices
 * first and returning an error instead of a partial list. Boxes come from eight corners, and
 * triangle lists are checked and copied. Spheres and capsules share one template, built once per
 * process: it is scaled by the radius, split into two halves moved apart along local x, joined by
 * a cylinder wall, and only then placed in the world.
 */
#include "collision/math/triangulation.hpp"

#include <cmath>
#include <limits>

namespace drovara::collision::math {

namespace {

// The vector must not be zero, as its length is the divisor.
Vec3 normalised(Vec3 v) {
  const double len = std::sqrt(dot(v, v));
  return {v.x / len, v.y / len, v.z / len};
}

double length(Vec3 v) { return std::sqrt(dot(v, v)); }

// Accepts 1 to 400000 triangles and fails as a whole on any nonfinite vertex. Degenerate faces
// pass through; preparing a mesh is what drops them.
GeometryResult<std::vector<Triangle>> copy_triangle_list(const std::vector<Triangle>& list) {
  if (list.empty() || list.size() > kMaxShapeTriangles) {
    return geometry_error(GeometryErrorKind::InvalidTriangleMeshBudget);
  }
  std::vector<Triangle> out;
  out.reserve(list.size());
  for (const Triangle& t : list) {
    if (!is_finite(t.a) || !is_finite(t.b) || !is_finite(t.c)) {
      return geometry_error(GeometryErrorKind::NonfiniteGeometry);
    }
    out.push_back(t);
  }
  return out;
}

GeometryResult<std::vector<Triangle>> box_triangles(const BoxShape& box) {
  auto frame = local_frame(box.pose);
  if (!frame) return util::unexpected(frame.error());
  if (!std::isfinite(box.hx) || !std::isfinite(box.hy) || !std::isfinite(box.hz)) {
    return geometry_error(GeometryErrorKind::NonfiniteGeometry);
  }
  // Zero is rejected along with negative values, so a flat box is an error.
  if (!(box.hx > 0) || !(box.hy > 0) || !(box.hz > 0)) {
    return geometry_error(GeometryErrorKind::InvalidBoxDimensions);
  }
  std::array<Vec3, 8> corners;
  for (unsigned i = 0; i < 8; ++i) {
    // Each bit of the index picks the sign on one axis: corner 5, binary 101, is (+hx, -hy, +hz).
    const Vec3 local{(i & 1) ? box.hx : -box.hx, (i & 2) ? box.hy : -box.hy, (i & 4) ? box.hz : -box.hz};
    corners[i] = frame->to_world(local);
  }
  static constexpr std::array<std::array<unsigned, 4>, 6> kFaces = {
      {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}}};
  std::vector<Triangle> out;
  out.reserve(12);
  // Each face lists its corners around the perimeter, so cutting from the first to the third gives
  // two triangles that cover it, 12 in all.
  for (const auto& f : kFaces) {
    out.push_back({corners[f[0]], corners[f[1]], corners[f[2]]});
    out.push_back({corners[f[0]], corners[f[2]], corners[f[3]]});
  }
  return out;
}

}  // namespace

std::uint32_t sphere_template_midpoint(std::vector<Vec3>& vertices, MidpointMap& midpoints, std::uint32_t a,
                                       std::uint32_t b) {
  // Sorting the pair lets both triangles that share an edge find the same midpoint, whichever
  // direction they walk it. Without that, vertices would be duplicated and shared edges could no
  // longer be recognised by index.
  const auto key = std::make_pair(std::min(a, b), std::max(a, b));
  if (auto it = midpoints.find(key); it != midpoints.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(vertices.size());
  // The sum is not halved because normalising cancels the factor.
  vertices.push_back(normalised(vertices[a] + vertices[b]));
  midpoints.emplace(key, index);
  return index;
}

SphereTemplate build_sphere_template() {
  constexpr double phi = 1.618033988749895;
  SphereTemplate t;
  auto& v = t.vertices;
  for (double j : {-1.0, 1.0}) {
    for (double k : {-1.0, 1.0}) v.push_back({0, j, k * phi});
  }
  for (double j : {-1.0, 1.0}) {
    for (double k : {-1.0, 1.0}) v.push_back({j, k * phi, 0});
  }
  for (double j : {-1.0, 1.0}) {
    for (double k : {-1.0, 1.0}) v.push_back({k * phi, 0, j});
  }
  // The icosahedron's faces are the triples whose sides all have its edge length 2.
  const auto is_edge = [&](std::uint32_t a, std::uint32_t b) { return std::abs(length(v[a] - v[b]) - 2.0) < 1e-8; };
  // Ascending indices visit each triple once, so each of the 20 faces is added once, with a
  // winding that is still arbitrary.
  for (std::uint32_t i = 0; i < 12; ++i) {
    for (std::uint32_t j = i + 1; j < 12; ++j) {
      for (std::uint32_t k = j + 1; k < 12; ++k) {
        if (is_edge(i, j) && is_edge(i, k) && is_edge(j, k)) t.triangles.push_back({i, j, k});
      }
    }
  }
  // This has to follow the face search, which depends on the unscaled edge length of 2.
  for (Vec3& p : v) p = normalised(p);
  // Each round replaces a triangle with three corner triangles and a middle one: faces go from 20
  // to 80 to 320, vertices from 12 to 42 to 162.
  for (int round = 0; round < 2; ++round) {
    MidpointMap midpoints;
    std::vector<std::array<std::uint32_t, 3>> next;
    next.reserve(t.triangles.size() * 4);
    for (const auto& [a, b, c] : t.triangles) {
      const std::uint32_t ab = sphere_template_midpoint(v, midpoints, a, b);
      const std::uint32_t bc = sphere_template_midpoint(v, midpoints, b, c);
      const std::uint32_t ca = sphere_template_midpoint(v, midpoints, c, a);
      next.push_back({a, ab, ca});
      next.push_back({ab, b, bc});
      next.push_back({ca, bc, c});
      next.push_back({ab, bc, ca});
    }
    t.triangles = std::move(next);
  }
  double nearest_plane = std::numeric_limits<double>::infinity();
  for (auto& tri : t.triangles) {
    const Vec3 k = cross(v[tri[1]] - v[tri[0]], v[tri[2]] - v[tri[0]]);
    const double g = dot(k, v[tri[0]]);
    // The origin is inside, so a normal pointing away from it gives a positive g; otherwise
    // swapping two corners turns the face outwards. Dividing |g| by the normal's length gives the
    // distance of the face plane.
    if (!(g > 0)) std::swap(tri[1], tri[2]);
    nearest_plane = std::min(nearest_plane, std::abs(g) / length(k));
  }
  // Pushing the nearest face out to the unit sphere puts the whole polyhedron outside it.
  const double scale = 1.0 / nearest_plane;
  for (Vec3& p : v) p = scale * p;
  return t;
}

const SphereTemplate& SphereTemplateOnce::get() {
  // Concurrent first callers wait here for one build. If the builder throws, the flag stays unset
  // and a later call tries again.
  std::call_once(once_, [this] { value_.emplace(build_()); });
  return *value_;
}

const SphereTemplate& sphere_template() {
  static SphereTemplateOnce once;
  return once.get();
}

GeometryResult<std::vector<Triangle>> rounded_shape_triangles(const CollisionPose& pose, double r, double h) {
  auto frame = local_frame(pose);
  if (!frame) return util::unexpected(frame.error());
  if (!std::isfinite(r) || !std::isfinite(h)) return geometry_error(GeometryErrorKind::NonfiniteGeometry);
  // A half height of zero is valid and means a sphere, while the radius must be positive.
  if (r <= 0 || h < 0) return geometry_error(GeometryErrorKind::InvalidRoundedShapeDimensions);

  const SphereTemplate& tmpl = sphere_template();
  const std::size_t vertex_count = tmpl.vertices.size();
  std::vector<Vec3> w;
  w.reserve(vertex_count);
  for (const Vec3& p : tmpl.vertices) w.push_back(r * p);

  std::vector<Triangle> out;
  out.reserve(tmpl.triangles.size() + 48);
  // Signs seen per edge (smaller index, larger index): bit 0 for +1, bit 1 for -1.
  std::vector<std::uint8_t> edge_signs(vertex_count * vertex_count, 0);
  // Ordering the two indices makes both triangles on an edge mark the same entry.
  const auto record = [&](std::uint32_t a, std::uint32_t b, std::uint8_t bit) {
    edge_signs[std::min(a, b) * vertex_count + std::max(a, b)] |= bit;
  };
  for (const auto& [i0, i1, i2] : tmpl.triangles) {
    const Vec3 n = cross(w[i1] - w[i0], w[i2] - w[i0]);
    // The template winds outwards, so the sign of n.x tells which end a face looks towards. The
    // whole triangle moves with that end, and n.x = 0 goes to the positive one.
    const double s = n.x >= 0 ? 1.0 : -1.0;
    const Vec3 shift{s * h, 0, 0};
    out.push_back({w[i0] + shift, w[i1] + shift, w[i2] + shift});
    const std::uint8_t bit = s > 0 ? 1 : 2;
    record(i0, i1, bit);
    record(i1, i2, bit);
    record(i2, i0, bit);
  }
  // With h = 0 the halves have not moved apart, so there is no gap to close.
  if (h > 0) {
    // Edges shared by both hemispheres bound the cylinder between them.
    const Vec3 shift{h, 0, 0};
    for (std::size_t a = 0; a < vertex_count; ++a) {
      for (std::size_t b = a + 1; b < vertex_count; ++b) {
        // The value 3 means one neighbour moved by +h and the other by -h, opening a gap of 2h
        // along x. Any other edge moved with both its neighbours and needs no wall.
        if (edge_signs[a * vertex_count + b] != 3) continue;
        const Vec3 u = w[a];
        const Vec3 v = w[b];
        // Two triangles fill the rectangle between the edge's two shifted copies.
        out.push_back({u - shift, v - shift, v + shift});
        out.push_back({u - shift, v + shift, u + shift});
      }
    }
  }
  // The pose is applied last because the shifts above run along the capsule's local x axis.
  for (Triangle& t : out) {
    t.a = frame->to_world(t.a);
    t.b = frame->to_world(t.b);
    t.c = frame->to_world(t.c);
  }
  return out;
}

GeometryResult<std::vector<Triangle>> shape_triangles(const CollisionShape& shape) {
  if (const auto* box = std::get_if<BoxShape>(&shape)) return box_triangles(*box);
  if (const auto* sphere = std::get_if<SphereShape>(&shape)) return rounded_shape_triangles(sphere->pose, sphere->r, 0);
  if (const auto* capsule = std::get_if<CapsuleShape>(&shape)) {
    return rounded_shape_triangles(capsule->pose, capsule->r, capsule->h);
  }
  // These triangles are already in world space, so no pose is applied.
  return copy_triangle_list(std::get<TrianglesShape>(shape).triangles);
}

}  // namespace drovara::collision::math

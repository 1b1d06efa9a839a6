#pragma once
// An obstacle's triangles prepared once for many queries: degenerate faces dropped, bounds and
// normals stored, and a bounding-volume hierarchy over them. Immutable once built, so scans on
// any thread read it without a lock.

#include <cstddef>
#include <memory>
#include <vector>

#include "collision/math/geometry.hpp"

namespace drovara::collision::math {

// Triangles with |n|^2 below this are dropped as degenerate.
inline constexpr double kMinNormalSquared = 1e-16;
inline constexpr std::size_t kMaxLeafTriangles = 16;
// Meshes up to this size are filtered by one linear pass instead of the hierarchy.
inline constexpr std::size_t kLinearFilterTriangles = 256;

struct PreparedTriangle {
  Aabb bounds;
  Vec3 a;
  Vec3 b;
  Vec3 c;
  Vec3 n;  // (b - a) x (c - a), not normalised: its length is twice the area
};

// An inner node owns both children; a leaf names positions [start, end) of the mesh's lists.
struct BvhNode {
  Aabb bounds;
  std::unique_ptr<BvhNode> left;
  std::unique_ptr<BvhNode> right;
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_leaf() const { return !left; }
};

struct PreparedMesh {
  BvhNode root;
  // All four lists in hierarchy order: position i names the same triangle in each.
  std::vector<PreparedTriangle> records;
  std::vector<Aabb> bounds;
  std::vector<Triangle> triangles;
  std::vector<Vec3> normals;
};

struct TriangleHit {
  std::size_t position = 0;
  const PreparedTriangle* record = nullptr;
};

struct LeafRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const LeafRange&, const LeafRange&) = default;
};

GeometryResult<PreparedMesh> prepare_mesh(const std::vector<Triangle>& triangles);

// Builds the hierarchy over `records` (at least one), reordering them in place; leaf ranges are
// shifted by `offset`.
BvhNode build_bvh(std::vector<PreparedTriangle>& records, std::size_t offset = 0);

// Appends every record whose bounds overlap the query, in ascending position order.
void bvh_query_triangles(const BvhNode& node, const std::vector<PreparedTriangle>& records, const Aabb& query,
                         std::vector<TriangleHit>& result);
// Appends the range of every leaf whose bounds overlap the query, left to right.
void bvh_query_leaves(const BvhNode& node, const Aabb& query, std::vector<LeafRange>& result);

// The box's radius and motion along its own axes, computed once per query.
struct SweptBoxAxes {
  SweptBox box;
  double r[3] = {0, 0, 0};
  double m[3] = {0, 0, 0};
};
SweptBoxAxes swept_box_axes(const SweptBox& box);

// Appends the positions in [start, end) of triangles the moving box may touch; never misses one
// that it touches. `query` bounds the box over its whole motion.
void swept_box_triangle_range(const PreparedMesh& mesh, const Aabb& query, const SweptBoxAxes& box, std::size_t start,
                              std::size_t end, std::vector<std::size_t>& result);
std::vector<std::size_t> swept_box_candidates(const PreparedMesh& mesh, const Aabb& query, const SweptBox& box);

}  // namespace drovara::collision::math

#pragma once
// An obstacle's triangles prepared once for many queries: degenerate faces dropped, bounds and
// normals stored, and a bounding-volume hierarchy over them. Immutable once built, so scans on
// any thread read it without a lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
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
  // All three lists in hierarchy order: position i names the same triangle in each. Kept apart
  // rather than as one list of records, so the candidate filter walks the bounds alone.
  std::vector<Aabb> bounds;
  std::vector<Triangle> triangles;
  std::vector<Vec3> normals;
  std::size_t size() const { return triangles.size(); }
};

struct TriangleHit {
  std::size_t position = 0;
};

struct LeafRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const LeafRange&, const LeafRange&) = default;
};

GeometryResult<PreparedMesh> prepare_mesh(const std::vector<Triangle>& triangles);

// The working memory of a preparation, besides the mesh it builds. Its owner keeps it between
// preparations, so that preparing a large mesh again reuses pages it already has instead of
// mapping tens of megabytes afresh and handing them back each time.
struct MeshScratch {
  std::vector<PreparedTriangle> records;          // the kept triangles in input order
  std::vector<double> keys[3];                    // twice the centre along x, y, z, by input position
  std::vector<std::uint32_t> order;               // input positions in hierarchy order
  std::size_t capacity() const { return records.capacity(); }
};

// Asked between two pieces of a preparation's work: true stops it there.
using StopCheck = std::function<bool()>;

// One mesh preparation that can stop at a deadline and go on later from where it stopped; what
// it completes is the mesh prepare_mesh builds from the same triangles. The triangles are read
// once, when it is made: it keeps nothing of the caller's.
class MeshPreparation {
 public:
  // Fails as prepare_mesh does (nonfinite vertex, nothing left after dropping degenerate faces).
  // `storage` is a finished mesh whose lists this one fills again: its content is dropped, its
  // capacity reused.
  static GeometryResult<MeshPreparation> start(const std::vector<Triangle>& triangles, MeshScratch scratch = {},
                                               PreparedMesh storage = {});

  // Works until the mesh is complete (true) or `stop` answered true (false; call again later).
  bool advance(const StopCheck& stop);
  bool complete() const { return phase_ == Phase::Done; }
  // The work done so far, in triangles handled: it only grows, across stops.
  std::uint64_t progress() const { return progress_; }
  std::size_t size() const { return scratch_.records.size(); }

  // Once complete: the mesh, and the working memory back for the next preparation.
  PreparedMesh take_mesh();
  MeshScratch take_scratch();
  // The storage given to start, back for another preparation, when this one fails or is dropped.
  PreparedMesh take_storage() { return std::move(mesh_); }

 private:
  enum class Phase : std::uint8_t { Hierarchy, Lists, Done };
  struct Task {
    BvhNode* node;
    std::size_t first;
    std::size_t last;
  };
  MeshPreparation() = default;
  void build_node(const Task& task);

  MeshScratch scratch_;
  std::unique_ptr<BvhNode> root_;
  std::vector<Task> tasks_;
  PreparedMesh mesh_;
  std::size_t next_ = 0;  // next position of the list phase
  Phase phase_ = Phase::Hierarchy;
  std::uint64_t progress_ = 0;
};

// Builds the hierarchy over `records` (at least one), reordering them in place; leaf ranges are
// shifted by `offset`.
BvhNode build_bvh(std::vector<PreparedTriangle>& records, std::size_t offset = 0);

// Appends every triangle whose bounds overlap the query, in ascending position order.
void bvh_query_triangles(const PreparedMesh& mesh, const Aabb& query, std::vector<TriangleHit>& result);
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

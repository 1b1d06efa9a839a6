/*
 * Turns a triangle list into flat bounds, triangle and normal lists ordered by a median-split
 * hierarchy, then answers box and swept-box queries against them. A preparation first filters the
 * input and computes sort keys, next splits ranges of an index array from an explicit stack, and
 * last copies the records out in the final order, so it can pause between pieces. Queries need the
 * finished mesh and report positions in its lists, not input indices. The swept-box filter is
 * conservative and may keep a triangle that the box misses.
 */
#include "collision/math/prepared_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace drovara::collision::math {

namespace {

Aabb triangle_bounds(Vec3 a, Vec3 b, Vec3 c) {
  return {{std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})},
          {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})}};
}

Aabb union_bounds(const Aabb& u, const Aabb& b) {
  return {{std::min(u.min.x, b.min.x), std::min(u.min.y, b.min.y), std::min(u.min.z, b.min.z)},
          {std::max(u.max.x, b.max.x), std::max(u.max.y, b.max.y), std::max(u.max.z, b.max.z)}};
}

// Longest axis; ties fall to the lower one.
int split_axis(const Aabb& b) {
  // Only a strictly longer axis displaces a lower one: extents 4, 4, 2 give axis 0, and 2, 5, 5
  // give axis 1.
  const double ex = b.max.x - b.min.x;
  const double ey = b.max.y - b.min.y;
  const double ez = b.max.z - b.min.z;
  return ez > std::max(ex, ey) ? 2 : ey > ex ? 1 : 0;
}

using RecordIter = std::vector<PreparedTriangle>::iterator;

// The range must not be empty, since its first record seeds the bounds. Sorting moves the records
// themselves, so after the build the record at index i is the one the leaves call offset + i.
BvhNode build_range(RecordIter first, RecordIter last, std::size_t offset) {
  const auto n = static_cast<std::size_t>(last - first);
  BvhNode node;
  node.bounds = first->bounds;
  for (auto it = first + 1; it != last; ++it) node.bounds = union_bounds(node.bounds, it->bounds);
  if (n <= kMaxLeafTriangles) {
    node.start = offset;
    node.end = offset + n;
    return node;
  }
  const int axis = split_axis(node.bounds);
  // Twice the centre along the axis; stable so equal keys keep their order.
  std::stable_sort(first, last, [axis](const PreparedTriangle& p, const PreparedTriangle& q) {
    return component(p.bounds.min, axis) + component(p.bounds.max, axis) <
           component(q.bounds.min, axis) + component(q.bounds.max, axis);
  });
  // Splitting by count rather than by position fills both halves even when all keys are equal: 17
  // records become 8 and 9, so a split never leaves a leaf with fewer than 8.
  const std::size_t k = n / 2;
  node.left = std::make_unique<BvhNode>(build_range(first, first + static_cast<std::ptrdiff_t>(k), offset));
  node.right = std::make_unique<BvhNode>(build_range(first + static_cast<std::ptrdiff_t>(k), last, offset + k));
  node.start = offset;
  node.end = offset + n;
  return node;
}

// Work between two stop checks, in triangles handled: a few milliseconds at most.
constexpr std::uint64_t kWorkPerCheck = 16384;

}  // namespace

BvhNode build_bvh(std::vector<PreparedTriangle>& records, std::size_t offset) {
  return build_range(records.begin(), records.end(), offset);
}

// Validates the input, fills the scratch and queues one task for the whole range; no node is built
// until advance runs.
GeometryResult<MeshPreparation> MeshPreparation::start(const std::vector<Triangle>& triangles, MeshScratch scratch,
                                                      PreparedMesh storage) {
  MeshPreparation p;
  p.scratch_ = std::move(scratch);
  p.mesh_ = std::move(storage);
  // The previous hierarchy is freed here, while clear() keeps the allocations of the three lists
  // for refilling.
  p.mesh_.root = BvhNode{};
  p.mesh_.bounds.clear();
  p.mesh_.triangles.clear();
  p.mesh_.normals.clear();
  MeshScratch& s = p.scratch_;
  s.records.clear();
  s.records.reserve(triangles.size());
  for (const Triangle& t : triangles) {
    // Tested before the degenerate check, so one nonfinite vertex fails the whole mesh instead of
    // being dropped with its face.
    if (!is_finite(t.a) || !is_finite(t.b) || !is_finite(t.c)) {
      return geometry_error(GeometryErrorKind::NonfiniteGeometry);
    }
    const Vec3 n = cross(t.b - t.a, t.c - t.a);
    // The length of n is twice the area, so a squared limit of 1e-16 drops faces below 5e-9 square
    // metres.
    if (dot(n, n) < kMinNormalSquared) continue;
    s.records.push_back({triangle_bounds(t.a, t.b, t.c), t.a, t.b, t.c, n});
  }
  if (s.records.empty()) return geometry_error(GeometryErrorKind::DegenerateCollisionFace);
  const std::size_t count = s.records.size();
  for (int axis = 0; axis < 3; ++axis) {
    s.keys[axis].resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      s.keys[axis][i] = component(s.records[i].bounds.min, axis) + component(s.records[i].bounds.max, axis);
    }
  }
  s.order.resize(count);
  for (std::size_t i = 0; i < count; ++i) s.order[i] = static_cast<std::uint32_t>(i);
  // Tasks hold raw node pointers, so the root lives on the heap: its address survives moving the
  // preparation out to the caller, which that of a direct member would not.
  p.root_ = std::make_unique<BvhNode>();
  p.tasks_.push_back({p.root_.get(), 0, count});
  return p;
}

// Does for one task what build_range does for one call, queuing the children instead of recursing.
// It permutes the order only inside the task's own range, and waiting tasks cover disjoint ranges,
// so none disturbs another.
void MeshPreparation::build_node(const Task& task) {
  MeshScratch& s = scratch_;
  BvhNode& node = *task.node;
  const std::size_t n = task.last - task.first;
  node.bounds = s.records[s.order[task.first]].bounds;
  for (std::size_t j = task.first + 1; j < task.last; ++j) node.bounds = union_bounds(node.bounds, s.records[s.order[j]].bounds);
  node.start = task.first;
  node.end = task.last;
  if (n <= kMaxLeafTriangles) return;
  // Keys are looked up by input position, which is what the order holds, so they stay valid
  // however often it is permuted.
  const std::vector<double>& key = s.keys[split_axis(node.bounds)];
  // The stable sort of the range by key, on the 4-byte positions: the triangles never move.
  std::stable_sort(s.order.begin() + static_cast<std::ptrdiff_t>(task.first),
                   s.order.begin() + static_cast<std::ptrdiff_t>(task.last),
                   [&key](std::uint32_t p, std::uint32_t q) { return key[p] < key[q]; });
  const std::size_t k = task.first + n / 2;
  node.left = std::make_unique<BvhNode>();
  node.right = std::make_unique<BvhNode>();
  // The left child first, as the recursive build goes.
  tasks_.push_back({node.right.get(), k, task.last});
  // The stack hands out its last entry first, which is why the left child is pushed after the
  // right.
  tasks_.push_back({node.left.get(), task.first, k});
}

bool MeshPreparation::advance(const StopCheck& stop) {
  std::uint64_t since_check = 0;
  // The count since the last check starts at zero in each call, so even a stop that always answers
  // true lets at least 16384 triangles of work through, and repeated calls reach the end.
  const auto should_stop = [&](std::uint64_t work) {
    progress_ += work;
    since_check += work;
    if (since_check < kWorkPerCheck) return false;
    since_check = 0;
    // An empty stop never interrupts, which prepare_mesh relies on.
    return stop && stop();
  };
  while (phase_ == Phase::Hierarchy) {
    if (tasks_.empty()) {
      phase_ = Phase::Lists;
      const std::size_t count = scratch_.records.size();
      mesh_.bounds.reserve(count);
      mesh_.triangles.reserve(count);
      mesh_.normals.reserve(count);
      break;
    }
    // Copied and popped before the call, because build_node pushes onto the same vector and may
    // reallocate it.
    const Task task = tasks_.back();
    tasks_.pop_back();
    build_node(task);
    // The node is finished and its children are queued by now, so a stop leaves nothing half
    // built. One node is never interrupted, however large its range.
    if (should_stop(task.last - task.first)) return false;
  }
  constexpr std::size_t kListChunk = 8192;
  while (phase_ == Phase::Lists) {
    const std::size_t count = scratch_.records.size();
    const std::size_t end = std::min(count, next_ + kListChunk);
    for (; next_ < end; ++next_) {
      // The order maps a final position to its input record. Filling the three lists in the same
      // pass keeps their positions aligned, and next_ lets a later call resume at the right one.
      const PreparedTriangle& p = scratch_.records[scratch_.order[next_]];
      mesh_.bounds.push_back(p.bounds);
      mesh_.triangles.push_back({p.a, p.b, p.c});
      mesh_.normals.push_back(p.n);
    }
    if (next_ == count) {
      // No task is left, so no raw pointer still refers to the root node when its content moves
      // into the mesh.
      mesh_.root = std::move(*root_);
      root_.reset();
      phase_ = Phase::Done;
      break;
    }
    if (should_stop(kListChunk)) return false;
  }
  return true;
}

PreparedMesh MeshPreparation::take_mesh() { return std::move(mesh_); }

MeshScratch MeshPreparation::take_scratch() { return std::move(scratch_); }

GeometryResult<PreparedMesh> prepare_mesh(const std::vector<Triangle>& triangles) {
  auto preparation = MeshPreparation::start(triangles);
  if (!preparation) return util::unexpected(preparation.error());
  // Without a stop this runs to completion, so the returned flag needs no check.
  preparation->advance(nullptr);
  return preparation->take_mesh();
}

namespace {

void query_triangles(const BvhNode& node, const std::vector<Aabb>& bounds, const Aabb& query,
                     std::vector<TriangleHit>& result) {
  if (!overlaps(node.bounds, query)) return;
  if (!node.is_leaf()) {
    // Left before right visits the leaf ranges in ascending order, which keeps the hits sorted
    // without a sort.
    query_triangles(*node.left, bounds, query, result);
    query_triangles(*node.right, bounds, query, result);
    return;
  }
  for (std::size_t i = node.start; i < node.end; ++i) {
    if (overlaps(bounds[i], query)) result.push_back({i});
  }
}

}  // namespace

void bvh_query_triangles(const PreparedMesh& mesh, const Aabb& query, std::vector<TriangleHit>& result) {
  query_triangles(mesh.root, mesh.bounds, query, result);
}

// Only leaf bounds are tested, so a reported range can hold triangles that miss the query; the
// caller filters them.
void bvh_query_leaves(const BvhNode& node, const Aabb& query, std::vector<LeafRange>& result) {
  if (!overlaps(node.bounds, query)) return;
  if (!node.is_leaf()) {
    bvh_query_leaves(*node.left, query, result);
    bvh_query_leaves(*node.right, query, result);
    return;
  }
  result.push_back({node.start, node.end});
}

namespace {

// Half the length of the box's projection on u, scaled by the length of u, which need not be a
// unit vector. With orthonormal axes, half extents 1, 2, 3 and u = a1, the result is 2.
double extent_along(const SweptBox& box, Vec3 u) {
  return box.e0 * std::abs(dot(box.a0, u)) + box.e1 * std::abs(dot(box.a1, u)) + box.e2 * std::abs(dot(box.a2, u));
}

// Slack on the projected intervals and on the time window, metres and step fractions.
constexpr double kProjectionSlack = 1e-7;
// Motion along an axis below this counts as none, which avoids dividing by a value near zero.
constexpr double kStillMotion = 1e-12;
constexpr double kWindowSlack = 1e-10;

}  // namespace

SweptBoxAxes swept_box_axes(const SweptBox& box) {
  SweptBoxAxes s;
  s.box = box;
  const Vec3 axes[3] = {box.a0, box.a1, box.a2};
  for (int k = 0; k < 3; ++k) {
    s.r[k] = extent_along(box, axes[k]);
    s.m[k] = dot(box.d, axes[k]);
  }
  return s;
}

// A triangle is dropped if its bounds miss the query, if no moment of the step overlaps it on all
// three box axes, or if its plane stays out of reach. Axes formed from pairs of edges are not
// tested, so a survivor is a candidate, not a proven contact.
void swept_box_triangle_range(const PreparedMesh& mesh, const Aabb& query, const SweptBoxAxes& s, std::size_t start,
                              std::size_t end, std::vector<std::size_t>& result) {
  const SweptBox& box = s.box;
  const Vec3 axes[3] = {box.a0, box.a1, box.a2};
  static constexpr int kAxisOrder[3] = {1, 0, 2};
  for (std::size_t i = start; i < end; ++i) {
    if (!overlaps(mesh.bounds[i], query)) continue;
    const Triangle& t = mesh.triangles[i];
    const Vec3 ra = t.a - box.c;
    const Vec3 rb = t.b - box.c;
    const Vec3 rc = t.c - box.c;
    // All three axes narrow this one time window. Overlap during [0, 0.3] on one axis and [0.5, 1]
    // on another leaves it empty, so the triangle is dropped although each axis overlaps at some
    // time.
    double t0 = 0;
    double t1 = 1;
    bool out = false;
    for (int k : kAxisOrder) {
      const double pa = dot(ra, axes[k]);
      const double pb = dot(rb, axes[k]);
      const double pc = dot(rc, axes[k]);
      // Relative to the box's starting centre, the two overlap on this axis while lo <= t * m <=
      // hi.
      const double lo = std::min({pa, pb, pc}) - s.r[k] - kProjectionSlack;
      const double hi = std::max({pa, pb, pc}) + s.r[k] + kProjectionSlack;
      const double m = s.m[k];
      if (std::abs(m) < kStillMotion) {
        if (lo > 0 || hi < 0) out = true;
      } else {
        // Moving backwards, the box meets the far bound first. With m = -4, lo = -6 and hi = -2,
        // entry is 0.5 and exit 1.5, which leaves the window [0.5, 1].
        const double entry = (m > 0 ? lo : hi) / m;
        const double exit = (m > 0 ? hi : lo) / m;
        t0 = std::max(t0, entry);
        t1 = std::min(t1, exit);
        if (t0 > t1 + kWindowSlack) out = true;
      }
      if (out) break;
    }
    if (out) continue;
    const Vec3 n = mesh.normals[i];
    const double u = dot(n, ra);
    const double w = dot(n, box.d);
    const double z = extent_along(box, n);
    const double slack = (std::abs(n.x) + std::abs(n.y) + std::abs(n.z)) * 1e-7 + 1e-8;
    // At time t the plane is u - t * w from the box centre, measured along n, and the box reaches
    // z. With w = 4 and z = 2, u = 5 is kept and u = 7 dropped. As n is not normalised, the slack
    // grows with its components.
    if (u > std::max(w, 0.0) + z + slack || u < std::min(w, 0.0) - z - slack) continue;
    result.push_back(i);
  }
}

std::vector<std::size_t> swept_box_candidates(const PreparedMesh& mesh, const Aabb& query, const SweptBox& box) {
  std::vector<std::size_t> result;
  if (!overlaps(query, mesh.root.bounds)) return result;
  const SweptBoxAxes s = swept_box_axes(box);
  const std::size_t n = mesh.triangles.size();
  // Both paths give the same positions in ascending order, since a leaf that misses the query
  // holds no triangle whose bounds overlap it. The threshold affects cost only.
  if (n <= kLinearFilterTriangles) {
    swept_box_triangle_range(mesh, query, s, 0, n, result);
    return result;
  }
  std::vector<LeafRange> leaves;
  bvh_query_leaves(mesh.root, query, leaves);
  for (const LeafRange& leaf : leaves) swept_box_triangle_range(mesh, query, s, leaf.start, leaf.end, result);
  return result;
}

}  // namespace drovara::collision::math

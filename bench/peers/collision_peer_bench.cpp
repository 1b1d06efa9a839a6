// The collision geometry beside two established libraries, like with like:
// - mesh preparation: prepare_mesh in fresh memory and in the memory of the previous build (as
//   the guard's shape cache builds), FCL's BVHModel (OBBRSS and AABB), Bullet's
//   btBvhTriangleMeshShape, in ms per build at 10k, 150k and 400k triangles;
// - per swept box on one terrain: swept_box_candidates against the triangles each hierarchy hands
//   to its narrow phase (FCL's AABB tree leaves met by the sweep's bounds, Bullet's quantised
//   tree's), each with its count;
// - the three scan scenes (B1 highway with its road as meshes, B2 urban junction, B3 the
//   200000-triangle terrain), on the same triangles and the same swept boxes, every swept box of
//   every step in order against every shape whose bounds meet it: the build of all the scene's
//   shapes; the candidate lists; the narrow phases (ours: each candidate's exact swept-box test;
//   FCL: its box-mesh collision of the box that encloses the step, as FCL 0.7 has no swept box
//   against a mesh; Bullet: its convex sweep of the box); and our whole warm and cold scans,
//   each beside FCL's and Bullet's narrow phase of the same scene. Each row prints its ratios;
// - sphere and capsule triangulation, in us per shape;
// - one moving box against one triangle beside Bullet's continuous convex collision (FCL 0.7's
//   continuous collision does not support a box against a triangle: it only warns, so it has no
//   row).
// Prints one table; no test depends on it.

#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/geometry/geometric_shape_to_BVH_model.h>
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/math/bv/AABB.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>

#include <btBulletCollisionCommon.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btContinuousConvexCollision.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collision/math/prepared_mesh.hpp"
#include "collision/math/triangulation.hpp"
#include "collision_bench_scene.hpp"
#include "scan_bench_scenes.hpp"

namespace {

using namespace drovara::collision::math;
using drovara::bench::sweep_bounds;
using drovara::bench::terrain_mesh;
using drovara::bench::truck_boxes;
using Clock = std::chrono::steady_clock;

// Best of `repeats` runs, milliseconds.
double best_ms(int repeats, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

fcl::Vector3d fv(Vec3 v) { return {v.x, v.y, v.z}; }
btVector3 bv(Vec3 v) { return {static_cast<btScalar>(v.x), static_cast<btScalar>(v.y), static_cast<btScalar>(v.z)}; }

template <class BV>
std::shared_ptr<fcl::BVHModel<BV>> fcl_mesh(const std::vector<Triangle>& tris) {
  auto model = std::make_shared<fcl::BVHModel<BV>>();
  model->beginModel(static_cast<int>(tris.size()), static_cast<int>(3 * tris.size()));
  for (const Triangle& t : tris) model->addTriangle(fv(t.a), fv(t.b), fv(t.c));
  model->endModel();
  return model;
}

struct BulletMesh {
  std::unique_ptr<btTriangleMesh> triangles;
  std::unique_ptr<btBvhTriangleMeshShape> shape;
};
BulletMesh bullet_mesh(const std::vector<Triangle>& tris) {
  BulletMesh m;
  m.triangles = std::make_unique<btTriangleMesh>(true, false);
  for (const Triangle& t : tris) m.triangles->addTriangle(bv(t.a), bv(t.b), bv(t.c), false);
  m.shape = std::make_unique<btBvhTriangleMeshShape>(m.triangles.get(), true, true);
  return m;
}

// Every hit of the sweep, not only the first.
struct AllHits : btCollisionWorld::ConvexResultCallback {
  std::size_t hits = 0;
  btScalar addSingleResult(btCollisionWorld::LocalConvexResult&, bool) override {
    ++hits;
    return m_closestHitFraction;
  }
};

btTransform bullet_pose(const SweptBox& b, Vec3 origin) {
  const btMatrix3x3 basis(b.a0.x, b.a1.x, b.a2.x, b.a0.y, b.a1.y, b.a2.y, b.a0.z, b.a1.z, b.a2.z);
  return btTransform(basis, bv(origin));
}

void mesh_rows(std::size_t n) {
  const std::vector<Triangle> tris = terrain_mesh(n);
  const int repeats = n > 100000 ? 3 : 5;
  const double ours = best_ms(repeats, [&] { auto m = prepare_mesh(tris); });
  // As the guard's shape cache builds: into the working memory and the lists of the last build,
  // so no page is mapped afresh. On a loaded virtual machine each first touch of a page costs tens
  // of microseconds, which is most of a build in fresh memory.
  MeshScratch scratch;
  PreparedMesh storage;
  const double kept = best_ms(repeats, [&] {
    auto p = MeshPreparation::start(tris, std::move(scratch), std::move(storage));
    p->advance(nullptr);
    storage = p->take_mesh();
    scratch = p->take_scratch();
  });
  const double obbrss = best_ms(repeats, [&] { auto m = fcl_mesh<fcl::OBBRSSd>(tris); });
  const double aabb = best_ms(repeats, [&] { auto m = fcl_mesh<fcl::AABBd>(tris); });
  const double bullet = best_ms(repeats, [&] { auto m = bullet_mesh(tris); });
  std::printf("build %7zu triangles   prepare_mesh %8.2f ms (kept memory %8.2f ms)   FCL OBBRSS %8.2f ms   FCL AABB %8.2f ms"
              "   Bullet BVH %8.2f ms   ours/FCL OBBRSS %5.2f   ours/Bullet %5.2f   kept/Bullet %5.2f\n",
              n, ours, kept, obbrss, aabb, bullet, ours / obbrss, ours / bullet, kept / bullet);
}

// The triangles FCL's AABB tree hands on for a query box: the leaves (one triangle each) whose
// bounds meet it.
template <class Visit>
void fcl_leaves(const fcl::BVHModel<fcl::AABBd>& model, const fcl::AABBd& query, int node, Visit&& visit) {
  const fcl::BVNode<fcl::AABBd>& n = model.getBV(node);
  if (!n.bv.overlap(query)) return;
  if (n.isLeaf()) {
    visit(n.primitiveId());
    return;
  }
  fcl_leaves(model, query, n.leftChild(), visit);
  fcl_leaves(model, query, n.rightChild(), visit);
}

fcl::AABBd fcl_box(const Aabb& b) { return fcl::AABBd(fv(b.min), fv(b.max)); }

// FCL's box for a swept box: the oriented box that encloses its whole step.
std::pair<fcl::Boxd, fcl::Transform3d> fcl_enclosing(const SweptBox& b) {
  const double m0 = std::abs(dot(b.d, b.a0)) / 2, m1 = std::abs(dot(b.d, b.a1)) / 2, m2 = std::abs(dot(b.d, b.a2)) / 2;
  fcl::Transform3d pose = fcl::Transform3d::Identity();
  pose.linear() << b.a0.x, b.a1.x, b.a2.x, b.a0.y, b.a1.y, b.a2.y, b.a0.z, b.a1.z, b.a2.z;
  pose.translation() = fv(b.c + 0.5 * b.d);
  return {fcl::Boxd(2 * (b.e0 + m0), 2 * (b.e1 + m1), 2 * (b.e2 + m2)), pose};
}

struct TriangleCounter : btTriangleCallback {
  std::size_t count = 0;
  void processTriangle(btVector3*, int, int) override { ++count; }
};

// Candidate lists on one terrain: the triangles each hierarchy hands to its narrow phase.
void query_rows(std::size_t n) {
  const std::vector<Triangle> tris = terrain_mesh(n);
  const PreparedMesh mesh = *prepare_mesh(tris);
  const auto fcl_aabb = fcl_mesh<fcl::AABBd>(tris);
  BulletMesh bullet = bullet_mesh(tris);
  const std::vector<SweptBox> boxes = truck_boxes(n, 500);
  const double per_query = 1000.0 / static_cast<double>(boxes.size());  // ms for all -> us each

  std::size_t brute = 0, ours_count = 0, fcl_count = 0, bullet_count = 0;
  for (const SweptBox& b : boxes) {
    const Aabb q = sweep_bounds(b);
    brute += static_cast<std::size_t>(std::count_if(mesh.bounds.begin(), mesh.bounds.end(),
                                                    [&](const Aabb& t) { return overlaps(t, q); }));
  }
  const double ours = best_ms(3, [&] {
    ours_count = 0;
    for (const SweptBox& b : boxes) ours_count += swept_box_candidates(mesh, sweep_bounds(b), b).size();
  });
  const double fcl_ms = best_ms(3, [&] {
    fcl_count = 0;
    for (const SweptBox& b : boxes) fcl_leaves(*fcl_aabb, fcl_box(sweep_bounds(b)), 0, [&](int) { ++fcl_count; });
  });
  const double bullet_ms = best_ms(3, [&] {
    bullet_count = 0;
    for (const SweptBox& b : boxes) {
      const Aabb q = sweep_bounds(b);
      TriangleCounter count;
      bullet.shape->processAllTriangles(&count, bv(q.min), bv(q.max));
      bullet_count += count.count;
    }
  });
  const double k = 1.0 / static_cast<double>(boxes.size());
  std::printf("candidates %7zu triangles   swept_box_candidates %7.2f us (%6.1f)   FCL AABB tree %7.2f us (%6.1f)   "
              "Bullet %7.2f us (%6.1f)   bounds set %6.1f   ours/FCL %5.2f   ours/Bullet %5.2f\n",
              n, ours * per_query, static_cast<double>(ours_count) * k, fcl_ms * per_query,
              static_cast<double>(fcl_count) * k, bullet_ms * per_query, static_cast<double>(bullet_count) * k,
              static_cast<double>(brute) * k, ours / fcl_ms, ours / bullet_ms);
}

void shape_rows() {
  const CollisionPose pose{0.1, 0.2, 0.3, 0.9273618495495704, {100, 2, -40}};
  constexpr int kShapes = 2000;
  (void)rounded_shape_triangles(pose, 0.5, 0);  // the template is built once per process
  const double sphere = best_ms(3, [&] {
    for (int i = 0; i < kShapes; ++i) (void)rounded_shape_triangles(pose, 0.5, 0);
  });
  const double capsule = best_ms(3, [&] {
    for (int i = 0; i < kShapes; ++i) (void)rounded_shape_triangles(pose, 0.5, 1.5);
  });
  std::size_t fcl_triangles = 0;
  const double fcl_sphere = best_ms(3, [&] {
    for (int i = 0; i < kShapes; ++i) {
      fcl::BVHModel<fcl::OBBRSSd> model;
      fcl::generateBVHModel(model, fcl::Sphered(0.5), fcl::Transform3d::Identity(), 16u, 11u);
      fcl_triangles = static_cast<std::size_t>(model.num_tris);
    }
  });
  const double to_us = 1000.0 / kShapes;
  std::printf("shape  sphere (320 triangles) %6.2f us   capsule (368) %6.2f us   FCL sphere BVHModel (%zu, with its tree) %6.2f us\n",
              sphere * to_us, capsule * to_us, fcl_triangles, fcl_sphere * to_us);
}

// One moving box against one triangle: our separating-axis time of impact beside Bullet's
// continuous convex collision of the two.
void contact_rows(int hit_percent) {
  const std::vector<drovara::bench::ContactPair> pairs = drovara::bench::contact_pairs(hit_percent);
  std::size_t ours_hits = 0, bullet_hits = 0;
  const double ours = best_ms(5, [&] {
    ours_hits = 0;
    for (const auto& p : pairs) ours_hits += drovara::collision::obstacles::swept_box_triangle_contact(p.triangle, p.box, false)->touched;
  });
  const double bullet_ms = best_ms(3, [&] {
    bullet_hits = 0;
    for (const auto& p : pairs) {
      btBoxShape box(btVector3(static_cast<btScalar>(p.box.e0), static_cast<btScalar>(p.box.e1), static_cast<btScalar>(p.box.e2)));
      btTriangleShape tri(bv(p.triangle.a), bv(p.triangle.b), bv(p.triangle.c));
      btVoronoiSimplexSolver simplex;
      btGjkEpaPenetrationDepthSolver penetration;
      btContinuousConvexCollision cast(&box, &tri, &simplex, &penetration);
      btConvexCast::CastResult result;
      bullet_hits += cast.calcTimeOfImpact(bullet_pose(p.box, p.box.c), bullet_pose(p.box, p.box.c + p.box.d),
                                           btTransform::getIdentity(), btTransform::getIdentity(), result);
    }
  });
  const double to_ns = 1e6 / static_cast<double>(pairs.size());
  std::printf("contact %2d %% hits   swept_box_triangle_contact %7.1f ns (%4zu hits)   Bullet continuous convex %8.1f ns "
              "(%4zu)   ours/Bullet %5.2f\n",
              hit_percent, ours * to_ns, ours_hits, bullet_ms * to_ns, bullet_hits, ours / bullet_ms);
}

std::string fmt_ratio(double r) {
  char text[32];
  std::snprintf(text, sizeof text, "%5.2f", r);
  return text;
}

// One scan scene, the same triangles and swept boxes for all three.
void scene_rows(const char* name, const drovara::bench::ScanCase& c) {
  using namespace drovara::collision;
  std::vector<std::vector<Triangle>> shapes;
  for (const auto& e : c.scene.obstacles) {
    std::vector<Triangle> tris;
    if (auto shape = obstacles::shape_from_record(e)) {
      if (auto made = math::shape_triangles(*shape)) tris = std::move(*made);
    }
    shapes.push_back(std::move(tris));
  }
  std::size_t triangles = 0;
  for (const auto& t : shapes) triangles += t.size();
  std::vector<SweptBox> boxes;
  for (const auto& step : c.sweep.steps) {
    for (const auto& seg : step.segments) boxes.push_back(seg.box);
  }

  // Build: every shape of the scene.
  std::vector<PreparedMesh> ours_meshes;
  std::vector<std::shared_ptr<fcl::BVHModel<fcl::OBBRSSd>>> fcl_meshes;
  std::vector<std::shared_ptr<fcl::BVHModel<fcl::AABBd>>> fcl_aabb_meshes;
  std::vector<BulletMesh> bullet_meshes;
  const double build_ours = best_ms(3, [&] {
    ours_meshes.clear();
    for (const auto& t : shapes) ours_meshes.push_back(*prepare_mesh(t));
  });
  const double build_fcl = best_ms(3, [&] {
    fcl_meshes.clear();
    for (const auto& t : shapes) fcl_meshes.push_back(fcl_mesh<fcl::OBBRSSd>(t));
  });
  for (const auto& t : shapes) fcl_aabb_meshes.push_back(fcl_mesh<fcl::AABBd>(t));
  const double build_bullet = best_ms(3, [&] {
    bullet_meshes.clear();
    for (const auto& t : shapes) bullet_meshes.push_back(bullet_mesh(t));
  });
  std::vector<btCollisionObject> bullet_objects(bullet_meshes.size());
  for (std::size_t i = 0; i < bullet_meshes.size(); ++i) bullet_objects[i].setCollisionShape(bullet_meshes[i].shape.get());

  // The same broad phase for all: the (box, shape) pairs whose bounds meet, steps in order.
  struct Pair {
    std::size_t box;
    std::size_t shape;
    Aabb query;
  };
  std::vector<Pair> pairs;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const Aabb q = sweep_bounds(boxes[b]);
    for (std::size_t m = 0; m < ours_meshes.size(); ++m) {
      if (overlaps(ours_meshes[m].root.bounds, q)) pairs.push_back({b, m, q});
    }
  }

  std::size_t ours_cand = 0, fcl_cand = 0, bullet_cand = 0;
  const double cand_ours = best_ms(3, [&] {
    ours_cand = 0;
    for (const Pair& p : pairs) ours_cand += swept_box_candidates(ours_meshes[p.shape], p.query, boxes[p.box]).size();
  });
  const double cand_fcl = best_ms(3, [&] {
    fcl_cand = 0;
    for (const Pair& p : pairs) fcl_leaves(*fcl_aabb_meshes[p.shape], fcl_box(p.query), 0, [&](int) { ++fcl_cand; });
  });
  const double cand_bullet = best_ms(3, [&] {
    bullet_cand = 0;
    for (const Pair& p : pairs) {
      TriangleCounter count;
      bullet_meshes[p.shape].shape->processAllTriangles(&count, bv(p.query.min), bv(p.query.max));
      bullet_cand += count.count;
    }
  });

  std::size_t ours_hits = 0, fcl_hits = 0, bullet_hits = 0;
  const double narrow_ours = best_ms(3, [&] {
    ours_hits = 0;
    for (const Pair& p : pairs) {
      const PreparedMesh& mesh = ours_meshes[p.shape];
      for (const std::size_t pos : swept_box_candidates(mesh, p.query, boxes[p.box])) {
        ours_hits += drovara::collision::obstacles::swept_box_triangle_contact(mesh.triangles[pos], boxes[p.box], false)->touched;
      }
    }
  });
  const double narrow_fcl = best_ms(3, [&] {
    fcl_hits = 0;
    for (const Pair& p : pairs) {
      const auto [box, pose] = fcl_enclosing(boxes[p.box]);
      const fcl::CollisionRequestd request(1000000, false);
      fcl::CollisionResultd result;
      fcl::collide(&box, pose, fcl_meshes[p.shape].get(), fcl::Transform3d::Identity(), request, result);
      fcl_hits += result.numContacts();
    }
  });
  const double narrow_bullet = best_ms(3, [&] {
    bullet_hits = 0;
    for (const Pair& p : pairs) {
      const SweptBox& b = boxes[p.box];
      btBoxShape box(btVector3(static_cast<btScalar>(b.e0), static_cast<btScalar>(b.e1), static_cast<btScalar>(b.e2)));
      AllHits hits;
      btCollisionWorld::objectQuerySingle(&box, bullet_pose(b, b.c), bullet_pose(b, b.c + b.d), &bullet_objects[p.shape],
                                          bullet_meshes[p.shape].shape.get(), btTransform::getIdentity(), hits, 0);
      bullet_hits += hits.hits;
    }
  });

  // Our whole scan of the scene, warm and cold (the guard's cache after a scene change).
  obstacles::ShapeCache cache;
  const double now = c.scene.observed_at + 0.1;
  const obstacles::ScanOptions options{std::nullopt, true, true};
  (void)obstacles::scan_path(cache, c.scene, c.sweep, c.scope, now, options);
  const double scan_warm = best_ms(5, [&] { (void)obstacles::scan_path(cache, c.scene, c.sweep, c.scope, now, options); });
  const double scan_cold = best_ms(3, [&] {
    cache.reset_for_scene({"another game", 0, 0});
    (void)obstacles::scan_path(cache, c.scene, c.sweep, c.scope, now, options);
  });

  std::printf("%s: %zu shapes, %zu triangles, %zu swept boxes, %zu box-shape pairs\n", name, shapes.size(), triangles,
              boxes.size(), pairs.size());
  std::printf("  build       ours %8.2f ms   FCL OBBRSS %8.2f ms   Bullet %8.2f ms   ours/FCL %5.2f   ours/Bullet %5.2f\n",
              build_ours, build_fcl, build_bullet, build_ours / build_fcl, build_ours / build_bullet);
  std::printf("  candidates  ours %8.2f ms (%8zu)   FCL AABB tree %8.2f ms (%8zu)   Bullet %8.2f ms (%8zu)   ours/FCL %5.2f   "
              "ours/Bullet %5.2f\n",
              cand_ours, ours_cand, cand_fcl, fcl_cand, cand_bullet, bullet_cand, cand_ours / cand_fcl, cand_ours / cand_bullet);
  std::printf("  narrow      ours %8.2f ms (%8zu hits)   FCL %8.2f ms (%8zu contacts)   Bullet sweep %8.2f ms (%8zu hits)   "
              "ours/FCL %5.2f   ours/Bullet %5.2f\n",
              narrow_ours, ours_hits, narrow_fcl, fcl_hits, narrow_bullet, bullet_hits, narrow_ours / narrow_fcl,
              narrow_ours / narrow_bullet);
  // A scene whose shapes all lie beyond the sweep's reach leaves the peers nothing to time.
  const auto ratio = [](double a, double b) { return b > 1e-3 ? fmt_ratio(a / b) : std::string("  n/a"); };
  std::printf("  scan        warm %8.2f ms   cold %8.2f ms   warm/FCL narrow %s   warm/Bullet narrow %s   "
              "cold/(FCL build + narrow) %s\n",
              scan_warm, scan_cold, ratio(scan_warm, narrow_fcl).c_str(), ratio(scan_warm, narrow_bullet).c_str(),
              ratio(scan_cold, build_fcl + narrow_fcl).c_str());
}

}  // namespace

int main() {
  std::printf("collision geometry beside FCL (double) and Bullet (float, as Debian builds it)\n");
  const std::size_t sizes[] = {10000, 150000, 400000};
  for (std::size_t n : sizes) mesh_rows(n);
  for (std::size_t n : sizes) query_rows(n);
  shape_rows();
  contact_rows(10);
  contact_rows(50);
  scene_rows("B1 highway", drovara::bench::highway());
  scene_rows("B2 urban junction", drovara::bench::junction());
  scene_rows("B3 200000-triangle terrain", drovara::bench::worst_case());
  return 0;
}

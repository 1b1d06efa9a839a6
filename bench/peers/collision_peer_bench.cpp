// The collision geometry beside two established libraries on the same meshes and boxes:
// - mesh preparation: prepare_mesh, FCL's BVHModel (OBBRSS and AABB), Bullet's
//   btBvhTriangleMeshShape, in ms per build at 10k, 150k and 400k triangles;
// - per swept box: swept_box_candidates, FCL's collision of the box that encloses the sweep with
//   the mesh, Bullet's convex sweep of the box, with each one's count beside the brute-force set
//   of triangles whose bounds meet the sweep's bounds;
// - sphere and capsule triangulation, in us per shape.
// Prints one table; no test depends on it.

#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/geometry/geometric_shape_to_BVH_model.h>
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/math/bv/AABB.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/continuous_collision.h>
#include <fcl/geometry/shape/triangle_p.h>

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
#include <vector>

#include "collision/math/prepared_mesh.hpp"
#include "collision/math/triangulation.hpp"
#include "collision_bench_scene.hpp"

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
struct CountTriangles : btTriangleCallback {
  std::size_t count = 0;
  void processTriangle(btVector3*, int, int) override { ++count; }
};

btTransform bullet_pose(const SweptBox& b, Vec3 origin) {
  const btMatrix3x3 basis(b.a0.x, b.a1.x, b.a2.x, b.a0.y, b.a1.y, b.a2.y, b.a0.z, b.a1.z, b.a2.z);
  return btTransform(basis, bv(origin));
}

void mesh_rows(std::size_t n) {
  const std::vector<Triangle> tris = terrain_mesh(n);
  const int repeats = n > 100000 ? 3 : 5;
  const double ours = best_ms(repeats, [&] { auto m = prepare_mesh(tris); });
  const double obbrss = best_ms(repeats, [&] { auto m = fcl_mesh<fcl::OBBRSSd>(tris); });
  const double aabb = best_ms(repeats, [&] { auto m = fcl_mesh<fcl::AABBd>(tris); });
  const double bullet = best_ms(repeats, [&] { auto m = bullet_mesh(tris); });
  std::printf("build %7zu triangles   prepare_mesh %8.2f ms   FCL OBBRSS %8.2f ms   FCL AABB %8.2f ms   Bullet BVH %8.2f ms\n",
              n, ours, obbrss, aabb, bullet);
}

void query_rows(std::size_t n) {
  const std::vector<Triangle> tris = terrain_mesh(n);
  const PreparedMesh mesh = *prepare_mesh(tris);
  const auto fcl_obbrss = fcl_mesh<fcl::OBBRSSd>(tris);
  const auto fcl_aabb = fcl_mesh<fcl::AABBd>(tris);
  BulletMesh bullet = bullet_mesh(tris);
  btCollisionObject bullet_object;
  bullet_object.setCollisionShape(bullet.shape.get());
  const std::vector<SweptBox> boxes = truck_boxes(n, 500);
  const double per_query = 1000.0 / static_cast<double>(boxes.size());  // ms for all -> us each

  std::size_t brute = 0, ours_count = 0, fcl_count = 0, bullet_hits = 0, bullet_candidates = 0;
  for (const SweptBox& b : boxes) {
    const Aabb q = sweep_bounds(b);
    brute += static_cast<std::size_t>(std::count_if(mesh.bounds.begin(), mesh.bounds.end(),
                                                    [&](const Aabb& t) { return overlaps(t, q); }));
  }
  const double ours = best_ms(3, [&] {
    ours_count = 0;
    for (const SweptBox& b : boxes) ours_count += swept_box_candidates(mesh, sweep_bounds(b), b).size();
  });
  // FCL has no swept box: its box is the one that encloses the whole step.
  auto fcl_run = [&](const fcl::CollisionGeometryd* model) {
    fcl_count = 0;
    for (const SweptBox& b : boxes) {
      const double m0 = std::abs(dot(b.d, b.a0)) / 2, m1 = std::abs(dot(b.d, b.a1)) / 2, m2 = std::abs(dot(b.d, b.a2)) / 2;
      const fcl::Boxd box(2 * (b.e0 + m0), 2 * (b.e1 + m1), 2 * (b.e2 + m2));
      fcl::Transform3d pose = fcl::Transform3d::Identity();
      pose.linear() << b.a0.x, b.a1.x, b.a2.x, b.a0.y, b.a1.y, b.a2.y, b.a0.z, b.a1.z, b.a2.z;
      pose.translation() = fv(b.c + 0.5 * b.d);
      const fcl::CollisionRequestd request(1000000, false);
      fcl::CollisionResultd result;
      fcl::collide(&box, pose, model, fcl::Transform3d::Identity(), request, result);
      fcl_count += result.numContacts();
    }
  };
  const double fcl_o = best_ms(3, [&] { fcl_run(fcl_obbrss.get()); });
  // One run: FCL's AABB tree takes about half a second per box at 400k triangles.
  const double fcl_a = best_ms(1, [&] { fcl_run(fcl_aabb.get()); });
  const double bullet_ms = best_ms(3, [&] {
    bullet_hits = 0;
    bullet_candidates = 0;
    for (const SweptBox& b : boxes) {
      btBoxShape box(btVector3(static_cast<btScalar>(b.e0), static_cast<btScalar>(b.e1), static_cast<btScalar>(b.e2)));
      AllHits hits;
      btCollisionWorld::objectQuerySingle(&box, bullet_pose(b, b.c), bullet_pose(b, b.c + b.d), &bullet_object,
                                          bullet.shape.get(), btTransform::getIdentity(), hits, 0);
      bullet_hits += hits.hits;
      // The triangles its sweep hands to the exact cast: those whose bounds meet the swept bounds.
      btVector3 lo, hi;
      box.getAabb(bullet_pose(b, {0, 0, 0}), lo, hi);
      CountTriangles candidates;
      bullet.shape->performConvexcast(&candidates, bv(b.c), bv(b.c + b.d), lo, hi);
      bullet_candidates += candidates.count;
    }
  });
  const double k = 1.0 / static_cast<double>(boxes.size());
  std::printf("query %7zu triangles   swept_box_candidates %7.2f us (%6.1f cand)   FCL OBBRSS %7.2f us / AABB %7.2f us "
              "(%6.1f contacts)   Bullet sweep %7.2f us (%6.1f hits, %6.1f midphase)   brute-force bounds set %6.1f\n",
              n, ours * per_query, static_cast<double>(ours_count) * k, fcl_o * per_query, fcl_a * per_query,
              static_cast<double>(fcl_count) * k, bullet_ms * per_query, static_cast<double>(bullet_hits) * k,
              static_cast<double>(bullet_candidates) * k, static_cast<double>(brute) * k);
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

// One moving box against one triangle: our separating-axis time of impact, FCL's continuous
// collision of a box and a triangle shape, Bullet's continuous convex collision of the two.
void contact_rows(int hit_percent) {
  const std::vector<drovara::bench::ContactPair> pairs = drovara::bench::contact_pairs(hit_percent);
  std::size_t ours_hits = 0, fcl_hits = 0, bullet_hits = 0;
  const double ours = best_ms(5, [&] {
    ours_hits = 0;
    for (const auto& p : pairs) ours_hits += drovara::collision::obstacles::swept_box_triangle_contact(p.triangle, p.box, false)->touched;
  });
  const double fcl_ms = best_ms(3, [&] {
    fcl_hits = 0;
    for (const auto& p : pairs) {
      const fcl::Boxd box(2 * p.box.e0, 2 * p.box.e1, 2 * p.box.e2);
      const fcl::TrianglePd tri(fv(p.triangle.a), fv(p.triangle.b), fv(p.triangle.c));
      fcl::Transform3d from = fcl::Transform3d::Identity();
      from.linear() << p.box.a0.x, p.box.a1.x, p.box.a2.x, p.box.a0.y, p.box.a1.y, p.box.a2.y, p.box.a0.z, p.box.a1.z,
          p.box.a2.z;
      from.translation() = fv(p.box.c);
      fcl::Transform3d to = from;
      to.translation() = fv(p.box.c + p.box.d);
      fcl::ContinuousCollisionRequestd request;
      fcl::ContinuousCollisionResultd result;
      fcl::continuousCollide(&box, from, to, &tri, fcl::Transform3d::Identity(), fcl::Transform3d::Identity(), request,
                             result);
      fcl_hits += result.is_collide;
    }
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
  std::printf("contact %2d %% hits   swept_box_triangle_contact %7.1f ns (%4zu hits)   FCL continuousCollide %8.1f ns (%4zu)   "
              "Bullet continuous convex %8.1f ns (%4zu)\n",
              hit_percent, ours * to_ns, ours_hits, fcl_ms * to_ns, fcl_hits, bullet_ms * to_ns, bullet_hits);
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
  return 0;
}

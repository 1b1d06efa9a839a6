#pragma once
// The scan scenes the obstacle scan benchmark and the peer benchmark share: the same triangles
// and the same swept boxes in both.
// - B1, a highway at 25 m/s on an 800 m radius: the road itself as meshes of static geometry
//   under the wheels (road support), berms beside it, guard rails as boxes and cars in the other
//   lane with their motion uncertainty;
// - B2, an urban junction at 8 m/s on a 15 m turn over a 150000-triangle ground, 500 props and
//   two rows of parked cars, one prop on the path;
// - B3, the worst case at the scan's budgets: five units at 46.5 m/s on a straight road, 4096
//   entries, one of them a 200000-triangle terrain under the path.

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "collision/obstacles/obstacle_scan.hpp"
#include "collision/rig_fixture.hpp"
#include "collision/scan_scenes.hpp"

namespace drovara::bench {

using namespace drovara::collision;
using namespace drovara::collision::scenes;
namespace fixture = collision::path::fixture;

// World point at arc length s along a right-hand arc, `radius` from its centre (cx, 0).
inline Vec3 on_arc(const fixture::Arc& arc, double s, double radius, double y) {
  const double phi = s / arc.radius;
  return {arc.cx - radius * std::cos(phi), y, -radius * std::sin(phi)};
}
inline double arc_yaw(const fixture::Arc& arc, double s) { return std::numbers::pi - s / arc.radius; }

// A flat strip of road from arc length s0 over `length` m, `width` m across the lane's centre
// line, at height y: two triangles per metre square.
inline std::vector<Triangle> road_tile(const fixture::Arc& arc, double s0, double length, double width, double y) {
  std::vector<Triangle> out;
  for (int i = 0; i < static_cast<int>(length); ++i) {
    for (int j = 0; j < static_cast<int>(width); ++j) {
      const double r0 = arc.radius - width / 2 + j, r1 = r0 + 1;
      const double a = s0 + i, b = a + 1;
      const Vec3 p00 = on_arc(arc, a, r0, y), p01 = on_arc(arc, a, r1, y);
      const Vec3 p10 = on_arc(arc, b, r0, y), p11 = on_arc(arc, b, r1, y);
      out.push_back({p00, p10, p11});
      out.push_back({p00, p11, p01});
    }
  }
  return out;
}

struct ScanCase {
  SceneSnapshot scene;
  path::SweptPath sweep;
  path::SweepScope scope;
  std::function<bool(const CollisionVerdict&)> expected;
};

inline path::SweepScope scope_of(const fixture::Rig& rig) {
  path::SweepScope s = scan_scope(rig.scope.speed_ms);
  s.rig_metadata_seq = rig.scope.rig_metadata_seq;
  s.trailer_connected = rig.scope.trailer_connected;
  return s;
}

// A terrain under the path whose scene bounds reach up into the path's, as a scene read gives
// them for ground it cannot shape exactly: prepared by every cold scan, never touched.
inline SceneObstacleEntry ground_under(const std::string& id, std::size_t triangles, Vec3 origin) {
  auto e = mesh_entry(id, grid_mesh(triangles, origin));
  e.world_bounds->max.y = 0.5;
  return e;
}

inline ScanCase highway() {
  fixture::Arc arc;
  const auto road = fixture::arc_road(800, 520, true, &arc);
  const fixture::Rig rig = fixture::tractor(25, true);
  ScanCase c{scan_scene({}), *fixture::sweep(road, rig), scope_of(rig),
             [](const CollisionVerdict& v) { return v.outcome == ScanOutcome::Clear; }};
  auto& o = c.scene.obstacles;
  for (int i = 0; i < 10; ++i) {
    o.push_back(mesh_entry("berm" + std::to_string(i), grid_mesh(2000, on_arc(arc, 40.0 * i, 800 + 12, -0.5))));
  }
  // The carriageway: 40 m tiles of 1 m cells, 12 m wide, 0.15 m up into the reach of the wheels'
  // ground extension, so the scan classifies it as the rig's support.
  for (int i = 0; i < 14; ++i) o.push_back(mesh_entry("road" + std::to_string(i), road_tile(arc, 40.0 * i, 40, 12, 0.15)));
  for (int i = 0; i < 100; ++i) {
    const double s = 5.0 * (i / 2);
    const double side = i % 2 == 0 ? 5.0 : -5.0;
    o.push_back(box_entry("rail" + std::to_string(i), on_arc(arc, s, 800 + side, 0.6), {0.1, 0.4, 2.0}, 7, arc_yaw(arc, s)));
  }
  for (int i = 0; i < 10; ++i) {
    const double s = 20.0 + 40.0 * i;
    const Vec3 at = on_arc(arc, s, 800 - 4.5, 1.0);
    auto car = box_entry("car" + std::to_string(i), at, {1.0, 0.8, 2.3}, 6, arc_yaw(arc, s));
    car.motion_uncertainty = capture::MotionUncertainty{at, 0.005, 0.002};
    o.push_back(car);
  }
  return c;
}

inline ScanCase junction() {
  fixture::Arc arc;
  const auto road = fixture::arc_road(15, 30, true, &arc);
  const fixture::Rig rig = fixture::tractor(8, true);
  ScanCase c{scan_scene({}), *fixture::sweep(road, rig), scope_of(rig),
             [](const CollisionVerdict& v) { return v.outcome == ScanOutcome::Blocked && v.object_id == "prop-on-path"; }};
  auto& o = c.scene.obstacles;
  o.push_back(ground_under("terrain", 150000, {-130, -1.0, -150}));
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int i = 0; i < 500; ++i) {
    // Away from the turn's corridor (radius 15 +- 6 about its centre).
    const double r = next() < 0.5 ? 1 + 7 * next() : 24 + 40 * next();
    const double phi = 2 * std::numbers::pi * next();
    const Vec3 at{arc.cx + r * std::cos(phi), 0.5, r * std::sin(phi)};
    o.push_back(box_entry("prop" + std::to_string(i), at, {0.3, 0.5, 0.3}));
  }
  for (int i = 0; i < 30; ++i) {
    // Two rows along the outer kerb of the turn.
    const double s = 2.0 * (i / 2);  // along the lane, metres
    const double r = i % 2 == 0 ? 22 : 27;
    o.push_back(box_entry("parked" + std::to_string(i), on_arc(arc, s, r, 1.0), {1.1, 1.0, 2.4}, 6,
                          arc_yaw(arc, s)));
  }
  o.push_back(box_entry("prop-on-path", on_arc(arc, 12, 15, 0.7), {0.3, 0.5, 0.3}));
  return c;
}

// Five units at 46.5 m/s on a straight road; 4096 entries filling the triangle allowance, one of
// them a terrain of 200000 triangles under the path.
inline ScanCase worst_case(std::size_t extra_triangles = 0) {
  const auto road = fixture::straight_road(520);
  const fixture::Rig rig = fixture::five_unit_rig(46.5);
  ScanCase c{scan_scene({}), *fixture::sweep(road, rig), scope_of(rig), [](const CollisionVerdict& v) {
               return v.outcome == ScanOutcome::Clear || v.outcome == ScanOutcome::Limited;
             }};
  auto& o = c.scene.obstacles;
  o.push_back(ground_under("terrain", 200000, {-150, -1.0, -520}));
  for (int i = 1; i < 4096; ++i) {
    // 12 triangles each, beside the road on both sides.
    const double x = (i % 2 == 0 ? 1 : -1) * (8.0 + (i % 40));
    const double z = -static_cast<double>(i % 500);
    o.push_back(mesh_entry("m" + std::to_string(i), grid_mesh(12, {x, 0, z})));
  }
  if (extra_triangles > 0) o.push_back(mesh_entry("extra", grid_mesh(extra_triangles, {-400, 0, 0})));
  return c;
}

}  // namespace drovara::bench

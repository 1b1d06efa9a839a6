// The obstacle scan on straight sweeps: its input checks at their boundaries, the deadline, the
// verdicts, the small loose props it lets pass, and the two budgets.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "collision/obstacles/obstacle_scan.hpp"
#include "scan_scenes.hpp"
#include "support/test_numbers.hpp"

namespace drovara::collision::obstacles {
namespace {

using namespace scenes;
using drovara::test::kInf;
using drovara::test::kNaN;

// The scene counts as observed at 100.0, as the staleness cases below show with 100.4 and 100.6,
// so this default makes it 0.2 s old.
constexpr double kNow = 100.2;

// A scan that comes out clear unless a test changes a field. The cache lives as long as the world,
// so repeated scans on one world see what earlier ones prepared, while a new world starts with
// nothing prepared.
struct ScanWorld {
  SceneSnapshot scene = scan_scene({});
  path::SweptPath sweep = straight_sweep(1, 40, 2);
  path::SweepScope scope = scan_scope(10);
  double now = kNow;
  // No deadline, with both the contact diagnostics and the use of the scene's bounds switched on.
  ScanOptions options{std::nullopt, true, true};
  ShapeCache cache;
  CollisionVerdict scan() { return scan_path(cache, scene, sweep, scope, now, options); }
};

// Folds outcome and reason into one string, so a single comparison checks both. Clear and blocked
// drop the reason, so a test that cares about it there must look at it separately.
std::string outcome_text(const CollisionVerdict& v) {
  if (v.outcome == ScanOutcome::Clear) return "clear";
  if (v.outcome == ScanOutcome::Blocked) return "blocked";
  return std::string(scan_outcome_name(v.outcome)) + ": " + v.reason;
}

// Where a check has a limit, the table puts one case on each side of it, such as 4096 and 4097
// entries. Each case starts from a new world, so neither a change nor a cached shape carries over
// to the next.
TEST(ScanPath, InputChecksAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::function<void(ScanWorld&)> change;
    std::string result;
  };
  const std::string stale = "unavailable: scene unavailable or stale";
  const std::string budget = "unavailable: collision scan budget";
  const std::string distance = "unavailable: incomplete swept distance";
  const std::string rig = "unavailable: incomplete rig geometry";
  const std::string unverified = "unavailable: unverified collision shape";
  // The later case captures this by reference, which holds because both live until the end of the
  // test.
  const auto two_units = [](ScanWorld& w) { w.sweep = straight_sweep(2, 40, 2); };
  const std::vector<Case> cases = {
      {"as built", [](ScanWorld&) {}, "clear"},
      {"NaN now", [](ScanWorld& w) { w.now = kNaN; }, "unavailable: nonfinite geometry"},
      {"infinite speed", [](ScanWorld& w) { w.scope.speed_ms = kInf; }, "unavailable: nonfinite geometry"},
      {"observed 0.6 s before", [](ScanWorld& w) { w.now = 100.6; }, stale},
      {"observed 0.4 s before", [](ScanWorld& w) { w.now = 100.4; }, "clear"},
      {"observed after", [](ScanWorld& w) { w.now = 99.9; }, stale},
      {"partial", [](ScanWorld& w) { w.scene.status = "partial"; }, stale},
      {"coverage unverified", [](ScanWorld& w) { w.scene.coverage_verified = false; }, stale},
      {"other session", [](ScanWorld& w) { w.scope.session_id = 78; }, stale},
      {"other process", [](ScanWorld& w) { w.scope.game_process_id = 1; }, stale},
      {"sweep unverified", [](ScanWorld& w) { w.sweep.sweep_verified = false; }, "unavailable: unverified rig sweep"},
      {"rig unverified", [](ScanWorld& w) { w.sweep.rig_verified = false; }, "unavailable: unverified rig sweep"},
      {"4096 entries",
       [](ScanWorld& w) {
         // The boxes lie 50 m to the side, so only their number can matter. Each needs its own
         // name, since a repeated identity would be refused as an unverified shape instead.
         for (int i = 0; i < 4096; ++i) w.scene.obstacles.push_back(box_entry("b" + std::to_string(i), {50, 0, 0}, {1, 1, 1}));
       },
       "clear"},
      {"4097 entries",
       [](ScanWorld& w) {
         for (int i = 0; i < 4097; ++i) w.scene.obstacles.push_back(box_entry("b" + std::to_string(i), {50, 0, 0}, {1, 1, 1}));
       },
       budget},
      {"2048 steps", [](ScanWorld& w) { w.sweep = straight_sweep(1, 409.6, 0.2); }, "clear"},
      {"2049 steps", [](ScanWorld& w) { w.sweep = straight_sweep(1, 409.8, 0.2); }, budget},
      {"no steps", [](ScanWorld& w) { w.sweep.steps.clear(); }, budget},
      {"first step at 0.002", [](ScanWorld& w) { w.sweep.steps[0].start_m = 0.002; }, distance},
      {"gap of 0.0005", [](ScanWorld& w) { w.sweep.steps[3].start_m += 0.0005; }, "clear"},
      {"gap of 0.002", [](ScanWorld& w) { w.sweep.steps[3].start_m += 0.002; }, distance},
      {"step past 500 m", [](ScanWorld& w) { w.sweep = straight_sweep(1, 502, 2); }, distance},
      {"six units", [](ScanWorld& w) { w.sweep = straight_sweep(6, 40, 2); }, rig},
      {"five units", [](ScanWorld& w) { w.sweep = straight_sweep(5, 40, 2); }, "clear"},
      {"fewer units later",
       [&](ScanWorld& w) {
         // Starts from two units in each step, then takes one from the fifth step alone. A scan
         // that looked only at the first step's unit count would miss it.
         two_units(w);
         w.sweep.steps[4].segments.pop_back();
       },
       rig},
      {"bent axis", [](ScanWorld& w) { w.sweep.steps[2].segments[0].box.a0 = {1, 0.1, 0}; },
       "unavailable: invalid oriented box"},
      {"NaN ground extension", [](ScanWorld& w) { w.sweep.steps[2].segments[0].ground_extension_m = kNaN; },
       "unavailable: nonfinite geometry"},
      {"twice the same identity",
       [](ScanWorld& w) {
         w.scene.obstacles = {box_entry("x", {50, 0, 0}, {1, 1, 1}), box_entry("x", {60, 0, 0}, {1, 1, 1})};
       },
       unverified},
      {"empty identity", [](ScanWorld& w) { w.scene.obstacles = {box_entry("", {50, 0, 0}, {1, 1, 1})}; }, unverified},
      {"unverified entry",
       [](ScanWorld& w) {
         w.scene.obstacles = {box_entry("x", {50, 0, 0}, {1, 1, 1})};
         w.scene.obstacles[0].verified = 0;
       },
       unverified},
      {"box without extents",
       [](ScanWorld& w) {
         w.scene.obstacles = {box_entry("x", {50, 0, 0}, {1, 1, 1})};
         w.scene.obstacles[0].half_extents.reset();
       },
       "unavailable: missing half_extents"},
      {"NaN bounds",
       [](ScanWorld& w) {
         w.scene.obstacles = {box_entry("x", {50, 0, 0}, {1, 1, 1})};
         // One NaN in a single coordinate of the bounds is enough to refuse the whole scene, even
         // for a box far from the path.
         w.scene.obstacles[0].world_bounds->max.y = kNaN;
       },
       "unavailable: nonfinite geometry"},
      {"uncertainty 0.006 m",
       [](ScanWorld& w) {
         w.scene.obstacles = {box_entry("x", {50, 0, 0}, {1, 1, 1}, 6)};
         w.scene.obstacles[0].motion_uncertainty = capture::MotionUncertainty{{50, 0, 0}, 0.006, 0.001};
       },
       "unavailable: invalid dynamic obstacle uncertainty"},
      {"uncertainty 0.005 m",
       [](ScanWorld& w) {
         w.scene.obstacles = {box_entry("x", {50, 0, 0}, {1, 1, 1}, 6)};
         // With the case above this brackets the limit on the first figure: 0.005 passes and 0.006
         // is refused. The second figure is larger here than there, so it is not what caused the
         // refusal.
         w.scene.obstacles[0].motion_uncertainty = capture::MotionUncertainty{{50, 0, 0}, 0.005, 0.002};
       },
       "clear"},
      {"short of a 60 m horizon",
       [](ScanWorld& w) {
         // The horizon alone does not limit the verdict: the next case has the same 60 m over a 40
         // m sweep and stays clear because the flag is not set.
         w.sweep.horizon_m = 60;
         w.sweep.short_of_horizon = true;
       },
       "limited: physical prediction ends before the required stopping horizon"},
      {"short but not stopped short", [](ScanWorld& w) { w.sweep.horizon_m = 60; }, "clear"},
      {"NaN horizon", [](ScanWorld& w) { w.sweep.horizon_m = kNaN; }, "unavailable: nonfinite geometry"},
  };
  for (const Case& c : cases) {
    ScanWorld w;
    c.change(w);
    const CollisionVerdict v = w.scan();
    EXPECT_EQ(outcome_text(v), c.result) << c.name;
    // An unavailable verdict must still be usable as a speed limit: its cap is 0, and it gives no
    // distance that could be taken for a free stretch.
    if (v.outcome == ScanOutcome::Unavailable) {
      EXPECT_EQ(v.cap_ms, 0.0) << c.name;
      EXPECT_FALSE(v.distance_m) << c.name;
    }
  }
}

// The distance reported is the 40 m the sweep covers, not the 60 m horizon asked for, and the cap
// is worked out from those 40 m at the scope's speed of 10.
TEST(ScanPath, LimitedByThePredictionCarriesDistanceAndCap) {
  ScanWorld w;
  w.sweep.horizon_m = 60;
  w.sweep.short_of_horizon = true;
  const CollisionVerdict v = w.scan();
  ASSERT_EQ(v.outcome, ScanOutcome::Limited);
  EXPECT_EQ(v.distance_m, 40.0);
  EXPECT_DOUBLE_EQ(*v.cap_ms, braking_cap(40, 10));
}

// The expected values fit the root of 5 * (distance - 1 - 0.35 * speed): 5 * 6.5 = 32.5 at 11 m
// and speed 10, and nothing left at 4.5 m. At 2 m the bracket is negative and the cap must stay 0
// rather than turn into NaN. A speed of -3 counts as zero, giving 5 * 10 = 50.
TEST(BrakingCap, StopsBeforeTheDistance) {
  EXPECT_NEAR(braking_cap(11, 10), std::sqrt(32.5), 1e-12);
  EXPECT_EQ(braking_cap(4.5, 10), 0.0);
  EXPECT_EQ(braking_cap(2, 10), 0.0);
  EXPECT_DOUBLE_EQ(braking_cap(11, -3), std::sqrt(50.0));
}

TEST(ScanPath, ADeadlineAlreadyPassedTimesOut) {
  ScanWorld w;
  TickingClock clock(std::chrono::milliseconds(1));
  w.options.clock = &clock;
  // The deadline lies before the clock's first reading, so no step is checked. With no distance
  // covered the verdict is unavailable, not limited.
  w.options.deadline = clock.start() - std::chrono::milliseconds(1);
  const CollisionVerdict v = w.scan();
  EXPECT_EQ(outcome_text(v), "unavailable: collision scan timed out before checking the route");
  EXPECT_EQ(v.cap_ms, 0.0);
  EXPECT_FALSE(v.distance_m);
}

TEST(ScanPath, ADeadlinePassingAtAStepLimitsThePathToItsStart) {
  // With nothing to prepare the clock is read once per step: step k reads k ms.
  for (const int k : {1, 7}) {
    ScanWorld w;
    TickingClock clock(std::chrono::milliseconds(1));
    w.options.clock = &clock;
    // The deadline falls half a millisecond before step k's reading. For k = 7 it is 6.5 ms: step
    // 6 reads 6 ms and is checked, step 7 reads 7 ms and is not, so the path is good up to 7 * 2 =
    // 14 m.
    w.options.deadline = clock.start() + std::chrono::microseconds(1000 * k - 500);
    const CollisionVerdict v = w.scan();
    EXPECT_EQ(outcome_text(v), "limited: collision scan reached its time budget") << k;
    EXPECT_EQ(v.distance_m, 2.0 * k);
    EXPECT_DOUBLE_EQ(*v.cap_ms, braking_cap(2.0 * k, 10));
  }
}

// The cone's near face is at -14.75 + 0.25 = -14.5, so contact comes at 11 m, inside the step and
// not at its start. The contact record still names the step's start, 10 m. The second box, 20 m
// aside, must not affect the verdict.
TEST(ScanPath, ABoxOnThePathBlocksWithDistanceCapAndCategory) {
  ScanWorld w;
  // The truck's front reaches z = -14.5 halfway through the step from 10 to 12 m.
  w.scene.obstacles = {box_entry("cone", {0.5, 0.7, -14.75}, {0.25, 0.5, 0.25}),
                       box_entry("aside", {20, 0.7, -14.75}, {0.25, 0.5, 0.25})};
  const CollisionVerdict v = w.scan();
  ASSERT_EQ(v.outcome, ScanOutcome::Blocked);
  EXPECT_NEAR(*v.distance_m, 11.0, 1e-9);
  EXPECT_NEAR(*v.cap_ms, std::sqrt(32.5), 1e-9);
  EXPECT_EQ(v.object_id, "cone");
  EXPECT_EQ(v.category, ObstacleCategory::Cone);
  EXPECT_TRUE(v.reason.empty());
  ASSERT_TRUE(v.contact);
  EXPECT_EQ(v.contact->body_index, 0u);
  EXPECT_EQ(v.contact->segment_start_m, 10.0);
  EXPECT_EQ(v.contact->geometry, "box");
  ASSERT_TRUE(v.contact->triangle);
  ASSERT_TRUE(v.contact->triangle_above_box_floor_m);
  for (const double h : *v.contact->triangle_above_box_floor_m) EXPECT_GE(h, -1e-9);

  // Diagnostics only add the contact record; the distance found stays the same without them.
  w.options.diagnostics = false;
  EXPECT_FALSE(w.scan().contact);
  // Without the scene's bounds the shape is prepared first and found all the same.
  w.options.use_scene_bounds = false;
  EXPECT_NEAR(*w.scan().distance_m, 11.0, 1e-9);
}

// The sphere's centre is 0.3 m from the trailer's centre and its radius is 0.45 m, so it encloses
// that centre. Raising the trailer by 2 m keeps the sphere clear of the truck, which makes body 1
// the one that hits.
TEST(ScanPath, ASphereAroundTheTrailerCentreBlocksAtTheStepStart) {
  ScanWorld w;
  w.sweep = straight_sweep(2, 40, 2);
  // The trailer rides 2 m higher than the truck and swings in from the side at the third step.
  for (std::size_t s = 0; s < w.sweep.steps.size(); ++s) {
    auto& box = w.sweep.steps[s].segments[1].box;
    box.c.y += 2;
    // The first two steps hold the trailer 30 m aside. It is back in line at the third, which
    // starts at 4 m, and the overlap is already there, so the distance is that start exactly.
    if (s < 2) box.c.x += 30;
  }
  const Vec3 trailer_centre = w.sweep.steps[2].segments[1].box.c;
  w.scene.obstacles = {sphere_entry("ball", trailer_centre + Vec3{0, 0.3, 0}, 0.45)};
  const CollisionVerdict v = w.scan();
  ASSERT_EQ(v.outcome, ScanOutcome::Blocked);
  EXPECT_EQ(v.distance_m, 4.0);
  ASSERT_TRUE(v.contact);
  EXPECT_EQ(v.contact->body_index, 1u);
  EXPECT_EQ(v.contact->geometry, "sphere");
  EXPECT_FALSE(v.contact->triangle);
}

// The box sits inside the truck's outline at the start of the sweep. With half extents of 0.05 m
// in x it is passed over, with 0.1 m it blocks. The 0.06 in the expectation only tells the two
// cases apart and is not the scan's own limit.
TEST(ScanPath, ASmallLooseBoxAlreadyTouchingIsIgnored) {
  for (const double thin : {0.05, 0.1}) {
    ScanWorld w;
    w.scene.obstacles = {box_entry("litter", {0, 0.3, -2}, {thin, 0.2, 0.3}, 6)};
    const CollisionVerdict v = w.scan();
    EXPECT_EQ(outcome_text(v), thin < 0.06 ? "clear" : "blocked") << thin;
  }
}

TEST(ScanPath, AMovingObstacleIsTestedWithItsMargin) {
  // 5 mm beside the truck's side: only the margin of its uncertainty (about 1 cm) reaches it.
  ScanWorld w;
  // The truck's side is at 1.25 m. The car's centre is at 2.255 m with a half width of 1 m, so its
  // near side is at 1.255 m and the bare shapes do not touch.
  w.scene.obstacles = {box_entry("car", {1.25 + 0.005 + 1, 1, -20}, {1, 0.8, 2}, 6)};
  EXPECT_EQ(outcome_text(w.scan()), "clear");
  w.scene.obstacles[0].motion_uncertainty = capture::MotionUncertainty{{2.255, 1, -20}, 0.005, 0.002};
  EXPECT_EQ(outcome_text(w.scan()), "blocked");
}

TEST(ScanPath, ASceneOverTheTriangleAllowanceIsRefusedBeforeAnyPreparation) {
  ScanWorld w;
  // Two meshes of 125001 make 250002 triangles, just over the allowance, though each alone is well
  // under it. Cutting the second to 124999 below brings the sum to exactly 250000.
  std::vector<Triangle> many(125001, Triangle{{0, 0, -20}, {1, 0, -20}, {0, 1, -20}});
  w.scene.obstacles = {mesh_entry("a", many), mesh_entry("b", many)};
  EXPECT_EQ(outcome_text(w.scan()), "unavailable: collision scan budget");
  EXPECT_EQ(w.cache.prepared_meshes, 0u);
  // At the allowance it is scanned (away from the path, so nothing is built).
  w.scene.obstacles[1].triangles->resize(124999);
  for (auto& e : w.scene.obstacles) e.world_bounds = Aabb{{100, 0, 0}, {101, 1, 1}};
  EXPECT_EQ(outcome_text(w.scan()), "clear");
}

TEST(ScanPath, AScanStopsOnceItsOwnPreparationsPassTheirAllowance) {
  // 1600 spheres of 320 triangles each, never cached: 512000 triangles to build.
  ScanWorld w;
  // The spheres stand 100 m or more to the side, and 1600 is well under the entry limit, so the
  // refusal can only come from the triangles built. Without scene bounds they are all prepared
  // before the path is looked at.
  for (int i = 0; i < 1600; ++i) w.scene.obstacles.push_back(sphere_entry("s" + std::to_string(i), {100.0 + i, 0, 0}, 1));
  w.options.use_scene_bounds = false;
  EXPECT_EQ(outcome_text(w.scan()), "unavailable: collision scan budget");
  // The allowance may be overrun by one sphere at most, so the scan has to check it between one
  // preparation and the next.
  EXPECT_LE(w.cache.prepared_triangles, kMaxScanPreparedTriangles + 320);
}

TEST(ScanPath, TheDeadlineIsTestedBetweenCandidatePreparations) {
  ScanWorld w;
  for (int i = 0; i < 6; ++i) w.scene.obstacles.push_back(mesh_entry("m" + std::to_string(i), grid_mesh(2000, {100.0 * (i + 1), 0, 0})));
  w.options.use_scene_bounds = false;
  // Each look at the clock costs 100 ms: the third preparation would start past the deadline.
  TickingClock clock(std::chrono::milliseconds(100));
  w.options.clock = &clock;
  // The looks read 0, 100 and 200 ms. The first two are inside the 150 ms and each lets one mesh
  // be prepared; the third is past it, which leaves two prepared meshes.
  w.options.deadline = clock.start() + std::chrono::milliseconds(150);
  EXPECT_EQ(outcome_text(w.scan()), "unavailable: collision scan timed out before checking the route");
  EXPECT_EQ(w.cache.prepared_meshes, 2u);
}

// Without work kept between scans, a mesh too large for one scan's time would be started over each
// time and the route would never be checked. The test follows the unfinished preparation in the
// cache until a scan comes out clear.
TEST(ScanPath, APreparationCutShortByTheDeadlineIsFinishedByTheNextScans) {
  // A 40000-triangle terrain without scene bounds, prepared before any step; each look at the
  // clock costs 50 ms, so no single 450 ms scan can prepare it.
  const std::vector<Triangle> terrain = grid_mesh(40000, {-100, -1.0, -100});
  ScanWorld w;
  w.scene.obstacles = {mesh_entry("terrain", terrain)};
  w.options.use_scene_bounds = false;
  w.sweep = straight_sweep(1, 12, 2);  // six steps: a scan with the mesh ready ends within its time
  TickingClock clock(std::chrono::milliseconds(50));
  w.options.clock = &clock;
  std::uint64_t progress = 0;
  int scans = 0;
  CollisionVerdict v;
  for (; scans < 30; ++scans) {
    // Each scan gets a new deadline from the clock's present reading. At 50 ms a look, 450 ms
    // allows about nine looks, while the six steps need only 300 ms once the mesh is ready.
    w.options.deadline = clock.steady_now() + std::chrono::milliseconds(450);
    const long reads_before = clock.reads();
    v = w.scan();
    // Stopped inside the preparation: no scan looks at the clock past its deadline by more
    // than the one read that finds it passed.
    EXPECT_LE(clock.reads() - reads_before, 11) << scans;
    if (v.outcome == ScanOutcome::Clear) break;
    // The scan that finishes it may run out of time on the steps after it.
    if (v.outcome != ScanOutcome::Unavailable) continue;
    EXPECT_EQ(v.reason, "collision scan timed out before checking the route");
    ASSERT_EQ(w.cache.pending.size(), 1u);
    // The work goes on from where the last scan stopped; it never starts again.
    EXPECT_GT(w.cache.pending[0].preparation.progress(), progress);
    progress = w.cache.pending[0].preparation.progress();
  }
  // The index of the clear scan is also the number of scans that fell short before it, so at least
  // two had to hand work on.
  EXPECT_GE(scans, 2);
  EXPECT_EQ(outcome_text(v), "clear");
  // A finished preparation moves from the pending list to the cache entries, and its several
  // pieces count as one prepared mesh.
  EXPECT_TRUE(w.cache.pending.empty());
  EXPECT_EQ(w.cache.prepared_meshes, 1u);
  // What it finished is the mesh one uninterrupted preparation builds.
  const math::PreparedMesh whole = *math::prepare_mesh(terrain);
  ASSERT_EQ(w.cache.entries.size(), 1u);
  const math::PreparedMesh& pieced = *w.cache.entries[0].mesh;
  // Compares size and then triangles by index, so a preparation that was resumed must also give
  // the same order as one done in a single run.
  ASSERT_EQ(pieced.triangles.size(), whole.triangles.size());
  for (std::size_t i = 0; i < whole.triangles.size(); ++i) {
    ASSERT_EQ(pieced.triangles[i].a.x, whole.triangles[i].a.x) << i;
    ASSERT_EQ(pieced.triangles[i].b.z, whole.triangles[i].b.z) << i;
  }
}

TEST(ScanPath, TheOversizedMeshIsPreparedOnceOverTwoScans) {
  ScanWorld w;
  // A terrain of 200000 triangles 1 m below the path, inside its bounds but never touched.
  auto terrain = mesh_entry("terrain", grid_mesh(200000, {-150, -1.0, -200}));
  // The triangles lie at -1 m, but the raised bounds reach into the path's height. The bounds can
  // therefore not rule the terrain out, and the mesh has to be prepared to find that nothing
  // touches.
  terrain.world_bounds->max.y = 0.5;
  w.scene.obstacles = {terrain};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome_text(w.scan()), "clear");
  EXPECT_EQ(w.cache.prepared_meshes, 1u);
  // Scene and scope change session together, since a mismatch would be refused as stale. The shape
  // prepared under the old session is not used again, so the count goes up to two.
  w.scene.session_id = w.scope.session_id = 78;
  EXPECT_EQ(outcome_text(w.scan()), "clear");
  EXPECT_EQ(w.cache.prepared_meshes, 2u);
}

}  // namespace
}  // namespace drovara::collision::obstacles

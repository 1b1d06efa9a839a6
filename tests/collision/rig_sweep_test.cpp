// The rig sweep: admission and pairing at their boundaries, and the trajectories it predicts for
// a tractor and a 13.6 m trailer on straights and arcs.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "collision/path/rig_sweep.hpp"
#include "rig_fixture.hpp"

namespace drovara::collision::path {
namespace {

using fixture::Rig;
using fixture::straight_road;
using fixture::sweep;
using fixture::sweep_error;
using fixture::tractor;

// Positive yaw turns the forward direction from -z towards +x, so a yaw of pi/2 makes forward (1,
// 0, 0), as the pose test below checks.
Quat yaw_quat(double yaw) { return yaw_pitch_rotation(yaw, 0); }

TEST(RigPose, QuaternionOrdersConvertBothWays) {
  // Quat is filled with w first. The components square to 0.25 each, so the norm is 1, and the
  // single negative one marks x: a conversion that read w last would move -0.5 to another field.
  // Exact comparison works because the conversion only has to carry the values across.
  const RigPose pose{{1, 2, 3}, Quat{0.5, -0.5, 0.5, 0.5}};
  const math::CollisionPose c = to_collision_pose(pose);
  EXPECT_EQ(c.qw, 0.5);
  EXPECT_EQ(c.qx, -0.5);
  EXPECT_EQ(c.qy, 0.5);
  EXPECT_EQ(c.qz, 0.5);
  EXPECT_EQ(from_collision_pose(c), pose);
  // Both orders describe the same rotation.
  const auto frame = math::local_frame(c);
  // The frame is a result that can fail, so it is asserted before the two axis checks dereference
  // it.
  ASSERT_TRUE(frame);
  const Axes axes = rotation_axes(pose.rotation);
  EXPECT_EQ(frame->ax, axes.x);
  EXPECT_EQ(frame->az, axes.z);
}

TEST(RigPose, YawAndPitchRoundTrip) {
  // These yaws all lie inside (-pi, pi) and the pitches well inside a quarter turn, so the angles
  // come back unwrapped and can be compared directly.
  for (double yaw : {0.0, 0.3, -2.0, 3.0}) {
    for (double pitch : {0.0, 0.1, -0.2}) {
      const YawPitch yp = yaw_pitch(forward_of(yaw_pitch_rotation(yaw, pitch)));
      EXPECT_NEAR(yp.yaw, yaw, 1e-12);
      EXPECT_NEAR(yp.pitch, pitch, 1e-12);
    }
  }
  EXPECT_NEAR(forward_of(yaw_quat(std::numbers::pi / 2)).x, 1, 1e-12);
}

TEST(RigSweep, AdmissionAtItsBoundaries) {
  // The baseline rig at 10 m/s needs 10^2 / 5 + 1.3 * 10 + 5 = 38 m, so a 600 m road leaves path
  // length out of these cases.
  const auto road = straight_road(600);
  struct Case {
    // The change edits a valid rig or the lateral shift in place; text is the exact error
    // expected, or "ok" when the sweep must succeed.
    const char* name;
    std::function<void(Rig&, double& shift)> change;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Most limits are bracketed by an accepted and a refused value. A speed of 46.5 m/s needs a
  // 497.9 m horizon and passes, while 47 m/s needs 507.9 m and fails. Wheel x = -1.35 is 0.1 m
  // outside the 1.25 m half width and passes. The two hook-to-axle cases move the body along with
  // the hook, keeping both hooks at z = 1.5 so that the coupler check cannot fire instead. Tipping
  // the trailer by 0.8 rad shifts its hook by about 0.93 m, so the orientation error has to be
  // found before the coupler error.
  const std::vector<Case> cases = {
      {"NaN speed", [&](Rig& r, double&) { r.scope.speed_ms = nan; }, "nonfinite rig geometry"},
      {"NaN shift", [&](Rig&, double& s) { s = nan; }, "nonfinite rig geometry"},
      {"46.5 m/s", [](Rig& r, double&) { r.scope.speed_ms = 46.5; }, "ok"},
      {"47 m/s", [](Rig& r, double&) { r.scope.speed_ms = 47; }, "sweep horizon or shift budget"},
      {"shift 5.2", [](Rig&, double& s) { s = 5.2; }, "sweep horizon or shift budget"},
      {"other process", [](Rig& r, double&) { r.metadata.game_process_id = 1; }, "rig metadata unavailable or wrong scope"},
      {"other session", [](Rig& r, double&) { r.metadata.session_id = 1; }, "rig metadata unavailable or wrong scope"},
      {"other game", [](Rig& r, double&) { r.metadata.game_id = "ats"; }, "rig metadata unavailable or wrong scope"},
      {"file moved on", [](Rig& r, double&) { r.metadata.config_seq = 10; }, "rig configuration changed"},
      {"no scope sequence", [](Rig& r, double&) { r.metadata.config_seq = 10; r.scope.rig_metadata_seq.reset(); }, "ok"},
      {"six bodies", [](Rig& r, double&) { r.bodies.resize(6, r.bodies[0]); }, "incomplete physical rig"},
      {"no bodies", [](Rig& r, double&) { r.bodies.clear(); }, "incomplete physical rig"},
      {"three present units", [](Rig& r, double&) { r.metadata.units.push_back(r.metadata.units[1]); r.metadata.units[2].index = 2; },
       "incomplete rig configuration"},
      {"absent unit ignored", [](Rig& r, double&) { r.metadata.units.push_back(r.metadata.units[1]); r.metadata.units[2].index = 2; r.metadata.units[2].present = false; },
       "ok"},
      {"indices 0 and 2", [](Rig& r, double&) { r.bodies[1].index = 2; }, "invalid rig order"},
      {"units 0 and 2", [](Rig& r, double&) { r.metadata.units[1].index = 2; }, "invalid rig order"},
      {"NaN position", [&](Rig& r, double&) { r.bodies[1].position.y = nan; }, "nonfinite geometry"},
      {"NaN rotation", [&](Rig& r, double&) { r.bodies[1].rotation.x = nan; }, "nonfinite geometry"},
      {"rotation norm 1.003", [](Rig& r, double&) { r.bodies[0].rotation.w = 1.003; }, "invalid body rotation"},
      {"rotation norm 1.0019", [](Rig& r, double&) { r.bodies[0].rotation.w = 1.0019; }, "ok"},
      {"rotation norm 0.997", [](Rig& r, double&) { r.bodies[1].rotation.w = 0.997; }, "invalid body rotation"},
      {"extent 0", [](Rig& r, double&) { r.bodies[0].bounds_max.y = r.bodies[0].bounds_min.y; }, "invalid physical bounds"},
      {"extent 120", [](Rig& r, double&) { r.bodies[1].bounds_min.z = -60; r.bodies[1].bounds_max.z = 60; }, "invalid physical bounds"},
      {"extent 119.9", [](Rig& r, double&) { r.bodies[1].bounds_min.z = -59.95; r.bodies[1].bounds_max.z = 59.95; }, "ok"},
      {"no hook", [](Rig& r, double&) { r.metadata.units[1].hook_position.reset(); }, "missing hook position"},
      {"NaN hook", [&](Rig& r, double&) { r.metadata.units[0].hook_position->at(0) = nan; }, "nonfinite geometry"},
      {"count differs", [](Rig& r, double&) { r.metadata.units[0].wheel_count = 5; }, "missing wheel group"},
      {"no wheels", [](Rig& r, double&) { r.metadata.units[0].wheel_positions.clear(); r.metadata.units[0].wheel_count = 0; }, "missing wheel group"},
      {"17 wheels", [](Rig& r, double&) { r.metadata.units[0].wheel_positions.resize(17, {0, 0.5, 0}); r.metadata.units[0].wheel_count = 17; }, "missing wheel group"},
      {"16 wheels", [](Rig& r, double&) { r.metadata.units[0].wheel_positions.resize(16, {0, 0.5, 0}); r.metadata.units[0].wheel_count = 16; }, "ok"},
      {"wheel 0.1 outside", [](Rig& r, double&) { r.metadata.units[0].wheel_positions[0][0] = -1.35; }, "ok"},
      {"wheel 0.11 outside", [](Rig& r, double&) { r.metadata.units[0].wheel_positions[0][0] = -1.36; }, "wheel outside measured width"},
      {"hook 0.25 from axle", [](Rig& r, double&) { r.metadata.units[1].hook_position = {0, 1.2, fixture::kTrailerAxleZ - 0.25}; r.bodies[1].position.z = fixture::kTractorHookZ - fixture::kTrailerAxleZ + 0.25; },
       "invalid measured hook-to-axle distance"},
      {"hook 100 from axle", [](Rig& r, double&) { r.metadata.units[1].hook_position = {0, 1.2, fixture::kTrailerAxleZ - 100}; r.bodies[1].position.z = fixture::kTractorHookZ - fixture::kTrailerAxleZ + 100; r.bodies[1].bounds_min.z = -110; r.bodies[1].bounds_max.z = 6; },
       "invalid measured hook-to-axle distance"},
      {"hooks 0.74 apart", [](Rig& r, double&) { r.bodies[1].position.z += 0.74; }, "ok"},
      {"hooks 0.76 apart", [](Rig& r, double&) { r.bodies[1].position.z += 0.76; }, "incoherent measured coupler"},
      {"1.6 m above", [](Rig& r, double&) { for (auto& b : r.bodies) b.position.y += 1.6; }, "actual tractor is outside selected path"},
      {"tipped over", [](Rig& r, double&) { r.bodies[1].rotation = {std::cos(0.4), 0, 0, std::sin(0.4)}; }, "rig support orientation unknown"},
  };
  for (const Case& c : cases) {
    // Each case gets a newly built rig, so one edit cannot leak into the next. A case that needs
    // several edits to reach its check must make them all itself.
    Rig rig = tractor(10, true);
    double shift = 0;
    c.change(rig, shift);
    EXPECT_EQ(sweep_error(road, rig, 0, shift), c.text) << c.name;
  }
  // A standing tractor without a trailer is a valid input, so the next line's failure comes from
  // the empty lane list alone.
  EXPECT_EQ(sweep_error(road, tractor(0, false), 0, 0), "ok");
  EXPECT_EQ(sweep_error({}, tractor(0, false), 0, 0), "invalid selected path");
  // The sweep helper always wraps a present metadata object, so this case calls sweep_rig directly
  // with a failed one. Missing metadata gives the same error as metadata from another scope.
  RigMetadataInput missing = util::fail("no rig file");
  const Rig rig = tractor(5, false);
  auto r = sweep_rig(road, 0, rig.scope, rig.bodies, missing, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(rig_path_error_text(r.error()), "rig metadata unavailable or wrong scope");
}

TEST(RigSweep, ShiftBudgetAndHorizon) {
  const auto road = straight_road(600);
  // A shifted path only admits a truck on it: stand the tractor on the shifted lane.
  Rig rig = tractor(0, false);
  // On a road along -z a positive shift lies towards +x, so x = 5.1 puts the tractor on the
  // shifted path. Without this move it would be refused as outside the path. The shift itself is
  // just inside the budget, as 5.2 is refused above.
  rig.bodies[0].position.x = 5.1;
  auto swept = sweep(road, rig, 0, 5.1);
  ASSERT_TRUE(swept) << rig_path_error_text(swept.error());
  // At speed 0 the braking formula would give only 5 m, so this pins the 12 m minimum horizon.
  EXPECT_DOUBLE_EQ(swept->horizon_m, 12);
  // 46.5^2 / 5 + (0.85 + 0.45) 46.5 + 5: stopping, reaction and the way driven during a scan.
  auto fast = sweep(road, tractor(46.5, true));
  ASSERT_TRUE(fast);
  // The terms are 432.45 + 60.45 + 5 = 497.9 m.
  EXPECT_NEAR(fast->horizon_m, 497.9, 1e-9);
  EXPECT_NEAR(fast->swept_m, 497.9, 1e-7);
  EXPECT_FALSE(fast->short_of_horizon);
  // 0.5 m steps to 35 m, then 1 m.
  EXPECT_EQ(fast->steps.size(), 70u + 463u);
}

TEST(RigSweep, StepsJoinAndStartAtTheMeasuredPose) {
  const auto road = straight_road(300);
  Rig rig = tractor(20, true);
  // Stand 0.3 m to the side and slightly turned: the prediction starts from the measured pose.
  rig.bodies[0].position.x = 0.3;
  rig.bodies[0].rotation = yaw_quat(0.02);
  // Put the trailer's kingpin on the truck's hook.
  const Vec3 truck_hook = rig.bodies[0].position + rotate(rig.bodies[0].rotation, {0, 1.2, fixture::kTractorHookZ});
  // The trailer keeps the identity rotation, so subtracting its local hook offset is enough to
  // make the hooks meet. A turned trailer would need that offset rotated first.
  rig.bodies[1].position = truck_hook - Vec3{0, 1.2, fixture::kKingpinZ};
  auto swept = sweep(road, rig);
  ASSERT_TRUE(swept) << rig_path_error_text(swept.error());
  EXPECT_EQ(swept->model, kSweepModel);
  EXPECT_TRUE(swept->sweep_verified && swept->rig_verified);
  EXPECT_FALSE(swept->rejoin);
  ASSERT_FALSE(swept->steps.empty());
  EXPECT_EQ(swept->steps.front().start_m, 0);
  for (std::size_t i = 0; i < swept->steps.size(); ++i) {
    const SweepStep& step = swept->steps[i];
    ASSERT_EQ(step.segments.size(), 2u);
    if (i > 0) {
      // Equality is exact because any gap between two steps would be a stretch of path that no box
      // covers.
      ASSERT_EQ(step.start_m, swept->steps[i - 1].end_m);
    }
    // At 20 m/s the horizon is 80 + 26 + 5 = 111 m, which the 0.5 m and 1 m steps divide evenly,
    // so even the last step has full length.
    EXPECT_DOUBLE_EQ(step.end_m - step.start_m, step.start_m < 35 ? 0.5 : 1.0) << i;
    for (const SweptSegment& seg : step.segments) {
      ASSERT_TRUE(seg.source && seg.inner);
      // Each segment holds one inner segment and the nesting stops there. The inner one is the
      // body without ground extension, so the two can be told apart.
      EXPECT_FALSE(seg.inner->inner);
      EXPECT_EQ(seg.inner->ground_extension_m, 0);
      if (i > 0) {
        // The unit number is the segment's place in the vector, found by pointer difference. This
        // needs seg to be a reference into step.segments, not a copy.
        const auto unit = static_cast<std::size_t>(&seg - step.segments.data());
        // Every unit starts a step at precisely the pose where it ended the previous one, so the
        // motion has no jumps.
        EXPECT_EQ(seg.source->pose_start, swept->steps[i - 1].segments[unit].source->pose_end);
      }
    }
  }
  const SegmentSource& first = *swept->steps.front().segments[0].source;
  EXPECT_EQ(first.pose_start.position, rig.bodies[0].position);
  EXPECT_EQ(first.pose_start.rotation, rig.bodies[0].rotation);
  // The ground extension lowers the tractor's floor from 0.3 m to 0.05 m above the road.
  EXPECT_NEAR(swept->steps.front().segments[0].ground_extension_m, 0.25, 1e-12);
  // Lowering only the floor by 0.25 m adds half of that, 0.125 m, to the vertical half extent.
  EXPECT_NEAR(swept->steps.front().segments[0].box.e1 - swept->steps.front().segments[0].inner->box.e1, 0.125, 1e-9);
  // By the end the truck has converged onto the lane and the trailer behind it.
  const SegmentSource& last = *swept->steps.back().segments[1].source;
  // The truck is steered onto the lane itself, while the trailer only follows its hook and closes
  // the remaining error gradually. That is why the trailer checks allow 1e-3 instead of 1e-9.
  EXPECT_NEAR(swept->steps.back().segments[0].source->pose_end.position.x, 0, 1e-9);
  EXPECT_NEAR(last.pose_end.position.x, 0, 1e-3);
  EXPECT_NEAR(rotation_angle(last.pose_end.rotation, Quat{}), 0, 1e-3);
  ASSERT_EQ(swept->wheel_points.size(), 2u);
  EXPECT_EQ(swept->wheel_points[1].size(), 6u);
  // Wheel points are in world coordinates at the measured pose, so the expected value rotates the
  // local wheel and adds the body position. Only x and z are compared.
  const Vec3 wheel = rig.bodies[0].position + rotate(rig.bodies[0].rotation, {-1, 0.5, -2});
  EXPECT_NEAR(swept->wheel_points[0][0].x, wheel.x, 1e-12);
  EXPECT_NEAR(swept->wheel_points[0][0].z, wheel.z, 1e-12);
}

// Radius of the trailer's mean axle point about the arc's centre at the end of the sweep.
double axle_radius(const SweptPath& swept, const fixture::Arc& arc, const Vec3& mean_wheel) {
  // Segment 1 is the trailer, so the caller must pass a sweep with at least one step and a trailer
  // attached.
  const SegmentSource& last = *swept.steps.back().segments[1].source;
  const Vec3 w = last.pose_end.position + rotate(last.pose_end.rotation, mean_wheel);
  return std::hypot(w.x - arc.cx, w.z - arc.cz);
}

TEST(RigSweep, TheTrailerSettlesOnItsSingleTrackCircle) {
  const Vec3 mean_wheel{0, 0.5, fixture::kTrailerAxleZ};
  // Distance from kingpin to mean axle: 4.5 + 5.8 = 10.3 m.
  const double ell = fixture::kTrailerAxleZ - fixture::kKingpinZ;
  struct Case {
    double radius;
    bool right;
    double tolerance;
  };
  // The left and right 150 m arcs check that the sweep is symmetric. The 30 m arc makes the
  // trailer cut in far more and gets a wider tolerance.
  for (const Case& c : {Case{150, true, 0.03}, Case{150, false, 0.03}, Case{30, true, 0.06}}) {
    fixture::Arc arc;
    const auto road = fixture::arc_road(c.radius, 200, c.right, &arc);
    // At 20 m/s the sweep runs 111 m, more than ten times the 10.3 m trailer length, which gives
    // the trailer time to settle before its last pose is measured.
    auto swept = sweep(road, tractor(20, true));
    ASSERT_TRUE(swept) << rig_path_error_text(swept.error());
    // The hitch point trails the truck's origin by 1.5 m along the tangent.
    const double rh = std::hypot(c.radius, fixture::kTractorHookZ);
    // In steady turning the axle line points at the centre, so hitch radius, trailer length and
    // axle radius form a right triangle. For 30 m: sqrt(902.25 - 106.09) = 28.22 m, about 1.8 m
    // inside the truck's path. For 150 m it is 149.65 m.
    EXPECT_NEAR(axle_radius(*swept, arc, mean_wheel), std::sqrt(rh * rh - ell * ell), c.tolerance) << c.radius;
    const SegmentSource& truck = *swept->steps.back().segments[0].source;
    EXPECT_NEAR(std::hypot(truck.pose_end.position.x - arc.cx, truck.pose_end.position.z - arc.cz), c.radius, 0.01);
  }
}

TEST(RigSweep, ASharpArticulationHalvesTheStepsAndAnImpossibleOneFails) {
  const auto road = straight_road(200);
  Rig rig = tractor(10, true);
  // A short trailer standing across the tractor: hook 1 m ahead of its axle.
  auto& trailer = rig.metadata.units[1];
  trailer.hook_position = {0, 1.2, -0.5};
  trailer.wheel_positions = {{-0.8, 0.5, 0.5}, {0.8, 0.5, 0.5}};
  trailer.wheel_count = 2;
  rig.bodies[1].bounds_min = {-1, 0.4, -1};
  rig.bodies[1].bounds_max = {1, 2, 1};
  rig.bodies[1].rotation = yaw_quat(std::numbers::pi / 2);
  const Vec3 hook{0, 1.2, fixture::kTractorHookZ};
  // The hook offset is rotated by the trailer's quarter turn before it is subtracted, so the hooks
  // coincide and only the articulation angle is extreme.
  rig.bodies[1].position = hook - rotate(rig.bodies[1].rotation, {0, 1.2, -0.5});
  auto swept = sweep(road, rig);
  ASSERT_TRUE(swept) << rig_path_error_text(swept.error());
  EXPECT_LT(swept->steps.front().end_m, 0.5);
  double shortest = 1;
  for (const SweepStep& s : swept->steps) {
    shortest = std::min(shortest, s.end_m - s.start_m);
    // The bound is 3 degrees per step. At a right angle a 1 m trailer turns about 1 rad per metre
    // driven, so a 0.5 m step is far too long; halving has to continue to 0.03125 m, which turns
    // it about 1.8 degrees.
    EXPECT_LE(rotation_angle(s.segments[1].source->pose_start.rotation, s.segments[1].source->pose_end.rotation),
              0.05235987755982989 + 1e-12);
  }
  EXPECT_LT(shortest, 0.1);
  // Shorter steps must not cost coverage: the sweep still reaches its full horizon.
  EXPECT_NEAR(swept->swept_m, swept->horizon_m, 1e-7);
  // Hooks 0.7 m apart sideways on a 1 m trailer: no step is short enough.
  rig.bodies[1].position.z += 0.7;
  EXPECT_EQ(sweep_error(road, rig), "articulation exceeds prediction bound");
}

TEST(RigSweep, RejoinThresholds) {
  const auto road = straight_road(200);
  struct Case {
    const char* name;
    bool trailer;
    bool long_body;
    double beside;
    double speed;
    double yaw;
    double above;
    const char* text;
  };
  // The columns are trailer, long body, metres beside the lane, speed, yaw and metres above. The 6
  // m body is accepted at 1.4 m only when slow, nearly aligned and near road height, while at 1.3
  // m it passes even at 20 m/s. The 12 m body has wider limits: 2.3 m passes at 10 m/s with a yaw
  // of 0.4 rad, about 23 degrees.
  const std::vector<Case> cases = {
      {"1.4 m at 1.5 m/s", false, false, 1.4, 1.5, 0, 0, "ok"},
      {"1.4 m at 2.5 m/s", false, false, 1.4, 2.5, 0, 0, "actual tractor is outside selected path"},
      {"1.4 m with trailer", true, false, 1.4, 1.5, 0, 0, "ok"},
      {"1.8 m", false, false, 1.8, 1.0, 0, 0, "actual tractor is outside selected path"},
      {"1.4 m turned 25 degrees", false, false, 1.4, 1.0, 0.436, 0, "actual tractor is outside selected path"},
      {"1.4 m and 0.4 m up", false, false, 1.4, 1.0, 0, 0.4, "actual tractor is outside selected path"},
      {"1.3 m at 20 m/s", false, false, 1.3, 20, 0, 0, "ok"},
      {"long 2.3 m at 10 m/s", false, true, 2.3, 10, 0.4, 0, "ok"},
      {"long 2.3 m at 11 m/s", false, true, 2.3, 11, 0, 0, "actual tractor is outside selected path"},
      {"long 2.5 m", false, true, 2.5, 5, 0, 0, "actual tractor is outside selected path"},
      {"long turned 30 degrees", false, true, 2.0, 5, 0.524, 0, "actual tractor is outside selected path"},
  };
  for (const Case& c : cases) {
    Rig rig = tractor(c.speed, c.trailer);
    if (c.long_body) {
      // Only the length changes, from 6 m to 12 m, so any different outcome comes from the body
      // length and not from its width or wheels.
      rig.bodies[0].bounds_min.z = -6;
      rig.bodies[0].bounds_max.z = 6;
    }
    rig.bodies[0].rotation = yaw_quat(c.yaw);
    // All bodies move together, so the hooks stay joined and the path check alone decides. The
    // turned cases have no trailer, whose hook would otherwise come apart.
    for (auto& b : rig.bodies) b.position = b.position + Vec3{c.beside, c.above, 0};
    EXPECT_EQ(sweep_error(road, rig), c.text) << c.name;
    if (std::string(c.text) == "ok") {
      auto swept = sweep(road, rig);
      // Rejoin is flagged beyond 1.35 m for the short body and 1.95 m for the long one. So 1.4 m
      // counts as rejoining, while 1.3 m is still ordinary driving on the lane.
      EXPECT_EQ(swept->rejoin, c.beside > (c.long_body ? 1.95 : 1.35)) << c.name;
      const SegmentSource& first = *swept->steps.front().segments[0].source;
      EXPECT_EQ(first.pose_start.position, rig.bodies[0].position) << c.name;
      const SegmentSource& last = *swept->steps.back().segments[0].source;
      // Even a rejoining truck starts from its measured pose and must be back on the lane centre
      // by the end of the sweep.
      EXPECT_NEAR(last.pose_end.position.x, 0, 1e-6) << c.name;
    }
  }
}

TEST(RigSweep, APathEndingBeforeTheHorizonIsShort) {
  const auto road = straight_road(80);
  auto swept = sweep(road, tractor(20, true));
  ASSERT_TRUE(swept) << rig_path_error_text(swept.error());
  EXPECT_NEAR(swept->horizon_m, 111, 1e-9);
  EXPECT_NEAR(swept->swept_m, 80, 1e-7);
  // A path that runs out is not an error. The sweep succeeds with what it covered, here 80 of 111
  // m, and the caller has to read this flag.
  EXPECT_TRUE(swept->short_of_horizon);
  EXPECT_NEAR(swept->steps.back().end_m, 80, 1e-7);
  // The road builder cuts pieces of 100 m, so 80 m is a single curve.
  EXPECT_EQ(swept->curves_used, 1u);
}

TEST(RigSweep, TheStartMovesToTheTruckJustAheadOnItsLane) {
  const auto road = straight_road(200);
  Rig rig = tractor(5, false);
  rig.bodies[0].position.z = -2.0;  // 2 m ahead of the given start
  auto swept = sweep(road, rig, 0);
  ASSERT_TRUE(swept) << rig_path_error_text(swept.error());
  EXPECT_FALSE(swept->rejoin);
  // Step distances count from the moved start, not from the given one, so the last step ends at
  // the full 16.5 m horizon.
  EXPECT_NEAR(swept->steps.back().end_m, swept->horizon_m, 1e-7);
  // The path now starts under the truck: its predicted end lies a horizon ahead of it.
  EXPECT_NEAR(swept->steps.back().segments[0].source->pose_end.position.z, -2.0 - swept->horizon_m, 0.1);
}

TEST(RigSweep, OrMessageTurnsAFailureIntoAnEmptyPath) {
  // At 48 m/s the horizon would be 460.8 + 62.4 + 5 = 528.2 m, over the budget. That error is
  // reported although the road is only 100 m long.
  Rig rig = tractor(48, false);
  const SweptPath failed = sweep_rig_or_message(straight_road(100), 0, rig.scope, rig.bodies, rig.metadata, 0);
  EXPECT_EQ(failed.error, "sweep horizon or shift budget");
  // A failure leaves nothing from a partial sweep behind: the error text is set and the lists,
  // model, flags and length stay empty, false or zero.
  EXPECT_TRUE(failed.steps.empty() && failed.wheel_points.empty() && failed.model.empty());
  EXPECT_FALSE(failed.sweep_verified || failed.rig_verified || failed.rejoin || failed.short_of_horizon);
  EXPECT_EQ(failed.swept_m, 0);
}

TEST(RigSweep, SweptBoxGrowsByTheAngularEnvelope) {
  const RigPose a{{0, 0, 0}, Quat{}};
  const RigPose b{{0, 0, -1}, yaw_quat(0.05)};
  const math::SweptBox still = swept_box(a, RigPose{{0, 0, -1}, Quat{}}, {-1, 0, -3}, {1, 2, 3}, 1);
  // Without rotation the half extent grows only by the fixed 1e-5 padding. The 1 m of travel is
  // carried by d instead of widening the box.
  EXPECT_NEAR(still.e0, 1 + 1e-5, 1e-15);
  EXPECT_NEAR(still.d.z, -1, 1e-15);
  EXPECT_NEAR(still.c.y, 1, 1e-15);
  const math::SweptBox turning = swept_box(a, b, {-1, 0, -3}, {1, 2, 3}, 1);
  // The reach is the half diagonal sqrt(11) = 3.32 plus 1.5, about 4.82 m. Times a chord of about
  // 0.05 it adds some 0.24 m to each horizontal half extent, so e0 is about 1.24 and e2 about
  // 3.24.
  const double r = std::sqrt(1 + 1 + 9) + 1 + 0.5;
  const double chord = 2 * std::sin(0.025);
  EXPECT_NEAR(turning.e0, 1 + r * chord + 1e-5, 1e-12);
  EXPECT_NEAR(turning.e1, 1 + 1e-5, 1e-12);  // the vertical axis does not move under a yaw
  EXPECT_NEAR(turning.e2, 3 + r * chord + 1e-5, 1e-12);
}

}  // namespace
}  // namespace drovara::collision::path

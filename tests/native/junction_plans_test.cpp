// Junction plans along the route: the mode loop over its answers, and the plans through scenario
// S4's J1, where only the right fork lines up with J2 beyond the short road.

#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

#include "native/junction_paths_to_point.hpp"
#include "native/junction_plans.hpp"
#include "native/junction_reader.hpp"
#include "support/route_image.hpp"
#include "support/staged_read_failure.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using testing::straight_lane_curve;

TEST(JunctionPlanModes, RetryKindsTryTheNextModeOthersStop) {
  struct Case {
    const char* name;
    std::uint8_t loosest;
    std::vector<std::optional<NativeError>> answers;  // per mode; none: a plan
    std::optional<NativeErrorKind> error;             // none: a plan of the last mode tried
    std::size_t tried;
  };
  const NativeError take_wheel(NativeErrorKind::TakeWheel), no_match(NativeErrorKind::NoMatch),
      off_route(NativeErrorKind::OffRoute), company(NativeErrorKind::CompanyEntry),
      no_junction(NativeErrorKind::NoJunction), no_curve(NativeErrorKind::NoCurve),
      read(MemoryError{ReadFailed{0x1000, 8, 299}});
  const Case cases[] = {
      {"TakeWheel then a plan in mode 1", 2, {take_wheel, std::nullopt}, std::nullopt, 2},
      {"NoMatch, OffRoute, then a plan in mode 2", 2, {no_match, off_route, std::nullopt}, std::nullopt, 3},
      {"CompanyEntry stops at once", 2, {company}, NativeErrorKind::CompanyEntry, 1},
      {"NoJunction stops at once", 2, {no_junction}, NativeErrorKind::NoJunction, 1},
      {"NoCurve stops after a retry", 2, {off_route, no_curve}, NativeErrorKind::NoCurve, 2},
      {"a read failure stops at once", 2, {read}, NativeErrorKind::Memory, 1},
      {"loosest 1: NoMatch then TakeWheel", 1, {no_match, take_wheel}, NativeErrorKind::TakeWheel, 2},
      {"loosest 0: one mode only", 0, {no_match}, NativeErrorKind::NoMatch, 1},
      {"loosest 2: the last mode's error", 2, {take_wheel, no_match, off_route}, NativeErrorKind::OffRoute, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JunctionMode> tried;
    const auto plan = plan_over_modes(c.loosest, [&](JunctionMode mode) -> NativeResult<JunctionPlan> {
      tried.push_back(mode);
      const auto& answer = c.answers.at(tried.size() - 1);
      if (answer) return native_failure(*answer);
      return JunctionPlan{{}, 0, mode, true};
    });
    ASSERT_EQ(tried.size(), c.tried);
    for (std::size_t i = 0; i < tried.size(); ++i) EXPECT_EQ(tried[i], static_cast<JunctionMode>(i));
    if (c.error) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(plan);
      EXPECT_EQ(plan->mode, tried.back());
    }
  }
}

using S4 = testing::ScenarioS4;

struct PlanWorld {
  PlanWorld() {
    b.pe_header(compiled_eut2_build());
    s = testing::scenario_s4(b);
    route.items.assign(s.steps.begin(), s.steps.end());
  }
  void relink_j2(const testing::PrefabRecord& model) {
    j2_prefab = testing::prefab(b, model);
    b.u64(s.j2 + kPrefabLinkOffset, j2_prefab.link);
  }
  // J2 rebuilt so that, with a horizon of 150 m (beyond R3, the route's end), the straight lane's
  // way through it is a dead end (No) and the right fork's is unknown (Undecided): a lane at x -1
  // that only the straight lane reaches, ending 5 m short of R3, and a lane at x 8 onto R3 that
  // only the fork reaches.
  static constexpr double kSplitHorizon = 150;
  void split_j2() {
    testing::PrefabRecord model = s.j2_model;
    model.curves = {testing::straight_nav_curve({-1, 0, -150}, {-1, 0, -175}),
                    testing::straight_nav_curve({8, 0, -150}, {8, 0, -180})};
    relink_j2(model);
  }
  NativeResult<JunctionPlan> plan(const NativeRead& reader, const LaneCurve& incoming, double horizon = 100,
                                  JunctionMode mode = JunctionMode::Tight) const {
    return plan_lanes_through_next_junction(reader, s.j1, incoming, 0, -130, route.items[2], route, 2, horizon, 0x40,
                                            mode);
  }
  static LaneCurve r1_lane(double x = 1.75, double end_z = -100) { return straight_lane_curve(x, 0, x, end_z); }

  testing::ImageBuilder b;
  testing::ScenarioS4 s;
  testing::PrefabObjects j2_prefab;
  GpsRoute route;
};

double plan_exit_x(const JunctionPlan& plan) { return plan.lanes.back().geometry.end.x; }

TEST(JunctionPlansS4, TheStrictSearchReplacesAnExitThatDoesNotGoOn) {
  PlanWorld w;
  const auto m = w.b.memory();
  const auto plan = w.plan(*m, PlanWorld::r1_lane());
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->lanes.size(), 2u);
  EXPECT_DOUBLE_EQ(plan_exit_x(*plan), 5.25);
  EXPECT_DOUBLE_EQ(plan->entry_offset, 0.0);
  EXPECT_EQ(plan->mode, JunctionMode::Tight);
  EXPECT_TRUE(plan->verified);
}

TEST(JunctionPlansS4, ThePathIsTakenUncheckedWhenNothingAsksForACheck) {
  struct Case {
    const char* name;
    bool switch_on;
    std::size_t steps;
    double incoming_x;
    double exit_x;
  };
  const Case cases[] = {
      {"continuation switch clear", false, 5, 1.75, 1.75},
      {"the next step ends the route", true, 3, 1.75, 1.75},
      {"entry offset 0.66 m", true, 5, 1.09, 1.75},
      {"entry offset 0.65 m is checked", true, 5, 1.1, 5.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanWorld w;
    w.route.continuation_switch = c.switch_on;
    w.route.items.resize(c.steps);
    const auto m = w.b.memory();
    const auto plan = w.plan(*m, PlanWorld::r1_lane(c.incoming_x));
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_DOUBLE_EQ(plan_exit_x(*plan), c.exit_x);
    EXPECT_TRUE(plan->verified);
  }
}

TEST(JunctionPlansS4, AFirstPathThatGoesOnStays) {
  // J2 with a lane at x 1.75 as well: the straight exit goes on.
  PlanWorld w;
  testing::PrefabRecord model = w.s.j2_model;
  model.curves.push_back(testing::straight_nav_curve({1.75f, 0, -150}, {1.75f, 0, -180}));
  w.relink_j2(model);
  const auto m = w.b.memory();
  const auto plan = w.plan(*m, PlanWorld::r1_lane());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_DOUBLE_EQ(plan_exit_x(*plan), 1.75);
  EXPECT_TRUE(plan->verified);
}

TEST(JunctionPlansS4, AnUndecidedCheckKeepsTheFirstPath) {
  // R3 is short of 150 m and ends the route: beyond J2 nothing is known either way.
  PlanWorld w;
  const auto m = w.b.memory();
  const auto plan = w.plan(*m, PlanWorld::r1_lane(), 150);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_DOUBLE_EQ(plan_exit_x(*plan), 1.75);
  EXPECT_TRUE(plan->verified);
}

TEST(JunctionPlansS4, ARejectedPathWithoutABetterOneComesBackUnverified) {
  PlanWorld w;
  w.split_j2();
  const auto m = w.b.memory();
  const auto plan = w.plan(*m, PlanWorld::r1_lane(), PlanWorld::kSplitHorizon);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_DOUBLE_EQ(plan_exit_x(*plan), 1.75);
  EXPECT_FALSE(plan->verified);
}

TEST(JunctionPlansS4, AReadFailureDuringTheStrictSearchIsReturned) {
  PlanWorld w;
  w.split_j2();
  const auto m = w.b.memory();
  testing::StagedReadFailure reader(*m);
  // From the second read of J1 on (the strict search reads it again), J2's prefab cannot be read.
  reader.fail_after(w.s.j1 + kItemKindOffset, 1, 2, w.j2_prefab.descriptor, w.j2_prefab.descriptor + 68);
  const auto plan = w.plan(reader, PlanWorld::r1_lane(), PlanWorld::kSplitHorizon);
  ASSERT_FALSE(plan);
  ASSERT_TRUE(plan.error().memory());
  EXPECT_TRUE(std::holds_alternative<ReadFailed>(*plan.error().memory()));
}

TEST(JunctionPlansS4, LaneContinuesAlongRoute) {
  PlanWorld w;
  const auto m = w.b.memory();
  const auto lanes = read_junction_lanes(*m, w.s.j1, nullptr);
  ASSERT_TRUE(lanes);
  const LaneCurve& straight = lanes->lanes[S4::kStraightLane];
  const LaneCurve& right = lanes->lanes[S4::kRightLane];
  const auto along = [&](const LaneCurve& lane, double horizon, bool strict) {
    const auto yes = lane_continues_along_route(*m, w.route, 2, lane, horizon, 0x40, strict, JunctionMode::Tight);
    EXPECT_TRUE(yes) << yes.error().message();
    return yes && *yes;
  };
  EXPECT_TRUE(along(right, 100, true));
  EXPECT_FALSE(along(straight, 100, false));
  // Undecided (R3 short of 150 m): yes only when not strict.
  EXPECT_TRUE(along(right, 150, false));
  EXPECT_FALSE(along(right, 150, true));
  // A lane that does not even reach R2.
  EXPECT_FALSE(along(straight_lane_curve(30, -110, 30, -130), 100, false));
  w.route.continuation_switch = false;
  EXPECT_TRUE(along(straight, 100, true));
}

TEST(JunctionPlansS4, TheModeLoopOverTheJunction) {
  // The truck's lane ends 4 m before J1's entry lane: too far for mode 0, near enough for mode 1.
  {
    PlanWorld w;
    const auto m = w.b.memory();
    const auto plan = plan_lanes_through_junction_any_mode(*m, w.s.j1, PlanWorld::r1_lane(1.75, -96), 0, -130,
                                                           w.route.items[2], w.route, 2, 100, 0x40, 2);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->mode, JunctionMode::Loose);
    EXPECT_DOUBLE_EQ(plan_exit_x(*plan), 5.25);
  }
  struct Case {
    const char* name;
    bool company_j1;
    double incoming_x;
    bool off_route;
    NativeErrorKind error;
    std::size_t junction_reads;
  };
  const Case cases[] = {
      {"TakeWheel in every mode", false, 30, false, NativeErrorKind::TakeWheel, 3},
      {"OffRoute in every mode", false, 1.75, true, NativeErrorKind::OffRoute, 3},
      {"CompanyEntry stops the loop", true, 1.75, false, NativeErrorKind::CompanyEntry, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanWorld w;
    if (c.company_j1) {
      testing::PrefabRecord depot;
      depot.node_count = 2;
      w.b.u64(w.s.j1 + kPrefabLinkOffset, testing::company_prefab(w.b, depot).link);
    }
    RouteItem next = w.route.items[2];
    if (c.off_route) next.start.x = 3;  // starts at neither node of R2
    const auto m = w.b.memory();
    const auto plan = plan_lanes_through_junction_any_mode(*m, w.s.j1, PlanWorld::r1_lane(c.incoming_x), 0, -130,
                                                           next, w.route, 2, 100, 0x40, 2);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), c.error);
    std::size_t reads = 0;
    for (const auto& r : m->reads()) reads += r.address == w.s.j1 + kItemKindOffset && r.len == 1;
    EXPECT_EQ(reads, c.junction_reads);
  }
}

TEST(JunctionPlansS4, TheJunctionTheRouteEndsInIsPlannedToTheExitAtTheEnd) {
  // The route R1, J1 ending in J1: its last step runs from B to where the route ends. Nothing
  // follows the junction, so the exit ending nearest that end is the way; a route whose items
  // only the read's horizon cut after J1 has no end there.
  struct Case {
    const char* name;
    double end_x;
    bool reaches_end;
    std::optional<double> exit_x;  // none: no end in J1
  };
  const Case cases[] = {
      {"the end beyond the right fork", 5.25, true, 5.25},
      {"the end beyond the straight lane", 1.75, true, 1.75},
      {"the route cut by the horizon", 5.25, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanWorld w;
    w.route.items.resize(2);
    w.route.items[1].end = {c.end_x, -130};
    w.route.reaches_end = c.reaches_end;
    EXPECT_EQ(route_ends_in_item(w.route, w.s.j1), c.exit_x.has_value());
    EXPECT_FALSE(route_ends_in_item(w.route, w.s.r1));
    if (!c.exit_x) continue;
    const auto m = w.b.memory();
    const auto plan = plan_lanes_to_route_end(*m, PlanWorld::r1_lane(), w.route, 0x40, 2);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->lanes.size(), 2u);
    EXPECT_DOUBLE_EQ(plan_exit_x(*plan), *c.exit_x);
    EXPECT_DOUBLE_EQ(plan->entry_offset, 0.0);
    EXPECT_TRUE(plan->verified);
  }
}

TEST(JunctionPlans, CollectPathLanes) {
  JunctionLanes j{{straight_lane_curve(0, 0, 0, -10), straight_lane_curve(1, 0, 1, -10),
                   straight_lane_curve(2, 0, 2, -10)},
                  {{}, {}, {}}};
  const std::vector<std::size_t> path{2, 0};
  const auto lanes = collect_path_lanes(j, path);
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(lanes[0].geometry.start.x, 2);
  EXPECT_EQ(lanes[1].geometry.start.x, 0);
  EXPECT_TRUE(collect_path_lanes(j, {}).empty());
}

}  // namespace
}  // namespace drovara::native::itinerary

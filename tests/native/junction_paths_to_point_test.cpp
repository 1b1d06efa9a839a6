// The entry search toward a point (its bands, the pairing of side and reaching offsets, the modes)
// and the route continuation probe over scenario S4: its answers by J2's exits, its memo, budget
// and limits, and read failures that end it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "native/junction_paths_to_point.hpp"
#include "native/junction_reader.hpp"
#include "support/route_image.hpp"
#include "support/staged_read_failure.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;
using testing::straight_lane_curve;

// Exercises two parts of route planning: the search that pairs a lane beside the truck with a
// farther lane leading to the wanted point, and the probe that asks whether a lane can be followed
// along the coming steps. Tests that need game data write a small world into an image builder and
// then read it through a memory taken from that builder. The search answers with a signed entry
// offset or with none. The probe answers Yes, No or Undecided, and its caller supplies the budget
// it spends and the memo it fills. Memo entries are found by a key made from a lane's end and a
// step index.
constexpr std::int64_t kKeyMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kKeyMin = std::numeric_limits<std::int64_t>::min();

TEST(ContinuationKeys, RoundingSaturationAndNaN) {
  struct Row {
    double value, scale;
    std::int64_t key;
  };
  // Converting a double outside the 64-bit range to an integer is undefined in C++, so such values
  // must be clamped before the conversion. 9.3e18 is just over the maximum of about 9.22e18 and
  // saturates, while 9.2e18 still fits. NaN has no order to clamp by and gets the fixed key 0.
  const Row rows[] = {
      {0.5, 1, 1},           {-0.5, 1, -1},         {2.5, 1, 3},          {-2.5, 1, -3},
      {1.4999, 1, 1},        {0.0004, 1000, 0},     {0.0005, 1000, 1},    {-1.23456789, 1e6, -1234568},
      {1e300, 1, kKeyMax},   {-1e300, 1, kKeyMin},  {kInf, 1, kKeyMax},   {-kInf, 1, kKeyMin},
      {kNaN, 1000, 0},       {9.3e18, 1, kKeyMax},  {-9223372036854775808.0, 1, kKeyMin},
      {9.2e18, 1, 9200000000000000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(continuation_key_value(r.value, r.scale), r.key);
  }
}

// The fields use different scales. The end position is kept in thousandths, so -100.0004 becomes
// -100000.4 and rounds to -100000. The height is kept in millionths, so 2.5 becomes 2500000. The
// unit tangent is kept in ten-thousandths, so a heading of -1 along z becomes -10000.
TEST(ContinuationKeys, BuiltFromTheLaneEnd) {
  LaneCurve lane = straight_lane_curve(1.75, 0, 1.75, -100.0004);
  lane.geometry.height = shm::LaneHeight{0, 2.5, 0, 0};
  const auto key = make_continuation_key(lane, 3);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->end_height, 2500000);
  EXPECT_EQ(key->step, 3u);
  EXPECT_EQ(key->end_x, 1750);
  EXPECT_EQ(key->end_z, -100000);
  EXPECT_EQ(key->tangent_x, 0);
  EXPECT_EQ(key->tangent_z, -10000);
  // An absent height equals only an absent height.
  LaneCurve flat = lane;
  flat.geometry.height.reset();
  const auto no_height = make_continuation_key(flat, 3);
  ASSERT_TRUE(no_height);
  EXPECT_FALSE(no_height->end_height);
  EXPECT_NE(*key, *no_height);
  // Height 0 is a real height. If the key stored a missing height as 0, these two lanes would
  // share one memo entry.
  flat.geometry.height = shm::LaneHeight{0, 0, 0, 0};
  EXPECT_NE(*make_continuation_key(flat, 3), *no_height);
  // No end to evaluate: no key.
  LaneCurve point = straight_lane_curve(0, 0, 0, 0);
  // Start and end coincide, so the lane has no direction from which to take a tangent.
  EXPECT_FALSE(make_continuation_key(point, 0));
}

// The band depends on the size of the offset and not on its sign: in Tight, -5.09 is Side and -16
// is Far. The inner edge is exclusive, as 2.7 is None and 2.71 is Side, and the outer edge of Far
// is inclusive, as 16 still counts and 16.01 does not.
TEST(PointSearchBands, SideAndFarBandsOfEachMode) {
  struct Row {
    JunctionMode mode;
    double offset;
    PointBand band;
  };
  using enum PointBand;
  // Tight leaves a gap between its bands, so 5.1 to 5.4 belongs to neither. In Loosest the bands
  // meet: 6.49 is Side and 6.5 is Far. NaN must end as None, since it cannot be placed in a band.
  const Row rows[] = {
      {JunctionMode::Tight, 2.7, None},    {JunctionMode::Tight, 2.71, Side},  {JunctionMode::Tight, -5.09, Side},
      {JunctionMode::Tight, 5.1, None},    {JunctionMode::Tight, 5.3, None},   {JunctionMode::Tight, 5.4, None},
      {JunctionMode::Tight, 5.41, Far},    {JunctionMode::Tight, -16, Far},    {JunctionMode::Tight, 16.01, None},
      {JunctionMode::Loose, 1.8, None},    {JunctionMode::Loose, 1.81, Side},  {JunctionMode::Loose, 5.5, Side},
      {JunctionMode::Loose, 6.2, Far},     {JunctionMode::Loose, 24, Far},     {JunctionMode::Loose, 24.01, None},
      {JunctionMode::Loosest, 1.6, None},  {JunctionMode::Loosest, 1.61, Side}, {JunctionMode::Loosest, 6.49, Side},
      {JunctionMode::Loosest, -6.5, Far},  {JunctionMode::Loosest, 28, Far},  {JunctionMode::Loosest, 28.01, None},
      {JunctionMode::Loosest, 0, None},    {JunctionMode::Tight, kNaN, None},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(r.mode) << " offset " << r.offset);
    EXPECT_EQ(classify_entry_offset(r.offset, r.mode), r.band);
  }
  // These limits decide the search cases below: a lane starting 1 m along is past Tight's 0.65,
  // and one starting 2.5 m along is past even Loosest's 2.4.
  EXPECT_EQ(point_search_bands(JunctionMode::Tight).entry_along, 0.65);
  EXPECT_EQ(point_search_bands(JunctionMode::Loose).entry_heading, 0.92);
  EXPECT_EQ(point_search_bands(JunctionMode::Loosest).entry_along, 2.4);
}

const GameBuild& point_build() { return compiled_eut2_build(); }

// A junction of straight entry lanes heading north that end at z -30, where the next road runs
// on north to z -130; the truck's lane ends at the origin heading north, so a lane's entry
// offset is its x.
struct PointWorld {
  struct Entry {
    double x;
    // A negative value starts the lane beyond the end of the truck's lane, which opens a gap along
    // the heading without changing the entry offset.
    double z0 = 0;  // where the lane starts
  };
  // The road's address is reserved before its nodes are written, because the nodes name the road
  // and the road item in turn names its nodes.
  explicit PointWorld(const std::vector<Entry>& entries, bool company = false) {
    b.pe_header(point_build());
    road = testing::map_item(b);
    const std::uint64_t n0 = testing::map_node(b, {0, 0, -30, {1, 0, 0, 0}, road, 0});
    const std::uint64_t n1 = testing::map_node(b, {0, 0, -130, {1, 0, 0, 0}, road, 0});
    testing::road_item(b, road, {3, 0, n0, n1, testing::road_look(b, 7), 100});
    testing::PrefabRecord model;
    model.node_count = 2;
    for (const Entry& e : entries)
      model.curves.push_back(testing::straight_nav_curve({static_cast<float>(e.x), 0, static_cast<float>(e.z0)},
                                                         {static_cast<float>(e.x), 0, -30}));
    // Both kinds of prefab get the same curves, so a different answer with company set can come
    // only from the lanes being company lanes.
    const auto objects = company ? testing::company_prefab(b, model) : testing::prefab(b, model);
    junction = testing::prefab_item(b, {4, {}, objects.link, {}});
  }
  // Start and end match the road's two nodes, n0 at z -30 and n1 at z -130.
  RouteItem next() const { return {{0, -30}, {0, -130}, road, 0, 0}; }
  // No mode is passed in: the search goes through the modes itself. The incoming lane runs from z
  // 50 to the origin, and 0x40 is the access mask.
  NativeResult<std::optional<double>> search(const NativeRead& reader) const {
    return find_junction_paths_to_point(reader, junction, straight_lane_curve(0, 50, 0, 0), 0, -30, next(), 0x40);
  }
  testing::ImageBuilder b;
  std::uint64_t road = 0, junction = 0;
};

// A far lane reaches the point and a side lane on the same side supplies the answer. With lanes at
// 3.5, -7.5 and 9, the far lane at -7.5 has no side lane to its left, while 9 pairs with 3.5, so
// the answer is 3.5.
TEST(JunctionPathsToPoint, SideOffsetsTowardReachingOnes) {
  struct Case {
    const char* name;
    std::vector<PointWorld::Entry> entries;
    bool company;
    std::optional<double> answer;
  };
  // In the last two cases the far lane starts ahead of the truck's lane end. A gap of 1 m fails in
  // mode 0 but passes in mode 1, where 3.5 is still Side and 9 still Far.
  const Case cases[] = {
      {"only side lanes: nothing is searched", {{3.5}, {-3.5}}, false, std::nullopt},
      {"-7.5 finds no partner, +9 takes +3.5", {{3.5}, {-7.5}, {9}}, false, 3.5},
      {"the smaller of two side offsets", {{3.625}, {3.375}, {9}}, false, 3.375},
      {"to the left", {{-3.5}, {3.5}, {-9}}, false, -3.5},
      {"the own lane and its continuation are no side", {{0}, {1.0}, {9}}, false, std::nullopt},
      {"a reaching path over company lanes does not count", {{3.5}, {9}}, true, std::nullopt},
      {"mode 0 skips the far lane 1 m along, mode 1 takes it", {{3.5}, {9, -1.0}}, false, 3.5},
      {"2.5 m along is beyond every mode", {{3.5}, {9, -2.5}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointWorld w(c.entries, c.company);
    const auto m = w.b.memory();
    const auto found = w.search(*m);
    ASSERT_TRUE(found) << found.error().message();
    // Exact comparison works because the expected offsets, such as 3.375, have exact float and
    // double forms.
    EXPECT_EQ(*found, c.answer);
  }
}

TEST(JunctionPathsToPoint, AnErrorOfALaterModeIsReturned) {
  // Mode 0 finds nothing; mode 1 cannot read the junction.
  PointWorld w({{3.5}, {9, -1.0}});
  const auto m = w.b.memory();
  testing::StagedReadFailure reader(*m);
  // The first read of the junction's kind byte belongs to mode 0 and the second to mode 1. From
  // that second read on, the bytes of the junction item fail, so mode 0 still ends normally with
  // no result.
  reader.fail_after(w.junction + kItemKindOffset, 1, 2, w.junction, w.junction + testing::kMapItemBytes);
  const auto found = w.search(reader);
  // If the search swallowed the error, the caller would take an unreadable junction for one
  // without a path.
  ASSERT_FALSE(found);
  ASSERT_TRUE(found.error().memory());
  EXPECT_TRUE(std::holds_alternative<ReadFailed>(*found.error().memory()));
}

// Scenario S4 with J1's two exit lanes: the straight one ends 3.5 m left of J2's lane, the right
// fork in line with it.
struct ProbeWorld {
  ProbeWorld() {
    b.pe_header(point_build());
    s = testing::scenario_s4(b);
  }
  // Reads J1 afresh without a cache. The index is one of the scenario's lane constants, and an
  // index out of range throws.
  LaneCurve j1_lane(const NativeRead& reader, std::size_t index) const {
    const auto lanes = read_junction_lanes(reader, s.j1, nullptr);
    EXPECT_TRUE(lanes);
    return lanes->lanes.at(index);
  }
  // J2 rebuilt from this model (the old one stays unused).
  void relink_j2(const testing::PrefabRecord& model, bool company) {
    const auto objects = company ? testing::company_prefab(b, model) : testing::prefab(b, model);
    // Only the link inside J2's item changes, so its address and its place among the steps stay
    // valid. Callers relink before they take the memory that the probe reads.
    b.u64(s.j2 + kPrefabLinkOffset, objects.link);
    j2_descriptor = objects.descriptor;
  }
  testing::ImageBuilder b;
  testing::ScenarioS4 s;
  std::uint64_t j2_descriptor = 0;
};

using S4 = testing::ScenarioS4;

TEST(ContinuationProbe, AnswersByJ2sExits) {
  struct Case {
    const char* name;
    std::size_t lane;
    double horizon;
    RouteContinuation answer;
  };
  // R2 runs from z -130 to -150, so a horizon of 20 is met exactly at its end. That is why the
  // straight lane gets Yes there, although it gets No once J2 has to be entered.
  const Case cases[] = {
      {"the right fork runs on through J2", S4::kRightLane, 100, RouteContinuation::Yes},
      {"the straight lane meets J2 3.5 m aside", S4::kStraightLane, 100, RouteContinuation::No},
      {"R3 short of the horizon and the route ends", S4::kRightLane, 150, RouteContinuation::Undecided},
      {"R2 exactly as long as the horizon", S4::kStraightLane, 20, RouteContinuation::Yes},
      {"horizon 0: the first road answers", S4::kStraightLane, 0, RouteContinuation::Yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeWorld w;
    const auto m = w.b.memory();
    std::uint32_t budget = kContinuationBudget;
    // The key is made from lane and step alone and carries no horizon, so a memo shared between
    // these cases could answer one horizon with the result of another.
    ContinuationMemo memo;
    const auto probe =
        probe_route_continuation(*m, w.s.steps, w.j1_lane(*m, c.lane), 2, 0, c.horizon, 0x40, budget, memo);
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_EQ(*probe, c.answer);
  }
}

TEST(ContinuationProbe, MemoAndBudget) {
  ProbeWorld w;
  const auto m = w.b.memory();
  const LaneCurve right = w.j1_lane(*m, S4::kRightLane);
  std::uint32_t budget = kContinuationBudget;
  ContinuationMemo memo;
  ASSERT_EQ(*probe_route_continuation(*m, w.s.steps, right, 2, 0, 100, 0x40, budget, memo), RouteContinuation::Yes);
  // R2 from the fork, J2 from R2's lane, R3 from J2's lane: three misses, three entries.
  EXPECT_EQ(budget, kContinuationBudget - 3);
  EXPECT_EQ(memo.size(), 3u);
  // An unchanged read count shows that the memo is consulted before any game memory is read, and
  // the unchanged budget shows that a hit costs nothing.
  const auto reads = m->read_count();
  ASSERT_EQ(*probe_route_continuation(*m, w.s.steps, right, 2, 0, 100, 0x40, budget, memo), RouteContinuation::Yes);
  EXPECT_EQ(budget, kContinuationBudget - 3);
  EXPECT_EQ(m->read_count(), reads);
  // A stored No is answered as stored.
  memo[*make_continuation_key(right, 2)] = RouteContinuation::No;
  // The overwritten entry has the key of the fork at step 2, so the memo and not the road decides
  // this answer.
  EXPECT_EQ(*probe_route_continuation(*m, w.s.steps, right, 2, 0, 100, 0x40, budget, memo), RouteContinuation::No);
}

TEST(ContinuationProbe, LimitsAnswerUndecidedAndTouchNothing) {
  struct Case {
    const char* name;
    std::size_t step, depth;
    std::uint32_t budget;
  };
  // The route has five steps, 0 to 4, so step 5 is the first one past its end.
  const Case cases[] = {
      {"depth 16", 2, 16, kContinuationBudget},
      {"a step past the route", 5, 0, kContinuationBudget},
      {"budget used up", 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeWorld w;
    const auto m = w.b.memory();
    const LaneCurve right = w.j1_lane(*m, S4::kRightLane);
    std::uint32_t budget = c.budget;
    ContinuationMemo memo;
    const auto probe = probe_route_continuation(*m, w.s.steps, right, c.step, c.depth, 100, 0x40, budget, memo);
    ASSERT_TRUE(probe);
    EXPECT_EQ(*probe, RouteContinuation::Undecided);
    // The budget is unsigned: taking one from 0 would wrap to a huge allowance, so the check must
    // come before the spending.
    EXPECT_EQ(budget, c.budget);
    EXPECT_TRUE(memo.empty());
  }
  // Depth 15 is still probed.
  ProbeWorld w;
  const auto m = w.b.memory();
  std::uint32_t budget = kContinuationBudget;
  ContinuationMemo memo;
  // Horizon 20 lets R2 alone give the answer, so nothing deeper than depth 15 is needed.
  EXPECT_EQ(*probe_route_continuation(*m, w.s.steps, w.j1_lane(*m, S4::kRightLane), 2, 15, 20, 0x40, budget, memo),
            RouteContinuation::Yes);
}

// A gap of 0.25 m between J1's end and R2's start is too wide, while 0.2 m is accepted. Only the
// local copy of the steps is changed; the game image stays the same.
TEST(ContinuationProbe, StepsApartAreUndecidedAndNotStored) {
  for (const auto& [end_z, answer, stored] :
       {std::tuple{-129.75, RouteContinuation::Undecided, false}, std::tuple{-129.8, RouteContinuation::Yes, true}}) {
    SCOPED_TRACE(end_z);
    ProbeWorld w;
    const auto m = w.b.memory();
    auto steps = w.s.steps;
    steps[1].end.z = end_z;  // J1's end against R2's start at -130
    std::uint32_t budget = kContinuationBudget;
    ContinuationMemo memo;
    const auto probe =
        probe_route_continuation(*m, steps, w.j1_lane(*m, S4::kRightLane), 2, 0, 100, 0x40, budget, memo);
    ASSERT_TRUE(probe);
    EXPECT_EQ(*probe, answer);
    EXPECT_EQ(memo.count(*make_continuation_key(w.j1_lane(*m, S4::kRightLane), 2)) == 1, stored);
    // Both cases spend budget, so the charge is made even when the gap prevents an answer from
    // being stored.
    EXPECT_LT(budget, kContinuationBudget);
  }
}

TEST(ContinuationProbe, JunctionStepJudgesTheEntryOffsetAndCompanyLanes) {
  struct Case {
    const char* name;
    double x;  // where the lane on R2 ends
    bool company;
    RouteContinuation answer;
  };
  // J2's lane starts at x 5.25, so 5.85 is 0.6 m aside and 5.95 is 0.7 m; the limit lies between
  // them. The company case enters with no offset at all, which leaves the company lanes as the
  // only reason for No.
  const Case cases[] = {
      {"entered 0.6 m aside", 5.85, false, RouteContinuation::Yes},
      {"entered 0.7 m aside", 5.95, false, RouteContinuation::No},
      {"only over company lanes", 5.25, true, RouteContinuation::No},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeWorld w;
    if (c.company) w.relink_j2(w.s.j2_model, true);
    const auto m = w.b.memory();
    std::uint32_t budget = kContinuationBudget;
    ContinuationMemo memo;
    // Step 3 is J2, asked directly without passing R2 first. The lane given ends at z -150, where
    // J2 begins.
    const auto probe = probe_junction_continuation(*m, w.s.steps, 3, straight_lane_curve(c.x, -130, c.x, -150), 0,
                                                   100, 0x40, budget, memo);
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_EQ(*probe, c.answer);
  }
}

TEST(ContinuationProbe, ALaneThatCannotBeEvaluatedIsUndecidedAndStored) {
  // J2's lane forks into a lane of no length: the junction search fails with NoCurve.
  ProbeWorld w;
  testing::PrefabRecord model = w.s.j2_model;
  model.curves[0].next = {1};
  testing::NavCurveRecord point;
  point.start = point.end = {5.25f, 0, -180};
  // A length of 0 would already be refused when the junction is read. Length 1 passes that check,
  // so the failure comes from the geometry, whose start and end are the same point.
  point.length = 1;
  model.curves.push_back(point);
  w.relink_j2(model, false);
  const auto m = w.b.memory();
  const LaneCurve right = w.j1_lane(*m, S4::kRightLane);
  std::uint32_t budget = kContinuationBudget;
  ContinuationMemo memo;
  const auto probe = probe_route_continuation(*m, w.s.steps, right, 2, 0, 100, 0x40, budget, memo);
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, RouteContinuation::Undecided);
  // The two entries are the fork on R2 and R2's lane into J2. The search fails inside J2, so no
  // entry for R3 is made.
  EXPECT_EQ(memo.size(), 2u);
}

TEST(ContinuationProbe, AReadFailureEndsTheProbe) {
  // J2's prefab cannot be read: the probe used to answer Undecided, as if the route were unknown.
  ProbeWorld w;
  const auto m = w.b.memory();
  const LaneCurve right = w.j1_lane(*m, S4::kRightLane);
  testing::StagedReadFailure reader(*m);
  // The range covers the 68 header bytes of J2's prefab. The fork itself was read through the
  // plain memory above, so it is not affected.
  reader.fail_after(0, 0, 0, w.s.j2_prefab.descriptor, w.s.j2_prefab.descriptor + 68);
  std::uint32_t budget = kContinuationBudget;
  ContinuationMemo memo;
  const auto probe = probe_route_continuation(reader, w.s.steps, right, 2, 0, 100, 0x40, budget, memo);
  ASSERT_FALSE(probe);
  ASSERT_TRUE(probe.error().memory());
  EXPECT_TRUE(std::holds_alternative<ReadFailed>(*probe.error().memory()));
  EXPECT_GT(reader.failures(), 0u);
  // A failed read says nothing about the route, so no answer is stored, not even for R2, which was
  // probed on the way to J2.
  EXPECT_TRUE(memo.empty());
}

}  // namespace
}  // namespace drovara::native::itinerary

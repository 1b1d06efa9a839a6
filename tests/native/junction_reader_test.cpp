// Junction lanes read from prefab items in fake game memory: the header and curve limits, the
// placement, the cache and its bound, the feeds-lane test, and S24's predictions through a real
// junction.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <variant>

#include "native/junction_reader.hpp"
#include "native/road_items.hpp"
#include "native/unit_chain.hpp"
#include "native/vehicle_path.hpp"
#include "support/route_image.hpp"
#include "support/test_numbers.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native::itinerary {
namespace {

using drovara::test::kBase;
using testing::ImageBuilder;
using testing::NavCurveRecord;
using testing::PrefabRecord;

// Checks how a junction's lanes are read from a prefab item: the limits on its header and curves,
// the turn and shift into world coordinates, the cache, and two users of the result. Tests write
// prefabs and items into an image builder, then read them through a fake memory that records the
// reads made. The fixture's read helper takes a new memory on each call, so later writes are seen
// and the record of reads starts empty. Tests that count reads rely on this or clear the record
// themselves.
const GameBuild& junction_build() { return compiled_eut2_build(); }

struct JunctionWorld {
  JunctionWorld() { b.pe_header(junction_build()); }
  // A prefab item of this model (or of a shared link) at this placement.
  std::uint64_t junction(const PrefabRecord& model, testing::PrefabPlacementRecord at = {}) {
    // Keeps the addresses of the newest prefab, so a test can share its link with another item or
    // patch its bytes.
    last = testing::prefab(b, model);
    return testing::prefab_item(b, {4, {}, last.link, at});
  }
  // The new memory replaces the one from the previous call. Afterwards the memory member shows
  // only the reads of this call, which lets a test tell a cache hit from a miss.
  NativeResult<JunctionLanes> read(std::uint64_t item, JunctionLaneCache* cache = nullptr) {
    memory = b.memory();
    return read_junction_lanes(*memory, item, cache);
  }
  ImageBuilder b;
  testing::PrefabObjects last;
  std::unique_ptr<testing::FakeGameMemory> memory;
};

// Inheriting the world lets test bodies use the builder and the helpers directly, and each test
// starts with an empty world of its own.
class JunctionReader : public ::testing::Test, public JunctionWorld {};

// The default curve is 30 m long and runs straight along -z, so callers change only the one
// property they test.
PrefabRecord one_curve(NavCurveRecord c = testing::straight_nav_curve({0, 0, 0}, {0, 0, -30})) {
  PrefabRecord p;
  p.curves = {c};
  return p;
}

// Counts the reads that begin at the start of the curve array. A miss on a one-curve prefab makes
// one such read and a cache hit makes none.
std::uint64_t curve_reads(const testing::FakeGameMemory& m, std::uint64_t curves) {
  std::uint64_t n = 0;
  for (const auto& r : m.reads())
    if (r.address == curves) ++n;
  return n;
}

TEST_F(JunctionReader, ScenarioS1JunctionLanes) {
  const testing::ScenarioS1 s = testing::scenario_s1(b, junction_build());
  const auto j = read(s.j1);
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_EQ(j->lanes.size(), 2u);
  // There is one successor list per lane even when the lists are empty, so lane indices can be
  // used on both vectors.
  EXPECT_EQ(j->successors, (std::vector<std::vector<std::size_t>>{{}, {}}));
  for (std::size_t i = 0; i < 2; ++i) {
    const LaneCurve& l = j->lanes[i];
    const double x = i == 0 ? 1.75 : 5.25;
    EXPECT_EQ(l.geometry.start.x, x);
    EXPECT_EQ(l.geometry.start.z, -100);
    EXPECT_EQ(l.geometry.end.z, -130);
    // A handle is a third of the curve's length along its direction: 30 / 3 = 10, pointing to -z.
    EXPECT_NEAR(l.geometry.start_handle.z, -10, 1e-6);
    EXPECT_NEAR(l.geometry.end_handle.z, -10, 1e-6);
    EXPECT_NEAR(l.geometry.start_handle.x, 0, 1e-6);
    EXPECT_EQ(l.length, 30);
    EXPECT_EQ(l.tag, "junction");
    // Id 0 and class 0 are values that were read. They differ from the absent id and class of an
    // older prefab.
    EXPECT_EQ(l.nav_id, 0u);
    EXPECT_EQ(l.nav_class, 0u);
    ASSERT_TRUE(l.geometry.height);
    EXPECT_EQ(l.geometry.height->start_handle_y, 0);
    EXPECT_FALSE(l.company_lane || l.nav_bit15 || l.junction || l.prefab_lane || l.junction_run);
  }
}

// A value outside its limits gives NoJunction, while a value inside them that points at unreadable
// bytes gives a Memory error. Curve offset 33554431 is still allowed and fails only when read;
// 33554432 is refused by the limit itself.
TEST_F(JunctionReader, HeaderLimits) {
  struct Case {
    const char* name;
    std::function<void(PrefabRecord&)> change;
    std::optional<NativeErrorKind> error;  // none: read; Memory: a read failure
  };
  // A prefab without curves is normally NoJunction, but spawn kind 13 turns the answer into
  // CompanyEntry, so the spawn points must be looked at before the missing curves are reported.
  // Version 21 is accepted only without spawn points.
  const std::vector<Case> cases = {
      {"one curve", [](PrefabRecord&) {}, std::nullopt},
      {"no curves", [](PrefabRecord& p) { p.curves.clear(); }, NativeErrorKind::NoJunction},
      {"no curves at a company", [](PrefabRecord& p) { p.curves.clear(), p.spawn_kinds = {13}; },
       NativeErrorKind::CompanyEntry},
      {"2049 curves", [](PrefabRecord& p) { p.curve_count = 2049; }, NativeErrorKind::NoJunction},
      {"curves at 64", [](PrefabRecord& p) { p.curve_offset = 64; }, std::nullopt},
      {"curves at 63", [](PrefabRecord& p) { p.curve_offset = 63; }, NativeErrorKind::NoJunction},
      {"curves at 33554431", [](PrefabRecord& p) { p.curve_offset = 33554431; p.curves.clear(); p.curve_count = 1; },
       NativeErrorKind::Memory},
      {"curves at 33554432", [](PrefabRecord& p) { p.curve_offset = 33554432; p.curves.clear(); p.curve_count = 1; },
       NativeErrorKind::NoJunction},
      {"version 21 without spawn points", [](PrefabRecord& p) { p.version = 21; }, std::nullopt},
      {"version 21 with a spawn point", [](PrefabRecord& p) { p.version = 21, p.spawn_kinds = {1}; },
       NativeErrorKind::NoJunction},
      {"version 26 with a spawn point", [](PrefabRecord& p) { p.version = 26, p.spawn_kinds = {1}; },
       NativeErrorKind::NoJunction},
      {"513 spawn points", [](PrefabRecord& p) { p.spawn_kinds = {1}, p.spawn_count = 513; },
       NativeErrorKind::NoJunction},
      {"spawn points at 95", [](PrefabRecord& p) { p.spawn_kinds = {}, p.spawn_count = 1, p.spawn_offset = 95; },
       NativeErrorKind::NoJunction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefabRecord p = one_curve();
    c.change(p);
    const auto j = read(junction(p));
    if (!c.error) {
      ASSERT_TRUE(j) << j.error().message();
      EXPECT_EQ(j->lanes.size(), 1u);
    } else {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().kind(), *c.error) << j.error().message();
    }
  }
  // A road item is no junction.
  const testing::ScenarioS1 s = testing::scenario_s1(b, junction_build());
  const auto road = read(s.r1);
  ASSERT_FALSE(road);
  EXPECT_EQ(road.error().kind(), NativeErrorKind::NoJunction);
}

TEST_F(JunctionReader, TheLargestJunctionReads) {
  PrefabRecord p;
  // 2048 is the largest count accepted, one below the refused 2049 above. The curves lie 4 m
  // apart.
  for (int i = 0; i < 2048; ++i) {
    const float x = 4.0f * static_cast<float>(i);
    p.curves.push_back(testing::straight_nav_curve({x, 0, 0}, {x, 0, -20}));
  }
  const auto j = read(junction(p));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->lanes.size(), 2048u);
}

// Spawn point records differ in size between versions 23 and 24. Kind 13 sits in the third record,
// so finding it depends on stepping over the first two with the right size.
TEST_F(JunctionReader, SpawnPointsOfBothSizes) {
  for (const std::uint32_t version : {23u, 24u}) {
    SCOPED_TRACE(version);
    PrefabRecord p = one_curve();
    p.version = version;
    p.spawn_kinds = {1, 2, 13};
    const auto item = junction(p);
    memory = b.memory();
    // The fallback is the opposite of the expected answer, so a failed read cannot pass as a
    // correct one.
    EXPECT_EQ(is_company_item(*memory, item).value_or(false), true);
    const auto j = read(item);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->lanes[0].company_lane);
    // The same kind one slot further at the other size is not found.
    p.spawn_kinds = {1, 2, 4};
    const auto plain = junction(p);
    testing::PrefabObjects o = last;
    // Puts 13 where the third kind would lie if the other version's record size were used: byte
    // 100 for version 23 and byte 92 for version 24. A reader with the wrong size would report a
    // company here.
    b.u32(o.spawn_points + (version < 24 ? 36 : 32) * 2 + 28, 13);
    memory = b.memory();
    EXPECT_EQ(is_company_item(*memory, plain).value_or(true), false);
  }
}

TEST_F(JunctionReader, CurveFields) {
  struct Case {
    const char* name;
    std::function<void(NavCurveRecord&)> change;
    std::optional<NativeErrorKind> error;
    // The default check does nothing, so rows that expect an error or only a successful read can
    // leave it out.
    std::function<void(const LaneCurve&)> check = [](const LaneCurve&) {};
  };
  // Lengths must lie strictly between 0 and 5000, and a next index must name a curve of the same
  // prefab, so with one curve both -1 and 1 are refused. The rotation's 1.03 is its squared norm,
  // 1.015 * 1.015, and gives NoCurve where the other faults give NoJunction. For the tag, off
  // (0x4) wins over left (0x10), and left wins over right (0x8).
  const std::vector<Case> cases = {
      {"length 0", [](NavCurveRecord& c) { c.length = 0; }, NativeErrorKind::NoJunction},
      {"length 5000", [](NavCurveRecord& c) { c.length = 5000; }, NativeErrorKind::NoJunction},
      {"length NaN", [](NavCurveRecord& c) { c.length = std::numeric_limits<float>::quiet_NaN(); },
       NativeErrorKind::NoJunction},
      {"length just below 5000", [](NavCurveRecord& c) { c.length = 4999.99f; }, std::nullopt},
      {"next count 5", [](NavCurveRecord& c) { c.next_count = 5; }, NativeErrorKind::NoJunction},
      {"next -1", [](NavCurveRecord& c) { c.next = {-1}; }, NativeErrorKind::NoJunction},
      {"next equal to the count", [](NavCurveRecord& c) { c.next = {1}; }, NativeErrorKind::NoJunction},
      {"a start rotation of norm 1.03", [](NavCurveRecord& c) { c.start_rotation = {1.015f, 0, 0, 0}; },
       NativeErrorKind::NoCurve},
      {"id 2147483647", [](NavCurveRecord& c) { c.id = 2147483647; }, std::nullopt,
       [](const LaneCurve& l) { EXPECT_EQ(l.nav_id, 2147483647u); }},
      {"id 2147483648", [](NavCurveRecord& c) { c.id = 2147483648u, c.flags = 0x7u << 16; }, std::nullopt,
       [](const LaneCurve& l) {
         // An id of 2147483648 or more is dropped without failing the curve, and the class is
         // still taken from the flag bits starting at 16.
         EXPECT_FALSE(l.nav_id);
         EXPECT_EQ(l.nav_class, 7u);
       }},
      {"off and left", [](NavCurveRecord& c) { c.flags = 0x14; }, std::nullopt,
       [](const LaneCurve& l) { EXPECT_EQ(l.tag, "off"); }},
      {"left and right", [](NavCurveRecord& c) { c.flags = 0x18; }, std::nullopt,
       [](const LaneCurve& l) { EXPECT_EQ(l.tag, "l"); }},
      {"right", [](NavCurveRecord& c) { c.flags = 0x8; }, std::nullopt,
       [](const LaneCurve& l) { EXPECT_EQ(l.tag, "r"); }},
      {"access bits and bit 15", [](NavCurveRecord& c) { c.flags = 0x8060 | 0x80; }, std::nullopt,
       [](const LaneCurve& l) {
         // Of the flags 0x80E0, only 0x60 reaches the access mask. Bit 15 is reported on its own,
         // and neither it nor 0x80 changes the tag.
         EXPECT_EQ(l.tag, "junction");
         EXPECT_EQ(l.access_mask, 0x60u);
         EXPECT_TRUE(l.nav_bit15);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NavCurveRecord curve = testing::straight_nav_curve({0, 0, 0}, {0, 0, -30});
    c.change(curve);
    const auto j = read(junction(one_curve(curve)));
    if (!c.error) {
      ASSERT_TRUE(j) << j.error().message();
      c.check(j->lanes[0]);
    } else {
      ASSERT_FALSE(j);
      EXPECT_EQ(j.error().kind(), *c.error);
    }
  }
  // Before version 22 no curve carries an id or a class.
  PrefabRecord old = one_curve();
  // The curve is the same as before, so the missing id and class come from the version alone.
  old.version = 21;
  const auto j = read(junction(old));
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->lanes[0].nav_id);
  EXPECT_FALSE(j->lanes[0].nav_class);
}

TEST_F(JunctionReader, Placement) {
  // Identity: the local frame is the world's; sector x 1 moves every x by 512.
  const auto identity = read(junction(one_curve()));
  ASSERT_TRUE(identity);
  // The reference points into the result held above, which has to stay alive while it is used.
  const shm::LaneCurve& g = identity->lanes[0].geometry;
  EXPECT_EQ(g.start.x, 0);
  EXPECT_EQ(g.end.z, -30);
  EXPECT_NEAR(g.start_handle.z, -10, 1e-6);
  EXPECT_NEAR(g.end_handle.z, -10, 1e-6);
  EXPECT_EQ(g.height->start_handle_y, 0);
  const auto shifted = read(junction(one_curve(), {{0, 0, 0}, 1, 0, {1, 0, 0, 0}}));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->lanes[0].geometry.start.x, 512);
  EXPECT_EQ(shifted->lanes[0].geometry.end.x, 512);

  // Turned a quarter to the left (forward becomes -x), at (10, 2, 20) in sector (1, -2); the curve
  // rises 3 m over its 30 m.
  const auto turn = testing::heading_rotation(-1, 0);
  // The curve has a level rotation although its end is 3 m higher, so its height and its handles
  // can be checked apart.
  const NavCurveRecord rising = testing::straight_nav_curve({1.75f, 1, 0}, {1.75f, 4, -30});
  const auto placed = read(junction(one_curve(rising), {{10, 2, 20}, 1, -2, turn}));
  ASSERT_TRUE(placed);
  const shm::LaneCurve& p = placed->lanes[0].geometry;
  // The handles take a third of the sloped length, sqrt(909) / 3, about 10.05, and not a third of
  // the 30 m on the ground.
  const double h = std::sqrt(30.0 * 30.0 + 9.0) / 3.0;
  // Sector x 1 gives 512, and the item adds 10, which makes 522. The turn carries the curve's
  // local x of 1.75 to -z, so z is -2 * 512 + 20 - 1.75 = -1005.75. The 30 m forward become -x,
  // which puts the end at 522 - 30 = 492.
  EXPECT_NEAR(p.start.x, 522, 1e-5);
  EXPECT_NEAR(p.start.z, -1004 - 1.75, 1e-5);
  EXPECT_NEAR(p.end.x, 492, 1e-5);
  EXPECT_NEAR(p.end.z, -1005.75, 1e-5);
  EXPECT_NEAR(p.start_handle.x, -h, 1e-5);
  EXPECT_NEAR(p.start_handle.z, 0, 1e-5);
  EXPECT_NEAR(p.height->start_y, 3, 1e-5);
  EXPECT_NEAR(p.height->end_y, 6, 1e-5);
  // The curve's own rotation faces along its chord, which rises 0 in it: no vertical handle.
  EXPECT_NEAR(p.height->start_handle_y, 0, 1e-5);

  // The item's own rotation is held to the same unit norm as a curve's rotation, and the error is
  // the same.
  const auto off_unit = read(junction(one_curve(), {{0, 0, 0}, 0, 0, {1.015f, 0, 0, 0}}));
  ASSERT_FALSE(off_unit);
  EXPECT_EQ(off_unit.error().kind(), NativeErrorKind::NoCurve);
}

TEST(JunctionPlacement, RotationsAsMatrices) {
  // A quaternion holds half the angle: a quarter turn needs the cosine and sine of 45 degrees,
  // both sqrt(0.5). The pitch below uses 0.1 for a turn of 0.2 rad.
  const Rotation quarter{std::sqrt(0.5), 0, std::sqrt(0.5), 0};  // about y: -z turns to -x
  const shm::Vec2 v = rotate_local_xz(quarter, {0, 0, -1});
  EXPECT_NEAR(v.x, -1, 1e-12);
  EXPECT_NEAR(v.z, 0, 1e-12);
  const Rotation pitch{std::cos(0.1), std::sin(0.1), 0, 0};  // about x by 0.2 rad
  EXPECT_NEAR(rotate_local_y(pitch, {0, 0, -1}), std::sin(0.2), 1e-12);
  // The placement comes first and the curve's rotation second, but the curve's rotation acts
  // first: forward is pitched up by 0.2 rad and then turned to -x. This leaves a planar part of
  // cos(0.2), about 0.98, and a rise of sin(0.2), about 0.2.
  const auto f = curve_forward_xz(quarter, pitch);
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->x, -std::cos(0.2), 1e-12);  // not normalised: the planar part only
  EXPECT_NEAR(*curve_forward_y(quarter, pitch), std::sin(0.2), 1e-12);
  EXPECT_FALSE(curve_forward_y(quarter, Rotation{1.015, 0, 0, 0}));
}

// Two items share one prefab but stand a sector apart. They need separate entries, because the
// cached lanes are already in world coordinates.
TEST_F(JunctionReader, TheCacheKeepsOnePlacedPrefabPerEntry) {
  JunctionLaneCache cache;
  const PrefabRecord model = one_curve();
  const std::uint64_t first = junction(model);
  const testing::PrefabObjects shared = last;
  const std::uint64_t second = testing::prefab_item(b, {4, {}, shared.link, {{0, 0, 0}, 1, 0, {1, 0, 0, 0}}});
  const auto a = read(first, &cache);
  const auto c = read(second, &cache);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(cache.size(), 2u);
  const auto again = read(first, &cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(curve_reads(*memory, shared.curves), 0u);  // a hit reads no curve
  ASSERT_EQ(again->lanes.size(), 1u);
  // A hit must give the same lanes and successors as the first read did.
  EXPECT_TRUE(lane_curve_equals(again->lanes[0], a->lanes[0]));
  EXPECT_EQ(again->successors, a->successors);
  // A junction that fails is not cached.
  NavCurveRecord bad = testing::straight_nav_curve({0, 0, 0}, {0, 0, -30});
  bad.next_count = 5;
  const std::uint64_t failing = junction(one_curve(bad));
  EXPECT_FALSE(read(failing, &cache));
  // The size is unchanged, so a failed read neither takes a slot nor leaves a partial junction
  // that a later hit could return.
  EXPECT_EQ(cache.size(), 2u);
}

// The mended fault: without a bound the cache grew with every junction met.
TEST_F(JunctionReader, TheCacheIsBoundedAndAMissReadsAgain) {
  JunctionLaneCache cache;
  const std::uint64_t first = junction(one_curve());
  const testing::PrefabObjects shared = last;
  std::vector<std::uint64_t> items{first};
  for (int i = 1; i <= 1024; ++i)
    items.push_back(
        testing::prefab_item(b, {4, {}, shared.link, {{static_cast<float>(i), 0, 0}, 0, 0, {1, 0, 0, 0}}}));
  // All items are written by now, so one memory serves the whole test, and the record of reads
  // must be cleared by hand.
  memory = b.memory();
  const auto original = read_junction_lanes(*memory, first, &cache);
  ASSERT_TRUE(original);
  for (std::size_t i = 1; i < items.size(); ++i) ASSERT_TRUE(read_junction_lanes(*memory, items[i], &cache));
  // 1025 different items were read, more than the cache may hold, so the size has to stop at the
  // bound.
  EXPECT_EQ(cache.size(), JunctionLaneCache::kMaxEntries);
  // The items share one curve array, so without clearing, the earlier misses would be counted too.
  memory->clear_reads();
  const auto again = read_junction_lanes(*memory, first, &cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(curve_reads(*memory, shared.curves), 1u);  // evicted, so read anew
  EXPECT_TRUE(lane_curve_equals(again->lanes[0], original->lanes[0]));
  // Reading the first item again puts it back, and another entry has to leave for it.
  EXPECT_EQ(cache.size(), JunctionLaneCache::kMaxEntries);
  memory->clear_reads();
  ASSERT_TRUE(read_junction_lanes(*memory, items.back(), &cache));
  EXPECT_EQ(curve_reads(*memory, shared.curves), 0u);  // the newest stays
}

// A descriptor at the top of the address space: its arrays' offsets would wrap to low addresses.
TEST_F(JunctionReader, ArrayOffsetsThatWrapAreErrors) {
  // This is 2^64 - 128. The 68 header bytes end 60 bytes below the top, so adding an offset of 128
  // or more wraps past zero.
  constexpr std::uint64_t kTop = ~std::uint64_t{0} - 127;  // the 68 header bytes still fit
  for (const bool spawn_points : {false, true}) {
    SCOPED_TRACE(spawn_points);
    PrefabRecord p = one_curve();
    if (spawn_points) p.spawn_kinds = {1};
    const std::uint64_t item = junction(p);
    // The valid header is copied to the top of the address space and the link's descriptor pointer
    // is turned to it. The counts and offsets still pass the header limits, so only the address
    // sum can fail.
    b.bytes(kTop, *b.memory()->read_bytes(last.descriptor, 68));
    b.u64(last.link + 240, kTop);
    const auto j = read(item);
    ASSERT_FALSE(j);
    ASSERT_TRUE(j.error().memory());
    // The overflow must be reported as such. A wrapped sum would be a low address, and a read
    // there would fail for another reason or return unrelated bytes.
    EXPECT_TRUE(std::holds_alternative<ArithmeticOverflow>(*j.error().memory())) << j.error().message();
  }
}

TEST_F(JunctionReader, FeedsLane) {
  // One exit lane from (0, 0) to (0, -30), open to cars only, and one to every class.
  PrefabRecord p;
  NavCurveRecord cars = testing::straight_nav_curve({0, 0, 0}, {0, 0, -30});
  // 0x20 is the access bit for cars. A curve without access bits, as in the default one, is open
  // to every class.
  cars.flags = 0x20;
  p.curves = {cars};
  const std::uint64_t car_junction = junction(p);
  const std::uint64_t open_junction = junction(one_curve());
  memory = b.memory();
  // Builds a 30 m lane that starts at the exit and whose direction has this cosine to the exit's
  // heading. For 0.98 the sideways part is about 0.199, so the lane ends near (5.97, -59.4).
  const auto lane_from = [](double dot) {
    const double side = std::sqrt(1 - dot * dot);
    LaneCurve l = testing::straight_lane_curve(0, -30, 30 * side, -30 - 30 * dot);
    return l;
  };
  const auto feeds = [&](std::uint64_t item, shm::Vec2 end, const LaneCurve& lane, double lateral,
                         std::uint32_t mask) {
    const RouteItem step{{0, 0}, end, item, 0, 0};
    const auto r = check_junction_feeds_lane(*memory, &step, lane, lateral, mask);
    EXPECT_TRUE(r);
    return r.value_or(false);
  };
  // These calls close in on the limits from both sides: a lateral offset of 0.64 passes and 0.65
  // fails, a cosine of 0.98 passes and 0.96 fails, and the step may end 0.2 m from the exit but
  // not 0.21 m.
  EXPECT_TRUE(feeds(open_junction, {0, -30}, lane_from(0.98), 0.64, 0x40));
  EXPECT_FALSE(feeds(open_junction, {0, -30}, lane_from(0.98), 0.65, 0x40));
  EXPECT_FALSE(feeds(open_junction, {0, -30}, lane_from(0.96), 0, 0x40));
  EXPECT_FALSE(feeds(open_junction, {0.21, -30}, lane_from(1), 0, 0x40));
  EXPECT_TRUE(feeds(open_junction, {0.2, -30}, lane_from(1), 0, 0x40));
  EXPECT_FALSE(feeds(car_junction, {0, -30}, lane_from(1), 0, 0x40));
  // Mask 0x60 shares the bit 0x20 with the car lane, while 0x40 alone shares none. One common bit
  // is enough.
  EXPECT_TRUE(feeds(car_junction, {0, -30}, lane_from(1), 0, 0x60));
  // A missing step counts as an ordinary no and not as an error.
  EXPECT_FALSE(check_junction_feeds_lane(*memory, nullptr, lane_from(1), 0, 0x40).value_or(true));
  // A road step answers false after its kind byte.
  const testing::ScenarioS1 s = testing::scenario_s1(b, junction_build());
  memory = b.memory();
  const RouteItem road{{0, 0}, {0, -30}, s.r1, 0, 0};
  const auto r = check_junction_feeds_lane(*memory, &road, lane_from(1), 0, 0x40);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(memory->read_count(), 1u);
}

// An AI vehicle 6 m into S1's J1 on its game lane of J1's lane group: S24's prediction and
// junction flag read J1 through the real junction reader.
TEST_F(JunctionReader, PredictionsThroughScenarioS1Junction) {
  const testing::ScenarioS1 s = testing::scenario_s1(b, junction_build());
  const auto lane = testing::junction_lane(b, junction_build(), 30, {0, 1, s.j1, 0, 0});
  testing::VehicleRecord r;
  r.x = 1.75;
  r.z = -106;
  r.lane = lane.lane;
  // The position along the lane must agree with the coordinates: the lane starts at z -100, and 6
  // m along it is z -106.
  r.lane_position = 6;
  testing::set_straight_lane(r, 1.75, 0, -100, 0.0f, -30.0f);
  const std::uint64_t vehicle = testing::ai_vehicle(b, junction_build(), r, 10.0f);
  testing::lane_vehicles(b, lane.lane, {vehicle});
  testing::route_nodes(b, vehicle, {lane.lane});
  memory = b.memory();
  // The prediction takes the vehicle's bytes as well as its address, so both must come from the
  // same memory.
  const Bytes record = *memory->read_bytes(vehicle, 576);
  const JunctionLaneSource* source = &game_junction_lanes();
  const auto points = awareness::predict_vehicle_path(*memory, kBase, junction_build(), source, vehicle, record, 10, 0, -1);
  ASSERT_TRUE(points);
  ASSERT_GE(points->size(), 2u);
  EXPECT_NEAR(points->front().z, -106, 0.01);
  EXPECT_NEAR(points->front().x, 1.75, 0.01);
  // The path must run on from z -106 to near the exit at z -130 without leaving the junction by
  // more than 1 cm.
  EXPECT_GT(points->back().z, -130.01);
  EXPECT_LT(points->back().z, -127);
  // J1's lanes lie in no loop region.
  EXPECT_EQ(awareness::read_junction_flag(*memory, kBase, junction_build(), source, vehicle, record), 0);
  // Without a source of junction lanes the same vehicle gets no prediction, which shows that the
  // path above did depend on reading J1.
  EXPECT_FALSE(awareness::predict_vehicle_path(*memory, kBase, junction_build(), nullptr, vehicle, record, 10, 0, -1));
}

}  // namespace
}  // namespace drovara::native::itinerary

// The curve, junction, branch and merge caps on small built tracks and plain numbers.

#include "gps/curve_caps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "support/steering_harness.hpp"
#include "support/test_numbers.hpp"

namespace drovara::gps {
namespace {

using native::LaneCurve;
using test::kInf;
using testing::TrackBuilder;

constexpr double kCapsPi = std::numbers::pi;

// A straight run of `ahead_m` and then a 45° left arc of `radius_m`, marked as a turning
// junction lane when `junction` is set.
std::vector<LaneCurve> caps_curve_after(double ahead_m, double radius_m, bool junction) {
  auto lanes = TrackBuilder(0, 0, 0).straight(ahead_m).arc(radius_m, kCapsPi / 4).lanes();
  if (junction) {
    lanes.back().tag = "l";
    lanes.back().junction = true;
  }
  return lanes;
}

// Equal caps, +inf included.
void expect_cap(double got, double want, const std::string& what) {
  if (std::isinf(want)) {
    EXPECT_EQ(got, want) << what;
  } else {
    EXPECT_NEAR(got, want, 1e-9) << what;
  }
}

double caps_speed_cap(const std::vector<LaneCurve>& lanes, double v, double d = 0, bool markers = false) {
  return gps_drive::curve_speed_cap(lanes, 0, v, 2, d, markers, 0, false, 1.5, 1.5);
}
double caps_curvature_cap(const std::vector<LaneCurve>& lanes, double v, double d = 0) {
  return gps_drive::lane_curvature_cap(lanes, 0, v, d, 2, 2, 1.5, 1.5);
}

TEST(CurveCaps, NothingToLimitGivesNoCap) {
  const std::vector<LaneCurve> none;
  EXPECT_EQ(caps_speed_cap(none, 15), kInf);
  EXPECT_EQ(caps_speed_cap(none, 15, 0, true), kInf);
  EXPECT_EQ(caps_curvature_cap(none, 15), kInf);
  const auto straight = TrackBuilder(0, 0, 0).straight(200).straight(200).lanes();
  EXPECT_EQ(caps_speed_cap(straight, 15), kInf);
  EXPECT_EQ(caps_curvature_cap(straight, 15), kInf);
  // A sharp road curve with no junction anywhere is not a marker.
  EXPECT_EQ(caps_speed_cap(caps_curve_after(20, 30, false), 15, 0, true), kInf);
}

TEST(CurveCaps, SharpJunctionTurnFiftyMetresAhead) {
  // Q = 50 - 4 - 22.5 = 23.5, cap = sqrt(3 × 23.5 + 2 × 40).
  const auto lanes = caps_curve_after(50, 40, true);
  const double expected = std::sqrt(150.5);
  EXPECT_NEAR(caps_speed_cap(lanes, 15), expected, 0.01);
  EXPECT_NEAR(caps_curvature_cap(lanes, 15), expected, 0.01);
  // Markers look only at curves sharper than 1/32.
  EXPECT_EQ(caps_speed_cap(lanes, 15, 0, true), kInf);
  const auto tighter = caps_curve_after(50, 25, true);
  EXPECT_NEAR(caps_speed_cap(tighter, 15, 0, true), std::sqrt(70.5 + 50), 0.01);
  EXPECT_NEAR(caps_speed_cap(tighter, 15), std::sqrt(70.5 + 50), 0.01);
}

TEST(CurveCaps, CurveAtTheTruckIsThePureLateralTerm) {
  const auto lanes = TrackBuilder(0, 0, 0).arc(100, kCapsPi / 4).lanes();
  EXPECT_NEAR(caps_speed_cap(lanes, 10), std::sqrt(2 * 100.0), 0.02);
  // A 20 m rig sweeps wider: R = min(0.5 × 20 / 40, 0.6) = 0.25 on a 40 m curve.
  const auto tight = TrackBuilder(0, 0, 0).arc(40, kCapsPi / 4).lanes();
  EXPECT_NEAR(caps_speed_cap(tight, 10, 20), std::sqrt(2 * 40.0 / 1.25), 0.02);
}

TEST(CurveCaps, ExemptLaneNeverCaps) {
  auto lanes = caps_curve_after(50, 40, true);
  lanes.back().curve_cap_exempt = true;
  EXPECT_EQ(caps_speed_cap(lanes, 15), kInf);
  EXPECT_EQ(caps_speed_cap(lanes, 15, 0, true), kInf);
  EXPECT_EQ(caps_curvature_cap(lanes, 15), kInf);
}

TEST(CurveCaps, HorizonGrowsWithSpeed) {
  struct Row {
    double v, ahead_m;
    bool capped;
  };
  // 100 m at a stand, 2·30 + 0.5·900 = 510 clamped to 500 m at 30 m/s.
  for (const Row row : {Row{0, 96, true}, Row{0, 104, false}, Row{30, 494, true}, Row{30, 506, false}}) {
    const auto lanes = caps_curve_after(row.ahead_m, 40, true);
    EXPECT_EQ(std::isfinite(caps_speed_cap(lanes, row.v)), row.capped) << row.v << " m/s, " << row.ahead_m << " m";
    EXPECT_EQ(std::isfinite(caps_curvature_cap(lanes, row.v)), row.capped) << row.v << " m/s, " << row.ahead_m << " m";
  }
}

TEST(CurveCaps, WalkEndsAtABrokenChain) {
  const auto lanes = TrackBuilder(0, 0, 0).straight(20).jump_sideways(3).arc(40, kCapsPi / 4).lanes();
  EXPECT_EQ(caps_speed_cap(lanes, 15), kInf);
  EXPECT_EQ(caps_curvature_cap(lanes, 15), kInf);
}

TEST(BranchGapCap, Table) {
  struct Row {
    double room, v, limit;
    bool company;
    double cap;
  };
  const Row rows[] = {
      {100, 20, kInf, false, kInf},
      {30, 20, kInf, false, 17},                          // floor clamp(17, 14, 24)
      {30, 20, kInf, true, 0},                            // no floor before a company
      {50, 10, 19, false, kInf},                          // a fast road by its limit
      {50, 10, kInf, false, std::sqrt(92.0)},             // no limit: the slow case
      {30, 13, 0, false, 8},                              // clamp(7.15, 8, 16)
      {100, 5, 0, false, std::sqrt(4 * (88 - 6 - 4.5))},  // braking room only
      {10, 5, 0, false, 0},
  };
  for (const auto& r : rows) {
    expect_cap(gps_drive::branch_gap_cap(r.room, r.v, r.limit, r.company), r.cap,
               std::to_string(r.room) + " m at " + std::to_string(r.v) + " m/s");
  }
}

TEST(MergeWaitCap, Table) {
  struct Row {
    bool merging, topology, gap, blocked;
    double room, v, limit, nav;
    bool company, flagged;
    double cap;
  };
  const Row rows[] = {
      {false, true, true, false, 100, 10, 0, 500, false, false, kInf},  // nothing holds the merge
      {true, true, true, false, 20, 16, 0, 500, false, false, kInf},    // fast and merging with room
      {true, true, true, false, 30, 10, 0, 500, false, false, 6.8},     // min(max(0.68 v, 6.5), 18)
      {true, true, true, false, 15, 10, 0, 500, false, false, 5.5},
      {true, true, true, false, 10, 10, 0, 500, false, false, 0},
      {true, true, true, false, 30, 10, 0, 40, false, false, 0},        // near the destination
      {false, true, true, false, 100, 10, 0, 40, false, false, std::sqrt(292.0)},
      {false, true, false, false, 30, 10, 0, 500, false, false, 6.8},   // waiting for a gap
      {false, true, true, true, 30, 10, 0, 500, false, false, 6.8},
      {false, true, false, false, 30, 16, 0, 500, false, false, 0.68 * 16},
      {false, true, true, false, 30, 10, 0, 500, true, false, 5.5},     // company: no floor, 5.5
      {false, true, false, false, 30, 10, 0, 500, false, true, std::sqrt(12.0)},
  };
  for (const auto& r : rows) {
    expect_cap(gps_drive::merge_wait_cap(r.merging, r.topology, r.gap, r.blocked, r.room, r.v, r.limit, r.nav,
                                         r.company, r.flagged, 0.68, 6.5),
               r.cap, "merging " + std::to_string(r.merging) + ", " + std::to_string(r.room) + " m at " +
                          std::to_string(r.v) + " m/s");
  }
}

}  // namespace
}  // namespace drovara::gps

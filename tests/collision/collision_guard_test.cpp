/*
 * Checks the guard that does no scanning and the JSON text that reports scan statistics. The guard
 * is asked about several frames and must give the same verdict each time; its capture JSON must
 * equal that of the shared builder for an unavailable capture, given empty statistics. The exact
 * text of that builder's result is pinned by a test of its own, so the two together fix what the
 * guard reports. The last test pins the statistics with and without a slow scan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "collision/collision_guard.hpp"
#include "collision/rig_capture_json.hpp"
#include "util/json.hpp"
#include "support/test_numbers.hpp"

namespace drovara::collision {
namespace {

using drovara::test::kInf;

RigTelemetryScope scope(const char* game, std::uint32_t pid, std::uint32_t capabilities) {
  RigTelemetryScope s;
  s.game_id = game;
  s.game_process_id = pid;
  s.capabilities = capabilities;
  s.pos_x = 10;
  s.pos_y = 0;
  s.pos_z = -5;
  s.heading = 0.25;
  s.speed_ms = 12;
  return s;
}

// The stand-in never holds the truck: whatever the frame and path, its verdict is the
// switched-off guard's, without a cap or a distance.
TEST(NoCollisionGuard, KnowsNothingWhateverItIsAsked) {
  struct Case {
    RigTelemetryScope scope;
    std::vector<native::LaneCurve> lanes;
    double shift;
  };
  const std::vector<Case> cases = {
      {scope("eut2", 4242, 8), {native::LaneCurve{}}, 0.0},
      {scope("eut2", 4242, 0), {}, -0.0},
      {scope("ats", 17, 8), {native::LaneCurve{}, native::LaneCurve{}}, 3.5},
      {scope("", 0, 0), {}, 0.0},
  };
  // One guard serves all the rows, so anything it remembered from an earlier frame would show in a
  // later verdict.
  NoCollisionGuard guard;
  for (const Case& c : cases) {
    const CollisionVerdict v = guard.physical_scan_step(c.scope, c.lanes, 0.3, 100.0, c.shift);
    SCOPED_TRACE(c.scope.game_id);
    EXPECT_EQ(v.outcome, ScanOutcome::Unsupported);
    EXPECT_EQ(v.reason, "live static mesh scan disabled");
    EXPECT_FALSE(v.cap_ms.has_value());
    EXPECT_FALSE(v.distance_m.has_value());
    EXPECT_FALSE(v.category.has_value());
    // Minus infinity is earlier than any finite time, so this verdict cannot pass for a recent
    // observation.
    EXPECT_EQ(v.observed_at, -kInf);
    EXPECT_TRUE(v.trailer_boxes.empty());
  }
  // A prewarm that is asked for counts as finished at once with nothing in flight, so a caller
  // waiting for it is not held up.
  guard.start_prewarm(cases[0].scope, 100.0);
  EXPECT_FALSE(guard.scan_in_flight());
  EXPECT_TRUE(guard.prewarm_finished());
  EXPECT_EQ(util::dump_compact(guard.rig_capture_json()),
            util::dump_compact(capture::unavailable_capture_json(GuardScanStats{})));
}

TEST(RigCaptureJson, WithoutACaptureTheCaptureIsUnavailable) {
  EXPECT_EQ(util::dump_compact(capture::unavailable_capture_json(GuardScanStats{})),
            R"({"available":false,"diagnostics":{"last_scan_ms":0.0,"last_slow_scan":null,"race_retries":0,)"
            R"("slow_scans":0,"total_scans":0}})");
}

TEST(ScanStatsJson, WithAndWithoutSlowScan) {
  GuardScanStats s;
  s.total_scans = 10;
  s.slow_scans = 1;
  s.race_retries = 2;
  s.last_scan_ms = 3.5;
  EXPECT_EQ(util::dump_compact(capture::scan_stats_json(s)),
            R"({"last_scan_ms":3.5,"last_slow_scan":null,"race_retries":2,"slow_scans":1,"total_scans":10})");
  // JSON has no infinity, so a time that is not finite has to come out as null.
  s.last_scan_ms = kInf;
  // The values are given by position and the numbers all differ, so one written under the wrong
  // key shows. The parts add up to the total, 1 + 2 + 30 + 7 = 40. The frame is the largest
  // unsigned 32-bit number, which must not turn into -1.
  s.last_slow_scan = SlowScanRecord{40, 1, 2, 30, 7, 120, 9, 4294967295u, ScanOutcome::Blocked, std::nullopt};
  const util::Json j = capture::scan_stats_json(s);
  EXPECT_TRUE(j["last_scan_ms"].is_null());
  EXPECT_EQ(util::dump_compact(j["last_slow_scan"]),
            R"({"evaluate_ms":7.0,"frame":4294967295,"reason":null,"rig_ms":1.0,"scene_ms":2.0,"segment_count":9,)"
            R"("shape_count":120,"status":"blocked","sweep_ms":30.0,"total_ms":40.0})");
}

}  // namespace
}  // namespace drovara::collision

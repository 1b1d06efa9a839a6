/*
 * Checks how the speed target is chosen from the road limit or a manual speed and then lowered by
 * the lead, curve and limiter stages, and which reason is left in the memory. The table cases each
 * make one run in a fresh world, so they see no earlier tick. The later tests run the same world
 * at rising times, since the remembered limit and the lead report carry over between runs. The
 * last two go through autopilot::speed_target, which takes its inputs from the drive state and
 * writes back to it.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "drive/speed_target.hpp"
#include "drive/step_sections.hpp"
#include "step_fixture.hpp"

namespace drovara::drive::test {
namespace {

using ::testing::HasSubstr;

// The speed target's inputs, memory and settings as plain values: everything that can lower the
// target switched off, an engaged drive on an 80 km/h road.
struct TargetWorld {
  TargetWorld() {
    features = config::Features{};
    features.curve_speed = false;
    settings.speed_mode = "road_limit";
    // 22.2 m/s is 79.92 km/h. The frame holds it as a float, so expected values built from the
    // double 22.2 need a small tolerance.
    frame.nav_speed_limit_ms = 22.2f;
  }
  // Inputs are gathered from the fields afresh on each call, so a test changes a field and runs
  // again, while the memory carries on. The section only reports an expired lead; dropping it is
  // left to the caller, and without the reset here the next run would be handed the same stale
  // report.
  SpeedTargetOutput run(double now) {
    const SpeedTargetInputs in{frame, now, features, engaged, lead, yaw_rate, dynamic_curve_lat, false, coach};
    SpeedTargetOutput out = sections::speed_target(in, memory, settings);
    if (out.lead_feed_expired) lead.reset();
    for (const std::string& line : out.actions.announcements()) events.push_back(line);
    return out;
  }
  std::optional<double> target(double now) { return run(now).target; }

  shm::TelemetrySnapshot frame = dt::live_frame(1);
  config::Settings settings;
  config::Features features;
  bool engaged = true;
  std::optional<LeadFeed> lead;
  double yaw_rate = 0;
  double dynamic_curve_lat = 3.0;
  bool coach = false;
  SpeedTargetMemory memory;
  std::vector<std::string> events;
};

struct TargetCase {
  const char* name;
  std::function<void(TargetWorld&)> arrange;
  std::optional<double> target;  // m/s
  const char* reason;
};

// Serves both the table and the plain TEST_F cases; the latter have no parameter, so they must not
// call GetParam.
class SpeedTarget : public ::testing::TestWithParam<TargetCase> {
 protected:
  TargetWorld w;
};

void gps(TargetWorld& w) { w.features.gps_drive = true; }

const TargetCase kTargetCases[] = {
    {"road_limit", [](TargetWorld&) {}, 22.2, "road_limit"},
    {"positive_offset",
     [](TargetWorld& w) {
       w.settings.road_offset_enabled = true;
       w.settings.speed_offset_kmh = 10;
     },
     22.2 + 10 / 3.6, "road_limit"},
    {"offset_disabled", [](TargetWorld& w) { w.settings.speed_offset_kmh = 10; }, 22.2,
     "road_limit"},
    {"offset_never_below_one_kmh",
     [](TargetWorld& w) {
       w.settings.road_offset_enabled = true;
       // 50 - 60 would be -10 km/h; the result is held at 1 km/h, about 0.28 m/s.
       w.settings.speed_offset_kmh = -60;
       w.frame.nav_speed_limit_ms = static_cast<float>(50 / 3.6);
     },
     1 / 3.6, "road_limit"},
    {"unusable_limit_without_gps", [](TargetWorld& w) { w.frame.nav_speed_limit_ms = 0.5f; },
     std::nullopt, "road_limit"},
    {"unusable_limit_under_gps_falls_back",
     [](TargetWorld& w) {
       gps(w);
       w.frame.nav_speed_limit_ms = 0.0f;
     },
     50 / 3.6, "fallback_limit"},
    {"fallback_takes_no_positive_offset",
     [](TargetWorld& w) {
       gps(w);
       w.settings.road_offset_enabled = true;
       w.settings.speed_offset_kmh = 10;
       w.frame.nav_speed_limit_ms = 0.0f;
     },
     50 / 3.6, "fallback_limit"},
    {"fallback_takes_a_negative_offset",
     [](TargetWorld& w) {
       gps(w);
       w.settings.road_offset_enabled = true;
       w.settings.speed_offset_kmh = -10;
       w.frame.nav_speed_limit_ms = 0.0f;
     },
     40 / 3.6, "fallback_limit"},
    {"missing_limit_has_no_fallback",
     [](TargetWorld& w) {
       gps(w);
       // Unlike a reading of 0, a channel marked missing gets no 50 km/h fallback, even under GPS
       // drive.
       dt::mark_missing(w.frame, "nav_speed_limit_ms");
     },
     std::nullopt, "road_limit"},
    {"manual", [](TargetWorld& w) {
       w.settings.speed_mode = "manual";
       w.settings.manual_speed_kmh = 72;
     },
     20.0, "manual_speed"},
    {"manual_takes_no_offset",
     [](TargetWorld& w) {
       w.settings.speed_mode = "manual";
       w.settings.manual_speed_kmh = 72;
       w.settings.road_offset_enabled = true;
       w.settings.speed_offset_kmh = 10;
     },
     20.0, "manual_speed"},
    {"manual_unset_runs_no_stage",
     [](TargetWorld& w) {
       w.settings.speed_mode = "manual";
       // Without a base speed there is nothing to lower: the limiter is on and still neither makes
       // a target nor becomes the reason.
       w.settings.manual_speed_kmh = 0;
       w.features.speed_limiter = true;
     },
     std::nullopt, "manual_speed"},
    {"adaptive_gap_or_lead_speed",
     [](TargetWorld& w) {
       w.features.adaptive_speed = true;
       // The gap is 40, the lead's speed 20 m/s and the report 0.5 s old at 1000.0. The same gap
       // without a speed gives 12.5 in the next case, so the known speed is what allows 19.0 here.
       w.lead = LeadFeed{40, 20.0, 999.5};
     },
     19.0, "adaptive_speed"},
    {"adaptive_gap_without_lead_speed",
     [](TargetWorld& w) {
       w.features.adaptive_speed = true;
       w.lead = LeadFeed{40, std::nullopt, 999.5};
     },
     12.5, "adaptive_speed"},
    {"adaptive_lead_too_close_stops",
     [](TargetWorld& w) {
       w.features.adaptive_speed = true;
       // At a gap of 10 the target is a real 0.0, not an empty one, even though the lead is moving
       // at 20 m/s.
       w.lead = LeadFeed{10, 20.0, 999.5};
     },
     0.0, "adaptive_speed"},
    {"adaptive_lead_far_ahead_keeps_the_limit",
     [](TargetWorld& w) {
       w.features.adaptive_speed = true;
       w.lead = LeadFeed{200, 30.0, 999.5};
     },
     22.2, "road_limit"},
    {"curve_from_yaw_rate",
     [](TargetWorld& w) {
       w.features.curve_speed = true;
       // The yaw rate is in turns per second: 0.05 x 2 pi is 0.314 rad/s, and the lateral limit of
       // 2.0 divided by that gives 6.37 m/s.
       w.yaw_rate = 0.05;
       w.dynamic_curve_lat = 2.0;
     },
     2.0 / (static_cast<double>(0.05f) * 2 * std::numbers::pi), "curve_speed"},
    {"curve_raised_to_its_floor",
     [](TargetWorld& w) {
       w.features.curve_speed = true;
       // 2.0 / (0.2 x 2 pi) is 1.59 m/s, below the 20 km/h floor of 5.56 m/s, so the floor wins.
       w.yaw_rate = 0.2;
       w.dynamic_curve_lat = 2.0;
     },
     20 / 3.6, "curve_speed"},
    {"coach_curve_has_no_floor",
     [](TargetWorld& w) {
       w.features.curve_speed = true;
       w.yaw_rate = 0.2;
       w.dynamic_curve_lat = 2.0;
       w.coach = true;
     },
     2.0 / (static_cast<double>(0.2f) * 2 * std::numbers::pi), "curve_speed"},
    {"straight_driving_has_no_curve_cap",
     [](TargetWorld& w) {
       w.features.curve_speed = true;
       w.yaw_rate = 0.003;  // 0.019 rad/s
       // A tiny lateral limit, so that a curve cap, if one were applied, would fall far below 22.2
       // and show up.
       w.dynamic_curve_lat = 0.01;
     },
     22.2, "road_limit"},
    {"limiter_two_below_its_setting",
     [](TargetWorld& w) {
       w.features.speed_limiter = true;
       w.settings.limiter_kmh = 60;
     },
     58 / 3.6, "speed_limiter"},
    {"limiter_above_the_target_is_no_reason",
     [](TargetWorld& w) {
       w.features.speed_limiter = true;
       w.settings.limiter_kmh = 90;
     },
     22.2, "road_limit"},
};

TEST_P(SpeedTarget, StagesSetTheTargetAndTheReason) {
  GetParam().arrange(w);
  const auto target = w.target(1000.0);
  if (GetParam().target) {
    ASSERT_TRUE(target);
    EXPECT_NEAR(*target, *GetParam().target, 1e-5);
  } else {
    EXPECT_FALSE(target);
  }
  EXPECT_EQ(w.memory.reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeedTarget, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeedTarget, ARememberedLimitHoldsFifteenSecondsAndTwoHundredFiftyMetres) {
  gps(w);
  shm::TelemetrySnapshot& f = w.frame;
  f.pos_x = 100;
  f.pos_z = 100;
  ASSERT_TRUE(w.target(1000.0));  // remembered here
  f.nav_speed_limit_ms = 0.0f;
  f.pos_x = 300;  // 200 m on
  // Exactly 15 s still counts. Using the remembered limit does not renew it, or the run 0.1 s
  // later would not find it too old.
  EXPECT_NEAR(*w.target(1015.0), 22.2, 1e-5);
  EXPECT_EQ(w.memory.reason, "road_limit");
  EXPECT_NEAR(*w.target(1015.1), 50 / 3.6, 1e-9);  // too old: the fallback
  EXPECT_EQ(w.memory.reason, "fallback_limit");

  f.nav_speed_limit_ms = 22.2f;
  f.pos_x = 100;
  ASSERT_TRUE(w.target(1020.0));
  f.nav_speed_limit_ms = 0.0f;
  // 251 m from where the limit was remembered and only 1 s later, so distance alone rules it out.
  f.pos_x = 351;  // too far
  EXPECT_NEAR(*w.target(1021.0), 50 / 3.6, 1e-9);

  // A missing channel: the memory still applies, then nothing.
  f.pos_x = 100;
  f.nav_speed_limit_ms = 22.2f;
  ASSERT_TRUE(w.target(1030.0));
  dt::mark_missing(f, "nav_speed_limit_ms");
  EXPECT_NEAR(*w.target(1040.0), 22.2, 1e-5);
  EXPECT_FALSE(w.target(1046.0));
}

TEST_F(SpeedTarget, LeavingGpsDriveOnceForgetsTheRememberedLimit) {
  gps(w);
  ASSERT_TRUE(w.target(1000.0));
  ASSERT_TRUE(w.memory.road_limit);
  w.features.gps_drive = false;
  ASSERT_TRUE(w.target(1000.05));
  EXPECT_FALSE(w.memory.road_limit);
  w.features.gps_drive = true;
  // The limit is readable in this run and still is not remembered: that takes both GPS drive and
  // an engaged drive.
  w.engaged = false;
  ASSERT_TRUE(w.target(1000.1));
  EXPECT_FALSE(w.memory.road_limit);
}

TEST_F(SpeedTarget, AnExpiredLeadFeedIsDroppedWithOneEvent) {
  w.features.adaptive_speed = true;
  // A standing lead this close would pull the target far below 22.2 if the report were still used.
  w.lead = LeadFeed{10, 0.0, 997.9};  // 2.1 s old at 1000
  const SpeedTargetOutput out = w.run(1000.0);
  EXPECT_NEAR(*out.target, 22.2, 1e-5);
  EXPECT_TRUE(out.lead_feed_expired);
  ASSERT_TRUE(w.target(1000.05));
  EXPECT_EQ(w.events, std::vector<std::string>{"lead feed expired - resuming set speed"});
}

// The step's own use of the target: the state's lead report is dropped and the event written once;
// a coach (by the last frame) has no curve floor.
class SpeedTargetOfTheState : public StepTest {};

TEST_F(SpeedTargetOfTheState, DropsAnExpiredLeadReportWithOneEvent) {
  state.features = config::Features{};
  state.features.adaptive_speed = true;
  state.settings.speed_mode = "road_limit";
  state.lead_feed = LeadFeed{10, 0.0, 997.9};
  auto f = frame();
  f.nav_speed_limit_ms = 22.2f;
  ASSERT_TRUE(autopilot::speed_target(state, f, 1000.0));
  EXPECT_FALSE(state.lead_feed);
  ASSERT_TRUE(autopilot::speed_target(state, f, 1000.05));
  int events = 0;
  for (const auto& line : state.event_log->lines()) events += line.find("lead feed expired - resuming set speed") != std::string::npos;
  EXPECT_EQ(events, 1);
}

TEST_F(SpeedTargetOfTheState, ACoachByTheLastFrameHasNoCurveFloor) {
  state.features = config::Features{};
  state.features.curve_speed = true;
  state.settings.speed_mode = "road_limit";
  // The same numbers as the table's coach case: 1.59 rather than 5.56 m/s shows that the floor was
  // left out.
  state.step.outputs.yaw_rate = 0.2;
  state.step.dynamic_curve_lat = 2.0;
  auto f = frame();
  f.nav_speed_limit_ms = 22.2f;
  f.truck_id = "vehicle.setra.s516hd";
  state.tick_state.last_frame = f;
  EXPECT_NEAR(*autopilot::speed_target(state, f, 1000.0), 2.0 / (static_cast<double>(0.2f) * 2 * std::numbers::pi), 1e-5);
  EXPECT_EQ(state.step.speed_target.reason, "curve_speed");
}

}  // namespace
}  // namespace drovara::drive::test

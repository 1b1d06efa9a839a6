#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "drive/step_sections.hpp"
#include "step_fixture.hpp"

namespace drovara::drive::test {
namespace {

using ::testing::HasSubstr;

struct TargetCase {
  const char* name;
  std::function<void(AutopilotState&, shm::TelemetrySnapshot&)> arrange;
  std::optional<double> target;  // m/s
  const char* reason;
};

class SpeedTarget : public StepTest, public ::testing::WithParamInterface<TargetCase> {
 protected:
  // Everything that can lower the target switched off, a 80 km/h road reported.
  void SetUp() override {
    state.features = config::Features{};
    state.features.curve_speed = false;
    state.settings.speed_mode = "road_limit";
    f = frame();
    f.nav_speed_limit_ms = 22.2f;
  }
  shm::TelemetrySnapshot f;
};

void gps(AutopilotState& s) { s.features.gps_drive = true; }

const TargetCase kTargetCases[] = {
    {"road_limit", [](AutopilotState&, shm::TelemetrySnapshot&) {}, 22.2, "road_limit"},
    {"positive_offset",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.settings.road_offset_enabled = true;
       s.settings.speed_offset_kmh = 10;
     },
     22.2 + 10 / 3.6, "road_limit"},
    {"offset_disabled", [](AutopilotState& s, shm::TelemetrySnapshot&) { s.settings.speed_offset_kmh = 10; }, 22.2,
     "road_limit"},
    {"offset_never_below_one_kmh",
     [](AutopilotState& s, shm::TelemetrySnapshot& f) {
       s.settings.road_offset_enabled = true;
       s.settings.speed_offset_kmh = -60;
       f.nav_speed_limit_ms = static_cast<float>(50 / 3.6);
     },
     1 / 3.6, "road_limit"},
    {"unusable_limit_without_gps", [](AutopilotState&, shm::TelemetrySnapshot& f) { f.nav_speed_limit_ms = 0.5f; },
     std::nullopt, "road_limit"},
    {"unusable_limit_under_gps_falls_back",
     [](AutopilotState& s, shm::TelemetrySnapshot& f) {
       gps(s);
       f.nav_speed_limit_ms = 0.0f;
     },
     50 / 3.6, "fallback_limit"},
    {"fallback_takes_no_positive_offset",
     [](AutopilotState& s, shm::TelemetrySnapshot& f) {
       gps(s);
       s.settings.road_offset_enabled = true;
       s.settings.speed_offset_kmh = 10;
       f.nav_speed_limit_ms = 0.0f;
     },
     50 / 3.6, "fallback_limit"},
    {"fallback_takes_a_negative_offset",
     [](AutopilotState& s, shm::TelemetrySnapshot& f) {
       gps(s);
       s.settings.road_offset_enabled = true;
       s.settings.speed_offset_kmh = -10;
       f.nav_speed_limit_ms = 0.0f;
     },
     40 / 3.6, "fallback_limit"},
    {"missing_limit_has_no_fallback",
     [](AutopilotState& s, shm::TelemetrySnapshot& f) {
       gps(s);
       dt::mark_missing(f, "nav_speed_limit_ms");
     },
     std::nullopt, "road_limit"},
    {"manual", [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.settings.speed_mode = "manual";
       s.settings.manual_speed_kmh = 72;
     },
     20.0, "manual_speed"},
    {"manual_takes_no_offset",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.settings.speed_mode = "manual";
       s.settings.manual_speed_kmh = 72;
       s.settings.road_offset_enabled = true;
       s.settings.speed_offset_kmh = 10;
     },
     20.0, "manual_speed"},
    {"manual_unset_runs_no_stage",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.settings.speed_mode = "manual";
       s.settings.manual_speed_kmh = 0;
       s.features.speed_limiter = true;
     },
     std::nullopt, "manual_speed"},
    {"adaptive_gap_or_lead_speed",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.adaptive_speed = true;
       s.lead_feed = LeadFeed{40, 20.0, 999.5};
     },
     19.0, "adaptive_speed"},
    {"adaptive_gap_without_lead_speed",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.adaptive_speed = true;
       s.lead_feed = LeadFeed{40, std::nullopt, 999.5};
     },
     12.5, "adaptive_speed"},
    {"adaptive_lead_too_close_stops",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.adaptive_speed = true;
       s.lead_feed = LeadFeed{10, 20.0, 999.5};
     },
     0.0, "adaptive_speed"},
    {"adaptive_lead_far_ahead_keeps_the_limit",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.adaptive_speed = true;
       s.lead_feed = LeadFeed{200, 30.0, 999.5};
     },
     22.2, "road_limit"},
    {"curve_from_yaw_rate",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.curve_speed = true;
       s.yaw_rate = 0.05;
       s.step.dynamic_curve_lat = 2.0;
     },
     2.0 / (static_cast<double>(0.05f) * 2 * std::numbers::pi), "curve_speed"},
    {"curve_raised_to_its_floor",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.curve_speed = true;
       s.yaw_rate = 0.2;
       s.step.dynamic_curve_lat = 2.0;
     },
     20 / 3.6, "curve_speed"},
    {"coach_curve_has_no_floor",
     [](AutopilotState& s, shm::TelemetrySnapshot& f) {
       s.features.curve_speed = true;
       s.yaw_rate = 0.2;
       s.step.dynamic_curve_lat = 2.0;
       f.truck_id = "vehicle.setra.s516hd";
       s.last_frame = f;
     },
     2.0 / (static_cast<double>(0.2f) * 2 * std::numbers::pi), "curve_speed"},
    {"straight_driving_has_no_curve_cap",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.curve_speed = true;
       s.yaw_rate = 0.003;  // 0.019 rad/s
       s.step.dynamic_curve_lat = 0.01;
     },
     22.2, "road_limit"},
    {"limiter_two_below_its_setting",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.speed_limiter = true;
       s.settings.limiter_kmh = 60;
     },
     58 / 3.6, "speed_limiter"},
    {"limiter_above_the_target_is_no_reason",
     [](AutopilotState& s, shm::TelemetrySnapshot&) {
       s.features.speed_limiter = true;
       s.settings.limiter_kmh = 90;
     },
     22.2, "road_limit"},
};

TEST_P(SpeedTarget, StagesSetTheTargetAndTheReason) {
  GetParam().arrange(state, f);
  const auto target = autopilot::speed_target(state, f, 1000.0);
  if (GetParam().target) {
    ASSERT_TRUE(target);
    EXPECT_NEAR(*target, *GetParam().target, 1e-5);
  } else {
    EXPECT_FALSE(target);
  }
  EXPECT_EQ(state.step.speed_target_reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeedTarget, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeedTarget, ARememberedLimitHoldsFifteenSecondsAndTwoHundredFiftyMetres) {
  gps(state);
  f.pos_x = 100;
  f.pos_z = 100;
  ASSERT_TRUE(autopilot::speed_target(state, f, 1000.0));  // remembered here
  f.nav_speed_limit_ms = 0.0f;
  f.pos_x = 300;  // 200 m on
  EXPECT_NEAR(*autopilot::speed_target(state, f, 1015.0), 22.2, 1e-5);
  EXPECT_EQ(state.step.speed_target_reason, "road_limit");
  EXPECT_NEAR(*autopilot::speed_target(state, f, 1015.1), 50 / 3.6, 1e-9);  // too old: the fallback
  EXPECT_EQ(state.step.speed_target_reason, "fallback_limit");

  f.nav_speed_limit_ms = 22.2f;
  f.pos_x = 100;
  ASSERT_TRUE(autopilot::speed_target(state, f, 1020.0));
  f.nav_speed_limit_ms = 0.0f;
  f.pos_x = 351;  // too far
  EXPECT_NEAR(*autopilot::speed_target(state, f, 1021.0), 50 / 3.6, 1e-9);

  // A missing channel: the memory still applies, then nothing.
  f.pos_x = 100;
  f.nav_speed_limit_ms = 22.2f;
  ASSERT_TRUE(autopilot::speed_target(state, f, 1030.0));
  dt::mark_missing(f, "nav_speed_limit_ms");
  EXPECT_NEAR(*autopilot::speed_target(state, f, 1040.0), 22.2, 1e-5);
  EXPECT_FALSE(autopilot::speed_target(state, f, 1046.0));
}

TEST_F(SpeedTarget, LeavingGpsDriveOnceForgetsTheRememberedLimit) {
  gps(state);
  ASSERT_TRUE(autopilot::speed_target(state, f, 1000.0));
  ASSERT_TRUE(state.step.road_limit_memory);
  state.features.gps_drive = false;
  ASSERT_TRUE(autopilot::speed_target(state, f, 1000.05));
  EXPECT_FALSE(state.step.road_limit_memory);
  state.features.gps_drive = true;
  state.engaged = false;
  ASSERT_TRUE(autopilot::speed_target(state, f, 1000.1));
  EXPECT_FALSE(state.step.road_limit_memory);
}

TEST_F(SpeedTarget, AnExpiredLeadFeedIsDroppedWithOneEvent) {
  state.features.adaptive_speed = true;
  state.lead_feed = LeadFeed{10, 0.0, 997.9};  // 2.1 s old at 1000
  EXPECT_NEAR(*autopilot::speed_target(state, f, 1000.0), 22.2, 1e-5);
  EXPECT_FALSE(state.lead_feed);
  ASSERT_TRUE(autopilot::speed_target(state, f, 1000.05));
  int events = 0;
  for (const auto& line : state.event_log->lines()) events += line.find("lead feed expired - resuming set speed") != std::string::npos;
  EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace drovara::drive::test

/*
 * Checks how one telemetry frame turns into the limits for cornering and braking. The tests start
 * from the same calm frame and change only the channels they are about, so a differing result
 * comes from that change. A frame is first sampled for roll, slip and grip; that sample moves a
 * stability factor, and the envelope takes the stored factor together with the vehicle kind, the
 * G-meter and the trailer length. The factor and the filtered yaw rate are passed in and returned,
 * so the caller has to keep them between ticks.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <limits>

#include "drive/vehicle_state.hpp"
#include "support/fake_game_link.hpp"

namespace drovara::drive::test {
namespace {

namespace dt = drovara::testing;

// A solo truck standing in the dry on new tyres.
shm::TelemetrySnapshot calm() {
  auto f = dt::live_frame();
  // Well above the 6 m/s from which sideways motion counts as slip, so a test that sets lvel_x
  // sees its effect.
  f.speed_ms = 15.0f;
  f.truck_flags = 0;
  return f;
}

// Adds the flag's bit and leaves the others alone. The lookup result is dereferenced directly, so
// the name must be one that truck_flag_bit knows.
void set_truck_flag(shm::TelemetrySnapshot& f, const char* name) { f.truck_flags |= 1u << *shm::truck_flag_bit(name); }

TEST(DynamicsSample, RollSlipAndGripFollowTheirThresholds) {
  struct Case {
    const char* name;
    std::function<void(shm::TelemetrySnapshot&)> arrange;
    double roll_risk, slip_angle, grip;
  };
  // The roll rate adds a quarter of its size once the roll is large enough: 0.02 + 0.25 x 0.1 =
  // 0.045, with the signs dropped. Wear costs grip only above 0.2 and is cut at 1: 0.5 gives 1 -
  // 0.18 x 0.3 = 0.946, and 2.0 gives 1 - 0.18 x 0.8 = 0.856.
  const Case cases[] = {
      {"calm", [](auto&) {}, 0, 0, 1},
      {"small_roll_ignores_its_rate", [](auto& f) { f.roll = 0.010f; f.avel_z = 0.5f; }, 0.010, 0, 1},
      {"roll_rate_above_the_threshold", [](auto& f) { f.roll = -0.02f; f.avel_z = -0.1f; }, 0.02 + 0.025, 0, 1},
      {"roll_missing", [](auto& f) { f.roll = 0.05f; dt::mark_missing(f, "roll"); }, 0, 0, 1},
      {"slow_has_no_slip", [](auto& f) { f.speed_ms = 5.9f; f.lvel_x = 3.0f; }, 0, 0, 1},
      {"slip_from_six", [](auto& f) { f.speed_ms = 6.0f; f.lvel_x = -0.3f; }, 0, std::atan(0.05), 1},
      {"worn_tyres", [](auto& f) { f.wear_wheels = 0.5f; }, 0, 0, 1 - 0.18 * 0.3},
      {"worn_out_tyres", [](auto& f) { f.wear_wheels = 2.0f; }, 0, 0, 0.856},
      {"wear_not_a_number", [](auto& f) { f.wear_wheels = std::numeric_limits<float>::quiet_NaN(); }, 0, 0, 1},
  };
  for (const Case& c : cases) {
    auto f = calm();
    c.arrange(f);
    const auto s = autopilot::sample_vehicle_dynamics(f);
    EXPECT_NEAR(s.roll_risk, c.roll_risk, 1e-7) << c.name;
    EXPECT_NEAR(s.slip_angle, c.slip_angle, 1e-7) << c.name;
    EXPECT_NEAR(s.grip_factor, c.grip, 1e-7) << c.name;
  }
}

GMeterReading gmeter(double lat_limit, double long_limit) {
  GMeterReading g;
  // A non-zero source marks the meter as read. The row that sets it to 0 expects the same limits
  // as a coach without a meter.
  g.source = 1;
  g.complete = true;
  g.limits = {lat_limit, 3.0, long_limit};
  return g;
}

struct EnvelopeCase {
  const char* name;
  std::function<void(shm::TelemetrySnapshot&)> arrange;
  VehicleKind kind;
  std::optional<GMeterReading> gmeter;
  double trailer_m;
  double stability;  // the stored factor
  double lat, entry, second;
};

// The expected values are written as products so that each influence stays visible. Near red, a
// reading of 3.9 against a limit of 5 is 0.78, which lies 0.13 into a band 0.23 wide and takes off
// 0.35 x 0.13 / 0.23, about a fifth.
const EnvelopeCase kEnvelopeCases[] = {
    {"solo_truck", [](auto&) {}, {}, std::nullopt, 0, 1.0, 4.3, 2.8, 1.75},
    {"solo_truck_after_a_slide", [](auto&) {}, {}, std::nullopt, 0, 0.6, 4.3 * 0.6, 2.8, 1.75},
    {"trailer_with_25_t",
     [](auto& f) {
       set_truck_flag(f, "trailer_connected");
       f.job_cargo_mass_kg = 25000;
     },
     {}, std::nullopt, 0, 1.0, 3.3, 2.1, 1.2},
    {"trailer_mass_unknown",
     [](auto& f) {
       set_truck_flag(f, "trailer_connected");
       // A mass of 0 means unknown and counts as a quarter of the 25 t load: 3.95 - 0.65 x 0.25 =
       // 3.7875, between the empty and the loaded limit.
       f.job_cargo_mass_kg = 0;
     },
     {}, std::nullopt, 0, 1.0, 3.95 - 0.65 * 0.25, 2.4, 1.3875},
    {"long_special_transport_by_reach",
     [](auto& f) {
       // No trailer flag is set here; the 12 m passed as trailer length is enough for the trailer
       // limits to apply.
       f.job_cargo_mass_kg = 25000;
       f.job_special = 1;
     },
     {}, std::nullopt, 12.0, 1.0, 3.3 - 0.25 - 0.15, 2.1, 1.2},
    {"car_in_rain", [](auto& f) { set_truck_flag(f, "wipers"); }, {false, true}, std::nullopt, 0, 1.0, 5.6 * 0.76, 2.72,
     1.76},
    {"car_is_capped_at_6_2", [](auto&) {}, {false, true}, std::nullopt, 0, 1.0, 5.6, 3.4, 2.2},
    {"hard_braking_loads_the_tyres", [](auto& f) { f.lacc_z = -5.8f * 0.8f; }, {}, std::nullopt, 0, 1.0,
     4.3 * std::sqrt(1 - 0.55 * 0.64), 2.8, 1.75},
    {"floor_at_1_85", [](auto&) {}, {}, std::nullopt, 0, 0.3, 1.85, 2.8, 1.75},
    {"coach_without_gmeter", [](auto&) {}, {true, false}, std::nullopt, 0, 1.0, 3.2, 1.45, 0.85},
    {"coach_meter_not_read", [](auto&) {}, {true, false}, [] { auto g = gmeter(6, 6); g.source = 0; return g; }(), 0,
     1.0, 3.2, 1.45, 0.85},
    {"coach_in_rain_without_gmeter", [](auto& f) { set_truck_flag(f, "wipers"); }, {true, false}, std::nullopt, 0, 1.0,
     3.2 * 0.84, 1.45 * 0.85, 0.85 * 0.85},
    {"coach_with_calm_gmeter", [](auto&) {}, {true, false}, gmeter(5.0, 5.0), 0, 1.0, 2.9, 1.7, 1.2},
    {"coach_gmeter_in_the_red_zone", [](auto&) {}, {true, false},
     [] { auto g = gmeter(5.0, 5.0); g.zone = 2; return g; }(), 0, 1.0, 2.9 * 0.6, 1.7, 1.2},
    {"coach_gmeter_near_red", [](auto&) {}, {true, false},
     [] { auto g = gmeter(5.0, 5.0); g.meter_now[0] = 3.9; return g; }(),  // q = 0.78
     0, 1.0, 2.9 * (1 - 0.35 * (0.13 / 0.23)), 1.7, 1.2},
    {"coach_limits_clamped", [](auto&) {}, {true, false}, gmeter(20.0, 1.0), 0, 1.0, 3.6, 0.75, 0.65},
    {"coach_longitudinal_load", [](auto&) {}, {true, false},
     [] { auto g = gmeter(5.0, 5.0); g.meter_peak[2] = 2.5; return g; }(),  // n = 0.5
     0, 1.0, 2.9 * std::sqrt(1 - 0.35 * 0.25), 1.7, 1.2},
};

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelope, FollowsTheVehicleAndItsState) {
  const EnvelopeCase& c = GetParam();
  auto f = calm();
  c.arrange(f);
  const HandlingEnvelope e = autopilot::handling_envelope(f, c.kind, c.gmeter, c.trailer_m, c.stability);
  // The tolerance is wider than for the two decelerations because the braking row's lacc_z is a
  // float, and its rounding reaches the lateral limit through the square root.
  EXPECT_NEAR(e.dynamic_curve_lat, std::min(c.lat, 6.2), 1e-6);
  EXPECT_NEAR(e.entry_decel, c.entry, 1e-9);
  EXPECT_NEAR(e.second_decel, c.second, 1e-9);
}

// gtest uses the case names as test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Envelope, ::testing::ValuesIn(kEnvelopeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StabilityFactor, DropsAtOnceAndRecoversAtATenthPerSecond) {
  auto f = calm();
  f.speed_ms = 10.0f;
  f.lvel_x = 5.0f;  // a slide: slip far above 0.105
  const bool coach = false;
  // A single 0.05 s tick takes the factor from 1.0 down to 0.48; the drop is not spread over time.
  double factor = autopilot::next_stability_factor(1.0, autopilot::sample_vehicle_dynamics(f), coach, std::nullopt, 0.05);
  EXPECT_DOUBLE_EQ(factor, 0.48);
  factor = 0.5;
  const auto smooth = autopilot::sample_vehicle_dynamics(calm());
  // 100 ticks of 0.05 s are 5 s, and at 0.1 per second that regains exactly the missing 0.5.
  for (int i = 0; i < 100; ++i) factor = autopilot::next_stability_factor(factor, smooth, coach, std::nullopt, 0.05);
  EXPECT_NEAR(factor, 1.0, 1e-9);
  // A coach whose meter shows red is held down by the meter alone.
  auto red = gmeter(5, 5);
  red.zone = 2;
  EXPECT_DOUBLE_EQ(autopilot::next_stability_factor(1.0, smooth, true, red, 0.05), 0.6);
  // The same red reading changes nothing when the vehicle is not a coach.
  EXPECT_DOUBLE_EQ(autopilot::next_stability_factor(1.0, smooth, false, red, 0.05), 1.0);
}

TEST(YawRateFilter, FollowsAtFourPerSecondAndResetsWithoutTheChannel) {
  auto f = calm();
  f.avel_y = 0.1f;
  // The share taken over is 4 x dt: 0.2 at 0.05 s and the whole reading at 0.25 s. The expected
  // value goes through 0.1f because the frame stores floats, and the gap to 0.1 would exceed the
  // 1e-12.
  EXPECT_NEAR(autopilot::filter_yaw_rate(0.0, f, 0.05), 0.2 * static_cast<double>(0.1f), 1e-12);
  EXPECT_NEAR(autopilot::filter_yaw_rate(0.0, f, 0.25), static_cast<double>(0.1f), 1e-12);
  dt::mark_missing(f, "avel_y");
  // A missing channel gives zero at once instead of keeping the old 0.3, so no stale rotation is
  // carried on.
  EXPECT_EQ(autopilot::filter_yaw_rate(0.3, f, 0.05), 0.0);
}

}  // namespace
}  // namespace drovara::drive::test

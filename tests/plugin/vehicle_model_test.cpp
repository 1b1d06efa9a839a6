// The stand-in game host's simulated truck, driven by a controller through the real plug-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "plugin/rig_units.hpp"
#include "plugin_fixture.hpp"
#include "shm/rig.hpp"
#include "shm/snapshot.hpp"
#include "vehicle_model.hpp"

namespace drovara::testing {
namespace {

using tools::VehicleModel;

constexpr std::size_t kCruiseButton = 18;
constexpr std::size_t kLightButton = 8;
constexpr std::size_t kCruiseUpButton = 19;
constexpr std::size_t kCruiseDownButton = 20;

class VehicleModelTest : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    start_game();
    host().send_configurations(model_);
  }

  shm::TelemetrySnapshot telemetry() {
    std::array<std::uint8_t, shm::kLayoutSize> raw{};
    EXPECT_TRUE(shm::read_telemetry_copy(section(), raw));
    return shm::decode_telemetry_block(raw);
  }
  // The controller publishes its demand, then the game runs `frames` frames.
  void drive(shm::ControlBlock block, int frames) {
    block.flags = shm::kControlActive;
    block.session_id = field<std::uint64_t>(shm::off::session_id);
    for (int i = 0; i < frames; ++i) {
      shm::publish_control(section(), block);  // a new heartbeat every frame
      host().drive_frame(model_);
    }
  }
  void tap(std::size_t button) {
    shm::ControlBlock b;
    b.set_button(button, true);
    drive(b, 2);
    drive({}, 2);
  }

  VehicleModel model_;
};

TEST_F(VehicleModelTest, ThrottleFromTheControllerMakesPublishedSpeedGrow) {
  drive({}, 5);
  const auto still = telemetry();
  EXPECT_EQ(still.speed_ms, 0.0f);
  EXPECT_TRUE(shm::telemetry_field_available(still, "speed_ms"));

  shm::ControlBlock b;
  b.throttle = 1.0f;
  drive(b, 60);
  const auto t1 = telemetry();
  drive(b, 60);
  const auto t2 = telemetry();
  EXPECT_GT(t1.speed_ms, 1.0f);
  EXPECT_GT(t2.speed_ms, t1.speed_ms);
  EXPECT_GT(t2.eff_throttle, 0.99f);
  EXPECT_GT(t2.gear, 0);
  EXPECT_GT(t2.odometer_km, t1.odometer_km);
  EXPECT_LT(t2.fuel_l, still.fuel_l);

  b.throttle = 0.0f;
  b.brake = 1.0f;
  drive(b, 60);
  EXPECT_EQ(telemetry().speed_ms, 0.0f);
}

TEST_F(VehicleModelTest, SteeringLeftRaisesTheHeading) {
  shm::ControlBlock b;
  b.throttle = 0.6f;
  drive(b, 120);
  const float straight = telemetry().heading;
  b.steering = 0.5f;  // the controller's positive steers left
  drive(b, 30);
  const float turned = telemetry().heading;
  const double delta = std::remainder(static_cast<double>(turned) - straight, 1.0);
  EXPECT_GT(delta, 0.001);
}

// The steering telemetry reads in the controller's sense, counterclockwise as the game reports
// it: a demand to the left shows as positive input and, once the wheel follows, positive
// effective steering; the game's own axis, which the plug-in feeds negated, is the opposite.
TEST_F(VehicleModelTest, SteeringTelemetryReadsLeftAsPositive) {
  for (const float demand : {0.4f, -0.4f}) {
    shm::ControlBlock b;
    b.throttle = 0.3f;
    b.steering = demand;
    drive(b, 60);
    const auto t = telemetry();
    EXPECT_FLOAT_EQ(t.input_steering, demand);
    EXPECT_NEAR(t.eff_steering, demand, 0.01f);
    EXPECT_FLOAT_EQ(model_.state().input_steering, -demand);
  }
}

// The game's cruise step in km/h: its default and the 1 m/s of a changed option.
class CruiseSteps : public VehicleModelTest, public ::testing::WithParamInterface<double> {
 protected:
  CruiseSteps() { model_ = VehicleModel(VehicleModel::Config{1, 16'667, GetParam()}); }
};

TEST_P(CruiseSteps, CruiseHoldsItsSetSpeedAndStepsWithItsButtons) {
  const float step = static_cast<float>(GetParam() / 3.6);
  shm::ControlBlock b;
  b.throttle = 1.0f;
  drive(b, 400);
  tap(kCruiseButton);
  const float set = telemetry().cruise_control_ms;
  drive({}, 1200);  // twenty seconds without throttle
  EXPECT_NEAR(telemetry().speed_ms, set, 0.05f);
  tap(kCruiseUpButton);
  tap(kCruiseUpButton);
  EXPECT_NEAR(telemetry().cruise_control_ms, set + 2.0f * step, 1e-4f);
  tap(kCruiseDownButton);
  drive({}, 1200);
  EXPECT_NEAR(telemetry().speed_ms, set + step, 0.05f);
  b = {};
  b.brake = 0.5f;
  drive(b, 2);
  EXPECT_EQ(telemetry().cruise_control_ms, 0.0f) << "braking switches the cruise control off";
}

INSTANTIATE_TEST_SUITE_P(GameSteps, CruiseSteps, ::testing::Values(5.0, 3.6),
                         [](const auto& info) { return info.param == 5.0 ? "default_5_kmh" : "one_m_per_s"; });

TEST_F(VehicleModelTest, CruiseAndLightButtonsToggle) {
  shm::ControlBlock b;
  b.throttle = 1.0f;
  drive(b, 300);  // above the cruise control's minimum speed
  tap(kCruiseButton);
  const float set = telemetry().cruise_control_ms;
  EXPECT_GT(set, 30.0f / 3.6f);
  drive({}, 60);
  EXPECT_NEAR(telemetry().speed_ms, set, 0.5f);  // held without throttle
  tap(kCruiseButton);
  EXPECT_EQ(telemetry().cruise_control_ms, 0.0f);

  tap(kLightButton);
  EXPECT_TRUE(shm::truck_flag(telemetry(), "light_parking"));
  EXPECT_FALSE(shm::truck_flag(telemetry(), "light_low_beam"));
  tap(kLightButton);
  EXPECT_TRUE(shm::truck_flag(telemetry(), "light_low_beam"));
}

TEST_F(VehicleModelTest, FeedsEveryChannelAndConfiguration) {
  drive({}, 1);
  const auto t = telemetry();
  EXPECT_EQ(t.channel_flags, (1u << shm::kTruckFlagCount) - 1);
  for (const auto& f : shm::kLayoutFields) {
    // Every field a channel fills carries its presence bit.
    if (f.offset < shm::off::pos_x || f.offset > shm::off::light_aux_roof) continue;
    if (f.offset >= shm::off::truck_flags && f.offset < shm::off::light_aux_front) continue;
    EXPECT_TRUE(shm::telemetry_field_available(t, f.name)) << f.name;
  }
  EXPECT_EQ(t.truck_id, "vehicle.standin.truck");
  EXPECT_EQ(t.truck_brand, "Stand-in");
  EXPECT_EQ(t.job_cargo, "Stand-in cargo");
  EXPECT_EQ(t.shifter_type, "arcade");
  EXPECT_EQ(t.config_seq, 4u);
}

// The rig the configurations describe is the simulated one: a truck without a trailer sends the
// game's empty trailer configuration and its trailer.connected channel is off, so a reader of the
// rig looks for no trailer body that the world does not hold.
TEST(VehicleModel, TheTrailerConfigurationAndChannelFollowTheModelsTrailer) {
  for (const bool trailer : {false, true}) {
    SCOPED_TRACE(trailer ? "with a trailer" : "tractor alone");
    VehicleModel::Config config;
    if (trailer) config.trailer_length_m = 8.5;
    const VehicleModel model(config);
    const auto events = model.configurations();
    const auto t = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.id == "trailer"; });
    ASSERT_NE(t, events.end());
    EXPECT_EQ(t->attributes.empty(), !trailer);
    const auto channels = model.channel_values();
    const auto connected =
        std::find_if(channels.begin(), channels.end(), [](const auto& c) { return c.name == "trailer.connected"; });
    ASSERT_NE(connected, channels.end());
    EXPECT_EQ(connected->value.u.value_bool.value != 0, trailer);
  }
}

// The geometry the configurations report is the model's own truck, in each unit's frame as the
// world lays out its proxy: the controller's reading of the wheelbase gives the model's, both
// hooks sit at the hinge on the rear axle, and the trailer's axles centre its length behind it.
TEST(VehicleModel, TheReportedRigGeometryIsTheModelsTruck) {
  struct Case {
    double wheelbase;
    std::optional<double> trailer;
  };
  for (const Case& c : {Case{4.0, std::nullopt}, Case{5.2, 8.5}, Case{4.4, 10.0}}) {
    SCOPED_TRACE(c.wheelbase);
    VehicleModel::Config config;
    config.wheelbase_m = c.wheelbase;
    config.trailer_length_m = c.trailer;
    std::array<plugin::RigUnitSlot, 2> slots{};
    for (auto& e : VehicleModel(config).configurations()) {
      const auto slot = plugin::rig_slot_for(e.id);
      if (slot && *slot < slots.size()) plugin::update_rig_slot(slots[*slot], e.attributes.empty() ? nullptr : e.attributes.data());
    }
    shm::rig::RigMetadata rig;
    for (std::uint32_t k = 0; k < slots.size(); ++k) {
      const plugin::RigUnitSlot& s = slots[k];
      ASSERT_FALSE(s.invalid);
      ASSERT_EQ(s.present, k == 0 || c.trailer.has_value());
      if (!s.present) continue;
      shm::rig::RigUnit unit{k, true, s.model_id, shm::rig::Point{s.hook.x, s.hook.y, s.hook.z}, s.wheel_count, {}};
      ASSERT_TRUE(s.hook.valid);
      EXPECT_EQ(s.hook.x, 0.0f);
      EXPECT_EQ(s.hook.z, 0.0f);
      double mean_z = 0;
      for (std::size_t w = 0; w < s.wheel_count; ++w) {
        ASSERT_TRUE(s.wheels[w].valid);
        unit.wheel_positions.push_back({s.wheels[w].x, s.wheels[w].y, s.wheels[w].z});
        mean_z += s.wheels[w].z / static_cast<double>(s.wheel_count);
      }
      if (k == 1) {
        EXPECT_NEAR(mean_z, *c.trailer, 1e-5);
      }
      rig.units.push_back(std::move(unit));
    }
    EXPECT_NEAR(shm::rig::truck_wheelbase(shm::rig::RigResult(rig)), c.wheelbase, 1e-4);
  }
}

// The heavy truck's retarder and engine brake, worked through the plug-in's buttons, show in the
// telemetry fields the controller reads; the job publishes the cargo the rig's mass holds.
class HeavyTruckControls : public VehicleModelTest {
 protected:
  HeavyTruckControls() {
    VehicleModel::Config config;
    config.heavy = tools::HeavyTruckFigures{};
    model_ = VehicleModel(config);
    model_.place(0, 0, 0, 0, 60 / 3.6);
  }
  bool motor_brake_flag() {
    const auto t = telemetry();
    EXPECT_TRUE(shm::telemetry_field_available(t, "motor_brake"));
    return (t.truck_flags >> *shm::truck_flag_bit("motor_brake")) & 1u;
  }
};

constexpr std::size_t kMotorBrakeButton = 1;
constexpr std::size_t kRetarderUpButton = 3;
constexpr std::size_t kRetarderDownButton = 4;
constexpr std::size_t kEngineBrakeToggleButton = 89;
constexpr std::size_t kRetarderOffButton = 92;
constexpr std::size_t kRetarderThreeButton = 95;

TEST_F(HeavyTruckControls, RetarderStepsAndTheEngineBrakeShowInTheTelemetry) {
  drive({}, 2);
  auto t = telemetry();
  EXPECT_EQ(t.retarder_steps, 5u);
  EXPECT_FLOAT_EQ(t.job_cargo_mass_kg, 17000.0f);  // 27 t less the empty tractor and trailer
  EXPECT_EQ(t.retarder_level, 0u);
  EXPECT_TRUE(shm::telemetry_field_available(t, "retarder_level"));

  tap(kRetarderUpButton);
  tap(kRetarderUpButton);
  EXPECT_EQ(telemetry().retarder_level, 2u);
  tap(kRetarderDownButton);
  EXPECT_EQ(telemetry().retarder_level, 1u);
  for (int i = 0; i < 8; ++i) tap(kRetarderUpButton);
  EXPECT_EQ(telemetry().retarder_level, 5u);  // no step above the truck's count
  for (int i = 0; i < 8; ++i) tap(kRetarderDownButton);
  EXPECT_EQ(telemetry().retarder_level, 0u);
  tap(kRetarderThreeButton);
  EXPECT_EQ(telemetry().retarder_level, 3u);
  tap(kRetarderOffButton);
  EXPECT_EQ(telemetry().retarder_level, 0u);

  EXPECT_FALSE(motor_brake_flag());
  shm::ControlBlock held;
  held.set_button(kMotorBrakeButton, true);
  drive(held, 10);
  EXPECT_TRUE(motor_brake_flag());
  ASSERT_NE(model_.heavy(), nullptr);
  EXPECT_TRUE(model_.heavy()->engine_brake_acting());
  drive({}, 2);
  EXPECT_FALSE(motor_brake_flag());
  tap(kEngineBrakeToggleButton);
  EXPECT_TRUE(motor_brake_flag());
  tap(kEngineBrakeToggleButton);
  EXPECT_FALSE(motor_brake_flag());
}

TEST(VehicleModel, SameSeedAndInputsGiveTheSameDrive) {
  tools::GameInputState in;
  in.axes = {0.2f, 0.8f, 0.0f, 0.0f};
  VehicleModel a(VehicleModel::Config{7, 16'667});
  VehicleModel b(VehicleModel::Config{7, 16'667});
  VehicleModel c(VehicleModel::Config{8, 16'667});
  for (int i = 0; i < 500; ++i) {
    a.step(in);
    b.step(in);
    c.step(in);
  }
  EXPECT_EQ(a.state().x, b.state().x);
  EXPECT_EQ(a.state().heading, b.state().heading);
  EXPECT_EQ(a.state().speed, b.state().speed);
  EXPECT_NE(a.state().x, c.state().x);
}

}  // namespace
}  // namespace drovara::testing

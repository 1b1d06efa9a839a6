// Independent braking through the real plug-in in the stand-in game host: the controller reads
// the frames the plug-in publishes and the test checks the axes and buttons the game receives.

#include <gtest/gtest.h>

#include <memory>

#include "controller_fixture.hpp"
#include "fake_traffic.hpp"
#include "game_host.hpp"
#include "shm/game_link.hpp"
#include "shm/layout.hpp"
#include "vehicle_model.hpp"

namespace drovara::drive::test {
namespace {

constexpr std::size_t kBrakeAxis = 2;  // steering, aforward, abackward, clutch

class BrakingInGame : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    env.set("TARVOSSA_SHM", dt::unique_name("Tarvossa.braking"));
    tools::GameHost::Options o;
    o.clock = &host_clock;
    auto loaded = tools::GameHost::load(TARVOSSA_PLUGIN_PATH, std::move(o));
    ASSERT_TRUE(loaded) << loaded.error().message;
    host = std::move(*loaded);
    ASSERT_EQ(host->telemetry_init(), SCS_RESULT_OK);
    ASSERT_EQ(host->input_init(), SCS_RESULT_OK);
    host->start();
    host->set_input_active(true);
    host->send_configurations(model);
    game = shm::make_game_link(std::nullopt);
    publish(0, 0);
    ASSERT_TRUE(game->connect(false, std::nullopt));
  }
  void TearDown() override {
    controller.reset();
    game.reset();
    host.reset();
  }

  // One game frame in which the truck goes at `speed_kmh` with the cruise control at
  // `cruise_kmh` (0: off).
  void publish(double speed_kmh, double cruise_kmh) {
    sim_us += 16'667;
    host->frame_start(sim_us, sim_us, sim_us);
    for (const auto& channel : model.channel_values()) {
      if (channel.name == "truck.speed") {
        host->channel_value(channel.name, tools::value_float(static_cast<float>(speed_kmh / 3.6)));
      } else if (channel.name == "truck.cruise_control") {
        host->channel_value(channel.name, tools::value_float(static_cast<float>(cruise_kmh / 3.6)));
      } else {
        host->channel_value(channel.name, &channel.value);
      }
    }
    host->frame_end();
  }
  // The same, as the controller reads it.
  shm::TelemetrySnapshot game_frame(double speed_kmh, double cruise_kmh) {
    publish(speed_kmh, cruise_kmh);
    auto frame = game->read_telemetry();
    EXPECT_TRUE(frame) << (frame ? "" : frame.error().message);
    return frame ? *frame : shm::TelemetrySnapshot{};
  }

  LocalAutopilot& start_controller(bool speed_limiter, bool red_light_stop) {
    DriveNeighbours n;
    n.control_step = step;
    n.traffic = traffic;
    controller = std::make_unique<LocalAutopilot>(make_with(std::move(n), game));
    controller->with_state([&](AutopilotState& s) {
      s.features.speed_limiter = speed_limiter;
      s.features.red_light_stop = red_light_stop;
      s.settings.limiter_kmh = 100;
    });
    return *controller;
  }

  // What the game holds after its next input frame.
  const tools::GameInputState& game_inputs() {
    host->input_frame();
    return host->inputs();
  }
  bool game_holds(const char* button) { return game_inputs().buttons[*shm::button_index(button)]; }

  dt::VirtualClock host_clock;
  std::unique_ptr<tools::GameHost> host;
  tools::VehicleModel model;
  std::shared_ptr<shm::GameLink> game;
  std::shared_ptr<FakeTraffic> traffic = std::make_shared<FakeTraffic>();
  std::unique_ptr<LocalAutopilot> controller;
  std::uint64_t sim_us = 0;
};

TEST_F(BrakingInGame, LimiterBrakesAndGivesTheGameBackWhenItEnds) {
  auto& ap = start_controller(true, false);
  ASSERT_TRUE(tick(ap, game_frame(105, 0), 1000.0));
  EXPECT_NEAR(game_inputs().axes[kBrakeAxis], (105 - 100) / 3.6 * 0.25 + 0.15, 1e-4);
  EXPECT_FLOAT_EQ(game_inputs().axes[1], 0.0f);
  EXPECT_TRUE(game->has_control());

  // Down to 98 km/h the limiter keeps braking; below it, it lets go and hands the game back.
  ASSERT_TRUE(tick(ap, game_frame(98.5, 0), 1000.05));
  EXPECT_NEAR(game_inputs().axes[kBrakeAxis], 0.15, 1e-4);
  ASSERT_TRUE(tick(ap, game_frame(97.9, 0), 1000.1));
  EXPECT_FLOAT_EQ(game_inputs().axes[kBrakeAxis], 0.0f);
  EXPECT_FALSE(game->has_control());
  EXPECT_FALSE(ap.with_state([](AutopilotState& s) { return s.braking.independent_braking_active; }));
}

TEST_F(BrakingInGame, EndOfBrakingWhileCruiseTapIsHeldReleasesTheBrakeAtOnce) {
  auto& ap = start_controller(true, false);
  // The game's cruise control at 110 km/h works against the limiter: it is tapped off.
  ASSERT_TRUE(tick(ap, game_frame(105, 110), 1000.0));
  EXPECT_TRUE(game_holds("cruiectrl"));
  EXPECT_GT(game_inputs().axes[kBrakeAxis], 0.4f);

  // Braking ends while the tap is still held: no brake stays under the driver.
  ASSERT_TRUE(tick(ap, game_frame(97, 0), 1000.05));
  EXPECT_FLOAT_EQ(game_inputs().axes[kBrakeAxis], 0.0f);
  EXPECT_TRUE(game_holds("cruiectrl"));

  // With the tap released the controls go back to the driver.
  ASSERT_TRUE(tick(ap, game_frame(97, 0), 1000.2));
  EXPECT_FALSE(game_holds("cruiectrl"));
  EXPECT_FALSE(game->has_control());
  EXPECT_FLOAT_EQ(game_inputs().axes[kBrakeAxis], 0.0f);
}

TEST_F(BrakingInGame, RedLightBrakingStartsAndEndsWithTheLight) {
  auto& ap = start_controller(false, true);
  traffic->set_light("light-7", "red", 60.0);
  // 70 km/h, 52 m to the stop point: needed deceleration above the 30 mph reference.
  ASSERT_TRUE(tick(ap, game_frame(70, 0), 1000.0));
  const double w = 70 / 3.6;
  EXPECT_NEAR(game_inputs().axes[kBrakeAxis], w * w / 104.0 * 0.23 + 0.12, 1e-3);
  EXPECT_TRUE(ap.with_state([](AutopilotState& s) { return s.braking.independent_braking.red_braking; }));

  traffic->set_light("light-7", "green", 40.0);
  ASSERT_TRUE(tick(ap, game_frame(50, 0), 1000.05));
  EXPECT_FLOAT_EQ(game_inputs().axes[kBrakeAxis], 0.0f);
  EXPECT_FALSE(game->has_control());
}

}  // namespace
}  // namespace drovara::drive::test

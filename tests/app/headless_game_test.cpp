// The headless program with the stand-in game coming and going.

#include "program_runner.hpp"

namespace drovara::app {
namespace {

class HeadlessGameTest : public ProgramTest {
 protected:
  std::unique_ptr<platform::ChildProcess> start_game() {
    platform::SpawnOptions options;
    options.stdin_file = empty_input();
    options.stdout_file = out_file("game");
    options.stderr_file = err_file("game");
    platform::OsError error;
    // 100000000 frames at 60 a second last about 19 days, so within a test the game goes away only
    // when it is told to.
    auto game = platform::ChildProcess::spawn(
        DROVARA_GAME_HOST_PATH, {"--plugin", TARVOSSA_PLUGIN_PATH, "--frames", "100000000", "--hz", "60"}, options,
        error);
    // An ASSERT would need a function returning void, so the failure is recorded here and the
    // caller checks the returned pointer.
    EXPECT_TRUE(game) << error.message;
    return game;
  }
};

TEST_F(HeadlessGameTest, SaysWhenItWaitsForTheGameAndAppliesTheVehicleChoiceOnceLoaded) {
  // Started before any game exists, so the vehicle choice has to be put off and both waiting lines
  // can be seen.
  auto headless = start("headless", {"--vehicle", "car", "headless"});
  ASSERT_TRUE(headless);
  const fs::path out = out_file("headless");
  ASSERT_TRUE(wait_for_text(out, kBanner, headless.get())) << testing::read_file(err_file("headless"));
  EXPECT_TRUE(wait_for_text(out, "No vehicle is loaded yet: the car profile is applied once the game has loaded one.\n"));
  EXPECT_TRUE(wait_for_text(out, "Waiting for the game: start Euro Truck Simulator 2 or American Truck Simulator"));

  auto game = start_game();
  ASSERT_TRUE(game);
  EXPECT_TRUE(wait_for_text(out, "Game found: Euro Truck Simulator 2.\n", headless.get()))
      << testing::read_file(out) << testing::read_file(err_file("game"));
  EXPECT_TRUE(wait_for_text(out, "Vehicle loaded: the car profile is applied.\n", headless.get()))
      << testing::read_file(out);

  // Ends the game while the headless program keeps running, which must notice the loss and go back
  // to waiting.
  ASSERT_TRUE(game->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*game), 0);
  EXPECT_TRUE(wait_for_text(out, "Game lost; waiting for it to start again.\n", headless.get()))
      << testing::read_file(out);

  ASSERT_TRUE(headless->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*headless), 0) << testing::read_file(err_file("headless"));
  // Each line once: the watch prints changes, not states.
  const std::string text = testing::read_file(out);
  // The first and the last match are at the same place only if the text occurs once; the wait
  // above already showed that it is there.
  EXPECT_EQ(text.find("Game found"), text.rfind("Game found")) << text;
}

}  // namespace
}  // namespace drovara::app

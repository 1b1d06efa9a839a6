/*
 * Checks the lines HeadlessReport gives for a series of controller states, using a fake controller
 * in place of a game. start() makes the vehicle choice, if there is one, and can fail; each poll()
 * then looks at the current status and returns only the lines that are new since the last look.
 * The tests set the status or a refusal on the fake, poll, and compare both the lines and the
 * calls the fake recorded.
 */
#include "app/headless_report.hpp"

#include <gtest/gtest.h>

#include "support/fake_autopilot.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using Lines = std::vector<std::string>;

const std::string kWaiting =
    "Waiting for the game: start Euro Truck Simulator 2 or American Truck Simulator with the plug-in installed.";

// Builds the smallest status the report needs, for example {"assistance": {"state": "ready"}}.
util::Json assistance(const char* state) { return util::Json{{"assistance", {{"state", state}}}}; }

TEST(HeadlessReport, SaysOnceWhenItWaitsAndWhenTheGameComesAndGoes) {
  testing::FakeAutopilot controller;
  // With no vehicle choice, start() has nothing to say and, as the check at the end shows, the
  // controller is never called.
  HeadlessReport report(controller, std::nullopt);
  ASSERT_EQ(report.start().value(), Lines{});

  // The steps run in order on one report, and each depends on what the earlier ones left behind.
  // An empty list means the status brought no news: "paused" after "ready" is still a connected
  // game, and a second error with another text is still the same lost host. After "disconnected",
  // "stale" counts as found again.
  const struct {
    util::Json status;
    Lines lines;
  } steps[] = {
      {assistance("disconnected"), {kWaiting}},
      {assistance("disconnected"), {}},
      // A client's host that does not answer is said once, and so is its return; the game is then
      // told anew.
      {util::Json{{"error", "connection lost"}},
       {"Lost the controller's host: connection lost. This program joined it and does not take over; restart this "
        "program to host the controller."}},
      {util::Json{{"error", "connection refused"}}, {}},
      {util::Json::object(), {"The controller's host answers again."}},
      {util::Json::object(), {}},
      {assistance("disconnected"), {kWaiting}},
      {assistance("ready"), {"Game found."}},
      {assistance("paused"), {}},
      {assistance("disconnected"), {"Game lost; waiting for it to start again."}},
      {assistance("stale"), {"Game found."}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status.dump());
    controller.set_status_extra(step.status);
    EXPECT_EQ(report.poll(), step.lines);
  }
  EXPECT_TRUE(controller.calls().empty());
}

TEST(HeadlessReport, AGameFoundAtTheFirstLookIsNotWaitedFor) {
  testing::FakeAutopilot controller;
  HeadlessReport report(controller, std::nullopt);
  controller.set_status_extra(assistance("ready"));
  EXPECT_EQ(report.poll(), Lines{"Game found."});
}

TEST(HeadlessReport, AVehicleChoiceBeforeTheGameIsAppliedOnceAVehicleIsLoaded) {
  testing::FakeAutopilot controller;
  // The only refusal that puts the choice off instead of failing start(), recognised by this exact
  // text.
  controller.refuse("select_vehicle_profile", std::string(kNoVehicleLoaded));
  HeadlessReport report(controller, VehicleProfile::car);
  EXPECT_EQ(report.start().value(),
            Lines{"No vehicle is loaded yet: the car profile is applied once the game has loaded one."});

  controller.set_status_extra(assistance("disconnected"));
  EXPECT_EQ(report.poll(), Lines{kWaiting});
  // Connected, but the controller still has no frame with the vehicle: tried again later.
  controller.set_status_extra(assistance("ready"));
  // The poll finds the game and tries the choice again in the same step. It is refused once more,
  // and that repeated refusal adds no line.
  EXPECT_EQ(report.poll(), Lines{"Game found."});
  controller.allow("select_vehicle_profile");
  EXPECT_EQ(report.poll(), Lines{"Vehicle loaded: the car profile is applied."});
  EXPECT_EQ(report.poll(), Lines{});
  // One call from start(), one from the first "ready" poll and one from the poll after the refusal
  // was lifted. The "disconnected" poll does not try, and neither does the last one, because the
  // choice is settled by then.
  EXPECT_EQ(controller.calls(), (Lines{"select_vehicle_profile car", "select_vehicle_profile car",
                                       "select_vehicle_profile car"}));
}

TEST(HeadlessReport, OtherRefusalsOfTheVehicleChoice) {
  {
    // Before the service runs a refusal is the failure, as it always was.
    testing::FakeAutopilot controller;
    // Any text other than kNoVehicleLoaded makes start() fail, and the message is handed on
    // unchanged.
    controller.refuse("select_vehicle_profile", "Select ETS2 or ATS before selecting a vehicle profile");
    HeadlessReport report(controller, VehicleProfile::truck);
    const auto started = report.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Select ETS2 or ATS before selecting a vehicle profile");
  }
  {
    // Once deferred, another refusal is reported once and not retried.
    testing::FakeAutopilot controller;
    controller.refuse("select_vehicle_profile", std::string(kNoVehicleLoaded));
    HeadlessReport report(controller, VehicleProfile::car);
    ASSERT_TRUE(report.start());
    // The refusal changes while the choice is waiting, so the next try, made once the game is
    // connected, meets a different reason.
    controller.refuse("select_vehicle_profile", "config.json is not writable");
    controller.set_status_extra(assistance("ready"));
    EXPECT_EQ(report.poll(), (Lines{"Game found.", "The car profile was not applied: config.json is not writable"}));
    EXPECT_EQ(report.poll(), Lines{});
    // One call from start() and one from the first poll. The second poll makes none, so the choice
    // was dropped after the other refusal.
    EXPECT_EQ(controller.calls().size(), 2u);
  }
  {
    // An accepted choice is silent: start() gives no line, and finding the game later does not
    // apply it a second time.
    testing::FakeAutopilot controller;
    HeadlessReport report(controller, VehicleProfile::car);
    EXPECT_EQ(report.start().value(), Lines{});
    controller.set_status_extra(assistance("ready"));
    EXPECT_EQ(report.poll(), Lines{"Game found."});
    EXPECT_EQ(controller.calls(), Lines{"select_vehicle_profile car"});
  }
}

}  // namespace
}  // namespace drovara::app

/*
 * Checks the JSON status built from the live state of a controller that the fixture makes.
 * with_state hands each lambda the state, which a test either reads as it is or changes first, and
 * state_status_json turns it into the reply for loop time 1010. Changes stay in the controller
 * between calls, so the helpers that are called twice set the fields they depend on again each
 * time.
 */
#include "controller_fixture.hpp"
#include "drive/status_snapshot.hpp"

namespace drovara::drive::test {
namespace {

using StateStatusTest = ControllerTest;

TEST_F(StateStatusTest, FreshControllerGivesTheStartUpSnapshot) {
  auto ap = make();
  const util::Json j = ap.with_state([](AutopilotState& s) { return autopilot::state_status_json(s, 1010.0); });
  EXPECT_EQ(j.size(), 36u);
  EXPECT_EQ(j["engaged"], false);
  EXPECT_EQ(j["camera"], 1u);
  EXPECT_EQ(j["mode"], "off");
  EXPECT_EQ(j["gps_drive_state"], "ARMED");
  EXPECT_EQ(j["session"], util::Json::object());
  EXPECT_EQ(j["interventions"]["commands"], util::Json::array());
  // With a controller behind it, the interventions object also carries "owned"; plain default
  // inputs give just the command list.
  EXPECT_TRUE(j["interventions"].contains("owned"));
  EXPECT_EQ(j["vehicle"]["bound"], false);
  EXPECT_EQ(j["tuning_path"], (dir.path() / "tuning.json").string());
}

TEST_F(StateStatusTest, CrossingVerdictShowsWhileGpsDriving) {
  auto ap = make();
  const auto crossing = [&](bool engaged) {
    return ap.with_state([engaged](AutopilotState& s) {
      // The verdict is stored on both calls, engaged or not, so the null for false comes from the
      // engagement gate and not from a missing verdict.
      s.last_crossing = gps::CrossingResult::failsafe("CHECK TRAFFIC", "unavailable_snapshot", 23, 10);
      s.engagement.engaged = engaged;
      s.features.gps_drive = true;
      return autopilot::state_status_json(s, 1010.0)["gps_crossing"];
    });
  };
  const util::Json j = crossing(true);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["state"], "CHECK TRAFFIC");
  EXPECT_EQ(j["reason"], "unavailable_snapshot");
  EXPECT_EQ(j["stop_distance_m"], 23.0);
  EXPECT_TRUE(j["npc_window_s"].is_null());
  EXPECT_TRUE(crossing(false).is_null());
}

// The path the GPS section sampled is what the Drive screen's preview and the HUD's route box draw;
// the control step's overlay record made from it shows beside it.
TEST_F(StateStatusTest, TheSampledRoutePreviewAndItsOverlayShowWhileGpsDriving) {
  auto ap = make();
  const auto status = [&](bool engaged) {
    return ap.with_state([engaged](AutopilotState& s) {
      gps::PreviewGeometry geometry;
      geometry.points = {{10, 20}, {10, 40}};
      geometry.exits = {{10, 40}};
      // The same geometry goes into the GPS section and into the overlay's route, which is why the
      // two JSON objects can be compared for equality below.
      s.step.gps_section.preview_geometry = geometry;
      RouteOverlay overlay;
      overlay.route = geometry;
      overlay.state = "GPS STEER";
      s.route_overlay = overlay;
      s.engagement.engaged = engaged;
      s.features.gps_drive = true;
      return autopilot::state_status_json(s, 1010.0);
    });
  };
  const util::Json engaged = status(true);
  EXPECT_EQ(engaged["gps_preview_geometry"],
            util::Json::parse(R"({"exits":[[10.0,40.0]],"points":[[10.0,20.0],[10.0,40.0]]})"));
  ASSERT_TRUE(engaged["overlay"].is_object());
  EXPECT_EQ(engaged["overlay"]["route"], engaged["gps_preview_geometry"]);
  EXPECT_EQ(engaged["overlay"]["state"], "GPS STEER");
  const util::Json idle = status(false);
  EXPECT_TRUE(idle["gps_preview_geometry"].is_null());
  EXPECT_TRUE(idle["overlay"].is_null());
}

TEST_F(StateStatusTest, SessionReportsTheSelectedGameOnlyWhenOneWasChosen) {
  auto ap = make();
  const auto session = [&] {
    return ap.with_state([](AutopilotState& s) { return autopilot::state_status_json(s, 1010.0)["session"]; });
  };
  EXPECT_FALSE(session().contains("selected_game"));
  ASSERT_TRUE(ap.select_game(std::string("eut2")));
  EXPECT_EQ(session()["selected_game"], "eut2");
  ASSERT_TRUE(ap.select_game(std::string("ats")));
  EXPECT_EQ(session()["selected_game"], "ats");
  // An empty choice withdraws the earlier one: the key must vanish instead of keeping "ats" or
  // turning null.
  ASSERT_TRUE(ap.select_game(std::nullopt));
  EXPECT_FALSE(session().contains("selected_game"));
  ap.stop();
}

}  // namespace
}  // namespace drovara::drive::test

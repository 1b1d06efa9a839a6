/*
 * Checks the two views of the intervention journal: status_json turns a journal into a JSON
 * object, and status_text renders such an object, nested under "interventions", as text. The
 * second argument of status_text picks the compact form. Most text cases use handwritten JSON, so
 * they also fix what happens with absent or mistyped members.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/interventions.hpp"
#include "config/journal_fixture.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

namespace iv = interventions;
using util::Json;

using JournalStatus = JournalFixture;

TEST_F(JournalStatus, StatusObject) {
  auto j = open();
  iv::observe_session(j, frame());
  iv::record_applied(j, "retarder", ControlValue{0u}, ControlValue{2u});
  iv::release_all_owned(j);
  auto f = frame();
  // A field the game does not deliver must appear as null, distinct from false for a switch that
  // is off.
  f.cruise_control_ms.reset();
  iv::observe_controls(j, f);
  const Json status = iv::status_json(j);
  // The cleanup target is the baseline 0 to return to, while "owned" below still lists the applied
  // target 2.
  EXPECT_EQ(status["cleanup"], Json::parse(R"({"controls":{"retarder":{"state":"pending","target":0}},"state":"pending"})"));
  EXPECT_EQ(status["observed"]["cruise"], nullptr);
  EXPECT_EQ(status["observed"]["retarder"], 0);
  EXPECT_EQ(status["observed"]["hazards"], false);
  EXPECT_EQ(status["owned"], Json::parse(R"({"retarder":{"baseline":0,"before":0,"seen_target":false,"target":2}})"));
  EXPECT_EQ(status["recent"], Json::parse(R"(["Retarder: Autopilot applied 2","Autopilot OFF: checking release of Retarder"])"));
  EXPECT_EQ(status.size(), 4u);
}

TEST_F(JournalStatus, NothingToReport) {
  auto j = open();
  iv::observe_session(j, frame());
  const Json status{{"interventions", iv::status_json(j)}};
  EXPECT_EQ(iv::status_text(status, false),
            "Autopilot controls: none \u00b7 Cleanup: idle\n"
            "Game reports: Retarder 0 \u00b7 Engine brake OFF \u00b7 Cruise control OFF \u00b7 Parking brake OFF");
  EXPECT_EQ(iv::status_text(status, true), "Driving controls: Retarder 0 \u00b7 Engine brake OFF");
}

TEST(JournalStatusText, WithoutJournalStatus) {
  // A missing member, a null status and an array in place of the object all read as an empty
  // journal; none of them may throw.
  for (const Json& status : {Json::object(), Json(nullptr), Json::parse(R"({"interventions":[1]})")}) {
    EXPECT_EQ(iv::status_text(status, false),
              "Autopilot controls: none \u00b7 Cleanup: idle\nGame reports: waiting for telemetry");
    EXPECT_EQ(iv::status_text(status, true), "Driving controls: waiting for telemetry");
  }
}

TEST(JournalStatusText, CommandsComeBeforeOwnedControls) {
  const Json status = Json::parse(R"({"interventions":{
      "commands":["Steering",7,"Throttle"],
      "cleanup":{"state":"idle"},
      "observed":{"retarder":3,"cruise":null,"parking_brake":true,"engine_brake":false},
      "owned":{"retarder":{"baseline":0,"before":0,"seen_target":true,"target":3}},
      "recent":["a","b",5,"d"]}})");
  // The last three recent entries are taken first and the non-string 5 is then skipped, which
  // leaves "b" and "d" but not "a". A switch that is on without being owned is credited to
  // "manual/game"; null reads as unknown.
  EXPECT_EQ(iv::status_text(status, false),
            "Autopilot controls: Steering, Throttle, Retarder \u00b7 Cleanup: idle\n"
            "Game reports: Retarder 3 (Autopilot) \u00b7 Engine brake OFF \u00b7 Cruise control unknown \u00b7 "
            "Parking brake ON (manual/game)\nb\nd");
  // The compact form names the controls Autopilot holds, if there are any, instead of the driving
  // controls.
  EXPECT_EQ(iv::status_text(status, true), "Autopilot controls: Steering, Throttle, Retarder \u00b7 Cleanup: idle");
}

TEST(JournalStatusText, CompactShowsAPendingCleanup) {
  for (const char* state : {"pending", "unconfirmed"}) {
    const Json status{{"interventions", {{"commands", Json::array()}, {"cleanup", {{"state", state}}}}}};
    // An unfinished cleanup is enough to bring up the Autopilot line, even with no commands and
    // nothing owned.
    EXPECT_EQ(iv::status_text(status, true), std::string("Autopilot controls: none \u00b7 Cleanup: ") + state);
  }
  // A completed cleanup no longer claims the compact line. The negative level is shown as 0, and
  // the engine brake, absent from "observed", is left out.
  const Json complete{{"interventions", {{"cleanup", {{"state", "complete"}}}, {"observed", {{"retarder", -2}}}}}};
  EXPECT_EQ(iv::status_text(complete, true), "Driving controls: Retarder 0");
}

}  // namespace
}  // namespace drovara::config

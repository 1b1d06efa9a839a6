/*
 * Checks how assistance_status turns one set of inputs into the shown state, the message and the
 * flags. The tests start from a feature set with everything off, switch on what they need and
 * point AssistanceInputs at it. The messages share one shape: a base text chosen by the state id
 * and the flags, optional details, then "; " and a steering text. The feature set and the list of
 * unavailable features are passed by pointer, so the locals that hold them must outlive the call.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "drive/assistance_status.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

// Walks the list of feature names instead of naming fields, so a feature added to that list is
// switched off here too and the tests do not depend on the defaults in config::Features.
config::Features no_features() {
  config::Features f;
  for (auto name : config::feature_names()) config::set_feature_value(f, name, false);
  return f;
}

// One table row: the inputs, then the expected state and base message. Two inputs double as
// expectations: rearm is also the expected requires_engage, and speed_control also decides the
// expected steering text and speed_control_enabled.
struct Row {
  const char* state_id;
  bool engaged;
  bool holding;
  bool rearm;
  bool speed_control;
  const char* shown;
  const char* base;
};

class AssistanceTable : public ::testing::TestWithParam<Row> {};

// The steering half can be derived from speed_control alone because no other feature is on. The
// first row therefore expects "HOLD — tap throttle to resume; Speed only — you steer".
TEST_P(AssistanceTable, ShowsTheStateAndItsBaseMessage) {
  const Row& r = GetParam();
  config::Features features = no_features();
  features.speed_control = r.speed_control;
  AssistanceInputs in;
  in.state_id = r.state_id;
  in.engaged = r.engaged;
  in.holding = r.holding;
  in.red_rearm_required = r.rearm;
  in.features = &features;
  const AssistanceStatus status = assistance_status(in);
  EXPECT_EQ(status.state, r.shown);
  const std::string steering = r.speed_control ? "Speed only — you steer" : "Steering manual";
  EXPECT_EQ(status.message, std::string(r.base) + "; " + steering);
  // Readiness follows the id that went in, not the state that is shown: the rows shown as hold,
  // active and speed_off still expect ready to be true.
  EXPECT_EQ(status.ready, std::string(r.state_id) == "ready");
  EXPECT_EQ(status.requires_engage, r.rearm);
  EXPECT_EQ(status.speed_control_enabled, r.speed_control);
}

// The rows with id "ready" fix the precedence: holding beats active, and engaged without speed
// control shows speed_off. For paused and session_changed, engaged picks between two texts. The
// last two rows use ids without a text of their own, which come back unchanged as state and
// message; "Ready" shows that the match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    AllIds, AssistanceTable,
    ::testing::Values(
        Row{"ready", true, true, false, true, "hold", "HOLD — tap throttle to resume"},
        Row{"ready", true, false, false, true, "active", "Speed assistance engaged — game focus required"},
        Row{"ready", true, false, false, false, "speed_off", "Speed assistance off"},
        Row{"ready", false, false, true, false, "ready", "Ready — engage again to resume assistance"},
        Row{"ready", false, false, false, false, "ready", "Ready — manual driving"},
        Row{"error", false, false, false, true, "error", "Connection error — controls released"},
        Row{"stale", false, false, false, true, "stale", "Telemetry stopped — controls released"},
        Row{"paused", true, false, false, true, "paused", "Game paused — autopilot will resume automatically"},
        Row{"paused", false, false, false, true, "paused", "Game paused — engage again after resuming"},
        Row{"disconnected", false, false, false, true, "disconnected", "Waiting for game — controls released"},
        Row{"input_inactive", false, false, false, true, "input_inactive", "Game input inactive — controls released"},
        Row{"session_changed", true, false, false, true, "session_changed", "Game session changed — autopilot resuming"},
        Row{"session_changed", false, false, false, true, "session_changed", "Game session changed — engage again"},
        Row{"speed_unavailable", false, false, false, true, "speed_unavailable",
            "Speed telemetry unavailable — controls released"},
        Row{"override_unavailable", false, false, false, true, "override_unavailable",
            "Pedal telemetry unavailable — controls released"},
        Row{"road_limit_unavailable", false, false, false, true, "road_limit_unavailable",
            "Road limit unavailable — select car/truck limits in the game or set a speed"},
        Row{"warming_up", false, false, false, false, "warming_up", "warming_up"},
        Row{"Ready", false, false, false, false, "Ready", "Ready"}));

// Fixes the order of the details: last error, unavailable list, steering text. An unavailable
// heading_hold also changes the steering text, although the feature itself is switched off here.
TEST(AssistanceStatus, ErrorCarriesTheLastErrorAndTheUnavailableFeatures) {
  config::Features features = no_features();
  const std::vector<std::string> unavailable{"heading_hold"};
  AssistanceInputs in;
  in.state_id = "error";
  in.last_error = "E";
  in.unavailable_features = &unavailable;
  in.features = &features;
  EXPECT_EQ(assistance_status(in).message,
            "Connection error — controls released: E; unavailable: heading_hold; "
            "Heading hold unavailable; steering manual");
  // An empty error has to drop its ": " as well, while the unavailable list stays.
  in.last_error = "";
  EXPECT_EQ(assistance_status(in).message,
            "Connection error — controls released; unavailable: heading_hold; "
            "Heading hold unavailable; steering manual");
}

// GPS drive outranks heading hold, which outranks speed control; the first case has all three on
// and expects the GPS text. The engaged flag decides between "GPS steering" and "GPS steering
// selected".
TEST(AssistanceStatus, SteeringTextFollowsTheFirstMatchingRule) {
  struct Case {
    bool gps, heading, speed, engaged;
    const char* text;
  };
  const Case cases[] = {
      {true, true, true, true, "GPS steering"},
      {true, false, false, false, "GPS steering selected"},
      {false, true, true, false, "Heading hold enabled"},
      {false, false, true, false, "Speed only — you steer"},
      {false, false, false, false, "Steering manual"},
  };
  for (const Case& c : cases) {
    config::Features f = no_features();
    f.gps_drive = c.gps;
    f.heading_hold = c.heading;
    f.speed_control = c.speed;
    AssistanceInputs in;
    // The base text of "stale" is the same in the engaged and the disengaged cases here, so a
    // mismatch points to the steering text.
    in.state_id = "stale";
    in.engaged = c.engaged;
    in.features = &f;
    EXPECT_EQ(assistance_status(in).message, std::string("Telemetry stopped — controls released; ") + c.text);
  }
}

TEST(AssistanceStatus, EngagedGpsDrivingIsActive) {
  config::Features f = no_features();
  f.speed_control = true;
  f.gps_drive = true;
  AssistanceInputs in;
  in.state_id = "ready";
  in.engaged = true;
  in.features = &f;
  const auto status = assistance_status(in);
  EXPECT_EQ(status.state, "active");
  EXPECT_TRUE(status.ready);
  EXPECT_TRUE(status.message.ends_with("; GPS steering"));
}

// When disengaged, these ids give the "controls released" wording in the table above.
// road_limit_unavailable is left out because its text does not mention a release.
TEST(AssistanceStatus, HeldControlsAreNotReportedAsReleased) {
  config::Features f = no_features();
  for (const char* id : {"error", "stale", "disconnected", "input_inactive", "speed_unavailable",
                         "override_unavailable"}) {
    AssistanceInputs in;
    in.state_id = id;
    in.engaged = true;
    in.suspension_holds_control = true;
    in.features = &f;
    const std::string message = assistance_status(in).message;
    EXPECT_EQ(message.find("controls released"), std::string::npos) << message;
    EXPECT_NE(message.find(" — pedals released, steering held"), std::string::npos) << message;
  }
}

// Comparing the whole string fixes the key order (alphabetical) as well as the values, and shows
// that an unset list of unavailable features is written as [] rather than null.
TEST(AssistanceStatus, JsonHasTheSixMembers) {
  config::Features f = no_features();
  AssistanceInputs in;
  in.state_id = "ready";
  in.features = &f;
  const util::Json j = assistance_status(in).to_json();
  EXPECT_EQ(util::dump_compact(j),
            R"({"message":"Ready — manual driving; Steering manual","ready":true,"requires_engage":false,)"
            R"("speed_control_enabled":false,"state":"ready","unavailable_features":[]})");
}

}  // namespace
}  // namespace drovara::drive

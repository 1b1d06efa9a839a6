/*
 * Checks the tool layer of the MCP server from the published catalogue down to the controller
 * calls it causes. The catalogue tests compare names, schemas and a few descriptions by position,
 * so a reordered or reworded entry fails. The dispatch tests give each call, or short run of
 * calls, its own FakeSession and McpServer, send arguments through call_tool, and then compare the
 * answer with what the fake controller recorded. Together they fix an order of work: arguments are
 * checked first, then the controls flag is set, the controller acquired and the operation run, and
 * the status is read last.
 */
#include "service/mcp_tools.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "mcp_fakes.hpp"
#include "service/mcp_server.hpp"
#include "util/json.hpp"

namespace drovara::service::mcp {
namespace {

using drovara::testing::FakeSession;
using Calls = std::vector<std::string>;

// Unwraps the parse result without a check, so the text handed in has to be valid JSON. Values
// that JSON text cannot express are put into the object afterwards by the tests that need them.
util::Json j(const char* text) { return util::parse_json(text).value(); }

// The position of a tool is part of what is checked here, and the schema and description tests
// below rely on the same order when they index the catalogue.
TEST(McpCatalogue, ListsTheTwentyOneToolsInOrder) {
  const auto tools = tool_catalogue();
  ASSERT_EQ(tools.size(), kToolCount);
  const std::vector<std::string> names = {
      "get_status",          "get_telemetry",           "get_job",
      "drive",               "press_button",            "hold_button",
      "set_camera",          "release_control",         "autopilot_engage",
      "autopilot_disengage", "autopilot_set_feature",   "autopilot_status",
      "report_lead_vehicle", "drovara_get_tuning",      "drovara_update_tuning",
      "drovara_get_self_improve", "drovara_set_self_improve", "drovara_get_rest_stop",
      "drovara_set_rest_stop", "drovara_get_fuel_stop", "drovara_set_fuel_stop"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    // The three members are name, description and inputSchema. A fourth one would fail here even
    // if its content were harmless.
    EXPECT_EQ(tools[i].size(), 3U);
    EXPECT_TRUE(tools[i]["description"].is_string());
  }
  // A second call has to give the same text as the first, so the catalogue cannot depend on state
  // left by an earlier call.
  EXPECT_EQ(util::dump_compact(tool_catalogue()), util::dump_compact(tools));
}

// Schemas are compared as compact text. The dump writes keys in sorted order, so the expected
// strings have to be in that order too: additionalProperties, properties, required, type. Order
// inside an array is kept as given, which is why required reads name before pressed.
TEST(McpCatalogue, SchemasAreExact) {
  const auto tools = tool_catalogue();
  // Tools without parameters close their schema with additionalProperties false. The schemas that
  // do have parameters leave that key out.
  const std::string none = R"({"additionalProperties":false,"properties":{},"type":"object"})";
  // Shared by positions 18 and 20, the setters for the rest stop and the fuel stop, which take the
  // same three optional booleans.
  const std::string stops =
      R"({"properties":{"auto_enabled":{"type":"boolean"},"manual_armed":{"type":"boolean"},)"
      R"("snooze":{"type":"boolean"}},"type":"object"})";
  const std::vector<std::string> schemas = {
      none,
      none,
      none,
      R"({"properties":{"brake":{"type":["number","null"]},"clutch":{"type":["number","null"]},)"
      R"("steer":{"type":["number","null"]},"throttle":{"type":["number","null"]}},"type":"object"})",
      R"({"properties":{"hold_seconds":{"default":0.1,"type":"number"},"name":{"type":"string"}},)"
      R"("required":["name"],"type":"object"})",
      R"({"properties":{"name":{"type":"string"},"pressed":{"type":"boolean"}},"required":["name","pressed"],)"
      R"("type":"object"})",
      R"({"properties":{"preset":{"type":"integer"}},"required":["preset"],"type":"object"})",
      none,
      none,
      none,
      R"({"properties":{"enabled":{"type":"boolean"},"name":{"type":"string"}},"required":["name","enabled"],)"
      R"("type":"object"})",
      none,
      R"({"properties":{"distance_m":{"type":["number","null"]},"speed_kmh":{"type":["number","null"]}},)"
      R"("type":"object"})",
      none,
      R"({"properties":{"persist":{"type":"boolean"},"tuning":{"type":"object"}},"required":["tuning"],)"
      R"("type":"object"})",
      none,
      R"({"properties":{"enabled":{"type":"boolean"},"reset_history":{"type":"boolean"}},"type":"object"})",
      none,
      stops,
      none,
      stops,
  };
  // Has to stop the test on a mismatch, because the loop below runs to kToolCount and would read
  // past the end of a shorter list.
  ASSERT_EQ(schemas.size(), kToolCount);
  for (std::size_t i = 0; i < kToolCount; ++i) {
    EXPECT_EQ(util::dump_compact(tools[i]["inputSchema"]), schemas[i]) << tools[i]["name"];
  }
}

// Covers positions 0, 3, 15, 19 and 20. The ranges in the text for drive are advice to the caller
// and not a check: a dispatch case below sends steer 2, and it reaches set_controls unchanged.
TEST(McpCatalogue, DescriptionsAreExact) {
  const auto tools = tool_catalogue();
  EXPECT_EQ(tools[0]["description"], "Connection state and a compact driving summary.");
  EXPECT_EQ(tools[3]["description"],
            "Set analog controls; omitted values stay unchanged and persist. steer in [-1,1], positive = left; "
            "throttle/brake/clutch in [0,1].");
  EXPECT_EQ(tools[15]["description"],
            "Get built-in recursive self-improvement status: active canary, driving quality score, kept/rollback "
            "counts, history, and outer-loop queue path.");
  EXPECT_EQ(tools[19]["description"],
            "Get live low-fuel detection status and nearest upcoming tankstation (gas station / truck stop) along "
            "the route.");
  EXPECT_EQ(tools[20]["description"],
            "Toggle automatic fuel-stop pull-in, manually arm finding the next tankstation, or snooze a low-fuel "
            "alert.");
}

// One dispatcher case: the arguments, the failure text or the result, and the controller calls.
struct ToolCase {
  const char* tool;
  const char* args;
  const char* failure;  // null when the call gives a value
  const char* result;   // compact JSON of the value, or null to skip the check
  // Operations the fake controller recorded, in order, with their arguments as text. Reading the
  // autopilot status is not recorded here, so autopilot_status expects an empty list.
  Calls calls;
  // Whether the session counts as having used the controls after the call. In the table this is
  // true for successful drive, hold_button and autopilot_engage calls, but not for press_button.
  bool controls_used;
};

// A result compared with the controller's status object.
const char* kStatus = "status";

// Holds no state of its own. Each case builds its fakes and server inside the test body, so no
// acquisition or recorded call carries over to the next case.
class McpDispatch : public ::testing::TestWithParam<ToolCase> {};

TEST_P(McpDispatch, ChecksArgumentsAndCallsTheController) {
  const auto& c = GetParam();
  FakeSession fakes;  // no game running: the drive status view is the disconnected form
  McpServer session(fakes.deps());
  const auto out = session.call_tool(c.tool, j(c.args));
  if (c.failure != nullptr) {
    // The streamed text is evaluated only when the assertion fails, which is when a value exists.
    // The same holds for the error text in the other branch.
    ASSERT_FALSE(out.has_value()) << util::dump_compact(out.value());
    EXPECT_EQ(out.error().message, c.failure);
  } else {
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // Compares addresses and not text, so a row has to name kStatus itself. An equal literal
    // written in a row might have another address and would then be compared as JSON text.
    if (c.result == kStatus) {  // the same pointer
      EXPECT_EQ(*out, fakes.controller->autopilot.status());
    } else if (c.result != nullptr) {
      EXPECT_EQ(util::dump_compact(*out), c.result);
    }
  }
  EXPECT_EQ(fakes.controller->calls(), c.calls);
  // Argument failures end the call before the acquisition; every call that succeeds acquired.
  EXPECT_EQ(fakes.controller->acquisitions, c.failure != nullptr ? 0 : 1);
  // A refused call has to leave this false even for drive, which sets it when its arguments pass.
  EXPECT_EQ(session.controls_used(), c.controls_used);
}

// Compact form of what drive and press_button return with no game running, with the keys sorted as
// the dump writes them.
const char* kOffline = R"({"autopilot_engaged":false,"connected":false})";

INSTANTIATE_TEST_SUITE_P(
    Tools, McpDispatch,
    ::testing::Values(
        ToolCase{"Drive", "{}", "unknown tool 'Drive'", nullptr, {}, false},
        ToolCase{"", "{}", "unknown tool ''", nullptr, {}, false},
        ToolCase{"drive", "{}", nullptr, kOffline, {"set_controls steer=none throttle=none brake=none clutch=none"}, true},
        ToolCase{"drive", R"({"steer":"0.5"})", "steer must be a number or null", nullptr, {}, false},
        ToolCase{"drive", R"({"steer":0.2,"throttle":true})", "throttle must be a number or null", nullptr, {}, false},
        ToolCase{"drive", R"({"steer":2,"brake":null,"clutch":0.5})", nullptr, kOffline,
                 {"set_controls steer=2 throttle=none brake=none clutch=0.5"}, true},
        ToolCase{"press_button", R"({"name":"horn"})", nullptr, kOffline, {"tap horn 0.1"},
                 false},
        ToolCase{"press_button", R"({"name":"horn","hold_seconds":5})", nullptr, nullptr,
                 {"tap horn 2"}, false},
        ToolCase{"press_button", R"({"name":"horn","hold_seconds":0})", nullptr, nullptr,
                 {"tap horn 0.02"}, false},
        ToolCase{"press_button", R"({"name":"horn","hold_seconds":-3})", nullptr, nullptr,
                 {"tap horn 0.02"}, false},
        ToolCase{"press_button", R"({"name":"horn","hold_seconds":null})", nullptr, nullptr,
                 {"tap horn 0.1"}, false},
        ToolCase{"press_button", R"({"name":"horn","hold_seconds":"1"})", "hold_seconds must be a number or null",
                 nullptr, {}, false},
        ToolCase{"press_button", R"({"hold_seconds":1})", "name must be a string", nullptr, {}, false},
        ToolCase{"hold_button", R"({"name":"horn"})", "pressed must be a boolean", nullptr, {}, false},
        ToolCase{"hold_button", R"({"name":"horn","pressed":true})", nullptr,
                 R"({"button":"horn","ok":true,"pressed":true})", {"hold horn true"}, true},
        ToolCase{"set_camera", R"({"preset":5.0})", "preset must be an integer", nullptr, {}, false},
        ToolCase{"set_camera", R"({})", "preset must be an integer", nullptr, {}, false},
        ToolCase{"set_camera", R"({"preset":"1"})", "preset must be an integer", nullptr, {}, false},
        ToolCase{"set_camera", R"({"preset":18446744073709551615})", "preset must be an integer", nullptr, {}, false},
        ToolCase{"set_camera", R"({"preset":256})", "preset must be between 0 and 255", nullptr, {}, false},
        ToolCase{"set_camera", R"({"preset":-1})", "preset must be between 0 and 255", nullptr, {}, false},
        ToolCase{"set_camera", R"({"preset":1})", nullptr, R"({"camera":1,"ok":true})", {"set_camera 1"},
                 false},
        ToolCase{"release_control", "{}", nullptr, R"({"control_enabled":false,"ok":true})", {"release"},
                 false},
        ToolCase{"autopilot_engage", "{}", nullptr, kStatus, {"engage"}, true},
        ToolCase{"autopilot_disengage", "{}", nullptr, kStatus, {"disengage"}, false},
        ToolCase{"autopilot_set_feature", R"({"name":"gps_drive"})", "enabled must be a boolean", nullptr, {}, false},
        ToolCase{"autopilot_set_feature", R"({"name":"gps_drive","enabled":true})", nullptr, kStatus,
                 {"set_feature gps_drive true"}, false},
        ToolCase{"autopilot_status", "{}", nullptr, kStatus, {}, false},
        ToolCase{"report_lead_vehicle", R"({"distance_m":40,"speed_kmh":36})", nullptr, kStatus,
                 {"report_lead 40 10"}, false},
        ToolCase{"report_lead_vehicle", R"({"distance_m":null})", nullptr, kStatus,
                 {"report_lead none none"}, false},
        ToolCase{"report_lead_vehicle", R"({"speed_kmh":"fast"})", "speed_kmh must be a number or null", nullptr, {},
                 false},
        ToolCase{"drovara_get_tuning", "{}", nullptr, R"({"path":"/tmp/tuning.json","tuning":{"steer_gain":1.5}})", {"get_tuning"}, false},
        ToolCase{"drovara_update_tuning", R"({"tuning":[]})", "tuning must be an object", nullptr, {}, false},
        ToolCase{"drovara_update_tuning", "{}", "tuning must be an object", nullptr, {}, false},
        ToolCase{"drovara_update_tuning", R"({"tuning":{},"persist":"yes"})", nullptr, nullptr,
                 {"update_tuning {} persist=none"}, false},
        ToolCase{"drovara_update_tuning", R"({"tuning":{"k":2},"persist":true})", nullptr, nullptr,
                 {R"(update_tuning {"k":2} persist=true)"}, false},
        ToolCase{"drovara_get_self_improve", "{}", nullptr, R"({"enabled":false})", {"get_self_improve"},
                 false},
        ToolCase{"drovara_set_self_improve", R"({"enabled":false,"reset_history":1})", nullptr, nullptr,
                 {"set_self_improve false false"}, false},
        ToolCase{"drovara_get_rest_stop", "{}", nullptr, R"({"mode":"idle"})", {"get_rest_stop"}, false},
        ToolCase{"drovara_set_rest_stop", R"({"snooze":"true","auto_enabled":true})", nullptr, nullptr,
                 {"set_rest_stop true none false"}, false},
        ToolCase{"drovara_get_fuel_stop", "{}", nullptr, R"({"mode":"searching"})", {"get_fuel_stop"}, false},
        ToolCase{"drovara_set_fuel_stop", R"({"manual_armed":true,"snooze":false})", nullptr, nullptr,
                 {"set_fuel_stop none true false"}, false}));

// Every argument check refuses before anything is acquired, flagged or called.
void expect_refused(const char* tool, const util::Json& args, const std::string& failure) {
  // The helper is called from loops, so a failure needs the tool and arguments to show which case
  // it belongs to.
  SCOPED_TRACE(std::string(tool) + " " + util::dump_compact(args));
  FakeSession fakes;
  McpServer session(fakes.deps());
  const auto out = session.call_tool(tool, args);
  // A failed ASSERT returns from this helper only. The calling test goes on with its next case, so
  // one run can report several wrong refusals.
  ASSERT_FALSE(out.has_value()) << util::dump_compact(out.value());
  EXPECT_EQ(out.error().message, failure);
  EXPECT_TRUE(fakes.controller->calls().empty());
  EXPECT_EQ(fakes.controller->acquisitions, 0);
  EXPECT_FALSE(session.controls_used());
}

// Seven optional numbers are each tried with four wrong kinds and three non-finite values, which
// makes 49 refusals. The two groups have different messages, so a caller can tell a wrong kind
// from an unusable number.
TEST(McpRefusals, OptionalNumbersRefuseOtherKindsAndNonFiniteValues) {
  struct Field {
    const char* tool;
    const char* key;
    const char* base;  // the other arguments the tool needs to reach the check
  } const fields[] = {
      {"drive", "steer", "{}"},          {"drive", "throttle", "{}"},
      {"drive", "brake", "{}"},          {"drive", "clutch", "{}"},
      {"press_button", "hold_seconds", R"({"name":"horn"})"},
      {"report_lead_vehicle", "distance_m", "{}"}, {"report_lead_vehicle", "speed_kmh", "{}"},
  };
  // Nothing is converted: the text "1" is not read as a number, and true is not taken as 1.
  const char* wrong_kinds[] = {R"("1")", "true", "[1]", R"({"v":1})"};
  for (const auto& f : fields) {
    for (const char* value : wrong_kinds) {
      // Starts again from the base arguments for each value, so the key under test is the only
      // wrong one.
      auto args = j(f.base);
      args[f.key] = j(value);
      expect_refused(f.tool, args, std::string(f.key) + " must be a number or null");
    }
    for (const double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()}) {
      auto args = j(f.base);
      // Set directly on the object, because JSON has no literal for infinity or NaN and j could
      // not parse one.
      args[f.key] = value;
      expect_refused(f.tool, args, std::string(f.key) + " must be a finite number");
    }
  }
}

// Covers required arguments, where a missing, null or wrong kind of value ends the call. Optional
// booleans behave differently in the dispatch table: persist "yes" reaches the controller as none,
// and snooze "true" as false. The lowest 64-bit integer is worth keeping here, since its low eight
// bits are zero: narrowing it to a byte before the range check would turn it into a valid 0.
TEST(McpRefusals, NamesBooleansPresetsAndTuningOfTheWrongKind) {
  struct Case {
    const char* tool;
    const char* args;
    const char* failure;
  } const cases[] = {
      {"press_button", R"({"name":null})", "name must be a string"},
      {"press_button", R"({"name":7})", "name must be a string"},
      {"hold_button", R"({"pressed":true})", "name must be a string"},
      {"hold_button", R"({"name":["horn"],"pressed":true})", "name must be a string"},
      {"hold_button", R"({"name":"horn","pressed":"true"})", "pressed must be a boolean"},
      {"hold_button", R"({"name":"horn","pressed":1})", "pressed must be a boolean"},
      {"hold_button", R"({"name":"horn","pressed":null})", "pressed must be a boolean"},
      {"autopilot_set_feature", R"({"enabled":true})", "name must be a string"},
      {"autopilot_set_feature", R"({"name":false,"enabled":true})", "name must be a string"},
      {"autopilot_set_feature", R"({"name":"gps_drive","enabled":"on"})", "enabled must be a boolean"},
      {"autopilot_set_feature", R"({"name":"gps_drive","enabled":0})", "enabled must be a boolean"},
      {"set_camera", R"({"preset":null})", "preset must be an integer"},
      {"set_camera", R"({"preset":true})", "preset must be an integer"},
      {"set_camera", R"({"preset":1.5})", "preset must be an integer"},
      {"set_camera", R"({"preset":-9223372036854775808})", "preset must be between 0 and 255"},
      {"drovara_update_tuning", R"({"tuning":null})", "tuning must be an object"},
      {"drovara_update_tuning", R"({"tuning":"{}"})", "tuning must be an object"},
      {"drovara_update_tuning", R"({"tuning":7,"persist":true})", "tuning must be an object"},
  };
  // Each row has just one wrong argument, so the expected message does not depend on the order in
  // which the arguments are checked.
  for (const auto& c : cases) expect_refused(c.tool, j(c.args), c.failure);
}

// An unknown name is not a failure of the call. It succeeds with an object that holds the error
// and the valid names, so the caller can correct itself. Matching is case-sensitive: "Horn" is
// refused although "horn" works in the dispatch table.
TEST(McpDispatchNames, UnknownButtonListsAllButtonsSortedWithoutAcquiring) {
  // hold_button is sent without pressed and still gets the list of names, so the name is looked up
  // before that argument is checked.
  for (const char* tool : {"press_button", "hold_button"}) {
    FakeSession fakes;
    McpServer session(fakes.deps());
    const auto out = session.call_tool(tool, j(R"({"name":"Horn"})"));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["error"], "unknown button 'Horn'");
    const auto& valid = (*out)["valid"];
    // Stops the test before the fixed positions below are indexed in a list that might be shorter.
    ASSERT_EQ(valid.size(), 254U);
    EXPECT_EQ(valid[0], "accmode");
    EXPECT_EQ(valid[1], "activate");
    EXPECT_EQ(valid[2], "adj_lights");
    EXPECT_TRUE(std::is_sorted(valid.begin(), valid.end()));
    EXPECT_TRUE(fakes.controller->calls().empty());
    // Matters most for hold_button, which does set the flag when the button is known.
    EXPECT_FALSE(session.controls_used());
  }
}

// The arguments leave out enabled, yet the answer is the list of names. The name is therefore
// looked up first: the known name gps_drive without enabled fails in the dispatch table with
// "enabled must be a boolean".
TEST(McpDispatchNames, UnknownFeatureListsTheSortedNames) {
  for (const char* name : {"foo", "GPS_DRIVE"}) {
    FakeSession fakes;
    McpServer session(fakes.deps());
    const auto out = session.call_tool("autopilot_set_feature", j((std::string(R"({"name":")") + name + "\"}").c_str()));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["error"], std::string("unknown feature '") + name + "'");
    const auto& valid = (*out)["valid"];
    // Has to hold before front and back are used, as neither may be called on an empty list.
    ASSERT_EQ(valid.size(), 26U);
    EXPECT_EQ(valid.front(), "adaptive_speed");
    EXPECT_EQ(valid.back(), "use_cruise_control");
    EXPECT_TRUE(fakes.controller->calls().empty());
  }
}

// Preset 3 passes the dispatcher's check for 0 to 255 and is refused further down, by the
// controller. The dispatcher hands that text on unchanged, as it does for the refused engage.
TEST(McpDispatchFailures, OperationFailureTextIsTheResultAndStatusIsNotAsked) {
  FakeSession fakes;
  fakes.controller->autopilot.refuse("engage", "Another controller owns this game's controls");
  McpServer session(fakes.deps());
  auto out = session.call_tool("set_camera", j(R"({"preset":3})"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "camera preset must be 1 or 5");
  out = session.call_tool("autopilot_engage", j("{}"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Another controller owns this game's controls");
  // The fake records an operation even when it refuses it, so both failed calls appear, in the
  // order they were made.
  EXPECT_EQ(fakes.controller->calls(), (Calls{"set_camera 3", "engage"}));
}

// The three autopilot tools here answer with the status after their operation succeeds. When the
// operation fails, its error has to be returned without a status read, which could otherwise hide
// it behind a normal-looking result. The distance of -1 is a finite number, so it passes the
// argument check and reaches the controller.
TEST(McpDispatchFailures, FailedFirstOperationSkipsTheStatus) {
  struct Case {
    const char* tool;
    const char* op;
    const char* args;
  } cases[] = {
      {"autopilot_disengage", "disengage", "{}"},
      {"autopilot_set_feature", "set_feature", R"({"name":"gps_drive","enabled":false})"},
      {"report_lead_vehicle", "report_lead", R"({"distance_m":-1})"},
      {"release_control", "release", "{}"},
  };
  for (const auto& c : cases) {
    FakeSession fakes;
    fakes.controller->autopilot.refuse(c.op, "connection lost");
    McpServer session(fakes.deps());
    const auto out = session.call_tool(c.tool, j(c.args));
    ASSERT_FALSE(out.has_value()) << c.tool;
    EXPECT_EQ(out.error().message, "connection lost");
    const auto calls = fakes.controller->calls();
    // Guards the index into calls below, and also shows that the failed operation was not tried
    // again.
    ASSERT_EQ(calls.size(), 1U) << c.tool;
    // Only the start is compared, because a record may carry arguments after the operation name,
    // as in "set_feature gps_drive true".
    EXPECT_TRUE(calls[0].starts_with(c.op)) << c.tool;
    // Status reads have their own counter in the fake, so an empty spot in the call list would not
    // prove that none took place.
    EXPECT_EQ(fakes.controller->autopilot.status_reads(), 0) << c.tool;
  }
}

// A failed acquisition is not remembered: the next call tries again. The counter includes failed
// attempts, so it goes to 1 with the first status call, 2 with drive and 3 with the status call
// that succeeds. The last call reuses what is held and leaves it at 3.
TEST(McpDispatchFailures, FailedAcquisitionIsRetriedAndStillFlagsControls) {
  FakeSession fakes;
  fakes.controller->acquire_failure = "cannot reach the Drovara service";
  McpServer session(fakes.deps());
  auto out = session.call_tool("autopilot_status", j("{}"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "cannot reach the Drovara service");
  out = session.call_tool("drive", j(R"({"steer":0})"));
  ASSERT_FALSE(out);
  // The flag is set before the acquisition is tried, so it stays true even though drive failed.
  EXPECT_TRUE(session.controls_used());
  EXPECT_EQ(fakes.controller->acquisitions, 2);
  fakes.controller->acquire_failure.reset();
  ASSERT_TRUE(session.call_tool("autopilot_status", j("{}")));
  ASSERT_TRUE(session.call_tool("autopilot_status", j("{}")));
  EXPECT_EQ(fakes.controller->acquisitions, 3);  // held once acquired
}

}  // namespace
}  // namespace drovara::service::mcp

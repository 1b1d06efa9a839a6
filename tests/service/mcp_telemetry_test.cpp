/*
 * Checks how telemetry becomes the JSON that the tools return, first through the pure view
 * functions and then through a session with fakes. One snapshot serves as input throughout, and
 * the session tests build their expected values from the same view functions, so the exact texts
 * are fixed once in the first half. The second half is about where data comes from: the session's
 * own link is tried first, and the controller is acquired for the engaged state or as a fallback.
 * Counters in the fakes show which source was used and how often.
 */
#include "service/mcp_telemetry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mcp_fakes.hpp"
#include "service/mcp_server.hpp"
#include "util/json.hpp"

namespace drovara::service::mcp {
namespace {

using drovara::testing::FakeSession;
using Calls = std::vector<std::string>;

// The values are chosen so that unit conversion, rounding and joining each leave a visible mark in
// the expected texts.
shm::TelemetrySnapshot driving_snapshot() {
  shm::TelemetrySnapshot s;
  s.game_id = "eut2";
  // Times 3.6 this is just under 80, so the summary shows 80.0 only because it rounds to one
  // decimal.
  s.speed_ms = 22.22222F;
  s.cruise_control_ms = 25.0F;
  s.gear_displayed = 9;
  // Headings are in turns: 0.25 * 360 = 90 degrees.
  s.heading = 0.25F;
  s.nav_distance_m = 12300.0F;
  // 95 / 60 = 1.583..., shown as 1.6 minutes.
  s.nav_time_s = 95.0F;
  s.nav_speed_limit_ms = 80.0F / 3.6F;
  s.engine_rpm = 812.5F;
  s.paused = 1;
  // The only bit set, so the parking brake reads as false.
  s.truck_flags = (1U << *shm::truck_flag_bit("engine_enabled"));
  s.job_active = 1;
  s.job_cargo = "Apples";
  s.job_cargo_mass_kg = 12000.5F;
  // Left empty so that the origin becomes "Berlin" with no stray comma, while the destination has
  // both parts.
  s.job_source_company = "";
  s.job_source_city = "Berlin";
  s.job_dest_company = "TradeAux";
  s.job_dest_city = "Praha";
  s.job_income = 15320;
  s.job_market = "freight_market";
  s.job_planned_km = 351;
  return s;
}

TEST(McpViews, RoundingBreaksTiesAwayFromZero) {
  EXPECT_EQ(round_to(0.25, 1), 0.3);
  EXPECT_EQ(round_to(-0.25, 1), -0.3);
  EXPECT_EQ(round_to(812.5, 0), 813.0);
  EXPECT_EQ(round_to(-812.5, 0), -813.0);
  EXPECT_EQ(round_to(12.3, 2), 12.3);
}

// The engine speed is rounded to a whole number, 812.5 to 813.0, but stays a floating-point value
// in the JSON. The engaged state is not in the snapshot; it is the second argument.
TEST(McpViews, DrivingSummary) {
  const auto v = driving_summary(driving_snapshot(), true);
  EXPECT_EQ(util::dump_compact(v),
            R"({"autopilot_engaged":true,"cruise_kmh":90.0,"engine_on":true,"gear_displayed":9,"heading_deg":90.0,)"
            R"("nav_distance_km":12.3,"parking_brake":false,"paused":true,"rpm":813.0,"speed_kmh":80.0,)"
            R"("speed_limit_kmh":80.0})");
}

// Headings (turns) whose degrees are not already a tenth: one decimal, to the nearest tenth.
TEST(McpViews, HeadingDegreesAreRoundedToOneDecimal) {
  struct Case {
    float turns;
    double degrees;
  } cases[] = {
      {0.123456F, 44.4},  // 44.44416...
      {0.7F, 252.0},      // 251.99999570..., just below the whole degree
      {0.9999F, 360.0},   // 359.96399...
      {0.0001F, 0.0},     // 0.03599...
  };
  for (const auto& c : cases) {
    auto s = driving_snapshot();
    s.heading = c.turns;
    // Rounding can reach the full circle: 0.9999 turns gives 360.0 and is not wrapped to 0.
    EXPECT_EQ(driving_summary(s, false)["heading_deg"], c.degrees) << c.turns;
  }
}

// JSON has no infinity or NaN, so such a value becomes null while its key stays in place.
TEST(McpViews, NonFiniteSummaryValuesAreNull) {
  auto s = driving_snapshot();
  s.speed_ms = std::numeric_limits<float>::infinity();
  s.engine_rpm = std::numeric_limits<float>::quiet_NaN();
  // Assigned, not added, so the engine bit of the snapshot is cleared and engine_on must turn
  // false.
  s.truck_flags = 1U << *shm::truck_flag_bit("parking_brake");
  const auto v = driving_summary(s, false);
  EXPECT_TRUE(v["speed_kmh"].is_null());
  EXPECT_TRUE(v["rpm"].is_null());
  EXPECT_TRUE(v["parking_brake"].get<bool>());
  EXPECT_FALSE(v["engine_on"].get<bool>());
}

TEST(McpViews, JobView) {
  const auto v = job_view(driving_snapshot());
  EXPECT_EQ(util::dump_compact(v),
            R"({"active":true,"cargo":"Apples","cargo_mass_kg":12000.5,"from":"Berlin","income":15320,)"
            R"("market":"freight_market","nav_distance_km":12.3,"nav_time_min":1.6,"planned_distance_km":351,)"
            R"("to":"TradeAux, Praha"})");
}

// The result is what joining with a comma and a space, then trimming blanks and commas at both
// ends, would give. In the last case " ,Acme, " and " Köln ," lose their outer marks, but the run
// of separators in the middle is kept.
TEST(McpViews, PlacesAreJoinedAndTrimmed) {
  struct Case {
    const char* company;
    const char* city;
    const char* joined;
  } cases[] = {
      {"", "Berlin", "Berlin"}, {"Posped", "", "Posped"}, {"", "", ""},
      {"Posped", "Berlin", "Posped, Berlin"}, {" ,Acme, ", " Köln ,", "Acme, ,  Köln"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_place(c.company, c.city), c.joined) << c.company << "|" << c.city;
}

// This view is built from the controller's JSON and uses source and dest where the direct view has
// from and to.
TEST(McpViews, JobViewThroughTheController) {
  const auto v = job_view_from_telemetry_json(util::parse_json(
      R"({"job_active":1,"job_cargo":"Milk","job_income":900,"job_source_city":"Oslo","job_source_company":"Nor",)"
      R"("job_dest_city":"Malmö","job_dest_company":""})").value());
  EXPECT_EQ(util::dump_compact(v),
            R"({"active":true,"cargo":"Milk","dest":"Malmö","income":900,"source":"Nor, Oslo"})");
  // Values of the wrong type fall back to false, empty text or zero, and so does a negative
  // income; none of them makes the view fail.
  const auto odd = job_view_from_telemetry_json(
      util::parse_json(R"({"job_active":"yes","job_cargo":5,"job_income":-4})").value());
  EXPECT_EQ(util::dump_compact(odd), R"({"active":false,"cargo":"","dest":"","income":0,"source":""})");
  EXPECT_FALSE(job_view_from_telemetry_json(util::parse_json("[]").value())["active"].get<bool>());
}

// The count is fixed, so adding or removing a feature has to be matched here.
TEST(McpViews, FeatureNamesAreSorted) {
  const auto names = feature_names();
  ASSERT_EQ(names.size(), 26U);
  EXPECT_EQ(names.front(), "adaptive_speed");
  EXPECT_EQ(names[1], "auto_blinkers");
  EXPECT_EQ(names.back(), "use_cruise_control");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// ---- Through the session ----

TEST(McpSessionViews, StatusWithTelemetryAcquiresAndAsksEngaged) {
  FakeSession fakes;
  fakes.game->running = true;
  fakes.game->snapshot = driving_snapshot();
  fakes.controller->autopilot.set_engaged(true);
  McpServer session(fakes.deps());
  const auto out = session.call_tool("get_status", util::Json::object());
  ASSERT_TRUE(out);
  auto expected = driving_summary(driving_snapshot(), true);
  expected["connected"] = true;
  EXPECT_EQ(*out, expected);
  EXPECT_EQ(fakes.controller->acquisitions, 1);
}

// With telemetry at hand, a refused acquisition fails the whole tool instead of reporting the
// autopilot as not engaged.
TEST(McpSessionViews, StatusWithTelemetryFailsWithTheAcquisitionText) {
  FakeSession fakes;
  fakes.game->running = true;
  fakes.controller->acquire_failure = "service refused";
  McpServer session(fakes.deps());
  const auto out = session.call_tool("get_status", util::Json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "service refused");
}

// Without telemetry the reply is a success that carries an error member, and a refused acquisition
// shows only as autopilot_engaged false.
TEST(McpSessionViews, StatusWithoutPluginStillAcquiresAndSwallowsItsFailure) {
  FakeSession fakes;
  fakes.controller->acquire_failure = "service refused";
  McpServer session(fakes.deps());
  auto out = session.call_tool("get_status", util::Json::object());
  ASSERT_TRUE(out);
  EXPECT_EQ(util::dump_compact(*out),
            R"({"autopilot_engaged":false,"connected":false,"error":"game telemetry plugin not running"})");
  EXPECT_EQ(fakes.controller->acquisitions, 1);
  EXPECT_FALSE(session.holds_telemetry_link());  // a failed first connect keeps no link

  // A failed acquisition is not remembered: the next call tries again, which makes two attempts,
  // and now gets the real engaged state.
  fakes.controller->acquire_failure.reset();
  fakes.controller->autopilot.set_engaged(true);
  out = session.call_tool("get_status", util::Json::object());
  ASSERT_TRUE(out);
  EXPECT_TRUE((*out)["autopilot_engaged"].get<bool>());
  EXPECT_EQ(fakes.controller->acquisitions, 2);
}

TEST(McpSessionViews, TelemetryAndJobReadDirectlyWithoutTheController) {
  FakeSession fakes;
  fakes.game->running = true;
  fakes.game->snapshot = driving_snapshot();
  McpServer session(fakes.deps());
  const auto telemetry = session.call_tool("get_telemetry", util::Json::object());
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(*telemetry, shm::telemetry_to_json(driving_snapshot(), true));
  EXPECT_TRUE(telemetry->contains("flags"));
  const auto job = session.call_tool("get_job", util::Json::object());
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, job_view(driving_snapshot()));
  EXPECT_EQ(fakes.controller->acquisitions, 0);
  EXPECT_EQ(fakes.game->opened, 1);  // the link is kept between reads
}

// The game is not running, so the link cannot connect and both tools go through the controller.
TEST(McpSessionViews, TelemetryAndJobFallBackToTheController) {
  FakeSession fakes;
  McpServer session(fakes.deps());
  const auto telemetry = session.call_tool("get_telemetry", util::Json::object());
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(*telemetry, fakes.controller->autopilot.telemetry().value());
  const auto job = session.call_tool("get_job", util::Json::object());
  ASSERT_TRUE(job);
  EXPECT_EQ(util::dump_compact(*job), R"({"active":false,"cargo":"","dest":"","income":0,"source":""})");
  // Both tools used the same service; a successful acquisition is kept by the session.
  EXPECT_EQ(fakes.controller->acquisitions, 1);

  // Once the controller refuses too, there is no source left, and its text reaches the caller
  // unchanged.
  fakes.controller->autopilot.refuse("telemetry", "game telemetry unavailable (not attached)");
  for (const char* tool : {"get_telemetry", "get_job"}) {
    const auto out = session.call_tool(tool, util::Json::object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "game telemetry unavailable (not attached)");
  }
}

// The fake counts as connected only while the game runs, so stopping the game forces a new attempt
// on the next read.
TEST(McpSessionViews, HeldLinkReconnectsAndReportsReadFailures) {
  FakeSession fakes;
  fakes.game->running = true;
  McpServer session(fakes.deps());
  ASSERT_TRUE(session.read_telemetry());
  EXPECT_EQ(fakes.game->connects, 1);
  ASSERT_TRUE(session.read_telemetry());
  EXPECT_EQ(fakes.game->connects, 1);  // still connected: no new attempt

  fakes.game->running = false;
  auto out = session.read_telemetry();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kPluginNotRunning);
  // Unlike a failed first connect, a failed reconnect keeps the link, so a later read can try it
  // again without opening another.
  EXPECT_TRUE(session.holds_telemetry_link());

  fakes.game->running = true;
  fakes.game->read_failure = "telemetry seqlock never settled - plugin wedged?";
  out = session.read_telemetry();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "telemetry seqlock never settled - plugin wedged?");
  // One attempt at the start, one that failed while the game was stopped and one after it came
  // back. The read failure came after that third connect had succeeded.
  EXPECT_EQ(fakes.game->connects, 3);
  EXPECT_EQ(fakes.game->opened, 1);
}

// No service has been acquired, so the view reports the autopilot as not engaged.
TEST(McpSessionViews, DriveStatusViewWithTelemetry) {
  FakeSession fakes;
  fakes.game->running = true;
  fakes.game->snapshot = driving_snapshot();
  McpServer session(fakes.deps());
  auto expected = driving_summary(driving_snapshot(), false);
  expected["connected"] = true;
  EXPECT_EQ(session.drive_status_view(), expected);
  EXPECT_EQ(fakes.controller->acquisitions, 0);  // the view never acquires
}

}  // namespace
}  // namespace drovara::service::mcp

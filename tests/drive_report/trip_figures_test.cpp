// The trip's service stops in the driving report: which stops the world's trip wants, what the
// world allows on the way into one, and the game's trip lines judged against the stop's place.

#include "trip_figures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "drive_world.hpp"
#include "scenario.hpp"

namespace drovara::tools {
namespace {

// A straight road north, a gas station at 1000 m and another at 1500 m, a parking at 1200 m.
Scenario trip_world(const std::string& trip) {
  // The text is a fmt format string, so doubled braces print as single ones and the lone pair
  // after "trip" takes the argument. That argument must therefore be a whole JSON object, "{}" for
  // a trip with nothing set.
  auto s = parse_scenario(fmt::format(R"({{
    "schema": 1, "name": "trip", "game": "eut2",
    "roads": [{{"id": "road", "lanes": 1, "start": {{"x": 0, "z": 0, "heading_deg": 0}}, "pieces": [{{"straight": 2000}}]}}],
    "route": ["road"],
    "stops": [{{"kind": "fuel", "on": "road", "along": 1000}}, {{"kind": "rest", "on": "road", "along": 1200}},
              {{"kind": "fuel", "on": "road", "along": 1500}}],
    "truck": {{"place": {{"on": "road", "along": 20}}, "wheelbase": 4.0}},
    "trip": {}
  }})", trip));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return *s;
}

TEST(TripFigures, TheTripWantsTheFirstStopOfEachKindItIsLowOn) {
  struct Case {
    const char* trip;
    std::vector<double> wanted;  // m along
  };
  // A tank share of 0.12 or 90 l left wants fuel, while 200 l does not. The pump at 1500 m appears
  // in no case, as the one at 1000 m comes first.
  const Case cases[] = {{R"({})", {}},
                        {R"({"fuel_share": 0.12})", {1000}},
                        {R"({"fuel_l": 200})", {}},
                        {R"({"rest_min": 150})", {1200}},
                        {R"({"fuel_l": 90, "rest_min": 100})", {1000, 1200}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trip);
    const Scenario s = trip_world(c.trip);
    const RouteWorld w(s, {});
    std::vector<double> got;
    for (const auto& stop : w.service_stops()) got.push_back(stop.along);
    // Comparing the vectors checks order as well as content: in the last case 1000 must come
    // before 1200.
    EXPECT_EQ(got, c.wanted);
  }
}

TEST(TripFigures, TheWayIntoAWantedStopIsAllowedUntilItIsServed) {
  const Scenario s = trip_world(R"({"fuel_share": 0.1})");
  const RouteWorld w(s, {});
  // Hard: standing at the pump itself; gentle: 18 m/s from 350 m, the crawl of the last 140 m.
  EXPECT_NEAR(world_allowance(w, 990, 0, 2, {}, {}, false).speed_ms, std::sqrt(2 * 3.0 * 10), 1e-9);
  // With 10 m left the stop allows sqrt(60), about 7.7 m/s, well under the set speed of 80 km/h,
  // so the stop has to be the reason given.
  EXPECT_EQ(world_allowance(w, 990, 0, 2, {}, {}, false).reason, "stop");
  EXPECT_NEAR(world_allowance(w, 700, 0, 20, {}, {}, true).speed_ms, 18, 1e-9);
  // From here the crawl tapers with the distance left: 10.5 m/s at 120 m, 6.2 at 80 m and 3.2 at
  // 40 m.
  EXPECT_NEAR(world_allowance(w, 880, 0, 10, {}, {}, true).speed_ms, 10.5, 1e-9);
  EXPECT_NEAR(world_allowance(w, 920, 0, 6, {}, {}, true).speed_ms, 6.2, 1e-9);
  EXPECT_NEAR(world_allowance(w, 960, 0, 3, {}, {}, true).speed_ms, 3.2, 1e-9);
  // The gentle approach already ends 20 m short of the stop's place, the same distance at which
  // the next test counts a stop as met.
  EXPECT_NEAR(world_allowance(w, 980, 0, 0, {}, {}, true).speed_ms, 0, 1e-9);
  // Served, the truck drives on at its set speed.
  EXPECT_NEAR(world_allowance(w, 990, 0, 2, {}, {}, false, 1).speed_ms, 80 / 3.6, 1e-9);
}

TEST(TripFigures, EachWantedStopIsJudgedByTheGamesTripLine) {
  const Scenario s = trip_world(R"({"fuel_share": 0.1, "rest_min": 100})");
  const RouteWorld w(s, {});
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Verdict> verdicts;  // fuel, rest, then any unwanted stop
    // Distance from the truck to the pump at the first trip line, empty when no trip line came.
    std::optional<double> fuel_m;
  };
  // The road runs north from z = 0, so z = -980 is 980 m along, 20 m before the pump.
  const std::string at_pump = R"(world {"frame":100,"x":0,"z":-980,"heading":0,"trailer_heading":0,"vehicles":[]})";
  const std::string far = R"(world {"frame":100,"x":0,"z":-900,"heading":0,"trailer_heading":0,"vehicles":[]})";
  const std::string at_parking = R"(world {"frame":200,"x":0,"z":-1180,"heading":0,"trailer_heading":0,"vehicles":[]})";
  // A trip line carries no position, so the truck's place has to come from the world line fed
  // before it.
  const std::string refuelled = R"(trip {"frame":101,"event":"refuelled","fuel_l":800.0,"rest_min":99})";
  const std::string rested = R"(trip {"frame":201,"event":"rested","fuel_l":800.0,"rest_min":660})";
  // Trip lines are matched to the wanted stops in order. In "rested at the pump" the rest takes
  // the fuel stop's turn: its 20 m are measured, but the event is the wrong kind, and nothing is
  // left for the parking. A line beyond the wanted stops adds a missed figure of its own.
  const Case cases[] = {
      {"both served", {at_pump, refuelled, at_parking, rested}, {Verdict::met, Verdict::met}, 20.0},
      {"refuelled 100 m short", {far, refuelled, at_parking, rested}, {Verdict::missed, Verdict::met}, 100.0},
      {"never served", {at_pump}, {Verdict::missed, Verdict::missed}, std::nullopt},
      {"rested at the pump", {at_pump, rested}, {Verdict::missed, Verdict::missed}, 20.0},
      {"a third stop", {at_pump, refuelled, at_parking, rested, rested},
       {Verdict::met, Verdict::met, Verdict::missed}, 20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new judge for each case keeps the trip events of one from counting in the next.
    DriveJudge judge(w);
    for (const auto& l : c.lines) judge.line(l, {});
    const auto figures = trip_figures(w, judge.trip_events());
    // The size must match before going on, since the loop below indexes both vectors by the same
    // i.
    ASSERT_EQ(figures.size(), c.verdicts.size());
    for (std::size_t i = 0; i < figures.size(); ++i) EXPECT_EQ(figures[i].verdict, c.verdicts[i]) << figures[i].name;
    EXPECT_EQ(figures[0].name, "fuel stop at 1000 m");
    // Once both are known to be set or both empty, testing c.fuel_m alone is enough to dereference
    // the figure's value.
    ASSERT_EQ(figures[0].value.has_value(), c.fuel_m.has_value());
    if (c.fuel_m) {
      EXPECT_NEAR(*figures[0].value, *c.fuel_m, 1e-9);
    }
  }
}

}  // namespace
}  // namespace drovara::tools

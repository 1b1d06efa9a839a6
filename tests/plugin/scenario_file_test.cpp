// The stand-in game's scenario file: what a good file builds, and the table of refused files,
// each with its message.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "scenario.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::testing {
namespace {

using tools::parse_scenario;
using util::Json;

// A road of two lanes (straight, left arc, S-bend), a junction with a right turn, a road after
// it, and one of everything placed on them.
Json good_scenario() {
  return Json::parse(R"({
    "schema": 1, "name": "test", "description": "one of everything", "game": "eut2",
    "roads": [
      {"id": "r1", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0},
       "pieces": [{"straight": 100}, {"arc": {"radius": 200, "angle_deg": 90}}, {"s_bend": {"length": 60, "offset": 3.6}}]},
      {"id": "r2", "lanes": 1, "pieces": [{"straight": 50}]}
    ],
    "junctions": [
      {"id": "j1", "route_lane": "right",
       "lanes": [{"id": "through", "pieces": [{"straight": 30}]},
                 {"id": "right", "pieces": [{"arc": {"radius": 15, "angle_deg": -90}}]}]}
    ],
    "route": ["r1", "j1", "r2"],
    "traffic": [{"id": "slow", "place": {"on": "r1", "lane": 1, "along": 60},
                 "profile": [{"time": 0, "speed_kmh": 50}, {"time": 10, "speed_kmh": 0}]}],
    "lights": [{"id": "l1", "place": {"on": "j1", "lane": "right", "along": 0}, "green": 10, "yellow": 2, "red": 8}],
    "obstacles": [{"kind": "guard_rail", "x": 3, "z": -50, "size": [0.3, 0.8, 100]}],
    "signs": [{"on": "r1", "lane": 0, "along": 20, "limit_kmh": 80}],
    "stops": [{"kind": "fuel", "on": "r2", "along": 40}],
    "truck": {"place": {"on": "r1", "lane": 1, "along": 10}, "wheelbase": 4.2, "trailer_length": 8}
  })");
}

TEST(ScenarioFile, AGoodFileBuildsItsRoadsAndPlaces) {
  const auto s = parse_scenario(good_scenario().dump());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->description, "one of everything");
  ASSERT_EQ(s->roads.size(), 2u);
  const auto& r1 = s->roads[0];
  // 100 m, a quarter circle of 200 m radius in two pieces, one S-bend cubic.
  EXPECT_EQ(r1.curves.size(), 4u);
  EXPECT_NEAR(r1.length, 100 + 200 * std::numbers::pi / 2 + 60, 0.6);
  // After the left quarter turn the road runs towards -x, then the S-bend moves it 3.6 m right.
  EXPECT_NEAR(r1.end.heading, std::numbers::pi / 2, 1e-9);
  EXPECT_NEAR(r1.end.x, -200 - 60, 1e-6);
  EXPECT_NEAR(r1.end.z, -100 - 200 - 3.6, 1e-6);
  // The junction starts where r1 ends; r2 starts where its right turn ends.
  const auto& j1 = s->junctions[0];
  EXPECT_FALSE(j1.lanes[0].turn);
  EXPECT_TRUE(j1.lanes[1].turn);
  EXPECT_NEAR(s->roads[1].start->x, j1.lanes[1].end.x, 1e-9);
  EXPECT_NEAR(s->roads[1].start->heading, 0, 1e-9);
  // Lane 1 of two lanes lies half a lane width right of the road's middle.
  const auto truck = tools::scenario_pose(*s, s->truck.place);
  EXPECT_NEAR(truck.x, 1.8, 1e-6);
  EXPECT_NEAR(truck.z, -10, 1e-3);
  EXPECT_NEAR(truck.heading, 0, 1e-9);
  ASSERT_TRUE(s->truck.trailer_length);
  EXPECT_EQ(*s->truck.trailer_length, 8);
  // Without a model the truck is the ideal vehicle; the heavy truck's figures keep their defaults.
  EXPECT_FALSE(s->truck.heavy);
  EXPECT_EQ(s->truck.figures.mass_kg, 27'000);
  EXPECT_EQ(s->truck.figures.retarder_steps, 5);
  EXPECT_FALSE(s->truck.steering_lag);
  // A place 50 m into the arc on the road's middle: the road form's cubic keeps within about
  // 0.1 % of the circle's radius, and its heading within a few milliradians of the circle's.
  const auto p = tools::pose_along(r1.curves, 150);
  const double a = 50.0 / 200.0;
  EXPECT_NEAR(p.x, -200 * (1 - std::cos(a)), 0.25);
  EXPECT_NEAR(p.z, -100 - 200 * std::sin(a), 0.25);
  EXPECT_NEAR(p.heading, a, 5e-3);
  EXPECT_NEAR(s->traffic[0].profile[1].speed, 0, 0);
  EXPECT_NEAR(tools::profile_speed(s->traffic[0].profile, 5), 50 / 3.6, 1e-12);
  EXPECT_EQ(tools::profile_speed(s->traffic[0].profile, 10), 0);
  EXPECT_EQ(tools::light_phase(s->lights[0], 9.9), 0);
  EXPECT_EQ(tools::light_phase(s->lights[0], 11), 1);
  EXPECT_EQ(tools::light_phase(s->lights[0], 19), 2);
  EXPECT_EQ(tools::light_phase(s->lights[0], 20.5), 0);
}

// A lane drop as the game draws it: a junction whose lanes start on the two lanes of the road
// before it, the left one ending with its taper and the right one leading onto the one lane of the
// road after it, which starts where that lane ends; a lane beside them ends short of that road.
TEST(ScenarioFile, AJunctionsLanesJoinTheLanesOfTheRoadsBesideIt) {
  const auto s = parse_scenario(R"({
    "schema": 1, "name": "drop",
    "roads": [
      {"id": "two", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 100}]},
      {"id": "one", "lanes": 1, "pieces": [{"straight": 100}]},
      {"id": "three", "lanes": 3, "start": {"x": 500, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 100}]}
    ],
    "junctions": [
      {"id": "drop", "route_lane": "through",
       "lanes": [{"id": "ending", "from_lane": 0, "pieces": [{"straight": 35}, {"s_bend": {"length": 20, "offset": 1.8}}]},
                 {"id": "through", "from_lane": 1, "to_lane": 0, "pieces": [{"straight": 60}]},
                 {"id": "beside", "start_offset": 5.4, "pieces": [{"straight": 50}]}]}
    ],
    "route": ["two", "drop", "one"],
    "truck": {"place": {"on": "two", "lane": 0, "along": 10}}
  })");
  ASSERT_TRUE(s) << s.error().message;
  const auto& lanes = s->junctions[0].lanes;
  EXPECT_NEAR(lanes[0].curves.front().curve.start.x, -1.8, 1e-9);
  EXPECT_NEAR(lanes[0].end.x, 0.0, 1e-9);
  EXPECT_NEAR(lanes[1].curves.front().curve.start.x, 1.8, 1e-9);
  EXPECT_NEAR(lanes[2].curves.front().curve.start.x, 5.4, 1e-9);
  // The one-lane road goes on from the through lane's end, its lane centred there.
  ASSERT_TRUE(s->roads[1].start);
  EXPECT_NEAR(s->roads[1].start->x, 1.8, 1e-9);
  EXPECT_NEAR(s->roads[1].start->z, -160, 1e-9);
  const auto one = tools::scenario_lane_curves(*s, {"one", "", 0, 0});
  ASSERT_FALSE(one.empty());
  EXPECT_NEAR(shm::lane_curve_point(one.front().curve, 0, 0)->x, 1.8, 1e-9);
}

// A two-way road that climbs, then bends left on the level; a junction with a wide lane; a
// trailer with its own body length.
Json two_way_scenario() {
  return Json::parse(R"({
    "schema": 1, "name": "two way",
    "roads": [
      {"id": "r", "lanes": 1, "oncoming_lanes": 1, "lane_width": 3.5, "start": {"x": 0, "y": 2, "z": 0, "heading_deg": 0},
       "pieces": [{"straight": 100, "grade_pct": 5}, {"arc": {"radius": 150, "angle_deg": 90}}]}
    ],
    "junctions": [
      {"id": "j", "route_lane": "wide", "lanes": [{"id": "wide", "width": 5.5, "pieces": [{"straight": 20}]}]}
    ],
    "route": ["r", "j"],
    "traffic": [{"id": "oncoming", "place": {"on": "r", "lane": 0, "oncoming": true, "along": 10},
                 "profile": [{"time": 0, "speed_kmh": 50}]}],
    "truck": {"place": {"on": "r", "lane": 0, "along": 10}, "trailer_length": 7.7, "trailer_body_length": 13.6}
  })");
}

TEST(ScenarioFile, TwoWayRoadsClimbAndGiveEachLaneItsCentre) {
  const auto s = parse_scenario(two_way_scenario().dump());
  ASSERT_TRUE(s) << s.error().message;
  const auto lanes = tools::scenario_lanes(*s);
  ASSERT_EQ(lanes.size(), 3u);  // the road's own lane, its oncoming lane, the junction's lane
  EXPECT_TRUE(lanes[1].oncoming);

  const auto own = tools::scenario_lane_centre(*s, lanes[0]);
  const auto back = tools::scenario_lane_centre(*s, lanes[1]);
  const auto wide = tools::scenario_lane_centre(*s, lanes[2]);
  ASSERT_TRUE(own && back && wide);
  EXPECT_EQ(own->width, 3.5);
  EXPECT_EQ(wide->width, 5.5);
  // A one-lane road's lane is its reference line; 5 % over 100 m from 2 m up, then level.
  const auto top = tools::lane_centre_at(*own, 100);
  EXPECT_NEAR(top.x, 0, 1e-9);
  EXPECT_NEAR(top.z, -100, 1e-3);
  EXPECT_NEAR(top.y, 7, 1e-3);
  EXPECT_NEAR(tools::lane_centre_at(*own, 50).y, 4.5, 1e-3);
  EXPECT_NEAR(tools::lane_centre_at(*own, own->length).y, 7, 1e-9);
  // The oncoming lane runs the road backwards one lane width to its left: it ends at the road's
  // start, climbing down, heading the other way; it runs inside the left bend (laid out in the
  // road form, whose bend keeps within about 0.1 % of the circle's radius).
  EXPECT_NEAR(back->length, 100 + (150 - 3.5) * std::numbers::pi / 2, 0.2);
  const auto back_end = tools::lane_centre_at(*back, back->length);
  EXPECT_NEAR(back_end.x, -3.5, 1e-6);
  EXPECT_NEAR(back_end.z, 0, 1e-6);
  EXPECT_NEAR(back_end.y, 2, 1e-9);
  EXPECT_NEAR(std::remainder(back_end.heading - std::numbers::pi, 2 * std::numbers::pi), 0, 1e-6);
  // The junction lane goes on from the road's end at its height.
  EXPECT_NEAR(tools::lane_centre_at(*wide, 10).y, 7, 1e-9);

  // A point 1 m right of the own lane, half way up the climb: 4.5 m left of the oncoming lane.
  const auto on_own = tools::nearest_on_lane(*own, 1.0, -50);
  const auto on_back = tools::nearest_on_lane(*back, 1.0, -50);
  ASSERT_TRUE(on_own && on_back);
  EXPECT_NEAR(on_own->offset, 1.0, 1e-6);
  EXPECT_NEAR(on_own->centre.station, 50, 0.01);
  EXPECT_NEAR(on_own->centre.heading, 0, 1e-6);
  EXPECT_NEAR(on_back->offset, -4.5, 1e-6);
  EXPECT_NEAR(on_back->centre.station, back->length - 50, 0.01);
  EXPECT_NEAR(on_back->centre.y, 4.5, 1e-3);
  // The oncoming vehicle stands 10 m into its lane, near the far end of the road's arc.
  EXPECT_NEAR(tools::scenario_pose(*s, s->traffic[0].place).x, tools::lane_centre_at(*back, 10).x, 1e-9);

  const auto line = tools::lane_centre_polyline(*own, 40);
  ASSERT_GE(line.size(), 3u);
  EXPECT_EQ(line.front().station, 0);
  EXPECT_EQ(line[1].station, 40);
  EXPECT_EQ(line.back().station, own->length);
  EXPECT_FALSE(tools::scenario_lane_centre(*s, {"r", "", 1, 0, true}));

  EXPECT_EQ(tools::trailer_body_length(s->truck), 13.6);
  auto plain = s->truck;
  plain.trailer_body_length.reset();
  EXPECT_NEAR(tools::trailer_body_length(plain), 7.7 + 2.5, 1e-12);
}

struct RefusedFile {
  const char* name;
  std::function<void(Json&)> change;
  const char* error;
};

// A heavy rig's figures, each the file's or its default; a rigid truck carries no trailer's mass.
TEST(ScenarioFile, TheTruckRecordChoosesTheHeavyTruckAndItsFigures) {
  Json doc = good_scenario();
  doc["truck"].erase("trailer_length");
  doc["truck"].update(Json::parse(R"({"model": "heavy", "mass_t": 40, "brake_dead_time_s": 0.3, "retarder_steps": 3,
                                      "steering_lag_s": 0.25})"));
  const auto s = parse_scenario(doc.dump());
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->truck.heavy);
  EXPECT_EQ(s->truck.figures.mass_kg, 40'000);
  EXPECT_EQ(tools::cargo_kg(s->truck.figures), 34'000);
  EXPECT_EQ(s->truck.figures.brake_dead_time_s, 0.3);
  EXPECT_EQ(s->truck.figures.retarder_steps, 3);
  EXPECT_EQ(s->truck.figures.power_kw, 330);
  EXPECT_EQ(s->truck.steering_lag, 0.25);
}

class ScenarioRefusal : public ::testing::TestWithParam<RefusedFile> {};

TEST_P(ScenarioRefusal, NamesTheFault) {
  Json doc = good_scenario();
  GetParam().change(doc);
  const auto s = parse_scenario(doc.dump());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, GetParam().error);
}

const RefusedFile kRefusedFiles[] = {
    {"future_schema", [](Json& d) { d["schema"] = 2; }, "scenario.schema: version 2 is not known (this host reads 1)"},
    {"no_schema", [](Json& d) { d.erase("schema"); }, "scenario.schema: missing"},
    {"unknown_key", [](Json& d) { d["roads"][0]["lenght"] = 3; }, "scenario.roads[0].lenght: unknown key"},
    {"four_lanes", [](Json& d) { d["roads"][0]["lanes"] = 4; }, "scenario.roads[0].lanes: must be 1 to 3, not 4"},
    {"lanes_not_whole", [](Json& d) { d["roads"][0]["lanes"] = 1.5; },
     "scenario.roads[0].lanes: must be a whole number"},
    {"no_pieces", [](Json& d) { d["roads"][1]["pieces"] = Json::array(); },
     "scenario.roads[1].pieces: must have at least 1 entry"},
    {"two_kinds_in_a_piece", [](Json& d) { d["roads"][1]["pieces"][0]["arc"] = {{"radius", 10}, {"angle_deg", 5}}; },
     "scenario.roads[1].pieces[0]: must be one of \"straight\", \"arc\", \"s_bend\""},
    {"tight_arc", [](Json& d) { d["roads"][0]["pieces"][1]["arc"]["radius"] = 2; },
     "scenario.roads[0].pieces[1].arc.radius: must be 5 to 100000, not 2"},
    {"zero_arc", [](Json& d) { d["roads"][0]["pieces"][1]["arc"]["angle_deg"] = 0; },
     "scenario.roads[0].pieces[1].arc.angle_deg: must not be 0"},
    {"steep_s_bend", [](Json& d) { d["roads"][0]["pieces"][2]["s_bend"]["offset"] = 40; },
     "scenario.roads[0].pieces[2].s_bend.offset: must be at most half the length"},
    {"text_for_number", [](Json& d) { d["roads"][0]["pieces"][0]["straight"] = "100"; },
     "scenario.roads[0].pieces[0].straight: must be a number"},
    {"description_not_text", [](Json& d) { d["description"] = 1; }, "scenario.description: must be a text"},
    {"id_twice", [](Json& d) { d["traffic"][0]["id"] = "r1"; }, "scenario.traffic[0].id: \"r1\" is used twice"},
    {"route_to_nowhere", [](Json& d) { d["route"][1] = "j9"; }, "scenario.route[1]: no road or junction \"j9\""},
    {"route_twice", [](Json& d) { d["route"][2] = "r1"; }, "scenario.route[2]: \"r1\" is on the route twice"},
    {"route_without_start", [](Json& d) { d["roads"][0].erase("start"); },
     "scenario.route[0]: \"r1\" starts the route and needs a \"start\""},
    {"unrouted_without_start", [](Json& d) { d["route"] = Json::array({"r1"}); },
     "scenario.roads[1].start: missing (the road is not on the route)"},
    {"no_route_lane", [](Json& d) { d["junctions"][0]["route_lane"] = "left"; },
     "scenario.junctions[0].route_lane: no lane \"left\" in this junction"},
    {"lane_past_road", [](Json& d) { d["truck"]["place"]["lane"] = 2; },
     "scenario.truck.place.lane: road \"r1\" has 2 lane(s)"},
    {"past_lane_end", [](Json& d) { d["stops"][0]["along"] = 51; },
     "scenario.stops[0].along: lies past the lane's end at 50.0 m"},
    {"unknown_junction_lane", [](Json& d) { d["lights"][0]["place"]["lane"] = "left"; },
     "scenario.lights[0].place.lane: junction \"j1\" has no lane \"left\""},
    {"profile_late_start", [](Json& d) { d["traffic"][0]["profile"][0]["time"] = 1; },
     "scenario.traffic[0].profile[0].time: the first point must be at 0"},
    {"profile_backwards", [](Json& d) { d["traffic"][0]["profile"][1]["time"] = 0; },
     "scenario.traffic[0].profile[1].time: must be later than the point before"},
    {"no_green", [](Json& d) { d["lights"][0]["green"] = 0; }, "scenario.lights[0].green: must be above 0, not 0"},
    {"obstacle_kind", [](Json& d) { d["obstacles"][0]["kind"] = "wall"; },
     "scenario.obstacles[0].kind: \"wall\" is none of \"box\", \"guard_rail\", \"terrain\""},
    {"obstacle_size", [](Json& d) { d["obstacles"][0]["size"] = Json::array({1, 2}); },
     "scenario.obstacles[0].size: must be [width, height, length]"},
    {"stop_kind", [](Json& d) { d["stops"][0]["kind"] = "shop"; },
     "scenario.stops[0].kind: \"shop\" is none of \"fuel\", \"rest\""},
    {"game", [](Json& d) { d["game"] = "bus"; }, "scenario.game: \"bus\" is none of \"eut2\", \"ats\""},
    {"short_trailer", [](Json& d) { d["truck"]["trailer_length"] = 1; },
     "scenario.truck.trailer_length: must be 3 to 16, not 1"},
    {"four_oncoming_lanes", [](Json& d) { d["roads"][0]["oncoming_lanes"] = 4; },
     "scenario.roads[0].oncoming_lanes: must be 0 to 3, not 4"},
    {"no_oncoming_lane", [](Json& d) { d["traffic"][0]["place"]["oncoming"] = true; },
     "scenario.traffic[0].place.lane: road \"r1\" has 0 oncoming lane(s)"},
    {"oncoming_not_a_truth", [](Json& d) { d["traffic"][0]["place"]["oncoming"] = 1; },
     "scenario.traffic[0].place.oncoming: must be true or false"},
    {"oncoming_junction_lane", [](Json& d) { d["lights"][0]["place"]["oncoming"] = true; },
     "scenario.lights[0].place.oncoming: a junction's lanes have no oncoming lanes"},
    {"truck_oncoming", [](Json& d) { d["roads"][0]["oncoming_lanes"] = 1; d["truck"]["place"] = {{"on", "r1"}, {"lane", 0}, {"oncoming", true}, {"along", 5}}; },
     "scenario.truck.place.oncoming: the truck starts on a lane of the route's way"},
    {"steep_grade", [](Json& d) { d["roads"][0]["pieces"][0]["grade_pct"] = 20; },
     "scenario.roads[0].pieces[0].grade_pct: must be -15 to 15, not 20"},
    {"grade_alone", [](Json& d) { d["roads"][1]["pieces"][0] = {{"grade_pct", 2}}; },
     "scenario.roads[1].pieces[0]: must be one of \"straight\", \"arc\", \"s_bend\""},
    {"start_height_text", [](Json& d) { d["roads"][0]["start"]["y"] = "up"; },
     "scenario.roads[0].start.y: must be a number"},
    {"narrow_junction_lane", [](Json& d) { d["junctions"][0]["lanes"][0]["width"] = 2; },
     "scenario.junctions[0].lanes[0].width: must be 2.5 to 8, not 2"},
    {"body_without_trailer", [](Json& d) { d["truck"].erase("trailer_length"); d["truck"]["trailer_body_length"] = 13.6; },
     "scenario.truck.trailer_body_length: needs a \"trailer_length\""},
    {"body_short_of_axle", [](Json& d) { d["truck"]["trailer_body_length"] = 9; },
     "scenario.truck.trailer_body_length: must reach past the trailer's axle, 9 m from the body's front"},
    {"long_body", [](Json& d) { d["truck"]["trailer_body_length"] = 25; },
     "scenario.truck.trailer_body_length: must be 4 to 20, not 25"},
    {"from_lane_past_road", [](Json& d) { d["junctions"][0]["lanes"][1]["from_lane"] = 2; },
     "scenario.junctions[0].lanes[1].from_lane: road \"r1\" has 2 lane(s)"},
    {"to_lane_past_road", [](Json& d) { d["junctions"][0]["lanes"][1]["to_lane"] = 1; },
     "scenario.junctions[0].lanes[1].to_lane: road \"r2\" has 1 lane(s)"},
    {"from_lane_without_road", [](Json& d) { d["route"] = Json::array({"j1", "r2"}); d["junctions"][0]["start"] = {{"x", 0}, {"z", 0}, {"heading_deg", 0}}; d["roads"][0].erase("start"); d["roads"][0]["start"] = {{"x", 50}, {"z", 0}, {"heading_deg", 0}}; d["junctions"][0]["lanes"][1]["from_lane"] = 0; d["traffic"] = Json::array(); d["signs"] = Json::array(); },
     "scenario.junctions[0].lanes[1].from_lane: no road comes before this junction on the route"},
    {"to_lane_off_route", [](Json& d) { d["route"] = Json::array({"r1", "j1"}); d["roads"][1]["start"] = {{"x", 0}, {"z", 0}, {"heading_deg", 0}}; d["stops"] = Json::array(); d["junctions"][0]["lanes"][1]["to_lane"] = 0; },
     "scenario.junctions[0].lanes[1].to_lane: no road follows this junction on the route"},
    {"from_lane_and_offset", [](Json& d) { d["junctions"][0]["lanes"][1]["from_lane"] = 0; d["junctions"][0]["lanes"][1]["start_offset"] = 1; },
     "scenario.junctions[0].lanes[1]: has both \"from_lane\" and \"start_offset\""},
    {"lane_meets_no_lane", [](Json& d) {
       d["junctions"][0]["lanes"][1]["to_lane"] = 0;
       d["junctions"][0]["lanes"][0]["to_lane"] = 0; },
     "scenario.junctions[0].lanes[0].to_lane: the lane ends 21.21 m and 90.0 degrees from lane 0 of road \"r2\""},
    {"ending_lane_on_the_road_after", [](Json& d) {
       d["junctions"][0]["lanes"][0]["pieces"] = Json::array({{{"arc", {{"radius", 15}, {"angle_deg", -90}}}}}); },
     "scenario.junctions[0].lanes[0]: ends on the start of road \"r2\" without a \"to_lane\": a lane that ends stops short of the road after"},
    {"vehicle", [](Json& d) { d["vehicle"] = "bus"; }, "scenario.vehicle: \"bus\" is none of \"truck\", \"car\""},
    {"fuel_twice", [](Json& d) { d["trip"] = {{"fuel_l", 90}, {"fuel_share", 0.1}}; },
     "scenario.trip: takes \"fuel_l\" or \"fuel_share\", not both"},
    {"fuel_share_above_one", [](Json& d) { d["trip"] = {{"fuel_share", 12}}; },
     "scenario.trip.fuel_share: must be 0 to 1, not 12"},
    {"map_scale_below_one", [](Json& d) { d["trip"] = {{"map_scale", 0.5}}; },
     "scenario.trip.map_scale: must be 1 to 100, not 0.5"},
    {"no_truck", [](Json& d) { d.erase("truck"); }, "scenario.truck: missing"},
    {"unknown_model", [](Json& d) { d["truck"]["model"] = "kinematic"; },
     "scenario.truck.model: must be \"ideal\" or \"heavy\", not \"kinematic\""},
    {"light_rig", [](Json& d) { d["truck"]["mass_t"] = 8; }, "scenario.truck.mass_t: must be 10 to 44, not 8"},
    {"overloaded_rig", [](Json& d) { d["truck"]["mass_t"] = 60; }, "scenario.truck.mass_t: must be 10 to 44, not 60"},
    {"weak_engine", [](Json& d) { d["truck"]["power_kw"] = 50; }, "scenario.truck.power_kw: must be 150 to 600, not 50"},
    {"brake_beyond_the_tyres", [](Json& d) { d["truck"]["brake_decel"] = 10; },
     "scenario.truck.brake_decel: must be 3 to 8, not 10"},
    {"slow_brake", [](Json& d) { d["truck"]["brake_build_up_s"] = 3; },
     "scenario.truck.brake_build_up_s: must be 0.05 to 1.5, not 3"},
    {"fractional_retarder", [](Json& d) { d["truck"]["retarder_steps"] = 2.5; },
     "scenario.truck.retarder_steps: must be a whole number"},
    {"slow_wheel", [](Json& d) { d["truck"]["steering_lag_s"] = 2; },
     "scenario.truck.steering_lag_s: must be 0 to 1, not 2"},
    {"not_an_object", [](Json& d) { d = Json::array(); }, "scenario: must be an object"},
};

INSTANTIATE_TEST_SUITE_P(Table, ScenarioRefusal, ::testing::ValuesIn(kRefusedFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScenarioFile, TextThatIsNoJsonAndMissingFilesAreRefused) {
  const auto text = parse_scenario("{\"schema\": 1,");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message.rfind("not JSON: ", 0), 0u) << text.error().message;
  TempDir dir;
  const auto missing = tools::load_scenario(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (dir / "none.json").string() + ": cannot be read");
}

// Every scenario the project ships loads.
TEST(ScenarioFile, TheShippedScenariosLoad) {
  int loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DROVARA_SCENARIO_DIR)) {
    if (entry.path().extension() != ".json") continue;
    const auto s = tools::load_scenario(entry.path());
    EXPECT_TRUE(s) << s.error().message;
    ++loaded;
  }
  EXPECT_GE(loaded, 1);
}

}  // namespace
}  // namespace drovara::testing

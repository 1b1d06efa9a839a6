// The driving report's figures on small drives: world lines as the stand-in game writes them, in
// a small world, judged against its file; and the figures that need no world on plain samples.

#include "drive_figures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drive_picture.hpp"
#include "drive_world.hpp"
#include "scenario.hpp"

namespace drovara::tools {
namespace {

// A two-lane straight of 1000 m north (forward is -z, right is +x): lane 0 left of the
// reference line, lane 1 right of it, 3.6 m each; a tractor of 4 m wheelbase in lane 1.
constexpr const char* kStraight = R"({
  "schema": 1, "name": "straight", "game": "eut2",
  "roads": [{"id": "road", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 1000}]}],
  "route": ["road"],
  "truck": {"place": {"on": "road", "lane": 1, "along": 20}, "wheelbase": 4.0}
})";

Scenario parsed(const char* text) {
  auto s = parse_scenario(text);
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : Scenario{};
}

// The truck at a moment: its rear axle `along` m down the road, `x` m right of the middle,
// with the vehicles' entries as the world line writes them.
struct Moment {
  double t = 0;
  double along = 0;
  double x = 1.8;
  std::string vehicles;
  std::string buttons;  // a buttons line just before this world line
  std::string gps_state = "GPS STEER";
  bool parking_brake = false;
  // The truck's longitudinal truth as the heavy truck's game writes it; empty: none.
  std::string truck;
};

// The "truck" object of a world line: height, acceleration, pedal, each brake's deceleration.
std::string truth(double y, double a, double pedal, double service, double retarder = 0, double engine_brake = 0,
                  int retarder_level = 0) {
  return fmt::format(R"("truck":{{"y":{},"a":{},"pedal":{},"service":{},"retarder":{},"engine_brake":{},)"
                     R"("retarder_level":{},"engine_brake_on":{}}})",
                     y, a, pedal, service, retarder, engine_brake, retarder_level, engine_brake > 0);
}

std::string world_line(const Moment& m) {
  // The host writes frame i at game time (i + 1) / 60.
  const long frame = std::lround(m.t * 60) - 1;
  return fmt::format(R"(world {{"frame":{},"x":{},"z":{},"heading":0,"trailer_heading":0,"vehicles":[{}]{}}})", frame,
                     m.x, -m.along, m.vehicles, m.truck.empty() ? "" : "," + m.truck);
}

// A car of 4.5 m standing or driving in lane 1 with its centre at `along`.
std::string car(double along, double x = 1.8) { return fmt::format(R"(["car",{},{},0,0.9,2.25])", x, -along); }

ScenarioFigures judged(const Scenario& s, const std::vector<Moment>& moments, WorldRules rules = {},
                       FigureOptions options = {}) {
  const RouteWorld world(s, rules);
  DriveJudge judge(world);
  for (const auto& m : moments) {
    ControllerWords words{m.gps_state, "active", true, m.parking_brake, 0};
    if (!m.buttons.empty()) judge.line("buttons: " + m.buttons, words);
    judge.line(world_line(m), words);
  }
  options.trailer = false;
  options.end_m = world.drivable_end();
  return compute_figures("case", judge.samples(), judge.contacts(), options);
}

// 0.1 s apart from t = 0.1 on; `shape` sets each moment from its time.
std::vector<Moment> drive(double seconds, const std::function<void(Moment&)>& shape) {
  std::vector<Moment> out;
  for (int i = 1; i <= std::lround(seconds * 10); ++i) {
    Moment m;
    m.t = 0.1 * i;
    shape(m);
    out.push_back(m);
  }
  return out;
}

const Figure& named(const ScenarioFigures& f, const std::string& name) {
  const Figure* got = find_figure(f, name);
  if (!got) ADD_FAILURE() << "no figure " << name << "\n" << figures_table({f});
  static const Figure none{};
  return got ? *got : none;
}

// Drives at 20 m/s from 20 m for `moving` s, then stands for `standing` s.
std::vector<Moment> drive_then_stand(double moving, double standing, const std::function<void(Moment&)>& extra = {}) {
  return drive(moving + standing, [&](Moment& m) {
    m.along = 20 + 20 * std::min(m.t, moving);
    if (m.t > moving) m.gps_state = "WAIT ROUTE";
    if (extra) extra(m);
  });
}

TEST(DriveFigures, AStandstillOfMoreThan20sIsAStallInItsWord) {
  const auto f = judged(parsed(kStraight), drive_then_stand(10, 25));
  EXPECT_EQ(named(f, "stalls").value, 1.0);
  EXPECT_EQ(named(f, "stalls").verdict, Verdict::missed);
  // The front axle stands 4 m ahead of the rear axle's 220 m.
  EXPECT_NE(named(f, "stalls").note.find("at 224 m for 25 s in \"WAIT ROUTE\""), std::string::npos)
      << named(f, "stalls").note;
  EXPECT_EQ(named(f, "finished").value, 0.0);
  EXPECT_EQ(named(f, "finished").verdict, Verdict::missed);
  EXPECT_FALSE(f.passed());
}

TEST(DriveFigures, StandingShorterOrHeldOrAtTheEndIsNoStall) {
  struct Case {
    const char* what;
    std::vector<Moment> moments;
    double finished;
  };
  const Case cases[] = {
      {"standing 15 s", drive_then_stand(10, 15), 0},
      // A car standing 8 m ahead of the cab holds the truck for as long as it stands.
      {"behind a standing car", drive_then_stand(10, 25, [](Moment& m) { m.vehicles = car(220 + 4 + 1.5 + 8 + 2.25); }), 0},
      // The rear axle 980 m down: the front axle within 30 m of where its cab meets the road's end.
      {"at the end", drive(72, [](Moment& m) { m.along = 20 + 20 * std::min(m.t, 48.0); }), 1},
  };
  for (const auto& c : cases) {
    const auto f = judged(parsed(kStraight), c.moments);
    EXPECT_EQ(named(f, "stalls").value, 0.0) << c.what << ": " << named(f, "stalls").note;
    EXPECT_EQ(named(f, "finished").value, c.finished) << c.what;
  }
}

// The rear axle crabs from lane 1 to lane 0 between 2 s and 6 s at 20 m/s, the heading held
// straight, so the front axle runs beside it: it crosses the line at 4 s. The controller's word
// never says it changes lanes; the line says so.
std::vector<Moment> lane_change(bool signalled) {
  return drive(12, [&](Moment& m) {
    m.along = 20 + 20 * m.t;
    m.x = 1.8 - 3.6 * std::clamp((m.t - 2) / 4, 0.0, 1.0);
    if (signalled && std::fabs(m.t - 1.0) < 0.01) m.buttons = "lblinker";
    if (signalled && std::fabs(m.t - 1.5) < 0.01) m.buttons = "none";
  });
}

TEST(DriveFigures, ALaneChangeIsTimedByTheFrontAxleAtTheLine) {
  const auto f = judged(parsed(kStraight), lane_change(true));
  EXPECT_EQ(named(f, "lane changes").value, 1.0);
  EXPECT_NE(named(f, "lane changes").note.find("1 left, 0 right"), std::string::npos) << named(f, "lane changes").note;
  // From leaving the old centre's 0.3 m band (2.33 s) to reaching the new one's (5.67 s).
  ASSERT_TRUE(named(f, "lane change time").value);
  EXPECT_NEAR(*named(f, "lane change time").value, 3.33, 0.11);
  EXPECT_NEAR(*named(f, "lane change length").value, 66.7, 2.1);
  EXPECT_EQ(named(f, "lane changes within room").verdict, Verdict::met);  // within max(5 v, 60) = 100 m
  EXPECT_EQ(named(f, "lane changes signalled").verdict, Verdict::met);
  EXPECT_EQ(named(f, "blinker presses").value, 1.0);
  // Lane keeping is judged around the change: only the drift before it left the band counts.
  EXPECT_LT(*named(f, "cross-track front max").value, 0.3);

  const auto unsignalled = judged(parsed(kStraight), lane_change(false));
  EXPECT_EQ(named(unsignalled, "lane changes signalled").value, 0.0);
  EXPECT_EQ(named(unsignalled, "lane changes signalled").verdict, Verdict::missed);
}

// A car drives at 10 m/s in the truck's lane; the truck comes up behind it at 20 m/s and keeps
// going, as if it had lost the car, until the gap is 15 m: faster than the car where the world
// allows no more than the car's speed, and a time gap of 0.75 s where the settings ask 2 s.
TEST(DriveFigures, ASurgeBehindALeadIsAboveTheAllowedSpeed) {
  const double car_start = 20 + 5.5 + 100 + 2.25;
  const auto surge = judged(parsed(kStraight), drive(8.5, [&](Moment& m) {
    m.along = 20 + 20 * m.t;
    m.vehicles = car(car_start + 10 * m.t);
  }));
  const Figure& over = named(surge, "speed over allowed");
  EXPECT_EQ(over.verdict, Verdict::missed) << over.note;
  EXPECT_NE(over.note.find("the lead allows"), std::string::npos) << over.note;
  ASSERT_TRUE(named(surge, "lead gap min").value);
  EXPECT_NEAR(*named(surge, "lead gap min").value, 15.0, 0.6);
  EXPECT_NEAR(*named(surge, "lead time gap min").value, 0.75, 0.03);
  EXPECT_EQ(named(surge, "lead time gap min").verdict, Verdict::missed);

  // The same truck falling in behind at the car's speed 45 m back: nothing to judge against it,
  // and no reason to be faster: a gentle driver keeps twice the gap and 15 m more.
  const auto following = judged(parsed(kStraight), drive(8.5, [&](Moment& m) {
    m.along = 20 + 10 * m.t;
    m.vehicles = car(20 + 5.5 + 45 + 2.25 + 10 * m.t);
  }));
  EXPECT_EQ(named(following, "speed over allowed").verdict, Verdict::met) << named(following, "speed over allowed").note;
  EXPECT_EQ(named(following, "lead time gap min").verdict, Verdict::met);
  EXPECT_EQ(named(following, "speed under reachable").verdict, Verdict::met) << named(following, "speed under reachable").note;
}

// A queue start: the truck stands 5 m behind a standing car; at 5 s the car moves off at 1 m/s²
// up to 10 m/s, and the truck sets off a second later. Its time gap is judged from 10 s after the
// start on; until it has opened to the setting it is no miss of the lead time gap, which a truck
// that never opens it never reaches. A truck standing far behind was not queued.
TEST(DriveFigures, TheTimeGapAfterAQueueStartIsJudgedFromTenSecondsOn) {
  struct Case {
    const char* name;
    double standing_gap_m;
    std::function<double(double)> truck_speed;  // m/s at game time t
    std::optional<double> gap_after;            // s, the figure's value; none: no queue start
    Verdict verdict;
    bool opened;  // the lead time gap is judged once the gap is open
  };
  const auto car_distance = [](double t) {
    const double r = std::clamp(t - 5, 0.0, 10.0);
    return 0.5 * r * r + 10 * std::max(t - 15, 0.0);
  };
  const Case cases[] = {
      {"opens the gap at 0.7 m/s²", 5, [](double t) { return std::clamp(0.7 * (t - 6), 0.0, 10.0); }, 3.6, Verdict::met, true},
      // The car's speed half a second late: the gap it stood at, and 5 m more.
      {"keeps the car's speed half a second late", 5, [](double t) { return std::clamp(t - 5.5, 0.0, 10.0); }, 1.0,
       Verdict::missed, false},
      {"stood 100 m behind", 100, [](double t) { return std::clamp(0.7 * (t - 6), 0.0, 10.0); }, std::nullopt,
       Verdict::met, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double truck = 0;
    const auto figures = judged(parsed(kStraight), drive(40, [&](Moment& m) {
      truck += 0.1 * c.truck_speed(m.t);
      m.along = 20 + truck;
      m.vehicles = car(20 + 5.5 + c.standing_gap_m + 2.25 + car_distance(m.t));
    }));
    if (!c.gap_after) {
      EXPECT_FALSE(find_figure(figures, "time gap after a queue start"));
      continue;
    }
    const Figure& after = named(figures, "time gap after a queue start");
    ASSERT_TRUE(after.value);
    EXPECT_NEAR(*after.value, *c.gap_after, 0.1);
    EXPECT_EQ(after.verdict, c.verdict) << after.note;
    const Figure* lead_min = find_figure(figures, "lead time gap min");
    EXPECT_EQ(lead_min != nullptr, c.opened);
    if (lead_min) {
      EXPECT_EQ(lead_min->verdict, Verdict::met) << lead_min->note;
    }
  }
}

TEST(DriveFigures, AWheelPastTheLaneEdgeIsMeasuredFromTheFilesLane) {
  struct Case {
    double offset;  // of the whole truck, right of lane 1's centre
    double past;    // its outer wheels 1.25 m out, the lane's edge 1.8 m out
    Verdict verdict;
  };
  for (const Case c : {Case{0.3, 0.0, Verdict::met}, Case{0.8, 0.25, Verdict::missed}, Case{-0.6, 0.05, Verdict::met}}) {
    const auto f = judged(parsed(kStraight), drive(3, [&](Moment& m) {
      m.along = 20 + 20 * m.t;
      m.x = 1.8 + c.offset;
    }));
    const Figure& edge = named(f, "wheels past the lane edge");
    ASSERT_TRUE(edge.value);
    EXPECT_NEAR(*edge.value, c.past, 1e-3) << c.offset;
    EXPECT_EQ(edge.verdict, c.verdict) << c.offset;
    EXPECT_NEAR(*named(f, "cross-track front max").value, std::fabs(c.offset), 1e-3);
  }
}

// A right turn of 30 m radius at a junction between two straights, its lane `width` wide, and a
// tractor of 4 m wheelbase pulling a trailer whose axle runs 8 m behind the kingpin.
Scenario right_turn(double width) {
  return parsed(fmt::format(R"({{
    "schema": 1, "name": "turn", "game": "eut2",
    "roads": [{{"id": "approach", "lanes": 1, "start": {{"x": 0, "z": 0, "heading_deg": 0}}, "pieces": [{{"straight": 100}}]}},
              {{"id": "exit", "lanes": 1, "pieces": [{{"straight": 100}}]}}],
    "junctions": [{{"id": "crossing", "route_lane": "right",
      "lanes": [{{"id": "right", "width": {}, "pieces": [{{"arc": {{"radius": 30, "angle_deg": -90}}}}]}}]}}],
    "route": ["approach", "crossing", "exit"],
    "truck": {{"place": {{"on": "approach", "along": 20}}, "wheelbase": 4.0, "trailer_length": 8}}
  }})", width).c_str());
}

// The rig drives the turn at 10 m/s with its rear axle on the lane's centre until the turn and
// `swing` m outside it in the turn, the trailer following its kingpin as a trailer does, until
// the front axle reaches the turn's end.
ScenarioFigures judged_turn(const Scenario& s, double swing) {
  constexpr double kR = 30, kTrailer = 8, kWheelbase = 4;
  const RouteWorld world(s, {});
  DriveJudge judge(world);
  const auto heading_at = [&](double along) { return along > 100 ? -(along - 100) / kR : 0.0; };
  double trailer_heading = 0;
  for (int i = 1; 20 + i + kWheelbase < 100 + kR * std::numbers::pi / 2; ++i) {
    const double t = 0.1 * i, along = 20 + 10 * t;
    for (int k = 9; k >= 0; --k) {
      trailer_heading += 0.01 * 10 / kTrailer * std::sin(heading_at(along - 0.1 * k) - trailer_heading);
    }
    double x = 0, z = -along;
    if (along > 100) {
      const double phi = (along - 100) / kR, r = kR + swing;
      x = kR - r * std::cos(phi);
      z = -100 - r * std::sin(phi);
    }
    const long frame = std::lround(t * 60) - 1;
    judge.line(fmt::format(R"(world {{"frame":{},"x":{},"z":{},"heading":{},"trailer_heading":{},"vehicles":[]}})",
                           frame, x, z, heading_at(along), trailer_heading),
               ControllerWords{"GPS STEER", "active", true, false, 0});
  }
  FigureOptions options;
  options.end_m = world.drivable_end();
  return compute_figures("turn", judge.samples(), judge.contacts(), options);
}

// In a junction turn the cab swings out on purpose: lane keeping is judged on the roads, and in
// the turn each axle's wheels against the lane's edges, the side named.
TEST(DriveFigures, InAJunctionTurnEachAxleIsJudgedAgainstTheLanesEdges) {
  struct Case {
    double width, swing;
    double front, trailer;  // past the outer and the inner edge
    Verdict front_verdict, trailer_verdict;
  };
  // Rear axle on radius r: the front axle on sqrt(r^2 + 16), the trailer's on sqrt(r^2 - 64); the
  // rig's wheels 1.25 m either side of its axles.
  const double front_out = std::hypot(30.5, 4.0) - 30 + 1.25, trailer_in = 30 - std::sqrt(30.0 * 30 - 64) + 1.25;
  const Case cases[] = {
      {3.6, 0.5, front_out - 1.8, 30 - std::sqrt(30.5 * 30.5 - 64) + 1.25 - 1.8, Verdict::missed, Verdict::met},
      {3.6, 0, std::hypot(30.0, 4.0) - 30 + 1.25 - 1.8, trailer_in - 1.8, Verdict::met, Verdict::missed},
      {6.0, 0.5, front_out - 3.0, 30 - std::sqrt(30.5 * 30.5 - 64) + 1.25 - 3.0, Verdict::met, Verdict::met},
  };
  for (const auto& c : cases) {
    const auto f = judged_turn(right_turn(c.width), c.swing);
    const std::string what = fmt::format("{} m lane, {} m swing\n{}", c.width, c.swing, figures_table({f}));
    const Figure& front = named(f, "turn: front past lane edge");
    const Figure& trailer = named(f, "turn: trailer past lane edge");
    ASSERT_TRUE(front.value && trailer.value) << what;
    // The file's arc is the road form's cubic, a few centimetres off the circle; the trailer
    // nears its circle by the turn's end.
    EXPECT_NEAR(*front.value, std::max(c.front, 0.0), 0.05) << what;
    EXPECT_EQ(front.verdict, c.front_verdict) << what;
    EXPECT_NEAR(*trailer.value, std::max(c.trailer, 0.0), 0.1) << what;
    EXPECT_EQ(trailer.verdict, c.trailer_verdict) << what;
    if (c.front > 0.1) {
      EXPECT_NE(front.note.find("outer edge"), std::string::npos) << what;
    }
    if (c.trailer > 0.1) {
      EXPECT_NE(trailer.note.find("inner edge"), std::string::npos) << what;
    }
    EXPECT_EQ(named(f, "turn: rear past lane edge").verdict, Verdict::met) << what;
    // The front's swing is no lane-keeping error: only the approach, on the line, counts.
    EXPECT_LT(*named(f, "cross-track front max").value, 0.01) << what;
    EXPECT_EQ(named(f, "wheels past the lane edge").verdict, Verdict::met) << what;
  }
}

// What the world allows at a place of a road with a 90 km/h sign at 100 m, a bend of 200 m
// radius from 600 m and a light at 900 m; set to 80 km/h, braking at 3 m/s^2 toward a lower
// limit, the curve speed sqrt(2 m/s^2 r).
TEST(DriveWorld, TheAllowanceIsTheLowestLimitAheadBrakedToward) {
  const Scenario s = parsed(R"({
    "schema": 1, "name": "limits", "game": "eut2",
    "roads": [{"id": "road", "lanes": 1, "start": {"x": 0, "z": 0, "heading_deg": 0},
               "pieces": [{"straight": 600}, {"arc": {"radius": 200, "angle_deg": 45}}, {"straight": 500}]}],
    "route": ["road"],
    "lights": [{"id": "l", "place": {"on": "road", "along": 900}, "green": 10, "yellow": 3, "red": 20}],
    "signs": [{"on": "road", "along": 100, "limit_kmh": 50}],
    "truck": {"place": {"on": "road", "along": 20}, "wheelbase": 4.0}
  })");
  const RouteWorld w(s, {});
  struct Case {
    double along, t, speed;
    std::optional<double> gap, lead;
    double allowed;  // m/s
    const char* reason;
  };
  const double curve = std::sqrt(2.0 * 200);
  const Case cases[] = {
      {20, 0, 10, {}, {}, 80 / 3.6, "set"},
      {90, 0, 10, {}, {}, std::sqrt(50 / 3.6 * 50 / 3.6 + 2 * 3 * 10), "sign"},  // the sign 10 m ahead
      {200, 0, 10, {}, {}, 50 / 3.6, "sign"},
      {500, 0, 10, {}, {}, 50 / 3.6, "sign"},
      {650, 0, 10, {}, {}, 50 / 3.6, "sign"},
      // Green at 5 s, red at 20 s: a red line with the cab 18.5 m short of it.
      {880, 20, 10, {}, {}, std::sqrt(2 * 3 * (900 - 1.5 - 880)), "light"},
      {880, 5, 10, {}, {}, 50 / 3.6, "sign"},
      // A lead at 5 m/s 20 m ahead, the settings' gap 10 m: 5 + sqrt(2 * 3 * (20 - 10)).
      {300, 0, 10, 20.0, 5.0, 5 + std::sqrt(2 * 3 * 10.0), "lead"},
      {300, 0, 10, 8.0, 5.0, 5, "lead"},
  };
  for (const auto& c : cases) {
    const Allowance a = world_allowance(w, c.along, c.t, c.speed, c.gap, c.lead, false);
    EXPECT_NEAR(a.speed_ms, c.allowed, 0.05) << c.along << " m at " << c.t << " s";
    EXPECT_EQ(a.reason, c.reason) << c.along << " m at " << c.t << " s";
  }
  // Without the sign the bend's own speed holds in it, and the end of the road 500 m past it.
  Scenario open = s;
  open.signs.clear();
  const RouteWorld w2(open, {});
  // The bend is laid out in the road form, whose curvature strays about 1 % from the circle's.
  EXPECT_NEAR(world_allowance(w2, 650, 5, 10, {}, {}, false).speed_ms, curve, 0.2);
  EXPECT_EQ(world_allowance(w2, 650, 5, 10, {}, {}, false).reason, "curve");
  EXPECT_NEAR(w2.route_length(), 600 + 200 * std::numbers::pi / 4 + 500, 0.5);
}

// A manual set speed reads no sign, so a world with a sign below it is driven on the road's limits.
TEST(DriveWorld, ASignBelowTheSetSpeedAsksForTheRoadsLimits) {
  const Scenario base = parsed(kStraight);
  struct Case {
    std::vector<double> signs_kmh;
    double set_kmh;
    bool on_limits;
  };
  const Case cases[] = {{{}, 80, false}, {{90}, 80, false}, {{80}, 80, false}, {{90, 70}, 80, true}, {{50}, 40, false}};
  for (const auto& c : cases) {
    Scenario s = base;
    double along = 100;
    for (const double kmh : c.signs_kmh) s.signs.push_back({{"road", "", 0, along += 100}, kmh / 3.6});
    WorldRules rules;
    rules.set_kmh = c.set_kmh;
    EXPECT_EQ(RouteWorld(s, rules).signs_below_set_speed(), c.on_limits) << c.signs_kmh.size() << " signs at " << c.set_kmh;
  }
}

// A box across a one-lane street ends what can be driven short of it; one in a lane of a
// two-lane road leaves the other lane.
TEST(DriveWorld, ABoxAcrossTheRoadIsItsEnd) {
  Scenario one = parsed(R"({
    "schema": 1, "name": "box", "game": "eut2",
    "roads": [{"id": "street", "lanes": 1, "start": {"x": 0, "z": 0, "heading_deg": 0}, "pieces": [{"straight": 400}]}],
    "route": ["street"],
    "obstacles": [{"kind": "box", "x": 0, "y": 1, "z": -110, "heading_deg": 0, "size": [2.5, 2, 2]}],
    "truck": {"place": {"on": "street", "along": 20}, "wheelbase": 4.0}
  })");
  EXPECT_NEAR(RouteWorld(one, {}).drivable_end(), 110 - 1 - 1.5, 0.05);
  EXPECT_EQ(RouteWorld(one, {}).end_reason(), "a box across the road");
  Scenario two = parsed(kStraight);
  two.obstacles = one.obstacles;
  two.obstacles[0].x = 1.8;
  EXPECT_NEAR(RouteWorld(two, {}).drivable_end(), 1000 - 1.5, 0.05);
}

struct StopCase {
  const char* what;
  double short_m;
  Verdict verdict;
  bool parks;  // sets the parking brake 5 s after it stops
};

// A red light (red from 2 s on) 200 m down the road: the truck runs up at 10 m/s and stands
// with its cab `short_m` short of the line.
TEST(DriveFigures, AStopAtARedLineIsJudgedByWhereTheCabStands) {
  Scenario s = parsed(kStraight);
  s.lights.push_back({"l", {"road", "", 1, 200}, 1, 1, 100, 0});
  // A stop may stand a little past the line, as the figure allows: that runs no red light.
  for (const StopCase c : {StopCase{"at the line", 0.6, Verdict::met, true}, StopCase{"just past", -0.5, Verdict::met, false},
                           StopCase{"far short", 6.0, Verdict::missed, false}}) {
    const double stand = 200 - 5.5 - c.short_m;
    const auto f = judged(s, drive(40, [&](Moment& m) {
      m.along = std::min(20 + 10 * m.t, stand);
      m.parking_brake = c.parks && m.t > (stand - 20) / 10 + 5;
    }));
    const Figure& stop = named(f, "stop short of the line");
    ASSERT_TRUE(stop.value) << c.what;
    EXPECT_NEAR(*stop.value, c.short_m, 0.05) << c.what;
    EXPECT_EQ(stop.verdict, c.verdict) << c.what;
    EXPECT_EQ(named(f, "parking brake").value, c.parks ? 1.0 : 0.0) << c.what;
    EXPECT_EQ(named(f, "red lights run").value, 0.0) << c.what;
    EXPECT_EQ(named(f, "stalls").value, 0.0) << c.what << ": the red light holds it";
  }
  const auto through = judged(s, drive(30, [&](Moment& m) { m.along = 20 + 10 * m.t; }));
  EXPECT_EQ(named(through, "red lights run").value, 1.0);
  EXPECT_EQ(named(through, "red lights run").verdict, Verdict::missed);
}

// A stop before a box in the lane is judged by how far short of it the cab stands.
TEST(DriveFigures, AStopBeforeABoxIsJudgedByItsMargin) {
  Scenario s = parsed(kStraight);
  s.obstacles.push_back({ScenarioObstacle::Kind::Box, 1.8, 1, -200, 0, 2.5, 2, 2});
  struct Case {
    double short_m;
    Verdict verdict;
  };
  for (const Case c : {Case{1.0, Verdict::met}, Case{0.2, Verdict::missed}, Case{4.0, Verdict::missed},
                       Case{-0.6, Verdict::missed}}) {
    // The box's near face at 199 m; the cab reaches 5.5 m ahead of the rear axle.
    const double stand = 199 - 5.5 - c.short_m;
    const auto f = judged(s, drive(40, [&](Moment& m) { m.along = std::min(20 + 10 * m.t, stand); }));
    const Figure& margin = named(f, "stop margin");
    ASSERT_TRUE(margin.value) << c.short_m;
    EXPECT_NEAR(*margin.value, c.short_m, 0.05);
    EXPECT_EQ(margin.verdict, c.verdict) << c.short_m;
  }
}

// A descent's braking: the service brake's share of the work the brakes did while the road fell
// by more than 3 %; hard braking and a pulsing pedal on the way to the stop at its foot.
TEST(DriveFigures, ADescentsBrakingIsSharedOutAndAPulsingPedalCounted) {
  struct Case {
    const char* what;
    double service, retarder;
    bool pulsing;
    double hard_decel;
    double share_pct;
    int reversals;
  };
  for (const Case c : {Case{"retarder", 0.1, 0.5, false, 3.0, 100 * 0.1 / 0.6, 0},
                       Case{"service brake", 0.6, 0.0, true, 5.0, 100.0, 8}}) {
    const auto f = judged(parsed(kStraight), drive(60, [&](Moment& m) {
      // Down 6 % for 40 s at 15 m/s, then a stop on the level from 15 m/s over 5 s.
      const double down = std::min(m.t, 40.0);
      m.along = 20 + 15 * down + (m.t > 40 ? 15 * std::min(m.t - 40, 5.0) - 1.5 * std::pow(std::min(m.t - 40, 5.0), 2) : 0);
      const double y = -0.06 * 15 * down;
      if (m.t <= 40) {
        m.truck = truth(y, 0, c.service > 0.2 ? 0.1 : 0.02, c.service, c.retarder, 0, c.retarder > 0 ? 3 : 0);
      } else if (m.t <= 45) {
        const bool up = std::fmod(m.t, 1.0) < 0.5;
        const double pedal = c.pulsing ? (up ? 0.6 : 0.3) : 0.5;
        m.truck = truth(y, -c.hard_decel, pedal, 3.0);
      } else {
        m.truck = truth(y, 0, 0.2, 0);
      }
    }));
    const Figure& share = named(f, "descent service-brake share");
    ASSERT_TRUE(share.value) << c.what;
    EXPECT_NEAR(*share.value, c.share_pct, 1.0) << c.what;
    EXPECT_EQ(share.verdict, c.share_pct <= 20 ? Verdict::met : Verdict::missed) << c.what;
    const Figure& hard = named(f, "time above 4 m/s^2 braking");
    EXPECT_NEAR(hard.value.value_or(-1), c.hard_decel > 4 ? 5.0 : 0.0, 0.15) << c.what;
    const Figure& pedal = named(f, "brake reversals per stop");
    if (c.pulsing) EXPECT_GE(pedal.value.value_or(-1), c.reversals) << c.what;
    else EXPECT_LE(pedal.value.value_or(99), 1) << c.what;
    EXPECT_EQ(pedal.verdict, c.reversals <= 2 ? Verdict::met : Verdict::missed) << c.what;
    EXPECT_NEAR(named(f, "retarder in use").value.value_or(-1), c.retarder > 0 ? 40.0 : 0.0, 0.15) << c.what;
  }
}

TEST(DriveFigures, ContactsAndHandBacksFail) {
  std::vector<DriveSample> samples(10);
  for (int i = 0; i < 10; ++i) {
    samples[i].t = 0.1 * i;
    samples[i].engaged = i < 4 || i >= 6;
    samples[i].at_end = true;
    if (i == 4) samples[i].assistance = "driver_override";
  }
  const auto f = compute_figures("case", samples, 1);
  EXPECT_EQ(named(f, "contacts").verdict, Verdict::missed);
  ASSERT_EQ(f.hand_backs.size(), 1u);
  EXPECT_EQ(f.hand_backs[0].reason, "driver_override");
  EXPECT_EQ(named(f, "hand-backs").verdict, Verdict::missed);
  EXPECT_FALSE(f.passed());
}

TEST(DriveFigures, JsonAndTableCarryEveryFigureWithItsTargetAndVerdict) {
  const auto f = judged(parsed(kStraight), drive_then_stand(10, 25));
  const auto j = nlohmann::json::parse(figures_json({f}));
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["scenario"], "case");
  EXPECT_EQ(j[0]["passed"], false);
  EXPECT_EQ(j[0]["figures"].size(), f.figures.size());
  for (const auto& g : j[0]["figures"]) {
    if (g["name"] == "stalls") {
      EXPECT_EQ(g["verdict"], "MISSED");
    }
  }
  const std::string table = figures_table({f});
  EXPECT_NE(table.find("< 0.3 m"), std::string::npos) << table;
  EXPECT_NE(table.find(fmt::format("{:<16} FAILED", "case")), std::string::npos) << table;
}

// The picture of a drive: the file's lanes and the truck's track from above, each event marked and
// listed where the truck was, the plot below; a contact and the stretch off the road stand out.
TEST(DriveFigures, ThePictureShowsTheLanesTheTrackAndWhatHappened) {
  Scenario s = parsed(kStraight);
  const RouteWorld world(s, {});
  DriveJudge judge(world);
  const ControllerWords words{"GPS STEER", "active", true, false, 0};
  for (const auto& m : drive(20, [](Moment& m) {
         m.along = 20 + 10 * std::min(m.t, 15.0);
         if (m.t > 12) m.x = 30;  // off every lane
       })) {
    judge.line(world_line(m), words);
    if (std::fabs(m.t - 10) < 1e-9) judge.line("contact 1: the tractor touched box 0 at frame 599", words);
  }
  const auto events = drive_events(judge.samples(), judge.contact_times());
  std::vector<std::string> whats;
  for (const auto& e : events) whats.push_back(e.what);
  EXPECT_EQ(whats, (std::vector<std::string>{"start", "contact", "off the road", "stop", "end"}));
  const std::string svg = drive_picture_svg("straight", s, judge.samples(), events);
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = svg.find("<polyline", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GE(lines, 2u * 2 + 1 + 3);  // two lanes drawn twice, the track, the plot's series
  EXPECT_NE(svg.find("2 contact at 10 s"), std::string::npos) << svg;
  EXPECT_NE(svg.find("3 off the road"), std::string::npos) << svg;
  EXPECT_NE(svg.find("speed and cross-track"), std::string::npos);
}

TEST(DriveFigures, PlotIsOneSvgWithALinePerSeriesAndGapsWhereAValueIsMissing) {
  std::vector<DriveSample> samples(20);
  for (int i = 0; i < 20; ++i) {
    samples[i].distance_m = 2.0 * i;
    samples[i].speed_kmh = 70;
    samples[i].allowed_kmh = 80;
    samples[i].front_offset_m = i == 10 ? std::nullopt : std::optional<double>(0.1);
    samples[i].steering = 0.05;
  }
  const std::string svg = drive_plot_svg("highway", samples);
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = svg.find("<polyline", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 5u);  // allowed, speed, cross-track in two pieces, steering
  EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);
  EXPECT_EQ(drive_plot_svg("empty", {}).find("<polyline"), std::string::npos);
  EXPECT_NE(drive_plot_svg("a<b & c", {}).find("a&lt;b &amp; c"), std::string::npos);
}

}  // namespace
}  // namespace drovara::tools

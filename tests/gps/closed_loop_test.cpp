// The steering law in the closed loop: the harness's kinematic truck driven by the law at 20 and
// 50 Hz along straights, arcs, S-bends, a lane change and a junction turn with a trailer. Each
// row asserts a few trajectory metrics; the bounds were set from the first green run and frozen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "gps/steering_law.hpp"
#include "support/steering_harness.hpp"

namespace drovara::gps {
namespace {

using testing::LawAnswer;
using testing::LawCall;
using testing::LoopSetup;
using testing::TrackBuilder;
using testing::Trajectory;
using testing::TruckModel;

constexpr double kLoopPi = std::numbers::pi;

LawAnswer answer_of(const native::NativeResult<SteerCommand>& r) {
  if (!r) return {std::nullopt, std::string(r.error().word())};
  return {r->steer, r->status};
}

SteerContext loop_context(const LawCall& c, double wheelbase) {
  SteerContext context;
  context.yaw_rate = c.yaw_rate;
  context.wheelbase_m = wheelbase;
  context.path_complete = true;
  return context;
}

testing::SteerLaw following_law(double wheelbase) {
  return [wheelbase](const LawCall& c) {
    return answer_of(gps_drive::steer_along_lanes(c.lanes, c.t0, c.x, c.z, c.heading, c.speed, 0,
                                                  loop_context(c, wheelbase), config::TuningConfig{}));
  };
}

struct LoopRow {
  std::string name;
  std::vector<native::LaneCurve> track;
  TruckModel truck;
  LoopSetup setup;
  std::function<void(const Trajectory&)> check;
  std::function<testing::SteerLaw(double law_hz)> law;  // empty: lane following
};

std::vector<native::LaneCurve> arc_track(double radius) {
  // Long enough for a steady stretch of 250 m on the arc, or half a circle.
  const double angle = std::min(300.0 / radius, kLoopPi);
  return TrackBuilder(0, 0, 0).straight(60).arc(radius, angle).straight(60).lanes();
}

double arc_speed(double radius) { return std::min(std::sqrt(1.5 * radius), 25.0); }

std::vector<LoopRow> loop_rows(double law_hz) {
  std::vector<LoopRow> rows;
  const auto straight = TrackBuilder(0, 0, 0).straight(400).lanes();

  {
    LoopRow row{"recovery from 1 m and 3 degrees", straight, {}, {}, {}, {}};
    row.setup.speed = 15;
    row.setup.distance_m = 250;
    row.setup.start_offset_m = 1.0;
    row.setup.start_heading_error = -3.0 * kLoopPi / 180;  // pointing away from the line
    row.setup.start_steer = 0;
    row.check = [](const Trajectory& t) {
      EXPECT_GT(t.samples.front().steer, 0) << "right of the line steers left";
      // The deadband holds the truck anywhere within 0.18 m of a straight line.
      EXPECT_LE(t.settled_at(0.2), 60.0);
      EXPECT_GT(t.min_cross(), -0.25) << "overshoot";
      EXPECT_LT(t.max_abs_cross(100), 0.2);
    };
    rows.push_back(row);
  }
  {
    LoopRow row{"aligned truck", straight, {}, {}, {}, {}};
    row.setup.speed = 20;
    row.setup.distance_m = 300;
    row.check = [](const Trajectory& t) {
      EXPECT_EQ(t.max_abs_cross(), 0.0);
      for (const auto& s : t.samples) ASSERT_EQ(s.steer, 0.0) << "at " << s.travelled << " m";
    };
    rows.push_back(row);
  }
  for (double radius : {50.0, 150.0, 400.0}) {
    LoopRow row{"arc of " + std::to_string(static_cast<int>(radius)) + " m", arc_track(radius), {}, {}, {}, {}};
    row.setup.speed = arc_speed(radius);
    const double arc_length = radius * std::min(300.0 / radius, kLoopPi);
    row.setup.distance_m = 60 + arc_length + 40;
    const double from = 60 + 40, to = 60 + arc_length - 20;
    row.check = [from, to](const Trajectory& t) {
      EXPECT_LE(t.max_abs_cross(from, to), 0.3) << "steady";
      const double late = (from + to) / 2;
      EXPECT_LT(t.cross_peak_to_peak(late, to), 0.05) << "no sustained oscillation";
      EXPECT_LT(t.steer_peak_to_peak(late, to), 0.05) << "no sustained oscillation";
      EXPECT_EQ(t.failures, 0);
    };
    rows.push_back(row);
  }
  {
    // Two 200 m arcs of 30 degrees, the second turning back, at the arcs' speed.
    const double radius = 200;
    const auto s_bend =
        TrackBuilder(0, 0, 0).straight(60).arc(radius, kLoopPi / 6).arc(radius, -kLoopPi / 6).straight(100).lanes();
    LoopRow row{"S-bend", s_bend, {}, {}, {}, {}};
    row.setup.speed = arc_speed(radius);
    row.setup.distance_m = 60 + 2 * radius * kLoopPi / 6 + 60;
    row.check = [](const Trajectory& t) {
      EXPECT_LT(t.max_abs_cross(), 0.5);
      EXPECT_EQ(t.failures, 0);
    };
    rows.push_back(row);
  }
  // Actuators that do not do what they are told, into and out of a 150 m arc at its speed.
  const auto actuator_track = TrackBuilder(0, 0, 0).straight(60).arc(150, 2.0).straight(100).lanes();
  struct Imperfect {
    const char* name;
    TruckModel truck;
  };
  std::vector<Imperfect> imperfect{{"gain 0.8", {}}, {"gain 1.25", {}}, {"lag 0.15 s", {}}, {"one-tick delay", {}}};
  imperfect[0].truck.gain = 0.8;
  imperfect[1].truck.gain = 1.25;
  imperfect[2].truck.lag_s = 0.15;
  imperfect[3].truck.one_tick_delay = true;
  for (const Imperfect& im : imperfect) {
    LoopRow row{im.name, actuator_track, im.truck, {}, {}, {}};
    row.setup.speed = arc_speed(150);
    row.setup.distance_m = 60 + 300 + 60;
    row.check = [](const Trajectory& t) {
      EXPECT_LT(t.max_abs_cross(), 0.5);
      EXPECT_EQ(t.failures, 0);
    };
    rows.push_back(row);
  }
  // The stand-in game's own steering, every flaw at once: a wheel of 0.6 rad at full lock where
  // the law assumes 0.65, a 0.1 s lag, a rate limit and the command one tick late. Into a 150 m
  // arc and out, and along gentle bends of 700 to 2000 m at 80 km/h, where the whole command of
  // the bend is smaller than the deadband: the truck neither rides to the outside nor ripples.
  TruckModel game_like;
  game_like.gain = 0.6 / 0.65;
  game_like.lag_s = 0.1;
  game_like.rate_limit = 0.5;
  game_like.one_tick_delay = true;
  {
    LoopRow row{"every actuator flaw at once", actuator_track, game_like, {}, {}, {}};
    row.setup.speed = arc_speed(150);
    row.setup.distance_m = 60 + 300 + 60;
    row.check = [](const Trajectory& t) {
      EXPECT_LT(t.max_abs_cross(), 0.4);
      EXPECT_LT(t.steer_peak_to_peak(60 + 150, 60 + 280), 0.05) << "no sustained oscillation";
      EXPECT_EQ(t.failures, 0);
    };
    rows.push_back(row);
  }
  {
    // A quick wheel that lags and is rate-limited: the yaw-rate damping is what keeps the
    // recovery from a step off the line from swinging.
    TruckModel lively = game_like;
    lively.gain = 1.25;
    lively.lag_s = 0.3;
    LoopRow row{"recovery with a lively lagging wheel", straight, lively, {}, {}, {}};
    row.setup.speed = 10;
    row.setup.start_offset_m = 1.0;
    row.setup.start_steer = 0;
    row.setup.distance_m = 300;
    row.check = [](const Trajectory& t) {
      EXPECT_GT(t.min_cross(), -0.1) << "overshoot";
      EXPECT_LE(t.settled_at(0.1), 80.0);
      EXPECT_LT(t.cross_peak_to_peak(150), 0.02) << "no sustained swing";
      EXPECT_EQ(t.failures, 0);
    };
    rows.push_back(row);
  }
  for (double radius : {700.0, 1200.0, 2000.0}) {
    const double angle = 600 / radius;
    LoopRow row{"gentle bend of " + std::to_string(static_cast<int>(radius)) + " m", 
                TrackBuilder(0, 0, 0).straight(100).arc(radius, angle).straight(100).lanes(), game_like, {}, {}, {}};
    row.setup.speed = 80 / 3.6;
    row.setup.distance_m = 100 + 600 + 50;
    row.check = [](const Trajectory& t) {
      EXPECT_LT(t.max_abs_cross(100 + 150, 100 + 550), 0.08) << "steady near the line";
      double lo = 1e9, hi = -1e9;
      for (const auto& s : t.samples) {
        if (s.travelled < 100 + 150 || s.travelled > 100 + 550) continue;
        lo = std::min(lo, s.lateral_accel);
        hi = std::max(hi, s.lateral_accel);
      }
      EXPECT_LT(hi - lo, 0.1) << "no ripple of the lateral acceleration";
    };
    rows.push_back(row);
  }
  {
    // Out of a bend onto a long straight at 80 km/h with a small offset and heading error left:
    // the truck settles on the line instead of drifting across the deadband and back.
    LoopRow row{"settling on a long straight", TrackBuilder(0, 0, 0).straight(1500).lanes(), game_like, {}, {}, {}};
    row.setup.speed = 80 / 3.6;
    row.setup.start_offset_m = 0.12;
    row.setup.start_heading_error = 0.003;
    row.setup.distance_m = 1400;
    row.check = [](const Trajectory& t) {
      EXPECT_LT(t.cross_peak_to_peak(300, 1400), 0.1) << "no periodic error";
      EXPECT_LT(t.max_abs_cross(300, 1400), 0.05);
    };
    rows.push_back(row);
  }
  // Lane changes of 3.6 m at 20 m/s onto the lane to the right, on a two-lane road and on lanes
  // that jump into the target lane at a seam. The harness tracks the target lane.
  for (bool seam : {false, true}) {
    const auto origin = TrackBuilder(0, 0, 0).straight(80).straight(600).lanes();
    const auto target = testing::shifted_lanes(origin, 3.6);
    LoopRow row{seam ? "lane change over a seam" : "lane change", target, {}, {}, {}, {}};
    row.setup.speed = 20;
    row.setup.start_t = 30.0 / 80;  // the seam lies 50 m ahead, where the change is half done
    row.setup.start_offset_m = -3.6;
    row.setup.distance_m = 250;
    row.law = [origin, target, seam](double) -> testing::SteerLaw {
      auto changing = std::make_shared<bool>(true);
      return [origin, target, seam, changing](const LawCall& c) {
        if (*changing && std::fabs(c.cross) < 0.25) *changing = false;  // arrived: follow the new lane
        if (seam && c.lane_index > 0) *changing = false;
        if (!*changing) {
          return answer_of(gps_drive::steer_along_lanes(c.lanes, c.t0, c.x, c.z, c.heading, c.speed, 0,
                                                        loop_context(c, 4.0), config::TuningConfig{}));
        }
        std::vector<native::LaneCurve> lanes(origin.begin() + static_cast<long>(c.lane_index), origin.end());
        if (seam) lanes.back() = target.back();
        return answer_of(gps_drive::steer_along_lanes(lanes, c.t0, c.x, c.z, c.heading, c.speed, 3.6,
                                                      loop_context(c, 4.0), config::TuningConfig{}));
      };
    };
    row.check = [](const Trajectory& t) {
      const double start = t.samples.front().travelled;
      // Along an S-curve of about 1 m/s² at 20 m/s (84 m for 3.6 m), well within the 5 s of
      // room a pass asks for, and gentle: a loaded truck is not thrown across.
      EXPECT_LE(t.settled_at(0.2) - start, 5 * 20.0 + 30) << "done";
      double peak = 0;
      for (const auto& s : t.samples) peak = std::max(peak, std::fabs(s.lateral_accel));
      EXPECT_LE(peak, 1.5) << "lateral acceleration of the change";
      EXPECT_LT(t.max_cross(), 0.3) << "overshoot";
      std::size_t hand_over = 0;
      for (std::size_t i = 1; i < t.samples.size(); ++i) {
        if (t.samples[i].status == "GPS STEER" && t.samples[i - 1].status == "LANE CHANGE") hand_over = i;
      }
      ASSERT_GT(hand_over, 0u);
      EXPECT_LT(std::fabs(t.samples[hand_over].steer - t.samples[hand_over - 1].steer), 0.08)
          << "no steering jump at GPS STEER";
      EXPECT_EQ(t.failures, 0);
    };
    rows.push_back(row);
  }
  {
    // A 30 m junction turn at 5 m/s with a 6.8 m wheelbase tractor and its semitrailer.
    const auto turn = TrackBuilder(0, 0, 0).straight(40).junction_begin().arc(30, kLoopPi / 2).junction_end().straight(80).lanes();
    LoopRow row{"junction turn with a trailer", turn, {}, {}, {}, {}};
    row.truck.wheelbase_m = 6.8;
    row.truck.trailer_length_m = 8.0;
    row.setup.speed = 5;
    row.setup.distance_m = 40 + 30 * kLoopPi / 2 + 40;
    const double from = 40 + 15, to = 40 + 30 * kLoopPi / 2;
    row.law = [](double) { return following_law(6.8); };
    row.check = [from, to](const Trajectory& t) {
      EXPECT_GT(t.max_cross(from, to), 0.1) << "the tractor keeps to the outside of the bend";
      EXPECT_GT(t.min_cross(from, to), -0.2);
      EXPECT_LT(t.max_abs_trailer_cross(), 1.0) << "the trailer axle stays near the lane";
      EXPECT_EQ(t.failures, 0);
    };
    rows.push_back(row);
  }
  {
    // A 15 m right junction turn at 5 m/s with a 4 m tractor whose 9 m trailer the law knows: it
    // swings out in the bend, and leaves it without running wide onto the exit's lane while the
    // trailer still turns.
    const auto turn =
        TrackBuilder(0, 0, 0).straight(40).junction_begin().arc(15, -kLoopPi / 2).junction_end().straight(60).lanes();
    LoopRow row{"tight junction turn, trailer known", turn, {}, {}, {}, {}};
    row.truck.trailer_length_m = 9.0;
    row.setup.speed = 5;
    row.setup.distance_m = 40 + 15 * kLoopPi / 2 + 40;
    const double exit = 40 + 15 * kLoopPi / 2;
    row.law = [](double) {
      return [](const LawCall& c) {
        SteerContext context = loop_context(c, 4.0);
        context.trailer_axle_m = 9.0;
        return answer_of(gps_drive::steer_along_lanes(c.lanes, c.t0, c.x, c.z, c.heading, c.speed, 0, context,
                                                      config::TuningConfig{}));
      };
    };
    row.check = [exit](const Trajectory& t) {
      EXPECT_LT(t.min_cross(exit - 15, exit), -0.05) << "the rear axle keeps to the outside (left) of the bend";
      double front_out = 0;
      for (const auto& x : t.samples) {
        if (x.travelled >= exit && x.travelled <= exit + 15) front_out = std::max(front_out, -(x.cross - 4.0 * std::sin(x.heading_error)));
      }
      // Turning by the chord to a target on the exit instead, the front ran 0.8 m and the rear
      // axle 0.74 m out.
      EXPECT_LT(front_out, 0.55) << "the cab's front wheels stay in a 3.6 m exit lane";
      EXPECT_LT(t.max_abs_cross(exit, exit + 15), 0.55) << "the rear axle on the exit";
      EXPECT_EQ(t.failures, 0);
    };
    rows.push_back(row);
  }
  (void)law_hz;
  return rows;
}

class ClosedLoop : public ::testing::TestWithParam<double> {};

TEST_P(ClosedLoop, Table) {
  const double law_hz = GetParam();
  for (LoopRow& row : loop_rows(law_hz)) {
    SCOPED_TRACE(row.name + " at " + std::to_string(static_cast<int>(law_hz)) + " Hz");
    row.setup.law_hz = law_hz;
    const auto law = row.law ? row.law(law_hz) : following_law(row.truck.wheelbase_m);
    const Trajectory t = testing::run_closed_loop(row.track, row.truck, row.setup, law);
    ASSERT_FALSE(t.samples.empty());
    ASSERT_GE(t.samples.back().travelled, row.setup.distance_m - 1.0) << "the run reached its end";
    if (std::getenv("DROVARA_LOOP_METRICS")) {
      std::printf("%-34s %2.0f Hz: max|e| %.3f min %.3f max %.3f settled %.1f steps %.3f trailer %.3f fails %d\n",
                  row.name.c_str(), law_hz, t.max_abs_cross(), t.min_cross(), t.max_cross(), t.settled_at(0.1),
                  t.max_steer_step(), t.max_abs_trailer_cross(), t.failures);
    }
    row.check(t);
  }
}

INSTANTIATE_TEST_SUITE_P(LawRates, ClosedLoop, ::testing::Values(20.0, 50.0));

// Road bends with the stand-in game's steering and a 4 m tractor pulling a 10.5 m trailer, once
// with the trailer unknown to the law and once known: known, the rig swings out so that the
// trailer's axle cuts in less, while the front axle runs out hardly further than it did, and an
// S-bend's reversals take the swing back instead of throwing the cab across.
TEST(ClosedLoopTrailer, AKnownTrailerCutsRoadBendsLessWithoutTheFrontRunningOut) {
  struct Row {
    const char* what;
    double radius;
    bool s_bend;
    double trailer_gain;  // m the trailer's worst cut must shrink by at least
  };
  const Row rows[] = {{"60 m bends left and right", 60, false, 0.05},
                      {"80 m bends left and right", 80, false, 0.05},
                      {"60 m S-bends", 60, true, 0}};
  TruckModel truck;
  truck.gain = 0.6 / 0.65;
  truck.lag_s = 0.1;
  truck.rate_limit = 0.5;
  truck.one_tick_delay = true;
  truck.trailer_length_m = 10.5;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const double angle = row.s_bend ? kLoopPi / 3 : kLoopPi / 2;
    TrackBuilder b(0, 0, 0);
    b.straight(80).arc(row.radius, angle);
    if (row.s_bend) {
      b.arc(row.radius, -angle).arc(row.radius, angle);
    } else {
      b.straight(60).arc(row.radius, -angle);
    }
    const auto track = b.straight(80).lanes();
    LoopSetup setup;
    setup.speed = std::sqrt(1.9 * row.radius);
    setup.distance_m = 80 + row.radius * angle * (row.s_bend ? 3 : 2) + (row.s_bend ? 0 : 60) + 60;
    struct Worst {
      double front = 0, trailer = 0;
    };
    const auto drive = [&](double known_trailer) {
      const auto law = [known_trailer](const LawCall& c) {
        SteerContext context = loop_context(c, 4.0);
        context.trailer_axle_m = known_trailer;
        return answer_of(gps_drive::steer_along_lanes(c.lanes, c.t0, c.x, c.z, c.heading, c.speed, 0, context,
                                                      config::TuningConfig{}));
      };
      const Trajectory t = testing::run_closed_loop(track, truck, setup, law);
      EXPECT_EQ(t.failures, 0);
      Worst w;
      for (const auto& s : t.samples) {
        w.front = std::max(w.front, std::fabs(s.front_cross));
        w.trailer = std::max(w.trailer, std::fabs(s.trailer_cross));
      }
      return w;
    };
    const Worst unknown = drive(0);
    const Worst known = drive(10.5);
    if (std::getenv("DROVARA_LOOP_METRICS")) {
      std::printf("%-26s front %.3f -> %.3f, trailer %.3f -> %.3f\n", row.what, unknown.front, known.front,
                  unknown.trailer, known.trailer);
    }
    EXPECT_LT(known.trailer, unknown.trailer - row.trailer_gain) << "the trailer cuts in less";
    EXPECT_LT(known.front, unknown.front + 0.03) << "the front runs out hardly further";
  }
}

// Long road bends at highway speed (a 150 m bend at the speed it is driven at), each way, with the
// stand-in game's steering, for short and long tractors with long trailers the law knows: the
// front axle keeps within 0.17 m RMS of the lane centre through each bend (its swing for the
// trailer holds it up to 0.1 m out) and within 0.3 m from the straight before it to the end of
// the one after. A long tractor ran 0.3 to 0.4 m RMS out of such bends, and 0.9 m at worst.
TEST(ClosedLoopLongBends, TractorsFromShortToLongHoldTheLaneCentre) {
  struct Rig {
    double wheelbase, trailer;
  };
  const Rig rigs[] = {{3.5, 13.6}, {4.0, 12.4}, {5.6, 12.4}, {6.0, 13.6}};
  const double radii[] = {150, 300, 450, 600};
  constexpr double kHighwayMs = 24.5;   // 88 km/h
  constexpr double kBendAccel = 3.0;    // the speed a bend this tight is driven at, m/s²
  constexpr double kBendAngle = kLoopPi / 5;
  for (const Rig& rig : rigs) {
    for (const double radius : radii) {
      for (const double side : {1.0, -1.0}) {
        SCOPED_TRACE(::testing::Message() << "wheelbase " << rig.wheelbase << " trailer " << rig.trailer << " R"
                                          << radius << (side > 0 ? " left" : " right"));
        const auto track = TrackBuilder(0, 0, 0).straight(150).arc(radius, side * kBendAngle).straight(250).lanes();
        TruckModel truck;
        truck.wheelbase_m = rig.wheelbase;
        truck.gain = 0.6 / 0.65;
        truck.lag_s = 0.1;
        truck.rate_limit = 0.5;
        truck.one_tick_delay = true;
        truck.trailer_length_m = rig.trailer;
        LoopSetup setup;
        setup.speed = std::min(kHighwayMs, std::sqrt(kBendAccel * radius));
        setup.distance_m = 150 + radius * kBendAngle + 150;
        const auto law = [&rig](const LawCall& c) {
          SteerContext context = loop_context(c, rig.wheelbase);
          context.trailer_axle_m = rig.trailer;
          return answer_of(gps_drive::steer_along_lanes(c.lanes, c.t0, c.x, c.z, c.heading, c.speed, 0, context,
                                                        config::TuningConfig{}));
        };
        const Trajectory t = testing::run_closed_loop(track, truck, setup, law);
        EXPECT_EQ(t.failures, 0);
        // RMS through the bend; the worst from the straight before it to the end of the one after.
        double sum = 0, worst = 0;
        int n = 0;
        for (const auto& s : t.samples) {
          worst = std::max(worst, std::fabs(s.front_cross));
          if (s.travelled < 150 || s.travelled > 150 + radius * kBendAngle) continue;
          sum += s.front_cross * s.front_cross;
          ++n;
        }
        const double rms = std::sqrt(sum / std::max(n, 1));
        if (std::getenv("DROVARA_LOOP_METRICS"))
          std::printf("wb %.1f trailer %.1f R%4.0f %s: front rms %.3f max %.3f\n", rig.wheelbase, rig.trailer, radius,
                      side > 0 ? "left " : "right", rms, worst);
        EXPECT_LE(rms, 0.17);
        EXPECT_LE(worst, 0.3);
      }
    }
  }
}

// Mirroring the world in x flips every recorded value.
TEST(ClosedLoopMirror, MirroringXFlipsEveryValue) {
  const auto track = TrackBuilder(0, 0, 0).straight(30).arc(80, 0.8).arc(60, -0.6).straight(60).lanes();
  const auto mirror = testing::mirrored_lanes(track);
  LoopSetup setup;
  setup.speed = 14;
  setup.distance_m = 160;
  setup.start_offset_m = 0.8;
  setup.start_heading_error = 0.02;
  LoopSetup mirrored = setup;
  mirrored.start_offset_m = -setup.start_offset_m;
  mirrored.start_heading_error = -setup.start_heading_error;
  const Trajectory a = testing::run_closed_loop(track, {}, setup, following_law(4.0));
  const Trajectory b = testing::run_closed_loop(mirror, {}, mirrored, following_law(4.0));
  ASSERT_EQ(a.samples.size(), b.samples.size());
  EXPECT_GT(a.samples.front().steer, 0) << "right of the line steers positive";
  // The heading reaches the law as 32-bit turns in [0, 1): a mirrored heading near 1 carries
  // about 4e-7 rad less precision than its original near 0.
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    ASSERT_NEAR(b.samples[i].cross, -a.samples[i].cross, 1e-4) << i;
    ASSERT_NEAR(b.samples[i].heading_error, -a.samples[i].heading_error, 1e-4) << i;
    ASSERT_NEAR(b.samples[i].steer, -a.samples[i].steer, 1e-4) << i;
    ASSERT_NEAR(b.samples[i].lateral_accel, -a.samples[i].lateral_accel, 1e-4) << i;
  }
}

}  // namespace
}  // namespace drovara::gps

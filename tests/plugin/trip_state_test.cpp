// The stand-in game's trip: the fuel the world sets, the rest time and the navigation in the
// game's units, and what the game and its driver do at a fuel or rest stop.

#include "trip_state.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scenario.hpp"

namespace drovara::tools {
namespace {

constexpr double kTank = 800;

float float_value(const std::vector<ChannelValue>& values, const std::string& name) {
  for (const auto& v : values)
    if (v.name == name) return v.value.u.value_float.value;
  ADD_FAILURE() << "no channel " << name;
  return 0;
}

std::int32_t s32_value(const std::vector<ChannelValue>& values, const std::string& name) {
  for (const auto& v : values)
    if (v.name == name) return v.value.u.value_s32.value;
  ADD_FAILURE() << "no channel " << name;
  return 0;
}

TEST(TripState, TheWorldSetsTheFuelInLitresOrAsAShare) {
  struct Case {
    const char* name;
    std::optional<double> litres, share;
    std::optional<double> start;
  };
  const Case cases[] = {{"the truck's own", std::nullopt, std::nullopt, std::nullopt},
                        {"litres", 90.0, std::nullopt, 90.0},
                        {"more than the tank holds", 1500.0, std::nullopt, kTank},
                        {"a share", std::nullopt, 0.12, 96.0},
                        {"empty", std::nullopt, 0.0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioTrip trip;
    trip.fuel_l = c.litres;
    trip.fuel_share = c.share;
    EXPECT_EQ(TripState(trip, {}, kTank).start_fuel_l(), c.start);
  }
}

TEST(TripState, NavigationAndRestTimeAreInTheGamesUnits) {
  struct Case {
    double map_scale;
    double remaining_m;  // world metres
    double driven_s;     // world seconds of game frames
    float distance, time;
    std::int32_t rest_min;
  };
  // The game's clock runs at the map scale: 60 s of frames at scale 19 are 19 game minutes.
  const Case cases[] = {{19, 1000, 0, 19000, 19000 / (70 / 3.6f), 130},
                        {19, 1000, 60, 19000, 19000 / (70 / 3.6f), 111},
                        {20, 250, 30, 5000, 5000 / (70 / 3.6f), 120},
                        {19, -5, 0, 0, 0, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map_scale * 1000 + c.driven_s);
    ScenarioTrip trip;
    trip.map_scale = c.map_scale;
    trip.rest_min = 130;
    TripState state(trip, {}, kTank);
    VehicleState truck;
    truck.speed = 20;
    for (int i = 0; i < static_cast<int>(c.driven_s * 60); ++i) EXPECT_FALSE(state.step(1 / 60.0, truck));
    const auto values = state.channel_values(c.remaining_m);
    EXPECT_FLOAT_EQ(float_value(values, "truck.navigation.distance"), c.distance);
    EXPECT_NEAR(float_value(values, "truck.navigation.time"), c.time, 1e-2);
    EXPECT_FLOAT_EQ(float_value(values, "local.scale"), static_cast<float>(c.map_scale));
    EXPECT_EQ(s32_value(values, "rest.stop"), c.rest_min);
  }
}

// Frames of `seconds` at 60 Hz; the actions that came, in order.
std::vector<TripAction::Kind> run(TripState& state, VehicleState& truck, double seconds) {
  std::vector<TripAction::Kind> out;
  for (int i = 0; i < static_cast<int>(seconds * 60); ++i) {
    if (const auto a = state.step(1 / 60.0, truck)) {
      out.push_back(a->kind);
      if (a->kind == TripAction::Kind::EngineOff) truck.engine = false;
    }
  }
  return out;
}

TEST(TripState, StandingAtAStopSwitchedOffRefuelsOrRests) {
  using Kind = TripAction::Kind;
  struct Case {
    const char* name;
    bool fuel_stop;
    double distance_m;  // from the stop's place
    double speed;
    std::vector<Kind> actions;
  };
  const Case cases[] = {
      {"standing at the pump", true, 20, 0, {Kind::EngineOff, Kind::Refuelled}},
      {"standing at the rest stop", false, 24, 0, {Kind::EngineOff, Kind::Rested}},
      {"past the stop's reach", true, 26, 0, {}},
      {"creeping", true, 10, 0.1, {}},
      {"rolling", true, 10, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioTrip trip;
    trip.fuel_share = 0.1;
    trip.rest_min = 100;
    TripState state(trip, {{c.fuel_stop, 0, 0}}, kTank);
    VehicleState truck;
    truck.z = c.distance_m;
    truck.speed = c.speed;
    // Long enough for the driver and the game; the stop is served once while the truck stays.
    EXPECT_EQ(run(state, truck, 12), c.actions);
    if (c.actions.size() == 2 && !c.fuel_stop) {
      // Less the few minutes the game's clock ran on after the sleep.
      EXPECT_NEAR(state.rest_min(), TripState::kRestedMinutes, 3);
    }
  }
}

TEST(TripState, TheDriverSwitchesOffOnceAVisit) {
  ScenarioTrip trip;
  TripState state(trip, {{true, 0, 0}}, kTank);
  VehicleState truck;
  ASSERT_EQ(run(state, truck, 2.5), std::vector{TripAction::Kind::EngineOff});
  truck.engine = true;  // a controller started it again before the game served the stop
  EXPECT_TRUE(run(state, truck, 10).empty());
}

TEST(TripState, AStopIsServedAgainOnlyAfterTheTruckLeftIt) {
  ScenarioTrip trip;
  TripState state(trip, {{true, 0, 0}}, kTank);
  VehicleState truck;
  ASSERT_EQ(run(state, truck, 6).size(), 2u);
  truck.engine = true;  // started again, still standing there
  EXPECT_TRUE(run(state, truck, 6).empty());
  truck.z = 100;
  EXPECT_TRUE(run(state, truck, 1).empty());
  truck.z = 0;
  EXPECT_EQ(run(state, truck, 6).size(), 2u);
}

}  // namespace
}  // namespace drovara::tools

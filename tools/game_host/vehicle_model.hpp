#pragma once
// A deterministic truck for the stand-in game host: it reacts to the inputs the plug-in hands the
// game (throttle accelerates, brake decelerates, steering turns, buttons toggle cruise control,
// lights, blinkers, parking brake and ignition) and produces a value for every telemetry channel
// and the truck, trailer, job and controls configurations. Test infrastructure: a fixed step and a
// seed, so the same inputs always give the same frames.
//
// Its speed comes from one of two trucks. The ideal vehicle answers the pedals at once and alike
// at any load (full throttle 2.5 m/s^2, full brake 8 m/s^2), feels no grade and has no retarder or
// engine brake: the truck the steering-law harness and the tests of the controller's logic need.
// The heavy truck (truck_dynamics.hpp) moves as the forces on a laden rig move it, rides the
// road's height and grade, and works the retarder ("retarderup", "retarderdown", "retarder0" ..
// "retarder5") and the engine brake ("motorbrake" held, "engbraketog" switched).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/sdk/game_sdk.h"
#include "sdk_values.hpp"
#include "single_track.hpp"
#include "truck_dynamics.hpp"

namespace drovara::tools {

struct GameInputState;

struct VehicleState {
  double x = 0.0, y = 0.0, z = 0.0;  // world metres of the rear axle; forward at heading 0 is -z
  double heading = 0.0;              // turns, [0, 1), counter-clockwise seen from above
  double trailer_heading = 0.0;      // turns, [0, 1), of the trailer (the truck's without one)
  double speed = 0.0;                // m/s, never negative
  double acceleration = 0.0;         // m/s^2 of the last step
  double yaw_rate = 0.0;             // turns per second of the last step, positive left
  double lateral_acceleration = 0.0; // m/s^2 of the last step, positive left (v times yaw rate)
  double rpm = 0.0;
  int gear = 0;
  bool engine = true;
  bool cruise = false;
  double cruise_speed = 0.0;         // m/s while cruise is on
  int light_mode = 0;                // 0 off, 1 parking, 2 low beam
  bool high_beam = false;
  bool lblinker = false, rblinker = false, hazard = false;
  bool parking_brake = false;
  double fuel = 0.0;                 // litres
  double odometer_km = 0.0;
  double navigation_distance = 25000.0;     // m to go on the GPS route
  double navigation_speed_limit = 80 / 3.6; // m/s; 0: no limit known
  // Effective inputs; steering is where the wheel is (after lag and rate limit), positive right.
  float steering = 0.0f, throttle = 0.0f, brake = 0.0f, clutch = 0.0f;
  float input_steering = 0.0f;       // what the game holds for the steering axis
  std::uint64_t steps = 0;
};

// The truck's longitudinal truth as the game knows it, for a watcher that judges a drive.
struct LongitudinalTruth {
  double y = 0;                 // m, height
  double acceleration = 0;      // m/s^2
  double pedal = 0;             // the service brake pedal the game holds, 0..1
  double service_ms2 = 0;       // deceleration of the service brake at this moment
  double retarder_ms2 = 0;      // ... of the retarder
  double engine_brake_ms2 = 0;  // ... of the engine brake
  int retarder_level = 0;
  bool engine_brake_on = false;
};

struct ChannelValue {
  std::string name;
  scs_value_t value{};
};

struct ConfigurationEvent {
  std::string id;
  AttributeList attributes;
};

class VehicleModel {
 public:
  struct Config {
    std::uint64_t seed = 1;         // varies the start position, heading and fuel
    std::uint64_t step_us = 16'667; // one game frame
    // Set-speed change of one cruise up or down press, km/h: the game's own step, 5 km/h unless
    // its options say otherwise (the controller's cruise_step_kmh describes the same value).
    double cruise_step_kmh = 5.0;
    double wheelbase_m = 4.0;
    double max_steer_angle = 0.6;   // rad of road-wheel angle at full lock
    double steering_lag_s = 0.1;    // the wheel follows the axis with this first-order lag
    double steering_rate = 4.0;     // full locks per second the wheel turns at most
    std::optional<double> trailer_length_m{};  // a semitrailer hinged at the rear axle
    // Added to the steering axis before the wheel follows it: the pull of a worn or loaded
    // truck that a lane-keeping law has to hold against.
    double steering_bias = 0.0;
    // The heavy truck's figures; none: the ideal vehicle.
    std::optional<HeavyTruckFigures> heavy{};
  };

  VehicleModel() : VehicleModel(Config{}) {}
  explicit VehicleModel(Config config);

  // Puts the truck at a world position (m) and heading (turns), at `speed` m/s (standing by
  // default), its wheel and trailer straight.
  void place(double x, double y, double z, double heading, double speed = 0.0);

  // What the navigation shows from here on: the route's distance to go and the speed limit.
  void set_navigation(double distance_m, double speed_limit_ms) {
    state_.navigation_distance = distance_m;
    state_.navigation_speed_limit = speed_limit_ms;
  }

  // The road under the truck from here on: the heavy truck rides its height and feels its grade.
  void set_road(double y, double grade) {
    road_y_ = y;
    grade_ = grade;
  }

  // The trip's hand on the truck: the tank's size and content, and the driver's key.
  double fuel_capacity_l() const;
  void set_fuel(double litres) { state_.fuel = std::clamp(litres, 0.0, fuel_capacity_l()); }
  void switch_engine_off() {
    state_.engine = false;
    state_.cruise = false;
  }

  // One fixed step on what the game holds for the device's inputs.
  void step(const GameInputState& inputs);

  const VehicleState& state() const { return state_; }
  const Config& config() const { return config_; }
  // The heavy truck's longitudinal state; null for the ideal vehicle.
  const HeavyTruck* heavy() const { return heavy_ ? &*heavy_ : nullptr; }
  // The single-track truck the model steers with.
  SingleTrackTruck single_track() const;

  LongitudinalTruth longitudinal_truth() const;

  // A value for each of the 64 telemetry channels, this frame.
  std::vector<ChannelValue> channel_values() const;
  // The truck, the trailer, the job and the controls configurations.
  std::vector<ConfigurationEvent> configurations() const;

 private:
  void press(std::size_t button);

  Config config_;
  VehicleState state_;
  SingleTrackState track_;  // the kinematic state in radians
  std::array<bool, 254> previous_buttons_{};
  std::optional<HeavyTruck> heavy_;
  double road_y_ = 0, grade_ = 0;
};

}  // namespace drovara::tools

#pragma once
// A simple, deterministic truck for the stand-in game host: it reacts to the inputs the plug-in
// hands the game (throttle accelerates, brake decelerates, steering turns, buttons toggle cruise
// control, lights, blinkers, parking brake and ignition) and produces a value for every
// telemetry channel and the truck, trailer, job and controls configurations. Test
// infrastructure: a fixed step and a seed, so the same inputs always give the same frames.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugin/sdk/game_sdk.h"
#include "sdk_values.hpp"

namespace drovara::tools {

struct GameInputState;

struct VehicleState {
  double x = 0.0, y = 0.0, z = 0.0;  // world metres; forward at heading 0 is -z
  double heading = 0.0;              // turns, [0, 1), counter-clockwise seen from above
  double speed = 0.0;                // m/s, never negative
  double acceleration = 0.0;         // m/s^2 of the last step
  double yaw_rate = 0.0;             // turns per second of the last step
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
  float steering = 0.0f, throttle = 0.0f, brake = 0.0f, clutch = 0.0f;  // effective inputs
  std::uint64_t steps = 0;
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
    // Added to the effective steering, as a truck that pulls to one side: a steering aid has
    // work to do on a straight road.
    double steering_bias = 0.0;
  };

  VehicleModel() : VehicleModel(Config{}) {}
  explicit VehicleModel(Config config);

  // Puts the truck at a world position (m) and heading (turns), standing.
  void place(double x, double y, double z, double heading);

  // One fixed step on what the game holds for the device's inputs.
  void step(const GameInputState& inputs);

  const VehicleState& state() const { return state_; }
  const Config& config() const { return config_; }

  // A value for each of the 64 telemetry channels, this frame.
  std::vector<ChannelValue> channel_values() const;
  // The truck, the trailer, the job and the controls configurations.
  std::vector<ConfigurationEvent> configurations() const;

 private:
  void press(std::size_t button);

  Config config_;
  VehicleState state_;
  std::array<bool, 254> previous_buttons_{};
};

}  // namespace drovara::tools

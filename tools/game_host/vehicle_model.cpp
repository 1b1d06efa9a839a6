#include "vehicle_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "game_host.hpp"
#include "shm/layout.hpp"

namespace drovara::tools {
namespace {

// Button numbers of the device inputs the model reacts to (the game's control names).
constexpr std::size_t kParkingBrake = 0;
constexpr std::size_t kMotorBrake = 1;
constexpr std::size_t kRetarderUp = 3;
constexpr std::size_t kRetarderDown = 4;
constexpr std::size_t kLeftBlinker = 5;
constexpr std::size_t kRightBlinker = 6;
constexpr std::size_t kHazard = 7;
constexpr std::size_t kLight = 8;
constexpr std::size_t kHighBeam = 9;
constexpr std::size_t kIgnitionOff = 16;
constexpr std::size_t kIgnitionStart = 17;
constexpr std::size_t kCruise = 18;
constexpr std::size_t kCruiseUp = 19;
constexpr std::size_t kCruiseDown = 20;
constexpr std::size_t kEngineBrakeToggle = 89;
constexpr std::size_t kRetarderOff = 92;  // "retarder0", then "retarder1" .. "retarder5"
constexpr std::size_t kRetarderLevels = 6;
static_assert(shm::kButtonNames[kRetarderOff] == "retarder0" &&
              shm::kButtonNames[kRetarderOff + kRetarderLevels - 1] == "retarder5");
static_assert(shm::kButtonNames[kMotorBrake] == "motorbrake" && shm::kButtonNames[kRetarderUp] == "retarderup" &&
              shm::kButtonNames[kRetarderDown] == "retarderdown" && shm::kButtonNames[kEngineBrakeToggle] == "engbraketog");

// The ideal vehicle's answer to the pedals.
constexpr double kMaxAcceleration = 2.5;  // m/s^2 at full throttle
constexpr double kMaxDeceleration = 8.0;  // m/s^2 at full brake
constexpr double kParkingDeceleration = 5.0;
constexpr double kCruiseMinimum = 30.0 / 3.6;
constexpr double kFuelCapacity = 800.0;
constexpr float kIdealAirPsi = 120.0f;
constexpr std::uint32_t kIdealRetarderSteps = 3;
constexpr float kIdealCargoKg = 12000.0f;
constexpr double kGearSpan = 2.5;         // m/s of speed per gear
constexpr float kHookHeight = 1.1f;       // m: the fifth wheel's plate and the kingpin on it
constexpr float kTandemSpacing = 1.3f;    // m between the trailer's two axles

// A fraction in [0, 1) from the generator's raw output, the same on every standard library.
double unit_fraction(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

constexpr double kTurn = 2.0 * std::numbers::pi;
double to_turns(double rad) {
  const double t = rad / kTurn;
  return t - std::floor(t);
}

}  // namespace

VehicleModel::VehicleModel(Config config) : config_(config) {
  std::mt19937_64 g(config.seed);
  state_.x = 1000.0 * unit_fraction(g) - 500.0;
  state_.z = 1000.0 * unit_fraction(g) - 500.0;
  state_.y = 10.0;
  state_.heading = unit_fraction(g);
  state_.trailer_heading = state_.heading;
  state_.fuel = kFuelCapacity * (0.5 + 0.5 * unit_fraction(g));
  track_.x = state_.x;
  track_.z = state_.z;
  track_.heading = track_.trailer_heading = state_.heading * kTurn;
  if (config_.heavy) heavy_.emplace(*config_.heavy);
}

double VehicleModel::fuel_capacity_l() const { return kFuelCapacity; }

SingleTrackTruck VehicleModel::single_track() const {
  return {config_.wheelbase_m, config_.max_steer_angle, config_.steering_lag_s, config_.steering_rate,
          config_.trailer_length_m};
}

void VehicleModel::press(std::size_t button) {
  VehicleState& s = state_;
  switch (button) {
    case kParkingBrake: s.parking_brake = !s.parking_brake; break;
    case kLeftBlinker: s.lblinker = !s.lblinker; s.rblinker = false; break;
    case kRightBlinker: s.rblinker = !s.rblinker; s.lblinker = false; break;
    case kHazard: s.hazard = !s.hazard; break;
    case kLight: s.light_mode = (s.light_mode + 1) % 3; break;
    case kHighBeam: s.high_beam = !s.high_beam; break;
    case kIgnitionOff: s.engine = false; s.cruise = false; break;
    case kIgnitionStart: s.engine = s.fuel > 0.0; break;
    case kCruise:
      if (s.cruise) {
        s.cruise = false;
      } else if (s.speed >= kCruiseMinimum && s.engine) {
        s.cruise = true;
        s.cruise_speed = s.speed;
      }
      break;
    case kCruiseUp: if (s.cruise) s.cruise_speed += config_.cruise_step_kmh / 3.6; break;
    case kCruiseDown:
      if (s.cruise) s.cruise_speed = std::max(kCruiseMinimum, s.cruise_speed - config_.cruise_step_kmh / 3.6);
      break;
    case kRetarderUp: if (heavy_) heavy_->retarder_up(); break;
    case kRetarderDown: if (heavy_) heavy_->retarder_down(); break;
    case kEngineBrakeToggle: if (heavy_) heavy_->toggle_engine_brake(); break;
    default:
      if (heavy_ && button >= kRetarderOff && button < kRetarderOff + kRetarderLevels) {
        heavy_->set_retarder_level(static_cast<int>(button - kRetarderOff));
      }
      break;
  }
}

void VehicleModel::place(double x, double y, double z, double heading, double speed) {
  state_.x = x;
  state_.y = y;
  state_.z = z;
  state_.heading = heading - std::floor(heading);
  state_.trailer_heading = state_.heading;
  state_.speed = std::max(0.0, speed);
  track_ = {x, z, state_.heading * kTurn, state_.heading * kTurn, 0.0};
  road_y_ = y;
  if (heavy_) heavy_->set_speed(state_.speed);
}

void VehicleModel::step(const GameInputState& in) {
  VehicleState& s = state_;
  const double dt = static_cast<double>(config_.step_us) * 1e-6;

  for (std::size_t b = 0; b < in.buttons.size(); ++b) {
    if (in.buttons[b] && !previous_buttons_[b]) press(b);
    previous_buttons_[b] = in.buttons[b];
  }

  s.input_steering = std::clamp(in.axes[0], -1.0f, 1.0f);
  s.throttle = s.engine ? std::clamp(in.axes[1], 0.0f, 1.0f) : 0.0f;
  s.brake = std::clamp(in.axes[2], 0.0f, 1.0f);
  s.clutch = std::clamp(in.axes[3], 0.0f, 1.0f);
  if (s.brake > 0.1f) s.cruise = false;

  const double before = s.speed;
  double engine_throttle = s.throttle;
  if (heavy_) {
    heavy_->hold_engine_brake(in.buttons[kMotorBrake]);
    heavy_->step({.throttle = s.throttle, .brake = s.brake, .clutch = s.clutch, .engine = s.engine,
                  .parking_brake = s.parking_brake, .cruise = s.cruise, .cruise_speed = s.cruise_speed, .grade = grade_},
                 dt);
    s.speed = heavy_->speed();
    s.acceleration = heavy_->acceleration();
    s.y = road_y_;
    engine_throttle = heavy_->throttle();
  } else {
    const double rolling = 0.02 * s.speed + (s.speed > 0.0 ? 0.1 : 0.0);
    double drive = s.throttle * kMaxAcceleration;
    // The cruise control holds its set speed as the game's does: it makes up for the rolling
    // resistance and closes the remaining gap.
    if (s.cruise && s.throttle < 0.05f) {
      drive = std::clamp(rolling + (s.cruise_speed - s.speed) * 0.5, 0.0, kMaxAcceleration);
    }
    drive *= 1.0 - s.clutch;
    double resist = s.brake * kMaxDeceleration + rolling;
    if (s.parking_brake) resist += kParkingDeceleration;
    s.speed = std::max(0.0, s.speed + (drive - resist) * dt);
    s.acceleration = (s.speed - before) / dt;
  }

  // The game's steering axis is positive to the right, the single-track truck's to the left: a
  // right turn lowers the heading.
  const double command = std::clamp(static_cast<double>(s.input_steering) + config_.steering_bias, -1.0, 1.0);
  const SingleTrackTruck truck = single_track();
  const double speed_mid = (before + s.speed) / 2.0;
  single_track_step(truck, track_, -command, speed_mid, dt);
  s.steering = static_cast<float>(-track_.steer);
  const double yaw_rad = single_track_yaw_rate(truck, s.speed, track_.steer);
  s.yaw_rate = yaw_rad / kTurn;
  s.lateral_acceleration = s.speed * yaw_rad;
  s.x = track_.x;
  s.z = track_.z;
  s.heading = to_turns(track_.heading);
  s.trailer_heading = config_.trailer_length_m ? to_turns(track_.trailer_heading) : s.heading;
  s.odometer_km += speed_mid * dt / 1000.0;

  if (heavy_) {
    s.gear = heavy_->gear();
    s.rpm = heavy_->rpm();
  } else {
    s.gear = s.speed < 0.5 && s.throttle == 0.0f ? 0 : 1 + std::min(11, static_cast<int>(s.speed / kGearSpan));
    s.rpm = !s.engine ? 0.0 : s.gear == 0 ? 600.0 : 900.0 + 1000.0 * std::fmod(s.speed, kGearSpan) / kGearSpan;
  }
  if (s.engine) s.fuel = std::max(0.0, s.fuel - dt * (0.0005 + 0.01 * engine_throttle));
  if (s.fuel <= 0.0) s.engine = false;
  ++s.steps;
}

LongitudinalTruth VehicleModel::longitudinal_truth() const {
  const VehicleState& s = state_;
  LongitudinalTruth t;
  t.y = s.y;
  t.acceleration = s.acceleration;
  t.pedal = s.brake;
  if (!heavy_) {
    t.service_ms2 = s.speed > 0 || s.acceleration != 0 ? s.brake * kMaxDeceleration : 0;
    return t;
  }
  const double m = heavy_->figures().mass_kg;
  t.service_ms2 = heavy_->forces().service_brake / m;
  t.retarder_ms2 = heavy_->forces().retarder / m;
  t.engine_brake_ms2 = heavy_->forces().engine_brake / m;
  t.retarder_level = heavy_->retarder_level();
  t.engine_brake_on = heavy_->engine_brake_on();
  return t;
}

std::vector<ChannelValue> VehicleModel::channel_values() const {
  const VehicleState& s = state_;
  const auto f = [](double v) { return static_cast<float>(v); };
  const HeavyTruck* h = heavy();
  // The heavy truck pitches with the road: nose up on a climb.
  const float pitch = h != nullptr ? f(std::atan(grade_) / kTurn) : 0.0f;
  std::vector<ChannelValue> v = {
      {"truck.world.placement", value_dplacement(s.x, s.y, s.z, f(s.heading), pitch, 0.0f)},
      {"truck.local.velocity.linear", value_fvector(0.0f, 0.0f, f(-s.speed))},
      {"truck.local.velocity.angular", value_fvector(0.0f, f(s.yaw_rate), 0.0f)},
      // Local axes: x right, z backward; a left turn's pull is towards -x.
      {"truck.local.acceleration.linear", value_fvector(f(-s.lateral_acceleration), 0.0f, f(-s.acceleration))},
      {"truck.speed", value_float(f(s.speed))},
      {"truck.engine.rpm", value_float(f(s.rpm))},
      {"truck.engine.gear", value_s32(s.gear)},
      {"truck.displayed.gear", value_s32(s.gear)},
      {"truck.cruise_control", value_float(s.cruise ? f(s.cruise_speed) : 0.0f)},
      // The game reports its steering counterclockwise, the opposite of its input axis: a wheel
      // turned left reads positive, as the controller's own steering does.
      {"truck.effective.steering", value_float(-s.steering)},
      {"truck.effective.throttle", value_float(s.throttle)},
      {"truck.effective.brake", value_float(s.brake)},
      {"truck.effective.clutch", value_float(s.clutch)},
      {"truck.input.steering", value_float(-s.input_steering)},
      {"truck.input.throttle", value_float(s.throttle)},
      {"truck.input.brake", value_float(s.brake)},
      {"truck.fuel.amount", value_float(f(s.fuel))},
      {"truck.fuel.range", value_float(f(s.fuel / 0.35))},
      {"truck.adblue", value_float(60.0f)},
      {"truck.wear.engine", value_float(0.01f)},
      {"truck.wear.transmission", value_float(0.01f)},
      {"truck.wear.cabin", value_float(0.02f)},
      {"truck.wear.chassis", value_float(0.02f)},
      {"truck.wear.wheels", value_float(0.03f)},
      {"job.cargo.damage", value_float(0.0f)},
      {"truck.odometer", value_float(f(s.odometer_km))},
      {"truck.brake.air.pressure", value_float(h != nullptr ? f(h->brake_air_psi()) : kIdealAirPsi)},
      {"truck.brake.temperature", value_float(h != nullptr ? f(h->brake_temperature_c()) : f(20.0 + 10.0 * s.brake))},
      {"truck.brake.retarder", value_u32(h != nullptr ? static_cast<std::uint32_t>(h->retarder_level()) : 0)},
      {"truck.navigation.distance", value_float(f(s.navigation_distance))},
      {"truck.navigation.time", value_float(f(s.navigation_distance / (70.0 / 3.6)))},
      {"truck.navigation.speed.limit", value_float(f(s.navigation_speed_limit))},
      {"game.time", value_u32(static_cast<std::uint32_t>(600 + s.steps / 60))},
      {"rest.stop", value_s32(600)},
      {"local.scale", value_float(19.0f)},
      {"truck.light.aux.front", value_u32(0)},
      {"truck.light.aux.roof", value_u32(0)},
  };
  // Flag channels, in truck flag order.
  const bool flags[shm::kTruckFlagCount] = {
      s.engine, true, s.parking_brake, h != nullptr && h->engine_brake_on(), s.lblinker || s.hazard, s.rblinker || s.hazard, s.hazard,
      s.lblinker || s.hazard, s.rblinker || s.hazard, s.light_mode >= 1, s.light_mode == 2, s.high_beam,
      false, s.brake > 0.0f, false, false, config_.trailer_length_m.has_value(), s.fuel < 0.1 * kFuelCapacity, false, false, false, false,
      false, false, false, false, false};
  for (std::size_t k = 0; k < shm::kTruckFlagCount; ++k)
    v.push_back({std::string(shm::kTruckFlags[k].channel), value_bool(flags[k])});
  return v;
}

std::vector<ConfigurationEvent> VehicleModel::configurations() const {
  AttributeList truck;
  truck.add_string("id", "vehicle.standin.truck")
      .add_string("brand_id", "standin")
      .add_string("brand", "Stand-in")
      .add_string("name", "Stand-in Truck")
      .add("fuel.capacity", value_float(static_cast<float>(kFuelCapacity)))
      .add("adblue.capacity", value_float(80.0f))
      .add("rpm.limit", value_float(2500.0f))
      .add("gears.forward", value_u32(12))
      .add("gears.reverse", value_u32(2))
      .add("retarder.steps", value_u32(heavy_ ? static_cast<std::uint32_t>(heavy_->figures().retarder_steps)
                                              : kIdealRetarderSteps))
      .add("wheels.count", value_u32(4));
  // Each unit's geometry in its own frame as the world lays out its proxy (x right, z toward the
  // rear): the truck's origin at its rear axle, where the telemetry puts it, and the trailer's at
  // its kingpin, which rides on the truck's fifth wheel over that axle. So a 4x2 tractor's front
  // axle stands one wheelbase ahead, both hooks meet at the hinge the model turns the trailer
  // about, and the trailer's tandem is centred the model's trailer length behind it.
  const auto wb = static_cast<float>(config_.wheelbase_m);
  const float truck_wheels[4][3] = {{-1.0f, 0.5f, -wb}, {1.0f, 0.5f, -wb}, {-1.0f, 0.5f, 0.0f}, {1.0f, 0.5f, 0.0f}};
  for (scs_u32_t w = 0; w < 4; ++w)
    truck.add("wheel.position", value_fvector(truck_wheels[w][0], truck_wheels[w][1], truck_wheels[w][2]), w);
  truck.add("hook.position", value_fvector(0.0f, kHookHeight, 0.0f));

  // A truck without a trailer gets the game's empty trailer configuration: the rig it describes
  // is the one the world holds, so the collision guard finds a body for every unit.
  AttributeList trailer;
  if (config_.trailer_length_m) {
    const auto axle = static_cast<float>(*config_.trailer_length_m);
    const float front = axle - kTandemSpacing / 2, back = axle + kTandemSpacing / 2;
    trailer.add_string("id", "trailer.standin.box").add("wheels.count", value_u32(4));
    const float trailer_wheels[4][3] = {{-1.0f, 0.5f, front}, {1.0f, 0.5f, front}, {-1.0f, 0.5f, back}, {1.0f, 0.5f, back}};
    for (scs_u32_t w = 0; w < 4; ++w)
      trailer.add("wheel.position", value_fvector(trailer_wheels[w][0], trailer_wheels[w][1], trailer_wheels[w][2]), w);
    trailer.add("hook.position", value_fvector(0.0f, kHookHeight, 0.0f));
  }

  AttributeList job;
  job.add_string("cargo", "Stand-in cargo")
      .add("cargo.mass", value_float(heavy_ ? static_cast<float>(cargo_kg(heavy_->figures())) : kIdealCargoKg))
      .add("cargo.loaded", value_bool(true))
      .add("income", value_u64(4200))
      .add("planned_distance.km", value_u32(420))
      .add_string("source.city", "Origin")
      .add_string("destination.city", "Destination")
      .add_string("job.market", "freight_market");

  AttributeList controls;
  controls.add_string("shifter.type", "arcade");

  return {{"truck", truck}, {"trailer", trailer}, {"job", job}, {"controls", controls}};
}

}  // namespace drovara::tools

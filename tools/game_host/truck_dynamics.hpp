#pragma once
// The longitudinal motion of a heavy truck for the stand-in game, from the forces on it: the
// engine's drive through an automated gearbox whose shifts cut the drive for a few tenths of a
// second, rolling and air resistance and the pull of the grade, air-operated service brakes that
// answer the pedal after a dead time and build up as the chambers fill, the air they use and the
// compressor that makes it up, an engine brake and a retarder that each fade where their physics
// makes them fade, and the game's own cruise control, which holds its set speed with engine power
// only. Its figures describe one rig; `check_figures` refuses a rig no road carries.

#include <cstddef>
#include <deque>
#include <string>

#include "util/result.hpp"

namespace drovara::tools {

inline constexpr double kGravity = 9.81;  // m/s^2

// The physical range of every figure a world or a run may give; outside it a value is refused.
struct FigureRange {
  const char* key;
  double lo, hi;
};
inline constexpr FigureRange kMassRange{"mass_t", 10, 44};             // t, the whole rig laden
inline constexpr FigureRange kPowerRange{"power_kw", 150, 600};        // kW at the crankshaft
inline constexpr FigureRange kBrakeDecelRange{"brake_decel", 3, 8};    // m/s^2, full service brake
inline constexpr FigureRange kBrakeDeadRange{"brake_dead_time_s", 0, 0.6};
inline constexpr FigureRange kBrakeBuildRange{"brake_build_up_s", 0.05, 1.5};
inline constexpr FigureRange kRetarderStepsRange{"retarder_steps", 0, 8};
inline constexpr FigureRange kSteeringLagRange{"steering_lag_s", 0, 1};

struct HeavyTruckFigures {
  double mass_kg = 27'000;         // tractor, trailer and cargo
  double tractor_kg = 6'000;       // of that mass, the tractor's (or a rigid truck's own)
  double trailer_kg = 4'000;       // the empty trailer's; 0 without one
  double power_kw = 330;           // peak engine power
  double low_gear_force_n = 60'000;  // the most the driveline puts on the road in the low gears
  double driveline_efficiency = 0.85;
  int gears = 12;
  double top_gear_ms_per_krpm = 16.7;  // road speed per 1000 rpm in the top gear (60 km/h)
  double gear_spread = 14.9;           // first gear's ratio over the top gear's
  double shift_s = 0.45;               // the drive is cut this long for each shift
  double rolling_coefficient = 0.0065;
  double drag_area_m2 = 6.0;           // drag coefficient times frontal area
  double brake_decel = 6.0;            // m/s^2 with the pedal down, the air tanks full
  double brake_dead_time_s = 0.15;     // from the pedal to the first pressure in the chambers
  double brake_build_up_s = 0.35;      // time constant of the chambers filling (and emptying)
  double engine_brake_kw = 350;        // at the engine brake's rated speed
  int retarder_steps = 5;              // 0: no retarder
  double retarder_kw = 450;            // at the top step, where power and not torque limits it
  double retarder_force_n = 25'000;    // at the top step, where torque limits it
};

// The cargo the job carries: the rig's mass less the tractor and the empty trailer.
inline double cargo_kg(const HeavyTruckFigures& f) { return f.mass_kg - f.tractor_kg - f.trailer_kg; }

// Every figure inside its physical range and the mass above the empty rig's; the error names the
// first figure that is not.
util::Status check_figures(const HeavyTruckFigures& f);

// What the game holds for the truck this frame.
struct HeavyTruckInputs {
  double throttle = 0;  // 0..1, the driver's
  double brake = 0;     // 0..1, the service brake pedal
  double clutch = 0;    // 0..1, pressed cuts the drive
  bool engine = true;
  bool parking_brake = false;
  bool cruise = false;  // the game's cruise control holds `cruise_speed`
  double cruise_speed = 0;
  double grade = 0;     // rise per metre of the road under the truck, along its heading
};

// The forces of the last step, N, each positive as it acts (drive forward, the rest backward but
// for the grade, which is positive uphill).
struct HeavyTruckForces {
  double drive = 0, service_brake = 0, engine_brake = 0, retarder = 0, rolling = 0, aero = 0, grade = 0, parking = 0;
};

class HeavyTruck {
 public:
  explicit HeavyTruck(HeavyTruckFigures figures);

  const HeavyTruckFigures& figures() const { return f_; }
  void set_speed(double speed_ms);
  void retarder_up();
  void retarder_down();
  // The lever straight to a step (0: off), as far as the retarder has steps.
  void set_retarder_level(int level);
  // The engine brake switch of the dashboard; holding "motorbrake" works as well.
  void toggle_engine_brake() { engine_brake_switch_ = !engine_brake_switch_; }
  void hold_engine_brake(bool held) { engine_brake_held_ = held; }

  void step(const HeavyTruckInputs& in, double dt);

  double speed() const { return v_; }
  double acceleration() const { return a_; }
  int gear() const { return gear_; }
  double rpm() const { return rpm_; }
  bool shifting() const { return shift_left_ > 0; }
  // The throttle the engine gets: the driver's, or the cruise control's when it asks for more.
  double throttle() const { return throttle_; }
  double brake_air_psi() const { return air_psi_; }
  double brake_temperature_c() const { return brake_temp_c_; }
  int retarder_level() const { return retarder_level_; }
  // The engine brake is switched on or held (what the dashboard's lamp shows) ...
  bool engine_brake_on() const { return engine_brake_switch_ || engine_brake_held_; }
  // ... and acts: on, with the throttle closed and a gear in.
  bool engine_brake_acting() const { return forces_.engine_brake > 0; }
  // The service brake's deceleration at this moment (what the chambers hold), m/s^2.
  double service_decel() const { return forces_.service_brake / f_.mass_kg; }
  const HeavyTruckForces& forces() const { return forces_; }

 private:
  double available_power_w(double rpm) const;
  double ms_per_krpm(int gear) const;
  double rpm_in(int gear, double v) const;
  int wanted_gear(double drive_demand) const;

  HeavyTruckFigures f_;
  double v_ = 0, a_ = 0;
  int gear_ = 0, target_gear_ = 0;
  double shift_left_ = 0;
  double rpm_ = 600;
  double throttle_ = 0;
  // The pedal as it reaches the chambers: each frame's demand with the time it was made.
  std::deque<std::pair<double, double>> pedal_line_;
  double clock_ = 0;
  double chamber_ = 0;  // 0..1, how full the brake chambers are
  double air_psi_ = 0;
  double brake_temp_c_ = 20;
  int retarder_level_ = 0;
  bool engine_brake_switch_ = false, engine_brake_held_ = false;
  HeavyTruckForces forces_;
};

}  // namespace drovara::tools

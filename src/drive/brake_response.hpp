#pragma once
// The truck's answer to its service brake, learnt from the telemetry, and the one place where a
// law's wanted deceleration becomes a brake pedal. A law that slows the truck says how hard
// (m/s²); how much pedal that takes depends on the truck being driven: its mass and brakes (the
// deceleration a pedal level gives), the time its brakes take to build up, the grade under it and
// what the retarder and the engine brake already do. Pure: the step feeds it one observation per
// tick and asks it for a pedal.

namespace drovara::drive::braking {

// Before anything is learnt: what a laden truck's service brake gives with the pedal down, and the
// time from the pedal to the deceleration (the air brake's dead time and build-up together).
inline constexpr double kPriorFullPedalDecel = 6.0;  // m/s²
inline constexpr double kPriorDelayS = 0.5;
// What is learnt stays within these bounds: no truck brakes outside them, and a sample outside
// them is a wheel on a kerb or a shift, not the brakes.
inline constexpr double kMinFullPedalDecel = 2.5;  // m/s²
inline constexpr double kMaxFullPedalDecel = 10.0;
inline constexpr double kGravity = 9.81;  // m/s²

// The laws' brake limits are shares of this deceleration (the share 1 asks for everything the
// brakes give), and a law that wants the truck down to a cap asks for this much deceleration per
// m/s over it.
inline constexpr double kLawFullDecel = 8.0;        // m/s²
inline constexpr double kOverspeedDecelGain = 1.44;  // 1/s

// One tick's telemetry as the response learns from it.
struct BrakeObservation {
  double dt = 0.05;           // s since the last observation
  double v = 0;               // m/s along the truck
  double accel = 0;           // m/s² along the truck, positive speeding up
  double grade = 0;           // rise per metre along the heading; downhill negative
  double last_brake = 0;      // the pedal the controller sent last tick, 0..1
  double last_throttle = 0;   // likewise the throttle
  double last_wanted = 0;     // the deceleration asked for last tick, m/s² (0: none)
};

// What is known of the truck's brakes, and the loop's memory.
struct BrakeResponse {
  double full_pedal_decel = kPriorFullPedalDecel;  // m/s² the service brake gives at full pedal
  double delay_s = kPriorDelayS;                   // pedal to deceleration
  // m/s² the truck slows by with the pedals off, apart from the grade: rolling, air, and the
  // retarder and engine brake while they act.
  double other_decel = 0;
  double built_pedal = 0;       // the pedal the brakes have built up to by now
  double correction = 0;        // m/s², closes the loop on the deceleration achieved
  double filtered_decel = 0;    // m/s² measured, smoothed
  bool observed = false;
};

// Learns from one tick: the deceleration the built-up pedal gave, apart from the grade and the
// other brakes, and the shortfall against what was asked.
void observe(BrakeResponse& r, const BrakeObservation& o);

// The pedal (0..1) that gives `wanted_decel` (m/s², slowing) on `grade` with this response; 0
// when the grade and the other brakes already slow the truck as much.
double pedal_for(const BrakeResponse& r, double wanted_decel, double grade);

// A planned stop asks for at least this while the truck rolls: a truck ahead of its stop stops a
// little earlier rather than letting the brake off, crawling on and braking again at the end.
inline constexpr double kStopFloorDecel = 0.4;  // m/s²

// The deceleration that stops a truck at speed `v` within `distance_m`, ending `short_m` before
// it, once the brakes have built up (the way run during the delay is lost), and at least
// kStopFloorDecel: +infinity when the way left is too short for any, 0 standing.
double stop_decel(double v, double distance_m, double short_m, double delay_s);

// What a law asks for to bring speed `v` down to `cap`: kOverspeedDecelGain per m/s over it,
// within the brake share `limit` of kLawFullDecel (for a negative share the range is [limit, 0]);
// the range's low end when the overspeed is not finite, and the plain term when the limit is not.
double overspeed_decel(double v, double cap, double limit);

// The grade a pitch (turns, nose up positive) stands for.
double grade_of_pitch(double pitch_turns);

}  // namespace drovara::drive::braking

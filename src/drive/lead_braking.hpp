#pragma once
// The follow law's allowance for a lead that brakes hard: the lead's deceleration measured from
// its speed over the last moments, and the deceleration the truck needs so that, once its own
// brakes have built up, it matches the lead's speed before the gap falls below the least time gap
// it keeps. The time-gap law alone follows the lead's speed as it was, and a laden truck, slower
// to brake, ends far inside its gap.

#include <optional>
#include <string>

namespace drovara::drive::braking {

// A lead braking less than this is left to the time-gap law.
inline constexpr double kLeadBrakingFrom = 1.0;  // m/s²
// The least time gap the truck keeps behind a braking lead, beside the standstill distance, at
// the speed the lead is predicted to have this long ahead by its deceleration.
inline constexpr double kLeadMinGapS = 1.35;
inline constexpr double kLeadPredictS = 1.0;
// The lead's deceleration is its speed's fall over at least this time (the traffic is read a few
// times a second).
inline constexpr double kLeadWatchS = 0.4;

// The vehicle the truck follows: its gap (its rear to the truck's front) and its speed.
struct LeadAhead {
  std::string id;
  double gap_m = 0;
  double speed = 0;  // m/s
};

// What is known of the lead's braking.
struct LeadWatch {
  std::string id;
  double speed_then = 0;
  double then = 0;
  double decel = 0;  // m/s², measured; 0 while unknown
};

// Follows the lead's speed; another lead, or none, starts again.
void watch_lead(LeadWatch& watch, const std::optional<LeadAhead>& lead, double now);

// The deceleration (m/s²) the truck at speed `v` needs behind `lead` braking at `lead_decel`, with
// `standstill_m` kept at a stop and brakes that take `delay_s` to build up; 0 while the lead brakes
// less than kLeadBrakingFrom. A stop behind where the lead will stand is enough when it asks no
// more than the lead's own deceleration; otherwise the truck matches the lead's speed before the
// least time gap, or stops behind it, whichever asks more.
double lead_braking_decel(double v, const LeadAhead& lead, double lead_decel, double standstill_m, double delay_s);

}  // namespace drovara::drive::braking

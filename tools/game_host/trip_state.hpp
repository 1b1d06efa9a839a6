#pragma once
// The trip the stand-in game plays beside its truck: the driver's time until the next rest
// counting down with the game's clock (which runs at the map scale), the navigation's distance and
// time in the game's own units (world metres times the map scale), and what the game and its
// driver do at a service stop. A truck that stands at a fuel or rest stop is switched off by the
// driver, as the arrival prompt asks; standing there switched off, the game fills the tank or the
// driver sleeps, the way the game's refuel and sleep actions do: at once, in one step.

#include <optional>
#include <vector>

#include "scenario.hpp"
#include "vehicle_model.hpp"

namespace drovara::tools {

struct TripStopPlace {
  bool fuel = true;  // a fuel stop, else a rest stop
  double x = 0, z = 0;
};

// What the game or its driver did in one frame.
struct TripAction {
  enum class Kind { EngineOff, Refuelled, Rested };
  Kind kind = Kind::EngineOff;
  double fuel_l = 0;  // Refuelled: the tank's new content
};

class TripState {
 public:
  // A truck standing this close to a stop's place stands at it: the controller's pull-in stops
  // the truck within 24 m of a rest stop and 22 m of a fuel stop.
  static constexpr double kStopReachM = 25;
  static constexpr double kDriverWaitS = 2;     // standing at the stop before the driver switches off
  static constexpr double kServiceS = 3;        // switched off at the stop before the game serves it
  static constexpr double kRestMinutes = 540;   // game minutes a sleep takes
  static constexpr int kRestedMinutes = 660;    // until the next rest, after a sleep
  static constexpr double kNavSpeedMs = 70 / 3.6;  // the speed the navigation's time is reckoned at

  TripState(const ScenarioTrip& trip, std::vector<TripStopPlace> stops, double fuel_capacity_l);

  // The tank's content at the start as the world sets it; none: the truck's own.
  std::optional<double> start_fuel_l() const { return start_fuel_l_; }

  // One game frame of `dt` s with the truck as it is after the frame's step.
  std::optional<TripAction> step(double dt, const VehicleState& truck);

  int rest_min() const;
  double game_minutes() const { return game_min_; }
  // The channels the trip gives the game's values: the navigation's distance and time for
  // `remaining_m` world metres of route, the game's clock, the rest time and the map scale.
  std::vector<ChannelValue> channel_values(double remaining_m) const;

 private:
  const TripStopPlace* stop_at(const VehicleState& truck) const;

  ScenarioTrip trip_;
  std::vector<TripStopPlace> stops_;
  double capacity_l_ = 0;
  std::optional<double> start_fuel_l_;
  double game_min_ = 600;  // the game's clock, minutes
  double rest_due_min_ = 0;  // the clock's reading when the driver must rest
  double standing_s_ = 0;    // standing at a stop
  double off_s_ = 0;         // of that, switched off
  bool served_ = false;      // the stop the truck stands at was served; cleared once it leaves
  bool switched_off_ = false;  // the driver switched the engine off at this stop; cleared likewise
};

}  // namespace drovara::tools

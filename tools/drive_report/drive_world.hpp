#pragma once
// What the world of a scenario file says about a drive through it, and the game's truth of that
// drive: the stand-in game's "world" lines (the truck's rear axle, its trailer and the traffic),
// its contacts and the plug-in's input events, turned into the driving report's samples. Every
// lane, limit and place here is taken from the scenario file itself, never from what the
// controller makes of the game's memory.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "closed_loop_rig.hpp"
#include "drive_figures.hpp"
#include "scenario.hpp"

namespace drovara::tools {

// The limits the report judges speed by: what the world allows, with the rules stated here.
struct WorldRules {
  double set_kmh = 80;  // the set speed the drive is given
  // The curve speed is sqrt(a r) at this lateral acceleration: the settings' curve_lat_accel.
  double curve_lat_accel = 2.0;
  // Ahead of a lower limit the truck must be able to meet it braking at most this hard ...
  double hard_decel = 3.0;
  // ... and has no reason to be slower than it would be braking this gently.
  double soft_decel = 1.0;
  // The settings the lead is followed by: the time gap and, standing, the queue gap.
  double time_gap_s = 2.0;
  double queue_gap_m = 4.0;
  // The stand-in truck's half width, and its cab's reach ahead of the front axle, m.
  double half_width_m = 1.25;
  double cab_reach_m = 1.5;
  // A driver sets a long rig up for a tight junction turn, swinging out, over about the length of
  // a tractor and semitrailer before it.
  double turn_set_up_m = 15;
  // A light this close ahead, or a standing vehicle this close ahead, holds the truck; a vehicle
  // crossing this close to its front makes it yield.
  double held_reach_m = 40;
  double yield_reach_m = 50;
  // The truck reached the end once its front axle is within this of the end of what can be driven.
  double end_reach_m = 30;
  double look_ahead_m = 500;
};

// One lane of a route element as the scenario file lays it out: its centre line and width, and
// whether it runs against the route (a two-way road's other side).
struct FileLane {
  ScenarioLaneCentre centre;
  bool oncoming = false;
  std::vector<std::pair<double, double>> heads;  // each curve's start point
};

// Where a point lies: along the route (m, on the reference line), in which element and lane
// (counted from the left as the route runs), and how far right of that lane's centre.
struct AxlePlace {
  double along = 0;
  int element = -1;
  int lane = -1;
  double offset = 0;       // m right of the lane's centre
  double lane_centre = 0;  // the lane's centre, m right of the element's reference line
  double lane_width = 3.6;
  bool junction_turn = false;
};

class RouteWorld {
 public:
  RouteWorld(const Scenario& s, const WorldRules& rules);

  const Scenario& scenario() const { return s_; }
  const WorldRules& rules() const { return rules_; }
  double route_length() const { return route_length_; }
  // The end of what can be driven: the route's end, or short of a box that blocks every lane.
  double drivable_end() const { return drivable_end_; }
  const std::string& end_reason() const { return end_reason_; }

  // The place of (x, z) on the route; none off every route element's curves.
  std::optional<AxlePlace> place(double x, double z) const;
  // The signed curvature (1/m, positive left) of the route's reference line at `along`.
  double curvature_at(double along) const;
  // The speed limit of the signs in force at `along`; infinite before the first.
  double sign_limit_ms(double along) const;
  // Whether a sign asks for less than the set speed: the controller then has to read the signs,
  // which it does on the road's limits and not on a manual set speed.
  bool signs_below_set_speed() const;

  struct Bend {
    double begin = 0, end = 0;
    double curvature = 0;  // signed, 1/m
  };
  struct StopLine {
    double along = 0;
    const ScenarioLight* light = nullptr;
  };
  struct Sign {
    double along = 0;
    double limit_ms = 0;
  };
  struct JunctionTurn {
    double begin = 0, end = 0;
    int side = 0;  // +1 left, -1 right
  };
  const std::vector<Bend>& bends() const { return bends_; }
  const std::vector<StopLine>& stop_lines() const { return stop_lines_; }
  const std::vector<Sign>& signs() const { return signs_; }
  const std::vector<JunctionTurn>& junction_turns() const { return turns_; }

 private:
  struct Element {
    std::string id;
    const std::vector<ScenarioCurve>* curves = nullptr;
    std::vector<double> curve_starts;                // m along the route
    std::vector<std::pair<double, double>> heads;    // each curve's start point
    std::vector<FileLane> lanes;
    bool junction_turn = false;
    double start = 0, length = 0;
  };
  std::optional<double> element_start(const std::string& id) const;
  const Scenario& s_;
  WorldRules rules_;
  std::vector<Element> elements_;
  std::vector<Bend> bends_;
  std::vector<StopLine> stop_lines_;
  std::vector<Sign> signs_;
  std::vector<JunctionTurn> turns_;
  double route_length_ = 0;
  double drivable_end_ = 0;
  std::string end_reason_ = "the route's end";
};

// The lanes of a route element as the file lays them out, from the left as the route runs: a
// road's oncoming lanes, then its own; a junction's route lane alone.
std::vector<FileLane> file_lanes(const Scenario& s, const std::string& element, const std::string& junction_lane);

// What the world allows at a front-axle place `along` at game time `t`, the truck at `speed_ms`,
// with the lead (if any) `gap_m` ahead moving at `lead_ms`: every lower limit ahead braked toward
// at the rules' hard deceleration, the lead kept at the settings' gap. `gentle`: what a gentle
// driver would drive, braking at the soft deceleration and keeping twice the gap and 15 m more;
// below that the world gives no reason to be.
struct Allowance {
  double speed_ms = std::numeric_limits<double>::infinity();
  std::string reason;  // "set", "sign", "curve", "light", "lead", "end"
};
Allowance world_allowance(const RouteWorld& w, double along, double t, double speed_ms, std::optional<double> gap_m,
                          std::optional<double> lead_ms, bool gentle);

// What the controller said of itself at a moment: its words, used only as labels of the truth.
struct ControllerWords {
  std::string gps_state;
  std::string assistance;
  bool engaged = false;
  bool parking_brake = false;
  double steering = 0;
};

// The game's truth in the order the stand-in game wrote it, turned into samples one world line at
// a time. Button lines between two world lines count at the second.
class DriveJudge {
 public:
  DriveJudge(const RouteWorld& world, double hz = 60) : w_(world), hz_(hz) {}
  // One line of the game's output: a world line becomes a sample tagged with `words`; a buttons
  // line registers the blinker presses it holds; a contact line counts. True for a new sample.
  bool line(std::string_view text, const ControllerWords& words);
  const std::vector<DriveSample>& samples() const { return samples_; }
  int contacts() const { return contacts_; }
  // The game time of each contact: that of the latest sample before its line.
  const std::vector<double>& contact_times() const { return contact_times_; }

 private:
  DriveSample judge(const WorldLine& line, const ControllerWords& words);
  const RouteWorld& w_;
  double hz_;
  std::vector<DriveSample> samples_;
  std::optional<WorldLine> previous_;
  std::optional<std::pair<double, double>> previous_front_;
  std::vector<std::pair<std::string, double>> previous_along_;  // each vehicle's place at the last line
  int contacts_ = 0;
  std::vector<double> contact_times_;
  bool left_held_ = false, right_held_ = false;
  char pending_blinker_ = 0;
};

}  // namespace drovara::tools

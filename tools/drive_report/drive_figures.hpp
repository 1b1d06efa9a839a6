#pragma once
// The figures of one driven world, computed from samples of the game's truth: whether the truck
// reached the end, its stalls, the cross-track of its front and rear axles against the lanes the
// world file lays out, its lane changes timed by the front axle crossing the line, its speed
// against what the world allows, the lead gap, contacts, wheels past the lane edge, the trailer's
// off-tracking, blinker presses and the peak lateral acceleration. Every judged figure carries its
// target and a verdict; a figure without a target is information.

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace drovara::tools {

inline constexpr double kNoLimit = std::numeric_limits<double>::infinity();

struct AxleEdges {
  double left_m = 0, right_m = 0;
};

struct DriveSample {
  double t = 0;           // game s
  double distance_m = 0;  // driven by the front axle since the start
  double along_m = 0;     // the front axle's place along the route
  double speed_kmh = 0;
  // Right of the centre of the lane the file lays out where the axle is; none off the route.
  std::optional<double> front_offset_m, rear_offset_m;
  int element = -1, lane = -1;  // the front axle's route element and lane
  // How far each axle's wheels run past the left and right edges of the lane the file lays out
  // where the axle is (negative: inside); none off the route.
  std::optional<AxleEdges> front_edges, rear_edges, trailer_edges;
  double lateral_accel = 0;  // m/s^2 from the truck's path
  // What the world allows here (a lower limit ahead braked toward hard), and the speed it gives
  // no reason to be below (braked toward gently).
  double allowed_kmh = kNoLimit;
  std::string allowed_reason;
  double expected_kmh = kNoLimit;
  bool held = false;      // a light or a standing vehicle just ahead holds the truck
  bool yielding = false;  // a vehicle crosses close ahead
  std::optional<double> lead_gap_m;  // tractor's front to the lead's back
  std::optional<double> lead_kmh;
  std::optional<double> stop_line_m;  // the cab's front short of the next stop line (negative past)
  bool light_red = false;             // that line's light shows red
  std::optional<double> trailer_offtrack_m;  // in a junction turn
  int turn_side = 0;  // the front axle in a junction turn: +1 left, -1 right
  // The rig sets up for a junction turn or has an axle in it: the side of the turn, else 0.
  int turning = 0;
  char blinker = 0;   // 'l' or 'r': a blinker pressed since the last sample
  bool at_end = false;  // the front axle is within reach of the end of what can be driven
  double x = 0, z = 0;  // the front axle, world m
  // The cab's front short of the nearest box standing in its lane ahead (negative: into it).
  std::optional<double> box_m;
  // The truck's longitudinal truth, when the game wrote it: height, acceleration, the service
  // brake pedal, and the deceleration each brake gave (m/s^2); the retarder and engine brake on.
  std::optional<double> y_m, accel_ms2;
  double pedal = 0;
  double service_ms2 = 0, retarder_ms2 = 0, engine_brake_ms2 = 0;
  bool retarder_on = false, engine_brake_on = false;
  // The controller's own words, only to label what the truth shows.
  std::string gps_state, assistance;
  bool engaged = false;
  bool parking_brake = false;
  double steering = 0;
};

enum class Verdict { met, missed, info };
const char* verdict_word(Verdict v);
inline Verdict met_if(bool ok) { return ok ? Verdict::met : Verdict::missed; }

struct Figure {
  std::string name;
  std::optional<double> value;
  std::string unit;
  std::string target;  // as shown beside the figure; empty: no target
  Verdict verdict = Verdict::info;
  std::string note;  // what the value counts, or where it was
};

struct HandBack {
  double t = 0;
  std::string reason;
};

struct ScenarioFigures {
  std::string scenario;
  std::vector<Figure> figures;
  std::vector<HandBack> hand_backs;
  // Every judged figure met.
  bool passed() const;
};

struct FigureOptions {
  double stall_s = 20;       // a standstill longer than this, not held and not at the end
  double standstill_kmh = 0.5;
  double time_limit_s = 0;   // the world's limit, shown with "finished"
  double end_m = 0;          // where the end of what can be driven lies along the route ...
  std::string end_reason;    // ... and what makes it the end
  double curve_lat_accel = 2.0;  // the stated lateral acceleration
  double time_gap_s = 2.0;       // the settings' time gap
  double queue_gap_m = 4.0;
  double lane_band_m = 0.3;  // a lane change starts and ends within this of a lane's centre
  double blinker_before_s = 12;  // a press this long before a line crossing or a turn counts
  double speed_band_kmh = 1.0;   // steady speed error
  double over_kmh = 3.0;         // above what the world allows
  double under_kmh = 5.0;        // below what it gives reason for
  double accel_ms2 = 0.5;        // how fast the truck can be expected to gain speed
  double settle_hold_s = 5.0;
  double stop_line_reach_m = 30;  // a standstill this close short of a red line is a stop at it
  double stop_within_m = 1.0;
  double edge_tolerance_m = 0.1;
  bool trailer = true;
};

ScenarioFigures compute_figures(const std::string& scenario, const std::vector<DriveSample>& samples, int contacts,
                                const FigureOptions& options = {});

// One figure by name; none when absent.
const Figure* find_figure(const ScenarioFigures& f, const std::string& name);

// The table of every world's figures, one line each, the target beside it.
std::string figures_table(const std::vector<ScenarioFigures>& all);
// The same figures as JSON text.
std::string figures_json(const std::vector<ScenarioFigures>& all);
// The samples as CSV text, one line each, for a closer look at a drive.
std::string samples_csv(const std::vector<DriveSample>& samples);
// Text made safe inside an SVG (or XML) element or attribute.
std::string svg_escaped(const std::string& text);
// A plot of speed, the allowed speed, the front axle's cross-track and steering against distance.
std::string drive_plot_svg(const std::string& title, const std::vector<DriveSample>& samples);

}  // namespace drovara::tools

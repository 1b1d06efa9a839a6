#pragma once
// The figures of one driven scenario, computed from samples of the run: speed error after
// settling, cross-track error on straights and curves, lane changes, the lead gap, stops at a
// line, the trailer's off-tracking, contacts and hand-backs. Each figure carries its target and
// a verdict; a figure the run cannot show yet (the truck did not steer on the route) is pending.

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace drovara::tools {

struct DriveSample {
  double t = 0;           // s since the run started
  double distance_m = 0;  // driven since the start
  double speed_kmh = 0;
  std::optional<double> target_kmh;
  std::optional<double> cross_track_m;  // right of the nearest lane's centre
  double steering = 0;                  // the steering the game applies, -1..1
  bool steering_on_route = false;       // the controller steers along the route this sample
  double curve_radius_m = std::numeric_limits<double>::infinity();  // infinite on a straight
  std::optional<double> lateral_accel;  // m/s^2
  bool changing_lane = false;
  std::optional<double> lead_gap_m;
  std::optional<double> stop_line_m;  // the next stop line ahead, m; negative past it
  // In a junction turn: how far the rearmost axle runs inside the front axle's path.
  std::optional<double> trailer_offtrack_m;
  bool parking_brake = false;
  bool engaged = false;
  std::string assistance;  // the assistance state word
};

enum class Verdict { met, missed, pending, info };
const char* verdict_word(Verdict v);

struct Figure {
  std::string name;
  std::optional<double> value;
  std::string unit;
  std::string target;  // as shown beside the figure; empty: no target
  Verdict verdict = Verdict::info;
  std::string note;  // why pending, or what the value counts
};

struct HandBack {
  double t = 0;
  std::string reason;
};

struct ScenarioFigures {
  std::string scenario;
  std::vector<Figure> figures;
  std::vector<HandBack> hand_backs;
  bool completed = false;
};

struct FigureOptions {
  double settle_band_kmh = 1.0;  // settled once within this of an unchanged target ...
  double settle_hold_s = 5.0;     // ... for this long
  double curve_target_radius_m = 150;
  double curve_target_speed_kmh = 80;
  double curve_target_speed_band_kmh = 5;
  double standstill_kmh = 0.5;
  double stop_line_reach_m = 30;  // a standstill this close short of a line is a stop at it
  double stop_within_m = 1.0;
  // The truck pulls a trailer; without one the off-tracking is the tractor's rear axle's.
  bool trailer = true;
};

ScenarioFigures compute_figures(const std::string& scenario, const std::vector<DriveSample>& samples, int contacts,
                                bool completed, const FigureOptions& options = {});

// One figure by name; none when absent.
const Figure* find_figure(const ScenarioFigures& f, const std::string& name);

// The table of every scenario's figures, one line each, the target beside it.
std::string figures_table(const std::vector<ScenarioFigures>& all);
// The same figures as JSON text.
std::string figures_json(const std::vector<ScenarioFigures>& all);
// A plot of speed, target, cross-track error and steering against distance, as SVG text.
std::string drive_plot_svg(const std::string& title, const std::vector<DriveSample>& samples);

}  // namespace drovara::tools

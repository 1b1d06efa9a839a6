#pragma once
// The figures a heavy truck's drive needs beside the route's: how far short of a box or a stop line
// each stop ends, and how far behind a standing vehicle (the settings' queue gap is where it should), what share of a descent's braking the service brake did,
// how long the truck braked harder than 4 m/s^2, how often the brake pedal turned back on the way
// to a stop (a pulsing brake), and how long the retarder and the engine brake were in use. Judged
// from the game's truth on the samples only.

#include <vector>

#include "drive_figures.hpp"

namespace drovara::tools {

struct BrakingOptions {
  double stop_reach_m = 30;        // something this close ahead of a standstill is what it stopped for
  double margin_lo_m = 0.5, margin_hi_m = 2.0;  // a good stop ends this far short of it
  double queue_gap_m = 4.0;        // behind a standing vehicle: this gap, up to the margin's span more
  double moving_kmh = 5;           // a standstill counts as a stop after the truck ran this fast
  double descent_grade = 0.03;     // the road falls at least this steeply ...
  double grade_span_m = 10;        // ... measured over this distance
  double service_share_max = 0.2;  // of a descent's braking work
  double hard_decel = 4.0;         // m/s^2
  double hard_time_max_s = 1.0;
  double pedal_hysteresis = 0.05;  // a turn of the pedal smaller than this is no reversal
  double approach_s = 30;          // how far back before a standstill its stop is looked at
  int reversals_max = 2;
};

void braking_figures(const std::vector<DriveSample>& samples, const BrakingOptions& options,
                     std::vector<Figure>& out);

}  // namespace drovara::tools

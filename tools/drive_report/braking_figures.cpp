/*
 * Turns one drive's samples into figures about stopping and braking and appends them to the
 * caller's list. The samples must be in time order, since times and distances are taken as
 * differences between neighbours. The standstills are found first, and that one list feeds both
 * the margin figure and the pedal figure. The margin figure is written for every drive; the
 * descent, hard braking, pedal, retarder and engine brake figures follow only when the game gave
 * accelerations.
 */
#include "braking_figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace drovara::tools {
namespace {

// One standstill. It is kept even when nothing stood ahead of it: the margin figure skips such a
// stop, while the pedal figure still counts it.
struct Stop {
  std::size_t at = 0;  // the first standing sample
  // Distance left to the closest thing ahead, in metres; empty when nothing was within reach,
  // negative when the truck stands past it.
  std::optional<double> margin;
  std::string what;    // "box", "line", "vehicle"
};

// Every standstill reached from above the moving speed, with what stood closest ahead of it.
std::vector<Stop> stops(const std::vector<DriveSample>& s, const BrakingOptions& o) {
  std::vector<Stop> out;
  // Armed at the moving speed and cleared at the standstill, so one standstill gives one stop. A
  // truck creeping 0 to 3 to 0 km/h in a queue adds none, as 3 stays below the default 5 km/h.
  bool moving = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& x = s[i];
    if (x.speed_kmh >= o.moving_kmh) moving = true;
    if (!moving || x.speed_kmh >= 0.5) continue;
    moving = false;
    Stop stop{i, std::nullopt, ""};
    const auto consider = [&](std::optional<double> m, const char* what) {
      if (!m || *m > o.stop_reach_m) return;
      if (!stop.margin || *m < *stop.margin) stop.margin = m, stop.what = what;
    };
    consider(x.box_m, "box");
    // A line counts only while its light is red at the standstill, and a vehicle only while it
    // stands itself (below 1 km/h).
    if (x.light_red) consider(x.stop_line_m, "line");
    if (x.lead_kmh && *x.lead_kmh < 1.0) consider(x.lead_gap_m, "vehicle");
    out.push_back(stop);
  }
  return out;
}

void margin_figure(const std::vector<DriveSample>& s, const std::vector<Stop>& all, const BrakingOptions& o,
                   std::vector<Figure>& out) {
  const std::string target = fmt::format("{:g} to {:g} m short", o.margin_lo_m, o.margin_hi_m);
  std::optional<Stop> worst;
  int judged = 0;
  // How far a margin lies outside the wanted span, 0 inside it. With 0.5 to 2 m, a margin of 0.2 m
  // misses by 0.3, one of 3 m by 1, and one of -1 m by 1.5, so short and long stops compare on one
  // scale.
  const auto miss = [&](double m) { return std::max({o.margin_lo_m - m, m - o.margin_hi_m, 0.0}); };
  for (const auto& stop : all) {
    if (!stop.margin) continue;
    ++judged;
    // A strict comparison: among equal misses the first stop is kept, so when all are within the
    // span the note names the first one judged.
    if (!worst || miss(*stop.margin) > miss(*worst->margin)) worst = stop;
  }
  if (!worst) {
    out.push_back({"stop margin", std::nullopt, "m", target, Verdict::info, "no stop before a box, line or vehicle"});
    return;
  }
  const double m = *worst->margin;
  out.push_back({"stop margin", m, "m", target, met_if(m >= o.margin_lo_m && m <= o.margin_hi_m),
                 fmt::format("the worst of {} stop{}: before a {} at {:.0f} m", judged, judged == 1 ? "" : "s",
                             worst->what, s[worst->at].along_m)});
}

void descent_figure(const std::vector<DriveSample>& s, const BrakingOptions& o, std::vector<Figure>& out) {
  // Braking work and distance summed over the descent only. A standing truck has steps of zero
  // length, so holding the brake on a slope adds nothing.
  double service = 0, all = 0, length = 0;
  // The grade at each sample over the span centred on it.
  std::size_t back = 0, ahead = 0;
  // Both window ends only move forward with i, so the whole drive is walked once. back settles on
  // the last sample at least half the span behind, ahead on the first at least half the span in
  // front.
  for (std::size_t i = 1; i < s.size(); ++i) {
    while (back + 1 < i && s[i].distance_m - s[back + 1].distance_m >= o.grade_span_m / 2) ++back;
    ahead = std::max(ahead, i);
    while (ahead + 1 < s.size() && s[ahead].distance_m - s[i].distance_m < o.grade_span_m / 2) ++ahead;
    const double run = s[ahead].distance_m - s[back].distance_m;
    // Near the start and the end of the drive the window is cut short; a grade over less than the
    // full span is not judged.
    if (!s[i].y_m || !s[back].y_m || !s[ahead].y_m || run < o.grade_span_m) continue;
    // Falling is negative: 0.4 m down over 10 m is -0.04 and counts against the default 0.03,
    // while 0.2 m down is -0.02 and is left out.
    if ((*s[ahead].y_m - *s[back].y_m) / run > -o.descent_grade) continue;
    // Work per unit of mass: deceleration times the distance of the step.
    const double step = s[i].distance_m - s[i - 1].distance_m;
    service += s[i].service_ms2 * step;
    all += (s[i].service_ms2 + s[i].retarder_ms2 + s[i].engine_brake_ms2) * step;
    length += step;
  }
  const std::string target = fmt::format("<= {:g} %", 100 * o.service_share_max);
  if (length <= 0) {
    out.push_back({"descent service-brake share", std::nullopt, "%", target, Verdict::info, "no descent driven"});
    return;
  }
  // Without any braking the share would divide by zero; a descent rolled down unbraked meets the
  // target with 0.
  if (all <= 0) {
    out.push_back({"descent service-brake share", 0.0, "%", target, Verdict::met,
                   fmt::format("over {:.0f} m of descent, nothing braked", length)});
    return;
  }
  const double share = service / all;
  out.push_back({"descent service-brake share", 100 * share, "%", target, met_if(share <= o.service_share_max),
                 fmt::format("of the braking work over {:.0f} m of descent", length)});
}

// The pedal's turns: rising to falling or back, each by more than the hysteresis.
int reversals(const std::vector<DriveSample>& s, std::size_t from, std::size_t to, double hysteresis) {
  // dir is 0 until the pedal first moves by more than the hysteresis, and that first move sets the
  // direction without counting. With 0.05, a pedal of 0, 0.3, 0.2, 0.4 rises, turns at 0.2 and
  // turns again at 0.4: two reversals.
  int dir = 0, n = 0;
  double hi = s[from].pedal, lo = hi;
  for (std::size_t i = from; i <= to; ++i) {
    const double p = s[i].pedal;
    if (dir >= 0) hi = std::max(hi, p);
    if (dir <= 0) lo = std::min(lo, p);
    if (dir >= 0 && p < hi - hysteresis) {
      n += dir > 0;
      dir = -1;
      // The opposite extreme restarts from here, so the next turn is measured from this fall's own
      // lowest point.
      lo = p;
    } else if (dir <= 0 && p > lo + hysteresis) {
      n += dir < 0;
      dir = 1;
      hi = p;
    }
  }
  return n;
}

void pedal_figure(const std::vector<DriveSample>& s, const std::vector<Stop>& all, const BrakingOptions& o,
                  std::vector<Figure>& out) {
  const std::string target = fmt::format("<= {}", o.reversals_max);
  if (all.empty()) {
    out.push_back({"brake reversals per stop", std::nullopt, "", target, Verdict::info, "no stop"});
    return;
  }
  // The verdict rests on the worst single stop; the mean goes into the note only, so one pulsing
  // stop is not hidden by many smooth ones.
  int worst = 0, sum = 0;
  for (const auto& stop : all) {
    // The approach: back to where the pedal was last up, at most the approach's time.
    std::size_t from = stop.at;
    while (from > 0 && s[stop.at].t - s[from - 1].t <= o.approach_s && s[from - 1].pedal > 0) --from;
    const int n = reversals(s, from, stop.at, o.pedal_hysteresis);
    worst = std::max(worst, n);
    sum += n;
  }
  out.push_back({"brake reversals per stop", static_cast<double>(worst), "", target, met_if(worst <= o.reversals_max),
                 fmt::format("the most of {} stop{}, {:.1f} on average", all.size(), all.size() == 1 ? "" : "s",
                             static_cast<double>(sum) / static_cast<double>(all.size()))});
}

}  // namespace

void braking_figures(const std::vector<DriveSample>& s, const BrakingOptions& o, std::vector<Figure>& out) {
  const bool truth = std::any_of(s.begin(), s.end(), [](const DriveSample& x) { return x.accel_ms2.has_value(); });
  const auto all = stops(s, o);
  margin_figure(s, all, o, out);
  // Without accelerations the remaining figures would read as zero and look like a good result, so
  // one line of information takes their place.
  if (!truth) {
    out.push_back({"braking", std::nullopt, "", "", Verdict::info, "the game wrote no longitudinal truth"});
    return;
  }
  descent_figure(s, o, out);
  double hard = 0, retarder = 0, engine_brake = 0;
  // Each sample's state is credited with the time since the sample before it, so the first adds
  // nothing. Twelve samples 0.1 s apart at -4.2 m/s^2 make 1.2 s, over the default limit of 1 s.
  for (std::size_t i = 1; i < s.size(); ++i) {
    const double dt = s[i].t - s[i - 1].t;
    if (s[i].accel_ms2 && *s[i].accel_ms2 <= -o.hard_decel) hard += dt;
    if (s[i].retarder_on) retarder += dt;
    if (s[i].engine_brake_on) engine_brake += dt;
  }
  out.push_back({fmt::format("time above {:g} m/s^2 braking", o.hard_decel), hard, "s",
                 fmt::format("< {:g} s", o.hard_time_max_s), met_if(hard < o.hard_time_max_s), "from the acceleration"});
  pedal_figure(s, all, o, out);
  out.push_back({"retarder in use", retarder, "s", "", Verdict::info, "a step of it switched on"});
  out.push_back({"engine brake in use", engine_brake, "s", "", Verdict::info, "switched on or held"});
}

}  // namespace drovara::tools

#include "drive_figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

namespace drovara::tools {
namespace {

constexpr const char* kPendingGps = "pending: GPS drive";

Figure figure(std::string name, std::optional<double> value, std::string unit, std::string target, Verdict verdict,
              std::string note = {}) {
  return Figure{std::move(name), value, std::move(unit), std::move(target), verdict, std::move(note)};
}

Verdict below(double value, double bound) { return value < bound ? Verdict::met : Verdict::missed; }

// Speed error once the speed has stayed within the band of an unchanged target for the settling
// hold; the samples of that stay count from its start. The run-up to a target and the law's
// recovery from its overshoot (its integral winds up on the way and is dropped once the speed is
// 0.5 m/s over) are the approach, not the steady error.
void speed_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  double sum = 0, worst = 0;
  int n = 0;
  bool settled = false;
  std::optional<double> last_target;
  std::vector<double> staying;  // errors of the stay in the band that has not lasted the hold yet
  std::optional<double> stay_since;
  const auto unsettle = [&] {
    settled = false;
    staying.clear();
    stay_since.reset();
  };
  for (const auto& x : s) {
    if (!x.target_kmh || !x.engaged) {
      unsettle();
      last_target.reset();
      continue;
    }
    if (!last_target || std::fabs(*last_target - *x.target_kmh) > 0.05) unsettle();
    last_target = x.target_kmh;
    const double e = std::fabs(x.speed_kmh - *x.target_kmh);
    if (!settled) {
      if (e >= o.settle_band_kmh) {
        staying.clear();
        stay_since.reset();
        continue;
      }
      if (!stay_since) stay_since = x.t;
      staying.push_back(e);
      if (x.t - *stay_since < o.settle_hold_s) continue;
      settled = true;
      for (const double held : staying) {
        sum += held;
        worst = std::max(worst, held);
        ++n;
      }
      staying.clear();
      continue;
    }
    sum += e;
    worst = std::max(worst, e);
    ++n;
  }
  const std::string target = fmt::format("< {:g} km/h", o.settle_band_kmh);
  if (n == 0) {
    out.push_back(figure("speed error mean", std::nullopt, "km/h", target, Verdict::missed, "never settled"));
    out.push_back(figure("speed error max", std::nullopt, "km/h", target, Verdict::missed, "never settled"));
    return;
  }
  out.push_back(figure("speed error mean", sum / n, "km/h", target, below(sum / n, o.settle_band_kmh)));
  out.push_back(figure("speed error max", worst, "km/h", target, below(worst, o.settle_band_kmh)));
}

void cross_track_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  struct Sums {
    double sq = 0, worst = 0;
    int n = 0;
    bool at_target_speed = true;
  };
  Sums straight;
  std::map<long, Sums> curves;  // by radius, m
  for (const auto& x : s) {
    // A lane change leaves its lane on purpose; the lane keeping is judged around it.
    if (!x.steering_on_route || !x.cross_track_m || x.changing_lane) continue;
    const bool on_curve = std::isfinite(x.curve_radius_m);
    Sums& into = on_curve ? curves[std::lround(x.curve_radius_m)] : straight;
    into.sq += *x.cross_track_m * *x.cross_track_m;
    into.worst = std::max(into.worst, std::fabs(*x.cross_track_m));
    ++into.n;
    if (std::fabs(x.speed_kmh - o.curve_target_speed_kmh) > o.curve_target_speed_band_kmh) into.at_target_speed = false;
  }
  if (straight.n == 0 && curves.empty()) {
    out.push_back(figure("cross-track RMS", std::nullopt, "m", "", Verdict::pending, kPendingGps));
    return;
  }
  if (straight.n > 0) {
    out.push_back(figure("cross-track RMS straight", std::sqrt(straight.sq / straight.n), "m", "", Verdict::info));
    out.push_back(figure("cross-track max straight", straight.worst, "m", "", Verdict::info));
  }
  for (const auto& [radius, c] : curves) {
    const double rms = std::sqrt(c.sq / c.n);
    const bool targeted = static_cast<double>(radius) >= o.curve_target_radius_m && c.at_target_speed;
    out.push_back(figure(fmt::format("cross-track RMS curve r={} m", radius), rms, "m", targeted ? "< 0.3 m" : "",
                         targeted ? below(rms, 0.3) : Verdict::info));
    out.push_back(figure(fmt::format("cross-track max curve r={} m", radius), c.worst, "m", "", Verdict::info));
  }
}

// A lane change must be done within the room the controller asks for before it starts one:
// max(5 v, 60) m at its starting speed v (m/s).
double lane_change_room_m(double speed_ms) { return std::max(5.0 * speed_ms, 60.0); }

void lane_change_figures(const std::vector<DriveSample>& s, std::vector<Figure>& out) {
  int started = 0, completed = 0, within_room = 0;
  double time_sum = 0, length_sum = 0, peak_lat = 0, overshoot = 0;
  double began = 0, began_at_m = 0, room = 0;
  bool changing = false;
  std::optional<double> settle_until;  // overshoot is watched for 5 s after a change completes
  bool steered = false;
  for (const auto& x : s) {
    steered = steered || x.steering_on_route;
    if (x.changing_lane && !changing) {
      ++started;
      began = x.t;
      began_at_m = x.distance_m;
      room = lane_change_room_m(x.speed_kmh / 3.6);
    } else if (!x.changing_lane && changing) {
      ++completed;
      time_sum += x.t - began;
      length_sum += x.distance_m - began_at_m;
      if (x.distance_m - began_at_m <= room) ++within_room;
      settle_until = x.t + 5.0;
    }
    changing = x.changing_lane;
    if (changing && x.lateral_accel) peak_lat = std::max(peak_lat, std::fabs(*x.lateral_accel));
    if (settle_until && x.t <= *settle_until && x.cross_track_m) {
      overshoot = std::max(overshoot, std::fabs(*x.cross_track_m));
    }
  }
  constexpr const char* kRoom = "within max(5 v, 60) m";
  if (started == 0) {
    out.push_back(figure("lane changes", std::nullopt, "", kRoom, steered ? Verdict::info : Verdict::pending,
                         steered ? "none in this run" : kPendingGps));
    return;
  }
  out.push_back(figure("lane changes started", started, "", "", Verdict::info));
  out.push_back(figure("lane changes completed", completed, "", kRoom,
                       completed == started && within_room == completed ? Verdict::met : Verdict::missed,
                       fmt::format("{} of {} within their room", within_room, completed)));
  if (completed > 0) {
    out.push_back(figure("lane change time", time_sum / completed, "s", "", Verdict::info));
    out.push_back(figure("lane change length", length_sum / completed, "m", "", Verdict::info));
    out.push_back(figure("lane change overshoot", overshoot, "m", "", Verdict::info));
  }
  out.push_back(figure("lane change peak lateral accel", peak_lat, "m/s^2", "", Verdict::info));
}

void lead_figures(const std::vector<DriveSample>& s, std::vector<Figure>& out) {
  std::optional<double> gap, time_gap;
  for (const auto& x : s) {
    if (!x.lead_gap_m) continue;
    gap = std::min(gap.value_or(*x.lead_gap_m), *x.lead_gap_m);
    const double v = x.speed_kmh / 3.6;
    if (v > 1.0) time_gap = std::min(time_gap.value_or(*x.lead_gap_m / v), *x.lead_gap_m / v);
  }
  if (!gap) {
    out.push_back(figure("lead gap min", std::nullopt, "m", "", Verdict::info, "no lead vehicle"));
    return;
  }
  out.push_back(figure("lead gap min", gap, "m", "", Verdict::info));
  out.push_back(figure("lead time gap min", time_gap, "s", "", Verdict::info));
}

// A stop: a standstill within reach short of a line. Its figures: how far short, how long the
// truck stood and whether the parking brake was set meanwhile.
void stop_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  int stops = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& x = s[i];
    const bool standing = x.speed_kmh < o.standstill_kmh && x.engaged;
    const bool near_line = x.stop_line_m && *x.stop_line_m > -o.stop_within_m && *x.stop_line_m < o.stop_line_reach_m;
    if (!standing || !near_line) continue;
    std::size_t j = i;
    bool parked = false;
    while (j + 1 < s.size() && s[j + 1].speed_kmh < o.standstill_kmh) {
      parked = parked || s[j].parking_brake;
      ++j;
    }
    parked = parked || s[j].parking_brake;
    ++stops;
    const std::string n = stops == 1 ? "" : fmt::format(" {}", stops);
    const double short_m = *x.stop_line_m;
    out.push_back(figure("stop short of the line" + n, short_m, "m", fmt::format("within {:g} m", o.stop_within_m),
                         short_m >= -o.stop_within_m && short_m <= o.stop_within_m ? Verdict::met : Verdict::missed));
    out.push_back(figure("standstill hold" + n, s[j].t - x.t, "s", "", Verdict::info));
    out.push_back(figure("parking brake" + n, parked ? 1.0 : 0.0, "", "", Verdict::info, parked ? "set" : "not set"));
    i = j;
  }
  if (stops == 0) out.push_back(figure("stops", std::nullopt, "", "", Verdict::info, "no stop at a line"));
}

void offtrack_figures(const std::vector<DriveSample>& s, const FigureOptions& o, std::vector<Figure>& out) {
  std::optional<double> worst;
  bool steered = false;
  for (const auto& x : s) {
    steered = steered || x.steering_on_route;
    if (x.trailer_offtrack_m) worst = std::max(worst.value_or(0.0), std::fabs(*x.trailer_offtrack_m));
  }
  if (worst) out.push_back(figure("trailer off-tracking", worst, "m", "", Verdict::info,
                                  o.trailer ? "" : "no trailer: the tractor's rear axle"));
  else out.push_back(figure("trailer off-tracking", std::nullopt, "m", "", steered ? Verdict::info : Verdict::pending,
                            steered ? "no junction turn" : kPendingGps));
}

// The title is the one text from outside; the rest are numbers.
std::string svg_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string value_text(const Figure& f) {
  if (!f.value) return "-";
  return fmt::format("{:.2f}{}{}", *f.value, f.unit.empty() ? "" : " ", f.unit);
}

}  // namespace

const char* verdict_word(Verdict v) {
  switch (v) {
    case Verdict::met: return "met";
    case Verdict::missed: return "MISSED";
    case Verdict::pending: return "pending";
    case Verdict::info: return "";
  }
  return "";
}

ScenarioFigures compute_figures(const std::string& scenario, const std::vector<DriveSample>& samples, int contacts,
                                bool completed, const FigureOptions& options) {
  ScenarioFigures f;
  f.scenario = scenario;
  f.completed = completed;
  speed_figures(samples, options, f.figures);
  cross_track_figures(samples, options, f.figures);
  lane_change_figures(samples, f.figures);
  lead_figures(samples, f.figures);
  stop_figures(samples, options, f.figures);
  offtrack_figures(samples, options, f.figures);
  f.figures.push_back(figure("contacts", contacts, "", "0", contacts == 0 ? Verdict::met : Verdict::missed));
  bool was_engaged = false;
  for (const auto& x : samples) {
    if (was_engaged && !x.engaged) f.hand_backs.push_back({x.t, x.assistance.empty() ? "unknown" : x.assistance});
    was_engaged = x.engaged;
  }
  f.figures.push_back(figure("hand-backs", static_cast<double>(f.hand_backs.size()), "", "", Verdict::info));
  return f;
}

const Figure* find_figure(const ScenarioFigures& f, const std::string& name) {
  for (const auto& x : f.figures) {
    if (x.name == name) return &x;
  }
  return nullptr;
}

std::string figures_table(const std::vector<ScenarioFigures>& all) {
  std::string out = fmt::format("{:<16} {:<36} {:>14}  {:<22} {:<8} {}\n", "scenario", "figure", "value", "target",
                                "verdict", "note");
  for (const auto& s : all) {
    for (const auto& f : s.figures) {
      out += fmt::format("{:<16} {:<36} {:>14}  {:<22} {:<8} {}\n", s.scenario, f.name, value_text(f), f.target,
                         verdict_word(f.verdict), f.note);
    }
    for (const auto& h : s.hand_backs) out += fmt::format("{:<16} hand-back at {:.1f} s: {}\n", s.scenario, h.t, h.reason);
    if (!s.completed) out += fmt::format("{:<16} NOT COMPLETED\n", s.scenario);
  }
  return out;
}

std::string figures_json(const std::vector<ScenarioFigures>& all) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : all) {
    nlohmann::json j;
    j["scenario"] = s.scenario;
    j["completed"] = s.completed;
    nlohmann::json figures = nlohmann::json::array();
    for (const auto& f : s.figures) {
      nlohmann::json g;
      g["name"] = f.name;
      g["value"] = f.value ? nlohmann::json(*f.value) : nlohmann::json(nullptr);
      g["unit"] = f.unit;
      g["target"] = f.target;
      g["verdict"] = f.verdict == Verdict::info ? "info" : verdict_word(f.verdict);
      if (!f.note.empty()) g["note"] = f.note;
      figures.push_back(std::move(g));
    }
    j["figures"] = std::move(figures);
    nlohmann::json hand_backs = nlohmann::json::array();
    for (const auto& h : s.hand_backs) hand_backs.push_back({{"t", h.t}, {"reason", h.reason}});
    j["hand_backs"] = std::move(hand_backs);
    out.push_back(std::move(j));
  }
  return out.dump(2) + "\n";
}

std::string drive_plot_svg(const std::string& title, const std::vector<DriveSample>& samples) {
  // Two panels over one distance axis: speed and target above, cross-track and steering below.
  constexpr double kW = 900, kH = 520, kLeft = 60, kRight = 20, kTop = 40, kPanel = 200, kGapY = 50;
  double d_max = 1, v_max = 10, e_max = 0.5;
  for (const auto& x : samples) {
    d_max = std::max(d_max, x.distance_m);
    v_max = std::max({v_max, x.speed_kmh, x.target_kmh.value_or(0.0)});
    if (x.cross_track_m && std::isfinite(*x.cross_track_m)) e_max = std::max(e_max, std::fabs(*x.cross_track_m));
  }
  v_max = std::ceil(v_max / 10) * 10;
  const auto px = [&](double d) { return kLeft + (kW - kLeft - kRight) * d / d_max; };
  const auto py_speed = [&](double v) { return kTop + kPanel * (1 - v / v_max); };
  const double mid = kTop + kPanel + kGapY + kPanel / 2;
  const auto py_err = [&](double e) { return mid - (kPanel / 2) * e / e_max; };
  const auto py_steer = [&](double s) { return mid - (kPanel / 2) * std::clamp(s, -1.0, 1.0); };
  const auto polyline = [&](auto value_of, auto py, const char* colour) {
    std::string pts;
    std::string out;
    const auto flush = [&] {
      if (!pts.empty()) out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" points=\"{}\"/>\n",
                                           colour, pts);
      pts.clear();
    };
    for (const auto& x : samples) {
      const std::optional<double> v = value_of(x);
      if (!v || !std::isfinite(*v)) {
        flush();
        continue;
      }
      pts += fmt::format("{:.1f},{:.1f} ", px(x.distance_m), py(*v));
    }
    flush();
    return out;
  };
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"{2}\" y=\"20\" font-family=\"sans-serif\" font-size=\"14\">{3}</text>\n",
      kW, kH, kLeft, svg_escaped(title));
  for (const double top : {kTop, kTop + kPanel + kGapY}) {
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#999\"/>\n", kLeft, top,
                       kW - kLeft - kRight, kPanel);
  }
  svg += fmt::format("<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"#ccc\"/>\n", kLeft, mid, kW - kRight,
                     mid);
  const auto label = [&](double x, double y, const std::string& text, const char* anchor = "start") {
    svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-family=\"sans-serif\" font-size=\"11\" text-anchor=\"{}\">{}</text>\n",
                       x, y, anchor, text);
  };
  label(kLeft - 4, kTop + 4, fmt::format("{:g}", v_max), "end");
  label(kLeft - 4, kTop + kPanel, "0", "end");
  label(kLeft - 4, py_err(e_max) + 4, fmt::format("{:+.2f}", e_max), "end");
  label(kLeft - 4, py_err(-e_max), fmt::format("{:+.2f}", -e_max), "end");
  label(kW - kRight, kH - 10, fmt::format("{:.0f} m", d_max), "end");
  label(kLeft, kH - 10, "distance");
  label(kLeft + 5, kTop + 14, "speed (blue), target (grey dashed), km/h");
  label(kLeft + 5, kTop + kPanel + kGapY + 14, "cross-track error m (red), steering -1..1 (green)");
  std::string target = polyline([](const DriveSample& x) { return x.target_kmh; }, py_speed, "#888");
  const std::string dashed = "stroke-dasharray=\"6 4\" ";
  for (std::size_t at = 0; (at = target.find("stroke=\"#888\"", at)) != std::string::npos; at += dashed.size() + 13) {
    target.insert(at, dashed);
  }
  svg += target;
  svg += polyline([](const DriveSample& x) { return std::optional<double>(x.speed_kmh); }, py_speed, "#1f5fbf");
  svg += polyline([](const DriveSample& x) { return x.cross_track_m; }, py_err, "#c0392b");
  svg += polyline([](const DriveSample& x) { return std::optional<double>(x.steering); }, py_steer, "#2e8b57");
  svg += "</svg>\n";
  return svg;
}

}  // namespace drovara::tools

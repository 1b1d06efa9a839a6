/*
 * Turns the samples of one driven world into a list of notable moments and into an SVG picture of
 * the drive. The first function scans the samples once for stops, leaving the road and hand-backs,
 * and merges in the contact times. The second draws lanes, obstacles, lights, track and numbered
 * events on one map, with the speed plot set below it. It takes the events as an argument, so the
 * two are tied only by the event times and by the wording of the event texts, which decides the
 * marker colour.
 */
#include "drive_picture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace drovara::tools {
namespace {

constexpr double kWidth = 900, kMapHeight = 460, kMargin = 30;
constexpr double kLanePointStep = 5;  // m between the points a lane's centre is drawn through
// Two thresholds keep jitter near zero from counting as repeated stops: speeds of 0, 6, 0.2, 3,
// 0.1 km/h give one stop, because 3 never reaches 5 again.
constexpr double kStandingKmh = 0.5, kMovingKmh = 5;

}  // namespace

std::vector<DriveEvent> drive_events(const std::vector<DriveSample>& s, const std::vector<double>& contact_times) {
  std::vector<DriveEvent> out;
  if (s.empty()) return out;
  out.push_back({s.front().t, "start"});
  // Taking engaged from the first sample means a drive that begins disengaged reports no
  // hand-back, while off_road starts false so a drive that begins off the road does report it.
  bool moving = false, off_road = false, engaged = s.front().engaged;
  for (const auto& x : s) {
    if (x.speed_kmh >= kMovingKmh) moving = true;
    if (moving && x.speed_kmh < kStandingKmh) {
      moving = false;
      out.push_back({x.t, "stop"});
    }
    const bool off = !x.front_offset_m;
    if (off && !off_road) out.push_back({x.t, "off the road"});
    off_road = off;
    if (engaged && !x.engaged) out.push_back({x.t, "hand-back: " + (x.assistance.empty() ? "unknown" : x.assistance)});
    engaged = x.engaged;
  }
  for (const double t : contact_times) out.push_back({t, "contact"});
  out.push_back({s.back().t, "end"});
  // The sort must be stable: at equal times a contact stays after the sample events but before the
  // end.
  std::stable_sort(out.begin(), out.end(), [](const DriveEvent& a, const DriveEvent& b) { return a.t < b.t; });
  return out;
}

std::string drive_picture_svg(const std::string& title, const Scenario& scenario, const std::vector<DriveSample>& s,
                              const std::vector<DriveEvent>& events) {
  // The lanes as the file lays them out, then the bounds of lanes and track together.
  std::vector<std::vector<LaneCentrePoint>> lanes;
  for (const auto& place : scenario_lanes(scenario)) {
    if (const auto centre = scenario_lane_centre(scenario, place)) lanes.push_back(lane_centre_polyline(*centre, kLanePointStep));
  }
  // Inverted infinite bounds let the first point set all four; if x0 is still infinite afterwards,
  // nothing was drawn and a small box around the origin stands in.
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, z0 = x0, z1 = -x0;
  const auto grow = [&](double x, double z) {
    x0 = std::min(x0, x), x1 = std::max(x1, x), z0 = std::min(z0, z), z1 = std::max(z1, z);
  };
  for (const auto& lane : lanes)
    for (const auto& p : lane) grow(p.x, p.z);
  for (const auto& x : s) grow(x.x, x.z);
  if (!std::isfinite(x0)) x0 = z0 = -1, x1 = z1 = 1;
  // One scale for both axes, so a bend looks as it is; north (-z) up.
  const double scale = std::min((kWidth - 2 * kMargin) / std::max(x1 - x0, 1.0),
                                (kMapHeight - 2 * kMargin - 20) / std::max(z1 - z0, 1.0));
  // Centred across the width left beside the legend.
  const double left = kMargin + std::max(0.0, (kWidth - 2 * kMargin - (x1 - x0) * scale) / 2);
  const auto px = [&](double x) { return left + (x - x0) * scale; };
  const auto pz = [&](double z) { return kMargin + 20 + (z - z0) * scale; };

  const std::string plot = drive_plot_svg(title + ": speed and cross-track", s);
  // The plot's own height, from its opening tag.
  double plot_height = 0;
  // The 8 skips the length of height=" and stod stops at the closing quote. Without the attribute
  // the picture is only as tall as the map.
  if (const auto at = plot.find("height=\""); at != std::string::npos) plot_height = std::stod(plot.substr(at + 8));
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"{2}\" y=\"20\" font-family=\"sans-serif\" font-size=\"14\">{3}: the route, the truck's track and "
      "what happened (1 m = {4:.2f} px)</text>\n",
      kWidth, kMapHeight + plot_height, kMargin, svg_escaped(title), scale);
  // Generic over the point type, since both lane points and drive samples carry x and z in world
  // metres.
  const auto polyline = [&](const auto& points, const char* colour, double width) {
    std::string pts;
    for (const auto& p : points) pts += fmt::format("{:.1f},{:.1f} ", px(p.x), pz(p.z));
    return fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"{:.1f}\" stroke-linejoin=\"round\" "
                       "points=\"{}\"/>\n",
                       colour, width, pts);
  };
  // All wide bands go down before the thin centre lines, so where lanes overlap no band hides
  // another lane's centre. At 2 px per metre a band is 7 px wide.
  for (const auto& lane : lanes) svg += polyline(lane, "#d8d8d8", std::max(3.5 * scale, 1.0));
  for (const auto& lane : lanes) svg += polyline(lane, "#aaaaaa", 0.5);
  // What stands in the world: boxes and guard rails as their footprints, the lights' stop lines.
  for (const auto& o : scenario.obstacles) {
    if (o.kind == ScenarioObstacle::Kind::Terrain) continue;
    const double c = std::cos(o.heading), sn = std::sin(o.heading);
    std::string pts;
    // The corners run round the outline in order, so the polygon does not cross itself. Each is
    // turned by the heading about the obstacle's centre: at a quarter turn, an offset of (2, 1)
    // becomes (1, -2), which is counter-clockwise on the map.
    for (const auto& [u, w] : {std::pair{-1, -1}, std::pair{1, -1}, std::pair{1, 1}, std::pair{-1, 1}}) {
      const double dx = u * o.size_x / 2, dz = w * o.size_z / 2;
      pts += fmt::format("{:.1f},{:.1f} ", px(o.x + dx * c + dz * sn), pz(o.z - dx * sn + dz * c));
    }
    svg += fmt::format("<polygon fill=\"#8e5b2f\" points=\"{}\"/>\n", pts);
  }
  for (const auto& light : scenario.lights) {
    const ScenarioPose p = scenario_pose(scenario, light.place);
    svg += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"3\" fill=\"none\" stroke=\"#c0392b\"/>\n", px(p.x), pz(p.z));
  }
  svg += polyline(s, "#1f5fbf", 1.5);
  // Each event where the truck was at its time, numbered on the map and listed beside it.
  std::string legend;
  int n = 0;
  for (const auto& e : events) {
    // Finds the first sample at or after the event, so the samples must be in time order. With
    // samples at 10.0 and 10.5 s, a contact at 10.2 s is placed at the second; an event past the
    // end takes the last sample.
    const auto at = std::lower_bound(s.begin(), s.end(), e.t, [](const DriveSample& x, double t) { return x.t < t; });
    if (at == s.end() && s.empty()) break;
    const DriveSample& x = at == s.end() ? s.back() : *at;
    ++n;
    // These texts must match what drive_events writes; the hand-back is tested by prefix because
    // its reason follows.
    const bool bad = e.what == "contact" || e.what == "off the road" || e.what.rfind("hand-back", 0) == 0;
    const char* colour = bad ? "#c0392b" : "#333333";
    svg += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\" fill=\"{}\"/>\n", px(x.x), pz(x.z), colour);
    svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-family=\"sans-serif\" font-size=\"11\" fill=\"{}\">{}</text>\n",
                       px(x.x) + 6, pz(x.z) - 6, colour, n);
    // The time is the event's own, but distance and speed come from the sample found for it.
    legend += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-family=\"sans-serif\" font-size=\"11\" fill=\"{}\">{} "
                          "{} at {:.0f} s, {:.0f} m, {:.1f} km/h</text>\n",
                          kWidth - 300.0, 40.0 + 14 * n, colour, n, svg_escaped(e.what), e.t, x.distance_m, x.speed_kmh);
  }
  svg += legend;
  // The plot below the map, as the report draws it.
  svg += fmt::format("<g transform=\"translate(0,{})\">\n", kMapHeight);
  // Drops the plot's first line, which must hold just its opening tag, and its closing tag, so
  // that the rest can sit in the shifted group. If either is not found, the group stays empty and
  // the SVG is still well formed.
  const auto body = plot.find('\n');
  const auto close = plot.rfind("</svg>");
  if (body != std::string::npos && close != std::string::npos && close > body) svg += plot.substr(body + 1, close - body - 1);
  svg += "</g>\n</svg>\n";
  return svg;
}

}  // namespace drovara::tools

#include "drive_world.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace drovara::tools {
namespace {

constexpr double kPi = std::numbers::pi;
// A point further than this from every route curve is off the route.
constexpr double kOffRouteM = 20;
// Vehicles further ahead than this are no lead.
constexpr double kLeadReach = 250;
// The cab this far past a stop line has left it behind.
constexpr double kLinePassedM = 10;
// A curve's heading is sampled in this many steps for its curvature.
constexpr int kBendSteps = 8;

double wrapped(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a < -kPi) a += 2 * kPi;
  return a;
}

std::pair<double, double> forward(double heading) { return {-std::sin(heading), -std::cos(heading)}; }

double heading_of(const shm::CurveSample& p) { return std::atan2(-p.tx, -p.tz); }

// The nearest place of a lane's centre line to (x, z) no further than `within`: its offset right
// of the lane's running way and its distance. The lane's search with every curve too far away to
// hold it skipped, as the report places every axle and vehicle of a long route ten times a second.
std::optional<std::pair<double, double>> near_lane(const FileLane& lane, double x, double z, double within) {
  std::optional<std::pair<double, double>> best;
  for (std::size_t k = 0; k < lane.centre.curves.size(); ++k) {
    const auto& c = lane.centre.curves[k];
    if (std::hypot(x - lane.heads[k].first, z - lane.heads[k].second) > c.length + within) continue;
    const auto p = nearest_on_curve(c.curve, x, z);
    if (!p || p->distance >= within) continue;
    within = p->distance;
    best = std::pair{p->offset, p->distance};
  }
  return best;
}

}  // namespace

// The one place the report takes a lane's centre from: the file's own lanes.
std::vector<FileLane> file_lanes(const Scenario& s, const std::string& element, const std::string& junction_lane) {
  std::vector<FileLane> out;
  const auto add = [&](const ScenarioPlace& lane, bool oncoming) {
    auto c = scenario_lane_centre(s, lane);
    if (!c) return;
    FileLane l{std::move(*c), oncoming, {}};
    for (const auto& curve : l.centre.curves) {
      const auto head = shm::lane_curve_point(curve.curve, 0.0, 0.0);
      l.heads.emplace_back(head ? head->x : 0.0, head ? head->z : 0.0);
    }
    out.push_back(std::move(l));
  };
  for (const auto& r : s.roads) {
    if (r.id != element) continue;
    // Oncoming lane 0 lies beside the road's own lane 0: the leftmost is the last.
    for (int lane = r.oncoming_lanes - 1; lane >= 0; --lane) add({element, "", lane, 0, true}, true);
    for (int lane = 0; lane < r.lanes; ++lane) add({element, "", lane, 0}, false);
    return out;
  }
  add({element, junction_lane, 0, 0}, false);
  return out;
}

RouteWorld::RouteWorld(const Scenario& s, const WorldRules& rules) : s_(s), rules_(rules) {
  double at = 0;
  for (const auto& id : s.route) {
    Element e;
    e.id = id;
    for (const auto& r : s.roads) {
      if (r.id == id) e.curves = &r.curves, e.length = r.length;
    }
    std::string route_lane;
    for (const auto& j : s.junctions) {
      if (j.id != id) continue;
      for (const auto& l : j.lanes) {
        if (l.id == j.route_lane) e.curves = &l.curves, e.length = l.length, e.junction_turn = l.turn;
      }
      route_lane = j.route_lane;
    }
    if (!e.curves) continue;
    e.lanes = file_lanes(s, id, route_lane);
    e.start = at;
    double c_at = at;
    for (const auto& c : *e.curves) {
      e.curve_starts.push_back(c_at);
      const auto head = shm::lane_curve_point(c.curve, 0.0, 0.0);
      e.heads.emplace_back(head ? head->x : 0.0, head ? head->z : 0.0);
      // The curve's bends from its own heading, so any shape the file builds has its radius.
      std::optional<shm::CurveSample> prev = head;
      for (int k = 1; k <= kBendSteps && prev; ++k) {
        const double t = static_cast<double>(k) / kBendSteps;
        const auto p = shm::lane_curve_point(c.curve, t, 0.0);
        if (!p) break;
        const double ds = c.length / kBendSteps;
        const double kappa = ds > 0 ? wrapped(heading_of(*p) - heading_of(*prev)) / ds : 0.0;
        if (std::fabs(kappa) > 1e-4) bends_.push_back({c_at + (k - 1) * ds, c_at + k * ds, kappa});
        prev = p;
      }
      c_at += c.length;
    }
    if (e.junction_turn && !e.curves->empty()) {
      const auto a = shm::lane_curve_point(e.curves->front().curve, 0.0, 0.0);
      const auto b = shm::lane_curve_point(e.curves->back().curve, 1.0, 0.0);
      if (a && b) turns_.push_back({e.start, e.start + e.length, wrapped(heading_of(*b) - heading_of(*a)) > 0 ? 1 : -1});
    }
    at += e.length;
    elements_.push_back(std::move(e));
  }
  route_length_ = at;
  for (const auto& l : s.lights) {
    if (auto a = element_start(l.place.element)) stop_lines_.push_back({*a + l.place.along, &l});
  }
  std::sort(stop_lines_.begin(), stop_lines_.end(), [](const auto& a, const auto& b) { return a.along < b.along; });
  for (const auto& sign : s.signs) {
    if (auto a = element_start(sign.place.element)) signs_.push_back({*a + sign.place.along, sign.limit});
  }
  std::sort(signs_.begin(), signs_.end(), [](const auto& a, const auto& b) { return a.along < b.along; });
  // The front axle stops with the cab short of the end.
  drivable_end_ = route_length_ - rules_.cab_reach_m;
  for (const auto& o : s.obstacles) {
    if (o.kind != ScenarioObstacle::Kind::Box) continue;
    const auto p = place(o.x, o.z);
    if (!p) continue;
    // A box blocks the road when no lane beside it leaves the truck's width clear.
    const auto& lanes = elements_[static_cast<std::size_t>(p->element)].lanes;
    const bool blocks = std::all_of(lanes.begin(), lanes.end(), [&](const FileLane& l) {
      const auto m = nearest_on_lane(l.centre, o.x, o.z);
      return m && std::fabs(m->offset) < rules_.half_width_m + std::max(o.size_x, o.size_z) / 2;
    });
    const double end = p->along - o.size_z / 2 - rules_.cab_reach_m;
    if (blocks && end < drivable_end_) {
      drivable_end_ = end;
      end_reason_ = "a box across the road";
    }
  }
}

std::optional<double> RouteWorld::element_start(const std::string& id) const {
  for (const auto& e : elements_) {
    if (e.id == id) return e.start;
  }
  return std::nullopt;
}

std::optional<AxlePlace> RouteWorld::place(double x, double z) const {
  std::optional<AxlePlace> best;
  double nearest = kOffRouteM;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    const auto& e = elements_[i];
    for (std::size_t k = 0; k < e.curves->size(); ++k) {
      const auto& c = (*e.curves)[k];
      // No point of a curve lies further from its start than its length.
      if (std::hypot(x - e.heads[k].first, z - e.heads[k].second) > c.length + nearest) continue;
      const auto p = nearest_on_curve(c.curve, x, z);
      if (!p || p->distance >= nearest) continue;
      nearest = p->distance;
      AxlePlace a;
      a.along = e.curve_starts[k] + p->along;
      a.element = static_cast<int>(i);
      a.junction_turn = e.junction_turn;
      // The lane whose centre line the point lies nearest, its offset right as the route runs.
      double closest = kNoLimit;
      for (std::size_t l = 0; l < e.lanes.size(); ++l) {
        const auto m = near_lane(e.lanes[l], x, z, std::min(closest, kOffRouteM));
        if (!m) continue;
        closest = m->second;
        a.lane = static_cast<int>(l);
        a.lane_width = e.lanes[l].centre.width;
        a.offset = e.lanes[l].oncoming ? -m->first : m->first;
        a.lane_centre = p->offset - a.offset;
      }
      best = a;
    }
  }
  return best;
}

double RouteWorld::curvature_at(double along) const {
  for (const auto& b : bends_) {
    if (along >= b.begin && along < b.end) return b.curvature;
  }
  return 0;
}

bool RouteWorld::signs_below_set_speed() const {
  return std::any_of(signs_.begin(), signs_.end(),
                     [&](const Sign& sign) { return sign.limit_ms * 3.6 < rules_.set_kmh - 0.05; });
}

double RouteWorld::sign_limit_ms(double along) const {
  double limit = kNoLimit;
  for (const auto& sign : signs_) {
    if (sign.along <= along) limit = sign.limit_ms;
  }
  return limit;
}

Allowance world_allowance(const RouteWorld& w, double along, double t, double speed_ms, std::optional<double> gap_m,
                          std::optional<double> lead_ms, bool gentle) {
  const WorldRules& r = w.rules();
  const double decel = gentle ? r.soft_decel : r.hard_decel;
  Allowance out{r.set_kmh / 3.6, "set"};
  const auto lower = [&](double v, const char* reason) {
    if (v < out.speed_ms) out = {v, reason};
  };
  // Braking at `decel` from here, `d` m short of a place where `v` holds.
  const auto ahead = [&](double d, double v) { return std::sqrt(v * v + 2 * decel * std::max(d, 0.0)); };
  lower(w.sign_limit_ms(along), "sign");
  const auto curve_speed = [&](double kappa) { return std::sqrt(r.curve_lat_accel / std::fabs(kappa)); };
  if (const double k = w.curvature_at(along); k != 0) lower(curve_speed(k), "curve");
  for (const auto& b : w.bends()) {
    if (b.begin > along && b.begin - along <= r.look_ahead_m) lower(ahead(b.begin - along, curve_speed(b.curvature)), "curve");
  }
  for (const auto& sign : w.signs()) {
    if (sign.along > along && sign.along - along <= r.look_ahead_m) lower(ahead(sign.along - along, sign.limit_ms), "sign");
  }
  for (const auto& line : w.stop_lines()) {
    const double d = line.along - r.cab_reach_m - along;
    if (d < -r.cab_reach_m || d > r.look_ahead_m) continue;
    const int phase = light_phase(*line.light, t);
    // A yellow light the truck can no longer stop for is driven through.
    const bool stop = phase == 2 || (phase == 1 && speed_ms * speed_ms <= 2 * r.hard_decel * std::max(d, 0.0));
    if (stop) lower(ahead(d, 0), "light");
  }
  lower(ahead(w.drivable_end() - along, 0), "end");
  if (gap_m && lead_ms) {
    const double v = std::max(*lead_ms, 0.0);
    const double kept = std::max(r.queue_gap_m, r.time_gap_s * v);
    const double desired = gentle ? 2 * kept + 15 : kept;
    // Closing on a moving lead: the closing speed must brake away within the gap beyond the desired one.
    lower(v + std::sqrt(2 * decel * std::max(*gap_m - desired, 0.0)), "lead");
  }
  return out;
}

bool DriveJudge::line(std::string_view text, const ControllerWords& words) {
  if (text.substr(0, 8) == "contact ") {
    ++contacts_;
    contact_times_.push_back(samples_.empty() ? 0.0 : samples_.back().t);
    return false;
  }
  if (text.substr(0, 9) == "buttons: ") {
    bool left = false, right = false;
    std::string_view held = text.substr(9);
    while (!held.empty()) {
      const auto comma = held.find(',');
      const std::string_view name = held.substr(0, comma);
      left = left || name == "lblinker" || name == "lblinkerh";
      right = right || name == "rblinker" || name == "rblinkerh";
      held = comma == std::string_view::npos ? std::string_view{} : held.substr(comma + 1);
    }
    if (left && !left_held_) pending_blinker_ = 'l';
    if (right && !right_held_) pending_blinker_ = 'r';
    left_held_ = left;
    right_held_ = right;
    return false;
  }
  const auto world = parse_world_line(text);
  if (!world) return false;
  samples_.push_back(judge(*world, words));
  previous_ = *world;
  return true;
}

DriveSample DriveJudge::judge(const WorldLine& line, const ControllerWords& words) {
  const Scenario& s = w_.scenario();
  const WorldRules& r = w_.rules();
  DriveSample x;
  x.t = static_cast<double>(line.frame + 1) / hz_;
  x.gps_state = words.gps_state;
  x.assistance = words.assistance;
  x.engaged = words.engaged;
  x.parking_brake = words.parking_brake;
  x.steering = words.steering;
  x.blinker = pending_blinker_;
  pending_blinker_ = 0;
  const auto [fx, fz] = forward(line.heading);
  const double front_x = line.x + s.truck.wheelbase * fx, front_z = line.z + s.truck.wheelbase * fz;
  double dt = 0;
  if (!samples_.empty() && previous_) {
    const auto& prev = samples_.back();
    dt = x.t - prev.t;
    x.distance_m = prev.distance_m;
    x.along_m = prev.along_m;
    if (dt > 0) {
      const double v = std::hypot(line.x - previous_->x, line.z - previous_->z) / dt;
      x.speed_kmh = v * 3.6;
      x.lateral_accel = v * wrapped(line.heading - previous_->heading) / dt;
    }
  }
  if (previous_front_) x.distance_m += std::hypot(front_x - previous_front_->first, front_z - previous_front_->second);
  previous_front_ = std::pair{front_x, front_z};

  const auto front = w_.place(front_x, front_z);
  const auto rear = w_.place(line.x, line.z);
  std::optional<AxlePlace> trailer;
  if (s.truck.trailer_length) {
    const auto [tx, tz] = forward(line.trailer_heading);
    trailer = w_.place(line.x - *s.truck.trailer_length * tx, line.z - *s.truck.trailer_length * tz);
  }
  if (front) {
    x.along_m = front->along;
    x.element = front->element;
    x.lane = front->lane;
    x.front_offset_m = front->offset;
  }
  if (rear) x.rear_offset_m = rear->offset;
  const auto edges_of = [&](const std::optional<AxlePlace>& p) -> std::optional<AxleEdges> {
    if (!p) return std::nullopt;
    const double room = p->lane_width / 2 - r.half_width_m;  // from the centre to where a wheel meets the edge
    return AxleEdges{-p->offset - room, p->offset - room};
  };
  x.front_edges = edges_of(front);
  x.rear_edges = edges_of(rear);
  x.trailer_edges = edges_of(trailer);
  const auto in_turn = [](const std::optional<AxlePlace>& p, const RouteWorld::JunctionTurn& turn) {
    return p && p->junction_turn && p->along >= turn.begin && p->along <= turn.end;
  };
  for (const auto& turn : w_.junction_turns()) {
    const bool setting_up = front && front->along >= turn.begin - r.turn_set_up_m && front->along < turn.end;
    if (setting_up || in_turn(front, turn) || in_turn(rear, turn) || in_turn(trailer, turn)) x.turning = turn.side;
  }
  if (front) {
    for (const auto& turn : w_.junction_turns()) {
      if (front->along >= turn.begin && front->along < turn.end) x.turn_side = turn.side;
    }
    const auto& rearmost = trailer ? trailer : rear;
    if (rearmost && (front->junction_turn || rearmost->junction_turn)) {
      x.trailer_offtrack_m = (front->offset + front->lane_centre) - (rearmost->offset + rearmost->lane_centre);
    }
  }

  // The traffic: the lead in the front axle's lane, and anything crossing close ahead.
  std::vector<std::pair<std::string, double>> alongs;
  for (const auto& v : line.vehicles) {
    const auto p = w_.place(v.x, v.z);
    const double heading_off = std::fabs(wrapped(v.heading - line.heading));
    // Crossing, not oncoming: a vehicle on a two-way road's other side is met, not yielded to.
    const bool crossing = heading_off > kPi / 6 && heading_off < 5 * kPi / 6;
    if (front && crossing && std::hypot(v.x - front_x, v.z - front_z) < r.yield_reach_m) x.yielding = true;
    if (!p || !front) continue;
    alongs.emplace_back(v.id, p->along);
    const bool in_lane = std::fabs(p->offset + p->lane_centre - front->lane_centre) < front->lane_width / 2;
    const double gap = (p->along - v.half_length) - (front->along + r.cab_reach_m);
    if (!in_lane || heading_off > kPi / 6 || p->along <= front->along || gap > kLeadReach) continue;
    if (x.lead_gap_m && gap >= *x.lead_gap_m) continue;
    x.lead_gap_m = gap;
    x.lead_kmh.reset();
    for (const auto& [id, was] : previous_along_) {
      if (id == v.id && dt > 0) x.lead_kmh = std::max(0.0, (p->along - was) / dt * 3.6);
    }
  }
  previous_along_ = std::move(alongs);
  const auto lead_ms = x.lead_kmh ? std::optional<double>(*x.lead_kmh / 3.6) : std::nullopt;
  if (x.lead_gap_m && x.lead_kmh && *x.lead_kmh < 1.0 && *x.lead_gap_m < r.held_reach_m) x.held = true;

  // A line stays the next one until the cab is well past it, so that running it shows.
  for (const auto& l : w_.stop_lines()) {
    const double short_m = l.along - (x.along_m + r.cab_reach_m);
    if (short_m <= -kLinePassedM) continue;
    x.stop_line_m = short_m;
    const int phase = light_phase(*l.light, x.t);
    x.light_red = phase == 2;
    if (phase != 0 && short_m > -1.0 && short_m < r.held_reach_m) x.held = true;
    break;
  }
  const double v = x.speed_kmh / 3.6;
  const Allowance hard = world_allowance(w_, x.along_m, x.t, v, x.lead_gap_m, lead_ms, false);
  x.allowed_kmh = hard.speed_ms * 3.6;
  x.allowed_reason = hard.reason;
  x.expected_kmh = world_allowance(w_, x.along_m, x.t, v, x.lead_gap_m, lead_ms, true).speed_ms * 3.6;
  x.at_end = front && front->along >= w_.drivable_end() - r.end_reach_m;
  x.x = front_x;
  x.z = front_z;
  // A box in the front axle's lane ahead (or just passed, when the cab is into it).
  for (const auto& o : s.obstacles) {
    if (!front || o.kind != ScenarioObstacle::Kind::Box) continue;
    const auto at = w_.place(o.x, o.z);
    if (!at || std::fabs(at->offset + at->lane_centre - front->lane_centre) > front->lane_width / 2 + o.size_x / 2) continue;
    const double short_m = (at->along - o.size_z / 2) - (front->along + r.cab_reach_m);
    if (short_m < -o.size_z || (x.box_m && short_m >= *x.box_m)) continue;
    x.box_m = short_m;
  }
  if (line.truck) {
    const WorldTruckTruth& t = *line.truck;
    x.y_m = t.y;
    x.accel_ms2 = t.acceleration;
    x.pedal = t.pedal;
    x.service_ms2 = t.service;
    x.retarder_ms2 = t.retarder;
    x.engine_brake_ms2 = t.engine_brake;
    x.retarder_on = t.retarder_level > 0;
    x.engine_brake_on = t.engine_brake_on;
  }
  return x;
}

}  // namespace drovara::tools

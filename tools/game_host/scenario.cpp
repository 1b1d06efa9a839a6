/*
 * Reads a scenario file into a world of measured curves and answers geometric questions about it.
 * Parsing runs in a fixed order: roads and junctions are read first, the route then chains them
 * end to start and builds their curves, and only then are traffic, lights, signs, stops and the
 * truck checked against the finished lengths. A fault anywhere in that work is thrown with its
 * JSON path and becomes the returned error. The query functions derive a lane's curves from the
 * road's reference line on request, then convert between metres along, curve parameter and world
 * pose through each curve's arc table.
 */
#include "scenario.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <sstream>

#include "util/json.hpp"

namespace drovara::tools {
namespace {

using util::Json;

// Angles are degrees in the file and radians everywhere after reading.
constexpr double kDegree = std::numbers::pi / 180.0;
constexpr int kLengthSamples = 64;  // per curve; keeps a 45-degree piece's length within 1e-4

// The first fault of a file, thrown inside the parser only and returned as its error.
struct ScenarioFault {
  std::string message;
};

// Being noreturn, it lets callers use a value right after the check that guards it, without a
// fallback branch.
[[noreturn]] void refuse(const std::string& path, const std::string& what) { throw ScenarioFault{path + ": " + what}; }

// A JSON value with the path that names it in messages.
struct Node {
  // A reference, not a copy: the parsed document must outlive every node made from it.
  const Json& value;
  std::string path;

  // The child's path grows with each step, for example scenario.roads[2].lanes, so a message
  // points at the exact entry.
  Node at(const char* key) const {
    if (!has(key)) refuse(path + "." + key, "missing");
    return {value.at(key), path + "." + key};
  }
  // A key set to null counts as absent, so optional keys keep their defaults and required ones are
  // refused as missing.
  bool has(const char* key) const { return value.contains(key) && !value.at(key).is_null(); }
  bool boolean() const {
    if (!value.is_boolean()) refuse(path, "must be true or false");
    return value.get<bool>();
  }
  Node item(std::size_t i) const { return {value.at(i), fmt::format("{}[{}]", path, i)}; }

  // Refuses keys outside the list, so a misspelt optional key is an error rather than a silently
  // used default.
  void object(std::initializer_list<const char*> keys) const {
    if (!value.is_object()) refuse(path, "must be an object");
    for (const auto& [key, v] : value.items()) {
      if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; }))
        refuse(path + "." + key, "unknown key");
    }
  }
  // Returns the entry count, so callers check the type and get their loop bound in one step.
  std::size_t array(std::size_t least = 0) const {
    if (!value.is_array()) refuse(path, "must be an array");
    if (value.size() < least) refuse(path, fmt::format("must have at least {} entr{}", least, least == 1 ? "y" : "ies"));
    return value.size();
  }
  double number() const {
    if (!value.is_number()) refuse(path, "must be a number");
    const double v = value.get<double>();
    if (!std::isfinite(v)) refuse(path, "must be finite");
    return v;
  }
  // Both bounds are allowed values.
  double number(double lo, double hi) const {
    const double v = number();
    if (v < lo || v > hi) refuse(path, fmt::format("must be {} to {}, not {}", lo, hi, util::format_shortest(v)));
    return v;
  }
  double positive() const {
    const double v = number();
    // Written as a negated comparison, so anything that does not compare above 0 is refused.
    if (!(v > 0)) refuse(path, fmt::format("must be above 0, not {}", util::format_shortest(v)));
    return v;
  }
  int integer(int lo, int hi) const {
    if (!value.is_number_integer()) refuse(path, "must be a whole number");
    const auto v = value.get<std::int64_t>();
    // The range is checked on the 64-bit value before it is narrowed to int, so the cast below
    // cannot change it.
    if (v < lo || v > hi) refuse(path, fmt::format("must be {} to {}, not {}", lo, hi, v));
    return static_cast<int>(v);
  }
  std::string text() const {
    if (!value.is_string()) refuse(path, "must be a text");
    return value.get<std::string>();
  }
  std::string word(std::initializer_list<const char*> words) const {
    const std::string v = text();
    if (std::none_of(words.begin(), words.end(), [&](const char* w) { return v == w; })) {
      std::string list;
      for (const char* w : words) list += (list.empty() ? "\"" : ", \"") + std::string(w) + "\"";
      refuse(path, fmt::format("\"{}\" is none of {}", v, list));
    }
    return v;
  }
};

// ---- Geometry -------------------------------------------------------------------------------

struct ScenarioDir {
  double x, z;
};
// Heading 0 looks along -z and grows to the left: at a quarter turn, forward is (-1, 0) in x and
// z. pose_on_curve() inverts this with atan2(-tx, -tz), so the two must change together.
ScenarioDir scenario_forward(double h) { return {-std::sin(h), -std::cos(h)}; }
// A quarter turn clockwise from forward as seen by the driver: at heading 0 it is +x. Positive
// offsets throughout are to this side.
ScenarioDir scenario_right(double h) { return {std::cos(h), -std::sin(h)}; }

// The curve with its sampled length and arc table.
ScenarioCurve measured(const shm::LaneCurve& c) {
  // The arc table starts at 0 and gains one running length per sample, 65 entries in all, with
  // entry k belonging to parameter k / 64. If a point cannot be computed, the curve comes back
  // with length 0 and an empty table, which pose_on_curve() has to cope with.
  ScenarioCurve out{c, 0, {0.0}};
  auto prev = shm::lane_curve_point(c, 0.0, 0.0);
  for (int i = 1; i <= kLengthSamples; ++i) {
    const auto p = shm::lane_curve_point(c, static_cast<double>(i) / kLengthSamples, 0.0);
    if (!p || !prev) return {c, 0, {}};
    out.length += std::hypot(p->x - prev->x, p->z - prev->z);
    out.arc.push_back(out.length);
    prev = p;
  }
  return out;
}

// The game's road curve is a Hermite curve whose end tangents are the road's length along its
// nodes' directions, so its handles are a third of the road's length; the controller builds the
// lanes of the route's roads in that form from the nodes and the length the world writes. A
// bend's or an S-bend's curve takes the same form here, its handles kept in their directions
// and set to a third of the length they give.
shm::LaneCurve in_road_form(shm::LaneCurve c) {
  // Divides by the handle's length, so neither handle may be zero; the limits in read_pieces()
  // ensure that for bends and S-bends.
  const auto unit = [](shm::Vec2 v) {
    const double n = std::hypot(v.x, v.z);
    return shm::Vec2{v.x / n, v.z / n};
  };
  const shm::Vec2 a = unit(c.start_handle), b = unit(c.end_handle);
  // The handles depend on the length and the length on the handles, so the two are settled by
  // repetition: each round measures the curve and resets both handles to a third of the result.
  // The end points and directions stay as they were.
  for (int i = 0; i < 8; ++i) {
    const double third = measured(c).length / 3.0;
    c.start_handle = {a.x * third, a.z * third};
    c.end_handle = {b.x * third, b.z * third};
  }
  return c;
}

// Appends the piece's curves from `pen`, which moves to the piece's end. Each curve climbs at
// the piece's grade by its length; a curve flat at height 0 has no height profile, as a level
// world's lanes had none before grades.
void build_piece(const ScenarioPiece& piece, ScenarioPose& pen, std::vector<ScenarioCurve>& out) {
  // Measures the curve before giving it a height, because the rise is the grade times the
  // horizontal length: 200 m at 0.05 climbs 10 m. pen.y then carries the height to the next curve,
  // so consecutive pieces join without a step.
  const auto add = [&](shm::LaneCurve c) {
    out.push_back(measured(c));
    const double rise = piece.grade * out.back().length;
    // A level curve above or below 0 still needs a profile, since a curve without one is read as
    // height 0.
    if (rise != 0 || pen.y != 0) {
      // Handles of a third of the rise make the height linear in the curve's parameter.
      out.back().curve.height = shm::LaneHeight{pen.y, pen.y + rise, rise / 3, rise / 3};
    }
    pen.y += rise;
  };
  const ScenarioDir f = scenario_forward(pen.heading);
  switch (piece.kind) {
    case ScenarioPiece::Kind::Straight:
    case ScenarioPiece::Kind::SBend: {
      // An S-bend is one cubic whose handles both point along the heading: it leaves and
      // arrives straight, shifted sideways.
      const ScenarioDir r = scenario_right(pen.heading);
      // A positive offset shifts to the right: a length of 60 with an offset of 3.5 ends 60 m
      // ahead and 3.5 m to the right, on the same heading.
      const double off = piece.kind == ScenarioPiece::Kind::SBend ? piece.offset : 0.0;
      shm::LaneCurve c;
      c.start = {pen.x, pen.z};
      pen.x += f.x * piece.length + r.x * off;
      pen.z += f.z * piece.length + r.z * off;
      c.end = {pen.x, pen.z};
      // A third of the length makes a straight run evenly in its parameter. For the S-bend, half
      // the length is only the starting shape, which in_road_form() then replaces.
      const double h = piece.kind == ScenarioPiece::Kind::SBend ? piece.length / 2.0 : piece.length / 3.0;
      c.start_handle = {f.x * h, f.z * h};
      c.end_handle = c.start_handle;
      add(piece.kind == ScenarioPiece::Kind::SBend ? in_road_form(c) : c);
      break;
    }
    case ScenarioPiece::Kind::Arc: {
      // Pieces of at most 45 degrees, from the circle's own cubic (handles of (4/3) tan(a/4) R) to
      // the road form, which keeps within about 0.1 % of the radius of the circle.
      const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(piece.angle) / (std::numbers::pi / 4) - 1e-9)));
      const double a = piece.angle / n;
      // A positive angle turns left, so the circle's centre lies to the left of the pen; a
      // negative one puts it to the right.
      const double side = a > 0 ? 1.0 : -1.0;
      const double handle = 4.0 / 3.0 * std::tan(std::fabs(a) / 4.0) * piece.radius;
      for (int i = 0; i < n; ++i) {
        const ScenarioDir r0 = scenario_right(pen.heading);
        const ScenarioDir f0 = scenario_forward(pen.heading);
        // From (0, 0) at heading 0 with radius 100 and a left turn, the centre is (-100, 0); after
        // 90 degrees in all, the pen stands at x = -100, z = -100. Each piece finds the centre
        // again from the moved pen.
        const double cx = pen.x - side * piece.radius * r0.x;
        const double cz = pen.z - side * piece.radius * r0.z;
        // The heading is accumulated without wrapping, so a long bend may pass a full turn. Code
        // that compares headings has to allow for that.
        pen.heading += a;
        const ScenarioDir r1 = scenario_right(pen.heading);
        const ScenarioDir f1 = scenario_forward(pen.heading);
        shm::LaneCurve c;
        c.start = {pen.x, pen.z};
        pen.x = cx + side * piece.radius * r1.x;
        pen.z = cz + side * piece.radius * r1.z;
        c.end = {pen.x, pen.z};
        c.start_handle = {f0.x * handle, f0.z * handle};
        c.end_handle = {f1.x * handle, f1.z * handle};
        add(in_road_form(c));
      }
      break;
    }
  }
}

// The same curve run from its end to its start: its right is the original's left.
shm::LaneCurve reversed(const shm::LaneCurve& c) {
  shm::LaneCurve r = c;
  r.start = c.end;
  r.end = c.start;
  // Both handles point in the direction of travel, so running backwards swaps them and flips their
  // signs. The height handles below are treated alike.
  r.start_handle = {-c.end_handle.x, -c.end_handle.z};
  r.end_handle = {-c.start_handle.x, -c.start_handle.z};
  // The reversed curve starts where the original's offset has already changed, and its right is
  // the other side. An offset of 1 changing by 2 becomes -3 at the new start and, with the change
  // still added, -1 at the new end.
  r.lateral_offset = -(c.lateral_offset + c.offset_change);
  if (c.height) r.height = shm::LaneHeight{c.height->end_y, c.height->start_y, -c.height->end_handle_y, -c.height->start_handle_y};
  return r;
}

double curves_length(const std::vector<ScenarioCurve>& curves) {
  double l = 0;
  for (const auto& c : curves) l += c.length;
  return l;
}

// Takes the pose by value and lets it travel through the pieces, so what remains in it at the end
// is the road's end pose. It appends to the road's curves, so it must run once per road.
void build_road(ScenarioRoad& road, ScenarioPose pen) {
  for (const auto& piece : road.pieces) build_piece(piece, pen, road.curves);
  road.length = curves_length(road.curves);
  road.end = pen;
}

ScenarioPose shifted_right(ScenarioPose p, double offset) {
  const ScenarioDir r = scenario_right(p.heading);
  p.x += r.x * offset;
  p.z += r.z * offset;
  return p;
}

// Where a lane that leads onto another must end: within a centimetre of that lane's start and
// along it, as the game's curves meet.
constexpr double kLaneMeetM = 0.01;
// Compared with heading differences in radians, hence the conversion.
constexpr double kLaneMeetRad = 0.1 * kDegree;
// A lane that leads nowhere ends at least this far short of the road after it.
constexpr double kLaneEndsShortM = 1.0;

// Builds every lane from where it starts; returns where the route goes on: the start of the road
// its route lane leads onto, else that lane's end. `before` and `after` are the roads beside the
// junction on the route (none when it is not a road or the junction is off the route).
ScenarioPose build_junction(ScenarioJunction& j, const ScenarioPose& entry, const ScenarioRoad* before,
                            const ScenarioRoad* after, const std::string& path) {
  const auto lane_path = [&](std::size_t k) { return fmt::format("{}.lanes[{}]", path, k); };
  for (std::size_t k = 0; k < j.lanes.size(); ++k) {
    auto& lane = j.lanes[k];
    // The lane numbers are checked against the neighbouring roads before any offset is computed
    // from them. A junction built off the route has no neighbours, so there either key is refused.
    if (lane.from_lane && !before)
      refuse(lane_path(k) + ".from_lane", "no road comes before this junction on the route");
    if (lane.from_lane && *lane.from_lane >= before->lanes)
      refuse(lane_path(k) + ".from_lane", fmt::format("road \"{}\" has {} lane(s)", before->id, before->lanes));
    if (lane.to_lane && !after) refuse(lane_path(k) + ".to_lane", "no road follows this junction on the route");
    if (lane.to_lane && *lane.to_lane >= after->lanes)
      refuse(lane_path(k) + ".to_lane", fmt::format("road \"{}\" has {} lane(s)", after->id, after->lanes));
    // A lane that continues a road starts at that lane's centre, measured sideways from the entry
    // pose, which is the road's reference line. Without from_lane the file's own start offset is
    // used.
    ScenarioPose q = shifted_right(entry, lane.from_lane ? road_lane_offset(*before, *lane.from_lane) : lane.start_offset);
    for (const auto& piece : lane.pieces) build_piece(piece, q, lane.curves);
    lane.length = curves_length(lane.curves);
    lane.end = q;
    // Steps back from the lane's end to the reference line of the road after. Ending on lane 1 of
    // a two-lane road 3.5 m per lane, whose centre is 1.75 m right, the node lies 1.75 m to the
    // left of the end.
    lane.node = lane.to_lane ? shifted_right(q, -road_lane_offset(*after, *lane.to_lane)) : q;
    // The heading difference is deliberately not wrapped, so a lane that loops through 360 degrees
    // counts as a turn.
    lane.turn = std::fabs(q.heading - entry.heading) > 30 * kDegree;
  }
  // Dereferenced without a check: read_scenario() has already refused a junction whose route lane
  // is not among its lanes.
  const auto route = std::find_if(j.lanes.begin(), j.lanes.end(), [&](const auto& l) { return l.id == j.route_lane; });
  const ScenarioPose exit = route->node;
  // Every lane that leads onto the road after meets its lane's start; one that leads nowhere on
  // the route ends inside the junction, as the game's lanes that end do: ending on the road
  // after's start line beside its lanes it would read as a lane of that road.
  for (std::size_t k = 0; k < j.lanes.size(); ++k) {
    const auto& lane = j.lanes[k];
    if (!lane.to_lane && after && lane.id != j.route_lane) {
      const ScenarioDir f = scenario_forward(exit.heading), r = scenario_right(exit.heading);
      const double dx = lane.end.x - exit.x, dz = lane.end.z - exit.z;
      // The gap to the exit is split into metres ahead and metres sideways in the exit's own
      // frame. Before a road of two 3.5 m lanes, an end less than 1 m ahead or behind, less than 7
      // m to either side and less than 10 degrees off is refused.
      const double along = dx * f.x + dz * f.z, side = dx * r.x + dz * r.z;
      const double turn = std::fabs(std::remainder(lane.end.heading - exit.heading, 2 * std::numbers::pi));
      if (std::fabs(along) < kLaneEndsShortM && std::fabs(side) < after->lanes * after->lane_width &&
          turn < 10 * kDegree)
        refuse(lane_path(k), fmt::format("ends on the start of road \"{}\" without a \"to_lane\": a lane that ends stops "
                                         "short of the road after",
                                         after->id));
    }
    if (!lane.to_lane) continue;
    // The exit was derived from the route lane, so that lane meets its own target up to rounding;
    // this check is for the other lanes that lead onto the same road.
    const ScenarioPose want = shifted_right(exit, road_lane_offset(*after, *lane.to_lane));
    const double miss = std::hypot(lane.end.x - want.x, lane.end.z - want.z);
    // remainder() brings the difference into -180 to 180 degrees, so headings of 359 and -1
    // degrees count as equal.
    const double turn = std::fabs(std::remainder(lane.end.heading - want.heading, 2 * std::numbers::pi));
    if (miss > kLaneMeetM || turn > kLaneMeetRad)
      refuse(lane_path(k) + ".to_lane",
             fmt::format("the lane ends {:.2f} m and {:.1f} degrees from lane {} of road \"{}\"", miss, turn / kDegree,
                         *lane.to_lane, after->id));
  }
  return exit;
}

// ---- Reading --------------------------------------------------------------------------------

ScenarioPose read_pose(const Node& n) {
  n.object({"x", "y", "z", "heading_deg"});
  // The pose's fields go x, z, heading and then y, so the height comes last and is 0 when the file
  // omits it.
  return {n.at("x").number(), n.at("z").number(), n.at("heading_deg").number(-360, 360) * kDegree,
          n.has("y") ? n.at("y").number(-10000, 10000) : 0.0};
}

std::vector<ScenarioPiece> read_pieces(const Node& list) {
  std::vector<ScenarioPiece> out;
  const std::size_t count = list.array(1);
  for (std::size_t i = 0; i < count; ++i) {
    const Node n = list.item(i);
    n.object({"straight", "arc", "s_bend", "grade_pct"});
    // The three booleans add up as 0 or 1 each, so this refuses both an empty piece and one with
    // two shapes.
    if (n.has("straight") + n.has("arc") + n.has("s_bend") != 1)
      refuse(n.path, "must be one of \"straight\", \"arc\", \"s_bend\"");
    ScenarioPiece p;
    // Steeper than a mountain pass's steepest stretch.
    if (n.has("grade_pct")) p.grade = n.at("grade_pct").number(-15, 15) / 100.0;
    if (n.has("straight")) {
      p.length = n.at("straight").number(0.5, 20000);
    } else if (n.has("arc")) {
      const Node a = n.at("arc");
      a.object({"radius", "angle_deg"});
      p.kind = ScenarioPiece::Kind::Arc;
      p.radius = a.at("radius").number(5, 100000);
      p.angle = a.at("angle_deg").number(-360, 360) * kDegree;
      // With no angle the arc would have zero-length handles, and in_road_form() would divide by
      // zero.
      if (p.angle == 0) refuse(a.path + ".angle_deg", "must not be 0");
    } else {
      const Node s = n.at("s_bend");
      s.object({"length", "offset"});
      p.kind = ScenarioPiece::Kind::SBend;
      p.length = s.at("length").number(5, 2000);
      p.offset = s.at("offset").number(-50, 50);
      // Steeper than this the cubic loops back on itself.
      if (std::fabs(p.offset) > p.length / 2) refuse(s.path + ".offset", "must be at most half the length");
    }
    out.push_back(p);
  }
  return out;
}

// A sign or stop keeps its own keys in the same object as the place, so the caller names them in
// `more` to have them accepted here. The check is spelled out because the key list is put together
// at run time, while Node::object() takes an initializer list.
ScenarioPlace read_place(const Node& n, std::initializer_list<const char*> more = {}) {
  std::vector<const char*> keys{"on", "lane", "along", "oncoming"};
  keys.insert(keys.end(), more.begin(), more.end());
  if (!n.value.is_object()) refuse(n.path, "must be an object");
  for (const auto& [key, v] : n.value.items()) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; }))
      refuse(n.path + "." + key, "unknown key");
  }
  ScenarioPlace p;
  p.element = n.at("on").text();
  if (n.has("lane")) {
    const Node lane = n.at("lane");
    // The JSON type decides which kind of lane is meant: a text names a junction's lane, a number
    // counts a road's. Whether that fits the element is left to check_place(), which knows what
    // the element is.
    if (lane.value.is_string()) {
      p.lane_id = lane.text();
    } else {
      p.lane = lane.integer(0, 2);
    }
  }
  p.along = n.at("along").number(0, 100000);
  if (n.has("oncoming")) p.oncoming = n.at("oncoming").boolean();
  return p;
}

std::vector<ScenarioSpeedPoint> read_profile(const Node& list) {
  std::vector<ScenarioSpeedPoint> out;
  const std::size_t count = list.array(1);
  for (std::size_t i = 0; i < count; ++i) {
    const Node n = list.item(i);
    n.object({"time", "speed_kmh"});
    // Speeds are km/h in the file and m/s in memory: 90 becomes 25.
    ScenarioSpeedPoint p{n.at("time").number(0, 1e6), n.at("speed_kmh").number(0, 250) / 3.6};
    if (i == 0 && p.time != 0) refuse(n.path + ".time", "the first point must be at 0");
    // Times must strictly rise, since profile_speed() takes the last point not after the asked
    // time and would otherwise depend on the order in the file.
    if (i > 0 && !(p.time > out.back().time)) refuse(n.path + ".time", "must be later than the point before");
    out.push_back(p);
  }
  return out;
}

// Calls `read` with each entry of the optional list `key`.
template <class F>
void each_entry(const Node& root, const char* key, F&& read) {
  // An absent list is the same as an empty one, so callers need no check of their own.
  if (!root.has(key)) return;
  const Node list = root.at(key);
  for (std::size_t i = 0, n = list.array(); i < n; ++i) read(list.item(i));
}

// ---- Checking and building ------------------------------------------------------------------

struct Elements {
  std::map<std::string, const ScenarioRoad*> roads;
  std::map<std::string, const ScenarioJunction*> junctions;
};

// Needs the element's curves to be built already, because it compares the distance along with the
// built length; before that, every length would still be unset. For a road the bound is the
// reference line's length, whichever lane is named.
void check_place(const Scenario& s, const ScenarioPlace& p, const std::string& path) {
  double length = 0;
  const auto road = std::find_if(s.roads.begin(), s.roads.end(), [&](const auto& r) { return r.id == p.element; });
  const auto junction =
      std::find_if(s.junctions.begin(), s.junctions.end(), [&](const auto& j) { return j.id == p.element; });
  if (road != s.roads.end()) {
    if (!p.lane_id.empty()) refuse(path + ".lane", "a road's lanes are numbered");
    if (p.oncoming && p.lane >= road->oncoming_lanes)
      refuse(path + ".lane", fmt::format("road \"{}\" has {} oncoming lane(s)", road->id, road->oncoming_lanes));
    if (!p.oncoming && p.lane >= road->lanes)
      refuse(path + ".lane", fmt::format("road \"{}\" has {} lane(s)", road->id, road->lanes));
    length = road->length;
  } else if (junction != s.junctions.end()) {
    if (p.oncoming) refuse(path + ".oncoming", "a junction's lanes have no oncoming lanes");
    const auto lane = std::find_if(junction->lanes.begin(), junction->lanes.end(),
                                   [&](const auto& l) { return l.id == p.lane_id; });
    if (lane == junction->lanes.end())
      refuse(path + ".lane", fmt::format("junction \"{}\" has no lane \"{}\"", junction->id, p.lane_id));
    length = lane->length;
  } else {
    refuse(path + ".on", fmt::format("no road or junction \"{}\"", p.element));
  }
  if (p.along > length) refuse(path + ".along", fmt::format("lies past the lane's end at {:.1f} m", length));
}

// The truck's model and the heavy truck's figures, each inside its physical range.
void read_truck_model(const Node& truck, ScenarioTruck& out) {
  if (truck.has("model")) {
    const Node model = truck.at("model");
    if (!model.value.is_string()) refuse(model.path, "must be \"ideal\" or \"heavy\"");
    const auto name = model.value.get<std::string>();
    if (name != "ideal" && name != "heavy") refuse(model.path, "must be \"ideal\" or \"heavy\", not \"" + name + "\"");
    out.heavy = name == "heavy";
  }
  HeavyTruckFigures& f = out.figures;
  // Relies on the trailer's length having been read first: without a trailer, the figures must not
  // carry its mass.
  if (!out.trailer_length) f.trailer_kg = 0;
  // The range applies to the value as written in the file and the scale comes afterwards, so a
  // mass of 27 t is checked in tonnes and stored as 27000 kg. An absent key leaves the default.
  const auto figure = [&](const FigureRange& r, double& value, double scale = 1) {
    if (truck.has(r.key)) value = truck.at(r.key).number(r.lo, r.hi) * scale;
  };
  figure(kMassRange, f.mass_kg, 1000);
  figure(kPowerRange, f.power_kw);
  figure(kBrakeDecelRange, f.brake_decel);
  figure(kBrakeDeadRange, f.brake_dead_time_s);
  figure(kBrakeBuildRange, f.brake_build_up_s);
  if (truck.has(kRetarderStepsRange.key)) {
    f.retarder_steps = truck.at(kRetarderStepsRange.key)
                           .integer(static_cast<int>(kRetarderStepsRange.lo), static_cast<int>(kRetarderStepsRange.hi));
  }
  if (truck.has(kSteeringLagRange.key)) out.steering_lag = truck.at(kSteeringLagRange.key).number(kSteeringLagRange.lo, kSteeringLagRange.hi);
  // Each figure may be in range and the set still be refused, so the combination is checked once
  // all are in place.
  if (auto checked = check_figures(f); !checked) refuse(truck.path, checked.error().message);
}

Scenario read_scenario(const Json& doc) {
  const Node root{doc, "scenario"};
  root.object({"schema", "name", "description", "game", "vehicle", "roads", "junctions", "route", "traffic", "lights",
               "obstacles", "signs", "stops", "truck", "trip"});
  Scenario s;
  const Node schema = root.at("schema");
  if (!schema.value.is_number_integer()) refuse(schema.path, "must be a whole number");
  s.schema = schema.value.get<int>();
  if (s.schema != kScenarioSchema)
    refuse(schema.path, fmt::format("version {} is not known (this host reads {})", s.schema, kScenarioSchema));
  s.name = root.at("name").text();
  if (root.has("description")) s.description = root.at("description").text();
  if (root.has("game")) s.game = root.at("game").word({"eut2", "ats"});
  if (root.has("vehicle")) s.vehicle = root.at("vehicle").word({"truck", "car"});

  // Roads, junctions, traffic and lights share one set of ids, so a place's element can name only
  // one thing. Junction lanes are kept apart and need to be unique only within their junction.
  std::set<std::string> ids;
  const auto claim = [&](const Node& n) {
    std::string id = n.text();
    if (id.empty()) refuse(n.path, "must not be empty");
    if (!ids.insert(id).second) refuse(n.path, fmt::format("\"{}\" is used twice", id));
    return id;
  };

  // Every road is read before the route is walked, because a junction looks ahead to the lanes and
  // width of the road after it, which is not built yet at that time.
  const Node roads = root.at("roads");
  for (std::size_t i = 0, n = roads.array(1); i < n; ++i) {
    const Node r = roads.item(i);
    r.object({"id", "lanes", "oncoming_lanes", "lane_width", "start", "pieces"});
    ScenarioRoad road;
    road.id = claim(r.at("id"));
    road.lanes = r.at("lanes").integer(1, 3);
    if (r.has("oncoming_lanes")) road.oncoming_lanes = r.at("oncoming_lanes").integer(0, 3);
    if (r.has("lane_width")) road.lane_width = r.at("lane_width").number(2.5, 5);
    if (r.has("start")) road.start = read_pose(r.at("start"));
    road.pieces = read_pieces(r.at("pieces"));
    s.roads.push_back(std::move(road));
  }
  if (root.has("junctions")) {
    const Node junctions = root.at("junctions");
    for (std::size_t i = 0, n = junctions.array(); i < n; ++i) {
      const Node j = junctions.item(i);
      j.object({"id", "start", "lanes", "route_lane"});
      ScenarioJunction junction;
      junction.id = claim(j.at("id"));
      if (j.has("start")) junction.start = read_pose(j.at("start"));
      const Node lanes = j.at("lanes");
      std::set<std::string> lane_ids;
      for (std::size_t k = 0, m = lanes.array(1); k < m; ++k) {
        const Node l = lanes.item(k);
        l.object({"id", "width", "pieces", "from_lane", "start_offset", "to_lane"});
        ScenarioJunctionLane lane;
        lane.id = l.at("id").text();
        if (l.has("width")) lane.width = l.at("width").number(2.5, 8);
        // Both keys fix where the lane starts, so giving both would leave one of them ignored.
        if (l.has("from_lane") && l.has("start_offset"))
          refuse(l.path, "has both \"from_lane\" and \"start_offset\"");
        if (l.has("from_lane")) lane.from_lane = l.at("from_lane").integer(0, 2);
        if (l.has("start_offset")) lane.start_offset = l.at("start_offset").number(-30, 30);
        if (l.has("to_lane")) lane.to_lane = l.at("to_lane").integer(0, 2);
        if (!lane_ids.insert(lane.id).second) refuse(l.path + ".id", fmt::format("\"{}\" is used twice", lane.id));
        lane.pieces = read_pieces(l.at("pieces"));
        junction.lanes.push_back(std::move(lane));
      }
      const Node route_lane = j.at("route_lane");
      junction.route_lane = route_lane.text();
      if (lane_ids.count(junction.route_lane) == 0)
        refuse(route_lane.path, fmt::format("no lane \"{}\" in this junction", junction.route_lane));
      s.junctions.push_back(std::move(junction));
    }
  }

  // The route places every element it names after the one before; the others need a start.
  const Node route = root.at("route");
  std::set<std::string> routed;
  // Holds the end of the last element built, which is where the next one begins unless the file
  // gives it a start of its own.
  ScenarioPose pen;
  // The road the route names at i, if that is a road.
  const auto route_road = [&](std::size_t i) -> const ScenarioRoad* {
    // Reads the raw entry, since looking ahead reaches entries the loop has not checked yet. One
    // that is past the end or not a text gives no road here, and a bad one is refused when its
    // turn comes.
    if (i >= route.value.size() || !route.value.at(i).is_string()) return nullptr;
    const std::string id = route.value.at(i).get<std::string>();
    const auto r = std::find_if(s.roads.begin(), s.roads.end(), [&](const auto& x) { return x.id == id; });
    return r != s.roads.end() ? &*r : nullptr;
  };
  for (std::size_t i = 0, n = route.array(1); i < n; ++i) {
    const Node e = route.item(i);
    const std::string id = e.text();
    // Building an element twice would append its curves a second time.
    if (!routed.insert(id).second) refuse(e.path, fmt::format("\"{}\" is on the route twice", id));
    const auto road = std::find_if(s.roads.begin(), s.roads.end(), [&](const auto& r) { return r.id == id; });
    const auto junction =
        std::find_if(s.junctions.begin(), s.junctions.end(), [&](const auto& j) { return j.id == id; });
    // Points into the road or junction itself, so the start filled in below stays with it. The
    // vectors no longer grow at this point, which keeps these pointers and iterators valid.
    std::optional<ScenarioPose>* start = nullptr;
    if (road != s.roads.end()) {
      start = &road->start;
    } else if (junction != s.junctions.end()) {
      start = &junction->start;
    } else {
      refuse(e.path, fmt::format("no road or junction \"{}\"", id));
    }
    if (!*start && i == 0) refuse(e.path, fmt::format("\"{}\" starts the route and needs a \"start\"", id));
    if (!*start) *start = pen;
    if (road != s.roads.end()) {
      build_road(*road, **start);
      pen = road->end;
    } else {
      const std::size_t index = static_cast<std::size_t>(junction - s.junctions.begin());
      // The first element has nothing before it, so i - 1 is only formed from the second entry on.
      pen = build_junction(*junction, **start, i > 0 ? route_road(i - 1) : nullptr, route_road(i + 1),
                           fmt::format("scenario.junctions[{}]", index));
    }
    s.route.push_back(id);
  }
  // Whatever the route left out is built from its own start, so that places on it can be checked
  // and used like any other.
  for (std::size_t i = 0; i < s.roads.size(); ++i) {
    ScenarioRoad& road = s.roads[i];
    if (routed.count(road.id) != 0) continue;
    if (!road.start) refuse(fmt::format("scenario.roads[{}].start", i), "missing (the road is not on the route)");
    build_road(road, *road.start);
  }
  for (std::size_t i = 0; i < s.junctions.size(); ++i) {
    ScenarioJunction& j = s.junctions[i];
    if (routed.count(j.id) != 0) continue;
    if (!j.start) refuse(fmt::format("scenario.junctions[{}].start", i), "missing (the junction is not on the route)");
    build_junction(j, *j.start, nullptr, nullptr, fmt::format("scenario.junctions[{}]", i));
  }

  // From here on, entries refer to lanes by place, which is why they are read only after every
  // road and junction is built.
  each_entry(root, "traffic", [&](const Node& t) {
    t.object({"id", "place", "length", "width", "profile", "never_brakes"});
    ScenarioVehicle v;
    v.id = claim(t.at("id"));
    v.place = read_place(t.at("place"));
    check_place(s, v.place, t.path + ".place");
    if (t.has("length")) v.length = t.at("length").number(2, 25);
    if (t.has("width")) v.width = t.at("width").number(1, 3);
    v.profile = read_profile(t.at("profile"));
    if (t.has("never_brakes")) v.never_brakes = t.at("never_brakes").boolean();
    s.traffic.push_back(std::move(v));
  });
  each_entry(root, "lights", [&](const Node& l) {
    l.object({"id", "place", "green", "yellow", "red", "offset"});
    ScenarioLight light;
    light.id = claim(l.at("id"));
    light.place = read_place(l.at("place"));
    check_place(s, light.place, l.path + ".place");
    // Each phase must last longer than 0, which also keeps the cycle in light_phase() from being
    // 0.
    light.green = l.at("green").positive();
    light.yellow = l.at("yellow").positive();
    light.red = l.at("red").positive();
    if (l.has("offset")) light.offset = l.at("offset").number(0, 1e6);
    s.lights.push_back(std::move(light));
  });
  each_entry(root, "obstacles", [&](const Node& o) {
    o.object({"kind", "x", "y", "z", "heading_deg", "size"});
    ScenarioObstacle ob;
    const std::string kind = o.at("kind").word({"box", "guard_rail", "terrain"});
    // word() has already limited the text to the three kinds, so the last case can only be
    // terrain.
    ob.kind = kind == "box" ? ScenarioObstacle::Kind::Box
              : kind == "guard_rail" ? ScenarioObstacle::Kind::GuardRail
                                     : ScenarioObstacle::Kind::Terrain;
    ob.x = o.at("x").number();
    ob.y = o.has("y") ? o.at("y").number() : 0.0;
    ob.z = o.at("z").number();
    if (o.has("heading_deg")) ob.heading = o.at("heading_deg").number(-360, 360) * kDegree;
    const Node size = o.at("size");
    if (size.array() != 3) refuse(size.path, "must be [width, height, length]");
    ob.size_x = size.item(0).positive();
    ob.size_y = size.item(1).positive();
    ob.size_z = size.item(2).positive();
    s.obstacles.push_back(ob);
  });
  each_entry(root, "signs", [&](const Node& g) {
    ScenarioSign sign;
    sign.place = read_place(g, {"limit_kmh"});
    check_place(s, sign.place, g.path);
    sign.limit = g.at("limit_kmh").number(5, 200) / 3.6;
    s.signs.push_back(sign);
  });
  each_entry(root, "stops", [&](const Node& g) {
    ScenarioStop stop;
    stop.place = read_place(g, {"kind"});
    check_place(s, stop.place, g.path);
    stop.kind = g.at("kind").word({"fuel", "rest"}) == "fuel" ? ScenarioStop::Kind::Fuel : ScenarioStop::Kind::Rest;
    s.stops.push_back(stop);
  });
  const Node truck = root.at("truck");
  truck.object({"place", "wheelbase", "trailer_length", "trailer_body_length", "model", kMassRange.key, kPowerRange.key,
                kBrakeDecelRange.key, kBrakeDeadRange.key, kBrakeBuildRange.key, kRetarderStepsRange.key,
                kSteeringLagRange.key});
  s.truck.place = read_place(truck.at("place"));
  check_place(s, s.truck.place, truck.path + ".place");
  if (s.truck.place.oncoming) refuse(truck.path + ".place.oncoming", "the truck starts on a lane of the route's way");
  if (truck.has("wheelbase")) s.truck.wheelbase = truck.at("wheelbase").number(2, 8);
  if (truck.has("trailer_length")) s.truck.trailer_length = truck.at("trailer_length").number(3, 16);
  if (truck.has("trailer_body_length")) {
    const Node body = truck.at("trailer_body_length");
    // The trailer's length was read just above, so the order of these keys in the code matters,
    // though not in the file.
    if (!s.truck.trailer_length) refuse(body.path, "needs a \"trailer_length\"");
    const double l = body.number(4, 20);
    // The body reaches from its front overhang past the axle.
    if (l <= *s.truck.trailer_length + kTrailerFrontOverhang)
      refuse(body.path, fmt::format("must reach past the trailer's axle, {} m from the body's front",
                                    util::format_shortest(*s.truck.trailer_length + kTrailerFrontOverhang)));
    s.truck.trailer_body_length = l;
  }
  read_truck_model(truck, s.truck);
  if (root.has("trip")) {
    const Node trip = root.at("trip");
    trip.object({"fuel_l", "fuel_share", "rest_min", "map_scale"});
    if (trip.has("fuel_l") && trip.has("fuel_share")) refuse(trip.path, "takes \"fuel_l\" or \"fuel_share\", not both");
    if (trip.has("fuel_l")) s.trip.fuel_l = trip.at("fuel_l").number(0, 2000);
    if (trip.has("fuel_share")) s.trip.fuel_share = trip.at("fuel_share").number(0, 1);
    // Rounded to whole minutes after the range check: 90.4 becomes 90.
    if (trip.has("rest_min")) s.trip.rest_min = static_cast<int>(std::lround(trip.at("rest_min").number(0, 1440)));
    if (trip.has("map_scale")) s.trip.map_scale = trip.at("map_scale").number(1, 100);
  }
  return s;
}

}  // namespace

util::Result<Scenario> parse_scenario(std::string_view text) {
  auto doc = util::parse_json(text);
  if (!doc) return util::fail("not JSON: " + doc.error().message);
  try {
    // Only the parser's own fault is turned into an error here; any other exception passes through
    // to the caller.
    return read_scenario(*doc);
  } catch (const ScenarioFault& fault) {
    return util::fail(fault.message);
  }
}

util::Result<Scenario> load_scenario(const std::filesystem::path& file) {
  // Read as binary, so the parser sees the file's bytes without line-end translation.
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail(file.string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  auto s = parse_scenario(text.str());
  if (!s) return util::fail(file.string() + ": " + s.error().message);
  return s;
}

// Gives the lane's own curves in its direction of travel, each with its arc table. The result is
// empty when the element or the lane does not exist, and callers use that as their test.
std::vector<ScenarioCurve> scenario_lane_curves(const Scenario& s, const ScenarioPlace& place) {
  for (const auto& road : s.roads) {
    if (road.id != place.element) continue;
    if (place.oncoming ? place.lane >= road.oncoming_lanes : place.lane >= road.lanes) return {};
    std::vector<ScenarioCurve> out = road.curves;
    // An oncoming lane runs the reference line backwards, so its right is the road's left: its
    // lane 0 lies one lane width left of the road's leftmost lane.
    const double offset = place.oncoming ? ((road.lanes - 1) / 2.0 + 1 + place.lane) * road.lane_width
                                         : road_lane_offset(road, place.lane);
    if (place.oncoming) {
      // Both the order of the curves and each curve are turned round; doing only one would break
      // the chain at the joints.
      std::reverse(out.begin(), out.end());
      for (auto& c : out) c.curve = reversed(c.curve);
    }
    for (auto& c : out) {
      c.curve.lateral_offset += offset;
      // Measured again because a shifted lane differs in length from the reference line: 3.5 m
      // inside a quarter bend of radius 100 it runs about 151.6 m instead of 157.1 m.
      c = measured(c.curve);
    }
    return out;
  }
  for (const auto& j : s.junctions) {
    if (j.id != place.element || place.oncoming) continue;
    for (const auto& lane : j.lanes)
      if (lane.id == place.lane_id) return lane.curves;
  }
  return {};
}

// Lane 0 is the leftmost and the lanes are centred on the reference line: three lanes of 3.5 m lie
// at -3.5, 0 and 3.5, two at -1.75 and 1.75.
double road_lane_offset(const ScenarioRoad& road, int lane) { return (lane - (road.lanes - 1) / 2.0) * road.lane_width; }

double trailer_body_length(const ScenarioTruck& truck) {
  if (truck.trailer_body_length) return *truck.trailer_body_length;
  // Without a given body length, the body is taken to end 1.5 m behind the axle; 0 stands for no
  // trailer.
  return truck.trailer_length ? *truck.trailer_length + kTrailerFrontOverhang + 1.5 : 0.0;
}

std::vector<ScenarioPlace> scenario_lanes(const Scenario& s) {
  std::vector<ScenarioPlace> out;
  for (const auto& road : s.roads) {
    for (int lane = 0; lane < road.lanes; ++lane) out.push_back({road.id, "", lane, 0});
    for (int lane = 0; lane < road.oncoming_lanes; ++lane) out.push_back({road.id, "", lane, 0, true});
  }
  for (const auto& j : s.junctions)
    for (const auto& lane : j.lanes) out.push_back({j.id, lane.id, 0, 0});
  return out;
}

std::optional<ScenarioLaneCentre> scenario_lane_centre(const Scenario& s, const ScenarioPlace& lane) {
  ScenarioLaneCentre out;
  out.lane = lane;
  // The place only selects the lane here, so its distance along is dropped and stations count from
  // the lane's start.
  out.lane.along = 0;
  out.curves = scenario_lane_curves(s, lane);
  if (out.curves.empty()) return std::nullopt;
  out.length = curves_length(out.curves);
  // Ids are unique across roads and junctions, so only one of the two searches can set the width.
  for (const auto& road : s.roads)
    if (road.id == lane.element) out.width = road.lane_width;
  for (const auto& j : s.junctions)
    for (const auto& l : j.lanes)
      if (j.id == lane.element && l.id == lane.lane_id) out.width = l.width;
  return out;
}

LaneCentrePoint lane_centre_at(const ScenarioLaneCentre& lane, double station) {
  // The returned point carries the clamped station, so a caller that asked beyond an end can see
  // where the point really lies.
  station = std::clamp(station, 0.0, lane.length);
  const ScenarioPose p = pose_along(lane.curves, station);
  return {station, p.x, p.y, p.z, p.heading};
}

std::vector<LaneCentrePoint> lane_centre_polyline(const ScenarioLaneCentre& lane, double step) {
  std::vector<LaneCentrePoint> out;
  if (!(step > 0)) return out;
  // Counts the points before the end, which is added separately. A 10 m lane at step 3 gives 0, 3,
  // 6, 9 and 10; at step 2.5 it gives 0, 2.5, 5, 7.5 and 10. The small subtraction keeps rounding
  // from adding a near-duplicate of the end point.
  const auto n = static_cast<std::size_t>(std::ceil(lane.length / step - 1e-9));
  for (std::size_t i = 0; i < n; ++i) out.push_back(lane_centre_at(lane, static_cast<double>(i) * step));
  out.push_back(lane_centre_at(lane, lane.length));
  return out;
}

std::optional<LaneCentreMatch> nearest_on_lane(const ScenarioLaneCentre& lane, double x, double z) {
  std::optional<LaneCentreMatch> best;
  double before = 0;
  for (const auto& c : lane.curves) {
    const auto p = nearest_on_curve(c.curve, x, z);
    // A strict comparison, so at a joint where two curves are equally near, the earlier one is
    // kept.
    if (p && (!best || p->distance < best->distance)) {
      const ScenarioPose at = pose_on_curve(c, p->along);
      best = LaneCentreMatch{{before + p->along, at.x, at.y, at.z, at.heading}, p->offset, p->distance};
    }
    // Added for every curve, matched or not, so that stations stay correct for the curves further
    // on.
    before += c.length;
  }
  return best;
}

ScenarioPose pose_on_curve(const ScenarioCurve& c, double along) {
  double t = 1.0;
  if (c.arc.size() >= 2) {
    // The sample interval holding `along`, linear within it.
    along = std::clamp(along, 0.0, c.arc.back());
    // The search leaves out the first and last entries, so the result is at least the second and
    // at most the last, and both it and its predecessor can be read. On a table with 1 m
    // intervals, 10.5 finds entry 11, and t becomes (11 - 0.5) / 64.
    const auto hi = std::lower_bound(c.arc.begin() + 1, c.arc.end() - 1, along);
    const auto k = static_cast<double>(hi - c.arc.begin());
    const double span = *hi - *(hi - 1);
    t = (k - (span > 0 ? (*hi - along) / span : 0.0)) / static_cast<double>(c.arc.size() - 1);
  } else if (c.length > 0) {
    t = std::clamp(along / c.length, 0.0, 1.0);
  }
  const auto p = shm::lane_curve_point(c.curve, t, 0.0);
  if (!p) return {};
  // The tangent is turned back into a heading, the inverse of scenario_forward(); a curve without
  // a height profile gives 0.
  return {p->x, p->z, std::atan2(-p->tx, -p->tz), shm::lane_curve_height(c.curve, t).value_or(0.0)};
}

ScenarioPose pose_along(const std::vector<ScenarioCurve>& lane, double along, double offset) {
  if (lane.empty()) return {};
  // Walks past whole curves until the rest fits in one. The last curve is never skipped, so a
  // distance beyond the lane reaches pose_on_curve(), which clamps it to the end of the arc table.
  along = std::max(0.0, along);
  std::size_t i = 0;
  while (i + 1 < lane.size() && along > lane[i].length) along -= lane[i++].length;
  ScenarioCurve c = lane[i];
  if (offset != 0) {
    c.curve.lateral_offset += offset;
    // The sideways shift changes the curve's length, so its arc table has to be rebuilt before
    // metres are looked up in it.
    c = measured(c.curve);
  }
  return pose_on_curve(c, along);
}

ScenarioPose scenario_pose(const Scenario& s, const ScenarioPlace& place) {
  return pose_along(scenario_lane_curves(s, place), place.along);
}

std::optional<CurvePlace> nearest_on_curve(const shm::LaneCurve& curve, double x, double z) {
  auto t = shm::lane_curve_nearest_param(curve, x, z);
  if (!t) return std::nullopt;
  // Newton steps on the projection of the offset onto the tangent.
  for (int i = 0; i < 4; ++i) {
    constexpr double h = 1e-4;
    // The difference is one-sided at the ends of the curve, so dividing by hi - lo rather than 2h
    // keeps the speed right there. That speed is in metres per unit of parameter and turns the
    // leftover distance along the tangent into a step in t.
    const double lo = std::max(*t - h, 0.0), hi = std::min(*t + h, 1.0);
    const auto a = shm::lane_curve_point(curve, lo, 0.0);
    const auto b = shm::lane_curve_point(curve, hi, 0.0);
    const auto p = shm::lane_curve_point(curve, *t, 0.0);
    if (!a || !b || !p) return std::nullopt;
    const double speed = std::hypot(b->x - a->x, b->z - a->z) / (hi - lo);
    // Where the curve hardly moves with its parameter, the step would blow up, so the best value
    // so far is kept.
    if (!(speed > 1e-6)) break;
    *t = std::clamp(*t + ((x - p->x) * p->tx + (z - p->z) * p->tz) / speed, 0.0, 1.0);
  }
  const auto p = shm::lane_curve_point(curve, *t, 0.0);
  if (!p) return std::nullopt;
  CurvePlace out;
  out.t = *t;
  out.distance = std::hypot(x - p->x, z - p->z);
  out.offset = (x - p->x) * -p->tz + (z - p->z) * p->tx;  // along the right normal (-tz, tx)
  // Metres along: the sampled length up to t.
  auto prev = shm::lane_curve_point(curve, 0.0, 0.0);
  // Uses the same sample points as measured(), with the last step cut off at t, so the result
  // agrees with the arc table. For t = 0.51 that is ceil(32.64) = 33 steps, the last ending at
  // 0.51 instead of 33 / 64.
  const int steps = static_cast<int>(std::ceil(*t * kLengthSamples));
  for (int k = 1; k <= steps && prev; ++k) {
    const auto q = shm::lane_curve_point(curve, std::min(*t, static_cast<double>(k) / kLengthSamples), 0.0);
    if (!q) break;
    out.along += std::hypot(q->x - prev->x, q->z - prev->z);
    prev = q;
  }
  return out;
}

// The signed offset from the nearest of all lanes, oncoming and junction lanes included; none if
// there is no lane to measure. Each call derives and measures the curves of every lane again, so
// its cost grows with the world.
std::optional<double> scenario_lane_offset(const Scenario& s, double x, double z) {
  std::optional<double> best;
  double nearest = std::numeric_limits<double>::infinity();
  const auto consider = [&](const std::vector<ScenarioCurve>& lane) {
    for (const auto& c : lane) {
      const auto p = nearest_on_curve(c.curve, x, z);
      if (!p || p->distance >= nearest) continue;
      nearest = p->distance;
      best = p->offset;
    }
  };
  for (const auto& lane : scenario_lanes(s)) consider(scenario_lane_curves(s, lane));
  return best;
}

// Speeds hold until the next point and are not blended: with 25 at time 0 and 0 at time 10, time
// 9.9 still gives 25 and time 10 gives 0. An empty profile stands still.
double profile_speed(const std::vector<ScenarioSpeedPoint>& profile, double time) {
  double v = profile.empty() ? 0.0 : profile.front().speed;
  for (const auto& p : profile)
    if (p.time <= time) v = p.speed;
  return v;
}

// Returns 0 for green, 1 for yellow and 2 for red. With 20, 3 and 17 seconds and an offset of 5,
// time 16 is 21 seconds into the cycle and gives 1. A phase's end already belongs to the next
// phase.
int light_phase(const ScenarioLight& light, double time) {
  const double cycle = light.green + light.yellow + light.red;
  const double into = std::fmod(time + light.offset, cycle);
  return into < light.green ? 0 : into < light.green + light.yellow ? 1 : 2;
}

}  // namespace drovara::tools

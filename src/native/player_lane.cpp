/*
 * Finds the vehicle proxy that stands for the truck in the game's memory and derives its lane, the
 * lights ahead, the rig's size and path samples from it. read_player_lane_view drives this: it
 * ranks proxies by distance to the telemetry position, confirms one against its lane's own vehicle
 * list, then hands that one record copy to the light, rig and path helpers. Failed lane and light
 * reads mostly come back as errors, while the rig measure falls back to defaults and the path to a
 * single piece. Separately, traffic_light_state_by_id takes an id as read_lane_lights writes it
 * and reads that light's state again.
 */
#include "native/player_lane.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>
#include <unordered_set>

#include <fmt/format.h>

#include "native/checked_address.hpp"
#include "native/lane_geometry.hpp"
#include "native/lane_record.hpp"
#include "native/unit_chain.hpp"

namespace drovara::native::awareness {

namespace {

// The short length still covers the lane address at 136 and the position at 144. The long one
// reaches through the f32 at 236 that sample_truck_lane_path needs, so it is used only when a path
// is asked for.
constexpr std::uint64_t kProxyShort = 152;
constexpr std::uint64_t kProxyLong = 240;

// Read errors travel out of these helpers unchanged.
#define DROVARA_TRY(var, expr)                                  \
  auto var = (expr);                                            \
  if (!var) return memory_failure(std::move(var).error())

// The result is relative: add the module base before comparing it with a class word.
std::uint64_t rva(const GameBuild& build, std::size_t index) { return build.relative_addresses[index]; }

// A sum that checked_add refuses becomes an error, which DROVARA_TRY returns before the address is
// read.
MemoryResult<std::uint64_t> at(std::uint64_t base, std::uint64_t offset) { return checked_add(base, offset); }

// A lane's class word and its length, two fields of its record, read in one copy; each answer is
// what the field's own read would give.
struct LaneHead {
  // Each field keeps its own result, so a caller can skip an object by its class before a failed
  // length read counts as an error.
  MemoryResult<std::uint64_t> class_word;
  MemoryResult<float> length;
};
MemoryResult<LaneHead> read_lane_head(const NativeRead& reader, std::uint64_t lane) {
  DROVARA_TRY(length_at, at(lane, 112));
  // The order here fixes the indices below: range 0 is the class word, range 1 the length.
  const ByteRange fields[] = {{lane, 8}, {*length_at, 4}};
  auto read = reader.read_records(fields);
  return LaneHead{record_value<std::uint64_t>(read[0]), record_value<float>(read[1])};
}

// The division drops a trailing partial entry, so the dereferenced field reads stay in bounds: 20
// bytes give two addresses.
std::vector<std::uint64_t> addresses_of(const Bytes& array) {
  std::vector<std::uint64_t> out(array.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = *field_u64(array, i * 8);
  return out;
}

// "Road lane", "Junction path", or none for an object of another class.
std::optional<std::string_view> lane_kind(std::uint64_t class_word, std::uint64_t module_base, const GameBuild& build) {
  if (class_word == module_base + rva(build, build_index::kRoadLaneClass)) return "Road lane";
  if (class_word == module_base + rva(build, build_index::kJunctionLaneClass)) return "Junction path";
  return std::nullopt;
}

// Nearest multiple of the unit, halves away from zero: 12.34 with unit 0.1 gives 12.3.
double round_to(double v, double unit) { return std::round(v / unit) * unit; }

double distance3(const WorldPosition& p, const shm::TelemetrySnapshot& f) {
  return std::sqrt((p.x - f.pos_x) * (p.x - f.pos_x) + (p.y - f.pos_y) * (p.y - f.pos_y) +
                   (p.z - f.pos_z) * (p.z - f.pos_z));
}

// Keeps the record that the distance was measured from, so the later steps work on the same copy
// of the proxy.
struct Candidate {
  double distance = 0;
  std::uint64_t address = 0;
  Bytes record;
};

struct Forward {
  double x, z;
};
// Heading counts in full turns: 0 points along -z, and 0.25 along -x.
Forward truck_forward(const shm::TelemetrySnapshot& f) {
  const double h = static_cast<double>(f.heading) * 2.0 * std::numbers::pi;
  return {-std::sin(h), -std::cos(h)};
}

}  // namespace

// Returns the nearest proxy that passes the checks. Finding none is a success with lane 0 and no
// view, not an error. The map and both path vectors are optional and are added to, never cleared;
// the map gets the own lane before the lights are read, so it can hold that entry even when the
// call ends in an error.
MemoryResult<PlayerLaneRead> read_player_lane_view(const NativeRead& reader, std::uint64_t module_base,
                                                   std::uint64_t registry, const shm::TelemetrySnapshot& frame,
                                                   const GameBuild& build, LanePositionMap* map,
                                                   std::vector<PathSample>* path_30m,
                                                   std::vector<PathSample>* path_120m) {
  DROVARA_TRY(list_at, at(registry, 528));
  DROVARA_TRY(list, reader.read_array(*list_at, 8, 512));
  const std::uint64_t proxy_len = (path_30m || path_120m) ? kProxyLong : kProxyShort;
  const std::uint64_t proxy_class = module_base + rva(build, build_index::kVehicleProxyClass);

  // Every proxy's record in one copy of the game's memory: the list holds every vehicle near the
  // truck, and a copy each was most of this read's system calls.
  std::vector<ByteRange> ranges;
  for (const std::uint64_t proxy : addresses_of(*list)) {
    if (!is_absent_address(proxy)) ranges.push_back({proxy, proxy_len});  // else an empty slot
  }
  auto records = reader.read_records(ranges);
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    auto& record = records[i];
    // A proxy whose copy failed is skipped and does not end the read. Results are matched to
    // addresses by index, so ranges must not change after the read.
    if (!record || *field_u64(*record, 0) != proxy_class) continue;
    const auto position = decode_world_position(*record);
    if (!position) continue;
    const double d = distance3(*position, frame);
    // Only a proxy less than 3 m from the telemetry position can be the truck. The record is moved
    // out, so use the candidate's copy from here on.
    if (std::isfinite(d) && d < 3.0) candidates.push_back({d, ranges[i].address, std::move(*record)});
  }
  // Nearest first, because the loop below returns at the first candidate that passes.
  if (candidates.size() >= 2) sort_by_leading_f64(candidates, [](const Candidate& c) { return c.distance; });

  for (const Candidate& c : candidates) {
    const std::uint64_t lane = *field_u64(c.record, 136);
    const double p = *field_f32(c.record, 144);
    if (lane == 0) continue;
    DROVARA_TRY(lane_head, read_lane_head(reader, lane));
    // The class is settled before the length is looked at: an object of another class is skipped
    // even if its length could not be read.
    DROVARA_TRY(class_word, std::move(lane_head->class_word));
    const auto kind = lane_kind(*class_word, module_base, build);
    if (!kind) continue;
    DROVARA_TRY(length_f, std::move(lane_head->length));
    const double length = *length_f;
    // Requires 0 <= p <= length <= 20000. The negated comparisons also turn away NaN, which fails
    // each of them.
    if (!(length <= 20000.0) || !(p >= 0) || !(length >= p)) continue;
    DROVARA_TRY(vehicles_at, at(lane, 24));
    DROVARA_TRY(vehicles, reader.read_array(*vehicles_at, 8, 512));
    const auto on_lane = addresses_of(*vehicles);
    // The link must hold both ways: the proxy names the lane and the lane lists the proxy. If they
    // disagree, the next candidate is tried.
    if (std::find(on_lane.begin(), on_lane.end(), c.address) == on_lane.end()) continue;

    // The lane's start lies behind the truck, hence the minus: at 30 m along a 100 m lane the
    // entry is -30 with length 100.
    if (map) (*map)[lane] = LanePlace{-p, length};
    bool moved_on = false;
    DROVARA_TRY(lights, read_lights_along_route(reader, module_base, c.address, lane, p, length, build, map, &moved_on));
    const OwnRigMeasure rig = measure_own_rig(reader, c.address, c.record);
    const double min_x = *field_f32(c.record, 72);
    const double max_x = *field_f32(c.record, 84);
    const double min_z = *field_f32(c.record, 80);
    if (path_30m) {
      auto samples = sample_truck_lane_path(c.record, frame, -min_z, 30.0);
      path_30m->insert(path_30m->end(), samples.begin(), samples.end());
    }
    if (path_120m) {
      auto samples = sample_truck_lane_path(c.record, frame, -min_z, 120.0);
      path_120m->insert(path_120m->end(), samples.begin(), samples.end());
    }

    PlayerLaneView view;
    view.head_length_known = rig.head_length_known;
    view.head_length = rig.head_length;
    view.trailers_reach_known = rig.trailers_reach_known;
    view.trailers_reach = rig.trailers_reach;
    view.rig_reach = rig.rig_reach;
    view.lane_kind = std::string(*kind);
    view.lane_id = fmt::format("{:x}", lane);
    view.light_ahead = pick_light_ahead(*lights);
    // The larger side counts, so a box that is off centre is still covered: -1.2 and 1.3 give 1.3.
    // A value outside 0.5 to 2.5 is replaced by 1.4.
    const double half = std::max(std::fabs(min_x), std::fabs(max_x));
    view.half_width = half >= 0.5 && half <= 2.5 ? half : 1.4;
    view.front_extent = -min_z >= 0.5 && -min_z <= 15.0 ? -min_z : 4.0;
    // The view gets rounded figures; the returned PlayerLaneRead keeps the exact position beside
    // it.
    view.lane_position = round_to(p, 0.1);
    view.lane_length = round_to(length, 0.1);
    return PlayerLaneRead{lane, p, c.address, std::move(view), moved_on};
  }
  return PlayerLaneRead{};
}

MemoryResult<std::vector<LightAhead>> read_lights_along_route(const NativeRead& reader, std::uint64_t module_base,
                                                              std::uint64_t vehicle, std::uint64_t lane,
                                                              double lane_position, double lane_length,
                                                              const GameBuild& build, LanePositionMap* map,
                                                              bool* moved_on) {
  // The offset turns lane positions into distances from the truck: with the truck at 50, a light
  // at 80 comes out as 30.
  DROVARA_TRY(own, read_lane_lights(reader, module_base, lane, lane_position, lane_length, -lane_position, build));
  DROVARA_TRY(head_at, at(vehicle, 248));
  DROVARA_TRY(head, reader.read_bytes(*head_at, 16));
  const std::uint64_t count = *field_u64(*head, 0);
  const std::uint64_t first = *field_u64(*head, 8);
  // Fewer than two nodes leave nothing beyond the own lane. An implausible count or a null head
  // also gives just the own lights, with the map untouched.
  if (count < 2 || count > 128 || first == 0) return own;

  std::vector<LightAhead> along;
  LanePositionMap walked;
  std::unordered_set<std::uint64_t> seen;
  double o = lane_length - lane_position;  // route distance from the truck to its lane's end
  bool past_own = false;
  std::uint64_t node = first;
  // At most 64 nodes are followed, even when the list claims up to 128.
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, 64); ++i) {
    // The seen set stops a list that loops back on itself. The 220 m limit applies to where a lane
    // starts, so a lane starting at 210 is read whole and may add lights farther out.
    if (node == 0 || !seen.insert(node).second || (past_own && o > 220.0)) break;
    DROVARA_TRY(bytes, reader.read_bytes(node, 24));
    const std::uint64_t next = *field_u64(*bytes, 0);
    const std::uint64_t node_lane = *field_u64(*bytes, 16);
    // Advanced before the checks below, because the continue would otherwise stay on the same
    // node.
    node = next;
    if (!past_own) {
      // Nodes up to and including the truck's lane are passed over, as its lights are already in
      // own. If that lane never turns up, nothing is added.
      past_own = node_lane == lane;
      continue;
    }
    // This drops everything gathered so far and leaves the map as it was, unlike the breaks below,
    // which keep the lanes already walked.
    if (node_lane == lane) return own;  // the route came back to the truck's lane
    if (node_lane == 0) break;
    DROVARA_TRY(lane_head, read_lane_head(reader, node_lane));
    DROVARA_TRY(class_word, std::move(lane_head->class_word));
    // The walk ends here instead of skipping the lane: without its length the distance to each
    // later lane would be unknown.
    if (!lane_kind(*class_word, module_base, build)) break;
    DROVARA_TRY(length_f, std::move(lane_head->length));
    const double s = *length_f;
    if (!(s > 0 && s <= 20000.0) || walked.contains(node_lane)) break;
    // With the truck 30 m along a 100 m lane, the next lane starts at 70; if that one is 50 m
    // long, the one after starts at 120.
    walked[node_lane] = LanePlace{o, s};
    DROVARA_TRY(lights, read_lane_lights(reader, module_base, node_lane, 0.0, s, o, build));
    along.insert(along.end(), lights->begin(), lights->end());
    o += s;
  }

  // The game may have moved the vehicle on while the list was walked: then the walk is not the
  // route of the lane read first.
  DROVARA_TRY(lane_again_at, at(vehicle, 136));
  DROVARA_TRY(first_again_at, at(vehicle, 256));
  const ByteRange again[] = {{*lane_again_at, 8}, {*first_again_at, 8}};
  auto fields = reader.read_records(again);
  DROVARA_TRY(lane_again, record_value<std::uint64_t>(fields[0]));
  DROVARA_TRY(first_again, record_value<std::uint64_t>(fields[1]));
  // The address at 256 is the second half of the 16 bytes read at 248, so this compares the same
  // field before and after the walk.
  if (*lane_again != lane || *first_again != first) {
    if (moved_on) *moved_on = true;
    return own;
  }
  // The walk's results were held aside until now, so a changed route leaves no partial lanes in
  // the list or the map. The map insert does not overwrite entries already there.
  own->insert(own->end(), along.begin(), along.end());
  if (map) map->insert(walked.begin(), walked.end());
  return own;
}

MemoryResult<std::vector<LightAhead>> read_lane_lights(const NativeRead& reader, std::uint64_t module_base,
                                                       std::uint64_t lane, double lower, double upper, double offset,
                                                       const GameBuild& build) {
  DROVARA_TRY(holders_at, at(lane, 72));
  DROVARA_TRY(holders, reader.read_array(*holders_at, 8, 512));
  const std::uint64_t holder_class = module_base + rva(build, build_index::kTrafficLightHolderClass);
  std::vector<LightAhead> out;
  for (const std::uint64_t holder : addresses_of(*holders)) {
    DROVARA_TRY(h, reader.read_bytes(holder, 64));
    DROVARA_TRY(cls, field_u64(*h, 0));
    DROVARA_TRY(on_lane, field_u64(*h, 24));
    DROVARA_TRY(w_f, field_f32(*h, 32));
    DROVARA_TRY(light, field_u64(*h, 56));
    const double w = *w_f;
    // The holder must point back to this lane and carry a light. The 1 m margin keeps a light just
    // passed: with lower at 50, a light at 49.5 stays and one at 48 does not.
    if (*cls != holder_class || *on_lane != lane || !(w >= lower - 1.0 && w <= upper && w >= 0) || *light == 0) {
      continue;
    }
    DROVARA_TRY(light_bytes, reader.read_bytes(*light, 188));
    DROVARA_TRY(state, traffic_light_state(*light_bytes, module_base, build));
    if (!*state) continue;
    // The id's three hexadecimal parts are what parse_light_id takes apart again. The distance is
    // in whole centimetres and never negative, so a light half a metre behind the truck shows 0.
    out.push_back(LightAhead{fmt::format("{:x}/{:x}/{:x}", lane, holder, *light), std::string(**state),
                             std::round(std::max(w + offset, 0.0) * 100.0) / 100.0});
  }
  return out;
}

// Colour outranks distance: of a green at 10 m, a red-amber at 60 m and a red at 90 m, the
// red-amber is picked. An empty list gives none.
std::optional<LightAhead> pick_light_ahead(const std::vector<LightAhead>& lights) {
  const auto red = [](const LightAhead& l) { return l.state == "red" || l.state == "red-amber"; };
  const LightAhead* best = nullptr;
  for (const LightAhead& l : lights) {
    if (!best || (red(l) && !red(*best)) ||
        (red(l) == red(*best) && std::strong_order(l.distance_m, best->distance_m) < 0)) {
      best = &l;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Three outcomes must be kept apart: an error for too few bytes, an empty value for another class,
// and "unknown" for a light whose code is not listed. The returned text is a literal, so it
// outlives the bytes passed in.
MemoryResult<std::optional<std::string_view>> traffic_light_state(std::span<const std::uint8_t> light,
                                                                  std::uint64_t module_base, const GameBuild& build) {
  if (light.size() < 8) return memory_failure(SliceOutOfBounds{0, 8, light.size()});
  if (light.size() < 116) return memory_failure(SliceOutOfBounds{112, 4, light.size()});
  const std::uint64_t word = *field_u64(light, 0);
  // The difference is unsigned, so a word below the module base wraps to a huge number instead of
  // going negative.
  const std::uint64_t cls = word - module_base;
  const std::uint32_t code = *field_u32(light, 112);
  if (cls == rva(build, build_index::kTrafficLightRedGreen)) {
    // In this class a set bit among the lowest three means red, so 1, 2 and 4 all do, while the
    // classes below read 1 as amber. Green needs exactly 8; 9 is red.
    if (code & 0x7u) return std::optional<std::string_view>{"red"};
    return std::optional<std::string_view>{code == 8 ? "green" : "unknown"};
  }
  // The base check keeps a zero relative address for C or D from matching a word equal to the
  // module base.
  const bool six_code = cls == rva(build, build_index::kTrafficLightSixCodeA) ||
                        cls == rva(build, build_index::kTrafficLightSixCodeB) ||
                        (word != module_base && (cls == rva(build, build_index::kTrafficLightSixCodeC) ||
                                                 cls == rva(build, build_index::kTrafficLightSixCodeD)));
  if (!six_code) return std::optional<std::string_view>{};
  switch (code) {
    case 0: return std::optional<std::string_view>{"off"};
    case 1: return std::optional<std::string_view>{"amber"};
    case 2: return std::optional<std::string_view>{"red"};
    case 4: return std::optional<std::string_view>{"red-amber"};
    case 8: return std::optional<std::string_view>{"green"};
    case 32: return std::optional<std::string_view>{"flashing amber"};
    default: return std::optional<std::string_view>{"unknown"};
  }
}

// Splits at slashes and reads each part as hexadecimal: "1a/2b/3c" gives 26, 43 and 60.
std::optional<std::array<std::uint64_t, 3>> parse_light_id(std::string_view id) {
  std::array<std::uint64_t, 3> out{};
  std::size_t part = 0;
  while (true) {
    const std::size_t slash = id.find('/');
    std::string_view text = id.substr(0, slash);
    // Checked before the number is stored, so a fourth part cannot write past the array.
    if (part == 3) return std::nullopt;
    // One leading plus is dropped; a second sign or a minus is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out[part], 16);
    // The whole part must be used up and fit 64 bits, so "1fz" fails, and so does "0x1f", where
    // parsing stops at the x.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    ++part;
    if (slash == std::string_view::npos) break;
    id.remove_prefix(slash + 1);
  }
  if (part != 3) return std::nullopt;
  return out;
}

std::optional<std::string> traffic_light_state_by_id(const NativeRead& reader, const shm::TelemetrySnapshot& frame,
                                                     std::string_view id, const GameBuilds& builds) {
  const auto numbers = parse_light_id(id);
  if (!numbers) return std::nullopt;
  const auto [lane, holder, light] = *numbers;
  // The build comes first, as it supplies the module base and the class addresses that the checks
  // below compare with.
  const auto verified = verify_game_build(reader, frame.game_id, builds);
  if (!verified) return std::nullopt;
  const GameBuild& build = *verified->build;
  const auto h = reader.read_bytes(holder, 64);
  // The holder must still name the same lane and light, since the memory at these addresses may
  // have changed since the id was made.
  if (!h || *field_u64(*h, 0) != verified->module_base + rva(build, build_index::kTrafficLightHolderClass) ||
      *field_u64(*h, 24) != lane || *field_u64(*h, 56) != light) {
    return std::nullopt;
  }
  // 116 bytes is the least that traffic_light_state accepts.
  const auto bytes = reader.read_bytes(light, 116);
  if (!bytes) return std::nullopt;
  const auto state = traffic_light_state(*bytes, verified->module_base, build);
  if (!state || !*state) return std::nullopt;
  return std::string(**state);
}

// All or nothing: a failed or incomplete chain, or one implausible unit, gives the defaults, with
// a reach of 65 and both known flags false. Read errors are not passed on.
OwnRigMeasure measure_own_rig(const NativeRead& reader, std::uint64_t vehicle, std::span<const std::uint8_t> record) {
  const OwnRigMeasure defaults;
  const auto chain = read_trailer_chain(reader, vehicle, record, false, 0);
  if (!chain || !chain->complete) return defaults;
  for (const Bytes& unit : chain->units) {
    const auto position = decode_world_position(unit);
    // The last bound read below sits at 92 and takes four bytes, hence the minimum of 96.
    if (!position || !std::isfinite(position->x) || !std::isfinite(position->y) || !std::isfinite(position->z) ||
        unit.size() < 96) {
      return defaults;
    }
    const double min_x = *field_f32(unit, 72), min_z = *field_f32(unit, 80);
    const double max_x = *field_f32(unit, 84), max_z = *field_f32(unit, 92);
    for (const double v : {min_x, min_z, max_x, max_z}) {
      if (!std::isfinite(v) || !(std::fabs(v) < 40.0)) return defaults;
    }
    const double width = max_x - min_x, length = max_z - min_z;
    if (!(width > 0 && width < 10) || !(length > 0 && length < 60)) return defaults;
  }
  const auto reach = measure_trailer_chain(chain->units, true);
  if (!reach || !(*reach > 0 && *reach <= 120.0)) return defaults;

  OwnRigMeasure m;
  m.rig_reach = *reach;
  const Bytes& head = chain->units.front();
  const double head_min_z = *field_f32(head, 80), head_max_z = *field_f32(head, 92);
  // The unit checks above already hold these bounds; kept as the head's own rule.
  if (std::isfinite(head_min_z) && std::isfinite(head_max_z) && std::fabs(head_min_z) < 40 &&
      std::fabs(head_max_z) < 40 && head_max_z > head_min_z) {
    m.head_length = std::round((head_max_z - head_min_z) * 1000.0) / 1000.0;
    m.head_length_known = true;
  }
  if (chain->units.size() > 1) {
    // Measures the head alone and subtracts it from the whole: a rig reach of 18 and a head reach
    // of 5 leave 13 for the trailers. With no trailer the known flag stays false.
    const auto head_reach = measure_trailer_chain(std::span<const Bytes>(chain->units.data(), 1), true);
    m.trailers_reach_known = head_reach.has_value();
    if (head_reach) m.trailers_reach = std::max(m.rig_reach - *head_reach, 0.0);
  }
  return m;
}

// The piece at the truck is always returned, straight along its heading. It stands alone when the
// record is short, the curve cannot be decoded or the truck does not fit the lane.
std::vector<PathSample> sample_truck_lane_path(std::span<const std::uint8_t> record,
                                               const shm::TelemetrySnapshot& frame, double front, double distance) {
  const Forward f = truck_forward(frame);
  std::vector<PathSample> out;
  PathSample first;
  first.x = frame.pos_x;
  first.z = frame.pos_z;
  first.dir_x = f.x;
  first.dir_z = f.z;
  // A front of 4 gives a piece 6 m long, the same as the fallback for a front out of range.
  first.length = front >= 0.5 && front <= 15.0 ? front + 2.0 : 6.0;
  out.push_back(first);
  if (record.size() < 240) return out;

  const auto lane = decode_lane_curve(record);
  if (!lane) return out;
  const double hint = *field_f32(record, 236);
  const auto t0 = itinerary::project_point_near(*lane, frame.pos_x, frame.pos_z, hint, 4.0);
  if (!t0) return out;
  const auto at_truck = shm::lane_curve_point(lane->geometry, *t0, 0.0);
  // Turns down a lane that does not run the truck's way; for a unit tangent, 0.7 is an angle of
  // about 45.6 degrees.
  if (!at_truck || at_truck->tx * f.x + at_truck->tz * f.z < 0.7) return out;
  // The truck's signed offset from the lane, kept along the whole path.
  const double shift = (frame.pos_x - at_truck->x) * -at_truck->tz + (frame.pos_z - at_truck->z) * at_truck->tx;

  // The curve parameter runs to 1, so 2 m on a 100 m lane is a step of 0.02. A lane shorter than 2
  // m is covered in one step.
  const double dt = std::min(2.0 / lane->length, 1.0);
  // Bounds the loop if the steps come out shorter than 2 m: 30 m allows 24 pieces and 120 m allows
  // 64.
  const std::size_t max_added = static_cast<std::size_t>(std::max(std::ceil(distance / 2.0) + 4.0, 24.0));
  double t = *t0;
  double px = at_truck->x - at_truck->tz * shift, pz = at_truck->z + at_truck->tx * shift;
  double walked = 0;
  std::size_t added = 0;
  while (t < 1.0 && walked < distance && added < max_added) {
    // Clamped so that the last piece ends at the lane's end; the path does not go on into the next
    // lane.
    t = std::min(t + dt, 1.0);
    const auto p = shm::lane_curve_point(lane->geometry, t, 0.0);
    if (!p) break;
    const double nx = p->x - p->tz * shift, nz = p->z + p->tx * shift;
    const double step = std::hypot(nx - px, nz - pz);
    // The step is a divisor below, so a near-zero or non-finite one ends the path.
    if (!std::isfinite(step) || step < 0.001) break;
    PathSample s;
    s.x = px;
    s.z = pz;
    s.dir_x = (nx - px) / step;
    s.dir_z = (nz - pz) / step;
    // The last piece is cut to the distance asked for: at 29 of 30 m, a 2 m step gets length 1.
    s.length = std::min(step, distance - walked);
    s.distance = walked;
    out.push_back(s);
    ++added;
    walked += step;
    px = nx;
    pz = nz;
  }
  return out;
}

}  // namespace drovara::native::awareness

/*
 * Loads the truck and trailer geometry stored as JSON for a running game and derives two lengths
 * from it. Loading picks a path, reads the text within a byte budget, parses it, matches its
 * identity fields against the caller's telemetry frame, and only then turns the units into records
 * sorted by index. A failed check ends the load with an error text, so a caller gets a whole
 * configuration or none. The two length functions take that result as it is, error included, and
 * answer a failed load with a default or with no value. No state is kept between calls.
 */
#include "shm/rig.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/bounded_file.hpp"
#include "platform/env.hpp"
#include "platform/utf8_path.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace drovara::shm::rig {
namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr char kBadInteger[] = "invalid rig metadata integer";
constexpr char kBadUnit[] = "duplicate or invalid rig unit";

// A missing key gets its own message naming the key; the caller's error text covers only a value
// that is present but of the wrong type or out of range.
util::Result<std::uint64_t> required_integer(const Json& obj, const char* key, std::uint64_t lo,
                                             std::uint64_t hi, const std::string& error) {
  const auto it = obj.find(key);
  if (it == obj.end()) return util::fail(std::string("missing ") + key);
  return integer_in_range(*it, lo, hi, error);
}

bool is_null_or_missing(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

// Validates one unit and records its index in the set shared by the whole list, which is how a
// repeated index is caught across calls. A present unit must be complete and an absent one must be
// blank, so leftovers of a removed trailer are refused rather than ignored.
util::Result<RigUnit> parse_unit(const Json& u, std::set<std::uint64_t>& seen) {
  if (!u.is_object()) return util::fail(kBadUnit);
  auto index = required_integer(u, "index", 0, 10, kBadInteger);
  if (!index) return util::unexpected(std::move(index).error());
  const auto present = u.find("present");
  if (present == u.end() || !present->is_boolean()) return util::fail(kBadUnit);
  if (!seen.insert(*index).second) return util::fail(kBadUnit);
  const auto model = u.find("model_id");
  // The limit counts bytes of UTF-8, not characters. An absent unit needs the key too, with an
  // empty string as its value.
  if (model == u.end() || !model->is_string() || model->get_ref<const std::string&>().size() > 63)
    return util::fail("invalid rig model identity");

  RigUnit unit;
  unit.index = static_cast<std::uint32_t>(*index);
  unit.present = present->get<bool>();
  const std::string& model_id = model->get_ref<const std::string&>();

  if (!unit.present) {
    const auto count = u.find("wheel_count");
    const auto wheels = u.find("wheel_positions");
    const bool wheels_clear =
        wheels == u.end() || wheels->is_null() || (wheels->is_array() && wheels->empty());
    // A missing wheel_count does not count as zero: an absent unit must state 0 outright, while
    // its hook and wheel list may be null or left out.
    const bool count_zero = count != u.end() && count->is_number_unsigned() && count->get<std::uint64_t>() == 0;
    if (!model_id.empty() || !is_null_or_missing(u, "hook_position") || !count_zero || !wheels_clear)
      return util::fail("uncleared rig configuration");
    return unit;
  }

  if (model_id.empty()) return util::fail("missing rig model identity");
  unit.model_id = model_id;
  const auto hook = u.find("hook_position");
  if (hook == u.end()) return util::fail("missing rig configuration vector");
  auto hook_point = parse_vector3(*hook);
  if (!hook_point) return util::unexpected(std::move(hook_point).error());
  unit.hook_position = *hook_point;
  auto count = required_integer(u, "wheel_count", 1, 16, kBadInteger);
  if (!count) return util::unexpected(std::move(count).error());
  unit.wheel_count = static_cast<std::uint32_t>(*count);
  const auto wheels = u.find("wheel_positions");
  // The declared count must equal the list length, so wheel_count and wheel_positions agree in any
  // present unit returned from here. Testing for an array first keeps size() from being taken of
  // another JSON type.
  if (wheels == u.end() || !wheels->is_array() || wheels->size() != unit.wheel_count)
    return util::fail("incomplete rig wheel positions");
  for (const auto& w : *wheels) {
    auto p = parse_vector3(w);
    if (!p) return util::unexpected(std::move(p).error());
    unit.wheel_positions.push_back(*p);
  }
  return unit;
}

// The plug-in writes a few kilobytes; whatever else is at the path is refused without waiting on
// it or reading past the budget.
util::Result<std::string> read_budgeted(const fs::path& path) {
  std::string text;
  if (auto error = platform::read_bounded_file(path, kRigFileBudget, text)) {
    if (error->kind == platform::BoundedReadError::Kind::too_large) return util::fail("rig metadata file budget");
    return util::fail(std::move(error->message));
  }
  // Checked before parsing, so the strings taken from the document later, such as model ids, come
  // from valid UTF-8.
  if (!util::is_valid_utf8(text)) return util::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

util::Result<std::uint64_t> integer_in_range(const Json& value, std::uint64_t lowest, std::uint64_t highest,
                                             const std::string& error_text) {
  // Only a number written as a non-negative whole number: the JSON reader keeps those unsigned,
  // while fractions, exponents and negative numbers arrive as floats or signed integers.
  if (!value.is_number_unsigned()) {
    // Accepts a whole number held as a signed type, as a Json value built in code from an int can
    // be. The sign test must come before the cast, because -1 would otherwise wrap to the largest
    // 64-bit value.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      const auto v = static_cast<std::uint64_t>(value.get<std::int64_t>());
      if (v >= lowest && v <= highest) return v;
    }
    return util::fail(error_text);
  }
  const auto v = value.get<std::uint64_t>();
  if (v < lowest || v > highest) return util::fail(error_text);
  return v;
}

// Takes exactly three finite numbers, whole or fractional, each strictly between -1000 and 1000;
// 1000.0 itself is refused. The finiteness test is needed because a NaN would pass the magnitude
// comparison.
util::Result<Point> parse_vector3(const Json& value) {
  if (!value.is_array() || value.size() != 3) return util::fail("missing rig configuration vector");
  Point p{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& e = value[i];
    if (!e.is_number()) return util::fail("invalid rig configuration vector");
    const double d = e.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 1000.0) return util::fail("invalid rig configuration vector");
    p[i] = d;
  }
  return p;
}

void sort_units(std::vector<RigUnit>& units) {
  std::stable_sort(units.begin(), units.end(), [](const RigUnit& a, const RigUnit& b) { return a.index < b.index; });
}

util::Result<fs::path> rig_metadata_path(const std::string& game_id) {
  // A non-empty override wins before the game id is looked at, so with it set an id other than the
  // two below also gets a path. An empty value counts as unset.
  if (auto env = platform::env_var("TARVOSSA_RIG_METADATA"); env && !env->empty()) return platform::utf8_path(*env);
  if (game_id != "eut2" && game_id != "ats")
    return util::fail("rig metadata is kept only for the games eut2 and ats, not \"" +
                      util::decode_utf8_lossy(game_id) + "\"");
  fs::path base;
  if (auto appdata = platform::env_var("APPDATA")) {
    base = platform::utf8_path(*appdata);
  } else if (auto profile = platform::env_var("USERPROFILE")) {
    base = platform::utf8_path(*profile) / "AppData" / "Roaming";
  } else {
    base = ".";
  }
  return base / "tarvossa" / ("rig-" + game_id + ".json");
}

// An explicit path bypasses both the environment override and the game id check in
// rig_metadata_path, but the contents must still match the frame.
RigResult load_rig_metadata(const TelemetrySnapshot& frame, const std::optional<fs::path>& explicit_path) {
  fs::path path;
  if (explicit_path) {
    path = *explicit_path;
  } else {
    auto p = rig_metadata_path(frame.game_id);
    if (!p) return util::unexpected(std::move(p).error());
    path = *p;
  }
  auto text = read_budgeted(path);
  if (!text) return util::unexpected(std::move(text).error());
  auto parsed = util::parse_json(*text, kRigFileDepth);
  if (!parsed) return util::unexpected(std::move(parsed).error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return util::fail("invalid rig metadata");

  const auto schema = doc.find("schema");
  if (schema == doc.end()) return util::fail("missing schema");
  // With both bounds at 1, only schema 1 passes. It is tested before the other fields, so a file
  // of another schema is reported as such and not as having a bad field.
  if (!integer_in_range(*schema, 1, 1, "unsupported rig metadata schema"))
    return util::fail("unsupported rig metadata schema");
  auto pid = required_integer(doc, "game_process_id", 1, 0xFFFFFFFFull, kBadInteger);
  if (!pid) return util::unexpected(std::move(pid).error());
  auto session = required_integer(doc, "session_id", 1, ~0ull, kBadInteger);
  if (!session) return util::unexpected(std::move(session).error());
  auto seq = required_integer(doc, "config_seq", 1, 0xFFFFFFFFull, kBadInteger);
  if (!seq) return util::unexpected(std::move(seq).error());
  const auto game = doc.find("game_id");
  if (game == doc.end() || !game->is_string()) return util::fail("invalid game_id");

  // Ties the file to the same game, process and session as the frame; a file left by an earlier
  // run fails here even if it is well formed.
  if (game->get_ref<const std::string&>() != frame.game_id || *pid != frame.game_process_id ||
      *session != frame.session_id)
    return util::fail("rig metadata scope changed");
  if (frame.rig_metadata_schema != 1) return util::fail("native rig metadata unavailable");
  // Within one session the sequence must also match: a file with config_seq 7 is refused for a
  // frame that carries 8, so geometry is not paired with telemetry of another configuration.
  if (frame.rig_metadata_seq != *seq) return util::fail("rig configuration sequence changed");

  const auto units = doc.find("units");
  if (units == doc.end() || !units->is_array() || units->empty() || units->size() > kMaxUnits)
    return util::fail("rig metadata unit budget");

  RigMetadata rig;
  std::set<std::uint64_t> seen;
  for (const auto& u : *units) {
    auto unit = parse_unit(u, seen);
    if (!unit) return util::unexpected(std::move(unit).error());
    rig.units.push_back(std::move(*unit));
  }
  sort_units(rig.units);
  // Relies on the sort just above and on the list being non-empty: index 0 is the lowest allowed,
  // so if the truck is listed it is now at the front. The length functions count on this order.
  if (rig.units.front().index != 0 || !rig.units.front().present) return util::fail("missing configured truck");
  // A frame without a truck id skips the comparison, so the model then goes unchecked.
  if (!frame.truck_id.empty() && frame.truck_id != rig.units.front().model_id)
    return util::fail("truck model configuration changed");

  rig.game_id = frame.game_id;
  rig.game_process_id = static_cast<std::uint32_t>(*pid);
  rig.session_id = *session;
  rig.config_seq = static_cast<std::uint32_t>(*seq);
  return rig;
}

// Distance from the front axle to the mean of the first axle group behind it, in metres, with z
// growing towards the rear. Wheels at z 0.5, 0.5, 4.7, 4.7, 5.9 and 5.9 give front 0.5; 4.7 passes
// the 2.0 threshold and starts the group, 5.9 exceeds 4.7 + 0.35 and ends it, and the result is
// 4.2.
double truck_wheelbase(const RigResult& result) {
  constexpr double kDefault = 4.0;
  if (!result || result->units.empty()) return kDefault;
  std::vector<double> zs;
  // Non-finite values must go before the sort, since a NaN breaks the ordering std::sort requires.
  for (const auto& w : result->units.front().wheel_positions)
    if (std::isfinite(w[2])) zs.push_back(w[2]);
  if (zs.empty()) return kDefault;
  std::sort(zs.begin(), zs.end());
  const double front = zs.front();

  // The first cluster of wheels more than 1.5 m behind the front axle is the driven axle group;
  // wheels within 0.35 m of each other belong to one axle.
  double sum = 0.0;
  int count = 0;
  double last = 0.0;
  for (const double z : zs) {
    if (z <= front + 1.5) continue;
    if (count == 0) {
      sum = z;
      count = 1;
    } else if (z <= last + 0.35) {
      sum += z;
      ++count;
    } else {
      break;  // a second cluster: only the first counts
    }
    // The gap is measured from the previous wheel, not from the start of the group, so 4.7, 5.0
    // and 5.3 chain into one group although they span 0.6.
    last = z;
  }
  if (count == 0) return kDefault;
  // The lower bound equals the default, so a result of 4.0 does not tell a caller whether it was
  // measured, clamped or assumed.
  const double wheelbase = std::clamp(sum / count - front, 4.0, 9.0);
  return std::round(wheelbase * 10000.0) / 10000.0;
}

std::optional<double> trailer_axle_distance(const RigResult& result) {
  if (!result || result->units.size() < 2) return std::nullopt;
  const RigUnit& trailer = result->units[1];
  // Position 1 in the sorted list need not be index 1: with units 0 and 2 only, the second entry
  // is index 2 and no distance is given.
  if (trailer.index != 1 || !trailer.present || !trailer.hook_position || trailer.wheel_positions.empty()) return std::nullopt;
  double sum = 0.0;
  for (const auto& w : trailer.wheel_positions) sum += w[2];
  // Mean wheel z minus hook z, over all the trailer's wheels: a hook at -4.0 and wheels averaging
  // 4.3 give 8.3. Unlike the wheelbase, a value outside 2 to 20 is dropped, not clamped, and
  // wheels ahead of the hook come out negative and are dropped too.
  const double distance = sum / static_cast<double>(trailer.wheel_positions.size()) - (*trailer.hook_position)[2];
  if (!std::isfinite(distance) || distance < 2.0 || distance > 20.0) return std::nullopt;
  return std::round(distance * 10000.0) / 10000.0;
}

}  // namespace drovara::shm::rig

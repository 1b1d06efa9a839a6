/*
 * Writes the nested objects of the status snapshot: settings, features, the crossing verdict, the
 * route preview and the overlay. The small helpers fix the common forms: a missing or non-finite
 * number is null, a point is a two-element array, and a list is capped in length. Texts go through
 * the bounds of status_limits, so that together with the list cap no record can grow the status
 * line without limit. The functions only read their arguments and keep no state.
 */
#include "drive/status_objects.hpp"

#include <algorithm>

#include "drive/status_limits.hpp"
#include "util/json.hpp"

namespace drovara::drive::autopilot {
namespace {

// A missing value and a non-finite one both end as null, so a reader cannot tell them apart.
util::Json optional_number(const std::optional<double>& v) {
  return v ? util::json_number(*v) : util::Json(nullptr);
}

// A non-finite coordinate becomes null in its own place, so the pair still has two elements.
util::Json pair_json(double a, double b) { return util::Json::array({util::json_number(a), util::json_number(b)}); }

util::Json optional_pair(const std::optional<std::pair<double, double>>& p) {
  return p ? pair_json(p->first, p->second) : util::Json(nullptr);
}

// The sampler promises at most 32 points; the bound keeps a faulty one from outgrowing the
// status line.
template <class Point, class Fn>
util::Json point_list(const std::vector<Point>& list, Fn&& to_pair) {
  util::Json out = util::Json::array();
  // Keeps the front of the list: of 40 points the first 32 are written and the last 8 dropped. An
  // empty list gives an empty array, not null.
  const std::size_t n = std::min(list.size(), status_limits::kMaxPreviewPoints);
  for (std::size_t i = 0; i < n; ++i) out.push_back(to_pair(list[i]));
  return out;
}

util::Json world_points(const std::vector<shm::Vec2>& list) {
  return point_list(list, [](const shm::Vec2& p) { return pair_json(p.x, p.z); });
}

// Pixels use x and y where world points use x and z; both arrive as plain pairs, so only the
// member name tells a reader which they are.
util::Json pixel_points(const std::vector<PreviewPixel>& list) {
  return point_list(list, [](const PreviewPixel& p) { return pair_json(p.x, p.y); });
}

}  // namespace

util::Json settings_status_json(const config::Settings& settings) { return config::settings_to_json(settings); }

util::Json features_status_json(const config::Features& features) { return config::features_to_map(features); }

// The state is a short word and gets 128 bytes, while the reason is a longer diagnostic text and
// gets 384, both counted after escaping.
util::Json crossing_json(const CrossingResult& c) {
  util::Json j = util::Json::object();
  j["cap_ms"] = util::json_number(c.cap_ms);
  j["brake"] = util::json_number(c.brake);
  j["state"] = bounded_text(c.state, status_limits::kShortText);
  j["stop_distance_m"] = util::json_number(c.stop_distance_m);
  j["reason"] = bounded_text(c.reason, status_limits::kVerdictText);
  j["conflict_distance_m"] = optional_number(c.conflict_distance_m);
  // The two windows are independent: either can be null while the other is a pair.
  j["npc_window_s"] = optional_pair(c.npc_window_s);
  j["player_window_s"] = optional_pair(c.player_window_s);
  return j;
}

util::Json route_preview_json(const RoutePreview& preview) {
  util::Json j = util::Json::object();
  j["points"] = world_points(preview.points);
  j["exits"] = world_points(preview.exits);
  return j;
}

// The route is nested under its own key in the same form as the separate preview member, while the
// projected lists stand beside it, each with its own cap of 32 points.
util::Json route_overlay_json(const RouteOverlay& o) {
  util::Json j = util::Json::object();
  j["route"] = route_preview_json(o.route);
  j["projected_points"] = pixel_points(o.projected_points);
  j["projected_exits"] = pixel_points(o.projected_exits);
  j["state"] = bounded_text(o.state, status_limits::kShortText);
  j["speed_ms"] = util::json_number(o.speed_ms);
  j["target_speed_ms"] = util::json_number(o.target_speed_ms);
  j["cap_ms"] = optional_number(o.cap_ms);
  // The optional texts are null when unset, which differs from an empty string; state is a plain
  // string and is written even when empty.
  j["cap_reason"] = optional_text(o.cap_reason, status_limits::kShortText);
  j["steer"] = util::json_number(o.steer);
  j["signal"] = optional_text(o.signal, status_limits::kShortText);
  j["signal_distance_m"] = optional_number(o.signal_distance_m);
  j["indicator"] = optional_text(o.indicator, status_limits::kShortText);
  return j;
}

}  // namespace drovara::drive::autopilot

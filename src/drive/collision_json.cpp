/*
 * Builds the JSON object of a collision verdict from the guard's optional fields. verdict_json
 * writes the plain members itself and hands the contact, the box corners and the optional texts to
 * small local helpers. Measurements pass through json_number and free texts through bounded_text,
 * so both kinds of value are dealt with before they enter the object. Nothing is kept between
 * calls.
 */
#include "drive/collision_json.hpp"

#include "drive/assistance_status.hpp"
#include "drive/status_limits.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace guard {
namespace {

util::Json xz_pair(const shm::Vec2& p) { return util::Json::array({util::json_number(p.x), util::json_number(p.z)}); }

// Unlike the optional members of the verdict, an absent triangle or height list keeps its key here
// with a null value, so a contact has the same five keys each time.
util::Json contact_json(const CollisionContact& c) {
  util::Json j = util::Json::object();
  j["body_index"] = c.body_index;
  j["segment_start_m"] = util::json_number(c.segment_start_m);
  j["geometry"] = bounded_text(c.geometry, status_limits::kShortText);
  if (c.triangle) {
    util::Json tri = util::Json::array();
    for (const WorldPoint& p : *c.triangle)
      tri.push_back(util::Json::array({util::json_number(p.x), util::json_number(p.y), util::json_number(p.z)}));
    j["triangle_world"] = std::move(tri);
  } else {
    j["triangle_world"] = nullptr;
  }
  if (c.triangle_above_box_floor_m) {
    util::Json heights = util::Json::array();
    for (const double h : *c.triangle_above_box_floor_m) heights.push_back(util::json_number(h));
    j["triangle_above_box_floor_m"] = std::move(heights);
  } else {
    j["triangle_above_box_floor_m"] = nullptr;
  }
  return j;
}

// Leaves the key out when there is no text. A text that is present but empty is still written,
// whereas verdict_json drops an empty reason.
void put_text(util::Json& j, const char* key, const std::optional<std::string>& text) {
  if (text) j[key] = bounded_text(*text, status_limits::kVerdictText);
}

}  // namespace

std::string_view category_word(ObstacleCategory category) {
  switch (category) {
    case ObstacleCategory::RoadSupport: return "road_support";
    case ObstacleCategory::Cone: return "cone";
    case ObstacleCategory::Barrier: return "barrier";
    case ObstacleCategory::WorkZoneSign: return "work_zone_sign";
    case ObstacleCategory::ParkedOrDynamicVehicle: return "parked_or_dynamic_vehicle";
    case ObstacleCategory::DynamicObstacle: return "dynamic_obstacle";
    case ObstacleCategory::StaticObstacle: return "static_obstacle";
  }
  // Reached only by a value outside the enumerators; it then reads as a plain static obstacle
  // instead of an empty word.
  return "static_obstacle";
}

util::Json verdict_json(const std::optional<CollisionVerdict>& verdict) {
  if (!verdict) return nullptr;
  const CollisionVerdict& v = *verdict;
  util::Json j = util::Json::object();
  j["status"] = std::string(autopilot::scan_outcome_name(v.outcome));
  // Null here tells a reader that the verdict sets no speed cap; a cap of 0 stays a number and
  // means stop.
  j["cap_ms"] = v.cap_ms ? util::json_number(*v.cap_ms) : util::Json(nullptr);
  if (v.distance_m) j["distance_m"] = util::json_number(*v.distance_m);
  if (v.object_id) j["object_id"] = bounded_text(*v.object_id, status_limits::kShortText);
  if (v.category) j["category"] = std::string(category_word(*v.category));
  if (!v.reason.empty()) j["reason"] = bounded_text(v.reason, status_limits::kVerdictText);
  put_text(j, "diagnostic", v.diagnostic);
  put_text(j, "last_rejection", v.last_rejection);
  put_text(j, "scan_diagnostic", v.scan_diagnostic);
  j["rejoin"] = v.rejoin;
  // A rig has a handful of trailers; more boxes than that would only be a fault upstream, and the
  // status line must stay within the RPC limit.
  util::Json boxes = util::Json::array();
  // Boxes past the limit are cut from the end, so the kept ones stay at the same index as in the
  // verdict.
  const std::size_t n = std::min(v.trailer_boxes.size(), status_limits::kMaxTrailerBoxes);
  for (std::size_t i = 0; i < n; ++i) {
    util::Json box = util::Json::array();
    for (const shm::Vec2& corner : v.trailer_boxes[i]) box.push_back(xz_pair(corner));
    boxes.push_back(std::move(box));
  }
  j["trailer_boxes"] = std::move(boxes);
  if (v.contact) j["contact"] = contact_json(*v.contact);
  return j;
}

}  // namespace guard

}  // namespace drovara::drive

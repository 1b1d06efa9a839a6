/*
 * Turns a finished rig capture into one JSON tree for people and tools. The entry point at the end
 * hands a missing capture to the short unavailable form; otherwise it assembles the tree from the
 * helpers above it, one for each part: telemetry, bodies, metadata and scene. The helpers keep no
 * state and only read the capture. Numbers that may be non-finite pass through json_number, while
 * path curves and scene shapes are reduced to counts.
 */
#include "collision/capture/rig_capture.hpp"

#include "collision/rig_capture_json.hpp"
#include "util/json.hpp"

namespace drovara::collision::capture {

namespace {

// An absent value becomes null instead of a missing key, so the telemetry object has the same keys
// for each capture.
util::Json optional_number(const std::optional<double>& v) {
  return v ? util::json_number(*v) : util::Json(nullptr);
}

util::Json numbers(std::initializer_list<double> values) {
  util::Json out = util::Json::array();
  for (const double v : values) out.push_back(util::json_number(v));
  return out;
}

util::Json point_json(const shm::rig::Point& p) { return numbers({p[0], p[1], p[2]}); }

// The order is game id, process id, session id. Metadata and scene both write their scope through
// here, so a reader can compare the two arrays element by element to see whether they belong to
// the same game session.
util::Json scope_triple(const std::string& game_id, std::uint32_t pid, std::uint64_t session) {
  return util::Json::array({game_id, pid, session});
}

util::Json telemetry_json(const RigTelemetryScope& s) {
  util::Json j = util::Json::object();
  j["capabilities"] = s.capabilities;
  j["frame"] = s.frame;
  j["game_id"] = s.game_id;
  j["game_process_id"] = s.game_process_id;
  j["heading"] = optional_number(s.heading);
  j["nav_distance_m"] = util::json_number(s.nav_distance_m);
  j["pos_x"] = optional_number(s.pos_x);
  j["pos_y"] = optional_number(s.pos_y);
  j["pos_z"] = optional_number(s.pos_z);
  j["rig_metadata_seq"] = s.rig_metadata_seq ? util::Json(*s.rig_metadata_seq) : util::Json(nullptr);
  j["session_id"] = s.session_id;
  j["speed_ms"] = util::json_number(s.speed_ms);
  j["trailer_connected"] = s.trailer_connected;
  j["truck_id"] = s.truck_id;
  return j;
}

util::Json body_json(const path::RigBody& b) {
  util::Json j = util::Json::object();
  j["bounds_max"] = numbers({b.bounds_max.x, b.bounds_max.y, b.bounds_max.z});
  j["bounds_min"] = numbers({b.bounds_min.x, b.bounds_min.y, b.bounds_min.z});
  j["index"] = b.index;
  j["position_xyz"] = numbers({b.position.x, b.position.y, b.position.z});
  // Written w first, while the scene code builds its CollisionPose as x, y, z, w. Keep the key
  // name and this order together when changing either.
  j["rotation_wxyz"] = numbers({b.rotation.w, b.rotation.x, b.rotation.y, b.rotation.z});
  return j;
}

util::Json metadata_json(const path::RigMetadataInput& metadata) {
  util::Json j = util::Json::object();
  // A failed metadata read does not fail the capture: the object then holds just the reason and
  // the status, and the keys below are absent. Returning here also keeps the dereference that
  // follows from running without a value.
  if (!metadata) {
    j["reason"] = metadata.error().message;
    j["status"] = "unavailable";
    return j;
  }
  const shm::rig::RigMetadata& m = *metadata;
  j["config_seq"] = m.config_seq;
  j["scope"] = scope_triple(m.game_id, m.game_process_id, m.session_id);
  j["status"] = "available";
  j["unit_count"] = m.units.size();
  util::Json units = util::Json::array();
  for (const shm::rig::RigUnit& u : m.units) {
    util::Json unit = util::Json::object();
    // A unit without a hook keeps the key with null, so the units in the array share one set of
    // keys.
    unit["hook_position"] = u.hook_position ? point_json(*u.hook_position) : util::Json(nullptr);
    unit["index"] = u.index;
    unit["model_id"] = u.model_id;
    unit["present"] = u.present;
    unit["wheel_count"] = u.wheel_count;
    util::Json wheels = util::Json::array();
    for (const auto& w : u.wheel_positions) wheels.push_back(point_json(w));
    unit["wheel_positions"] = std::move(wheels);
    units.push_back(std::move(unit));
  }
  j["units"] = std::move(units);
  return j;
}

// Gives the sizes of the obstacle and own-shape lists, not their contents. The two counts are
// separate: 40 obstacles and 3 own shapes give shape_count 40 and own_shape_count 3.
util::Json snapshot_json(const SceneSnapshot& s) {
  util::Json j = util::Json::object();
  j["coverage_verified"] = s.coverage_verified;
  j["observed_at"] = util::json_number(s.observed_at);
  j["own_rig_status"] = s.own_rig_status;
  j["own_shape_count"] = s.own_shapes.size();
  j["reasons"] = s.reasons;
  j["scene_count"] = s.scene_count;
  j["scope"] = scope_triple(s.game_id, s.game_process_id, s.session_id);
  j["shape_count"] = s.obstacles.size();
  j["status"] = s.status;
  return j;
}

}  // namespace

util::Json rig_capture_json(const RigCapture* capture, const GuardScanStats& stats) {
  // Must come first, since the code below dereferences the pointer. The scan statistics are
  // reported either way.
  if (capture == nullptr) return unavailable_capture_json(stats);
  util::Json j = util::Json::object();
  j["available"] = true;
  j["captured_at_s"] = util::json_number(capture->captured_at_s);
  j["diagnostics"] = scan_stats_json(stats);
  j["fraction"] = util::json_number(capture->fraction);
  j["metadata"] = metadata_json(capture->metadata);
  j["path_curves"] = capture->path_curves.size();
  util::Json bodies = util::Json::array();
  for (const auto& b : capture->rig_bodies) bodies.push_back(body_json(b));
  j["rig_bodies"] = std::move(bodies);
  j["shift"] = util::json_number(capture->shift);
  j["snapshot"] = snapshot_json(capture->scene);
  j["telemetry"] = telemetry_json(capture->scope);
  return j;
}

}  // namespace drovara::collision::capture

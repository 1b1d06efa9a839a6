#pragma once
// Lanes and rigs for the path and sweep tests: straight lanes and circular arcs as cubic lane
// curves, and a tractor with an optional 13.6 m trailer standing on the path start.

#include <cmath>
#include <numbers>
#include <vector>

#include "collision/path/rig_sweep.hpp"
#include "native/lane_record.hpp"

namespace drovara::collision::path::fixture {

inline native::LaneCurve flat_lane(shm::Vec2 a, shm::Vec2 b, shm::Vec2 ha, shm::Vec2 hb, double length,
                                   double y0 = 0, double y1 = 0) {
  native::LaneCurve lane;
  lane.geometry.start = a;
  lane.geometry.end = b;
  lane.geometry.start_handle = ha;
  lane.geometry.end_handle = hb;
  lane.geometry.height = shm::LaneHeight{y0, y1, 0, 0};
  lane.length = length;
  return lane;
}

inline native::LaneCurve straight_lane(shm::Vec2 a, shm::Vec2 b, double y0 = 0, double y1 = 0) {
  const shm::Vec2 h{(b.x - a.x) / 3, (b.z - a.z) / 3};
  return flat_lane(a, b, h, h, std::hypot(b.x - a.x, b.z - a.z), y0, y1);
}

// A straight road of `length` metres from the origin along -z (the identity body's forward).
inline std::vector<native::LaneCurve> straight_road(double length) {
  std::vector<native::LaneCurve> out;
  for (double s = 0; s < length - 1e-9; s += 100) {
    out.push_back(straight_lane({0, -s}, {0, -std::min(s + 100, length)}));
  }
  return out;
}

struct Arc {
  double cx = 0;  // centre
  double cz = 0;
  double radius = 0;
};

// An arc of `radius` from the origin heading along -z, turning towards +x (right) when `right`,
// of `length` metres, in pieces of at most 45 degrees.
inline std::vector<native::LaneCurve> arc_road(double radius, double length, bool right, Arc* arc = nullptr) {
  const double side = right ? 1.0 : -1.0;
  const double cx = side * radius;
  if (arc) *arc = {cx, 0, radius};
  std::vector<native::LaneCurve> out;
  const double total = length / radius;
  const int pieces = static_cast<int>(std::ceil(total / (std::numbers::pi / 4)));
  const double step = total / pieces;
  const double k = 4.0 / 3.0 * std::tan(step / 4) * radius;
  // Angle phi measured from the centre: the point is centre + R(-side cos phi, -sin phi).
  const auto point = [&](double phi) { return shm::Vec2{cx - side * radius * std::cos(phi), -radius * std::sin(phi)}; };
  const auto tangent = [&](double phi) { return shm::Vec2{side * std::sin(phi), -std::cos(phi)}; };
  for (int i = 0; i < pieces; ++i) {
    const double p0 = i * step, p1 = (i + 1) * step;
    const shm::Vec2 t0 = tangent(p0), t1 = tangent(p1);
    out.push_back(flat_lane(point(p0), point(p1), {k * t0.x, k * t0.z}, {k * t1.x, k * t1.z}, radius * step));
  }
  return out;
}

inline shm::rig::RigUnit rig_unit(std::uint32_t index, shm::rig::Point hook, std::vector<shm::rig::Point> wheels) {
  shm::rig::RigUnit u;
  u.index = index;
  u.present = true;
  u.model_id = index == 0 ? "tractor" : "trailer";
  u.hook_position = hook;
  u.wheel_count = static_cast<std::uint32_t>(wheels.size());
  u.wheel_positions = std::move(wheels);
  return u;
}

// Tractor: origin on the ground at the front axle's rear, 6 m long; fifth wheel 1.5 m behind.
inline constexpr double kTractorHookZ = 1.5;
// 13.6 m trailer: kingpin 5.8 m ahead of its centre, axle 4.5 m behind it.
inline constexpr double kKingpinZ = -5.8;
inline constexpr double kTrailerAxleZ = 4.5;

struct Rig {
  SweepScope scope;
  std::vector<RigBody> bodies;
  shm::rig::RigMetadata metadata;
};

inline Rig tractor(double speed, bool with_trailer) {
  Rig rig;
  rig.scope.game_id = "eut2";
  rig.scope.truck_id = "vehicle.test";
  rig.scope.speed_ms = speed;
  rig.scope.session_id = 77;
  rig.scope.game_process_id = 4242;
  rig.scope.rig_metadata_seq = 9;
  rig.scope.trailer_connected = with_trailer;
  rig.metadata.game_id = "eut2";
  rig.metadata.game_process_id = 4242;
  rig.metadata.session_id = 77;
  rig.metadata.config_seq = 9;
  rig.bodies.push_back({Quat{}, {0, 0, 0}, {-1.25, 0.3, -3.0}, {1.25, 3.6, 3.0}, 0});
  rig.metadata.units.push_back(
      rig_unit(0, {0, 1.2, kTractorHookZ}, {{-1, 0.5, -2}, {1, 0.5, -2}, {-1, 0.5, 1.8}, {1, 0.5, 1.8}}));
  if (with_trailer) {
    rig.bodies.push_back({Quat{}, {0, 0, kTractorHookZ - kKingpinZ}, {-1.27, 0.4, -6.8}, {1.27, 4.0, 6.8}, 1});
    rig.metadata.units.push_back(rig_unit(1, {0, 1.2, kKingpinZ},
                                          {{-1, 0.5, kTrailerAxleZ - 1.3}, {1, 0.5, kTrailerAxleZ - 1.3},
                                           {-1, 0.5, kTrailerAxleZ}, {1, 0.5, kTrailerAxleZ},
                                           {-1, 0.5, kTrailerAxleZ + 1.3}, {1, 0.5, kTrailerAxleZ + 1.3}}));
  }
  return rig;
}

// The tractor with four 6 m trailers, each hooked 0.3 m behind the one ahead.
inline Rig five_unit_rig(double speed) {
  Rig rig = tractor(speed, false);
  double hitch_z = kTractorHookZ;
  for (std::uint32_t k = 1; k <= 4; ++k) {
    const double z = hitch_z + 2.7;  // the trailer's hook 2.7 m ahead of its origin
    rig.bodies.push_back({Quat{}, {0, 0, z}, {-1.2, 0.4, -3}, {1.2, 3.5, 3}, k});
    rig.metadata.units.push_back(rig_unit(k, {0, 1.0, -2.7}, {{-1, 0.5, 1.5}, {1, 0.5, 1.5}}));
    hitch_z = z + 3.3;
  }
  return rig;
}

inline RigPathResult<SweptPath> sweep(const std::vector<native::LaneCurve>& lanes, const Rig& rig, double start_t = 0,
                                      double shift = 0) {
  return sweep_rig(lanes, start_t, rig.scope, rig.bodies, RigMetadataInput(rig.metadata), shift);
}

inline std::string sweep_error(const std::vector<native::LaneCurve>& lanes, const Rig& rig, double start_t = 0,
                               double shift = 0) {
  auto r = sweep(lanes, rig, start_t, shift);
  return r ? std::string("ok") : rig_path_error_text(r.error());
}

}  // namespace drovara::collision::path::fixture

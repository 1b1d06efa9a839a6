#pragma once
// A small junction for the cross-traffic tests: the truck drives east (+x) on a 30 m road lane,
// then through a 20 m junction lane crossing a north-south road at x = 40, then on a 40 m road
// lane. Every lane is flat at height 0 unless stripped. Cars are 4.5 m by 1.8 m boxes.

#include <cmath>
#include <optional>
#include <vector>

#include "gps/cross_traffic.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"

namespace drovara::gps::crossing_fixture {

inline constexpr float kEastHeading = 0.75f;  // turns: forward (1, 0)
inline constexpr double kCrossX = 40.0;       // where the north-south road crosses

inline native::LaneCurve straight_lane(double x0, double z0, double x1, double z1, std::optional<double> height = 0.0) {
  native::LaneCurve lane;
  lane.geometry.start = {x0, z0};
  lane.geometry.end = {x1, z1};
  lane.geometry.start_handle = {(x1 - x0) / 3.0, (z1 - z0) / 3.0};
  lane.geometry.end_handle = lane.geometry.start_handle;
  if (height) lane.geometry.height = shm::LaneHeight{*height, *height, 0.0, 0.0};
  lane.length = std::hypot(x1 - x0, z1 - z0);
  return lane;
}

// A junction lane whose traffic yields (navigation rule 0, class 0) or one behind a control
// boundary (rule 1).
inline native::LaneCurve junction_lane(native::LaneCurve lane, bool open) {
  lane.tag = "junction";
  lane.nav_id = open ? 0u : 1u;
  lane.nav_class = 0u;
  lane.junction = true;
  return lane;
}

inline std::vector<native::LaneCurve> junction_path(bool open = true) {
  return {straight_lane(0, 0, 30, 0), junction_lane(straight_lane(30, 0, 50, 0), open), straight_lane(50, 0, 90, 0)};
}

inline std::vector<native::LaneCurve> without_heights(std::vector<native::LaneCurve> lanes) {
  for (auto& lane : lanes) lane.geometry.height.reset();
  return lanes;
}

inline shm::TelemetrySnapshot truck_at(double x, double speed, float heading = kEastHeading) {
  shm::TelemetrySnapshot t;
  t.pos_x = x;
  t.pos_z = 0;
  t.heading = heading;
  t.speed_ms = static_cast<float>(speed);
  t.session_id = 7;
  t.game_process_id = 4242;
  return t;
}

// A box centred at (x, z) with its long axis along the unit (ax, az).
inline native::UnitFootprint car_body(double x, double z, double ax, double az, double height = 0.0) {
  native::UnitFootprint b;
  const double hl = 2.25, hw = 0.9;
  const double sx = -az, sz = ax;  // across
  b.corners = {shm::Vec2{x - ax * hl - sx * hw, z - az * hl - sz * hw}, shm::Vec2{x - ax * hl + sx * hw, z - az * hl + sz * hw},
               shm::Vec2{x + ax * hl + sx * hw, z + az * hl + sz * hw}, shm::Vec2{x + ax * hl - sx * hw, z + az * hl - sz * hw}};
  b.forward_x = ax;
  b.forward_z = az;
  b.height = height;
  return b;
}

// A car driving along its axis at `speed`, swept with its motion, its vertical speed known.
inline native::TrafficVehicle moving_car(double x, double z, double ax, double az, double speed, double height = 0.0) {
  native::TrafficVehicle v;
  v.id = "car";
  v.x = x;
  v.z = z;
  v.vx = ax * speed;
  v.vz = az * speed;
  v.speed = speed;
  v.vertical_speed = 0.0;
  v.footprints = {car_body(x, z, ax, az, height)};
  v.chain_complete = true;
  v.speed_known = true;
  return v;
}

// The car crossing north at x = 40: inside the truck's corridor from 2.56 s to 3.45 s.
inline native::TrafficVehicle crossing_car(double speed = 10.0) { return moving_car(kCrossX, -30.05, 0, 1, speed); }

inline native::TrafficSnapshot traffic_with(std::optional<std::vector<native::TrafficVehicle>> vehicles) {
  native::TrafficSnapshot s;
  s.status = "available";
  native::PlayerLaneView view;
  view.half_width = 1.4;
  view.front_extent = 4.0;
  view.rig_reach = 16.5;
  s.lane_view = view;
  s.vehicles = std::move(vehicles);
  return s;
}

}  // namespace drovara::gps::crossing_fixture

#pragma once
// How the stand-in game's traffic drives: each vehicle follows whatever is ahead of it in its
// lane (another vehicle, the player's tractor or trailer) by the Intelligent Driver Model, up to
// the speed its scenario profile gives. It plans to brake at a comfortable deceleration and
// brakes at most as hard as a real car can, so a contact with the player's rig means the rig did
// something a driver behind could not avoid. A vehicle marked as never braking keeps its profile
// whatever is ahead: the tests of the truck's own look-behind use it.

#include <optional>
#include <span>

#include "contacts.hpp"

namespace drovara::tools {

// Something a vehicle may have to follow: its box in the ground plane and its speed along its
// heading (m/s).
struct TrafficMover {
  ContactBox box;
  double speed = 0;
};

struct TrafficLeader {
  double gap = 0;    // m from the follower's front to the nearest point of the leader's box
  double speed = 0;  // m/s of the leader along the follower's heading
};

// The model's constants: a driver's in dense traffic.
struct TrafficDriverModel {
  double max_accel = 1.5;         // m/s²
  double comfortable_decel = 2.0; // m/s², the model's planned braking
  double hardest_decel = 7.0;     // m/s², what the tyres give at most
  double standstill_gap = 2.5;    // m
  double time_gap = 1.3;          // s
};

// The nearest mover ahead of `self` whose box reaches into its lane (the width of the wider of
// the two and a little), none when nothing is within `look_ahead` m.
std::optional<TrafficLeader> traffic_leader(const ContactBox& self, std::span<const TrafficMover> others,
                                            double look_ahead = 200.0);

// The follower's speed after `dt` s: the model's acceleration towards `free_speed` behind the
// leader, limited to the hardest deceleration, never below 0 and never above `free_speed`.
double traffic_next_speed(double speed, double free_speed, const std::optional<TrafficLeader>& leader, double dt,
                          const TrafficDriverModel& model = {});

}  // namespace drovara::tools

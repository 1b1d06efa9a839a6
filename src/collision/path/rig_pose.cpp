/*
 * Implements the quaternion and axis arithmetic under the rig sweep. Rotating a vector goes
 * through the three axes of rotation_axes, which assumes a unit quaternion; nothing here
 * normalises its input.
 */
#include "collision/path/rig_pose.hpp"

#include <algorithm>
#include <cmath>

namespace drovara::collision::path {

math::CollisionPose to_collision_pose(const RigPose& pose) {
  return {pose.rotation.x, pose.rotation.y, pose.rotation.z, pose.rotation.w, pose.position};
}

RigPose from_collision_pose(const math::CollisionPose& pose) {
  return {pose.position, Quat{pose.qw, pose.qx, pose.qy, pose.qz}};
}

double quat_norm(const Quat& q) { return std::sqrt(quat_dot(q, q)); }

Quat quat_mul(const Quat& a, const Quat& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// The absolute value makes q and -q, the same rotation, give angle 0. The cap at 1.0 keeps
// rounding from handing acos a value such as 1.0000000002, which would yield NaN.
double rotation_angle(const Quat& a, const Quat& b) {
  return 2.0 * std::acos(std::min(std::abs(quat_dot(a, b)), 1.0));
}

Axes rotation_axes(const Quat& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  return {{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
          {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)},
          {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)}};
}

Vec3 rotate(const Quat& q, Vec3 v) {
  const Axes r = rotation_axes(q);
  return v.x * r.x + v.y * r.y + v.z * r.z;
}

Vec3 rotate_inverse(const Quat& q, Vec3 v) {
  const Axes r = rotation_axes(q);
  return {math::dot(r.x, v), math::dot(r.y, v), math::dot(r.z, v)};
}

// Yaw is 0 along -z and grows towards +x: f = (1, 0, 0) gives pi/2.
YawPitch yaw_pitch(Vec3 f) {
  return {std::atan2(f.x, -f.z), std::atan2(f.y, std::sqrt(f.x * f.x + f.z * f.z))};
}

// Undoes yaw_pitch: the forward axis of the result has this yaw and pitch, with no roll.
Quat yaw_pitch_rotation(double yaw, double pitch) {
  const Quat about_up{std::cos(-yaw / 2), 0, std::sin(-yaw / 2), 0};
  const Quat about_x{std::cos(pitch / 2), std::sin(pitch / 2), 0, 0};
  return quat_mul(about_up, about_x);
}

}  // namespace drovara::collision::path

#pragma once
// Rig poses and their quaternions. The rig's own records (bodies, metadata, capture JSON) give
// rotations as (w, x, y, z), the collision shapes as (x, y, z, w): the two conversions below are
// the only place where one order turns into the other.

#include "collision/math/geometry.hpp"

namespace drovara::collision::path {

using math::Vec3;

struct Quat {
  double w = 1;
  double x = 0;
  double y = 0;
  double z = 0;
  friend bool operator==(const Quat&, const Quat&) = default;
};

struct RigPose {
  Vec3 position;
  Quat rotation;
  friend bool operator==(const RigPose&, const RigPose&) = default;
};

// Only the tests convert: the oracle tests draw one pose and run both the shape kernels (x, y, z,
// w) and the rig sweep (w, x, y, z) on it, and these keep the order mapping in one tested place.
math::CollisionPose to_collision_pose(const RigPose& pose);
RigPose from_collision_pose(const math::CollisionPose& pose);

inline double quat_dot(const Quat& a, const Quat& b) { return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z; }
double quat_norm(const Quat& q);
Quat quat_mul(const Quat& a, const Quat& b);
inline Quat quat_conj(const Quat& q) { return {q.w, -q.x, -q.y, -q.z}; }
inline Quat quat_scale(double s, const Quat& q) { return {s * q.w, s * q.x, s * q.y, s * q.z}; }
inline Quat quat_add(const Quat& a, const Quat& b) { return {a.w + b.w, a.x + b.x, a.y + b.y, a.z + b.z}; }
// Rotation angle between two unit quaternions: 2 acos(min(|a.b|, 1)).
double rotation_angle(const Quat& a, const Quat& b);

// The local x, y, z axes of a unit quaternion's rotation in world coordinates.
struct Axes {
  Vec3 x;
  Vec3 y;
  Vec3 z;
};
Axes rotation_axes(const Quat& q);
Vec3 rotate(const Quat& q, Vec3 v);
Vec3 rotate_inverse(const Quat& q, Vec3 v);

// A body looks along its local -z axis.
inline Vec3 forward_of(const Quat& q) { return -1.0 * rotation_axes(q).z; }

struct YawPitch {
  double yaw = 0;    // atan2(f.x, -f.z)
  double pitch = 0;  // positive nose up
};
YawPitch yaw_pitch(Vec3 forward);
// The rotation about the vertical by -yaw, then about the new local x axis by pitch.
Quat yaw_pitch_rotation(double yaw, double pitch);

}  // namespace drovara::collision::path

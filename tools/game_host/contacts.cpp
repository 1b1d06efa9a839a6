/*
 * Finds contacts between oriented boxes by looking for an axis that separates them, then reports a
 * pair only in the frame where it starts to touch. The counter remembers the last frame's touching
 * pairs by name, so it needs one update per frame with steady names.
 */
#include "contacts.hpp"

#include <array>
#include <cmath>

namespace drovara::tools {
namespace {

constexpr double kTouchSlop = 1e-3;  // m

struct BoxAxes {
  std::array<double, 2> along, across;  // unit vectors of length and width
};

BoxAxes axes_of(const ContactBox& b) {
  return {{-std::sin(b.heading), -std::cos(b.heading)}, {std::cos(b.heading), -std::sin(b.heading)}};
}

// Half the box's extent along the unit axis.
double box_radius(const ContactBox& b, const BoxAxes& a, const std::array<double, 2>& axis) {
  return b.half_length * std::fabs(a.along[0] * axis[0] + a.along[1] * axis[1]) +
         b.half_width * std::fabs(a.across[0] * axis[0] + a.across[1] * axis[1]);
}

}  // namespace

// Opposite sides are parallel, so two axes per box are enough. Two boxes with heading 0 and half
// width 1, set 2.0005 m apart across, leave a gap of 0.0005 m and touch.
bool boxes_touch(const ContactBox& a, const ContactBox& b) {
  const BoxAxes aa = axes_of(a);
  const BoxAxes ba = axes_of(b);
  const double dx = b.x - a.x;
  const double dz = b.z - a.z;
  for (const auto& axis : {aa.along, aa.across, ba.along, ba.across}) {
    const double gap = std::fabs(dx * axis[0] + dz * axis[1]) - box_radius(a, aa, axis) - box_radius(b, ba, axis);
    // NaN (a box with no finite place) never touches.
    if (!(gap <= kTouchSlop)) return false;
  }
  return true;
}

std::vector<Contact> ContactCounter::update(const std::vector<ContactBox>& bodies,
                                            const std::vector<ContactBox>& others) {
  std::vector<Contact> started;
  std::set<std::pair<std::string, std::string>> now;
  for (const auto& body : bodies) {
    for (const auto& other : others) {
      if (!boxes_touch(body, other)) continue;
      now.insert({body.name, other.name});
      if (touching_.count({body.name, other.name}) == 0) started.push_back({body.name, other.name});
    }
  }
  // Replaced only after the loops, which compare against the previous frame. A pair that parts for
  // one frame counts again.
  touching_ = std::move(now);
  count_ += started.size();
  return started;
}

}  // namespace drovara::tools

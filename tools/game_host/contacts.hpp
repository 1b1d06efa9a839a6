#pragma once
// The stand-in game's own judge of contacts: oriented boxes in the ground plane (x, z), tested
// by separating axes. The host counts a contact when one of the truck's bodies (tractor,
// trailer) starts touching a vehicle or an obstacle. Deliberately its own small test, so that a
// fault of the controller's collision code cannot hide the contacts it causes.

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace drovara::tools {

struct ContactBox {
  std::string name;
  double x = 0, z = 0;    // centre, world m
  double heading = 0;     // rad; the box's length runs along (-sin h, -cos h)
  double half_width = 1, half_length = 1;
};

// True when the boxes overlap or touch (within 1 mm: the game's own contact slop is larger).
bool boxes_touch(const ContactBox& a, const ContactBox& b);

struct Contact {
  std::string body;   // the truck's body
  std::string other;  // the vehicle or obstacle
  friend bool operator==(const Contact&, const Contact&) = default;
};

class ContactCounter {
 public:
  // The contacts that start in this frame: pairs touching now that did not touch the frame before.
  std::vector<Contact> update(const std::vector<ContactBox>& bodies, const std::vector<ContactBox>& others);
  std::size_t count() const { return count_; }

 private:
  std::set<std::pair<std::string, std::string>> touching_;
  std::size_t count_ = 0;
};

}  // namespace drovara::tools

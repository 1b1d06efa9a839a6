// The stand-in game's own contact test: boxes that touch, overlap, or lie just apart, turned or
// not; and the counter, which counts a contact once when it starts.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "contacts.hpp"

namespace drovara::testing {
namespace {

using tools::ContactBox;

struct BoxPair {
  const char* name;
  ContactBox a, b;
  bool touch;
};

class ContactBoxes : public ::testing::TestWithParam<BoxPair> {};

TEST_P(ContactBoxes, TouchOrNot) {
  EXPECT_EQ(tools::boxes_touch(GetParam().a, GetParam().b), GetParam().touch);
  EXPECT_EQ(tools::boxes_touch(GetParam().b, GetParam().a), GetParam().touch);
}

constexpr double kQuarter = std::numbers::pi / 2;
constexpr double kEighth = std::numbers::pi / 4;

const BoxPair kBoxPairs[] = {
    // Two 2 x 10 m boxes heading -z, side by side.
    {"side_by_side_touching", {"a", 0, 0, 0, 1, 5}, {"b", 2, 0, 0, 1, 5}, true},
    {"side_by_side_just_apart", {"a", 0, 0, 0, 1, 5}, {"b", 2.005, 0, 0, 1, 5}, false},
    {"nose_to_tail_touching", {"a", 0, 0, 0, 1, 5}, {"b", 0, -10, 0, 1, 5}, true},
    {"nose_to_tail_just_apart", {"a", 0, 0, 0, 1, 5}, {"b", 0, -10.005, 0, 1, 5}, false},
    {"overlapping", {"a", 0, 0, 0, 1, 5}, {"b", 0.5, -3, 0, 1, 5}, true},
    // A box turned across: its length now runs along x.
    {"crossing_touching", {"a", 0, 0, 0, 1, 5}, {"b", 6, 0, kQuarter, 1, 5}, true},
    {"crossing_just_apart", {"a", 0, 0, 0, 1, 5}, {"b", 6.005, 0, kQuarter, 1, 5}, false},
    // A unit square turned 45 degrees reaches sqrt(2) from its centre along x: corner to face.
    {"corner_touching", {"a", 0, 0, 0, 1, 1}, {"b", 1 + std::sqrt(2.0), 0, kEighth, 1, 1}, true},
    {"corner_just_apart", {"a", 0, 0, 0, 1, 1}, {"b", 1.005 + std::sqrt(2.0), 0, kEighth, 1, 1}, false},
    // Corner to corner of two turned squares: apart along the diagonal although the boxes' bounds overlap.
    {"diagonal_apart", {"a", 0, 0, kEighth, 1, 1}, {"b", 2.0, 2.0, kEighth, 1, 1}, false},
    {"nan_place", {"a", 0, 0, 0, 1, 1}, {"b", std::nan(""), 0, 0, 1, 1}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ContactBoxes, ::testing::ValuesIn(kBoxPairs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContactCounting, ACountIsTakenWhenATouchStarts) {
  tools::ContactCounter counter;
  const ContactBox car{"car", 0, -20, 0, 1, 2};
  const auto at = [](double z) {
    return std::vector<ContactBox>{{"tractor", 0, z, 0, 1.25, 3}, {"trailer", 0, z + 10, 0, 1.25, 6}};
  };
  EXPECT_TRUE(counter.update(at(0), {car}).empty());
  const auto first = counter.update(at(-15), {car});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (tools::Contact{"tractor", "car"}));
  EXPECT_TRUE(counter.update(at(-16), {car}).empty());  // still touching: the same contact
  EXPECT_EQ(counter.count(), 1u);
  // The trailer meets it too, then both leave and the tractor comes back.
  EXPECT_EQ(counter.update(at(-26), {car}).size(), 1u);
  EXPECT_TRUE(counter.update(at(-60), {car}).empty());
  EXPECT_EQ(counter.update(at(-15), {car}).size(), 1u);
  EXPECT_EQ(counter.count(), 3u);
}

}  // namespace
}  // namespace drovara::testing

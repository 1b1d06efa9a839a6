#include <gtest/gtest.h>

#include <optional>

#include "drive/brake_response.hpp"
#include "drive/lead_braking.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::braking {
namespace {

using drovara::test::kNaN;

TEST(LeadBraking, TheLeadsDecelerationIsItsSpeedsFallOverAMoment) {
  LeadWatch w;
  watch_lead(w, LeadAhead{"a", 40.0, 20.0}, 10.0);
  EXPECT_EQ(w.decel, 0.0);
  watch_lead(w, LeadAhead{"a", 39.0, 19.0}, 10.2);  // too soon to tell
  EXPECT_EQ(w.decel, 0.0);
  watch_lead(w, LeadAhead{"a", 38.0, 18.4}, 10.4);
  EXPECT_NEAR(w.decel, 4.0, 1e-9);
  watch_lead(w, LeadAhead{"a", 38.0, 19.0}, 10.8);  // speeding up is no braking
  EXPECT_EQ(w.decel, 0.0);
  watch_lead(w, LeadAhead{"b", 30.0, 10.0}, 11.0);  // another lead starts again
  EXPECT_EQ(w.id, "b");
  EXPECT_EQ(w.decel, 0.0);
  watch_lead(w, std::nullopt, 11.5);
  EXPECT_TRUE(w.id.empty());
}

// Behind a lead braking at 4 m/s^2 the truck brakes at least as hard, and harder by what takes the
// closing speed away (its brakes' half second of build-up counted) before the gap falls to 1.35 s
// of the lead's speed a second ahead and the standstill distance.
TEST(LeadBraking, TheTruckMatchesALeadBrakingHard) {
  struct Case {
    const char* what;
    double v, gap, lead_speed, lead_decel, want;
  };
  const double closing_then = 2.0 + 4.0 * 0.5;
  const double room = 40.0 - 4.0 - 1.35 * 16.0 - (2.0 * 0.5 + 0.5 * 4.0 * 0.25);
  const Case cases[] = {
      {"2 s behind, just begun", 22.0, 40.0, 20.0, 4.0, 4.0 + closing_then * closing_then / (2.0 * room)},
      {"a lead easing off", 22.0, 40.0, 20.0, 0.8, 0.0},
      {"too close to match it", 22.0, 10.0, 20.0, 4.0, kLawFullDecel},
      {"no speed", 0.0, 40.0, 20.0, 4.0, 0.0},
      {"no gap known", 22.0, kNaN, 20.0, 4.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(lead_braking_decel(c.v, LeadAhead{"a", c.gap, c.lead_speed}, c.lead_decel, 4.0, 0.5), c.want, 1e-9)
        << c.what;
  }
}

}  // namespace
}  // namespace drovara::drive::braking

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

// Behind a lead braking at 4 m/s^2 the truck brakes by whichever asks more of two plans, each
// counting its brakes' half second of build-up: taking the closing speed away before the gap falls
// to 1.35 s of the lead's speed a second ahead and the standstill distance, and a stop the
// standstill distance behind where the lead will stand. Where that stop asks no more than the
// lead's own deceleration it is enough on its own: the gap then closes all the way to the stop.
TEST(LeadBraking, TheTruckMatchesALeadBrakingHard) {
  struct Case {
    const char* what;
    double v, gap, lead_speed, lead_decel, want;
  };
  // A stop `gap` + the lead's own stopping distance ahead, short of the standstill 4 m and of what
  // the truck runs while its brakes build.
  const auto stop_need = [](double v, double gap, double c, double a) {
    return v * v / (2.0 * (gap + c * c / (2.0 * a) - 4.0 - v * 0.5));
  };
  // Closing 6 m/s on a lead at 16 m/s 30 m ahead.
  const double closing_then = 6.0 + 4.0 * 0.5;
  const double room = 30.0 - 4.0 - 1.35 * 12.0 - (6.0 * 0.5 + 0.5 * 4.0 * 0.25);
  const double matching = 4.0 + closing_then * closing_then / (2.0 * room);
  const Case cases[] = {
      {"2 s behind, just begun: the stop behind where it stands", 22.0, 40.0, 20.0, 4.0, stop_need(22, 40, 20, 4)},
      {"a lead that halts 45 m ahead: a gentle stop, not its hard one", 5.2, 45.0, 8.3, 10.0,
       stop_need(5.2, 45, 8.3, 10)},
      {"closing fast: matching its speed asks more", 22.0, 30.0, 16.0, 4.0, std::min(matching, kLawFullDecel)},
      {"a lead easing off", 22.0, 40.0, 20.0, 0.8, 0.0},
      {"too close to match it", 22.0, 10.0, 20.0, 4.0, kLawFullDecel},
      {"no speed", 0.0, 40.0, 20.0, 4.0, 0.0},
      {"no gap known", 22.0, kNaN, 20.0, 4.0, 0.0},
  };
  EXPECT_LT(stop_need(22, 40, 20, 4), 4.0);
  EXPECT_LT(stop_need(5.2, 45, 8.3, 10), 0.5);
  EXPECT_GT(stop_need(22, 30, 16, 4), 4.0);
  for (const Case& c : cases) {
    EXPECT_NEAR(lead_braking_decel(c.v, LeadAhead{"a", c.gap, c.lead_speed}, c.lead_decel, 4.0, 0.5), c.want, 1e-9)
        << c.what;
  }
}

}  // namespace
}  // namespace drovara::drive::braking

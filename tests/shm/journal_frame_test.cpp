/*
 * Checks how a telemetry snapshot becomes a journal frame. Identity fields are copied over, while
 * optional states carry a value only if the snapshot's channel bits say they were delivered.
 */
#include "shm/journal_frame.hpp"

#include <gtest/gtest.h>

namespace drovara::shm {
namespace {

TelemetrySnapshot all_delivered() {
  TelemetrySnapshot s;
  s.game_id = "ats";
  s.game_process_id = 11;
  s.session_id = 12;
  s.frame = 13;
  s.channel_fields.fill(0xFFFFFFFFu);
  s.channel_flags = 0xFFFFFFFFu;
  s.retarder_level = 4;
  s.cruise_control_ms = 22.0f;
  return s;
}

TEST(JournalFrame, CopiesSessionAndDeliveredStates) {
  auto s = all_delivered();
  s.truck_flags = 1u << *truck_flag_bit("parking_brake");
  const auto f = journal_frame(s);
  EXPECT_EQ(f.game_id, "ats");
  EXPECT_EQ(f.game_process_id, 11u);
  EXPECT_EQ(f.session_id, 12u);
  EXPECT_EQ(f.frame, 13u);
  EXPECT_EQ(f.retarder_level, 4u);
  EXPECT_EQ(f.cruise_control_ms, 22.0f);
  EXPECT_EQ(f.parking_brake, true);
  EXPECT_EQ(f.hazard_warning, false);
}

TEST(JournalFrame, FlagWithoutItsChannelIsUnknown) {
  auto s = all_delivered();
  const unsigned hazard = *truck_flag_bit("hazard_warning");
  s.truck_flags = 1u << hazard;
  // Only the channel bit goes; the truck flag itself stays set. Hazard must therefore be empty,
  // while motor_brake, delivered but not set, is a known false.
  s.channel_flags &= ~(1u << hazard);
  s.channel_fields.fill(0);
  const auto f = journal_frame(s);
  EXPECT_FALSE(f.hazard_warning);
  EXPECT_FALSE(f.retarder_level);
  EXPECT_FALSE(f.cruise_control_ms);
  EXPECT_EQ(f.motor_brake, false);
}

}  // namespace
}  // namespace drovara::shm

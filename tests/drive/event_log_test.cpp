/*
 * Checks the event log's line format, its limit of sixty lines and the order in which lines come
 * back. Lines go in either through append() or through push_event(), which also writes the message
 * to the program log. A virtual clock supplies the time, so stamps do not depend on how fast the
 * test runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "drive/event_log.hpp"
#include "support/log_capture.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::drive {
namespace {

using ::testing::ElementsAre;

// Cuts off the stamp: eight characters of "HH:MM:SS" and one space. A line shorter than nine
// characters would make substr throw.
std::string message_of(const std::string& line) { return line.substr(9); }

TEST(EventLog, LinesCarryTheTimeOfDayThenTheMessage) {
  testing::VirtualClock clock;
  EventLog log(clock);
  autopilot::push_event(log, "autopilot ENGAGED");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d autopilot ENGAGED)"))) << lines[0];
}

TEST(EventLog, KeepsTheSixtyNewestLines) {
  testing::VirtualClock clock;
  EventLog log(clock);
  // One more than the log keeps, so exactly "event 1" is dropped and "event 2" becomes the oldest.
  for (int i = 1; i <= 61; ++i) autopilot::push_event(log, "event " + std::to_string(i));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(message_of(lines.front()), "event 2");
  EXPECT_EQ(message_of(lines.back()), "event 61");
}

TEST(EventLog, EventsWithinOneSecondShareTheStampAndKeepTheirOrder) {
  testing::VirtualClock clock;
  EventLog log(clock);
  log.append("first");
  // Short enough to stay within the same second of the virtual clock, so the two stamps are equal
  // and only the insertion order tells the lines apart.
  clock.advance(std::chrono::milliseconds(300));
  log.append("second");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 8), lines[1].substr(0, 8));
  EXPECT_EQ(message_of(lines[0]), "first");
  EXPECT_EQ(message_of(lines[1]), "second");
}

TEST(EventLog, NewestGivesTheLastLinesOldestFirst) {
  testing::VirtualClock clock;
  EventLog log(clock);
  for (int i = 1; i <= 3; ++i) log.append(std::to_string(i));
  std::vector<std::string> tail;
  for (const auto& line : log.newest(2)) tail.push_back(message_of(line));
  EXPECT_THAT(tail, ElementsAre("2", "3"));
  // Asking for more lines than exist returns the three there are.
  EXPECT_EQ(log.newest(8).size(), 3u);
}

TEST(EventLog, PushEventLogsTheMessageAtInfo) {
  testing::VirtualClock clock;
  EventLog log(clock);
  // Has to exist before the push, since it can only collect records logged while it is in place.
  testing::LogCapture capture;
  autopilot::push_event(log, "Live tuning reloaded: x");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, config::LogLevel::info);
  EXPECT_EQ(records[0].target, "drovara_drive::autopilot");
  EXPECT_EQ(records[0].message, "Live tuning reloaded: x");
}

}  // namespace
}  // namespace drovara::drive

// Recorded drives replayed through the control step: every committed recording matches, a
// recording survives its file form, and a changed gain or a changed output shows up as a diff
// naming the first differing tick and field.

#include "drive_recording.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drive/autopilot_state.hpp"
#include "support/temp_env.hpp"

namespace drovara::tools {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> committed_recordings() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(DROVARA_RECORDINGS_DIR)) {
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  return out;
}

// A pulling truck on the heading hold, up from 60 to 80 km/h: steering, throttle and the
// hand-over to the game's cruise control all show in its outputs.
RecordingDrive held_drive() {
  RecordingDrive d;
  d.scenario = "held";
  d.setup.manual_speed_kmh = 80;
  d.setup.heading_hold = true;
  d.start_speed_kmh = 60;
  d.steering_bias = 0.02;
  d.seconds = 6;
  return d;
}

Recording recorded(const RecordingDrive& d) {
  auto r = record_drive(d);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : Recording{};
}

TEST(DriveReplay, EveryCommittedRecordingReplaysWithoutADiff) {
  const auto files = committed_recordings();
  ASSERT_GE(files.size(), 2u);
  for (const auto& f : files) {
    auto r = load_recording(f);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_GT(r->ticks.size(), 20u) << f;
    const auto result = replay_recording(*r);
    EXPECT_FALSE(result.first_diff) << f.filename() << ": " << result.describe();
    EXPECT_EQ(result.ticks, r->ticks.size());
  }
}

TEST(DriveReplay, ARecordingSurvivesItsFileAndReplaysTheSame) {
  testing::TempDir dir;
  const Recording r = recorded(held_drive());
  ASSERT_TRUE(save_recording(r, dir.path() / "held.json"));
  auto loaded = load_recording(dir.path() / "held.json");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->ticks.size(), r.ticks.size());
  EXPECT_EQ(recording_text(*loaded), recording_text(r));
  const auto result = replay_recording(*loaded);
  EXPECT_FALSE(result.first_diff) << result.describe();
}

// The diff itself on a changed law: with the cruise hand-over's threshold raised above the set
// speed the step keeps the throttle, and the replay names the tick where the press went missing.
TEST(DriveReplay, AChangedHandOverThresholdFailsTheReplayAtTheFirstDifferingTick) {
  const Recording r = recorded(held_drive());
  std::size_t hand_over = 0;
  while (hand_over < r.ticks.size() && r.ticks[hand_over].outputs.presses.find("cruiectrl") == std::string::npos) {
    ++hand_over;
  }
  ASSERT_LT(hand_over, r.ticks.size()) << "the recorded drive never hands over to the game's cruise control";
  ReplayChanges changed;
  changed.adjust = [](drive::AutopilotState& s) { s.settings.min_cruise_kmh = 90; };
  const auto result = replay_recording(r, changed);
  ASSERT_TRUE(result.first_diff) << "the changed law went unnoticed";
  EXPECT_EQ(result.first_diff->tick, hand_over) << result.describe();
  EXPECT_EQ(result.first_diff->field, "presses") << result.describe();
  EXPECT_EQ(result.ticks, hand_over + 1);
  EXPECT_NE(result.describe().find(fmt::format("differs at tick {} in presses", hand_over)), std::string::npos);
}

struct Tamper {
  const char* field;
  void (*change)(RecordedOutputs&);
};

class TamperedOutputs : public ::testing::TestWithParam<Tamper> {};

TEST_P(TamperedOutputs, NameTheTickAndField) {
  Recording r = recorded(held_drive());
  ASSERT_GT(r.ticks.size(), 30u);
  // Out of tolerance on tick 30; the ticks before it are untouched.
  GetParam().change(r.ticks[30].outputs);
  const auto result = replay_recording(r);
  ASSERT_TRUE(result.first_diff);
  EXPECT_EQ(result.first_diff->tick, 30u);
  EXPECT_EQ(result.first_diff->field, GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, TamperedOutputs,
    ::testing::Values(Tamper{"steer", [](RecordedOutputs& o) { o.steer = o.steer.value_or(0) + 1e-4; }},
                      Tamper{"throttle", [](RecordedOutputs& o) { o.throttle = o.throttle.value_or(0) + 0.01; }},
                      Tamper{"brake", [](RecordedOutputs& o) { o.brake.reset(); }},
                      Tamper{"presses", [](RecordedOutputs& o) { o.presses += ",horn"; }},
                      Tamper{"speed_source", [](RecordedOutputs& o) { o.speed_source = "hold"; }}),
    [](const ::testing::TestParamInfo<Tamper>& info) { return std::string(info.param.field); });

TEST(DriveReplay, WithinTheAxisToleranceStillMatches) {
  Recording r = recorded(held_drive());
  for (auto& k : r.ticks) {
    if (k.outputs.throttle) *k.outputs.throttle += kAxisTolerance / 2;
  }
  EXPECT_FALSE(replay_recording(r).first_diff);
}

TEST(DriveReplay, RefusesAnotherVersionOrFormat) {
  const std::string text = recording_text(recorded(held_drive()));
  std::string other = text;
  other.replace(other.find("\"version\":1"), 11, "\"version\":2");
  const auto newer = parse_recording(other);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message, "recording version 2 is not 1");
  EXPECT_FALSE(parse_recording("{\"format\":\"something else\",\"version\":1}"));
  EXPECT_FALSE(parse_recording("not json"));
}

}  // namespace
}  // namespace drovara::tools

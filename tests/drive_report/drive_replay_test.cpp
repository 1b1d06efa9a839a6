// Recorded drives replayed through the control step: every committed recording matches, a
// recording survives its file form, and a changed gain or a changed output shows up as a diff
// naming the first differing tick and field. The recordings in a world carry the world reads
// the GPS drive and the traffic picture made, and replay only with them.

#include "drive_recording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

Recording committed(const char* name) {
  auto r = load_recording(fs::path(DROVARA_RECORDINGS_DIR) / name);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : Recording{};
}

TEST(DriveReplay, EveryCommittedRecordingReplaysWithoutADiff) {
  const auto files = committed_recordings();
  ASSERT_GE(files.size(), 4u);
  for (const auto& f : files) {
    auto r = load_recording(f);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_GT(r->ticks.size(), 20u) << f;
    const auto result = replay_recording(*r);
    EXPECT_FALSE(result.first_diff) << f.filename() << ": " << result.describe();
    EXPECT_EQ(result.ticks, r->ticks.size());
  }
}

// Each committed drive ran in its world with the GPS drive steering on the route.
TEST(DriveReplay, CommittedRecordingsCarryTheirWorldAndSteerOnTheRoute) {
  for (const auto& f : committed_recordings()) {
    auto r = load_recording(f);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->version, 2) << f;
    ASSERT_TRUE(r->world) << f;
    ASSERT_FALSE(r->ticks.front().world.empty()) << f << ": the first tick carries what it read";
    std::size_t steering = 0;
    for (const auto& k : r->ticks) steering += k.outputs.gps_word == "GPS STEER";
    EXPECT_GT(steering, r->ticks.size() / 2) << f;
  }
}

// Without the world reads the GPS drive reads nothing and the step drives otherwise: the replay
// says so at the first tick.
TEST(DriveReplay, AWorldRecordingWithoutItsWorldReadsDiffersAtTheFirstTick) {
  Recording r = committed("highway.json");
  ASSERT_FALSE(r.ticks.empty());
  for (auto& k : r.ticks) k.world.clear();
  const auto result = replay_recording(r);
  ASSERT_TRUE(result.first_diff);
  EXPECT_EQ(result.first_diff->tick, 0u) << result.describe();
  EXPECT_EQ(result.ticks, 1u);
}

// The diff on a changed law of the GPS steering: a stronger feedback gain turns the wheel
// further at the first tick the truck is off its line.
TEST(DriveReplay, AChangedGpsSteeringGainFailsTheReplayAtTheFirstSteeringTick) {
  const Recording r = committed("highway.json");
  std::size_t steering = 0;
  while (steering < r.ticks.size() && std::fabs(r.ticks[steering].outputs.steer.value_or(0)) < 1e-3) ++steering;
  ASSERT_LT(steering, r.ticks.size()) << "the recorded drive never steers";
  ReplayChanges changed;
  changed.tuning.feedback_gain_scale = 1.5;
  const auto result = replay_recording(r, changed);
  ASSERT_TRUE(result.first_diff) << "the changed gain went unnoticed";
  EXPECT_LE(result.first_diff->tick, steering) << result.describe();
  EXPECT_EQ(result.first_diff->field, "steer") << result.describe();
  EXPECT_NE(result.describe().find(fmt::format("differs at tick {} in steer", result.first_diff->tick)),
            std::string::npos);
}

// A short drive in a world: the first tick carries the world as the readers found it, the
// later ones only what changed, and the file form keeps every byte.
TEST(DriveReplay, AWorldDriveCarriesOnlyWhatChangedAndSurvivesItsFile) {
  RecordingDrive d;
  d.world = fs::path(DROVARA_SCENARIO_DIR) / "red_light.json";
  d.setup.manual_speed_kmh = 30;
  d.setup.features = {"gps_drive", "red_light_stop", "traffic_monitor"};
  d.start_speed_kmh = 30;
  d.seconds = 2;
  const Recording r = recorded(d);
  ASSERT_EQ(r.ticks.size(), 40u);
  EXPECT_EQ(r.scenario, "red light");
  const auto bytes = [](const RecordedTick& k) {
    std::size_t n = 0;
    for (const auto& w : k.world) n += w.bytes.size();
    return n;
  };
  for (std::size_t i = 1; i < r.ticks.size(); ++i) EXPECT_LT(bytes(r.ticks[i]), bytes(r.ticks[0]) / 4) << i;
  testing::TempDir dir;
  ASSERT_TRUE(save_recording(r, dir.path() / "world.json"));
  auto loaded = load_recording(dir.path() / "world.json");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->world);
  EXPECT_EQ(loaded->world->module_base, r.world->module_base);
  for (std::size_t i = 0; i < r.ticks.size(); ++i) ASSERT_EQ(loaded->ticks[i].world, r.ticks[i].world) << i;
  EXPECT_EQ(recording_text(*loaded), recording_text(r));
  EXPECT_FALSE(replay_recording(*loaded).first_diff) << replay_recording(*loaded).describe();
}

TEST(DriveReplay, AVersionOneRecordingIsStillRead) {
  Recording r = recorded(held_drive());
  r.version = 1;
  const std::string text = recording_text(r);
  EXPECT_NE(text.find("\"version\":1"), std::string::npos);
  EXPECT_EQ(text.find("world"), std::string::npos);
  auto old = parse_recording(text);
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->version, 1);
  EXPECT_FALSE(old->world);
  EXPECT_FALSE(replay_recording(*old).first_diff) << replay_recording(*old).describe();
}

// The recorder's truck takes the controller's steering as the game does: the heading hold
// answers a pull to either side by steering against it and keeps the heading it captured.
class HeldAgainstThePull : public ::testing::TestWithParam<double> {};

TEST_P(HeldAgainstThePull, KeepsTheCapturedHeading) {
  RecordingDrive d = held_drive();
  d.steering_bias = GetParam();  // on the game's axis: positive pulls right
  const Recording r = recorded(d);
  ASSERT_GT(r.ticks.size(), 100u);
  const double start = r.ticks.front().frame.heading;
  double worst = 0, late_steer = 0;
  int late = 0;
  for (std::size_t i = 0; i < r.ticks.size(); ++i) {
    const double d_turns = r.ticks[i].frame.heading - start;
    worst = std::max(worst, std::fabs(d_turns - std::round(d_turns)));
    if (i + 20 >= r.ticks.size() && r.ticks[i].outputs.steer) {
      late_steer += *r.ticks[i].outputs.steer;
      ++late;
    }
  }
  // Well inside the 0.045 turns at which the hold lets go.
  EXPECT_LT(worst, 0.01) << "the heading wandered " << worst * 360 << " degrees";
  ASSERT_GT(late, 0);
  // The controller's steering is positive to the left, the game's axis to the right: holding
  // against the pull, the wheel ends where the pull cancels.
  EXPECT_NEAR(late_steer / late, GetParam(), 0.01) << "the hold does not steer against the pull";
}

INSTANTIATE_TEST_SUITE_P(Pulls, HeldAgainstThePull, ::testing::Values(0.02, -0.02),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return std::string(info.param > 0 ? "Right" : "Left");
                         });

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
  other.replace(other.find("\"version\":2"), 11, "\"version\":3");
  const auto newer = parse_recording(other);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message, "recording version 3 is not 1 or 2");
  EXPECT_FALSE(parse_recording("{\"format\":\"something else\",\"version\":1}"));
  EXPECT_FALSE(parse_recording("not json"));
}

TEST(DriveReplay, RefusesWorldReadsItCannotLayOut) {
  const std::string text = recording_text(committed("red_light.json"));
  const std::size_t reads = text.find("[[");  // the first tick's first world read
  ASSERT_NE(reads, std::string::npos);
  const std::size_t bytes = text.find('"', reads);
  std::string odd = text;
  odd.insert(bytes + 1, "z");
  const auto bad_hex = parse_recording(odd);
  ASSERT_FALSE(bad_hex);
  EXPECT_EQ(bad_hex.error().message, "a world read has bad bytes or no address");
  std::string no_world = text;
  const std::size_t world = no_world.find("\"world\":{");
  ASSERT_NE(world, std::string::npos);
  no_world.replace(world, no_world.find('}', world) + 1 - world, "\"world\":null");
  const auto orphan = parse_recording(no_world);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "a world read in a recording without a world");
}

}  // namespace
}  // namespace drovara::tools

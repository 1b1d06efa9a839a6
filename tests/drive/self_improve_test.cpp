/*
 * Runs the self-improving tuner through simulated driving and checks its scores, trials,
 * rollbacks, escalations and files. The fixture's drive() feeds 0.25 s ticks to observe_tick until
 * an action comes back; the test then hands that action to apply_action, which changes the live
 * tuning. A 180 s window with a symptom starts a trial of one parameter, and a 150 s trial window
 * decides whether the value is kept or put back. An apply action must be carried out before the
 * next tick, because a tick that finds the trial value not live ends the trial. The live tuning,
 * the drive time and the temporary folder are shared by all steps of a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>

#include "config/tuning_file.hpp"
#include "drive/self_improve.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

namespace fs = std::filesystem;
using Kind = SelfImproveAction::Kind;
using util::Json;

// drive() advances t_ and leaves this clock alone, so history stamps and episode ids written in a
// test all carry this same second.
constexpr std::int64_t kWallStart = 1767225600;  // the virtual clock's 2026-01-01T00:00:00Z

// A file that does not exist gives an empty list, so a test can count lines without first checking
// that anything was written.
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(testing::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own folder, tuning and drive time. A SelfImprove built on dir_ writes its
// files there; one built on nullopt has no folder.
class SelfImproveTest : public ::testing::Test {
 protected:
  using Shape = std::function<void(SelfImproveTick&, int)>;

  // The baseline tick is healthy driving that earns no penalty: a window made of these alone
  // scores 0. Tests change single fields through a Shape.
  SelfImproveTick tick(std::string word = "GPS STEER", double speed = 20.0) const {
    SelfImproveTick k;
    k.status_word = std::move(word);
    k.vehicle_id = "truck.1";
    k.t = t_;
    // A quarter second is exact in binary, so sums such as 34 x 0.25 can be compared without
    // rounding error. It is also the longest step the tuner counts for one tick.
    k.dt = 0.25;
    k.speed_ms = speed;
    k.nav_speed_limit_ms = 25.0;
    k.nav_distance_m = 50000.0;
    k.engaged = true;
    k.gps_drive = true;
    return k;
  }

  // Ticks of 0.25 s for up to `seconds`; stops at and returns the first action that is not none.
  SelfImproveAction drive(SelfImprove& si, double seconds, const Shape& shape = {}) {
    // Most callers ask for 200 s, which is 800 ticks, as an upper limit. A window closes at tick
    // 720 and a trial at tick 600, and the action returned there ends the loop early.
    const int ticks = static_cast<int>(seconds / 0.25);
    for (int i = 0; i < ticks; ++i) {
      SelfImproveTick k = tick();
      // The index restarts at 0 with each call, so a shape lines up with the start of a window
      // only if the call before ended on a window's last tick.
      if (shape) shape(k, i);
      // The tick already holds the old time. When an action is returned, t_ is therefore 0.25 s
      // past the tick that caused it.
      t_ += 0.25;
      // The log lines are passed as a callable, so they are gathered when the tuner asks for them
      // and not on each tick.
      SelfImproveAction action = si.observe_tick(k, live_, [this] { return lines_; });
      if (action.kind != Kind::none) return action;
    }
    return {};
  }

  // A window with four high-speed RECENTER TURN entries (score 5.56 over 3.6 km).
  static void recenter(SelfImproveTick& k, int i) {
    // The word shows in ticks 4-7, 12-15, 20-23 and 28-31 with normal ticks between, which makes
    // four entries. At 5 points each over 180 s x 20 m/s = 3.6 km, that is 20 / 3.6 = 5.56.
    if (i < 32 && (i / 4) % 2 == 1) k.status_word = "RECENTER TURN";
  }
  // Two seam hard brakes in the first ticks (score 4.44 over 3.6 km); `count` of them in general.
  static Shape seams(int count) {
    // Brakes in ticks 1, 5, 9 and so on, for one tick each, so every press is a new edge. Two of
    // them at 8 points over 3.6 km give 16 / 3.6 = 4.44.
    return [count](SelfImproveTick& k, int i) {
      if (i < count * 4 && i % 4 == 1) {
        k.brake = 0.5;
        k.target_reason = "horizon_seam";
      }
    };
  }

  // Goes through the JSON form so that a parameter can be looked up by the same name the actions
  // carry.
  double live_value(std::string_view key) const { return config::params_to_json(live_.active)[std::string(key)]; }
  double file_value(std::string_view key) const {
    auto parsed = config::parse_tuning(testing::read_file(dir_ / "tuning.json"));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a parse failure is
    // recorded here and does not end the test by itself.
    EXPECT_TRUE(parsed);
    return config::params_to_json(*parsed)[std::string(key)];
  }
  fs::path history_path() const { return dir_ / "self-improve-history.jsonl"; }
  fs::path queue_path() const { return dir_ / "self-improve-queue.jsonl"; }
  fs::path state_path() const { return dir_ / "self-improve-state.json"; }

  // Must stay declared before live_, whose initializer uses this folder; members are initialized
  // in order of declaration.
  testing::TempDir dir_;
  testing::VirtualClock clock_;
  config::LiveTuning live_ = config::open_live_tuning(dir_ / "tuning.json");
  std::vector<std::string> lines_;
  // Drive time in seconds, which the trial timing and the parameters' rest periods run on. It is
  // separate from the wall clock in clock_.
  double t_ = 1000.0;
};

// --- scores and observation -------------------------------------------------------------------

TEST(SelfImproveScore, PenaltyPointsPerKilometre) {
  struct Case {
    SessionMetrics w;
    double score;
  };
  // The plain case: one disconnect at 25 points over exactly 1 km.
  SessionMetrics one_km_no_lane;
  one_km_no_lane.distance_m = 1000;
  one_km_no_lane.no_lane_events = 1;
  SessionMetrics short_recenter;  // 100 m counts as 250 m: points x 4
  short_recenter.distance_m = 100;
  short_recenter.recenter_turns = 1;
  // Adds two kinds of penalty: 0.1333 + 0.5 = 0.6333, which the score rounds to two decimals,
  // 0.63.
  SessionMetrics mixed;
  mixed.distance_m = 3000;
  mixed.steer_micro_reversals = 1;  // 0.4 / 3 = 0.1333
  mixed.wait_route_s = 1.0;         // + 1.5 / 3
  SessionMetrics clean;
  clean.distance_m = 5000;
  // The default metrics have no distance at all; the 250 m minimum keeps that from being a
  // division by zero.
  for (const Case& c : {Case{one_km_no_lane, 25.0}, Case{short_recenter, 20.0}, Case{mixed, 0.63}, Case{clean, 0.0},
                        Case{SessionMetrics{}, 0.0}}) {
    EXPECT_DOUBLE_EQ(window_score(c.w), c.score);
  }
}

TEST_F(SelfImproveTest, HeldStatusWordCountsOnceAndSlowEntriesNotAtAll) {
  SelfImprove si(std::nullopt, clock_);
  // Thirty ticks with the same word make one event, since entering the word is what counts.
  drive(si, 0.25 * 30, [](SelfImproveTick& k, int) { k.status_word = "NO LANE"; });
  EXPECT_EQ(si.window().no_lane_events, 1u);
  // One normal tick ends the held word, so that the next bad word is a fresh entry.
  drive(si, 0.25);
  drive(si, 0.25, [](SelfImproveTick& k, int) { k.status_word = "OFF ROUTE"; });
  EXPECT_EQ(si.window().no_lane_events, 2u);
  drive(si, 0.25);
  // At 5 m/s the word is a new entry but too slow to count as an event. The tick still adds
  // driving time: 30 + 1 + 1 + 1 + 1 = 34 ticks.
  drive(si, 0.25, [](SelfImproveTick& k, int) {
    k.status_word = "TAKE WHEEL";
    k.speed_ms = 5.0;
  });
  EXPECT_EQ(si.window().no_lane_events, 2u);
  EXPECT_DOUBLE_EQ(si.window().driving_s, 0.25 * 34);
}

TEST_F(SelfImproveTest, TicksThatAreNotDrivingAreNotObserved) {
  SelfImprove si(std::nullopt, clock_);
  // Each shape breaks a single condition of an otherwise good tick, so a condition that is no
  // longer checked shows up as a non-empty window.
  const std::vector<Shape> idle = {
      [](SelfImproveTick& k, int) { k.engaged = false; },
      [](SelfImproveTick& k, int) { k.gps_drive = false; },
      [](SelfImproveTick& k, int) { k.paused = true; },
      [](SelfImproveTick& k, int) { k.dt = 0.0; },
      [](SelfImproveTick& k, int) { k.speed_ms = 0.5; },
      [](SelfImproveTick& k, int) { k.speed_ms = -8.0; },
  };
  for (const Shape& shape : idle) drive(si, 1.0, shape);
  EXPECT_EQ(si.window(), SessionMetrics{});
  // Reversing while CHECK LANE waits under a navigation limit is observed and stalls.
  drive(si, 1.0, [](SelfImproveTick& k, int) {
    k.status_word = "CHECK LANE";
    k.speed_ms = -1.0;
  });
  EXPECT_DOUBLE_EQ(si.window().driving_s, 1.0);
  EXPECT_DOUBLE_EQ(si.window().check_lane_stall_s, 1.0);
  // Reversing adds time and stall seconds but no distance, and so cannot thin out the score per
  // kilometre.
  EXPECT_DOUBLE_EQ(si.window().distance_m, 0.0);
  // dt is held to 0.01..0.25 once more.
  drive(si, 0.25, [](SelfImproveTick& k, int) { k.dt = 3.0; });
  EXPECT_DOUBLE_EQ(si.window().driving_s, 1.25);
}

TEST_F(SelfImproveTest, CountsMicroReversalsSeamAndRolloverEdgesCurvesAndCoachRed) {
  SelfImprove si(std::nullopt, clock_);
  // The larger steps go +, -, +, -, which is three changes of direction. The step from 0.01 to
  // 0.008 is the small one.
  const double steering[] = {0.0, 0.01, 0.0, 0.01, 0.008, 0.0};  // +, -, +, (small), -
  drive(si, 0.25 * 6, [&](SelfImproveTick& k, int i) { k.steering = steering[i]; });
  EXPECT_EQ(si.window().steer_micro_reversals, 3u);

  // The roll value is good for two ticks and NaN for four. One rollover edge must be counted, and
  // the NaN may not overwrite the maximum of 0.08.
  drive(si, 0.25 * 6, [](SelfImproveTick& k, int i) {
    k.brake = i == 3 ? 0.1 : 0.4;  // held, released, held again: two edges
    k.target_reason = "lane_rejoin";
    k.roll = i < 2 ? 0.08 : std::numeric_limits<double>::quiet_NaN();
    k.lateral_accel = 1.0;
  });
  EXPECT_EQ(si.window().seam_hard_brakes, 2u);
  EXPECT_EQ(si.window().rollover_events, 1u);
  EXPECT_DOUBLE_EQ(si.window().max_roll_rad, 0.08);
  // All six ticks of this drive have a lateral acceleration of 1.0, giving 6 x 0.25 s; the
  // steering ticks before them added nothing.
  EXPECT_DOUBLE_EQ(si.window().curve_s, 1.5);
  EXPECT_DOUBLE_EQ(si.window().max_lat_accel_mps2, 1.0);

  // The zone drops from 2 to 1 halfway, so near-red time stops at 1 s, while curve_limited holds
  // for all eight ticks and reaches 2 s.
  drive(si, 0.25 * 8, [](SelfImproveTick& k, int i) {
    k.is_coach = true;
    k.coach_zone = i < 4 ? 2 : 1;  // red for 1 s: held once 0.25 s of red add up
    k.coach_load = i < 4 ? 1.0 : -1.0;
    k.curve_limited = true;
  });
  EXPECT_EQ(si.window().coach_red_events, 1u);
  EXPECT_DOUBLE_EQ(si.window().coach_near_red_s, 1.0);
  EXPECT_DOUBLE_EQ(si.window().max_coach_gmeter_load, 1.0);
  EXPECT_DOUBLE_EQ(si.window().curve_limited_s, 2.0);
  // The window's vehicle kind goes by the larger share of time: 12 truck ticks against 8 coach
  // ticks.
  EXPECT_FALSE(si.window().is_coach_window);  // 3 s truck, 2 s coach
}

TEST_F(SelfImproveTest, DisabledTunerObservesNothing) {
  testing::write_file(state_path(), R"({"enabled":false,"generation":0,"kept_count":0,"rolled_back_count":0,"escalated_count":0})");
  SelfImprove si(dir_.path(), clock_);
  ASSERT_FALSE(si.enabled());
  // The same drive starts a trial in an enabled tuner, so getting no action here is due to the
  // switch.
  EXPECT_EQ(drive(si, 200, recenter).kind, Kind::none);
  EXPECT_EQ(si.window(), SessionMetrics{});
  EXPECT_EQ(si.vehicle_id(), "");
  EXPECT_EQ(si.status_json()["mode"], "disabled");
}

TEST_F(SelfImproveTest, CleanWindowSetsBestScoreAndWritesOnlyTheState) {
  SelfImprove si(dir_.path(), clock_);
  EXPECT_TRUE(si.enabled());
  // 719 ticks, one short of the 720 that fill a window, so the state file may not exist yet.
  drive(si, 179.75);
  EXPECT_FALSE(fs::exists(state_path()));
  // The 720th tick closes the window: the score of 0 becomes the best score, the state is written
  // and the window starts empty again. A clean window leaves nothing to record in the history.
  EXPECT_EQ(drive(si, 0.25).kind, Kind::none);
  EXPECT_EQ(si.window(), SessionMetrics{});
  EXPECT_EQ(testing::read_file(state_path()),
            "{\n  \"enabled\": true,\n  \"generation\": 0,\n  \"kept_count\": 0,\n  \"rolled_back_count\": 0,\n"
            "  \"escalated_count\": 0,\n  \"best_score\": 0.0,\n  \"last_action\": null,\n  \"last_reason\": null\n}");
  EXPECT_FALSE(fs::exists(history_path()));
}

// The controller's tuner defers the writes of its ticks to the loop: the tick writes nothing,
// the loop's serve writes what the old tick wrote, and an operation meanwhile writes everything
// asked before it first, so the file ends with the operation's later state.
TEST_F(SelfImproveTest, DeferredTickWritesWaitForTheOwnerAndKeepTheirOrder) {
  SelfImprove si(dir_.path(), clock_);
  si.defer_tick_writes(true);
  drive(si, 180.0);
  EXPECT_FALSE(fs::exists(state_path())) << "the tick wrote a file";
  // files() can be null, so it is tested before it is used.
  ASSERT_TRUE(si.files() && si.files()->pending());
  si.files()->serve();
  EXPECT_EQ(testing::read_file(state_path()),
            "{\n  \"enabled\": true,\n  \"generation\": 0,\n  \"kept_count\": 0,\n  \"rolled_back_count\": 0,\n"
            "  \"escalated_count\": 0,\n  \"best_score\": 0.0,\n  \"last_action\": null,\n  \"last_reason\": null\n}");

  drive(si, 180.0);  // asks for the state again, unserved
  EXPECT_TRUE(si.files()->pending());
  // The waiting snapshot still says enabled. If it were written after this operation, the tuner
  // would come back switched on at the next start.
  EXPECT_TRUE(si.set_enabled(false, live_).changed);  // an operation writes at once
  EXPECT_FALSE(si.files()->pending());
  auto loaded = read_state_file(state_path());
  EXPECT_EQ(loaded.read, StateFileRead::loaded);
  EXPECT_FALSE(loaded.state.enabled);
}

TEST_F(SelfImproveTest, StatusObjectDescribesTheTuner) {
  SelfImprove si(dir_.path(), clock_);
  const Json status = si.status_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // The list is exact and in the sorted order of the JSON object, so adding or renaming a status
  // field means changing it here too.
  EXPECT_THAT(keys, ::testing::ElementsAre("active_canary", "best_score", "canary_target_s", "current_score", "enabled",
                                           "escalated_count", "generation", "kept_count", "last_action", "last_reason",
                                           "mode", "paths", "recent_history", "rolled_back_count", "window",
                                           "window_target_s"));
  EXPECT_EQ(status["mode"], "observing");
  EXPECT_EQ(status["window_target_s"], 180.0);
  EXPECT_EQ(status["canary_target_s"], 150.0);
  EXPECT_EQ(status["window"].size(), 20u);
  EXPECT_EQ(status["paths"]["queue"], queue_path().string());
  // Without a folder the paths are present but null, so a reader of the status finds the same
  // keys.
  EXPECT_TRUE(SelfImprove(std::nullopt, clock_).status_json()["paths"]["state"].is_null());
}

// --- trials -----------------------------------------------------------------------------------

TEST_F(SelfImproveTest, CanaryThatHoldsIsKeptAndPersisted) {
  SelfImprove si(dir_.path(), clock_);
  // The returned action is only a proposal. The trial is already noted in the tuner, but the live
  // tuning changes in apply_action.
  const SelfImproveAction start = drive(si, 200, recenter);
  ASSERT_EQ(start.kind, Kind::apply);
  EXPECT_EQ(start.message, "self-improve gen #1: canary feedback_gain_scale 1.0000 -> 1.0400 (recenter_turns, score 5.56)");
  EXPECT_EQ(start.param, "feedback_gain_scale");
  EXPECT_DOUBLE_EQ(start.value, 1.04);
  // A trial value is not to be saved: if the program ended mid-trial, the next start would read
  // the proven value from tuning.json.
  EXPECT_FALSE(start.persist);
  ASSERT_TRUE(si.apply_action(live_, start));
  EXPECT_DOUBLE_EQ(live_value("feedback_gain_scale"), 1.04);
  EXPECT_DOUBLE_EQ(file_value("feedback_gain_scale"), 1.0);
  EXPECT_EQ(si.status_json()["mode"], "canary_eval");
  EXPECT_EQ(si.status_json()["active_canary"]["prev_value"], 1.0);

  // 150 s of clean driving scores 0.00 against the baseline of 5.56, so the trial is kept, and
  // this time the action asks for persistence.
  const SelfImproveAction end = drive(si, 200);
  ASSERT_EQ(end.kind, Kind::apply);
  EXPECT_EQ(end.message, "self-improve gen #1: KEPT feedback_gain_scale = 1.0400 (score 5.56 -> 0.00)");
  EXPECT_TRUE(end.persist);
  ASSERT_TRUE(si.apply_action(live_, end));
  EXPECT_DOUBLE_EQ(file_value("feedback_gain_scale"), 1.04);
  EXPECT_FALSE(live_.unpersisted);

  // One line for the start and one for the verdict, with the same generation. The start has no
  // eval_score yet, hence the null.
  EXPECT_THAT(file_lines(history_path()),
              ::testing::ElementsAre(
                  R"({"utc_epoch_s":1767225600,"generation":1,"outcome":"STARTED","symptom":"recenter_turns",)"
                  R"("param":"feedback_gain_scale","prev_value":1.0,"new_value":1.04,"baseline_score":5.56,)"
                  R"("eval_score":null,"vehicle_id":"truck.1","note":"Detected 4 high-speed RECENTER TURN events"})",
                  R"({"utc_epoch_s":1767225600,"generation":1,"outcome":"KEPT","symptom":"recenter_turns",)"
                  R"("param":"feedback_gain_scale","prev_value":1.0,"new_value":1.04,"baseline_score":5.56,)"
                  R"("eval_score":0.0,"vehicle_id":"truck.1","note":"Canary verified; persisted to tuning.json"})"));
  EXPECT_EQ(testing::read_file(state_path()),
            "{\n  \"enabled\": true,\n  \"generation\": 1,\n  \"kept_count\": 1,\n  \"rolled_back_count\": 0,\n"
            "  \"escalated_count\": 0,\n  \"best_score\": 0.0,\n"
            "  \"last_action\": \"self-improve gen #1: KEPT feedback_gain_scale = 1.0400 (score 5.56 -> 0.00)\",\n"
            "  \"last_reason\": \"Improved/held driving quality for 'recenter_turns'\"\n}");
  EXPECT_EQ(si.status_json()["mode"], "observing");
  EXPECT_EQ(si.recent_history().size(), 2u);
}

TEST_F(SelfImproveTest, WorseCanaryRollsBackAndTheSecondRollbackEscalates) {
  SelfImprove si(dir_.path(), clock_);
  const SelfImproveAction start = drive(si, 200, seams(2));
  ASSERT_EQ(start.kind, Kind::apply);
  EXPECT_EQ(start.message,
            "self-improve gen #1: canary horizon_seam_max_brake 0.1500 -> 0.1200 (seam_hard_brake, score 4.44)");
  ASSERT_TRUE(si.apply_action(live_, start));

  // Eight seam brakes in the 150 s trial: 64 points over 3 km give 21.33, well above the baseline
  // of 4.44.
  const SelfImproveAction back = drive(si, 200, seams(8));
  ASSERT_EQ(back.kind, Kind::apply);
  EXPECT_EQ(back.message, "self-improve gen #1: ROLLBACK horizon_seam_max_brake 0.1200 -> 0.1500 (score 4.44 -> 21.33)");
  EXPECT_DOUBLE_EQ(back.value, 0.15);
  // The revert is persisted as well, so the file surely holds the old value after a failed trial.
  EXPECT_TRUE(back.persist);
  ASSERT_TRUE(si.apply_action(live_, back));
  EXPECT_DOUBLE_EQ(live_value("horizon_seam_max_brake"), 0.15);
  EXPECT_DOUBLE_EQ(file_value("horizon_seam_max_brake"), 0.15);
  // A single rollback for a worse score does not escalate; the second one for the same symptom
  // does, further down.
  EXPECT_FALSE(fs::exists(queue_path()));

  // The first parameter cools down, so the second row is tried; its rollback is the symptom's second.
  const SelfImproveAction second = drive(si, 200, seams(2));
  ASSERT_EQ(second.kind, Kind::apply);
  EXPECT_EQ(second.param, "horizon_seam_speed_floor_ratio");
  ASSERT_TRUE(si.apply_action(live_, second));
  // The inner drive() runs to its verdict before apply_action is entered, so the revert is applied
  // right after the tick that decided it.
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, seams(8))));
  EXPECT_DOUBLE_EQ(live_value("horizon_seam_speed_floor_ratio"), 0.85);

  const auto queue = file_lines(queue_path());
  ASSERT_EQ(queue.size(), 1u);
  const Json episode = Json::parse(queue[0]);
  EXPECT_EQ(episode["severity"], "high");
  EXPECT_EQ(episode["symptom"], "seam_hard_brake");
  EXPECT_EQ(episode["note"], "Symptom 'seam_hard_brake' rolled back 2 time(s) (baseline=4.44, eval=21.33)");
  EXPECT_EQ(si.persisted().rolled_back_count, 2u);
  // Two rollbacks but one escalation: the counters are kept apart.
  EXPECT_EQ(si.persisted().escalated_count, 1u);
  const auto history = file_lines(history_path());
  ASSERT_EQ(history.size(), 5u);  // STARTED, ROLLED_BACK, STARTED, ROLLED_BACK, ESCALATED
  EXPECT_EQ(Json::parse(history[1])["note"], "Canary penalty exceeded baseline; rolled back");
  EXPECT_EQ(Json::parse(history[4])["outcome"], "ESCALATED");
}

TEST_F(SelfImproveTest, AParameterRestsForTenMinutesAfterItsTrialEnded) {
  SelfImprove si(dir_.path(), clock_);
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, recenter)));
  const SelfImproveAction kept = drive(si, 200);
  ASSERT_EQ(kept.param, "feedback_gain_scale");
  ASSERT_TRUE(si.apply_action(live_, kept));
  // t_ has already moved on by one tick. The trial ended at 1000 + 180 + 150 - 0.25 = 1329.75 s.
  const double ended = t_ - 0.25;  // the tick that judged the trial

  // Standing still for 250 s: the next window ends some 430 s after the trial, inside its rest.
  t_ = ended + 250;
  const SelfImproveAction resting = drive(si, 200, recenter);
  ASSERT_EQ(resting.kind, Kind::apply);
  // The symptom has a second parameter to try, so a resting first one does not stop the tuner. 430
  // s is less than the 600 s of rest.
  EXPECT_EQ(resting.param, "lookahead_scale");
  ASSERT_TRUE(si.apply_action(live_, resting));
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200)));

  // The next window ends some 760 s after the first trial: its parameter may be tried again.
  EXPECT_LT(t_, ended + 600);
  // The window starts 580 s after the first trial ended and closes at about 760 s. What counts is
  // the time at which a new trial would begin, so the first parameter is chosen again.
  const SelfImproveAction rested = drive(si, 200, recenter);
  ASSERT_EQ(rested.kind, Kind::apply);
  EXPECT_EQ(rested.param, "feedback_gain_scale");
}

TEST_F(SelfImproveTest, NoLaneDuringCanaryRollsBackAtOnceAndEscalates) {
  SelfImprove si(dir_.path(), clock_);
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, recenter)));
  // The word appears in the third tick, and the action must come then, not after the 150 s of the
  // trial. Three ticks cover 15 m, counted as 250 m, so one event scores 25 / 0.25 = 100.
  const SelfImproveAction back = drive(si, 1, [](SelfImproveTick& k, int i) {
    if (i == 2) k.status_word = "NO LANE";
  });
  ASSERT_EQ(back.kind, Kind::apply);
  EXPECT_EQ(back.message, "self-improve gen #1: ROLLBACK feedback_gain_scale 1.0400 -> 1.0000 (score 5.56 -> 100.00)");
  EXPECT_EQ(si.persisted().last_reason, "Regressed during canary (safety abort)");
  const auto history = file_lines(history_path());
  // STARTED, ROLLED_BACK and ESCALATED: a disconnect during a trial escalates on the first
  // rollback, unlike a merely worse score.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(Json::parse(history[1])["note"], "Immediate safety rollback on NO LANE disconnect");
  const auto queue = file_lines(queue_path());
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(Json::parse(queue[0])["severity"], "high");
  // The episode names the symptom under trial, not the disconnect, because it reports what the
  // trial was meant to cure.
  EXPECT_EQ(Json::parse(queue[0])["symptom"], "recenter_turns");
}

TEST_F(SelfImproveTest, StraightCanaryAfterCurvesIsInconclusive) {
  SelfImprove si(dir_.path(), clock_);
  // Builds a window with 240 of 720 ticks in curves, 33%, and one rollover edge at tick 300 as the
  // symptom to act on.
  const SelfImproveAction start = drive(si, 200, [](SelfImproveTick& k, int i) {
    k.curve_limited = i < 240;  // 60 of 180 s
    if (i == 300) k.roll = 0.08;
  });
  ASSERT_EQ(start.kind, Kind::apply);
  EXPECT_EQ(start.param, "curve_brake_gain");
  ASSERT_TRUE(si.apply_action(live_, start));
  // The trial scores better but sees no curves at all, so the lower score proves nothing about a
  // curve parameter. The value goes back instead of being kept.
  const SelfImproveAction end = drive(si, 200);
  EXPECT_EQ(end.message, "self-improve gen #1: INCONCLUSIVE curve_brake_gain reverted to 0.1500 (road curves 33% -> 0%)");
  EXPECT_DOUBLE_EQ(end.value, 0.15);
  EXPECT_EQ(si.persisted().rolled_back_count, 1u);
  // The history has no outcome of its own for this: an inconclusive trial is stored, and counted,
  // as a rollback.
  EXPECT_EQ(Json::parse(file_lines(history_path()).back())["outcome"], "ROLLED_BACK");
}

// --- escalation -------------------------------------------------------------------------------

TEST_F(SelfImproveTest, NoLaneInAWindowEscalatesCriticalOncePerTwoMinutes) {
  SelfImprove si(dir_.path(), clock_);
  // More lines than an episode takes, to show which end is cut: the newest 20 stay, events 41 to
  // 60, in their order.
  for (int i = 1; i <= 60; ++i) lines_.push_back("12:00:00 event " + std::to_string(i));
  // The single bad tick stays in the window until it closes at 180 s. The episode is queued
  // without waiting for that, and no second one follows within these 100 s.
  drive(si, 100, [](SelfImproveTick& k, int i) {
    if (i == 0) k.status_word = "NO LANE";
  });
  ASSERT_EQ(file_lines(queue_path()).size(), 1u);
  // Brings the drive to 125 s, past the two minutes, with the same event still in the open window,
  // so it is reported again.
  drive(si, 25);
  const auto queue = file_lines(queue_path());
  ASSERT_EQ(queue.size(), 2u);

  EXPECT_EQ(queue[0].substr(0, 14), R"({"episode_id":)");
  const Json episode = Json::parse(queue[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : episode.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("episode_id", "note", "recent_history", "recent_log", "score_per_km",
                                           "severity", "symptom", "tuning", "utc_epoch_s", "vehicle_id", "window"));
  EXPECT_EQ(episode["episode_id"], "ep-" + std::to_string(kWallStart) + "-1");
  // Both episodes carry the same second; the counter at the end keeps their ids apart.
  EXPECT_EQ(Json::parse(queue[1])["episode_id"], "ep-" + std::to_string(kWallStart) + "-2");
  EXPECT_EQ(episode["severity"], "critical");
  EXPECT_EQ(episode["symptom"], "no_lane_disconnect");
  EXPECT_EQ(episode["note"], "High-speed NO LANE / OFF ROUTE / TAKE WHEEL disconnect detected");
  EXPECT_EQ(episode["vehicle_id"], "truck.1");
  EXPECT_EQ(episode["window"]["no_lane_events"], 1);
  EXPECT_EQ(episode["tuning"].size(), config::kTuningFieldCount);
  ASSERT_EQ(episode["recent_log"].size(), 20u);
  EXPECT_EQ(episode["recent_log"][0], "12:00:00 event 41");
  EXPECT_EQ(episode["recent_log"][19], "12:00:00 event 60");
  // The escalation's own history entry is made before the episode is put together, so it is the
  // one entry found inside.
  ASSERT_EQ(episode["recent_history"].size(), 1u);
  EXPECT_EQ(episode["recent_history"][0]["outcome"], "ESCALATED");
  EXPECT_EQ(episode["recent_history"][0]["baseline_score"], 25.0 / 0.25);  // 5 m drive counts as 250 m
}

TEST_F(SelfImproveTest, ExhaustedCandidatesEscalateMedium) {
  // Puts both parameters for this symptom where no further step is possible. The tuner is new, so
  // no rest period is involved.
  ASSERT_TRUE(config::apply_patch(live_, Json{{"horizon_seam_max_brake", 0.06}, {"horizon_seam_speed_floor_ratio", 0.97}},
                                  false));
  SelfImprove si(dir_.path(), clock_);
  const SelfImproveAction action = drive(si, 200, seams(2));
  // A notice carries a message and no change of tuning, so there is nothing to hand to
  // apply_action.
  ASSERT_EQ(action.kind, Kind::notice);
  EXPECT_EQ(action.message, "self-improve: escalated 'seam_hard_brake' (score 4.44) to outer LLM loop");
  const Json episode = Json::parse(file_lines(queue_path()).at(0));
  EXPECT_EQ(episode["severity"], "medium");
  EXPECT_EQ(episode["note"], "Inner auto-tuner exhausted bounds/cooldowns for 'seam_hard_brake' (score=4.44)");
  EXPECT_FALSE(si.canary());
}

TEST_F(SelfImproveTest, MarkedProblemBeforeTelemetryQueuesAnEmptyVehicleId) {
  // The tuner is off, yet a problem marked by the user must still be queued: enqueue does not
  // depend on the switch.
  testing::write_file(state_path(), R"({"enabled":false,"generation":0,"kept_count":0,"rolled_back_count":0,"escalated_count":0})");
  SelfImprove si(dir_.path(), clock_);
  si.enqueue("user_marked_problem", "high", "", live_.active, lines_, "User triggered Mark Problem during drive");
  // Same arguments in the same second. The entry is neither merged nor held back for two minutes,
  // and its id must differ.
  si.enqueue("user_marked_problem", "high", "", live_.active, lines_, "User triggered Mark Problem during drive");
  const auto queue = file_lines(queue_path());
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(Json::parse(queue[0])["vehicle_id"], "");
  EXPECT_NE(Json::parse(queue[0])["episode_id"], Json::parse(queue[1])["episode_id"]);
  EXPECT_THAT(file_lines(history_path())[0],
              ::testing::HasSubstr(R"("vehicle_id":"","note":"User triggered Mark Problem during drive"})"));
  EXPECT_EQ(si.persisted().escalated_count, 2u);
  // The counter is on disk without any window having closed, so a marked problem is not lost from
  // the state when the program ends.
  EXPECT_NE(testing::read_file(state_path()).find("\"escalated_count\": 2"), std::string::npos);
}

// --- mended faults ----------------------------------------------------------------------------

TEST_F(SelfImproveTest, UnreadableStateFileKeepsTheTunerOffWithAWarning) {
  testing::write_file(state_path(), "{\"enabled\": tru");
  // Must exist before the tuner is built, since the warning comes from its constructor.
  testing::LogCapture logs;
  SelfImprove si(dir_.path(), clock_);
  // A default state would be enabled. A state that cannot be read might have said off, so the
  // tuner does not fall back to the default.
  EXPECT_FALSE(si.enabled());
  EXPECT_THAT(logs.messages(config::LogLevel::warn),
              ::testing::Contains(::testing::HasSubstr("Ignoring unreadable self-improve-state.json")));
  // The status carries the reason too, where every interface shows it.
  const Json status = si.status_json();
  EXPECT_EQ(status["mode"], "disabled");
  ASSERT_TRUE(status["last_reason"].is_string());
  EXPECT_THAT(status["last_reason"].get<std::string>(),
              ::testing::StartsWith("Ignoring unreadable self-improve-state.json ("));
  EXPECT_THAT(status["last_reason"].get<std::string>(), ::testing::EndsWith("stays off until switched on"));
  EXPECT_TRUE(status["last_action"].is_null());
  EXPECT_EQ(drive(si, 200, recenter).kind, Kind::none);
}

TEST_F(SelfImproveTest, SwitchingOffDuringATrialRestoresThePreviousValue) {
  SelfImprove si(dir_.path(), clock_);
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, recenter)));
  const SelfImprove::Switch off = si.set_enabled(false, live_);
  EXPECT_TRUE(off.changed);
  // Switching off returns the tuning it put back, for the caller to see; the trial's 1.04 may not
  // stay live with nobody left to judge it.
  ASSERT_TRUE(off.restored);
  EXPECT_DOUBLE_EQ(off.restored->tuning.feedback_gain_scale, 1.0);
  EXPECT_DOUBLE_EQ(live_value("feedback_gain_scale"), 1.0);
  EXPECT_DOUBLE_EQ(file_value("feedback_gain_scale"), 1.0);
  // The mark for a value that is live but not saved must go with the trial, as live tuning and
  // file agree again.
  EXPECT_FALSE(live_.unpersisted);
  EXPECT_FALSE(si.canary());
  EXPECT_NE(testing::read_file(state_path()).find("\"enabled\": false"), std::string::npos);
  // Asking for the state it is already in reports no change.
  EXPECT_FALSE(si.set_enabled(false, live_).changed);
}

TEST_F(SelfImproveTest, ResetDuringATrialRestoresThePreviousValue) {
  SelfImprove si(dir_.path(), clock_);
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, recenter)));
  EXPECT_TRUE(si.reset(live_));
  EXPECT_DOUBLE_EQ(live_value("feedback_gain_scale"), 1.0);
  // Generation, counters, best score and last messages all return to their defaults, as if no
  // trial had run.
  EXPECT_EQ(si.persisted(), PersistedState{});
  EXPECT_TRUE(si.recent_history().empty());
  EXPECT_EQ(file_lines(history_path()).size(), 1u);  // the file is not touched
}

TEST_F(SelfImproveTest, PersistingTheWholeTuningDuringATrialWritesThePreviousValue) {
  SelfImprove si(dir_.path(), clock_);
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, recenter)));
  // Changes another parameter and saves. The file gets the whole tuning, so the trial's 1.04 has
  // to be swapped for the proven 1.0 on the way out, while the live value stays on trial.
  ASSERT_TRUE(config::apply_patch(live_, Json{{"steer_max_rate_low", 2.0}}, true));
  EXPECT_DOUBLE_EQ(live_value("feedback_gain_scale"), 1.04);
  EXPECT_DOUBLE_EQ(file_value("feedback_gain_scale"), 1.0);
  EXPECT_DOUBLE_EQ(file_value("steer_max_rate_low"), 2.0);
  // The trial is still live and judged as usual.
  EXPECT_EQ(drive(si, 200).message, "self-improve gen #1: KEPT feedback_gain_scale = 1.0400 (score 5.56 -> 0.00)");
}

TEST_F(SelfImproveTest, TrialReplacedFromOutsideEndsVoidWithoutAWrite) {
  SelfImprove si(dir_.path(), clock_);
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, recenter)));
  // Ten seconds into the trial, far from its verdict at 150 s.
  drive(si, 10);
  // The user saves tuning.json; the reload takes the file's value.
  Json document = config::tuning_document(live_.active);
  // Differs from both the trial value 1.04 and the previous value 1.0, so the checks can tell who
  // set the live value last.
  document["feedback_gain_scale"] = 1.2;
  testing::write_file(dir_ / "tuning.json", util::dump_pretty(document));
  // Moves the file time ahead, so the change is noticed even where file times are too coarse to
  // separate two quick writes.
  fs::last_write_time(dir_ / "tuning.json", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(config::poll_reload(live_, 1.0e9));
  // Read after the user's save and compared at the end: the tuner may not write its old or its
  // trial value over the user's choice.
  const std::string before = testing::read_file(dir_ / "tuning.json");

  // A single tick is enough, because the tuner compares the live value with its trial value on
  // each observed tick and not just at the verdict.
  const SelfImproveAction action = drive(si, 0.25);
  ASSERT_EQ(action.kind, Kind::notice);
  EXPECT_THAT(action.message, ::testing::HasSubstr("VOID feedback_gain_scale"));
  EXPECT_FALSE(si.canary());
  EXPECT_FALSE(live_.unpersisted);
  EXPECT_EQ(drive(si, 200).kind, Kind::none);  // a clean window; nothing judged
  EXPECT_EQ(testing::read_file(dir_ / "tuning.json"), before);
  // Just the STARTED line: a void trial gets no verdict in the history.
  EXPECT_EQ(file_lines(history_path()).size(), 1u);
  EXPECT_DOUBLE_EQ(live_value("feedback_gain_scale"), 1.2);
}

TEST_F(SelfImproveTest, TrialThatNeverWentLiveIsNotEvaluated) {
  SelfImprove si(dir_.path(), clock_);
  const SelfImproveAction start = drive(si, 200, recenter);
  ASSERT_EQ(start.kind, Kind::apply);
  // The caller dropped the change: the next tick finds the trial value not live.
  const SelfImproveAction next = drive(si, 0.25);
  EXPECT_EQ(next.kind, Kind::notice);
  EXPECT_FALSE(si.canary());
  EXPECT_EQ(drive(si, 200).kind, Kind::none);
  // An unapplied trial counts as neither success nor failure, so a value that was never driven
  // cannot push its symptom towards escalation.
  EXPECT_EQ(si.persisted().kept_count + si.persisted().rolled_back_count, 0u);
}

TEST_F(SelfImproveTest, RefusedTrialStartEndsTheTrialUnjudged) {
  SelfImprove si(dir_.path(), clock_);
  testing::LogCapture logs;
  SelfImproveAction start = drive(si, 200, recenter);
  ASSERT_EQ(start.kind, Kind::apply);
  // Kept to show that a refused value leaves the whole live tuning as it was, not just the one
  // parameter.
  const config::TuningConfig before = live_.active;
  start.value = std::numeric_limits<double>::quiet_NaN();  // a value the tuning refuses
  EXPECT_FALSE(si.apply_action(live_, start));
  EXPECT_EQ(live_.active, before);
  EXPECT_FALSE(live_.unpersisted);
  // The trial is closed by apply_action itself; unlike a dropped change, it does not need a
  // further tick to be noticed.
  EXPECT_FALSE(si.canary());
  EXPECT_EQ(*si.persisted().last_reason, "Tuning refused the trial value; trial not evaluated");
  EXPECT_THAT(logs.messages(config::LogLevel::warn), ::testing::Contains(::testing::HasSubstr("tuning refused")));
  EXPECT_EQ(drive(si, 200).kind, Kind::none);
  EXPECT_EQ(si.persisted().kept_count + si.persisted().rolled_back_count, 0u);
}

TEST_F(SelfImproveTest, RefusedKeepIsRecordedAndARefusedRevertStillGoesLive) {
  // A plain file in place of the tuning's folder lets each save fail, while the tuner's own files
  // in dir_ still work.
  testing::write_file(dir_ / "blocker", "x");
  live_ = config::open_live_tuning(dir_ / "blocker" / "tuning.json");  // every write fails
  SelfImprove si(dir_.path(), clock_);
  testing::LogCapture logs;

  // Succeeds although nothing can be saved, because starting a trial changes the live value alone.
  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, recenter)));
  const SelfImproveAction keep = drive(si, 200);
  ASSERT_EQ(keep.kind, Kind::apply);
  // Keeping means saving, so a failed save makes the action fail, and the reason goes into the
  // state and the log.
  EXPECT_FALSE(si.apply_action(live_, keep));
  EXPECT_THAT(*si.persisted().last_reason, ::testing::StartsWith("Tuning refused feedback_gain_scale = 1.0400"));
  EXPECT_THAT(logs.messages(config::LogLevel::warn), ::testing::Contains(::testing::HasSubstr("tuning refused")));

  ASSERT_TRUE(si.apply_action(live_, drive(si, 200, seams(2))));
  EXPECT_DOUBLE_EQ(live_value("horizon_seam_max_brake"), 0.12);
  const SelfImproveAction back = drive(si, 200, seams(8));
  // Returns true despite the failed save: getting the worse value out of the live tuning comes
  // first, here from 0.12 back to 0.15.
  ASSERT_TRUE(si.apply_action(live_, back));
  EXPECT_DOUBLE_EQ(live_value("horizon_seam_max_brake"), 0.15);
  EXPECT_FALSE(live_.unpersisted);
}

}  // namespace
}  // namespace drovara::drive

/*
 * Checks how the intervention journal follows the game frame by frame. observe_session binds the
 * journal to a session and settles what an earlier run left behind, observe_controls reads the
 * state of the controls and detects when the driver has taken one over, and record_applied and the
 * release calls change what Autopilot owns. A session is observed before anything is applied,
 * because the saved file names that session. Restarts are played by letting one journal go out of
 * scope and opening another on the same path. The fixture's events collect the messages the
 * journal emits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "config/interventions.hpp"
#include "config/journal_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
namespace iv = interventions;
using Strings = std::vector<std::string>;

using JournalObserve = JournalFixture;

TEST_F(JournalObserve, FirstFrameSetsTheScopeSilently) {
  auto j = open();
  iv::observe_session(j, frame(7, 31));
  EXPECT_EQ(*j.scope, (SessionScope{"eut2", 4242, 7}));
  EXPECT_EQ(j.frame, 31u);
  EXPECT_EQ(j.observed.size(), 7u);
  EXPECT_EQ(j.observed.at("retarder"), ControlValue{0u});
  // Binding to a first session is no event in itself: no message, and no file until there is
  // something to record.
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(JournalObserve, NewSessionDropsOwnedControlsWithoutCommands) {
  auto j = open();
  iv::observe_session(j, frame(7));
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  iv::release_all_owned(j);
  // Old messages and the old file are removed so that whatever appears below stems from the
  // session change alone.
  events.clear();
  fs::remove(path);

  iv::observe_session(j, frame(8));
  EXPECT_EQ(events, Strings{"Previous session cleanup unconfirmed; no commands sent to the new session"});
  EXPECT_EQ(j.cleanup_state, "unconfirmed");
  EXPECT_TRUE(j.owned.empty());
  EXPECT_TRUE(j.pending.empty());
  EXPECT_EQ(*j.scope, (SessionScope{"eut2", 4242, 8}));
  // Saved once, still naming the old session, with nothing owned.
  EXPECT_EQ(testing::read_file(path), R"({"cleanup":{},"owned":{},"scope":["eut2",4242,7]})");
}

TEST_F(JournalObserve, RestartInTheSameSessionReleasesRecoveredControls) {
  {
    auto j = open();
    iv::observe_session(j, frame(7));
    // Recording saves at once, so the file already names the control when this journal disappears
    // without any release.
    iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  }  // the controller crashes here
  auto j = open();
  events.clear();
  iv::observe_session(j, frame(7, 500));
  EXPECT_EQ(events, (Strings{"Recovered unfinished Autopilot controls for this game session",
                             "Autopilot OFF: checking release of Hazards"}));
  EXPECT_FALSE(j.recovery_due);
  EXPECT_EQ(j.cleanup_state, "pending");
  ASSERT_EQ(j.pending.size(), 1u);
  // A release aims at the baseline found before Autopilot acted (false), not at the value it
  // applied (true).
  EXPECT_EQ(j.pending.at("hazards").target, ControlValue{false});
  EXPECT_EQ(j.pending.at("hazards").requested_frame, 500u);
  // The entry is empty because no retarder step is under way; its presence alone marks the release
  // as pending.
  EXPECT_EQ(file()["cleanup"], util::Json::parse(R"({"hazards":{}})"));
}

TEST_F(JournalObserve, RestartInAnotherSessionSendsNothingThere) {
  {
    auto j = open();
    iv::observe_session(j, frame(7));
    iv::record_applied(j, "parking_brake", ControlValue{false}, ControlValue{true});
  }
  auto j = open();
  events.clear();
  // The saved scope names session 7 and this frame session 9, so the recovered brake is dropped
  // rather than put into pending. A release here would act on a session in which Autopilot had set
  // nothing.
  iv::observe_session(j, frame(9));
  EXPECT_EQ(events, Strings{"Previous session cleanup unconfirmed; no commands sent to the new session"});
  EXPECT_TRUE(j.pending.empty());
  EXPECT_TRUE(j.owned.empty());
  EXPECT_FALSE(j.recovery_due);
  EXPECT_EQ(j.cleanup_state, "unconfirmed");
}

TEST_F(JournalObserve, ReadsTheGameStateOfEachControl) {
  struct Case {
    const char* name;
    void (*change)(JournalFrame&);
    const char* id;
    // An empty optional means the state is unknown. The control keeps its key in "observed", which
    // is why at() below does not throw.
    std::optional<ControlValue> expected;
  };
  // Cruise control counts as on only above 0.5, so 0.5 is off and 0.51 is on. A speed that is not
  // finite, a retarder level above 100 and a field the game did not deliver all become unknown
  // instead of off.
  const Case cases[] = {
      {"cruise at 0.5", [](JournalFrame& f) { f.cruise_control_ms = 0.5f; }, "cruise", ControlValue{false}},
      {"cruise at 0.51", [](JournalFrame& f) { f.cruise_control_ms = 0.51f; }, "cruise", ControlValue{true}},
      {"cruise NaN", [](JournalFrame& f) { f.cruise_control_ms = std::nanf(""); }, "cruise", std::nullopt},
      {"cruise inf", [](JournalFrame& f) { f.cruise_control_ms = std::numeric_limits<float>::infinity(); }, "cruise",
       std::nullopt},
      {"cruise not delivered", [](JournalFrame& f) { f.cruise_control_ms.reset(); }, "cruise", std::nullopt},
      {"retarder 100", [](JournalFrame& f) { f.retarder_level = 100; }, "retarder", ControlValue{100u}},
      {"retarder 101", [](JournalFrame& f) { f.retarder_level = 101; }, "retarder", std::nullopt},
      {"hazards on", [](JournalFrame& f) { f.hazard_warning = true; }, "hazards", ControlValue{true}},
      {"hazards not delivered", [](JournalFrame& f) { f.hazard_warning.reset(); }, "hazards", std::nullopt},
      {"engine brake on", [](JournalFrame& f) { f.motor_brake = true; }, "engine_brake", ControlValue{true}},
  };
  for (const auto& c : cases) {
    auto j = open();
    auto f = frame();
    c.change(f);
    iv::observe_controls(j, f);
    EXPECT_EQ(j.observed.at(c.id), c.expected) << c.name;
  }
}

// Retarder owned with baseline 0, before 0 and target 3: which observed level is the driver's.
struct RetarderCase {
  // Whether the game had already shown the target before the tested frame arrives.
  bool seen;
  std::uint32_t level;
  bool takeover;
  // Compared only when no takeover happens, since a takeover removes the owned entry that holds
  // the flag.
  bool seen_after;
};
// GoogleTest finds this overload by argument type and prints the case in words instead of raw
// bytes.
void PrintTo(const RetarderCase& c, std::ostream* os) { *os << (c.seen ? "seen" : "not seen") << ", level " << c.level; }

class RetarderTakeover : public JournalFixture, public ::testing::WithParamInterface<RetarderCase> {};

// Until the target has been seen, both the old level 0 and the target 3 are accepted, because the
// game may not have reacted yet; level 1 is neither and counts as the driver's. Once 3 has been
// seen, only 3 is accepted, so even a return to 0 is a takeover.
TEST_P(RetarderTakeover, WithoutPendingRelease) {
  const auto c = GetParam();
  auto j = open();
  iv::observe_session(j, frame());
  iv::record_applied(j, "retarder", ControlValue{0u}, ControlValue{3u});
  // The flag is set directly so that the frame below is the only observation under test.
  j.owned.at("retarder").seen_target = c.seen;
  auto f = frame();
  f.retarder_level = c.level;
  iv::observe_controls(j, f);
  EXPECT_EQ(j.manual.contains("retarder"), c.takeover);
  EXPECT_EQ(j.owned.contains("retarder"), !c.takeover);
  if (!c.takeover) {
    EXPECT_EQ(j.owned.at("retarder").seen_target, c.seen_after);
  } else {
    EXPECT_EQ(j.recent.back(), "Retarder: manual control takes priority");
    EXPECT_EQ(file()["owned"], util::Json::object());
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, RetarderTakeover,
                         ::testing::Values(RetarderCase{false, 0, false, false}, RetarderCase{false, 3, false, true},
                                           RetarderCase{false, 1, true, false}, RetarderCase{true, 0, true, false},
                                           RetarderCase{true, 3, false, true}, RetarderCase{true, 5, true, false}),
                         [](const auto& info) {
                           // GoogleTest needs unique alphanumeric names; these come out as, for
                           // example, NotSeenLevel3 and SeenLevel3.
                           return std::string(info.param.seen ? "Seen" : "NotSeen") + "Level" +
                                  std::to_string(info.param.level);
                         });

TEST_F(JournalObserve, RetarderStepsOfAPendingReleaseAreNotATakeover) {
  auto j = open();
  iv::observe_session(j, frame());
  iv::record_applied(j, "retarder", ControlValue{0u}, ControlValue{3u});
  j.owned.at("retarder").seen_target = true;
  iv::request_release(j, "retarder");
  // Filled in by hand, as if a command to step down from 3 to 2 were under way. Both ends of that
  // step are then tolerated, although level 2 would otherwise be a takeover once the target has
  // been seen.
  j.pending.at("retarder").expected_from = 3;
  j.pending.at("retarder").expected_to = 2;
  for (std::uint32_t level : {3u, 2u}) {
    auto f = frame();
    f.retarder_level = level;
    iv::observe_controls(j, f);
    EXPECT_TRUE(j.owned.contains("retarder")) << level;
  }
  auto f = frame();
  // Level 1 lies outside the expected step from 3 to 2, so the driver wins. Ownership and the
  // pending release go together, and with nothing left pending the cleanup is complete.
  f.retarder_level = 1;
  iv::observe_controls(j, f);
  EXPECT_FALSE(j.owned.contains("retarder"));
  EXPECT_TRUE(j.pending.empty());
  EXPECT_EQ(j.cleanup_state, "complete");
}

TEST_F(JournalObserve, SwitchTargetIsSeenOnceTheGameShowsIt) {
  auto j = open();
  iv::observe_session(j, frame());
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  iv::observe_controls(j, frame());  // still off in the game
  EXPECT_FALSE(j.owned.at("hazards").seen_target);
  auto f = frame();
  f.hazard_warning.reset();  // unknown never confirms
  iv::observe_controls(j, f);
  EXPECT_FALSE(j.owned.at("hazards").seen_target);
  f.hazard_warning = true;
  iv::observe_controls(j, f);
  EXPECT_TRUE(j.owned.at("hazards").seen_target);
  // Seeing the target also changes the file, so a restarted controller knows that the value had
  // taken effect.
  EXPECT_TRUE(file()["owned"]["hazards"]["seen_target"].get<bool>());
}

TEST_F(JournalObserve, RecordAppliedChecksTheValueKind) {
  auto j = open();
  iv::observe_session(j, frame());
  // Switches take booleans and the retarder takes a number up to 100. A wrong kind, an excessive
  // level or an unknown id is dropped whole: no ownership, no file and no message.
  iv::record_applied(j, "cruise", ControlValue{0u}, ControlValue{1u});
  iv::record_applied(j, "retarder", ControlValue{0u}, ControlValue{101u});
  iv::record_applied(j, "retarder", ControlValue{false}, ControlValue{true});
  iv::record_applied(j, "horn", ControlValue{false}, ControlValue{true});
  EXPECT_TRUE(j.owned.empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(events.empty());
}

TEST_F(JournalObserve, RecordAppliedTwiceRecordsOnceAndSavesTwice) {
  auto j = open();
  iv::observe_session(j, frame());
  iv::record_applied(j, "cruise", ControlValue{false}, ControlValue{true});
  // Removing the file makes the second save visible, since the repeated message is suppressed and
  // would show nothing.
  fs::remove(path);
  iv::record_applied(j, "cruise", ControlValue{false}, ControlValue{true});
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(events, Strings{"Cruise control: Autopilot applied True"});
}

TEST_F(JournalObserve, ANewApplicationUpdatesBeforeAndCancelsTheRelease) {
  auto j = open();
  iv::observe_session(j, frame());
  iv::record_applied(j, "retarder", ControlValue{0u}, ControlValue{3u});
  auto f = frame();
  f.retarder_level = 3;
  iv::observe_controls(j, f);
  iv::request_release(j, "retarder");
  // Applying again while a release is pending takes the control back. The baseline stays at the
  // original 0, so a later release still returns there and not to the intermediate 3, while
  // seen_target starts over for the new target 5.
  iv::record_applied(j, "retarder", ControlValue{3u}, ControlValue{5u});
  const auto& owned = j.owned.at("retarder");
  EXPECT_EQ(owned.baseline, ControlValue{0u});
  EXPECT_EQ(owned.before, ControlValue{3u});  // the observed level
  EXPECT_EQ(owned.target, ControlValue{5u});
  EXPECT_FALSE(owned.seen_target);
  EXPECT_TRUE(j.pending.empty());
  EXPECT_EQ(j.cleanup_state, "idle");
}

TEST_F(JournalObserve, ManualOverrideOfAControlNotOwnedDoesNothing) {
  auto j = open();
  iv::observe_session(j, frame());
  // Without ownership there is nothing to hand back, so the driver's action is neither remembered
  // nor reported.
  iv::note_manual_override(j, "hazards");
  EXPECT_TRUE(j.manual.empty());
  EXPECT_TRUE(events.empty());
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  iv::note_manual_override(j, "hazards");
  EXPECT_EQ(j.manual, std::set<std::string>{"hazards"});
  EXPECT_EQ(j.recent.back(), "Hazards: manual control takes priority");
}

TEST_F(JournalObserve, ReleaseAllOwned) {
  auto j = open();
  iv::observe_session(j, frame());
  // With nothing owned there is nothing to wait for, and the state goes straight to complete.
  iv::release_all_owned(j);
  EXPECT_EQ(j.cleanup_state, "complete");
  EXPECT_EQ(j.recent.back(), "Autopilot OFF: no owned latched driving controls remain");

  iv::record_applied(j, "retarder", ControlValue{0u}, ControlValue{2u});
  iv::record_applied(j, "hazards", ControlValue{false}, ControlValue{true});
  iv::record_applied(j, "cruise", ControlValue{false}, ControlValue{true});
  iv::release_all_owned(j);
  // The labels come out sorted, not in the order in which the controls were applied.
  EXPECT_EQ(j.recent.back(), "Autopilot OFF: checking release of Cruise control, Hazards, Retarder");
  EXPECT_EQ(j.cleanup_state, "pending");
  auto& r = j.pending.at("retarder");
  // These values imitate a release that is partly done. The second release_all_owned must keep the
  // expected step and the next attempt time but reset attempts from 4 to 0, giving the release a
  // fresh count without forgetting where it stands.
  r.expected_from = 2;
  r.attempts = 4;
  r.next_attempt_at = 1003.5;

  const auto messages = events.size();
  fs::remove(path);
  iv::release_all_owned(j);
  EXPECT_EQ(events.size(), messages);  // the same message is not repeated
  EXPECT_TRUE(fs::exists(path));       // but the journal is saved
  const auto& again = j.pending.at("retarder");
  EXPECT_EQ(again.expected_from, 2u);
  EXPECT_EQ(again.next_attempt_at, 1003.5);
  EXPECT_EQ(again.attempts, 0u);
}

}  // namespace
}  // namespace drovara::config

/*
 * Checks what the worker behind the GUI does with a queued command: run it, drop it, or refuse it
 * with an error line. A rig joins a recording fake controller to error and command channels and to
 * status and engaged reads that a test can make fail. Tests hand an envelope straight to
 * run_gui_command, or fill the channel and run the whole loop, and then compare the calls the fake
 * saw, the outcome and the lines sent back. The last test covers the session context that
 * envelopes are compared by.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/control_center/gui_command.hpp"
#include "support/fake_autopilot.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;

// The envelope's context and the worker's status read are both built from this object, so a
// different vehicle id is the only thing that makes them disagree.
Json session_status(const std::string& vehicle_id) {
  return Json{{"engaged", false},
              {"session", Json{{"game_id", "eut2"}, {"session_id", 7}}},
              {"vehicle", Json{{"vehicle_id", vehicle_id}, {"profile", "truck"}, {"revision", 1}}}};
}

enum class Engaged { yes, no, unknown };

// The reads capture this, so a rig must stay where it was built. The notices channel is left
// unset, and a test that expects notices has to add one.
struct WorkerRig {
  std::shared_ptr<testing::FakeAutopilot> fake = std::make_shared<testing::FakeAutopilot>();
  CommandWorkerState state;
  bool status_fails = false;
  bool context_changed = false;
  Engaged engaged = Engaged::no;

  WorkerRig() {
    state.errors = std::make_shared<ErrorChannel>();
    state.commands = std::make_shared<CommandChannel>();
    // Envelopes that carry 5 are current for this rig; one that carries 4 is stale.
    state.epoch = std::make_shared<std::atomic<std::uint64_t>>(5);
    state.autopilot = fake;
    state.reads.status = [this]() -> util::Result<std::shared_ptr<const Json>> {
      if (status_fails) return util::fail("connection reset");
      return std::make_shared<const Json>(session_status(context_changed ? "v2" : "v1"));
    };
    state.reads.engaged = [this]() -> util::Result<bool> {
      if (engaged == Engaged::unknown) return util::fail("connection reset");
      return engaged == Engaged::yes;
    };
  }

  std::vector<std::string> errors() {
    std::vector<std::string> out;
    while (auto e = state.errors->try_recv()) out.push_back(*e);
    return out;
  }
};

struct CommandCase {
  const char* name;
  GuiCommand command;
  const char* call;  // what the controller is asked when the command runs
  // True for commands that let go of something; these are expected to run whatever the epoch, the
  // context or the reads say.
  bool release;
};

std::vector<CommandCase> command_cases() {
  return {
      {"Disengage", gui::Disengage{}, "disengage", true},
      {"ReleaseAll", gui::ReleaseAll{}, "release", true},
      {"HoldRelease", gui::Hold{"horn", false}, "hold horn false", true},
      {"HoldPress", gui::Hold{"horn", true}, "hold horn true", false},
      {"SetFeature", gui::SetFeature{"npc_follow", true}, "set_feature npc_follow true", false},
      {"Engage", gui::Engage{}, "engage", false},
      {"ToggleEngage", gui::ToggleEngage{}, "", false},  // its call depends on the engaged read
  };
}

// Every combination: command × epoch same or stale × context equal or changed × status read ok
// or failing × engaged read true, false or unknown.
TEST(CommandWorker, TableOfEveryCommandAgainstEpochContextStatusAndEngagement) {
  int rows = 0;
  for (const CommandCase& c : command_cases()) {
    for (const bool stale : {false, true}) {
      for (const bool changed : {false, true}) {
        for (const bool failing : {false, true}) {
          for (const Engaged engaged : {Engaged::yes, Engaged::no, Engaged::unknown}) {
            WorkerRig rig;
            rig.context_changed = changed;
            rig.status_fails = failing;
            rig.engaged = engaged;
            const GuiCommandEnvelope envelope{CommandContext::from_status(session_status("v1")), c.command,
                                              stale ? 4u : 5u};
            const CommandOutcome outcome = run_gui_command(rig.state, envelope);

            const bool toggle = std::holds_alternative<gui::ToggleEngage>(c.command);
            // A toggle that may be engaged lets go, like every release: nothing can stop it.
            const bool lets_go = c.release || (toggle && engaged != Engaged::no);
            std::vector<std::string> calls;
            std::vector<std::string> errors;
            CommandOutcome expected = CommandOutcome::Ran;
            // The order of these branches is the precedence expected of the worker. A stale
            // command with a failing status is dropped without an error line, and failing and
            // changed together give only the unavailable line, because a status that cannot be
            // read cannot show a change.
            if (lets_go) {
              calls = {toggle ? "disengage" : c.call};
            } else if (stale) {
              expected = CommandOutcome::Dropped;
            } else if (failing) {
              expected = CommandOutcome::Refused;
              errors = {"Controller status unavailable: connection reset"};
            } else if (changed) {
              expected = CommandOutcome::Refused;
              errors = {"Vehicle or game session changed; repeat this action"};
            } else {
              // A toggle gets here only with engaged == no, since yes and unknown were taken by
              // the first branch as a disengage.
              calls = {toggle ? "engage" : c.call};
            }
            const std::string row = ::testing::PrintToString(c.name) + " stale=" + std::to_string(stale) +
                                    " changed=" + std::to_string(changed) + " failing=" +
                                    std::to_string(failing) + " engaged=" + std::to_string(static_cast<int>(engaged));
            EXPECT_EQ(outcome, expected) << row;
            EXPECT_EQ(rig.fake->calls(), calls) << row;
            EXPECT_EQ(rig.errors(), errors) << row;
            ++rows;
          }
        }
      }
    }
  }
  // 7 commands with 24 combinations each make 168 rows; a case added to the list without changing
  // the 7 fails here.
  EXPECT_EQ(rows, 7 * 2 * 2 * 2 * 3);
}

// Ran says that the worker passed the command on, not that the controller accepted it; a refusal
// shows only as the controller's own text in the error channel.
TEST(CommandWorker, AnOperationsOwnFailureTextReachesTheErrorChannelUnchanged) {
  WorkerRig rig;
  rig.fake->refuse("toggle_feature", "unknown feature 'warp' (valid: ...)");
  rig.fake->refuse("disengage", "link lost");
  const CommandContext context = CommandContext::from_status(session_status("v1"));
  EXPECT_EQ(run_gui_command(rig.state, {context, gui::ToggleFeature{"warp"}, 5}), CommandOutcome::Ran);
  // Epoch 0 does not match the rig's 5, yet a disengage is a release and still reaches the
  // controller.
  EXPECT_EQ(run_gui_command(rig.state, {context, gui::Disengage{}, 0}), CommandOutcome::Ran);
  EXPECT_EQ(rig.errors(), (std::vector<std::string>{"unknown feature 'warp' (valid: ...)", "link lost"}));
}

TEST(CommandWorker, TheLoopRunsEveryQueuedCommandInOrderThenEndsWhenTheChannelCloses) {
  WorkerRig rig;
  const CommandContext context = CommandContext::from_status(session_status("v1"));
  rig.state.commands->send({context, gui::SetCamera{5}, 5});
  rig.state.commands->send({context, gui::Tap{"horn", 0.08}, 5});
  rig.state.commands->send({context, gui::SetSelfImprove{true}, 5});
  rig.state.commands->send({context, gui::ReleaseAll{}, 99});
  // Closing before the loop starts lets it run on the test's own thread: it works through the four
  // queued commands and returns, where an open channel would leave it waiting for more.
  rig.state.commands->close();
  command_worker_loop(rig.state);
  EXPECT_EQ(rig.fake->calls(),
            (std::vector<std::string>{"set_camera 5", "tap horn 0.08", "set_self_improve true false",
                                      "release"}));
}

// Commands queued as one action confirm together: the line is written after the last of them,
// and only when every one of them was accepted.
TEST(CommandWorker, AJointNoticeWaitsForEveryMemberAndStaysSilentAfterAnyFailure) {
  struct Case {
    const char* name;
    const char* refused;  // the call the controller refuses, or none
    // With 4 against the rig's epoch of 5 the settings update is dropped, which must silence the
    // notice just as a refusal does.
    std::uint64_t first_epoch;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"both accepted", nullptr, 5, {"Applied"}},
      {"update refused", "update_settings", 5, {}},
      {"save refused", "save_config", 5, {}},
      {"update dropped as stale", nullptr, 4, {}},
  };
  for (const Case& c : cases) {
    WorkerRig rig;
    rig.state.notices = std::make_shared<NoticeChannel>();
    if (c.refused != nullptr) rig.fake->refuse(c.refused, "refused");
    const CommandContext context = CommandContext::from_status(session_status("v1"));
    auto joint = std::make_shared<JointNotice>(JointNotice{"Applied", 2});
    (void)run_gui_command(rig.state, {context, gui::UpdateSettings{std::make_shared<const Json>(Json{{"loop_hz", 30}}), true},
                                      c.first_epoch, std::nullopt, joint});
    std::vector<std::string> notices;
    while (auto line = rig.state.notices->try_recv()) notices.push_back(*line);
    EXPECT_TRUE(notices.empty()) << c.name << ": nothing before the last member";
    (void)run_gui_command(rig.state, {context, gui::SaveProfile{}, 5, std::nullopt, joint});
    while (auto line = rig.state.notices->try_recv()) notices.push_back(*line);
    EXPECT_EQ(notices, c.notices) << c.name;
  }
}

TEST(CommandContext, ReadsTheSessionLenientlyAndComparesAbsentMembersAsEqual) {
  struct Case {
    const char* status;
    CommandContext expected;
  };
  // A member of the wrong type counts as absent: a negative or fractional session id, a number for
  // game_id and an array for vehicle all give the default context, as does a status that is not an
  // object.
  const Case cases[] = {
      {R"({"session":{"game_id":"ats","session_id":3},"vehicle":{"vehicle_id":"v","profile":"car"}})",
       {3, "ats", "v", "car"}},
      {R"({"session":{"session_id":-3,"game_id":4},"vehicle":[]})", {}},
      {R"({"session":{"session_id":1.5}})", {}},
      {R"({"controller_available":false,"assistance":{"state":"error"}})", {}},
      {R"([1,2])", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandContext::from_status(*util::parse_json(c.status)), c.expected) << c.status;
  }
}

}  // namespace
}  // namespace drovara::app

// The top bar's buttons per status, what each click queues and writes, the HUD toggle's order,
// the window level, and the confirmation lines that wait for the controller's answer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/frame_update.hpp"
#include "app/control_center/top_bar.hpp"
#include "support/eventually.hpp"
#include "support/fake_autopilot.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;

// Dereferences the result unchecked, so pass it literals that are valid JSON.
Json parsed(const char* text) { return *util::parse_json(text); }

// A queued command as one line, with its confirmation line after " | " when it has one.
std::string queued_line(const GuiCommandEnvelope& envelope) {
  // The visitor picks its branch by the command's type at compile time. A type not listed becomes
  // "other", so an unexpected command shows up as a mismatch instead of vanishing.
  std::string line = std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, gui::ToggleEngage>) return "ToggleEngage";
        if constexpr (std::is_same_v<C, gui::ReleaseAll>) return "ReleaseAll";
        if constexpr (std::is_same_v<C, gui::SpeedAssist>) return "SpeedAssist";
        if constexpr (std::is_same_v<C, gui::MarkProblem>) return "MarkProblem";
        if constexpr (std::is_same_v<C, gui::SetFeature>) return fmt::format("SetFeature {} {}", c.name, c.on);
        if constexpr (std::is_same_v<C, gui::SetSelfImprove>) return fmt::format("SetSelfImprove {}", c.enabled);
        return "other";
      },
      envelope.command);
  if (envelope.notice) line += " | " + *envelope.notice;
  return line;
}

TEST(TopBarButtons, LabelsAndEnabledRulesFollowTheStatus) {
  struct Case {
    const char* status;
    // Passed as the last argument of top_bar_buttons: whether the controls are available.
    bool controls;
    std::vector<std::string> labels;  // right to left
    bool assist_enabled;
    bool engage_enabled;
  };
  const Case cases[] = {
      // Plainly disengaged without the controls: assist and engage are greyed.
      {R"({"engaged":false})", false,
       {"Pin Top", "Overlay", "Mark Incident", "Self-Improve ON G#0", "Release All", "Speed Assist", "Engage"},
       false, false},
      {R"({"engaged":false,"features":{"speed_control":true}})", true,
       {"Pin Top", "Overlay", "Mark Incident", "Self-Improve ON G#0", "Release All", "Speed Assist ON", "Engage"},
       true, true},
      // Engaged or unknown: the disengage is offered whatever the controls say.
      {R"({"engaged":true})", false,
       {"Pin Top", "Overlay", "Mark Incident", "Self-Improve ON G#0", "Release All", "Speed Assist", "Disengage"},
       false, true},
      {R"({"engaged":false,"controller_available":false})", false,
       {"Pin Top", "Overlay", "Mark Incident", "Self-Improve ON G#0", "Release All", "Speed Assist", "Disengage"},
       false, true},
      {R"([1,2])", false,
       {"Pin Top", "Overlay", "Mark Incident", "Self-Improve ON G#0", "Release All", "Speed Assist", "Disengage"},
       false, true},
  };
  // Index 0 is the rightmost button and index 6 the engage button, so the checks below depend on
  // this order as much as the labels do.
  for (const Case& c : cases) {
    const auto buttons = top_bar_buttons(false, false, parsed(c.status), c.controls);
    // An ASSERT, because the lines below index up to 6 and must not run on a shorter list.
    ASSERT_EQ(buttons.size(), 7u);
    std::vector<std::string> labels;
    for (const auto& b : buttons) labels.push_back(b.label);
    EXPECT_EQ(labels, c.labels) << c.status;
    EXPECT_EQ(buttons[5].enabled, c.assist_enabled) << c.status;
    EXPECT_EQ(buttons[6].enabled, c.engage_enabled) << c.status;
    // The first five buttons stay enabled in all the cases, whatever the status or the controls
    // say.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(buttons[static_cast<std::size_t>(i)].enabled) << c.status << i;
  }
  const auto pinned = top_bar_buttons(true, true, Json::object(), false);
  EXPECT_EQ(pinned[0].label, "Pinned");
  EXPECT_EQ(pinned[0].fill, palette::kDarkTeal);
  EXPECT_EQ(pinned[1].label, "Overlay ON");
  EXPECT_EQ(top_bar_buttons(false, false, Json::object(), false)[0].fill, palette::kSlate);
}

TEST(TopBarButtons, SelfImprovementLabelHoverAndLook) {
  struct Case {
    const char* self_improve;
    const char* label;
    const char* hover;
  };
  // A missing or ill-typed member falls back on its own: generation -1 or 2.5 reads as 0, mode 5
  // as observing, kept_count 2.5 as 0, and a self_improve that is no object as all defaults, which
  // means on. OFF wins over CANARY in the label, while the hover text still names the mode.
  const Case cases[] = {
      {R"({"enabled":true,"mode":"canary_eval","generation":7,"kept_count":3,"rolled_back_count":1})",
       "Self-Improve CANARY G#7", "Recursive Self-Improve (canary_eval) \u2014 kept: 3, rolled back: 1"},
      {R"({"enabled":true,"mode":"observing","generation":7})", "Self-Improve ON G#7",
       "Recursive Self-Improve (observing) \u2014 kept: 0, rolled back: 0"},
      {R"({"enabled":false,"mode":"canary_eval","generation":7})", "Self-Improve OFF",
       "Recursive Self-Improve (canary_eval) \u2014 kept: 0, rolled back: 0"},
      {R"({"generation":-1,"kept_count":2.5})", "Self-Improve ON G#0",
       "Recursive Self-Improve (observing) \u2014 kept: 0, rolled back: 0"},
      {R"({"generation":2.5,"mode":5})", "Self-Improve ON G#0",
       "Recursive Self-Improve (observing) \u2014 kept: 0, rolled back: 0"},
      {R"("on")", "Self-Improve ON G#0", "Recursive Self-Improve (observing) \u2014 kept: 0, rolled back: 0"},
  };
  for (const Case& c : cases) {
    const Json status{{"self_improve", parsed(c.self_improve)}};
    // Index 3 is the self-improvement button in the right-to-left order.
    const TopBarButton button = top_bar_buttons(false, false, status, true)[3];
    EXPECT_EQ(button.label, c.label) << c.self_improve;
    EXPECT_EQ(button.hover, c.hover) << c.self_improve;
  }
  // An empty status counts as enabled, so the "on" look is checked without naming the member at
  // all.
  const TopBarButton on = top_bar_buttons(false, false, Json::object(), true)[3];
  EXPECT_EQ(on.text, palette::kBrightTeal);
  EXPECT_EQ(on.fill, palette::kDarkTeal);
  EXPECT_EQ(on.stroke, palette::kTeal);
  const TopBarButton off = top_bar_buttons(false, false, parsed(R"({"self_improve":{"enabled":false}})"), true)[3];
  EXPECT_EQ(off.text, palette::kGrey);
  EXPECT_EQ(off.fill, palette::kSlate);
  EXPECT_EQ(off.stroke, palette::kSlateLine);
  // Index 6 is the engage button; engaged and idle differ in both text and fill.
  const TopBarButton engaged = top_bar_buttons(false, false, parsed(R"({"engaged":true})"), true)[6];
  EXPECT_EQ(engaged.text, palette::kNearBlack);
  EXPECT_EQ(engaged.fill, palette::kTeal);
  EXPECT_EQ(engaged.stroke_width, 1.2f);
  const TopBarButton idle = top_bar_buttons(false, false, parsed(R"({"engaged":false})"), true)[6];
  EXPECT_EQ(idle.text, palette::kNearWhite);
  EXPECT_EQ(idle.fill, palette::kDarkTeal);
  EXPECT_TRUE(idle.strong);
}

// An app whose poller and worker do not run unless `live_worker`: clicks stay in its channel.
class TopBarApp : public ::testing::Test {
 protected:
  std::unique_ptr<ControlCenterApp> make(bool live_worker = false) {
    // Set before the app is created, so that a configuration path taken from this variable points
    // into the temporary directory.
    env_.set("TARVOSSA_CONFIG", (tmp_ / "config.json").string());
    ControlCenterDeps deps;
    deps.autopilot = fake_;
    deps.clock = &clock_;
    deps.make_link = [](const std::optional<std::string>&) -> util::Result<std::unique_ptr<TelemetrySource>> {
      return util::fail("no link in this test");
    };
    deps.load_prefs = [] { return config::ui_preferences::default_preferences(); };
    deps.ui_prefs_path = tmp_ / "ui-preferences.json";
    deps.reads.status = [this]() -> util::Result<std::shared_ptr<const Json>> {
      return std::make_shared<const Json>(fake_->status());
    };
    deps.reads.engaged = [this]() -> util::Result<bool> { return fake_->engaged(); };
    // The poller's body is dropped for good and the command worker's unless `live_worker`. Each
    // still gets a real thread that ends at once, so the app has something to join. Threads of
    // other names run their bodies.
    deps.spawn = [live_worker](std::string_view name, std::function<void()> body) -> util::Result<std::thread> {
      if (name == kPollerThreadName || (name == kCommandThreadName && !live_worker)) return std::thread([] {});
      return std::thread(std::move(body));
    };
    // Clears the running flag straight away, so the scan counts as finished without looking at any
    // disk.
    deps.dll_scan = [](std::shared_ptr<installer::InstallList>, std::shared_ptr<std::atomic<bool>> running) {
      running->store(false);
    };
    // Records each request in order instead of touching a window.
    deps.set_always_on_top = [this](bool on_top) { levels_.push_back(on_top); };
    auto app = ControlCenterApp::create(deps);
    EXPECT_TRUE(app) << app.error().message;
    return app ? std::move(*app) : nullptr;
  }

  // Only the status and the units are filled in; the rest of the frame keeps its defaults, so a
  // click handler is tested on the status alone.
  static FrameData frame_of(const Json& status) {
    FrameData frame;
    frame.status = std::make_shared<const Json>(status);
    frame.display_units = "metric";
    return frame;
  }

  // Drains the channel, so a second call returns just what was queued since the first. This works
  // while the worker is a stub; a live one would take the commands itself.
  static std::vector<std::string> queued(ControlCenterApp& app) {
    std::vector<std::string> lines;
    while (auto envelope = app.commands->try_recv()) lines.push_back(queued_line(*envelope));
    return lines;
  }

  // Members are destroyed in reverse order, so the environment is dealt with before the directory
  // goes. The app borrows `clock_` and its callbacks capture `this`; it is a local of the test
  // body and so dies before them.
  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  testing::VirtualClock clock_;
  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  std::vector<bool> levels_;
};

TEST_F(TopBarApp, EachClickQueuesItsCommandsAndWritesOnlyItsImmediateLine) {
  auto app = make();
  struct Case {
    TopBarAction action;
    const char* status;
    std::vector<std::string> commands;
    std::vector<std::string> log;  // lines written at the click
  };
  // With "{}" self-improvement counts as on, so the click asks for false. Speed assist switches
  // the feature off when speed_control is true; the string "yes" is not, so that click asks for
  // the assist. A notice after " | " travels with the command and is not logged at the click.
  const Case cases[] = {
      {TopBarAction::MarkIncident, "{}", {"MarkProblem | Marked diagnostic incident snapshot"}, {}},
      {TopBarAction::SelfImprove, "{}", {"SetSelfImprove false | Disabled live recursive self-improve"}, {}},
      {TopBarAction::SelfImprove, R"({"self_improve":{"enabled":false}})",
       {"SetSelfImprove true | Enabled live recursive self-improve"}, {}},
      {TopBarAction::ReleaseAll, "{}", {"ReleaseAll"}, {"Release All dispatched"}},
      {TopBarAction::SpeedAssist, R"({"features":{"speed_control":true}})", {"SetFeature speed_control false"}, {}},
      {TopBarAction::SpeedAssist, R"({"features":{"speed_control":"yes"}})", {"SpeedAssist"}, {}},
      {TopBarAction::Engage, R"({"engaged":true})", {"ToggleEngage"}, {}},
      {TopBarAction::Engage, "{}", {"ToggleEngage"}, {}},
      {TopBarAction::Pin, "{}", {}, {}},
  };
  for (const Case& c : cases) {
    // One app serves all the cases and its log keeps growing, so the size before the click marks
    // where this case's lines begin.
    const std::size_t before = app->event_log.lines().size();
    top_bar_click(*app, frame_of(parsed(c.status)), c.action);
    EXPECT_EQ(queued(*app), c.commands) << c.status;
    const auto& lines = app->event_log.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.log) << c.status;
  }
}

TEST_F(TopBarApp, PinAndUnpinAskTheShellForAlwaysOnTopAndBack) {
  auto app = make();
  top_bar_click(*app, frame_of(Json::object()), TopBarAction::Pin);
  EXPECT_TRUE(app->pinned);
  top_bar_click(*app, frame_of(Json::object()), TopBarAction::Pin);
  EXPECT_FALSE(app->pinned);
  // The exact list also shows that creating the app asked for no window level by itself.
  EXPECT_EQ(levels_, (std::vector<bool>{true, false}));
}

TEST_F(TopBarApp, TurningTheHudOnSendsTheViewBeforeTheVisibilityAndOffOnlyTheVisibility) {
  auto app = make();
  // Empties the HUD's channel into short words. The call right after it throws away what creating
  // the app had queued, so the later lists hold the clicks' commands alone.
  auto sent = [&] {
    std::vector<std::string> kinds;
    while (auto command = app->hud->commands->try_recv()) {
      if (auto* visible = std::get_if<overlay::command::Visible>(&*command)) {
        kinds.push_back(visible->visible ? "show" : "hide");
      } else if (std::holds_alternative<overlay::command::Status>(*command)) {
        kinds.push_back("view");
      } else {
        kinds.push_back("other");
      }
    }
    return kinds;
  };
  (void)sent();
  top_bar_click(*app, frame_of(Json::object()), TopBarAction::Hud);
  EXPECT_TRUE(app->hud_visible);
  // The view must come first: a HUD shown before it would appear with whatever content it had
  // until then.
  EXPECT_EQ(sent(), (std::vector<std::string>{"view", "show"}));
  top_bar_click(*app, frame_of(Json::object()), TopBarAction::Hud);
  EXPECT_FALSE(app->hud_visible);
  EXPECT_EQ(sent(), (std::vector<std::string>{"hide"}));
  // Without the HUD handle the switch still flips and nothing is sent.
  auto handle = std::move(app->hud);
  // `handle` keeps the HUD and its channel alive while the app has none, so the channel can be put
  // back and checked for stray commands.
  app->hud.reset();
  top_bar_click(*app, frame_of(Json::object()), TopBarAction::Hud);
  EXPECT_TRUE(app->hud_visible);
  app->hud = std::move(handle);
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

// The confirmation lines come from the worker once the controller has accepted the command; a
// refusal writes only its error line.
TEST_F(TopBarApp, ConfirmationLinesAreWrittenOnlyForCommandsTheControllerAccepted) {
  // Here the command worker runs for real, so a click travels through the channel to the fake
  // controller and its answer comes back to the log.
  auto app = make(true);
  // A frame first, as the window draws one before any click: it takes in the settings revision.
  app->begin_frame();
  const Json status = fake_->status();
  // Clicks, then runs frames until the log holds at least `lines` entries. The number is a total
  // since the app was created, not a count of new lines, which is why the calls below ask for 1,
  // 2, 3 and 4. It returns the whole log.
  auto log_after = [&](TopBarAction action, std::size_t lines) {
    top_bar_click(*app, frame_of(status), action);
    EXPECT_TRUE(testing::eventually([&] {
      app->begin_frame();
      return app->event_log.lines().size() >= lines;
    }));
    const auto& all = app->event_log.lines();
    return std::vector<std::string>(all.begin(), all.end());
  };
  // Both refusals are in place before the first click, because the worker may act as soon as a
  // command is queued.
  fake_->refuse("mark_problem", "incident store full");
  fake_->refuse("set_self_improve", "self-improvement is locked");
  // Comparing the whole log, not just its last line, shows that the refused command left no
  // confirmation beside its error.
  EXPECT_EQ(log_after(TopBarAction::MarkIncident, 1), (std::vector<std::string>{"error: incident store full"}));
  EXPECT_EQ(log_after(TopBarAction::SelfImprove, 2),
            (std::vector<std::string>{"error: incident store full", "error: self-improvement is locked"}));
  fake_->allow("mark_problem");
  fake_->allow("set_self_improve");
  const auto lines = log_after(TopBarAction::MarkIncident, 3);
  EXPECT_EQ(lines.back(), "Marked diagnostic incident snapshot");
  // The clicks reuse the status taken at the start, so this one asks to disable again, just as the
  // refused one did.
  EXPECT_EQ(log_after(TopBarAction::SelfImprove, 4).back(), "Disabled live recursive self-improve");
}

}  // namespace
}  // namespace drovara::app

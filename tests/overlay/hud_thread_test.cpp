// The HUD thread on a null window: a scripted test steps at each of the thread's waits (commands,
// mouse input, the button's state), and reads back what the window was asked to do and which
// events the control center would get. The thread body runs on the test's own thread.

#include "overlay/hud_thread.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "overlay/hud_canvas.hpp"
#include "overlay/hud_renderer.hpp"

namespace drovara::overlay {
namespace {

using platform::HudInput;
using Kind = platform::HudInput::Kind;

// A mouse event at a named place of the first frame: "chip:ID", "close", "lock", "route", "3d",
// "header" (inside the drag rectangle, on no button) or "outside"; dx, dy shift it.
struct Mouse {
  Kind kind = Kind::Move;
  std::string at;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

// What the test does at one wait of the HUD thread.
struct Step {
  std::vector<OverlayCommand> commands;
  std::vector<Mouse> mouse;
  std::optional<bool> button_down;  // the left button's state from now on
  bool destroy = false;             // the system destroys the window
};

// The id doubles as the label, so the name in a script's "chip:ID" is also the text drawn on the
// chip.
StatusChip test_chip(std::string id, bool enabled, OverlayChipKind kind) {
  return StatusChip{id, id, enabled, false, kind};
}

// Holds one chip for each way of reacting: autopilot is clicked, horn and beacon are held, and
// lights is disabled. Two hold chips are needed to test one hold taking over from another.
StatusView hud_test_view() {
  StatusView v;
  v.speed_text = "57 km/h";
  v.badge = "READY";
  v.message = "Ready";
  v.perspective_3d = true;
  v.chips = {test_chip("autopilot", true, OverlayChipKind::autopilot),
             test_chip("horn", true, OverlayChipKind::button_hold),
             test_chip("lights", false, OverlayChipKind::button_tap),
             test_chip("beacon", true, OverlayChipKind::button_hold)};
  return v;
}

std::pair<std::int32_t, std::int32_t> centre_of(const HudButton& b) { return {b.x + b.w / 2, b.y + b.h / 2}; }

// Turns a place name into window coordinates of the given frame. An unknown name fails the test
// through ADD_FAILURE but still returns a point, since this helper returns a value and cannot use
// a fatal assertion.
std::pair<std::int32_t, std::int32_t> place_of(const HudFrame& frame, const std::string& at) {
  // Ten pixels in from the corner leaves the press inside the drag rectangle. A dy of 40 then puts
  // it at y 50, below the header, which one of the cases relies on.
  if (at == "header") return {frame.drag_rect.x + 10, frame.drag_rect.y + 10};
  if (at == "outside") return {frame.width + 40, frame.height + 40};
  for (const HudButton& b : frame.buttons) {
    const bool match = std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, hud_button::Chip>) return at == "chip:" + a.id;
          if constexpr (std::is_same_v<A, hud_button::Close>) return at == "close";
          if constexpr (std::is_same_v<A, hud_button::Lock>) return at == "lock";
          if constexpr (std::is_same_v<A, hud_button::Route>) return at == "route";
          if constexpr (std::is_same_v<A, hud_button::Perspective>) return at == "3d";
          return false;
        },
        b.action);
    if (match) return centre_of(b);
  }
  ADD_FAILURE() << "no place " << at;
  return {0, 0};
}

// What is left after the thread body has returned. The calls are copied out, while the record is
// kept alive for the tests that look at the creation options, the presents or the destroyed flag.
struct HudRun {
  std::vector<std::string> calls;
  std::vector<HudEvent> events;
  std::shared_ptr<platform::NullHudRecord> record;
  bool slot_cleared = false;
  bool channel_closed = false;
};

// Runs the thread body until the script is spent; then Shutdown.
HudRun run_hud(const std::vector<Step>& steps, config::UIPreferences prefs = {}, StatusView view = hud_test_view(),
               platform::ScreenMetrics metrics = {}) {
  // Shared by the window, which writes down what it was asked to do, and the script, which feeds
  // it input.
  auto record = std::make_shared<platform::NullHudRecord>();
  record->metrics = metrics;
  OverlayThreadStart start;
  start.events = std::make_shared<HudEventChannel>();
  start.commands = std::make_shared<OverlayCommandChannel>();
  start.thread_id = std::make_shared<ThreadIdSlot>();
  start.prefs = prefs;
  start.view = view;
  start.open_window = [record](const platform::HudWindowOptions& options) {
    return platform::open_null_hud_window(options, record);
  };
  // Must use the same view and column count as the thread's start data, or the script's mouse
  // events would miss their buttons. It is not rendered again when a step changes the view.
  const HudFrame layout = render_hud(view, static_cast<std::int32_t>(prefs.overlay_columns));
  std::size_t next = 0;
  auto commands = start.commands;
  // Runs at a wait of the thread body and plays one step each time. Since everything is on one
  // thread, the step is complete before the body looks at its commands or input. The channel
  // pointer is captured by value; steps, next and layout are captured by reference and live only
  // as long as this call.
  record->on_wait = [&, commands] {
    // With the script spent, further waits send Shutdown, so the body has a reason to return. A
    // script may also end sooner, as when a step destroys the window; the steps after it are then
    // not played.
    if (next >= steps.size()) {
      commands->send(command::Shutdown{});
      return;
    }
    const Step& step = steps[next++];
    for (const OverlayCommand& c : step.commands) commands->send(c);
    std::lock_guard lock(record->mu);
    // A step without a value leaves the button as it was, so a chip pressed with true stays held
    // over the following steps until one of them sets false.
    if (step.button_down) record->left_button_down = *step.button_down;
    for (const Mouse& m : step.mouse) {
      // In the case that presses Lock, Route and 3D in turn, the buttons move after a press but
      // the old centres still hit. In one-column numbers, Route's centre is 198 + 21 = 219, and
      // after "Unlock" has pushed it 12 px left it spans 186 to 229.
      const auto [x, y] = place_of(layout, m.at);
      record->input.push_back(HudInput{m.kind, x + m.dx, y + m.dy});
    }
    if (step.destroy) record->input.push_back(HudInput{Kind::Destroyed, 0, 0});
  };
  // Copies of the shared pointers are taken before start is moved away, so that the events and the
  // slot can be read once the body has ended.
  auto events = start.events;
  auto slot = start.thread_id;
  overlay_thread_main(std::move(start));

  HudRun run;
  run.record = record;
  {
    std::lock_guard lock(record->mu);
    run.calls = record->calls;
    // The hook refers to locals of this function, while the record lives on in the result, so it
    // is cleared before they go out of scope.
    run.record->on_wait = nullptr;
  }
  while (auto e = events->try_recv()) run.events.push_back(std::move(*e));
  // These are the traces a finished thread leaves for its senders: an id of 0 means there is
  // nobody to wake, and a send that returns false means the channel is closed.
  run.slot_cleared = slot->load() == 0;
  run.channel_closed = !commands->send(command::Visible{true});
  return run;
}

Step cmd(std::vector<OverlayCommand> commands) { return Step{std::move(commands), {}, std::nullopt, false}; }
// Leaving out the button keeps its last state, which is not the same as passing false: false on
// its own, without an LeftUp event, is how the script makes the thread find the button up while
// idle.
Step mouse(std::vector<Mouse> events, std::optional<bool> button = std::nullopt) {
  return Step{{}, std::move(events), button, false};
}
Mouse down(std::string at, std::int32_t dx = 0, std::int32_t dy = 0) { return {Kind::LeftDown, std::move(at), dx, dy}; }
Mouse up(std::string at, std::int32_t dx = 0, std::int32_t dy = 0) { return {Kind::LeftUp, std::move(at), dx, dy}; }
Mouse move(std::string at, std::int32_t dx = 0, std::int32_t dy = 0) { return {Kind::Move, std::move(at), dx, dy}; }

config::UIPreferences prefs_at(std::int32_t x, std::int32_t y) {
  config::UIPreferences p;
  p.overlay_x = x;
  p.overlay_y = y;
  return p;
}
config::UIPreferences click_through_prefs() {
  config::UIPreferences p;
  p.overlay_click_through = true;
  return p;
}

// The window opens hidden, so nearly every script begins with this. Until the first present there
// is no frame to hit, and mouse events do nothing.
const OverlayCommand kShow = command::Visible{true};
const OverlayCommand kHide = command::Visible{false};
// The numbers are x, y and the constant alpha; 0.94 * 255 = 239.7 rounds to 240.
const std::string kShown = "present 40 40 240";  // default prefs: (40, 40), opacity 0.94

// Calls and events are compared whole and in order, so an extra present or a repeated event fails
// a case just as a missing one does.
struct HudCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> calls;
  std::vector<HudEvent> events;
};

TEST(OverlayThread, CommandAndMouseSequencesGiveTheseWindowCallsAndEvents) {
  using namespace hud_event;
  // Mouse positions are relative to the window, which matters for drags. In the header drag the
  // window starts at (40, 40) and a move of (-15, 5) takes it to (25, 45); the same position sent
  // again is once more 15 px left and 5 px down of the grabbed point, so it goes on to (10, 50).
  // The release adds no move and reports that place once. On first show the expected order is
  // click-through, present, then show, so the window has its content before it appears.
  const std::vector<HudCase> cases = {
      {"second Visible(true) re-presents without show",
       {cmd({kShow}), cmd({kShow})},
       {"click_through 0", kShown, "show", kShown},
       {}},
      {"Visible(false) while hidden does nothing, nor does a Status",
       {cmd({kHide, command::Status{hud_test_view()}})},
       {},
       {}},
      {"Visible(false) hides once",
       {cmd({kShow}), cmd({kHide, kHide})},
       {"click_through 0", kShown, "show", "hide"},
       {}},
      {"Prefs with the stored position keep a dragged window where it is",
       {cmd({kShow}), mouse({down("header"), move("header", 30, 20)}, true), cmd({command::Prefs{prefs_at(40, 40)}}),
        mouse({up("header", 30, 20)}, false)},
       {"click_through 0", kShown, "show", "move 70 60", "click_through 0", "present 70 60 240"},
       {Moved{70, 60}}},
      {"Prefs with another position move the window at once",
       {cmd({kShow}), cmd({command::Prefs{prefs_at(100, 50)}})},
       {"click_through 0", kShown, "show", "click_through 0", "present 100 50 240"},
       {}},
      {"Prefs with click-through release a held chip",
       {cmd({kShow}), mouse({down("chip:horn")}, true), cmd({command::Prefs{click_through_prefs()}})},
       {"click_through 0", kShown, "show", "click_through 1", kShown},
       {ChipHold{"horn", true}, ChipHold{"horn", false}}},
      {"Shutdown queued behind commands applies them first",
       {cmd({kShow, command::Status{hud_test_view()}, command::Shutdown{}})},
       {"click_through 0", kShown, "show", kShown},
       {}},
      {"press and release on a chip is a click",
       {cmd({kShow}), mouse({down("chip:autopilot"), up("chip:autopilot", 3, 2)}, false)},
       {"click_through 0", kShown, "show"},
       {ChipClicked{"autopilot"}}},
      {"press, move off and release is no click",
       {cmd({kShow}), mouse({down("chip:autopilot"), move("outside"), up("outside")})},
       {"click_through 0", kShown, "show"},
       {}},
      {"release on another chip is no click",
       {cmd({kShow}), mouse({down("chip:autopilot"), up("chip:lights")})},
       {"click_through 0", kShown, "show"},
       {}},
      {"a disabled chip does nothing",
       {cmd({kShow}), mouse({down("chip:lights"), up("chip:lights")})},
       {"click_through 0", kShown, "show"},
       {}},
      {"the hold chip is let go on a release anywhere",
       {cmd({kShow}), mouse({down("chip:horn")}, true), mouse({up("outside")})},
       {"click_through 0", kShown, "show"},
       {ChipHold{"horn", true}, ChipHold{"horn", false}}},
      {"the hold chip is let go when the button is found up while idle",
       {cmd({kShow}), mouse({down("chip:horn")}, true), mouse({}, false), mouse({up("chip:horn")})},
       {"click_through 0", kShown, "show"},
       {ChipHold{"horn", true}, ChipHold{"horn", false}}},
      {"the hold chip is let go on hide",
       {cmd({kShow}), mouse({down("chip:horn")}, true), cmd({kHide})},
       {"click_through 0", kShown, "show", "hide"},
       {ChipHold{"horn", true}, ChipHold{"horn", false}}},
      {"the hold chip is let go on another hold",
       {cmd({kShow}), mouse({down("chip:horn")}, true), mouse({down("chip:beacon")})},
       {"click_through 0", kShown, "show"},
       {ChipHold{"horn", true}, ChipHold{"horn", false}, ChipHold{"beacon", true}, ChipHold{"beacon", false}}},
      {"the hold chip is let go when the thread ends",
       {cmd({kShow}), mouse({down("chip:horn")}, true)},
       {"click_through 0", kShown, "show"},
       {ChipHold{"horn", true}, ChipHold{"horn", false}}},
      {"the hold chip is let go when the window is destroyed, which ends the thread",
       {cmd({kShow}), mouse({down("chip:horn")}, true), Step{{}, {}, std::nullopt, true}, cmd({kHide})},
       {"click_through 0", kShown, "show"},
       {ChipHold{"horn", true}, ChipHold{"horn", false}}},
      {"a hold chip is not clicked",
       {cmd({kShow}), mouse({down("chip:horn"), up("chip:horn")}, false)},
       {"click_through 0", kShown, "show"},
       {ChipHold{"horn", true}, ChipHold{"horn", false}}},
      {"Close hides and sends Hidden, and sends Hidden again when already hidden",
       {cmd({kShow}), mouse({down("close"), up("close"), down("close")})},
       {"click_through 0", kShown, "show", "hide"},
       {Hidden{}, Hidden{}}},
      {"Lock, Route and 3D toggle, report and present",
       {cmd({kShow}), mouse({down("lock"), up("lock"), down("route"), down("3d")})},
       {"click_through 0", kShown, "show", kShown, kShown, kShown},
       {LockChanged{true}, RouteChanged{true}, PerspectiveChanged{false}}},
      {"a drag of the header moves the window and reports the end once",
       {cmd({kShow}), mouse({down("header"), move("header", -15, 5), move("header", -15, 5), up("header", -15, 5)}),
        cmd({kShow})},
       {"click_through 0", kShown, "show", "move 25 45", "move 10 50", "present 10 50 240"},
       {Moved{10, 50}}},
      {"a press below the header does not drag",
       {cmd({kShow}), mouse({down("header", 0, 40), move("header", 30, 60), up("header", 30, 60)})},
       {"click_through 0", kShown, "show"},
       {}},
      {"nothing is hit before the first present",
       {mouse({down("chip:autopilot"), up("chip:autopilot"), down("close"), down("header"), move("header", 5, 5)})},
       {},
       {}},
  };
  for (const HudCase& c : cases) {
    // Names the case in failure messages, as all of them share the two checks below.
    SCOPED_TRACE(c.name);
    const HudRun run = run_hud(c.steps);
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(run.events, c.events);
  }
}

TEST(OverlayThread, ALockedHeaderDoesNotDragAndClickThroughIgnoresTheMouse) {
  config::UIPreferences locked;
  // The lock is set in the preferences and in the view alike, so the thread's state and the frame
  // it draws agree from the start.
  locked.overlay_locked = true;
  StatusView view = hud_test_view();
  view.locked = true;
  const HudRun locked_run =
      run_hud({cmd({kShow}), mouse({down("header"), move("header", 30, 20), up("header", 30, 20)})}, locked, view);
  EXPECT_EQ(locked_run.calls, (std::vector<std::string>{"click_through 0", kShown, "show"}));
  EXPECT_TRUE(locked_run.events.empty());

  const HudRun through = run_hud(
      {cmd({kShow}), mouse({down("chip:autopilot"), up("chip:autopilot"), down("close"), down("header"), move("header", 9, 9)})},
      click_through_prefs());
  // Click-through is passed on to the window as 1, and the scripted events, which reach the thread
  // all the same here, must still cause no call and no event.
  EXPECT_EQ(through.calls, (std::vector<std::string>{"click_through 1", kShown, "show"}));
  EXPECT_TRUE(through.events.empty());
}

TEST(OverlayThread, OpensHiddenWithClassTitleSizeAndPositionAndEndsCleanly) {
  config::UIPreferences prefs = prefs_at(-7, 123);
  prefs.overlay_click_through = true;
  const HudRun run = run_hud({}, prefs);
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(run.record->created.has_value());
  const platform::HudWindowOptions& o = *run.record->created;
  EXPECT_EQ(o.class_name, "DrovaraLayeredHudV2");
  EXPECT_EQ(o.title, "Drovara HUD");
  // 340 x 260 is the size at creation; a present carries the size of the rendered frame.
  // Click-through is already part of the options, so a run that never shows the window makes no
  // calls at all.
  EXPECT_EQ(std::make_tuple(o.x, o.y, o.width, o.height, o.click_through), std::make_tuple(-7, 123, 340, 260, true));
  EXPECT_TRUE(run.calls.empty());
  EXPECT_TRUE(run.record->destroyed);
  EXPECT_TRUE(run.slot_cleared);
  EXPECT_TRUE(run.channel_closed);
}

TEST(OverlayThread, PresentsTheRenderedFramePremultipliedAtTheClampedPosition) {
  config::UIPreferences prefs = prefs_at(5000, -300);
  prefs.overlay_columns = 2;
  prefs.overlay_opacity = 0.3;
  const HudRun run = run_hud({cmd({kShow})}, prefs, hud_test_view(), {0, 0, 1920, 1080, 1920, 1080});
  // Asserted because the next line takes the first element, and exactly one since the script shows
  // the window once.
  ASSERT_EQ(run.record->presents.size(), 1u);
  const platform::NullHudRecord::Present& p = run.record->presents[0];
  const HudFrame frame = render_hud(hud_test_view(), 2);
  std::vector<std::uint8_t> bgra(frame.pixels.size());
  rgba_to_premultiplied_bgra(frame.pixels, bgra);
  EXPECT_EQ(std::make_tuple(p.width, p.height), std::make_tuple(frame.width, frame.height));
  // Compared inside EXPECT_TRUE, so a mismatch does not print the whole pixel buffer.
  EXPECT_TRUE(p.bgra == bgra);
  // x 5000 is held at 1920 - 120 = 1800 and y -300 at 0. An opacity of 0.3 is raised to 0.45, and
  // 0.45 * 255 = 114.75 rounds to 115.
  EXPECT_EQ(std::make_tuple(p.x, p.y, p.alpha), std::make_tuple(1800, 0, std::uint8_t{115}));
}

TEST(OverlayThread, ADragStaysOnTheVirtualScreen) {
  const HudFrame frame = render_hud(hud_test_view(), 4);
  const HudRun run = run_hud({cmd({kShow}), mouse({down("header"), move("header", -5000, 5000), up("header", -5000, 5000)})},
                             {}, hud_test_view(), {0, 0, 1920, 1080, 1920, 1080});
  // The window may hang over the left edge as long as 120 px of it stay visible: at four columns
  // it is 554 wide, which gives -434. Downwards 38 px stay, so y ends at 1080 - 38 = 1042. The
  // event must report the clamped place, not the mouse's.
  const std::int32_t left = -(frame.width - 120);
  EXPECT_EQ(run.calls.back(), "move " + std::to_string(left) + " 1042");
  EXPECT_EQ(run.events, (std::vector<HudEvent>{hud_event::Moved{left, 1042}}));
}

TEST(HudPositionClamp, KeepsEnoughOfTheWindowOnTheVirtualScreen) {
  const platform::ScreenMetrics full_hd{0, 0, 1920, 1080, 1920, 1080};
  const platform::ScreenMetrics none{};
  // With no virtual screen size, the last two numbers are used instead: 1024 - 120 = 904 and 768 -
  // 38 = 730.
  const platform::ScreenMetrics primary_only{0, 0, 0, 0, 1024, 768};
  // A virtual screen that starts at a negative origin. The limits count from that origin, so the
  // left one is -1280 - 200 = -1480 and the top one is -200, not 0.
  const platform::ScreenMetrics left_monitor{-1280, -200, 3200, 1280, 1920, 1080};
  struct Row {
    // keep is how far the window may hang out to the left of the screen; with 0, as in the row
    // with x -900, x stops at the edge itself. The row with the extreme integers checks that the
    // clamp does not overflow.
    std::int32_t x, y, keep;
    platform::ScreenMetrics screen;
    HudPosition expected;
  };
  const std::vector<Row> rows = {
      {100, 100, 200, full_hd, {100, 100}},
      {-500, -5, 200, full_hd, {-200, 0}},
      {5000, 5000, 200, full_hd, {1800, 1042}},
      {-200, 1042, 200, full_hd, {-200, 1042}},
      {5000, 5000, 200, none, {680, 562}},  // the 800 x 600 floor
      {-900, 5000, 0, none, {0, 562}},
      {5000, 5000, 200, primary_only, {904, 730}},
      {-3000, -3000, 200, left_monitor, {-1480, -200}},
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 200, full_hd, {1800, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y));
    EXPECT_EQ(clamp_hud_position(r.x, r.y, r.keep, r.screen), r.expected);
  }
}

TEST(HudConstantAlpha, ClampsTheOpacityBeforeItConverts) {
  // The opacity is held between 0.45 and 1.0 before it is scaled by 255, so 0.5 gives 127.5 and
  // rounds up to 128. NaN has no order and would pass through a plain comparison, so it is
  // expected to land on the lower bound, 115, like negative infinity.
  const std::vector<std::pair<double, int>> rows = {
      {0.94, 240}, {0.3, 115}, {0.45, 115}, {0.5, 128}, {1.0, 255}, {7.0, 255}, {-1.0, 115},
      {std::numeric_limits<double>::quiet_NaN(), 115}, {std::numeric_limits<double>::infinity(), 255},
      {-std::numeric_limits<double>::infinity(), 115},
  };
  for (const auto& [opacity, alpha] : rows) EXPECT_EQ(hud_constant_alpha(opacity), alpha) << opacity;
}

}  // namespace
}  // namespace drovara::overlay

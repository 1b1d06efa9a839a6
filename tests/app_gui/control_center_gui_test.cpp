// The built program's control center window on a virtual X display: what it draws, what a click
// reaches, and how it ends. Few tests, each a whole session, because each costs seconds.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/control_center/theme.hpp"
#include "platform/process.hpp"
#include "service/line_socket.hpp"
#include "support/gui_session.hpp"

namespace drovara::app {
namespace {

using testing::GuiSession;
using util::Json;

#define SKIP_WITHOUT_DISPLAY_TOOLS()                                              \
  do {                                                                            \
    if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing;     \
  } while (0)

Rgb pixel(const util::RgbaImage& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 4;
  return Rgb{image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

bool has_call(testing::FakeAutopilot& fake, const std::string& call) {
  const auto calls = fake.calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(ControlCenterWindow, OpensThemedShowsThePolledStateAndTelemetryAndAClickReachesTheController) {
  SKIP_WITHOUT_DISPLAY_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  session.controller().set_engaged(true);
  session.controller().refuse("disengage", "controller busy");
  shm::TelemetrySnapshot telemetry{};
  telemetry.game_id = "eut2";
  telemetry.session_id = session.game().session_id();
  telemetry.game_process_id = platform::current_process_id();
  telemetry.telemetry_active = 1;
  telemetry.speed_ms = 10.0f;  // 36 km/h
  session.game().set_snapshot(telemetry);
  session.game().publish();
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();

  auto items = session.wait_for_items(
      [](const Json& items) {
        return GuiSession::item_text(items, "state_badge") == "ENGAGED" &&
               GuiSession::item_text(items, "speed") == "36 km/h";
      });
  ASSERT_TRUE(items) << session.program_stderr();
  EXPECT_EQ(GuiSession::item_text(*items, "engage_button"), "Disengage");
  EXPECT_EQ(GuiSession::item(*items, "state_badge")->at("colour"), Json::array({45, 212, 191}));

  const auto frame = session.frame();
  ASSERT_TRUE(frame);
  const Theme& theme = control_center_theme();
  EXPECT_EQ(pixel(*frame, frame->width - 8, 30), theme.top_bar_fill);
  EXPECT_EQ(pixel(*frame, 100, frame->height - 30), theme.sidebar_fill);
  EXPECT_EQ(pixel(*frame, frame->width - 30, frame->height - 30), theme.screen_fill);

  // A disengage is never refused by the window: it reaches the controller, whose own refusal
  // comes back as an error line.
  ASSERT_TRUE(session.click(*items, "engage_button"));
  items = session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "event_log_0") == "error: controller busy";
  });
  EXPECT_TRUE(items) << session.program_stderr();
  EXPECT_TRUE(has_call(session.controller(), "disengage"));
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

TEST(ControlCenterWindow, ClosingAHostingWindowJoinsEveryThreadAndFreesThePort) {
  SKIP_WITHOUT_DISPLAY_TOOLS();
  GuiSession session(GuiSession::Options{false});
  ASSERT_EQ(session.failure(), "");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  ASSERT_TRUE(session.wait_for_items([](const Json& items) { return GuiSession::item(items, "state_badge").has_value(); }))
      << session.program_stderr();
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
  EXPECT_EQ(service::LoopbackListener::bind(session.port()).kind, service::LoopbackListener::Kind::listener);
  const std::string log = testing::read_file(session.log_dir() / "drovara-app.log");
  EXPECT_NE(log.find("control center threads joined"), std::string::npos) << log;
}

}  // namespace
}  // namespace drovara::app

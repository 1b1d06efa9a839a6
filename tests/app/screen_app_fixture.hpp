#pragma once
// An application object for the screen tests: its poller and worker never run, so what a click
// queues stays in the command channel; the HUD has no thread, so what the window sends it stays
// in the handle's channel; a scan runs at once on the clicking thread and is counted.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "support/fake_autopilot.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::app::testing_screens {

class NoTelemetryLink final : public TelemetrySource {
 public:
  util::Status connect() override { return util::fail("plug-in not active"); }
  bool is_connected() override { return false; }
  util::Result<shm::TelemetrySnapshot> read() override { return util::fail("not connected - call connect() first"); }
  void disconnect() override {}
};

class ScreenAppTest : public ::testing::Test {
 protected:
  ScreenAppTest() {
    env_.set("TARVOSSA_CONFIG", (tmp_ / "config.json").string());
    env_.set("APPDATA", (tmp_ / "appdata").string());
    deps_.autopilot = fake_;
    deps_.clock = &clock_;
    deps_.make_link = [](const std::optional<std::string>&) -> util::Result<std::unique_ptr<TelemetrySource>> {
      return std::unique_ptr<TelemetrySource>(std::make_unique<NoTelemetryLink>());
    };
    deps_.load_prefs = [] { return config::ui_preferences::default_preferences(); };
    deps_.ui_prefs_path = tmp_ / "ui-preferences.json";
    deps_.reads.status = [this]() -> util::Result<std::shared_ptr<const util::Json>> {
      return std::make_shared<const util::Json>(fake_->status());
    };
    deps_.reads.engaged = [this]() -> util::Result<bool> { return fake_->engaged(); };
    deps_.spawn = [this](std::string_view name, std::function<void()> body) -> util::Result<std::thread> {
      if (name == kDllScanThreadName) {
        ++scans_;
        body();
      }
      return std::thread([] {});
    };
    deps_.dll_scan = [](std::shared_ptr<installer::InstallList>, std::shared_ptr<std::atomic<bool>> running) {
      running->store(false);
    };
    deps_.locate_plugin = [this] {
      ++locates_;
      return source_;
    };
  }

  std::unique_ptr<ControlCenterApp> make() {
    auto app = ControlCenterApp::create(deps_);
    EXPECT_TRUE(app) << app.error().message;
    if (!app) return nullptr;
    scans_ = 0;
    locates_ = 0;
    return std::move(*app);
  }

  // What the window sent the HUD since the last call, one word each ("status", "show", "hide",
  // "prefs").
  static std::vector<std::string> hud_sent(ControlCenterApp& app) {
    std::vector<std::string> sent;
    while (auto command = app.hud->commands->try_recv()) {
      if (std::holds_alternative<overlay::command::Status>(*command)) sent.push_back("status");
      if (auto* visible = std::get_if<overlay::command::Visible>(&*command)) sent.push_back(visible->visible ? "show" : "hide");
      if (std::holds_alternative<overlay::command::Prefs>(*command)) sent.push_back("prefs");
      if (std::holds_alternative<overlay::command::Shutdown>(*command)) sent.push_back("shutdown");
    }
    return sent;
  }

  ::drovara::testing::TempDir tmp_;
  ::drovara::testing::ScopedEnv env_;
  ::drovara::testing::VirtualClock clock_;
  std::shared_ptr<::drovara::testing::FakeAutopilot> fake_ = std::make_shared<::drovara::testing::FakeAutopilot>();
  ControlCenterDeps deps_;
  std::optional<std::filesystem::path> source_;
  int scans_ = 0;
  int locates_ = 0;
};

}  // namespace drovara::app::testing_screens

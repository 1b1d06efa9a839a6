#pragma once
// DeckTest on a virtual clock, with the app-data folder of the helper scripts in a temporary
// folder, for the faces that read marks, pid files and the episode queue.

#include <filesystem>

#include "deck_fixture.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::deck {

class ClockedDeckTest : public DeckTest {
 protected:
  ClockedDeckTest() {
    state_ = std::make_shared<actions::BackendState>(
        drive::AutopilotHandle(fake_), [sent = sent_](std::string text) { sent->push(std::move(text)); }, false,
        clock_);
    env_.set("APPDATA", (tmp_ / "appdata").string());
    std::filesystem::create_directories(app_data());
  }
  std::filesystem::path app_data() const { return tmp_ / "appdata" / "tarvossa"; }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  testing::VirtualClock clock_;
};

}  // namespace drovara::deck

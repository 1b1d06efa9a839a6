#pragma once
// A journal in a temporary folder with a sink that collects its events, and telemetry frames.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/interventions.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::config {

// A frame of the session ["eut2", 4242, 7] in which every control is delivered and off.
inline JournalFrame frame(std::uint64_t session = 7, std::uint32_t counter = 100) {
  JournalFrame f;
  f.game_id = "eut2";
  f.game_process_id = 4242;
  f.session_id = session;
  f.frame = counter;
  f.retarder_level = 0;
  f.cruise_control_ms = 0.0f;
  f.motor_brake = f.lblinker = f.rblinker = f.hazard_warning = f.parking_brake = false;
  return f;
}

struct JournalFixture : ::testing::Test {
  testing::TempDir dir;
  std::filesystem::path path = dir / "cfg" / "config.interventions.json";
  std::vector<std::string> events;

  InterventionJournal open() {
    return interventions::open_journal(path, [this](const std::string& m) { events.push_back(m); });
  }
  void write(const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, text);
  }
  util::Json file() { return util::parse_json(testing::read_file(path)).value(); }
};

}  // namespace drovara::config

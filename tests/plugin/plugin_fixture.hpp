#pragma once
// Loads the real plug-in into the stand-in game host, on a private section name and a virtual
// tick clock, and gives the test a controller-side view of the same section.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "game_host.hpp"
#include "platform/shared_section.hpp"
#include "shm/layout.hpp"
#include "support/outside_peer.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::testing {

class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    section_name_ = unique_name("Tarvossa.test");
    env_.set("TARVOSSA_SHM", section_name_);
    tools::GameHost::Options o;
    o.clock = &clock_;
    auto h = tools::GameHost::load(TARVOSSA_PLUGIN_PATH, std::move(o));
    ASSERT_TRUE(h) << h.error().message;
    host_ = std::move(*h);
  }
  void TearDown() override {
    host_.reset();
    controller_.reset();
  }

  tools::GameHost& host() { return *host_; }

  // The controller's mapping of the section (opened on first use).
  std::uint8_t* section() {
    if (!controller_) {
      platform::OsError err;
      controller_ = platform::SharedSection::open(section_name_, shm::kSectionSize, err);
      EXPECT_TRUE(controller_) << err.message;
    }
    return controller_->data();
  }
  void close_section() { controller_.reset(); }
  // Whether the plug-in maps the section: this process's mappings besides the test's own view.
  bool plugin_maps_section() const { return mappings_in_this_process(section_name_) > (controller_ ? 1 : 0); }

  template <class T>
  T field(std::size_t offset) {
    return shm::load<T>(section(), offset);
  }
  std::uint32_t seq() { return field<std::uint32_t>(shm::off::telemetry_seq); }

  // Telemetry and input up, game running, device active.
  void start_game() {
    ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
    ASSERT_EQ(host().input_init(), SCS_RESULT_OK);
    host().start();
    host().set_input_active(true);
  }

  std::string section_name_;
  ScopedEnv env_;
  VirtualClock clock_;
  std::unique_ptr<tools::GameHost> host_;
  std::unique_ptr<platform::SharedSection> controller_;
};

}  // namespace drovara::testing

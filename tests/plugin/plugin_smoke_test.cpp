/*
 * Loads the plugin at the configured path and reports any load error.
 */
#include <gtest/gtest.h>
#include "game_host.hpp"
TEST(Smoke, Loads) {
  auto host = drovara::tools::GameHost::load(TARVOSSA_PLUGIN_PATH);
  ASSERT_TRUE(host) << host.error().message;
}

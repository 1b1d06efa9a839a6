/*
 * Sets the two guard variables to a table of values and checks the switches read from them. An
 * exact "0" turns a part off, while unset and the other texts tried leave it on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "collision/guard_tuning.hpp"
#include "support/temp_env.hpp"

namespace drovara::collision {
namespace {

TEST(GuardSwitches, OnlyAPlainZeroSwitchesAPartOff) {
  struct Case {
    std::optional<std::string> physical, static_mesh;
    bool want_physical, want_static;
  };
  // The second case expects both parts off with only the physical variable at "0". The third shows
  // a static mesh "0" leaves the physical part on.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {"0", std::nullopt, false, false},
      {std::nullopt, "0", true, false},
      {"00", " 0", true, true},
      {"off", "0 ", true, true},
      {"\xff", std::nullopt, true, true},  // not valid Unicode: counts as unset
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    c.physical ? env.set("DROVARA_PHYSICAL_GUARD", *c.physical) : env.unset("DROVARA_PHYSICAL_GUARD");
    c.static_mesh ? env.set("DROVARA_STATIC_MESH_GUARD", *c.static_mesh) : env.unset("DROVARA_STATIC_MESH_GUARD");
    const GuardSwitches s = guard_switches_from_env();
    EXPECT_EQ(s.physical, c.want_physical) << c.physical.value_or("<unset>");
    EXPECT_EQ(s.static_mesh, c.want_static) << c.static_mesh.value_or("<unset>");
  }
}

}  // namespace
}  // namespace drovara::collision

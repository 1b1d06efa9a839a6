// The two scene filters: static meshes out with the switch off, and the entries the physics
// scene's pair data relates to the own rig's shapes kept (undecided ones never as support).

#include <gtest/gtest.h>

#include <vector>

#include "collision/guard/scene_assembly.hpp"
#include "guard_fixture.hpp"
#include "scan_scenes.hpp"

namespace drovara::collision::guard {
namespace {

using capture::OwnShapeRecord;
using capture::SceneObstacleEntry;
using capture::SceneSnapshot;
using capture::SupportItem;

// The last argument is 7, as for the static entries of the mesh test below; the row about a
// mesh-marked own shape needs this entry to be static.
SceneObstacleEntry pairing_entry(std::string id) {
  return fixture::pairing(scenes::box_entry(std::move(id), {0, 1, -20}, {1, 1, 1}, 7));
}

// One own shape and one support item are enough for a pair to be decided. Without the support item
// an entry stays undecided, and without the own shape the whole scene becomes unavailable.
SceneSnapshot assembly_scene(std::vector<SceneObstacleEntry> entries) {
  SceneSnapshot s = scenes::scan_scene(std::move(entries));
  s.own_shapes = {fixture::own_pair_shape()};
  s.support_items = {fixture::pair_table_item()};
  return s;
}

// Two properties must meet before an entry is dropped: it is a triangle mesh and it is static. The
// box fails the first and the mesh built with 6 instead of 7 fails the second, so both stay.
TEST(DropStaticMeshes, OnlyStaticTriangleMeshesGoAndOnlyWithTheSwitchOff) {
  const SceneSnapshot s = scenes::scan_scene({
      scenes::mesh_entry("static mesh", scenes::wall_across(-10, 2, 2), 7),
      scenes::box_entry("static box", {0, 1, -20}, {1, 1, 1}, 7),
      scenes::mesh_entry("dynamic mesh", scenes::wall_across(-30, 2, 2), 6),
  });
  // Collecting the identities in sequence checks the order of the remaining entries as well as
  // which ones remain.
  std::vector<std::string> off;
  for (const auto& e : drop_static_meshes(s, false).obstacles) off.push_back(e.identity);
  EXPECT_EQ(off, (std::vector<std::string>{"static box", "dynamic mesh"}));
  EXPECT_EQ(drop_static_meshes(s, true).obstacles.size(), 3u);
}

TEST(AssembleScene, EntryFilterCases) {
  struct Case {
    const char* name;
    // Receives the entry and the scene, because a verdict can turn on either side of the pair. The
    // lambdas capture nothing, so they convert to this plain function pointer.
    void (*change)(SceneObstacleEntry&, SceneSnapshot&);
    int expected;  // 0 dropped, 1 kept, 2 kept but never road support
  };
  // The first row is the unchanged pair that is kept. Nearly all other rows change one thing from
  // it, so a different result can be put down to that change.
  const std::vector<Case> cases = {
      {"pairs with the own shape", [](SceneObstacleEntry&, SceneSnapshot&) {}, 1},
      {"simulation flags absent", [](SceneObstacleEntry& e, SceneSnapshot&) { e.simulation_flags.reset(); }, 0},
      {"simulation bit clear", [](SceneObstacleEntry& e, SceneSnapshot&) { e.simulation_flags = 2; }, 0},
      {"shape flags exclude it", [](SceneObstacleEntry& e, SceneSnapshot&) { e.shape_flags = 8; }, 0},
      {"no reference: undecided", [](SceneObstacleEntry& e, SceneSnapshot&) { e.scene_reference.reset(); }, 2},
      {"another scene", [](SceneObstacleEntry& e, SceneSnapshot&) { e.scene_reference = 0x6000; }, 0},
      {"same scene without its record", [](SceneObstacleEntry&, SceneSnapshot& s) { s.support_items.clear(); }, 2},
      {"unknown filter class", [](SceneObstacleEntry&, SceneSnapshot& s) { s.support_items[0].class_tag = 1; }, 2},
      {"pair index beyond the table", [](SceneObstacleEntry&, SceneSnapshot& s) { s.own_shapes[0].filter_1[0] = 1; },
       2},
      {"groups do not pair", [](SceneObstacleEntry& e, SceneSnapshot&) { (*e.filter_words)[0] = 4; }, 0},
      {"static entry against a mesh-marked shape",
       [](SceneObstacleEntry&, SceneSnapshot& s) { s.own_shapes[0].filter_1[3] = 1; }, 0},
      {"filter words do not meet", [](SceneObstacleEntry&, SceneSnapshot& s) { s.own_shapes[0].filter_1[1] = 0x2; },
       0},
      {"group overlap above 3", [](SceneObstacleEntry& e, SceneSnapshot&) { (*e.filter_words)[2] = 0x10; }, 2},
      {"ignored own shape changes nothing",
       [](SceneObstacleEntry& e, SceneSnapshot& s) {
         // An entry without a reference gives 2 in the row further up. Here the only own shape is
         // ignored through its flags, so nothing is left to be undecided about and the entry is
         // dropped.
         s.own_shapes[0].shape_flags = 8;
         e.scene_reference.reset();
       },
       0},
      {"own shape not pairing", [](SceneObstacleEntry&, SceneSnapshot& s) { s.own_shapes[0].actor_flags = 0; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneObstacleEntry e = pairing_entry("entry");
    SceneSnapshot s = assembly_scene({});
    // The change has to run before the entry is copied into the obstacles; a later edit of e would
    // not reach the scene.
    c.change(e, s);
    s.obstacles = {e};
    const SceneSnapshot out = assemble_scene(s);
    // An assertion rather than an expectation, since the lines after it index the first obstacle.
    ASSERT_EQ(out.obstacles.size(), c.expected == 0 ? 0u : 1u);
    if (c.expected != 0) {
      EXPECT_EQ(out.obstacles[0].excluded_from_support, c.expected == 2 ? 1 : 0);
    }
    // Dropping the last entry leaves an empty but available scene; only missing own shapes make it
    // unavailable.
    EXPECT_EQ(out.status, "available");
  }
}

TEST(AssembleScene, EntriesSharingFilterDataAreClassedOnceAndKeepTheirOrder) {
  SceneObstacleEntry a = pairing_entry("a");
  SceneObstacleEntry b = pairing_entry("b");
  SceneObstacleEntry dropped = pairing_entry("dropped");
  (*dropped.filter_words)[0] = 4;
  // The dropped entry stands between two with equal filter data, so a verdict carried over to the
  // wrong entry or a changed order would show.
  const SceneSnapshot out = assemble_scene(assembly_scene({a, dropped, b}));
  ASSERT_EQ(out.obstacles.size(), 2u);
  EXPECT_EQ(out.obstacles[0].identity, "a");
  EXPECT_EQ(out.obstacles[1].identity, "b");
}

TEST(AssembleScene, WithoutOwnShapesTheSceneIsUnavailable) {
  SceneSnapshot s = assembly_scene({pairing_entry("entry")});
  s.own_shapes.clear();
  const SceneSnapshot out = assemble_scene(s);
  EXPECT_EQ(out.status, "unavailable");
  EXPECT_FALSE(out.coverage_verified);
  EXPECT_EQ(out.reasons, (std::vector<std::string>{"own simulation shapes unavailable"}));
  // The obstacle is passed on unfiltered, so callers have to look at the status and not at whether
  // the list is empty.
  EXPECT_EQ(out.obstacles.size(), 1u);

  // A reason that is already there is kept alone; the general text is filled in only when there is
  // none.
  s.reasons = {"own rig unavailable: no proxy"};
  EXPECT_EQ(assemble_scene(s).reasons, (std::vector<std::string>{"own rig unavailable: no proxy"}));
}

}  // namespace
}  // namespace drovara::collision::guard

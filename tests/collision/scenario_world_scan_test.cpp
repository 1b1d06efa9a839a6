// The stand-in game's world as the collision guard captures it: the own rig's bodies from the
// player's proxy chain, and the physics scene's obstacles, kept by the scene's filter for the rig.
// The closed loop drives against this world, so what the guard reads must be the world the host
// judges contacts in.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "collision/capture/rig_bodies.hpp"
#include "collision/path/rig_sweep.hpp"
#include "collision/capture/scene_snapshot.hpp"
#include "collision/guard/scene_assembly.hpp"
#include "native/physics_capture.hpp"
#include "plugin/rig_metadata.hpp"
#include "plugin/rig_units.hpp"
#include "rig_fixture.hpp"
#include "scenario.hpp"
#include "scenario_world.hpp"
#include "shm/rig.hpp"
#include "support/physics_image.hpp"
#include "support/temp_env.hpp"
#include "vehicle_model.hpp"

namespace drovara::collision {
namespace {

// A street heading -z, a box in its lane 110 m down it and the ground under it; the truck 20 m
// down the street, with a trailer when `trailer` is set.
std::string street_with_box(bool trailer) {
  return fmt::format(R"({{"schema": 1, "name": "box in the lane", "game": "eut2",
    "roads": [{{"id": "street", "lanes": 1, "start": {{"x": 0, "z": 0, "heading_deg": 0}}, "pieces": [{{"straight": 400}}]}}],
    "route": ["street"],
    "obstacles": [
      {{"kind": "box", "x": 0, "y": 1, "z": -110, "heading_deg": 0, "size": [2.5, 2, 2]}},
      {{"kind": "terrain", "x": 0, "y": -0.5, "z": -200, "size": [40, 1, 400]}}],
    "truck": {{"place": {{"on": "street", "along": 20}}, "wheelbase": 4.0{}}}}})",
                     trailer ? R"(, "trailer_length": 8.5)" : "");
}

// The rig as the stand-in game's truck reports it in its configurations, kept in the plug-in's
// rig slots and written to the metadata file, read back as the controller reads it.
shm::rig::RigResult reported_rig(const tools::VehicleModel& model, const std::filesystem::path& file) {
  plugin::RigState rig;
  rig.game_id = {'e', 'u', 't', '2'};
  rig.game_process_id = 1;
  rig.session_id = 1;
  rig.config_seq = 1;
  for (auto& event : model.configurations()) {
    if (const auto slot = plugin::rig_slot_for(event.id)) {
      plugin::update_rig_slot(rig.slots[*slot], event.attributes.empty() ? nullptr : event.attributes.data());
    }
  }
  std::ofstream(file, std::ios::binary) << plugin::rig_metadata::rig_metadata_document(rig);
  shm::TelemetrySnapshot frame;
  frame.game_id = "eut2";
  frame.game_process_id = 1;
  frame.session_id = 1;
  frame.rig_metadata_schema = 1;
  frame.rig_metadata_seq = 1;
  frame.truck_id = "vehicle.standin.truck";
  return shm::rig::load_rig_metadata(frame, file);
}

class ScenarioWorldScan : public ::testing::Test {
 protected:
  void lay_out(bool trailer) {
    auto s = tools::parse_scenario(street_with_box(trailer));
    ASSERT_TRUE(s) << s.error().message;
    world.emplace(*s);
    ASSERT_TRUE(world->physics_data());
    build = testing::eut2_build_with(*world->physics_data());
    const tools::ScenarioPose p = world->truck_start();
    scope.game_id = "eut2";
    scope.game_process_id = 1;
    scope.session_id = 1;
    scope.pos_x = p.x;
    scope.pos_y = 0.0;
    scope.pos_z = p.z;
    scope.heading = 0.0;
  }

  std::optional<tools::ScenarioWorld> world;
  native::GameBuild build;
  RigTelemetryScope scope;
};

// Without a trailer the rig is the tractor alone, its box the tractor's as the host judges
// contacts: from 1 m behind the rear axle (where the truck stands) to 1.5 m ahead of the front
// axle, and with a height. With a trailer the chain has its body too.
TEST_F(ScenarioWorldScan, TheRigsBodiesAreTheTractorAndItsTrailerWithTheirBoxes) {
  for (const bool trailer : {false, true}) {
    SCOPED_TRACE(trailer ? "with a trailer" : "tractor alone");
    ASSERT_NO_FATAL_FAILURE(lay_out(trailer));
    const auto memory = world->image().memory();
    const auto bodies = capture::read_rig_bodies(*memory, testing::ImageBuilder::kModuleBase, build, scope);
    ASSERT_TRUE(bodies) << bodies.error().message;
    ASSERT_EQ(bodies->size(), trailer ? 2u : 1u);
    const auto& tractor = bodies->front();
    EXPECT_NEAR(tractor.position.z, *scope.pos_z, 1e-3);
    EXPECT_NEAR(tractor.bounds_min.z, -5.5, 1e-6);  // forward is -z in the body's frame
    EXPECT_NEAR(tractor.bounds_max.z, 1.0, 1e-6);
    for (const auto& b : *bodies) {
      SCOPED_TRACE(b.index);
      EXPECT_GT(b.bounds_max.x - b.bounds_min.x, 2.0);
      EXPECT_GT(b.bounds_max.y - b.bounds_min.y, 2.0);
      EXPECT_GT(b.bounds_min.y, 0.0);  // the floor clears the road
    }
  }
}

// The guard's sweep takes the rig the stand-in game reports in its configurations together with
// the bodies its world lays out: the trailer's hook sits on the tractor's, and every axle stands
// inside its unit's box where the model turns the truck: the front axle one wheelbase ahead of the
// rear axle, the trailer's tandem centred the trailer's length behind the hinge on that axle.
TEST_F(ScenarioWorldScan, TheGuardsSweepTakesTheRigTheGameReports) {
  testing::TempDir dir;
  for (const bool trailer : {false, true}) {
    SCOPED_TRACE(trailer ? "with a trailer" : "tractor alone");
    ASSERT_NO_FATAL_FAILURE(lay_out(trailer));
    tools::VehicleModel::Config config;
    config.wheelbase_m = 4.0;
    if (trailer) config.trailer_length_m = 8.5;
    const auto metadata = reported_rig(tools::VehicleModel(config), dir / "rig.json");
    ASSERT_TRUE(metadata) << metadata.error().message;
    const auto memory = world->image().memory();
    const auto bodies = capture::read_rig_bodies(*memory, testing::ImageBuilder::kModuleBase, build, scope);
    ASSERT_TRUE(bodies) << bodies.error().message;

    path::SweepScope at;
    at.game_id = "eut2";
    at.truck_id = "vehicle.standin.truck";
    at.rig_metadata_seq = 1;
    at.speed_ms = 10;
    at.session_id = 1;
    at.game_process_id = 1;
    at.trailer_connected = trailer;
    // The street's lane from its start down -z; the truck stands 20 m down it.
    const auto street = path::fixture::straight_road(400);
    const auto swept = path::sweep_rig(street, 20.0 / 100.0, at, *bodies, metadata, 0.0);
    ASSERT_TRUE(swept) << path::rig_path_error_text(swept.error());
    EXPECT_TRUE(swept->rig_verified);
    ASSERT_EQ(swept->wheel_points.size(), bodies->size());

    // The street runs along -z, so each body's frame is its place moved: z grows to the rear.
    const double rear_axle = *scope.pos_z;
    const std::vector<double> axle_groups = trailer ? std::vector<double>{rear_axle - 2.0, rear_axle + 8.5}
                                                    : std::vector<double>{rear_axle - 2.0};
    for (std::size_t k = 0; k < bodies->size(); ++k) {
      SCOPED_TRACE(k);
      const auto& body = (*bodies)[k];
      double sum = 0;
      for (const auto& w : swept->wheel_points[k]) {
        EXPECT_GT(w.z, body.position.z + body.bounds_min.z);
        EXPECT_LT(w.z, body.position.z + body.bounds_max.z);
        sum += w.z;
      }
      // The tractor's wheels average between its axles; the trailer's at its tandem's centre.
      EXPECT_NEAR(sum / static_cast<double>(swept->wheel_points[k].size()), axle_groups[k], 1e-4);
    }
    EXPECT_DOUBLE_EQ(shm::rig::truck_wheelbase(metadata), 4.0);
  }
}

// The scene's filter pairs the world's box and ground with the rig's shapes: the assembly keeps
// both as decided obstacles (the ground may carry the truck), and the rig's own shapes are known.
TEST_F(ScenarioWorldScan, TheSceneKeepsTheBoxAndTheGroundForTheRig) {
  ASSERT_NO_FATAL_FAILURE(lay_out(false));
  const auto memory = world->image().memory();
  native::scene::SceneCache cache(true);
  const native::scene::SceneCaptureScope at{"eut2", 1, 1, scope.pos_x, scope.pos_y, scope.pos_z};
  const auto captured =
      native::scene::capture_physics_scene(cache, *memory, testing::ImageBuilder::kModuleBase, build, at, {});
  ASSERT_EQ(captured.status, "available") << fmt::format("{}", fmt::join(captured.messages, "; "));
  const capture::SceneSnapshot scene = guard::assemble_scene(capture::scene_snapshot(captured));
  EXPECT_EQ(scene.status, "available");
  EXPECT_EQ(scene.own_shapes.size(), 1u);
  ASSERT_EQ(world->obstacle_actors().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "box" : "ground");
    const auto kept = std::find_if(scene.obstacles.begin(), scene.obstacles.end(), [&](const auto& e) {
      return e.actor_reference == world->obstacle_actors()[i];
    });
    ASSERT_NE(kept, scene.obstacles.end());
    EXPECT_EQ(kept->shape_kind, i == 0 ? "box" : "triangles");
    EXPECT_EQ(kept->excluded_from_support, 0);
  }
}

}  // namespace
}  // namespace drovara::collision

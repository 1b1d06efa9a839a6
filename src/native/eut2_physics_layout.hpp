#pragma once
// The memory layout the physics scene readers rely on: the class tables and globals of one exact
// Euro Truck Simulator 2 build, as offsets from the main module's base. They are not part of
// `GameBuild`, so is_exact_physics_build guards every use: on any other build these numbers would
// name unrelated memory. Supporting another build means another table and another check.

#include <array>
#include <cstdint>
#include <string_view>

#include "native/game_build.hpp"

namespace drovara::native {

struct Eut2PhysicsLayout {
  // The one build the table belongs to (its PE time stamp and image size).
  std::uint32_t time_stamp;
  std::uint32_t image_size;

  // Globals.
  std::uint64_t physics_singleton_global;  // holds the physics singleton's address
  std::uint64_t actor_flag_offset_table;   // 16 entries of 8 bytes
  std::uint64_t scene_filter_function;     // also the start of the digested code window

  // Classes: an object is of one when its first 8 bytes are module base + the offset.
  std::uint64_t physics_singleton_class;
  std::uint64_t scene_class;
  std::uint64_t scene_origin_class;
  std::uint64_t dynamic_actor_class;
  std::uint64_t static_actor_class;
  std::uint64_t shape_class;
  std::uint64_t triangle_mesh_class;
  std::uint64_t convex_mesh_class;
  std::uint64_t physics_body_class;
  std::uint64_t traffic_trailer_class;
  std::uint64_t traffic_trailer_adapter_class;
  std::array<std::uint64_t, 3> physics_link_classes;  // the first holds its unit one step further
  std::array<std::uint64_t, 5> physics_unit_classes;  // the first two carry a third body
};

inline constexpr Eut2PhysicsLayout kEut2PhysicsLayout{
    .time_stamp = 0x6AF6FD2F,
    .image_size = 0x39F8000,
    .physics_singleton_global = 0x30AC160,
    .actor_flag_offset_table = 0x3081910,
    .scene_filter_function = 0x1664C40,
    .physics_singleton_class = 0x2554528,
    .scene_class = 0x25566F8,
    .scene_origin_class = 0x249D958,
    .dynamic_actor_class = 0x255C400,
    .static_actor_class = 0x255B618,
    .shape_class = 0x2558530,
    .triangle_mesh_class = 0x25526E0,
    .convex_mesh_class = 0x2552918,
    .physics_body_class = 0x249E150,
    .traffic_trailer_class = 0x2413818,
    .traffic_trailer_adapter_class = 0x2419EA8,
    .physics_link_classes = {0x2417D70, 0x2417C10, 0x2417CC0},
    .physics_unit_classes = {0x2332578, 0x22D6088, 0x23312A8, 0x22F8C00, 0x22D4B58},
};

static_assert(kEut2PhysicsLayout.scene_filter_function == kCodeWindow.relative_address);

// Whether the layout above describes this game and build: game id exactly "eut2" and the build's
// time stamp and image size those of the table.
inline bool is_exact_physics_build(std::string_view game_id, const GameBuild& build) {
  return game_id == "eut2" && build.time_stamp == kEut2PhysicsLayout.time_stamp &&
         build.image_size == kEut2PhysicsLayout.image_size;
}

}  // namespace drovara::native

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

  // Fields (byte offsets into the objects named).
  std::uint64_t singleton_scene_list;      // 16 bytes: data u64, count u32, capacity u32
  std::uint64_t scene_origin;              // the scene's origin object
  std::uint64_t scene_filter_block;        // 32 bytes: constants u64, size u32, unused u32, function u64, word u64
  std::uint64_t scene_actor_list;          // 12 bytes: actor array u64, count u32
  std::uint64_t origin_position;           // 16 bytes of sector position
  std::uint64_t registry_vehicle_list;     // 24-byte header of the game array at 0xF0 (16-byte entries)
  std::uint64_t registry_proxy_list;       // 24-byte header of the game array at 0x210 (8-byte entries)
  std::uint64_t traffic_vehicle_adapter;   // the vehicle's class-8 object (motion record and physics adapter)
  std::uint64_t chain_back_link;           // trailers and trailer proxies: the object before
  std::uint64_t chain_next;                // the next trailer (proxy) in the chain
  std::uint64_t traffic_trailer_adapter;
  std::uint64_t adapter_body;              // traffic adapters: the physics body
  std::uint64_t proxy_position;            // 16 bytes of sector position
  std::uint64_t proxy_link;                // the first proxy's vehicle adapter (physics link)
  std::uint64_t trailer_proxy_link;
  std::uint64_t link_unit;                 // the physics unit, or for the first link class its holder
  std::uint64_t link_unit_holder_unit;     // the unit within that holder
  std::uint64_t link_position;             // 16 bytes of sector position, first link class only
  std::array<std::uint64_t, 3> unit_bodies;  // the third only for the first two unit classes
  std::uint64_t body_actor;                // the body's dynamic actor
  std::uint64_t body_owner_word;           // read only so that its change is noticed
  std::uint64_t actor_body;                // dynamic actors: back-link to the body
  std::uint64_t actor_scene_link;          // 12 bytes: scene address + 16, state word u32
  std::uint64_t actor_type;                // u16: 6 dynamic, 7 static
  std::uint64_t actor_shapes;              // the shape array, or the only shape
  std::uint64_t actor_shape_count;         // u16
  std::uint64_t actor_flag_word;           // u32
  std::uint64_t actor_flag_bytes;          // + k from the module's flag offset table
  std::uint64_t actor_link;                // flag block pointer (flag word bit 0) and pose link
  std::uint64_t dynamic_record_size;
  std::uint64_t dynamic_body_to_actor_pose;
  std::uint64_t dynamic_body_pose;
  std::uint64_t dynamic_pose_word;         // u32: bit 9 takes the body-to-actor pose from the link
  std::uint64_t dynamic_linked_pose;       // in the pose link's object
  std::uint64_t static_record_size;
  std::uint64_t static_pose;
  std::uint64_t static_linked_pose;        // in the pose link's object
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
    .singleton_scene_list = 8,
    .scene_origin = 8,
    .scene_filter_block = 0x1060,
    .scene_actor_list = 0x2648,
    .origin_position = 0x110,
    .registry_vehicle_list = 0xF8,
    .registry_proxy_list = 0x218,
    .traffic_vehicle_adapter = 0x238,
    .chain_back_link = 0x60,
    .chain_next = 0x68,
    .traffic_trailer_adapter = 0x120,
    .adapter_body = 0x20,
    .proxy_position = 0x28,
    .proxy_link = 0x208,
    .trailer_proxy_link = 0xF0,
    .link_unit = 8,
    .link_unit_holder_unit = 0x20,
    .link_position = 0x24C,
    .unit_bodies = {0x30, 0x478, 0x1278},
    .body_actor = 0xF8,
    .body_owner_word = 0x58,
    .actor_body = 0x10,
    .actor_scene_link = 0x60,
    .actor_type = 8,
    .actor_shapes = 0x28,
    .actor_shape_count = 0x30,
    .actor_flag_word = 0x68,
    .actor_flag_bytes = 0x6C,
    .actor_link = 0x70,
    .dynamic_record_size = 384,
    .dynamic_body_to_actor_pose = 0xB0,
    .dynamic_body_pose = 0x140,
    .dynamic_pose_word = 0x17C,
    .dynamic_linked_pose = 0xE0,
    .static_record_size = 176,
    .static_pose = 0x90,
    .static_linked_pose = 0xB0,
};

static_assert(kEut2PhysicsLayout.scene_filter_function == kCodeWindow.relative_address);

// Whether the layout above describes this game and build: game id exactly "eut2" and the build's
// time stamp and image size those of the table.
inline bool is_exact_physics_build(std::string_view game_id, const GameBuild& build) {
  return game_id == "eut2" && build.time_stamp == kEut2PhysicsLayout.time_stamp &&
         build.image_size == kEut2PhysicsLayout.image_size;
}

}  // namespace drovara::native

#pragma once
// ImageBuilder: builds a game memory image record by record, the way the game lays it out: the
// main module at 0x140000000 with its PE header and globals, objects on a heap from
// 0x10_0000_0000, and the game's arrays. Later readers add the writers of the records they read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "native/game_build.hpp"
#include "support/fake_game_memory.hpp"
#include "support/memory_image.hpp"

namespace drovara::testing {

class ImageBuilder {
 public:
  static constexpr std::uint64_t kModuleBase = 0x140000000;
  static constexpr std::uint64_t kHeapBase = 0x10'0000'0000;
  static constexpr std::uint32_t kPeOffset = 0x100;  // e_lfanew of the headers written here

  ImageBuilder();

  // The main module of this build: its range, file name and game, and a PE header with the
  // build's time stamp and image size. The build's relative addresses serve global().
  ImageBuilder& pe_header(const native::GameBuild& build);
  // The global of relative-address `index` holds `value`; returns the global's address.
  std::uint64_t global(std::size_t index, std::uint64_t value);
  // The absolute address of relative-address `index` (module base + offset).
  std::uint64_t address_of(std::size_t index) const;

  // `size` zero bytes from the heap, aligned; the next allocation follows them.
  std::uint64_t alloc(std::uint64_t size, std::uint64_t align = 16);
  // The next allocation lands at exactly this address (the heap goes on after it).
  ImageBuilder& place_at(std::uint64_t address);
  // An object of the class at relative address `class_rva`: its first 8 bytes are
  // module base + class_rva. Returns its address.
  std::uint64_t object(std::uint64_t class_rva, std::uint64_t size);
  // A game array in the field at `field` (header at field + 8: data, count, capacity) with the
  // elements' bytes on the heap; `count` elements of elements.size() / count bytes. Returns the
  // data address (0 for no elements).
  std::uint64_t game_array(std::uint64_t field, std::span<const std::uint8_t> elements, std::uint64_t count,
                           std::optional<std::uint64_t> capacity = std::nullopt);
  // A 24-byte array header written at `at` itself, for readers that read headers directly.
  void raw_header(std::uint64_t at, std::uint64_t data, std::uint64_t count, std::uint64_t capacity);

  // Little-endian writers.
  void u8(std::uint64_t at, std::uint8_t v);
  void u16(std::uint64_t at, std::uint16_t v);
  void u32(std::uint64_t at, std::uint32_t v);
  void u64(std::uint64_t at, std::uint64_t v);
  void i32(std::uint64_t at, std::int32_t v);
  void f32(std::uint64_t at, float v);
  void f64(std::uint64_t at, double v);
  void bytes(std::uint64_t at, std::span<const std::uint8_t> b);

  std::uint64_t module_base() const { return kModuleBase; }
  const MemoryImage& image() const { return image_; }
  std::unique_ptr<FakeGameMemory> memory() const { return std::make_unique<FakeGameMemory>(image_); }
  util::Status save(const std::filesystem::path& file) const { return image_.save(file); }

 private:
  template <class T>
  void put(std::uint64_t at, T v);

  MemoryImage image_;
  std::optional<native::GameBuild> build_;
  std::uint64_t heap_ = kHeapBase;
  std::optional<std::uint64_t> placed_;
};

// Map items as the game lays them out: 336 bytes, the kind byte at +10. A road runs from its start
// node (+96) to its end node (+104) and has a look record (+120) and a length (+320). A prefab
// (junction) lists its nodes from +96 (at most six: the link object sits at +144), names its link
// object at +144, whose +240 is the prefab descriptor, and holds its placement at +304.
inline constexpr std::uint64_t kMapItemBytes = 336;
// A zeroed map item, for items and nodes that must name each other before either is written.
std::uint64_t map_item(ImageBuilder& b);

struct RoadItemRecord {
  std::uint8_t kind = 3;          // +10
  std::uint32_t flags = 0;        // +52; bit 25 is the flag the lane builders report
  std::uint64_t start_node = 0;   // +96
  std::uint64_t end_node = 0;     // +104
  std::uint64_t look = 0;         // +120: a record from road_look(), 0 for none
  float length = 0;               // +320, m
};
// A look record with this look id at +8; roads of one look share it.
std::uint64_t road_look(ImageBuilder& b, std::uint32_t look_id);
void road_item(ImageBuilder& b, std::uint64_t item, const RoadItemRecord& road);
std::uint64_t road_item(ImageBuilder& b, const RoadItemRecord& road);

// One 132-byte navigation curve, in the prefab's own frame.
struct NavCurveRecord {
  std::uint32_t flags = 0;               // +8: 0x4 off, 0x10 left, 0x8 right, 0x60 access, bit 15, class << 16
  std::array<float, 3> start{};          // +16 x, y, z
  std::array<float, 3> end{};            // +28
  std::array<float, 4> start_rotation{1, 0, 0, 0};  // +40 w, x, y, z; identity faces -z
  std::array<float, 4> end_rotation{1, 0, 0, 0};    // +56
  float length = 0;                      // +72, m
  std::vector<std::int32_t> next;        // +76.. the following curves
  std::optional<std::uint32_t> next_count;  // +108; next.size() unless given
  std::uint64_t id = 0;                  // +120
};
std::vector<std::uint8_t> nav_curve_bytes(const NavCurveRecord& curve);
// The rotation about the vertical axis that turns the forward axis (0, 0, -1) to (dx, dz).
std::array<float, 4> heading_rotation(double dx, double dz);
// A straight curve from a to b facing along it, as long as it is.
NavCurveRecord straight_nav_curve(std::array<float, 3> a, std::array<float, 3> b);

// A prefab model: the descriptor's 68-byte header, its curves at `curve_offset` and its spawn
// points (32 bytes each below version 24, else 36; the kind at +28) after them. The overrides write
// header values that do not match the arrays.
struct PrefabRecord {
  std::uint32_t version = 24;          // +0
  std::uint32_t node_count = 0;        // +4
  std::vector<NavCurveRecord> curves;  // count at +8, offset at +52
  std::vector<std::uint32_t> spawn_kinds;  // count at +20, offset at +64; 13 is a company
  std::optional<std::uint32_t> curve_count, curve_offset, spawn_count, spawn_offset;
  std::vector<std::array<float, 3>> spawn_positions;  // +0 local x, y, z of spawn point i, where given
};
struct PrefabObjects {
  std::uint64_t link = 0, descriptor = 0, curves = 0, spawn_points = 0;
};
// The descriptor and a link object naming it; items of the same model share the link.
PrefabObjects prefab(ImageBuilder& b, const PrefabRecord& model);

struct PrefabPlacementRecord {
  std::array<float, 3> origin{};              // +0 local x, y, z
  std::int16_t sector_x = 0, sector_z = 0;    // +12, +14; world = local + 512 sector
  std::array<float, 4> rotation{1, 0, 0, 0};  // +16 w, x, y, z
};
struct PrefabItemRecord {
  std::uint8_t kind = 4;
  std::vector<std::uint64_t> nodes;  // from +96
  std::uint64_t link = 0;            // +144, a PrefabObjects link
  PrefabPlacementRecord placement;   // +304
};
void prefab_item(ImageBuilder& b, std::uint64_t item, const PrefabItemRecord& junction);
std::uint64_t prefab_item(ImageBuilder& b, const PrefabItemRecord& junction);

// A game lane object: its class at +0, the f32 at +112, the lane bits at +116 (the slot byte at +119
// is their top byte), its lane group at +120 and two u32 indices at +128 and +132.
struct GameLaneObject {
  std::size_t class_index = 3;  // relative-address index of the class: 3 road lanes, 2 junction lanes
  float length = 0;             // +112, m
  std::uint32_t bits = 0;       // +116
  std::optional<std::uint8_t> slot;  // +119, over the bits' top byte
  std::uint64_t group = 0;      // +120
  std::uint32_t first_index = 0, last_index = 0;  // +128, +132
};
std::uint64_t game_lane_object(ImageBuilder& b, const GameLaneObject& lane);
// A lane group: the road items it spans in the +600 array (24-byte entries, the item address
// first) and its lanes in the +640 array (8-byte addresses).
struct LaneGroupObjects {
  std::uint64_t group = 0, items = 0, lanes = 0;  // the group and its two arrays' data
};
LaneGroupObjects lane_group(ImageBuilder& b, const std::vector<std::uint64_t>& items,
                            const std::vector<std::uint64_t>& lanes);
// The traffic registry's +240 list of lane-position records, 16-byte entries (address first).
void registry_lane_records(ImageBuilder& b, std::uint64_t registry, const std::vector<std::uint64_t>& records);
// The planned lane list of a lane-position record: one 24-byte node per lane (+0 next, +16 the
// lane), the count at +248 (the node count unless given) and the first node at +256.
std::vector<std::uint64_t> planned_lanes(ImageBuilder& b, std::uint64_t record, const std::vector<std::uint64_t>& lanes,
                                         std::optional<std::uint64_t> count = std::nullopt);

// The owner of a road lane object (its +120): the roads it spans in a game array at +600 of
// 16-byte entries, the item address first. Returns the owner.
std::uint64_t road_lane_owner(ImageBuilder& b, const std::vector<std::uint64_t>& roads);

// One of the traffic registry's further lists of 16-byte entries (address first) at `field`: the
// +280 and +320 lists, whose entries only count.
void registry_entry_list(ImageBuilder& b, std::uint64_t registry, std::uint64_t field,
                         const std::vector<std::uint64_t>& entries);
// A company prefab: the model with one more spawn point, of the company kind 13.
PrefabObjects company_prefab(ImageBuilder& b, PrefabRecord model);
// The map object's item-address array: the addresses on the heap and their header read directly
// at map object + 24 (data, count, capacity; capacity defaults to the count). Returns the data.
std::uint64_t map_item_array(ImageBuilder& b, std::uint64_t map_object, const std::vector<std::uint64_t>& items,
                             std::optional<std::uint64_t> capacity = std::nullopt);

// A trigger item: 480 bytes, kind 34 at +10, two bounding points (x at +12 and +32, z at +20 and
// +40) and eight action tokens at +416.
inline constexpr std::uint64_t kTriggerItemBytes = 480;
inline constexpr std::uint64_t kHudParkingTokenValue = 0x18991b7a99e279c;
struct TriggerItemRecord {
  std::uint8_t kind = 34;
  float x1 = 0, z1 = 0, x2 = 0, z2 = 0;
  std::array<std::uint64_t, 8> tokens{};
};
std::uint64_t trigger_item(ImageBuilder& b, const TriggerItemRecord& trigger);

}  // namespace drovara::testing

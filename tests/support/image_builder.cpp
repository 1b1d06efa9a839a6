/*
 * Lays out game objects byte by byte in a synthetic process image. pe_header comes first where a
 * build's addresses are needed, because address_of takes them from the build it stores. alloc
 * hands out zeroed blocks from a growing heap, and most of the free functions fill a record in a
 * local buffer and write it there in one go. Objects refer to each other by plain 64-bit
 * addresses, so a target is allocated before its address is stored. Many counts, capacities and
 * offsets can be overridden, which lets a test build records that contradict their own data.
 */
#include "support/image_builder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "native/game_process.hpp"

namespace drovara::testing {

ImageBuilder::ImageBuilder() = default;

template <class T>
void ImageBuilder::put(std::uint64_t at, T v) {
  std::array<std::uint8_t, sizeof(T)> b{};
  std::memcpy(b.data(), &v, sizeof(T));  // little-endian hosts only, as the reader
  image_.write(at, b);
}

void ImageBuilder::u8(std::uint64_t at, std::uint8_t v) { put(at, v); }
void ImageBuilder::u16(std::uint64_t at, std::uint16_t v) { put(at, v); }
void ImageBuilder::u32(std::uint64_t at, std::uint32_t v) { put(at, v); }
void ImageBuilder::u64(std::uint64_t at, std::uint64_t v) { put(at, v); }
void ImageBuilder::i32(std::uint64_t at, std::int32_t v) { put(at, v); }
void ImageBuilder::f32(std::uint64_t at, float v) { put(at, v); }
void ImageBuilder::f64(std::uint64_t at, double v) { put(at, v); }
void ImageBuilder::bytes(std::uint64_t at, std::span<const std::uint8_t> b) { image_.write(at, b); }

// Must run before address_of, global and game_lane_object, which throw while build_ is empty.
ImageBuilder& ImageBuilder::pe_header(const native::GameBuild& build) {
  build_ = build;
  image_.module = {kModuleBase, build.image_size, std::string(native::game_module_name(build.game)), build.game};
  u16(kModuleBase, 0x5A4D);  // "MZ"
  // The DOS header keeps the position of the PE header at offset 60. From there the time stamp is
  // at 8, and the image size at 80: 4 bytes of signature, 20 of file header and 56 into the
  // optional header.
  u32(kModuleBase + 60, kPeOffset);
  u32(kModuleBase + kPeOffset, 0x4550);  // "PE\0\0"
  u32(kModuleBase + kPeOffset + 8, build.time_stamp);
  u32(kModuleBase + kPeOffset + 80, build.image_size);
  return *this;
}

// A relative address of 0 stands for an entry the build does not have. Throwing stops a test with
// a wrong index here, before anything is written at the module base.
std::uint64_t ImageBuilder::address_of(std::size_t index) const {
  if (!build_ || index >= build_->relative_addresses.size() || build_->relative_addresses[index] == 0) {
    throw std::logic_error("the image's build has no relative address " + std::to_string(index));
  }
  return kModuleBase + build_->relative_addresses[index];
}

// Returns the address of the global, not the value stored in it.
std::uint64_t ImageBuilder::global(std::size_t index, std::uint64_t value) {
  const std::uint64_t at = address_of(index);
  u64(at, value);
  return at;
}

// A pending place_at address is used as it is, without regard to align, and leaves heap_ where it
// was. A size of 0 maps nothing, so the next block may get the same address.
std::uint64_t ImageBuilder::alloc(std::uint64_t size, std::uint64_t align) {
  std::uint64_t at;
  if (placed_) {
    at = *placed_;
    placed_.reset();
  } else {
    // Rounds up to a multiple of align, which must not be 0: with heap_ at 1001 and align 16 the
    // block starts at 1008.
    at = (heap_ + align - 1) / align * align;
    heap_ = at + size;
  }
  // Mapped and zero, as fresh heap memory reads.
  if (size > 0) image_.write(at, std::vector<std::uint8_t>(size, 0));
  return at;
}

// Holds for the next alloc only, whichever function makes it. Before prefab(), for example, it
// places the descriptor and not the link. The caller picks a range that no other block uses.
ImageBuilder& ImageBuilder::place_at(std::uint64_t address) {
  placed_ = address;
  return *this;
}

// The first eight bytes point into the module at class_rva, which is why no object is smaller than
// 8 bytes.
std::uint64_t ImageBuilder::object(std::uint64_t class_rva, std::uint64_t size) {
  const std::uint64_t at = alloc(size < 8 ? 8 : size);
  u64(at, kModuleBase + class_rva);
  return at;
}

// The header starts 8 bytes past `field`: data at 8, count at 16, capacity at 24. count is written
// as given and need not match the elements. Without elements nothing is allocated and data is 0.
std::uint64_t ImageBuilder::game_array(std::uint64_t field, std::span<const std::uint8_t> elements, std::uint64_t count,
                                       std::optional<std::uint64_t> capacity) {
  std::uint64_t data = 0;
  if (!elements.empty()) {
    data = alloc(elements.size());
    bytes(data, elements);
  }
  raw_header(field + 8, data, count, capacity.value_or(count));
  return data;
}

void ImageBuilder::raw_header(std::uint64_t at, std::uint64_t data, std::uint64_t count, std::uint64_t capacity) {
  u64(at, data);
  u64(at + 8, count);
  u64(at + 16, capacity);
}

namespace {

// The type of the argument decides how many bytes are written, so a field's declared type must
// match its width in the record. The caller makes sure they fit in the buffer.
template <class T>
void put_item_field(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(T));
}

constexpr std::uint64_t kNavCurveRecordBytes = 132;
constexpr std::uint32_t kDefaultCurveOffset = 128;

}  // namespace

std::uint64_t map_item(ImageBuilder& b) { return b.alloc(kMapItemBytes, 16); }

std::uint64_t road_look(ImageBuilder& b, std::uint32_t look_id) {
  const std::uint64_t at = b.alloc(16);
  b.u32(at + 8, look_id);
  return at;
}

// Fills a block reserved earlier with map_item, so items and nodes can hold its address before its
// content is known. The whole item is written, so fields not set here become zero, whatever stood
// there.
void road_item(ImageBuilder& b, std::uint64_t item, const RoadItemRecord& road) {
  std::vector<std::uint8_t> bytes(kMapItemBytes, 0);
  bytes[10] = road.kind;
  put_item_field(bytes, 52, road.flags);
  put_item_field(bytes, 96, road.start_node);
  put_item_field(bytes, 104, road.end_node);
  put_item_field(bytes, 120, road.look);
  put_item_field(bytes, 320, road.length);
  b.bytes(item, bytes);
}

std::uint64_t road_item(ImageBuilder& b, const RoadItemRecord& road) {
  const std::uint64_t item = map_item(b);
  road_item(b, item, road);
  return item;
}

std::vector<std::uint8_t> nav_curve_bytes(const NavCurveRecord& curve) {
  std::vector<std::uint8_t> bytes(kNavCurveRecordBytes, 0);
  put_item_field(bytes, 8, curve.flags);
  for (std::size_t i = 0; i < 3; ++i) {
    put_item_field(bytes, 16 + 4 * i, curve.start[i]);
    put_item_field(bytes, 28 + 4 * i, curve.end[i]);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    put_item_field(bytes, 40 + 4 * i, curve.start_rotation[i]);
    put_item_field(bytes, 56 + 4 * i, curve.end_rotation[i]);
  }
  put_item_field(bytes, 72, curve.length);
  // Four links fit, at 76 to 88. The count at 108 is the full size of `next` unless next_count
  // overrides it, so five successors give four links and a count of 5.
  for (std::size_t k = 0; k < curve.next.size() && k < 4; ++k) put_item_field(bytes, 76 + 4 * k, curve.next[k]);
  put_item_field(bytes, 108, curve.next_count.value_or(static_cast<std::uint32_t>(curve.next.size())));
  put_item_field(bytes, 120, curve.id);
  return bytes;
}

// Gives a turn about the vertical axis as w, x, y, z, hence the half angles. For dx 1 and dz 0, a
// is -90 degrees and the result is about 0.707, 0, -0.707, 0.
std::array<float, 4> heading_rotation(double dx, double dz) {
  // R_y(a) (0, 0, -1) = (-sin a, 0, -cos a).
  const double a = std::atan2(-dx, -dz);
  return {static_cast<float>(std::cos(a / 2)), 0.0f, static_cast<float>(std::sin(a / 2)), 0.0f};
}

// A straight line does not turn, so both ends share one rotation. Height counts towards the length
// but not the rotation: from 0, 0, 0 to 3, 0, -4 the length is 5.
NavCurveRecord straight_nav_curve(std::array<float, 3> a, std::array<float, 3> b) {
  NavCurveRecord c;
  c.start = a;
  c.end = b;
  const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  c.start_rotation = c.end_rotation = heading_rotation(dx, dz);
  c.length = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
  return c;
}

// Puts header, curves and spawn points into one block, the descriptor, and then allocates a link
// object that points to it at offset 240.
PrefabObjects prefab(ImageBuilder& b, const PrefabRecord& model) {
  const std::uint32_t curve_offset = model.curve_offset.value_or(kDefaultCurveOffset);
  const std::uint64_t curves_end = curve_offset + kNavCurveRecordBytes * model.curves.size();
  // The version decides only the distance between points; the kind is at offset 28 of a point in
  // both layouts.
  const std::uint64_t point_size = model.version < 24 ? 32 : 36;
  // By default the points follow the curves at the next multiple of 16, but not before 128: one
  // curve ends at 128 + 132 = 260, so they start at 272.
  const std::uint32_t spawn_offset =
      model.spawn_offset.value_or(static_cast<std::uint32_t>(std::max<std::uint64_t>((curves_end + 15) / 16 * 16, 128)));
  const std::uint64_t spawn_end = model.spawn_kinds.empty() ? 0 : spawn_offset + point_size * model.spawn_kinds.size();
  // Covers whichever reaches farthest: the header, whose last field ends at 64 + 4 = 68, the
  // curves or the points. An empty table adds no room, though its offset is still written.
  std::vector<std::uint8_t> bytes(std::max<std::uint64_t>({68, model.curves.empty() ? 0 : curves_end, spawn_end}), 0);
  put_item_field(bytes, 0, model.version);
  put_item_field(bytes, 4, model.node_count);
  put_item_field(bytes, 8, model.curve_count.value_or(static_cast<std::uint32_t>(model.curves.size())));
  put_item_field(bytes, 20, model.spawn_count.value_or(static_cast<std::uint32_t>(model.spawn_kinds.size())));
  put_item_field(bytes, 52, curve_offset);
  put_item_field(bytes, 64, spawn_offset);
  for (std::size_t j = 0; j < model.curves.size(); ++j) {
    const auto c = nav_curve_bytes(model.curves[j]);
    std::copy(c.begin(), c.end(), bytes.begin() + static_cast<std::ptrdiff_t>(curve_offset + kNavCurveRecordBytes * j));
  }
  for (std::size_t i = 0; i < model.spawn_kinds.size(); ++i)
    put_item_field(bytes, spawn_offset + point_size * i + 28, model.spawn_kinds[i]);
  // Positions go with kinds by index. Surplus positions are dropped, and points without one stay
  // at zero.
  for (std::size_t i = 0; i < model.spawn_positions.size() && i < model.spawn_kinds.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k)
      put_item_field(bytes, spawn_offset + point_size * i + 4 * k, model.spawn_positions[i][k]);
  PrefabObjects o;
  o.descriptor = b.alloc(bytes.size());
  b.bytes(o.descriptor, bytes);
  o.curves = o.descriptor + curve_offset;
  o.spawn_points = o.descriptor + spawn_offset;
  o.link = b.alloc(248);
  b.u64(o.link + 240, o.descriptor);
  return o;
}

void prefab_item(ImageBuilder& b, std::uint64_t item, const PrefabItemRecord& junction) {
  std::vector<std::uint8_t> bytes(kMapItemBytes, 0);
  bytes[10] = junction.kind;
  // The node slots run from 96 up to the link at 144, so six fit and further nodes are left out.
  for (std::size_t i = 0; i < junction.nodes.size() && 96 + 8 * i < 144; ++i)
    put_item_field(bytes, 96 + 8 * i, junction.nodes[i]);
  put_item_field(bytes, 144, junction.link);
  const PrefabPlacementRecord& p = junction.placement;
  for (std::size_t i = 0; i < 3; ++i) put_item_field(bytes, 304 + 4 * i, p.origin[i]);
  put_item_field(bytes, 316, p.sector_x);
  put_item_field(bytes, 318, p.sector_z);
  for (std::size_t i = 0; i < 4; ++i) put_item_field(bytes, 320 + 4 * i, p.rotation[i]);
  b.bytes(item, bytes);
}

std::uint64_t prefab_item(ImageBuilder& b, const PrefabItemRecord& junction) {
  const std::uint64_t item = map_item(b);
  prefab_item(b, item, junction);
  return item;
}

std::uint64_t game_lane_object(ImageBuilder& b, const GameLaneObject& lane) {
  // address_of gives an absolute address, while object() adds the module base itself, so the base
  // is taken off here.
  const std::uint64_t at = b.object(b.address_of(lane.class_index) - ImageBuilder::kModuleBase, 144);
  b.f32(at + 112, lane.length);
  b.u32(at + 116, lane.bits);
  // The slot is the top byte of the word at 116 and must be written after it: bits 1 with slot 2
  // reads back as 0x02000001.
  if (lane.slot) b.u8(at + 119, *lane.slot);
  b.u64(at + 120, lane.group);
  b.u32(at + 128, lane.first_index);
  b.u32(at + 132, lane.last_index);
  return at;
}

// Items are 24-byte elements that begin with the address, lanes are bare 8-byte addresses. The
// second array header ends at 640 + 32 = 672, exactly the size of the group.
LaneGroupObjects lane_group(ImageBuilder& b, const std::vector<std::uint64_t>& items,
                            const std::vector<std::uint64_t>& lanes) {
  LaneGroupObjects g;
  g.group = b.alloc(672);
  std::vector<std::uint8_t> item_bytes(items.size() * 24);
  for (std::size_t i = 0; i < items.size(); ++i) std::memcpy(item_bytes.data() + 24 * i, &items[i], 8);
  g.items = b.game_array(g.group + 600, item_bytes, items.size());
  std::vector<std::uint8_t> lane_bytes(lanes.size() * 8);
  if (!lanes.empty()) std::memcpy(lane_bytes.data(), lanes.data(), lane_bytes.size());
  g.lanes = b.game_array(g.group + 640, lane_bytes, lanes.size());
  return g;
}

// Each record address fills the first half of a 16-byte element; the other half stays zero.
void registry_lane_records(ImageBuilder& b, std::uint64_t registry, const std::vector<std::uint64_t>& records) {
  std::vector<std::uint8_t> bytes(records.size() * 16);
  for (std::size_t i = 0; i < records.size(); ++i) std::memcpy(bytes.data() + 16 * i, &records[i], 8);
  b.game_array(registry + 240, bytes, records.size());
}

// Builds a singly linked list: the next node's address at 0, the lane at 16, and 0 as the last
// node's next. The count can be set apart from the real length, and an empty list has 0 as its
// head.
std::vector<std::uint64_t> planned_lanes(ImageBuilder& b, std::uint64_t record, const std::vector<std::uint64_t>& lanes,
                                         std::optional<std::uint64_t> count) {
  std::vector<std::uint64_t> nodes;
  // All nodes are allocated first, so that each one can be given the address of its successor.
  for (std::size_t i = 0; i < lanes.size(); ++i) nodes.push_back(b.alloc(24));
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    b.u64(nodes[i], i + 1 < nodes.size() ? nodes[i + 1] : 0);
    b.u64(nodes[i] + 16, lanes[i]);
  }
  b.u64(record + 248, count.value_or(lanes.size()));
  b.u64(record + 256, nodes.empty() ? 0 : nodes.front());
  return nodes;
}

// `field` is the array's start as game_array takes it, so the data pointer lands 8 bytes further
// on.
void registry_entry_list(ImageBuilder& b, std::uint64_t registry, std::uint64_t field,
                         const std::vector<std::uint64_t>& entries) {
  std::vector<std::uint8_t> bytes(entries.size() * 16);
  for (std::size_t i = 0; i < entries.size(); ++i) std::memcpy(bytes.data() + 16 * i, &entries[i], 8);
  b.game_array(registry + field, bytes, entries.size());
}

std::uint64_t road_lane_owner(ImageBuilder& b, const std::vector<std::uint64_t>& roads) {
  const std::uint64_t owner = b.alloc(640);
  registry_entry_list(b, owner, 600, roads);
  return owner;
}

// The model is a copy, so the caller's record stays unchanged. The added point comes last and has
// a position only if spawn_positions reaches its index.
PrefabObjects company_prefab(ImageBuilder& b, PrefabRecord model) {
  model.spawn_kinds.push_back(13);
  return prefab(b, model);
}

std::uint64_t map_item_array(ImageBuilder& b, std::uint64_t map_object, const std::vector<std::uint64_t>& items,
                             std::optional<std::uint64_t> capacity) {
  std::uint64_t data = 0;
  if (!items.empty()) {
    data = b.alloc(items.size() * 8, 8);
    std::vector<std::uint8_t> bytes(items.size() * 8);
    std::memcpy(bytes.data(), items.data(), bytes.size());
    b.bytes(data, bytes);
  }
  // The header goes exactly to offset 24, without the 8 bytes that game_array would add.
  b.raw_header(map_object + 24, data, items.size(), capacity.value_or(items.size()));
  return data;
}

std::uint64_t trigger_item(ImageBuilder& b, const TriggerItemRecord& trigger) {
  std::vector<std::uint8_t> bytes(kTriggerItemBytes, 0);
  bytes[10] = trigger.kind;
  put_item_field(bytes, 12, trigger.x1);
  put_item_field(bytes, 20, trigger.z1);
  put_item_field(bytes, 32, trigger.x2);
  put_item_field(bytes, 40, trigger.z2);
  // Tokens follow one another from 416 in steps of 8, and the last must end within
  // kTriggerItemBytes.
  for (std::size_t k = 0; k < trigger.tokens.size(); ++k) put_item_field(bytes, 416 + 8 * k, trigger.tokens[k]);
  const std::uint64_t item = b.alloc(kTriggerItemBytes, 16);
  b.bytes(item, bytes);
  return item;
}

}  // namespace drovara::testing

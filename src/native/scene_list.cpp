/*
 * Reads the game's physics scenes and works out which physics actors belong to the traffic and
 * proxies around the player. The scene list is checked from its singleton down and compared again
 * at the end, because the game keeps running during the reads. The ownership walk takes a set of
 * known scene addresses, follows the traffic registry's vehicles and proxies along their trailer
 * chains to their bodies, and gathers the actors in one shared result. Structure that does not
 * match clears that result's complete flag, while a failed read or an exceeded budget is returned
 * as an error. Reads given the dependency list are recorded in it.
 */
#include "native/scene_list.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "native/eut2_physics_layout.hpp"
#include "native/own_rig.hpp"
#include "native/scene_read_support.hpp"
#include "native/scene_shapes.hpp"

namespace drovara::native::scene {

namespace {

using detail::field_address;
using detail::memory_text;
using detail::pass_failure;
using detail::recorded_u64_at;

// These limits are checked before the arrays behind them are copied, so a nonsense count in game
// memory cannot ask for a huge read.
constexpr std::uint64_t kMaxScenes = 32;
constexpr std::uint64_t kMaxFilterConstantBytes = 4096;
constexpr std::uint64_t kMaxOwnershipVehicles = 1024;
constexpr std::uint64_t kMaxOwnershipProxies = 512;
constexpr std::size_t kVehicleChainObjects = 11;  // the vehicle and at most 9 trailers are followed
// The check runs after the insert and refuses at this size, so the head proxy and at most 4
// trailers are followed; the sixth object ends the walk.
constexpr std::size_t kProxyChainObjects = 6;
constexpr const char* kSceneListChanged = "physics scene list changed";

const Eut2PhysicsLayout& list_layout() { return kEut2PhysicsLayout; }

// The recorded class word as an offset from module base.
util::Result<std::uint64_t> recorded_class(const NativeRead& reader, std::uint64_t address, std::uint64_t module_base,
                                           DependencyList* dependencies) {
  auto word = read_u64_recorded(reader, address, dependencies);
  if (!word) return pass_failure(std::move(word));
  return detail::class_offset(*word, module_base);
}

template <std::size_t N>
bool one_of(std::uint64_t value, const std::array<std::uint64_t, N>& classes) {
  return std::find(classes.begin(), classes.end(), value) != classes.end();
}

// The values are as read. Callers compare count with their own budget and with capacity before
// they use data.
struct ListHeader {
  std::uint64_t data = 0;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
};

// A 24-byte game array header {data, count, capacity}, recorded.
util::Result<ListHeader> recorded_list_header(const NativeRead& reader, std::uint64_t base, std::uint64_t offset,
                                              DependencyList* dependencies) {
  auto at = field_address(base, offset);
  if (!at) return pass_failure(std::move(at));
  // One copy holds all three fields, so the count and the data address come from the same read.
  auto bytes = recorded_read(reader, *at, 24, dependencies);
  if (!bytes) return pass_failure(std::move(bytes));
  auto data = memory_text(field_u64(*bytes, 0));
  auto count = memory_text(field_u64(*bytes, 8));
  auto capacity = memory_text(field_u64(*bytes, 16));
  if (!data) return pass_failure(std::move(data));
  if (!count) return pass_failure(std::move(count));
  if (!capacity) return pass_failure(std::move(capacity));
  return ListHeader{*data, *count, *capacity};
}

util::Result<Bytes> recorded_elements(const NativeRead& reader, const ListHeader& h, std::uint64_t stride,
                                      DependencyList* dependencies) {
  // A product that does not fit 64 bits becomes an error here instead of a short read.
  auto len = memory_text(checked_mul(h.count, stride));
  if (!len) return pass_failure(std::move(len));
  return recorded_read(reader, h.data, *len, dependencies);
}

// A tail shorter than the stride is dropped. The stride must be at least 8, or the copy for the
// last entry would run past the buffer; the callers use 8 and 16.
std::vector<std::uint64_t> first_u64_per(const Bytes& bytes, std::size_t stride) {
  std::vector<std::uint64_t> out(bytes.size() / stride);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes.data() + i * stride, 8);
  return out;
}

// One scene of the list (step 4.2 to 4.7).
util::Result<PhysicsSceneEntry> read_scene_entry(const NativeRead& reader, std::uint64_t module_base,
                                                 std::uint64_t scene, bool code_window_verified,
                                                 DependencyList* dependencies) {
  const auto& layout = list_layout();
  // Class word and origin pointer come from one 16-byte copy, so layout.scene_origin must not
  // exceed 8 for the second copy below to stay inside it.
  auto head = memory_text(reader.read_bytes(scene, 16));
  if (!head) return pass_failure(std::move(head));
  std::uint64_t scene_class = 0;
  std::uint64_t origin = 0;
  std::memcpy(&scene_class, head->data(), 8);
  std::memcpy(&origin, head->data() + layout.scene_origin, 8);
  // The class is judged before the origin is followed, so a stale scene address is refused before
  // its pointer is used.
  if (scene_class != module_base + layout.scene_class || origin == 0) return util::fail("unknown physics scene origin");
  auto origin_class = memory_text(reader.read_address(origin));
  if (!origin_class) return pass_failure(std::move(origin_class));
  if (*origin_class != module_base + layout.scene_origin_class) return util::fail("unknown physics scene origin");
  auto position_at = field_address(origin, layout.origin_position);
  if (!position_at) return pass_failure(std::move(position_at));
  // The position is read without the dependency list, so a later change of it does not show up
  // there, unlike the filter data below.
  auto position = read_world_position(reader, *position_at);
  if (!position) return pass_failure(std::move(position));

  auto block_at = field_address(scene, layout.scene_filter_block);
  if (!block_at) return pass_failure(std::move(block_at));
  auto block = recorded_read(reader, *block_at, 32, dependencies);
  if (!block) return pass_failure(std::move(block));
  auto constants_at = memory_text(field_u64(*block, 0));
  auto size = memory_text(field_u32(*block, 8));
  auto function = memory_text(field_u64(*block, 16));
  auto word = memory_text(field_u64(*block, 24));
  if (!constants_at) return pass_failure(std::move(constants_at));
  if (!size) return pass_failure(std::move(size));
  if (!function) return pass_failure(std::move(function));
  if (!word) return pass_failure(std::move(word));
  // The constants are taken as whole 32-bit words, so a size of 4096 gives 1024 words, while 4098
  // is refused.
  if (*size > kMaxFilterConstantBytes || *size % 4 != 0) return util::fail("scene filter constant budget");
  auto constants = recorded_read(reader, *constants_at, *size, dependencies);
  if (!constants) return pass_failure(std::move(constants));
  auto words = memory_text(collect_u32_per_stride(*constants, 4));
  if (!words) return pass_failure(std::move(words));

  PhysicsSceneEntry e;
  e.filter_constants = std::move(*words);
  e.scene_address = scene;
  e.origin_address = origin;
  e.origin_x = (*position)[0];
  e.origin_y = (*position)[1];
  e.origin_z = (*position)[2];
  // The function is kept as an offset from the module base, which can be compared with the layout
  // wherever the module is loaded. An address below the base becomes 0 rather than wrapping round.
  e.filter_function = *function >= module_base ? *function - module_base : 0;
  e.filter_word = *word;
  // Both conditions are needed: the scene points at the expected function, and the caller has
  // verified the code window.
  e.filter_verified = e.filter_function == layout.scene_filter_function && code_window_verified;
  return e;
}

// An adapter's bodies, when it is of the class (its class word and body link in one copy).
util::Status walk_adapter(const NativeRead& reader, std::uint64_t module_base, std::uint64_t adapter,
                          std::uint64_t class_rva, const std::set<std::uint64_t>& known, DependencyList* dependencies,
                          SceneOwnership& out) {
  const auto& layout = list_layout();
  const FieldRange fields[] = {{adapter, 0, 8}, {adapter, layout.adapter_body, 8}};
  RecordedFields read(reader, fields, dependencies);
  auto word = read.u64(0);
  if (!word) return pass_failure(std::move(word));
  // Another class is not a read error. The walk carries on, but the result can no longer claim to
  // hold all bodies.
  if (*word != module_base + class_rva) {
    out.complete = false;
    return {};
  }
  auto body = read.u64(1);
  if (!body) return pass_failure(std::move(body));
  // The last argument asks for the body's owner word to be read as well; the proxy walk leaves it
  // out.
  auto in = body_in_known_scene(reader, module_base, *body, known, dependencies, out.actors, true);
  if (!in) return pass_failure(std::move(in));
  if (!*in) out.complete = false;
  return {};
}

// A traffic vehicle's adapter and trailer chain (ownership step 3.2 to 3.4).
util::Status walk_traffic_vehicle(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                  std::uint64_t vehicle, const std::set<std::uint64_t>& known,
                                  DependencyList* dependencies, SceneOwnership& out) {
  const auto& layout = list_layout();
  // The class-8 object is the vehicle's motion record to the traffic readers and its physics
  // adapter here: one object. Its adapter and next links in one copy.
  const FieldRange vehicle_fields[] = {{vehicle, layout.traffic_vehicle_adapter, 8}, {vehicle, layout.chain_next, 8}};
  RecordedFields of_vehicle(reader, vehicle_fields, dependencies);
  auto adapter = of_vehicle.u64(0);
  if (!adapter) return pass_failure(std::move(adapter));
  // A vehicle without an adapter has no bodies to add, so the result stays complete and its
  // trailers are still followed.
  if (*adapter != 0) {
    const std::uint64_t motion_class = build.relative_addresses[build_index::kVehicleMotionClass];
    if (auto s = walk_adapter(reader, module_base, *adapter, motion_class, known, dependencies, out); !s) return s;
  }

  // The set starts with the vehicle itself, so a trailer chain that leads back to it is caught as
  // a repeat.
  std::set<std::uint64_t> visited{vehicle};
  std::uint64_t previous = vehicle;
  auto next = of_vehicle.u64(1);
  if (!next) return pass_failure(std::move(next));
  std::uint64_t trailer = *next;
  while (trailer != 0) {
    // Stops a looping chain and an overlong one. The ninth trailer brings the set to 10 and is
    // read; the tenth brings it to 11 and ends the walk as incomplete.
    if (!visited.insert(trailer).second || visited.size() >= kVehicleChainObjects) {
      out.complete = false;
      return {};
    }
    // The trailer's class word, back link, adapter and next links in one copy.
    const FieldRange trailer_fields[] = {{trailer, 0, 8},
                                         {trailer, layout.chain_back_link, 8},
                                         {trailer, layout.traffic_trailer_adapter, 8},
                                         {trailer, layout.chain_next, 8}};
    RecordedFields of_trailer(reader, trailer_fields, dependencies);
    auto word = of_trailer.u64(0);
    if (!word) return pass_failure(std::move(word));
    if (*word != module_base + layout.traffic_trailer_class) {
      out.complete = false;
      return {};
    }
    auto back = of_trailer.u64(1);
    if (!back) return pass_failure(std::move(back));
    // Each trailer must point back at the object it was reached from, the first one at the
    // vehicle. A mismatch means the chain does not hold together, so nothing behind it is
    // followed.
    if (*back != previous) {
      out.complete = false;
      return {};
    }
    auto trailer_adapter = of_trailer.u64(2);
    if (!trailer_adapter) return pass_failure(std::move(trailer_adapter));
    if (*trailer_adapter != 0) {
      // A trailer adapter of another class leaves the ownership incomplete; the chain goes on.
      if (auto s = walk_adapter(reader, module_base, *trailer_adapter, layout.traffic_trailer_adapter_class, known,
                                dependencies, out);
          !s) {
        return s;
      }
    }
    // This has to move on before the next trailer is read, since that trailer's back link is
    // compared with it.
    previous = trailer;
    next = of_trailer.u64(3);
    if (!next) return pass_failure(std::move(next));
    trailer = *next;
  }
  return {};
}

// The bodies of one proxy's physics link (ownership step 6.3 to 6.5).
util::Status walk_proxy_link(const NativeRead& reader, std::uint64_t module_base, std::uint64_t link,
                             const std::set<std::uint64_t>& known, DependencyList* dependencies,
                             SceneOwnership& out) {
  const auto& layout = list_layout();
  auto link_class = recorded_class(reader, link, module_base, dependencies);
  if (!link_class) return pass_failure(std::move(link_class));
  // The class decides how the fields behind the link are laid out, so an unknown class is left
  // before any of them is read.
  if (!one_of(*link_class, layout.physics_link_classes)) {
    out.complete = false;
    return {};
  }
  auto unit = recorded_u64_at(reader, link, layout.link_unit, dependencies);
  if (!unit) return pass_failure(std::move(unit));
  // The first link class reaches its unit through a holder, which takes one more read; for the
  // others the field is the unit itself.
  if (*link_class == layout.physics_link_classes[0]) {
    unit = recorded_u64_at(reader, *unit, layout.link_unit_holder_unit, dependencies);
    if (!unit) return pass_failure(std::move(unit));
  }
  auto unit_class = recorded_class(reader, *unit, module_base, dependencies);
  if (!unit_class) return pass_failure(std::move(unit_class));
  if (!one_of(*unit_class, layout.physics_unit_classes)) {
    out.complete = false;
    return {};
  }
  // The first two unit classes have a third body slot. For the other classes only two are read, as
  // the third offset is not meant for them here.
  const bool third = *unit_class == layout.physics_unit_classes[0] || *unit_class == layout.physics_unit_classes[1];
  for (std::size_t i = 0; i < (third ? 3u : 2u); ++i) {
    auto body = recorded_u64_at(reader, *unit, layout.unit_bodies[i], dependencies);
    if (!body) return pass_failure(std::move(body));
    auto in = body_in_known_scene(reader, module_base, *body, known, dependencies, out.actors, false);
    if (!in) return pass_failure(std::move(in));
    // One body that cannot be placed does not stop the loop, so the actors of the remaining bodies
    // are still collected.
    if (!*in) out.complete = false;
  }
  return {};
}

// One proxy chain of another vehicle (ownership step 6).
util::Status walk_other_proxy(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                              std::uint64_t head, const std::set<std::uint64_t>& known, DependencyList* dependencies,
                              SceneOwnership& out) {
  const auto& layout = list_layout();
  // Unlike the vehicle walk, this set starts empty and the head is inserted by the loop, so the
  // limit counts the head too.
  std::set<std::uint64_t> visited;
  std::uint64_t previous = 0;
  std::uint64_t proxy = head;
  while (proxy != 0) {
    if (!visited.insert(proxy).second || visited.size() >= kProxyChainObjects) {
      out.complete = false;
      return {};
    }
    // The head has a different class, a different link offset and no back link to check; the
    // proxies behind it are read as trailers.
    const bool first = proxy == head && visited.size() == 1;
    const std::size_t class_index = first ? build_index::kVehicleProxyClass : build_index::kTrailerProxyClass;
    // The proxy's class word, back link, physics link and next link in one copy.
    const FieldRange fields[] = {{proxy, 0, 8},
                                 {proxy, layout.chain_back_link, first ? 0u : 8u},
                                 {proxy, first ? layout.proxy_link : layout.trailer_proxy_link, 8},
                                 {proxy, layout.chain_next, 8}};
    RecordedFields read(reader, fields, dependencies);
    auto word = read.u64(0);
    if (!word) return pass_failure(std::move(word));
    if (*word != module_base + build.relative_addresses[class_index]) {
      out.complete = false;
      return {};
    }
    if (!first) {
      auto back = read.u64(1);
      if (!back) return pass_failure(std::move(back));
      if (*back != previous) {
        out.complete = false;
        return {};
      }
    }
    auto link = read.u64(2);
    if (!link) return pass_failure(std::move(link));
    // A proxy without a physics link adds no bodies and does not make the result incomplete.
    if (*link != 0) {
      if (auto bodies = walk_proxy_link(reader, module_base, *link, known, dependencies, out); !bodies) return bodies;
    }
    previous = proxy;
    auto next = read.u64(3);
    if (!next) return pass_failure(std::move(next));
    proxy = *next;
  }
  return {};
}

}  // namespace

MemoryResult<std::vector<std::uint32_t>> collect_u32_per_stride(std::span<const std::uint8_t> bytes,
                                                                std::uint64_t stride) {
  // Input shorter than one stride gives an empty list, and this is tested before the stride is
  // judged. Longer input with a stride under 4 is an error, which also keeps 0 out of the division
  // below. Ten bytes at stride 4 give two words, and the last two bytes are ignored.
  if (bytes.size() < stride) return std::vector<std::uint32_t>{};
  if (stride < 4) return memory_failure(SliceOutOfBounds{0, 4, stride});
  std::vector<std::uint32_t> out(bytes.size() / stride);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes.data() + i * stride, 4);
  return out;
}

util::Result<std::vector<PhysicsSceneEntry>> read_scene_list(const NativeRead& reader, std::uint64_t module_base,
                                                             bool code_window_verified, DependencyList* dependencies) {
  const auto& layout = list_layout();
  auto global = field_address(module_base, layout.physics_singleton_global);
  if (!global) return pass_failure(std::move(global));
  auto singleton = memory_text(reader.read_address(*global));
  if (!singleton) return pass_failure(std::move(singleton));
  auto singleton_class = memory_text(reader.read_address(*singleton));
  if (!singleton_class) return pass_failure(std::move(singleton_class));
  // The list offset below is only meaningful for this class, so the class is checked before the
  // header is read.
  if (*singleton_class != module_base + layout.physics_singleton_class) return util::fail("unknown physics singleton");

  auto header_at = field_address(*singleton, layout.singleton_scene_list);
  if (!header_at) return pass_failure(std::move(header_at));
  // This header is 16 bytes with 32-bit count and capacity, unlike the 24-byte one the traffic
  // registry's lists use.
  auto header = memory_text(reader.read_bytes(*header_at, 16));
  if (!header) return pass_failure(std::move(header));
  auto data = memory_text(field_u64(*header, 0));
  auto count = memory_text(field_u32(*header, 8));
  auto capacity = memory_text(field_u32(*header, 12));
  if (!data) return pass_failure(std::move(data));
  if (!count) return pass_failure(std::move(count));
  if (!capacity) return pass_failure(std::move(capacity));
  // An empty list is refused as well. The capacity is compared without its top bit: a count of 3
  // with capacity 0x80000004 is compared with 4 and passes.
  if (*count == 0 || *count > kMaxScenes || *count > (*capacity & 0x7FFF'FFFFu)) {
    return util::fail("physics scene budget");
  }
  auto list = memory_text(reader.read_bytes(*data, std::uint64_t{*count} * 8));
  if (!list) return pass_failure(std::move(list));

  std::vector<PhysicsSceneEntry> entries;
  std::set<std::uint64_t> met;
  for (const std::uint64_t scene : first_u64_per(*list, 8)) {
    // A scene listed twice fails the whole read, so the entries returned have distinct addresses.
    if (!met.insert(scene).second) return util::fail("duplicate physics scene");
    auto entry = read_scene_entry(reader, module_base, scene, code_window_verified, dependencies);
    if (!entry) return pass_failure(std::move(entry));
    entries.push_back(std::move(*entry));
  }

  // The list must not have moved under the reads above: the header, the list and the singleton
  // copied again together, judged in that order.
  const ByteRange again_ranges[] = {{*header_at, 16}, {*data, std::uint64_t{*count} * 8}, {*global, 8}};
  auto again = reader.read_records(again_ranges);
  auto header_again = memory_text(std::move(again[0]));
  if (!header_again) return pass_failure(std::move(header_again));
  if (*header_again != *header) return util::fail(kSceneListChanged);
  auto list_again = memory_text(std::move(again[1]));
  if (!list_again) return pass_failure(std::move(list_again));
  if (*list_again != *list) return util::fail(kSceneListChanged);
  auto singleton_again = memory_text(record_value<std::uint64_t>(again[2]));
  if (!singleton_again) return pass_failure(std::move(singleton_again));
  // Without this last comparison the header and list could match while the global already points
  // at another singleton.
  if (*singleton_again != *singleton) return util::fail(kSceneListChanged);
  return entries;
}

util::Result<bool> body_in_known_scene(const NativeRead& reader, std::uint64_t module_base, std::uint64_t body,
                                       const std::set<std::uint64_t>& known_scenes, DependencyList* dependencies,
                                       std::set<std::uint64_t>& owned, bool read_owner_link) {
  const auto& layout = list_layout();
  // True means the body is accounted for, not that an actor was added. An empty slot, a body
  // without an actor and an actor outside any scene all count as accounted for; false makes the
  // callers clear the complete flag.
  if (body == 0) return true;
  // The body's class word, actor link and owner word, then the actor's class word, back link and
  // scene link: one copy each.
  const FieldRange body_fields[] = {
      {body, 0, 8}, {body, layout.body_actor, 8}, {body, layout.body_owner_word, read_owner_link ? 8u : 0u}};
  // Without read_owner_link the owner word has length 0, which keeps the field numbers the same.
  RecordedFields of_body(reader, body_fields, dependencies);
  auto body_word = of_body.u64(0);
  if (!body_word) return pass_failure(std::move(body_word));
  if (*body_word != module_base + layout.physics_body_class) return false;
  auto actor = of_body.u64(1);
  if (!actor) return pass_failure(std::move(actor));
  if (*actor == 0) return true;
  const FieldRange actor_fields[] = {{*actor, 0, 8}, {*actor, layout.actor_body, 8}, {*actor, layout.actor_scene_link, 12}};
  RecordedFields of_actor(reader, actor_fields, dependencies);
  auto actor_word = of_actor.u64(0);
  if (!actor_word) return pass_failure(std::move(actor_word));
  if (*actor_word != module_base + layout.dynamic_actor_class) return false;
  auto back = of_actor.u64(1);
  if (!back) return pass_failure(std::move(back));
  // The actor must point back at this body. A one-sided link suggests that one of the two has been
  // reused, so the actor is not claimed.
  if (*back != body) return false;
  auto link_bytes = of_actor.bytes(2);
  if (!link_bytes) return pass_failure(std::move(link_bytes));
  const Bytes link(link_bytes->begin(), link_bytes->end());
  auto state = memory_text(field_u32(link, 8));
  if (!state) return pass_failure(std::move(state));
  // The top two bits of the word give the state: 0x40000000 gives 1 and goes on to the scene
  // check, while 0xC0000000 gives 3 and ends here.
  const std::uint32_t top = *state >> 30;
  if (top == 0 || top == 3) return true;  // not in any scene
  if (read_owner_link) {
    // The value itself is not judged. Asking for it only after the state check keeps it out of the
    // record for actors that are in no scene.
    auto owner = of_body.u64(2);
    if (!owner) return pass_failure(std::move(owner));
  }
  std::uint64_t scene_link = 0;
  std::memcpy(&scene_link, link.data(), 8);
  // The link points 16 bytes into the scene, so a link of 0x5010 is looked up as scene 0x5000. The
  // lower bound keeps a small value from wrapping round in the subtraction.
  if (scene_link >= 16 && known_scenes.contains(scene_link - 16)) {
    owned.insert(*actor);
    return true;
  }
  return false;
}

util::Result<SceneOwnership> read_scene_ownership(const NativeRead& reader, std::uint64_t module_base,
                                                  const GameBuild& build, const SceneCaptureScope& scope,
                                                  const std::set<std::uint64_t>& known_scenes,
                                                  DependencyList* dependencies) {
  const auto& layout = list_layout();
  SceneOwnership out;
  // The flag starts true and the walks below only ever clear it, so one mismatch anywhere marks
  // the final result.
  out.complete = true;
  auto registry = recorded_u64_at(reader, module_base, build.relative_addresses[build_index::kTrafficRegistry],
                                  dependencies);
  if (!registry) return pass_failure(std::move(registry));

  auto vehicles = recorded_list_header(reader, *registry, layout.registry_vehicle_list, dependencies);
  if (!vehicles) return pass_failure(std::move(vehicles));
  // A count beyond the budget or the capacity is an error, not an incomplete result, as the list
  // itself cannot be relied on.
  if (vehicles->count > kMaxOwnershipVehicles || vehicles->count > vehicles->capacity) {
    return util::fail("NPC ownership budget");
  }
  auto vehicle_entries = recorded_elements(reader, *vehicles, 16, dependencies);
  if (!vehicle_entries) return pass_failure(std::move(vehicle_entries));
  // Every vehicle's class word in one copy, each recorded when its vehicle is looked at.
  const auto vehicle_list = first_u64_per(*vehicle_entries, 16);
  std::vector<FieldRange> class_words;
  for (const std::uint64_t vehicle : vehicle_list) {
    if (!is_absent_address(vehicle)) class_words.push_back({vehicle, 0, 8});
  }
  RecordedFields classes(reader, class_words, dependencies);
  const std::uint64_t vehicle_class = module_base + build.relative_addresses[build_index::kTrafficVehicleClass];
  // Advances only for entries that are not absent, in the same order in which class_words was
  // filled. Both loops must skip the same entries, or a vehicle would be judged by another one's
  // class word.
  std::size_t next_class = 0;
  for (const std::uint64_t vehicle : vehicle_list) {
    if (is_absent_address(vehicle)) continue;
    auto word = classes.u64(next_class++);
    if (!word) return pass_failure(std::move(word));
    // An entry of another class is passed over without clearing the complete flag, unlike a wrong
    // class further down a chain.
    if (*word != vehicle_class) continue;
    if (auto walked = walk_traffic_vehicle(reader, module_base, build, vehicle, known_scenes, dependencies, out);
        !walked) {
      return pass_failure(std::move(walked));
    }
  }

  auto proxies = recorded_list_header(reader, *registry, layout.registry_proxy_list, dependencies);
  if (!proxies) return pass_failure(std::move(proxies));
  if (proxies->count > kMaxOwnershipProxies || proxies->count > proxies->capacity) {
    return util::fail("own player proxy count");
  }
  if (proxies->count == 0) return out;
  auto proxy_entries = recorded_elements(reader, *proxies, 8, dependencies);
  if (!proxy_entries) return pass_failure(std::move(proxy_entries));
  const auto proxy_list = first_u64_per(*proxy_entries, 8);

  // The player's own proxy is the own rig reader's; with no usable truck position there is none.
  std::optional<std::uint64_t> own;
  // All three coordinates must be present and finite before they are used for the search.
  if (scope.pos_x && scope.pos_y && scope.pos_z && std::isfinite(*scope.pos_x) && std::isfinite(*scope.pos_y) &&
      std::isfinite(*scope.pos_z)) {
    const auto search = find_player_proxy(reader, module_base, build.relative_addresses[build_index::kVehicleProxyClass],
                                          proxy_list, {*scope.pos_x, *scope.pos_y, *scope.pos_z});
    // When the search finds nothing, own stays empty and equals no proxy below, so all present
    // proxies are walked as other vehicles.
    if (search.found) own = search.proxy;
  }
  for (const std::uint64_t proxy : proxy_list) {
    if (is_absent_address(proxy) || proxy == own) continue;
    if (auto walked = walk_other_proxy(reader, module_base, build, proxy, known_scenes, dependencies, out); !walked) {
      return pass_failure(std::move(walked));
    }
  }
  return out;
}

}  // namespace drovara::native::scene

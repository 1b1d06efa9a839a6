/*
 * Finds the dynamic actors that make up the player's own vehicle by following pointers through the
 * game's memory. read_own_rig first has the build and the getter code checked, then takes the
 * proxy list from the registry and lets find_player_proxy pick the proxy nearest the truck's
 * position. From that proxy the chain is followed link by link, and OwnRigWalk goes from proxy to
 * adapter to physics unit to bodies to actors, checking class words and back links on the way. The
 * walk gathers units and actors across the whole chain, so one walk object serves one chain, front
 * to back. Reads that the result rests on go into a dependency list, so that they can be compared
 * again at the end.
 */
#include "native/own_rig.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "native/eut2_physics_layout.hpp"
#include "native/scene_read_support.hpp"

namespace drovara::native::scene {

namespace {

using detail::field_address;
using detail::memory_text;
using detail::pass_failure;

// Also bounds the list read: at 8 bytes an entry it copies at most 4096 bytes, so a garbage count
// can neither overflow the size nor ask for a huge copy.
constexpr std::uint64_t kMaxOwnProxies = 512;
constexpr std::size_t kMaxOwnChain = 5;  // the truck and four trailers

const Eut2PhysicsLayout& rig_layout() { return kEut2PhysicsLayout; }

double rig_distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

util::Unexpected<util::Error> own_failure(std::string reason) {
  return util::fail(std::string(kOwnRigUnavailable) + reason);
}

template <class T>
util::Unexpected<util::Error> own_failure_of(util::Result<T>&& r) {
  return own_failure(std::move(r).error().message);
}

// Reads the own rig; failures carry the bare reason, prefixed by read_own_rig.
class OwnRigWalk {
 public:
  // Keeps references to the reader and the build, so both must outlive the walk.
  OwnRigWalk(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build, DependencyList* recorder)
      : reader_(reader), base_(module_base), build_(build), recorder_(recorder) {}

  util::Result<std::uint64_t> u64_at(std::uint64_t object, std::uint64_t offset) {
    return detail::recorded_u64_at(reader_, object, offset, recorder_);
  }
  // The class word of the object as an offset from module base.
  util::Result<std::uint64_t> class_of(std::uint64_t object) {
    auto word = read_u64_recorded(reader_, object, recorder_);
    if (!word) return word;
    // An offset from the base can be compared with the build's tables wherever the module is
    // loaded.
    return detail::class_offset(*word, base_);
  }
  // The class word at the start of field i of fields read together, the same way.
  util::Result<std::uint64_t> class_of(RecordedFields& fields, std::size_t i) {
    auto word = fields.u64(i);
    if (!word) return word;
    return detail::class_offset(*word, base_);
  }

  // Checks one vehicle of the chain and collects its actors. The truck is told from a trailer by
  // `first`, which selects the expected class, the adapter link's offset and the distance test;
  // `previous` is compared only for a trailer. Actors found before a failure stay in the set, so a
  // failed walk must be dropped whole.
  util::Status proxy(std::uint64_t v, bool first, std::uint64_t previous, const Vec3& truck) {
    const auto& layout = rig_layout();
    // The proxy's class word, back link, position and adapter link in one copy; the position is
    // not recorded, as its own read is not.
    enum : std::size_t { kClass, kBack, kPosition, kAdapter };
    // The order must match the enum above. The truck's back link gets length 0 instead of being
    // left out, so the later indices stay the same for both kinds.
    const FieldRange fields[] = {{v, 0, 8},
                                 {v, layout.chain_back_link, first ? 0u : 8u},
                                 {v, layout.proxy_position, kWorldPositionBytes},
                                 {v, first ? layout.proxy_link : layout.trailer_proxy_link, 8}};
    RecordedFields read(reader_, fields, recorder_);
    auto cls = class_of(read, kClass);
    if (!cls) return pass_failure(std::move(cls));
    const std::size_t index = first ? build_index::kVehicleProxyClass : build_index::kTrailerProxyClass;
    if (*cls != build_.relative_addresses[index]) return util::fail("own proxy class");
    if (!first) {
      auto back = read.u64(kBack);
      if (!back) return pass_failure(std::move(back));
      // The forward link led here, so the back link must name the vehicle just left; a chain that
      // was changed or misread between the two fails here.
      if (*back != previous) return util::fail("own trailer backlink");
    }
    auto position_bytes = read.unrecorded(kPosition);
    if (!position_bytes) return pass_failure(std::move(position_bytes));
    auto position = world_position_of(*position_bytes);
    if (!position) return pass_failure(std::move(position));
    // Written as a negated <= so that a NaN distance is refused too. Trailers skip this test
    // because they stand farther from the truck's position than the reach; the back link ties them
    // to the rig instead.
    if (first && !(rig_distance(*position, truck) <= kOwnProxyReach)) return util::fail("own proxy scope");

    auto adapter = read.u64(kAdapter);
    if (!adapter) return pass_failure(std::move(adapter));
    auto adapter_class = class_of(*adapter);
    if (!adapter_class) return pass_failure(std::move(adapter_class));
    const auto& links = layout.physics_link_classes;
    if (std::find(links.begin(), links.end(), *adapter_class) == links.end()) {
      return util::fail("own vehicle adapter class");
    }
    // For the first link class the adapter's unit field leads to a holder object, and the unit is
    // one more read away. The other classes point at the unit directly.
    const bool holder = *adapter_class == links[0];
    auto unit = u64_at(*adapter, layout.link_unit);
    if (!unit) return pass_failure(std::move(unit));
    if (holder) {
      unit = u64_at(*unit, layout.link_unit_holder_unit);
      if (!unit) return pass_failure(std::move(unit));
    }
    auto unit_class = class_of(*unit);
    if (!unit_class) return pass_failure(std::move(unit_class));
    const auto& units = layout.physics_unit_classes;
    // The insert also refuses a unit already met in this chain, so two vehicles cannot share one;
    // both cases give the same message.
    if (std::find(units.begin(), units.end(), *unit_class) == units.end() || !units_.insert(*unit).second) {
      return util::fail("own physics unit class");
    }
    if (holder) {
      auto adapter_at = field_address(*adapter, layout.link_position);
      if (!adapter_at) return pass_failure(std::move(adapter_at));
      auto adapter_position = read_world_position(reader_, *adapter_at);
      if (!adapter_position) return pass_failure(std::move(adapter_position));
      if (!(rig_distance(*adapter_position, *position) <= kOwnProxyReach)) return util::fail("own vehicle scope");
    }
    // Units of the first two classes have three body slots, the others two. For those the third
    // range has length 0 and the loop below stops before it.
    const bool third = *unit_class == units[0] || *unit_class == units[1];
    // The unit's body slots in one copy.
    const FieldRange slots[] = {{*unit, layout.unit_bodies[0], 8},
                                {*unit, layout.unit_bodies[1], 8},
                                {*unit, layout.unit_bodies[2], third ? 8u : 0u}};
    RecordedFields bodies(reader_, slots, recorder_);
    for (std::size_t i = 0; i < (third ? 3u : 2u); ++i) {
      auto at = bodies.u64(i);
      if (!at) return pass_failure(std::move(at));
      if (auto b = body(*at, i); !b) return b;
    }
    return {};
  }

  // Follows one body slot to its actor. Slot 0 must hold a body, while the other slots may be
  // empty: slots A, 0, C add the actors of A and C. Class words and the actor's link back to the
  // body are checked before the scene test, so a wrong one fails the walk even for a body that is
  // in no scene.
  util::Status body(std::uint64_t body, std::size_t slot) {
    const auto& layout = rig_layout();
    if (body == 0) {
      if (slot == 0) return util::fail("own primary body absent");
      return {};
    }
    // The body's class word and actor link, then the actor's class word, back link and scene
    // link: one copy each.
    const FieldRange body_fields[] = {{body, 0, 8}, {body, layout.body_actor, 8}};
    RecordedFields of_body(reader_, body_fields, recorder_);
    auto body_class = class_of(of_body, 0);
    if (!body_class) return pass_failure(std::move(body_class));
    if (*body_class != layout.physics_body_class) return util::fail("own physics body class");
    auto actor = of_body.u64(1);
    if (!actor) return pass_failure(std::move(actor));
    const FieldRange actor_fields[] = {
        {*actor, 0, 8}, {*actor, layout.actor_body, 8}, {*actor, layout.actor_scene_link, slot > 0 ? 12u : 0u}};
    RecordedFields of_actor(reader_, actor_fields, recorder_);
    auto actor_class = class_of(of_actor, 0);
    if (!actor_class) return pass_failure(std::move(actor_class));
    if (*actor_class != layout.dynamic_actor_class) return util::fail("own rigid body identity");
    auto back = of_actor.u64(1);
    if (!back) return pass_failure(std::move(back));
    if (*back != body) return util::fail("own rigid body identity");
    if (slot > 0) {
      auto link = of_actor.bytes(2);
      if (!link) return pass_failure(std::move(link));
      std::uint32_t word = 0;
      std::memcpy(&word, link->data() + 8, 4);
      // The top two bits of the word 8 bytes into the link decide: 0x40000000 gives 1 and
      // 0x80000000 gives 2, which both count, while 0 and 0xC0000000 (3) leave the actor out
      // without failing. Slot 0 skips this test, so its actor is added regardless.
      const std::uint32_t top = word >> 30;
      if (top != 1 && top != 2) return {};  // this body is in no scene
    }
    actors_.insert(*actor);
    return {};
  }

  // Ascending and free of duplicates, since the actors come out of a set.
  std::vector<std::uint64_t> actors() const { return {actors_.begin(), actors_.end()}; }

 private:
  const NativeRead& reader_;
  std::uint64_t base_;
  const GameBuild& build_;
  DependencyList* recorder_;
  std::set<std::uint64_t> units_;
  std::set<std::uint64_t> actors_;
};

util::Result<OwnRigIdentity> read_own_rig_reason(const NativeRead& reader, std::uint64_t module_base,
                                                 const GameBuild& build, const SceneCaptureScope& scope,
                                                 DependencyList* recorder) {
  const auto& layout = rig_layout();
  // 1, 2.
  if (!is_exact_physics_build(scope.game_id, build)) return util::fail("own rig build unverified");
  const auto table = getter_fingerprints(kOwnRigGetterSites, build.physics.own_rig_getter_codes);
  if (!table) return util::fail("own getter fingerprint mismatch");
  if (auto code = check_getter_fingerprints(reader, module_base, *table, recorder, "own getter fingerprint mismatch");
      !code) {
    return pass_failure(std::move(code));
  }

  // 3, 4. The registry's proxy array (the game array at +528, its header at +536).
  auto registry = detail::recorded_u64_at(reader, module_base,
                                          build.relative_addresses[build_index::kTrafficRegistry], recorder);
  if (!registry) return pass_failure(std::move(registry));
  auto header_at = field_address(*registry, layout.registry_proxy_list);
  if (!header_at) return pass_failure(std::move(header_at));
  auto header = recorded_read(reader, *header_at, 24, recorder);
  if (!header) return pass_failure(std::move(header));
  std::uint64_t data = 0;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
  std::memcpy(&data, header->data(), 8);
  std::memcpy(&count, header->data() + 8, 8);
  std::memcpy(&capacity, header->data() + 16, 8);
  // The three words are data pointer, count and capacity. A capacity below the count cannot be a
  // valid array, so the header is rejected before its pointer is followed.
  if (count == 0 || count > kMaxOwnProxies || capacity < count) return util::fail("own player proxy count");
  if (!scope.pos_x || !scope.pos_y || !scope.pos_z) return util::fail(kNonfiniteGeometry);
  const Vec3 truck{*scope.pos_x, *scope.pos_y, *scope.pos_z};
  if (auto finite = check_finite_vector(truck); !finite) return pass_failure(std::move(finite));
  auto list = recorded_read(reader, data, count * 8, recorder);
  if (!list) return pass_failure(std::move(list));
  std::vector<std::uint64_t> proxies(count);
  std::memcpy(proxies.data(), list->data(), list->size());

  // 5.
  const auto search =
      find_player_proxy(reader, module_base, build.relative_addresses[build_index::kVehicleProxyClass], proxies, truck);
  // Tells a proxy of the right class without a usable position in reach from a list with no such
  // class at all.
  if (!search.found) return util::fail(search.any_of_class ? "own proxy scope" : "own proxy class");

  // 6. The chain behind the player's proxy.
  OwnRigWalk walk(reader, module_base, build, recorder);
  std::set<std::uint64_t> visited;
  std::uint64_t previous = 0;
  for (std::uint64_t v = search.proxy; v != 0;) {
    // A repeated address means a loop, and the size limit ends an overlong chain. A truck with
    // four trailers reaches size 5 and passes; a fifth trailer makes it 6 and fails. A partial rig
    // is never returned.
    if (!visited.insert(v).second || visited.size() > kMaxOwnChain) return util::fail("incomplete own trailer chain");
    // The search's own reads are not recorded, so the chosen proxy's class and position are read
    // again here and the class enters the list.
    if (auto p = walk.proxy(v, visited.size() == 1, previous, truck); !p) return pass_failure(std::move(p));
    previous = v;
    auto next = walk.u64_at(v, layout.chain_next);
    if (!next) return pass_failure(std::move(next));
    v = *next;
  }

  // 7, 9.
  OwnRigIdentity identity{walk.actors()};
  if (identity.actors.empty()) return util::fail("own rig absent");
  return identity;
}

}  // namespace

PlayerProxySearch find_player_proxy(const NativeRead& reader, std::uint64_t module_base,
                                    std::uint64_t proxy_class_offset, std::span<const std::uint64_t> proxies,
                                    const Vec3& reference) {
  PlayerProxySearch out;
  // Each proxy's class word and position, all copied together; a position counts only for a proxy
  // of the class. An absent proxy or a position past the address space reads nothing.
  std::vector<ByteRange> fields;
  fields.reserve(2 * proxies.size());
  for (const std::uint64_t proxy : proxies) {
    const bool absent = is_absent_address(proxy);
    const auto at = checked_add(proxy, rig_layout().proxy_position);
    // Each proxy gets exactly two ranges, with length 0 where nothing may be read, so proxy i
    // stays at 2 * i and 2 * i + 1 in both `fields` and `read`.
    fields.push_back({proxy, absent ? 0u : 8u});
    fields.push_back({at ? *at : 0, absent || !at ? 0u : kWorldPositionBytes});
  }
  const auto read = reader.read_records(fields);
  double best = 0;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const std::uint64_t proxy = proxies[i];
    if (fields[2 * i].len == 0) continue;
    const auto cls = record_value<std::uint64_t>(read[2 * i]);
    if (!cls || *cls != module_base + proxy_class_offset) continue;
    // Set before the position is looked at, so a proxy that is too far away or has no readable
    // position still counts as seen.
    out.any_of_class = true;
    if (fields[2 * i + 1].len == 0) continue;
    const auto& bytes = read[2 * i + 1];
    if (!bytes) continue;
    const auto position = world_position_of(*bytes);
    if (!position) continue;
    const double d = rig_distance(*position, reference);
    if (!std::isfinite(d) || d > kOwnProxyReach) continue;
    // With distances 2.4, 1.1, 1.1 and 3.5 the second proxy is kept: the third is not nearer, and
    // the fourth was already skipped as beyond 3 m.
    if (!out.found || d < best) {
      out.found = true;
      out.proxy = proxy;
      best = d;
    }
  }
  return out;
}

util::Result<OwnRigIdentity> read_own_rig(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                          const SceneCaptureScope& scope, DependencyList* dependencies) {
  DependencyList own;
  // Recording goes on even without a caller's list, because the check below needs it. With a
  // caller's list, reads recorded before a failure remain in it.
  DependencyList* recorder = dependencies != nullptr ? dependencies : &own;
  auto identity = read_own_rig_reason(reader, module_base, build, scope, recorder);
  if (!identity) return own_failure_of(std::move(identity));
  // 8. With the capture's list the capture proves these reads at its end; alone, here.
  if (dependencies == nullptr) {
    if (auto same = verify_dependencies(reader, own); !same) {
      // Only the general text for changed memory is replaced by one about the rig; other failures
      // keep their own text after the prefix.
      const std::string& text = same.error().message;
      return own_failure(text == kDependencyChanged ? "own identity changed" : text);
    }
  }
  return identity;
}

}  // namespace drovara::native::scene

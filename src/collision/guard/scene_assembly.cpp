/*
 * Reduces a captured scene to the obstacles that matter for the player's rig. One filter removes
 * static triangle meshes; the other tests each obstacle against the own shapes, using the pair
 * table of the support item that shares its scene reference. An entry is dropped, kept, or kept
 * with a mark that bars it from serving as support when the data does not settle the question.
 * Verdicts are cached within one call, because many entries can share the same filter data.
 */
#include "collision/guard/scene_assembly.hpp"

#include <array>
#include <map>
#include <tuple>
#include <unordered_map>

namespace drovara::collision::guard {

namespace {

using capture::OwnShapeRecord;
using capture::SceneObstacleEntry;
using capture::SupportItem;

// The own shape's filter data as the pair test reads it: its first filter words are the pair
// index, the filter word, the group mask and the mesh marker.
struct OwnPairView {
  std::uint32_t pair_index;
  std::uint32_t filter_word;
  std::uint16_t group_mask;
  std::uint32_t mesh_marker;
  std::uint64_t reference;  // the physics scene the shape lives in
  bool ignored;             // bit 8 of the same flags that exclude an obstacle entry
  bool pairing;             // bit 1 of the same flags that admit an obstacle entry
  std::uint32_t actor_kind;
};

// Takes the flags by mask, 8 for ignored and 1 for pairing, and only the low 16 bits of the third
// filter word as the group mask.
OwnPairView own_pair_view(const OwnShapeRecord& m) {
  return {m.filter_1[0],
          m.filter_1[1],
          static_cast<std::uint16_t>(m.filter_1[2] & 0xFFFFu),
          m.filter_1[3],
          m.scene_reference,
          (m.shape_flags & 8u) != 0,
          (m.actor_flags & 1u) != 0,
          m.actor_kind};
}

using AssemblyCacheKey = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                    std::array<std::uint32_t, 4>>;

bool kind_6_or_7(std::uint32_t kind) { return kind == 6 || kind == 7; }

// 0 drop, 1 keep, 2 keep undecided.
int classify_entry(const SceneObstacleEntry& e, const std::vector<OwnPairView>& own,
                   const std::unordered_map<std::uint64_t, const SupportItem*>& items) {
  const std::optional<std::uint64_t>& reference = e.scene_reference;
  const SupportItem* l = nullptr;
  if (reference) {
    const auto it = items.find(*reference);
    if (it != items.end()) l = it->second;
  }
  // Starts as drop and rises to undecided when a pair cannot be judged. A definite keep returns at
  // once, so it outranks undecided whatever the order of the own shapes.
  int k = 0;
  // Absent simulation flags drop the entry, while absent shape flags do not exclude it.
  const bool admitted = e.simulation_flags && (*e.simulation_flags & 1u) != 0;
  const bool excluded = e.shape_flags && (*e.shape_flags & 8u) != 0;
  if (!admitted || excluded) return 0;
  for (const OwnPairView& m : own) {
    if (m.ignored || !m.pairing) continue;
    // Without a reference the entry cannot be tied to a physics scene, so one active own shape is
    // enough to make it undecided.
    if (!reference) {
      k = 2;
      continue;
    }
    if (*reference != m.reference) continue;
    if (l == nullptr) {
      k = 2;
      continue;
    }
    // The pair table is read only when all of this holds. The bounds matter for the lookup below:
    // pair_index must lie inside pair_words, and a shift by more than 31 would be undefined for a
    // 32-bit word.
    const bool pair_known = l->actor_reference == *reference && l->class_tag == kKnownFilterClass &&
                            l->kinematic == 1 && e.actor_kind.has_value() && kind_6_or_7(*e.actor_kind) &&
                            kind_6_or_7(m.actor_kind) && e.filter_words.has_value() && !l->pair_words.empty() &&
                            l->pair_words.size() <= 32 && (*e.filter_words)[0] <= 31 &&
                            m.pair_index < l->pair_words.size();
    if (!pair_known) {
      k = 2;
      continue;
    }
    const auto& w = *e.filter_words;
    // The own shape picks the word and the entry picks the bit: pair_index 2 with w[0] = 5 tests
    // bit 5 of pair_words[2]. A clear bit rules out this pair only.
    if (((l->pair_words[m.pair_index] >> w[0]) & 1u) == 0) continue;
    if ((*e.actor_kind == 7 && m.mesh_marker == 1) || (m.actor_kind == 7 && w[3] == 1)) continue;
    // The constant fills bits 1 to 9 and 12 to 15, so there f shows the own word alone, while bit
    // 0 survives only when both words have it. The pair goes on if both have bit 0 or either has
    // bit 9 (0x200).
    const std::uint32_t f = (w[1] | 0xF3FEu) & m.filter_word;
    if ((f & 0x201u) == 0 && (w[1] & 0x200u) == 0) continue;
    const std::uint32_t u = m.group_mask & (w[2] & 0xFFFFu);
    // A shared group bit above the lowest two makes the pair undecided.
    if (u > 3) {
      k = 2;
      continue;
    }
    // A definite keep needs bit 0 in both words and no shared group bit. Other pairs that get here
    // leave k as it was.
    if ((f & 1u) != 0 && u == 0) return 1;
  }
  return k;
}

}  // namespace

capture::SceneSnapshot drop_static_meshes(capture::SceneSnapshot scene, bool static_mesh) {
  if (static_mesh) return scene;
  // An entry without an actor kind does not equal 7 and stays.
  std::erase_if(scene.obstacles, [](const SceneObstacleEntry& e) {
    return e.actor_kind == 7u && e.shape_kind == "triangles";
  });
  return scene;
}

capture::SceneSnapshot assemble_scene(capture::SceneSnapshot scene) {
  if (scene.own_shapes.empty()) {
    // The obstacles stay in the scene, so a reader has to look at the status; reasons already
    // given are not overwritten.
    scene.status = "unavailable";
    scene.coverage_verified = false;
    if (scene.reasons.empty()) scene.reasons.emplace_back("own simulation shapes unavailable");
    return scene;
  }
  std::unordered_map<std::uint64_t, const SupportItem*> items;
  // The map points into scene.support_items, which must not change until classification is done.
  // For a repeated actor_reference the first item wins.
  for (const SupportItem& item : scene.support_items) items.emplace(item.actor_reference, &item);
  std::vector<OwnPairView> own;
  own.reserve(scene.own_shapes.size());
  for (const OwnShapeRecord& m : scene.own_shapes) own.push_back(own_pair_view(m));

  std::map<AssemblyCacheKey, int> classes;
  std::vector<SceneObstacleEntry> kept;
  kept.reserve(scene.obstacles.size());
  for (const SceneObstacleEntry& e : scene.obstacles) {
    // The key holds the entry fields that classify_entry reads. Absent shape flags can stand as 0
    // because both mean not excluded; an entry lacking one of the other fields is classified
    // afresh each time.
    const bool cacheable = e.scene_reference && e.actor_kind && e.simulation_flags && e.filter_words;
    std::optional<AssemblyCacheKey> key;
    if (cacheable) key = AssemblyCacheKey{*e.scene_reference, *e.actor_kind, e.shape_flags.value_or(0),
                                          *e.simulation_flags, *e.filter_words};
    int k = 0;
    const auto hit = key ? classes.find(*key) : classes.end();
    if (hit != classes.end()) {
      k = hit->second;
    } else {
      k = classify_entry(e, own, items);
      if (key) classes.emplace(*key, k);
    }
    if (k == 0) continue;
    kept.push_back(e);
    // The mark goes on the kept copy and is set on cache hits too, since the cache holds just the
    // verdict.
    if (k == 2) kept.back().excluded_from_support = 1;
  }
  scene.obstacles = std::move(kept);
  return scene;
}

}  // namespace drovara::collision::guard

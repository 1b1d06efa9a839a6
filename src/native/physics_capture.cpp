#include "native/physics_capture.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "native/checked_address.hpp"
#include "native/eut2_physics_layout.hpp"
#include "util/digest.hpp"

namespace drovara::native::scene {

namespace {

template <class T>
util::Status failure_of(util::Result<T>&& r) {
  return util::unexpected(std::move(r).error());
}

// Step 3: both getter tables. Missing build data cannot prove the code, so it is a mismatch.
util::Status check_build_getters(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build) {
  auto scene = getter_fingerprints(kSceneGetterSites, build.physics.scene_getter_codes);
  const auto own = getter_fingerprints(kOwnRigGetterSites, build.physics.own_rig_getter_codes);
  if (!scene || !own) return util::fail(kGetterMismatch);
  // One table, scene getters first, so both are copied in one go.
  std::vector<GetterFingerprint> both = std::move(*scene);
  both.insert(both.end(), own->begin(), own->end());
  return check_getter_fingerprints(reader, module_base, both, nullptr, kGetterMismatch);
}

// Step 4: whether the code window's SHA-256 is the build's; only a failed read is a failure.
util::Result<bool> code_window_matches(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build) {
  const auto at = checked_add(module_base, kCodeWindow.relative_address);
  if (!at) return util::fail(describe_memory_error(at.error()));
  const auto window = reader.read_bytes(*at, kCodeWindow.length);
  if (!window) return util::fail(describe_memory_error(window.error()));
  const std::string digest = util::to_hex(util::sha256(*window));
  return digest.size() == 64 && digest == build.physics.code_window_sha256;
}

}  // namespace

bool same_scene_list(const std::vector<PhysicsSceneEntry>& a, const std::vector<PhysicsSceneEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.scene_address != y.scene_address || x.origin_address != y.origin_address ||
        x.filter_function != y.filter_function || x.filter_word != y.filter_word ||
        x.filter_verified != y.filter_verified || !(x.origin_x == y.origin_x) || !(x.origin_y == y.origin_y) ||
        !(x.origin_z == y.origin_z) || x.filter_constants != y.filter_constants) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<GetterFingerprint>> getter_fingerprints(std::span<const CodeSite> sites,
                                                                   const std::vector<std::string>& codes) {
  if (codes.size() != sites.size()) return std::nullopt;
  std::vector<GetterFingerprint> table;
  table.reserve(sites.size());
  for (std::size_t i = 0; i < sites.size(); ++i) {
    // An empty or shorter code would compare fewer bytes than the site has.
    if (codes[i].size() != 2 * sites[i].length) return std::nullopt;
    table.push_back({sites[i].relative_address, codes[i]});
  }
  return table;
}

util::Status check_getter_fingerprints(const NativeRead& reader, std::uint64_t module_base,
                                       std::span<const GetterFingerprint> table, DependencyList* dependencies,
                                       std::string_view mismatch) {
  // The table's codes are copied together, in one copy of the game's memory; an entry is judged
  // only once every entry before it has passed, so the answer is the one read in order would give.
  std::vector<Bytes> expected;
  std::vector<ByteRange> sites;
  std::optional<util::Status> refused;  // of the first entry that cannot be read at all
  for (const auto& entry : table) {
    if (entry.expected_code.size() % 2 != 0) {
      refused = util::fail("invalid hex fingerprint");
      break;
    }
    auto code = util::from_hex(entry.expected_code);
    if (!code) {
      refused = util::fail("invalid hex");
      break;
    }
    const auto at = checked_add(module_base, entry.relative_address);
    if (!at) {
      refused = util::fail(describe_memory_error(at.error()));
      break;
    }
    sites.push_back({*at, code->size()});
    expected.push_back(std::move(*code));
  }
  const auto codes = reader.read_records(sites);
  for (std::size_t i = 0; i < sites.size(); ++i) {
    if (expected[i].empty()) continue;  // nothing to compare, as an empty recorded read
    if (!codes[i]) return util::fail(describe_memory_error(codes[i].error()));
    record_dependency(dependencies, sites[i].address, *codes[i]);
    if (*codes[i] != expected[i]) return util::fail(std::string(mismatch));
  }
  if (refused) return std::move(*refused);
  return {};
}

util::Status read_physics_scene(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                const SceneCaptureScope& scope, const SceneCaptureOptions& options,
                                bool include_static_meshes, SceneCacheState& cache, const PhysicsSceneSteps& steps,
                                PhysicsSceneCapture& result) {
  // 1. The layout table is this build's only; nothing is read or cached for any other.
  if (!is_exact_physics_build(scope.game_id, build)) return util::fail(kUnverifiedBuild);

  // 2. Conversions are reused only within one game process, session and option.
  SceneCacheKey key{scope.game_id, scope.game_process_id, scope.session_id, include_static_meshes};
  if (!cache.key || !(*cache.key == key)) {
    cache.key = std::move(key);
    cache.meshes.clear();
    cache.world_triangles.clear();
  }

  // 3, 4. The game's code must be the build's before any scene layout is trusted.
  if (auto getters = check_build_getters(reader, module_base, build); !getters) return getters;
  auto window = code_window_matches(reader, module_base, build);
  if (!window) return failure_of(std::move(window));
  cache.code_window_verified = *window;

  // 5, 6. Everything read from here on is recorded and proved unchanged at the end.
  DependencyList dependencies;
  auto scenes = steps.read_scene_list(reader, module_base, cache.code_window_verified, &dependencies);
  if (!scenes) return failure_of(std::move(scenes));
  std::set<std::uint64_t> known_scenes;
  for (const auto& s : *scenes) known_scenes.insert(s.scene_address);

  // 7. Ownership by other vehicles.
  auto ownership = steps.read_scene_ownership(reader, module_base, build, scope, known_scenes, &dependencies);
  if (!ownership) return failure_of(std::move(ownership));

  // 8. The own rig; its failure only leaves the rig unverified.
  std::vector<std::uint64_t> own_ids;
  bool own_verified = false;
  std::optional<std::string> own_rig_failure;
  if (!options.own_body_ids.empty()) {
    own_ids = options.own_body_ids;
    own_verified = options.own_ids_verified;
  } else if (auto own = steps.read_own_rig(reader, module_base, build, scope, &dependencies); own) {
    own_ids = std::move(own->actors);
    own_verified = true;
  } else {
    own_verified = options.own_ids_verified;
    own_rig_failure = std::move(own).error().message;
  }

  // 9, 10. The walk, with one geometry budget for the whole capture.
  std::set<std::uint64_t> excluded = ownership->actors;
  excluded.insert(own_ids.begin(), own_ids.end());
  GeometryBudget budget;
  auto walk = steps.walk_scenes(reader, module_base, *scenes, excluded, include_static_meshes, cache.meshes,
                                cache.world_triangles, budget, &dependencies, result);
  if (!walk) return failure_of(std::move(walk));

  // 11. The scenes must still be the ones walked.
  const auto again = steps.read_scene_list(reader, module_base, cache.code_window_verified, nullptr);
  if (!again || !same_scene_list(*scenes, *again)) return util::fail("physics scene mapping changed");

  // 12. Own shapes, only for an own rig that is trusted and wholly in the scene.
  const bool present = own_verified && !own_ids.empty() &&
                       std::all_of(own_ids.begin(), own_ids.end(),
                                   [&](std::uint64_t id) { return walk->dynamic_actors.contains(id); });
  if (present) {
    if (auto shapes = steps.read_own_shapes(reader, module_base, own_ids, *walk, &dependencies, result); !shapes) {
      return shapes;
    }
  }

  // 13 to 16.
  result.scenes = *scenes;
  if (auto unchanged = verify_dependencies(reader, dependencies); !unchanged) return unchanged;
  if (auto still = steps.check_motion(reader, *walk, result); !still) return still;
  result.scene_count = scenes->size();

  // 17, 18.
  const bool all_owned = std::all_of(walk->dynamic_actors.begin(), walk->dynamic_actors.end(),
                                     [&](std::uint64_t id) { return ownership->actors.contains(id); });
  if (present) {
    result.verification = "verified_present";
  } else if (ownership->complete && all_owned) {
    result.verification = "verified_absent";
  } else {
    result.verification = "unverified";
    result.messages.push_back(own_rig_failure.value_or("own rig identity unverified"));
  }

  // 19.
  result.complete = result.messages.empty();
  result.status = result.complete ? "available" : "partial";
  return {};
}

PhysicsSceneCapture capture_physics_scene(SceneCache& cache, const NativeRead& reader, std::uint64_t module_base,
                                          const GameBuild& build, const SceneCaptureScope& scope,
                                          const SceneCaptureOptions& options, const PhysicsSceneSteps& steps) {
  std::lock_guard lock(cache.mutex);
  PhysicsSceneCapture result;
  result.game_id = scope.game_id;
  result.game_process_id = scope.game_process_id;
  result.session_id = scope.session_id;
  result.capture_time = options.capture_time.value_or(0.0);
  const bool include = options.include_static_meshes.value_or(cache.state.default_include_static_meshes);
  util::Status read;
  try {
    read = read_physics_scene(reader, module_base, build, scope, options, include, cache.state, steps, result);
  } catch (const std::exception& e) {
    // The capture never fails to its caller; an allocation failure is one more reason.
    read = util::fail(e.what());
  }
  if (!read) {
    result.messages.push_back(read.error().message);
    result.status = "unavailable";
    result.verification = "unverified";
    result.scene_count = 0;
    result.complete = false;
  }
  return result;
}

}  // namespace drovara::native::scene

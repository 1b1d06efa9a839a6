/*
 * Turns scene obstacle records into shapes and prepared triangle meshes, and sorts obstacles into
 * categories by name, actor kind, slope and size. A request for a mesh goes through the cached
 * meshes, then the preparations parked at an earlier deadline, and only then starts a new one. The
 * cache lends its working memory to a preparation and gets it back when that ends, while emptied
 * triangle lists return through the deleters of the shared meshes. The cache must first be reset
 * for the current scene, as prewarming does itself, because entries are matched without the scene
 * key.
 */
#include "collision/obstacles/obstacle_shapes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "collision/math/triangulation.hpp"

namespace drovara::collision::obstacles {

namespace {

util::Unexpected<CollisionScanError> free_text_error(std::string text) {
  return {CollisionScanError{ScanErrorKind::FreeText, {}, std::move(text)}};
}

util::Unexpected<CollisionScanError> geometry_failure(math::GeometryError error) {
  return {CollisionScanError{ScanErrorKind::Geometry, std::move(error), {}}};
}

math::Vec3 bounds_centre(const math::Aabb& b) { return 0.5 * (b.min + b.max); }

// The entry's own bounds, else those of its triangulation, else none.
std::optional<math::Aabb> sizing_bounds(const SceneObstacleEntry& entry) {
  if (entry.world_bounds) return entry.world_bounds;
  // Triangulates the whole shape, so it runs only when the entry records no bounds; a conversion
  // error ends as no bounds.
  if (auto b = world_bounds(entry)) return *b;
  return std::nullopt;
}

bool holds_token(const std::string& lower, std::initializer_list<const char*> tokens) {
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](const char* t) { return lower.find(t) != std::string::npos; });
}

std::optional<ObstacleCategory> category_by_model_name(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tokens match anywhere in the name and the groups are tried in order, so "barrier_sign" is a
  // Barrier, not a WorkZoneSign.
  if (holds_token(lower, {"cone", "pylon"})) return ObstacleCategory::Cone;
  if (holds_token(lower, {"barrier", "barricade", "jersey"})) return ObstacleCategory::Barrier;
  if (holds_token(lower, {"work_zone", "roadwork", "sign"})) return ObstacleCategory::WorkZoneSign;
  return std::nullopt;
}

// At least half of the valid triangles face along `up` within about 23 degrees.
bool mostly_flat(const std::vector<math::Triangle>& triangles, math::Vec3 up, bool& applies) {
  const double up2 = math::dot(up, up);
  applies = up2 > 1e-16;
  if (!applies) return false;
  std::size_t valid = 0;
  std::size_t flat = 0;
  for (const auto& t : triangles) {
    const math::Vec3 n = math::cross(t.b - t.a, t.c - t.a);
    const double n2 = math::dot(n, n);
    // Written as a negation so that a NaN area is skipped along with a degenerate triangle;
    // neither counts as valid.
    if (!(n2 > 1e-16)) continue;
    ++valid;
    const double d = math::dot(n, up);
    // Compares the squared cosine, which needs no square root and ignores the winding: a normal
    // along -up counts too. With up (0,1,0), a normal (0,2,1) gives 4 / 5 = 0.8 and is not flat.
    if (d * d / (n2 * up2) >= 0.85) ++flat;
  }
  return valid >= 1 && 2 * flat >= valid;
}

}  // namespace

std::string describe_scan_error(const CollisionScanError& error) {
  switch (error.kind) {
    case ScanErrorKind::Geometry: return math::describe_geometry_error(error.geometry);
    case ScanErrorKind::StaleScene: return "scene unavailable or stale";
    case ScanErrorKind::UnverifiedSweep: return "unverified rig sweep";
    case ScanErrorKind::Budget: return "collision scan budget";
    case ScanErrorKind::SweptDistance: return "incomplete swept distance";
    case ScanErrorKind::RigGeometry: return "incomplete rig geometry";
    case ScanErrorKind::UnverifiedShape: return "unverified collision shape";
    case ScanErrorKind::Uncertainty: return "invalid dynamic obstacle uncertainty";
    case ScanErrorKind::RoadSupport: return "road support classification budget exceeded";
    case ScanErrorKind::FreeText: return error.text;
    case ScanErrorKind::Interrupted: return "collision scan timed out before checking the route";
  }
  return error.text;
}

namespace {

std::size_t list_capacity(const math::PreparedMesh& m) {
  // The shortest of the three lists decides, since a mesh can be filled without growing only up to
  // that length.
  return std::min({m.bounds.capacity(), m.triangles.capacity(), m.normals.capacity()});
}

}  // namespace

math::PreparedMesh MeshRecycler::take(std::size_t triangles) {
  if (triangles < kRecycledMinTriangles) return {};
  std::lock_guard lock(mu_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    const std::size_t c = list_capacity(*it);
    // For 10000 triangles this accepts capacities from 10000 to 20001, as the halving rounds down;
    // the smallest that fits wins.
    if (c < triangles || c / 2 > triangles) continue;
    if (best == kept_.end() || c < list_capacity(*best)) best = it;
  }
  if (best == kept_.end()) return {};
  math::PreparedMesh out = std::move(*best);
  kept_.erase(best);
  kept_triangles_ -= list_capacity(out);
  return out;
}

void MeshRecycler::keep(math::PreparedMesh mesh) noexcept {
  // Measured before the move below empties the lists; the same figure is later added to the
  // running total.
  const std::size_t capacity = list_capacity(mesh);
  if (capacity < kRecycledMinTriangles || capacity > kRecycledTriangles) return;
  // The hierarchy's nodes are small allocations of their own: freed here, outside the lock.
  mesh.root = math::BvhNode{};
  // Clearing destroys the elements but leaves the capacity, which is what a later take hands out.
  mesh.bounds.clear();
  mesh.triangles.clear();
  mesh.normals.clear();
  std::vector<math::PreparedMesh> dropped;  // freed after the lock
  try {
    std::lock_guard lock(mu_);
    kept_.push_back(std::move(mesh));
    kept_triangles_ += capacity;
    // With lists of 150000 and 50000 kept, a new one of 100000 makes 300000, so the 50000 goes and
    // 250000 may stay. The new list can itself be the smallest. The loop ends because no single
    // list exceeds the bound.
    while (kept_triangles_ > kRecycledTriangles) {
      const auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return list_capacity(a) < list_capacity(b);
      });
      kept_triangles_ -= list_capacity(*smallest);
      dropped.push_back(std::move(*smallest));
      kept_.erase(smallest);
    }
  } catch (...) {
    // No room to keep it: the lists are simply freed.
  }
}

std::uint64_t MeshRecycler::kept_triangles() const {
  std::lock_guard lock(mu_);
  return kept_triangles_;
}

void ShapeCache::reset_for_scene(const SceneKey& key) {
  // An unchanged key keeps everything. On a change the scratch memory, the recycler and the build
  // counters survive, since they do not depend on the scene.
  if (scene_key && *scene_key == key) return;
  scene_key = key;
  entries.clear();
  oversized.reset();
  pending.clear();
  triangle_total = 0;
}

ScanResult<math::CollisionShape> shape_from_record(const SceneObstacleEntry& e) {
  const std::string& kind = e.shape_kind;
  if (kind == "box") {
    if (!e.pose) return free_text_error("missing box pose");
    if (!e.half_extents) return free_text_error("missing half_extents");
    return math::CollisionShape{math::BoxShape{*e.pose, e.half_extents->x, e.half_extents->y, e.half_extents->z}};
  }
  if (kind == "sphere") {
    if (!e.pose) return free_text_error("missing sphere pose");
    if (!e.radius) return free_text_error("missing radius");
    return math::CollisionShape{math::SphereShape{*e.pose, *e.radius}};
  }
  if (kind == "capsule") {
    if (!e.pose) return free_text_error("missing capsule pose");
    if (!e.radius) return free_text_error("missing radius");
    return math::CollisionShape{math::CapsuleShape{*e.pose, *e.radius, e.half_height.value_or(0.0)}};
  }
  if (kind == "triangles") {
    if (!e.triangles) return free_text_error("missing triangles");
    return math::CollisionShape{math::TrianglesShape{e.shape_class == capture::kShapeClassConvex, *e.triangles}};
  }
  // An unknown kind is an error that carries its name, so the entry is never taken for an empty
  // shape.
  return geometry_failure(math::GeometryError{math::GeometryErrorKind::UnsupportedCollisionShape, kind});
}

namespace {

// The working memory back from a preparation: the larger of the two stays.
void give_back(ShapeCache& cache, math::MeshScratch scratch) {
  // Two can exist at once: a parked preparation keeps its own scratch while another one returns a
  // scratch to the cache.
  if (scratch.capacity() >= cache.scratch.capacity()) cache.scratch = std::move(scratch);
}

// A finished mesh whose lists go back to the cache's recycler once its last holder lets go.
SharedMesh recycled_mesh(const ShapeCache& cache, math::PreparedMesh mesh) {
  // Weak, so a mesh may outlive the cache: once the recycler is gone, the deleter just frees the
  // mesh. The object is created non-const, which lets the deleter move its lists out although
  // holders see it as const.
  const std::weak_ptr<MeshRecycler> to = cache.recycler;
  // Should the shared count fail to allocate, the constructor itself hands the mesh to the deleter.
  return SharedMesh(new math::PreparedMesh(std::move(mesh)), [to](math::PreparedMesh* m) {
    if (const auto recycler = to.lock()) recycler->keep(std::move(*m));
    delete m;
  });
}

ScanResult<math::MeshPreparation> start_preparation(ShapeCache& cache, const SceneObstacleEntry& entry) {
  if (entry.shape_kind == "triangles" && entry.triangles) {
    // The entry's own list, read in place: a terrain's list is megabytes, and the preparation
    // checks each vertex as the triangulation's copy would.
    const std::vector<math::Triangle>& list = *entry.triangles;
    // Checked before anything is lent, so a refused list takes neither the scratch nor a recycled
    // mesh.
    if (list.empty() || list.size() > math::kMaxShapeTriangles) {
      return geometry_failure(math::GeometryError{math::GeometryErrorKind::InvalidTriangleMeshBudget, {}});
    }
    auto started = math::MeshPreparation::start(list, std::move(cache.scratch), cache.recycler->take(list.size()));
    if (!started) return geometry_failure(started.error());
    return std::move(*started);
  }
  // Reached by boxes, spheres and capsules, and by a triangle entry without its list, which fails
  // here as missing triangles.
  auto shape = shape_from_record(entry);
  if (!shape) return util::unexpected(shape.error());
  auto triangles = math::shape_triangles(*shape);
  if (!triangles) return geometry_failure(triangles.error());
  auto started = math::MeshPreparation::start(*triangles, std::move(cache.scratch));
  if (!started) return geometry_failure(started.error());
  return std::move(*started);
}

}  // namespace

ScanResult<SharedMesh> prepare_shape(ShapeCache& cache, const SceneObstacleEntry& entry, const math::StopCheck& stop) {
  const std::optional<std::string>& fingerprint = entry.source_descriptor;
  // Dereferences the fingerprint, so call it only where one is known to exist. Both fields must
  // match: the same identity with a changed fingerprint is prepared again.
  const auto same = [&](const auto& c) { return c.identity == entry.identity && c.fingerprint == *fingerprint; };
  std::optional<math::MeshPreparation> preparation;
  if (fingerprint) {
    if (cache.oversized && same(*cache.oversized)) return cache.oversized->mesh;
    const auto hit = std::find_if(cache.entries.begin(), cache.entries.end(), same);
    if (hit != cache.entries.end()) {
      // Move it to the most recently used end.
      std::rotate(hit, hit + 1, cache.entries.end());
      return cache.entries.back().mesh;
    }
    const auto waiting = std::find_if(cache.pending.begin(), cache.pending.end(), same);
    if (waiting != cache.pending.end()) {
      // Taken out of the waiting list before it goes on; if stopped again, it is parked anew as
      // the youngest.
      preparation = std::move(waiting->preparation);
      cache.pending.erase(waiting);
    }
  }
  if (!preparation) {
    auto started = start_preparation(cache, entry);
    if (!started) return util::unexpected(started.error());
    preparation = std::move(*started);
  }
  if (!preparation->advance(stop)) {
    if (fingerprint) {
      // With two already parked, the oldest is dropped along with the work done on it.
      if (cache.pending.size() >= kPendingPreparations) cache.pending.erase(cache.pending.begin());
      cache.pending.push_back({entry.identity, *fingerprint, std::move(*preparation)});
    } else {
      // Without a fingerprint no later request could find this preparation, so its memory is
      // reclaimed instead of parked.
      give_back(cache, preparation->take_scratch());
      cache.recycler->keep(preparation->take_storage());
    }
    return util::unexpected(scan_error(ScanErrorKind::Interrupted));
  }
  SharedMesh mesh = recycled_mesh(cache, preparation->take_mesh());
  give_back(cache, preparation->take_scratch());
  const std::uint64_t count = mesh->size();
  // Only finished builds are counted, including meshes that are then returned uncached; hits have
  // returned above.
  ++cache.prepared_meshes;
  cache.prepared_triangles += count;

  if (!fingerprint) return mesh;
  // A mesh of 200000 triangles replaces whatever the oversized slot holds, and one above 250000 is
  // returned without being kept. Exactly 150000 still goes into the ordinary list.
  if (count > kShapeCacheTriangles) {
    if (count <= kOversizedShapeTriangles) cache.oversized = ShapeCacheEntry{entry.identity, *fingerprint, mesh};
    return mesh;
  }
  // With 140000 cached, a mesh of 20000 would make 160000; evicting a front entry of 15000 leaves
  // 125000 and the new total is 145000. An empty list always has room, as larger meshes returned
  // above. Eviction drops only the cache's reference, so a mesh still in use stays alive.
  while (!cache.entries.empty() &&
         (cache.entries.size() >= kShapeCacheEntries || cache.triangle_total + count > kShapeCacheTriangles)) {
    cache.triangle_total -= cache.entries.front().mesh->size();
    cache.entries.erase(cache.entries.begin());
  }
  cache.triangle_total += count;
  cache.entries.push_back({entry.identity, *fingerprint, mesh});
  return mesh;
}

ScanResult<math::Aabb> world_bounds(const SceneObstacleEntry& entry) {
  auto shape = shape_from_record(entry);
  if (!shape) return util::unexpected(shape.error());
  auto triangles = math::shape_triangles(*shape);
  if (!triangles) return geometry_failure(triangles.error());
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Starts inverted so that the first vertex sets both corners.
  math::Aabb b{{inf, inf, inf}, {-inf, -inf, -inf}};
  for (const auto& t : *triangles) {
    for (const math::Vec3& p : {t.a, t.b, t.c}) {
      // The running bound is the first argument, so a NaN coordinate loses the comparison and
      // leaves it unchanged.
      b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y), std::min(b.min.z, p.z)};
      b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y), std::max(b.max.z, p.z)};
    }
  }
  return b;
}

ObstacleCategory classify_obstacle(const SceneObstacleEntry& entry, math::Vec3 up) {
  double dx = 0, dy = 0, dz = 0;
  if (const auto b = sizing_bounds(entry)) {
    // A NaN size counts as 0 like a missing one.
    const auto size = [](double lo, double hi) { return hi - lo > 0 ? hi - lo : 0.0; };
    dx = size(b->min.x, b->max.x);
    dy = size(b->min.y, b->max.y);
    dz = size(b->min.z, b->max.z);
  }
  // The y extent is taken as height, x and z as the footprint. These are axis-aligned sizes, so a
  // long box standing diagonally measures wider than it is.
  const double longer = std::max(dx, dz);
  const double shorter = std::min(dx, dz);

  if (entry.model_name) {
    // A name match wins over actor kind, slope and size.
    if (const auto by_name = category_by_model_name(*entry.model_name)) return *by_name;
  }
  if (entry.actor_kind == 6u) {
    return longer > 2.8 && dy > 1.2 ? ObstacleCategory::ParkedOrDynamicVehicle : ObstacleCategory::DynamicObstacle;
  }
  if (entry.actor_kind == 7u && entry.shape_class == capture::kShapeClassMesh && entry.triangles) {
    bool applies = false;
    if (mostly_flat(*entry.triangles, up, applies)) return ObstacleCategory::RoadSupport;
  }
  // Non-convex triangle meshes skip the guesses by size and end as StaticObstacle.
  if (entry.shape_kind != "triangles" || entry.shape_class == capture::kShapeClassConvex) {
    if (dy > 0.25 && dy <= 1.25 && longer <= 0.85) return ObstacleCategory::Cone;
    // A box 0.9 high, 3 long and 0.5 wide has a ratio of 6 and is a Barrier. A footprint no wider
    // than 0.001 is divided by 1 instead, so its length alone must reach 2.2.
    if (dy >= 0.45 && dy <= 1.8 && longer >= 1.2 && longer / (shorter > 0.001 ? shorter : 1) >= 2.2) {
      return ObstacleCategory::Barrier;
    }
    if (dy >= 1.1 && dy <= 3.2 && longer <= 1.6 && shorter <= 0.7) return ObstacleCategory::WorkZoneSign;
  }
  return ObstacleCategory::StaticObstacle;
}

void prewarm_shapes(ShapeCache& cache, const SceneSnapshot& scene, math::Vec3 position,
                    platform::Clock::Duration budget, const platform::Clock& clock) {
  if (scene.status != "available" || !scene.coverage_verified) return;
  cache.reset_for_scene(scene_key_of(scene));
  // Set before the bounds and the sort, so that work also counts against the budget.
  const auto deadline = clock.steady_now() + budget;
  std::vector<std::pair<double, std::size_t>> nearest;
  for (std::size_t i = 0; i < scene.obstacles.size(); ++i) {
    const SceneObstacleEntry& e = scene.obstacles[i];
    // Needs a bit set in both masks: verified 1 with participates 2 gives 0 and is skipped.
    if ((e.verified & e.participates) == 0) continue;
    // Stays at the origin when no bounds can be worked out, so such an entry is ranked by the
    // origin's distance.
    math::Vec3 centre{};
    if (e.world_bounds) {
      centre = bounds_centre(*e.world_bounds);
    } else if (const auto b = world_bounds(e)) {
      centre = bounds_centre(*b);
    }
    const math::Vec3 d = centre - position;
    nearest.emplace_back(math::dot(d, d), i);
  }
  std::stable_sort(nearest.begin(), nearest.end(), [](const auto& a, const auto& b) {
    // The total order of the distance: a NaN sorts last.
    const bool an = std::isnan(a.first), bn = std::isnan(b.first);
    if (an || bn) return !an && bn;
    return a.first < b.first;
  });
  // More than the cache holds would evict from the front, which is where the nearest meshes, built
  // first, would be.
  if (nearest.size() > kShapeCacheEntries) nearest.resize(kShapeCacheEntries);
  // Asked between shapes and also inside each preparation, so a large mesh cut short here is
  // parked for a later request if it has a fingerprint.
  const math::StopCheck past_deadline = [&] { return clock.steady_now() > deadline; };
  for (const auto& [distance, index] : nearest) {
    if (past_deadline()) return;
    (void)prepare_shape(cache, scene.obstacles[index], past_deadline);
  }
}

}  // namespace drovara::collision::obstacles

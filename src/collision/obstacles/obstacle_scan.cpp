/*
 * Walks a swept path step by step against the obstacles of a scene snapshot and turns the first
 * step with a contact into a blocking distance and a speed cap. Inputs are checked first, then
 * unit records and candidates are built, since the step loop indexes them without further checks.
 * Meshes are prepared as late as possible, under a triangle allowance and an optional deadline.
 * Ground triangles are filtered out by slope, by height and finally by a road support set built on
 * first need. Errors give an unavailable verdict with cap 0, while a deadline reached midway keeps
 * the distance already checked.
 */
#include "collision/obstacles/obstacle_scan.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "collision/obstacles/contact_kernels.hpp"
#include "collision/support/road_support.hpp"

namespace drovara::collision::obstacles {

namespace {

// Serves both as the largest gap between neighbouring steps and as the shortfall at the horizon
// that is still ignored.
constexpr double kStepContinuityM = 0.001;
constexpr double kSupportGrowthM = 0.38;
// With 40 steps the chunks cover steps 0 to 15, 16 to 31 and 32 to 39.
constexpr std::size_t kSupportChunkSteps = 16;
constexpr double kInflationPerRadius = 1.733;  // sqrt(3): a sphere of radius r in box bounds
// An entry whose stated motion uncertainty exceeds this or the rotation limit fails the whole scan
// instead of being inflated further.
constexpr double kMaxTranslationUncertaintyM = 0.005;
constexpr double kMaxRotationUncertaintyRad = 0.002;
constexpr double kInnerFloorAllowanceM = 0.05;

Aabb grown_box(const Aabb& b, double by) {
  return {{b.min.x - by, b.min.y - by, b.min.z - by}, {b.max.x + by, b.max.y + by, b.max.z + by}};
}

Aabb union_box(const Aabb& a, const Aabb& b) {
  return {{std::min(a.min.x, b.min.x), std::min(a.min.y, b.min.y), std::min(a.min.z, b.min.z)},
          {std::max(a.max.x, b.max.x), std::max(a.max.y, b.max.y), std::max(a.max.z, b.max.z)}};
}

bool finite_box(const Aabb& b) { return math::is_finite(b.min) && math::is_finite(b.max); }

std::string geometry_word(const SceneObstacleEntry& e) {
  switch (e.shape_class) {
    case 0: return "mesh";
    case 1: return "convex";
    case 2: return "box";
    case 3: return "sphere";
    case 4: return "capsule";
    // A class without a word of its own is reported by the kind text of the record.
    default: return e.shape_kind;
  }
}

util::Unexpected<CollisionScanError> fail_with(ScanErrorKind kind) { return {scan_error(kind)}; }
util::Unexpected<CollisionScanError> nonfinite() {
  return {CollisionScanError{ScanErrorKind::Geometry, {math::GeometryErrorKind::NonfiniteGeometry, {}}, {}}};
}
util::Unexpected<CollisionScanError> geometry_of(math::GeometryError e) {
  return {CollisionScanError{ScanErrorKind::Geometry, std::move(e), {}}};
}

// One unit in one step. The pointers refer into the swept path, which has to outlive the scan;
// inner is null for a unit without an inner box.
struct ScanUnitRecord {
  const path::SweptSegment* segment = nullptr;
  SweptBox outer;
  Aabb bounds;
  double ground_extension_m = 0;
  const path::SweptSegment* inner = nullptr;
};

// An obstacle that may matter to this path. When scene bounds are known, prepared can stay empty
// until a contact test needs the mesh. The inflated bounds and a margin are set for entries with
// motion uncertainty, whose mesh is prepared at once.
struct ScanCandidate {
  std::optional<Aabb> scene_bounds;
  std::optional<Aabb> inflated_bounds;
  const SceneObstacleEntry* entry = nullptr;
  math::CollisionShape shape;
  SharedMesh prepared;
  std::size_t scene_index = 0;
  double margin = 0;
};

// The earliest contact of the current step. When inside is true the triangle is left at its
// default, because no triangle was hit.
struct StepContact {
  double fraction = 0;
  bool inside = false;
  Triangle triangle;
  SweptBox box;
  std::size_t candidate = 0;
  std::uint32_t unit = 0;
};

// What ended a scan early without an error of its own.
struct DeadlineReached {};

// Serves a single scan: the records, candidates and support sets pile up in the members and are
// not cleared, so run() is meant to be called once per object.
class ObstacleScanRun {
 public:
  ObstacleScanRun(ShapeCache& cache, const SceneSnapshot& scene, const path::SweptPath& sweep,
                  const path::SweepScope& scope, double now, const ScanOptions& options)
      : cache_(cache), scene_(scene), sweep_(sweep), scope_(scope), now_(now), options_(options) {}

  CollisionVerdict run() {
    auto verdict = scan();
    if (verdict) return std::move(*verdict);
    // Checked before the error itself, because a deadline travels as an ordinary error and only
    // this flag tells it from a real one.
    if (deadline_reached_) {
      // Steps before the current one were fully tested without contact, so a scan stopped at the
      // step starting at 12 m still vouches for 12 m. With no distance behind it, nothing can be
      // reported as checked.
      if (!current_step_start_ || *current_step_start_ <= 0) return CollisionVerdict::timed_out();
      return CollisionVerdict::limited(*current_step_start_, v_, "collision scan reached its time budget");
    }
    CollisionVerdict out;
    out.outcome = ScanOutcome::Unavailable;
    out.cap_ms = 0.0;
    out.reason = describe_scan_error(verdict.error());
    return out;
  }

 private:
  bool deadline_passed() const {
    // The clock is read only when a deadline is set, so options with a deadline must also carry a
    // clock.
    return options_.deadline && options_.clock->steady_now() > *options_.deadline;
  }

  // Every preparation of this scan goes through here: the deadline is tested before it, and the
  // triangles it builds count against the scan's own allowance.
  ScanResult<SharedMesh> prepare(const SceneObstacleEntry& entry) {
    if (deadline_passed()) {
      deadline_reached_ = true;
      return fail_with(ScanErrorKind::Budget);
    }
    // The counter belongs to the cache, which other scans use as well; the difference charges this
    // scan just for what the call below adds.
    const std::uint64_t before = cache_.prepared_triangles;
    // A large mesh takes longer than a scan may: it stops at the deadline, and the next scan
    // goes on with it.
    auto mesh = prepare_shape(cache_, entry, [this] { return deadline_passed(); });
    if (!mesh) {
      if (mesh.error().kind == ScanErrorKind::Interrupted) deadline_reached_ = true;
      return mesh;
    }
    prepared_triangles_ += cache_.prepared_triangles - before;
    if (prepared_triangles_ > kMaxScanPreparedTriangles) return fail_with(ScanErrorKind::Budget);
    return mesh;
  }

  ScanResult<SharedMesh> mesh_of(const ScanCandidate& c) {
    // Looks in the candidate, then in the meshes this scan has already fetched, and only then
    // prepares. The first two skip the deadline test, and a failed preparation is not remembered.
    if (c.prepared) return c.prepared;
    const std::string_view id = c.entry->identity;
    if (const auto hit = scan_meshes_.find(id); hit != scan_meshes_.end()) return hit->second;
    auto mesh = prepare(*c.entry);
    if (!mesh) return mesh;
    scan_meshes_.emplace(id, *mesh);
    return mesh;
  }

  ScanResult<CollisionVerdict> scan() {
    if (auto ok = check_inputs(); !ok) return util::unexpected(ok.error());
    if (auto ok = build_unit_records(); !ok) return util::unexpected(ok.error());
    // Steps and segments are known to be non-empty by now, so the first record is a valid seed for
    // the union.
    path_bounds_ = units_[0][0].bounds;
    for (const auto& step : units_) {
      for (const auto& u : step) path_bounds_ = union_box(path_bounds_, u.bounds);
    }
    support_bounds_ = grown_box(path_bounds_, kSupportGrowthM);
    if (auto ok = build_candidates(); !ok) return util::unexpected(ok.error());
    if (auto ok = ignore_small_loose_obstacles(); !ok) return util::unexpected(ok.error());

    for (std::size_t s = 0; s < sweep_.steps.size(); ++s) {
      const path::SweepStep& step = sweep_.steps[s];
      // Set before the deadline test, so a stop right here reports the start of this step as the
      // distance checked.
      current_step_start_ = step.start_m;
      if (deadline_passed()) {
        deadline_reached_ = true;
        return fail_with(ScanErrorKind::Budget);
      }
      // The memo is keyed by unit alone, and the inner box moves from step to step.
      inner_memo_.clear();
      best_.reset();
      for (std::size_t c = 0; c < candidates_.size(); ++c) {
        if (ignored_[c]) continue;
        for (std::size_t u = 0; u < units_[s].size(); ++u) {
          if (auto ok = contact_test(s, c, static_cast<std::uint32_t>(u)); !ok) return util::unexpected(ok.error());
        }
      }
      // Answered only after all candidates and units of the step, since a later one may touch
      // earlier within it. Later steps lie farther along the path and need no look.
      if (best_) return blocked(step);
    }

    const double end = sweep_.steps.back().end_m;
    const double horizon = sweep_.horizon_m;
    if (!std::isfinite(horizon)) return nonfinite();
    // A path ending at 40 m for a horizon of 60 m limits the verdict to 40 m if the sweep marks
    // itself as short.
    if (end < horizon - kStepContinuityM && sweep_.short_of_horizon) {
      return CollisionVerdict::limited(end, v_, "physical prediction ends before the required stopping horizon");
    }
    return CollisionVerdict{};
  }

  util::Result<void, CollisionScanError> check_inputs() {
    if (!std::isfinite(now_) || !std::isfinite(scene_.observed_at) || !std::isfinite(scope_.speed_ms)) {
      return nonfinite();
    }
    // A scene observed later than now has a negative age and is refused like one that is too old.
    const double age = now_ - scene_.observed_at;
    if (scene_.status != "available" || !scene_.coverage_verified || scene_.game_id != scope_.game_id ||
        scene_.game_process_id != scope_.game_process_id || scene_.session_id != scope_.session_id || !(age >= 0) ||
        !(age <= kMaxSceneAgeS)) {
      return fail_with(ScanErrorKind::StaleScene);
    }
    // Done only once the scene has passed the checks above, so a refused scene leaves the cache as
    // it was.
    cache_.reset_for_scene(scene_key_of(scene_));
    if (!sweep_.sweep_verified || !sweep_.rig_verified) return fail_with(ScanErrorKind::UnverifiedSweep);
    // An empty path is refused here because the code after this reads the first and last step
    // unchecked.
    if (scene_.obstacles.size() > kMaxSceneEntries || sweep_.steps.empty() || sweep_.steps.size() > kMaxScanSteps) {
      return fail_with(ScanErrorKind::Budget);
    }
    // Refused before anything is prepared: the lists alone would cost gigabytes as meshes.
    std::uint64_t scene_triangles = 0;
    for (const auto& e : scene_.obstacles) {
      if (e.triangles) scene_triangles += e.triangles->size();
    }
    if (scene_triangles > kMaxSceneTriangles) return fail_with(ScanErrorKind::Budget);
    // A negative speed counts as standing still for the braking cap.
    v_ = std::max(scope_.speed_ms, 0.0);
    return {};
  }

  util::Result<void, CollisionScanError> build_unit_records() {
    double prev = 0;
    const std::size_t unit_count = sweep_.steps.front().segments.size();
    units_.reserve(sweep_.steps.size());
    for (const path::SweepStep& step : sweep_.steps) {
      // Steps must follow one another from 0 with positive length. After an end of 0.5, a start of
      // 0.5005 is accepted and 0.502 is not. The negated comparisons refuse NaN as well.
      if (!(step.start_m >= 0) || !(std::abs(step.start_m - prev) <= kStepContinuityM) ||
          !(step.end_m > step.start_m) || !(step.end_m <= path::kMaxSweepHorizonM)) {
        return fail_with(ScanErrorKind::SweptDistance);
      }
      prev = step.end_m;
      // The same number of units in each step lets one index name a unit throughout; the support
      // sets rely on it when they look back at step 0.
      if (step.segments.empty() || step.segments.size() > path::kMaxRigUnits || step.segments.size() != unit_count) {
        return fail_with(ScanErrorKind::RigGeometry);
      }
      std::vector<ScanUnitRecord> records;
      records.reserve(step.segments.size());
      for (const path::SweptSegment& seg : step.segments) {
        if (auto ok = validate_swept_box(seg.box); !ok) return geometry_of(ok.error());
        if (!std::isfinite(seg.ground_extension_m)) return nonfinite();
        if (seg.inner) {
          if (auto ok = validate_swept_box(seg.inner->box); !ok) return geometry_of(ok.error());
        }
        records.push_back({&seg, seg.box, swept_box_bounds(seg.box), seg.ground_extension_m, seg.inner.get()});
      }
      units_.push_back(std::move(records));
    }
    return {};
  }

  util::Result<void, CollisionScanError> build_candidates() {
    std::unordered_set<std::string_view> used;
    for (std::size_t i = 0; i < scene_.obstacles.size(); ++i) {
      const SceneObstacleEntry& e = scene_.obstacles[i];
      // Identities must be unique because prepared meshes are looked up by them: two entries
      // sharing one would share a mesh. This holds for entries that do not participate, too.
      if (e.identity.empty() || !used.insert(e.identity).second || e.verified != 1) {
        return fail_with(ScanErrorKind::UnverifiedShape);
      }
      // A candidate's own triangle list only serves the inside test of a convex mesh (no point
      // is inside any other): a terrain's list of megabytes is not copied on every scan.
      const bool open_mesh = e.shape_kind == "triangles" && e.triangles && e.shape_class != capture::kShapeClassConvex;
      auto shape = open_mesh ? ScanResult<math::CollisionShape>(math::CollisionShape{math::TrianglesShape{false, {}}})
                             : shape_from_record(e);
      if (!shape) return util::unexpected(shape.error());
      std::optional<Aabb> scene_bounds;
      if (options_.use_scene_bounds && e.world_bounds) {
        if (!finite_box(*e.world_bounds)) return nonfinite();
        scene_bounds = e.world_bounds;
      }
      ScanCandidate c{scene_bounds, std::nullopt, &e, std::move(*shape), nullptr, i, 0};
      if (e.participates == 1 && e.motion_uncertainty) {
        const capture::MotionUncertainty& m = *e.motion_uncertainty;
        if (!math::is_finite(m.pivot) || !std::isfinite(m.translation_m) || !std::isfinite(m.rotation_rad)) {
          return nonfinite();
        }
        if (m.translation_m < 0 || m.translation_m > kMaxTranslationUncertaintyM || m.rotation_rad < 0 ||
            m.rotation_rad > kMaxRotationUncertaintyRad) {
          return fail_with(ScanErrorKind::Uncertainty);
        }
        // A cheap first look at the scene's own bounds, which can drop the entry before its mesh
        // is prepared.
        if (scene_bounds && (e.shape_kind == "box" || e.shape_kind == "triangles")) {
          const double r = uncertainty_radius(*scene_bounds, m.pivot, m.translation_m, m.rotation_rad);
          if (disjoint(grown_box(*scene_bounds, kInflationPerRadius * r), path_bounds_)) continue;
        }
        auto mesh = prepare(e);
        if (!mesh) return util::unexpected(mesh.error());
        // Computed again from the mesh bounds, as this value becomes the margin. With translation
        // 0.005, rotation 0.002 and the farthest corner at 2, r is 0.009 and the bounds grow by
        // about 0.0156.
        const double r = uncertainty_radius((*mesh)->root.bounds, m.pivot, m.translation_m, m.rotation_rad);
        c.prepared = *mesh;
        c.inflated_bounds = grown_box((*mesh)->root.bounds, kInflationPerRadius * r);
        c.margin = r;
      } else if (scene_bounds) {
        if (disjoint(path_bounds_, *scene_bounds) || e.participates == 0) continue;
      } else {
        // Without scene bounds the mesh is prepared even for an entry that is dropped right after,
        // so a shape that cannot be prepared fails the scan either way.
        auto mesh = prepare(e);
        if (!mesh) return util::unexpected(mesh.error());
        if (e.participates == 0) continue;
        c.prepared = *mesh;
      }
      candidates_.push_back(std::move(c));
    }
    // Runs parallel to candidates_, so no candidate may be added or removed after this.
    ignored_.assign(candidates_.size(), false);
    return {};
  }

  // Loose props the rig already stands in (gravel, litter) are not obstacles of this path.
  util::Result<void, CollisionScanError> ignore_small_loose_obstacles() {
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      const ScanCandidate& cand = candidates_[c];
      if (!is_small_loose_obstacle(cand.entry->actor_kind.has_value(), cand.entry->actor_kind.value_or(0), cand.shape)) {
        continue;
      }
      if (deadline_passed()) {
        deadline_reached_ = true;
        return fail_with(ScanErrorKind::Budget);
      }
      for (const ScanUnitRecord& u : units_[0]) {
        SweptBox box = u.outer;
        // Removes the motion, so the test is against the pose at the very start of the path.
        box.d = {0, 0, 0};
        // The uncertainty of the obstacle is put on the box instead, which leaves the mesh
        // unchanged.
        box.e0 += cand.margin;
        box.e1 += cand.margin;
        box.e2 += cand.margin;
        const Aabb bounds = swept_box_bounds(box);
        if (cand.inflated_bounds && disjoint(*cand.inflated_bounds, bounds)) continue;
        // The triangles are only a surface: a box lying wholly within a solid shape meets none of
        // them, so the centre is tested first.
        auto inside = math::shape_contains_point(cand.shape, box.c);
        if (!inside) return geometry_of(inside.error());
        bool touching = *inside;
        if (!touching) {
          auto mesh = mesh_of(cand);
          if (!mesh) return util::unexpected(mesh.error());
          if (math::overlaps((*mesh)->root.bounds, bounds)) {
            for (const std::size_t pos : math::swept_box_candidates(**mesh, bounds, box)) {
              auto hit = swept_box_triangle_contact((*mesh)->triangles[pos], box, false);
              if (!hit) return geometry_of(hit.error());
              if (hit->touched) {
                touching = true;
                break;
              }
            }
          }
        }
        // One touching unit is enough to drop the prop for the whole path.
        if (touching) {
          ignored_[c] = true;
          break;
        }
      }
    }
    return {};
  }

  void record(double fraction, bool inside, const Triangle& triangle, const SweptBox& box, std::size_t candidate,
              std::uint32_t unit) {
    // Ties keep the contact found first. An inside contact replaces whatever is held, and as its
    // fraction is 0, no triangle contact can displace it later.
    if (!inside && best_ && !(fraction < best_->fraction)) return;
    best_ = StepContact{fraction, inside, triangle, box, candidate, unit};
  }

  // Tests one unit against one candidate, with the cheap bounds first, then the mesh, then single
  // triangles. A triangle is recorded only if it is not taken for ground and still touches after
  // refinement.
  util::Result<void, CollisionScanError> contact_test(std::size_t s, std::size_t c, std::uint32_t unit) {
    const ScanCandidate& cand = candidates_[c];
    const ScanUnitRecord& u = units_[s][unit];
    // The unit bounds carry no margin yet, but the inflated bounds make up for it: widening a box
    // by the margin on its three axes extends it by at most sqrt(3) times the margin along a world
    // axis.
    if (cand.inflated_bounds && disjoint(u.bounds, *cand.inflated_bounds)) return {};
    if (!cand.prepared && cand.scene_bounds && disjoint(*cand.scene_bounds, u.bounds)) return {};
    auto mesh_result = mesh_of(cand);
    if (!mesh_result) return util::unexpected(mesh_result.error());
    const math::PreparedMesh& mesh = **mesh_result;

    SweptBox box = u.outer;
    Aabb box_bounds = u.bounds;
    if (cand.margin != 0) {
      box.e0 += cand.margin;
      box.e1 += cand.margin;
      box.e2 += cand.margin;
      box_bounds = swept_box_bounds(box);
    }
    if (!math::overlaps(mesh.root.bounds, box_bounds)) return {};

    auto inside = math::shape_contains_point(cand.shape, box.c);
    if (!inside) return geometry_of(inside.error());
    if (*inside) record(0, true, {}, box, c, unit);

    const SceneObstacleEntry& e = *cand.entry;
    // Only here may a touched triangle be excused as ground; in other cases a touch goes straight
    // to refinement.
    const bool support_mode =
        u.ground_extension_m > 0 && e.actor_kind == 7u && e.shape_class == capture::kShapeClassMesh;
    std::optional<Aabb> inner_bounds;
    if (support_mode && u.inner) inner_bounds = inner_box_bounds(inner_memo_, unit, u.inner->box);

    for (const std::size_t pos : math::swept_box_candidates(mesh, box_bounds, box)) {
      const Triangle& tri = mesh.triangles[pos];
      const Vec3 normal = mesh.normals[pos];
      std::optional<TriangleKey> key;
      if (support_mode && u.inner) {
        const auto set = support_sets_.find(unit);
        if (set != support_sets_.end()) {
          key = triangle_key(tri);
          // A known support triangle can be skipped only if the inner box cannot reach it, because
          // the support set excuses contacts of the outer box alone.
          if (contains_triangle_key(set->second, *key) && !math::overlaps(mesh.bounds[pos], *inner_bounds)) continue;
        }
      }
      auto hit = swept_box_triangle_contact(tri, box, false);
      if (!hit) return geometry_of(hit.error());
      if (!hit->touched) continue;
      if (support_mode) {
        bool inner_touched = false;
        if (u.inner) {
          auto inner_hit = swept_box_triangle_contact(tri, u.inner->box, false);
          // The inner flag in the key keeps these sub-boxes apart from those of the outer box in
          // the same step.
          inner_hit = refine_rotating_contact(tri, *u.inner, inner_hit, sub_boxes_, SubBoxKey{s, unit, true, 0.0}, 0);
          if (!inner_hit) return geometry_of(inner_hit.error());
          inner_touched = inner_hit->touched;
          // A touch of the inner box is excused only by these two tests. If both fail, the outer
          // tests are bypassed and the triangle goes on as an obstacle.
          if (inner_touched &&
              (triangle_below_floor(tri, normal, u.inner->box, kInnerFloorAllowanceM) ||
               inner_box_support(tri, normal, u.inner->box, inner_hit->entry, cache_.support_slope_cos2,
                                 cache_.native_support_clearance_m))) {
            continue;
          }
        }
        if (!inner_touched) {
          if (triangle_below_floor(tri, normal, box, u.ground_extension_m) ||
              outer_box_support(tri, normal, box, u.ground_extension_m, hit->entry, u.inner != nullptr,
                                cache_.support_slope_cos2, cache_.wheel_extension_max_m)) {
            continue;
          }
          if (u.inner && unit < sweep_.wheel_points.size()) {
            // Comes last because the first call for a unit gathers and classifies the support
            // triangles; the tests above settle many contacts without it.
            auto set = support_set(s, unit);
            if (!set) return util::unexpected(set.error());
            if (!key) key = triangle_key(tri);
            if (contains_triangle_key(**set, *key)) continue;
          }
        }
      }
      // The margin is part of the key because the stored sub-boxes are already widened by it.
      auto refined = refine_rotating_contact(tri, *u.segment, hit, sub_boxes_, SubBoxKey{s, unit, false, cand.margin},
                                             cand.margin);
      if (!refined) return geometry_of(refined.error());
      if (refined->touched) record(refined->entry, false, tri, box, c, unit);
    }
    return {};
  }

  util::Result<void, CollisionScanError> gather_support_candidates() {
    support_gathered_ = true;
    for (std::size_t first = 0; first < units_.size(); first += kSupportChunkSteps) {
      // One box around the whole path would take in much ground beside a curve. Chunk boxes follow
      // the path more closely and sift the triangles found with the large one.
      Aabb chunk = units_[first][0].bounds;
      for (std::size_t s = first; s < std::min(first + kSupportChunkSteps, units_.size()); ++s) {
        for (const auto& u : units_[s]) chunk = union_box(chunk, u.bounds);
      }
      chunk_bounds_.push_back(grown_box(chunk, kSupportGrowthM));
    }
    TriangleKeySet keys;
    std::vector<math::TriangleHit> hits;
    for (const ScanCandidate& cand : candidates_) {
      const SceneObstacleEntry& e = *cand.entry;
      // Only meshes of the kind that support mode accepts, with an exactly known position, can
      // carry the road.
      if (e.actor_kind != 7u || e.shape_class != capture::kShapeClassMesh || cand.margin != 0 ||
          e.excluded_from_support != 0) {
        continue;
      }
      if (cand.scene_bounds && disjoint(*cand.scene_bounds, support_bounds_)) continue;
      auto mesh = mesh_of(cand);
      if (!mesh) return util::unexpected(mesh.error());
      hits.clear();
      const math::PreparedMesh& m = **mesh;
      math::bvh_query_triangles(m, support_bounds_, hits);
      for (const math::TriangleHit& h : hits) {
        // Starts from the first chunk for each triangle, since the question is whether it meets
        // some chunk at all.
        std::size_t cursor = 0;
        if (!any_overlap(chunk_bounds_, cursor, m.bounds[h.position])) continue;
        const Triangle& t = m.triangles[h.position];
        // A triangle present in several meshes enters once, which also keeps repeats from using up
        // the limit below.
        if (insert_triangle_key(keys, triangle_key(t))) continue;
        if (support_triangles_.size() >= support::kMaxSupportTriangles) return fail_with(ScanErrorKind::RoadSupport);
        support_triangles_.push_back({m.bounds[h.position], t.a, t.b, t.c, m.normals[h.position]});
      }
    }
    return {};
  }

  ScanResult<const TriangleKeySet*> support_set(std::size_t s, std::uint32_t unit) {
    // Built once per unit and kept for all later steps, as the wheel points and the outer box of
    // step 0 do not depend on the step asking.
    if (const auto found = support_sets_.find(unit); found != support_sets_.end()) return &found->second;
    if (!support_gathered_) {
      if (auto ok = gather_support_candidates(); !ok) return util::unexpected(ok.error());
    }
    const ScanUnitRecord& first = units_[0][unit];
    // Falls back to the step at hand when step 0 has no inner box. The caller asks only for units
    // that have one there, so the reference is not null.
    const path::SweptSegment* reference = first.inner != nullptr ? first.inner : units_[s][unit].inner;
    auto indices = support::classify_road_support(support_triangles_, sweep_.wheel_points[unit], first.outer,
                                                  reference->box);
    if (!indices) return fail_with(ScanErrorKind::RoadSupport);
    auto [at, inserted] = support_sets_.emplace(unit, build_support_set(support_triangles_, *indices));
    // A std::map keeps its elements in place, so this pointer survives the sets added later for
    // other units.
    return &at->second;
  }

  CollisionVerdict blocked(const path::SweepStep& step) const {
    const StepContact& b = *best_;
    const ScanCandidate& cand = candidates_[b.candidate];
    // A step from 10 to 10.5 m with fraction 0.4 gives 10.2 m.
    const double d = step.start_m + b.fraction * (step.end_m - step.start_m);
    CollisionVerdict out;
    out.outcome = ScanOutcome::Blocked;
    out.distance_m = d;
    out.cap_ms = braking_cap(d, v_);
    out.object_id = cand.entry->identity;
    out.category = classify_obstacle(*cand.entry, b.box.a1);
    if (options_.diagnostics) {
      CollisionContact contact;
      contact.body_index = b.unit;
      contact.segment_start_m = step.start_m;
      contact.geometry = geometry_word(*cand.entry);
      // An inside contact has no triangle to show, so the two triangle fields stay unset.
      if (!b.inside) {
        const auto world = [](Vec3 p) { return WorldPoint{p.x, p.y, p.z}; };
        contact.triangle = std::array<WorldPoint, 3>{world(b.triangle.a), world(b.triangle.b), world(b.triangle.c)};
        // The box is moved to where it stands at the moment of contact, so the heights refer to
        // its floor there.
        contact.triangle_above_box_floor_m = triangle_heights_above_floor(b.box.c + b.fraction * b.box.d, b.box, b.triangle);
      }
      out.contact = std::move(contact);
    }
    return out;
  }

  // The references are not copies: cache, scene, path, scope and options must outlive this object.
  ShapeCache& cache_;
  const SceneSnapshot& scene_;
  const path::SweptPath& sweep_;
  const path::SweepScope& scope_;
  double now_;
  const ScanOptions& options_;

  double v_ = 0;
  bool deadline_reached_ = false;
  std::optional<double> current_step_start_;
  std::uint64_t prepared_triangles_ = 0;
  std::vector<std::vector<ScanUnitRecord>> units_;
  Aabb path_bounds_;
  Aabb support_bounds_;
  std::vector<ScanCandidate> candidates_;
  std::vector<bool> ignored_;
  std::unordered_map<std::string_view, SharedMesh> scan_meshes_;
  // Candidates are not part of the key, so those with equal margins share the sub-boxes of a unit
  // and step.
  SubBoxCache sub_boxes_;
  InnerBoundsMemo inner_memo_;
  std::map<std::uint32_t, TriangleKeySet> support_sets_;
  bool support_gathered_ = false;
  std::vector<Aabb> chunk_bounds_;
  std::vector<math::PreparedTriangle> support_triangles_;
  std::optional<StepContact> best_;
};

}  // namespace

double braking_cap(double distance_m, double speed_ms) {
  const double v = std::max(speed_ms, 0.0);
  // The cap is 0 up to a distance of 1 + 0.35 * v and then grows with the root of the rest. For
  // 24.5 m at speed 10 it is sqrt((24.5 - 1 - 3.5) * 5) = 10.
  return std::sqrt(std::max(0.0, distance_m - 1 - 0.35 * v) * 5);
}

CollisionVerdict scan_path(ShapeCache& cache, const SceneSnapshot& scene, const path::SweptPath& sweep,
                           const path::SweepScope& scope, double now, const ScanOptions& options) {
  // Each call gets a fresh run object, so only the shape cache carries anything over to the next
  // scan.
  return ObstacleScanRun(cache, scene, sweep, scope, now, options).run();
}

}  // namespace drovara::collision::obstacles

namespace drovara::collision {

CollisionVerdict CollisionVerdict::timed_out() {
  CollisionVerdict out;
  out.outcome = ScanOutcome::Unavailable;
  out.cap_ms = 0.0;
  out.reason = "collision scan timed out before checking the route";
  return out;
}

CollisionVerdict CollisionVerdict::limited(double distance_m, double speed_ms, std::string message) {
  CollisionVerdict out;
  out.outcome = ScanOutcome::Limited;
  out.distance_m = distance_m;
  // Treats the end of the checked stretch like an obstacle there, by the same braking rule as a
  // blocked path.
  out.cap_ms = obstacles::braking_cap(distance_m, speed_ms);
  out.reason = std::move(message);
  return out;
}

}  // namespace drovara::collision

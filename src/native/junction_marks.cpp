/*
 * Finds which lanes of a junction graph belong to lane changes, to the loop region or to
 * straight-through paths. The path searches start at lanes that nothing leads into and run depth
 * first on an explicit stack; each stack entry holds its own path, so a cycle is cut when a lane
 * is already on it. The loop and through analysis first finds eligible cycles, grows the region
 * along successors, then judges whole entry-to-exit paths outside it. It reads junction_run and
 * run_stop, so lane-change marks count there only when they were set beforehand.
 */
#include "native/junction_marks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "native/lane_geometry.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kCos65 = 0.42261826174069944;
constexpr double kCos30 = 0.8660254037844387;
constexpr double kCos12 = 0.9781476007338057;

// A lane past the end of the lists has no successors. The indices inside a list are not tested
// here, so callers compare each with the lane count.
std::span<const std::size_t> marks_successors(const SuccessorLists& successors, std::size_t lane) {
  if (lane >= successors.size()) return {};
  return successors[lane];
}

// A false entry means that nothing leads into the lane, which the searches take as an entry lane.
// A lane that follows itself counts as having a predecessor.
std::vector<bool> marks_predecessors(const std::vector<LaneCurve>& lanes, const SuccessorLists& successors) {
  std::vector<bool> has(lanes.size(), false);
  for (const auto& list : successors)
    for (const std::size_t v : list)
      if (v < has.size()) has[v] = true;
  return has;
}

NativeResult<shm::CurveSample> marks_lane_end(const LaneCurve& lane, double t) {
  const auto p = shm::lane_curve_point(lane.geometry, t, 0.0);
  if (!p) return native_failure(NativeErrorKind::NoCurve);
  return *p;
}

double marks_dot(const shm::CurveSample& a, const shm::CurveSample& b) { return a.tx * b.tx + a.tz * b.tz; }

bool is_turn_tag(const LaneCurve& lane) { return lane.tag == "l" || lane.tag == "r"; }

bool is_eligible_lane(const LaneCurve& lane) {
  // An absent nav_id fails as well as a non-zero one, since an empty optional never equals one
  // holding 0.
  if (lane.nav_id != std::optional<std::uint32_t>{0} || lane.nav_bit15 || !lane.nav_class) return false;
  const std::uint32_t c = *lane.nav_class;
  return c == 0 || c == 10 || c == 11 || c == 12;
}

bool is_class_4_to_6_lane(const LaneCurve& lane) {
  return lane.nav_id == std::optional<std::uint32_t>{0} && lane.nav_class && *lane.nav_class >= 4 &&
         *lane.nav_class <= 6;
}

bool joined_chain(const std::vector<LaneCurve>& lanes, const std::vector<std::size_t>& path) {
  std::vector<LaneCurve> chain;
  chain.reserve(path.size());
  for (const std::size_t i : path) chain.push_back(lanes[i]);
  return check_chain_connected(chain);
}

bool path_holds(const std::vector<std::size_t>& path, std::size_t lane) {
  return std::find(path.begin(), path.end(), lane) != path.end();
}

struct LaneChangeEntry {
  std::vector<std::size_t> path;
  std::size_t lane = 0;
  double run = 0;  // m of the path's lanes before this one
};

// Adds the lanes of a lane-change path past its first fork (all of them without a fork).
void mark_past_fork(const std::vector<std::size_t>& path, const SuccessorLists& successors, std::vector<bool>& marked) {
  // Lanes up to the fork are shared with paths that take another branch, so they stay unmarked.
  // For path 4, 7, 9 where lane 4 has two successors, from becomes 1 and only 7 and 9 are marked.
  std::size_t from = 0;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (marks_successors(successors, path[k]).size() > 1) {
      from = k + 1;
      break;
    }
  }
  for (std::size_t k = from; k < path.size(); ++k) marked[path[k]] = true;
}

NativeResult<bool> is_lane_change_path(const std::vector<LaneCurve>& lanes, const std::vector<std::size_t>& path) {
  const auto s0 = marks_lane_end(lanes[path.front()], 0.0);
  if (!s0) return native_failure(s0.error());
  const auto s1 = marks_lane_end(lanes[path.back()], 1.0);
  if (!s1) return native_failure(s1.error());
  // Splits the start-to-end vector into parts along and across the start tangent. Starting at (0,
  // 0) with tangent (0, 1) and ending at (3.5, 40) gives ahead 40 and aside 3.5, inside both
  // ranges below.
  const double wx = s1->x - s0->x, wz = s1->z - s0->z;
  const double ahead = s0->tx * wx + s0->tz * wz;
  const double aside = std::abs(wz * s0->tx - wx * s0->tz);
  // Written as a negated conjunction so that a NaN in a term refuses the path.
  if (!(ahead > 5 && ahead < 120 && aside < 5.1 && marks_dot(*s0, *s1) > 0.985 && aside > 2.7)) return false;
  if (std::none_of(path.begin(), path.end(), [&](std::size_t i) { return is_turn_tag(lanes[i]); })) return false;
  return joined_chain(lanes, path);
}

// Grows the loop region from `seeds` along eligible lanes off every lane-change path.
void grow_loop_region(const std::vector<LaneCurve>& lanes, const SuccessorLists& successors,
                      std::vector<std::size_t> stack, std::vector<bool>& loop) {
  // Callers flag the seeds in loop themselves; only successors are flagged here. The flag doubles
  // as the visited mark, so no lane is pushed twice and cycles end.
  while (!stack.empty()) {
    const std::size_t u = stack.back();
    stack.pop_back();
    for (const std::size_t v : marks_successors(successors, u)) {
      if (v >= lanes.size() || loop[v] || !is_eligible_lane(lanes[v])) continue;
      if (lanes[v].junction_run || lanes[v].run_stop) continue;
      loop[v] = true;
      stack.push_back(v);
    }
  }
}

// Whether the eligible cycles through `a` pass an "off" or class-12 lane. The states are
// (lane, passed one yet); `seen` holds the generation of the search that visited each.
bool on_marked_cycle(const std::vector<LaneCurve>& lanes, const SuccessorLists& successors, std::size_t a,
                     std::vector<std::uint32_t>& seen, std::uint32_t generation) {
  const auto passes = [&](std::size_t v) { return lanes[v].tag == "off" || lanes[v].nav_class == 12u; };
  const bool fa = passes(a);
  std::vector<std::pair<std::size_t, bool>> stack{{a, fa}};
  // Each lane has two slots, 6 and 7 for lane 3: arriving without a marked lane must not block a
  // later arrival that has passed one. Stamping with the generation spares clearing seen between
  // searches, but it must differ per search and never be 0, the initial value.
  seen[2 * a + (fa ? 1 : 0)] = generation;
  while (!stack.empty()) {
    const auto [u, f] = stack.back();
    stack.pop_back();
    for (const std::size_t v : marks_successors(successors, u)) {
      if (v >= lanes.size() || !is_eligible_lane(lanes[v])) continue;
      const bool fv = f || passes(v);
      // Back at the start without a marked lane: expanding it again would only repeat the state
      // the search began with.
      if (v == a) {
        if (fv) return true;
        continue;
      }
      std::uint32_t& state = seen[2 * v + (fv ? 1 : 0)];
      if (state == generation) continue;
      state = generation;
      stack.emplace_back(v, fv);
    }
  }
  return false;
}

// One flag per lane in each set. The judge fills off as a side effect, although it refuses that
// path as a through path.
struct ThroughSets {
  std::vector<bool> loop, through, off;
};

struct ThroughJudge {
  const std::vector<LaneCurve>& lanes;
  const std::vector<std::size_t>& exit_reaching;
  bool has_class_4_to_6 = false;

  NativeResult<bool> judge(const std::vector<std::size_t>& p, ThroughSets& sets) const {
    for (const std::size_t i : p) {
      const LaneCurve& l = lanes[i];
      if (l.nav_id != std::optional<std::uint32_t>{0} || l.nav_bit15 || !l.nav_class) return false;
      if (*l.nav_class != 0 && *l.nav_class != 12) return false;
      if (l.junction_run || l.run_stop) return false;
    }
    if (!joined_chain(lanes, p)) return false;
    const auto d0 = marks_lane_end(lanes[p.front()], 0.0);
    if (!d0) return native_failure(d0.error());
    const auto d1 = marks_lane_end(lanes[p.back()], 1.0);
    if (!d1) return native_failure(d1.error());
    const double c = marks_dot(*d0, *d1);
    bool wide = false;
    // Class 4 to 6 lanes anywhere in the junction change the rules: when each exit-reaching entry
    // points within about 32 degrees of this path's start, off paths are collected and the turn
    // limit widens to 65 degrees.
    if (has_class_4_to_6) {
      bool aligned = true;
      for (const std::size_t k : exit_reaching) {
        const auto dk = marks_lane_end(lanes[k], 0.0);
        if (!dk) return native_failure(dk.error());
        if (!(marks_dot(*dk, *d0) > 0.85)) {
          aligned = false;
          break;
        }
      }
      if (aligned) {
        const bool has_off = std::any_of(p.begin(), p.end(), [&](std::size_t i) { return lanes[i].tag == "off"; });
        const bool plain = std::all_of(p.begin(), p.end(), [&](std::size_t i) {
          const std::string& t = lanes[i].tag;
          return t == "l" || t == "r" || t == "junction" || t == "off";
        });
        // An off path feeds the loop region instead of the through set; its lanes are applied
        // after the search, not while it runs.
        if (has_off && plain) {
          for (const std::size_t i : p) sets.off[i] = true;
          return false;
        }
        wide = true;
      }
    }
    if (!std::all_of(p.begin(), p.end(), [&](std::size_t i) { return lanes[i].tag == "junction"; })) return false;
    if (wide) return c >= kCos65;
    // Outside the wide case a class-12 lane is enough when the path turns at most 30 degrees.
    // Without one the limit is 12 degrees, and the entries must also lie on one axis.
    if (c < kCos30) return false;
    if (std::any_of(p.begin(), p.end(), [&](std::size_t i) { return lanes[i].nav_class == 12u; })) return true;
    if (!has_class_4_to_6 || !(c >= kCos12)) return false;
    for (const std::size_t k : exit_reaching) {
      const auto dk = marks_lane_end(lanes[k], 0.0);
      if (!dk) return native_failure(dk.error());
      // The absolute value admits entries from the opposite direction: a dot of -1 passes, while a
      // crossing entry near 0 refuses the path.
      if (!(std::abs(marks_dot(*dk, *d0)) > 0.85)) return false;
    }
    return true;
  }
};

struct ThroughEntry {
  std::size_t lane = 0;
  std::vector<std::size_t> path;
};

}  // namespace

NativeResult<std::vector<LaneCurve>> mark_lane_change_runs(const std::vector<LaneCurve>& lanes,
                                                           const SuccessorLists& successors) {
  const std::vector<bool> has_predecessor = marks_predecessors(lanes, successors);
  std::vector<bool> marked(lanes.size(), false);
  std::size_t pops = kLaneChangePops;
  for (std::size_t s = 0; s < lanes.size() && pops > 0; ++s) {
    if (has_predecessor[s]) continue;
    std::vector<LaneChangeEntry> stack{{{}, s, 0.0}};
    while (!stack.empty() && pops > 0) {
      --pops;
      LaneChangeEntry top = std::move(stack.back());
      stack.pop_back();
      if (path_holds(top.path, top.lane)) continue;
      top.path.push_back(top.lane);
      const auto next = marks_successors(successors, top.lane);
      if (!next.empty()) {
        const double run = top.run + lanes[top.lane].length;
        // The exit lane's own length is left out, as run is tested only when a lane has
        // successors. Lanes of 80 and 60 m give 140 and go on; 80 and 80 m give 160 and the path
        // is dropped.
        if (run <= kLaneChangeMaxRun) {
          for (const std::size_t v : next)
            if (v < lanes.size()) stack.push_back({top.path, v, run});
        }
        continue;
      }
      const auto change = is_lane_change_path(lanes, top.path);
      if (!change) return native_failure(change.error());
      if (*change) mark_past_fork(top.path, successors, marked);
    }
  }
  std::vector<LaneCurve> out = lanes;
  // Out of budget, the marks found so far are incomplete and ignored; each turn lane gets both
  // flags instead. A search that ends exactly on its last pop counts as out of budget too.
  if (pops == 0) {
    for (LaneCurve& lane : out) {
      if (!is_turn_tag(lane)) continue;
      lane.junction_run = true;
      lane.run_stop = true;
    }
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    if (marked[i]) out[i].junction_run = true;
  return out;
}

bool entry_reaches_exit(const std::vector<LaneCurve>& lanes, const SuccessorLists& successors, std::size_t entry) {
  if (entry >= lanes.size()) return false;
  std::vector<bool> visited(lanes.size(), false);
  std::vector<std::size_t> stack{entry};
  std::size_t pops = kExitReachPops;
  while (!stack.empty() && pops > 0) {
    --pops;
    const std::size_t u = stack.back();
    stack.pop_back();
    if (visited[u] || !is_eligible_lane(lanes[u])) continue;
    visited[u] = true;
    const auto next = marks_successors(successors, u);
    // Only an empty list makes an exit. A lane whose successors are all out of range is a dead
    // end.
    if (next.empty()) return true;
    for (const std::size_t v : next)
      if (v < lanes.size() && !visited[v]) stack.push_back(v);
  }
  return pops == 0;
}

NativeResult<std::vector<LaneCurve>> mark_loop_and_through_lanes(const std::vector<LaneCurve>& lanes,
                                                                 const SuccessorLists& successors) {
  // The path search below indexes successors by lane without a bounds test, which equal lengths
  // make valid.
  if (lanes.empty() || lanes.size() != successors.size()) return lanes;
  const std::size_t n = lanes.size();
  ThroughSets sets{std::vector<bool>(n, false), std::vector<bool>(n, false), std::vector<bool>(n, false)};

  // The loop region: eligible cycles through an "off" or class-12 lane, and what follows them.
  std::vector<std::uint32_t> seen(2 * n, 0);
  std::uint32_t generation = 0;
  std::vector<std::size_t> seeds;
  for (std::size_t a = 0; a < n; ++a) {
    if (!is_eligible_lane(lanes[a])) continue;
    if (on_marked_cycle(lanes, successors, a, seen, ++generation)) {
      sets.loop[a] = true;
      seeds.push_back(a);
    }
  }
  grow_loop_region(lanes, successors, std::move(seeds), sets.loop);

  const std::vector<bool> has_predecessor = marks_predecessors(lanes, successors);
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < n; ++i)
    if (!has_predecessor[i]) entries.push_back(i);
  std::vector<std::size_t> exit_reaching;
  for (const std::size_t e : entries)
    if (entry_reaches_exit(lanes, successors, e)) exit_reaching.push_back(e);
  const ThroughJudge judge{lanes, exit_reaching, std::any_of(lanes.begin(), lanes.end(), is_class_4_to_6_lane)};

  std::size_t pops = kThroughPathPops;
  bool exhausted = false;
  for (const std::size_t e : entries) {
    if (!is_eligible_lane(lanes[e]) || sets.loop[e]) continue;
    std::vector<ThroughEntry> stack{{e, {}}};
    while (!stack.empty() && pops > 0) {
      --pops;
      ThroughEntry top = std::move(stack.back());
      stack.pop_back();
      // Paths stop at the loop region, so an accepted path cannot contain a lane already flagged
      // as loop.
      if (path_holds(top.path, top.lane) || sets.loop[top.lane]) continue;
      top.path.push_back(top.lane);
      const auto next = successors[top.lane];
      for (const std::size_t v : next)
        if (v < n) stack.push_back({v, top.path});
      if (!next.empty()) continue;
      const auto accepted = judge.judge(top.path, sets);
      if (!accepted) return native_failure(accepted.error());
      if (*accepted)
        for (const std::size_t i : top.path) sets.through[i] = true;
    }
    if (pops == 0) {
      exhausted = true;
      break;
    }
  }
  // An unfinished search clears every through mark and leaves the collected off lanes unused; the
  // loop region from the cycles stays.
  if (exhausted) {
    std::fill(sets.through.begin(), sets.through.end(), false);
  } else if (std::find(sets.off.begin(), sets.off.end(), true) != sets.off.end()) {
    std::vector<std::size_t> off_seeds;
    for (std::size_t i = 0; i < n; ++i) {
      if (!sets.off[i]) continue;
      sets.loop[i] = true;
      off_seeds.push_back(i);
    }
    grow_loop_region(lanes, successors, std::move(off_seeds), sets.loop);
    // Growing the region from the off lanes can reach lanes of accepted paths, and there the loop
    // flag wins.
    for (std::size_t i = 0; i < n; ++i)
      if (sets.loop[i]) sets.through[i] = false;
  }

  std::vector<LaneCurve> out = lanes;
  for (std::size_t i = 0; i < n; ++i) {
    if (sets.loop[i]) out[i].junction = true;
    if (sets.through[i]) out[i].prefab_lane = true;
  }
  return out;
}

}  // namespace drovara::native::itinerary

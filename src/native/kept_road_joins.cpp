/*
 * Records the memory a road join depends on and reuses the joined lane while that memory stays the
 * same. In each cycle confirm comes first, find then answers from the joins it confirmed, and on a
 * miss the caller takes the words, makes the join and hands both to keep. The ranges and the bytes
 * seen share one order throughout, which makes a plain byte comparison enough.
 */
#include "native/kept_road_joins.hpp"

#include <algorithm>
#include <array>

#include "native/checked_address.hpp"
#include "native/road_items.hpp"
#include "native/route_connect.hpp"

namespace drovara::native::itinerary {

namespace {

// A node's pose (32 bytes) and the two item addresses it links (16 bytes at +32), in one range.
constexpr std::uint64_t kNodeWordBytes = kNodeLinksOffset + 16;

// The fields of a road item a join reads: kind, flags, both node addresses, look and length.
std::array<FieldRange, 5> item_words(std::uint64_t item) {
  return {FieldRange{item, kItemKindOffset, 1},
          {item, kRoadFlagsHighOffset, 1},
          {item, kItemNodesOffset, 16},
          {item, kRoadLookOffset, 8},
          {item, kRoadLengthOffset, 4}};
}
// Must follow any reordering of item_words. With five fields per item, the node fields sit at 2
// and 7 in the combined read.
constexpr std::size_t kNodesField = 2;  // in item_words

// Appends in range order and stops at the first failure, leaving out partly filled, so callers
// discard it on false.
bool read_into(const FieldReads& read, std::size_t first, std::size_t count, Bytes& out) {
  for (std::size_t i = first; i < first + count; ++i) {
    const auto bytes = read.bytes(i);
    if (!bytes) return false;
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return true;
}

}  // namespace

std::optional<RoadJoinWords> read_road_join_words(const NativeRead& reader, const RouteItem& from,
                                                  const RouteItem& to) {
  RoadJoinWords words;
  for (const std::uint64_t item : {from.item, to.item}) {
    const auto fields = item_words(item);
    words.ranges.insert(words.ranges.end(), fields.begin(), fields.end());
  }
  const FieldReads items = read_fields(reader, words.ranges);
  if (!read_into(items, 0, items.size(), words.seen)) return std::nullopt;
  // The node addresses are known only after the first read, hence a second one. The order is both
  // nodes of from, then both of to.
  std::array<FieldRange, 4> nodes;
  for (std::size_t k = 0; k < 2; ++k) {
    const auto addresses = items.bytes(k * 5 + kNodesField);
    for (std::size_t n = 0; n < 2; ++n) {
      // Can be dereferenced unchecked because read_into has already succeeded for every item
      // field, and this one holds 16 bytes.
      const std::uint64_t node = *field_u64(*addresses, n * 8);
      if (is_absent_address(node)) return std::nullopt;
      nodes[k * 2 + n] = {node, 0, kNodeWordBytes};
    }
  }
  const FieldReads poses = read_fields(reader, nodes);
  if (!read_into(poses, 0, poses.size(), words.seen)) return std::nullopt;
  // Appended after the item ranges, matching the order of the bytes in seen.
  words.ranges.insert(words.ranges.end(), nodes.begin(), nodes.end());
  return words;
}

void KeptRoadJoins::confirm(const NativeRead& reader, std::uint32_t game_process_id, std::span<const RouteItem> steps) {
  if (game_process_id != game_process_id_) {
    joins_.clear();
    game_process_id_ = game_process_id;
  }
  const auto on_route = [&](const KeptRoadJoin& j) {
    // Only neighbours count: a route A, B, C keeps A to B and B to C, but not A to C. Adding one
    // to i, rather than subtracting from the size, keeps an empty route from wrapping around.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
      if (steps[i] == j.from && steps[i + 1] == j.to) return true;
    }
    return false;
  };
  std::erase_if(joins_, [&](const KeptRoadJoin& j) { return !on_route(j); });
  if (joins_.empty()) return;
  std::vector<FieldRange> ranges;
  for (const KeptRoadJoin& j : joins_) ranges.insert(ranges.end(), j.words.ranges.begin(), j.words.ranges.end());
  const FieldReads read = read_fields(reader, ranges);
  std::size_t first = 0;
  for (KeptRoadJoin& j : joins_) {
    Bytes now;
    j.confirmed = read_into(read, first, j.words.ranges.size(), now) && now == j.words.seen;
    // Advances even when a join failed, so the next one still finds its own slice: with 14 ranges
    // per join, the second starts at 14.
    first += j.words.ranges.size();
  }
  // What no longer reads the same is joined anew.
  std::erase_if(joins_, [](const KeptRoadJoin& j) { return !j.confirmed; });
}

const LaneCurve* KeptRoadJoins::find(const RouteItem& from, const RouteItem& to, const LaneCurve& previous) const {
  for (const KeptRoadJoin& j : joins_) {
    if (j.confirmed && j.from == from && j.to == to && lane_curve_equals(j.previous, previous)) return &j.joined;
  }
  return nullptr;
}

void KeptRoadJoins::keep(const RouteItem& from, const RouteItem& to, const LaneCurve& previous,
                         const LaneCurve& joined, RoadJoinWords words) {
  // Done before the size check, so replacing a join in a full list does not push out another one.
  std::erase_if(joins_, [&](const KeptRoadJoin& j) { return j.from == from && j.to == to; });
  // New joins go to the back, so the front is the one kept longest ago.
  if (joins_.size() >= kMaxJoins) joins_.erase(joins_.begin());
  joins_.push_back(KeptRoadJoin{from, to, previous, joined, std::move(words), true});
}

}  // namespace drovara::native::itinerary

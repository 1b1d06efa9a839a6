#pragma once
// Road joins kept between cycles. The game's roads do not move: the lane joined from one road step
// onto the next is the same lane next cycle as long as the words of the game's memory the join
// rested on read the same. Each kept join remembers those words, as they were read before it was
// made: the two road items' kind, flag, node, look and length fields, and each of their four
// nodes' pose and links. Before use, the words of every kept join on the route ahead are read
// again, all in one copy, and compared; a join whose words differ (a road item replaced, a node
// moved, an item gone) or that was made in another game process is dropped and joined anew.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"

namespace drovara::native::itinerary {

// What a join of two road steps rests on in the game's memory, and those words as read.
struct RoadJoinWords {
  std::vector<FieldRange> ranges;
  Bytes seen;  // every range's bytes, in order
};

struct KeptRoadJoin {
  RouteItem from, to;
  LaneCurve previous;  // the lane the join continues from
  LaneCurve joined;
  RoadJoinWords words;
  bool confirmed = false;  // its words read the same in this cycle's look
};

class KeptRoadJoins {
 public:
  static constexpr std::size_t kMaxJoins = 64;

  // A cycle's look before use: everything goes when the game process is not the one the joins
  // were made in, and so does every join that is not between two consecutive steps of `steps`
  // (the route ahead); the words of the others are read again in one copy, and those that read
  // the same are confirmed for this cycle. A read that fails confirms nothing it covers.
  void confirm(const NativeRead& reader, std::uint32_t game_process_id, std::span<const RouteItem> steps);
  // The lane kept for the join from -> to after `previous`, when this cycle's look confirmed it.
  const LaneCurve* find(const RouteItem& from, const RouteItem& to, const LaneCurve& previous) const;
  // Keeps a join made in this cycle (replacing one kept for the same two steps), its words read
  // before it was made; confirmed for the rest of the cycle.
  void keep(const RouteItem& from, const RouteItem& to, const LaneCurve& previous, const LaneCurve& joined,
            RoadJoinWords words);
  std::size_t size() const { return joins_.size(); }
  void clear() { joins_.clear(); }

 private:
  std::uint32_t game_process_id_ = 0;
  std::vector<KeptRoadJoin> joins_;
};

// The words a join of the road steps `from` and `to` rests on, read now; none when a read fails
// or an item names an absent node.
std::optional<RoadJoinWords> read_road_join_words(const NativeRead& reader, const RouteItem& from,
                                                  const RouteItem& to);

}  // namespace drovara::native::itinerary

#pragma once
// Game lane records of road items in a fake image, for the neighbour lane lookups: each lane's
// class word, reference value (+0x70), flags (+0x74: index in bits 12..15 with the direction
// pair) and parent (+0x78), listed in the parent's +0x280 array.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "gps/lane_maneuvers.hpp"
#include "native/game_build.hpp"
#include "support/image_builder.hpp"

namespace drovara::gps::lane_record_fixture {

struct LaneRecords {
  LaneRecords() { b.pe_header(native::compiled_eut2_build()); }
  std::uint64_t lane(std::uint32_t index, std::uint32_t pair = 0x800, float value = 120) {
    testing::GameLaneObject o;
    o.length = value;
    o.bits = (index << 12) | pair;
    return testing::game_lane_object(b, o);
  }
  // The parent listing `lanes`; every lane in `parented` names it.
  std::uint64_t parent(const std::vector<std::uint64_t>& lanes, const std::vector<std::uint64_t>& parented) {
    const std::uint64_t group = testing::lane_group(b, {}, lanes).group;
    for (const std::uint64_t l : parented) b.u64(l + 0x78, group);
    return group;
  }
  // Three lanes of one road, index 0 to 2.
  std::array<std::uint64_t, 3> road() {
    const std::array<std::uint64_t, 3> l{lane(0), lane(1), lane(2)};
    parent({l[0], l[1], l[2]}, {l[0], l[1], l[2]});
    return l;
  }
  std::optional<lane_maneuvers::NeighbourLane> find(std::uint64_t from, double offset) const {
    const auto memory = b.memory();
    return lane_maneuvers::find_neighbour_lane(*memory, testing::ImageBuilder::kModuleBase,
                                               native::compiled_eut2_build(), from, offset);
  }
  // A junction whose entry lanes start level with (1.75, -100) heading north (-z), each `offset`
  // m to the right (+x) of a lane ending there; no lane follows another.
  std::uint64_t entry_junction(const std::vector<double>& offsets) {
    testing::PrefabRecord model;
    model.node_count = 2;
    for (const double offset : offsets) {
      const float x = static_cast<float>(1.75 + offset);
      model.curves.push_back(testing::straight_nav_curve({x, 0, -100}, {x, 0, -130}));
    }
    return testing::prefab_item(b, {4, {}, testing::prefab(b, model).link, {}});
  }
  testing::ImageBuilder b;
};

}  // namespace drovara::gps::lane_record_fixture

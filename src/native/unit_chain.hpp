#pragma once
// A vehicle as the game chains it: the lead unit and up to nine trailers, each a record linked
// to the next. Reading the chain and measuring how far it reaches.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/game_build.hpp"
#include "native/junction_lanes.hpp"
#include "native/native_read.hpp"
#include "native/player_lane.hpp"
#include "native/traffic_snapshot.hpp"
#include "util/result.hpp"

namespace drovara::native::awareness {

struct UnitChain {
  std::vector<Bytes> units;  // lead first: the bytes passed in, then 112 bytes per trailer
  bool complete = false;     // the chain ended on its own (a 0 link), not on a check or the limit
};

// Follows the trailer links (+104) from the lead record. A trailer is taken when (with the class
// check) its class word is `class_word`, its back-link (+96) names the unit in front and it lies
// within 120 m of the lead; at most 10 units. A lead record shorter than 112 bytes is
// SliceOutOfBounds; a failed trailer read is returned as is.
MemoryResult<UnitChain> read_trailer_chain(const NativeRead& reader, std::uint64_t lead_address,
                                           std::span<const std::uint8_t> lead_record, bool class_check,
                                           std::uint64_t class_word);

// The farthest reach of any unit from the lead's position: its distance plus its half-length
// (40 m for an unusable box). At least 65 m, or 0 when exact.
MemoryResult<double> measure_trailer_chain(std::span<const Bytes> units, bool exact);

// Why a unit has no footprint: a record too short (the first missing field), or none for a
// rotation or box that makes no footprint.
struct FootprintError {
  std::optional<MemoryError> memory;
};

// The unit's box placed in the ground plane.
util::Result<UnitFootprint, FootprintError> unit_footprint(std::span<const std::uint8_t> unit);
// A sound unit whose box has no length: the game's placeholder trailer, which costs the chain no
// validity.
bool is_zero_length_unit(std::span<const std::uint8_t> unit);

struct ChainFootprints {
  std::vector<UnitFootprint> footprints;
  std::vector<double> hits;  // distances along the truck's path at which a footprint is in the corridor
  bool all_valid = true;
};

// Every unit's footprint; those within 4 m of the truck's height are tested against the corridor.
ChainFootprints chain_footprints(std::span<const Bytes> units, double truck_y, double half_width,
                                 std::span<const PathSample> samples);

struct PathPosition {
  std::optional<double> path_distance;
  std::optional<double> chain_extent;
  bool crossing = false;  // placed by a footprint hit while on a lane off the truck's route
};

// The vehicle's place on the truck's path: by its lane when the route holds it, by its nearest
// footprint hit when that is nearer. Fails only when the chain cannot be measured.
MemoryResult<PathPosition> locate_on_path(const LanePositionMap& map, std::uint64_t lane, double lane_position,
                                          std::span<const Bytes> units, bool exact, std::span<const double> hits);

// The smallest value under the IEEE total order.
std::optional<double> nearest_hit(std::span<const double> hits);

// The junction flag of the junction lane the vehicle drives on; 0 when it cannot be determined.
std::uint8_t read_junction_flag(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                const JunctionLaneSource* junctions, std::uint64_t vehicle_address,
                                std::span<const std::uint8_t> record);

// The truck's lane (lower-case hexadecimal) when the vehicle, on a road lane and aligned with it
// and with the truck, goes next into the truck's junction lane; none otherwise.
std::optional<std::string> find_merge_lane(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                           std::uint64_t vehicle_address, std::span<const std::uint8_t> record,
                                           std::uint64_t truck_lane, double truck_heading);

}  // namespace drovara::native::awareness

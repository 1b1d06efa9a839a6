#pragma once
// The truck's own lane as the itinerary starts from it: the player's vehicle proxy in the game's
// traffic registry (the proxy nearest the truck, within 3 m) and the lane it stands on.

#include <cstdint>

#include "native/game_build.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"

namespace drovara::native::itinerary {

inline constexpr std::uint64_t kProxyRecordSize = 240;
inline constexpr double kPlayerProxyReach = 3.0;  // m, three-dimensional

struct PlayerLane {
  LaneCurve lane;                     // decoded from the record's current lane
  Bytes record;                       // the proxy record as read (240 bytes)
  std::uint64_t vehicle_address = 0;  // the player's vehicle proxy
  std::uint64_t lane_address = 0;     // the game lane object it stands on (record +136)
  std::uint64_t lane_class = 0;       // that object's class address
  float distance_along_lane = 0;      // m, record +236
};

// NoPlayer when the registry holds no vehicle proxy; RecheckPlayer with the nearest proxy's
// distance when none lies within 3 m; else the nearest proxy whose lane is a road or junction
// lane and decodes, or the nearest candidate's error (NoLane, NoCurve or a read failure).
NativeResult<PlayerLane> read_player_lane(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                          double x, double y, double z);
// The same read for a caller that already read the traffic registry global's word (`registry`,
// what read_address of its address answered), as verify_game_build can with the header.
NativeResult<PlayerLane> read_player_lane(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                          const MemoryResult<std::uint64_t>& registry, double x, double y, double z);

}  // namespace drovara::native::itinerary

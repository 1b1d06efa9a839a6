#pragma once
// The two questions a lane change asks of the game's live traffic when the lane network alone
// does not show the target lane: is there a lane at the offset (some vehicle of the game drives
// on it), and is the traffic around the truck clear of the move. Both read the traffic registry
// (the address the caller read at module base + rva[1]); empty slots of its lists are skipped.

#include <cstdint>

#include "native/game_build.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/snapshot.hpp"

namespace drovara::native::itinerary {

// True when a lane-position record of the registry lies on `lane` moved sideways by `offset` m
// (signed as the lane's offset): the lane the truck would move into exists there. Read and
// decoding failures are returned.
NativeResult<bool> find_lane_in_item(const NativeRead& reader, std::uint64_t registry, const VerifiedBuild& build,
                                     const LaneCurve& lane, double offset);

// True when the target lane `offset` m off `lane` is free of traffic near the truck: everything
// there is shown to stand on a lane of the same road beyond the truck's lane on the other side.
// A vehicle that cannot be read counts against free; the other failures are returned.
NativeResult<bool> check_item_traffic_on_lane(const NativeRead& reader, std::uint64_t registry,
                                              const VerifiedBuild& build, const shm::TelemetrySnapshot& telemetry,
                                              const LaneCurve& lane, double offset);

}  // namespace drovara::native::itinerary

#pragma once
// The speed cap from the speed signs ahead: the highest speed from which the truck can still
// brake down to every relevant sign on its own lane and on the GPS route's lanes within a
// speed-dependent horizon. m/s; +infinity means no sign limits the speed.

#include <cstdint>
#include <string_view>

#include "native/game_build.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/snapshot.hpp"
#include "world/road_lanes.hpp"
#include "world/speed_sign_cache.hpp"

namespace drovara::world::speed_signs {

// Most curve evaluations spent measuring the way to one sign: a lane length from game memory
// that is absurd must not make the worker spin.
inline constexpr std::uint64_t kMaxSignSamples = 4096;

// The number of segments measuring lane_length * (t - t0) metres, one per 8 m: saturating
// (NaN and negative give 0), then at least 1 and at most kMaxSignSamples.
std::uint64_t sign_sample_count(double lane_length, double t, double t0);

// The cap from the signs bound to `lane` at or after parameter t0, d0 metres (truck to t0) added
// to each sign's distance. A sign never caps below half its own limit, whatever the offset.
// `evaluations`, when given, counts the lane-curve evaluations spent.
double sign_brake_envelope(const SpeedSignCache& cache, const native::LaneCurve& lane, double t0, double d0,
                           std::string_view vehicle_kind, std::string_view game_id, double nav_speed_limit_ms,
                           double offset_ms, double speed_ms, std::uint64_t* evaluations = nullptr);

// The whole cap: the truck found among the game's vehicles, its lane, then the route's lanes.
double speed_sign_cap(const native::NativeRead& reader, const shm::TelemetrySnapshot& snapshot,
                      std::string_view vehicle_kind, double offset_ms, const SpeedSignCache& cache,
                      const native::GameBuilds& builds, const RoadLanes& road_lanes);

// The four tests that guard the request, the job and the cap: a known game, a process, moving
// at 1 m/s or more, a road limit known.
bool sign_cap_preconditions(const shm::TelemetrySnapshot& snapshot);

}  // namespace drovara::world::speed_signs

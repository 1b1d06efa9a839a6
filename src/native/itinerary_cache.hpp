#pragma once
// ItineraryCache: what the lane and route readers keep between GPS drive steps, owned by the
// controller. The route items and road-item records join it with the route reader.

#include <cstdint>
#include <unordered_map>

#include "native/lane_record.hpp"

namespace drovara::native {

struct ItineraryCache {
  // Lanes decoded during one attempt, by the address of their record. Emptied before every
  // attempt so a failed attempt's reads are never reused; clear() keeps the buckets.
  std::unordered_map<std::uint64_t, LaneCurve> lane_memo;
};

}  // namespace drovara::native

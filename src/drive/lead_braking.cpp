#include "drive/lead_braking.hpp"

#include <algorithm>
#include <cmath>

#include "drive/brake_response.hpp"

namespace drovara::drive::braking {

namespace {

// The room left for matching the lead's speed is taken as at least this, metres: closer than that
// the truck asks for all its brakes give.
constexpr double kLeastRoomM = 0.5;

}  // namespace

void watch_lead(LeadWatch& watch, const std::optional<LeadAhead>& lead, double now) {
  if (!lead || !std::isfinite(lead->speed)) {
    watch = LeadWatch{};
    return;
  }
  if (lead->id != watch.id) {
    watch = LeadWatch{lead->id, lead->speed, now, 0.0};
    return;
  }
  const double span = now - watch.then;
  if (!(span >= kLeadWatchS)) return;
  watch.decel = std::max((watch.speed_then - lead->speed) / span, 0.0);
  watch.speed_then = lead->speed;
  watch.then = now;
}

double lead_braking_decel(double v, const LeadAhead& lead, double lead_decel, double standstill_m, double delay_s) {
  if (!(lead_decel >= kLeadBrakingFrom) || !(v > 0) || !std::isfinite(lead.gap_m)) return 0.0;
  const double c = std::max(lead.speed, 0.0);
  const double closing = std::max(v - c, 0.0);
  // While the truck's brakes build up, the lead goes on slowing and the gap goes on closing.
  const double closing_then = closing + lead_decel * delay_s;
  const double closed = closing * delay_s + 0.5 * lead_decel * delay_s * delay_s;
  const double c_ahead = std::max(c - lead_decel * kLeadPredictS, 0.0);
  // Braking on at this rate, the lead stands a short way on. A stop behind that place, begun once
  // the truck's brakes have built, keeps the gap closing all the way to the truck's own stop (the
  // truck brakes more gently than the lead), so its least gap is the standstill distance there: a
  // lead that halts 40 m ahead asks for a gentle stop, not for the lead's own hard one.
  const double lead_stands_in = c * c / (2.0 * lead_decel);
  const double stop_room = lead.gap_m + lead_stands_in - standstill_m - v * delay_s;
  const double stop_need = stop_room > kLeastRoomM ? v * v / (2.0 * stop_room) : kLawFullDecel;
  if (stop_need <= lead_decel) return stop_need;
  const double room = lead.gap_m - standstill_m - kLeadMinGapS * c_ahead - closed;
  if (!(room > kLeastRoomM)) return kLawFullDecel;
  return std::min(std::max(lead_decel + closing_then * closing_then / (2.0 * room), stop_need), kLawFullDecel);
}

}  // namespace drovara::drive::braking

#include "trip_state.hpp"

#include <cmath>
#include <utility>

namespace drovara::tools {

namespace {
constexpr double kStandingMs = 0.05;
}  // namespace

TripState::TripState(const ScenarioTrip& trip, std::vector<TripStopPlace> stops, double fuel_capacity_l)
    : trip_(trip), stops_(std::move(stops)), capacity_l_(fuel_capacity_l) {
  if (trip.fuel_l) start_fuel_l_ = std::min(*trip.fuel_l, capacity_l_);
  if (trip.fuel_share) start_fuel_l_ = *trip.fuel_share * capacity_l_;
  rest_due_min_ = game_min_ + trip.rest_min;
}

const TripStopPlace* TripState::stop_at(const VehicleState& truck) const {
  for (const auto& s : stops_)
    if (std::hypot(s.x - truck.x, s.z - truck.z) <= kStopReachM) return &s;
  return nullptr;
}

std::optional<TripAction> TripState::step(double dt, const VehicleState& truck) {
  // The game's clock runs at the map's scale: a world second is that many game seconds.
  game_min_ += dt * trip_.map_scale / 60.0;
  const TripStopPlace* stop = stop_at(truck);
  if (!stop) {
    served_ = switched_off_ = false;
    standing_s_ = off_s_ = 0;
    return std::nullopt;
  }
  if (served_ || truck.speed > kStandingMs) {
    standing_s_ = off_s_ = 0;
    return std::nullopt;
  }
  standing_s_ += dt;
  if (truck.engine) {
    off_s_ = 0;
    // Once a visit: a controller that starts the engine again keeps it running.
    if (switched_off_ || standing_s_ < kDriverWaitS) return std::nullopt;
    switched_off_ = true;
    return TripAction{TripAction::Kind::EngineOff, 0};
  }
  off_s_ += dt;
  if (off_s_ < kServiceS) return std::nullopt;
  served_ = true;
  if (stop->fuel) return TripAction{TripAction::Kind::Refuelled, capacity_l_};
  game_min_ += kRestMinutes;
  rest_due_min_ = game_min_ + kRestedMinutes;
  return TripAction{TripAction::Kind::Rested, 0};
}

int TripState::rest_min() const {
  // Whole minutes left, as the game counts them; a sum of frame steps may fall short of one.
  constexpr double kMinuteSlack = 1e-6;
  return static_cast<int>(std::floor(rest_due_min_ - game_min_ + kMinuteSlack));
}

std::vector<ChannelValue> TripState::channel_values(double remaining_m) const {
  const double distance = std::max(remaining_m, 0.0) * trip_.map_scale;
  return {
      {"truck.navigation.distance", value_float(static_cast<float>(distance))},
      {"truck.navigation.time", value_float(static_cast<float>(distance / kNavSpeedMs))},
      {"game.time", value_u32(static_cast<std::uint32_t>(game_min_))},
      {"rest.stop", value_s32(rest_min())},
      {"local.scale", value_float(static_cast<float>(trip_.map_scale))},
  };
}

}  // namespace drovara::tools

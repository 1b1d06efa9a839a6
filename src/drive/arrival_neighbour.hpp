/*
 * Gives the control step one object that holds a single tracker and passes it to the free
 * functions of world::arrival. Tracking, path capture and steering work on that same tracker, so
 * what one call leaves in it is there for the next, until reset clears it.
 */
#pragma once
// The world module's arrival tracker as the control step's DestinationArrival neighbour.

#include <optional>
#include <span>
#include <string_view>

#include "drive/neighbours.hpp"
#include "world/arrival.hpp"

namespace drovara::drive {

class ArrivalNeighbour final : public DestinationArrival {
 public:
  void reset() override { tracker_.reset(); }
  void track(const shm::TelemetrySnapshot& frame, TrafficSnapshot& traffic, double now) override {
    // The destination already in the traffic snapshot goes in as input and is overwritten with the
    // tracker's answer.
    traffic.destination = world::arrival::track_destination(tracker_, frame, traffic.destination, now);
  }
  void capture_path(const shm::TelemetrySnapshot& frame, std::span<const native::LaneCurve> lanes, double start_param,
                    double now) override {
    world::arrival::capture_destination_path(tracker_, frame, lanes, start_param, now);
  }
  std::optional<double> steer(const shm::TelemetrySnapshot& frame, double now, std::string_view vehicle_kind) override {
    return world::arrival::steer_to_destination(tracker_, frame, now, vehicle_kind);
  }
  std::span<const native::LaneCurve> destination_lanes() const override {
    // No captured path gives an empty span; otherwise the span only views the lanes and owns
    // nothing.
    if (!tracker_.path.lanes) return {};
    return *tracker_.path.lanes;
  }
  ArrivalReport report() const override {
    // Once arrived, the first flag is false even if the destination is still set.
    return ArrivalReport{tracker_.destination.has_value() && !tracker_.arrived, tracker_.finishing, tracker_.arrived};
  }

  const world::ArrivalTracker& tracker() const { return tracker_; }

 private:
  world::ArrivalTracker tracker_;
};

}  // namespace drovara::drive

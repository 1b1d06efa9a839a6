#pragma once
// The speed-sign worker as the control step's SpeedSigns neighbour.

#include <memory>
#include <string_view>

#include "drive/neighbours.hpp"
#include "world/speed_sign_requester.hpp"

namespace drovara::drive {

class SpeedSignNeighbour final : public SpeedSigns {
 public:
  // With the running game's job.
  SpeedSignNeighbour() : requester_(std::make_unique<world::speed_signs::SpeedSignRequester>()) {}
  explicit SpeedSignNeighbour(world::speed_signs::SpeedSignJobFunction job)
      : requester_(std::make_unique<world::speed_signs::SpeedSignRequester>(std::move(job))) {}

  void reset() override { requester_->reset(); }
  double request_cap(const shm::TelemetrySnapshot& frame, std::string_view vehicle_kind, double offset_ms,
                     double now_s) override {
    return requester_->request_cap(frame, vehicle_kind, offset_ms, now_s);
  }

 private:
  // Dropped with the controller state, which stops and joins the worker.
  std::unique_ptr<world::speed_signs::SpeedSignRequester> requester_;
};

}  // namespace drovara::drive

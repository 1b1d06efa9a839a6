/*
 * Fills the gaps in a copy of the neighbour set: the original keeps its empty places, and parts
 * already present are shared by both.
 */
#include "drive/neighbours.hpp"

#include "drive/control_step.hpp"

namespace drovara::drive {

DriveNeighbours DriveNeighbours::with_stand_ins() const {
  DriveNeighbours n = *this;
  if (!n.control_step) n.control_step = std::make_shared<AutopilotControlStep>();
  if (!n.traffic) n.traffic = std::make_shared<NoTrafficPicture>();
  if (!n.guard) n.guard = std::make_shared<NoCollisionGuard>();
  if (!n.speed_signs) n.speed_signs = std::make_shared<NoSpeedSigns>();
  if (!n.service_stops) n.service_stops = std::make_shared<NoServiceStops>();
  if (!n.arrival) n.arrival = std::make_shared<NoDestinationArrival>();
  if (!n.wheel_readers) n.wheel_readers = std::make_shared<NoWheelReaderFactory>();
  // gps_drive is passed on as it was, so it can still be null here.
  return n;
}

}  // namespace drovara::drive

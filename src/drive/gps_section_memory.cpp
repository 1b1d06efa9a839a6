// The per-drive reset of the GPS drive section's memory.

#include "drive/gps_section.hpp"

namespace drovara::drive {

void GpsSectionMemory::reset_drive() {
  obstacles = ObstacleVerdictMemory{};
  road_flag_ahead = false;
  preview_geometry.reset();
}

}  // namespace drovara::drive

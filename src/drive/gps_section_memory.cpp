// The per-drive reset of the GPS drive section's memory.

#include "drive/gps_section.hpp"

namespace drovara::drive {

void GpsSectionMemory::reset_drive() {
  block_first_observed.reset();
  block_first_seen_at.reset();
  block_confirmed = false;
  check_since.reset();
  last_clear_at = kNever;
  clear_sweep.reset();
  obstacle_stopped = false;
  next_obstacle_log_at = 0;
  road_flag_ahead = false;
  preview_geometry.reset();
}

}  // namespace drovara::drive

#pragma once
// The game's passenger-comfort G-meter as the traffic snapshot reads it from game memory.

#include <array>
#include <cstdint>

namespace drovara::native {

// Vectors are (x, y, z) with x lateral, y vertical, z longitudinal, in the units of the game's
// acceleration values (m/s^2).
struct GMeterReading {
  std::uint8_t source = 2;  // 1 = the game's own meter was read, 0 = only the vehicle acceleration, 2 = nothing
  bool complete = false;    // every part of the reading was read
  std::array<double, 3> accel{};       // instantaneous
  std::array<double, 3> meter_now{};   // the meter's average
  std::array<double, 3> meter_peak{};  // the meter's peak, absolute values
  std::array<double, 3> limits{};      // the comfort-zone limit per axis
  double peak_ratio = 0;  // largest max(|meter_now|, meter_peak) / limits over the axes, >= 0
  double ratio = 0;       // largest |accel| / limits over the axes, >= 0
  std::uint8_t zone = 0;  // 0..2, 2 = red
  bool comfort_known = false;     // the meter's comfort level value was below 4
  std::uint8_t comfort_level = 0;  // meaningful only when comfort_known
};

}  // namespace drovara::native

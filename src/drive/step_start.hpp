#pragma once
// The start of the control step: the time step, the steering wheelbase from the rig file, and the
// availability gate that switches off, for one tick, what the game cannot serve.

#include <optional>
#include <string>
#include <vector>

#include "config/features.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive {

struct AutopilotState;

namespace autopilot {

// The step's dt from the previous completed tick: 0.05 without one, 0.01 when the difference is
// not finite, otherwise clamped to [0.01, 0.25].
double step_dt(std::optional<double> prev_tick_at, double now);

// Loads the truck's wheelbase when the frame's rig identity differs from the stored one; a failed
// load is tried again after 1 s while no identity is stored.
void sync_rig(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now);

// Switches off in `features` every feature that is on but cannot be served by this frame, and
// returns their names in table order.
std::vector<std::string> gate_features(config::Features& features, const shm::TelemetrySnapshot& frame);

// A coach: no trailer connected, and a wheelbase over 4.8 m or a bus model id.
bool is_coach(const AutopilotState& state, const shm::TelemetrySnapshot& frame);

}  // namespace autopilot
}  // namespace drovara::drive

#pragma once
// What the intervention journal reads of a telemetry frame. The journal lives below the game link
// and knows nothing of the snapshot; this turns a snapshot into its view.

#include "config/interventions.hpp"
#include "shm/snapshot.hpp"

namespace drovara::shm {

// Session identity, frame counter and the state fields of the journalled controls; a field the
// frame does not carry (telemetry_field_available) is left empty.
config::JournalFrame journal_frame(const TelemetrySnapshot& snapshot);

}  // namespace drovara::shm

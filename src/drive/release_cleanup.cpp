// Giving back the game switches the autopilot latched.

#include "drive/autopilot_state.hpp"

namespace drovara::drive {

void AutopilotState::restore_toggles(double /*t*/) {
  // Every latched switch is handed to the journal's release; the clean-up pass confirms it.
  if (journal_owns_controls()) config::interventions::release_all_owned(journal);
  retarder_owned = false;
}

void AutopilotState::release_cleanup(bool /*final_pass*/) {
  // No restoring input is tapped yet: the journal keeps its pending releases until the driver
  // or a later pass settles them, and no input is held for the clean-up.
  cleanup_holds_control = false;
}

}  // namespace drovara::drive

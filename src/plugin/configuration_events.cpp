#include "plugin/plugin_state.hpp"
#include "plugin/telemetry_events.hpp"

namespace drovara::plugin {

// Registered so the game reports configurations and gameplay events from the first frame on;
// their contents are not stored in the block yet.
void SCS_CALL on_configuration(scs_event_t, const void*, scs_context_t) {}
void SCS_CALL on_gameplay_event(scs_event_t, const void*, scs_context_t) {}

}  // namespace drovara::plugin

/*
 * Brackets each game frame and tracks pausing. on_frame_start stages the frame counter and times,
 * the channel callbacks add their values to the same staging block, and on_frame_end publishes the
 * result, all under the state lock. Pause changes are published at once instead of waiting for a
 * frame end.
 */
#include "plugin/plugin_state.hpp"
#include "plugin/rig_metadata.hpp"
#include "plugin/shared_section.hpp"
#include "plugin/telemetry_events.hpp"

namespace drovara::plugin {
namespace {

void set_paused(bool paused) noexcept {
  try {
    auto lock = lock_state();
    PluginState& st = state();
    if (!st.telemetry_initialised) return;
    // The input side reads this staged byte too: prepare_frame counts the game as running only
    // while it is 0.
    st.put<std::uint8_t>(shm::off::paused, paused ? 1 : 0);
    publish_block(st);
  } catch (...) {
  }
}

}  // namespace

void SCS_CALL on_frame_start(scs_event_t, const void* info, scs_context_t) {
  try {
    auto lock = lock_state();
    PluginState& st = state();
    if (info == nullptr || !st.telemetry_initialised) return;
    const auto* f = static_cast<const scs_telemetry_frame_start_t*>(info);
    // Unsigned, so it wraps to 0 after 0xFFFFFFFF.
    st.put<std::uint32_t>(shm::off::frame, st.get<std::uint32_t>(shm::off::frame) + 1u);
    st.put<std::uint64_t>(shm::off::render_time_us, f->render_time);
    st.put<std::uint64_t>(shm::off::sim_time_us, f->simulation_time);
    st.put<std::uint64_t>(shm::off::paused_sim_time_us, f->paused_simulation_time);
  } catch (...) {
  }
}

void SCS_CALL on_frame_end(scs_event_t, const void*, scs_context_t) {
  try {
    auto lock = lock_state();
    PluginState& st = state();
    if (!st.telemetry_initialised) return;
    rig_metadata::retry_rig_metadata(st);
    publish_block(st);
  } catch (...) {
  }
}

void SCS_CALL on_paused(scs_event_t, const void*, scs_context_t) { set_paused(true); }
void SCS_CALL on_started(scs_event_t, const void*, scs_context_t) { set_paused(false); }

}  // namespace drovara::plugin

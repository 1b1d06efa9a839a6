/*
 * Brings the input half of the plug-in up and takes it down. Init checks the parameters, opens the
 * section, marks the input side attached in the staging block and then registers the device with
 * the game, publishing the block only once the outcome is known. The state lock is held in
 * separate stretches, not across the registration. The section and the log callback are shared
 * with the telemetry side, so they are given up here only when that side is not initialised.
 */
#include "plugin/input_device.hpp"
#include "plugin/plugin_log.hpp"
#include "plugin/shared_section.hpp"
#include "plugin/sides.hpp"

namespace drovara::plugin {
namespace {


// Clears the input side's flags and bookkeeping (the heartbeat record survives), with the state locked.
void clear_input_side(PluginState& st) {
  st.input_initialised = false;
  // These writes change the staging copy alone; the callers decide whether to publish it or
  // release the section.
  st.put<std::uint8_t>(shm::off::input_attached, 0);
  st.put<std::uint32_t>(shm::off::sdk_input_version, 0);
  st.put<std::uint32_t>(shm::off::capabilities, st.get<std::uint32_t>(shm::off::capabilities) & ~shm::kCapInputs);
  st.input.clear();
}

}  // namespace

scs_result_t input_init(scs_u32_t version, const scs_input_init_params_t* params) {
  if (version != SCS_INPUT_VERSION_1_00) return SCS_RESULT_UNSUPPORTED;
  if (params == nullptr) return SCS_RESULT_INVALID_PARAMETER;
  if (!supported_game(params->common)) return SCS_RESULT_UNSUPPORTED;
  if (params->register_device == nullptr) {
    log(params->common.log, SCS_LOG_ERROR, "missing register_device callback");
    return SCS_RESULT_INVALID_PARAMETER;
  }
  const std::string game_id = sdk_text(params->common.game_id);

  scs_log_t log_cb = nullptr;
  {
    auto lock = lock_state();
    if (state().input_initialised) {
      // input_shutdown takes the same non-recursive mutex, so calling it with the lock held would
      // deadlock.
      lock.unlock();
      input_shutdown();
      lock.lock();
    }
    PluginState& st = state();
    if (st.log == nullptr) st.log = params->common.log;  // the telemetry side's callback wins
    // Copied so that logging can go on after the lock is released.
    log_cb = st.log;
    if (!open_shared_section(st, game_id)) {
      if (!st.telemetry_initialised) st.log = nullptr;
      return SCS_RESULT_GENERIC_ERROR;
    }
    st.put<std::uint32_t>(shm::off::sdk_game_version, params->common.game_version);
    st.put<std::uint32_t>(shm::off::sdk_input_version, SCS_INPUT_VERSION_1_00);
    st.put<std::uint8_t>(shm::off::input_attached, 1);
    st.put<std::uint32_t>(shm::off::capabilities, st.get<std::uint32_t>(shm::off::capabilities) | shm::kCapInputs);
    st.input.clear();
    st.input_initialised = true;
  }

  const auto inputs = input_descriptors();
  scs_input_device_t device{};
  device.name = "tarvossa";
  device.display_name = "Tarvossa";
  device.type = SCS_INPUT_DEVICE_TYPE_SEMANTICAL;
  device.input_count = static_cast<scs_u32_t>(inputs.size());
  device.inputs = inputs.data();
  device.callback_context = nullptr;
  device.input_active_callback = on_input_active;
  device.input_event_callback = on_input_event;

  bool axes_only = false;
  // Called without the state lock, because the device callbacks work under that mutex and the game
  // might call one from inside the registration.
  scs_result_t r = params->register_device(&device);
  if (r != SCS_RESULT_OK) {
    logf(log_cb, SCS_LOG_WARNING, "full device registration failed ({}), retrying with axes only", r);
    axes_only = true;
    // The four axes come first in the descriptor order, so shortening the count drops just the
    // buttons and the same table serves.
    device.input_count = static_cast<scs_u32_t>(kAxisCount);
    r = params->register_device(&device);
  }
  if (r != SCS_RESULT_OK) {
    logf(log_cb, SCS_LOG_ERROR, "register_device failed ({})", r);
    auto lock = lock_state();
    PluginState& st = state();
    clear_input_side(st);
    // With telemetry running the section stays, so the cleared input flags must be published.
    if (st.telemetry_initialised) {
      publish_block(st);
    } else {
      st.log = nullptr;
      release_section(st);
    }
    return SCS_RESULT_GENERIC_ERROR;
  }

  {
    auto lock = lock_state();
    PluginState& st = state();
    st.input.axes_only = axes_only;
    // An axes-only device offers the game no buttons, so none is announced.
    if (axes_only)
      st.put<std::uint32_t>(shm::off::capabilities, st.get<std::uint32_t>(shm::off::capabilities) & ~shm::kCapInputButtons);
    publish_block(st);
  }
  logf(log_cb, SCS_LOG_MESSAGE, "input initialized (axes={}, buttons={})", kAxisCount,
       axes_only ? 0 : shm::kButtonCount);
  return SCS_RESULT_OK;
}

void input_shutdown() {
  scs_log_t log_cb = nullptr;
  {
    auto lock = lock_state();
    PluginState& st = state();
    log_cb = st.log;
    clear_input_side(st);
    // Published before a possible release, so a reader that still has the section mapped sees the
    // input side detached.
    publish_block(st);
    if (!st.telemetry_initialised) {
      st.log = nullptr;
      release_section(st);
    }
  }
  log(log_cb, SCS_LOG_MESSAGE, "input shutdown");
}

}  // namespace drovara::plugin

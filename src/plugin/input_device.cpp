/*
 * Presents a virtual input device to the game and feeds it from the shared control block. On the
 * first call of a frame, prepare_frame reads the block, lets the gate decide whether it applies
 * and fills a queue; each call then hands out one entry, until SCS_RESULT_NOT_FOUND says there are
 * no more. Input indexes run through the axes first and then the buttons, and the descriptors, the
 * queue and the logging all depend on that order.
 */
#include "plugin/input_device.hpp"

#include <array>
#include <cstring>
#include <mutex>

#include "plugin/plugin_log.hpp"
#include "plugin/plugin_state.hpp"
#include "plugin/shared_section.hpp"
#include "plugin/tick_source.hpp"

namespace drovara::plugin {
namespace {

constexpr std::array<const char*, kAxisCount> kAxisNames = {"steering", "aforward", "abackward", "clutch"};
constexpr std::array<const char*, kAxisCount> kAxisDisplayNames = {"AI Steering", "AI Throttle", "AI Brake",
                                                                   "AI Clutch"};
constexpr std::size_t kDisplayNameSize = 24;  // "AI " + the longest control name (12) + NUL

std::once_flag g_descriptors_once;
std::array<scs_input_device_input_t, kInputCount> g_descriptors{};
std::array<std::array<char, kDisplayNameSize>, shm::kButtonCount> g_button_names{};
std::array<std::array<char, kDisplayNameSize>, shm::kButtonCount> g_button_display_names{};

// Runs once, through input_descriptors. The descriptors point into the static name arrays, so the
// pointers stay valid for the life of the module.
void build_descriptors() {
  for (std::size_t i = 0; i < kAxisCount; ++i)
    g_descriptors[i] = scs_input_device_input_t{kAxisNames[i], kAxisDisplayNames[i], SCS_VALUE_TYPE_FLOAT};
  for (std::size_t i = 0; i < shm::kButtonCount; ++i) {
    const std::string_view name = shm::kButtonNames[i];
    auto& n = g_button_names[i];
    auto& d = g_button_display_names[i];
    // No terminator is copied: the arrays start zeroed, so the byte after the name is already NUL.
    std::memcpy(n.data(), name.data(), name.size());
    std::memcpy(d.data(), "AI ", 3);
    std::memcpy(d.data() + 3, name.data(), name.size());
    g_descriptors[kAxisCount + i] = scs_input_device_input_t{n.data(), d.data(), SCS_VALUE_TYPE_BOOL};
  }
}

// A button change to report in the game's log once the state is unlocked.
struct ButtonLine {
  bool due = false;
  std::uint64_t session = 0;
  std::uint32_t frame = 0;
  std::size_t button = 0;
  bool pressed = false;
};

// The indexes must match the order of kAxisNames, which is how the game knows the axes.
void queue_axes(InputQueue& q, const shm::GameInputs& in) {
  q.push_axis(0, in.steering);
  q.push_axis(1, in.aforward);
  q.push_axis(2, in.abackward);
  q.push_axis(3, in.clutch);
}

// The events of one input frame (the frame's first call). Returns whether the stale warning is due.
bool prepare_frame(PluginState& st) {
  InputBookkeeping& in = st.input;
  // Entries the game did not fetch last frame are dropped, so old input is not mixed with new.
  in.queue.clear();
  if (!st.section) return false;

  const std::uint64_t now = tick_ms();
  const shm::ControlRead read = shm::read_control_block(st.section->data());
  // Without telemetry the pause state is unknown, and the game then counts as running.
  const bool running = !st.telemetry_initialised ||
                       (st.get<std::uint8_t>(shm::off::telemetry_active) == 1 && st.get<std::uint8_t>(shm::off::paused) == 0);
  const shm::ControlGate::Decision d = st.gate.evaluate(read, st.session_id, running, now);

  if (d.applied) {
    // Every applied frame restates every input, pressed or not.
    queue_axes(in.queue, d.inputs);
    if (!in.axes_only) {
      for (std::size_t b = 0; b < shm::kButtonCount; ++b) in.queue.push_button(b, bit(d.inputs.buttons, b));
      // Remembered so that the neutral frame can release exactly the buttons left pressed here.
      in.sent_buttons = d.inputs.buttons;
    }
    in.applied_last_frame = true;
    in.after_activation = false;
    return d.log_stale;
  }

  // One neutral frame after applying (or after activation), then quiet.
  if (in.applied_last_frame || in.after_activation) {
    queue_axes(in.queue, shm::GameInputs{});
    if (!in.axes_only)
      for (std::size_t b = 0; b < shm::kButtonCount; ++b)
        if (in.after_activation || bit(in.sent_buttons, b)) in.queue.push_button(b, false);
    in.sent_buttons = {};
  }
  in.applied_last_frame = false;
  in.after_activation = false;
  return d.log_stale;
}

}  // namespace

std::span<const scs_input_device_input_t> input_descriptors() {
  std::call_once(g_descriptors_once, build_descriptors);
  return g_descriptors;
}

void SCS_CALL on_input_active(scs_u8_t active, scs_context_t) {
  try {
    auto lock = lock_state();
    PluginState& st = state();
    st.put<std::uint8_t>(shm::off::input_attached, active != 0 ? 1 : 0);
    // Forgetting what was handed over makes a button pressed after reactivation count as a change
    // and be logged again.
    if (active == 0) {
      st.input.queue.clear();
      st.input.handed_buttons = {};
    }
    publish_block(st);
  } catch (...) {
  }
}

scs_result_t SCS_CALL on_input_event(scs_input_event_t* event, scs_u32_t flags, scs_context_t) {
  if (event == nullptr) return SCS_RESULT_INVALID_PARAMETER;
  try {
    bool stale_due = false;
    ButtonLine line;
    QueuedInputEvent entry;
    bool taken = false;
    scs_log_t log_cb = nullptr;
    {
      auto lock = lock_state();
      PluginState& st = state();
      if (!st.input_initialised) return SCS_RESULT_NOT_FOUND;
      InputBookkeeping& in = st.input;
      // Must come before the first-in-frame step: one call can carry both flags, and prepare_frame
      // has to see after_activation already set.
      if (flags & SCS_INPUT_EVENT_CALLBACK_FLAG_FIRST_AFTER_ACTIVATION) {
        in.applied_last_frame = false;
        in.after_activation = true;
        in.sent_buttons = {};
      }
      if (flags & SCS_INPUT_EVENT_CALLBACK_FLAG_FIRST_IN_FRAME) stale_due = prepare_frame(st);

      if (in.queue.read < in.queue.count) {
        entry = in.queue.entries[in.queue.read++];
        taken = true;
        if (entry.is_bool) {
          // Undoes the kAxisCount + b numbering of the descriptors.
          const std::size_t b = entry.index - kAxisCount;
          const bool pressed = entry.bool_value != 0;
          // Applied frames restate every button, so only a change from the last handed state is
          // logged: a button held for 100 frames gives one line when pressed and one when
          // released.
          if (bit(in.handed_buttons, b) != pressed) {
            set_bit(in.handed_buttons, b, pressed);
            line = ButtonLine{true, st.get<std::uint64_t>(shm::off::session_id), st.get<std::uint32_t>(shm::off::frame),
                              b, pressed};
          }
        }
      }
      // Copied under the lock because the logging below runs after it is released.
      log_cb = st.log;
    }
    if (stale_due) log(log_cb, SCS_LOG_WARNING, shm::kHeartbeatStaleMessage);
    if (line.due)
      logf(log_cb, SCS_LOG_MESSAGE, R"({{"event":"input_event","session":{},"frame":{},"button":"{}","pressed":{}}})",
           line.session, line.frame, shm::kButtonNames[line.button], line.pressed);
    // Tested only after logging, since the stale warning can be due in a frame with an empty
    // queue.
    if (!taken) return SCS_RESULT_NOT_FOUND;
    event->input_index = entry.index;
    if (entry.is_bool) event->u.value_bool.value = entry.bool_value;
    else event->u.value_float.value = entry.float_value;
    return SCS_RESULT_OK;
  } catch (...) {
    return SCS_RESULT_NOT_FOUND;
  }
}

}  // namespace drovara::plugin

/*
 * Plays the game for a loaded plug-in: it hands over callback tables, stores what the plug-in
 * registers through them, and later calls those registrations with events, channel values and
 * input requests. The static callbacks reach the host through one process-wide pointer, which is
 * claimed in load and released in the destructor. Telemetry and input have separate init and
 * shutdown calls, and frames reach the plug-in only through what it registered. Input events
 * change the held input state, which drive_frame feeds to the vehicle model before sending
 * telemetry.
 */
#include "game_host.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "plugin/tick_source.hpp"

namespace drovara::tools {
namespace {

// Null while no host exists, so the callbacks check it before use.
std::atomic<GameHost*> g_host{nullptr};

}  // namespace

// The game's side of every SDK call. The plug-in calls these on the thread that drives the host.
struct HostCallbacks {
  static GameHost* host() { return g_host.load(std::memory_order_acquire); }

  static void SCS_CALL log(scs_log_type_t level, scs_string_t message) {
    GameHost* h = host();
    if (h == nullptr) return;
    HostLogLine line{level, message != nullptr ? std::string(message) : std::string()};
    // The listener runs before the line is moved into the log, so it does not yet find that line
    // in logs().
    if (h->options_.on_log) h->options_.on_log(line);
    h->logs_.push_back(std::move(line));
  }

  static scs_result_t SCS_CALL register_for_event(scs_event_t event, scs_telemetry_event_callback_t callback,
                                                  scs_context_t context) {
    GameHost* h = host();
    if (h == nullptr || callback == nullptr) return SCS_RESULT_INVALID_PARAMETER;
    if (h->refusals_.events.count(event) != 0) return SCS_RESULT_GENERIC_ERROR;
    // An event holds one registration: registering again replaces the callback and context. The
    // refusal check comes first, so a refused call leaves the earlier registration in place.
    std::erase_if(h->events_, [&](const RegisteredEvent& e) { return e.id == event; });
    h->events_.push_back(RegisteredEvent{event, callback, context});
    return SCS_RESULT_OK;
  }

  static scs_result_t SCS_CALL unregister_from_event(scs_event_t event) {
    GameHost* h = host();
    if (h == nullptr) return SCS_RESULT_INVALID_PARAMETER;
    // Recorded before the search, so a request for an event that was not registered shows up too.
    h->unregistered_events_.push_back(event);
    const auto n = std::erase_if(h->events_, [&](const RegisteredEvent& e) { return e.id == event; });
    return n != 0 ? SCS_RESULT_OK : SCS_RESULT_NOT_FOUND;
  }

  static scs_result_t SCS_CALL register_for_channel(scs_string_t name, scs_u32_t index, scs_value_type_t type,
                                                    scs_u32_t flags, scs_telemetry_channel_callback_t callback,
                                                    scs_context_t context) {
    GameHost* h = host();
    if (h == nullptr || name == nullptr || callback == nullptr) return SCS_RESULT_INVALID_PARAMETER;
    if (h->refusals_.channels.count(name) != 0) return SCS_RESULT_GENERIC_ERROR;
    // Unlike events, channels are appended without removing an earlier entry, since one name may
    // be registered under several indices or types. Registering the same channel twice gives two
    // callbacks per value.
    h->channels_.push_back(RegisteredChannel{name, index, type, flags, callback, context});
    return SCS_RESULT_OK;
  }

  static scs_result_t SCS_CALL unregister_from_channel(scs_string_t name, scs_u32_t index, scs_value_type_t type) {
    GameHost* h = host();
    if (h == nullptr || name == nullptr) return SCS_RESULT_INVALID_PARAMETER;
    h->unregistered_channels_.emplace_back(name);
    // Name, index and type must all match. Other registrations of the same name stay.
    const auto n = std::erase_if(h->channels_, [&](const RegisteredChannel& c) {
      return c.name == name && c.index == index && c.type == type;
    });
    return n != 0 ? SCS_RESULT_OK : SCS_RESULT_NOT_FOUND;
  }

  // Copies the descriptor's strings and input list, so they need not outlive the call. The
  // callbacks and context are kept as given and must stay valid while the device is used.
  static scs_result_t SCS_CALL register_device(const scs_input_device_t* device) {
    GameHost* h = host();
    if (h == nullptr || device == nullptr) return SCS_RESULT_INVALID_PARAMETER;
    RegisteredDevice d;
    d.name = device->name != nullptr ? device->name : "";
    d.display_name = device->display_name != nullptr ? device->display_name : "";
    d.type = device->type;
    d.context = device->callback_context;
    d.input_active = device->input_active_callback;
    d.input_event = device->input_event_callback;
    for (scs_u32_t i = 0; device->inputs != nullptr && i < device->input_count; ++i) {
      const auto& in = device->inputs[i];
      d.inputs.push_back(RegisteredInput{in.name != nullptr ? in.name : "",
                                         in.display_name != nullptr ? in.display_name : "", in.value_type});
    }
    // Stored before the refusal check, so refused attempts are listed as well. With two refusals
    // set on a fresh host, the third call succeeds and device_index_ becomes 2.
    h->devices_.push_back(std::move(d));
    if (h->refusals_.device_registrations > 0) {
      --h->refusals_.device_registrations;
      return SCS_RESULT_GENERIC_ERROR;
    }
    h->device_index_ = static_cast<int>(h->devices_.size()) - 1;
    return SCS_RESULT_OK;
  }
};

}  // namespace drovara::tools

// The plug-in's tick source while it is hosted here (see plugin/tick_source.hpp).
static_assert(std::string_view(drovara::plugin::kHostTickSymbol) == "tarvossa_host_tick_ms");
#if defined(_WIN32)
#define DROVARA_HOST_EXPORT __declspec(dllexport)
#else
#define DROVARA_HOST_EXPORT __attribute__((visibility("default")))
#endif
// C linkage and default export keep the symbol name unmangled for lookup at run time; the
// assertion above ties the spelling to the plug-in's constant. Without a host it falls back to the
// system clock.
extern "C" DROVARA_HOST_EXPORT std::uint64_t tarvossa_host_tick_ms() {
  const drovara::tools::GameHost* h = drovara::tools::g_host.load(std::memory_order_acquire);
  return h != nullptr ? h->tick_ms() : drovara::platform::system_clock().steady_ms();
}

namespace drovara::tools {

util::Result<std::unique_ptr<GameHost>> GameHost::load(const std::filesystem::path& plugin, Options options) {
  std::unique_ptr<GameHost> host(new GameHost());
  GameHost* expected = nullptr;
  // Claimed before the library opens, so calls made while it loads already find this host. If
  // another host holds the slot, the new one is destroyed and its destructor leaves the other's
  // pointer alone.
  if (!g_host.compare_exchange_strong(expected, host.get())) return util::fail("a game host is already active");
  host->options_ = std::move(options);
  platform::OsError error;
  host->library_ = platform::DynamicLibrary::open(plugin, error);
  if (!host->library_) return util::fail(error.message);  // the destructor clears g_host
  host->telemetry_init_fn_ = host->library_->function<scs_telemetry_init_t>(SCS_TELEMETRY_INIT_NAME);
  host->telemetry_shutdown_fn_ = host->library_->function<scs_telemetry_shutdown_t>(SCS_TELEMETRY_SHUTDOWN_NAME);
  host->input_init_fn_ = host->library_->function<scs_input_init_t>(SCS_INPUT_INIT_NAME);
  host->input_shutdown_fn_ = host->library_->function<scs_input_shutdown_t>(SCS_INPUT_SHUTDOWN_NAME);
  // All four entry points are required, even if the caller means to use only telemetry or only
  // input.
  if (!host->telemetry_init_fn_ || !host->telemetry_shutdown_fn_ || !host->input_init_fn_ ||
      !host->input_shutdown_fn_)
    return util::fail("plug-in " + plugin.string() + " lacks an SDK entry point");
  return host;
}

// The order matters: the shutdown calls need the library loaded, and the host pointer stays set
// until after unloading so that the plug-in can still log, unregister and read ticks on its way
// out.
GameHost::~GameHost() {
  if (library_) {
    if (input_up_) input_shutdown();
    if (telemetry_up_) telemetry_shutdown();
  }
  library_.reset();
  GameHost* self = this;
  // Clears the slot only if it holds this host, which matters when load failed because another one
  // was active.
  g_host.compare_exchange_strong(self, nullptr);
}

std::uint64_t GameHost::tick_ms() const {
  // The clock is looked up on each call, so a change through options() takes effect at the next
  // read. The host does not own it.
  return (options_.clock != nullptr ? *options_.clock : platform::system_clock()).steady_ms();
}

scs_sdk_init_params_common_t GameHost::common_params() const {
  scs_sdk_init_params_common_t c{};
  // These pointers lead into options_, so changing the names there can leave a plug-in that kept
  // them with dangling strings.
  c.game_name = options_.game_name.c_str();
  c.game_id = options_.game_id.c_str();
  c.game_version = options_.game_version;
  c.log = HostCallbacks::log;
  return c;
}

scs_telemetry_init_params_t GameHost::telemetry_params() const {
  scs_telemetry_init_params_t p{};
  p.common = common_params();
  // Withheld functions stay null from the zero initialisation, which lets a caller exercise a
  // plug-in's handling of an incomplete block.
  if (refusals_.provide_register_callbacks) {
    p.register_for_event = HostCallbacks::register_for_event;
    p.register_for_channel = HostCallbacks::register_for_channel;
  }
  if (refusals_.provide_unregister) {
    p.unregister_from_event = HostCallbacks::unregister_from_event;
    p.unregister_from_channel = HostCallbacks::unregister_from_channel;
  }
  return p;
}

scs_input_init_params_t GameHost::input_params() const {
  scs_input_init_params_t p{};
  p.common = common_params();
  if (refusals_.provide_register_device) p.register_device = HostCallbacks::register_device;
  return p;
}

scs_result_t GameHost::telemetry_init(scs_u32_t version) {
  // The block lives only for the duration of the init call.
  const auto params = telemetry_params();
  return telemetry_init_raw(version, &params);
}

scs_result_t GameHost::telemetry_init_raw(scs_u32_t version, const scs_telemetry_init_params_t* params) {
  // A (re-)init starts from a clean slate of registrations, as in the game.
  events_.clear();
  // Must come before the entry point, because the plug-in registers its callbacks during that
  // call.
  channels_.clear();
  const scs_result_t r = telemetry_init_fn_(version, params);
  // Decides whether the destructor calls shutdown, so a failed init is not followed by one.
  // Registrations made before the failure are dropped below.
  telemetry_up_ = r == SCS_RESULT_OK;
  if (!telemetry_up_) {
    events_.clear();
    channels_.clear();
  }
  return r;
}

void GameHost::telemetry_shutdown() {
  // Called while the registrations are still listed, so the plug-in's own unregister calls can
  // find them and answer OK.
  telemetry_shutdown_fn_();
  telemetry_up_ = false;
  events_.clear();  // the game drops a plug-in's registrations itself
  channels_.clear();
}

scs_result_t GameHost::input_init(scs_u32_t version) {
  const auto params = input_params();
  return input_init_raw(version, &params);
}

scs_result_t GameHost::input_init_raw(scs_u32_t version, const scs_input_init_params_t* params) {
  // Reset before the call, since register_device sets the index during it. Earlier devices stay
  // listed in devices_, but device() no longer returns them.
  device_index_ = -1;
  input_active_ = false;
  const scs_result_t r = input_init_fn_(version, params);
  input_up_ = r == SCS_RESULT_OK;
  return r;
}

void GameHost::input_shutdown() {
  input_shutdown_fn_();
  input_up_ = false;
  device_index_ = -1;
  input_active_ = false;
}

void GameHost::fire_event(scs_event_t id, const void* info) {
  for (const auto& e : events_)
    if (e.id == id) {
      // Returning right after the callback means the loop does not touch events_ again, so the
      // callback may change the event registrations. An event nobody registered is dropped
      // silently.
      e.callback(id, info, e.context);
      return;
    }
}

void GameHost::frame_start(std::uint64_t render_us, std::uint64_t sim_us, std::uint64_t paused_sim_us) {
  scs_telemetry_frame_start_t info{};
  info.render_time = render_us;
  info.simulation_time = sim_us;
  info.paused_simulation_time = paused_sim_us;
  fire_event(SCS_TELEMETRY_EVENT_FRAME_START, &info);
}

void GameHost::frame_end() { fire_event(SCS_TELEMETRY_EVENT_FRAME_END, nullptr); }

void GameHost::frame(std::uint64_t step_us) {
  ++frame_count_;
  // The counter is raised first, so times start at one step: the third frame of 16667 us carries
  // 50001 us in all three fields.
  const std::uint64_t t = frame_count_ * step_us;
  frame_start(t, t, t);
  frame_end();
}

void GameHost::pause() { fire_event(SCS_TELEMETRY_EVENT_PAUSED, nullptr); }
void GameHost::start() { fire_event(SCS_TELEMETRY_EVENT_STARTED, nullptr); }

void GameHost::channel_value(const std::string& name, const scs_value_t* value) {
  // Each registration of the name gets the same value, whatever its index or type, so the caller
  // must pass a value that suits them all.
  for (const auto& c : channels_)
    if (c.name == name) c.callback(c.name.c_str(), c.index, value, c.context);
}

void GameHost::configuration(const std::string& id, AttributeList attributes) {
  scs_telemetry_configuration_t info{};
  // The id and attributes are lent for the callback only; a plug-in that needs them later must
  // copy them.
  info.id = id.c_str();
  info.attributes = attributes.data();
  fire_event(SCS_TELEMETRY_EVENT_CONFIGURATION, &info);
}

void GameHost::gameplay_event(const std::string& id, AttributeList attributes) {
  scs_telemetry_gameplay_event_t info{};
  info.id = id.c_str();
  info.attributes = attributes.data();
  fire_event(SCS_TELEMETRY_EVENT_GAMEPLAY, &info);
}

void GameHost::send_configurations(const VehicleModel& model) {
  for (auto& c : model.configurations()) configuration(c.id, std::move(c.attributes));
}

void GameHost::drive_frame(VehicleModel& model, const std::vector<ChannelValue>& overrides) {
  // Input runs first, so the model steps on what the plug-in handed over in this same frame.
  // Channel values must then fall between frame start and frame end.
  input_frame();
  model.step(inputs_);
  ++frame_count_;
  const std::uint64_t t = frame_count_ * model.config().step_us;
  frame_start(t, t, t);
  for (const auto& c : model.channel_values()) {
    // Overrides are matched against the model's own channels, so a name the model does not produce
    // is ignored. The first match wins.
    const auto o = std::find_if(overrides.begin(), overrides.end(), [&](const ChannelValue& v) { return v.name == c.name; });
    channel_value(c.name, o != overrides.end() ? &o->value : &c.value);
  }
  frame_end();
}

const RegisteredDevice* GameHost::device() const {
  // The pointer leads into devices_, so a later registration can invalidate it; fetch it again
  // rather than keep it.
  return device_index_ >= 0 ? &devices_[static_cast<std::size_t>(device_index_)] : nullptr;
}

void GameHost::set_input_active(bool active) {
  const RegisteredDevice* d = device();
  if (d == nullptr || d->input_active == nullptr) return;
  d->input_active(active ? 1 : 0, d->context);
  // Compares with the old input_active_, so it must run before the next line. The next input frame
  // turns it into the first-after-activation flag.
  activation_pending_ = active && !input_active_;
  input_active_ = active;
}

// Collects this frame's events and also writes them into inputs_, which persists, so an input
// without an event keeps its last value.
InputFrame GameHost::input_frame() {
  InputFrame frame;
  const RegisteredDevice* d = device();
  if (d == nullptr || d->input_event == nullptr) return frame;
  scs_u32_t flags = SCS_INPUT_EVENT_CALLBACK_FLAG_FIRST_IN_FRAME;
  if (activation_pending_) flags |= SCS_INPUT_EVENT_CALLBACK_FLAG_FIRST_AFTER_ACTIVATION;
  activation_pending_ = false;
  // Bounds a callback that keeps answering OK. A device with 10 inputs gets 267 calls, numbered 0
  // to 266, before the frame is cut off; final_result then keeps its default.
  const std::size_t limit = d->inputs.size() + 256;
  for (std::size_t call = 0;; ++call) {
    if (call > limit) {
      protocol_errors_.push_back("input frame did not end");
      break;
    }
    scs_input_event_t e{};
    const scs_result_t r = d->input_event(&e, flags, d->context);
    // Only the first call of a frame carries flags.
    flags = 0;
    if (r != SCS_RESULT_OK) {
      frame.final_result = r;
      break;
    }
    // Checked before the index is used on d->inputs below. The bad event is left out of the frame
    // but still counts towards the limit.
    if (e.input_index >= d->inputs.size()) {
      protocol_errors_.push_back("event for input " + std::to_string(e.input_index) + " past the device's inputs");
      continue;
    }
    HandedEvent h;
    h.index = e.input_index;
    h.is_bool = d->inputs[e.input_index].value_type == SCS_VALUE_TYPE_BOOL;
    if (h.is_bool) {
      // Reported as an error, yet still taken as true.
      if (e.u.value_bool.value > 1) protocol_errors_.push_back("bool input with value " + std::to_string(e.u.value_bool.value));
      h.bool_value = e.u.value_bool.value != 0;
      // Buttons follow the four axes: input 4 is button 0 and input 257 is button 253, the last
      // one held. Events beyond that appear in the frame but not in inputs_.
      if (h.index >= 4 && h.index - 4 < inputs_.buttons.size()) inputs_.buttons[h.index - 4] = h.bool_value;
    } else {
      h.float_value = e.u.value_float.value;
      if (h.index < inputs_.axes.size()) inputs_.axes[h.index] = h.float_value;
    }
    frame.events.push_back(h);
  }
  return frame;
}

bool GameHost::logged(const std::string& text) const {
  // Matches the whole line exactly, not a part of it.
  return std::any_of(logs_.begin(), logs_.end(), [&](const HostLogLine& l) { return l.text == text; });
}

// Looks at current registrations, so it answers false after a telemetry shutdown.
bool GameHost::has_event(scs_event_t id) const {
  return std::any_of(events_.begin(), events_.end(), [&](const RegisteredEvent& e) { return e.id == id; });
}

}  // namespace drovara::tools

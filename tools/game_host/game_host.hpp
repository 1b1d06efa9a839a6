#pragma once
// The stand-in game host: loads a telemetry and input plug-in the way the game does and plays the
// game's side of the SDK. It hands the plug-in its init parameter blocks, records what the
// plug-in registers and logs, fires frame and pause events, and runs input frames through the
// registered device, keeping the value the "game" holds for each device input.
//
// The SDK's registration callbacks carry no host context, so one GameHost is active per process
// at a time. The host also supplies the plug-in's millisecond tick count from its clock, so
// heartbeat timing can run on virtual time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/dynamic_library.hpp"
#include "plugin/sdk/game_sdk.h"
#include "sdk_values.hpp"
#include "vehicle_model.hpp"
#include "util/result.hpp"

namespace drovara::tools {

struct HostLogLine {
  scs_log_type_t level = 0;
  std::string text;
  friend bool operator==(const HostLogLine&, const HostLogLine&) = default;
};

struct RegisteredEvent {
  scs_event_t id = 0;
  scs_telemetry_event_callback_t callback = nullptr;
  scs_context_t context = nullptr;
};

struct RegisteredChannel {
  std::string name;
  scs_u32_t index = SCS_U32_NIL;
  scs_value_type_t type = SCS_VALUE_TYPE_INVALID;
  scs_u32_t flags = 0;
  scs_telemetry_channel_callback_t callback = nullptr;
  scs_context_t context = nullptr;
};

struct RegisteredInput {
  std::string name;
  std::string display_name;
  scs_value_type_t value_type = SCS_VALUE_TYPE_INVALID;
};

struct RegisteredDevice {
  std::string name;
  std::string display_name;
  scs_input_device_type_t type = 0;
  std::vector<RegisteredInput> inputs;
  scs_context_t context = nullptr;
  scs_input_active_callback_t input_active = nullptr;
  scs_input_event_callback_t input_event = nullptr;
};

// One input event the plug-in handed to the game.
struct HandedEvent {
  scs_u32_t index = 0;
  bool is_bool = false;
  float float_value = 0.0f;
  bool bool_value = false;
};

// What the game holds for each device input after the events so far.
struct GameInputState {
  std::array<float, 4> axes{};          // steering, aforward, abackward, clutch
  std::array<bool, 254> buttons{};      // device input 4 + i
};

struct InputFrame {
  std::vector<HandedEvent> events;
  scs_result_t final_result = SCS_RESULT_NOT_FOUND;  // what ended the frame
};

class GameHost {
 public:
  struct Options {
    std::string game_id = "eut2";
    std::string game_name = "Euro Truck Simulator 2";
    scs_u32_t game_version = SCS_MAKE_VERSION(1, 18);
    scs_u32_t telemetry_version = SCS_TELEMETRY_VERSION_1_01;
    scs_u32_t input_version = SCS_INPUT_VERSION_1_00;
    platform::Clock* clock = nullptr;  // the plug-in's tick source; the system clock when null
    std::function<void(const HostLogLine&)> on_log;  // also called for every line, if set
  };

  // How the host answers the plug-in's registrations, for failure paths.
  struct Refusals {
    std::set<scs_event_t> events;          // register_for_event answers -7 for these
    std::set<std::string> channels;        // register_for_channel answers -7 for these
    int device_registrations = 0;          // the first n register_device calls answer -7
    bool provide_unregister = true;        // pass the two unregistration functions
    bool provide_register_device = true;
    bool provide_register_callbacks = true;  // register_for_event and register_for_channel
  };

  static util::Result<std::unique_ptr<GameHost>> load(const std::filesystem::path& plugin, Options options);
  static util::Result<std::unique_ptr<GameHost>> load(const std::filesystem::path& plugin) {
    return load(plugin, Options{});
  }

  GameHost(const GameHost&) = delete;
  GameHost& operator=(const GameHost&) = delete;
  // Shuts down whichever side is still up, as the game does before unloading, then unloads.
  ~GameHost();

  Options& options() { return options_; }
  Refusals& refusals() { return refusals_; }

  // ---- Entry points -----------------------------------------------------------------------
  scs_result_t telemetry_init() { return telemetry_init(options_.telemetry_version); }
  scs_result_t telemetry_init(scs_u32_t version);
  // Raw call, for parameter checks (null block, foreign layouts).
  scs_result_t telemetry_init_raw(scs_u32_t version, const scs_telemetry_init_params_t* params);
  void telemetry_shutdown();
  scs_result_t input_init() { return input_init(options_.input_version); }
  scs_result_t input_init(scs_u32_t version);
  scs_result_t input_init_raw(scs_u32_t version, const scs_input_init_params_t* params);
  void input_shutdown();

  // ---- Telemetry events -------------------------------------------------------------------
  void frame_start(std::uint64_t render_us, std::uint64_t sim_us, std::uint64_t paused_sim_us);
  void frame_end();
  // frame_start with times advancing by `step_us` per frame, then frame_end.
  void frame(std::uint64_t step_us = 16'667);
  void pause();
  void start();
  // Any registered event with the given info (configuration, gameplay).
  void fire_event(scs_event_t id, const void* info);
  // The registered callback of a channel; null `value` means "no value this frame".
  void channel_value(const std::string& name, const scs_value_t* value);
  void channel_value(const std::string& name, const scs_value_t& value) { channel_value(name, &value); }
  // A configuration or gameplay event with this id and attribute list.
  void configuration(const std::string& id, AttributeList attributes = {});
  void gameplay_event(const std::string& id, AttributeList attributes = {});

  // ---- Simulated vehicle --------------------------------------------------------------------
  // Fires the model's truck, trailer, job and controls configurations.
  void send_configurations(const VehicleModel& model);
  // One simulated game frame: an input frame, one model step on what the game then holds, and a
  // telemetry frame of the model's step length carrying every channel value. A value of
  // `overrides` replaces the model's value of the same channel (the trip's, for instance).
  void drive_frame(VehicleModel& model, const std::vector<ChannelValue>& overrides = {});

  // ---- Input ------------------------------------------------------------------------------
  void set_input_active(bool active);
  // One input frame: calls the device's input-event callback until it answers anything but OK
  // (at most a few hundred times more than the device has inputs).
  InputFrame input_frame();
  const GameInputState& inputs() const { return inputs_; }

  // ---- What the plug-in did ---------------------------------------------------------------
  const std::vector<HostLogLine>& logs() const { return logs_; }
  void clear_logs() { logs_.clear(); }
  bool logged(const std::string& text) const;
  const std::vector<RegisteredEvent>& events() const { return events_; }
  const std::vector<RegisteredChannel>& channels() const { return channels_; }
  bool has_event(scs_event_t id) const;
  const std::vector<RegisteredDevice>& device_registrations() const { return devices_; }
  // The device of the last successful registration, if any.
  const RegisteredDevice* device() const;
  // Unregistration calls received (event ids; channel names).
  const std::vector<scs_event_t>& unregistered_events() const { return unregistered_events_; }
  const std::vector<std::string>& unregistered_channels() const { return unregistered_channels_; }
  // Things the plug-in did that the game would not accept (events past the device's inputs,
  // wrong value kinds, a runaway input frame).
  const std::vector<std::string>& protocol_errors() const { return protocol_errors_; }

  // The host's tick count in milliseconds, as the plug-in reads it.
  std::uint64_t tick_ms() const;

 private:
  GameHost() = default;
  friend struct HostCallbacks;

  scs_sdk_init_params_common_t common_params() const;
  scs_telemetry_init_params_t telemetry_params() const;
  scs_input_init_params_t input_params() const;

  Options options_;
  Refusals refusals_;
  std::unique_ptr<platform::DynamicLibrary> library_;
  scs_telemetry_init_t telemetry_init_fn_ = nullptr;
  scs_telemetry_shutdown_t telemetry_shutdown_fn_ = nullptr;
  scs_input_init_t input_init_fn_ = nullptr;
  scs_input_shutdown_t input_shutdown_fn_ = nullptr;
  bool telemetry_up_ = false;
  bool input_up_ = false;

  std::vector<HostLogLine> logs_;
  std::vector<RegisteredEvent> events_;
  std::vector<RegisteredChannel> channels_;
  std::vector<RegisteredDevice> devices_;
  int device_index_ = -1;
  std::vector<scs_event_t> unregistered_events_;
  std::vector<std::string> unregistered_channels_;
  std::vector<std::string> protocol_errors_;

  std::uint64_t frame_count_ = 0;
  bool input_active_ = false;
  bool activation_pending_ = false;
  GameInputState inputs_;
};

}  // namespace drovara::tools

#pragma once
// The one process-wide state record of the plug-in. Both SDK sides (telemetry and input) share
// it and the section it maps; every entry point and callback works on it under one mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/shared_section.hpp"
#include "plugin/rig_units.hpp"
#include "plugin/sdk/game_sdk.h"
#include "shm/layout.hpp"

namespace drovara::plugin {

inline constexpr std::size_t kAxisCount = 4;
inline constexpr std::size_t kInputCount = kAxisCount + shm::kButtonCount;  // 258

using Bits256 = std::array<std::uint32_t, 8>;

inline bool bit(const Bits256& bits, std::size_t i) { return (bits[i / 32] >> (i % 32)) & 1u; }
inline void set_bit(Bits256& bits, std::size_t i, bool on) {
  const std::uint32_t m = 1u << (i % 32);
  bits[i / 32] = on ? (bits[i / 32] | m) : (bits[i / 32] & ~m);
}

// One input event waiting to be handed to the game.
struct QueuedInputEvent {
  std::uint32_t index = 0;
  float float_value = 0.0f;
  std::uint8_t bool_value = 0;
  bool is_bool = false;
};

// The events of one input frame: prepared on the frame's first call, handed out one per call.
// Fixed size: one frame never holds more than every input once.
struct InputQueue {
  std::array<QueuedInputEvent, kInputCount> entries{};
  std::size_t count = 0;
  std::size_t read = 0;

  void clear() { count = read = 0; }
  void push_axis(std::uint32_t index, float value) {
    if (count < entries.size()) entries[count++] = QueuedInputEvent{index, value, 0, false};
  }
  void push_button(std::size_t button, bool down) {
    if (count < entries.size())
      entries[count++] = QueuedInputEvent{static_cast<std::uint32_t>(kAxisCount + button), 0.0f,
                                          static_cast<std::uint8_t>(down ? 1 : 0), true};
  }
};

// What the input side keeps between frames, apart from the heartbeat record (the gate).
struct InputBookkeeping {
  InputQueue queue;
  bool axes_only = false;           // registered with the four axes only
  Bits256 sent_buttons{};           // pressed by the last applied frame: released when neutralising
  Bits256 handed_buttons{};         // each button as last handed to the game: changes are logged
  bool applied_last_frame = false;
  bool after_activation = false;

  void clear() { *this = InputBookkeeping{}; }
};

// The rig unit slots and the bookkeeping of the rig metadata file. Emptied by every telemetry
// init (which then copies in the identity the file is stamped with) and shutdown.
struct RigState {
  std::array<char, 16> game_id{};
  std::uint32_t game_process_id = 0;
  std::uint64_t session_id = 0;

  std::array<RigUnitSlot, kRigSlotCount> slots{};
  std::uint32_t config_seq = 0;      // rig configurations of the session; never 0 after the first
  bool write_pending = false;        // the file is behind the slots and has a path
  std::uint32_t written_seq = 0;     // `config_seq` of the last file written, 0 before the first
  std::uint64_t last_attempt_ms = 0; // tick count of the last write attempt

  void clear() { *this = RigState{}; }
};

struct PluginState {
  // logging
  scs_log_t log = nullptr;

  // section
  std::unique_ptr<platform::SharedSection> section;
  std::uint32_t own_pid = 0;
  std::uint64_t session_id = 0;
  std::array<char, 16> game_id{};  // at most 15 bytes, NUL-padded

  // The staging copy of layout bytes 0..1111. Its `telemetry_seq` slot holds the value the last
  // publish left in the section; bytes 1024..1111 stay zero and are never published.
  alignas(8) std::array<std::uint8_t, shm::kLayoutSize> staging{};

  // side flags
  bool telemetry_initialised = false;
  bool input_initialised = false;

  // SDK clean-up, kept from the telemetry init parameters
  scs_telemetry_unregister_from_event_t unregister_from_event = nullptr;
  scs_telemetry_unregister_from_channel_t unregister_from_channel = nullptr;

  InputBookkeeping input;
  shm::ControlGate gate;  // the heartbeat record: set at section open, cleared at release
  RigState rig;

  template <class T>
  T get(std::size_t offset) const {
    return shm::load<T>(staging.data(), offset);
  }
  template <class T>
  void put(std::size_t offset, T value) {
    shm::store<T>(staging.data(), offset, value);
  }
};

// Takes the state mutex; the state may be used only while the returned guard is held.
std::unique_lock<std::mutex> lock_state();
PluginState& state();

}  // namespace drovara::plugin

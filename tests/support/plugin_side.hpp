#pragma once
// The plug-in's side of the shared section, for tests of everything that reads telemetry or
// writes the control block: it opens the section by the plug-in's rules, fills a staging copy,
// publishes it under the telemetry sequence lock and reads the control block as the plug-in does.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shared_section.hpp"
#include "shm/layout.hpp"
#include "shm/snapshot.hpp"

namespace drovara::testing {

class PluginSide {
 public:
  struct Options {
    std::string game_id = "eut2";
    std::uint32_t game_process_id = 4242;
    std::uint64_t session_id = 0x1234'5678'9ABC'DEF0ULL;
    bool telemetry_active = true;
    bool paused = false;
    bool input_attached = true;
    std::uint32_t capabilities = shm::kCapTelemetry | shm::kCapInputAxes | shm::kCapInputButtons;
  };

  // Opens (or creates) the section, zeroes bytes 0..1023 (all of it when new), takes the current
  // heartbeat as the baseline, writes the header and publishes once. Throws on failure.
  explicit PluginSide(const std::string& section_name) : PluginSide(section_name, Options{}) {}
  PluginSide(const std::string& section_name, const Options& options);

  std::uint8_t* staging() { return staging_; }
  std::uint8_t* section() { return section_->data(); }
  std::uint64_t session_id() const { return session_id_; }

  template <class T>
  void set(std::size_t offset, T value) {
    shm::store<T>(staging_, offset, value);
  }
  void set_text(std::size_t offset, std::size_t width, std::string_view text);
  // Sets or clears the presence bit of the field starting at `offset`.
  void set_present(std::size_t offset, bool present);
  // A channel value: the field and its presence bit.
  void set_channel(std::size_t offset, float value);
  void set_flag(std::string_view name, bool value, bool present = true);
  // Writes a whole snapshot into the staging copy (counters kept).
  void set_snapshot(const shm::TelemetrySnapshot& s);
  // Starts a new game frame: `frame` + 1.
  void next_frame();

  void publish();
  // Leaves `telemetry_seq` odd, as a plug-in stuck inside a write would.
  void wedge();

  shm::ControlRead read_control() const;
  // Reads the control block and applies the plug-in's rules at `now_ms`.
  shm::ControlGate::Decision apply_controls(std::uint64_t now_ms);

 private:
  std::unique_ptr<platform::SharedSection> section_;
  alignas(8) std::uint8_t staging_[shm::kLayoutSize] = {};
  std::uint64_t session_id_;
  shm::ControlGate gate_;
};

}  // namespace drovara::testing

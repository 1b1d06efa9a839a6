/*
 * Acts as the writer of the shared telemetry section in tests. Setters change only the private
 * staging copy, and readers of the section see nothing new until publish() hands that copy over.
 * Control data flows the other way: read_control() takes it straight from the section, and
 * apply_controls() passes it through the gate that the constructor primed.
 */
#include "support/plugin_side.hpp"

#include <cstring>
#include <stdexcept>

#include "util/utf8.hpp"

namespace drovara::testing {

PluginSide::PluginSide(const std::string& section_name, const Options& o) : session_id_(o.session_id) {
  platform::OsError err;
  section_ = platform::SharedSection::open(section_name, shm::kSectionSize, err);
  if (!section_) throw std::runtime_error(err.message);
  std::uint8_t* s = section_->data();
  // An existing section may already hold a control block, so only the telemetry part is cleared
  // and the bytes from kTelemetryEnd on survive.
  if (section_->existed()) std::memset(s, 0, shm::kTelemetryEnd);
  else std::memset(s, 0, shm::kSectionSize);
  // Taken before any control read, so a heartbeat left in the section is the starting point for
  // the gate.
  gate_.reset(shm::load<std::uint32_t>(s, shm::off::control_heartbeat));

  set<std::uint8_t>(shm::off::telemetry_active, o.telemetry_active ? 1 : 0);
  set<std::uint8_t>(shm::off::paused, o.paused ? 1 : 0);
  set<std::uint8_t>(shm::off::input_attached, o.input_attached ? 1 : 0);
  set_text(shm::off::game_id, shm::width::game_id, o.game_id);
  set<std::uint32_t>(shm::off::game_process_id, o.game_process_id);
  set<std::uint64_t>(shm::off::session_id, o.session_id);
  set<std::uint32_t>(shm::off::capabilities, o.capabilities);
  set<std::uint32_t>(shm::off::channel_count, 64);
  set<std::uint32_t>(shm::off::channel_registered_count, 64);
  set<std::uint32_t>(shm::off::sdk_input_version, o.input_attached ? 0x10000 : 0);

  shm::write_header(s);
  publish();
}

void PluginSide::set_text(std::size_t offset, std::size_t width, std::string_view text) {
  util::write_fixed_text(staging_ + offset, width, text);
}

void PluginSide::set_present(std::size_t offset, bool present) {
  // One presence bit stands for four bytes of layout: offset 132 gives bit 33, which is bit 1 of
  // the second word.
  const std::size_t bit = offset / 4;
  const std::size_t word = shm::off::channel_fields + 4 * (bit / 32);
  std::uint32_t w = shm::load<std::uint32_t>(staging_, word);
  if (present) w |= 1u << (bit % 32);
  else w &= ~(1u << (bit % 32));
  shm::store<std::uint32_t>(staging_, word, w);
}

void PluginSide::set_channel(std::size_t offset, float value) {
  set<float>(offset, value);
  set_present(offset, true);
}

// An absent flag is stored as false whatever `value` says, and an unknown name throws before
// staging is touched.
void PluginSide::set_flag(std::string_view name, bool value, bool present) {
  const auto bit = shm::truck_flag_bit(name);
  if (!bit) throw std::invalid_argument("unknown truck flag");
  auto flags = shm::load<std::uint32_t>(staging_, shm::off::truck_flags);
  auto known = shm::load<std::uint32_t>(staging_, shm::off::channel_flags);
  const std::uint32_t m = 1u << *bit;
  flags = (value && present) ? (flags | m) : (flags & ~m);
  known = present ? (known | m) : (known & ~m);
  set<std::uint32_t>(shm::off::truck_flags, flags);
  set<std::uint32_t>(shm::off::channel_flags, known);
}

void PluginSide::set_snapshot(const shm::TelemetrySnapshot& snap) {
  // The encoder writes the whole block, so the staging sequence number is saved and put back
  // afterwards.
  const auto seq = shm::load<std::uint32_t>(staging_, shm::off::telemetry_seq);
  shm::encode_telemetry_block(snap, staging_);
  set<std::uint32_t>(shm::off::telemetry_seq, seq);
}

void PluginSide::next_frame() {
  set<std::uint32_t>(shm::off::frame, shm::load<std::uint32_t>(staging_, shm::off::frame) + 1);
}

void PluginSide::publish() { shm::publish_telemetry(section_->data(), staging_); }

void PluginSide::wedge() {
  // Only the section gets the odd number (6 becomes 7, 7 stays 7); staging keeps its own.
  const auto seq = shm::load<std::uint32_t>(staging_, shm::off::telemetry_seq);
  shm::store<std::uint32_t>(section_->data(), shm::off::telemetry_seq, seq | 1u);
}

shm::ControlRead PluginSide::read_control() const { return shm::read_control_block(section_->data()); }

shm::ControlGate::Decision PluginSide::apply_controls(std::uint64_t now_ms) {
  // Taken from staging, so a changed pause or active flag counts here even before it is published.
  const bool running = staging_[shm::off::telemetry_active] == 1 && staging_[shm::off::paused] == 0;
  return gate_.evaluate(read_control(), session_id_, running, now_ms);
}

}  // namespace drovara::testing

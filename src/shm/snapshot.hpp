#pragma once
// TelemetrySnapshot: the decoded copy of one consistent telemetry block, and the operations that
// handle telemetry by name (its JSON form, field availability, truck flags, buttons).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shm/layout.hpp"
#include "util/json_fwd.hpp"

namespace drovara::shm {

// One member per layout field from `telemetry_seq` to `rig_metadata_schema` (the pads left out),
// in layout order, with the layout's names and types. Owns its texts.
struct TelemetrySnapshot {
  std::uint32_t telemetry_seq{};
  std::uint32_t frame{};
  std::uint8_t telemetry_active{};
  std::uint8_t input_attached{};
  std::uint8_t paused{};
  std::uint64_t sim_time_us{};
  std::uint64_t render_time_us{};
  std::uint64_t paused_sim_time_us{};
  double pos_x{};
  double pos_y{};
  double pos_z{};
  float heading{};
  float pitch{};
  float roll{};
  float speed_ms{};
  float lvel_x{};
  float lvel_y{};
  float lvel_z{};
  float avel_x{};
  float avel_y{};
  float avel_z{};
  float lacc_x{};
  float lacc_y{};
  float lacc_z{};
  float engine_rpm{};
  std::int32_t gear{};
  std::int32_t gear_displayed{};
  float cruise_control_ms{};
  float eff_steering{};
  float eff_throttle{};
  float eff_brake{};
  float eff_clutch{};
  float input_steering{};
  float input_throttle{};
  float input_brake{};
  float fuel_l{};
  float fuel_range_km{};
  float adblue_l{};
  float wear_engine{};
  float wear_transmission{};
  float wear_cabin{};
  float wear_chassis{};
  float wear_wheels{};
  float cargo_damage{};
  float odometer_km{};
  float brake_air_psi{};
  float brake_temp_c{};
  std::uint32_t retarder_level{};
  float nav_distance_m{};
  float nav_time_s{};
  float nav_speed_limit_ms{};
  std::uint32_t game_time_min{};
  std::int32_t rest_stop_min{};
  float local_scale{};
  std::uint32_t truck_flags{};
  std::uint32_t config_seq{};
  std::string truck_id{};
  std::string truck_brand{};
  std::string truck_name{};
  float fuel_capacity_l{};
  float adblue_capacity_l{};
  float rpm_limit{};
  std::uint32_t fwd_gears{};
  std::uint32_t rev_gears{};
  std::uint32_t retarder_steps{};
  std::string shifter_type{};
  std::uint8_t job_active{};
  std::uint8_t job_cargo_loaded{};
  std::uint8_t job_special{};
  std::string job_cargo{};
  float job_cargo_mass_kg{};
  std::string job_source_city{};
  std::string job_source_company{};
  std::string job_dest_city{};
  std::string job_dest_company{};
  std::uint64_t job_income{};
  std::uint32_t job_delivery_time_min{};
  std::uint32_t job_planned_km{};
  std::string job_market{};
  std::uint32_t event_seq{};
  std::string last_event_id{};
  std::int64_t last_event_amount{};
  std::uint32_t light_aux_front{};
  std::uint32_t light_aux_roof{};
  std::string game_id{};
  std::uint32_t game_process_id{};
  std::uint64_t session_id{};
  std::uint32_t sdk_game_version{};
  std::uint32_t sdk_telemetry_version{};
  std::uint32_t sdk_input_version{};
  std::uint32_t capabilities{};
  std::uint32_t channel_count{};
  std::uint32_t channel_registered_count{};
  std::array<std::uint32_t, 8> channel_fields{};
  std::uint32_t channel_flags{};
  std::uint32_t rig_metadata_seq{};
  std::uint32_t rig_metadata_schema{};

  friend bool operator==(const TelemetrySnapshot&, const TelemetrySnapshot&) = default;
};

// Decodes a consistent copy of bytes 0..1111. Never fails; texts are decoded lossily.
TelemetrySnapshot decode_telemetry_block(const std::array<std::uint8_t, kLayoutSize>& raw);

// The fixed-width text fields of the block (vehicle, shifter, job, event and game ids).
inline constexpr std::size_t kTelemetryTextFields = 12;

// Decodes one frame after another as decode_telemetry_block does, but turns a text field into a
// string only when its text differs from the previous frame's: the texts change rarely, and
// decoding them anew was half the cost of a read. A text ends at its field's first NUL, so only
// the bytes up to the kept text's end and the one after it are compared, not the whole width.
// Not thread-safe: one per reader.
class TelemetryDecoder {
 public:
  TelemetrySnapshot decode(const std::array<std::uint8_t, kLayoutSize>& raw);
  // The same frame written over `frame`: a text `frame` already holds is left as it is, so a
  // reader that keeps its snapshot from one read to the next copies no unchanged text.
  void decode_into(const std::array<std::uint8_t, kLayoutSize>& raw, TelemetrySnapshot& frame);

 private:
  std::array<std::uint8_t, kLayoutSize> last_{};  // each text field's bytes up to its first NUL
  std::array<std::size_t, kTelemetryTextFields> text_len_{};  // where that NUL was (or the width)
  bool have_last_ = false;
  TelemetrySnapshot texts_;  // the texts decoded from last_
};

// Writes every snapshot field into a layout-sized buffer (the inverse of decoding for valid
// texts); used by the plug-in side of tests and tools.
void encode_telemetry_block(const TelemetrySnapshot& snapshot, std::uint8_t* raw);

// The JSON form: 97 field keys, "speed_kmh", "nav_speed_limit_kmh", "heading_deg" and, with
// include_flags, "flags" with one boolean per truck flag.
util::Json telemetry_to_json(const TelemetrySnapshot& snapshot, bool include_flags);

// Whether a telemetry item currently holds a value delivered by its game channel.
bool telemetry_field_available(const TelemetrySnapshot& snapshot, std::string_view name);

// The nine keys that describe the plug-in session.
util::Json plugin_info_json(const TelemetrySnapshot& snapshot);
// Whether the two snapshots agree on those nine fields, so the one's description serves the other.
bool same_plugin_info(const TelemetrySnapshot& a, const TelemetrySnapshot& b);

// Bit 0..26 of a truck flag name (exact, case-sensitive).
std::optional<unsigned> truck_flag_bit(std::string_view name);

// Whether the flag is currently set (false for an unknown name).
bool truck_flag(const TelemetrySnapshot& snapshot, std::string_view name);

// Index 0..253 of a game button name (exact, case-sensitive).
std::optional<std::size_t> button_index(std::string_view name);

}  // namespace drovara::shm

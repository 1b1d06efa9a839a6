/*
 * Turns the telemetry part of the shared block into a TelemetrySnapshot and back, renders a
 * snapshot as JSON, and answers questions about flags, fields and buttons by name. Both decoding
 * paths load the numbers afresh, then take the texts from one table of offsets; TelemetryDecoder
 * also keeps the bytes and strings of its previous call, so an unchanged text is not decoded
 * again. A decoder is therefore stateful, and calls on one need outside serialisation, which
 * ShmLink gives with its mutex. The name lookups work on a finished snapshot and on tables built
 * at first use. A new telemetry field has to be added to the decoding, the encoding and the JSON
 * alike.
 */
#include "shm/snapshot.hpp"

#include <cstring>
#include <tuple>
#include <unordered_map>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace drovara::shm {

namespace {

// Every member but the texts.
void decode_numbers(const std::uint8_t* raw, TelemetrySnapshot& s) {
  // Each load names the stored type explicitly, and it has to agree with the store of the same
  // field in encode_telemetry_block. The bytes come from a caller's array and not from the live
  // section, so a write by the game during these loads cannot mix two frames.
  s.telemetry_seq = load<std::uint32_t>(raw, off::telemetry_seq);
  s.frame = load<std::uint32_t>(raw, off::frame);
  s.telemetry_active = load<std::uint8_t>(raw, off::telemetry_active);
  s.input_attached = load<std::uint8_t>(raw, off::input_attached);
  s.paused = load<std::uint8_t>(raw, off::paused);
  s.sim_time_us = load<std::uint64_t>(raw, off::sim_time_us);
  s.render_time_us = load<std::uint64_t>(raw, off::render_time_us);
  s.paused_sim_time_us = load<std::uint64_t>(raw, off::paused_sim_time_us);
  // The position is the one group held in double precision; the other fractional fields are
  // floats, so copying a neighbouring line for a new field needs a look at its type.
  s.pos_x = load<double>(raw, off::pos_x);
  s.pos_y = load<double>(raw, off::pos_y);
  s.pos_z = load<double>(raw, off::pos_z);
  s.heading = load<float>(raw, off::heading);
  s.pitch = load<float>(raw, off::pitch);
  s.roll = load<float>(raw, off::roll);
  s.speed_ms = load<float>(raw, off::speed_ms);
  s.lvel_x = load<float>(raw, off::lvel_x);
  s.lvel_y = load<float>(raw, off::lvel_y);
  s.lvel_z = load<float>(raw, off::lvel_z);
  s.avel_x = load<float>(raw, off::avel_x);
  s.avel_y = load<float>(raw, off::avel_y);
  s.avel_z = load<float>(raw, off::avel_z);
  s.lacc_x = load<float>(raw, off::lacc_x);
  s.lacc_y = load<float>(raw, off::lacc_y);
  s.lacc_z = load<float>(raw, off::lacc_z);
  s.engine_rpm = load<float>(raw, off::engine_rpm);
  s.gear = load<std::int32_t>(raw, off::gear);
  s.gear_displayed = load<std::int32_t>(raw, off::gear_displayed);
  s.cruise_control_ms = load<float>(raw, off::cruise_control_ms);
  s.eff_steering = load<float>(raw, off::eff_steering);
  s.eff_throttle = load<float>(raw, off::eff_throttle);
  s.eff_brake = load<float>(raw, off::eff_brake);
  s.eff_clutch = load<float>(raw, off::eff_clutch);
  s.input_steering = load<float>(raw, off::input_steering);
  s.input_throttle = load<float>(raw, off::input_throttle);
  s.input_brake = load<float>(raw, off::input_brake);
  s.fuel_l = load<float>(raw, off::fuel_l);
  s.fuel_range_km = load<float>(raw, off::fuel_range_km);
  s.adblue_l = load<float>(raw, off::adblue_l);
  s.wear_engine = load<float>(raw, off::wear_engine);
  s.wear_transmission = load<float>(raw, off::wear_transmission);
  s.wear_cabin = load<float>(raw, off::wear_cabin);
  s.wear_chassis = load<float>(raw, off::wear_chassis);
  s.wear_wheels = load<float>(raw, off::wear_wheels);
  s.cargo_damage = load<float>(raw, off::cargo_damage);
  s.odometer_km = load<float>(raw, off::odometer_km);
  s.brake_air_psi = load<float>(raw, off::brake_air_psi);
  s.brake_temp_c = load<float>(raw, off::brake_temp_c);
  s.retarder_level = load<std::uint32_t>(raw, off::retarder_level);
  s.nav_distance_m = load<float>(raw, off::nav_distance_m);
  s.nav_time_s = load<float>(raw, off::nav_time_s);
  s.nav_speed_limit_ms = load<float>(raw, off::nav_speed_limit_ms);
  s.game_time_min = load<std::uint32_t>(raw, off::game_time_min);
  s.rest_stop_min = load<std::int32_t>(raw, off::rest_stop_min);
  s.local_scale = load<float>(raw, off::local_scale);
  s.truck_flags = load<std::uint32_t>(raw, off::truck_flags);
  s.config_seq = load<std::uint32_t>(raw, off::config_seq);
  s.fuel_capacity_l = load<float>(raw, off::fuel_capacity_l);
  s.adblue_capacity_l = load<float>(raw, off::adblue_capacity_l);
  s.rpm_limit = load<float>(raw, off::rpm_limit);
  s.fwd_gears = load<std::uint32_t>(raw, off::fwd_gears);
  s.rev_gears = load<std::uint32_t>(raw, off::rev_gears);
  s.retarder_steps = load<std::uint32_t>(raw, off::retarder_steps);
  s.job_active = load<std::uint8_t>(raw, off::job_active);
  s.job_cargo_loaded = load<std::uint8_t>(raw, off::job_cargo_loaded);
  s.job_special = load<std::uint8_t>(raw, off::job_special);
  s.job_cargo_mass_kg = load<float>(raw, off::job_cargo_mass_kg);
  s.job_income = load<std::uint64_t>(raw, off::job_income);
  s.job_delivery_time_min = load<std::uint32_t>(raw, off::job_delivery_time_min);
  s.job_planned_km = load<std::uint32_t>(raw, off::job_planned_km);
  s.event_seq = load<std::uint32_t>(raw, off::event_seq);
  s.last_event_amount = load<std::int64_t>(raw, off::last_event_amount);
  s.light_aux_front = load<std::uint32_t>(raw, off::light_aux_front);
  s.light_aux_roof = load<std::uint32_t>(raw, off::light_aux_roof);
  s.game_process_id = load<std::uint32_t>(raw, off::game_process_id);
  s.session_id = load<std::uint64_t>(raw, off::session_id);
  s.sdk_game_version = load<std::uint32_t>(raw, off::sdk_game_version);
  s.sdk_telemetry_version = load<std::uint32_t>(raw, off::sdk_telemetry_version);
  s.sdk_input_version = load<std::uint32_t>(raw, off::sdk_input_version);
  s.capabilities = load<std::uint32_t>(raw, off::capabilities);
  s.channel_count = load<std::uint32_t>(raw, off::channel_count);
  s.channel_registered_count = load<std::uint32_t>(raw, off::channel_registered_count);
  // Eight consecutive 32-bit words, so word i lies 4 * i bytes in and the last starts at byte 28.
  // Together they hold 256 presence bits, which telemetry_field_available picks apart.
  for (std::size_t i = 0; i < 8; ++i) s.channel_fields[i] = load<std::uint32_t>(raw, off::channel_fields + 4 * i);
  s.channel_flags = load<std::uint32_t>(raw, off::channel_flags);
  s.rig_metadata_seq = load<std::uint32_t>(raw, off::rig_metadata_seq);
  s.rig_metadata_schema = load<std::uint32_t>(raw, off::rig_metadata_schema);
}

// Ties a fixed-width run of bytes to the string member it fills. The pointer to member lets one
// loop handle the texts, with the same row serving both the caller's snapshot and the decoder's
// own kept strings.
struct TextField {
  std::size_t offset;
  std::size_t width;
  std::string TelemetrySnapshot::*member;
};

// A row's position is also its index in the decoder's text_len_, so the order is free but must be
// the same for the whole run. The row count has to equal kTelemetryTextFields: a surplus row does
// not compile, while a missing one would leave a null member pointer that the decoding loops then
// follow.
constexpr std::array<TextField, kTelemetryTextFields> kTextFields{{
    {off::truck_id, width::truck_id, &TelemetrySnapshot::truck_id},
    {off::truck_brand, width::truck_brand, &TelemetrySnapshot::truck_brand},
    {off::truck_name, width::truck_name, &TelemetrySnapshot::truck_name},
    {off::shifter_type, width::shifter_type, &TelemetrySnapshot::shifter_type},
    {off::job_cargo, width::job_cargo, &TelemetrySnapshot::job_cargo},
    {off::job_source_city, width::job_source_city, &TelemetrySnapshot::job_source_city},
    {off::job_source_company, width::job_source_company, &TelemetrySnapshot::job_source_company},
    {off::job_dest_city, width::job_dest_city, &TelemetrySnapshot::job_dest_city},
    {off::job_dest_company, width::job_dest_company, &TelemetrySnapshot::job_dest_company},
    {off::job_market, width::job_market, &TelemetrySnapshot::job_market},
    {off::last_event_id, width::last_event_id, &TelemetrySnapshot::last_event_id},
    {off::game_id, width::game_id, &TelemetrySnapshot::game_id},
}};

}  // namespace

// The stateless decode: it builds the twelve texts anew on each call and needs no decoder, which
// suits a single block. It finds the end of a text through util::fixed_text, whereas decode_into
// searches for the zero itself, so a change to how texts end or decode belongs in both.
TelemetrySnapshot decode_telemetry_block(const std::array<std::uint8_t, kLayoutSize>& bytes) {
  const std::uint8_t* raw = bytes.data();
  TelemetrySnapshot s;
  decode_numbers(raw, s);
  for (const TextField& f : kTextFields) s.*f.member = util::fixed_text(raw + f.offset, f.width);
  return s;
}

// Starts from an empty snapshot, so texts that are not empty are copied into it even when the
// decoder already has them decoded. A caller that reads repeatedly saves those copies by keeping
// one snapshot and calling decode_into.
TelemetrySnapshot TelemetryDecoder::decode(const std::array<std::uint8_t, kLayoutSize>& bytes) {
  TelemetrySnapshot s;
  decode_into(bytes, s);
  return s;
}

// Overwrites the numbers unconditionally and passes each text through two comparisons: its raw
// bytes against those of the previous call, to avoid decoding, and then the decoded string against
// the caller's, to avoid copying. The snapshot may be a different one on each call, since nothing
// is assumed about its old contents.
void TelemetryDecoder::decode_into(const std::array<std::uint8_t, kLayoutSize>& bytes, TelemetrySnapshot& s) {
  const std::uint8_t* raw = bytes.data();
  decode_numbers(raw, s);
  for (std::size_t i = 0; i < kTelemetryTextFields; ++i) {
    const TextField& f = kTextFields[i];
    const std::uint8_t* now = raw + f.offset;
    // The kept bytes sit at the same offsets as in the block, so one offset serves both buffers.
    std::uint8_t* kept = last_.data() + f.offset;
    // Length of the text kept from the previous call. With "ats" kept it is 3: "atsx" matches
    // those three bytes but has no zero at index 3, so it counts as changed, and "at" already
    // differs at index 2. When the kept text fills its field, the width test comes first and stops
    // a read one byte past the field. Bytes after the terminating zero are not compared, so
    // leftovers there cause no decoding.
    const std::size_t len = text_len_[i];
    // The same text: the same bytes up to the kept end, and the text ends there too.
    const bool same = have_last_ && std::memcmp(kept, now, len) == 0 && (len == f.width || now[len] == 0);
    if (!same) {
      // The search is bounded by the field's width because a text that fills its field has no
      // terminating zero; its length is then the width itself. A zero in the first byte gives
      // length 0, an empty text.
      const void* nul = std::memchr(now, 0, f.width);
      const std::size_t now_len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - now) : f.width;
      // The string is decoded before the kept bytes and length are touched. If decoding throws,
      // the old bytes still belong to the old string, and the next call sees the difference again;
      // recording the bytes first would let a stale string pass as current.
      texts_.*f.member = util::decode_utf8_lossy(std::span(now, now_len));
      // Copies just the text, not the whole field. Older bytes may remain behind it, but the next
      // comparison covers only the recorded length and does not reach them.
      std::memcpy(kept, now, now_len);
      text_len_[i] = now_len;
    }
    // This check is needed even when the bytes were unchanged, because the snapshot passed in may
    // be new or may hold another frame's texts. Equal strings are left alone, which saves the
    // copy.
    if (s.*f.member != texts_.*f.member) s.*f.member = texts_.*f.member;
  }
  // Set only once all the texts have been through the loop. Until then the kept bytes and lengths
  // stand for nothing, so the first call decodes each text whatever the buffers hold, and a first
  // call cut short by an exception is simply repeated in full.
  have_last_ = true;
}

// The reverse of the decoding, field by field at the same offsets. The magic, layout version and
// total size are not written, so a buffer that connect is to accept needs them set separately. The
// sequence number is stored like an ordinary value, with no locking protocol around the other
// writes, so a reader working at the same time gets no consistency from this function. The buffer
// must reach to the end of the last telemetry field.
void encode_telemetry_block(const TelemetrySnapshot& s, std::uint8_t* raw) {
  store<std::uint32_t>(raw, off::telemetry_seq, s.telemetry_seq);
  store<std::uint32_t>(raw, off::frame, s.frame);
  store<std::uint8_t>(raw, off::telemetry_active, s.telemetry_active);
  store<std::uint8_t>(raw, off::input_attached, s.input_attached);
  store<std::uint8_t>(raw, off::paused, s.paused);
  store<std::uint64_t>(raw, off::sim_time_us, s.sim_time_us);
  store<std::uint64_t>(raw, off::render_time_us, s.render_time_us);
  store<std::uint64_t>(raw, off::paused_sim_time_us, s.paused_sim_time_us);
  store<double>(raw, off::pos_x, s.pos_x);
  store<double>(raw, off::pos_y, s.pos_y);
  store<double>(raw, off::pos_z, s.pos_z);
  store<float>(raw, off::heading, s.heading);
  store<float>(raw, off::pitch, s.pitch);
  store<float>(raw, off::roll, s.roll);
  store<float>(raw, off::speed_ms, s.speed_ms);
  store<float>(raw, off::lvel_x, s.lvel_x);
  store<float>(raw, off::lvel_y, s.lvel_y);
  store<float>(raw, off::lvel_z, s.lvel_z);
  store<float>(raw, off::avel_x, s.avel_x);
  store<float>(raw, off::avel_y, s.avel_y);
  store<float>(raw, off::avel_z, s.avel_z);
  store<float>(raw, off::lacc_x, s.lacc_x);
  store<float>(raw, off::lacc_y, s.lacc_y);
  store<float>(raw, off::lacc_z, s.lacc_z);
  store<float>(raw, off::engine_rpm, s.engine_rpm);
  store<std::int32_t>(raw, off::gear, s.gear);
  store<std::int32_t>(raw, off::gear_displayed, s.gear_displayed);
  store<float>(raw, off::cruise_control_ms, s.cruise_control_ms);
  store<float>(raw, off::eff_steering, s.eff_steering);
  store<float>(raw, off::eff_throttle, s.eff_throttle);
  store<float>(raw, off::eff_brake, s.eff_brake);
  store<float>(raw, off::eff_clutch, s.eff_clutch);
  store<float>(raw, off::input_steering, s.input_steering);
  store<float>(raw, off::input_throttle, s.input_throttle);
  store<float>(raw, off::input_brake, s.input_brake);
  store<float>(raw, off::fuel_l, s.fuel_l);
  store<float>(raw, off::fuel_range_km, s.fuel_range_km);
  store<float>(raw, off::adblue_l, s.adblue_l);
  store<float>(raw, off::wear_engine, s.wear_engine);
  store<float>(raw, off::wear_transmission, s.wear_transmission);
  store<float>(raw, off::wear_cabin, s.wear_cabin);
  store<float>(raw, off::wear_chassis, s.wear_chassis);
  store<float>(raw, off::wear_wheels, s.wear_wheels);
  store<float>(raw, off::cargo_damage, s.cargo_damage);
  store<float>(raw, off::odometer_km, s.odometer_km);
  store<float>(raw, off::brake_air_psi, s.brake_air_psi);
  store<float>(raw, off::brake_temp_c, s.brake_temp_c);
  store<std::uint32_t>(raw, off::retarder_level, s.retarder_level);
  store<float>(raw, off::nav_distance_m, s.nav_distance_m);
  store<float>(raw, off::nav_time_s, s.nav_time_s);
  store<float>(raw, off::nav_speed_limit_ms, s.nav_speed_limit_ms);
  store<std::uint32_t>(raw, off::game_time_min, s.game_time_min);
  store<std::int32_t>(raw, off::rest_stop_min, s.rest_stop_min);
  store<float>(raw, off::local_scale, s.local_scale);
  store<std::uint32_t>(raw, off::truck_flags, s.truck_flags);
  store<std::uint32_t>(raw, off::config_seq, s.config_seq);
  // The text widths are written out as numbers here, while the decoding takes them from the width
  // constants. The two must agree: a larger number here would run into the following field, a
  // smaller one would shorten the text.
  util::write_fixed_text(raw + off::truck_id, 64, s.truck_id);
  util::write_fixed_text(raw + off::truck_brand, 64, s.truck_brand);
  util::write_fixed_text(raw + off::truck_name, 64, s.truck_name);
  store<float>(raw, off::fuel_capacity_l, s.fuel_capacity_l);
  store<float>(raw, off::adblue_capacity_l, s.adblue_capacity_l);
  store<float>(raw, off::rpm_limit, s.rpm_limit);
  store<std::uint32_t>(raw, off::fwd_gears, s.fwd_gears);
  store<std::uint32_t>(raw, off::rev_gears, s.rev_gears);
  store<std::uint32_t>(raw, off::retarder_steps, s.retarder_steps);
  util::write_fixed_text(raw + off::shifter_type, 16, s.shifter_type);
  store<std::uint8_t>(raw, off::job_active, s.job_active);
  store<std::uint8_t>(raw, off::job_cargo_loaded, s.job_cargo_loaded);
  store<std::uint8_t>(raw, off::job_special, s.job_special);
  util::write_fixed_text(raw + off::job_cargo, 64, s.job_cargo);
  store<float>(raw, off::job_cargo_mass_kg, s.job_cargo_mass_kg);
  util::write_fixed_text(raw + off::job_source_city, 64, s.job_source_city);
  util::write_fixed_text(raw + off::job_source_company, 64, s.job_source_company);
  util::write_fixed_text(raw + off::job_dest_city, 64, s.job_dest_city);
  util::write_fixed_text(raw + off::job_dest_company, 64, s.job_dest_company);
  store<std::uint64_t>(raw, off::job_income, s.job_income);
  store<std::uint32_t>(raw, off::job_delivery_time_min, s.job_delivery_time_min);
  store<std::uint32_t>(raw, off::job_planned_km, s.job_planned_km);
  util::write_fixed_text(raw + off::job_market, 24, s.job_market);
  store<std::uint32_t>(raw, off::event_seq, s.event_seq);
  util::write_fixed_text(raw + off::last_event_id, 32, s.last_event_id);
  store<std::int64_t>(raw, off::last_event_amount, s.last_event_amount);
  store<std::uint32_t>(raw, off::light_aux_front, s.light_aux_front);
  store<std::uint32_t>(raw, off::light_aux_roof, s.light_aux_roof);
  util::write_fixed_text(raw + off::game_id, 16, s.game_id);
  store<std::uint32_t>(raw, off::game_process_id, s.game_process_id);
  store<std::uint64_t>(raw, off::session_id, s.session_id);
  store<std::uint32_t>(raw, off::sdk_game_version, s.sdk_game_version);
  store<std::uint32_t>(raw, off::sdk_telemetry_version, s.sdk_telemetry_version);
  store<std::uint32_t>(raw, off::sdk_input_version, s.sdk_input_version);
  store<std::uint32_t>(raw, off::capabilities, s.capabilities);
  store<std::uint32_t>(raw, off::channel_count, s.channel_count);
  store<std::uint32_t>(raw, off::channel_registered_count, s.channel_registered_count);
  // The same stride of four bytes as in decode_numbers, so the presence words keep their order on
  // a round trip.
  for (std::size_t i = 0; i < 8; ++i) store<std::uint32_t>(raw, off::channel_fields + 4 * i, s.channel_fields[i]);
  store<std::uint32_t>(raw, off::channel_flags, s.channel_flags);
  store<std::uint32_t>(raw, off::rig_metadata_seq, s.rig_metadata_seq);
  store<std::uint32_t>(raw, off::rig_metadata_schema, s.rig_metadata_schema);
}

// Keys are the member names, so renaming one changes what consumers of the JSON see. Fractional
// values go through util::json_number, while integers and texts are assigned directly; a new float
// or double should follow the first form.
util::Json telemetry_to_json(const TelemetrySnapshot& s, bool include_flags) {
  util::Json j = util::Json::object();
  j["telemetry_seq"] = s.telemetry_seq;
  j["frame"] = s.frame;
  j["telemetry_active"] = s.telemetry_active;
  j["input_attached"] = s.input_attached;
  j["paused"] = s.paused;
  j["sim_time_us"] = s.sim_time_us;
  j["render_time_us"] = s.render_time_us;
  j["paused_sim_time_us"] = s.paused_sim_time_us;
  j["pos_x"] = util::json_number(s.pos_x);
  j["pos_y"] = util::json_number(s.pos_y);
  j["pos_z"] = util::json_number(s.pos_z);
  j["heading"] = util::json_number(s.heading);
  j["pitch"] = util::json_number(s.pitch);
  j["roll"] = util::json_number(s.roll);
  j["speed_ms"] = util::json_number(s.speed_ms);
  j["lvel_x"] = util::json_number(s.lvel_x);
  j["lvel_y"] = util::json_number(s.lvel_y);
  j["lvel_z"] = util::json_number(s.lvel_z);
  j["avel_x"] = util::json_number(s.avel_x);
  j["avel_y"] = util::json_number(s.avel_y);
  j["avel_z"] = util::json_number(s.avel_z);
  j["lacc_x"] = util::json_number(s.lacc_x);
  j["lacc_y"] = util::json_number(s.lacc_y);
  j["lacc_z"] = util::json_number(s.lacc_z);
  j["engine_rpm"] = util::json_number(s.engine_rpm);
  j["gear"] = s.gear;
  j["gear_displayed"] = s.gear_displayed;
  j["cruise_control_ms"] = util::json_number(s.cruise_control_ms);
  j["eff_steering"] = util::json_number(s.eff_steering);
  j["eff_throttle"] = util::json_number(s.eff_throttle);
  j["eff_brake"] = util::json_number(s.eff_brake);
  j["eff_clutch"] = util::json_number(s.eff_clutch);
  j["input_steering"] = util::json_number(s.input_steering);
  j["input_throttle"] = util::json_number(s.input_throttle);
  j["input_brake"] = util::json_number(s.input_brake);
  j["fuel_l"] = util::json_number(s.fuel_l);
  j["fuel_range_km"] = util::json_number(s.fuel_range_km);
  j["adblue_l"] = util::json_number(s.adblue_l);
  j["wear_engine"] = util::json_number(s.wear_engine);
  j["wear_transmission"] = util::json_number(s.wear_transmission);
  j["wear_cabin"] = util::json_number(s.wear_cabin);
  j["wear_chassis"] = util::json_number(s.wear_chassis);
  j["wear_wheels"] = util::json_number(s.wear_wheels);
  j["cargo_damage"] = util::json_number(s.cargo_damage);
  j["odometer_km"] = util::json_number(s.odometer_km);
  j["brake_air_psi"] = util::json_number(s.brake_air_psi);
  j["brake_temp_c"] = util::json_number(s.brake_temp_c);
  j["retarder_level"] = s.retarder_level;
  j["nav_distance_m"] = util::json_number(s.nav_distance_m);
  j["nav_time_s"] = util::json_number(s.nav_time_s);
  j["nav_speed_limit_ms"] = util::json_number(s.nav_speed_limit_ms);
  j["game_time_min"] = s.game_time_min;
  j["rest_stop_min"] = s.rest_stop_min;
  j["local_scale"] = util::json_number(s.local_scale);
  j["truck_flags"] = s.truck_flags;
  j["config_seq"] = s.config_seq;
  j["truck_id"] = s.truck_id;
  j["truck_brand"] = s.truck_brand;
  j["truck_name"] = s.truck_name;
  j["fuel_capacity_l"] = util::json_number(s.fuel_capacity_l);
  j["adblue_capacity_l"] = util::json_number(s.adblue_capacity_l);
  j["rpm_limit"] = util::json_number(s.rpm_limit);
  j["fwd_gears"] = s.fwd_gears;
  j["rev_gears"] = s.rev_gears;
  j["retarder_steps"] = s.retarder_steps;
  j["shifter_type"] = s.shifter_type;
  j["job_active"] = s.job_active;
  j["job_cargo_loaded"] = s.job_cargo_loaded;
  j["job_special"] = s.job_special;
  j["job_cargo"] = s.job_cargo;
  j["job_cargo_mass_kg"] = util::json_number(s.job_cargo_mass_kg);
  j["job_source_city"] = s.job_source_city;
  j["job_source_company"] = s.job_source_company;
  j["job_dest_city"] = s.job_dest_city;
  j["job_dest_company"] = s.job_dest_company;
  j["job_income"] = s.job_income;
  j["job_delivery_time_min"] = s.job_delivery_time_min;
  j["job_planned_km"] = s.job_planned_km;
  j["job_market"] = s.job_market;
  j["event_seq"] = s.event_seq;
  j["last_event_id"] = s.last_event_id;
  j["last_event_amount"] = s.last_event_amount;
  j["light_aux_front"] = s.light_aux_front;
  j["light_aux_roof"] = s.light_aux_roof;
  j["game_id"] = s.game_id;
  j["game_process_id"] = s.game_process_id;
  j["session_id"] = s.session_id;
  j["sdk_game_version"] = s.sdk_game_version;
  j["sdk_telemetry_version"] = s.sdk_telemetry_version;
  j["sdk_input_version"] = s.sdk_input_version;
  j["capabilities"] = s.capabilities;
  j["channel_count"] = s.channel_count;
  j["channel_registered_count"] = s.channel_registered_count;
  // The presence words go out undecoded, and a consumer has to apply the word and bit arithmetic
  // of telemetry_field_available itself.
  j["channel_fields"] = s.channel_fields;
  j["channel_flags"] = s.channel_flags;
  j["rig_metadata_seq"] = s.rig_metadata_seq;
  j["rig_metadata_schema"] = s.rig_metadata_schema;
  // Derived in double precision from the widened values.
  j["speed_kmh"] = util::json_number(static_cast<double>(s.speed_ms) * 3.6);
  // Metres per second times 3.6 gives km/h: a limit of 25 m/s is reported as 90.
  j["nav_speed_limit_kmh"] = util::json_number(static_cast<double>(s.nav_speed_limit_ms) * 3.6);
  // The heading is stored as a fraction of a full turn, so 0.25 becomes 90 degrees. No wrapping is
  // applied; a stored -0.25 would come out as -90.
  j["heading_deg"] = util::json_number(static_cast<double>(s.heading) * 360.0);
  // The optional object expands truck_flags by name, with a flag's index in kTruckFlags as its
  // bit. A value of 5 makes entries 0 and 2 true and the rest false. Names with a clear bit are
  // listed too, and channel_flags is not consulted, so false does not tell a flag that is off from
  // one that is not reported.
  if (include_flags) {
    util::Json flags = util::Json::object();
    // The index is a shift count on a 32-bit word, so the table must not grow beyond 32 entries.
    for (std::size_t b = 0; b < kTruckFlags.size(); ++b)
      flags[std::string(kTruckFlags[b].name)] = ((s.truck_flags >> b) & 1u) != 0;
    j["flags"] = std::move(flags);
  }
  return j;
}

namespace {

// The names are a dozen bytes or so: an inline FNV-1a costs less than the library's string hash.
struct NameHash {
  // The result only chooses a bucket. The map still compares whole names, so a collision costs
  // time and cannot give a wrong match.
  std::size_t operator()(std::string_view name) const noexcept {
    std::uint64_t h = 14695981039346656037ull;
    // The multiplication is meant to wrap at 64 bits. The cast to unsigned char matters where char
    // is signed: without it a byte of 0x80 or more would be sign-extended and flip the upper bits
    // of the hash as well.
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

// Where the presence of a name is kept: a truck flag's bit of channel_flags, or the bit of
// channel_fields for the layout word a telemetry field starts in (none past the telemetry).
struct Presence {
  bool flag = false;
  // False for a layout field at or past kControlBegin: its name is known, yet it has no presence
  // bit, and the lookup answers as it does for an unknown name.
  bool kept = false;
  unsigned bit = 0;
};

}  // namespace

// Tells whether the plug-in marks a channel as present, not what its value is; truck_flag reads
// the value of a flag. The table is built once, under the language's guarantee for static locals,
// and is only read afterwards, so concurrent calls are fine.
bool telemetry_field_available(const TelemetrySnapshot& s, std::string_view name) {
  // Asked a hundred times a cycle: one lookup, where a flag name wins over a field of that name
  // and the first field of a name over later ones.
  static const std::unordered_map<std::string_view, Presence, NameHash> by_name = [] {
    // The keys are views into the names of kTruckFlags and kLayoutFields, not copies, so that text
    // has to stay in place for as long as the map exists.
    std::unordered_map<std::string_view, Presence, NameHash> m;
    // The flags go in first because emplace leaves an existing key alone. Swapping the two loops
    // would let a layout field take over a name that both tables share.
    for (std::size_t b = 0; b < kTruckFlags.size(); ++b)
      m.emplace(kTruckFlags[b].name, Presence{true, true, static_cast<unsigned>(b)});
    // The bit number is the index of the 4-byte word in which the field starts: offset 132 gives
    // 33. Small fields within one word share a bit, and a field spanning several words is judged
    // by its first word alone.
    for (const auto& f : kLayoutFields)
      m.emplace(f.name, Presence{false, f.offset < kControlBegin, static_cast<unsigned>(f.offset / 4)});
    return m;
  }();
  const auto it = by_name.find(name);
  // The kept test must come before the bit is used, since the word index of a field past the
  // telemetry may lie outside the eight presence words.
  if (it == by_name.end() || !it->second.kept) return false;
  const Presence& p = it->second;
  if (p.flag) return ((s.channel_flags >> p.bit) & 1u) != 0;
  // Splits the number into word and bit: 33 is bit 1 of channel_fields[1]. This stays within the
  // array as long as the telemetry ends by byte 1024, that is 8 words of 32 bits for 4 bytes each.
  return ((s.channel_fields[p.bit / 32] >> (p.bit % 32)) & 1u) != 0;
}

// Compares the same nine values that plugin_info_json writes, so true means that JSON would carry
// the same content. Changes in the frame counter, position or other telemetry play no part. A
// value added to one of the two functions belongs in the other as well.
bool same_plugin_info(const TelemetrySnapshot& a, const TelemetrySnapshot& b) {
  const auto fields = [](const TelemetrySnapshot& s) {
    // std::tie gathers references, so the game id is not copied. They point into the two
    // snapshots, which outlive the comparison, and the comparison stops at the first difference.
    return std::tie(s.game_id, s.game_process_id, s.session_id, s.sdk_game_version, s.sdk_telemetry_version,
                    s.sdk_input_version, s.capabilities, s.channel_count, s.channel_registered_count);
  };
  return fields(a) == fields(b);
}

// A small extract that identifies the game process, the session and the versions. Its keys match
// those of telemetry_to_json, so a consumer can read either object with the same names.
util::Json plugin_info_json(const TelemetrySnapshot& s) {
  return util::Json{{"game_id", s.game_id},
                    {"game_process_id", s.game_process_id},
                    {"session_id", s.session_id},
                    {"sdk_game_version", s.sdk_game_version},
                    {"sdk_telemetry_version", s.sdk_telemetry_version},
                    {"sdk_input_version", s.sdk_input_version},
                    {"capabilities", s.capabilities},
                    {"channel_count", s.channel_count},
                    {"channel_registered_count", s.channel_registered_count}};
}

// The bit is the flag's index in kTruckFlags and applies to truck_flags and channel_flags alike.
// An unknown name gives no value rather than 0, because 0 is the valid bit of the first flag.
// Matching is exact and case-sensitive.
std::optional<unsigned> truck_flag_bit(std::string_view name) {
  // Asked dozens of times a cycle, as find_layout_field is: hashed once.
  static const std::unordered_map<std::string_view, unsigned, NameHash> by_name = [] {
    std::unordered_map<std::string_view, unsigned, NameHash> m;
    // Should a name occur twice, emplace keeps the first index, as it does in the table of
    // telemetry_field_available.
    for (std::size_t b = 0; b < kTruckFlags.size(); ++b) m.emplace(kTruckFlags[b].name, static_cast<unsigned>(b));
    return m;
  }();
  const auto it = by_name.find(name);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

// False stands for a clear bit and for an unknown name alike. A caller that must tell an inactive
// flag from one the plug-in does not report has to ask telemetry_field_available too.
bool truck_flag(const TelemetrySnapshot& s, std::string_view name) {
  const auto bit = truck_flag_bit(name);
  // The test of the optional comes first, so an unknown name is not dereferenced. For bit 5, a
  // truck_flags of 32 shifts down to 1 and gives true.
  return bit && ((s.truck_flags >> *bit) & 1u) != 0;
}

// A plain scan with an exact comparison, returning the position in kButtonNames. Zero is a valid
// result, so callers must test whether a value is there and not whether it is non-zero.
std::optional<std::size_t> button_index(std::string_view name) {
  for (std::size_t i = 0; i < kButtonNames.size(); ++i)
    if (kButtonNames[i] == name) return i;
  return std::nullopt;
}

}  // namespace drovara::shm

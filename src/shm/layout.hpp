#pragma once
// The plug-in's shared-memory section, byte by byte, and the two sequence-lock protocols that run
// over it. Both the controller side and the plug-in use this one definition.
//
// Bytes 0..15 are the header, 16..1023 the telemetry block (written only by the plug-in),
// 1024..1111 the control block (written only by the controller that owns the controls). All
// numbers are little-endian and packed without padding, so some 8-byte fields sit on offsets that
// are multiples of 4 only: every field access goes through load/store, which copy bytes.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace drovara::shm {

static_assert(std::endian::native == std::endian::little, "the section layout is little-endian");

inline constexpr std::size_t kSectionSize = 8192;
inline constexpr std::size_t kLayoutSize = 1112;
inline constexpr std::uint32_t kMagic = 0x32535445;  // the bytes "ETS2" in file order
inline constexpr std::uint32_t kLayoutVersion = 5;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kTelemetryBegin = 16;
inline constexpr std::size_t kTelemetryEnd = 1024;
inline constexpr std::size_t kControlBegin = 1024;

inline constexpr int kTelemetryReadAttempts = 200;
inline constexpr int kControlReadAttempts = 8;

// Bits of `capabilities`.
inline constexpr std::uint32_t kCapTelemetry = 1u << 0;
inline constexpr std::uint32_t kCapInputAxes = 1u << 1;
inline constexpr std::uint32_t kCapInputButtons = 1u << 2;
// Both input capabilities: the plug-in offers them together.
inline constexpr std::uint32_t kCapInputs = kCapInputAxes | kCapInputButtons;
inline constexpr std::uint32_t kCapRigMetadata = 1u << 3;

// Bit 0 of `control_flags`: the controller drives the game's controls.
inline constexpr std::uint32_t kControlActive = 1u << 0;

inline constexpr std::size_t kButtonCount = 254;
inline constexpr std::size_t kTruckFlagCount = 27;

// Byte offsets of every field.
namespace off {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t layout_version = 4;
inline constexpr std::size_t total_size = 8;
inline constexpr std::size_t telemetry_seq = 12;
inline constexpr std::size_t frame = 16;
inline constexpr std::size_t telemetry_active = 20;
inline constexpr std::size_t input_attached = 21;
inline constexpr std::size_t paused = 22;
inline constexpr std::size_t _pad0 = 23;
inline constexpr std::size_t sim_time_us = 24;
inline constexpr std::size_t render_time_us = 32;
inline constexpr std::size_t paused_sim_time_us = 40;
inline constexpr std::size_t pos_x = 48;
inline constexpr std::size_t pos_y = 56;
inline constexpr std::size_t pos_z = 64;
inline constexpr std::size_t heading = 72;
inline constexpr std::size_t pitch = 76;
inline constexpr std::size_t roll = 80;
inline constexpr std::size_t speed_ms = 84;
inline constexpr std::size_t lvel_x = 88;
inline constexpr std::size_t lvel_y = 92;
inline constexpr std::size_t lvel_z = 96;
inline constexpr std::size_t avel_x = 100;
inline constexpr std::size_t avel_y = 104;
inline constexpr std::size_t avel_z = 108;
inline constexpr std::size_t lacc_x = 112;
inline constexpr std::size_t lacc_y = 116;
inline constexpr std::size_t lacc_z = 120;
inline constexpr std::size_t engine_rpm = 124;
inline constexpr std::size_t gear = 128;
inline constexpr std::size_t gear_displayed = 132;
inline constexpr std::size_t cruise_control_ms = 136;
inline constexpr std::size_t eff_steering = 140;
inline constexpr std::size_t eff_throttle = 144;
inline constexpr std::size_t eff_brake = 148;
inline constexpr std::size_t eff_clutch = 152;
inline constexpr std::size_t input_steering = 156;
inline constexpr std::size_t input_throttle = 160;
inline constexpr std::size_t input_brake = 164;
inline constexpr std::size_t fuel_l = 168;
inline constexpr std::size_t fuel_range_km = 172;
inline constexpr std::size_t adblue_l = 176;
inline constexpr std::size_t wear_engine = 180;
inline constexpr std::size_t wear_transmission = 184;
inline constexpr std::size_t wear_cabin = 188;
inline constexpr std::size_t wear_chassis = 192;
inline constexpr std::size_t wear_wheels = 196;
inline constexpr std::size_t cargo_damage = 200;
inline constexpr std::size_t odometer_km = 204;
inline constexpr std::size_t brake_air_psi = 208;
inline constexpr std::size_t brake_temp_c = 212;
inline constexpr std::size_t retarder_level = 216;
inline constexpr std::size_t nav_distance_m = 220;
inline constexpr std::size_t nav_time_s = 224;
inline constexpr std::size_t nav_speed_limit_ms = 228;
inline constexpr std::size_t game_time_min = 232;
inline constexpr std::size_t rest_stop_min = 236;
inline constexpr std::size_t local_scale = 240;
inline constexpr std::size_t truck_flags = 244;
inline constexpr std::size_t config_seq = 248;
inline constexpr std::size_t truck_id = 252;
inline constexpr std::size_t truck_brand = 316;
inline constexpr std::size_t truck_name = 380;
inline constexpr std::size_t fuel_capacity_l = 444;
inline constexpr std::size_t adblue_capacity_l = 448;
inline constexpr std::size_t rpm_limit = 452;
inline constexpr std::size_t fwd_gears = 456;
inline constexpr std::size_t rev_gears = 460;
inline constexpr std::size_t retarder_steps = 464;
inline constexpr std::size_t shifter_type = 468;
inline constexpr std::size_t job_active = 484;
inline constexpr std::size_t job_cargo_loaded = 485;
inline constexpr std::size_t job_special = 486;
inline constexpr std::size_t _pad1 = 487;
inline constexpr std::size_t job_cargo = 488;
inline constexpr std::size_t job_cargo_mass_kg = 552;
inline constexpr std::size_t job_source_city = 556;
inline constexpr std::size_t job_source_company = 620;
inline constexpr std::size_t job_dest_city = 684;
inline constexpr std::size_t job_dest_company = 748;
inline constexpr std::size_t job_income = 812;
inline constexpr std::size_t job_delivery_time_min = 820;
inline constexpr std::size_t job_planned_km = 824;
inline constexpr std::size_t job_market = 828;
inline constexpr std::size_t event_seq = 852;
inline constexpr std::size_t last_event_id = 856;
inline constexpr std::size_t last_event_amount = 888;
inline constexpr std::size_t light_aux_front = 896;
inline constexpr std::size_t light_aux_roof = 900;
inline constexpr std::size_t game_id = 904;
inline constexpr std::size_t game_process_id = 920;
inline constexpr std::size_t session_id = 924;
inline constexpr std::size_t sdk_game_version = 932;
inline constexpr std::size_t sdk_telemetry_version = 936;
inline constexpr std::size_t sdk_input_version = 940;
inline constexpr std::size_t capabilities = 944;
inline constexpr std::size_t channel_count = 948;
inline constexpr std::size_t channel_registered_count = 952;
inline constexpr std::size_t channel_fields = 956;
inline constexpr std::size_t channel_flags = 988;
inline constexpr std::size_t rig_metadata_seq = 992;
inline constexpr std::size_t rig_metadata_schema = 996;
inline constexpr std::size_t reserved = 1000;
inline constexpr std::size_t control_seq = 1024;
inline constexpr std::size_t control_heartbeat = 1028;
inline constexpr std::size_t control_flags = 1032;
inline constexpr std::size_t ctl_steering = 1036;
inline constexpr std::size_t ctl_throttle = 1040;
inline constexpr std::size_t ctl_brake = 1044;
inline constexpr std::size_t ctl_clutch = 1048;
inline constexpr std::size_t ctl_buttons = 1052;
inline constexpr std::size_t ctl_session_id = 1084;
inline constexpr std::size_t ctl_reserved = 1092;
}  // namespace off

// Widths of the text and array fields.
namespace width {
inline constexpr std::size_t truck_id = 64;
inline constexpr std::size_t truck_brand = 64;
inline constexpr std::size_t truck_name = 64;
inline constexpr std::size_t shifter_type = 16;
inline constexpr std::size_t job_cargo = 64;
inline constexpr std::size_t job_source_city = 64;
inline constexpr std::size_t job_source_company = 64;
inline constexpr std::size_t job_dest_city = 64;
inline constexpr std::size_t job_dest_company = 64;
inline constexpr std::size_t job_market = 24;
inline constexpr std::size_t last_event_id = 32;
inline constexpr std::size_t game_id = 16;
inline constexpr std::size_t channel_fields = 32;
inline constexpr std::size_t reserved = 24;
inline constexpr std::size_t ctl_buttons = 32;
inline constexpr std::size_t ctl_reserved = 20;
}  // namespace width

enum class FieldType { U8, U32, U64, I32, I64, F32, F64, Text, U32x8, Bytes };

struct LayoutField {
  std::string_view name;
  std::size_t offset;
  std::size_t width;
  FieldType type;
};

// The layout name table: all 113 fields in layout order.
inline constexpr std::array<LayoutField, 113> kLayoutFields = {{
    LayoutField{"magic", 0, 4, FieldType::U32},
    LayoutField{"layout_version", 4, 4, FieldType::U32},
    LayoutField{"total_size", 8, 4, FieldType::U32},
    LayoutField{"telemetry_seq", 12, 4, FieldType::U32},
    LayoutField{"frame", 16, 4, FieldType::U32},
    LayoutField{"telemetry_active", 20, 1, FieldType::U8},
    LayoutField{"input_attached", 21, 1, FieldType::U8},
    LayoutField{"paused", 22, 1, FieldType::U8},
    LayoutField{"_pad0", 23, 1, FieldType::U8},
    LayoutField{"sim_time_us", 24, 8, FieldType::U64},
    LayoutField{"render_time_us", 32, 8, FieldType::U64},
    LayoutField{"paused_sim_time_us", 40, 8, FieldType::U64},
    LayoutField{"pos_x", 48, 8, FieldType::F64},
    LayoutField{"pos_y", 56, 8, FieldType::F64},
    LayoutField{"pos_z", 64, 8, FieldType::F64},
    LayoutField{"heading", 72, 4, FieldType::F32},
    LayoutField{"pitch", 76, 4, FieldType::F32},
    LayoutField{"roll", 80, 4, FieldType::F32},
    LayoutField{"speed_ms", 84, 4, FieldType::F32},
    LayoutField{"lvel_x", 88, 4, FieldType::F32},
    LayoutField{"lvel_y", 92, 4, FieldType::F32},
    LayoutField{"lvel_z", 96, 4, FieldType::F32},
    LayoutField{"avel_x", 100, 4, FieldType::F32},
    LayoutField{"avel_y", 104, 4, FieldType::F32},
    LayoutField{"avel_z", 108, 4, FieldType::F32},
    LayoutField{"lacc_x", 112, 4, FieldType::F32},
    LayoutField{"lacc_y", 116, 4, FieldType::F32},
    LayoutField{"lacc_z", 120, 4, FieldType::F32},
    LayoutField{"engine_rpm", 124, 4, FieldType::F32},
    LayoutField{"gear", 128, 4, FieldType::I32},
    LayoutField{"gear_displayed", 132, 4, FieldType::I32},
    LayoutField{"cruise_control_ms", 136, 4, FieldType::F32},
    LayoutField{"eff_steering", 140, 4, FieldType::F32},
    LayoutField{"eff_throttle", 144, 4, FieldType::F32},
    LayoutField{"eff_brake", 148, 4, FieldType::F32},
    LayoutField{"eff_clutch", 152, 4, FieldType::F32},
    LayoutField{"input_steering", 156, 4, FieldType::F32},
    LayoutField{"input_throttle", 160, 4, FieldType::F32},
    LayoutField{"input_brake", 164, 4, FieldType::F32},
    LayoutField{"fuel_l", 168, 4, FieldType::F32},
    LayoutField{"fuel_range_km", 172, 4, FieldType::F32},
    LayoutField{"adblue_l", 176, 4, FieldType::F32},
    LayoutField{"wear_engine", 180, 4, FieldType::F32},
    LayoutField{"wear_transmission", 184, 4, FieldType::F32},
    LayoutField{"wear_cabin", 188, 4, FieldType::F32},
    LayoutField{"wear_chassis", 192, 4, FieldType::F32},
    LayoutField{"wear_wheels", 196, 4, FieldType::F32},
    LayoutField{"cargo_damage", 200, 4, FieldType::F32},
    LayoutField{"odometer_km", 204, 4, FieldType::F32},
    LayoutField{"brake_air_psi", 208, 4, FieldType::F32},
    LayoutField{"brake_temp_c", 212, 4, FieldType::F32},
    LayoutField{"retarder_level", 216, 4, FieldType::U32},
    LayoutField{"nav_distance_m", 220, 4, FieldType::F32},
    LayoutField{"nav_time_s", 224, 4, FieldType::F32},
    LayoutField{"nav_speed_limit_ms", 228, 4, FieldType::F32},
    LayoutField{"game_time_min", 232, 4, FieldType::U32},
    LayoutField{"rest_stop_min", 236, 4, FieldType::I32},
    LayoutField{"local_scale", 240, 4, FieldType::F32},
    LayoutField{"truck_flags", 244, 4, FieldType::U32},
    LayoutField{"config_seq", 248, 4, FieldType::U32},
    LayoutField{"truck_id", 252, 64, FieldType::Text},
    LayoutField{"truck_brand", 316, 64, FieldType::Text},
    LayoutField{"truck_name", 380, 64, FieldType::Text},
    LayoutField{"fuel_capacity_l", 444, 4, FieldType::F32},
    LayoutField{"adblue_capacity_l", 448, 4, FieldType::F32},
    LayoutField{"rpm_limit", 452, 4, FieldType::F32},
    LayoutField{"fwd_gears", 456, 4, FieldType::U32},
    LayoutField{"rev_gears", 460, 4, FieldType::U32},
    LayoutField{"retarder_steps", 464, 4, FieldType::U32},
    LayoutField{"shifter_type", 468, 16, FieldType::Text},
    LayoutField{"job_active", 484, 1, FieldType::U8},
    LayoutField{"job_cargo_loaded", 485, 1, FieldType::U8},
    LayoutField{"job_special", 486, 1, FieldType::U8},
    LayoutField{"_pad1", 487, 1, FieldType::U8},
    LayoutField{"job_cargo", 488, 64, FieldType::Text},
    LayoutField{"job_cargo_mass_kg", 552, 4, FieldType::F32},
    LayoutField{"job_source_city", 556, 64, FieldType::Text},
    LayoutField{"job_source_company", 620, 64, FieldType::Text},
    LayoutField{"job_dest_city", 684, 64, FieldType::Text},
    LayoutField{"job_dest_company", 748, 64, FieldType::Text},
    LayoutField{"job_income", 812, 8, FieldType::U64},
    LayoutField{"job_delivery_time_min", 820, 4, FieldType::U32},
    LayoutField{"job_planned_km", 824, 4, FieldType::U32},
    LayoutField{"job_market", 828, 24, FieldType::Text},
    LayoutField{"event_seq", 852, 4, FieldType::U32},
    LayoutField{"last_event_id", 856, 32, FieldType::Text},
    LayoutField{"last_event_amount", 888, 8, FieldType::I64},
    LayoutField{"light_aux_front", 896, 4, FieldType::U32},
    LayoutField{"light_aux_roof", 900, 4, FieldType::U32},
    LayoutField{"game_id", 904, 16, FieldType::Text},
    LayoutField{"game_process_id", 920, 4, FieldType::U32},
    LayoutField{"session_id", 924, 8, FieldType::U64},
    LayoutField{"sdk_game_version", 932, 4, FieldType::U32},
    LayoutField{"sdk_telemetry_version", 936, 4, FieldType::U32},
    LayoutField{"sdk_input_version", 940, 4, FieldType::U32},
    LayoutField{"capabilities", 944, 4, FieldType::U32},
    LayoutField{"channel_count", 948, 4, FieldType::U32},
    LayoutField{"channel_registered_count", 952, 4, FieldType::U32},
    LayoutField{"channel_fields", 956, 32, FieldType::U32x8},
    LayoutField{"channel_flags", 988, 4, FieldType::U32},
    LayoutField{"rig_metadata_seq", 992, 4, FieldType::U32},
    LayoutField{"rig_metadata_schema", 996, 4, FieldType::U32},
    LayoutField{"reserved", 1000, 24, FieldType::Bytes},
    LayoutField{"control_seq", 1024, 4, FieldType::U32},
    LayoutField{"control_heartbeat", 1028, 4, FieldType::U32},
    LayoutField{"control_flags", 1032, 4, FieldType::U32},
    LayoutField{"ctl_steering", 1036, 4, FieldType::F32},
    LayoutField{"ctl_throttle", 1040, 4, FieldType::F32},
    LayoutField{"ctl_brake", 1044, 4, FieldType::F32},
    LayoutField{"ctl_clutch", 1048, 4, FieldType::F32},
    LayoutField{"ctl_buttons", 1052, 32, FieldType::U32x8},
    LayoutField{"ctl_session_id", 1084, 8, FieldType::U64},
    LayoutField{"ctl_reserved", 1092, 20, FieldType::Bytes}
}};

struct TruckFlag {
  std::string_view name;     // bit b of `truck_flags` / `channel_flags` is row b
  std::string_view channel;  // the game channel that delivers it
};

// The truck flag table: the one source of flag names; row index = bit.
inline constexpr std::array<TruckFlag, kTruckFlagCount> kTruckFlags = {{
    TruckFlag{"engine_enabled", "truck.engine.enabled"},
    TruckFlag{"electric_enabled", "truck.electric.enabled"},
    TruckFlag{"parking_brake", "truck.brake.parking"},
    TruckFlag{"motor_brake", "truck.brake.motor"},
    TruckFlag{"lblinker", "truck.lblinker"},
    TruckFlag{"rblinker", "truck.rblinker"},
    TruckFlag{"hazard_warning", "truck.hazard.warning"},
    TruckFlag{"light_lblinker", "truck.light.lblinker"},
    TruckFlag{"light_rblinker", "truck.light.rblinker"},
    TruckFlag{"light_parking", "truck.light.parking"},
    TruckFlag{"light_low_beam", "truck.light.beam.low"},
    TruckFlag{"light_high_beam", "truck.light.beam.high"},
    TruckFlag{"light_beacon", "truck.light.beacon"},
    TruckFlag{"light_brake", "truck.light.brake"},
    TruckFlag{"light_reverse", "truck.light.reverse"},
    TruckFlag{"wipers", "truck.wipers"},
    TruckFlag{"trailer_connected", "trailer.connected"},
    TruckFlag{"fuel_warning", "truck.fuel.warning"},
    TruckFlag{"adblue_warning", "truck.adblue.warning"},
    TruckFlag{"oil_warning", "truck.oil.pressure.warning"},
    TruckFlag{"water_warning", "truck.water.temperature.warning"},
    TruckFlag{"battery_warning", "truck.battery.voltage.warning"},
    TruckFlag{"air_warning", "truck.brake.air.pressure.warning"},
    TruckFlag{"air_emergency", "truck.brake.air.pressure.emergency"},
    TruckFlag{"differential_lock", "truck.differential_lock"},
    TruckFlag{"lift_axle", "truck.lift_axle"},
    TruckFlag{"trailer_lift_axle", "truck.trailer.lift_axle"}
}};

// The game's control names offered as buttons; index i is bit i of `ctl_buttons` and the order in
// which the plug-in registers them. Never reordered.
inline constexpr std::array<std::string_view, kButtonCount> kButtonNames = {{
    "parkingbrake", "motorbrake", "trailerbrake", "retarderup", "retarderdown", "lblinker", "rblinker", "flasher4way",
    "light", "hblight", "lighthorn", "horn", "airhorn", "beacon", "wipers", "ignitionon",
    "ignitionoff", "ignitionstrt", "cruiectrl", "cruiectrlinc", "cruiectrldec", "cruiectrlres", "gearup", "geardown",
    "gear0", "geardrive", "gearreverse", "attach", "activate", "cam1", "cam5", "pause",
    "selectfcs", "back", "skip", "scrol_up", "scrol_dwn", "mapzoom_in", "mapzoom_out", "trs_zoom_in",
    "trs_zoom_out", "joy_nav_prv", "joy_nav_nxt", "joy_sec_prv", "joy_sec_nxt", "shortcut_1", "shortcut_2", "shortcut_3",
    "shortcut_4", "screenshot", "cam2", "cam3", "cam4", "cam6", "cam7", "cam8",
    "camcycle", "camreset", "camrotate", "camzoomin", "camzoomout", "camzoom", "camfwd", "camback",
    "camleft", "camright", "camup", "camdown", "lookleft", "lookright", "camlr", "camud",
    "lookpos1", "lookpos2", "lookpos3", "lookpos4", "lookpos5", "lookpos6", "lookpos7", "lookpos8",
    "lookpos9", "looksteer", "lookblink", "menu", "frontsuspup", "frontsuspdwn", "rearsuspup", "rearsuspdwn",
    "suspreset", "engbraketog", "engbrakeup", "engbrakedwn", "retarder0", "retarder1", "retarder2", "retarder3",
    "retarder4", "retarder5", "liftaxle", "liftaxlet", "slideaxlefwd", "slideaxlebwd", "slideaxleman", "diflock",
    "rwinopen", "rwinclose", "lwinopen", "lwinclose", "engbrakeauto", "retarderauto", "embrake", "laneassmode",
    "tranpwrmode", "wipersback", "wipers0", "wipers1", "wipers2", "wipers3", "wipers4", "accmode",
    "laneassist", "lightoff", "lightpark", "lighton", "lblinkerh", "rblinkerh", "showmirrors", "showhud",
    "navmap", "photo_mode", "quicksave", "quickload", "radio", "radionext", "radioprev", "radioup",
    "radiodown", "display", "quickpark", "dashmapzoom", "tripreset", "sb_activate", "sb_swap", "infotainment",
    "photores", "photomove", "phototake", "photofwd", "photobwd", "photoleft", "photoright", "photoup",
    "photodown", "photorolll", "photorollr", "photosman", "photo_opts", "photosnap", "photo_hctrl", "photonames",
    "photozoomout", "photozoomin", "album_pgup", "album_pgdn", "album_itup", "album_itdn", "album_itlf", "album_itrg",
    "album_ithm", "album_iten", "album_itac", "album_itop", "album_itdl", "camwalk_for", "camwalk_back", "camwalk_righ",
    "camwalk_left", "camwalk_run", "camwalk_jump", "camwalk_crou", "camwalk_lr", "camwalk_ud", "gearuphint", "geardownhint",
    "transemi", "drive", "reverse", "cmirrorsel", "fmirrorsel", "mirroryawl", "mirroryawr", "mirrorpitu",
    "mirrorpitl", "mirrorreset", "quicksel1", "quicksel2", "quicksel3", "quicksel4", "quicksel5", "quicksel6",
    "quicksel7", "quicksel8", "mpptt", "replayhidec", "gearsel1on", "gearsel1off", "gearsel1tgl", "gearsel2on",
    "gearsel2off", "gearsel2tgl", "gear1", "gear2", "gear3", "gear4", "gear5", "gear6",
    "gear7", "gear8", "gear9", "gear10", "gear11", "gear12", "gear13", "gear14",
    "gear15", "gear16", "adjuster", "advpage0", "advpage1", "advpage2", "advpage3", "advpage4",
    "advpagen", "advpagep", "advmouse", "advetamode", "gar_man", "advzoomin", "advzoomout", "assistact1",
    "assistact2", "assistact3", "assistact4", "assistact5", "adj_seats", "adj_mirrors", "adj_lights", "adj_uimirror",
    "chat_act", "quick_chat", "cycl_zoom", "name_tags", "headreset", "menustereo"
}};

// Unaligned little-endian access to a field of a section or a copy of it.
template <class T>
T load(const std::uint8_t* base, std::size_t offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

template <class T>
void store(std::uint8_t* base, std::size_t offset, T v) {
  std::memcpy(base + offset, &v, sizeof v);
}

// The first row of the layout name table with this exact name.
std::optional<LayoutField> find_layout_field(std::string_view name);

// ---- Telemetry protocol ------------------------------------------------------------------------

// Plug-in side: writes magic, version, size and a zero `telemetry_seq`, then a full fence.
void write_header(std::uint8_t* section);

// Plug-in side: publishes staging bytes 16..1023 under the odd/even counter and leaves the new
// even counter in the staging copy too. `staging` is a private kLayoutSize-byte copy, aligned to 8.
void publish_telemetry(std::uint8_t* section, std::uint8_t* staging);

// Controller side: copies bytes 0..1111 into `out` when a consistent copy is found within
// kTelemetryReadAttempts attempts. Never sleeps, never writes the section.
bool read_telemetry_copy(const std::uint8_t* section, std::array<std::uint8_t, kLayoutSize>& out);

// ---- Control protocol --------------------------------------------------------------------------

// What the controller writes into the control block (besides the counters).
struct ControlBlock {
  std::uint32_t flags = 0;
  std::uint64_t session_id = 0;
  float steering = 0.0f;  // [-1, 1], positive steers left
  float throttle = 0.0f;  // [0, 1]
  float brake = 0.0f;     // [0, 1]
  float clutch = 0.0f;    // [0, 1]
  std::array<std::uint32_t, 8> buttons{};

  bool button(std::size_t index) const { return index < 256 && (buttons[index / 32] >> (index % 32)) & 1u; }
  void set_button(std::size_t index, bool down);
};

// Controller side: one publication (rounds a dead writer's odd counter up first, bumps the
// heartbeat). Returns the heartbeat written.
std::uint32_t publish_control(std::uint8_t* section, const ControlBlock& block);

// What the plug-in read of the control block.
struct ControlRead {
  bool consistent = false;  // false: all attempts failed and the block below is all zero
  std::uint32_t heartbeat = 0;
  ControlBlock block;
};

// Plug-in side: up to kControlReadAttempts attempts, a pause hint after each odd counter.
ControlRead read_control_block(const std::uint8_t* section);

// The values the plug-in hands to the game for one input frame.
struct GameInputs {
  float steering = 0.0f;   // "steering": the negated demand
  float aforward = 0.0f;   // "aforward": throttle
  float abackward = 0.0f;  // "abackward": brake
  float clutch = 0.0f;     // "clutch"
  std::array<std::uint32_t, 8> buttons{};  // button i is game input 4 + i
  friend bool operator==(const GameInputs&, const GameInputs&) = default;
};

// The axis rules: steering negated and clamped to [-1, 1], pedals clamped to [0, 1], and any
// non-finite demand neutral (0) rather than a full deflection. Bits 254 and 255 are dropped.
GameInputs game_inputs_from(const ControlBlock& block);

inline constexpr std::uint64_t kHeartbeatFreshMs = 2000;

// The plug-in's rules for applying the control block: heartbeat freshness, session match and a
// running game. Holds the heartbeat tracking state; otherwise pure.
class ControlGate {
 public:
  struct Decision {
    GameInputs inputs;          // neutral unless applied
    bool applied = false;
    bool log_stale = false;     // log "AI client heartbeat stale - controls neutralized" now
  };

  // Called when the plug-in opens the section: the current heartbeat is the baseline and must
  // change once more before anything is applied.
  void reset(std::uint32_t baseline_heartbeat);

  // `now_ms` is the plug-in's millisecond tick count; `game_running` is the running-game rule.
  Decision evaluate(const ControlRead& read, std::uint64_t plugin_session_id, bool game_running,
                    std::uint64_t now_ms);

 private:
  std::uint32_t last_heartbeat_ = 0;
  std::uint64_t last_change_ms_ = 0;
  bool change_seen_ = false;
  bool stale_logged_ = false;
};

inline constexpr std::string_view kHeartbeatStaleMessage = "AI client heartbeat stale - controls neutralized";

}  // namespace drovara::shm

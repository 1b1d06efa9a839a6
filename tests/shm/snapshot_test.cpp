/*
 * Checks the way from a raw telemetry block to a snapshot and from a snapshot to JSON. The
 * decoding tests write bytes at the layout's offsets into a zeroed array and compare the decoded
 * fields; the decoder that remembers earlier frames is held against the plain decode function
 * after each edit. The JSON tests begin with snapshots filled in by hand, so they do not depend on
 * decoding. The rest pins the presence bits, the plug-in description and the numbers behind flag
 * and button names, which have to match exactly.
 */
#include "shm/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "util/json.hpp"

namespace drovara::shm {
namespace {

using Raw = std::array<std::uint8_t, kLayoutSize>;

// Everything but the magic is zero, so what a test writes is all the block contains. A text field
// left alone begins with a NUL and decodes as empty.
Raw raw_block() {
  Raw raw{};
  store<std::uint32_t>(raw.data(), off::magic, kMagic);
  return raw;
}

TEST(Decode, TextFields) {
  Raw raw = raw_block();
  std::memcpy(raw.data() + off::game_id, "eut2", 4);
  std::memset(raw.data() + off::truck_name, 'N', width::truck_name);  // full width, no NUL
  // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD, and the letters
  // around it survive. The 0x41 after the NUL must not appear in the text.
  const std::uint8_t brand[] = {0x66, 0x6F, 0xFF, 0x6F, 0x00, 0x41};
  std::memcpy(raw.data() + off::truck_brand, brand, sizeof brand);
  const TelemetrySnapshot s = decode_telemetry_block(raw);
  EXPECT_EQ(s.game_id, "eut2");
  EXPECT_EQ(s.truck_name, std::string(64, 'N'));
  EXPECT_EQ(s.truck_brand, "fo\xEF\xBF\xBDo");
  EXPECT_EQ(s.job_cargo, "");
}

TEST(Decode, NumbersAtTheirOffsets) {
  Raw raw = raw_block();
  // Eight different bytes, so a wrong byte order or a read of half the width shows up in the
  // value. The income below likewise needs more than 32 bits, and the negative values catch a
  // signed field read as unsigned.
  store<std::uint64_t>(raw.data(), off::session_id, 0x0102030405060708ULL);
  store<std::uint64_t>(raw.data(), off::job_income, 123456789012ULL);
  store<std::int32_t>(raw.data(), off::gear, -1);
  store<std::int64_t>(raw.data(), off::last_event_amount, -5000);
  store<double>(raw.data(), off::pos_z, -1234.5);
  // The fields are 32-bit words, so byte 28 is word 28 / 4 = 7, the last of the eight.
  store<std::uint32_t>(raw.data(), off::channel_fields + 28, 0xABCD);
  const TelemetrySnapshot s = decode_telemetry_block(raw);
  EXPECT_EQ(s.session_id, 0x0102030405060708ULL);
  EXPECT_EQ(s.job_income, 123456789012ULL);
  EXPECT_EQ(s.gear, -1);
  EXPECT_EQ(s.last_event_amount, -5000);
  EXPECT_EQ(s.pos_z, -1234.5);
  EXPECT_EQ(s.channel_fields[7], 0xABCDu);
}

TEST(Decode, EncodeRoundTrips) {
  TelemetrySnapshot s;
  s.frame = 77;
  s.speed_ms = 12.5f;
  s.truck_id = "vehicle.scania";
  s.job_market = "cargo_market";
  s.rig_metadata_schema = 1;
  Raw raw = raw_block();
  encode_telemetry_block(s, raw.data());
  // The snapshots are compared whole, so the fields left at their defaults have to survive the
  // round trip too, not just the five set above.
  EXPECT_EQ(decode_telemetry_block(raw), s);
}

// The decoder keeps the texts of the frame before: a changed byte anywhere in one text field, the
// last byte of its width included, is decoded anew, and the other fields stay as they were. A
// snapshot kept by the reader and decoded into frame after frame gives the same every time.
TEST(TelemetryDecoder, AChangedByteInEachTextFieldIsDecodedAnew) {
  struct Field {
    std::size_t offset;
    std::size_t width;
    // Ties the bytes of a field to the string decoded from them, so one loop can check all the
    // text fields.
    std::string TelemetrySnapshot::*member;
  };
  const Field fields[] = {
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
  };
  // A text field added to the layout without a row here stops the build, so it cannot go untested.
  static_assert(std::size(fields) == kTelemetryTextFields);
  Raw raw = raw_block();
  for (const Field& f : fields) std::memset(raw.data() + f.offset, 'a', f.width);  // full width, no NUL
  TelemetryDecoder fresh_decoder, kept_decoder;
  TelemetrySnapshot kept;
  // Feeds every frame to both decoders and requires equal results. Both remember earlier frames:
  // what is fresh is the snapshot returned by fresh_decoder, whereas kept_decoder writes over the
  // same snapshot again and again. Callers then compare the returned one with
  // decode_telemetry_block(), which has no earlier frame to lean on.
  struct {
    TelemetryDecoder& fresh_decoder;
    TelemetryDecoder& kept_decoder;
    TelemetrySnapshot& kept;
    TelemetrySnapshot decode(const Raw& raw) {
      kept_decoder.decode_into(raw, kept);
      TelemetrySnapshot fresh = fresh_decoder.decode(raw);
      EXPECT_EQ(kept, fresh) << "decoded into the kept snapshot";
      return fresh;
    }
  } decoder{fresh_decoder, kept_decoder, kept};
  ASSERT_EQ(decoder.decode(raw), decode_telemetry_block(raw));
  // A text the reader changed in its kept snapshot is the frame's again after the next read.
  kept.truck_id = "changed by the reader";
  kept.game_id.clear();
  EXPECT_EQ(decoder.decode(raw), decode_telemetry_block(raw));
  for (const Field& f : fields) {
    // The two ends of the field, bytes 0 and 63 for the 64 bytes of truck_name. A comparison with
    // the previous frame that stops one byte short would miss the second.
    for (const std::size_t at : {std::size_t{0}, f.width - 1}) {
      SCOPED_TRACE(std::string("field at ") + std::to_string(f.offset) + ", byte " + std::to_string(at));
      raw[f.offset + at] = 'b';
      const TelemetrySnapshot changed = decoder.decode(raw);
      EXPECT_EQ(changed, decode_telemetry_block(raw));
      EXPECT_EQ((changed.*f.member)[at], 'b');
      raw[f.offset + at] = 'a';
      // Going back to the earlier text is a change as well and has to be noticed like the first
      // one.
      EXPECT_EQ(decoder.decode(raw), decode_telemetry_block(raw));
    }
  }
  // A frame with only numbers changed keeps every text.
  store<float>(raw.data(), off::speed_ms, 21.5f);
  EXPECT_EQ(decoder.decode(raw), decode_telemetry_block(raw));

  // Texts shorter than their field, with stale bytes after the NUL: the text ends at the NUL, so
  // it grows when the NUL is overwritten, shrinks when a NUL comes earlier, and stays when only
  // bytes past the NUL change.
  for (const Field& f : fields) {
    std::memset(raw.data() + f.offset, 'z', f.width);
    // Copies four bytes, the NUL included, so each field holds "abc", a NUL and then z up to its
    // end.
    std::memcpy(raw.data() + f.offset, "abc", 4);
  }
  ASSERT_EQ(decoder.decode(raw), decode_telemetry_block(raw));
  struct Edit {
    const char* name;
    std::size_t at;
    std::uint8_t byte;
    // Null where the expected text depends on the width of the field and is worked out in the
    // loop.
    const char* text;
  };
  const Edit edits[] = {
      {"past the NUL", 5, 'y', "abc"},
      {"the NUL overwritten", 3, 'd', nullptr},
      {"an earlier NUL", 1, 0, "a"},
      {"the first byte a NUL", 0, 0, ""},
  };
  for (const Field& f : fields) {
    for (const Edit& e : edits) {
      SCOPED_TRACE(std::string("field at ") + std::to_string(f.offset) + ": " + e.name);
      const std::uint8_t before = raw[f.offset + e.at];
      raw[f.offset + e.at] = e.byte;
      const TelemetrySnapshot changed = decoder.decode(raw);
      EXPECT_EQ(changed, decode_telemetry_block(raw));
      // The NUL overwritten: the text runs on over the stale bytes to the field's end.
      EXPECT_EQ(changed.*f.member, e.text ? std::string(e.text) : "abcd" + std::string(f.width - 4, 'z'));
      // The byte is put back so that each edit starts from "abc" and the edits do not add up.
      raw[f.offset + e.at] = before;
      EXPECT_EQ(decoder.decode(raw), decode_telemetry_block(raw));
    }
  }
}

TEST(TelemetryJson, KeysTypesAndDerivedValues) {
  TelemetrySnapshot s;
  s.speed_ms = 10.0f;
  s.heading = 0.25f;
  s.nav_speed_limit_ms = 25.0f;
  s.paused = 1;
  s.gear = -1;
  s.last_event_amount = -5000;
  s.eff_throttle = 0.1f;
  s.game_id = "ats";
  s.truck_flags = 1u << 2;
  const util::Json j = telemetry_to_json(s, true);
  // 97 plain fields, the three derived values speed_kmh, heading_deg and nav_speed_limit_kmh, and
  // the flags object. A new field in the snapshot's JSON changes the first number.
  EXPECT_EQ(j.size(), 97u + 3u + 1u);
  // 10 m/s * 3.6 = 36 km/h, and 25 m/s gives 90. The heading is a fraction of a full turn, so 0.25
  // * 360 = 90 degrees.
  EXPECT_EQ(util::dump_compact(j["speed_kmh"]), "36.0");
  EXPECT_EQ(util::dump_compact(j["speed_ms"]), "10.0");
  EXPECT_EQ(util::dump_compact(j["heading_deg"]), "90.0");
  EXPECT_EQ(util::dump_compact(j["nav_speed_limit_kmh"]), "90.0");
  EXPECT_EQ(util::dump_compact(j["paused"]), "1");
  EXPECT_EQ(util::dump_compact(j["gear"]), "-1");
  EXPECT_EQ(util::dump_compact(j["last_event_amount"]), "-5000");
  // The float is widened to double before printing, so the digits show the nearest float to 0.1
  // and not "0.1".
  EXPECT_EQ(util::dump_compact(j["eff_throttle"]), "0.10000000149011612");
  EXPECT_EQ(util::dump_compact(j["channel_fields"]), "[0,0,0,0,0,0,0,0]");
  EXPECT_EQ(j["game_id"], "ats");
  EXPECT_EQ(j["flags"].size(), 27u);
  EXPECT_EQ(j["flags"]["parking_brake"], true);
  EXPECT_EQ(j["flags"]["wipers"], false);
  // The flag is on in truck_flags, but no presence bit is set: its value and its availability are
  // separate questions.
  EXPECT_FALSE(telemetry_field_available(s, "parking_brake"));
  for (const char* absent : {"magic", "_pad0", "reserved", "control_seq", "ctl_steering"})
    EXPECT_FALSE(j.contains(absent)) << absent;

  const std::string text = util::dump_compact(j);
  // Keys come out in byte order, so the text starts with adblue_capacity_l, and the closing brace
  // right after wear_wheels shows that this key is the last.
  EXPECT_EQ(text.rfind("{\"adblue_capacity_l\":", 0), 0u);
  EXPECT_LT(text.find("\"event_seq\""), text.find("\"flags\""));
  EXPECT_LT(text.find("\"flags\""), text.find("\"frame\""));
  EXPECT_NE(text.find("\"wear_wheels\":0.0}"), std::string::npos);
  EXPECT_FALSE(telemetry_to_json(s, false).contains("flags"));
}

TEST(TelemetryJson, NonFiniteBecomesNullAlone) {
  TelemetrySnapshot s;
  s.speed_ms = std::nanf("");
  s.pos_x = INFINITY;
  s.engine_rpm = 1500.0f;
  const util::Json j = telemetry_to_json(s, false);
  EXPECT_TRUE(j["speed_ms"].is_null());
  // The derived speed is computed from the NaN and so becomes null along with its source, while
  // engine_rpm in the same frame keeps its value.
  EXPECT_TRUE(j["speed_kmh"].is_null());
  EXPECT_TRUE(j["pos_x"].is_null());
  EXPECT_EQ(j["engine_rpm"], 1500.0);
}

struct AvailabilityCase {
  const char* name;
  std::size_t word;
  unsigned bit;  // bit to set in channel_fields; the name must then read available
};

// The word and the bit together form one index, word * 32 + bit: local_scale is 1 * 32 + 28 = 60.
// Each case starts from an empty snapshot, so the name is first seen unavailable and then made
// available by that single bit.
TEST(Availability, FollowsThePresenceBitOfTheFieldOffset) {
  const AvailabilityCase cases[] = {{"speed_ms", 0, 21}, {"pos_x", 0, 12}, {"pos_y", 0, 14},
                                    {"light_aux_roof", 7, 1}, {"local_scale", 1, 28}};
  for (const auto& c : cases) {
    TelemetrySnapshot s;
    EXPECT_FALSE(telemetry_field_available(s, c.name)) << c.name;
    s.channel_fields[c.word] = 1u << c.bit;
    EXPECT_TRUE(telemetry_field_available(s, c.name)) << c.name;
  }
  TelemetrySnapshot all;
  all.channel_fields.fill(0xFFFFFFFFu);
  all.channel_flags = 0xFFFFFFFFu;
  // Control-block fields and unknown names are never available, whatever the bits say.
  for (const char* never : {"ctl_steering", "control_flags", "ctl_reserved", "no_such_field", ""})
    EXPECT_FALSE(telemetry_field_available(all, never)) << never;
  // truck_flags is zero here, so the brake reads as off and is still available, the reverse of the
  // case in the JSON test.
  EXPECT_TRUE(telemetry_field_available(all, "parking_brake"));
}

TEST(PluginInfo, NineKeysInByteOrder) {
  TelemetrySnapshot s;
  s.game_id = "eut2";
  s.session_id = 99;
  s.sdk_input_version = 0x10000;
  // The whole text is compared, so the order of the keys, the zeros of unset fields and the
  // decimal form count: 0x10000 must appear as 65536.
  EXPECT_EQ(util::dump_compact(plugin_info_json(s)),
            "{\"capabilities\":0,\"channel_count\":0,\"channel_registered_count\":0,\"game_id\":\"eut2\","
            "\"game_process_id\":0,\"sdk_game_version\":0,\"sdk_input_version\":65536,"
            "\"sdk_telemetry_version\":0,\"session_id\":99}");
}

// Any of the nine fields tells the description apart; the rest of the frame does not.
TEST(PluginInfo, TheNineFieldsAloneDecideWhetherTwoFramesShareIt) {
  TelemetrySnapshot base;
  base.game_id = "eut2";
  const struct {
    const char* name;
    void (*change)(TelemetrySnapshot&);
    bool same;
  } cases[] = {
      {"game_id", [](TelemetrySnapshot& s) { s.game_id = "ats"; }, false},
      {"game_process_id", [](TelemetrySnapshot& s) { s.game_process_id = 7; }, false},
      {"session_id", [](TelemetrySnapshot& s) { s.session_id = 7; }, false},
      {"sdk_game_version", [](TelemetrySnapshot& s) { s.sdk_game_version = 7; }, false},
      {"sdk_telemetry_version", [](TelemetrySnapshot& s) { s.sdk_telemetry_version = 7; }, false},
      {"sdk_input_version", [](TelemetrySnapshot& s) { s.sdk_input_version = 7; }, false},
      {"capabilities", [](TelemetrySnapshot& s) { s.capabilities = 7; }, false},
      {"channel_count", [](TelemetrySnapshot& s) { s.channel_count = 7; }, false},
      {"channel_registered_count", [](TelemetrySnapshot& s) { s.channel_registered_count = 7; }, false},
      {"speed_ms", [](TelemetrySnapshot& s) { s.speed_ms = 20; }, true},
      {"frame", [](TelemetrySnapshot& s) { s.frame = 99; }, true},
  };
  for (const auto& c : cases) {
    TelemetrySnapshot other = base;
    c.change(other);
    EXPECT_EQ(same_plugin_info(base, other), c.same) << c.name;
    // The quick comparison and the JSON have to agree in every row. If same_plugin_info()
    // overlooked a field, a caller relying on it would keep a description that is out of date.
    EXPECT_EQ(plugin_info_json(base) == plugin_info_json(other), c.same) << c.name;
  }
}

TEST(Lookups, FlagsAndButtons) {
  EXPECT_EQ(truck_flag_bit("wipers"), 15u);
  EXPECT_EQ(truck_flag_bit("engine_enabled"), 0u);
  EXPECT_EQ(truck_flag_bit("trailer_lift_axle"), 26u);
  EXPECT_EQ(truck_flag_bit("Wipers"), std::nullopt);
  EXPECT_EQ(button_index("parkingbrake"), 0u);
  EXPECT_EQ(button_index("cam1"), 29u);
  EXPECT_EQ(button_index("cam5"), 30u);
  // Names are matched letter by letter, in their odd spellings too: "cruiectrl" and "camwalk_righ"
  // are the names that are looked up, and tidying them here would ask for different names.
  EXPECT_EQ(button_index("cruiectrl"), 18u);
  EXPECT_EQ(button_index("camwalk_righ"), 175u);
  EXPECT_EQ(button_index("menustereo"), 253u);
  EXPECT_EQ(button_index("PARKINGBRAKE"), std::nullopt);
}

}  // namespace
}  // namespace drovara::shm

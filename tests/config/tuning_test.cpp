/*
 * Checks how a tuning record is read from JSON, limited to its ranges and written back.
 * deserialize_tuning settles only the kind of each value, so an out-of-range number can survive
 * the read and clamp_tuning pulls it in afterwards. Members missing from the object keep their
 * defaults, and the first member of a wrong kind fails the whole read. The last test sends the
 * limits of the double fields through text and back.
 */
#include "config/tuning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json.hpp"

namespace drovara::config {
namespace {

using util::Json;

TEST(TuningRecord, EmptyObjectReadsAsDefaults) {
  auto read = deserialize_tuning(Json::object());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, TuningConfig{});
  const Json json = params_to_json(TuningConfig{});
  EXPECT_EQ(json.size(), 36u);
  EXPECT_EQ(json.at("max_relaxation_tier"), 2);
  EXPECT_TRUE(json.at("max_relaxation_tier").is_number_unsigned());
  EXPECT_EQ(json.at("road_seam_fallback"), true);
  EXPECT_EQ(json.at("steer_deadband"), 0.008);
  // The written object iterates in ascending key order, while tuning_field_names keeps record
  // order, so the two begin and end with different names.
  EXPECT_EQ(json.begin().key(), "brake_resume_delay_s");
  EXPECT_EQ((--json.end()).key(), "wheel_extension_max_m");
}

TEST(TuningRecord, FieldNamesAreTheJsonKeysInRecordOrder) {
  const auto& names = tuning_field_names();
  EXPECT_EQ(names.front(), "steer_deadband");
  EXPECT_EQ(names[10], "max_relaxation_tier");
  EXPECT_EQ(names[11], "road_seam_fallback");
  EXPECT_EQ(names[12], "signal_hold_normal_s");
  EXPECT_EQ(names.back(), "extended_standby_hold_s");
  const Json json = params_to_json(TuningConfig{});
  for (std::string_view name : names) EXPECT_TRUE(json.contains(std::string(name))) << name;
}

TEST(TuningRecord, ReadsKnownMembersAndSkipsOthers) {
  // Unknown members are passed over whatever they hold, here even a nested null. The integer 100
  // is accepted for a double, and -5 and 7 come through unchanged because the read applies no
  // tuning limits.
  auto read = deserialize_tuning(Json::parse(R"({"lookahead_scale": 1.4, "comment": [1, {"x": null}],
      "merge_relax_room_m": 100, "resume_recenter_grace_s": -5, "max_relaxation_tier": 7})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lookahead_scale, 1.4);
  EXPECT_EQ(read->merge_relax_room_m, 100.0);
  EXPECT_EQ(read->resume_recenter_grace_s, -5.0);
  EXPECT_EQ(read->max_relaxation_tier, 7);
  const TuningConfig clamped = clamp_tuning(*read);
  EXPECT_EQ(clamped.resume_recenter_grace_s, 0.0);
  EXPECT_EQ(clamped.max_relaxation_tier, 2);
  EXPECT_EQ(clamped.lookahead_scale, 1.4);
}

struct ReadErrorCase {
  const char* json;
  const char* error;
};

class TuningReadError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(TuningReadError, NamesTheValueAndTheExpectedKind) {
  auto read = deserialize_tuning(Json::parse(GetParam().json));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TuningReadError,
    ::testing::Values(
        ReadErrorCase{R"({"max_relaxation_tier": 1.5})", "invalid type: floating point `1.5`, expected u8"},
        ReadErrorCase{R"({"max_relaxation_tier": 2.0})", "invalid type: floating point `2.0`, expected u8"},
        ReadErrorCase{R"({"max_relaxation_tier": -1})", "invalid value: integer `-1`, expected u8"},
        ReadErrorCase{R"({"max_relaxation_tier": 256})", "invalid value: integer `256`, expected u8"},
        ReadErrorCase{R"({"road_seam_fallback": 1})", "invalid type: integer `1`, expected a boolean"},
        ReadErrorCase{R"({"steer_tau_s": "0.2"})", "invalid type: string \"0.2\", expected f64"},
        ReadErrorCase{R"({"steer_tau_s": null})", "invalid type: null, expected f64"},
        ReadErrorCase{R"({"steer_tau_s": [1]})", "invalid type: sequence, expected f64"},
        ReadErrorCase{R"({"steer_tau_s": {}})", "invalid type: map, expected f64"},
        // The first failing key in ascending order decides.
        ReadErrorCase{R"({"road_seam_fallback": 1, "max_relaxation_tier": 300})",
                      "invalid value: integer `300`, expected u8"}));

TEST(TuningRecord, ClampHoldsBoundsAndReplacesNonFiniteByDefault) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double TuningConfig::*field;
    double in, out;
  } cases[] = {
      {&TuningConfig::steer_deadband, 0.5, 0.08},
      {&TuningConfig::steer_deadband, -1, 0},
      {&TuningConfig::steer_deadband, std::nan(""), 0.008},
      {&TuningConfig::steer_deadband, inf, 0.008},
      {&TuningConfig::steer_deadband, -inf, 0.008},
      {&TuningConfig::resume_recenter_grace_s, 0, 0},
      {&TuningConfig::resume_recenter_grace_s, 10, 10},
      {&TuningConfig::truck_curve_lat_scale, 2, 1.15},
      {&TuningConfig::merge_relax_room_m, 1000, 250},
  };
  for (const auto& c : cases) {
    TuningConfig t;
    t.*c.field = c.in;
    EXPECT_EQ(clamp_tuning(t).*c.field, c.out) << c.in;
  }
  TuningConfig t;
  for (int tier : {0, 1, 2, 3, 255}) {
    t.max_relaxation_tier = static_cast<std::uint8_t>(tier);
    EXPECT_EQ(clamp_tuning(t).max_relaxation_tier, std::min(tier, 2));
  }
  // False differs from the default true, so a clamp that reset the flag would show here.
  t.road_seam_fallback = false;
  EXPECT_FALSE(clamp_tuning(t).road_seam_fallback);
}

TEST(TuningRecord, DefaultsAreInRangeAndUnchangedByTheClamp) {
  EXPECT_EQ(clamp_tuning(TuningConfig{}), TuningConfig{});
  for (const auto& field : kTuningDoubleFields) {
    const double d = TuningConfig{}.*field.member;
    EXPECT_LE(field.min, d) << field.key;
    EXPECT_LE(d, field.max) << field.key;
  }
}

TEST(TuningRecord, NonFiniteIsWrittenAsNull) {
  TuningConfig t;
  // The key stays in the object with null as its value. Such output cannot be read back, as null
  // for this member fails with "expected f64".
  t.steer_tau_s = std::nan("");
  EXPECT_TRUE(params_to_json(t).at("steer_tau_s").is_null());
}

TEST(TuningRecord, InRangeRecordsRoundTrip) {
  // Each field at its minimum, then at its maximum.
  for (bool at_max : {false, true}) {
    TuningConfig t;
    // The table holds doubles only, so the tier and the flag are set by hand. The comparison below
    // is exact, so the text must carry enough digits to restore each double.
    for (const auto& field : kTuningDoubleFields) t.*field.member = at_max ? field.max : field.min;
    t.max_relaxation_tier = at_max ? 2 : 0;
    t.road_seam_fallback = at_max;
    auto back = deserialize_tuning(Json::parse(util::dump_compact(params_to_json(t))));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace drovara::config

// Configuration events: the truck, job and controls fields of the block, and the rig unit slots.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "plugin/rig_units.hpp"
#include "plugin_fixture.hpp"
#include "util/utf8.hpp"

namespace drovara::testing {
namespace {

using tools::AttributeList;
using tools::value_bool;
using tools::value_double;
using tools::value_dvector;
using tools::value_float;
using tools::value_fvector;
using tools::value_s32;
using tools::value_s64;
using tools::value_u32;
using tools::value_u64;

// Only telemetry is initialised here, never input: configuration events arrive on the telemetry
// side, and the tests read their effect straight from the section.
class PluginConfigurationTest : public PluginHostTest {
 protected:
  // The base SetUp has to run first, since it puts the private section name into the environment
  // and loads the plug-in that host() refers to.
  void SetUp() override {
    PluginHostTest::SetUp();
    ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  }
  std::string text(std::size_t offset, std::size_t width) { return util::fixed_text(section() + offset, width); }
  // Goes up by one for each configuration event that counts, whereas seq() moves by two for the
  // same event.
  std::uint32_t config_seq() { return field<std::uint32_t>(shm::off::config_seq); }
};

TEST_F(PluginConfigurationTest, TruckFieldsAndBrandRules) {
  struct Case {
    AttributeList attrs;
    const char* brand;
  };
  // "brand" wins over "brand_id" whichever comes first. The second row would fail if the last
  // attribute simply overwrote the earlier one, and "brand_id" is used only when "brand" is
  // absent.
  const Case cases[] = {
      {AttributeList().add_string("brand_id", "A").add_string("brand", "B"), "B"},
      {AttributeList().add_string("brand", "B").add_string("brand_id", "A"), "B"},
      {AttributeList().add_string("brand_id", "A"), "A"},
  };
  // The cases share one plug-in, so the last row also shows that the "B" of the row before does
  // not survive a new truck event.
  for (const auto& c : cases) {
    host().configuration("truck", c.attrs);
    EXPECT_EQ(text(shm::off::truck_brand, shm::width::truck_brand), c.brand);
  }

  // The value has 25 characters and the field keeps the first 15, which end in "mo".
  host().configuration("controls", AttributeList().add_string("shifter.type", "hshifter_and_more_than_15"));
  EXPECT_EQ(text(shm::off::shifter_type, shm::width::shifter_type), "hshifter_and_mo");
  // The attributes deliberately mix value types: a double and floats all land in float fields, and
  // signed and unsigned integers in u32 fields. 1400.5 has an exact float form, so the comparison
  // below needs no tolerance.
  host().configuration("truck", AttributeList()
                                    .add_string("id", "vehicle.scania.s")
                                    .add_string("name", "S")
                                    .add("fuel.capacity", value_double(1400.5))
                                    .add("adblue.capacity", value_float(80.0f))
                                    .add("rpm.limit", value_float(2500.0f))
                                    .add("gears.forward", value_s32(12))
                                    .add("gears.reverse", value_s32(-2))
                                    .add("retarder.steps", value_u32(5)));
  EXPECT_EQ(text(shm::off::truck_id, shm::width::truck_id), "vehicle.scania.s");
  EXPECT_EQ(text(shm::off::truck_brand, shm::width::truck_brand), "");  // reset by the new event
  EXPECT_EQ(text(shm::off::truck_name, shm::width::truck_name), "S");
  EXPECT_EQ(field<float>(shm::off::fuel_capacity_l), 1400.5f);
  EXPECT_EQ(field<float>(shm::off::adblue_capacity_l), 80.0f);
  EXPECT_EQ(field<float>(shm::off::rpm_limit), 2500.0f);
  EXPECT_EQ(field<std::uint32_t>(shm::off::fwd_gears), 12u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::rev_gears), 0u);  // negative: left at 0
  EXPECT_EQ(field<std::uint32_t>(shm::off::retarder_steps), 5u);
  // The truck event leaves the controls' field alone.
  EXPECT_EQ(text(shm::off::shifter_type, shm::width::shifter_type), "hshifter_and_mo");
}

TEST_F(PluginConfigurationTest, TextsAreCutToTheFieldWithoutRegardToCharacters) {
  // 62 ASCII bytes then a 3-byte character: the field keeps 63 bytes, ending inside it.
  const std::string id = std::string(62, 'a') + "\xE2\x82\xAC" + "tail";
  host().configuration("truck", AttributeList().add_string("id", id).add_null_string("name"));
  // The raw bytes are compared because the kept text ends in 0xE2, the first byte of the split
  // character, and is not valid UTF-8 on its own.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(section() + shm::off::truck_id), 63), id.substr(0, 63));
  // Byte 63 is the terminator after the 63 kept bytes, so the text ends inside its field even when
  // it was cut.
  EXPECT_EQ(section()[shm::off::truck_id + 63], 0);
  EXPECT_EQ(text(shm::off::truck_name, shm::width::truck_name), "");
}

// Three job events in a row: a full one, one with a single unusable value, and one without
// attributes. Each replaces the job before it instead of merging with it.
TEST_F(PluginConfigurationTest, JobFields) {
  host().configuration("job", AttributeList()
                                  .add_string("cargo", "Apples")
                                  .add("cargo.mass", value_float(12000.0f))
                                  .add("cargo.loaded", value_bool(true))
                                  .add("is.special.job", value_bool(false))
                                  .add("income", value_u64(123456789012ull))
                                  .add("delivery.time", value_u32(600))
                                  .add("planned_distance.km", value_s32(420))
                                  .add_string("source.city", "Berlin")
                                  .add_string("source.company", "Tradeaux")
                                  .add_string("destination.city", "Praha")
                                  .add_string("destination.company", "Posped")
                                  .add_string("job.market", "freight_market_with_a_long_name"));
  EXPECT_EQ(field<std::uint8_t>(shm::off::job_active), 1);
  EXPECT_EQ(text(shm::off::job_cargo, shm::width::job_cargo), "Apples");
  EXPECT_EQ(field<float>(shm::off::job_cargo_mass_kg), 12000.0f);
  EXPECT_EQ(field<std::uint8_t>(shm::off::job_cargo_loaded), 1);
  EXPECT_EQ(field<std::uint8_t>(shm::off::job_special), 0);
  // The income needs more than 32 bits, so a narrowing on the way to the section would show here.
  EXPECT_EQ(field<std::uint64_t>(shm::off::job_income), 123456789012ull);
  EXPECT_EQ(field<std::uint32_t>(shm::off::job_delivery_time_min), 600u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::job_planned_km), 420u);
  EXPECT_EQ(text(shm::off::job_source_city, shm::width::job_source_city), "Berlin");
  EXPECT_EQ(text(shm::off::job_source_company, shm::width::job_source_company), "Tradeaux");
  EXPECT_EQ(text(shm::off::job_dest_city, shm::width::job_dest_city), "Praha");
  EXPECT_EQ(text(shm::off::job_dest_company, shm::width::job_dest_company), "Posped");
  // 23 characters are kept, up to the first letter of "long".
  EXPECT_EQ(text(shm::off::job_market, shm::width::job_market), "freight_market_with_a_l");

  // A negative income has no unsigned form and is published as 0, not wrapped to a huge number.
  // The cargo, absent from this event, is cleared.
  host().configuration("job", AttributeList().add("income", value_s64(-5)));
  EXPECT_EQ(field<std::uint64_t>(shm::off::job_income), 0u);
  EXPECT_EQ(text(shm::off::job_cargo, shm::width::job_cargo), "");

  const auto seq_before = config_seq();
  // A job event without attributes means there is no job any more. It still counts as a
  // configuration change, so a reader watching config_seq notices the end of the job.
  host().configuration("job");
  EXPECT_EQ(field<std::uint8_t>(shm::off::job_active), 0);
  EXPECT_EQ(config_seq(), seq_before + 1);
}

TEST_F(PluginConfigurationTest, WhichIdsAreCountedAndPublished) {
  struct Case {
    const char* id;
    bool counted;
  };
  // Anything after "trailer." is counted, even "trailer.10" and "trailer.x", which get no rig slot
  // in the next test. Matching is case-sensitive, and "trailers" shows that starting with
  // "trailer" is not enough without the dot.
  const Case cases[] = {{"truck", true},      {"trailer", true},     {"trailer.0", true}, {"trailer.09", true},
                        {"trailer.10", true}, {"trailer.x", true},   {"trailer.", true},  {"job", true},
                        {"controls", true},   {"substances", false}, {"Truck", false},    {"trailers", false}};
  for (const auto& c : cases) {
    // Both counters are read again for each row because they keep growing over the whole test.
    const auto cfg = config_seq();
    const auto s = seq();
    host().configuration(c.id, AttributeList().add_string("id", "x"));
    EXPECT_EQ(config_seq(), cfg + (c.counted ? 1 : 0)) << c.id;
    // A published event moves the telemetry sequence by two, so its parity is the same before and
    // after. An ignored id must leave it untouched.
    EXPECT_EQ(seq(), s + (c.counted ? 2 : 0)) << c.id;
  }
}

// The truck has slot 0 and trailer n has slot n + 1; a plain "trailer" shares slot 1 with
// "trailer.0".
TEST(RigSlotFor, MapsTruckAndNumberedTrailers) {
  struct Case {
    const char* id;
    std::optional<std::size_t> slot;
  };
  // Numbers are read by value, so "trailer.09" is 9 and gives slot 10, while "trailer.10" is past
  // the last slot and gives none. The 20-digit number does not fit in 64 bits and must yield no
  // slot instead of wrapping round to a valid one.
  const Case cases[] = {{"truck", 0},          {"trailer", 1},          {"trailer.0", 1},
                        {"trailer.9", 10},     {"trailer.09", 10},      {"trailer.0000003", 4},
                        {"trailer.10", {}},    {"trailer.x", {}},       {"trailer.", {}},
                        {"trailer.1a", {}},    {"trailer.-1", {}},      {"job", {}},
                        {"trailer.99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(plugin::rig_slot_for(c.id), c.slot) << c.id;
}

// ---- Rig unit slots ------------------------------------------------------------------------

plugin::RigUnitSlot slot_from(AttributeList attrs) {
  plugin::RigUnitSlot slot;
  // A stale id is planted so that a test can tell a slot that was reset from one that was merely
  // added to.
  slot.model_id = "left over";
  // An empty list is passed as a null pointer, the form of an event that carries no attributes.
  plugin::update_rig_slot(slot, attrs.empty() ? nullptr : attrs.data());
  return slot;
}

// The count and the number of positions are separate so that a test can make them disagree. Wheel
// w sits at z = w, which exposes a position stored under the wrong index.
AttributeList wheels(std::uint32_t count, std::uint32_t positions) {
  AttributeList a;
  a.add_string("id", "trailer.box").add("wheels.count", value_u32(count));
  for (std::uint32_t w = 0; w < positions; ++w)
    a.add("wheel.position", value_fvector(1.0f, 0.5f, static_cast<float>(w)), w);
  return a;
}

TEST(RigUnitSlot, ValidationMarksUnusableAttributes) {
  struct Case {
    const char* what;
    AttributeList attrs;
    bool invalid;
  };
  // Types are strict: a wheel count must be unsigned, and a hook may be either vector kind but not
  // a plain float. Hook coordinates must stay below 1000 in magnitude once stored as f32. Floats
  // just under 1000 are about 0.00006 apart, so 999.99999 rounds to 1000 and is refused, though
  // the double itself would pass.
  const Case cases[] = {
      {"complete", wheels(4, 4).add("hook.position", value_fvector(0, 1, -2)), false},
      {"17 wheels", wheels(17, 0), true},
      {"count as s32", AttributeList().add("wheels.count", value_s32(4)), true},
      {"wheel index 16", AttributeList().add("wheel.position", value_fvector(0, 0, 0), 16), true},
      {"wheel without index", AttributeList().add("wheel.position", value_fvector(0, 0, 0)), true},
      {"hook of 1000", AttributeList().add("hook.position", value_fvector(0, 1000.0f, 0)), true},
      {"hook of -999.5", AttributeList().add("hook.position", value_fvector(0, -999.5f, 0)), false},
      {"hook as dvector", AttributeList().add("hook.position", value_dvector(0, 2.5, 0)), false},
      // Below 1000 as a double, but 1000 once stored as f32.
      {"hook rounding up to 1000", AttributeList().add("hook.position", value_dvector(999.99999, 0, 0)), true},
      {"hook NaN", AttributeList().add("hook.position", value_fvector(std::numeric_limits<float>::quiet_NaN(), 0, 0)), true},
      {"hook as float", AttributeList().add("hook.position", value_float(1.0f)), true},
      {"wheels beyond the count", wheels(4, 6), true},
      {"id of another type", AttributeList().add("id", value_u32(1)), true},
      {"null id", AttributeList().add_null_string("id"), true},
      {"unknown names ignored", AttributeList().add("colour", value_u32(1)), false},
  };
  for (const auto& c : cases) {
    const auto slot = slot_from(c.attrs);
    EXPECT_EQ(slot.invalid, c.invalid) << c.what;
    // A unit with unusable attributes is marked invalid but still counts as present, so the two
    // flags have to be read separately.
    EXPECT_TRUE(slot.present) << c.what;
  }
}

TEST(RigUnitSlot, KeepsWhatItWasToldAndNothingOfBefore) {
  // Two wheels get z = 0 and z = 1, so wheels[1].z must be 1 and wheels[2] must stay unset.
  auto slot = slot_from(wheels(2, 2).add("hook.position", value_dvector(0.25, 1.5, -3.0)));
  EXPECT_EQ(slot.model_id, "trailer.box");
  EXPECT_EQ(slot.wheel_count, 2u);
  EXPECT_TRUE(slot.wheel_count_reported);
  EXPECT_TRUE(slot.wheels[1].valid);
  EXPECT_EQ(slot.wheels[1].z, 1.0f);
  EXPECT_FALSE(slot.wheels[2].valid);
  EXPECT_TRUE(slot.hook.valid);
  EXPECT_EQ(slot.hook.z, -3.0f);

  // With no attributes the unit is gone: the slot is not present and the planted "left over" id is
  // cleared.
  const auto empty = slot_from(AttributeList());
  EXPECT_FALSE(empty.present);
  EXPECT_EQ(empty.model_id, "");
}

// Unlike the section's text fields, which may end inside a character, the model id drops a
// character that does not fit whole.
TEST(RigUnitSlot, ModelIdIsCutOnACharacterBoundary) {
  // 62 ASCII bytes then a 3-byte character across byte 63: the model keeps the 62.
  const std::string id = std::string(62, 'm') + "\xE2\x82\xAC" + std::string(5, 'z');
  // Guards the input itself: 62 + 3 + 5 bytes, so the cut really falls inside the 3-byte
  // character.
  ASSERT_EQ(id.size(), 70u);
  EXPECT_EQ(slot_from(AttributeList().add_string("id", id)).model_id, std::string(62, 'm'));
  // Plain ASCII shows that the limit is 63 bytes, so the 62 above come from the character boundary
  // alone.
  const std::string ascii(70, 'q');
  EXPECT_EQ(slot_from(AttributeList().add_string("id", ascii)).model_id, std::string(63, 'q'));
}

}  // namespace
}  // namespace drovara::testing

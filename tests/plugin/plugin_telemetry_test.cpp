// Telemetry channels and gameplay events through the stand-in game host into the real section.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/channel_table.hpp"
#include "plugin_fixture.hpp"
#include "util/utf8.hpp"

namespace drovara::testing {
namespace {

using plugin::ChannelKind;
using plugin::ChannelSpec;
using tools::AttributeList;
using tools::value_bool;
using tools::value_double;
using tools::value_dplacement;
using tools::value_float;
using tools::value_fvector;
using tools::value_s32;
using tools::value_s64;
using tools::value_u32;
using tools::value_u64;

// Every test here starts with telemetry initialised and the host started, so a value handed to
// channel_value() needs only a frame() before its field in the section is checked.
class PluginTelemetryTest : public PluginHostTest {
 protected:
  // The base fixture's set-up runs first, because host() is used straight after it. The ASSERT
  // leaves SetUp before start() when initialisation is refused.
  void SetUp() override {
    PluginHostTest::SetUp();
    ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
    host().start();
  }

  // Presence is a bit map with one bit per 4 bytes of the section, so one 32-bit word covers 128
  // bytes. Offset 200 falls in word 200 / 128 = 1, bit (200 / 4) % 32 = 18. For an 8-byte field
  // this looks only at the bit of its first 4 bytes.
  bool present(std::size_t offset) {
    const auto word = field<std::uint32_t>(shm::off::channel_fields + 4 * (offset / 128));
    return (word >> ((offset / 4) % 32)) & 1u;
  }
  // An unknown name marks the test as failed but does not stop it; the offset 0 returned then is
  // only a placeholder.
  std::size_t offset_of(std::string_view name) {
    const auto f = shm::find_layout_field(name);
    EXPECT_TRUE(f) << name;
    return f ? f->offset : 0;
  }
  std::string text(std::size_t offset, std::size_t width) { return util::fixed_text(section() + offset, width); }
};

// A value of the row's own type that no other row gets.
scs_value_t sample_value(const ChannelSpec& row, std::size_t r) {
  // The row number makes the values differ, and the added constants keep numeric samples away from
  // zero even for row 0 (a signed row 0 gives -1), so a field left unwritten or cleared cannot
  // pass for a written one. The quarter and half steps are exact in a float, which lets the tests
  // compare with EXPECT_EQ.
  const auto f = static_cast<float>(r);
  switch (row.kind) {
    case ChannelKind::Placement: return value_dplacement(1000.5, 20.25, -3000.125, 0.25f, 0.01f, -0.02f);
    case ChannelKind::Vector: return value_fvector(f + 0.25f, f + 0.5f, f + 0.75f);
    case ChannelKind::Float: return value_float(f + 1.5f);
    case ChannelKind::Signed: return value_s32(-static_cast<std::int32_t>(r) - 1);
    case ChannelKind::Unsigned: return value_u32(1000u + static_cast<std::uint32_t>(r));
    case ChannelKind::Flag: return value_bool(true);
  }
  return {};
}

// Table order is part of the contract: registration r must match row r, and the context pointer
// holds the number r itself rather than an address. Flags value 3 combines the SDK's each-frame
// (1) and no-value (2) bits. Row 4 alone is required.
TEST_F(PluginTelemetryTest, RegistersEveryRowForEachFrameAndNoValue) {
  const auto table = plugin::channel_table();
  ASSERT_EQ(table.size(), 64u);
  ASSERT_EQ(host().channels().size(), 64u);
  for (std::size_t r = 0; r < table.size(); ++r) {
    const auto& c = host().channels()[r];
    EXPECT_EQ(c.name, table[r].name);
    EXPECT_EQ(c.type, table[r].type);
    EXPECT_EQ(c.index, SCS_U32_NIL);
    EXPECT_EQ(c.flags, 3u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.context), r);
    EXPECT_EQ(table[r].required, r == 4) << c.name;
  }
  EXPECT_EQ(field<std::uint32_t>(shm::off::channel_registered_count), 64u);
  // Flag channels sit together from row 37 on, in the same order as kTruckFlags; inserting a row
  // before them shifts this base and the r - 37 check in the next test.
  for (std::size_t k = 0; k < shm::kTruckFlagCount; ++k) EXPECT_EQ(table[37 + k].name, shm::kTruckFlags[k].channel);
}

// Takes each row through a value, then no value, one frame apart. Rows are handled one at a time,
// so a row that writes to the wrong offset shows up under its own name in the trace.
TEST_F(PluginTelemetryTest, EveryChannelLandsAtItsFieldWithItsPresenceBitAndNoValueClearsIt) {
  const auto table = plugin::channel_table();
  for (std::size_t r = 0; r < table.size(); ++r) {
    const ChannelSpec& row = table[r];
    SCOPED_TRACE(row.name);
    const scs_value_t v = sample_value(row, r);
    host().channel_value(row.name, v);
    const auto seq_before = seq();
    host().frame();
    EXPECT_EQ(seq(), seq_before + 2);  // visible at frame end only

    // A flag has no field of its own: its value is a bit in truck_flags and its presence the same
    // bit in channel_flags. Keeping the two apart is what distinguishes false from no value.
    if (row.kind == ChannelKind::Flag) {
      const std::uint32_t mask = 1u << row.flag_bit;
      // Row 53, for example, must use bit 53 - 37 = 16.
      EXPECT_EQ(row.flag_bit, r - 37);
      EXPECT_EQ(field<std::uint32_t>(shm::off::truck_flags) & mask, mask);
      EXPECT_EQ(field<std::uint32_t>(shm::off::channel_flags) & mask, mask);
      // False is still a value, so the truck_flags bit drops while the presence bit stays set;
      // only the null value further down clears presence.
      host().channel_value(row.name, value_bool(false));
      host().frame();
      EXPECT_EQ(field<std::uint32_t>(shm::off::truck_flags) & mask, 0u);
      EXPECT_EQ(field<std::uint32_t>(shm::off::channel_flags) & mask, mask);
      host().channel_value(row.name, nullptr);
      host().frame();
      EXPECT_EQ(field<std::uint32_t>(shm::off::channel_flags) & mask, 0u);
      continue;
    }

    for (std::size_t i = 0; i < row.field_count; ++i) {
      const auto f = shm::find_layout_field(row.fields[i]);
      // Must be an ASSERT, since the lines below dereference f.
      ASSERT_TRUE(f);
      EXPECT_EQ(f->offset, row.offsets[i]);
      EXPECT_TRUE(present(f->offset)) << f->name;
      switch (row.kind) {
        case ChannelKind::Placement: {
          const auto& p = v.u.value_dplacement;
          const double pos[] = {p.position.x, p.position.y, p.position.z};
          const float ori[] = {p.orientation.heading, p.orientation.pitch, p.orientation.roll};
          // Placement fields are ordered x, y, z as doubles, then heading, pitch, roll as floats;
          // field 4 therefore compares with ori[1], the pitch.
          if (i < 3) EXPECT_EQ(field<double>(f->offset), pos[i]);
          else EXPECT_EQ(field<float>(f->offset), ori[i - 3]);
          break;
        }
        case ChannelKind::Vector: {
          const float xyz[] = {v.u.value_fvector.x, v.u.value_fvector.y, v.u.value_fvector.z};
          EXPECT_EQ(field<float>(f->offset), xyz[i]);
          break;
        }
        case ChannelKind::Float: EXPECT_EQ(field<float>(f->offset), v.u.value_float.value); break;
        case ChannelKind::Signed: EXPECT_EQ(field<std::int32_t>(f->offset), v.u.value_s32.value); break;
        case ChannelKind::Unsigned: EXPECT_EQ(field<std::uint32_t>(f->offset), v.u.value_u32.value); break;
        // Not reached, as flag rows leave through the continue above.
        case ChannelKind::Flag: break;
      }
    }

    host().channel_value(row.name, nullptr);
    host().frame();
    for (std::size_t i = 0; i < row.field_count; ++i) {
      const auto f = shm::find_layout_field(row.fields[i]);
      // Eight bytes cover the widest field read here, a double; the comparison runs over f->width
      // bytes, so a wider field would need a larger buffer.
      std::uint8_t zero[8] = {};
      EXPECT_EQ(std::memcmp(section() + f->offset, zero, f->width), 0) << f->name;
      EXPECT_FALSE(present(f->offset)) << f->name;
    }
  }
}

// The number has more digits than a float can hold, so the expected value goes through the same
// cast instead of being compared as a double.
TEST_F(PluginTelemetryTest, SpeedAsDoubleIsNarrowed) {
  host().channel_value("truck.speed", value_double(22.123456789));
  host().frame();
  EXPECT_EQ(field<float>(shm::off::speed_ms), static_cast<float>(22.123456789));
  EXPECT_TRUE(present(shm::off::speed_ms));
}

TEST_F(PluginTelemetryTest, ValueOfAnotherTypeCountsAsNone) {
  host().channel_value("truck.light.aux.front", value_u32(2));
  host().frame();
  ASSERT_TRUE(present(shm::off::light_aux_front));
  host().channel_value("truck.light.aux.front", value_s32(2));
  host().frame();
  EXPECT_EQ(field<std::uint32_t>(shm::off::light_aux_front), 0u);
  EXPECT_FALSE(present(shm::off::light_aux_front));

  host().channel_value("trailer.connected", value_bool(true));
  host().frame();
  host().channel_value("trailer.connected", value_u32(1));
  host().frame();
  EXPECT_EQ(field<std::uint32_t>(shm::off::channel_flags) & (1u << 16), 0u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::truck_flags) & (1u << 16), 0u);
}

// One channel feeds six fields, so losing it has to clear all six presence bits together, whatever
// the width of each field.
TEST_F(PluginTelemetryTest, PlacementWithoutValueClearsAllSixFields) {
  host().channel_value("truck.world.placement", value_dplacement(1, 2, 3, 0.5f, 0.1f, 0.2f));
  host().frame();
  for (const char* name : {"pos_x", "pos_y", "pos_z", "heading", "pitch", "roll"}) EXPECT_TRUE(present(offset_of(name)));
  host().channel_value("truck.world.placement", nullptr);
  host().frame();
  for (const char* name : {"pos_x", "pos_y", "pos_z", "heading", "pitch", "roll"}) EXPECT_FALSE(present(offset_of(name)));
  EXPECT_EQ(field<double>(shm::off::pos_x), 0.0);
  EXPECT_EQ(field<float>(shm::off::roll), 0.0f);
}

// Shutdown clears presence at once, without a further frame, and the following init must not bring
// the old speed back.
TEST_F(PluginTelemetryTest, ChannelsAreForgottenByTheNextInit) {
  host().channel_value("truck.speed", value_float(10.0f));
  host().frame();
  ASSERT_TRUE(present(shm::off::speed_ms));
  host().telemetry_shutdown();
  EXPECT_FALSE(present(shm::off::speed_ms));
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  EXPECT_EQ(field<float>(shm::off::speed_ms), 0.0f);
}

// ---- Gameplay events -----------------------------------------------------------------------

TEST_F(PluginTelemetryTest, GameplayEventPublishesIdAndAmount) {
  // Unlike channel values, an event is published by the call itself: no frame() follows, yet the
  // sequence has already moved by two.
  const auto seq_before = seq();
  host().gameplay_event("job.delivered", AttributeList().add("revenue", value_s64(1000)));
  EXPECT_EQ(seq(), seq_before + 2);
  EXPECT_EQ(field<std::uint32_t>(shm::off::event_seq), 1u);
  EXPECT_EQ(text(shm::off::last_event_id, shm::width::last_event_id), "job.delivered");
  EXPECT_EQ(field<std::int64_t>(shm::off::last_event_amount), 1000);

  // An attribute with an unrecognised name supplies no amount, and the 1000 of the previous event
  // must not carry over.
  host().gameplay_event("player.tollgate.paid", AttributeList().add("other", value_s64(5)));
  EXPECT_EQ(field<std::uint32_t>(shm::off::event_seq), 2u);
  EXPECT_EQ(field<std::int64_t>(shm::off::last_event_amount), 0);
}

TEST_F(PluginTelemetryTest, GameplayAmountRules) {
  struct Case {
    const char* what;
    AttributeList attributes;
    std::int64_t amount;
  };
  // The amount is a signed 64-bit number, so 0xFFFFFFFF as u32 must give 4294967295 and not -1,
  // while a u64 counts only up to 2^63 - 1. In the "last matching wins" row, 9 replaces 7 and the
  // later "x" is ignored because its name is not an amount's.
  const Case cases[] = {
      {"s32 sign-extended", AttributeList().add("fine.amount", value_s32(-20)), -20},
      {"u32 zero-extended", AttributeList().add("pay.amount", value_u32(0xFFFFFFFFu)), 0xFFFFFFFFll},
      {"u64 of 2^63 is skipped", AttributeList().add("pay.amount", value_u64(1ull << 63)), 0},
      {"u64 below 2^63", AttributeList().add("pay.amount", value_u64((1ull << 63) - 1)), INT64_MAX},
      {"last matching wins",
       AttributeList().add("revenue", value_s64(7)).add("cancel.penalty", value_s32(9)).add("x", value_s32(1)), 9},
      {"a skipped one keeps the previous",
       AttributeList().add("revenue", value_s64(7)).add("pay.amount", value_u64(~0ull)), 7},
      {"another type is ignored", AttributeList().add("revenue", value_float(3.0f)), 0},
  };
  // All cases share one session, so the rows expecting 0 also show that the amount starts afresh
  // with each event.
  for (const auto& c : cases) {
    host().gameplay_event("e", c.attributes);
    EXPECT_EQ(field<std::int64_t>(shm::off::last_event_amount), c.amount) << c.what;
  }
}

TEST_F(PluginTelemetryTest, GameplayIdIsCutTo31Bytes) {
  const std::string id(40, 'x');
  host().gameplay_event(id);
  EXPECT_EQ(text(shm::off::last_event_id, shm::width::last_event_id), std::string(31, 'x'));
  // Byte 31 stays zero as the terminator, even when the id is longer than the space before it.
  EXPECT_EQ(section()[shm::off::last_event_id + 31], 0);
}

}  // namespace
}  // namespace drovara::testing

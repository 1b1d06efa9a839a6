// The faces of the six dials from a status and a game frame, and "--" where a value cannot be
// read.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "deck/faces.hpp"
#include "deck_fixture.hpp"
#include "remote_host.hpp"

namespace drovara::deck {
namespace {

using util::Json;

// Checks the title and value a dial shows, without a running backend or game. Each case gives an
// action, the dial's settings, a status text and optionally a game frame; face_of() turns them
// into the inputs of one refresh pass and calls the function that makes the face. The first
// fixture has readable settings to fall back on, the second has settings that cannot be read, and
// the expected texts differ accordingly. Speeds in this struct are metres per second, while the
// faces show km/h or mph.
struct Frame {
  float nav_speed_limit_ms;
  float cruise_control_ms;
};

// Makes one face from plain texts, so that a case fits in a table row. The state comes from the
// fixture and supplies what the status leaves out.
actions::DialFace face_of(actions::BackendState& state, const std::string& action, const char* settings,
                          const char* status_text, std::optional<Frame> frame) {
  actions::ActionContext context;
  context.action = action;
  context.settings = parsed_json(settings);
  const Json status = parsed_json(status_text);
  // Stays empty when the case has no frame. That differs from a frame of zeros: without one, the
  // road dial shows "--" because the limit is unknown.
  std::optional<shm::TelemetrySnapshot> snapshot;
  if (frame) {
    // The snapshot starts with its default values, and the two speeds below are the fields a case
    // can set.
    snapshot.emplace();
    snapshot->nav_speed_limit_ms = frame->nav_speed_limit_ms;
    snapshot->cruise_control_ms = frame->cruise_control_ms;
  }
  // Left empty for each case, so the game values on these faces come from the snapshot alone.
  const std::optional<Json> telemetry;
  return actions::dial_face(state, context, actions::PassInputs{status, snapshot, telemetry});
}

class DialFaceTest : public DeckTest {};

TEST_F(DialFaceTest, Faces) {
  // One row: the inputs, then the exact title and value expected. A nullopt frame stands for a
  // game that gives no data.
  struct Case {
    const char* action;
    const char* settings;  // the dial's own
    const char* status;
    std::optional<Frame> frame;
    const char* title;
    const char* value;
  };
  // Not engaged and without a target, so the road dial shows the limit with no arrow, and the
  // cruise dial shows the game's own cruise control.
  constexpr const char* kRoad = R"({"settings":{"display_units":"metric","speed_mode":"road_limit","road_offset_enabled":false},"engaged":false})";
  // Engaged with a target: 84.6 is rounded and added as "→85". The cruise dial then shows the same
  // face as the road dial, not the game's cruise control.
  constexpr const char* kRoadEngaged = R"({"settings":{"display_units":"metric","speed_mode":"road_limit","road_offset_enabled":false},"engaged":true,"target_kmh":84.6})";
  // 80 km/h divided by 1.609344 is 49.7, shown as 50 mph. The frame's limit of 90 km/h plays no
  // part in manual mode.
  constexpr const char* kManualImperial = R"({"settings":{"display_units":"imperial","speed_mode":"manual","manual_speed_kmh":80}})";
  // The offset is enabled but does not change a manual speed: the face stays at 80 km/h, not 85.
  // The offset dial still shows +5 and adds MANUAL to its title.
  constexpr const char* kManualOffset = R"({"settings":{"display_units":"metric","speed_mode":"manual","manual_speed_kmh":80,"road_offset_enabled":true,"speed_offset_kmh":5}})";
  // A controller that is not ready shows its state in capitals in place of a value, whichever dial
  // it is. Speed dials keep their speed title, while the curve dial and the drive dial without a
  // mode show DROVARA. Without a state the value is WAITING.
  constexpr const char* kNotReady = R"({"settings":{"display_units":"metric"},"assistance":{"ready":false,"state":"session_changed"}})";
  // 25 m/s times 3.6 is 90 km/h, the limit seen in the expected values below; the cruise control
  // is at zero, which reads as "off".
  const Frame limit25{25.0f, 0.0f};
  // Several rows sit at an edge. A limit of 50 with an offset of -60 gives -10, which is no usable
  // speed, so "--" is shown. A disabled offset of 7 is shown as +0, the amount in effect. A cruise
  // speed of 0.25 m/s is 0.9 km/h and still counts as off, while 0.5 m/s is 1.8 and shows as 2
  // km/h. A curve cap of 61.2 km/h is 38.03 mph and shows as 38, but the acceleration stays in
  // m/s² with imperial units.
  const Case cases[] = {
      {"offsetdial", "{}", R"({"controller_available":false})", limit25, "DROVARA", "OFFLINE"},
      {"limiterdial", "{}", R"({"controller_available":false})", std::nullopt, "DROVARA", "OFFLINE"},
      {"offsetdial", "{}", kRoad, limit25, "ROAD · TRUCK", "90 km/h"},
      {"cruisedial", "{}", kRoad, limit25, "CRUISE", "off"},
      {"cruisedial", "{}", kRoad, std::nullopt, "CRUISE", "off"},
      {"offsetdial", "{}", kRoad, std::nullopt, "ROAD · TRUCK", "--"},
      {"offsetdial", "{}", kRoadEngaged, limit25, "ROAD · TRUCK", "90 km/h  →85"},
      {"cruisedial", "{}", kRoadEngaged, limit25, "ROAD · TRUCK", "90 km/h  →85"},
      // Ties go to the even neighbour.
      {"offsetdial", "{}", R"({"settings":{"display_units":"metric"},"engaged":true,"target_kmh":42.5})", limit25,
       "ROAD · TRUCK", "90 km/h  →42"},
      {"offsetdial", "{}", kManualImperial, limit25, "SET · TRUCK", "50 mph"},
      {"offsetdial", "{}",
       R"({"settings":{"display_units":"metric","road_offset_enabled":true,"speed_offset_kmh":-60}})",
       Frame{50.0f / 3.6f, 0}, "ROAD · TRUCK", "--"},
      {"offsetdial", "{}",
       R"({"settings":{"display_units":"metric","road_offset_enabled":true,"speed_offset_kmh":5}})", limit25,
       "ROAD · TRUCK", "95 km/h"},
      {"offsetdial", "{}", kManualOffset, limit25, "SET · TRUCK", "80 km/h"},
      {"roadoffsetdial", "{}", kManualOffset, limit25, "OFFSET · MANUAL", "+5 km/h"},
      {"roadoffsetdial", "{}", R"({"settings":{"display_units":"metric","road_offset_enabled":false,"speed_offset_kmh":7}})",
       limit25, "OFFSET", "+0 km/h"},
      {"roadoffsetdial", "{}", R"({"settings":{"display_units":"imperial","road_offset_enabled":true,"speed_offset_kmh":-16.09344}})",
       limit25, "OFFSET", "-10 mph"},
      {"cruisedial", "{}", kRoad, Frame{25.0f, 0.25f}, "CRUISE", "off"},
      {"cruisedial", "{}", kRoad, Frame{25.0f, 0.5f}, "CRUISE", "2 km/h"},
      {"curvedial", "{}", kNotReady, limit25, "DROVARA", "SESSION_CHANGED"},
      {"offsetdial", "{}", kNotReady, limit25, "ROAD · TRUCK", "SESSION_CHANGED"},
      {"roadoffsetdial", "{}", kNotReady, limit25, "ROAD · TRUCK", "SESSION_CHANGED"},
      {"drivedial", R"({"mode":"B"})", kNotReady, limit25, "ROAD · TRUCK", "SESSION_CHANGED"},
      {"drivedial", "{}", kNotReady, limit25, "DROVARA", "SESSION_CHANGED"},
      {"cruisedial", "{}", R"({"assistance":{"ready":false}})", limit25, "DROVARA", "WAITING"},
      {"limiterdial", "{}",
       R"({"settings":{"display_units":"metric","limiter_kmh":90},"features":{"speed_limiter":true},"limiter_braking":true})",
       limit25, "LIMITER", "≤90 km/h ●"},
      {"limiterdial", "{}", R"({"settings":{"display_units":"metric","limiter_kmh":90},"features":{"speed_limiter":true}})",
       limit25, "LIMITER", "≤90 km/h"},
      {"limiterdial", "{}", R"({"settings":{"display_units":"metric","limiter_kmh":90},"features":{"speed_limiter":false}})",
       limit25, "LIMITER", "off · 90 km/h"},
      {"curvedial", "{}",
       R"({"settings":{"display_units":"metric","curve_lat_accel":1.5},"features":{"curve_speed":true},"curve_cap_kmh":61.2})",
       limit25, "CURVE g", "1.5 m/s²  →61 km/h"},
      {"curvedial", "{}",
       R"({"settings":{"display_units":"imperial","curve_lat_accel":1.5},"features":{"curve_speed":true},"curve_cap_kmh":61.2})",
       limit25, "CURVE g", "1.5 m/s²  →38 mph"},
      {"curvedial", "{}", R"({"settings":{"display_units":"metric","curve_lat_accel":1.5},"features":{"curve_speed":true}})",
       limit25, "CURVE g", "1.5 m/s²"},
      {"curvedial", "{}", R"({"settings":{"display_units":"metric","curve_lat_accel":1.5},"features":{"curve_speed":false}})",
       limit25, "CURVE g", "off · 1.5"},
      // Settings without the value: the controller's own (2.0 and 100 by default).
      {"curvedial", "{}", R"({"features":{"curve_speed":true}})", limit25, "CURVE g", "2.0 m/s²"},
      {"limiterdial", "{}", R"({"features":{}})", limit25, "LIMITER", "off · 100 km/h"},
      {"offsetdial", "{}", R"({"settings":{"display_units":"metric"},"vehicle":{"profile":"car"}})", limit25, "ROAD · CAR",
       "90 km/h"},
      {"drivedial", "{}", kRoad, limit25, "A · CRUISE", "off"},
      {"drivedial", R"({"mode":"A"})",
       R"({"settings":{"display_units":"metric"},"engaged":true,"target_kmh":72})", Frame{80.0f / 3.6f, 0}, "A · ROAD · TRUCK",
       "80 km/h  →72"},
      {"drivedial", R"({"mode":"B"})",
       R"({"settings":{"display_units":"metric","speed_mode":"manual","manual_speed_kmh":90}})", limit25, "B · SET · TRUCK",
       "90 km/h"},
      // A value that cannot be read is not shown as a default.
      {"roadoffsetdial", "{}", R"({"engaged":false})", limit25, "OFFSET", "--"},
      {"roadoffsetdial", "{}", R"({"settings":{"road_offset_enabled":true,"speed_offset_kmh":"x"}})", limit25, "OFFSET", "--"},
  };
  for (const Case& c : cases) {
    // Names the failing row by action and status, since the checks below share the same lines for
    // each row.
    SCOPED_TRACE(std::string(c.action) + " " + c.status);
    const actions::DialFace face = face_of(*state_, c.action, c.settings, c.status, c.frame);
    EXPECT_EQ(face.title, c.title);
    // Compared byte for byte, so the two spaces before an arrow and the signs such as ≤ and ● are
    // part of what is tested.
    EXPECT_EQ(face.value, c.value);
  }
}

// The counterpart to the rows above that fall back to 2.0 and 100: here the controller's settings
// cannot be read either, so no number is left to show.
class DialFaceUnreadableTest : public UnreadableSettingsTest {};

TEST_F(DialFaceUnreadableTest, SettingsTheControllerCannotGiveShowDashes) {
  actions::BackendState& state = *state_;
  const Frame frame{25.0f, 0.0f};
  EXPECT_EQ(face_of(state, "curvedial", "{}", R"({"features":{"curve_speed":true}})", frame).value, "--");
  // Whether a feature is on comes from the status and not from the settings, so "off" can still be
  // told when the value beside it is unknown.
  EXPECT_EQ(face_of(state, "curvedial", "{}", R"({"features":{"curve_speed":false}})", frame).value, "off · --");
  EXPECT_EQ(face_of(state, "limiterdial", "{}", R"({"features":{"speed_limiter":true}})", frame).value, "--");
  // A speed_limiter missing from the features counts as off, the same as false.
  EXPECT_EQ(face_of(state, "limiterdial", "{}", R"({"features":{}})", frame).value, "off · --");
  // Units that cannot be read: km/h, labelled so.
  EXPECT_EQ(face_of(state, "offsetdial", "{}", "{}", frame).value, "90 km/h");
}

}  // namespace
}  // namespace drovara::deck

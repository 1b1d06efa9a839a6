// The key faces: the alert of each key kind, and the messages a changed face sends, recorded
// from the backend's outgoing sink.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deck/faces.hpp"
#include "deck/key_worker.hpp"
#include "deck/deck_seams.hpp"
#include "deck/refresh_pass.hpp"
#include "clocked_deck_fixture.hpp"
#include "platform/process.hpp"
#include "svg_check.hpp"
#include "util/json.hpp"

namespace drovara::deck {
namespace {

using namespace std::chrono_literals;
using util::Json;

// Ends inside the open fill attribute. An expected document is built as this, the colour,
// kFaceSvgGroup, the text elements and the closing tags, in that order.
const std::string kFaceSvgOpen =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="144" height="144"><rect width="144" )"
    R"(height="144" rx="14" fill=")";
// Starts with the quote that closes the fill attribute, so a colour has to come directly before
// it.
const std::string kFaceSvgGroup =
    R"("/><g fill="white" text-anchor="middle" font-family="Segoe UI, sans-serif" font-weight="bold">)";

// Offers two ways to test a face: face_of computes it and sends nothing, while sent_for also
// passes it to send_key_face and collects the messages. Both build their inputs from a status
// text, so a case needs no running controller data.
class KeyFaceTest : public ClockedDeckTest {
 protected:
  static actions::ActionContext context_of(const std::string& action, const std::string& settings) {
    actions::ActionContext context;
    context.action = action;
    context.settings = parsed_json(settings);
    return context;
  }
  actions::KeyFace face_of(const std::string& action, const std::string& settings, const std::string& status) {
    const Json parsed = parsed_json(status);
    // A named local, so that the parsed status lives as long as the inputs built from it.
    const actions::PassInputs inputs{parsed, snapshot_, telemetry_};
    return actions::key_face(*state_, context_of(action, settings), inputs);
  }
  // The messages of a changed face, as {event, payload} with the image decoded to its document.
  std::vector<Json> sent_for(const std::string& action, const std::string& settings, const std::string& status) {
    const Json parsed = parsed_json(status);
    const actions::PassInputs inputs{parsed, snapshot_, telemetry_};
    const auto context = context_of(action, settings);
    const actions::KeyFace face = actions::key_face(*state_, context, inputs);
    // The face is handed over directly, with no comparison against an earlier one, so the same
    // face can be sent twice in a test. The cache is covered by the last test.
    actions::send_key_face(*state_, "k", context, face, inputs);
    std::vector<Json> messages;
    // take() empties the sink, so each call returns just the messages of its own face.
    for (const std::string& text : sent_->take()) {
      Json face_message = parsed_json(text);
      EXPECT_EQ(face_message.at("context"), "k");
      // A message without a payload yields null here, which has no image and is passed on as it
      // is.
      Json payload = face_message.value("payload", Json());
      if (payload.contains("image")) {
        // The image travels as a URL; decoding it lets the tests compare readable SVG, and the
        // document is checked to render before it is compared.
        const std::string document = svg_of_url(payload.at("image").get<std::string>());
        expect_renders(document);
        payload["image"] = document;
      }
      messages.push_back(Json{{"event", face_message.at("event")}, {"payload", payload}});
    }
    return messages;
  }

  // Both stay empty in this file, so the faces are drawn as if no game data had arrived; this is
  // what makes the lane assist key read UNKNOWN.
  std::optional<shm::TelemetrySnapshot> snapshot_;
  std::optional<Json> telemetry_;
};

Json face_message(const char* event, Json payload) { return Json{{"event", event}, {"payload", std::move(payload)}}; }
// Keys that draw their text in the image still send a title, an empty one.
Json face_empty_title() { return Json{{"target", 0}, {"title", ""}}; }
Json face_image(const std::string& document) { return Json{{"image", document}, {"target", 0}}; }

TEST_F(KeyFaceTest, AlertsByKind) {
  struct Case {
    const char* action;
    const char* settings;
    const char* status;
    bool alert;
  };
  // The flash must be the boolean true: 1 does not count, and auto_disengage_alert does not
  // replace it. The stop keys each read their own object, so a fuel stop being searched leaves
  // reststop quiet, and arrived or pulling_in raises no alert. fullauto_off alerts while something
  // is left to switch off, such as engaged or trip_warnings, but driver_override alone does not
  // count. Feature, button and camera keys ignore the flash.
  const Case cases[] = {
      {"autopilot", "{}", R"({"auto_disengage_flash":true})", true},
      {"autopilot", "{}", R"({"auto_disengage_flash":1,"auto_disengage_alert":true})", false},
      {"reststop", "{}", R"({"rest_stop":{"mode":"approaching"}})", true},
      {"reststop", "{}", R"({"rest_stop":{"mode":"searching"}})", true},
      {"reststop", "{}", R"({"rest_stop":{"mode":"arrived"}})", false},
      {"reststop", "{}", R"({"fuel_stop":{"mode":"searching"}})", false},
      {"fuelstop", "{}", R"({"fuel_stop":{"mode":"searching"}})", true},
      {"fuelstop", "{}", R"({"fuel_stop":{"mode":"pulling_in"}})", false},
      {"selfimprove", "{}", R"({"self_improve":{"mode":"canary_eval"}})", true},
      {"selfimprove", "{}", R"({"self_improve":{"mode":"observing"}})", false},
      {"fullauto_off", "{}", R"({"features":{"driver_override":true}})", false},
      {"fullauto_off", "{}", R"({"features":{"trip_warnings":true}})", true},
      {"fullauto_off", "{}", R"({"engaged":true})", true},
      {"fullauto_on", "{}", R"({"engaged":true})", false},
      {"feature", R"({"feature":"gps_drive"})", R"({"auto_disengage_flash":true})", false},
      {"button", R"({"button":"laneassist"})", R"({"auto_disengage_flash":true})", false},
      {"camera", "{}", R"({"auto_disengage_flash":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.status);
    EXPECT_EQ(face_of(c.action, c.settings, c.status).alert, c.alert);
  }
}

TEST_F(KeyFaceTest, MarkProblemAlertsForThreeSecondsAndClearsTheDeadline) {
  // The deadline is set by hand, so the test covers the drawing of the mark without a key press.
  // It uses the fake clock, and no real time passes.
  state_->problem_marked_until = clock_.steady_now() + actions::kProblemMarkedFor;
  clock_.advance(2900ms);
  const actions::KeyFace marked = face_of("markproblem", "{}", "{}");
  EXPECT_TRUE(marked.alert);
  EXPECT_EQ(marked.title, "MARKED!\nQUEUED AI");
  // 2900 ms plus 100 ms lands exactly on the three-second deadline, and the mark is already over
  // at that instant.
  clock_.advance(100ms);
  const actions::KeyFace passed = face_of("markproblem", "{}", "{}");
  EXPECT_FALSE(passed.alert);
  EXPECT_EQ(passed.title, "PROBLEM\nTAP TO LOG");
  // Drawing the face is what clears the deadline, so key_face changes the state and this check
  // must follow the second call.
  EXPECT_FALSE(state_->problem_marked_until);
}

TEST_F(KeyFaceTest, AStoppedOuterLoopWithQueuedEpisodesAlerts) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in loop is a POSIX program";
#endif
  // Three lines in the queue file give the Q:3 in the titles below.
  testing::write_file(app_data() / "self-improve-queue.jsonl",
                      "{\"episode_id\":\"a\"}\n{\"episode_id\":\"b\"}\n{\"episode_id\":\"c\"}\n");
  const actions::KeyFace stopped = face_of("outerloop", "{}", "{}");
  // The alert needs both a stopped loop and queued episodes; with the same queue and a live child
  // it goes away further down.
  EXPECT_TRUE(stopped.alert);
  EXPECT_EQ(stopped.title, "OFF\nQ:3 READY");
  // The image is the last message sent. It has a third line, AI LOOP, that the title of the face
  // does not contain.
  EXPECT_EQ(sent_for("outerloop", "{}", "{}").back().at("payload").at("image"),
            kFaceSvgOpen + "#b84d00" + kFaceSvgGroup + R"(<text x="72" y="44" font-size="19">AI LOOP</text>)" +
                R"(<text x="72" y="88" font-size="32">OFF</text>)" +
                R"(<text x="72" y="122" font-size="15" fill="#d8e3ee">Q:3 READY</text></g></svg>)");

  platform::OsError error;
  // Any live child counts as a running loop here; 30 seconds of sleep keeps it alive well past the
  // checks.
  state_->outer_loop_child = platform::ChildProcess::spawn("/bin/sleep", {"30"}, error);
  ASSERT_TRUE(state_->outer_loop_child) << error.message;
  // The queue file is unchanged, so the switch from READY to ACTIVE comes from the child alone.
  const actions::KeyFace running = face_of("outerloop", "{}", "{}");
  EXPECT_FALSE(running.alert);
  EXPECT_EQ(running.title, "RUNNING\nQ:3 ACTIVE");
}

TEST_F(KeyFaceTest, AnIconFeatureKeyNeverGetsATitle) {
  // Fixes the label's width at 108 of the 144 units, so that text of differing length fills the
  // same space.
  const std::string fit = R"( textLength="108" lengthAdjust="spacingAndGlyphs")";
  // A feature that is on gives state 1 and the green fill. The exact list also proves that no
  // setTitle is sent.
  EXPECT_EQ(sent_for("feature", R"({"feature":"gps_drive"})", R"({"features":{"gps_drive":true}})"),
            (std::vector<Json>{face_message("setState", {{"state", 1}}),
                               face_message("setImage", face_image(kFaceSvgOpen + "#075339" + kFaceSvgGroup +
                                                         R"(<text x="72" y="55" font-size="20")" + fit +
                                                         R"(>GPS DRIVE</text><text x="72" y="101" font-size="34">)"
                                                         R"(ON</text></g></svg>)"))}));
  // The alert of a status never colours an icon.
  EXPECT_EQ(sent_for("feature", R"({"feature":"auto_engine_brake"})", R"({"auto_disengage_flash":true})"),
            (std::vector<Json>{face_message("setState", {{"state", 0}}),
                               face_message("setImage", face_image(kFaceSvgOpen + "#202832" + kFaceSvgGroup +
                                                         R"(<text x="72" y="55" font-size="20")" + fit +
                                                         R"(>ENG BRAKE</text><text x="72" y="101" font-size="34">)"
                                                         R"(OFF</text></g></svg>)"))}));
}

TEST_F(KeyFaceTest, LabelledKeysGetAnEmptyTitleAndTheirImage) {
  const std::string fit = R"( textLength="108" lengthAdjust="spacingAndGlyphs")";
  // Builds the expected autopilot image from the two parts that vary, the fill and the word.
  const auto autopilot_image = [&](const char* colour, const char* word) {
    return face_image(kFaceSvgOpen + colour + kFaceSvgGroup + R"(<text x="72" y="55" font-size="20")" + fit +
                 R"(>AUTOPILOT</text><text x="72" y="101" font-size="34">)" + word + "</text></g></svg>");
  };
  // Two lines, lit and flashing: the word shown is still ON.
  EXPECT_EQ(sent_for("autopilot", "{}", R"({"engaged":true,"holding":true,"auto_disengage_flash":true})"),
            (std::vector<Json>{face_message("setTitle", face_empty_title()), face_message("setState", {{"state", 1}}),
                               face_message("setImage", autopilot_image("#b84d00", "ON"))}));
  // An empty status means off: state 0, the grey fill and OFF.
  EXPECT_EQ(sent_for("autopilot", "{}", "{}"),
            (std::vector<Json>{face_message("setTitle", face_empty_title()), face_message("setState", {{"state", 0}}),
                               face_message("setImage", autopilot_image("#202832", "OFF"))}));
  // An assistance state of speed_off lights the key even though engaged is absent from the status.
  EXPECT_EQ(sent_for("autopilot", "{}", R"({"assistance":{"state":"speed_off"}})"),
            (std::vector<Json>{face_message("setTitle", face_empty_title()), face_message("setState", {{"state", 1}}),
                               face_message("setImage", autopilot_image("#075339", "ON"))}));
  // Without a frame the game's lane assist is unknown, whatever the user titled the key.
  EXPECT_EQ(sent_for("button", R"({"button":"laneassist"})", "{}"),
            (std::vector<Json>{face_message("setTitle", face_empty_title()), face_message("setState", {{"state", 0}}),
                               face_message("setImage", face_image(kFaceSvgOpen + "#202832" + kFaceSvgGroup +
                                                         R"(<text x="72" y="55" font-size="20")" + fit +
                                                         R"(>LANE ASSIST</text><text x="72" y="101" )"
                                                         R"(font-size="24">UNKNOWN</text></g></svg>)"))}));
}

TEST_F(KeyFaceTest, TextKeysGetAnEmptyTitleAndTheTextImage) {
  // Text keys have three lines, with the big one in the middle. The last line has a letter outside
  // ASCII, which must survive the encoding into the URL and back.
  EXPECT_EQ(sent_for("fullauto_on", "{}", "{}"),
            (std::vector<Json>{face_message("setTitle", face_empty_title()), face_message("setState", {{"state", 0}}),
                               face_message("setImage", face_image(kFaceSvgOpen + "#202832" + kFaceSvgGroup +
                                                         R"(<text x="72" y="44" font-size="19">AUTO ON</text>)"
                                                         R"(<text x="72" y="88" font-size="32">START</text>)"
                                                         R"(<text x="72" y="122" font-size="15" fill="#d8e3ee">)"
                                                         R"(KØR SELV</text></g></svg>)"))}));
  // Searching: the label says why and the key is orange.
  const auto searching = sent_for("reststop", "{}", R"({"rest_stop":{"mode":"searching","rest_stop_min":30}})");
  // The order is title, state, image; the count is asserted because the image is then read by its
  // index.
  ASSERT_EQ(searching.size(), 3u);
  // The middle line shrinks as it grows longer: START is drawn at 32, 0h 30m at 30 and ARRIVED at
  // 25.
  EXPECT_EQ(searching[2].at("payload").at("image"),
            kFaceSvgOpen + "#b84d00" + kFaceSvgGroup + R"(<text x="72" y="44" font-size="19">REST DUE</text>)" +
                R"(<text x="72" y="88" font-size="30">0h 30m</text>)" +
                R"(<text x="72" y="122" font-size="15" fill="#d8e3ee">SCANNING</text></g></svg>)");
  // Arrival ends the alert, so the fill turns from orange to green.
  const auto arrived = sent_for("reststop", "{}", R"({"rest_stop":{"mode":"arrived"}})");
  ASSERT_EQ(arrived.size(), 3u);
  EXPECT_EQ(arrived[2].at("payload").at("image"),
            kFaceSvgOpen + "#075339" + kFaceSvgGroup + R"(<text x="72" y="44" font-size="19">P-PLADS</text>)" +
                R"(<text x="72" y="88" font-size="25">ARRIVED</text>)" +
                R"(<text x="72" y="122" font-size="15" fill="#d8e3ee">STOP ENG/E</text></g></svg>)");
}

TEST_F(KeyFaceTest, PlainKeysSendTheirTitleAndNoImage) {
  // speed_control is a feature key like gps_drive, yet it shows a plain title and sends no image.
  EXPECT_EQ(sent_for("feature", R"({"feature":"speed_control"})", R"({"features":{"speed_control":true}})"),
            (std::vector<Json>{face_message("setTitle", {{"target", 0}, {"title", "ROAD\nTRUCK"}}),
                               face_message("setState", {{"state", 1}})}));
  // A horn or camera key has no on or off to show, so not even a setState goes out.
  EXPECT_EQ(sent_for("button", R"({"button":"horn"})", "{}"),
            std::vector<Json>{face_message("setTitle", {{"target", 0}, {"title", "horn"}})});
  EXPECT_EQ(sent_for("camera", "{}", "{}"),
            std::vector<Json>{face_message("setTitle", {{"target", 0}, {"title", "CAM 1"}})});
  // An unknown action gives an empty face, and an empty face sends nothing.
  EXPECT_TRUE(sent_for("bogus", "{}", "{}").empty());
}

TEST_F(KeyFaceTest, AFaceWithNothingToShowIsStoredAndNotSentAgain) {
  appear("b", "bogus");
  appear("c", "camera");
  // Throws away whatever the two appearances sent, so that the first refresh is judged alone.
  sent_->take();
  actions::refresh_faces(*state_);
  std::vector<std::string> first = sent_->take();
  // Only the camera key has something to show; the bogus key is handled without a message.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], R"({"context":"c","event":"setTitle","payload":{"target":0,"title":"CAM 1"}})");
  {
    std::lock_guard lock(state_->state_lock);
    // The empty face must be stored like any other. If it were not, the key would look changed on
    // each pass.
    EXPECT_EQ(state_->contexts.at("b").face_cache, actions::Face(actions::KeyFace{}));
  }
  // Nothing has changed since the first pass, so both cached faces match and the deck hears
  // nothing.
  actions::refresh_faces(*state_);
  EXPECT_TRUE(sent_->take().empty());
  // A real change still gets through the cache: the camera goes from CAM 1 to CAM 5, and its title
  // is the one message sent.
  ASSERT_TRUE(fake_->toggle_camera());
  actions::refresh_faces(*state_);
  EXPECT_EQ(sent_->take(),
            std::vector<std::string>{R"({"context":"c","event":"setTitle","payload":{"target":0,"title":"CAM 5"}})"});
}

}  // namespace
}  // namespace drovara::deck

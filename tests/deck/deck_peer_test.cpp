// The built backend against the stand-in Stream Deck application, joining a controller that the
// test hosts over the FakeAutopilot: what the application sees and what reaches the controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "backend_program.hpp"
#include "svg_check.hpp"
#include "service/service_acquisition.hpp"
#include "support/fake_autopilot.hpp"
#include "util/json.hpp"

namespace drovara::deck {
namespace {

using util::Json;

// Drives the built backend through a scripted Stream Deck session and checks both ends of it. The
// helpers here build scenario steps as JSON; play() writes them to a file, runs the peer with the
// backend's path and returns the peer's record of messages and exit code. The fixture hosts a fake
// controller before the backend starts, so key and dial events come back as recorded calls on the
// fake. A test therefore plays its whole script first, then compares the record, the fake's calls
// and the backend's log.
std::string prefixed(const std::string& kind) { return "com.fenwardesoftware.drovara." + kind; }

// Builds the step that makes a key or dial visible to the backend. Later events carry just the
// context, so this is the message that ties a context to its action and its first settings. With
// settings left out, an empty object is sent, not null.
Json appear(const std::string& context, const std::string& kind, Json settings = Json::object()) {
  return {{"send", {{"event", "willAppear"}, {"context", context}, {"action", prefixed(kind)},
                    {"payload", {{"settings", settings}, {"coordinates", {{"column", 0}, {"row", 0}}}}}}}};
}
// Builds a step for an event on a context. A null payload leaves the key out of the message
// altogether, which is how a dialRotate without ticks is made.
Json event(const std::string& name, const std::string& context, Json payload = nullptr) {
  Json message = {{"event", name}, {"context", context}};
  if (!payload.is_null()) message["payload"] = payload;
  return {{"send", message}};
}
// Builds a step that holds the script until the named message has arrived for the context. The
// count is a running total for the session, not a number of further messages: the second showAlert
// of a key is awaited with 2.
Json await_message(const std::string& name, const std::string& context, int count = 1) {
  return {{"await", {{"event", name}, {"context", context}, {"count", count}}}};
}
// The exact text of a message without payload. Messages are compared as strings, so the keys must
// stand in this order, context before event, with no spaces.
std::string sent(const std::string& name, const std::string& context) {
  return R"({"context":")" + context + R"(","event":")" + name + R"("})";
}

// The messages of the actions, without the faces and inspector states the refresh pass adds.
Json action_messages(const Json& messages) {
  // What the refresh pass sends depends on timing, so a test that compares the full message order
  // has to take it out first. Texts without a context, such as the registration, get an empty name
  // here and are therefore kept, as is a text that does not parse.
  Json kept = Json::array();
  for (const Json& text : messages) {
    const auto message = util::parse_json(text.get<std::string>());
    const std::string name = message && message->contains("context") ? message->at("event").get<std::string>() : "";
    if (name != "setTitle" && name != "setState" && name != "setImage" && name != "setFeedback" &&
        name != "sendToPropertyInspector") {
      kept.push_back(text);
    }
  }
  return kept;
}

// The payloads of one event to one context, in arrival order.
std::vector<Json> payloads_of(const Json& messages, const std::string& name, const std::string& context) {
  // A matching message without a payload still adds a null entry, so the size of the result is the
  // number of messages sent. Texts that do not parse are passed over.
  std::vector<Json> payloads;
  for (const Json& text : messages) {
    const auto message = util::parse_json(text.get<std::string>());
    if (message && message->value("event", "") == name && message->value("context", "") == context) {
      payloads.push_back(message->value("payload", Json()));
    }
  }
  return payloads;
}

// Counts by restarting the search one character after each hit, so overlapping matches count too:
// "aa" is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Hosts the controller inside the test process, so the backend joins it as a client and the test
// can read straight from the fake what reached it.
class DeckPeerTest : public BackendProgramTest {
 protected:
  void SetUp() override {
#if !defined(DROVARA_NODE_PATH)
    // Leaves SetUp at once, so nothing is hosted and the test body does not run.
    GTEST_SKIP() << "node is not available";
#endif
    // The callback supplies the fake as the controller to host. This must happen before play()
    // starts the backend, which is expected to find the service and log owner=false.
    auto hosted = service::acquire_service(
        [this]() -> util::Result<drive::AutopilotHandle> { return drive::AutopilotHandle(fake_); });
    ASSERT_TRUE(hosted) << hosted.error().message;
    host_ = std::move(*hosted);
    // Hosting may already have recorded calls on the fake; from here the list holds what the
    // session causes.
    fake_->clear_calls();
  }

  // Plays the steps; the record of what the peer received and how the backend ended.
  Json play(const Json& steps) {
#if defined(DROVARA_NODE_PATH)
    const auto scenario = tmp_ / "scenario.json";
    const auto record = tmp_ / "record.json";
    // The peer reads its steps from a file, so the scenario has to be complete on disk before the
    // process starts.
    testing::write_file(scenario, util::dump_compact(Json{{"steps", steps}}));
    platform::SpawnOptions options;
    options.stderr_file = tmp_ / "err.txt";
    options.stdout_file = tmp_ / "out.txt";
    platform::OsError error;
    // Blocks until the peer has ended, so the record, the output files and the log can be read
    // without waiting afterwards.
    const auto exit = platform::run_process(
        DROVARA_NODE_PATH,
        {DROVARA_DECK_PEER, "--backend", DROVARA_BACKEND_PATH, "--scenario", scenario.string(), "--record", record.string()},
        error, options);
    if (!exit) ADD_FAILURE() << error.message;
    // The peer uses exit code 77 to say that it cannot run. The marker object lets the caller
    // skip, which has to be done in the test body itself because GTEST_SKIP returns from the
    // function it stands in.
    if (exit && exit->code == 77) return Json{{"skip", true}};
    // This is the peer's own exit code, not the backend's. It must be 0 even where the backend is
    // expected to end with 1; that code is read from the record.
    EXPECT_TRUE(exit && exit->success()) << testing::read_file(tmp_ / "err.txt") << testing::read_file(tmp_ / "out.txt");
    auto parsed = util::parse_json(testing::read_file(record));
    EXPECT_TRUE(parsed);
    // An unreadable record has already failed the test; the empty object lets the caller go on to
    // its own checks.
    return parsed ? *parsed : Json::object();
#else
    (void)steps;
    return Json{{"skip", true}};
#endif
  }

  std::string backend_log() { return testing::read_file(tmp_ / "logs" / "drovara-backend.log"); }
  std::string backend_err() { return testing::read_file(tmp_ / "err.txt"); }

  // The calls of the key actions, without the service's own traffic.
  std::vector<std::string> action_calls() {
    // Works on a copy, so the fake's own list stays whole.
    std::vector<std::string> calls = fake_->calls();
    std::erase_if(calls, [](const std::string& c) { return c == "stop" || c == "disconnect" || c == "neutral_controls"; });
    return calls;
  }

  // Declared before host_, so on teardown the service handle is destroyed first and the fixture's
  // reference to the controller goes last.
  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  std::unique_ptr<service::ServiceHandle> host_;
};

TEST_F(DeckPeerTest, ASessionRegistersDispatchesAndEndsWithTheApplicationsClose) {
  // The expected calls follow from this order. Key f appears with gps_drive but has npc_follow by
  // the time it is pressed, so npc_follow is toggled. The press of ap after its willDisappear and
  // the press of the unknown ghost must cause no call. The JSON array and the message without an
  // event are skipped without a malformed-text warning, and the array's keyDown for mp must not
  // count: mark_problem is expected once, from the real press.
  const Json steps = Json::array({
      appear("ap", "autopilot"), appear("mp", "markproblem"), appear("f", "feature", {{"feature", "gps_drive"}}),
      appear("bar", "feature", {{"feature", "barrier"}}), appear("dial", "cruisedial"),
      event("keyDown", "ap"), event("keyUp", "ap"),
      event("didReceiveSettings", "f", {{"settings", {{"feature", "npc_follow"}}}}),
      event("titleParametersDidChange", "f", {{"title", "NPC"}}),
      event("keyDown", "f"),
      // The feature key without a real feature alerts: every earlier key event has been handled.
      event("keyDown", "bar"), await_message("showAlert", "bar"),
      event("willDisappear", "ap"), event("keyDown", "ap"), event("keyDown", "ghost"),
      event("dialRotate", "dial", {{"ticks", 3}}), event("dialRotate", "dial", {{"ticks", -3}}),
      event("dialRotate", "dial", {{"ticks", 2.5}}), event("dialRotate", "dial"),
      event("propertyInspectorDidAppear", "f"), event("sendToPlugin", "f", {{"request", "x"}}),
      event("propertyInspectorDidDisappear", "f"),
      Json{{"raw", "{not json"}}, Json{{"raw", R"([{"event":"keyDown","context":"mp"}])"}},
      Json{{"send", {{"context", "mp"}}}},
      event("keyDown", "mp"), await_message("showOk", "mp"),
      Json{{"ping", "are you there"}},
      event("keyDown", "bar"), await_message("showAlert", "bar", 2),
      Json{{"close", 1000}},
  });
  const Json record = play(steps);
  if (record.contains("skip")) GTEST_SKIP() << "the ws package is not installed";
  EXPECT_EQ(record["exit_code"], 0) << backend_err();
  EXPECT_EQ(record["shape_errors"], Json::array());
  // An exact comparison, so a stray showOk or showAlert for another key fails here as well as a
  // missing one.
  EXPECT_EQ(action_messages(record["messages"]),
            Json::array({R"({"event":"registerPlugin","uuid":"PEER-UUID"})", sent("showAlert", "bar"),
                         sent("showOk", "mp"), sent("showAlert", "bar")}));
  // The inspector that opened got its state; a refresh pass may have pushed it once more.
  EXPECT_GE(payloads_of(record["messages"], "sendToPropertyInspector", "f").size(), 1u);
  // The ping is sent after the malformed texts, so its echoed text also shows that they did not
  // end the connection.
  EXPECT_EQ(record["pongs"], Json::array({"are you there"}));
  // The dial worker runs beside the key worker: its nudges (ticks 2.5 and none are 0) in their own order.
  std::vector<std::string> key_calls = action_calls(), dial_calls;
  // The predicate also does the split: it copies each dial call to dial_calls before it is
  // removed, so both lists keep their recorded order. A single list would depend on how the two
  // workers interleave.
  std::erase_if(key_calls, [&](const std::string& c) {
    if (!c.starts_with("adjust_set_speed")) return false;
    dial_calls.push_back(c);
    return true;
  });
  EXPECT_EQ(key_calls, (std::vector<std::string>{"engage", "toggle_feature npc_follow", "toggle_feature barrier",
                                                 "mark_problem", "toggle_feature barrier"}));
  EXPECT_EQ(dial_calls, (std::vector<std::string>{"adjust_set_speed 3", "adjust_set_speed -3"}));
  const std::string log = backend_log();
  EXPECT_EQ(occurrences(log, "ignoring malformed WS message: "), 1u) << log;
  // One for the text that is not JSON and one for each of the two barrier presses.
  EXPECT_EQ(occurrences(log, "[WARN "), 3u) << log;  // the malformed text and the barriers' alerts
  // The service was already hosted by the fixture, so the backend must have joined it and not
  // started its own.
  EXPECT_NE(log.find("registered with Stream Deck app (owner=false)"), std::string::npos) << log;
  EXPECT_EQ(log.find("exited with error"), std::string::npos) << log;
  EXPECT_TRUE(error_lines(backend_err()).empty());
  // The backend's client connection is gone; the controller it joined goes on.
  EXPECT_TRUE(host_->server() != nullptr);
}

TEST_F(DeckPeerTest, InspectorsGetTheirStateAndTuneTheController) {
  // Stored before the session starts, so that the inspector's first state can be checked for a
  // value that is not the default.
  ASSERT_TRUE(fake_->update_settings(Json{{"display_units", "imperial"}}, false));
  // The call just made would otherwise show up among the calls of the session.
  fake_->clear_calls();
  const Json record = play(Json::array({
      appear("d", "limiterdial"), appear("k", "feature", {{"feature", "curve_speed"}}),
      event("propertyInspectorDidAppear", "k"), await_message("sendToPropertyInspector", "k"),
      event("sendToPlugin", "k", {{"tune", {{"limiter_kmh", 300}, {"curve_lat_accel", "2"}}}}),
      // The pass has painted the dial; the tune's answer follows the appearance's state.
      await_message("setFeedback", "d"), await_message("sendToPropertyInspector", "k", 2),
      Json{{"close", 1000}},
  }));
  if (record.contains("skip")) GTEST_SKIP() << "the ws package is not installed";
  EXPECT_EQ(record["exit_code"], 0) << backend_err();
  EXPECT_EQ(record["shape_errors"], Json::array());
  // The tune is cleaned before it is passed on: 300 is limited to 150, and the curve value is
  // dropped because it is a string and not a number. One call with one key remains.
  EXPECT_EQ(action_calls(), std::vector<std::string>{R"(update_settings {"limiter_kmh":150.0} autosave=none)"});
  const std::vector<Json> states = payloads_of(record["messages"], "sendToPropertyInspector", "k");
  // Must be an ASSERT, as front() and back() on an empty vector are undefined. More than two is
  // allowed because a refresh pass may push the state again, which is why the checks use the first
  // and last state and not fixed positions.
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front().at("display_units"), "imperial");
  EXPECT_EQ(states.front().at("tunables").at("limiter_kmh"), 100.0);
  // Pins the number of top-level fields, so adding one to the inspector state means changing this
  // test.
  EXPECT_EQ(states.front().size(), 7u);
  EXPECT_EQ(states.back().at("tunables").at("limiter_kmh"), 150.0);
  // Painted once: an unchanged dial is not sent again.
  EXPECT_EQ(payloads_of(record["messages"], "setFeedback", "d").size(), 1u);
  EXPECT_TRUE(error_lines(backend_err()).empty());
}

TEST_F(DeckPeerTest, AResetConnectionEndsTheBackendWithCodeOne) {
  // Waiting for showOk first makes sure the session was up and had handled a key before the
  // connection is reset. A loss without a close must give exit code 1, where a close with 1000
  // gives 0.
  const Json record = play(Json::array({appear("mp", "markproblem"), event("keyDown", "mp"),
                                        await_message("showOk", "mp"), Json{{"reset", true}}}));
  if (record.contains("skip")) GTEST_SKIP() << "the ws package is not installed";
  EXPECT_EQ(record["exit_code"], 1) << backend_err();
  EXPECT_EQ(record["shape_errors"], Json::array());
  const std::string log = backend_log();
  EXPECT_EQ(occurrences(log, "Stream Deck backend exited with error: "), 1u) << log;
  EXPECT_NE(log.find("ws error: "), std::string::npos) << log;
  // The failure belongs in the log, checked above; no error lines may reach the error output.
  EXPECT_TRUE(error_lines(backend_err()).empty());
}

TEST_F(DeckPeerTest, AMessageOverOneMebibyteEndsTheSessionWithAnError) {
  // Just under the cap passes; one byte over is refused by the WebSocket reader.
  const auto padded = [](std::size_t size) {
    // The length is counted in bytes over the whole text, including prefix and tail. The size must
    // be at least those two together, since the unsigned subtraction below would wrap otherwise.
    std::string text = R"({"event":"titleParametersDidChange","context":"x","payload":{"title":")";
    const std::string tail = R"("}})";
    text.append(size - text.size() - tail.size(), 'a');
    return text + tail;
  };
  // The first text is exactly 1048576 bytes, and the showOk after it proves that the session
  // survived. The second is 1048577 bytes, and no close step follows, so the backend has to end
  // because of the message itself.
  const Json record = play(Json::array({appear("mp", "markproblem"), Json{{"raw", padded(1024 * 1024)}},
                                        event("keyDown", "mp"), await_message("showOk", "mp"),
                                        Json{{"raw", padded(1024 * 1024 + 1)}}}));
  if (record.contains("skip")) GTEST_SKIP() << "the ws package is not installed";
  EXPECT_EQ(record["exit_code"], 1) << backend_err();
  const std::string log = backend_log();
  EXPECT_NE(log.find("ws error: "), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "Stream Deck backend exited with error: "), 1u) << log;
}


// A page with one key of each kind: the first pass paints every key, later passes send only the
// face that changed (the camera's, after its press).
TEST_F(DeckPeerTest, APageOfKeysIsPaintedOnceAndThenOnlyWhereAFaceChanges) {
  // One feature is on, which decides two faces below: the gps_drive key and the fullauto_off key,
  // which is coloured when something is still on.
  fake_->set_status_override(Json{{"features", {{"gps_drive", true}}}});
  const std::vector<std::tuple<std::string, std::string, Json>> keys = {
      {"ap", "autopilot", Json::object()},     {"sp", "speed", Json::object()},
      {"cam", "camera", Json::object()},       {"sig", "signals", Json::object()},
      {"mp", "markproblem", Json::object()},   {"ol", "outerloop", Json::object()},
      {"ah", "aihud", Json::object()},         {"fon", "fullauto_on", Json::object()},
      {"foff", "fullauto_off", Json::object()}, {"si", "selfimprove", Json::object()},
      {"btn", "button", {{"button", "laneassist"}}}, {"ft", "feature", {{"feature", "gps_drive"}}},
      {"fs", "fuelstop", Json::object()},      {"rs", "reststop", Json::object()},
  };
  // Built in three parts: every key appears, then each face is awaited, and then the camera is
  // pressed. Pressing before the first faces are complete could merge the camera's two titles into
  // one.
  Json steps = Json::array();
  for (const auto& [context, kind, settings] : keys) steps.push_back(appear(context, kind, settings));
  // The last message of each key's face: the title of a plain key, else the image.
  for (const auto& [context, kind, settings] : keys) {
    // These three kinds send a title and no image, so waiting for setImage on them would never
    // end.
    const bool plain = kind == "speed" || kind == "camera" || kind == "signals";
    steps.push_back(await_message(plain ? "setTitle" : "setImage", context));
  }
  steps.push_back(event("keyDown", "cam"));
  // The second title is the repaint after the press; closing earlier could end the session before
  // it is sent.
  steps.push_back(await_message("setTitle", "cam", 2));
  steps.push_back(Json{{"close", 1000}});
  const Json record = play(steps);
  if (record.contains("skip")) GTEST_SKIP() << "the ws package is not installed";
  EXPECT_EQ(record["exit_code"], 0) << backend_err();
  EXPECT_EQ(record["shape_errors"], Json::array());

  std::map<std::string, std::vector<std::string>> events;
  for (const Json& text : record["messages"]) {
    const auto message = util::parse_json(text.get<std::string>());
    // The registration has no context and belongs to no key.
    if (!message || !message->contains("context")) continue;
    const std::string name = message->at("event").get<std::string>();
    // Other messages to a key, such as showOk, are not part of its face and would upset the
    // comparison.
    if (name == "setTitle" || name == "setState" || name == "setImage")
      events[message->at("context").get<std::string>()].push_back(name);
  }
  // The order counts too: title, then state, then image. The scenario relies on it when it takes
  // the image as the end of a face.
  const std::vector<std::string> imaged = {"setTitle", "setState", "setImage"};
  const std::map<std::string, std::vector<std::string>> expected = {
      {"ap", imaged}, {"sp", {"setTitle"}}, {"cam", {"setTitle", "setTitle"}}, {"sig", {"setTitle"}},
      {"mp", imaged}, {"ol", imaged},       {"ah", imaged},                     {"fon", imaged},
      {"foff", imaged}, {"si", imaged},     {"btn", imaged},                    {"ft", {"setState", "setImage"}},
      {"fs", imaged}, {"rs", imaged},
  };
  // Compares whole maps, so an extra repaint, a missing key or an unexpected context each fail.
  // The camera alone has a second entry.
  EXPECT_EQ(events, expected);

  const auto titles = [&](const std::string& context) {
    std::vector<std::string> texts;
    for (const Json& payload : payloads_of(record["messages"], "setTitle", context))
      texts.push_back(payload.at("title").get<std::string>());
    return texts;
  };
  EXPECT_EQ(titles("cam"), (std::vector<std::string>{"CAM 1", "CAM 5"}));
  EXPECT_EQ(titles("sp"), std::vector<std::string>{"--"});
  EXPECT_EQ(titles("sig"), std::vector<std::string>{"Unavailable"});
  // An empty title is sent because the key's words are drawn in its image, as checked below.
  EXPECT_EQ(titles("fon"), std::vector<std::string>{""});
  const auto document = [&](const std::string& context) {
    const auto images = payloads_of(record["messages"], "setImage", context);
    // Takes the first image of the key. A key without one gives an empty string, which makes the
    // text searches fail and lets the rendering loop pass over it.
    return images.empty() ? std::string() : svg_of_url(images.front().at("image").get<std::string>());
  };
  EXPECT_NE(document("fon").find(">START</text>"), std::string::npos);
  EXPECT_NE(document("fon").find(">KØR SELV</text>"), std::string::npos);
  EXPECT_NE(document("foff").find(R"(fill="#b84d00")"), std::string::npos);  // something is still on
  EXPECT_NE(document("ft").find(">GPS DRIVE</text>"), std::string::npos);
  EXPECT_NE(document("btn").find(">UNKNOWN</text>"), std::string::npos);
  EXPECT_NE(document("ap").find(">AUTOPILOT</text>"), std::string::npos);
  for (const auto& [context, kind, settings] : keys) {
    // Skips speed, camera and signals, which have no image.
    if (const std::string svg = document(context); !svg.empty()) expect_renders(svg);
  }
  EXPECT_EQ(payloads_of(record["messages"], "setState", "si"), (std::vector<Json>{Json{{"state", 1}}}));
  EXPECT_TRUE(error_lines(backend_err()).empty());
}

}  // namespace
}  // namespace drovara::deck

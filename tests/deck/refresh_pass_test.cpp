// The refresh pass: the session match against the backend's own game link, the trust rule, the
// inspector push, the telemetry read and the per-context change test.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deck/deck_seams.hpp"
#include "deck/refresh_pass.hpp"
#include "deck_fixture.hpp"
#include "platform/process.hpp"
#include "remote_host.hpp"
#include "support/fake_game_link.hpp"
#include "support/plugin_side.hpp"
#include "util/json.hpp"

namespace drovara::deck {
namespace {

using util::Json;

// What one face computation was given.
struct SeenInputs {
  // Holds the context's action and not its id, so two keys of the same kind cannot be told apart
  // here.
  std::string context;
  // Empty when the pass had no frame or decided not to use the one it read.
  std::optional<std::uint64_t> snapshot_session;
  bool telemetry = false;
  Json assistance;
};

// Faces whose titles the test sets, recording what each was computed from.
class RecordingFaces {
 public:
  // Both callbacks capture this object, so it has to outlive every pass that uses the painter.
  // Everything but the title is constant, so a face changes exactly when its title does.
  actions::FacePainter painter() {
    return {[this](actions::BackendState& state, const actions::ActionContext& context, const actions::PassInputs& in) {
              return actions::DialFace{record(state, context, in), "v"};
            },
            [this](actions::BackendState& state, const actions::ActionContext& context, const actions::PassInputs& in) {
              return actions::KeyFace{record(state, context, in), 1, false};
            }};
  }
  // Looked up with operator[], so an action without an entry gets an empty title and is added to
  // the map.
  std::map<std::string, std::string> titles;
  std::vector<SeenInputs> seen;
  std::function<void(const std::string&)> during;  // runs while a face is computed

 private:
  std::string record(actions::BackendState&, const actions::ActionContext& context, const actions::PassInputs& in) {
    // The title the pass's context copy knows it by is its action; titles[] is keyed by it.
    SeenInputs s;
    s.context = context.action;
    if (in.snapshot) s.snapshot_session = in.snapshot->session_id;
    s.telemetry = in.telemetry.has_value();
    // Stays null when the status has no assistance at all, which keeps that apart from an empty
    // object.
    s.assistance = in.status.contains("assistance") ? in.status["assistance"] : Json();
    seen.push_back(s);
    if (during) during(context.action);
    return titles[context.action];
  }
};

class RefreshPassTest : public DeckTest {
 protected:
  void SetUp() override {
    auto link = std::make_unique<testing::FakeGameLink>();
    // The state owns the link; this pointer only observes it and is valid as long as state_ keeps
    // that link.
    link_ = link.get();
    state_->game_link = std::move(link);
  }
  void pass() { actions::refresh_faces_with(*state_, faces_.painter()); }
  // Reduces each message to its event and context, in sending order. Reading drains the list, so a
  // second call right after a pass returns nothing.
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& text : sent_->take()) {
      const Json message = parsed_json(text);
      names.push_back(message.at("event").get<std::string>() + " " + message.at("context").get<std::string>());
    }
    return names;
  }

  testing::FakeGameLink* link_ = nullptr;
  RecordingFaces faces_;
};

// Each part of the controller's session counts only if it is usable. A session_id of -1 or 6.0 is
// no unsigned integer and is ignored, so the game alone decides and even frame 7 matches 6.0.
// Without a game_id the session alone decides, and a null session matches any frame.
TEST_F(RefreshPassTest, TheSessionMatchDecidesWhetherTheFrameCounts) {
  struct Case {
    const char* session;
    const char* frame_game;
    std::uint64_t frame_session;
    bool matches;
  };
  const Case cases[] = {
      {R"({"game_id":"eut2","session_id":6})", "eut2", 6, true},
      {R"({"game_id":"eut2","session_id":5})", "eut2", 6, false},
      {R"({"game_id":"ats","session_id":6})", "eut2", 6, false},
      {R"({"game_id":"eut2"})", "eut2", 6, true},
      {R"({"game_id":"ats"})", "eut2", 6, false},
      {R"({"game_id":"eut2","session_id":-1})", "eut2", 6, true},
      {R"({"game_id":"eut2","session_id":6.0})", "eut2", 7, true},
      {R"({"session_id":6})", "ats", 6, true},
      {R"({"session_id":5})", "ats", 6, false},
      {"null", "ats", 6, true},
  };
  appear("d", "drivedial");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    link_->set_frame(testing::live_frame(1, c.frame_session, c.frame_game));
    fake_->set_status_override(Json{{"session", parsed_json(c.session)},
                                    {"assistance", {{"state", "ready"}, {"ready", true}, {"message", "m"}, {"x", 1}}}});
    faces_.seen.clear();
    pass();
    ASSERT_EQ(faces_.seen.size(), 1u);
    const SeenInputs& seen = faces_.seen[0];
    if (c.matches) {
      EXPECT_EQ(seen.snapshot_session, c.frame_session);
      EXPECT_EQ(seen.assistance.at("state"), "ready");
    } else {
      // On a mismatch the face gets no frame, and state, ready and message are overwritten. Other
      // assistance fields are passed on, which the extra x shows.
      EXPECT_FALSE(seen.snapshot_session);
      EXPECT_EQ(seen.assistance, parsed_json(R"({"message":"Waiting for matching game session","ready":false,)"
                                           R"("state":"session_changed","x":1})"));
    }
  }
}

TEST_F(RefreshPassTest, UntrustedStatesDropAMatchingFrame) {
  struct Case {
    const char* state;
    bool kept;
  };
  // The HUD's controls test also excludes paused and input_inactive; the pass keeps the frame.
  const Case cases[] = {{"stale", false},  {"error", false},        {"session_changed", false}, {"disconnected", false},
                        {"ready", true},   {"paused", true},        {"input_inactive", true},   {"hold", true}};
  appear("k", "camera");
  // Game and session agree with the status in every row, so only the assistance state can make the
  // pass drop the frame.
  link_->set_frame(testing::live_frame(1, 9, "eut2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    fake_->set_status_override(Json{{"session", {{"game_id", "eut2"}, {"session_id", 9}}},
                                    {"assistance", {{"state", c.state}}}});
    faces_.seen.clear();
    pass();
    ASSERT_EQ(faces_.seen.size(), 1u);
    EXPECT_EQ(faces_.seen[0].snapshot_session.has_value(), c.kept);
    // The state reaches the face as the controller gave it. Only a session mismatch rewrites it to
    // session_changed.
    EXPECT_EQ(faces_.seen[0].assistance.at("state"), c.state);
  }
}

// A client learns from the controller which game to follow. With no game_id in the session it does
// not even connect its link, although a session_id is present.
TEST_F(RefreshPassTest, AClientWithoutASessionGameReadsNoFrame) {
  auto client = std::make_shared<actions::BackendState>(
      drive::AutopilotHandle(fake_), [sent = sent_](std::string text) { sent->push(std::move(text)); }, true);
  auto link = std::make_unique<testing::FakeGameLink>();
  auto* observed = link.get();
  client->game_link = std::move(link);
  fake_->set_status_override(Json{{"session", {{"session_id", 3}}}});
  actions::refresh_faces_with(*client, faces_.painter());
  EXPECT_EQ(observed->connect_calls(), 0);
  EXPECT_EQ(observed->read_calls(), 0);

  // The backend that hosts the controller reads its link all the same.
  pass();
  EXPECT_EQ(link_->read_calls(), 1);
}

// Telemetry is needed by signals keys and by feature keys set to one of four features. Kind and
// setting count together: a drivedial with lane_monitor in its settings causes no read.
TEST_F(RefreshPassTest, TelemetryIsReadOnceAndOnlyForKeysThatShowIt) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> contexts;  // kind, settings
    bool read;
  };
  const Case cases[] = {
      {{{"camera", "{}"}, {"drivedial", "{}"}, {"feature", R"({"feature":"npc_follow"})"}}, false},
      {{{"signals", "{}"}, {"signals", "{}"}}, true},
      {{{"camera", "{}"}, {"feature", R"({"feature":"lane_monitor"})"}}, true},
      {{{"feature", R"({"feature":"route_monitor"})"}}, true},
      {{{"feature", R"({"feature":"red_light_stop"})"}}, true},
      {{{"feature", R"({"feature":"traffic_monitor"})"}}, true},
      {{{"drivedial", R"({"feature":"lane_monitor"})"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(state_->state_lock);
      // Contexts of the row before would still ask for telemetry, so the map is emptied before
      // this row's keys appear.
      state_->contexts.clear();
    }
    int n = 0;
    for (const auto& [kind, settings] : c.contexts) appear("c" + std::to_string(n++), kind, settings);
    fake_->clear_calls();
    faces_.seen.clear();
    pass();
    // The row with two signals keys expects a single call: one read serves all faces of the pass.
    EXPECT_EQ(fake_->calls(), c.read ? std::vector<std::string>{"telemetry"} : std::vector<std::string>{})
        << c.contexts.size();
    for (const SeenInputs& seen : faces_.seen) EXPECT_EQ(seen.telemetry, c.read);
  }
  // A failing read leaves the pass without telemetry.
  fake_->refuse("telemetry", "game telemetry unavailable (not attached)");
  // The last row left no contexts, so this is the only key. It would normally get telemetry, which
  // leaves the refused read as the reason for having none.
  appear("s", "signals");
  faces_.seen.clear();
  pass();
  for (const SeenInputs& seen : faces_.seen) EXPECT_FALSE(seen.telemetry);
}

TEST_F(RefreshPassTest, OnlyChangedFacesAreSent) {
  appear("d", "drivedial");
  appear("k", "camera");
  faces_.titles = {{"drivedial", "ROAD"}, {"camera", "CAM"}};
  pass();
  // A dial face goes out as one message, a key face as two. Contexts are handled in the order of
  // their ids, so d comes before k.
  EXPECT_EQ(events(), (std::vector<std::string>{"setFeedback d", "setTitle k", "setState k"}));
  pass();
  EXPECT_TRUE(events().empty());

  faces_.titles["camera"] = "HOOD";
  pass();
  // The state number has not changed, but a changed key face is sent whole, with its title and its
  // state.
  EXPECT_EQ(events(), (std::vector<std::string>{"setTitle k", "setState k"}));

  // New settings clear the face: the same face is sent again.
  feed(R"({"event":"didReceiveSettings","context":"d","payload":{"settings":{"mode":"set"}}})");
  pass();
  EXPECT_EQ(events(), std::vector<std::string>{"setFeedback d"});
  pass();
  EXPECT_TRUE(events().empty());
}

// The pass works on a copy of the contexts and looks each one up again before it sends. If the
// appearance has ended meanwhile, the face is neither sent nor cached, even when a key with the
// same id is back.
TEST_F(RefreshPassTest, AFaceForAnEndedAppearanceIsDropped) {
  appear("k", "camera");
  faces_.titles = {{"camera", "CAM"}};
  // Another thread removes the key and adds it again while its face is computed.
  faces_.during = [this](const std::string&) {
    faces_.during = nullptr;
    // This runs inside the pass and changes the contexts, so the pass must not hold state_lock
    // while a face is computed.
    feed(R"({"event":"willDisappear","context":"k"})");
    appear("k", "camera");
  };
  pass();
  EXPECT_TRUE(events().empty());
  {
    std::lock_guard lock(state_->state_lock);
    // Storing the dropped face would make the next pass take it for unchanged and leave the new
    // key blank.
    EXPECT_FALSE(state_->contexts.at("k").face_cache);
  }
  pass();
  EXPECT_EQ(events(), (std::vector<std::string>{"setTitle k", "setState k"}));

  // Removed for good: nothing is re-created.
  faces_.during = [this](const std::string&) { feed(R"({"event":"willDisappear","context":"k"})"); };
  // A new title would normally be sent, so the silence after this pass comes from the removal and
  // not from an unchanged face.
  faces_.titles["camera"] = "HOOD";
  pass();
  EXPECT_TRUE(events().empty());
  std::lock_guard lock(state_->state_lock);
  EXPECT_TRUE(state_->contexts.empty());
}

TEST_F(RefreshPassTest, InspectorsArePushedWhenTheirSummaryChanges) {
  feed(R"({"event":"propertyInspectorDidAppear","context":"p1"})");
  feed(R"({"event":"propertyInspectorDidAppear","context":"p2"})");
  // Discards whatever the two appearances sent, so that the events below come from the pass alone.
  sent_->take();
  pass();
  EXPECT_EQ(events(), (std::vector<std::string>{"sendToPropertyInspector p1", "sendToPropertyInspector p2"}));
  pass();
  EXPECT_TRUE(events().empty());

  // Only settings, vehicle and assistance count.
  fake_->set_engaged(true);
  pass();
  EXPECT_TRUE(events().empty());
  // Changes a setting, which is part of the summary, while engaging above changed only parts that
  // are not. With p2 gone, the new summary goes to p1 only.
  ASSERT_TRUE(fake_->update_settings(Json{{"limiter_kmh", 80.0}}, false));
  feed(R"({"event":"propertyInspectorDidDisappear","context":"p2"})");
  pass();
  const auto sent = sent_->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(parsed_json(sent[0]).at("payload").at("tunables").at("limiter_kmh"), 80.0);
}

// Equal values must give the same text, because summaries are compared as texts. Object keys are
// sorted by their bytes, so "Z" comes before "y" and the accented letter last, arrays keep their
// order, and no blanks are written.
TEST(CanonicalJsonTest, EqualValuesGiveEqualTexts) {
  struct Case {
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {R"({"b":[1,{"d":null,"c":true}],"a":"x"})", R"({"a":"x","b":[1,{"c":true,"d":null}]})"},
      {R"({ "z" : {}, "y": [ ], "\u00e9": 1.5, "Z": "a\"b" })", "{\"Z\":\"a\\\"b\",\"y\":[],\"z\":{},\"\u00e9\":1.5}"},
      {"-0.25", "-0.25"},
      {"\"text\"", "\"text\""},
  };
  for (const Case& c : cases) EXPECT_EQ(actions::canonical_json(parsed_json(c.value)), c.text) << c.value;

  Json deep = 1;
  // Wraps the 1 in exactly as many arrays as are allowed. That still gives a text, and one more
  // level gives no value instead of a cut-off one.
  for (std::size_t i = 0; i < actions::kCanonicalJsonMaxDepth; ++i) deep = Json::array({deep});
  EXPECT_TRUE(actions::canonical_json(deep));
  EXPECT_FALSE(actions::canonical_json(Json::array({deep})));
}

// The ids come out sorted whatever order they are written in, which gives the pass a fixed order
// of contexts.
TEST(ListContextIdsTest, CopiesTheSetInItsOrder) {
  EXPECT_EQ(actions::list_context_ids({"b", "a", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(actions::list_context_ids({}).empty());
}

// The controller cannot be asked: the offline faces, and the empty summary pushed once.
TEST(RefreshPassOfflineTest, AGoneControllerPaintsTheOfflineFaces) {
  auto fake = std::make_shared<testing::FakeAutopilot>();
  RemoteHost host(fake);
  ASSERT_TRUE(host.ok());
  auto sent = std::make_shared<SentMessages>();
  // The state talks to the fake through the host's client, as a client backend would, and not
  // directly as in the tests above.
  actions::BackendState state(host.client(), [sent](std::string text) { sent->push(std::move(text)); }, true);
  plugin::KeyQueue keys;
  plugin::DialQueue dials;
  for (const char* text : {R"({"event":"willAppear","context":"d","action":"com.fenwardesoftware.drovara.limiterdial"})",
                           R"({"event":"propertyInspectorDidAppear","context":"p"})"}) {
    plugin::dispatch_message(state, text, keys, dials);
  }
  sent->take();
  // Stops the server and then the client handle, so the status query of the pass can get no
  // answer. Done before the first pass, no earlier status can be cached.
  host.server().stop();
  state.autopilot->stop();

  // Uses the real painters, since the offline texts are theirs and the recording faces would hide
  // them.
  actions::refresh_faces(state);
  const auto texts = sent->take();
  ASSERT_EQ(texts.size(), 2u);
  // The inspector is served before the faces. Without a status its payload consists of empty
  // objects and default values.
  EXPECT_EQ(texts[0], R"({"context":"p","event":"sendToPropertyInspector","payload":{"assistance":{},)"
                      R"("display_units":"metric","manual_speed_kmh":0,"speed_mode":"road_limit","tunables":{},)"
                      R"("update":null,"vehicle":{}}})");
  EXPECT_EQ(texts[1], R"({"context":"d","event":"setFeedback","payload":{"title":"DROVARA","value":"OFFLINE"}})");
  {
    std::lock_guard lock(state.state_lock);
    // The stored text is the canonical summary, with sorted keys and just the three parts that
    // count. It differs from the payload that was sent.
    EXPECT_EQ(state.last_inspector_summary, R"({"assistance":{},"settings":{},"vehicle":{}})");
  }
  // The controller is still gone, but neither the summary nor the face has changed, so an outage
  // is reported once and not on every pass.
  actions::refresh_faces(state);
  EXPECT_TRUE(sent->take().empty());
}

// The backend as a client follows the controller's game on its own, real link, and reads the
// frame of that game in the same pass.
TEST(RefreshPassLinkTest, TheLinkFollowsTheControllersGame) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  // Together with the removed TARVOSSA_SHM this keeps the settings of the machine out of the test.
  env.set("LOCALAPPDATA", dir.path().string());
  env.unset("TARVOSSA_SHM");
  // A unique name keeps the test away from a running game and from other test runs that share the
  // same memory names.
  const std::string base = "Local\\" + testing::unique_name("tarvossa-deck");
  testing::PluginSide::Options options;
  options.game_id = "ats";
  options.session_id = 41;
  // The test's own process serves as the game, as it certainly exists while the test runs.
  options.game_process_id = platform::current_process_id();
  testing::PluginSide ats(base + ".ats", options);

  auto fake = std::make_shared<testing::FakeAutopilot>();
  fake->set_status_override(Json{{"session", {{"game_id", "ats"}, {"session_id", 42}}}});
  actions::BackendState state(fake, [](std::string) {}, true);
  // The link starts on eut2, for which nothing is published under this base. It can reach the
  // frame only by switching to the controller's ats.
  auto link = shm::ShmLink::create("eut2", shm::LinkOptions{nullptr, base});
  ASSERT_TRUE(link);
  // The wrapper is built from the same link the test keeps, so selected_game and is_connected
  // below show what the pass did to it.
  state.game_link = std::make_unique<shm::ShmGameLink>(*link);
  RecordingFaces faces;
  plugin::KeyQueue keys;
  plugin::DialQueue dials;
  plugin::dispatch_message(state, R"({"event":"willAppear","context":"d","action":"x.drivedial"})", keys, dials);

  // Session 42 against the frame's 41: the frame was read from the ats section in this pass.
  actions::refresh_faces_with(state, faces.painter());
  EXPECT_EQ(link->selected_game(), "ats");
  EXPECT_TRUE(link->is_connected());
  ASSERT_EQ(faces.seen.size(), 1u);
  // A mismatch can be found only with a frame at hand, so this state shows that switching,
  // connecting and reading all happened within one pass.
  EXPECT_EQ(faces.seen[0].assistance.at("state"), "session_changed");

  fake->set_status_override(Json{{"session", {{"game_id", "ats"}, {"session_id", 41}}}});
  actions::refresh_faces_with(state, faces.painter());
  ASSERT_EQ(faces.seen.size(), 2u);
  // With both sides at 41 the frame is accepted and handed to the face, over the connection made
  // by the first pass.
  EXPECT_EQ(faces.seen[1].snapshot_session, 41u);
}

}  // namespace
}  // namespace drovara::deck

/*
 * Runs the command dispatcher behind a real hosted service, with a fake autopilot in place of the
 * controller. Each test sends JSON requests through an RPC client over loopback, then looks at the
 * reply or refusal text and at the call lines the fake recorded. The two together show both what a
 * client is told and which operation ran with which defaults. Further tests cover a client stuck
 * in a slow operation and the clean-up after a client disconnects.
 */
#include "service/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "service/service_acquisition.hpp"
#include "service_env.hpp"
#include "support/fake_autopilot.hpp"
#include "util/json.hpp"

namespace drovara::service {
namespace {

using testing::FakeAutopilot;
using util::Json;

// A hosted FakeAutopilot on an ephemeral port and raw RPC clients of it.
struct HostedFake {
  // Port 0 lets the system choose a free port, so clients must take the address from the server.
  // The fake and the key already exist when this body runs, because their member initialisers come
  // first.
  HostedFake() {
    auto bound = LoopbackListener::bind(0);
    EXPECT_EQ(bound.kind, LoopbackListener::Kind::listener);
    auto hosted = host_service(std::move(bound.listener), testing::factory_of(fake), key);
    EXPECT_TRUE(hosted) << (hosted ? "" : hosted.error().message);
    handle = std::move(*hosted);
    // Drops whatever was recorded while the service was being set up, so a test sees only the
    // calls it caused.
    fake->clear_calls();
  }
  // Every call opens a connection of its own, so two results act as two separate clients. A failed
  // connect records a test failure and gives null.
  std::unique_ptr<RpcClient> connect() {
    auto client = RpcClient::connect(handle->server()->address(), key);
    EXPECT_TRUE(client);
    return client ? std::move(*client) : nullptr;
  }
  // The reply object, or the refusal text prefixed with "error: ".
  std::string send(RpcClient& client, const Json& request) {
    auto reply = client.request(request);
    if (!reply) return "error: " + reply.error().message;
    return util::dump_compact(*reply);
  }

  std::shared_ptr<FakeAutopilot> fake = std::make_shared<FakeAutopilot>();
  RpcKey key = RpcKey::generate();
  // Declared last and so destroyed first: the handle goes away while the fake and the key are
  // still there.
  std::unique_ptr<ServiceHandle> handle;
};

struct RefusalCase {
  const char* request;
  // Owns its text because some expected refusals are computed at run time, not written as
  // literals.
  std::string error;
};

// The rows also fix the order of the checks. An unknown word with a stale revision reports the
// changed vehicle, so the revision is looked at before the word. A bad autosave is reported ahead
// of bad settings. A revision must be an integer, so "1" and 1.0 are refused like a stale one. A
// camera preset passes several stages: 5.0 is no integer, 18446744073709551615 exceeds 64 bits,
// 300 exceeds 0 to 255, and 3 is refused by the controller.
TEST(CommandDispatcher, RefusesBadWordsRevisionsAndParametersWithTheFixedTexts) {
  HostedFake host;
  auto client = host.connect();
  // Taken from the validator itself, so the row proves that its text reaches the client unchanged
  // and need not be edited when the wording changes.
  const std::string settings_error =
      config::validate_settings_object(Json{{"loop_hz", 100}}).error().message;
  const RefusalCase cases[] = {
      {R"({})", "cmd must be a string"},
      {R"({"cmd":5})", "cmd must be a string"},
      {R"({"cmd":"STATUS"})", "unknown cmd 'STATUS'"},
      {R"({"cmd":"hello"})", "unknown cmd 'hello'"},
      {R"({"cmd":"nope","vehicle_revision":99})", std::string(refusal::kVehicleContextChanged)},
      {R"({"cmd":"engage","vehicle_revision":"1"})", std::string(refusal::kVehicleContextChanged)},
      {R"({"cmd":"engage","vehicle_revision":1.0})", std::string(refusal::kVehicleContextChanged)},
      {R"({"cmd":"engage","vehicle_revision":9223372036854775808})", std::string(refusal::kVehicleContextChanged)},
      {R"({"cmd":"tap","name":"horn","duration":10.001})", "button tap duration must be finite in (0, 10] seconds"},
      {R"({"cmd":"tap","name":"horn","duration":0})", "button tap duration must be finite in (0, 10] seconds"},
      {R"({"cmd":"tap","name":"horn","duration":-1})", "button tap duration must be finite in (0, 10] seconds"},
      {R"({"cmd":"tap","name":"horn","duration":"x"})", "duration must be a finite number; use hold for longer presses"},
      {R"({"cmd":"tap","duration":0.2})", "name must be a string"},
      {R"({"cmd":"set_camera","preset":300})", "camera preset must fit in 0..=255"},
      {R"({"cmd":"set_camera","preset":-1})", "camera preset must fit in 0..=255"},
      {R"({"cmd":"set_camera","preset":5.0})", "preset must be an integer"},
      {R"({"cmd":"set_camera","preset":18446744073709551615})", "preset must be a 64-bit integer"},
      {R"({"cmd":"set_camera","preset":3})", "camera preset must be 1 or 5"},
      {R"({"cmd":"adjust_set_speed"})", "delta_kmh must be a finite number"},
      {R"({"cmd":"adjust_set_speed","delta_kmh":200.5})", "delta_kmh must be between -200 and 200"},
      {R"({"cmd":"select_game","game":"ETS2"})", "game must be eut2, ats, or null"},
      {R"({"cmd":"select_game","game":5})", "game must be a string"},
      {R"({"cmd":"set_feature","name":"gps_drive","on":1})", "on must be a boolean"},
      {R"({"cmd":"hold","name":"horn"})", "pressed must be a boolean"},
      {R"({"cmd":"set_controls","steer":"left"})", "steer must be a finite number or null"},
      {R"({"cmd":"update_settings","autosave":"no","settings":5})", "autosave must be a boolean"},
      {R"({"cmd":"update_settings","settings":{"loop_hz":100}})", settings_error},
      {R"({"cmd":"update_settings","settings":[]})", "settings/features must be an object"},
      {R"({"cmd":"update_tuning","persist":"yes"})", "persist must be a boolean"},
      {R"({"cmd":"update_tuning"})", "tuning must be a JSON object"},
      {R"({"cmd":"set_self_improve","enabled":"on"})", "enabled must be a boolean"},
      {R"({"cmd":"set_rest_stop","snooze":1})", "snooze must be a boolean"},
      {R"({"cmd":"collision_stage"})", "collision_stage requires runtime reload staging configuration"},
      {R"({"cmd":"collision_rollback","vehicle_revision":1})", "collision_rollback requires runtime reload staging configuration"},
      {R"({"cmd":"collision_activate","vehicle_revision":2})", std::string(refusal::kVehicleContextChanged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The whole table runs over one connection, so a refusal must leave the client able to send
    // its next request.
    EXPECT_EQ(host.send(*client, *util::parse_json(c.request)), "error: " + c.error);
  }
  // Refused before any operation ran, except the preset the controller itself refuses.
  EXPECT_EQ(host.fake->calls(), std::vector<std::string>{"set_camera 3"});
}

// An absent duration and a null one both become 0.15 s, and a null vehicle_revision counts as not
// given. The release and select_game rows carry revisions that would get engage refused, yet they
// run: these commands do not depend on the vehicle the client last saw. Optional values left out
// reach the controller as none.
TEST(CommandDispatcher, CarriesOutCommandsWithTheirDefaults) {
  HostedFake host;
  auto client = host.connect();
  struct Case {
    const char* request;
    const char* call;
  } const cases[] = {
      {R"({"cmd":"tap","name":"horn"})", "tap horn 0.15"},
      {R"({"cmd":"tap","name":"horn","duration":0.5})", "tap horn 0.5"},
      // The controller's own rule: any press up to 10 s, as in the hosting process.
      {R"({"cmd":"tap","name":"horn","duration":0.501})", "tap horn 0.501"},
      {R"({"cmd":"tap","name":"horn","duration":2})", "tap horn 2"},
      {R"({"cmd":"tap","name":"horn","duration":10})", "tap horn 10"},
      {R"({"cmd":"tap","name":"horn","duration":0.005})", "tap horn 0.005"},
      {R"({"cmd":"tap","name":"horn","duration":null})", "tap horn 0.15"},
      {R"({"cmd":"adjust_set_speed","delta_kmh":-200})", "adjust_set_speed -200"},
      {R"({"cmd":"select_game","game":null})", "select_game none"},
      {R"({"cmd":"select_game","game":"ets2","vehicle_revision":12345})", "select_game ets2"},
      {R"({"cmd":"release","vehicle_revision":"stale"})", "release"},
      {R"({"cmd":"engage","vehicle_revision":null})", "engage"},
      {R"({"cmd":"disengage","vehicle_revision":1})", "disengage"},
      {R"({"cmd":"update_settings"})", "update_settings {} autosave=none"},
      {R"({"cmd":"update_settings","autosave":false,"settings":{"loop_hz":30}})",
       R"(update_settings {"loop_hz":30.0} autosave=false)"},
      {R"({"cmd":"set_fuel_stop","snooze":true})", "set_fuel_stop none none true"},
      {R"({"cmd":"set_self_improve"})", "set_self_improve none false"},
      {R"({"cmd":"report_lead","distance_m":12})", "report_lead 12 none"},
      {R"({"cmd":"neutral_controls"})", "neutral_controls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Cleared for each row, since the comparison below expects exactly one call.
    host.fake->clear_calls();
    const std::string reply = host.send(*client, *util::parse_json(c.request));
    // Tests that the reply starts with a brace, which a refusal turned into "error: " text by send
    // would not.
    EXPECT_EQ(reply.rfind("{", 0), 0u) << reply;
    EXPECT_EQ(host.fake->calls(), std::vector<std::string>{c.call});
  }
}

// Most replies are compared as whole texts, so an added, missing or renamed member fails the test.
// The expected texts list their keys in alphabetical order.
TEST(CommandDispatcher, ReplyShapes) {
  HostedFake host;
  auto client = host.connect();
  EXPECT_EQ(host.send(*client, Json{{"cmd", "engagement"}}), R"({"engaged":false,"ok":true})");
  // With no collision data in the status, both members fall back to an inactive object.
  EXPECT_EQ(host.send(*client, Json{{"cmd", "collision_status"}}),
            R"({"collision":{"active":false},"diagnostics":{"active":false},"ok":true})");
  // The two members now differ in the status, which shows which one a command picks:
  // collision_diagnostics answers with the diagnostics, stage 2, under both names.
  host.fake->set_status_extra(Json{{"collision", {{"active", true}}}, {"collision_diagnostics", {{"stage", 2}}}});
  EXPECT_EQ(host.send(*client, Json{{"cmd", "collision_diagnostics"}}),
            R"({"collision":{"stage":2},"diagnostics":{"stage":2},"ok":true})");
  EXPECT_EQ(host.send(*client, Json{{"cmd", "collision_shadow"}}),
            R"({"capture":{"rig":null,"scan":{"objects":3}},"collision":{"rig":null,"scan":{"objects":3}},"ok":true})");
  EXPECT_EQ(host.send(*client, Json{{"cmd", "get_tuning"}}),
            R"({"ok":true,"path":"/tmp/tuning.json","tuning":{"steer_gain":1.5}})");
  EXPECT_EQ(host.send(*client, Json{{"cmd", "get_rest_stop"}}), R"({"ok":true,"rest_stop":{"mode":"idle"}})");

  auto toggled = client->request(Json{{"cmd", "toggle_feature"}, {"name", "heading_hold"}});
  ASSERT_TRUE(toggled);
  // The new state is given on its own and again inside the status, and the two must agree.
  EXPECT_EQ((*toggled)["state"], true);
  EXPECT_EQ((*toggled)["status"]["features"]["heading_hold"], true);

  // Revision 999 would get engage refused; ping is answered all the same.
  auto ping = client->request(Json{{"cmd", "ping"}, {"vehicle_revision", 999}});
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["session"], (Json{{"game", "eut2"}}));
}

TEST(CommandDispatcher, UpdateSettingsPassesOnlyTheGivenMembers) {
  HostedFake host;
  auto client = host.connect();
  // The two updates name different members. Were the second one filled up with defaults before
  // being passed on, the 100 set here would be lost.
  ASSERT_TRUE(client->request(Json{{"cmd", "update_settings"}, {"settings", {{"max_speed_kmh", 100}}}}));
  ASSERT_TRUE(client->request(Json{{"cmd", "update_settings"}, {"settings", {{"loop_hz", 30}}}}));
  const auto live = host.fake->live_settings();
  EXPECT_EQ(live.max_speed_kmh, 100);  // not reset by the second update
  EXPECT_EQ(live.loop_hz, 30);
}

// A command whose operation waits on a file (config.json on a file system that stopped answering)
// holds up only its own client: another client's status and commands are answered meanwhile.
TEST(CommandDispatcher, ACommandWaitingOnItsSaveHoldsUpNoOtherClient) {
  for (const char* waiting : {R"({"cmd":"update_settings","settings":{"loop_hz":30}})",
                              R"({"cmd":"set_feature","name":"gps_drive","on":true})",
                              R"({"cmd":"toggle_feature","name":"gps_drive"})",
                              R"({"cmd":"adjust_set_speed","delta_kmh":5})", R"({"cmd":"speed_assist"})"}) {
    SCOPED_TRACE(waiting);
    HostedFake host;
    // The fake's call lines begin with the command word, so this word is enough to recognise the
    // call that has to wait.
    const std::string word = util::parse_json(waiting)->at("cmd").get<std::string>();
    std::promise<void> answers;
    std::shared_future<void> answered = answers.get_future().share();
    std::atomic<bool> entered{false};
    host.fake->on_call([&, answered](const std::string& line) {
      // Calls of other commands pass straight through, which lets the second client's engage
      // finish while the first is held.
      if (line.rfind(word, 0) != 0) return;
      // Set before the wait starts, so the test knows the operation is really under way before it
      // tries the second client.
      entered.store(true);
      answered.wait();
    });
    auto a = host.connect();
    auto b = host.connect();
    // Needs a thread of its own because the request does not return until the fake is let go.
    auto slow = std::async(std::launch::async, [&] { return a->request(*util::parse_json(waiting)).has_value(); });
    for (int i = 0; i < 2000 && !entered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(entered.load());
    auto others = std::async(std::launch::async, [&] {
      return b->request(Json{{"cmd", "status"}}).has_value() && b->request(Json{{"cmd", "engage"}}).has_value();
    });
    // A timed wait turns a held-up second client into a failed check after ten seconds instead of
    // a test that never ends.
    EXPECT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Must come before both get() calls: the slow request, and the other one too if it was held
    // up, can only finish after this.
    answers.set_value();
    EXPECT_TRUE(others.get());
    EXPECT_TRUE(slow.get());
  }
}

TEST(CommandDispatcher, DisconnectOfTheAnalogOwnerNeutralisesThroughTheController) {
  HostedFake host;
  {
    // The client lives only in this inner block; leaving it closes the connection while the horn
    // is still held and the steering is still owned.
    auto client = host.connect();
    ASSERT_TRUE(client->request(Json{{"cmd", "set_controls"}, {"steer", 0.25}}));
    ASSERT_TRUE(client->request(Json{{"cmd", "hold"}, {"name", "horn"}, {"pressed", true}}));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The clean-up runs on the service's side after the connection closes, so the test polls for the
  // fourth call. If it has not come within five seconds, the comparison below fails and shows
  // which calls did arrive.
  while (host.fake->calls().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Two calls come from the client and two from its clean-up, which releases the held button first
  // and then puts the controls to neutral.
  EXPECT_EQ(host.fake->calls(),
            (std::vector<std::string>{"client_set_controls steer=0.25 throttle=none brake=none clutch=none",
                                      "client_hold horn true", "client_hold horn false", "neutral_controls"}));
}

}  // namespace
}  // namespace drovara::service

/*
 * Checks the client side of the autopilot service by running a RemoteAutopilot against a
 * FakeAutopilot hosted in the same process. A call made on the remote travels over a loopback
 * socket to the host, the fake records what arrives, and the tests compare that record with the
 * answer that comes back. One fixture obtains both handles through acquire_service. The other
 * builds host and client by hand, so that a virtual clock controls the age of the status cache and
 * a test can put a replacement host on the same port. Both have to set up the host before the
 * client.
 */
#include "service/remote_autopilot.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "service/service_acquisition.hpp"
#include "service_env.hpp"
#include "support/eventually.hpp"
#include "support/fake_autopilot.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::service {
namespace {

using testing::FakeAutopilot;
using util::Json;

// The outcome overloads flatten each kind of result to text, so one table column can hold
// successes, JSON replies and refusals. The "error: " prefix keeps a failure from matching a plain
// value.
std::string outcome(const util::Status& s) { return s ? "ok" : "error: " + s.error().message; }
std::string outcome(const util::Result<Json>& r) { return r ? util::dump_compact(*r) : "error: " + r.error().message; }
// Two questions in one: r says whether an answer arrived, *r what the answer was. A failed request
// therefore never reads as "false".
std::string outcome(const util::Result<bool>& r) { return r ? (*r ? "true" : "false") : "error: " + r.error().message; }

// A hosting handle and a client handle in one process, over real loopback sockets.
struct TwoEndpoints : ::testing::Test {
  // Order matters: the first acquire finds no host and becomes one, the second finds it and joins.
  // The second factory only fails, so a client that tried to host would show up as an error
  // instead of quietly controlling a fake of its own.
  void SetUp() override {
    auto hosted = acquire_service(testing::factory_of(fake));
    ASSERT_TRUE(hosted) << hosted.error().message;
    host = std::move(*hosted);
    ASSERT_TRUE(host->hosting());
    auto joined = acquire_service([]() -> util::Result<drive::AutopilotHandle> { return util::fail("must not host"); });
    ASSERT_TRUE(joined) << joined.error().message;
    client = std::move(*joined);
    ASSERT_FALSE(client->hosting());
    // A borrowed pointer into the autopilot that client holds; it is usable only while client
    // lives. The cast also proves that the joined handle talks over RPC and not to the fake
    // directly.
    remote = dynamic_cast<RemoteAutopilot*>(client->autopilot().get());
    ASSERT_NE(remote, nullptr);
    // Drops whatever was recorded during setup, so that each test starts from an empty list.
    fake->clear_calls();
  }

  // Declared first, so it is built before the handles and destroyed after them.
  testing::ServiceEnv env;
  std::shared_ptr<FakeAutopilot> fake = std::make_shared<FakeAutopilot>();
  std::unique_ptr<ServiceHandle> host;
  std::unique_ptr<ServiceHandle> client;
  RemoteAutopilot* remote = nullptr;
};

// One row of the operation table: a call, what the fake must have recorded for it and the text
// that outcome or the lambda must give back.
struct OperationCase {
  const char* name;
  // Takes the base interface, so the calls go through the virtual functions just as they would for
  // a local controller.
  std::function<std::string(drive::Autopilot&)> run;
  std::vector<std::string> calls;  // what reaches the hosted controller
  std::string result;
};

// The rows run in order on one fake and build on each other: "engaged" expects true because
// "engage" ran before it, "features" expects on after the heading_hold toggle, and "settings"
// expects 30 after the loop_hz patch. Moving a row can break a later one. An empty calls list
// means the fake recorded nothing, either because the client answered by itself or because the
// fake does not record that read. hold and set_controls are expected under their client_ names,
// the same record as the explicit client forms.
TEST_F(TwoEndpoints, EveryOperationReachesTheHostedController) {
  using A = drive::Autopilot;
  // JSON has no NaN, so the rows using it expect a refusal and an empty calls list: the value must
  // be stopped before it is encoded.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const OperationCase cases[] = {
      {"start", [](A& a) { a.start(); return std::string("ok"); }, {}, "ok"},
      {"save_config", [](A& a) { return outcome(a.save_config()); }, {}, "ok"},
      {"engage", [](A& a) { return outcome(a.engage()); }, {"engage"}, "ok"},
      {"engaged", [](A& a) { return std::string(a.engaged() ? "true" : "false"); }, {}, "true"},
      {"disengage", [](A& a) { return outcome(a.disengage()); }, {"disengage"}, "ok"},
      {"speed_assist", [](A& a) { return outcome(a.speed_assist()); }, {"speed_assist"}, "ok"},
      {"select_game", [](A& a) { return outcome(a.select_game("ats")); }, {"select_game ats"}, "ok"},
      {"select_game auto", [](A& a) { return outcome(a.select_game(std::nullopt)); }, {"select_game none"}, "ok"},
      {"select_vehicle_profile", [](A& a) { return outcome(a.select_vehicle_profile("car")); },
       {"select_vehicle_profile car"}, "ok"},
      {"adjust_set_speed", [](A& a) { return outcome(a.adjust_set_speed(5)); }, {"adjust_set_speed 5"}, "ok"},
      {"adjust_set_speed nan", [nan](A& a) { return outcome(a.adjust_set_speed(nan)); }, {},
       "error: delta_kmh must be a finite number"},
      {"release", [](A& a) { return outcome(a.release()); }, {"release"}, "ok"},
      // Closing a client ends only its connection: no release reaches the shared controller.
      {"disconnect", [](A& a) { a.disconnect(); return std::string("ok"); }, {}, "ok"},
      {"neutral_controls", [](A& a) { return outcome(a.neutral_controls()); }, {"neutral_controls"}, "ok"},
      {"set_feature", [](A& a) { return outcome(a.set_feature("gps_drive", true)); }, {"set_feature gps_drive true"}, "ok"},
      {"toggle_feature", [](A& a) { return outcome(a.toggle_feature("heading_hold")); }, {"toggle_feature heading_hold"}, "true"},
      {"toggle_feature unknown", [](A& a) { return outcome(a.toggle_feature("warp")); }, {"toggle_feature warp"},
       "error: unknown feature 'warp'"},
      {"features", [](A& a) { return std::string(a.features().heading_hold ? "on" : "off"); }, {}, "on"},
      {"mark_problem", [](A& a) { return outcome(a.mark_problem()); }, {"mark_problem"}, "ok"},
      {"capture_heading", [](A& a) { return outcome(a.capture_heading()); }, {"capture_heading"}, "ok"},
      {"toggle_camera", [](A& a) { return outcome(a.toggle_camera()); }, {"toggle_camera"}, "ok"},
      {"camera", [](A& a) { return std::to_string(a.camera()); }, {}, "5"},
      {"set_camera", [](A& a) { return outcome(a.set_camera(1)); }, {"set_camera 1"}, "ok"},
      {"set_camera refused", [](A& a) { return outcome(a.set_camera(3)); }, {"set_camera 3"},
       "error: camera preset must be 1 or 5"},
      {"tap", [](A& a) { return outcome(a.tap("horn", 0.2)); }, {"tap horn 0.2"}, "ok"},
      // The controller's rule holds before anything is sent: NaN is refused, not turned into a default tap.
      {"tap nan", [nan](A& a) { return outcome(a.tap("horn", nan)); }, {},
       "error: button tap duration must be finite in (0, 10] seconds"},
      {"tap long", [](A& a) { return outcome(a.tap("horn", 1.5)); }, {"tap horn 1.5"}, "ok"},
      {"hold", [](A& a) { return outcome(a.hold("horn", true)); }, {"client_hold horn true"}, "ok"},
      {"client_hold", [](A& a) { return outcome(a.client_hold("horn", false)); }, {"client_hold horn false"}, "ok"},
      {"set_controls", [](A& a) { return outcome(a.set_controls({0.5, std::nullopt, std::nullopt, std::nullopt})); },
       {"client_set_controls steer=0.5 throttle=none brake=none clutch=none"}, "ok"},
      {"client_set_controls", [](A& a) { return outcome(a.client_set_controls({0, 0.25, 0, 1})); },
       {"client_set_controls steer=0 throttle=0.25 brake=0 clutch=1"}, "ok"},
      {"update_settings", [](A& a) { return outcome(a.update_settings(Json{{"loop_hz", 30}}, true)); },
       {R"(update_settings {"loop_hz":30.0} autosave=true)"}, "ok"},
      {"settings", [](A& a) { return util::format_shortest(a.settings().loop_hz); }, {}, "30"},
      {"report_lead", [](A& a) { return outcome(a.report_lead(10, std::nullopt)); }, {"report_lead 10 none"}, "ok"},
      {"telemetry", [](A& a) { return outcome(a.telemetry()); }, {"telemetry"}, R"({"speed_ms":12.5})"},
      {"collision_reload_capture", [](A& a) { return outcome(a.collision_reload_capture()); },
       {"collision_reload_capture"}, R"({"rig":null,"scan":{"objects":3}})"},
      {"get_tuning", [](A& a) { return outcome(a.get_tuning()); }, {"get_tuning"},
       R"({"path":"/tmp/tuning.json","tuning":{"steer_gain":1.5}})"},
      {"update_tuning", [](A& a) { return outcome(a.update_tuning(Json{{"steer_gain", 2}}, true)); },
       {R"(update_tuning {"steer_gain":2} persist=true)"}, R"({"changed":["steer_gain"],"tuning":{"steer_gain":2}})"},
      {"reset_tuning", [](A& a) { return outcome(a.reset_tuning(std::nullopt)); }, {"reset_tuning persist=none"},
       R"({"changed":[],"tuning":{"steer_gain":1.0}})"},
      {"get_self_improve", [](A& a) { return outcome(a.get_self_improve()); }, {"get_self_improve"}, R"({"enabled":false})"},
      {"set_self_improve", [](A& a) { return outcome(a.set_self_improve(true, false)); }, {"set_self_improve true false"},
       R"({"enabled":true})"},
      {"get_rest_stop", [](A& a) { return outcome(a.get_rest_stop()); }, {"get_rest_stop"}, R"({"mode":"idle"})"},
      {"set_rest_stop", [](A& a) { return outcome(a.set_rest_stop(std::nullopt, true, false)); },
       {"set_rest_stop none true false"}, R"({"auto_enabled":"none","manual_armed":"true","snooze":false})"},
      {"get_fuel_stop", [](A& a) { return outcome(a.get_fuel_stop()); }, {"get_fuel_stop"}, R"({"mode":"searching"})"},
      {"set_fuel_stop", [](A& a) { return outcome(a.set_fuel_stop(true, std::nullopt, true)); },
       {"set_fuel_stop true none true"}, R"({"auto_enabled":"true","manual_armed":"none","snooze":true})"},
      {"log", [](A& a) { return a.log().empty() ? std::string() : a.log().front(); }, {}, "12:00:00 fake controller"},
      {"status", [](A& a) { return util::dump_compact(a.status()["session"]); }, {}, R"({"game":"eut2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so calls() holds this operation alone. State such as engaged or the
    // camera is meant to carry over.
    fake->clear_calls();
    EXPECT_EQ(c.run(*remote), c.result);
    EXPECT_EQ(fake->calls(), c.calls);
  }
}

// Separates the two kinds of state a client leaves behind: a held button belongs to its connection
// and is let go, while engagement belongs to the shared controller and stays.
TEST_F(TwoEndpoints, DisconnectLetsGoOfOnlyWhatThisClientHeld) {
  ASSERT_TRUE(remote->engage());
  ASSERT_TRUE(remote->hold("horn", true));
  // Forgets the engage and the hold, so the next recorded call can only come from the clean-up
  // after the disconnect.
  fake->clear_calls();
  remote->disconnect();
  EXPECT_FALSE(remote->connected());
  // Disconnected is not closed: only stop() ends the client for good, which is why the request at
  // the end of this test can reconnect.
  EXPECT_FALSE(remote->closed());
  // The host's clean-up of the closed connection releases the client's button; the autopilot
  // stays engaged for the other interfaces.
  EXPECT_TRUE(testing::eventually([&] { return !fake->calls().empty(); }));
  // Comparing the whole list also shows that no release or disengage came along with the button.
  EXPECT_EQ(fake->calls(), std::vector<std::string>{"client_hold horn false"});
  EXPECT_EQ(outcome(remote->try_engaged()), "true");  // a later request connects again
}

// Two patches with one field each: after the first, max_speed_kmh is 100; the second names only
// loop_hz, so the result must be 100 and 25. A client that sent a full record built from defaults
// would undo the first patch.
TEST_F(TwoEndpoints, SettingsUpdatesKeepWhatThePatchDoesNotName) {
  ASSERT_TRUE(remote->update_settings(Json{{"max_speed_kmh", 100}}, false));
  ASSERT_TRUE(remote->update_settings(Json{{"loop_hz", 25}}, false));
  EXPECT_EQ(fake->live_settings().max_speed_kmh, 100);
  EXPECT_EQ(fake->live_settings().loop_hz, 25);
}

// With the host gone, the try_ forms must report failure, while the forms that cannot fail fall
// back on a cautious or remembered value.
TEST_F(TwoEndpoints, UnknownStateIsReportedAndNeverAnsweredWithDefaults) {
  ASSERT_TRUE(remote->update_settings(Json{{"max_speed_kmh", 100}}, false));
  ASSERT_TRUE(remote->set_feature("gps_drive", true));
  // These two reads matter beyond their checks: they let the client see the changed records that
  // it must still return after the host has gone.
  ASSERT_EQ(remote->settings().max_speed_kmh, 100);
  ASSERT_TRUE(remote->features().gps_drive);
  // False while the host is up, so the true expected from engaged() later cannot be a remembered
  // value; it is the answer for an unknown state.
  ASSERT_EQ(outcome(remote->try_engaged()), "false");

  host->close();

  // Tests whether there is a result at all, not the bool inside it: a result holding false would
  // still convert to true here.
  EXPECT_FALSE(remote->try_engaged());
  EXPECT_FALSE(remote->try_settings());
  EXPECT_FALSE(remote->try_features());
  EXPECT_FALSE(remote->try_status());
  // The infallible forms: engaged when unknown, and the last record the host reported.
  EXPECT_TRUE(remote->engaged());
  EXPECT_EQ(remote->settings().max_speed_kmh, 100);
  EXPECT_TRUE(remote->features().gps_drive);
  EXPECT_TRUE(checked_engaged(*remote).has_value() == false);
  // The same helper on the in-process fake does give a value, so the empty result above comes from
  // the lost host and not from the helper.
  EXPECT_TRUE(checked_engaged(*fake).has_value());
}

// stop() is final, unlike disconnect(): requests are refused with a fixed text and nothing tries
// to reconnect.
TEST_F(TwoEndpoints, AfterStopEveryRequestIsRefused) {
  remote->stop();
  EXPECT_EQ(outcome(remote->engage()), "error: remote autopilot client is closed");
  EXPECT_EQ(outcome(remote->try_status()), "error: remote autopilot client is closed");
  // camera() and log() have no way to return an error, so without a status they give 1 and an
  // empty list.
  EXPECT_EQ(remote->camera(), 1);
  EXPECT_TRUE(remote->log().empty());
  // start() does not reopen a stopped client, and a further disconnect() or stop() changes
  // nothing: closed() still holds at the end.
  remote->start();
  EXPECT_TRUE(remote->save_config());
  remote->disconnect();
  remote->stop();
  EXPECT_TRUE(remote->closed());
  // The engage above was refused on this side, so the controller never saw it.
  EXPECT_TRUE(fake->calls().empty());
}

// A client built directly over a hosted fake, on virtual time for the status cache.
struct RemoteOnVirtualTime : ::testing::Test {
  // Port 0 lets the system choose a free port, so the real one has to be read back from the
  // running server before the client can connect. The address and key are kept as members because
  // later tests start new hosts on the same port with the same key.
  void SetUp() override {
    auto bound = LoopbackListener::bind(0);
    ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
    auto hosted = host_service(std::move(bound.listener), testing::factory_of(fake), key);
    ASSERT_TRUE(hosted);
    host = std::move(*hosted);
    address = host->server()->address();
    auto connection = RpcClient::connect(address, key);
    ASSERT_TRUE(connection);
    // The client takes the virtual clock, so its cached status grows older only when a test calls
    // advance().
    remote = std::make_unique<RemoteAutopilot>(std::move(*connection), address, key, RpcClientOptions{}, clock);
  }
  // Counts how often the fake's status was read while f ran. The tests tell only zero (answered
  // from the cache) from more than zero (the host was asked), so they don't depend on how many
  // reads one request costs.
  int reads_of(const std::function<void()>& f) {
    const int before = fake->status_reads();
    f();
    return fake->status_reads() - before;
  }

  // Declared before remote, so the clock outlives the client that uses it.
  testing::VirtualClock clock;
  std::shared_ptr<FakeAutopilot> fake = std::make_shared<FakeAutopilot>();
  RpcKey key = RpcKey::generate();
  std::unique_ptr<ServiceHandle> host;
  ServiceAddress address;
  std::unique_ptr<RemoteAutopilot> remote;
};

// status(), camera() and log() all draw on the same cached record, so three calls at an age of 100
// ms cost no read.
TEST_F(RemoteOnVirtualTime, StatusReadsShareOneRequestFor200Ms) {
  EXPECT_GT(reads_of([&] { (void)remote->status(); }), 0);
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(reads_of([&] { (void)remote->status(); (void)remote->camera(); (void)remote->log(); }), 0);
  // The age is now 100 + 150 = 250 ms, past the 200 ms limit. Had the reads at 100 ms renewed the
  // record, it would count as only 150 ms old and no request would follow.
  clock.advance(std::chrono::milliseconds(150));
  EXPECT_GT(reads_of([&] { (void)remote->status(); }), 0);
}

TEST_F(RemoteOnVirtualTime, AReaderChangingItsStatusLeavesTheCachedOneAsTheHostSentIt) {
  auto status = remote->status();
  // A separate copy taken before the changes below, to compare the cache with.
  const Json sent = status;
  status["camera"] = 5;
  status["log"] = Json::array({"changed by the reader"});
  // Zero reads are part of the proof: a fresh answer from the host would also equal the sent one
  // and would hide a damaged cache.
  EXPECT_EQ(reads_of([&] {
              EXPECT_EQ(remote->status(), sent);
              EXPECT_TRUE(remote->log().empty() || remote->log().front() != "changed by the reader");
            }),
            0);
}

// The poller's read: the cached status itself while it is fresh; one held across a refresh stays
// as it was read.
TEST_F(RemoteOnVirtualTime, ASharedStatusIsTheCachedOneUntilAFreshReadReplacesIt) {
  auto first = checked_shared_status(*remote);
  ASSERT_TRUE(first);
  // The first * opens the result, the second follows the pointer. This copies the content, so a
  // later change to the shared object would be noticed.
  const Json as_read = **first;
  EXPECT_EQ(reads_of([&] {
              auto again = checked_shared_status(*remote);
              ASSERT_TRUE(again);
              // Compares addresses, not content: both readers must hold the very same object.
              EXPECT_EQ(again->get(), first->get());
              EXPECT_EQ(**again, *remote->try_status());
            }),
            0);
  clock.advance(kStatusCacheTtl);
  ASSERT_TRUE(remote->engage());
  auto fresh = checked_shared_status(*remote);
  ASSERT_TRUE(fresh);
  // first still holds the old object, so the new one cannot have been given its address, and
  // different pointers really mean different records.
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ((**fresh)["engaged"], true);
  EXPECT_EQ(**first, as_read);
}

// The clock stands still in this test, so expiry plays no part: the cache is filled or emptied by
// the replies alone.
TEST_F(RemoteOnVirtualTime, ActionRepliesFeedTheCache) {
  ASSERT_TRUE(remote->engage());
  EXPECT_EQ(reads_of([&] { EXPECT_EQ(remote->status()["engaged"], true); }), 0);
  // A reply without a status empties the cache.
  ASSERT_TRUE(remote->collision_reload_capture());
  EXPECT_GT(reads_of([&] { (void)remote->status(); }), 0);
}

// A refusal is a complete reply from the host, so the connection is still in step and the next
// command can use it.
TEST_F(RemoteOnVirtualTime, RefusalKeepsTheConnection) {
  EXPECT_EQ(outcome(remote->set_camera(3)), "error: camera preset must be 1 or 5");
  EXPECT_TRUE(remote->connected());
  EXPECT_TRUE(remote->set_camera(5));
}

// A query can be repeated without harm. An action may already have been carried out when the
// connection broke, so sending it again could do it twice; the caller gets the error instead.
TEST_F(RemoteOnVirtualTime, LostConnectionResendsQueriesButNeverActions) {
  // The host goes and another takes the same port.
  host->close();
  auto fake2 = std::make_shared<FakeAutopilot>();
  auto bound = LoopbackListener::bind(address.port);
  ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
  // The new host must have the same key, or the client's reconnect would fail in the handshake.
  auto hosted = host_service(std::move(bound.listener), testing::factory_of(fake2), key);
  ASSERT_TRUE(hosted);
  fake2->clear_calls();

  // The query fails on the old connection, reconnects and asks the new host.
  EXPECT_EQ(outcome(remote->get_rest_stop()), R"({"mode":"idle"})");
  EXPECT_EQ(fake2->calls(), std::vector<std::string>{"get_rest_stop"});

  (*hosted)->close();
  auto fake3 = std::make_shared<FakeAutopilot>();
  bound = LoopbackListener::bind(address.port);
  ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
  hosted = host_service(std::move(bound.listener), testing::factory_of(fake3), key);
  ASSERT_TRUE(hosted);
  fake3->clear_calls();

  // The action fails on the old connection and is not sent again; the next one reconnects.
  EXPECT_NE(outcome(remote->engage()), "ok");
  // The failed action leaves the client disconnected, so the next request starts with a new
  // connection instead of failing on the old one.
  EXPECT_FALSE(remote->connected());
  EXPECT_TRUE(fake3->calls().empty());
  EXPECT_TRUE(remote->engage());
  // Exactly one engage: the second call's own, with no late copy of the first.
  EXPECT_EQ(fake3->calls(), std::vector<std::string>{"engage"});
}

// The host goes and a new one takes the port, but the first connection to it is dropped before
// its handshake (a host busy with a flood, a client slow to speak): the reconnect tries again and
// the query is answered.
TEST_F(RemoteOnVirtualTime, AReconnectDroppedBeforeItsHandshakeIsTriedAgain) {
  namespace asio = boost::asio;
  host->close();
  auto fake2 = std::make_shared<FakeAutopilot>();
  asio::io_context io;
  asio::ip::tcp::acceptor dropping(io);
  dropping.open(asio::ip::tcp::v4());
  // Has to come after open() and before bind() to take effect; it lets the port be bound again
  // although connections of the closed host may still linger on it.
  dropping.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  dropping.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), address.port));
  // Listening starts before the thread does, so the client's connect finds a queue to wait in,
  // however late accept() runs.
  dropping.listen();
  // Lives outside the thread so the host stays up after the lambda returns. This thread touches it
  // only after join().
  std::unique_ptr<ServiceHandle> next;
  // Needs a thread of its own, because get_rest_stop() below blocks until some host has answered.
  // A failed ASSERT in here leaves only the lambda, not the test.
  std::thread takes_over([&] {
    asio::ip::tcp::socket first(io);
    dropping.accept(first);
    first.close();  // dropped without a word
    dropping.close();
    auto bound = LoopbackListener::bind(address.port);
    ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
    auto hosted = host_service(std::move(bound.listener), testing::factory_of(fake2), key);
    ASSERT_TRUE(hosted);
    next = std::move(*hosted);
  });
  EXPECT_EQ(outcome(remote->get_rest_stop()), R"({"mode":"idle"})");
  // The check before this is an EXPECT, so the join is always reached; destroying a thread that is
  // still joinable would end the whole program.
  takes_over.join();
  EXPECT_TRUE(remote->connected());
}

// Two different failures: the first call loses an established connection and its resend finds
// nobody, the second starts without a connection and reports the connect error itself.
TEST_F(RemoteOnVirtualTime, QueryReportsTheFirstErrorWhenTheResendFails) {
  host->close();
  const auto first = remote->get_tuning();
  ASSERT_FALSE(first);
  EXPECT_FALSE(remote->connected());
  // Reconnecting to nobody: the connect's own text.
  const auto second = remote->get_tuning();
  ASSERT_FALSE(second);
  // Searches for the fixed part only, since the port that follows differs from run to run.
  EXPECT_NE(second.error().message.find("connection refused at 127.0.0.1:"), std::string::npos) << second.error().message;
}

}  // namespace
}  // namespace drovara::service

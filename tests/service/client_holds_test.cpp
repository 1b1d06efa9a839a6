/*
 * Checks how button holds of several clients are merged into single presses and releases, and who
 * is answerable for the analog controls. The first tests call ClientHolds directly with a
 * recording controller and made-up client numbers. The later ones send commands through a running
 * server and drop clients by resetting their pointers. That clean-up happens on the server's side,
 * so those tests wait for the disconnect count before they compare the recorded calls.
 */
#include "service/client_holds.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "service_fixture.hpp"

namespace drovara::service {
namespace {

using Calls = std::vector<std::string>;
using testing::RecordingController;
using testing::ServiceFixture;

util::Json hold(const char* name, bool pressed) { return {{"cmd", "hold"}, {"name", name}, {"pressed", pressed}}; }

// Waits until the server has run the clean-up of `n` disconnected clients.
void wait_for_disconnects(ServiceFixture& f, int n) {
  // Polls for at most 400 times 5 ms, about two seconds, so a clean-up that does not come fails
  // the test instead of hanging it.
  for (int i = 0; i < 400 && f.dispatcher->disconnects.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A fatal failure here leaves only this helper; the calling test carries on with its next line.
  ASSERT_EQ(f.dispatcher->disconnects.load(), n);
}

// The holders of a button form a set, so client 2 pressing twice still counts once. Horn goes from
// {1} to {1, 2}, then {2}, then empty, and only the first and last steps reach the controller.
TEST(ClientHolds, ControllerHearsOnlyChangesOfTheUnion) {
  RecordingController c;
  ClientHolds holds;
  EXPECT_TRUE(holds.apply_client_hold(c, "horn", true, 1));
  EXPECT_TRUE(holds.apply_client_hold(c, "horn", true, 2));
  EXPECT_TRUE(holds.apply_client_hold(c, "horn", true, 2));
  EXPECT_TRUE(holds.apply_client_hold(c, "horn", false, 1));
  EXPECT_EQ(holds.holders("horn"), (std::set<std::uint64_t>{2}));
  EXPECT_TRUE(holds.apply_client_hold(c, "horn", false, 2));
  EXPECT_TRUE(holds.apply_client_hold(c, "light", false, 1));  // not held: no call, no entry
  EXPECT_FALSE(holds.held_by_any_client("light"));
  EXPECT_EQ(c.calls(), (Calls{"press horn", "release horn"}));
}

TEST(ClientHolds, RefusedPressLeavesNoRecord) {
  RecordingController c;
  c.refuse_button("bogus");
  ClientHolds holds;
  auto r = holds.apply_client_hold(c, "bogus", true, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown button 'bogus'");
  EXPECT_FALSE(holds.held_by_any_client("bogus"));
  // The second attempt reaches the controller again. Had the refused press been recorded, the
  // button would look held and this call would send nothing.
  EXPECT_FALSE(holds.apply_client_hold(c, "bogus", true, 1));  // starts again from not held
  EXPECT_EQ(c.calls(), (Calls{"press bogus", "press bogus"}));
}

TEST(ClientHolds, RevisionChangeReleasesHeldButtonsBeforeForgettingThem) {
  RecordingController c;
  ClientHolds holds(7);
  ASSERT_TRUE(holds.apply_client_hold(c, "horn", true, 1));
  ASSERT_TRUE(holds.apply_client_hold(c, "horn", true, 2));
  ASSERT_TRUE(holds.apply_client_hold(c, "beacon", true, 2));
  holds.set_analog_owner(1);
  holds.refresh_vehicle_revision(c);  // same revision: nothing happens
  EXPECT_TRUE(holds.held_by_any_client("horn"));

  c.set_revision(8);
  holds.refresh_vehicle_revision(c);
  EXPECT_EQ(holds.vehicle_revision(), 8);
  EXPECT_FALSE(holds.held_by_any_client("horn"));
  EXPECT_FALSE(holds.held_by_any_client("beacon"));
  EXPECT_FALSE(holds.analog_owner());
  // Horn had two holders but is released once, and beacon goes first although it was pressed
  // later.
  EXPECT_EQ(c.calls(), (Calls{"press horn", "press beacon", "release beacon", "release horn"}));
}

// Both ends of the signed 64-bit range are read exactly. One above the top, a float such as 3.0, a
// string, or a vehicle that is no object gives no revision.
TEST(ClientHolds, VehicleRevisionMustBeASigned64BitInteger) {
  struct Case {
    const char* status;
    std::optional<std::int64_t> revision;
  };
  const Case cases[] = {
      {R"({"vehicle":{"revision":3}})", 3},
      {R"({"vehicle":{"revision":-9223372036854775808}})", INT64_MIN},
      {R"({"vehicle":{"revision":9223372036854775807}})", INT64_MAX},
      {R"({"vehicle":{"revision":9223372036854775808}})", std::nullopt},
      {R"({"vehicle":{"revision":3.0}})", std::nullopt},
      {R"({"vehicle":{"revision":"3"}})", std::nullopt},
      {R"({"vehicle":3})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vehicle_revision_of(util::parse_json(c.status).value()), c.revision) << c.status;
  }
}

TEST(ClientHolds, DisconnectReleasesWhatOnlyThatClientHeld) {
  ServiceFixture f;
  auto a = f.connect();
  auto b = f.connect();
  ASSERT_TRUE(a->request(hold("horn", true)));
  ASSERT_TRUE(b->request(hold("horn", true)));
  ASSERT_TRUE(a->request(hold("beacon", true)));
  // Sending the command is enough to become the analog owner, even with no control values in it.
  ASSERT_TRUE(a->request({{"cmd", "set_controls"}}));
  a.reset();
  wait_for_disconnects(f, 1);
  // Horn stays pressed because the second client still holds it. Beacon had no other holder, and
  // the neutral call follows because the dropped client owned the analog controls.
  EXPECT_EQ(f.controller->calls(), (Calls{"press horn", "press beacon", "release beacon", "neutral"}));
  EXPECT_EQ(f.server->state().holds().holders("horn"), (std::set<std::uint64_t>{2}));
}

TEST(ClientHolds, AnalogControlsAreLeftAloneWhenEngagedOrOwnedByAnother) {
  ServiceFixture f;
  auto a = f.connect();
  auto b = f.connect();
  auto c = f.connect();
  ASSERT_TRUE(a->request({{"cmd", "set_controls"}}));
  ASSERT_TRUE(b->request({{"cmd", "set_controls"}}));  // B owns them now
  // The first client lost ownership when the second sent its own controls, so dropping it must not
  // disturb what the second one set.
  a.reset();
  wait_for_disconnects(f, 1);
  ASSERT_TRUE(c->request({{"cmd", "engage"}}));  // clears the owner
  b.reset();
  wait_for_disconnects(f, 2);
  ASSERT_TRUE(c->request({{"cmd", "set_controls"}}));
  c.reset();  // engaged: the controls are the autopilot's
  wait_for_disconnects(f, 3);
  EXPECT_EQ(f.controller->calls(), Calls{});
}

TEST(ClientHolds, RevisionChangeBetweenCommandsReleasesInTheGame) {
  ServiceFixture f;
  auto a = f.connect();
  ASSERT_TRUE(a->request(hold("horn", true)));
  f.controller->set_revision(9);
  // The echo touches no button itself; the release comes from the revision check that runs along
  // with a command.
  ASSERT_TRUE(a->request({{"cmd", "echo"}}));
  EXPECT_EQ(f.controller->calls(), (Calls{"press horn", "release horn"}));
  a.reset();
  wait_for_disconnects(f, 1);
  EXPECT_EQ(f.controller->calls().size(), 2u);  // nothing left to release
}

TEST(ClientHolds, DisconnectWhileStoppingReleasesNothing) {
  ServiceFixture f;
  auto a = f.connect();
  ASSERT_TRUE(a->request(hold("horn", true)));
  f.server->stop();
  // Read without waiting: by the time stop() returns, the clean-up of the connected client has
  // already been counted.
  EXPECT_EQ(f.dispatcher->disconnects.load(), 1);
  EXPECT_EQ(f.controller->calls(), (Calls{"press horn"}));
}

}  // namespace
}  // namespace drovara::service

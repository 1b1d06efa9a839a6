// The GameLink interface over a real section, and the UnavailableLink fallback.
#include "shm/game_link.hpp"

#include <future>

#include "link_fixture.hpp"

namespace drovara::shm::test {
namespace {

using GameLinkOverShm = LinkTest;

// No plug-in exists at first, so connect reports that and the link stays closed. Reading telemetry
// then fails with its own Unavailable error rather than returning an empty snapshot.
TEST_F(GameLinkOverShm, ConnectReturnsItsError) {
  auto link = make_game_link(std::nullopt, options());
  auto none = link->connect(false, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, msg::kPluginNotActive);
  EXPECT_FALSE(link->is_connected());
  auto read = link->read_telemetry();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (ShmError{ShmErrorKind::Unavailable, "not connected - call connect() first"}));

  // Both plug-ins live until the end of the test. Neither the factory nor connect is given a game
  // here, so two live sections are ambiguous and connect refuses to pick one.
  auto ets = plugin("eut2", 1);
  auto ats = plugin("ats", 2);
  auto both = link->connect(false, std::nullopt);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, ShmErrorKind::BothGamesActive);
  EXPECT_EQ(both.error().message, "Both ETS2 and ATS are active; select a game explicitly");
}

// "ETS2" is not an accepted id, so the call must leave both the choice and the open connection
// alone. A valid id of the other game drops the connection, and the new choice takes effect at the
// next connect.
TEST_F(GameLinkOverShm, SelectGameIgnoresABadChoice) {
  auto ets = plugin("eut2", 1);
  auto ats = plugin("ats", 2);
  auto link = make_game_link("eut2", options());
  ASSERT_TRUE(link->connect(false, std::nullopt));
  link->select_game("ETS2");
  EXPECT_TRUE(link->is_connected());
  EXPECT_EQ(link->selected_game(), "eut2");
  link->select_game("ats");
  EXPECT_FALSE(link->is_connected());
  EXPECT_EQ(link->selected_game(), "ats");
  ASSERT_TRUE(link->connect(false, std::nullopt));
  EXPECT_EQ(link->live_game_id(), "ats");
}

TEST_F(GameLinkOverShm, TapPressesHoldsAndReleases) {
  dt::VirtualClock clock;
  auto p = plugin();
  p->set<std::uint8_t>(off::paused, 1);
  p->publish();
  auto link = make_game_link(std::nullopt, options(&clock));
  ASSERT_TRUE(link->connect(false, std::nullopt));
  auto unknown = link->tap_button("hornn", 1s);  // fails before any sleep
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ShmErrorKind::UnknownButton);
  EXPECT_EQ(display_error(unknown.error()), "unknown button 'hornn'");

  // tap_button blocks for the whole hold, so it runs on its own thread. Waiting for the sleeper
  // first matters: the button is then known to be down, and the advance cannot happen before the
  // sleep it is meant to end.
  auto pending = std::async(std::launch::async, [&] { return link->tap_button("horn", 300ms); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(p->read_control().block.button(*button_index("horn")));
  clock.advance(300ms);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_FALSE(p->read_control().block.button(*button_index("horn")));
  // The tap lets go of the button but keeps control of the game.
  EXPECT_TRUE(link->has_control());
}

TEST(UnavailableGameLink, AnswersAsIfNoGameRan) {
  // A bad game name does not make the factory fail. It returns a link that keeps the reason and
  // gives it back as the error of the calls compared with expected below.
  auto link = make_game_link("ETS2");
  const std::string why = "game must be 'ets2', 'eut2', 'ats', or None (got 'ETS2')";
  ASSERT_NE(dynamic_cast<UnavailableLink*>(link.get()), nullptr);
  EXPECT_FALSE(link->is_connected());
  // connect reports success even though is_connected stays false, so callers cannot take its
  // result as proof of a live game.
  EXPECT_TRUE(link->connect(true, std::nullopt));
  EXPECT_FALSE(link->has_control());
  EXPECT_EQ(link->live_game_id(), std::nullopt);
  EXPECT_TRUE(link->release_if_no_buttons());
  link->release_control();
  link->note_alive();

  const ShmError expected{ShmErrorKind::Unavailable, why};
  EXPECT_EQ(link->read_telemetry().error(), expected);
  EXPECT_EQ(link->acquire_control(true).error(), expected);
  EXPECT_EQ(link->set_controls(0.1, {}, {}, {}).error(), expected);
  EXPECT_EQ(link->set_button("horn", true).error(), expected);
  EXPECT_EQ(link->tap_button("horn", 1s).error(), expected);
  EXPECT_EQ(link->set_camera(1).error(), expected);

  // The refused name from the factory does not count as a selection.
  EXPECT_EQ(link->selected_game(), std::nullopt);
  link->select_game("ETS2");  // stored as given
  EXPECT_EQ(link->selected_game(), "ETS2");
}

}  // namespace
}  // namespace drovara::shm::test

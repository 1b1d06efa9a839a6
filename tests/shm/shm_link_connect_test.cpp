// Creating a link, finding and adopting the game's section, session liveness and telemetry reads,
// against real shared sections written by the plug-in side.
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <future>
#include <memory>
#include <string_view>

#include "link_fixture.hpp"
#include "platform/shared_section.hpp"
#include "shm/shm_error.hpp"
#include "support/outside_peer.hpp"

namespace drovara::shm::test {
namespace {

// Matching is exact: capitals, a trailing space and the empty text are refused, not trimmed or
// read as "no choice". Both "ets2" and "eut2" are stored as "eut2", the id the section names end
// with, and a missing choice stays missing. Rows that must fail leave stored empty, since nothing
// is compared with it.
TEST(GameChoice, AcceptsOnlyTheExactGameIds) {
  struct Case {
    std::optional<std::string> given;
    bool ok;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {std::nullopt, true, std::nullopt}, {"ets2", true, "eut2"}, {"eut2", true, "eut2"}, {"ats", true, "ats"},
      {"ETS2", false, {}},                {"ATS", false, {}},     {"", false, {}},        {"eut2 ", false, {}},
  };
  for (const auto& c : cases) {
    auto link = ShmLink::create(c.given);
    ASSERT_EQ(link.has_value(), c.ok) << c.given.value_or("<none>");
    if (c.ok) {
      EXPECT_EQ(link->selected_game(), c.stored);
    } else {
      EXPECT_EQ(link.error().kind, ShmErrorKind::InvalidArgument);
      // *c.given has a value here, because the one row without a text is accepted and takes the
      // other branch.
      EXPECT_EQ(link.error().message, "game must be 'ets2', 'eut2', 'ats', or None (got '" + *c.given + "')");
    }
  }
}

// An error carries its bare message, and the wording for people is added by kind on display:
// "hornn" is wrapped in a phrase, "boom" gets the "OS error: " prefix, and a seqlock timeout is
// shown unchanged. Tests that compare error().message therefore expect no prefix, while those that
// use display_error() do.
TEST(ShmErrorText, DisplayFormsOfButtonAndOsErrors) {
  EXPECT_EQ(display_error({ShmErrorKind::UnknownButton, "hornn"}), "unknown button 'hornn'");
  EXPECT_EQ(display_error({ShmErrorKind::Os, "boom"}), "OS error: boom");
  EXPECT_EQ(display_error({ShmErrorKind::SeqlockTimeout, msg::kSeqlockNeverSettled}), msg::kSeqlockNeverSettled);
}

using Connect = LinkTest;

TEST_F(Connect, WithoutPluginFailsAfterOneAttempt) {
  dt::VirtualClock clock;  // a retry would sleep on it and hang the test
  auto link = make_link(std::nullopt, &clock);
  auto once = link.connect(false);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().kind, ShmErrorKind::Unavailable);
  EXPECT_EQ(once.error().message,
            "ETS2/ATS Drovara plugin is not active. Start the game with tarvossa.dll in bin\\win_x64\\plugins\\ and "
            "load a profile.");
  // Waiting with a limit of zero also ends without a sleep, but it reports the timeout rather than
  // the advice on starting the game, so callers can tell the two endings apart by message although
  // both are of kind Unavailable.
  auto zero = link.connect(true, 0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), (ShmError{ShmErrorKind::Unavailable, "timed out waiting for the game plugin"}));
  EXPECT_FALSE(link.is_connected());
}

TEST_F(Connect, AdoptsTheOneLiveGame) {
  auto ets = plugin("eut2", 77);
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(link.section_name(), base + ".eut2");
  EXPECT_EQ(link.live_game_id(), "eut2");
  // The session id 77 written by the plug-in side comes back through the link's own mapping, which
  // shows that the adopted section is the shared one and not an empty one of the same name.
  auto frame = link.read_telemetry();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->session_id, 77u);
  ASSERT_TRUE(link.connect(false));  // already live: nothing changes
  EXPECT_EQ(link.section_name(), base + ".eut2");
}

TEST_F(Connect, BothGamesLiveNeedAChoice) {
  auto ets = plugin("eut2", 1);
  auto ats = plugin("ats", 2);
  auto link = make_link();
  auto both = link.connect(true, 10s);  // ends the search at once, even when waiting
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), (ShmError{ShmErrorKind::BothGamesActive, "Both ETS2 and ATS are active; select a game explicitly"}));
  EXPECT_FALSE(link.is_connected());

  // The failed search leaves the link usable. Choosing "ats" narrows the candidates to one
  // section, so the two games that are still live no longer conflict.
  ASSERT_TRUE(link.select_game("ats"));
  ASSERT_TRUE(link.connect(false));
  EXPECT_EQ(link.live_game_id(), "ats");
  EXPECT_EQ(link.section_name(), base + ".ats");
}

TEST_F(Connect, LayoutMismatchEndsTheSearchEvenWithAnotherLiveGame) {
  auto ets = plugin("eut2", 1);
  auto ats = plugin("ats", 2);
  // Only the header of the ETS2 section is altered, to version 4 and 1000 bytes, while the ATS one
  // stays valid. The expected message quotes these figures beside the client's own v5 and 1112 B,
  // so it has to be updated whenever the layout grows.
  store<std::uint32_t>(ets->section(), off::layout_version, 4);
  store<std::uint32_t>(ets->section(), off::total_size, 1000);
  auto link = make_link();
  // A mismatch is final: the link neither goes on to take the good ATS section nor spends the ten
  // seconds on retries, since waiting cannot change the layout.
  auto r = link.connect(true, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ShmErrorKind::LayoutMismatch);
  EXPECT_EQ(r.error().message,
            "shared memory layout mismatch (plugin v4, 1000 B; client v5, 1112 B) - rebuild the DLL and reinstall so "
            "both sides match");
}

TEST_F(Connect, LegacyPluginIsExplainedButNotWithAnOverride) {
  dt::PluginSide legacy(base, live());  // a plug-in of the earlier layout writes the bare name
  auto link = make_link();
  auto r = link.connect(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ShmError{ShmErrorKind::LayoutMismatch,
                                 "shared memory layout mismatch: legacy game plugin; update the DLL and Drovara together"}));

  // The link was made before the variable was set, so the name is read on connect and not at
  // creation. Nothing lives under the override, and the legacy section still present under the
  // bare name is no longer looked at, which leaves the plain not-active error.
  env.set("TARVOSSA_SHM", "Local\\" + dt::unique_name("override"));
  auto overridden = link.connect(false);
  ASSERT_FALSE(overridden);
  EXPECT_EQ(overridden.error().message, msg::kPluginNotActive);
}

TEST_F(Connect, OverrideNameIsTheOnlyCandidateAndEmptyCountsAsUnset) {
  auto ets = plugin("eut2", 5);
  const std::string own = "Local\\" + dt::unique_name("override");
  dt::PluginSide mine(own, live("ats", 6));
  env.set("TARVOSSA_SHM", own);
  auto link = make_link("eut2");  // the override wins over the choice
  ASSERT_TRUE(link.connect(false));
  EXPECT_EQ(link.section_name(), own);
  // The live id is taken from what the section holds: its name says nothing of a game and the
  // choice was "eut2", yet the answer is "ats".
  EXPECT_EQ(link.live_game_id(), "ats");

  env.set("TARVOSSA_SHM", "");
  // The disconnect is needed for the new environment to matter, because connect() on a live link
  // changes nothing and would keep the override's section.
  link.disconnect();
  ASSERT_TRUE(link.connect(false));
  EXPECT_EQ(link.section_name(), base + ".eut2");
}

TEST_F(Connect, SkipsSectionsWithoutARunningGame) {
  struct Case {
    const char* what;
    std::function<void(dt::PluginSide::Options&)> change;
  };
  const auto reused = dt::unrelated_process();  // has a crashed game's id, holds no section
  const Case cases[] = {
      {"exited game process", [](auto& o) { o.game_process_id = dead_pid(); }},
      {"game id reused by another process", [&](auto& o) { o.game_process_id = reused->pid(); }},
      {"no game process", [](auto& o) { o.game_process_id = 0; }},
      {"telemetry inactive", [](auto& o) { o.telemetry_active = false; }},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // Windows cannot cheaply tell which processes map a section: a running owner id counts.
    if (std::string_view(c.what) == "game id reused by another process") continue;
#endif
    // Every row starts from a description that would be adopted and spoils a single value, so a
    // failing row points at the one condition that was not checked. The section is made anew in
    // each pass and goes out of scope before the next.
    auto o = live();
    c.change(o);
    dt::PluginSide p(base + ".eut2", o);
    auto link = make_link();
    auto r = link.connect(false);
    ASSERT_FALSE(r) << c.what;
    // A section left behind by a dead or inactive game gives the same message as no plug-in at
    // all: it is passed over, not reported as an error of its own.
    EXPECT_EQ(r.error().message, msg::kPluginNotActive) << c.what;
  }
}

TEST_F(Connect, AdoptsAPluginOfAnotherMakeAndLeavesItsSection) {
  dt::OutsidePeer game(dt::OutsidePeer::Role::Plugin, base + ".eut2");
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));
  auto frame = link.read_telemetry();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->session_id, 0x0DD5'EC7E'0000'0001ULL);
  // The frame names the peer's process as the game, so the link took over a section that it did
  // not fill itself.
  EXPECT_EQ(frame->game_process_id, game.pid());
  link.disconnect();

  // Opening the name once more shows what the disconnect left. An open makes the section when
  // there is none, so existed() is what proves that this one was still there; the magic and the
  // process id prove that its content was not cleared.
  platform::OsError err;
  auto again = platform::SharedSection::open(base + ".eut2", kSectionSize, err);
  ASSERT_TRUE(again) << err.message;
  EXPECT_TRUE(again->existed());
  EXPECT_EQ(load<std::uint32_t>(again->data(), off::magic), kMagic);
  EXPECT_EQ(load<std::uint32_t>(again->data(), off::game_process_id), game.pid());
}

TEST_F(Connect, SectionThatCannotBeOpenedIsAnOsError) {
#ifdef _WIN32
  // Object names may be long on Windows; a folder of the object namespace that does not exist
  // is refused (ERROR_PATH_NOT_FOUND).
  env.set("TARVOSSA_SHM", "Local\\no\\such\\folder");
#else
  // A shared memory name on Linux may have at most 255 characters, so with 300 the open itself
  // fails, whether or not a game is running.
  env.set("TARVOSSA_SHM", "Local\\" + std::string(300, 'x'));
#endif
  auto link = make_link();
  // An OS error ends the search at once, like a layout mismatch, and is not retried until the ten
  // seconds are over.
  auto r = link.connect(true, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ShmErrorKind::Os);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the text starts with the prefix.
  EXPECT_EQ(display_error(r.error()).rfind("OS error: ", 0), 0u);
#ifdef _WIN32
  EXPECT_EQ(r.error().message, "CreateFileMappingW(Local\\no\\such\\folder) failed: 3");
#endif
}

// A live game's section that others may open is somebody's way into the game's controls: the
// controller refuses it at once, with the object and the way out.
TEST_F(Connect, ASectionOthersMayOpenIsRefusedWithTheWayOut) {
  const std::string name = dt::unique_name("open-to-all");
  {
#ifdef _WIN32
    // The security descriptor grants full access to everyone, the counterpart of mode 0666 in the
    // other branch.
    dt::OutsidePeer game(dt::OutsidePeer::Role::Plugin, name, dt::PeerMaker{nullptr, 0, "D:(A;;GA;;;WD)"});
    const std::string says = "OS error: shared memory " + name + " may be opened by others (";
    const std::string way_out =
        "); end the program that holds it or set TARVOSSA_SHM to a name of your own for both the game and Drovara";
#else
    dt::OutsidePeer game(dt::OutsidePeer::Role::Plugin, name, {nullptr, 0666});
    // section_object_name() returns the name with its leading slash, so it can be appended to
    // /dev/shm directly to give the path that the message and its rm command must show.
    const std::string object = "/dev/shm" + *platform::section_object_name(name);
    const std::string says = "OS error: shared memory " + object + " may be opened by group or others (mode 0666";
    const std::string way_out = "); remove it (rm " + object +
                                ", as its owner or root) or set TARVOSSA_SHM to a name of your own for both the game "
                                "and Drovara";
#endif
    env.set("TARVOSSA_SHM", name);
    auto link = make_link();
    auto r = link.connect(true, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ShmErrorKind::Os);
    const std::string text = display_error(r.error());
    EXPECT_EQ(text.rfind(says, 0), 0u) << text;
    // std::min keeps the subtraction from wrapping when the text is shorter than the expected
    // ending. The whole text is then compared and the check fails with a readable message, where
    // substr would otherwise throw for a start past the end.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), way_out.size())), way_out) << text;
#ifndef _WIN32
    // Here nothing may stand between the two parts. On Windows the words inside the parentheses
    // are left open, so only the start and the end are checked.
    EXPECT_EQ(text, says + way_out);
#endif
  }
#ifndef _WIN32
  // The link and the peer are gone by now, but a POSIX shared memory object stays until its name
  // is removed. The true result also shows that the refusal did not delete somebody else's object.
  EXPECT_TRUE(platform::SharedSection::remove(name));
#endif
}

// A look that finds no game keeps its section mapped for the next look, one mapping a name
// however often it looks, and a disconnect gives it up.
TEST_F(Connect, LooksKeepOneMappingOfEachNameUntilTheDisconnect) {
  const std::string name = "Local\\" + dt::unique_name("looked-into");
  env.set("TARVOSSA_SHM", name);
  auto link = make_link();
  // Were the name mapped again at every look, three looks would leave three mappings where the
  // next check wants one.
  for (int look = 0; look < 3; ++look) ASSERT_FALSE(link.connect(false));
  EXPECT_EQ(dt::mappings_in_this_process(name), 1);
  link.disconnect();
  EXPECT_EQ(dt::mappings_in_this_process(name), 0);
}

// What an open of the name would find is what a look finds, though the last look's section is
// kept: a name made anew is looked into anew, with the open's refusal of a section that others
// may open.
TEST_F(Connect, AKeptLookFollowsTheNameAndItsChecks) {
#ifdef _WIN32
  GTEST_SKIP() << "a name stays with its section while a handle to it is open: it cannot be made anew meanwhile";
#else
  struct Case {
    const char* between_looks;
    bool remade_by_a_game;
    unsigned mode;  // the mode of the object under the name at the second look
    bool connects;
  };
  const Case cases[] = {
      {"the name made anew by a game", true, 0600, true},
      {"the name made anew by a game, open to all", true, 0666, false},
      {"the kept object opened to the group", false, 0640, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.between_looks);
    const std::string name = dt::unique_name("kept-look");
    env.set("TARVOSSA_SHM", name);
    auto link = make_link();
    // Even a look without a game makes and maps the object, which is why the name can be removed
    // or its mode changed below.
    ASSERT_FALSE(link.connect(false));  // no game yet: the look is kept
    std::unique_ptr<dt::OutsidePeer> game;
    if (c.remade_by_a_game) {
      // Removing a name does not touch mappings of the old object, so the link's kept one stays
      // valid but cut off. The peer then creates a different object under the same name, and a
      // link that trusted its kept mapping would never see that game.
      ASSERT_TRUE(platform::SharedSection::remove(name));
      game = std::make_unique<dt::OutsidePeer>(dt::OutsidePeer::Role::Plugin, name, dt::PeerMaker{nullptr, c.mode});
    } else {
      // This is still the object the link has mapped, and no game is in it. The refusal must
      // therefore come from checking the mode again at the second look, and read access for the
      // group, as in 0640, is enough to cause it.
      ASSERT_EQ(::chmod(("/dev/shm" + *platform::section_object_name(name)).c_str(), c.mode), 0);
    }
    auto r = link.connect(false);
    EXPECT_EQ(r.has_value(), c.connects);
    EXPECT_EQ(link.is_connected(), c.connects);
    if (!c.connects) {
      ASSERT_FALSE(r);
      const std::string object = "/dev/shm" + *platform::section_object_name(name);
      // The mode is printed as octal digits worked out one by one: 0640 is 416, and 416 / 64 = 6,
      // 416 / 8 % 8 = 4 and 416 % 8 = 0 give "0640".
      EXPECT_EQ(display_error(r.error()), "OS error: shared memory " + object +
                                              " may be opened by group or others (mode 0" + std::to_string(c.mode / 64) +
                                              std::to_string(c.mode / 8 % 8) + std::to_string(c.mode % 8) +
                                              "); remove it (rm " + object +
                                              ", as its owner or root) or set TARVOSSA_SHM to a name of your own for "
                                              "both the game and Drovara");
    }
    link.disconnect();
  }
#endif
}

TEST_F(Connect, WaitsForThePluginToAppear) {
  dt::VirtualClock clock;
  auto link = make_link(std::nullopt, &clock);
  auto pending = std::async(std::launch::async, [&] { return link.connect(true, 10s); });
  // Waiting until the link sleeps makes sure that its first attempt has already failed. Without
  // this the plug-in might be up before that attempt, and the retry would go untested.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto ets = plugin();
  // One retry interval is enough to wake the link. Its ten seconds are counted on the virtual
  // clock, while the five seconds below are real time and only bound a hang.
  clock.advance(250ms);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_TRUE(link.is_connected());
}

TEST_F(Connect, WaitingEndsAtTheDeadline) {
  dt::VirtualClock clock;
  auto link = make_link(std::nullopt, &clock);
  const auto start = clock.steady_now();
  auto pending = std::async(std::launch::async, [&] { return link.connect(true, 1s); });
  // Four steps of 250 ms bring the clock exactly to the limit. The link must give up there: a
  // further sleep would never be woken, and the future would not become ready.
  for (int i = 0; i < 4; ++i) wake_sleeper(clock, 250ms);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, msg::kWaitTimedOut);
  EXPECT_EQ(clock.steady_now() - start, 1000ms);  // attempts at 0, 250, 500, 750 and 1000 ms
}

TEST_F(Connect, HugeTimeoutWaitsWithoutOverflow) {
  dt::VirtualClock clock;
  auto link = make_link(std::nullopt, &clock);
  // Adding the largest duration to the current time exceeds the clock's range. A deadline that
  // wrapped into the past would end the wait at the first check, so the second sleep awaited below
  // is the proof that it did not.
  auto pending = std::async(std::launch::async, [&] { return link.connect(true, platform::Clock::Duration::max()); });
  wake_sleeper(clock, 250ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // still waiting, not timed out
  auto ets = plugin();
  clock.advance(250ms);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
}

TEST_F(Connect, PluginRestartEndsTheSessionUntilReconnected) {
  auto first = plugin("eut2", 100);
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));
  dt::PluginSide second(base + ".eut2", live("eut2", 200));  // reopens the same section
  // The section belongs to a live game again, but it describes session 200 while the link adopted
  // session 100, so the old connection does not silently carry over to the new one.
  EXPECT_FALSE(link.is_connected());
  ASSERT_TRUE(link.read_telemetry());  // still mapped: reads whatever the section holds
  EXPECT_EQ(link.read_telemetry()->session_id, 200u);
  // Since the link no longer counts as live, this connect is not the no-op it would be on a live
  // link: it adopts session 200.
  ASSERT_TRUE(link.connect(false));
  EXPECT_TRUE(link.is_connected());
}

TEST_F(Connect, ReadsNeedAMappingOnly) {
  auto link = make_link();
  EXPECT_EQ(link.live_game_id(), std::nullopt);
  auto unconnected = link.read_telemetry();
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error(), (ShmError{ShmErrorKind::Unavailable, "not connected - call connect() first"}));

  auto ets = plugin();
  ASSERT_TRUE(link.connect(false));
  store<std::uint32_t>(ets->section(), off::game_process_id, dead_pid());  // the game ended
  EXPECT_FALSE(link.is_connected());
  // Liveness and reading are separate: the process check fails, yet the last frame can still be
  // read while the mapping is held. A caller that needs a running game has to ask is_connected()
  // as well.
  EXPECT_TRUE(link.read_telemetry());

  link.disconnect();
  auto after = link.read_telemetry();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, msg::kNotConnected);
}

TEST_F(Connect, WedgedPluginTimesOutAndTheLinkStays) {
  auto ets = plugin();
  auto link = make_link();
  ASSERT_TRUE(link.connect(false));
  // From here the seqlock does not settle, so the reader gives up with an error instead of handing
  // out a half-written frame.
  ets->wedge();
  auto r = link.read_telemetry();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ShmError{ShmErrorKind::SeqlockTimeout, "telemetry seqlock never settled - plugin wedged?"}));
  // A failed read does not drop the connection, so once the plug-in publishes again the same link
  // reads on without a new connect().
  EXPECT_TRUE(link.is_connected());
  ets->publish();
  EXPECT_TRUE(link.read_telemetry());
}

TEST_F(Connect, SelectingTheSameGameStillDisconnects) {
  auto ets = plugin();
  auto link = make_link("eut2");
  ASSERT_TRUE(link.connect(false));
  // "ets2" is stored as "eut2", so the choice is in effect the same, and the link is dropped all
  // the same. A caller has to connect again after every accepted select_game().
  ASSERT_TRUE(link.select_game("ets2"));
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(link.selected_game(), "eut2");
  EXPECT_EQ(link.section_name(), std::nullopt);

  // A refused id leaves the earlier choice in place instead of clearing it.
  auto bad = link.select_game("ETS2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ShmErrorKind::InvalidArgument);
  EXPECT_EQ(link.selected_game(), "eut2");
}

TEST_F(Connect, CopiesShareOneLink) {
  auto ets = plugin();
  auto link = make_link();
  // The copy is taken before connecting, so the original can only report a connection if both
  // refer to the same state.
  ShmLink copy = link;
  ASSERT_TRUE(copy.connect(false));
  EXPECT_TRUE(link.is_connected());
}

}  // namespace
}  // namespace drovara::shm::test

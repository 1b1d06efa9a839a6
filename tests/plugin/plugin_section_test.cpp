#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dynamic_library.hpp"
#include "platform/process.hpp"
#include "platform/process_spawn.hpp"
#include "platform/shared_section.hpp"
#include "plugin/plugin_log.hpp"
#include "plugin/shared_section.hpp"
#include "plugin_fixture.hpp"
#include "support/second_user.hpp"
#include "util/utf8.hpp"

namespace drovara::testing {
namespace {

using tools::HostLogLine;

TEST(PluginExports, EntryPointsResolveAndInternalsStayHidden) {
  platform::OsError err;
  auto lib = platform::DynamicLibrary::open(TARVOSSA_PLUGIN_PATH, err);
  ASSERT_TRUE(lib) << err.message;
  for (const char* name : {SCS_TELEMETRY_INIT_NAME, SCS_TELEMETRY_SHUTDOWN_NAME, SCS_INPUT_INIT_NAME,
                           SCS_INPUT_SHUTDOWN_NAME})
    EXPECT_NE(lib->symbol(name), nullptr) << name;
  // The test program holds its own copy of this code, so an exported internal could get bound
  // across the two. The names are spelled in the Itanium C++ mangling, under which a lookup must
  // find nothing.
  EXPECT_EQ(lib->symbol("_ZN7drovara6plugin5stateEv"), nullptr);  // plugin::state()
  EXPECT_EQ(lib->symbol("_ZN7drovara8platform18current_process_idEv"), nullptr);
}

// The tick is rotated left by 17, then the counter and the pid shifted left by 32 are XORed in. A
// result of 0 is replaced by 1, so 0 never comes out.
TEST(PluginHelpers, SessionIdMixesTickCounterAndPidAndIsNeverZero) {
  EXPECT_EQ(plugin::session_id_from(0, 0, 0), 1u);
  EXPECT_EQ(plugin::session_id_from(1, 0, 0), 1ull << 17);
  // Bit 63 moves to (63 + 17) mod 64 = 16; a plain shift would drop it.
  EXPECT_EQ(plugin::session_id_from(1ull << 63, 0, 0), 1ull << 16);  // rotated, not shifted
  EXPECT_EQ(plugin::session_id_from(0, 5, 2), (2ull << 32) ^ 5u);
  EXPECT_EQ(plugin::session_id_from(0, 7ull << 32, 7), 1u);  // cancels out to 0
}

// The limit of 383 covers the whole line: the prefix takes 11 characters, so 372 of the 400
// remain. An embedded NUL becomes a space, because a reader of C strings would stop there.
TEST(PluginHelpers, LogLineIsPrefixedCutAndHasNoNul) {
  EXPECT_EQ(plugin::log_line("hello"), "[tarvossa] hello");
  EXPECT_EQ(plugin::log_line(std::string("a\0b", 3)), "[tarvossa] a b");
  const std::string line = plugin::log_line(std::string(400, 'x'));
  EXPECT_EQ(line.size(), 383u);
  EXPECT_EQ(line.substr(0, 11), "[tarvossa] ");
}

TEST(PluginHelpers, SectionNameFollowsGameAndOverride) {
  ScopedEnv env;
  env.set("TARVOSSA_SHM", "");  // empty counts as unset
  EXPECT_EQ(plugin::section_name_for("eut2"), "Local\\Tarvossa.eut2");
  EXPECT_EQ(plugin::section_name_for("ats"), "Local\\Tarvossa.ats");
  // The override replaces the whole name, with neither the prefix nor the game id added, so both
  // games would meet in one section.
  env.set("TARVOSSA_SHM", "Custom");
  EXPECT_EQ(plugin::section_name_for("ats"), "Custom");
}

TEST(PlatformProcess, LivenessOfProcessIds) {
  EXPECT_TRUE(platform::process_alive(platform::current_process_id()));
#ifndef _WIN32
  EXPECT_TRUE(platform::process_alive(1));  // init: alive, maybe not ours to inspect
#endif
  // To POSIX kill, 0 means the caller's own process group, so a bare probe would answer yes; the
  // id has to count as dead.
  EXPECT_FALSE(platform::process_alive(0));
  EXPECT_FALSE(platform::process_alive(0xFFFFFFFFu));  // would be "every process" as a pid_t
  EXPECT_FALSE(platform::process_alive(0x7FFFFFF0u));  // beyond any pid_max
}

using PluginSectionTest = PluginHostTest;

TEST_F(PluginSectionTest, TelemetryInitPublishesHeaderIdentityAndState) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  EXPECT_EQ(field<std::uint32_t>(shm::off::magic), shm::kMagic);
  EXPECT_EQ(field<std::uint32_t>(shm::off::layout_version), 5u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::total_size), 1112u);
  // One publish raises the sequence by 2, so 4 means two publishes.
  EXPECT_EQ(seq(), 4u);  // the open's publish, then the init's
  EXPECT_EQ(util::fixed_text(section() + shm::off::game_id, shm::width::game_id), "eut2");
  EXPECT_EQ(field<std::uint32_t>(shm::off::game_process_id), platform::current_process_id());
  EXPECT_NE(field<std::uint64_t>(shm::off::session_id), 0u);
  EXPECT_EQ(field<std::uint8_t>(shm::off::telemetry_active), 1);
  EXPECT_EQ(field<std::uint8_t>(shm::off::paused), 1);
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 0);
  EXPECT_EQ(field<std::uint32_t>(shm::off::capabilities), shm::kCapTelemetry | shm::kCapRigMetadata);
  EXPECT_EQ(field<std::uint32_t>(shm::off::sdk_telemetry_version), 0x10001u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::sdk_game_version), host().options().game_version);
  EXPECT_EQ(field<std::uint32_t>(shm::off::channel_count), 64u);
  EXPECT_TRUE(host().logged("[tarvossa] telemetry initialized (game=eut2, channels=64/64)"));

  std::vector<scs_event_t> ids;
  // The order matters as well as the set: FailedEventRegistrationUndoesAndReleases relies on 1 and
  // 2 being registered before the paused event, 3.
  for (const auto& e : host().events()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<scs_event_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(PluginSectionTest, FrameEventsAndPauseDrivePublishing) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  // Later checks are relative to this value, and a step of 2 is one publish: started, frame end
  // and pause each make one.
  const auto s0 = seq();
  host().start();
  EXPECT_EQ(seq(), s0 + 2);
  EXPECT_EQ(field<std::uint8_t>(shm::off::paused), 0);

  host().frame_start(111, 222, 333);
  EXPECT_EQ(seq(), s0 + 2);  // frame start only stages
  EXPECT_EQ(field<std::uint32_t>(shm::off::frame), 0u);
  host().frame_end();
  EXPECT_EQ(seq(), s0 + 4);
  EXPECT_EQ(field<std::uint32_t>(shm::off::frame), 1u);
  EXPECT_EQ(field<std::uint64_t>(shm::off::render_time_us), 111u);
  EXPECT_EQ(field<std::uint64_t>(shm::off::sim_time_us), 222u);
  EXPECT_EQ(field<std::uint64_t>(shm::off::paused_sim_time_us), 333u);

  host().pause();
  EXPECT_EQ(seq(), s0 + 6);
  EXPECT_EQ(field<std::uint8_t>(shm::off::paused), 1);
}

// The version holds the major number in the high 16 bits: 0x10012 is 1.18 and accepted, 0x20000 is
// 2.0 and refused. Ids must match in full and in case.
struct GameCase {
  const char* game_id;
  scs_u32_t game_version;
  const char* line;  // null: accepted
};

class PluginGameCheckTest : public PluginHostTest, public ::testing::WithParamInterface<GameCase> {};

TEST_P(PluginGameCheckTest, BothInitsCheckTheGame) {
  const GameCase& c = GetParam();
  host().options().game_id = c.game_id;
  host().options().game_version = c.game_version;
  const scs_result_t t = host().telemetry_init();
  // Input is tried even after telemetry was refused: each init makes the check by itself, which is
  // why the same line is expected twice.
  const scs_result_t i = host().input_init();
  if (c.line == nullptr) {
    EXPECT_EQ(t, SCS_RESULT_OK);
    EXPECT_EQ(i, SCS_RESULT_OK);
    return;
  }
  EXPECT_EQ(t, SCS_RESULT_UNSUPPORTED);
  EXPECT_EQ(i, SCS_RESULT_UNSUPPORTED);
  const HostLogLine line{SCS_LOG_ERROR, c.line};
  EXPECT_EQ(host().logs(), (std::vector<HostLogLine>{line, line}));
  EXPECT_FALSE(plugin_maps_section());
}

INSTANTIATE_TEST_SUITE_P(
    Games, PluginGameCheckTest,
    ::testing::Values(GameCase{"eut2", 0x10012, nullptr}, GameCase{"ats", 0x10000, nullptr},
                      GameCase{"ets2", 0x10000, "[tarvossa] unsupported game_id 'ets2' or version 0x10000"},
                      GameCase{"eut2", 0x20000, "[tarvossa] unsupported game_id 'eut2' or version 0x20000"},
                      GameCase{"EUT2", 0x10000, "[tarvossa] unsupported game_id 'EUT2' or version 0x10000"}));

TEST_F(PluginSectionTest, RefusesVersionsAndMissingParameters) {
  // Telemetry accepts 0x10001 elsewhere in these tests, but for input that version is refused.
  // None of these four refusals is logged: null parameters, for one, bring no log function.
  EXPECT_EQ(host().telemetry_init(0x20000), SCS_RESULT_UNSUPPORTED);
  EXPECT_EQ(host().input_init(0x10001), SCS_RESULT_UNSUPPORTED);
  EXPECT_EQ(host().telemetry_init_raw(0x10000, nullptr), SCS_RESULT_INVALID_PARAMETER);
  EXPECT_EQ(host().input_init_raw(0x10000, nullptr), SCS_RESULT_INVALID_PARAMETER);
  EXPECT_TRUE(host().logs().empty());

  host().refusals().provide_register_callbacks = false;
  host().refusals().provide_register_device = false;
  EXPECT_EQ(host().telemetry_init(), SCS_RESULT_INVALID_PARAMETER);
  EXPECT_EQ(host().input_init(), SCS_RESULT_INVALID_PARAMETER);
  EXPECT_EQ(host().logs(), (std::vector<HostLogLine>{{SCS_LOG_ERROR, "[tarvossa] missing telemetry register callbacks"},
                                                     {SCS_LOG_ERROR, "[tarvossa] missing register_device callback"}}));
}

TEST_F(PluginSectionTest, LongTextIsCutToTheGameLineBuffer) {
  host().options().game_id = std::string(400, 'g');
  EXPECT_EQ(host().telemetry_init(), SCS_RESULT_UNSUPPORTED);
  ASSERT_EQ(host().logs().size(), 1u);
  EXPECT_EQ(host().logs()[0].text.size(), 383u);
}

TEST_F(PluginSectionTest, RefusesASectionOwnedByALiveGame) {
  OutsidePeer game(OutsidePeer::Role::Plugin, section_name_);
  const std::uint64_t session = field<std::uint64_t>(shm::off::session_id);

  EXPECT_EQ(host().telemetry_init(), SCS_RESULT_GENERIC_ERROR);
  EXPECT_EQ(host().input_init(), SCS_RESULT_GENERIC_ERROR);
  const HostLogLine line{SCS_LOG_ERROR, "[tarvossa] shared memory already owned by live PID " +
                                            std::to_string(game.pid())};
  EXPECT_EQ(host().logs(), (std::vector<HostLogLine>{line, line}));
  EXPECT_EQ(field<std::uint32_t>(shm::off::game_process_id), game.pid());  // left alone
  EXPECT_EQ(field<std::uint64_t>(shm::off::session_id), session);
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 1);
  EXPECT_FALSE(plugin_maps_section());
}

TEST_F(PluginSectionTest, TakesOverWhenTheOwnersIdNowNamesAnotherProcess) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot cheaply tell which processes map a section: a running owner id counts as the owner";
#endif
  // The game that wrote the section died and an unrelated process got its id.
  const auto reused = unrelated_process();
  // These bytes look like a live owner: the header is valid, telemetry is active and the pid
  // exists. Only the fact that this process does not map the section tells the plug-in that the
  // owner is gone.
  std::uint8_t* s = section();
  shm::write_header(s);
  shm::store<std::uint32_t>(s, shm::off::game_process_id, reused->pid());
  s[shm::off::telemetry_active] = 1;
  s[shm::off::input_attached] = 1;
  shm::store<std::uint32_t>(s, shm::off::control_heartbeat, 9);

  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  EXPECT_EQ(field<std::uint32_t>(shm::off::game_process_id), platform::current_process_id());
  EXPECT_EQ(field<std::uint32_t>(shm::off::control_heartbeat), 9u);
  EXPECT_FALSE(host().logged("[tarvossa] shared memory already owned by live PID " + std::to_string(reused->pid())));
}

TEST_F(PluginSectionTest, LeavesAnOutsideControllersBlockAndSectionInPlace) {
  OutsidePeer controller(OutsidePeer::Role::Controller, section_name_);
  start_game();
  host().frame();
  // These values come from the outside controller; the plug-in's own publishing must not touch its
  // block.
  EXPECT_EQ(field<std::uint32_t>(shm::off::control_seq), 40u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::control_heartbeat), 1234u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::magic), shm::kMagic);

  host().telemetry_shutdown();
  host().input_shutdown();
  EXPECT_FALSE(plugin_maps_section());
  // A new opener still meets the object the peer maps, with the peer's bytes.
  close_section();
  // With the plug-in's and the test's own views closed, the peer alone still maps the object, so
  // existed() and the old values show that no shutdown removed or cleared it.
  platform::OsError err;
  auto again = platform::SharedSection::open(section_name_, shm::kSectionSize, err);
  ASSERT_TRUE(again) << err.message;
  EXPECT_TRUE(again->existed());
  EXPECT_EQ(shm::load<std::uint32_t>(again->data(), shm::off::control_seq), 40u);
  EXPECT_EQ(shm::load<std::uint32_t>(again->data(), shm::off::control_heartbeat), 1234u);
  EXPECT_EQ(shm::load<std::uint32_t>(again->data(), shm::off::magic), shm::kMagic);
}

// The names are well known: another local user who makes the section first, open to all, would
// drive the game through its control block. The plug-in refuses it and says whose it is.
TEST_F(PluginSectionTest, RefusesASectionAnotherUserMadeOrOthersMayOpen) {
  struct Case {
    PeerMaker maker;
    const char* says;
  };
#ifdef _WIN32
  // Every process of the session shares the "Local\\" names, another user's too (runas): the
  // mapping's maker decides its owner and who may open it.
  const std::string object_prefix;
  // The access list grants everyone full access. The first entry keeps the default owner and is
  // refused for its openness; the second also names a foreign owner, and the line then reports the
  // owner instead.
  std::vector<Case> cases{{PeerMaker{nullptr, 0, "D:(A;;GA;;;WD)"}, "may be opened by others ("},
                          {PeerMaker{nullptr, 0, "O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)"}, "belongs to S-1-5-21-1-2-3-1001"}};
#else
  const std::string object_prefix = "/dev/shm";
  std::string why_not;
  const SecondUser* other = second_user(why_not);
  // Mode 0666 lets others open even our own section, so ownership alone does not satisfy the
  // plug-in.
  std::vector<Case> cases{{PeerMaker{nullptr, 0666}, "may be opened by group or others (mode 0666)"}};
  if (other != nullptr) cases.push_back({PeerMaker{other, 0666}, "belongs to user "});
#endif
  for (const auto& c : cases) {
    const std::string name = unique_name("Tarvossa.foreign");
    env_.set("TARVOSSA_SHM", name);
    host().clear_logs();
    {
      OutsidePeer attacker(OutsidePeer::Role::Controller, name, c.maker);
      EXPECT_EQ(host().telemetry_init(), SCS_RESULT_GENERIC_ERROR);
      EXPECT_EQ(host().input_init(), SCS_RESULT_GENERIC_ERROR);
      ASSERT_EQ(host().logs().size(), 2u);
      const std::string& line = host().logs()[0].text;
      EXPECT_EQ(line.rfind("[tarvossa] shared memory " + object_prefix + *platform::section_object_name(name) + " ", 0), 0u)
          << line;
      EXPECT_NE(line.find(c.says), std::string::npos) << line;
      // The line has to name the variable with which the user can pick another section, and must
      // not read like a failed system call.
      EXPECT_NE(line.find("TARVOSSA_SHM"), std::string::npos) << line;
      EXPECT_EQ(line.find("CreateFileMappingW"), std::string::npos) << line;
      EXPECT_EQ(mappings_in_this_process(name), 0);
    }
#ifndef _WIN32
    // A POSIX shared memory object outlives the processes that mapped it, so it is removed by
    // name.
    EXPECT_TRUE(platform::SharedSection::remove(name));
#endif
  }
#ifndef _WIN32
  // Skips only after the mode case has run, so its checks count even without a second account.
  if (other == nullptr) GTEST_SKIP() << "another user's section is not tried: " << why_not;
#endif
}

// The other way round: the plug-in runs as an ordinary user, whom the system itself refuses
// another user's private object; the plug-in still says whose it is and what to do.
TEST(PluginAsAnotherUser, NamesTheOwnerOfASectionTheSystemRefuses) {
#ifdef _WIN32
  GTEST_SKIP() << "no second local account to run the game as under Wine";
#else
  std::string why_not;
  const SecondUser* other = second_user(why_not);
  if (other == nullptr) GTEST_SKIP() << why_not;
  const std::string name = unique_name("Tarvossa.private");
  ScopedEnv env;
  env.set("TARVOSSA_SHM", name);
  TempDir dir;
  {
    // This user's own object, put where the other user's section of the name lies.
    OutsidePeer owner(OutsidePeer::Role::Controller, name, {nullptr, 0600, nullptr, other});
    // The user is a property of a process, so the plug-in has to run in a separate host program
    // started as the other user; one frame is enough, as the refusal comes at init.
    const CommandLine game = as_user(*other, DROVARA_GAME_HOST_PATH, {"--plugin", TARVOSSA_PLUGIN_PATH, "--frames", "1"});
    platform::SpawnOptions options;
    options.stdout_file = dir / "game.out";
    options.stderr_file = dir / "game.err";
    platform::OsError error;
    const auto exit = platform::run_process(game.program, game.args, error, options);
    ASSERT_TRUE(exit) << error.message;
    const std::string out = read_file(dir / "game.out");
    // The object's name depends on the uid, so the lookup uses the other user's uid: that is where
    // their plug-in searches and where the peer put our object.
    const std::string object = "/dev/shm" + *platform::posix_section_name(name, other->uid);
    EXPECT_NE(out.find("[tarvossa] shared memory " + object + " belongs to user "), std::string::npos)
        << out << read_file(dir / "game.err");
    EXPECT_NE(out.find("not to user " + other->name), std::string::npos) << out;
    EXPECT_EQ(out.find("CreateFileMappingW"), std::string::npos) << out;
  }
#endif
}

// Bytes planted in the section that must not count as a live owner. Our own pid needs a marker
// value because it is known only at run time.
struct TakeOverCase {
  const char* what;
  std::uint32_t owner;  // 0: our own pid
  std::uint8_t telemetry_active;
  std::uint32_t layout_version;
};

class PluginTakeOverTest : public PluginHostTest, public ::testing::WithParamInterface<TakeOverCase> {};

TEST_P(PluginTakeOverTest, TakesOverAndKeepsTheControlBlock) {
  const TakeOverCase& c = GetParam();
#ifdef _WIN32
  if (c.owner == 1) GTEST_SKIP() << "id 1 names a live process (init) only on Linux";
#endif
  std::uint8_t* s = section();
  shm::write_header(s);
  // Must follow write_header, which sets the current layout version that the last case replaces by
  // 4.
  shm::store<std::uint32_t>(s, shm::off::layout_version, c.layout_version);
  shm::store<std::uint32_t>(s, shm::off::game_process_id, c.owner != 0 ? c.owner : platform::current_process_id());
  s[shm::off::telemetry_active] = c.telemetry_active;
  shm::store<std::uint64_t>(s, shm::off::session_id, 42);
  // The cargo mass is telemetry and has to be cleared by the takeover; the heartbeat and steering
  // below are control fields and have to survive it.
  shm::store<float>(s, shm::off::job_cargo_mass_kg, 7.0f);
  shm::store<std::uint32_t>(s, shm::off::control_heartbeat, 77);
  shm::store<float>(s, shm::off::ctl_steering, 0.5f);

  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK) << c.what;
  EXPECT_EQ(field<std::uint32_t>(shm::off::layout_version), 5u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::game_process_id), platform::current_process_id());
  EXPECT_NE(field<std::uint64_t>(shm::off::session_id), 42u);
  EXPECT_EQ(field<float>(shm::off::job_cargo_mass_kg), 0.0f);
  EXPECT_EQ(field<std::uint32_t>(shm::off::control_heartbeat), 77u);
  EXPECT_EQ(field<float>(shm::off::ctl_steering), 0.5f);
}

// The last row has an active flag and a running pid, but layout 4: fields of another layout cannot
// be relied on to name an owner.
INSTANTIATE_TEST_SUITE_P(Owners, PluginTakeOverTest,
                         ::testing::Values(TakeOverCase{"dead owner", 0x7FFFFFF0u, 1, 5},
                                           TakeOverCase{"our own process", 0, 1, 5},
                                           TakeOverCase{"inactive live owner", 1, 0, 5},
                                           TakeOverCase{"other layout", 1, 1, 4}));

TEST_F(PluginSectionTest, InputSideAddsItsCapabilitiesAndTelemetryShutdownKeepsThem) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  const auto session = field<std::uint64_t>(shm::off::session_id);
  ASSERT_EQ(host().input_init(), SCS_RESULT_OK);
  EXPECT_EQ(field<std::uint32_t>(shm::off::capabilities),
            shm::kCapTelemetry | shm::kCapInputAxes | shm::kCapInputButtons | shm::kCapRigMetadata);
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 1);
  EXPECT_EQ(field<std::uint32_t>(shm::off::sdk_input_version), 0x10000u);
  EXPECT_EQ(field<std::uint64_t>(shm::off::session_id), session);  // one opening for both sides

  host().start();
  host().frame();
  host().telemetry_shutdown();
  // Telemetry shutdown clears what telemetry published and its two capability bits, rig metadata
  // included. Game id, pid and session stay, because the input side still uses the section under
  // them.
  EXPECT_EQ(field<std::uint8_t>(shm::off::telemetry_active), 0);
  EXPECT_EQ(field<std::uint8_t>(shm::off::paused), 0);
  EXPECT_EQ(field<std::uint32_t>(shm::off::frame), 0u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::sdk_telemetry_version), 0u);
  EXPECT_EQ(field<std::uint32_t>(shm::off::capabilities), shm::kCapInputAxes | shm::kCapInputButtons);
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 1);
  EXPECT_EQ(field<std::uint64_t>(shm::off::session_id), session);
  EXPECT_EQ(field<std::uint32_t>(shm::off::game_process_id), platform::current_process_id());
  EXPECT_EQ(util::fixed_text(section() + shm::off::game_id, shm::width::game_id), "eut2");
  EXPECT_TRUE(host().logged("[tarvossa] telemetry shutdown"));

  host().input_shutdown();
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 0);
  EXPECT_EQ(field<std::uint32_t>(shm::off::capabilities), 0u);
  EXPECT_TRUE(host().logged("[tarvossa] input shutdown"));
}

TEST_F(PluginSectionTest, SectionIsReleasedWhenNeitherSideRemains) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  ASSERT_EQ(host().input_init(), SCS_RESULT_OK);
  host().telemetry_shutdown();
  EXPECT_TRUE(plugin_maps_section());
  host().input_shutdown();
  EXPECT_FALSE(plugin_maps_section());

  // The next opening is a new session.
  ASSERT_EQ(host().input_init(), SCS_RESULT_OK);
  // The same 4 as after a first init: the count starts afresh and does not go on from the previous
  // session.
  EXPECT_EQ(seq(), 4u);
  host().input_shutdown();
}

TEST_F(PluginSectionTest, InitAgainShutsTheSideDownFirst) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  // The host gives no shutdown in between; the plug-in makes the missing one itself, as its log
  // line between the two inits shows.
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  std::vector<std::string> texts;
  for (const auto& l : host().logs()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"[tarvossa] telemetry initialized (game=eut2, channels=64/64)",
                                             "[tarvossa] telemetry shutdown",
                                             "[tarvossa] telemetry initialized (game=eut2, channels=64/64)"}));
  EXPECT_EQ(field<std::uint8_t>(shm::off::telemetry_active), 1);
}

TEST_F(PluginSectionTest, InputInitForAnotherGameIsRefused) {
  ASSERT_EQ(host().telemetry_init(), SCS_RESULT_OK);
  // The section belongs to the game that opened it, so a second side with another id cannot join.
  // The refusal leaves the published id as it was and input unattached.
  host().options().game_id = "ats";
  EXPECT_EQ(host().input_init(), SCS_RESULT_GENERIC_ERROR);
  EXPECT_TRUE(host().logged("[tarvossa] game_id mismatch between init calls ('eut2' vs 'ats')"));
  EXPECT_EQ(field<std::uint8_t>(shm::off::input_attached), 0);
  EXPECT_EQ(util::fixed_text(section() + shm::off::game_id, shm::width::game_id), "eut2");
}

TEST_F(PluginSectionTest, FailedEventRegistrationUndoesAndReleases) {
  // Events are registered in the order 1 to 6, and paused is 3. So two succeeded before the
  // refusal, and exactly these two have to be unregistered and the section released.
  host().refusals().events = {SCS_TELEMETRY_EVENT_PAUSED};
  EXPECT_EQ(host().telemetry_init(), SCS_RESULT_GENERIC_ERROR);
  EXPECT_TRUE(host().logged("[tarvossa] register_for_event(paused) failed (-7)"));
  EXPECT_EQ(host().unregistered_events(), (std::vector<scs_event_t>{1, 2}));
  EXPECT_FALSE(plugin_maps_section());
}

TEST_F(PluginSectionTest, RefusedGameplayEventWarnsOnlyFromVersion101) {
  // The gameplay event is optional: init succeeds without it. With 1.01, which offers the event, a
  // refusal is worth a warning; with 1.00 it is expected and stays quiet.
  host().refusals().events = {SCS_TELEMETRY_EVENT_GAMEPLAY};
  EXPECT_EQ(host().telemetry_init(SCS_TELEMETRY_VERSION_1_01), SCS_RESULT_OK);
  EXPECT_TRUE(host().logged("[tarvossa] register_for_event(gameplay) failed (-7)"));
  // Drops the first init's warning, which would otherwise fail the loop below.
  host().clear_logs();
  EXPECT_EQ(host().telemetry_init(SCS_TELEMETRY_VERSION_1_00), SCS_RESULT_OK);
  for (const auto& l : host().logs()) EXPECT_NE(l.level, SCS_LOG_WARNING) << l.text;
}

}  // namespace
}  // namespace drovara::testing

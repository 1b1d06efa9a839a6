// The key titles: one table per key kind, each row a status (and where it matters a frame, the
// controller's telemetry, the key's settings or the user's own title) and the title and state.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "deck/helper_scripts.hpp"
#include "deck/key_titles.hpp"
#include "deck/key_worker.hpp"
#include "clocked_deck_fixture.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "util/json.hpp"

namespace drovara::deck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using actions::KeyTitle;
using util::Json;

// A frame with the members the titles read; all zero unless a row sets them.
struct TitleFrame {
  // Metres per second, as are the other two speeds. The titles convert them: 25 m/s times 3.6 is
  // 90 km/h.
  float speed_ms = 0;
  float cruise_ms = 0;
  // Near zero means no limit: at 0.2 m/s, or 0.72 km/h, the speed key leaves out its limit line.
  float limit_ms = 0;
  // One bit per truck flag, at the position that shm::truck_flag_bit gives for the flag's name.
  std::uint32_t flags = 0;
};

// Rows are filled by position and may stop early, so the defaults have to stand for "nothing
// given". A new member belongs at the end, or the existing rows change meaning.
struct TitleCase {
  const char* action;
  // JSON text, parsed afresh for each row. It need not be an object: some rows pass an array to
  // show that the titles cope with it.
  const char* status;
  const char* expected;  // nullptr: no text
  // Empty means that the title sets no state at all, which is different from state 0, off.
  std::optional<std::uint32_t> state;
  const char* settings = "{}";
  const char* own_title = "";
  // Empty means that no frame was read, while TitleFrame{} is a frame of a standing truck. The
  // speed key shows "--" for the first and "0 km/h" for the second.
  std::optional<TitleFrame> frame = std::nullopt;
  const char* telemetry = nullptr;  // nullptr: none read
};

constexpr std::optional<std::uint32_t> kTitleOn = 1u;
constexpr std::optional<std::uint32_t> kTitleOff = 0u;
// For keys that show a text but have no on or off, such as speed, camera and signals.
constexpr std::optional<std::uint32_t> kTitleNone = std::nullopt;

// Turns a table row into the arguments of actions::key_title and compares both parts of the
// result. The rows of one test share state_, the virtual clock and the fake controller, so an
// earlier check can affect a later one.
class KeyTitleTest : public ClockedDeckTest {
 protected:
  // Builds only what the row gives: a row without a frame or telemetry passes an empty optional,
  // not a zeroed frame or an empty object.
  KeyTitle title_of(const TitleCase& c) {
    actions::ActionContext context;
    context.action = c.action;
    context.title = c.own_title;
    context.settings = parsed_json(c.settings);
    std::optional<shm::TelemetrySnapshot> snapshot;
    if (c.frame) {
      // Members not set below keep the values of a freshly made snapshot, so a row depends on
      // nothing but the four numbers it can name.
      snapshot.emplace();
      snapshot->speed_ms = c.frame->speed_ms;
      snapshot->cruise_control_ms = c.frame->cruise_ms;
      snapshot->nav_speed_limit_ms = c.frame->limit_ms;
      snapshot->truck_flags = c.frame->flags;
      snapshot->game_id = "eut2";
      snapshot->game_process_id = 7;
    }
    std::optional<Json> telemetry;
    // No telemetry and "{}" are separate cases. The signals table lists both, although both end in
    // "Unavailable".
    if (c.telemetry != nullptr) telemetry = parsed_json(c.telemetry);
    // The state goes in as the live object and the call can change it: it clears a mark that has
    // run out and drops children that have ended. Reading a title twice is therefore not always
    // the same as reading it once.
    return actions::key_title(*state_, context, snapshot, parsed_json(c.status), telemetry);
  }
  void check(const TitleCase& c) {
    // The own title, frame and telemetry are not in the trace, so rows that differ only there
    // print the same trace.
    SCOPED_TRACE(std::string(c.action) + " " + c.status + " " + c.settings);
    const KeyTitle title = title_of(c);
    // A null expectation must match an empty optional. An empty string is a real text, as in the
    // signals row whose heads have no usable colour.
    EXPECT_EQ(title.text, c.expected ? std::optional<std::string>(c.expected) : std::nullopt);
    EXPECT_EQ(title.state, c.state);
  }
  void check_all(std::initializer_list<TitleCase> cases) {
    for (const TitleCase& c : cases) check(c);
  }
};

// A JSON object text with every feature of the list on, and the extra members.
std::string title_features_on(const auto& names, const std::string& extra = "") {
  // The values are boolean true because the titles accept nothing else as on; a 1 counts as off.
  Json features = Json::object();
  for (auto name : names) features[std::string(name)] = true;
  // The extra text is spliced in behind the features object, so it must bring its own leading
  // comma, as in ,"engaged":true.
  return R"({"features":)" + util::dump_compact(features) + extra + "}";
}

TEST_F(KeyTitleTest, OfflineComesFirstAndUnknownActionsShowNothing) {
  // Only an explicit false for controller_available means offline; a status without the member
  // goes on to the normal title. Offline wins over the alert, over a frame and even over an
  // unknown action. The alert in turn wins over engaged, so that key shows OFF. The dials get
  // neither text nor state, engaged or not.
  check_all({
      {"autopilot", R"({"controller_available":false,"auto_disengage_alert":true})", "OFFLINE", kTitleOff},
      {"speed", R"({"controller_available":false})", "OFFLINE", kTitleOff, "{}", "", TitleFrame{}},
      {"bogus", R"({"controller_available":false})", "OFFLINE", kTitleOff},
      {"autopilot", R"({"auto_disengage_alert":true,"engaged":true})", "AUTOPILOT\nOFF", kTitleOff},
      {"autopilot", R"({"controller_available":true})", "AUTOPILOT", kTitleOff},
      {"bogus", "{}", nullptr, kTitleNone},
      {"drivedial", "{}", nullptr, kTitleNone},
      {"limiterdial", R"({"engaged":true})", nullptr, kTitleNone},
  });
}

TEST_F(KeyTitleTest, Speed) {
  // The second line is the target while engaged with a target, else the road's limit, else
  // nothing. With a target of 80.4 and a limit of 22.2 m/s the row shows "→80", the target.
  // Without a frame the whole title is "--", whatever the target. In imperial units 26.8224 m/s is
  // 60 mph and 160.9344 km/h is 100 mph.
  check_all({
      {"speed", R"({"engaged":true,"target_kmh":80})", "--", kTitleNone},
      {"speed", R"({"engaged":true,"target_kmh":80.4})", "90 km/h\n→80", kTitleNone, "{}", "",
       TitleFrame{25, 0, 22.2f}},
      // Without engagement the target is not shown; the road's limit is.
      {"speed", R"({"target_kmh":80})", "90 km/h\nlim 80", kTitleNone, "{}", "", TitleFrame{25, 0, 22.2222f}},
      {"speed", R"({"engaged":true})", "90 km/h\nlim 80", kTitleNone, "{}", "", TitleFrame{25, 0, 22.2222f}},
      {"speed", "{}", "0 km/h", kTitleNone, "{}", "", TitleFrame{0, 0, 0.2f}},
      // Ties round to even.
      {"speed", R"({"engaged":true,"target_kmh":2.5})", "0 km/h\n→2", kTitleNone, "{}", "", TitleFrame{}},
      {"speed", R"({"engaged":true,"target_kmh":3.5})", "0 km/h\n→4", kTitleNone, "{}", "", TitleFrame{}},
      {"speed", R"({"settings":{"display_units":"imperial"},"engaged":true,"target_kmh":160.9344})", "60 mph\n→100",
       kTitleNone, "{}", "", TitleFrame{26.8224f}},
      // An unknown units text shows km/h values.
      {"speed", R"({"settings":{"display_units":"furlongs"},"engaged":true,"target_kmh":50})", "90 km/h\n→50",
       kTitleNone, "{}", "", TitleFrame{25}},
  });
}

TEST_F(KeyTitleTest, SpeedTakesTheUnitsFromTheControllerWhenTheStatusHasNone) {
  // The status passed below is empty, so the units can only come from this setting. In km/h the
  // same speed would read 97.
  ASSERT_TRUE(fake_->update_settings(Json{{"display_units", "imperial"}}, false));
  check({"speed", "{}", "60 mph", kTitleNone, "{}", "", TitleFrame{26.8224f}});
}

TEST_F(KeyTitleTest, Camera) {
  check({"camera", "{}", "CAM 1", kTitleNone});
  // The status stays "{}" in both checks, so the new number has to come from the controller and
  // not from the status.
  ASSERT_TRUE(fake_->toggle_camera());
  check({"camera", "{}", "CAM 5", kTitleNone});
}

TEST_F(KeyTitleTest, SignalColoursAreUpperCasedSortedAndListedOnce) {
  // Any status but "available" gives "Unavailable", while an absent or empty list of heads gives
  // "None ahead". Upper-casing comes before duplicates are dropped, so "red" and "RED" become one
  // entry. Heads without a text colour are skipped; if that leaves none, the title is empty and
  // not "None ahead".
  check_all({
      {"signals", "{}", "Unavailable", kTitleNone},
      {"signals", "{}", "Unavailable", kTitleNone, "{}", "", std::nullopt, "{}"},
      {"signals", "{}", "Unavailable", kTitleNone, "{}", "", std::nullopt, R"({"signals_ahead":{"status":"none"}})"},
      {"signals", "{}", "None ahead", kTitleNone, "{}", "", std::nullopt,
       R"({"signals_ahead":{"status":"available"}})"},
      {"signals", "{}", "None ahead", kTitleNone, "{}", "", std::nullopt,
       R"({"signals_ahead":{"status":"available","heads":[]}})"},
      {"signals", "{}", "AMBER / GREEN / RED", kTitleNone, "{}", "", std::nullopt,
       R"({"signals_ahead":{"status":"available","heads":[{"color":"red"},{"color":"green"},{"color":"RED"},)"
       R"({"x":1},{"color":7},{"color":"Amber"}]}})"},
      {"signals", "{}", "", kTitleNone, "{}", "", std::nullopt,
       R"({"signals_ahead":{"status":"available","heads":[{"x":1},{"color":null}]}})"},
      // Only ASCII letters change case.
      {"signals", "{}", "ÉCRU", kTitleNone, "{}", "", std::nullopt,
       R"({"signals_ahead":{"status":"available","heads":[{"color":"Écru"}]}})"},
  });
}

TEST_F(KeyTitleTest, MarkProblemLastsThreeSecondsOnTheVirtualClock) {
  check({"markproblem", "{}", "PROBLEM\nTAP TO LOG", kTitleOff});
  // Sets the deadline directly, without a key press, on the same clock that the title reads.
  state_->problem_marked_until = clock_.steady_now() + actions::kProblemMarkedFor;
  clock_.advance(2900ms);
  check({"markproblem", "{}", "MARKED!\nQUEUED AI", kTitleOn});
  // Reading the title before the deadline must leave the mark in place, or the key would show it
  // only once.
  EXPECT_TRUE(state_->problem_marked_until);
  // Now exactly at the deadline, 2900 ms plus 100 ms: the mark no longer counts once the clock
  // reaches the stored time.
  clock_.advance(100ms);
  check({"markproblem", "{}", "PROBLEM\nTAP TO LOG", kTitleOff});
  // Reading the title is what removed the expired mark; nothing else ran in between.
  EXPECT_FALSE(state_->problem_marked_until);
}

TEST_F(KeyTitleTest, OuterLoop) {
#ifdef _WIN32
  // The skip returns from the test at once, so the paths under /bin further down are not tried
  // there.
  GTEST_SKIP() << "the stand-in loop is a POSIX program";
#endif
  // Also makes the title count the queue once, while there is no file. That count is kept for a
  // while, which is why the clock has to move before the next check.
  check({"outerloop", "{}", "OFF\nMANUAL", kTitleOff});
  // Three lines, one JSON object each, give the "Q:3" below.
  testing::write_file(app_data() / "self-improve-queue.jsonl",
                      "{\"episode_id\":\"a\"}\n{\"episode_id\":\"b\"}\n{\"episode_id\":\"c\"}\n");
  // Without this step the title could still use the count from the check above and show "MANUAL".
  clock_.advance(actions::kQueueCountFresh);
  check({"outerloop", "{}", "OFF\nQ:3 READY", kTitleOff});

  fs::remove(app_data() / "self-improve-queue.jsonl");
  // Lets the count of 3 grow stale as well, so that the running title below starts from an empty
  // queue.
  clock_.advance(actions::kQueueCountFresh);
  platform::OsError error;
  // The 30 seconds only have to outlast the check; the test ends the process itself. The state
  // owns the child, as it would a real loop.
  state_->outer_loop_child = platform::ChildProcess::spawn("/bin/sleep", {"30"}, error);
  ASSERT_TRUE(state_->outer_loop_child) << error.message;
  // A running loop shows its count even at zero, while a stopped one with an empty queue shows
  // "MANUAL".
  check({"outerloop", "{}", "RUNNING\nQ:0 ACTIVE", kTitleOn});
  // The wait after this makes sure that the process has really ended before the title is read;
  // otherwise the key could still show "RUNNING".
  ASSERT_TRUE(state_->outer_loop_child->terminate_tree(true));
  (void)state_->outer_loop_child->wait_for(5s);
  check({"outerloop", "{}", "OFF\nMANUAL", kTitleOff});
  // The title itself drops a child that has ended, so the state doesn't hold on to a dead process.
  EXPECT_FALSE(state_->outer_loop_child);
}

TEST_F(KeyTitleTest, AiHudFollowsItsChildAndItsPidFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in interpreter is a POSIX shell script";
#endif
  const fs::path pid_file = app_data() / "ai-hud.pid";
  check({"aihud", "{}", "OFF\nHIDDEN", kTitleOff});
  // A negative number, a number with a letter behind it and an empty file: none is a process id,
  // so the HUD counts as hidden.
  for (const char* text : {"-5", "12a", ""}) {
    SCOPED_TRACE(text);
    testing::write_file(pid_file, text);
    check({"aihud", "{}", "OFF\nHIDDEN", kTitleOff});
    // The title may delete a file that names an ended process, but not one it can't read as a
    // number.
    EXPECT_EQ(testing::read_file(pid_file), text);  // not a number: kept
  }

  // A process that has exited: its file goes.
  platform::OsError error;
  // Ends by itself right away and so supplies a process id that was real but is no longer running.
  auto ended = platform::ChildProcess::spawn("/bin/true", {}, error);
  ASSERT_TRUE(ended) << error.message;
  // Must be read before the reset below, which empties the optional.
  const std::uint32_t ended_pid = ended->pid();
  (void)ended->wait_for(5s);
  ended.reset();
  // The line feed at the end is accepted as part of a valid file. If it were not, the file would
  // be kept and the check below for its removal would fail.
  testing::write_file(pid_file, std::to_string(ended_pid) + "\n");
  check({"aihud", "{}", "OFF\nHIDDEN", kTitleOff});
  // A readable id without a live process marks a stale file, and the title removes it.
  EXPECT_FALSE(fs::exists(pid_file));

  // The script started by another backend, named with a plus sign.
  const fs::path stub = tmp_ / "bin" / "pwsh";
  // The script is named pwsh so that the command line of its process looks like the interpreter
  // running the HUD script.
  fs::create_directories(stub.parent_path());
  // In the shell, $0 is the path of the script itself, so the marker appears beside it as
  // pwsh.ready. The sleep then keeps the process alive for the checks.
  testing::write_file(stub, "#!/bin/sh\ntouch \"$0.ready\"\nsleep 30\n");
  // A newly written file is not executable, and without this the spawn below would fail.
  fs::permissions(stub, fs::perms::owner_all, fs::perm_options::replace);
  platform::SpawnOptions group;
  group.own_process_group = true;  // so that its sleep ends with it
  // The shell script ignores its arguments, so ai-hud.ps1 need not exist; it only has to appear in
  // the command line.
  auto script = platform::ChildProcess::spawn(stub, {"-File", (tmp_ / "ai-hud.ps1").string()}, group, error);
  ASSERT_TRUE(script) << error.message;
  // Once it runs the stub, its command line names the interpreter and the script.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(tmp_ / "bin" / "pwsh.ready"); }));
  // The leading space and the plus sign are accepted too, so " +123" with a line feed names
  // process 123.
  testing::write_file(pid_file, " +" + std::to_string(script->pid()) + "\n");
  check({"aihud", "{}", "ON\nSHOWN", kTitleOn});
  // The file stays while its process is alive and is the HUD script.
  EXPECT_TRUE(fs::exists(pid_file));
  // Ends the sleep together with the shell, which the process group set up above makes possible.
  ASSERT_TRUE(script->terminate_tree(true));
  (void)script->wait_for(5s);
  script.reset();
  check({"aihud", "{}", "OFF\nHIDDEN", kTitleOff});
  // The same file that counted a moment ago is now stale and is removed, like the one of
  // /bin/true.
  EXPECT_FALSE(fs::exists(pid_file));

  // The backend's own child counts while it runs and is dropped once it has ended.
  state_->ai_hud_child = platform::ChildProcess::spawn("/bin/sleep", {"30"}, error);
  // No pid file is left at this point, so the "SHOWN" below can come from nothing but this child.
  ASSERT_TRUE(state_->ai_hud_child) << error.message;
  check({"aihud", "{}", "ON\nSHOWN", kTitleOn});
  ASSERT_TRUE(state_->ai_hud_child->terminate_tree(true));
  (void)state_->ai_hud_child->wait_for(5s);
  check({"aihud", "{}", "OFF\nHIDDEN", kTitleOff});
  // As with the outer loop, reading the title drops the child that has ended.
  EXPECT_FALSE(state_->ai_hud_child);
}

TEST_F(KeyTitleTest, FullAuto) {
  // One feature short of the full list, to show that the key needs them all: even while engaged it
  // falls back to "START" and stays off.
  std::vector<std::string_view> all_but_override;
  for (auto name : actions::FULL_AUTO_ON_FEATURES)
    if (name != "driver_override") all_but_override.push_back(name);
  // These strings must outlive check_all, because the rows keep only the pointers from c_str().
  const std::string on = title_features_on(actions::FULL_AUTO_ON_FEATURES);
  const std::string on_engaged = title_features_on(actions::FULL_AUTO_ON_FEATURES, R"(,"engaged":true)");
  const std::string missing_override = title_features_on(all_but_override, R"(,"engaged":true)");
  const std::string every_off = title_features_on(actions::FULL_AUTO_OFF_FEATURES);
  // The on key is lit only with all its features on and engaged; with the features alone it is
  // "READY" and still off. The off key lights up when there is something to switch off: engagement
  // or a feature, but not driver_override by itself. The number 1 and the text "yes" don't count
  // as true, and a status that is an array counts as nothing on.
  check_all({
      {"fullauto_on", on_engaged.c_str(), "ACTIVE\nALL ON", kTitleOn},
      {"fullauto_on", on.c_str(), "READY\nTAP ENGAGE", kTitleOff},
      {"fullauto_on", missing_override.c_str(), "START\nKØR SELV", kTitleOff},
      {"fullauto_on", R"({"engaged":true})", "START\nKØR SELV", kTitleOff},
      {"fullauto_on", "[]", "START\nKØR SELV", kTitleOff},
      {"fullauto_off", R"({"features":{"driver_override":true}})", "OFF\nMANUAL", kTitleOff},
      {"fullauto_off", R"({"features":{"lane_monitor":true}})", "STOP\nSLUK ALT", kTitleOn},
      {"fullauto_off", R"({"features":{"lane_monitor":1},"engaged":"yes"})", "OFF\nMANUAL", kTitleOff},
      {"fullauto_off", R"({"engaged":true})", "STOP\nSLUK ALT", kTitleOn},
      {"fullauto_off", every_off.c_str(), "STOP\nSLUK ALT", kTitleOn},
      {"fullauto_off", "[]", "OFF\nMANUAL", kTitleOff},
  });
}

TEST_F(KeyTitleTest, SelfImprove) {
  // Self-improvement counts as on unless enabled is the boolean false: an absent member, a
  // non-object or the text "no" all leave it on. A false wins over the mode. Only canary_eval
  // changes the word, and even the mode "disabled" reads ON. A generation that is negative or a
  // floating number, such as 4.0, shows as G#0.
  check_all({
      {"selfimprove", "{}", "ON\nG#0", kTitleOn},
      {"selfimprove", R"({"self_improve":"on"})", "ON\nG#0", kTitleOn},
      {"selfimprove", R"({"self_improve":{"enabled":false,"mode":"canary_eval","generation":4}})", "OFF\nHOLD=RST",
       kTitleOff},
      {"selfimprove", R"({"self_improve":{"mode":"canary_eval","generation":7}})", "CANARY\nG#7", kTitleOn},
      {"selfimprove", R"({"self_improve":{"mode":"observing","generation":3}})", "ON\nG#3", kTitleOn},
      {"selfimprove", R"({"self_improve":{"mode":"disabled","generation":3}})", "ON\nG#3", kTitleOn},
      {"selfimprove", R"({"self_improve":{"enabled":"no","generation":-2}})", "ON\nG#0", kTitleOn},
      {"selfimprove", R"({"self_improve":{"generation":4.0}})", "ON\nG#0", kTitleOn},
  });
}

TEST_F(KeyTitleTest, Autopilot) {
  // An assistance whose ready is the boolean false replaces the label with its state in capitals,
  // or "WAITING" if it names none; speed_off alone is split over two lines. The state still
  // follows engaged. Otherwise the label comes from the steering feature, and while engaged a
  // second line is added: HOLD first, then the target, which needs a frame. So 88 without a frame
  // gives "--", and 88.5 with one gives "→88", the tie going to the even number.
  check_all({
      {"autopilot", R"({"assistance":{"state":"speed_off","ready":false},"engaged":true})", "SPEED\nOFF", kTitleOn},
      {"autopilot", R"({"assistance":{"state":"manual_speed_unset","ready":false}})", "MANUAL_SPEED_UNSET", kTitleOff},
      {"autopilot", R"({"assistance":{"ready":false}})", "WAITING", kTitleOff},
      // A ready assistance, or one without a boolean ready, goes on to the label.
      {"autopilot", R"({"assistance":{"state":"stale","ready":"no"}})", "AUTOPILOT", kTitleOff},
      {"autopilot", R"({"assistance":{"state":"ready","ready":true},"features":{"gps_drive":true}})", "GPS DRIVE",
       kTitleOff},
      {"autopilot", R"({"assistance":{},"features":{"heading_hold":true}})", "HEADING", kTitleOff},
      {"autopilot", R"({"engaged":true,"holding":true,"features":{"gps_drive":true},"target_kmh":50})",
       "GPS DRIVE\nHOLD", kTitleOn, "{}", "", TitleFrame{}},
      {"autopilot", R"({"engaged":true,"features":{"heading_hold":true},"target_kmh":88.5})", "HEADING\n→88", kTitleOn,
       "{}", "", TitleFrame{}},
      {"autopilot", R"({"engaged":true,"target_kmh":88})", "AUTOPILOT\n--", kTitleOn},
      {"autopilot", R"({"engaged":true,"target_kmh":null})", "AUTOPILOT\n--", kTitleOn, "{}", "", TitleFrame{}},
      {"autopilot", R"({"settings":{"display_units":"imperial"},"engaged":true,"target_kmh":80.4672})",
       "AUTOPILOT\n→50", kTitleOn, "{}", "", TitleFrame{}},
  });
}

TEST_F(KeyTitleTest, ButtonFlagsAndOwnTitles) {
  // truck_flag_bit gives an optional bit number, so the mask is one shifted by it. Taking the
  // position from the lookup keeps the test right if the flags are rearranged.
  const std::uint32_t parking = 1u << *shm::truck_flag_bit("parking_brake");
  const std::uint32_t low_beam = 1u << *shm::truck_flag_bit("light_low_beam");
  // An absent or non-text button setting falls back to horn, which has no flag and so no state. A
  // button with a flag is off without a frame, not stateless. The low beam lights both "light" and
  // "lighton". Names match by exact case: "Laneassist" is an ordinary button without a flag, while
  // "laneassist" shows the game's state and ignores the own title.
  check_all({
      {"button", "{}", "horn", kTitleNone},
      {"button", "{}", "HONK", kTitleNone, R"({"button":"horn"})", "HONK"},
      {"button", "{}", "horn", kTitleNone, R"({"button":5})"},
      {"button", "{}", "parkingbrake", kTitleOn, R"({"button":"parkingbrake"})", "", TitleFrame{0, 0, 0, parking}},
      {"button", "{}", "P", kTitleOff, R"({"button":"parkingbrake"})", "P", TitleFrame{0, 0, 0, low_beam}},
      {"button", "{}", "parkingbrake", kTitleOff, R"({"button":"parkingbrake"})"},
      {"button", "{}", "lighton", kTitleOn, R"({"button":"lighton"})", "", TitleFrame{0, 0, 0, low_beam}},
      {"button", "{}", "light", kTitleOn, R"({"button":"light"})", "", TitleFrame{0, 0, 0, low_beam}},
      {"button", "{}", "Laneassist", kTitleNone, R"({"button":"Laneassist"})", "", TitleFrame{}},
      {"button", "{}", "UNKNOWN", kTitleOff, R"({"button":"laneassist"})", "MINE"},
  });
}

TEST_F(KeyTitleTest, EveryButtonFlagIsATruckFlag) {
  // A misspelt flag name would otherwise go unnoticed, since a key whose flag isn't found might
  // simply look unlit.
  for (const char* button : {"parkingbrake", "lblinker", "rblinker", "flasher4way", "light", "hblight", "beacon",
                             "wipers", "ignitionstrt", "motorbrake", "diflock", "liftaxle", "liftaxlet", "lighton",
                             "lightpark", "attach"}) {
    SCOPED_TRACE(button);
    const auto flag = actions::button_flag(button);
    // An assertion rather than an expectation, because the next line reads through the optional.
    ASSERT_TRUE(flag);
    EXPECT_TRUE(shm::truck_flag_bit(*flag));
  }
  // A button without a flag gives an empty result, which is why its key has no state.
  EXPECT_FALSE(actions::button_flag("horn"));
  // This name and the next differ clearly from the button's own, so they are pinned down exactly.
  EXPECT_EQ(actions::button_flag("attach"), "trailer_connected");
  EXPECT_EQ(actions::button_flag("ignitionstrt"), "engine_enabled");
}

TEST_F(KeyTitleTest, LaneAssistButtonShowsTheGamesOwnStateOverAnOwnTitle) {
#ifdef _WIN32
  GTEST_SKIP() << "the Documents folder comes from the shell, not from the environment";
#endif
  // Moves the Documents folder into the test's own directory, so that a real game log on the
  // machine can't decide the result.
  env_.set("XDG_DOCUMENTS_DIR", (tmp_ / "docs").string());
  const fs::path log = tmp_ / "docs" / "Euro Truck Simulator 2" / "game.log.txt";
  // Only the folder is made, not the log, so the first check covers the case of a log that doesn't
  // exist yet.
  fs::create_directories(log.parent_path());
  // The own title "MINE" is given in each check below and must not show up in any of them.
  const TitleCase lane{"button", "{}", "UNKNOWN", kTitleOff, R"({"button":"laneassist"})", "MINE", TitleFrame{}};
  check(lane);
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // title reads the log.
  std::ofstream(log, std::ios::app) << "00:01 : Active lane assistant enabled\n";
  check({"button", "{}", "ON", kTitleOn, lane.settings, lane.own_title, TitleFrame{}});
  // Appended behind the earlier "enabled" line, so both are in the log and the later one has to
  // win.
  std::ofstream(log, std::ios::app) << "00:02 : Active lane assistant disabled\n";
  check({"button", "{}", "OFF", kTitleOff, lane.settings, lane.own_title, TitleFrame{}});
  // The log still says disabled, but without a frame from the game that is no longer taken as its
  // present state.
  check({"button", "{}", "UNKNOWN", kTitleOff, lane.settings, lane.own_title});  // no frame
}

TEST_F(KeyTitleTest, FeatureLabels) {
  // The line feed splits these labels over the two lines of a key.
  EXPECT_EQ(actions::feature_label("auto_engine_brake"), "AUTO\nENG BRK");
  EXPECT_EQ(actions::feature_label("driver_override"), "DRIVER\nYIELD");
  EXPECT_EQ(actions::feature_label("trip_warnings"), "TRIP\nWARN");
  // A feature without a label of its own is shown by its key unchanged, and an empty key stays
  // empty.
  for (const char* own : {"gps_drive", "gps_lane_changes", "signal_handbrake", "barrier", ""})
    EXPECT_EQ(actions::feature_label(own), own);
}

TEST_F(KeyTitleTest, Features) {
  // Cruise control at 25 m/s is shown as 90 km/h.
  const TitleFrame cruising{25, 25};
  // One telemetry for the three monitors, each of which reads its own part: the lane's kind, the
  // number of vehicles, or the route.
  const char* lane_seen = R"({"road_awareness":{"status":"available","lane":{"kind":"motorway"},"vehicles":[1,2,3],)"
                          R"("route":{"id":1}}})";
  // The state is on only for a boolean true in features, so "yes" leaves auto_park off. The text
  // is worked out separately, and some keys show live values even while off, such as "CC 90" and
  // "▼ 36m". Ties go to the even number: 42.5 m becomes 42 and 35.5 m becomes 36. A lane's signal
  // colour wins over its kind. The limiter converts 96.56064 km/h to 60 mph. Cruise control at 0.3
  // m/s, about 1 km/h, counts as not set and shows "CRUISE".
  check_all({
      // speed_control: mode and profile unless the user titled the key.
      {"feature", "{}", "ROAD\nTRUCK", kTitleOff},
      {"feature",
       R"({"settings":{"speed_mode":"manual"},"vehicle":{"profile":"car"},"features":{"speed_control":true}})",
       "SET\nCAR", kTitleOn, R"({"feature":"speed_control"})"},
      {"feature", R"({"settings":{"speed_mode":"manual"},"features":{"speed_control":true}})", "MY SPEED", kTitleOn,
       R"({"feature":"speed_control"})", "MY SPEED"},
      {"feature", "{}", "ROAD\nTRUCK", kTitleOff, R"({"feature":3})"},
      // gps_drive: its state while engaged; ON for the steering states while not.
      {"feature", R"({"features":{"gps_drive":true},"gps_drive_state":"GPS STEER"})", "ON", kTitleOn,
       R"({"feature":"gps_drive"})"},
      {"feature", R"({"features":{"gps_drive":true},"gps_drive_state":"GPS STEER","engaged":true})", "GPS STEER",
       kTitleOn, R"({"feature":"gps_drive"})"},
      {"feature", R"({"features":{"gps_drive":true},"gps_drive_state":"OBSTACLE STOP"})", "OBSTACLE STOP", kTitleOn,
       R"({"feature":"gps_drive"})"},
      {"feature", R"({"features":{"gps_drive":true},"engaged":true})", "ARMED", kTitleOn, R"({"feature":"gps_drive"})"},
      {"feature", R"({"gps_drive_state":"GPS STEER"})", "gps_drive", kTitleOff, R"({"feature":"gps_drive"})"},
      {"feature", R"({"features":{"gps_lane_changes":true},"gps_drive_state":"LANE CHANGE","engaged":true})",
       "CHANGING", kTitleOn, R"({"feature":"gps_lane_changes"})"},
      {"feature", R"({"features":{"gps_lane_changes":true},"gps_drive_state":"LANE CHANGE"})", "ARMED", kTitleOn,
       R"({"feature":"gps_lane_changes"})"},
      {"feature", R"({"features":{"npc_follow":true},"traffic_source":"npc_follow"})", "ACTIVE", kTitleOn,
       R"({"feature":"npc_follow"})"},
      {"feature", R"({"features":{"gps_arrival_stop":true},"traffic_source":"npc_follow","engaged":true})", "ARMED",
       kTitleOn, R"({"feature":"gps_arrival_stop"})"},
      {"feature", R"({"features":{"npc_follow":true}})", "ON", kTitleOn, R"({"feature":"npc_follow"})"},
      // red_light_stop, the controller's flags first, then the telemetry's lane.
      {"feature", R"({"features":{"red_light_stop":true},"red_handbrake_held":true,"red_braking":true})", "PARK HOLD",
       kTitleOn, R"({"feature":"red_light_stop"})"},
      {"feature", R"({"features":{"red_light_stop":true},"red_braking":true,"red_rearm_required":true})", "BRAKING",
       kTitleOn, R"({"feature":"red_light_stop"})"},
      {"feature", R"({"features":{"red_light_stop":true},"red_rearm_required":true})", "REARM", kTitleOn,
       R"({"feature":"red_light_stop"})"},
      {"feature", R"({"features":{"red_light_stop":true}})", "RED 42m", kTitleOn, R"({"feature":"red_light_stop"})", "",
       std::nullopt, R"({"road_awareness":{"lane":{"signal":{"color":"red","distance_m":42.5}}}})"},
      {"feature", R"({"features":{"red_light_stop":true}})", "UNKNOWN 0m", kTitleOn, R"({"feature":"red_light_stop"})",
       "", std::nullopt, R"({"road_awareness":{"lane":{"signal":{}}}})"},
      {"feature", R"({"features":{"red_light_stop":true}})", "ARMED", kTitleOn, R"({"feature":"red_light_stop"})", "",
       std::nullopt, R"({"road_awareness":{"lane":{}}})"},
      {"feature", R"({"features":{"red_light_stop":true}})", "NO LANE", kTitleOn, R"({"feature":"red_light_stop"})", "",
       std::nullopt, "{}"},
      // speed_limiter: the status's limit, else the controller's.
      {"feature", R"({"features":{"speed_limiter":true},"settings":{"limiter_kmh":80},"limiter_braking":true})",
       "≤80\n● BRAKE", kTitleOn, R"({"feature":"speed_limiter"})"},
      {"feature", R"({"features":{"speed_limiter":true}})", "≤100", kTitleOn, R"({"feature":"speed_limiter"})"},
      {"feature",
       R"({"features":{"speed_limiter":true},"settings":{"display_units":"imperial","limiter_kmh":96.56064}})", "≤60",
       kTitleOn, R"({"feature":"speed_limiter"})"},
      {"feature", R"({"settings":{"limiter_kmh":80}})", "LIMITER", kTitleOff, R"({"feature":"speed_limiter"})"},
      // The monitors: plain without a frame, N/A without road awareness.
      {"feature", R"({"features":{"lane_monitor":true}})", "LANE", kTitleOn, R"({"feature":"lane_monitor"})"},
      {"feature", R"({"features":{"lane_monitor":true}})", "LANE\nN/A", kTitleOn, R"({"feature":"lane_monitor"})", "",
       TitleFrame{}, "{}"},
      {"feature", R"({"features":{"lane_monitor":true}})", "motorway", kTitleOn, R"({"feature":"lane_monitor"})", "",
       TitleFrame{}, lane_seen},
      {"feature", R"({"features":{"lane_monitor":true}})", "GREEN", kTitleOn, R"({"feature":"lane_monitor"})", "",
       TitleFrame{},
       R"({"road_awareness":{"status":"available","lane":{"kind":"motorway","signal":{"color":"green"}}}})"},
      {"feature", R"({"features":{"lane_monitor":true}})", "Unknown", kTitleOn, R"({"feature":"lane_monitor"})", "",
       TitleFrame{}, R"({"road_awareness":{"status":"available"}})"},
      {"feature", R"({"features":{"traffic_monitor":true}})", "NPCs\n3", kTitleOn, R"({"feature":"traffic_monitor"})",
       "", TitleFrame{}, lane_seen},
      {"feature", R"({"features":{"traffic_monitor":true}})", "NPCs\n0", kTitleOn, R"({"feature":"traffic_monitor"})",
       "", TitleFrame{}, R"({"road_awareness":{"status":"available","vehicles":{}}})"},
      {"feature", R"({"features":{"route_monitor":true}})", "GPS\nROUTE", kTitleOn, R"({"feature":"route_monitor"})",
       "", TitleFrame{}, lane_seen},
      {"feature", R"({"features":{"route_monitor":true}})", "NO ROUTE", kTitleOn, R"({"feature":"route_monitor"})", "",
       TitleFrame{}, R"({"road_awareness":{"status":"available","route":false}})"},
      {"feature", R"({"features":{"route_monitor":true}})", "MINE\nN/A", kTitleOn, R"({"feature":"route_monitor"})",
       "MINE", TitleFrame{}},
      // use_cruise_control shows the game's cruise speed, on or off.
      {"feature", "{}", "CC 90", kTitleOff, R"({"feature":"use_cruise_control"})", "", cruising},
      {"feature", R"({"features":{"use_cruise_control":true}})", "CRUISE", kTitleOn,
       R"({"feature":"use_cruise_control"})", "", TitleFrame{25, 0.3f}},
      {"feature", "{}", "CRUISE", kTitleOff, R"({"feature":"use_cruise_control"})"},
      // adaptive_speed: the lead's distance, on or off.
      {"feature", R"({"lead_distance_m":35.5})", "▼ 36m", kTitleOff, R"({"feature":"adaptive_speed"})"},
      {"feature", R"({"features":{"adaptive_speed":true},"lead_distance_m":null})", "ADAPT\nSPEED\nno feed", kTitleOn,
       R"({"feature":"adaptive_speed"})"},
      {"feature", "{}", "ADAPT\nSPEED", kTitleOff, R"({"feature":"adaptive_speed"})"},
      {"feature", R"({"features":{"barrier":true}})", "barrier", kTitleOn, R"({"feature":"barrier"})"},
      {"feature", R"({"features":{"auto_park":"yes"}})", "AUTO\nPARK", kTitleOff, R"({"feature":"auto_park"})"},
  });
}

TEST_F(KeyTitleTest, GoldVariants) {
  const TitleFrame cruising{25, 25};
  // With _gold_label the three keys use shorter texts: "CC90" without the space, "BRAKE" without
  // the dot. While off, the limiter and cruise keys say "OFF" even if a value is known, where the
  // plain cruise key would show "CC 90". A cruise speed close to zero gives "READY" in place of
  // "CRUISE".
  check_all({
      {"feature", R"({"settings":{"limiter_kmh":80}})", "OFF", kTitleOff,
       R"({"feature":"speed_limiter","_gold_label":true})"},
      {"feature", R"({"features":{"speed_limiter":true},"settings":{"limiter_kmh":80},"limiter_braking":true})",
       "≤80\nBRAKE", kTitleOn, R"({"feature":"speed_limiter","_gold_label":true})"},
      {"feature", R"({"features":{"speed_limiter":true}})", "≤100", kTitleOn,
       R"({"feature":"speed_limiter","_gold_label":true})"},
      {"feature", R"({"features":{"use_cruise_control":true}})", "CC90", kTitleOn,
       R"({"feature":"use_cruise_control","_gold_label":true})", "", cruising},
      {"feature", R"({"features":{"use_cruise_control":true}})", "READY", kTitleOn,
       R"({"feature":"use_cruise_control","_gold_label":true})", "", TitleFrame{25, 0.2f}},
      {"feature", "{}", "OFF", kTitleOff, R"({"feature":"use_cruise_control","_gold_label":true})", "", cruising},
      {"feature", R"({"features":{"adaptive_speed":true},"lead_distance_m":20.4})", "20m", kTitleOn,
       R"({"feature":"adaptive_speed","_gold_label":true})"},
      {"feature", R"({"features":{"adaptive_speed":true}})", "NO FEED", kTitleOn,
       R"({"feature":"adaptive_speed","_gold_label":true})"},
      // Only these three keys, and only with a boolean true.
      {"feature", R"({"features":{"npc_follow":true}})", "ON", kTitleOn,
       R"({"feature":"npc_follow","_gold_label":true})"},
      {"feature", R"({"features":{"adaptive_speed":true}})", "ADAPT\nSPEED\nno feed", kTitleOn,
       R"({"feature":"adaptive_speed","_gold_label":1})"},
  });
}

TEST_F(KeyTitleTest, RestStop) {
  // Minutes must be an integer that fits: 65 gives "1h 05m", while 65.0 and 18446744073709551615
  // give "--"; zero or less means "SLEEP NOW". Distances may be fractions. The unit is chosen
  // before rounding, so 999.6 shows as 1000m while 1000 shows as 1.0km, and -5 is raised to 0m.
  // Approaching without a distance repeats the time on both lines. The key is on while searching,
  // approaching, pulling in or arrived, and off when snoozed, idle or in an unknown mode.
  check_all({
      {"reststop", "{}", "--\nAUTO ON", kTitleOff},
      {"reststop", R"({"rest_stop":[]})", "--\nAUTO ON", kTitleOff},
      {"reststop", R"({"rest_stop":{"rest_stop_min":65}})", "1h 05m\nAUTO ON", kTitleOff},
      {"reststop", R"({"rest_stop":{"rest_stop_min":0}})", "SLEEP NOW\nAUTO ON", kTitleOff},
      {"reststop", R"({"rest_stop":{"rest_stop_min":-3}})", "SLEEP NOW\nAUTO ON", kTitleOff},
      {"reststop", R"({"rest_stop":{"rest_stop_min":65.0}})", "--\nAUTO ON", kTitleOff},
      {"reststop", R"({"rest_stop":{"rest_stop_min":18446744073709551615}})", "--\nAUTO ON", kTitleOff},
      {"reststop", R"({"rest_stop":{"rest_stop_min":null,"auto_enabled":false}})", "--\nAUTO OFF", kTitleOff},
      {"reststop", R"({"rest_stop":{"mode":"arrived"}})", "ARRIVED\nSTOP ENG/E", kTitleOn},
      {"reststop", R"({"rest_stop":{"mode":"snoozed","rest_stop_min":125}})", "SNOOZED\n2h 05m", kTitleOff},
      {"reststop", R"({"rest_stop":{"mode":"pulling_in"}})", "NOW\nPULLING IN", kTitleOn},
      {"reststop", R"({"rest_stop":{"mode":"pulling_in","nearest":{"route_dist_m":999.6}}})", "P 1000m\nPULLING IN",
       kTitleOn},
      {"reststop", R"({"rest_stop":{"mode":"searching","rest_stop_min":30}})", "0h 30m\nSCANNING", kTitleOn},
      {"reststop", R"({"rest_stop":{"mode":"searching","nearest":{"route_dist_m":1000,"is_detour":true}}})",
       "--\nDETOUR 1.0km", kTitleOn},
      {"reststop", R"({"rest_stop":{"mode":"approaching","rest_stop_min":61}})", "1h 01m\n1h 01m", kTitleOn},
      {"reststop", R"({"rest_stop":{"mode":"approaching","nearest":{"route_dist_m":-5}}})", "P 0m\n--", kTitleOn},
      {"reststop", R"({"rest_stop":{"mode":"idle","nearest":{"route_dist_m":"far"}}})", "--\nAUTO ON", kTitleOff},
      {"reststop", R"({"rest_stop":{"mode":"odd","nearest":{"route_dist_m":12345}}})", "--\nP 12.3km", kTitleOff},
  });
}

TEST_F(KeyTitleTest, FuelStop) {
  // With both values known the range is shortened to "80k" to share the line with the percentage;
  // alone it is written "120 km". Ties go to the even number, so 12.5 becomes 12% and 250.5
  // becomes 250m. A detour of 1050 m is written as 1.1km. Approaching without a distance repeats
  // the fuel level on both lines, as the rest key does with its time. A percentage that is text is
  // ignored.
  check_all({
      {"fuelstop", "{}", "--\nAUTO ON", kTitleOff},
      {"fuelstop", R"({"fuel_stop":{"fuel_pct":12.5,"fuel_range_km":80}})", "12% 80k\nAUTO ON", kTitleOff},
      {"fuelstop", R"({"fuel_stop":{"fuel_pct":30}})", "30%\nAUTO ON", kTitleOff},
      {"fuelstop", R"({"fuel_stop":{"fuel_range_km":120.4}})", "120 km\nAUTO ON", kTitleOff},
      {"fuelstop", R"({"fuel_stop":{"fuel_pct":"low","auto_enabled":false}})", "--\nAUTO OFF", kTitleOff},
      {"fuelstop", R"({"fuel_stop":{"mode":"arrived"}})", "ARRIVED\nHOLD ENTER", kTitleOn},
      {"fuelstop", R"({"fuel_stop":{"mode":"approaching","fuel_pct":30}})", "30%\n30%", kTitleOn},
      {"fuelstop", R"({"fuel_stop":{"mode":"approaching","fuel_pct":30,"nearest":{"route_dist_m":250.5}}})",
       "T 250m\n30%", kTitleOn},
      {"fuelstop", R"({"fuel_stop":{"mode":"searching","nearest":{"route_dist_m":1050,"is_detour":true}}})",
       "--\nDETOUR 1.1km", kTitleOn},
      {"fuelstop", R"({"fuel_stop":{"mode":"snoozed","fuel_range_km":9}})", "SNOOZED\n9 km", kTitleOff},
  });
}

}  // namespace
}  // namespace drovara::deck

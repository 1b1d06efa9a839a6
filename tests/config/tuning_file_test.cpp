/*
 * Follows a tuning file through its life: created with defaults, completed when members are
 * missing, reloaded after edits, patched, reset and rewritten. A LiveTuning record carries the
 * state between calls: the active values, the file time last taken in, the time of the last poll
 * and the file time of a failure already reported. Edits are noticed by modification time, so
 * tests write through a fixture that gives each edit a new one. Poll times are passed in as
 * seconds, so no test has to sleep. A poll runs in one call, or as poll_due, read_poll and
 * take_poll in that order.
 */
#include "config/tuning_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/file_identity.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using util::Json;

// The file every fresh start writes: all defaults and the guide, byte for byte.
constexpr std::string_view kDefaultTuningFile = R"json({
  "_guide": {
    "_info": "Gem denne fil (Ctrl+S) mens du koerer - aendringer indlaeses automatisk hvert 0.25 sek uden genstart eller frakobling.",
    "brake_resume_delay_s": "Pause efter du slipper bremsen foer fartpilot genoptager (0.10..5.0 s).",
    "coach_block_confirm_fast_s": "Bekraeftelsestid foer fuld bremse paa bus i fart (0.10..2.0 s).",
    "coach_curve_lat_scale": "Legacy felt (bus kurve-G beregnes nu direkte fra spillets aktive G-meter roed-graense).",
    "curve_brake_gain": "Bremseforstaerkning i skarpe kurver (0.02..0.50).",
    "extended_standby_hold_s": "Bloed standby-styring med daempning ved laengere huller (0.50..8.0 s).",
    "feedback_gain_scale": "Sidevejs-korrektionsstyrke (0.3..2.5). Lavere = faerre mikro-korrektioner.",
    "horizon_seam_max_brake": "Maks bremse (0..0.60) ved horisont-samling uden paavist forhindring.",
    "horizon_seam_min_cap_ms": "Min. krybehastighed hvis prediktions-horisont slutter midt paa ruten (0..30 m/s).",
    "horizon_seam_speed_floor_ratio": "Bevar denne andel af farten ved blind horisont-samling over 4 m/s (0..1).",
    "lane_departure_coach_turn_m": "Sideafstand i sving for lang akselafstand/bus (1.4..4.0 m).",
    "lane_departure_lat_m": "Sideafstand foer LANE DEPARTURE for kort akselafstand (0.8..3.5 m).",
    "lane_departure_long_wb_lat_m": "Sideafstand foer LANE DEPARTURE for bus/lastbil (1.0..3.5 m).",
    "late_merge_escape_m": "Sidste-oejebliks ligeud-udvej hvis vognbaneskift er blokeret af trafik (8..22 m).",
    "lookahead_scale": "Skalering af kig-frem-afstand til styring (0.5..2.0). Hoejere = roligere, blødere sving.",
    "max_relaxation_tier": "Motorvej/kryds lempelses-niveau: 0=Strict, 1=Moderate, 2=Relaxed.",
    "merge_relax_room_m": "Afstand hvor trafik-hul ved vognbaneskift lempes automatisk (15..250 m).",
    "merge_relax_wait_s": "Ventetid foer trafik-hul ved vognbaneskift lempes automatisk (0.2..10 s).",
    "native_support_clearance_m": "Maks tolereret let beroering paa skraa vej-ramper uden kantsten (0.03..0.30 m).",
    "open_road_wait_floor_min_ms": "Min. rullende ventehastighed i m/s paa aaben vej (0..20 m/s).",
    "open_road_wait_floor_ratio": "Min. hastighedsandel ved rullende venten paa aaben vej (0..1).",
    "recenter_brake_gain": "Bremseforstaerkning under genopretning i bane (0..0.50).",
    "resume_recenter_grace_s": "Tid efter bremseslip/rat-slip hvor bilen blot retter ind i sporet (0..10 s).",
    "road_seam_fallback": "Kaed vejsegmenter sammen over ejerskabs-samlinger med geometrisk fallback (true/false).",
    "signal_hold_medium_s": "Blink-tid naar pladsen bliver trang (0.05..4.0 s).",
    "signal_hold_normal_s": "Normal blink-tid foer vognbaneskift (0.1..6.0 s).",
    "signal_hold_urgent_s": "Akut blink-tid taet paa udkørsel/fletning (0.05..2.0 s).",
    "steer_deadband": "Dodbånd mod smaa rat-vibrationer ligeud (0.0..0.08). Hoejere = roligere rat paa motorvej.",
    "steer_max_rate_high": "Maks rat-hastighed over 10 m/s (0.3..3.5).",
    "steer_max_rate_low": "Maks rat-hastighed under 10 m/s (0.4..4.0).",
    "steer_tau_s": "Udglatnings-tidskonstant for rat (0.03..0.40 s). Hoejere = bloedere bevaegelser.",
    "support_slope_cos2": "Minimum lodret normal^2 for at klassificere rampe/vej som koerbar (0.50..0.99).",
    "transient_gap_hold_s": "Kort rat-bro over midlertidigt rute-hul (0.10..2.0 s).",
    "truck_curve_lat_scale": "Legacy felt (kurve-G styres nu dynamisk af vaegt, kraengning, slip og regn).",
    "unconfirmed_merge_room_m": "Afstand hvor manglende nabobane-bekraeftelse omgaas deterministisk (20..250 m).",
    "unconfirmed_merge_wait_s": "Ventetid foer manglende nabobane-bekraeftelse omgaas deterministisk (0.1..10 s).",
    "wheel_extension_max_m": "Maks tolereret hjul-udstrakning ned i koerbar asfalt/rampe (0.05..0.50 m)."
  },
  "brake_resume_delay_s": 0.6,
  "coach_block_confirm_fast_s": 0.75,
  "coach_curve_lat_scale": 1.0,
  "curve_brake_gain": 0.15,
  "extended_standby_hold_s": 2.5,
  "feedback_gain_scale": 1.0,
  "horizon_seam_max_brake": 0.15,
  "horizon_seam_min_cap_ms": 2.2,
  "horizon_seam_speed_floor_ratio": 0.85,
  "lane_departure_coach_turn_m": 2.45,
  "lane_departure_lat_m": 1.35,
  "lane_departure_long_wb_lat_m": 1.65,
  "late_merge_escape_m": 16.0,
  "lookahead_scale": 1.0,
  "max_relaxation_tier": 2,
  "merge_relax_room_m": 75.0,
  "merge_relax_wait_s": 1.5,
  "native_support_clearance_m": 0.12,
  "open_road_wait_floor_min_ms": 6.5,
  "open_road_wait_floor_ratio": 0.68,
  "recenter_brake_gain": 0.15,
  "resume_recenter_grace_s": 3.0,
  "road_seam_fallback": true,
  "signal_hold_medium_s": 0.7,
  "signal_hold_normal_s": 2.2,
  "signal_hold_urgent_s": 0.2,
  "steer_deadband": 0.008,
  "steer_max_rate_high": 1.3,
  "steer_max_rate_low": 1.65,
  "steer_tau_s": 0.1,
  "support_slope_cos2": 0.82,
  "transient_gap_hold_s": 0.45,
  "truck_curve_lat_scale": 1.0,
  "unconfirmed_merge_room_m": 90.0,
  "unconfirmed_merge_wait_s": 1.0,
  "wheel_extension_max_m": 0.26
}
)json";

// Fixture with one tuning path and helpers that imitate a user saving the file. Tests create the
// LiveTuning themselves, because many need a file in place before it is opened.
class TuningFile : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "tarvossa" / "tuning.json"; }

  // Writes the file and gives it a modification time no earlier write had, as a user's save does
  // (two writes within one file-system clock tick may otherwise share a time).
  void edit(const std::string& text) {
    // Written before the time is set, since writing would give the file the current time again.
    write_file(path(), text);
    stamp_ += std::chrono::seconds(1);
    fs::last_write_time(path(), stamp_);
  }
  // Changes one member of the document on disk and keeps the values of the others. The text is
  // laid out again in two-space form, so tests that compare raw text use edit() instead.
  void edit_member(const std::string& key, const Json& value) {
    Json doc = Json::parse(read_file(path()));
    doc[key] = value;
    edit(doc.dump(2));
  }

  TempDir dir_;
  // Starts at the current time and moves one second per edit, so successive edits differ however
  // fast the test runs.
  FileTime stamp_ = FileTime::clock::now();
};

// A missing file is created without a warning, and the record already matches it.
TEST_F(TuningFile, FreshStartWritesTheDefaultDocumentExactly) {
  LogCapture capture;
  LiveTuning live = open_live_tuning(path());
  EXPECT_EQ(read_file(path()), kDefaultTuningFile);
  EXPECT_TRUE(capture.messages(LogLevel::warn).empty());
  EXPECT_EQ(live.active, TuningConfig{});
  ASSERT_TRUE(live.loaded_mtime);
  // The time is taken from the finished file. With an older or empty time the next poll would take
  // the program's own write for an edit.
  EXPECT_EQ(*live.loaded_mtime, fs::last_write_time(path()));
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));

  const Json doc = Json::parse(read_file(path()));
  // 36 fields and the guide make 37. The guide also has 37 members: 36 help texts and "_info".
  EXPECT_EQ(doc.size(), 37u);
  // The underscore sorts before lower-case letters, which puts the guide at the top of the file.
  EXPECT_EQ(doc.begin().key(), "_guide");
  EXPECT_EQ(doc.at("_guide").size(), 37u);
  // The first poll finds the program's own write and takes nothing in.
  EXPECT_FALSE(poll_reload(live, 1.0));
  // A poll that finds nothing new still counts as a look, and the next quarter second runs from
  // it.
  EXPECT_EQ(live.last_poll_time, 1.0);
}

// Builds the document in memory and compares it with the expected text, so a mismatch here is not
// a matter of file handling. An unknown field gives an empty help text and no error.
TEST_F(TuningFile, DocumentMatchesHelpTexts) {
  const Json doc = tuning_document(TuningConfig{});
  EXPECT_EQ(doc.at("_guide").at("steer_deadband"), std::string(tuning_help_text("steer_deadband")));
  EXPECT_EQ(tuning_help_text("nope"), "");
  EXPECT_EQ(util::dump_pretty(doc), kDefaultTuningFile);
}

// An override of blanks counts as unset, but one with other text is used untouched: the leading
// space in " x/t.json" stays part of the path.
TEST(TuningPath, OverrideBlankAndAppDataFallback) {
  TempDir dir;
  testing::ScopedEnv env;
  env.set("APPDATA", dir.path().string());
  env.unset("TARVOSSA_TUNING");
  EXPECT_EQ(tuning_path(), dir.path() / "tarvossa" / "tuning.json");
  env.set("TARVOSSA_TUNING", "   ");
  EXPECT_EQ(tuning_path(), dir.path() / "tarvossa" / "tuning.json");
  env.set("TARVOSSA_TUNING", " x/t.json");
  EXPECT_EQ(tuning_path(), fs::path(" x/t.json"));
}

// More than one level is missing here, so creating just the last folder would not be enough.
TEST_F(TuningFile, StartUpCreatesMissingFolders) {
  const fs::path deep = dir_ / "a" / "b" / "tuning.json";
  open_live_tuning(deep);
  EXPECT_EQ(read_file(deep), kDefaultTuningFile);
}

// A file that has the guide and every field is left as the user wrote it, extra members included.
// Range limits apply to the values in memory and raise no warning.
TEST_F(TuningFile, CompleteFileIsNotRewrittenAndOutOfRangeValuesAreClampedInMemory) {
  Json doc = tuning_document(TuningConfig{});
  doc["comment"] = "mine";
  doc["steer_deadband"] = 5;
  // Four spaces of indentation differ from the two the program writes, so a rewrite would show
  // even if the values were equal.
  const std::string text = doc.dump(4);
  edit(text);
  LogCapture capture;
  LiveTuning live = open_live_tuning(path());
  EXPECT_EQ(read_file(path()), text);
  // The 5 in the file is an integer and above the range. It is accepted as a number and held at
  // the upper end, 0.08.
  EXPECT_EQ(live.active.steer_deadband, 0.08);
  EXPECT_EQ(live.loaded_mtime, fs::last_write_time(path()));
  EXPECT_TRUE(capture.messages(LogLevel::warn).empty());
}

// An empty object, a document without the guide and one without a single field are each completed
// on disk.
TEST_F(TuningFile, IncompleteFilesAreUpgraded) {
  Json no_guide = params_to_json(TuningConfig{});
  // A value that differs from the default shows that completing the file keeps what the user had
  // set.
  no_guide["lookahead_scale"] = 1.4;
  Json missing_field = tuning_document(TuningConfig{});
  missing_field.erase("steer_tau_s");
  for (const Json& doc : {Json::object(), no_guide, missing_field}) {
    edit(doc.dump());
    LiveTuning live = open_live_tuning(path());
    const Json written = Json::parse(read_file(path()));
    EXPECT_EQ(written.size(), 37u);
    EXPECT_EQ(written.at("_guide"), tuning_document(TuningConfig{}).at("_guide"));
    EXPECT_EQ(written.at("lookahead_scale"), live.active.lookahead_scale);
    EXPECT_EQ(live.loaded_mtime, fs::last_write_time(path()));
    // The record holds the time of the completed file, so the first poll does not load it a second
    // time.
    EXPECT_FALSE(poll_reload(live, 0.0));
  }
}

// Both kinds of failure start on defaults, but they are remembered differently. Bad JSON belongs
// to one version of the file and its time is noted as reported; a file that could not be read
// leaves no such note.
TEST_F(TuningFile, InvalidOrUnreadableFileKeepsDefaultsAndIsLeftAlone) {
  {
    edit("{\"steer_tau_s\": }");
    LogCapture capture;
    LiveTuning live = open_live_tuning(path());
    EXPECT_EQ(live.active, TuningConfig{});
    // Equal times mean this version has been warned about, so polling need not repeat the warning.
    EXPECT_EQ(live.reported_failure_mtime, live.loaded_mtime);
    // A broken file is not completed or replaced, so the user can still repair the text.
    EXPECT_EQ(read_file(path()), "{\"steer_tau_s\": }");
    const auto warnings = capture.messages(LogLevel::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // Just the beginning is compared, because the rest is the parser's own description of the
    // error.
    EXPECT_TRUE(warnings[0].starts_with("Invalid initial tuning JSON (using defaults until repaired): invalid tuning JSON: "))
        << warnings[0];
    EXPECT_EQ(capture.records()[0].target, "drovara_config::tuning");
  }
  {
    fs::remove(path());
    fs::create_directory(path());
    LogCapture capture;
    LiveTuning live = open_live_tuning(path());
    EXPECT_EQ(live.active, TuningConfig{});
    EXPECT_FALSE(live.reported_failure_mtime);
    const auto warnings = capture.messages(LogLevel::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Could not read tuning JSON (using defaults): not a regular file");
  }
}

TEST_F(TuningFile, MissingFileThatCannotBeCreatedWarns) {
  // A regular file stands where a folder is needed, so creating the folder fails whatever the
  // permissions are.
  write_file(dir_ / "blocker", "x");
  LogCapture capture;
  LiveTuning live = open_live_tuning(dir_ / "blocker" / "tuning.json");
  // With no file taken in there is no time to remember, and one that turns up later counts as new.
  EXPECT_FALSE(live.loaded_mtime);
  const auto warnings = capture.messages(LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Could not create initial tuning.json: create tuning dir failed: ")) << warnings[0];
}

// The poll served away from the lock: the file is looked at only by read_poll, and a version
// read before a write the live tuning made after the poll asked is not taken in over it.
// What another program may put at tuning.json: each is refused by the file's own path at once,
// and the active tuning stays.
TEST_F(TuningFile, OversizedDeepOrNonRegularEditsAreRefusedAndTheActiveTuningKept) {
  LiveTuning live = open_live_tuning(path());
  const auto active = live.active;
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // The expected failure comes in two parts, matching the pair in the read result: the sentence
  // for the log and the reason. An empty detail means that the reason is not compared.
  struct Case {
    const char* what;
    std::function<void()> put;
    std::string prefix, detail;
  };
  const std::string failed = "Failed reading tuning.json (keeping active tuning): ";
  const std::string invalid = "Ignoring invalid tuning.json edit (keeping active tuning): ";
  // The first two documents are valid JSON, and their one member starts with an underscore, which
  // parsing would ignore. So size and depth are the sole grounds for refusal: 2097152 spaces
  // against 1048576 bytes, and 100 nested arrays against a limit of 64 levels.
  std::vector<Case> cases = {
      {"oversized", [&] { edit("{\"_pad\":\"" + std::string(2 << 20, ' ') + "\"}"); }, failed, "larger than 1048576 bytes"},
      {"deep", [&] { edit("{\"_pad\":" + deep + "}"); }, invalid, "invalid tuning JSON: nested 64 levels deep or more"},
      {"folder", [&] { fs::remove(path()); fs::create_directory(path()); }, failed, ""},
  };
#ifndef _WIN32
  cases.push_back({"fifo", [&] { fs::remove_all(path()); ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }, failed,
                   "not a regular file"});
#endif
  // Grows by a full second per case, well past the quarter second that must lie between two looks.
  double t = 10.0;
  for (const auto& c : cases) {
    // Has to remove recursively and accept any kind of entry, since the cases leave files, a
    // folder or a FIFO behind.
    fs::remove_all(path());
    c.put();
    stamp_ += std::chrono::seconds(1);  // a version the live tuning has not seen
    // Windows will not set a folder's time through this call; a folder just made carries a new
    // time of its own all the same.
    std::error_code ec;
    fs::last_write_time(path(), stamp_, ec);
    const auto poll = poll_due(live, t += 1.0);
    ASSERT_TRUE(poll) << c.what;
    const auto start = std::chrono::steady_clock::now();
    const TuningPollRead read = read_poll(*poll);
    // Generous for a loaded machine, yet a FIFO blocks for ever and the unbounded reads took 13-15 s;
    // the bench has the figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    // The reason is read through this optional below, so the test must stop here if it is empty.
    ASSERT_TRUE(read.failure) << c.what;
    EXPECT_EQ(read.failure->first, c.prefix) << c.what;
    if (!c.detail.empty()) {
      EXPECT_EQ(read.failure->second, c.detail) << c.what;
    }
    // A failed read is handed on like a good one. It yields no change and leaves the active values
    // alone.
    EXPECT_FALSE(take_poll(live, *poll, read)) << c.what;
    EXPECT_EQ(live.active.lookahead_scale, active.lookahead_scale) << c.what;
  }
}

// Covers the poll in three steps: poll_due decides and remembers the state at that moment,
// read_poll looks at the file, and take_poll applies the result if the record has not moved on
// since.
TEST_F(TuningFile, ASplitPollReadsWhenServedAndYieldsToALaterWrite) {
  LiveTuning live = open_live_tuning(path());
  edit_member("lookahead_scale", 1.4);
  const auto poll = poll_due(live, 10.0);
  ASSERT_TRUE(poll);
  EXPECT_FALSE(poll_due(live, 10.1)) << "a quarter second between looks";
  edit_member("lookahead_scale", 1.5);  // the version the served read sees
  const TuningPollRead read = read_poll(*poll);
  ASSERT_TRUE(read.parsed);
  EXPECT_DOUBLE_EQ(read.parsed->lookahead_scale, 1.5);

  // A copy of the record, so that one read can be tried against two histories: one with a write
  // after the ask and one without.
  LiveTuning written = live;
  ASSERT_TRUE(apply_patch(written, Json{{"steer_tau_s", 0.3}}, true));
  EXPECT_FALSE(take_poll(written, *poll, read)) << "the write after the ask is newer";
  EXPECT_DOUBLE_EQ(written.active.steer_tau_s, 0.3);
  // The patch was built on the values active at that time, so neither edit of lookahead_scale is
  // in this record.
  EXPECT_NE(written.active.lookahead_scale, 1.5);

  // This record has not changed since the ask, so the same read is accepted. The copy has
  // rewritten the file by now, but take_poll works from what was already read.
  const auto change = take_poll(live, *poll, read);
  ASSERT_TRUE(change);
  EXPECT_DOUBLE_EQ(live.active.lookahead_scale, 1.5);
  // The time belongs to the text that was read, not to the file as it is now. A newer version on
  // disk therefore still looks new to the next poll.
  EXPECT_EQ(live.loaded_mtime, read.mtime);
}

// The pause runs from the last real look at 10.0. The call at 10.1 is turned away and does not
// restart it, so 10.3 is 0.3 s later and due.
TEST_F(TuningFile, PollsLookAtTheFileAtMostEveryQuarterSecond) {
  LiveTuning live = open_live_tuning(path());
  EXPECT_FALSE(poll_reload(live, 10.0));
  edit_member("lookahead_scale", 1.4);
  EXPECT_FALSE(poll_reload(live, 10.1));  // too soon: the file is not looked at
  EXPECT_EQ(live.last_poll_time, 10.0);
  auto change = poll_reload(live, 10.3);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->tuning.lookahead_scale, 1.4);
  // Whole numbers are listed without decimals, so the default 1.0 appears as 1.
  EXPECT_EQ(change->changes, std::vector<std::string>{"lookahead_scale: 1 -> 1.4"});
  EXPECT_EQ(live.active.lookahead_scale, 1.4);
  // A clock that went back looks at once.
  edit_member("lookahead_scale", 1.5);
  // The elapsed time is 3.0 - 10.3 = -7.3 s. A plain "at least 0.25" test would stop all reloads
  // until the clock had passed its old value again.
  ASSERT_TRUE(poll_reload(live, 3.0));
  EXPECT_EQ(live.active.lookahead_scale, 1.5);
}

// Uses the overload that takes its time from a clock. 200 ms is too early, and another 50 ms makes
// exactly 250, so the limit itself counts as due.
TEST_F(TuningFile, HotReloadOnVirtualTimeWithinAQuarterSecond) {
  testing::VirtualClock clock;
  LiveTuning live = open_live_tuning(path());
  EXPECT_FALSE(poll_reload(live, clock));
  edit_member("steer_deadband", 5);
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(poll_reload(live, clock));
  clock.advance(std::chrono::milliseconds(50));
  auto change = poll_reload(live, clock);
  ASSERT_TRUE(change);
  // The change list shows the value in force after clamping, not the 5 in the file.
  EXPECT_EQ(change->changes, std::vector<std::string>{"steer_deadband: 0.008 -> 0.08"});
  EXPECT_EQ(Json::parse(read_file(path())).at("steer_deadband"), 5);  // the file keeps the user's value
}

// A difference of 1e-12 lies within the tolerance, so there is no change to report. The file time
// is still taken in, or later polls would read the same version again.
TEST_F(TuningFile, EditThatChangesNothingIsNotReported) {
  LiveTuning live = open_live_tuning(path());
  edit_member("lookahead_scale", 1.0 + 1e-12);
  EXPECT_FALSE(poll_reload(live, 0.0));
  EXPECT_EQ(live.loaded_mtime, fs::last_write_time(path()));
}

// A failure is reported once per version of the file. A poll on the same text stays silent, and
// the next edit gets its own verdict.
TEST_F(TuningFile, BrokenEditWarnsOnceAndAFixIsTakenIn) {
  LiveTuning live = open_live_tuning(path());
  LogCapture capture;
  edit("{ not json");
  double now = 0;
  EXPECT_FALSE(poll_reload(live, now += 1));
  // Same file time as the failure just reported, so this poll adds no second warning.
  EXPECT_FALSE(poll_reload(live, now += 1));
  auto warnings = capture.messages(LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Ignoring invalid tuning.json edit (keeping active tuning): invalid tuning JSON: "))
      << warnings[0];

  capture.clear();
  // The file must hold an integer here, and 2.0 is refused. A patch is more lenient and accepts
  // 2.0 for the same field.
  edit(R"({"max_relaxation_tier": 2.0})");
  EXPECT_FALSE(poll_reload(live, now += 1));
  warnings = capture.messages(LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Ignoring invalid tuning.json edit (keeping active tuning): invalid tuning field: invalid type: floating "
            "point `2.0`, expected u8");

  // The members left out take their defaults, and a "_guide" of the wrong type is ignored, so one
  // change is listed.
  edit(R"({"max_relaxation_tier": 1, "_guide": 5})");
  auto change = poll_reload(live, now += 1);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->changes, std::vector<std::string>{"max_relaxation_tier: 2 -> 1"});
  // A successful load clears the note of the earlier failure.
  EXPECT_FALSE(live.reported_failure_mtime);
}

// Editors often save by removing and recreating a file, so a short absence is treated as nothing
// to report.
TEST_F(TuningFile, DeletedFileIsSilentAndAReturningFileIsTakenIn) {
  LiveTuning live = open_live_tuning(path());
  LogCapture capture;
  fs::remove(path());
  EXPECT_FALSE(poll_reload(live, 1.0));
  EXPECT_TRUE(capture.records().empty());
  // The other fields are missing from the new file and fall back to defaults. These equal the
  // active values, which is why a single change is listed.
  edit(R"({"curve_brake_gain": 0.3})");
  auto change = poll_reload(live, 2.0);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->changes, std::vector<std::string>{"curve_brake_gain: 0.15 -> 0.3"});
}

// Parsing refuses wrong types but clamps numbers: "yes" for a switch is an error, while 9 for
// steer_tau_s becomes 0.4.
TEST(TuningParse, Errors) {
  EXPECT_EQ(parse_tuning("[]").error().message, "tuning root must be a JSON object");
  EXPECT_TRUE(parse_tuning("{\"a\":1,}").error().message.starts_with("invalid tuning JSON: "));
  EXPECT_TRUE(parse_tuning("\xEF\xBB\xBF{}").error().message.starts_with("invalid tuning JSON: "));
  EXPECT_EQ(parse_tuning(R"({"road_seam_fallback": "yes"})").error().message,
            "invalid tuning field: invalid type: string \"yes\", expected a boolean");
  // Underscore members are documentation, whatever they hold.
  auto parsed = parse_tuning(R"({"_x": {"steer_tau_s": 1}, "_": null, "steer_tau_s": 9})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->steer_tau_s, 0.4);
}

struct PatchErrorCase {
  const char* patch;
  const char* error;
};

class TuningPatchError : public ::testing::TestWithParam<PatchErrorCase> {};

// Persisting is requested on purpose, so the unchanged file time also shows that the refused patch
// wrote nothing.
TEST_P(TuningPatchError, RefusesAndLeavesTheLiveStateAlone) {
  TempDir dir;
  LiveTuning live = open_live_tuning(dir / "tuning.json");
  // Set to something that is neither the default nor in the file, so falling back to either of
  // those would be noticed.
  live.active.lookahead_scale = 1.2;
  const LiveTuning before = live;
  auto result = apply_patch(live, Json::parse(GetParam().patch), true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, GetParam().error);
  EXPECT_EQ(live.active, before.active);
  EXPECT_EQ(live.loaded_mtime, before.loaded_mtime);
}

// Nothing is converted: the text "1.2" is not a number and 0 is not a boolean. The fourth patch
// has two faulty fields, and the error names lookahead_scale, which comes first in key order
// though second in the text. A tier outside 0 to 2 is refused, whereas other numbers out of range
// are clamped.
INSTANTIATE_TEST_SUITE_P(
    Cases, TuningPatchError,
    ::testing::Values(PatchErrorCase{R"({"foo": 1})", "unknown tuning field 'foo'"},
                      PatchErrorCase{R"({"lookahead_scale": "1.2"})", "tuning field 'lookahead_scale' must be a finite number"},
                      PatchErrorCase{R"({"road_seam_fallback": 0})", "tuning field 'road_seam_fallback' must be boolean"},
                      PatchErrorCase{R"({"road_seam_fallback": 0, "lookahead_scale": "x"})",
                                     "tuning field 'lookahead_scale' must be a finite number"},
                      PatchErrorCase{R"({"max_relaxation_tier": 1.5})", "max_relaxation_tier must be integer 0, 1, or 2"},
                      PatchErrorCase{R"({"max_relaxation_tier": -1})", "max_relaxation_tier must be integer 0, 1, or 2"},
                      PatchErrorCase{R"({"max_relaxation_tier": 3})", "max_relaxation_tier must be integer 0, 1, or 2"},
                      PatchErrorCase{R"([1])", "tuning patch must be a JSON object"}));

// JSON text has no way to write infinity, so this patch is built in memory. It is a number, so it
// passes the type check and meets a separate message.
TEST(TuningPatch, NonFiniteNumberIsRefused) {
  TempDir dir;
  LiveTuning live = open_live_tuning(dir / "tuning.json");
  Json patch = Json::object();
  patch["steer_tau_s"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(apply_patch(live, patch, false).error().message, "tuning field 'steer_tau_s' must be finite");
}

// The cases share one record and start from what the previous case left, so the tier runs 2, 1, 2,
// 1, 2, 1. Reordering them changes the expected lists. A tier within a tiny distance of an integer
// is rounded and not cut off: 1.9999999999 becomes 2. The value 9 for lookahead_scale is clamped
// to 2.
TEST_F(TuningFile, PatchesReturnTheirChangeLists) {
  LiveTuning live = open_live_tuning(path());
  const std::string file_before = read_file(path());
  struct Case {
    const char* patch;
    std::vector<std::string> changes;
  } cases[] = {
      {R"({"_note": "x"})", {}},
      {R"({"road_seam_fallback": false})", {"road_seam_fallback: true -> false"}},
      {R"({"max_relaxation_tier": 1})", {"max_relaxation_tier: 2 -> 1"}},
      {R"({"max_relaxation_tier": 2.0})", {"max_relaxation_tier: 1 -> 2"}},
      {R"({"max_relaxation_tier": 0.9999999999})", {"max_relaxation_tier: 2 -> 1"}},
      {R"({"max_relaxation_tier": 1.9999999999})", {"max_relaxation_tier: 1 -> 2"}},
      {R"({"max_relaxation_tier": 1.0000000001})", {"max_relaxation_tier: 2 -> 1"}},
      {R"({"lookahead_scale": 9, "steer_deadband": 0})", {"lookahead_scale: 1 -> 2", "steer_deadband: 0.008 -> 0"}},
      {R"({"merge_relax_room_m": 100})", {"merge_relax_room_m: 75 -> 100"}},
  };
  for (const auto& c : cases) {
    auto result = apply_patch(live, Json::parse(c.patch), false);
    ASSERT_TRUE(result) << c.patch;
    EXPECT_EQ(result->changes, c.changes) << c.patch;
    // The values returned must be the clamped ones now in force, not those in the patch.
    EXPECT_EQ(result->tuning, live.active);
  }
  EXPECT_EQ(live.active.lookahead_scale, 2.0);
  EXPECT_EQ(live.active.max_relaxation_tier, 1);
  // Not persisted: the file still has the old values, and its next edit wins over the patches.
  EXPECT_EQ(read_file(path()), file_before);
  edit_member("lookahead_scale", 1.1);
  ASSERT_TRUE(poll_reload(live, 0.0));
  EXPECT_EQ(live.active.lookahead_scale, 1.1);
  EXPECT_EQ(live.active.max_relaxation_tier, 2);
}

// The record notes the time of its own write, so the change is not reported a second time by the
// next poll.
TEST_F(TuningFile, PersistedPatchWritesTheFileAndIsNotReloaded) {
  LiveTuning live = open_live_tuning(path());
  auto result = apply_patch(live, Json::parse(R"({"lookahead_scale": 1.3})"), true);
  ASSERT_TRUE(result);
  EXPECT_EQ(Json::parse(read_file(path())).at("lookahead_scale"), 1.3);
  EXPECT_EQ(live.loaded_mtime, fs::last_write_time(path()));
  EXPECT_FALSE(poll_reload(live, 0.0));
}

// The changes of a reset are counted from the active values. Starting from defaults the list is
// empty, and that is still a success.
TEST_F(TuningFile, ResetReturnsTheChangesFromTheActiveRecord) {
  LiveTuning live = open_live_tuning(path());
  auto same = reset_to_defaults(live, false);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->changes.empty());

  // Leaves out most fields and the guide, so the complete document found at the end can only come
  // from the reset.
  edit(R"({"steer_tau_s": 0.2, "comment": 1})");
  ASSERT_TRUE(poll_reload(live, 0.0));
  auto reset = reset_to_defaults(live, true);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->changes, std::vector<std::string>{"steer_tau_s: 0.2 -> 0.1"});
  EXPECT_EQ(live.active, TuningConfig{});
  EXPECT_EQ(read_file(path()), kDefaultTuningFile);  // rewritten even though nothing else changed
}

// Writing goes to a temporary file that is then renamed over the target. Another program reading
// at that moment sees the old text or the new one, not half of each.
TEST_F(TuningFile, WriteReplacesTheFileByRenameAndNeverTruncatesIt) {
  LiveTuning live = open_live_tuning(path());
  const auto before = platform::file_identity(path());
  ASSERT_TRUE(apply_patch(live, Json::parse(R"({"steer_tau_s": 0.2})"), true));
  EXPECT_NE(platform::file_identity(path()), before);  // a new file renamed over the old one
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));

  // A write that cannot finish leaves the old file whole.
  const std::string old_text = read_file(path());
  // A folder under the temporary name blocks the first step, so the rename is not reached and the
  // old file stays whole.
  fs::create_directory(path().string() + ".tmp");
  auto failed = write_tuning_file(path(), TuningConfig{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("write tuning.json failed: ")) << failed.error().message;
  EXPECT_EQ(read_file(path()), old_text);
}

// A patch that cannot be stored must not stay active either, or the running values and the file
// would drift apart without the caller knowing.
TEST_F(TuningFile, FailedPersistRestoresThePreviousActiveRecord) {
  LiveTuning live = open_live_tuning(path());
  // Kept in memory alone, so the active 0.2 differs from the 0.1 on disk and in the defaults. A
  // rollback that reread the file or reset the record would give 0.1.
  ASSERT_TRUE(apply_patch(live, Json::parse(R"({"steer_tau_s": 0.2})"), false));
  const LiveTuning before = live;
  fs::create_directory(path().string() + ".tmp");  // every write now fails

  auto patched = apply_patch(live, Json::parse(R"({"lookahead_scale": 1.7})"), true);
  ASSERT_FALSE(patched);
  EXPECT_TRUE(patched.error().message.starts_with("write tuning.json failed: ")) << patched.error().message;
  EXPECT_EQ(live.active, before.active);
  EXPECT_EQ(live.loaded_mtime, before.loaded_mtime);

  // A reset has the same duty: after the failed write the record is back at 0.2 and not at the
  // defaults.
  auto reset = reset_to_defaults(live, true);
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().message.starts_with("write tuning.json failed: "));
  EXPECT_EQ(live.active, before.active);
  EXPECT_EQ(live.active.steer_tau_s, 0.2);
}

// Decimals are rounded and trailing zeros removed, but just after the decimal point, so 90.0 gives
// 90. A very small number such as 2.5e-5 rounds to 0. Strings keep their quotes, and arrays are
// shown as compact JSON.
TEST(TuningChanges, ValueTexts) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json(0.008), "0.008"}, {Json(1.0), "1"},      {Json(90.0), "90"},        {Json(0.15), "0.15"},
      {Json(2.5e-5), "0"},    {Json(-1.25), "-1.25"}, {Json(true), "true"},      {Json(false), "false"},
      {Json(3u), "3"},        {Json(3), "3"},         {Json(-2), "-2"},          {Json("x"), "\"x\""},
      {Json(nullptr), "null"}, {Json::parse("[1,2]"), "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(change_value_text(c.value), c.text) << c.value.dump();
}

TEST(TuningChanges, ListsDifferencesInKeyOrder) {
  TuningConfig a, b;
  b.steer_tau_s = 0.3;
  b.brake_resume_delay_s = 1.0;
  b.lookahead_scale = a.lookahead_scale + 5e-10;  // within the tolerance
  // The list follows key order and not the order of assignment above. The outer parentheses keep
  // the macro from splitting its argument at the comma between the two strings.
  EXPECT_EQ(describe_changes(a, b),
            (std::vector<std::string>{"brake_resume_delay_s: 0.6 -> 1", "steer_tau_s: 0.1 -> 0.3"}));
  EXPECT_EQ(describe_json_changes(Json::parse(R"({"a": 1})"), Json::parse(R"({"a": 1.0000000001, "b": true})")),
            std::vector<std::string>{"b: <none> -> true"});
}

}  // namespace
}  // namespace drovara::config

/*
 * Checks how the rig metadata file is located, read and verified against a telemetry frame, and
 * how two lengths are worked out from the result. The file tests start from a JSON document and a
 * frame that agree, change one or the other, and compare the outcome or the exact error text. The
 * length tests need no file: they build the metadata in memory and pass it as a result, since both
 * functions also accept a failed one.
 */
#include "shm/rig.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "support/hostile_files.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::shm::rig {
namespace {

using util::Json;

// frame_ is what the game reports and doc_ what the file says; the two must agree on game,
// process, session, sequence and truck model for a load to succeed.
class RigFile : public ::testing::Test {
 protected:
  // Assigns the whole document and every frame field the error cases touch, because the table test
  // calls it again between cases.
  void SetUp() override {
    frame_.game_id = "eut2";
    frame_.game_process_id = 4242;
    frame_.session_id = 77;
    frame_.rig_metadata_schema = 1;
    frame_.rig_metadata_seq = 3;
    frame_.truck_id = "vehicle.scania.r";
    doc_ = {{"schema", 1},
            {"game_id", "eut2"},
            {"game_process_id", 4242},
            {"session_id", 77},
            {"config_seq", 3},
            {"units",
             Json::array({{{"index", 0},
                           {"present", true},
                           {"model_id", "vehicle.scania.r"},
                           {"hook_position", {0.0, 1.0, 2.5}},
                           {"wheel_count", 4},
                           {"wheel_positions", {{-1, 0, -3.3}, {1, 0, -3.3}, {-1, 0, 0.9}, {1, 0, 0.9}}}}})}};
  }

  // Writes to the same path each time, so one test can load several versions in turn.
  RigResult load(const std::string& text) {
    testing::write_file(path(), text);
    return load_rig_metadata(frame_, path());
  }
  RigResult load() { return load(util::dump_compact(doc_)); }
  std::filesystem::path path() const { return dir_ / "rig-eut2.json"; }

  testing::TempDir dir_;
  TelemetrySnapshot frame_;
  Json doc_;
};

TEST_F(RigFile, ValidFileIsReadAndUnitsSorted) {
  // An absent unit is accepted when it is cleared: an empty model, a wheel count of 0, no hook and
  // no positions.
  Json absent = {{"index", 2}, {"present", false}, {"model_id", ""}, {"wheel_count", 0}};
  // The wheel at 999.99 sits just inside the limit; 1000 is refused in the error table.
  Json trailer = {{"index", 1}, {"present", true}, {"model_id", "trailer.box"}, {"hook_position", {0, 1, -5}},
                  {"wheel_count", 1}, {"wheel_positions", {{0, 0, 999.99}}}};
  // Stored in the order 2, 0, 1, so the ascending order expected below can only come from sorting.
  doc_["units"] = Json::array({absent, doc_["units"][0], trailer});
  const auto r = load();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->units.size(), 3u);
  EXPECT_EQ(r->units[0].index, 0u);
  EXPECT_EQ(r->units[1].index, 1u);
  EXPECT_EQ(r->units[2].index, 2u);
  EXPECT_FALSE(r->units[2].hook_position);
  EXPECT_EQ(r->session_id, 77u);
  EXPECT_EQ(r->game_id, "eut2");
  // Taken from the truck alone: its front wheels are at -3.3 and its rear wheels at 0.9, which
  // gives 4.2. The trailer's far wheel plays no part.
  EXPECT_DOUBLE_EQ(truck_wheelbase(r), 4.2);
}

// One change to an otherwise valid document or frame, with the full text of the error it must
// cause.
struct ErrorCase {
  const char* name;
  std::function<void(Json&, TelemetrySnapshot&)> change;
  const char* error;
};

TEST_F(RigFile, EveryCheckHasItsText) {
  const auto unit = [](Json& d) -> Json& { return d["units"][0]; };
  // Some rows also fix the order of the checks or an exact limit. The 12 units are copies with the
  // same index, yet the budget is reported and not the duplicate. A schema of 1.0 is refused
  // although it equals 1 as a number. The large process id is 2^32, one more than 32 bits can
  // hold.
  const ErrorCase cases[] = {
      {"not object", [](Json& d, auto&) { d = Json::array(); }, "invalid rig metadata"},
      {"no schema", [](Json& d, auto&) { d.erase("schema"); }, "missing schema"},
      {"schema 2", [](Json& d, auto&) { d["schema"] = 2; }, "unsupported rig metadata schema"},
      {"schema 1.0", [](Json& d, auto&) { d["schema"] = 1.0; }, "unsupported rig metadata schema"},
      {"no pid", [](Json& d, auto&) { d.erase("game_process_id"); }, "missing game_process_id"},
      {"pid 0", [](Json& d, auto&) { d["game_process_id"] = 0; }, "invalid rig metadata integer"},
      {"pid big", [](Json& d, auto&) { d["game_process_id"] = 4294967296ull; }, "invalid rig metadata integer"},
      {"session 0", [](Json& d, auto&) { d["session_id"] = 0; }, "invalid rig metadata integer"},
      {"session neg", [](Json& d, auto&) { d["session_id"] = -77; }, "invalid rig metadata integer"},
      {"no seq", [](Json& d, auto&) { d.erase("config_seq"); }, "missing config_seq"},
      {"game id type", [](Json& d, auto&) { d["game_id"] = 5; }, "invalid game_id"},
      {"other session", [](Json& d, auto&) { d["session_id"] = 78; }, "rig metadata scope changed"},
      {"other pid", [](Json& d, auto&) { d["game_process_id"] = 1; }, "rig metadata scope changed"},
      {"other game", [](Json& d, auto&) { d["game_id"] = "EUT2"; }, "rig metadata scope changed"},
      {"frame schema", [](Json&, TelemetrySnapshot& f) { f.rig_metadata_schema = 0; },
       "native rig metadata unavailable"},
      {"seq lags", [](Json&, TelemetrySnapshot& f) { f.rig_metadata_seq = 4; }, "rig configuration sequence changed"},
      {"no units", [](Json& d, auto&) { d["units"] = Json::array(); }, "rig metadata unit budget"},
      {"12 units", [](Json& d, auto&) { d["units"] = Json(std::vector<Json>(12, d["units"][0])); },
       "rig metadata unit budget"},
      {"unit not object", [](Json& d, auto&) { d["units"][0] = 1; }, "duplicate or invalid rig unit"},
      {"no index", [&](Json& d, auto&) { unit(d).erase("index"); }, "missing index"},
      {"index 11", [&](Json& d, auto&) { unit(d)["index"] = 11; }, "invalid rig metadata integer"},
      {"present type", [&](Json& d, auto&) { unit(d)["present"] = 1; }, "duplicate or invalid rig unit"},
      {"duplicate", [](Json& d, auto&) {
         // This entry is absent and properly cleared, so its repeated index 0 is the one thing
         // wrong with it.
         d["units"].push_back({{"index", 0}, {"present", false}, {"model_id", ""}, {"wheel_count", 0}});
       }, "duplicate or invalid rig unit"},
      {"model long", [&](Json& d, auto&) { unit(d)["model_id"] = std::string(64, 'm'); }, "invalid rig model identity"},
      {"model empty", [&](Json& d, auto&) { unit(d)["model_id"] = ""; }, "missing rig model identity"},
      {"no hook", [&](Json& d, auto&) { unit(d).erase("hook_position"); }, "missing rig configuration vector"},
      {"hook 2d", [&](Json& d, auto&) { unit(d)["hook_position"] = {1, 2}; }, "missing rig configuration vector"},
      {"hook 1000", [&](Json& d, auto&) { unit(d)["hook_position"] = {0, 0, 1000}; }, "invalid rig configuration vector"},
      {"hook -1000", [&](Json& d, auto&) { unit(d)["hook_position"] = {-1000, 0, 0}; },
       "invalid rig configuration vector"},
      {"no count", [&](Json& d, auto&) { unit(d).erase("wheel_count"); }, "missing wheel_count"},
      {"count 17", [&](Json& d, auto&) { unit(d)["wheel_count"] = 17; }, "invalid rig metadata integer"},
      {"count mismatch", [&](Json& d, auto&) { unit(d)["wheel_count"] = 5; }, "incomplete rig wheel positions"},
      {"absent uncleared", [](Json& d, auto&) {
         // Without a wheel_count the unit does not count as cleared; the accepted form states 0.
         d["units"].push_back({{"index", 1}, {"present", false}, {"model_id", ""}});
       }, "uncleared rig configuration"},
      {"only trailer", [&](Json& d, auto&) { unit(d)["index"] = 1; }, "missing configured truck"},
      {"truck changed", [](Json&, TelemetrySnapshot& f) { f.truck_id = "vehicle.volvo"; },
       "truck model configuration changed"},
  };
  for (const auto& c : cases) {
    // Undoes the previous case. A new case that changes a frame field not assigned in SetUp would
    // leak into the cases after it, so that field has to be added there.
    SetUp();
    c.change(doc_, frame_);
    const auto r = load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST_F(RigFile, EmptyTruckIdSkipsModelCheckAndMaxSessionAccepted) {
  frame_.truck_id = "";
  // The largest 64-bit value would read as -1 if it passed through a signed type, and negative ids
  // are refused.
  frame_.session_id = ~0ull;
  doc_["session_id"] = ~0ull;
  EXPECT_TRUE(load());
}

TEST_F(RigFile, SizeBudgetAndSyntax) {
  std::string text = util::dump_compact(doc_);
  // Trailing blanks are valid JSON, so the text fills the budget to the last byte without changing
  // its meaning. The document itself must stay smaller than the budget, or the subtraction wraps
  // around.
  text += std::string(kRigFileBudget - text.size(), ' ');
  EXPECT_TRUE(load(text));
  // One byte more, still valid JSON, is refused for its size.
  text += " ";
  const auto over = load(text);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "rig metadata file budget");
  // Text after the end of the document is an error too, not ignored.
  EXPECT_FALSE(load(util::dump_compact(doc_) + " x"));
  EXPECT_FALSE(load("{\"schema\": 1, \xFF}"));
}

// What another program may put at the rig file is refused with the reason, at once.
TEST_F(RigFile, OversizedDeepOrNonRegularFilesAreRefusedAtOnce) {
  // Keyed by the name each hostile file carries. The lookup below uses at(), which throws on a
  // missing key, so a new kind of file needs an entry here.
  const std::map<std::string, std::string> reasons = {
      {"oversized", "rig metadata file budget"},
      {"deep", "nested 16 levels deep or more"},
      {"folder", "not a regular file"},
      {"fifo", "not a regular file"},
  };
  for (const auto& hostile : testing::hostile_files(kRigFileBudget, kRigFileDepth)) {
    hostile.put(path());
    // Time matters as well as the error: opening a FIFO for reading can block until a writer
    // comes.
    const auto start = std::chrono::steady_clock::now();
    const auto read = load_rig_metadata(frame_, path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kPromptRefusal) << hostile.what;
    ASSERT_FALSE(read) << hostile.what;
    EXPECT_EQ(read.error().message, reasons.at(hostile.what));
  }
}

TEST_F(RigFile, PathFollowsEnvironmentAndRefusesForeignGameIds) {
  testing::ScopedEnv env;
  // Cleared first, since this variable names the file directly and would hide the folder lookup
  // tested next.
  env.unset("TARVOSSA_RIG_METADATA");
  env.set("APPDATA", dir_.path().string());
  EXPECT_EQ(*rig_metadata_path("ats"), dir_.path() / "tarvossa" / "rig-ats.json");
  env.unset("APPDATA");
  // Without APPDATA the path is built from the user profile and its usual AppData/Roaming folder.
  env.set("USERPROFILE", "/home/u");
  EXPECT_EQ(*rig_metadata_path("eut2"), std::filesystem::path("/home/u/AppData/Roaming/tarvossa/rig-eut2.json"));
  // The game id comes from shared memory: nothing but the two real ids may form a path.
  for (const char* bad : {"../../etc/x", "", "ets2", "eut2/..", "ATS"}) EXPECT_FALSE(rig_metadata_path(bad)) << bad;
  frame_.game_id = "../evil";
  // Without a path argument the location follows from the frame's game id, so a refused id fails
  // the load.
  EXPECT_FALSE(load_rig_metadata(frame_));
  env.set("TARVOSSA_RIG_METADATA", path().string());
  testing::write_file(path(), util::dump_compact(doc_));
  frame_.game_id = "eut2";
  EXPECT_TRUE(load_rig_metadata(frame_));
}

TEST(Wheelbase, ClustersBehindTheFrontAxle) {
  // Builds a rig with just a truck, one wheel per z value. z grows towards the rear, so the
  // smallest value is the front axle.
  const auto with_z = [](std::vector<double> zs) {
    RigMetadata m;
    RigUnit truck;
    truck.present = true;
    for (double z : zs) truck.wheel_positions.push_back({0, 0, z});
    m.units.push_back(truck);
    return RigResult(m);
  };
  // The nearest rear axle counts, not the mean of both: 0.9 + 3.3 = 4.2, while the wheels at 2.2
  // are a separate group.
  EXPECT_DOUBLE_EQ(truck_wheelbase(with_z({-3.3, -3.3, 0.9, 0.9, 2.2, 2.2})), 4.2);
  EXPECT_DOUBLE_EQ(truck_wheelbase(with_z({-2.0, -1.0, 0.2})), 4.0);
  // The rear group lies about 10 m behind the front axle, but the result is held at 9.0.
  EXPECT_DOUBLE_EQ(truck_wheelbase(with_z({-4.0, 6.0, 6.2})), 9.0);
  // Wheels 0.3 apart form one group with its centre at 1.15, so 1.15 + 4.0 = 5.15; the wheel at
  // 6.0 stays out.
  EXPECT_DOUBLE_EQ(truck_wheelbase(with_z({-4.0, 1.0, 1.3, 6.0})), 5.15);
  // 5.12345 is rounded to four decimals.
  EXPECT_DOUBLE_EQ(truck_wheelbase(with_z({-3.0, 2.12345})), 5.1235);
  // With no rear wheel, as with a failed load below, the wheelbase falls back to 4.0.
  EXPECT_DOUBLE_EQ(truck_wheelbase(with_z({-3.0})), 4.0);
  EXPECT_DOUBLE_EQ(truck_wheelbase(RigResult(util::fail("x"))), 4.0);
}

// The first trailer's kingpin to the centre of its axles: from its hook and the mean of its
// wheels; none without a present first trailer with a hook, or a length outside 2..20 m.
TEST(TrailerAxleDistance, FromTheHookToTheAxleGroup) {
  // A truck plus one trailer. The wheels sit to the side of the hook and at another height, so the
  // exact lengths below show that just the z axis is measured.
  const auto rig = [](std::optional<Point> hook, std::vector<double> zs, bool present = true, std::uint32_t index = 1) {
    RigMetadata m;
    RigUnit truck;
    truck.present = true;
    m.units.push_back(truck);
    RigUnit trailer;
    trailer.index = index;
    trailer.present = present;
    trailer.hook_position = hook;
    for (double z : zs) trailer.wheel_positions.push_back({1, 0.5, z});
    m.units.push_back(trailer);
    return RigResult(m);
  };
  EXPECT_DOUBLE_EQ(*trailer_axle_distance(rig(Point{0, 1, 0}, {7.35, 7.35, 8.65, 8.65})), 8.0);
  // The wheels average 31.8 / 3 = 10.6, and the hook at -0.5 adds its offset: 10.6 + 0.5 = 11.1.
  EXPECT_DOUBLE_EQ(*trailer_axle_distance(rig(Point{0, 1, -0.5}, {9.4, 10.6, 11.8})), 11.1);
  EXPECT_FALSE(trailer_axle_distance(rig(std::nullopt, {8, 8})));
  // No wheels means no mean to take, so there is no distance instead of a division by zero.
  EXPECT_FALSE(trailer_axle_distance(rig(Point{0, 1, 0}, {})));
  EXPECT_FALSE(trailer_axle_distance(rig(Point{0, 1, 0}, {8, 8}, false)));
  // A unit with index 2 does not stand in for the first trailer, even when it is the only one.
  EXPECT_FALSE(trailer_axle_distance(rig(Point{0, 1, 0}, {8, 8}, true, 2)));
  // 1 m and, below, 25 m fall outside the accepted range, and the result is empty, not clamped.
  EXPECT_FALSE(trailer_axle_distance(rig(Point{0, 1, 0}, {1, 1})));
  EXPECT_FALSE(trailer_axle_distance(rig(Point{0, 1, 0}, {25, 25})));
  RigMetadata truck_only;
  truck_only.units.push_back(RigUnit{0, true, "", std::nullopt, 0, {}});
  EXPECT_FALSE(trailer_axle_distance(RigResult(truck_only)));
  EXPECT_FALSE(trailer_axle_distance(RigResult(util::fail("x"))));
}

}  // namespace
}  // namespace drovara::shm::rig

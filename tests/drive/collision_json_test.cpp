/*
 * Pins the JSON form of a collision verdict: which members appear, in what order, with which
 * words, and where null stands in for a value. The tests fill a CollisionVerdict by hand, pass it
 * to guard::verdict_json and compare the compact text, the key list or single members. Verdict
 * members that are not set are mostly left out, while a contact keeps all its keys. The last test
 * checks that a cloned verdict shares nothing with its source.
 */
#include <gtest/gtest.h>

#include <limits>

#include "drive/collision_json.hpp"
#include "util/json.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive {
namespace {

using drovara::test::kInf;

// Keeps the order in which the object is iterated, so comparing with a list checks the order of
// the keys as well as their presence.
std::vector<std::string> keys_of(const util::Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(VerdictJson, NoVerdictIsNull) { EXPECT_TRUE(guard::verdict_json(std::nullopt).is_null()); }

// An unset cap is written as null and missing trailer boxes as an empty array, so a reader finds
// these four keys in any verdict. Distance, category, contact and the texts are left out when
// unset.
TEST(VerdictJson, BareVerdictHasOnlyTheFourAlwaysMembers) {
  CollisionVerdict v;
  v.outcome = ScanOutcome::Unsupported;
  EXPECT_EQ(util::dump_compact(guard::verdict_json(v)),
            R"({"cap_ms":null,"rejoin":false,"status":"unsupported","trailer_boxes":[]})");
}

TEST(VerdictJson, FullVerdict) {
  CollisionVerdict v;
  v.outcome = ScanOutcome::Limited;
  v.cap_ms = 4.5;
  v.distance_m = 23.25;
  v.object_id = "prefab:17";
  v.category = ObstacleCategory::ParkedOrDynamicVehicle;
  v.reason = "parked truck";
  v.diagnostic = "d";
  v.last_rejection = "lr";
  v.scan_diagnostic = "sd";
  v.rejoin = true;
  // JSON has no infinity, so the last coordinate must come out as null while the corner keeps its
  // two places.
  v.trailer_boxes.push_back({{{0, 0}, {1, 0}, {1, 2}, {0, kInf}}});
  CollisionContact c;
  c.body_index = 2;
  c.segment_start_m = 7.5;
  c.geometry = "mesh";
  c.triangle = std::array<WorldPoint, 3>{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
  c.triangle_above_box_floor_m = std::array<double, 3>{0.1, 0.2, 0.3};
  v.contact = c;
  const util::Json j = guard::verdict_json(v);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"cap_ms", "category", "contact", "diagnostic", "distance_m",
                                                  "last_rejection", "object_id", "reason", "rejoin",
                                                  "scan_diagnostic", "status", "trailer_boxes"}));
  EXPECT_EQ(j["status"], "limited");
  EXPECT_EQ(j["category"], "parked_or_dynamic_vehicle");
  EXPECT_EQ(util::dump_compact(j["trailer_boxes"]), "[[[0.0,0.0],[1.0,0.0],[1.0,2.0],[0.0,null]]]");
  EXPECT_EQ(util::dump_compact(j["contact"]),
            R"({"body_index":2,"geometry":"mesh","segment_start_m":7.5,"triangle_above_box_floor_m":[0.1,0.2,0.3],)"
            R"("triangle_world":[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]]})");
}

// An infinite cap is written like an unset one, so a reader cannot tell the two apart. The empty
// contact shows the other rule: its triangle and heights stay as keys with null, where the verdict
// itself would drop them.
TEST(VerdictJson, InfiniteCapAndContactWithoutTriangle) {
  CollisionVerdict v;
  v.cap_ms = kInf;
  v.contact = CollisionContact{};
  const util::Json j = guard::verdict_json(v);
  EXPECT_TRUE(j.contains("cap_ms"));
  EXPECT_TRUE(j["cap_ms"].is_null());
  EXPECT_EQ(keys_of(j["contact"]), (std::vector<std::string>{"body_index", "geometry", "segment_start_m",
                                                             "triangle_above_box_floor_m", "triangle_world"}));
  EXPECT_TRUE(j["contact"]["triangle_world"].is_null());
  EXPECT_TRUE(j["contact"]["triangle_above_box_floor_m"].is_null());
}

// Readers of the JSON depend on these spellings. The loops check just the listed pairs, so a new
// enumerator has to be added here by hand.
TEST(VerdictJson, WordsOfEveryOutcomeAndCategory) {
  const std::pair<ScanOutcome, const char*> outcomes[] = {{ScanOutcome::Clear, "clear"},
                                                          {ScanOutcome::Blocked, "blocked"},
                                                          {ScanOutcome::Limited, "limited"},
                                                          {ScanOutcome::Unavailable, "unavailable"},
                                                          {ScanOutcome::Unsupported, "unsupported"}};
  for (const auto& [o, word] : outcomes) {
    CollisionVerdict v;
    v.outcome = o;
    EXPECT_EQ(guard::verdict_json(v)["status"], word);
  }
  const std::pair<ObstacleCategory, const char*> categories[] = {
      {ObstacleCategory::RoadSupport, "road_support"},
      {ObstacleCategory::Cone, "cone"},
      {ObstacleCategory::Barrier, "barrier"},
      {ObstacleCategory::WorkZoneSign, "work_zone_sign"},
      {ObstacleCategory::ParkedOrDynamicVehicle, "parked_or_dynamic_vehicle"},
      {ObstacleCategory::DynamicObstacle, "dynamic_obstacle"},
      {ObstacleCategory::StaticObstacle, "static_obstacle"}};
  for (const auto& [c, word] : categories) EXPECT_EQ(guard::category_word(c), word);
}

TEST(VerdictJson, CloneIsIndependent) {
  CollisionVerdict v;
  v.reason = "first";
  v.trailer_boxes.resize(1);
  // The copy is taken before the source changes. Replacing the text and clearing the boxes
  // afterwards would show through if either were shared.
  CollisionVerdict copy = guard::clone_scan_record(v);
  v.reason = "second";
  v.trailer_boxes.clear();
  EXPECT_EQ(copy.reason, "first");
  EXPECT_EQ(copy.trailer_boxes.size(), 1u);
}

}  // namespace
}  // namespace drovara::drive

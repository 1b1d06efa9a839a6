// Game and vehicle identification: which game's and which profile's pair is live, with the
// vehicle revision that tells the user interfaces a switch happened.
#include "controller_fixture.hpp"
#include "drive/step_start.hpp"
#include "util/json.hpp"

namespace drovara::drive::test {
namespace {

// Stores settings that differ by game and profile, so a loaded value shows which pair is live: a
// queue gap of 5 is the ETS2 truck, 9 the ETS2 car, and a limiter of 80 is ATS.
class IdentificationTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // Has to be written before a test calls make(), because the controller loads its preferences
    // on construction.
    dt::write_file(dir.path() / "config.json", R"({
      "schema_version": 2,
      "games": {
        "ats": {"settings": {"limiter_kmh": 80}},
        "eut2": {
          "settings": {"queue_gap_m": 5},
          "vehicle_profiles": {"car": {"settings": {"queue_gap_m": 9}}},
          "vehicle_assignments": {"BUS-1": "car", "T-2": "truck"}
        }
      }
    })");
  }

  // Feeds one vehicle straight to the identification without running a tick. The current
  // engagement is passed along, so a vehicle change can end it.
  void see(LocalAutopilot& ap, const std::string& truck_id, std::uint64_t session, const std::string& game = "eut2") {
    auto frame = dt::live_frame(1, session, game);
    frame.truck_id = truck_id;
    ap.with_state([&](AutopilotState& s) { s.identify_vehicle(frame, ap.shared()->engaged, ap.now()); });
  }
  std::uint64_t revision(LocalAutopilot& ap) {
    return ap.with_state([](AutopilotState& s) { return s.identification.vehicle_revision; });
  }
  std::string source(LocalAutopilot& ap) {
    return ap.with_state([](AutopilotState& s) { return s.identification.profile_source; });
  }
  // Compared before and after a call, this shows that the call logged nothing.
  int lines(LocalAutopilot& ap) { return static_cast<int>(ap.log().size()); }
};

TEST_F(IdentificationTest, ConstructionLoadsTheLiveGame) {
  auto ap = make();
  EXPECT_TRUE(log_has(ap, "Loaded ETS2 preferences"));
  // Loading the first pair already counts as revision 1, so later tests compare against a starting
  // value or count from 1.
  EXPECT_EQ(revision(ap), 1u);
  EXPECT_EQ(ap.settings().queue_gap_m, 5);
  EXPECT_EQ(ap.status()["vehicle"]["revision"], 1);
}

TEST_F(IdentificationTest, AnotherGameLoadsItsTruckPairAndEndsTheEngagement) {
  auto ap = make();
  // Truck id and session match the ATS frame further down, which leaves the game as the one
  // difference.
  see(ap, "T-1", 7);
  ASSERT_TRUE(ap.engage());
  const int before = lines(ap);
  // Two spellings of the game that is already live, and one unknown name: none may log, switch or
  // disengage.
  for (const char* same : {"ets2", "eut2", "gta"}) {
    ap.with_state([&](AutopilotState& s) { s.identify_game(std::string_view(same), ap.shared()->engaged, ap.now()); });
  }
  EXPECT_EQ(lines(ap), before);
  EXPECT_TRUE(ap.engaged());

  // The tick identifies the game from the frame.
  auto ats = dt::live_frame(2, 7, "ats");
  ats.truck_id = "T-1";
  (void)tick(ap, ats, 1000.2);
  EXPECT_FALSE(ap.engaged());
  EXPECT_TRUE(log_has(ap, "Loaded ATS preferences"));
  EXPECT_EQ(ap.settings().limiter_kmh, 80);
  EXPECT_EQ(ap.settings().queue_gap_m, 4);  // the ETS2 section does not leak into ATS
  ap.with_state([](AutopilotState& s) {
    EXPECT_EQ(s.identification.game, config::GameId::ats);
    EXPECT_EQ(s.identification.vehicle_profile, config::VehicleProfile::truck);
    // Ending the engagement this way also demands a deliberate re-arm.
    EXPECT_TRUE(s.engagement.red_rearm_required);
    // The ETS2 pair waits in the cache.
    EXPECT_EQ(s.identification.profile_cache.at(ProfileKey{config::GameId::ets2, config::VehicleProfile::truck}).settings.queue_gap_m,
              5);
  });
  // Game and vehicle identity change in the same tick, yet the revision rises by just one, from 1
  // to 2.
  EXPECT_EQ(revision(ap), 2u);
  EXPECT_EQ(source(ap), "default");
  ap.stop();
}

TEST_F(IdentificationTest, VehicleChangesFollowTheStoredAssignments) {
  auto ap = make();
  const std::uint64_t start = revision(ap);

  // The id is stored trimmed, so the padding does not make "T-1" a different truck later on.
  see(ap, " T-1 ", 7);  // first vehicle, a truck on the truck profile: no switch
  EXPECT_EQ(revision(ap), start);
  ap.with_state([](AutopilotState& s) {
    ASSERT_TRUE(s.identification.vehicle_identity);
    EXPECT_EQ(s.identification.vehicle_identity->vehicle_id, "T-1");
  });

  const int quiet = lines(ap);
  see(ap, "   ", 8);  // no truck id: the last identity stays
  see(ap, "T-1", 9);  // the same truck in a new session
  EXPECT_EQ(lines(ap), quiet);
  EXPECT_EQ(revision(ap), start);
  // The new session is recorded on the identity even though nothing was logged and the revision
  // stood still.
  EXPECT_EQ(ap.with_state([](AutopilotState& s) { return s.identification.vehicle_identity->session_id; }), 9u);

  ASSERT_TRUE(ap.engage());
  // T-2 runs on the same truck profile as T-1, but a different vehicle is enough to disengage and
  // raise the revision. Its stored assignment names the truck profile, and the source still reads
  // "default".
  see(ap, "T-2", 9);  // another truck
  EXPECT_FALSE(ap.engaged());
  EXPECT_TRUE(log_has(ap, "Vehicle changed — Truck profile; engage deliberately"));
  EXPECT_EQ(revision(ap), start + 1);
  EXPECT_EQ(source(ap), "default");

  see(ap, "BUS-1", 9);  // assigned the car profile
  EXPECT_TRUE(log_has(ap, "Vehicle changed — Car profile; engage deliberately"));
  EXPECT_EQ(revision(ap), start + 2);
  EXPECT_EQ(source(ap), "saved");
  // The car profile's own 9 replaces the 5 of the ETS2 section.
  EXPECT_EQ(ap.settings().queue_gap_m, 9);
  const auto vehicle = ap.status()["vehicle"];
  EXPECT_EQ(vehicle["revision"], start + 2);
  EXPECT_EQ(vehicle["source"], "saved");
  EXPECT_EQ(vehicle["vehicle_id"], "BUS-1");

  // The assignments belong to the ETS2 section, so BUS-1 has none in ATS and falls back to the
  // default source.
  see(ap, "BUS-1", 9, "ats");  // the same id in another game is another vehicle
  EXPECT_EQ(revision(ap), start + 3);
  EXPECT_EQ(source(ap), "default");
  ap.stop();
}

// A coach is a vehicle without a trailer that has either a long wheelbase or a known coach name,
// in upper or lower case. The same Scania counts at 5.0 m and not at 4.8 m; the first case meets
// both conditions and is still refused for its trailer.
TEST_F(IdentificationTest, CoachTestReadsTrailerWheelbaseAndName) {
  struct Case {
    const char* truck_id;
    bool trailer;
    double wheelbase_m;
    bool coach;
  };
  const Case cases[] = {
      {"vehicle.setra_s516", true, 6.0, false},  // towing: never a coach
      {"vehicle.scania_r", false, 5.0, true},
      {"vehicle.scania_r", false, 4.8, false},
      {"vehicle.SETRA_HD", false, 4.0, true},
      {"vehicle.volvo_9700", false, 4.0, true},
      {"vehicle.mb_tourismo", false, 4.0, true},
      {"vehicle.daf_xf", false, 4.0, false},
  };
  auto ap = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.truck_id);
    auto frame = dt::live_frame();
    frame.truck_id = c.truck_id;
    const unsigned bit = *shm::truck_flag_bit("trailer_connected");
    if (c.trailer) frame.truck_flags |= 1u << bit;
    ap.with_state([&](AutopilotState& s) {
      // The wheelbase is read from the step state, not from the frame, so it is set there.
      s.step.steer_wheelbase_m = c.wheelbase_m;
      EXPECT_EQ(autopilot::is_coach(s, frame), c.coach);
    });
  }
}

}  // namespace
}  // namespace drovara::drive::test

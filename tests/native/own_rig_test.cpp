// The own rig's identification on the full synthetic scene, with every reason it gives up.

#include <gtest/gtest.h>

#include <functional>

#include "native/eut2_physics_layout.hpp"
#include "native/own_rig.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::scene {
namespace {

using testing::ImageBuilder;
using drovara::test::kBase;

// A short name for the offsets and class addresses that the changes below are built from.
const Eut2PhysicsLayout& kRigLayout = kEut2PhysicsLayout;

// One complete scene that a test may damage before reading it. The image stays editable, and each
// read takes its memory from the image as it stands at that moment, so changes must be made before
// read() is called.
struct RigWorld {
  RigWorld() : f(testing::full_scene(b)), build(testing::eut2_build_with(f.data)) {
    // The scope puts the truck where the scene has it. Tests move this position to bring the own
    // proxy in or out of range.
    scope = {"eut2", 1, 1, f.truck[0], f.truck[1], f.truck[2]};
  }
  // Reads through memory made from the current image, so the address helpers below follow pointers
  // that an earlier change has already redirected. The result is dereferenced unchecked: the
  // address must be mapped.
  std::uint64_t at(std::uint64_t address) { return *b.memory()->read_u64(address); }
  std::uint64_t truck_adapter() { return at(f.own_proxy + kRigLayout.proxy_link); }
  std::uint64_t trailer_adapter() { return at(f.trailer_proxy + kRigLayout.trailer_proxy_link); }
  // The truck's adapter points straight at its unit, while a trailer's adapter goes through one
  // more object, whose pointer at 0x20 leads to the unit. Changes to a trailer's unit pointer have
  // to be made in that object.
  std::uint64_t truck_unit() { return at(truck_adapter() + 8); }
  std::uint64_t trailer_unit() { return at(at(trailer_adapter() + 8) + 0x20); }
  std::uint64_t truck_body() { return at(truck_unit() + 0x30); }
  // Builds an actor of type 6 and leaves its scene state to the caller, since the top two bits of
  // that word decide whether the reader counts the actor.
  std::uint64_t dynamic_actor(std::uint32_t state) {
    testing::ActorSpec a;
    a.type = 6;
    a.scene_state = state;
    return testing::rigid_actor(b, a);
  }
  util::Result<OwnRigIdentity> read() {
    // The memory is held in a local because the reader takes it by reference.
    const auto memory = b.memory();
    return read_own_rig(*memory, kBase, build, scope, nullptr);
  }

  // The order of these members matters: they are initialised as declared, the scene is written
  // into b, and the build is made from the data the scene returned in f.
  ImageBuilder b;
  testing::FullScene f;
  GameBuild build;
  SceneCaptureScope scope;
};

TEST(OwnRigReader, FindsTheTruckAndItsTrailerSortedAndProvesItsReads) {
  RigWorld w;
  const auto rig = w.read();
  ASSERT_TRUE(rig) << rig.error().message;
  std::vector<std::uint64_t> expected{w.f.own_truck, w.f.own_trailer};
  // The reader returns the addresses in ascending order. Sorting here avoids assuming which of the
  // two actors the image builder placed first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rig->actors, expected);

  // With the capture's list the reads join it, to be proved at the capture's end.
  const auto memory = w.b.memory();
  // A caller's list receives the reads and is left for the caller to verify. Nothing has changed
  // in the image here, so verifying it succeeds.
  DependencyList deps;
  ASSERT_TRUE(read_own_rig(*memory, kBase, w.build, w.scope, &deps));
  EXPECT_GT(deps.size(), 20u);
  EXPECT_TRUE(verify_dependencies(*memory, deps));
}

// Each row damages one thing in an otherwise sound world and names the exact reason. The reader
// stops at its first failed check, so a row also shows that the checks before it still pass.
TEST(OwnRigReader, EveryReason) {
  const auto& l = kRigLayout;
  struct Case {
    const char* name;
    // Held as std::function because some rows capture the layout, which a plain function pointer
    // cannot do.
    std::function<void(RigWorld&)> change;
    std::string reason;
  };
  // The own proxy stands 1 m from the truck position, so moving the scope another 2.01 m away
  // gives the 3.01 m of the distance row. The list header is one 24-byte read at 0x218 in the
  // registry, which is why the unreadable registry reports that address and that length.
  const std::vector<Case> cases = {
      {"another game", [](RigWorld& w) { w.scope.game_id = "ats"; }, "own rig build unverified"},
      {"another build", [](RigWorld& w) { w.build.image_size += 0x1000; }, "own rig build unverified"},
      {"own getter code",
       [](RigWorld& w) { w.b.u8(kBase + kOwnRigGetterSites[4].relative_address + 2, 0xCC); },
       "own getter fingerprint mismatch"},
      {"no proxy", [](RigWorld& w) { w.b.raw_header(w.f.registry + 0x218, 0, 0, 0); }, "own player proxy count"},
      {"513 proxies",
       [](RigWorld& w) { w.b.raw_header(w.f.registry + 0x218, w.b.alloc(513 * 8), 513, 513); },
       "own player proxy count"},
      {"capacity below count",
       [](RigWorld& w) { w.b.raw_header(w.f.registry + 0x218, w.at(w.f.registry + 0x218), 1, 0); },
       "own player proxy count"},
      {"no truck position", [](RigWorld& w) { w.scope.pos_y = test::kInf; }, "nonfinite native geometry"},
      {"no proxy of the class", [](RigWorld& w) { w.b.u64(w.f.own_proxy, kBase + 8); }, "own proxy class"},
      {"3.01 m away", [](RigWorld& w) { w.scope.pos_x = w.f.truck[0] - 2.01; }, "own proxy scope"},
      {"a trailer of another class", [](RigWorld& w) { w.b.u64(w.f.trailer_proxy, kBase + 8); }, "own proxy class"},
      {"a trailer hanging behind another proxy",
       [&l](RigWorld& w) { w.b.u64(w.f.trailer_proxy + l.chain_back_link, 0x5000); }, "own trailer backlink"},
      {"a chain that loops", [&l](RigWorld& w) { w.b.u64(w.f.trailer_proxy + l.chain_next, w.f.own_proxy); },
       "incomplete own trailer chain"},
      {"an adapter of another class", [](RigWorld& w) { w.b.u64(w.trailer_adapter(), kBase + 8); },
       "own vehicle adapter class"},
      {"a unit of another class", [](RigWorld& w) { w.b.u64(w.truck_unit(), kBase + 8); }, "own physics unit class"},
      {"one unit for both proxies",
       [](RigWorld& w) { w.b.u64(w.at(w.trailer_adapter() + 8) + 0x20, w.truck_unit()); }, "own physics unit class"},
      {"an adapter away from its proxy",
       [&l](RigWorld& w) { testing::sector_position(w.b, w.trailer_adapter() + l.link_position, 0, 0, 0); },
       "own vehicle scope"},
      {"no primary body", [](RigWorld& w) { w.b.u64(w.truck_unit() + 0x30, 0); }, "own primary body absent"},
      {"a body of another class", [](RigWorld& w) { w.b.u64(w.truck_body(), kBase + 8); }, "own physics body class"},
      {"an actor of another class",
       [](RigWorld& w) { w.b.u64(w.f.own_truck, kBase + kRigLayout.static_actor_class); }, "own rigid body identity"},
      {"an actor naming another body", [](RigWorld& w) { w.b.u64(w.f.own_truck + 0x10, 0x77); },
       "own rigid body identity"},
      {"an unreadable registry", [](RigWorld& w) { w.b.global(build_index::kTrafficRegistry, test::kUnmapped); },
       describe_memory_error(ReadFailed{test::kUnmapped + 0x218, 24, testing::FakeGameMemory::kFaultCode})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row, so that no damage carries over to the next.
    RigWorld w;
    c.change(w);
    const auto rig = w.read();
    ASSERT_FALSE(rig);
    EXPECT_EQ(rig.error().message, std::string(kOwnRigUnavailable) + c.reason);
  }
}

TEST(OwnRigReader, ChainLengthsBodiesInNoSceneAndTheNearestProxy) {
  const auto& l = kRigLayout;
  {
    SCOPED_TRACE("exactly 3 m");
    RigWorld w;
    // The proxy's own 1 m plus 2 m is exactly the limit, which is still accepted, while 3.01 m is
    // refused in the table above.
    w.scope.pos_x = w.f.truck[0] - 2.0;
    EXPECT_TRUE(w.read());
  }
  // Four trailers are the longest chain accepted. A fifth refuses the whole rig; it is not cut
  // down to the first four.
  for (const int trailers : {4, 5}) {
    SCOPED_TRACE(trailers);
    RigWorld w;
    std::vector<std::uint64_t> chain{w.f.own_proxy, w.f.trailer_proxy};
    // Starts at 1 because the scene already has the first trailer. Each added one gets its own
    // actor, unit and link, and is given the proxy before it in the chain.
    for (int i = 1; i < trailers; ++i) {
      const auto unit = testing::physics_unit(w.b, l.physics_unit_classes[4],
                                              {testing::physics_body(w.b, w.dynamic_actor(1u << 30)), 0, 0});
      chain.push_back(testing::physics_proxy(w.b, w.build, false, {0, 0, 0},
                                             testing::physics_link(w.b, l.physics_link_classes[2], unit), chain.back()));
    }
    testing::chain_proxies(w.b, chain);
    const auto rig = w.read();
    if (trailers == 4) {
      ASSERT_TRUE(rig) << rig.error().message;
      // The truck's actor and one for each of the four trailers.
      EXPECT_EQ(rig->actors.size(), 5u);
      EXPECT_TRUE(std::is_sorted(rig->actors.begin(), rig->actors.end()));
    } else {
      EXPECT_EQ(rig.error().message, std::string(kOwnRigUnavailable) + "incomplete own trailer chain");
    }
  }
  // Goes through all four values of the scene state's top two bits. With 1 or 2 the actor counts
  // as part of the rig; with 0 or 3 it is left out, yet the read still succeeds.
  for (const std::uint32_t top : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(top);
    RigWorld w;
    const auto second = w.dynamic_actor(top << 30);
    const auto third = w.dynamic_actor(2u << 30);
    // The trailer's unit has further body slots at 0x478 and 0x1278. The third actor always has
    // state 2, so finding it shows that an actor left out of the second slot does not end the walk
    // over the bodies.
    w.b.u64(w.trailer_unit() + 0x478, testing::physics_body(w.b, second));
    w.b.u64(w.trailer_unit() + 0x1278, testing::physics_body(w.b, third));
    const auto rig = w.read();
    ASSERT_TRUE(rig);
    // Compares with 1, so an actor listed twice fails as well as a missing one.
    const auto has = [&](std::uint64_t a) { return std::count(rig->actors.begin(), rig->actors.end(), a) == 1; };
    EXPECT_EQ(has(second), top == 1 || top == 2);
    EXPECT_TRUE(has(third));
  }
  {
    SCOPED_TRACE("two proxies at 1.2 m");
    RigWorld w;
    const std::uint64_t a = testing::physics_proxy(w.b, w.build, true, {w.f.truck[0] + 1.2, w.f.truck[1], w.f.truck[2]}, 0);
    const std::uint64_t b2 = testing::physics_proxy(w.b, w.build, true, {w.f.truck[0] - 1.2, w.f.truck[1], w.f.truck[2]}, 0);
    // The null and the unmapped entry come first: both must be passed over without ending the
    // search. The own proxy comes last, so it can win only by being nearer, at 1 m against 1.2 m.
    const std::vector<std::uint64_t> list{0, test::kUnmapped, a, b2, w.f.own_proxy};
    const auto memory = w.b.memory();
    const Vec3 truck{w.f.truck[0], w.f.truck[1], w.f.truck[2]};
    const auto found = find_player_proxy(*memory, kBase, w.build.relative_addresses[build_index::kVehicleProxyClass],
                                         list, truck);
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.proxy, w.f.own_proxy);  // 1 m
    // At equal distance the earlier entry of the list is kept.
    const auto tie = find_player_proxy(*memory, kBase, w.build.relative_addresses[build_index::kVehicleProxyClass],
                                       std::vector<std::uint64_t>{a, b2}, truck);
    EXPECT_EQ(tie.proxy, a);
    // Measured from the origin the proxy is too far away, but it is of the right class. The second
    // flag keeps this apart from a list that has no proxy of the class at all.
    const auto none = find_player_proxy(*memory, kBase, w.build.relative_addresses[build_index::kVehicleProxyClass],
                                        std::vector<std::uint64_t>{a}, {0, 0, 0});
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.any_of_class);
  }
}

TEST(OwnRigReader, AReadRangeThatChangesBeforeTheEndIsAChangedIdentity) {
  RigWorld w;
  // The getter has already matched when the byte changes, so only the second look at the recorded
  // ranges can notice it. That look happens here although no list was passed in: the reader then
  // keeps and verifies its own.
  const auto memory = w.b.memory();
  // After its first read (the first own-rig getter), the game rewrites that code.
  memory->after_read(1, kBase + kOwnRigGetterSites[0].relative_address, {0xCC});
  const auto rig = read_own_rig(*memory, kBase, w.build, w.scope, nullptr);
  ASSERT_FALSE(rig);
  EXPECT_EQ(rig.error().message, std::string(kOwnRigUnavailable) + "own identity changed");
}

}  // namespace
}  // namespace drovara::native::scene

namespace drovara::native::scene {
namespace {

TEST(OwnRigReader, ABodyOffsetPastTheEndOfTheAddressSpaceIsTheArithmeticError) {
  RigWorld w;
  // Fetched before the adapter is redirected below, since the helper finds the body through the
  // adapter.
  const std::uint64_t body = w.truck_body();
  // Chosen so that the first body pointer still fits, at 0xFFFFFFFFFFFFFFB0, while the offset
  // 0x478 of the second one runs past the top: 0x478 - 0x80 = 0x3F8 after wrapping.
  const std::uint64_t unit = 0xFFFF'FFFF'FFFF'FF80;
  w.b.place_at(unit);
  w.b.object(kRigLayout.physics_unit_classes[2], 0x78);
  // A sound first body lets the reader get as far as the second slot, where the overflow lies.
  w.b.u64(unit + 0x30, body);
  w.b.u64(w.truck_adapter() + 8, unit);
  // With zeros mapped there, a wrapped address would read as an absent body and the rig would be
  // accepted. The test can therefore tell a checked addition from one that wraps.
  w.b.bytes(0x3F8, std::vector<std::uint8_t>(8, 0));  // where unit + 0x478 would wrap to
  const auto rig = w.read();
  ASSERT_FALSE(rig);
  EXPECT_EQ(rig.error().message, std::string(kOwnRigUnavailable) + describe_memory_error(ArithmeticOverflow{}));
}

}  // namespace
}  // namespace drovara::native::scene

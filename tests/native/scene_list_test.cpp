// The physics scene list and the ownership of other vehicles' actors, on the fake game memory.

#include <gtest/gtest.h>

#include <functional>

#include "native/eut2_physics_layout.hpp"
#include "native/scene_list.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native::scene {
namespace {

using testing::ImageBuilder;
using drovara::test::kBase;

// Checks the readers of the physics scene list and of actor ownership against hand-built memory
// images. Each test writes objects through an ImageBuilder, takes a memory view from it, runs a
// reader and compares the result or the exact error text. Table tests start a fresh image for each
// row, and a row holds only what it changes. The ownership tests share OwnershipWorld, whose scene
// address has to be set before actors are made or the reader is run.
const Eut2PhysicsLayout& kListLayout = kEut2PhysicsLayout;

// Builds n separate scenes whose origins differ only in x (0, 1, 2 and so on) and which have no
// filter constants. The addresses come back in build order.
std::vector<std::uint64_t> scenes_of(ImageBuilder& b, std::size_t n) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(testing::physics_scene(b, {{double(i), 0, 0}, {}}).scene);
  return out;
}

TEST(SceneList, BudgetsConstantsAndTheFilterFunction) {
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> build;
    // Null marks a row that must be read without error; otherwise the message has to match
    // exactly.
    const char* error;
  };
  // The limit is 32 scenes, inclusive. The 33-scene row gives a capacity of 64, so the count alone
  // is at fault. With 0x80000001 the top bit is not part of the size: the rest is 1, too small for
  // 2 scenes, while the unmasked number would have let them through.
  const std::vector<Case> cases = {
      {"32 scenes", [](ImageBuilder& b) { testing::physics_singleton(b, scenes_of(b, 32)); }, nullptr},
      {"33 scenes", [](ImageBuilder& b) { testing::physics_singleton(b, scenes_of(b, 33), 64); }, "physics scene budget"},
      {"no scene", [](ImageBuilder& b) { testing::physics_singleton(b, {}); }, "physics scene budget"},
      {"above capacity", [](ImageBuilder& b) { testing::physics_singleton(b, scenes_of(b, 2), 1); },
       "physics scene budget"},
      {"capacity's top bit", [](ImageBuilder& b) { testing::physics_singleton(b, scenes_of(b, 2), 0x80000001u); },
       "physics scene budget"},
      {"duplicate",
       [](ImageBuilder& b) {
         const auto s = scenes_of(b, 1);
         // Both entries hold the same address, so the count is a valid 2 and only the repetition
         // can be refused.
         testing::physics_singleton(b, {s[0], s[0]});
       },
       "duplicate physics scene"},
      {"singleton class",
       [](ImageBuilder& b) { b.u64(testing::physics_singleton(b, scenes_of(b, 1)), kBase + 8); },
       "unknown physics singleton"},
      {"origin 0",
       [](ImageBuilder& b) {
         const auto s = scenes_of(b, 1);
         // Clears the scene's pointer to its origin; the origin object itself stays intact.
         b.u64(s[0] + 8, 0);
         testing::physics_singleton(b, s);
       },
       "unknown physics scene origin"},
      {"origin class",
       [](ImageBuilder& b) {
         const auto s = testing::physics_scene(b, {});
         // The pointer is good here but the class word of the origin is not, and the reader gives
         // the same message as for a null pointer.
         b.u64(s.origin, kBase + 8);
         testing::physics_singleton(b, {s.scene});
       },
       "unknown physics scene origin"},
      {"4096 constant bytes",
       [](ImageBuilder& b) {
         // 1024 words of 4 bytes make 4096 bytes, the largest block that is accepted.
         testing::physics_singleton(b, {testing::physics_scene(b, {{}, std::vector<std::uint32_t>(1024, 7)}).scene});
       },
       nullptr},
      {"4100 constant bytes",
       [](ImageBuilder& b) {
         // One word more, 1025 * 4 = 4100 bytes, goes over the limit.
         testing::physics_singleton(b, {testing::physics_scene(b, {{}, std::vector<std::uint32_t>(1025, 7)}).scene});
       },
       "scene filter constant budget"},
      {"6 constant bytes",
       [](ImageBuilder& b) {
         const auto s = testing::physics_scene(b, {{}, {1, 2}});
         // Two constants take 8 bytes. Overwriting the byte length with 6 keeps it far below the
         // limit but no longer a multiple of 4, so a word would be cut in half.
         b.u32(s.scene + 0x1060 + 8, 6);
         testing::physics_singleton(b, {s.scene});
       },
       "scene filter constant budget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    c.build(b);
    const auto memory = b.memory();
    // The dependency list is optional, so null is passed where a test does not look at what was
    // recorded.
    const auto list = read_scene_list(*memory, kBase, true, nullptr);
    if (c.error != nullptr) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message, c.error);
    } else {
      ASSERT_TRUE(list) << list.error().message;
    }
  }
}

// Reads three scenes that differ in their filter function, then changes the list between the
// reader's first and last look at it.
TEST(SceneList, EntriesCarryOriginFilterAndVerifiedMark) {
  ImageBuilder b;
  const auto one = testing::physics_scene(b, {{1024.5, 3, -600}, {0xA, 0xB}, 0x1664C40, 0x77});
  // The function offset is one more than in the first scene, so the verified mark has to come from
  // an exact match.
  const auto two = testing::physics_scene(b, {{0, 0, 0}, {}, 0x1664C41, 0});
  const auto low = testing::physics_scene(b, {});
  b.u64(low.scene + 0x1060 + 16, kBase - 16);  // a filter function below the module
  testing::physics_singleton(b, {one.scene, two.scene, low.scene});
  const auto memory = b.memory();
  // Three filter blocks plus the one constant array that is not empty, that of the first scene,
  // give the four entries expected below.
  DependencyList deps;
  const auto list = read_scene_list(*memory, kBase, true, &deps);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  const auto& e = (*list)[0];
  EXPECT_EQ(e.scene_address, one.scene);
  EXPECT_EQ(e.origin_address, one.origin);
  EXPECT_DOUBLE_EQ(e.origin_x, 1024.5);
  EXPECT_DOUBLE_EQ(e.origin_y, 3);
  EXPECT_DOUBLE_EQ(e.origin_z, -600);
  EXPECT_EQ(e.filter_constants, (std::vector<std::uint32_t>{0xA, 0xB}));
  EXPECT_EQ(e.filter_function, 0x1664C40u);
  EXPECT_EQ(e.filter_word, 0x77u);
  EXPECT_TRUE(e.filter_verified);
  EXPECT_FALSE((*list)[1].filter_verified);
  // Functions are reported as offsets from the module base. Subtracting the base from kBase - 16
  // would wrap to a huge number, so 0 is expected instead.
  EXPECT_EQ((*list)[2].filter_function, 0u);
  EXPECT_FALSE((*list)[2].filter_verified);
  EXPECT_TRUE((*list)[2].filter_constants.empty());
  // Recorded: each filter block and the non-empty constants.
  EXPECT_EQ(deps.size(), 4u);
  // The same scene was verified above; with the flag off, a matching function is not enough.
  EXPECT_FALSE((*read_scene_list(*memory, kBase, false, nullptr))[0].filter_verified);

  // The list re-read at its end.
  for (const std::uint64_t changed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}}) {
    SCOPED_TRACE(changed);
    // A new view for each round keeps one round's replaced bytes out of the next, while the
    // untouched view still supplies the addresses.
    const auto race = b.memory();
    const std::uint64_t singleton = *memory->read_u64(kBase + 0x30AC160);
    if (changed == 0) {
      // The 16 bytes start with the array pointer. Flipping a bit in byte 12 leaves that pointer
      // alone, so the reader must compare more than the array address.
      auto header = *memory->read_bytes(singleton + 8, 16);
      header[12] ^= 1;  // the capacity
      race->on_read(singleton + 8, 2, header);
    } else if (changed == 1) {
      // 24 zero bytes stand in for the three 8-byte scene pointers. They arrive at the second
      // read, after the scenes were already walked.
      race->on_read(*memory->read_u64(singleton + 8), 2, std::vector<std::uint8_t>(24, 0));
    } else {
      std::vector<std::uint8_t> other(8, 0);
      // Little-endian, this makes the singleton pointer 1. The reader must report the change and
      // not a failed read at that address.
      other[0] = 1;
      race->on_read(kBase + 0x30AC160, 2, other);
    }
    EXPECT_EQ(read_scene_list(*race, kBase, true, nullptr).error().message, "physics scene list changed");
  }
}

// The input is 14 bytes long. Stride 4 takes the words at 0, 4 and 8 and drops the last two bytes.
// Stride 8 takes only the word at 0: the word 3 at offset 8 is complete, but its stride has just 6
// bytes left.
TEST(SceneList, CollectsTheFirstWordOfEveryWholeStride) {
  const std::vector<std::uint8_t> bytes = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0};
  EXPECT_EQ(*collect_u32_per_stride(bytes, 4), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(*collect_u32_per_stride(bytes, 8), (std::vector<std::uint32_t>{1}));
  // A stride longer than the input holds no whole element, which is an empty result and not an
  // error.
  EXPECT_TRUE(collect_u32_per_stride(bytes, 20)->empty());
  // A 2-byte stride cannot hold a 4-byte word, so the error names the slice from 0 to 4 in a
  // length of 2.
  EXPECT_EQ(collect_u32_per_stride(bytes, 2).error(), MemoryError(SliceOutOfBounds{0, 4, 2}));
}

// Ownership: a scene, a traffic vehicle with trailers and other proxies, all in that scene.
struct OwnershipWorld {
  // Writes the header of the same build that read() later hands to the reader.
  OwnershipWorld() { b.pe_header(compiled_eut2_build()); }
  ImageBuilder b;
  GameBuild build = compiled_eut2_build();
  // Stays 0 until a test assigns it. dynamic() copies the value into each actor, so a later change
  // would not reach actors already made.
  std::uint64_t scene = 0;

  // Makes an actor linked to the current scene. The top two bits of the state decide whether it
  // counts as being in a scene: the default is 01, and the cases below also use 00 and 11.
  std::uint64_t dynamic(std::uint32_t state = 1u << 30) {
    testing::ActorSpec a;
    a.type = 6;
    a.scene_link = scene;
    a.scene_state = state;
    return testing::rigid_actor(b, a);
  }
  // The default scope puts the truck at 0, 0, 0, which makes a proxy near the origin count as the
  // player's own.
  util::Result<SceneOwnership> read(SceneCaptureScope scope = {"eut2", 1, 1, 0.0, 0.0, 0.0}) {
    const auto memory = b.memory();
    DependencyList deps;
    auto r = read_scene_ownership(*memory, kBase, build, scope, {scene}, &deps);
    // Every read also checks that the recorded dependencies still hold on the unchanged memory.
    EXPECT_TRUE(verify_dependencies(*memory, deps));
    return r;
  }
};

// A broken chain is not a failed read: each row must return a result, with complete telling
// whether the walk got through and actors holding what it collected. Rows that leave owned empty
// expect no actors.
TEST(SceneOwnershipWalk, ChainsAndTheirEnds) {
  struct Case {
    const char* name;
    std::function<void(OwnershipWorld&, std::set<std::uint64_t>&)> build;
    bool complete;
  };
  const auto& l = kListLayout;
  const std::vector<Case> cases = {
      {"a vehicle and its trailer",
       [](OwnershipWorld& w, std::set<std::uint64_t>& owned) {
         const auto a = w.dynamic();
         const auto t = w.dynamic();
         owned = {a, t};
         testing::physics_registry(
             w.b, {testing::physics_traffic_vehicle(w.b, w.build, testing::physics_body(w.b, a),
                                                    {testing::physics_body(w.b, t)})},
             {});
       },
       true},
      {"nine trailers",
       [](OwnershipWorld& w, std::set<std::uint64_t>&) {
         // Null bodies add no actors but still count as links, so this tests the length alone.
         // Nine is accepted and ten, in the next row, is not.
         std::vector<std::uint64_t> bodies(9, 0);
         testing::physics_registry(w.b, {testing::physics_traffic_vehicle(w.b, w.build, 0, bodies)}, {});
       },
       true},
      {"ten trailers",
       [](OwnershipWorld& w, std::set<std::uint64_t>&) {
         std::vector<std::uint64_t> bodies(10, 0);
         testing::physics_registry(w.b, {testing::physics_traffic_vehicle(w.b, w.build, 0, bodies)}, {});
       },
       false},
      {"a trailer chain that loops",
       [&l](OwnershipWorld& w, std::set<std::uint64_t>&) {
         const auto v = testing::physics_traffic_vehicle(w.b, w.build, 0, {0, 0});
         const auto first = *w.b.memory()->read_u64(v + l.chain_next);
         const auto second = *w.b.memory()->read_u64(first + l.chain_next);
         // The second trailer points back to the first, so the walk would go round forever unless
         // it stops and reports the chain as incomplete.
         w.b.u64(second + l.chain_next, first);
         testing::physics_registry(w.b, {v}, {});
       },
       false},
      {"an adapter of another class",
       [&l](OwnershipWorld& w, std::set<std::uint64_t>&) {
         const auto v = testing::physics_traffic_vehicle(w.b, w.build, 0, {});
         // Overwrites the class word of the adapter the vehicle points to; the vehicle itself
         // stays valid.
         w.b.u64(*w.b.memory()->read_u64(v + l.traffic_vehicle_adapter), kBase + 8);
         testing::physics_registry(w.b, {v}, {});
       },
       false},
      {"an actor in another scene",
       [](OwnershipWorld& w, std::set<std::uint64_t>&) {
         testing::ActorSpec a;
         a.type = 6;
         // This link names a scene other than the one being read, so the actor is left out and the
         // result is marked incomplete.
         a.scene_link = 0x1234560;
         testing::physics_registry(
             w.b, {testing::physics_traffic_vehicle(w.b, w.build, testing::physics_body(w.b, testing::rigid_actor(w.b, a)),
                                                    {})},
             {});
       },
       false},
      {"actors in no scene (state 00 and 11)",
       [](OwnershipWorld& w, std::set<std::uint64_t>&) {
         // Neither actor is in a scene, so leaving them out is correct and the walk still counts
         // as complete, unlike with an actor in a foreign scene.
         testing::physics_registry(
             w.b, {testing::physics_traffic_vehicle(w.b, w.build, testing::physics_body(w.b, w.dynamic(0)),
                                                    {testing::physics_body(w.b, w.dynamic(3u << 30))})},
             {});
       },
       true},
      {"a slot of another class and an empty slot",
       [](OwnershipWorld& w, std::set<std::uint64_t>&) { testing::physics_registry(w.b, {w.b.object(8, 16), 0}, {}); },
       true},
      {"another proxy with a trailer",
       [&l](OwnershipWorld& w, std::set<std::uint64_t>& owned) {
         const auto a = w.dynamic();
         const auto t = w.dynamic();
         const auto t2 = w.dynamic();
         owned = {a, t, t2};
         // The empty middle slot must be skipped without ending the search, or the body in the
         // third slot would be lost.
         const auto unit = testing::physics_unit(w.b, l.physics_unit_classes[0],
                                                 {testing::physics_body(w.b, a), 0, testing::physics_body(w.b, t2)});
         // At x = 500 the proxy is far from the truck at the origin, so it is not taken for the
         // player's own.
         const auto head = testing::physics_proxy(w.b, w.build, true, {500, 0, 0},
                                                  testing::physics_link(w.b, l.physics_link_classes[0], unit));
         const auto unit2 = testing::physics_unit(w.b, l.physics_unit_classes[4], {testing::physics_body(w.b, t), 0, 0});
         // The last argument is the back-link, which has to name the proxy before it in the chain.
         const auto trailer = testing::physics_proxy(w.b, w.build, false, {500, 0, 8},
                                                     testing::physics_link(w.b, l.physics_link_classes[2], unit2), head);
         testing::chain_proxies(w.b, {head, trailer});
         // Only the head is registered; the trailer can be found only by following the chain.
         testing::physics_registry(w.b, {}, {head});
       },
       true},
      {"a proxy trailer whose back-link points elsewhere keeps what came before",
       [&l](OwnershipWorld& w, std::set<std::uint64_t>& owned) {
         const auto a = w.dynamic();
         owned = {a};
         const auto unit = testing::physics_unit(w.b, l.physics_unit_classes[3], {testing::physics_body(w.b, a), 0, 0});
         const auto head = testing::physics_proxy(w.b, w.build, true, {500, 0, 0},
                                                  testing::physics_link(w.b, l.physics_link_classes[1], unit));
         // The back-link is 0x1000 and not the head. The trailer is refused, but the head's actor
         // stays in the set.
         const auto trailer = testing::physics_proxy(w.b, w.build, false, {500, 0, 8}, 0, 0x1000);
         testing::chain_proxies(w.b, {head, trailer});
         testing::physics_registry(w.b, {}, {head});
       },
       false},
      {"the player's own proxy is left to the own-rig reader",
       [&l](OwnershipWorld& w, std::set<std::uint64_t>&) {
         // The actor is in the scene, yet owned stays empty: at x = 1 the proxy is matched to the
         // truck and skipped, which does not make the result incomplete.
         const auto unit = testing::physics_unit(w.b, l.physics_unit_classes[3],
                                                 {testing::physics_body(w.b, w.dynamic()), 0, 0});
         testing::physics_registry(w.b, {}, {testing::physics_proxy(w.b, w.build, true, {1, 0, 0},
                                                                   testing::physics_link(w.b, l.physics_link_classes[1], unit))});
       },
       true},
      {"a unit of another class",
       [&l](OwnershipWorld& w, std::set<std::uint64_t>&) {
         // The class word 8 is not one of the known unit classes, so the reader cannot look for
         // bodies in it.
         const auto unit = w.b.object(8, 0x1280);
         testing::physics_registry(w.b, {}, {testing::physics_proxy(w.b, w.build, true, {500, 0, 0},
                                                                   testing::physics_link(w.b, l.physics_link_classes[1], unit))});
       },
       false},
      {"a six-proxy chain",
       [](OwnershipWorld& w, std::set<std::uint64_t>&) {
         std::vector<std::uint64_t> chain{testing::physics_proxy(w.b, w.build, true, {500, 0, 0}, 0)};
         // Each new proxy links back to the one before, so the back-links are right and the
         // length, one head plus five, is what is being tested.
         for (int i = 0; i < 5; ++i) chain.push_back(testing::physics_proxy(w.b, w.build, false, {500, 0, 0}, 0, chain.back()));
         testing::chain_proxies(w.b, chain);
         testing::physics_registry(w.b, {}, {chain[0]});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnershipWorld w;
    // Has to come before the row's build step, because the actors made there take their scene link
    // from it.
    w.scene = testing::physics_scene(w.b, {}).scene;
    std::set<std::uint64_t> owned;
    c.build(w, owned);
    const auto r = w.read();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->complete, c.complete);
    EXPECT_EQ(r->actors, owned);
  }
}

// Uses the same proxy at x = 1 with and without a usable truck position. Only with one can it be
// told apart as the player's own and left out.
TEST(SceneOwnershipWalk, WithoutATruckPositionTheOwnProxyIsWalkedLikeAnyOther) {
  OwnershipWorld w;
  w.scene = testing::physics_scene(w.b, {}).scene;
  const auto a = w.dynamic();
  const auto unit = testing::physics_unit(w.b, kListLayout.physics_unit_classes[3], {testing::physics_body(w.b, a), 0, 0});
  testing::physics_registry(w.b, {}, {testing::physics_proxy(w.b, w.build, true, {1, 0, 0},
                                                            testing::physics_link(w.b, kListLayout.physics_link_classes[1], unit))});
  EXPECT_TRUE(w.read()->actors.empty());
  // A comparison with NaN is false, so one NaN coordinate must leave the proxy unmatched and its
  // actor in the set.
  EXPECT_EQ(w.read({"eut2", 1, 1, test::kNaN, 0.0, 0.0})->actors, (std::set<std::uint64_t>{a}));
  EXPECT_EQ(w.read({"eut2", 1, 1, std::nullopt, std::nullopt, std::nullopt})->actors, (std::set<std::uint64_t>{a}));
}

// Both limits are inclusive, 1024 vehicles and 512 proxies, and a count above its capacity is
// refused too. Unlike a broken chain, these faults fail the whole read.
TEST(SceneOwnershipWalk, ListBudgets) {
  struct Case {
    std::uint64_t vehicles, vehicle_capacity, proxies, proxy_capacity;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{{1024, 1024, 0, 0, nullptr},
                                         {1025, 2000, 0, 0, "NPC ownership budget"},
                                         {2, 1, 0, 0, "NPC ownership budget"},
                                         {0, 0, 512, 512, nullptr},
                                         {0, 0, 513, 600, "own player proxy count"},
                                         {0, 0, 3, 2, "own player proxy count"}}) {
    // Gives each row its own number: 1025 vehicles trace as 10250000, 513 proxies as 513.
    SCOPED_TRACE(c.vehicles * 10000 + c.proxies);
    OwnershipWorld w;
    w.scene = testing::physics_scene(w.b, {}).scene;
    const auto registry = testing::physics_registry(w.b, {}, {});
    // One block serves both lists, since no row fills more than one of them.
    const std::uint64_t data = w.b.alloc(1025 * 16);
    // Writing the headers directly lets count and capacity disagree without building any vehicles
    // or proxies.
    w.b.raw_header(registry + 0xF8, data, c.vehicles, c.vehicle_capacity);
    w.b.raw_header(registry + 0x218, data, c.proxies, c.proxy_capacity);
    const auto r = w.read();
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->complete);
    }
  }
}

}  // namespace
}  // namespace drovara::native::scene

namespace drovara::native::scene {
namespace {

// The scene sits 0x800 bytes before the end of the address space, so its filter block at +0x1060
// would wrap round to 0x860.
TEST(SceneList, AFieldPastTheEndOfTheAddressSpaceIsTheArithmeticErrorNotAnotherAddress) {
  ImageBuilder b;
  b.place_at(0xFFFF'FFFF'FFFF'F800);
  // 16 bytes are enough for the class word and the origin pointer, the only scene fields that can
  // be read before the address overflows.
  const std::uint64_t scene = b.object(kListLayout.scene_class, 16);
  const std::uint64_t origin = b.object(kListLayout.scene_origin_class, 0x120);
  b.u64(scene + kListLayout.scene_origin, origin);
  // The origin has to be valid, or the reader would stop with an origin error before it gets to
  // the filter block.
  testing::sector_position(b, origin + kListLayout.origin_position, 0, 0, 0);
  testing::physics_singleton(b, {scene});
  // What the wrapped filter block address would name.
  b.bytes(0x860, std::vector<std::uint8_t>(32, 0));
  const auto memory = b.memory();
  const auto list = read_scene_list(*memory, kBase, true, nullptr);
  ASSERT_FALSE(list);
  // The wrapped address is readable, so a reader that wrapped would not fail there; the overflow
  // itself has to be reported.
  EXPECT_EQ(list.error().message, describe_memory_error(ArithmeticOverflow{}));
}

}  // namespace
}  // namespace drovara::native::scene

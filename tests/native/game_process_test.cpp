// The reader against a second, real process: the stand-in game host with a memory image.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

#include "game_host_image.hpp"
#include "native/game_build.hpp"
#include "native/game_process.hpp"
#include "shm/shm_link.hpp"
#include "support/test_numbers.hpp"

namespace drovara::native {
namespace {

using testing::ImageBuilder;

constexpr std::uint64_t kPageEnd = 0x20'0000'1000;  // the page before is mapped, the one after not
using drovara::test::kUnmapped;

// Tests that open the host process by its id and read the image it has mapped. Call eut2_image
// before using registry, since the address is only known once the image is laid out.
class GameProcess : public testing::GameHostImage {
 protected:
  ImageBuilder eut2_image(const GameBuild& build = compiled_eut2_build()) {
    ImageBuilder b;
    b.pe_header(build);
    // The object's first word is the address of its class in the module, which is what the first
    // test reads back. The global for the traffic registry points at this object, and the number
    // 12.5 lies 8 bytes into it.
    registry = b.object(build.relative_addresses[build_index::kVehicleProxyClass], 64);
    b.f64(registry + 8, 12.5);
    b.global(build_index::kTrafficRegistry, registry);
    // Eight distinct bytes right up to the end of the mapped page, so a read across the edge shows
    // exactly how many bytes came through.
    b.bytes(kPageEnd - 8, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    return b;
  }
  std::uint64_t registry = 0;
};

TEST_F(GameProcess, ReadsValuesPartsAndFaultsOfTheHostsImage) {
  start(eut2_image());
  auto opened = open_game_process(info.pid);
  ASSERT_TRUE(opened) << describe_memory_error(opened.error());
  const ProcessMemory& game = **opened;
  EXPECT_EQ(game.pid(), info.pid);

  // Written out as a number and not taken from the record, so that a wrong entry in the table
  // cannot confirm itself.
  const std::uint64_t global = ImageBuilder::kModuleBase + 0x3715000;
  EXPECT_EQ(*game.read_u64(global), registry);
  EXPECT_EQ(*game.read_u64(registry), ImageBuilder::kModuleBase + 0x2413268);
  EXPECT_EQ(*game.read_f64(registry + 8), 12.5);
  EXPECT_EQ(*game.read_bytes(kPageEnd - 3, 3), (Bytes{6, 7, 8}));

  // Only 3 of the 8 bytes lie before the page end. The reader reports the address, the wanted
  // length and the 3 bytes it got, and keeps this apart from an address where nothing can be read,
  // which is the ReadFailed below.
  EXPECT_EQ(game.read_bytes(kPageEnd - 3, 8).error(), MemoryError(ShortRead{kPageEnd - 3, 8, 3}));
  EXPECT_EQ(game.read_u64(kUnmapped).error(), MemoryError(ReadFailed{kUnmapped, 8, EFAULT}));

  const auto base = game.module_base();
  ASSERT_TRUE(base) << describe_memory_error(base.error());
  EXPECT_EQ(*base, info.module_base);
  EXPECT_EQ(info.module_file.filename(), "eurotrucks2.exe");
  const auto verified = verify_game_build(game, "eut2", compiled_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  EXPECT_EQ(verified->module_base, ImageBuilder::kModuleBase);
}

TEST_F(GameProcess, AfterTheGameEndsEveryReadFailsAndTheReaderStaysUsable) {
  start(eut2_image());
  auto opened = open_game_process(info.pid);
  ASSERT_TRUE(opened);
  const ProcessMemory& game = **opened;
  // A good read while the host runs proves that the failures further down come from its end and
  // not from a bad address.
  ASSERT_TRUE(game.read_u64(registry));
  // stop() also waits for the child, so the process is gone, not merely asked to leave, when the
  // next read starts.
  stop();
  // A batch of reads reports the loss in the answer of each record, so a caller has to check them
  // one by one.
  const ByteRange records[] = {{registry, 8}, {registry + 8, 8}};
  for (const auto& answer : game.read_records(records)) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(std::get<ReadFailed>(answer.error()).code, static_cast<std::uint32_t>(ESRCH));
  }
  // Two rounds, because a failed read must not leave the reader in a state where the next call
  // acts differently.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(game.read_u64(registry).error(), MemoryError(ReadFailed{registry, 8, ESRCH}));
    EXPECT_EQ(game.module_base().error(), MemoryError(ModuleBase{info.pid, ESRCH}));
  }
}

// The controller opens the game every cycle; what the system keeps between opens never outlives
// the game: once it has ended, opening its id fails as for any process that is gone.
TEST_F(GameProcess, AGameThatHasEndedCannotBeOpenedAgain) {
  start(eut2_image());
  const std::uint32_t pid = info.pid;
  // The reader of the first round is closed before the second opens, so the second open goes
  // through whatever was kept from the first.
  for (int i = 0; i < 2; ++i) {
    auto opened = open_game_process(pid);
    ASSERT_TRUE(opened) << describe_memory_error(opened.error());
    EXPECT_EQ(*(*opened)->module_base(), info.module_base);
  }
  // This reader stays open across the end of the game. Opening the same id must fail even so, and
  // the old reader itself must report ESRCH and not the base it could give before.
  auto kept = open_game_process(pid);
  ASSERT_TRUE(kept);
  stop();
  const auto reopened = open_game_process(pid);
  ASSERT_FALSE(reopened);
  ASSERT_TRUE(std::holds_alternative<OpenProcess>(reopened.error())) << describe_memory_error(reopened.error());
  EXPECT_EQ(std::get<OpenProcess>(reopened.error()).pid, pid);
  // The test asks for some error code but does not fix which one.
  EXPECT_NE(std::get<OpenProcess>(reopened.error()).code, 0u);
  EXPECT_EQ((*kept)->module_base().error(), MemoryError(ModuleBase{pid, ESRCH}));
}

TEST_F(GameProcess, AnImageThatCannotBePlacedIsRefusedClearly) {
#ifdef __SANITIZE_ADDRESS__
  constexpr std::uint64_t kTaken = 0x7FFF8000;  // the sanitizer's low shadow, in use
#else
  constexpr std::uint64_t kTaken = 0x8000'0000'0000;  // past the user address space
#endif
  ImageBuilder b = eut2_image();
  b.bytes(kTaken, Bytes{1});
  // Spawned by hand and not through start(), which would wait for game-image.json and fail the
  // test when it does not appear.
  ASSERT_TRUE(b.save(dir / "image.json"));
  platform::SpawnOptions options;
  options.stderr_file = dir / "host.err";
  platform::OsError error;
  auto child = platform::ChildProcess::spawn(
      DROVARA_GAME_HOST_PATH, {"--plugin", TARVOSSA_PLUGIN_PATH, "--image", (dir / "image.json").string()}, options,
      error);
  ASSERT_TRUE(child) << error.message;
  // The host has to end by itself with code 1. The image holds a single byte at this address, but
  // the message names the full page of 0x1000 bytes around it, since memory is mapped by pages.
  EXPECT_EQ(child->wait(), 1);
  EXPECT_NE(testing::read_file(dir / "host.err")
                .find(fmt::format("--image: cannot place the image's region 0x{:x}-0x{:x}", kTaken, kTaken + 0x1000)),
            std::string::npos)
      << output();
  // start() takes this file as the sign that the image is in place, so a host that could not place
  // its image must not write it.
  EXPECT_FALSE(std::filesystem::exists(dir / "game-image.json"));
}

TEST(OpenGameProcess, PidZeroFailsWithoutAsking) {
  // published_pid below returns 0 when it finds no frame, so an id of zero has to come back as an
  // ordinary error.
  const auto opened = open_game_process(0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), MemoryError(OpenProcess{0, 87}));
}

// The controller's way: the pid the plug-in publishes in the live section, then the build check.
class GameImageEndToEnd : public testing::GameHostImage {
 protected:
  // Waits up to 30 seconds for the plug-in's section and takes the id from a telemetry frame. It
  // returns 0 after a failure and has already failed the test by then; EXPECT is used because the
  // fatal ASSERT forms need a function that returns void.
  std::uint32_t published_pid() {
    auto link = shm::ShmLink::create(std::string("eut2"));
    EXPECT_TRUE(link);
    if (!link) return 0;
    const auto connected = link->connect(true, std::chrono::seconds(30));
    EXPECT_TRUE(connected) << output();
    if (!connected) return 0;
    const auto frame = link->read_telemetry();
    EXPECT_TRUE(frame);
    return frame ? frame->game_process_id : 0;
  }
};

TEST_F(GameImageEndToEnd, TheBuildOfTheProcessThePluginNamesVerifies) {
  ImageBuilder b;
  b.pe_header(compiled_eut2_build());
  b.global(build_index::kMapNavigation, ImageBuilder::kHeapBase);
  b.object(compiled_eut2_build().relative_addresses[build_index::kRoadLaneClass], 32);
  start(b);
  const std::uint32_t pid = published_pid();
  // The plug-in runs inside the host, so the id it publishes must be the one the host wrote to its
  // own file.
  ASSERT_EQ(pid, info.pid);
  auto opened = open_game_process(pid);
  ASSERT_TRUE(opened) << describe_memory_error(opened.error());
  const auto verified = verify_game_build(**opened, "eut2", installed_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  // Reads the navigation global through the verified base and record, as the program would, and
  // must find the pointer laid out above.
  EXPECT_EQ(*(*opened)->read_u64(verified->module_base + verified->build->relative_addresses[0]),
            ImageBuilder::kHeapBase);
}

TEST_F(GameImageEndToEnd, AnotherStampIsAnUnsupportedBuild) {
  GameBuild other = compiled_eut2_build();
  // One above the real stamp, with the same image size. The message below therefore ends in ...568
  // where ...567 was expected.
  other.time_stamp += 1;
  ImageBuilder b;
  b.pe_header(other);
  start(b);
  const std::uint32_t pid = published_pid();
  ASSERT_NE(pid, 0u);
  auto opened = open_game_process(pid);
  ASSERT_TRUE(opened);
  const auto verified = verify_game_build(**opened, "eut2", compiled_game_builds());
  ASSERT_FALSE(verified);
  EXPECT_EQ(describe_memory_error(verified.error()),
            "unsupported game build for eut2: expected (1794571567, 60784640), got (1794571568, 60784640)");
}

}  // namespace
}  // namespace drovara::native

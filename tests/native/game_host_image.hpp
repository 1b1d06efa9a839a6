#pragma once
// The stand-in game host running the real plug-in with a memory image mapped at the game's
// addresses: a second process that a controller opens by its id and reads as it reads the game.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "shm/shm_link.hpp"
#include "support/eventually.hpp"
#include "support/image_builder.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::testing {

struct GameImageInfo {
  std::uint32_t pid = 0;
  std::uint64_t module_base = 0;
  std::filesystem::path module_file;
};

class GameHostImage : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in game lays out memory images on Linux only";
#endif
    // Everything the host and its plug-in write stays in the test's folder.
    env.set("TARVOSSA_SHM", "Local\\" + unique_name("drovara-image"));
    env.set("APPDATA", (dir / "appdata").string());
    env.set("LOCALAPPDATA", (dir / "localappdata").string());
    env.set("DROVARA_LOG_DIR", (dir / "logs").string());
    env.set("TARVOSSA_RIG_METADATA", (dir / "rig.json").string());
  }

  // Starts the host on the builder's image and waits until it tells where the image is.
  void start(const ImageBuilder& image, std::vector<std::string> extra_args = {}) {
    ASSERT_TRUE(image.save(dir / "image.json"));
    std::vector<std::string> args{"--image", (dir / "image.json").string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    spawn(std::move(args));
  }

  // Starts the host on a scenario file, its image laid out in the test's folder.
  void start_scenario(const std::filesystem::path& scenario, std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args{"--scenario", scenario.string(), "--image-dir", dir.path().string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    spawn(std::move(args));
  }

  void spawn(std::vector<std::string> extra_args) {
    platform::SpawnOptions options;
    options.stdout_file = dir / "host.out";
    options.stderr_file = dir / "host.err";
    platform::OsError error;
    std::vector<std::string> args{"--plugin", TARVOSSA_PLUGIN_PATH, "--frames", "100000000"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    host = platform::ChildProcess::spawn(DROVARA_GAME_HOST_PATH, args, options, error);
    ASSERT_TRUE(host) << error.message;
    const auto file = dir / "game-image.json";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file) || host->try_wait(); },
                           std::chrono::seconds(30)))
        << output();
    ASSERT_TRUE(std::filesystem::exists(file)) << output();
    const auto doc = util::parse_json(read_file(file));
    ASSERT_TRUE(doc);
    info = {doc->at("pid").get<std::uint32_t>(), doc->at("module_base").get<std::uint64_t>(),
            doc->at("module_file").get<std::string>()};
  }

  void stop() {
    if (!host) return;
    host->request_termination(platform::TerminationSignal::terminate);
    host->wait();
  }

  // Connects to the host's shared section (kept in `link`) and waits for the first frame with the
  // truck past z = -10: the first frames may come before the truck's first step.
  std::optional<shm::TelemetrySnapshot> first_frame() {
    auto created = shm::ShmLink::create(std::string("eut2"));
    if (!created) return std::nullopt;
    link.emplace(std::move(*created));
    if (!link->connect(true, std::chrono::seconds(30))) return std::nullopt;
    std::optional<shm::TelemetrySnapshot> frame;
    eventually(
        [&] {
          auto read = link->read_telemetry();
          if (read) frame = std::move(*read);
          return frame && frame->pos_z < -10;
        },
        std::chrono::seconds(30));
    return frame;
  }

  std::string output() const { return "host printed: " + read_file(dir / "host.out") + read_file(dir / "host.err"); }

  TempDir dir;
  ScopedEnv env;
  std::unique_ptr<platform::ChildProcess> host;
  GameImageInfo info;
  std::optional<shm::ShmLink> link;
};

}  // namespace drovara::testing

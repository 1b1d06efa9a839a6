// The GPS drive step through the platform's process reader against the stand-in game host,
// which holds a tiny memory image of the game.

#include <gtest/gtest.h>

#include "../native/game_host_image.hpp"
#include "gps/gps_step.hpp"
#include "native/game_build.hpp"

namespace drovara::gps {
namespace {

constexpr double kLaneLengthInImage = 42.5;

// A main step that reads one value of the game's memory and reports it as its steering.
class ImageReadingDrive final : public GpsDrive {
 public:
  explicit ImageReadingDrive(std::uint64_t address) : address_(address) {}
  native::NativeResult<GpsStepOutput> step(const native::NativeRead& reader, const native::VerifiedBuild& build,
                                           const shm::TelemetrySnapshot&, const GpsStepInputs&, GpsDriveMemory*,
                                           native::ItineraryCache&, double) override {
    ++attempts;
    base = build.module_base;
    const auto v = reader.read_f64(address_);
    if (!v) return native::native_failure(v.error());
    GpsStepOutput out;
    out.steer = *v / 100.0;
    out.state = "GPS STEER";
    out.lanes = std::vector<native::LaneCurve>{};
    return out;
  }
  int attempts = 0;
  std::uint64_t base = 0;

 private:
  std::uint64_t address_;
};

class GpsStepProcess : public testing::GameHostImage {};

TEST_F(GpsStepProcess, OpensTheGameVerifiesItsBuildAndReadsItsMemory) {
  testing::ImageBuilder image;
  image.pe_header(native::compiled_eut2_build());
  const std::uint64_t value = image.alloc(16);
  image.f64(value, kLaneLengthInImage);
  start(image);

  shm::TelemetrySnapshot frame;
  frame.game_id = "eut2";
  frame.game_process_id = info.pid;
  frame.speed_ms = 12;
  const native::GameBuilds builds = native::compiled_game_builds();
  native::ItineraryCache cache;
  GpsDriveMemory memory;

  ImageReadingDrive drive(value);
  GpsStepServices services{&drive, {}, &builds};
  const GpsStepOutput out = gps_drive::run_step(frame, {}, &memory, cache, 1.0, services);
  EXPECT_EQ(out.state, "GPS STEER");
  ASSERT_TRUE(out.steer);
  EXPECT_DOUBLE_EQ(*out.steer, kLaneLengthInImage / 100.0);
  EXPECT_EQ(drive.base, info.module_base);

  // A read that fails twice in the real process is a memory error after the retry.
  ImageReadingDrive unmapped(0x30'0000'0000);
  services.drive = &unmapped;
  EXPECT_EQ(gps_drive::run_step(frame, {}, &memory, cache, 1.0, services).state, "NO DATA");
  EXPECT_EQ(unmapped.attempts, 2);

  // The host's image is eut2's: a frame of ats meets an unsupported build.
  frame.game_id = "ats";
  EXPECT_EQ(gps_drive::run_step(frame, {}, &memory, cache, 1.0, services).state, "UNSUPPORTED BUILD");

  // A process that has ended cannot be opened.
  stop();
  frame.game_id = "eut2";
  const GpsStepOutput gone = gps_drive::run_step(frame, {}, &memory, cache, 1.0, services);
  EXPECT_TRUE(gone.state == "NO GAME" || gone.state == "UNSUPPORTED BUILD") << gone.state;
  EXPECT_FALSE(gone.steer);
}

}  // namespace
}  // namespace drovara::gps

// The control step's wheel: started once through the factory and kept, stopped and dropped by
// stop_wheel; the stand-in gives none; the G29 factory gives a reader that stops at once.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "drive/g29_neighbour.hpp"
#include "section_rig.hpp"

namespace drovara::drive {
namespace {

struct CountedWheel final : WheelReader {
  explicit CountedWheel(int& stops) : stops_(stops) {}
  std::optional<double> fresh_axis() const override { return 0.1; }
  void stop() override { ++stops_; }
  int& stops_;
};

struct CountingWheelReaders final : WheelReaderFactory {
  std::unique_ptr<WheelReader> start() override {
    ++starts;
    return std::make_unique<CountedWheel>(stops);
  }
  int starts = 0;
  int stops = 0;
};

TEST(WheelReaders, StartedLazilyOnceAndStoppedWithTheState) {
  test::SectionRig rig;
  EXPECT_EQ(rig.state.ensure_wheel(), nullptr);  // no factory: no wheel

  auto readers = std::make_shared<CountingWheelReaders>();
  rig.state.neighbours.wheel_readers = readers;
  WheelReader* wheel = rig.state.ensure_wheel();
  ASSERT_NE(wheel, nullptr);
  EXPECT_EQ(rig.state.ensure_wheel(), wheel);
  EXPECT_EQ(readers->starts, 1);
  EXPECT_EQ(wheel->fresh_axis(), std::optional<double>(0.1));

  rig.state.stop_wheel();
  EXPECT_EQ(readers->stops, 1);
  EXPECT_EQ(rig.state.neighbours.g29, nullptr);
  ASSERT_NE(rig.state.ensure_wheel(), nullptr);
  EXPECT_EQ(readers->starts, 2);
}

TEST(WheelReaders, TheStandInGivesNoReader) {
  const DriveNeighbours n = DriveNeighbours{}.with_stand_ins();
  ASSERT_NE(n.wheel_readers, nullptr);
  EXPECT_EQ(n.wheel_readers->start(), nullptr);
}

TEST(WheelReaders, TheG29ReaderOfThisMachineStopsAtOnce) {
  G29WheelReaders readers;
  auto reader = readers.start();
  ASSERT_NE(reader, nullptr);
  reader->stop();
  EXPECT_EQ(reader->fresh_axis(), std::nullopt);  // stopped: never fresh
}

}  // namespace
}  // namespace drovara::drive

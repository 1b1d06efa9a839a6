#pragma once
// The G29 wheel reader as the control step's wheel: a factory that starts one reader thread per
// call, and the reader behind drive's WheelReader.

#include <memory>
#include <optional>

#include "drive/neighbours.hpp"
#include "world/g29_reader.hpp"

namespace drovara::drive {

class G29WheelReader final : public WheelReader {
 public:
  explicit G29WheelReader(std::unique_ptr<world::g29::G29Reader> reader) : reader_(std::move(reader)) {}
  std::optional<double> fresh_axis() const override { return world::g29::fresh_axis(*reader_); }
  void stop() override { world::g29::stop_reader(*reader_); }

 private:
  std::unique_ptr<world::g29::G29Reader> reader_;  // dropping it stops and joins the thread
};

class G29WheelReaders final : public WheelReaderFactory {
 public:
  std::unique_ptr<WheelReader> start() override {
    return std::make_unique<G29WheelReader>(world::g29::start_reader());
  }
};

}  // namespace drovara::drive

#pragma once
// Recorded drives: the telemetry frames a controller saw, tick by tick, with the outputs its
// control step gave, in a versioned JSON file. A replay feeds the frames through the control
// step again on virtual time and compares the outputs within stated tolerances, naming the first
// tick and field that differ, so a changed control law shows up as a diff.
//
// A drive in a world (version 2) also carries the world reads the step made: the bytes of game
// memory that the GPS drive and the traffic picture read, each tick only what changed since the
// bytes an earlier tick carried. The replay lays them into a memory image before the tick, so
// the readers see exactly what they saw when it was recorded. Version 1 files (no world) are
// still read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/tuning.hpp"
#include "util/result.hpp"

namespace drovara::drive {
struct AutopilotState;
}

namespace drovara::tools {

inline constexpr int kRecordingVersion = 2;
inline constexpr const char* kRecordingFormat = "drovara-drive-recording";

// The telemetry items of a frame the step reads; the rest stay at a live frame's values.
struct RecordedFrame {
  std::uint32_t frame = 0;
  double speed_ms = 0;
  double cruise_control_ms = 0;
  double heading = 0;  // turns
  double avel_y = 0;   // turns per second, positive turning left
  double pos_x = 0, pos_z = 0;
  double nav_speed_limit_ms = 0;
  double nav_distance_m = 0;  // version 2
  double eff_steering = 0, eff_throttle = 0, eff_brake = 0;
  std::uint32_t truck_flags = 0;
};

struct RecordedOutputs {
  std::optional<double> steer, throttle, brake;  // none: the tick wrote no axes
  std::string presses;                           // button downs of the tick, comma-separated
  std::string speed_source;                      // the longitudinal law's source word after the tick
  std::string gps_word;                          // the GPS drive's status word after the tick (version 2)
};

// Bytes of game memory as a reader of the tick saw them.
struct RecordedWrite {
  std::uint64_t address = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RecordedWrite&, const RecordedWrite&) = default;
};

struct RecordedTick {
  double t = 0;  // s of the controller's clock
  RecordedFrame frame;
  RecordedOutputs outputs;
  // Laid into the world before the tick: what its reads saw that earlier ticks did not carry.
  std::vector<RecordedWrite> world;
};

// How the controller was set up for the drive.
struct RecordingSetup {
  double manual_speed_kmh = 80;
  bool use_cruise_control = true;
  bool heading_hold = false;
  std::vector<std::string> features{};  // switched on beside these (version 2)
};

// The game the world reads came from: its id and main module.
struct RecordingWorld {
  std::string game = "eut2";
  std::uint64_t module_base = 0, module_size = 0;
  std::string module_name;
};

struct Recording {
  int version = kRecordingVersion;
  std::string scenario;
  RecordingSetup setup;
  std::optional<RecordingWorld> world;  // none: the step read no game memory
  std::vector<RecordedTick> ticks;
};

// The file form of the recording's version (version 1 drops what it cannot carry).
std::string recording_text(const Recording& r);
util::Result<Recording> parse_recording(const std::string& text);
util::Result<Recording> load_recording(const std::filesystem::path& file);
util::Status save_recording(const Recording& r, const std::filesystem::path& file);

// The largest difference of an axis that still matches; words and presses match exactly.
inline constexpr double kAxisTolerance = 1e-6;

struct ReplayDiff {
  std::size_t tick = 0;
  std::string field;
  std::string recorded, replayed;
};

struct ReplayResult {
  std::size_t ticks = 0;
  std::optional<ReplayDiff> first_diff;
  std::string describe() const;  // "matches over N ticks" or the first diff
};

// What a replay changes against the recorded drive, to see a changed law show as a diff.
struct ReplayChanges {
  config::TuningConfig tuning{};
  // Applied to the controller once it is set up as recorded, before the first tick.
  std::function<void(drive::AutopilotState&)> adjust{};
};

// Feeds the recording's frames through a fresh control step set up as recorded.
ReplayResult replay_recording(const Recording& r, const ReplayChanges& changes = {});

// A drive to record: the control step drives the stand-in game's simulated truck (its cruise
// control, lights and brakes work from the held buttons), pulled to one side by `steering_bias`.
// With a world (a scenario file) the truck starts on its place in the scenario's world laid out
// as game memory, the traffic and the lights live, and the controller reads that memory.
struct RecordingDrive {
  std::string scenario;
  std::filesystem::path world{};
  RecordingSetup setup;
  double start_speed_kmh = 0;
  double start_heading = 0;  // turns
  double steering_bias = 0;
  double seconds = 8;
  double dt = 0.05;
};

// Drives the control step against the simulated truck and records every tick.
util::Result<Recording> record_drive(const RecordingDrive& d, const config::TuningConfig& tuning = {});

}  // namespace drovara::tools

#pragma once
// The incident recorder: a rolling trace of the controller's last 240 ticks. Marking an incident
// freezes that window, collects up to 80 further samples (or 3 s of them), and writes one report
// to latest-incident.json through latest-incident.tmp on a writer thread, replacing the previous
// report. Samples are opaque to the recorder: a JSON value, written back unchanged, or a record of
// its maker's own that becomes JSON only when a report is written, on the writer thread, so the
// tick that records one a cycle builds no JSON.
//
// The recorder has no lock of its own; the controller calls it under its state lock. Only the
// file work runs on the writer thread, which owns its report and shares nothing else with the
// recorder but its completion state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "config/interventions.hpp"
#include "platform/clock.hpp"
#include "util/json_fwd.hpp"

namespace drovara::config {

// A recorded sample; it never changes once recorded, so a writer thread may read it.
class IncidentSample {
 public:
  virtual ~IncidentSample() = default;
  virtual util::Json to_json() const = 0;
};

class IncidentRecorder {
 public:
  static constexpr std::size_t kRecentSamples = 240;
  static constexpr std::size_t kAfterSamples = 80;
  static constexpr double kAfterSeconds = 3.0;
  // A report holds 320 trace samples of about a kilobyte each, a few levels deep; a reader
  // refuses a latest-incident.json much larger or deeper than that.
  static constexpr std::size_t kMaxReportBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxReportDepth = 32;

  // Writes one report into the folder; false on failure (which nobody reports).
  using Writer = std::function<bool(const std::filesystem::path& folder, const util::Json& report)>;

  struct Options {
    std::optional<std::filesystem::path> folder;  // default: incidents::incident_dir() at each flush
    Writer writer;                                // default: incidents::write_latest_incident
    platform::Clock* clock = nullptr;             // times the shutdown wait; default the system clock
    std::chrono::milliseconds shutdown_wait{2000};
  };

  IncidentRecorder();
  explicit IncidentRecorder(Options options);
  // Waits up to `shutdown_wait` for a running writer and joins it when it finished in time;
  // otherwise lets it finish on its own (it owns its report and its completion state).
  ~IncidentRecorder();
  IncidentRecorder(const IncidentRecorder&) = delete;
  IncidentRecorder& operator=(const IncidentRecorder&) = delete;

  // Records one tick's sample at t (seconds of the controller's clock) from the given session.
  // Flushes a pending incident when the session changes, 3 s after the mark, or at the 80th
  // sample after it.
  void keep_sample(double t, const SessionScope& scope, std::shared_ptr<const IncidentSample> sample);
  // The same for a sample that already is JSON.
  void record_sample(double t, const SessionScope& scope, util::Json sample);
  // Marks an incident at t. Refused (false) while a writer runs, before any sample, or while an
  // incident is already marked.
  bool mark_incident(double t);
  // Builds the report from the current state, resets the incident and starts the writer.
  void flush_incident();

  bool marked() const;
  double marked_at() const;
  std::size_t recent_count() const;
  std::size_t after_count() const;
  // Whether the last writer has not finished yet.
  bool writer_running() const;
  // Waits (on the recorder's clock) until the last writer finished; true when none is running.
  bool wait_for_writer(platform::Clock::Duration timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace incidents {

// <app data>/tarvossa, where app data is APPDATA (an empty value makes the path relative) and
// otherwise "."; there is no fallback to the user profile.
std::filesystem::path incident_dir();

// The body of the writer thread: writes the report compact to latest-incident.tmp in the folder
// (created with its parents) and renames it over latest-incident.json. A failed rename leaves the
// temporary file behind. Never throws.
bool write_latest_incident(const std::filesystem::path& folder, const util::Json& report);

}  // namespace incidents
}  // namespace drovara::config

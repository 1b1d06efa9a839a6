#include "config/incidents.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/folders.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace fs = std::filesystem;

namespace incidents {

fs::path incident_dir() {
  const auto base = platform::roaming_app_data_dir();
  return base ? *base / "tarvossa" : fs::path(".") / "tarvossa";
}

bool write_latest_incident(const fs::path& folder, const util::Json& report) {
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    const std::string bytes = util::dump_compact(report);
    const fs::path tmp = folder / "latest-incident.tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return false;
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (out.fail()) return false;
    }
    fs::rename(tmp, folder / "latest-incident.json", ec);
    return !ec;
  } catch (...) {
    return false;
  }
}

}  // namespace incidents

// Named rather than anonymous: the recorder's Impl holds it, and the build may compile this file
// together with others.
namespace incident_writer {

// What a writer thread shares with the recorder: everything it touches is held here, by shared
// ownership, so a writer that outlives the recorder still works on live data.
struct WriterState {
  std::mutex mu;  // guards done and ok
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
};

}  // namespace incident_writer
using incident_writer::WriterState;

namespace {

class JsonSample final : public IncidentSample {
 public:
  explicit JsonSample(util::Json sample) : sample_(std::move(sample)) {}
  util::Json to_json() const override { return sample_; }

 private:
  util::Json sample_;
};

using Samples = std::vector<std::shared_ptr<const IncidentSample>>;

util::Json samples_json(const Samples& samples) {
  util::Json out = util::Json::array();
  for (const auto& sample : samples) out.push_back(sample->to_json());
  return out;
}

}  // namespace

struct IncidentRecorder::Impl {
  Options options;
  platform::Clock* clock;

  bool marked = false;
  double marked_at = 0.0;
  std::deque<std::shared_ptr<const IncidentSample>> recent;
  Samples before_mark;
  Samples after_mark;
  std::optional<SessionScope> scope;

  std::thread writer;
  std::shared_ptr<WriterState> writer_state;

  explicit Impl(Options o) : options(std::move(o)), clock(options.clock != nullptr ? options.clock : &platform::system_clock()) {
    if (!options.writer) options.writer = incidents::write_latest_incident;
  }

  bool writer_done() const {
    if (!writer_state) return true;
    std::lock_guard lock(writer_state->mu);
    return writer_state->done;
  }

  bool wait_writer(platform::Clock::Duration timeout) const {
    if (!writer_state) return true;
    std::unique_lock lock(writer_state->mu);
    const auto state = writer_state;
    return clock->wait_until(lock, state->cv, clock->steady_now() + timeout, [&] { return state->done; });
  }

  // Joins a finished writer and forgets it; its result is not used.
  void reap_finished_writer() {
    if (writer.joinable()) writer.join();
    writer_state.reset();
  }

  // The report's samples become JSON on the writer thread.
  void flush() {
    util::Json report = util::Json::object();
    report["version"] = "2.0.0.0";
    report["scope"] = scope ? session_scope_json(*scope) : util::Json(nullptr);
    report["marked_at"] = marked && std::isfinite(marked_at) ? util::Json(marked_at) : util::Json(nullptr);
    Samples before = std::move(before_mark);
    Samples after = std::move(after_mark);
    marked = false;
    before_mark.clear();
    after_mark.clear();
    start_writer(std::move(report), std::move(before), std::move(after));
  }

  void start_writer(util::Json report, Samples before, Samples after) {
    auto state = std::make_shared<WriterState>();
    const fs::path folder = options.folder ? *options.folder : incidents::incident_dir();
    // An earlier writer still running is handed to the new one, which joins it before writing:
    // writers never race on the temporary file, and every writer thread is joined by someone.
    std::thread previous = std::move(writer);
    writer = std::thread([state, report = std::move(report), before = std::move(before), after = std::move(after),
                          folder, write = options.writer, previous = std::move(previous)]() mutable {
      if (previous.joinable()) previous.join();
      bool ok = false;
      try {
        report["before"] = samples_json(before);
        report["after"] = samples_json(after);
        ok = write(folder, report);
      } catch (...) {
        ok = false;
      }
      std::lock_guard lock(state->mu);
      state->ok = ok;
      state->done = true;
      state->cv.notify_all();
    });
    writer_state = std::move(state);
  }
};

IncidentRecorder::IncidentRecorder() : IncidentRecorder(Options{}) {}

IncidentRecorder::IncidentRecorder(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

IncidentRecorder::~IncidentRecorder() {
  if (!impl_->writer.joinable()) return;
  if (impl_->wait_writer(impl_->options.shutdown_wait)) impl_->writer.join();
  else impl_->writer.detach();  // finishes on its own with what it shares
}

void IncidentRecorder::record_sample(double t, const SessionScope& scope, util::Json sample) {
  keep_sample(t, scope, std::make_shared<const JsonSample>(std::move(sample)));
}

void IncidentRecorder::keep_sample(double t, const SessionScope& scope, std::shared_ptr<const IncidentSample> sample) {
  auto& s = *impl_;
  if (!s.scope || *s.scope != scope) {
    if (s.marked) s.flush();  // the pending incident belongs to the old session
    s.recent.clear();
    s.scope = scope;
  }
  if (s.recent.size() >= kRecentSamples) s.recent.pop_front();
  // A sample comes every cycle and is shared, never copied, by the windows that hold it.
  if (s.marked && s.after_mark.size() < kAfterSamples) s.after_mark.push_back(sample);
  s.recent.push_back(std::move(sample));
  if (s.marked) {
    if (t - s.marked_at >= kAfterSeconds || s.after_mark.size() >= kAfterSamples) s.flush();
  }
}

bool IncidentRecorder::mark_incident(double t) {
  auto& s = *impl_;
  if (s.writer_state) {
    if (!s.writer_done()) return false;
    s.reap_finished_writer();
  }
  if (s.recent.empty() || s.marked) return false;
  s.before_mark.assign(s.recent.begin(), s.recent.end());
  s.after_mark.clear();
  s.marked = true;
  s.marked_at = t;
  return true;
}

void IncidentRecorder::flush_incident() { impl_->flush(); }

bool IncidentRecorder::marked() const { return impl_->marked; }
double IncidentRecorder::marked_at() const { return impl_->marked_at; }
std::size_t IncidentRecorder::recent_count() const { return impl_->recent.size(); }
std::size_t IncidentRecorder::after_count() const { return impl_->after_mark.size(); }
bool IncidentRecorder::writer_running() const { return !impl_->writer_done(); }
bool IncidentRecorder::wait_for_writer(platform::Clock::Duration timeout) const { return impl_->wait_writer(timeout); }

}  // namespace drovara::config

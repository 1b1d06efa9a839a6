#include "platform/evdev_wheel.hpp"

#include <array>
#include <utility>

namespace drovara::platform {
namespace {

bool is_g29(const EvdevCalls::Identity& id) { return id.vendor == kG29Vendor && id.product == kG29Product; }

// The kernel's input layer gives every attached device a node /dev/input/eventN that reports its
// USB identity, its axis ranges and a stream of axis events.
class EvdevWheel final : public WheelBackend {
 public:
  explicit EvdevWheel(std::unique_ptr<EvdevCalls> calls) : calls_(std::move(calls)) {}
  ~EvdevWheel() override { close(); }

  std::optional<std::string> open() override {
    close();
    std::vector<int> matches;
    int first_open_error = 0;
    std::size_t unopened = 0;
    for (const std::string& node : calls_->input_nodes()) {
      if (node.rfind("event", 0) != 0) continue;
      const auto opened = calls_->open(node);
      if (!opened.value) {
        // Only a node that is a G29 by its published identity counts: other devices (keyboards)
        // are often closed to the user while the wheel is not.
        const auto published = calls_->published_identity(node);
        if (published && is_g29(*published)) {
          ++unopened;
          if (first_open_error == 0) first_open_error = opened.error;
        }
        continue;
      }
      const auto id = calls_->identity(*opened.value);
      if (id.value && is_g29(*id.value)) {
        matches.push_back(*opened.value);
      } else {
        calls_->close(*opened.value);
      }
    }
    const auto count = matches.size() + unopened;
    if (count != 1 || matches.empty()) {
      for (const int handle : matches) calls_->close(handle);
      if (count > 1) return "expected 1 G29 device, found " + std::to_string(count);
      if (count == 1) return "G29 device open failed: " + calls_->error_text(first_open_error);
      return "G29 wheel not attached";
    }
    handle_ = matches.front();
    const auto axis = calls_->axis_x(*handle_);
    if (!axis.value) {
      close();
      return "G29 device open failed: " + calls_->error_text(axis.error);
    }
    if (!(axis.value->minimum < axis.value->maximum)) {
      close();
      return "invalid G29 axis range";
    }
    min_ = axis.value->minimum;
    max_ = axis.value->maximum;
    raw_ = axis.value->value;
    return std::nullopt;
  }

  WheelAxisRead read_axis(std::chrono::milliseconds timeout) override {
    if (!handle_) return {std::nullopt, "G29 device closed"};
    const auto ready = calls_->wait_readable(*handle_, static_cast<int>(timeout.count()));
    if (!ready.value) return failed(ready.error);
    if (*ready.value) {
      if (auto error = drain()) return {std::nullopt, *error};
    }
    const auto value = normalise_wheel_axis(raw_, min_, max_);
    if (!value) return {std::nullopt, "invalid G29 axis range"};
    return {value, {}};
  }

  void close() override {
    if (handle_) calls_->close(*handle_);
    handle_.reset();
    min_ = max_ = raw_ = 0;
  }

  int held() const override { return handle_ ? 1 : 0; }

 private:
  WheelAxisRead failed(int error) { return {std::nullopt, "G29 read failed: " + calls_->error_text(error)}; }

  // Reads every queued event; the last X value is the wheel's position. The end of the stream
  // means the wheel was unplugged.
  std::optional<std::string> drain() {
    std::array<EvdevCalls::Event, 64> events;
    for (;;) {
      const auto read = calls_->read_events(*handle_, events);
      if (!read.value) {
        if (read.error == calls_->again) return std::nullopt;
        return failed(read.error).error;
      }
      if (*read.value == 0) return failed(calls_->no_device).error;
      for (std::size_t i = 0; i < *read.value && i < events.size(); ++i) {
        const EvdevCalls::Event& e = events[i];
        if (e.type == kEvAbs && e.code == kAbsX) {
          raw_ = e.value;
        } else if (e.type == kEvSyn && e.code == kSynDropped) {
          // The kernel dropped events: the current position comes from the device itself.
          const auto axis = calls_->axis_x(*handle_);
          if (!axis.value) return failed(axis.error).error;
          raw_ = axis.value->value;
        }
      }
    }
  }

  std::unique_ptr<EvdevCalls> calls_;
  std::optional<int> handle_;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::int64_t raw_ = 0;
};

}  // namespace

std::unique_ptr<WheelBackend> make_evdev_wheel(std::unique_ptr<EvdevCalls> calls) {
  return std::make_unique<EvdevWheel>(std::move(calls));
}

}  // namespace drovara::platform

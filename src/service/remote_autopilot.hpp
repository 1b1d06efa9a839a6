#pragma once
// The controller of another process, reached over the local control service: each operation of
// the Autopilot interface becomes one request on the loopback connection. A mutex covers each
// whole request, so requests on one client never overlap; the client runs no thread of its own.
//
// Reads that only read the status share one status request through a 200 ms cache; an action
// whose reply carries the new status refreshes it. A read-only request ("query") that loses its
// connection reconnects and sends once more; a request that changes something ("action") is
// never sent twice. start does nothing, save_config succeeds at once (the host saves), and stop
// closes the client for good: every later request fails with "remote autopilot client is closed".
//
// What the interface says cannot fail can fail here, and a caller that acts on what it read must
// know: try_status, try_engaged, try_features and try_settings report the failure. The plain
// forms answer conservatively when the host cannot be asked:
//   engaged()  -> true, so that a caller deciding between engage and disengage lets go rather
//                 than takes control; a toggle must use try_engaged.
//   settings() / features() -> the last record the host reported, or the defaults when it never
//                 answered; a read-modify-write must use try_settings / try_features.
//   status()   -> an object holding only "error" with the failure text.
//   log() -> empty, camera() -> 1.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive/autopilot.hpp"
#include "platform/clock.hpp"
#include "service/rpc_client.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

inline constexpr std::string_view kRemoteClosedText = "remote autopilot client is closed";
// A cached status answers the status reads for this long.
inline constexpr std::chrono::milliseconds kStatusCacheTtl{200};

class RemoteAutopilot final : public drive::Autopilot {
 public:
  // `connection` has passed the handshake with the service at `address`; reconnects go to the
  // same address with the same key and options.
  RemoteAutopilot(std::unique_ptr<RpcClient> connection, ServiceAddress address, RpcKey key,
                  RpcClientOptions options = {}, platform::Clock& clock = platform::system_clock());
  ~RemoteAutopilot() override;
  RemoteAutopilot(const RemoteAutopilot&) = delete;
  RemoteAutopilot& operator=(const RemoteAutopilot&) = delete;

  util::Result<util::Json> try_status();
  // The same status shared with the cache, for a reader that only reads it: no copy of several
  // kilobytes on each read.
  util::Result<std::shared_ptr<const util::Json>> shared_status();
  // From the host's lock-free engagement flag, never from a cached status.
  util::Result<bool> try_engaged();
  util::Result<config::Features> try_features();
  util::Result<config::Settings> try_settings();

  bool closed();
  bool connected();

  drive::AutopilotStatus status() override;
  bool engaged() override;
  config::Features features() override;
  config::Settings settings() override;
  std::vector<std::string> log() override;
  std::uint8_t camera() override;
  void start() override {}
  void stop() override;
  void disconnect() override;
  util::Status engage() override;
  util::Status disengage() override;
  util::Status speed_assist() override;
  util::Status select_game(const std::optional<std::string>& game) override;
  util::Status select_vehicle_profile(const std::string& profile) override;
  util::Status adjust_set_speed(double delta_kmh) override;
  util::Status release() override;
  util::Status neutral_controls() override;
  util::Status set_feature(const std::string& name, bool on) override;
  util::Result<bool> toggle_feature(const std::string& name) override;
  util::Status mark_problem() override;
  util::Status capture_heading() override;
  util::Status toggle_camera() override;
  util::Status set_camera(std::uint8_t preset) override;
  util::Status tap(const std::string& name, double duration_s) override;
  util::Status hold(const std::string& name, bool pressed) override;
  util::Status set_controls(const drive::AnalogControls& controls) override;
  util::Status update_settings(const util::Json& settings, std::optional<bool> autosave) override;
  util::Status report_lead(std::optional<double> distance_m, std::optional<double> lead_speed_ms) override;
  util::Result<util::Json> telemetry() override;
  util::Status save_config() override { return {}; }
  util::Status client_hold(const std::string& name, bool pressed) override { return hold(name, pressed); }
  util::Status client_set_controls(const drive::AnalogControls& controls) override { return set_controls(controls); }
  util::Result<util::Json> collision_reload_capture() override;
  util::Result<util::Json> get_tuning() override;
  util::Result<util::Json> update_tuning(const util::Json& tuning, std::optional<bool> persist) override;
  util::Result<util::Json> reset_tuning(std::optional<bool> persist) override;
  util::Result<util::Json> get_self_improve() override;
  util::Result<util::Json> set_self_improve(std::optional<bool> enabled, bool reset_history) override;
  util::Result<util::Json> get_rest_stop() override;
  util::Result<util::Json> set_rest_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                         bool snooze) override;
  util::Result<util::Json> get_fuel_stop() override;
  util::Result<util::Json> set_fuel_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                         bool snooze) override;

 private:
  // The whole reply of a read-only request (exchange_read under mu_, its status cached).
  util::Result<util::Json> request_value(const util::Json& request);
  // The whole reply of a request that changes something; never sent twice.
  // `work`: how long the host takes to carry the command out (a tap's press).
  util::Result<util::Json> request_ok(const util::Json& request, Millis work = Millis(0));
  util::Status action(const util::Json& request, Millis work = Millis(0));
  template <class Record>
  util::Result<Record> decode_status_member(std::string_view key, util::Result<Record> (*decode)(const util::Json&),
                                            std::optional<Record>& last);

  // All of these run with mu_ held.
  // The reply of a read-only request; after a lost connection, one reconnect and resend.
  util::Result<util::Json> exchange_read(const util::Json& request);
  util::Status ensure_connection();
  void drop_connection();
  void clear_cache();
  void store_status(const util::Json& reply, bool clear_when_absent);

  std::mutex mu_;
  std::unique_ptr<RpcClient> connection_;
  ServiceAddress address_;
  RpcKey key_;
  RpcClientOptions options_;
  platform::Clock& clock_;
  std::optional<platform::Clock::SteadyTime> cached_at_;
  std::shared_ptr<const util::Json> cached_status_;
  std::optional<config::Settings> last_settings_;
  std::optional<config::Features> last_features_;
  bool closed_ = false;
};

// For callers that act on what they read (a toggle, a read-modify-write of the settings): the
// remote client's fallible reads, or the in-process controller's own answers.
util::Result<util::Json> checked_status(drive::Autopilot& autopilot);
// The same for a reader that keeps the status without changing it: the remote client's cached
// status itself, or the in-process controller's.
util::Result<std::shared_ptr<const util::Json>> checked_shared_status(drive::Autopilot& autopilot);
util::Result<bool> checked_engaged(drive::Autopilot& autopilot);
util::Result<config::Settings> checked_settings(drive::Autopilot& autopilot);

}  // namespace drovara::service

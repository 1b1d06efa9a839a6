#pragma once
// The host's bookkeeping of what RPC clients hold: for each button the set of clients holding it
// (the game holds the button while any client does, and the controller hears only of changes of
// that union), the client that last set the analog controls, and the vehicle revision last seen,
// so holds from an older vehicle context are let go.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

class DispatchLock;

// What the bookkeeping needs of the controller.
class HoldController {
 public:
  virtual ~HoldController() = default;
  virtual util::Result<util::Json> status() = 0;
  virtual bool engaged() = 0;
  // Presses or releases one game button on behalf of RPC clients.
  virtual util::Status client_hold(const std::string& name, bool pressed) = 0;
  virtual util::Status neutral_controls() = 0;
};

// The "revision" member of the status's "vehicle" object when it is a JSON integer that fits a
// signed 64-bit integer.
std::optional<std::int64_t> vehicle_revision_of(const util::Json& status);

// Every operation but release_on_disconnect runs while the caller holds the dispatch lock.
class ClientHolds {
 public:
  explicit ClientHolds(std::int64_t vehicle_revision = 0) : vehicle_revision_(vehicle_revision) {}

  bool held_by_any_client(const std::string& name) const;
  std::set<std::uint64_t> holders(const std::string& name) const;
  std::optional<std::uint64_t> analog_owner() const;
  std::int64_t vehicle_revision() const;

  // The body of "hold": the controller is called only when the union of holders changes; a
  // refused call puts this button's holders back as they were.
  util::Status apply_client_hold(HoldController& controller, const std::string& name, bool pressed,
                                 std::uint64_t client);

  // After a successful "set_controls", "engage", and "release" / "select_game" respectively.
  void set_analog_owner(std::uint64_t client);
  void clear_analog_owner();
  void clear_all();

  // Rereads the vehicle revision from the status. On a change the held buttons are released in
  // the game (a failure is logged and the next one released all the same) before they are
  // forgotten, and the analog owner is cleared. An unreadable status or revision changes nothing.
  void refresh_vehicle_revision(HoldController& controller);
  // The same with a status the caller has already read.
  void refresh_vehicle_revision(HoldController& controller, const util::Json& status);

  // The disconnect clean-up of `client`: takes the dispatch lock itself, releases the buttons
  // only this client held and neutralises the analog controls it owned unless the autopilot is
  // engaged. Releases nothing while `shutting_down()` is true.
  template <class ShuttingDown>
  void release_on_disconnect(DispatchLock& dispatch, HoldController& controller, std::uint64_t client,
                             ShuttingDown&& shutting_down);

 private:
  struct Released {
    std::vector<std::string> buttons;
    bool owned_analog = false;
  };
  Released forget_client(std::uint64_t client);
  static void release_noted(HoldController& controller, const Released& released);

  mutable std::mutex mu_;  // the client-state lock; taken after the dispatch lock
  std::map<std::string, std::set<std::uint64_t>> held_buttons_;
  std::optional<std::uint64_t> analog_owner_;
  std::int64_t vehicle_revision_;
};

}  // namespace drovara::service

#include "service/dispatch_lock.hpp"

namespace drovara::service {

template <class ShuttingDown>
void ClientHolds::release_on_disconnect(DispatchLock& dispatch, HoldController& controller, std::uint64_t client,
                                        ShuttingDown&& shutting_down) {
  auto guard = dispatch.lock();
  if (shutting_down()) return;
  const Released released = forget_client(client);
  if (shutting_down()) return;
  release_noted(controller, released);
}

}  // namespace drovara::service

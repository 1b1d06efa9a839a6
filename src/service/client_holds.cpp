/*
 * Changes the hold records under the client-state mutex and calls the controller only while that
 * mutex is free, so a slow controller call does not block readers of the records. A hold goes
 * through apply_client_hold, a lost connection through forget_client and then release_noted, and a
 * new vehicle through refresh_vehicle_revision, which empties the records. Between a change of the
 * records and its controller call nothing but the caller's dispatch lock keeps other commands out.
 */
#include "service/client_holds.hpp"

#include <fmt/format.h>

#include "config/logging.hpp"
#include "util/json.hpp"

namespace drovara::service {

std::optional<std::int64_t> vehicle_revision_of(const util::Json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto vehicle = status.find("vehicle");
  if (vehicle == status.end() || !vehicle->is_object()) return std::nullopt;
  const auto revision = vehicle->find("revision");
  if (revision == vehicle->end() || !revision->is_number_integer()) return std::nullopt;
  // Checked before the cast because a value above INT64_MAX would not survive it:
  // 9223372036854775807 is returned, 9223372036854775808 gives nullopt.
  if (revision->is_number_unsigned()) {
    const auto u = revision->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return revision->get<std::int64_t>();
}

bool ClientHolds::held_by_any_client(const std::string& name) const {
  std::lock_guard lock(mu_);
  return held_buttons_.count(name) > 0;
}

std::set<std::uint64_t> ClientHolds::holders(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = held_buttons_.find(name);
  return it == held_buttons_.end() ? std::set<std::uint64_t>{} : it->second;
}

std::optional<std::uint64_t> ClientHolds::analog_owner() const {
  std::lock_guard lock(mu_);
  return analog_owner_;
}

std::int64_t ClientHolds::vehicle_revision() const {
  std::lock_guard lock(mu_);
  return vehicle_revision_;
}

// With client 3 holding a button, a press by client 5 gives {3, 5} and leaves before and after
// both true, so no call goes out. When 3 lets go, {5} remains; only the release by 5 makes after
// false and reaches the controller.
util::Status ClientHolds::apply_client_hold(HoldController& controller, const std::string& name, bool pressed,
                                            std::uint64_t client) {
  std::set<std::uint64_t> snapshot;
  bool before = false, after = false;
  {
    std::lock_guard lock(mu_);
    // Creates an empty entry even for a release of a button nobody holds; the erase below removes
    // it again, so an entry in the map means at least one holder.
    auto& holders = held_buttons_[name];
    before = !holders.empty();
    snapshot = holders;
    if (pressed) holders.insert(client);
    else holders.erase(client);
    if (holders.empty()) held_buttons_.erase(name);
    after = held_buttons_.count(name) > 0;
  }
  if (after == before) return {};
  auto result = controller.client_hold(name, after);
  if (!result) {
    std::lock_guard lock(mu_);
    // An empty snapshot must erase the entry, not store an empty set, or held_by_any_client would
    // report the button as held.
    if (snapshot.empty()) held_buttons_.erase(name);
    else held_buttons_[name] = std::move(snapshot);
  }
  return result;
}

void ClientHolds::set_analog_owner(std::uint64_t client) {
  std::lock_guard lock(mu_);
  analog_owner_ = client;
}

void ClientHolds::clear_analog_owner() {
  std::lock_guard lock(mu_);
  analog_owner_.reset();
}

void ClientHolds::clear_all() {
  std::lock_guard lock(mu_);
  held_buttons_.clear();
  analog_owner_.reset();
}

void ClientHolds::refresh_vehicle_revision(HoldController& controller) {
  auto status = controller.status();
  if (status) refresh_vehicle_revision(controller, *status);
}

void ClientHolds::refresh_vehicle_revision(HoldController& controller, const util::Json& status) {
  const auto revision = vehicle_revision_of(status);
  if (!revision) return;
  std::vector<std::string> to_release;
  {
    std::lock_guard lock(mu_);
    if (*revision == vehicle_revision_) return;
    // Stored before the releases go out, so a failed release is not tried again on the next
    // refresh with the same revision.
    vehicle_revision_ = *revision;
    for (const auto& [name, holders] : held_buttons_) to_release.push_back(name);
    held_buttons_.clear();
    analog_owner_.reset();
  }
  // The buttons were pressed in the game for the old vehicle; let go of them there too, or they
  // would stay pressed with nobody left on record to release them.
  for (const auto& name : to_release) {
    if (auto r = controller.client_hold(name, false); !r) {
      config::log_warn("drovara_service::protocol",
                  fmt::format("vehicle change hold release failed for {}: {}", name, r.error().message));
    }
  }
}

ClientHolds::Released ClientHolds::forget_client(std::uint64_t client) {
  Released out;
  std::lock_guard lock(mu_);
  for (auto it = held_buttons_.begin(); it != held_buttons_.end();) {
    // Both conditions matter: a button this client never held is left alone, and one still held by
    // another client loses only this holder.
    if (it->second.erase(client) > 0 && it->second.empty()) {
      out.buttons.push_back(it->first);
      it = held_buttons_.erase(it);
    } else {
      ++it;
    }
  }
  if (analog_owner_ == client) {
    analog_owner_.reset();
    out.owned_analog = true;
  }
  return out;
}

void ClientHolds::release_noted(HoldController& controller, const Released& released) {
  for (const auto& name : released.buttons) {
    if (auto r = controller.client_hold(name, false); !r) {
      config::log_warn("drovara_service::protocol",
                  fmt::format("disconnect hold release failed for {}: {}", name, r.error().message));
    }
  }
  if (released.owned_analog && !controller.engaged()) {
    if (auto r = controller.neutral_controls(); !r) {
      config::log_warn("drovara_service::protocol", fmt::format("disconnect analog release failed: {}", r.error().message));
    }
  }
}

}  // namespace drovara::service

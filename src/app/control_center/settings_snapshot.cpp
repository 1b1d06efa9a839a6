/*
 * Keeps the screens' edit buffer in step with the controller, filled once from its settings record
 * and then from polled statuses. A sync first compares the status's vehicle revision with the one
 * remembered in the buffer: a change drops the unsaved edits and raises the shared epoch, while an
 * unchanged revision leaves a dirty buffer alone. Only past that gate are fields copied, each when
 * its JSON type fits, and the resulting hotkey texts passed on. The event log shares no state with
 * the buffer.
 */
#include "app/control_center/settings_snapshot.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace drovara::app {

namespace {

using util::Json;

// Walks the range table, so a key outside it never enters the map. A key that is absent or not a
// number keeps its earlier entry, and values are stored as reported, without clamping to the row's
// range.
void fill_numeric_settings(std::map<std::string, double>& out, const Json& settings,
                           const std::map<std::string, std::optional<double>>& pending = {}) {
  for (const auto& row : kNumericSettingRanges) {
    if (pending.contains(std::string(row.key))) continue;
    const auto it = settings.find(row.key);
    if (it != settings.end() && it->is_number()) out[std::string(row.key)] = it->get<double>();
  }
}

void copy_text(const Json& settings, const char* key, std::string& field) {
  const auto it = settings.find(key);
  if (it != settings.end() && it->is_string()) field = it->get<std::string>();
}

void copy_speed_text(const Json& settings, const char* key, std::string_view units, bool edited,
                     std::string& field) {
  if (edited) return;
  const auto it = settings.find(key);
  if (it != settings.end() && it->is_number()) field = speed_text(it->get<double>(), units);
}

// The poller's substitute for a failed read: its missing revision says nothing about the vehicle.
bool is_substitute_status(const Json& status) {
  if (!status.is_object()) return false;
  const auto it = status.find("controller_available");
  return it != status.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

// Room is made before the push, so the log never exceeds its capacity: at 80 lines the oldest goes
// and the new one makes 80 again.
void EventLog::push(std::string line) {
  while (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string speed_text(double kmh, std::string_view display_units) {
  auto shown = config::kmh_to_display(kmh, display_units);
  std::string text = fmt::format("{:.0f}", shown ? *shown : kmh);
  // A small negative such as -0.3 is formatted as "-0".
  if (text == "-0") text = "0";
  return text;
}

std::int64_t status_revision(const Json& status) {
  if (!status.is_object()) return 0;
  const auto vehicle = status.find("vehicle");
  if (vehicle == status.end() || !vehicle->is_object()) return 0;
  const auto revision = vehicle->find("revision");
  if (revision == vehicle->end()) return 0;
  // Unsigned must be tested first, because is_number_integer() is also true for unsigned values.
  // One above the int64 maximum does not fit the result and counts as 0, like a missing revision.
  if (revision->is_number_unsigned()) {
    const auto value = revision->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  if (revision->is_number_integer()) return revision->get<std::int64_t>();
  return 0;
}

// `last_settings_revision` stays at -1, so the first real status reporting revision 0 or higher
// counts as new.
SettingsBuffer settings_buffer_from(const config::Settings& settings) {
  const Json json = config::settings_to_json(settings);
  SettingsBuffer buffer;
  fill_numeric_settings(buffer.numeric_settings, json);
  buffer.manual_speed_text = speed_text(settings.manual_speed_kmh, settings.display_units);
  buffer.speed_offset_text = speed_text(settings.speed_offset_kmh, settings.display_units);
  buffer.lights_always_on = settings.lights_always_on;
  buffer.hotkey_engage = settings.hotkey_engage;
  buffer.hotkey_release_all = settings.hotkey_release_all;
  buffer.hotkey_limiter = settings.hotkey_limiter;
  buffer.hotkey_curve = settings.hotkey_curve;
  return buffer;
}

void sync_settings_from_status(SettingsBuffer& buffer, std::atomic<std::uint64_t>& epoch,
                               overlay::HotkeyThreadHandle* hotkeys, const Json& status) {
  // A flapping controller would otherwise raise the epoch and drop the user's edits on every
  // failed read; its substitute carries no settings either.
  if (is_substitute_status(status)) return;
  const std::int64_t revision = status_revision(status);
  // Any difference counts, not just an increase: going from 7 back to 0 also drops the edits. The
  // two `_edited` flags are not reset here, so texts typed on the Drive screen stay.
  if (revision != buffer.last_settings_revision) {
    buffer.last_settings_revision = revision;
    epoch.fetch_add(1);
    buffer.settings_dirty = false;
    buffer.feature_pending.clear();
  } else if (buffer.settings_dirty) {
    return;
  }
  // The revision is already recorded here. If this status has no settings object, a later one with
  // the same revision still fills the buffer, as long as no new edit has made it dirty.
  if (!status.is_object()) return;
  const auto found = status.find("settings");
  if (found == status.end() || !found->is_object()) return;
  const Json& settings = *found;
  if (!settings.empty()) {
    // The units come from the same status as the speeds, so the texts match them; without a units
    // text they are metric.
    std::string units = "metric";
    copy_text(settings, "display_units", units);
    fill_numeric_settings(buffer.numeric_settings, settings, buffer.feature_pending);
    copy_speed_text(settings, "manual_speed_kmh", units, buffer.manual_speed_edited, buffer.manual_speed_text);
    copy_speed_text(settings, "speed_offset_kmh", units, buffer.speed_offset_edited, buffer.speed_offset_text);
    if (const auto lights = settings.find("lights_always_on"); lights != settings.end() && lights->is_boolean()) {
      buffer.lights_always_on = lights->get<bool>();
    }
    copy_text(settings, "hotkey_engage", buffer.hotkey_engage);
    copy_text(settings, "hotkey_release_all", buffer.hotkey_release_all);
    copy_text(settings, "hotkey_limiter", buffer.hotkey_limiter);
    copy_text(settings, "hotkey_curve", buffer.hotkey_curve);
  }
  if (hotkeys != nullptr) {
    overlay::update_hotkey_bindings(*hotkeys, overlay::HotkeyTexts{buffer.hotkey_engage, buffer.hotkey_release_all,
                                                                   buffer.hotkey_limiter, buffer.hotkey_curve});
  }
}

}  // namespace drovara::app

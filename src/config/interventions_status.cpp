// The journal's status object and the status line the user interfaces show from it.

#include <algorithm>
#include <vector>

#include "config/interventions.hpp"
#include "config/interventions_internal.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::config::interventions {
namespace {

constexpr std::string_view kDot = " \u00b7 ";  // blank, middle dot, blank

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Treats an absent member and one of the wrong type alike, so status_text can read a partial
// status without failing.
const util::Json* journal_object_member(const util::Json& object, const char* key) {
  const auto* m = util::json_member(object, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

// One "Game reports" entry: label, value and where the value came from.
std::string report_entry(const JournalledControlDef& def, const util::Json& value, bool owned) {
  std::string text;
  bool active = false;
  if (value.is_null()) {
    text = "unknown";
  } else if (def.kind == ControlKind::Level) {
    // A non-negative integer may be held as signed or unsigned, so both are accepted. Anything
    // else shows as 0 and counts as inactive.
    const bool level = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    text = level ? std::to_string(value.get<std::uint64_t>()) : "0";
    active = text != "0";
  } else {
    active = value.is_boolean() && value.get<bool>();
    text = active ? "ON" : "OFF";
  }
  std::string origin;
  if (owned) origin = " (Autopilot)";
  else if (active) origin = " (manual/game)";
  return std::string(def.label) + " " + text + origin;
}

}  // namespace

// Builds a snapshot from the journal without changing it. A control with no reading is written as
// null, which report_entry shows as unknown, and the recent messages keep their order, oldest
// first.
util::Json status_json(const InterventionJournal& j) {
  util::Json controls = util::Json::object();
  for (const auto& [id, release] : j.pending)
    controls[id] = util::Json{{"state", release.state}, {"target", control_value_json(release.target)}};
  util::Json observed = util::Json::object();
  for (const auto& [id, value] : j.observed) observed[id] = value ? control_value_json(*value) : util::Json(nullptr);
  util::Json owned = util::Json::object();
  for (const auto& [id, control] : j.owned) owned[id] = owned_control_json(control);
  util::Json recent = util::Json::array();
  for (const auto& message : j.recent) recent.push_back(message);
  return util::Json{{"cleanup", {{"controls", std::move(controls)}, {"state", j.cleanup_state}}},
                    {"observed", std::move(observed)},
                    {"owned", std::move(owned)},
                    {"recent", std::move(recent)}};
}

// Reads the journal's object from the "interventions" member of a larger status. Each absent or
// mistyped part falls back to a default, so an empty status still gives a line.
std::string status_text(const util::Json& status, bool compact) {
  // Static, so the reference below has an object to bind to when the member is absent.
  static const util::Json kEmpty = util::Json::object();
  const util::Json* iv_ptr = journal_object_member(status, "interventions");
  const util::Json& iv = iv_ptr != nullptr ? *iv_ptr : kEmpty;

  const util::Json* owned = journal_object_member(iv, "owned");
  const bool any_owned = owned != nullptr && !owned->empty();
  std::vector<std::string> owned_labels;
  if (owned != nullptr)
    for (const auto& [id, value] : owned->items())
      if (const auto* def = journalled_control(id)) owned_labels.emplace_back(def->label);
  const std::string owned_text = any_owned ? join(owned_labels, ", ") : "none";

  std::string cleanup_state = "idle";
  if (const auto* cleanup = journal_object_member(iv, "cleanup"))
    if (const auto* state = util::json_member(*cleanup, "state"); state != nullptr && state->is_string())
      cleanup_state = state->get<std::string>();

  std::vector<std::string> commands;
  // status_json writes no such list, so the commands have to be added to the object by its user.
  // Without them the line names only the owned controls.
  if (const auto* list = util::json_member(iv, "commands"); list != nullptr && list->is_array())
    for (const auto& c : *list)
      if (c.is_string()) commands.push_back(c.get<std::string>());

  std::string controls_text = owned_text;
  if (!commands.empty()) {
    std::vector<std::string> parts = commands;
    // Commands come first, then the owned labels. The word "none" is left out here, since it would
    // be wrong beside a command.
    if (any_owned) parts.insert(parts.end(), owned_labels.begin(), owned_labels.end());
    controls_text = join(parts, ", ");
  }
  const std::string first_line = "Autopilot controls: " + controls_text + std::string(kDot) + "Cleanup: " + cleanup_state;

  std::vector<std::string> entries;
  if (const auto* observed = journal_object_member(iv, "observed")) {
    // This order is also the order of importance: the compact line keeps the first two entries
    // found. The ids must stay in the control table, because the lookup result is dereferenced
    // directly.
    for (const char* id : {"retarder", "engine_brake", "cruise", "parking_brake"}) {
      const auto* value = util::json_member(*observed, id);
      if (value == nullptr) continue;
      entries.push_back(report_entry(*journalled_control(id), *value, owned != nullptr && owned->contains(id)));
    }
  }

  if (compact) {
    // The short line shows readings only when the autopilot has nothing to report. An unconfirmed
    // or pending clean-up keeps the autopilot line even with no control owned, while idle and
    // complete do not.
    if (commands.empty() && !any_owned && cleanup_state != "unconfirmed" && cleanup_state != "pending") {
      if (entries.empty()) return "Driving controls: waiting for telemetry";
      // The minimum matters when there is one entry: resizing to 2 would add an empty string and
      // leave a trailing separator.
      entries.resize(std::min<std::size_t>(entries.size(), 2));
      return "Driving controls: " + join(entries, kDot);
    }
    return first_line;
  }

  std::string text = first_line;
  text += "\nGame reports: ";
  text += entries.empty() ? std::string("waiting for telemetry") : join(entries, kDot);
  if (const auto* recent = util::json_member(iv, "recent"); recent != nullptr && recent->is_array()) {
    // Shows the last three messages, oldest first. With five messages the start is 2, so indexes
    // 2, 3 and 4 appear.
    const std::size_t start = recent->size() > 3 ? recent->size() - 3 : 0;
    for (std::size_t i = start; i < recent->size(); ++i)
      if ((*recent)[i].is_string()) text += "\n" + (*recent)[i].get<std::string>();
  }
  return text;
}

}  // namespace drovara::config::interventions

#pragma once
// Helpers shared by the journal's file, observation and status code.

#include <optional>

#include "config/interventions.hpp"
#include "util/json_fwd.hpp"

namespace drovara::config::interventions {

// Retarder levels run from 0 to 100.
inline constexpr std::uint32_t kMaxLevel = 100;

// true/false, or an unsigned integer for a level.
util::Json control_value_json(const ControlValue& value);

// What a JSON value reads as for this control: only an unsigned integer below 101 for the
// retarder, only true/false for the others; anything else is no value.
std::optional<ControlValue> read_control_value(const JournalledControlDef& def, const util::Json& value);

// {"baseline", "before", "seen_target", "target"}.
util::Json owned_control_json(const OwnedControl& owned);

// Whether the value is of the kind the control holds (and a level is at most 100).
bool suits(const JournalledControlDef& def, const ControlValue& value);

// The settle rule: nothing pending while the clean-up state is "pending" makes it "complete".
void settle_cleanup(InterventionJournal& journal);

}  // namespace drovara::config::interventions

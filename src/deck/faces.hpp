#pragma once
// What the refresh pass asks of a key's or a dial's face: compute it from what the pass read,
// and send it when it changed.

#include <optional>
#include <string>
#include <string_view>

#include "deck/backend_state.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::deck::actions {

// What one pass read, after the session match and the trust rule.
struct PassInputs {
  const util::Json& status;  // the controller's status, or {"controller_available": false}
  const std::optional<shm::TelemetrySnapshot>& snapshot;
  const std::optional<util::Json>& telemetry;  // read only when a key needs it
};

bool is_dial_action(std::string_view action);

DialFace dial_face(BackendState& state, const ActionContext& context, const PassInputs& inputs);
KeyFace key_face(BackendState& state, const ActionContext& context, const PassInputs& inputs);

// "setFeedback" for a dial; "setTitle", "setState" and "setImage" for a key.
void send_dial_face(const BackendState& state, const std::string& context_id, const DialFace& face);
// The pass's inputs give the text image its label.
void send_key_face(BackendState& state, const std::string& context_id, const ActionContext& context,
                   const KeyFace& face, const PassInputs& inputs);

// The text image's first line for a text key's action (the stop keys read their mode).
std::string text_key_label(std::string_view action, const util::Json& status);
// The SVG document of a text key: the label over the title's two lines.
std::string text_image_document(std::string_view label, std::string_view title, bool on, bool alert);

// True when the status is the pass's offline status.
bool controller_offline(const util::Json& status);

}  // namespace drovara::deck::actions

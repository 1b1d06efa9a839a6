// The key faces show only their kind, or that the controller does not answer; titles, states
// and images come later.
#include "deck/faces.hpp"
#include "util/json.hpp"

namespace drovara::deck::actions {

KeyFace key_face(BackendState&, const ActionContext& context, const PassInputs& inputs) {
  KeyFace face;
  face.title = controller_offline(inputs.status) ? std::string("OFFLINE") : context.action;
  return face;
}

void send_key_face(BackendState& state, const std::string& context_id, const ActionContext&, const KeyFace& face) {
  if (face.title) send_event(state, "setTitle", context_id, util::Json{{"target", 0}, {"title", *face.title}});
  if (face.state) send_event(state, "setState", context_id, util::Json{{"state", *face.state}});
}

}  // namespace drovara::deck::actions

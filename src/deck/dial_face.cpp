// The dial faces show only whether the controller answers; their values come later.
#include <algorithm>
#include <array>

#include "deck/faces.hpp"
#include "util/json.hpp"

namespace drovara::deck::actions {

namespace {
constexpr std::array<std::string_view, 6> kDialActions = {"drivedial",   "curvedial",   "cruisedial",
                                                          "offsetdial", "limiterdial", "roadoffsetdial"};
}  // namespace

bool is_dial_action(std::string_view action) {
  return std::find(kDialActions.begin(), kDialActions.end(), action) != kDialActions.end();
}

bool controller_offline(const util::Json& status) {
  if (!status.is_object()) return false;
  const auto it = status.find("controller_available");
  return it != status.end() && it->is_boolean() && !it->get<bool>();
}

DialFace dial_face(BackendState&, const ActionContext& context, const PassInputs& inputs) {
  if (controller_offline(inputs.status)) return DialFace{"DROVARA", "OFFLINE"};
  return DialFace{context.action, "--"};
}

void send_dial_face(const BackendState& state, const std::string& context_id, const DialFace& face) {
  send_event(state, "setFeedback", context_id, util::Json{{"title", face.title}, {"value", face.value}});
}

}  // namespace drovara::deck::actions

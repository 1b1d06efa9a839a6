#include "deck/backend_state.hpp"

namespace drovara::deck::actions {

std::string action_kind(std::string_view action_id) {
  if (action_id.starts_with(kActionPrefix)) action_id.remove_prefix(kActionPrefix.size());
  return std::string(action_id);
}

void send_event(const BackendState& state, std::string_view event, std::string_view context,
                const std::optional<util::Json>& payload) {
  // nlohmann's object keeps its members sorted by name, so the envelope reads context, event,
  // payload and nested objects come out sorted as well.
  util::Json message = util::Json::object();
  message["event"] = event;
  message["context"] = context;
  if (payload && !(payload->is_object() && payload->empty())) message["payload"] = *payload;
  state.sink(util::dump_compact(message));
}

}  // namespace drovara::deck::actions

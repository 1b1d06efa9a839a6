// The property-inspector handlers are not built yet.
#include "deck/deck_seams.hpp"

namespace drovara::deck::actions {

void handle_inspector_message(BackendState&, const std::string&, const util::Json&) {}
void handle_inspector(BackendState&, const std::string&, const util::Json*) {}

}  // namespace drovara::deck::actions

// The button key is not built yet: a press alerts, so the user sees it did nothing. Nothing can be
// held before it exists, so there is nothing to release either.
#include "deck/deck_seams.hpp"

namespace drovara::deck::actions {

util::Status run_button_key(BackendState&, const plugin::KeyEvent&, const KeyAction&) { return util::fail("not built"); }

void retry_held_releases(BackendState&) {}
void release_held_on_removal(BackendState&, const std::string&, const std::set<std::string>&) {}

}  // namespace drovara::deck::actions

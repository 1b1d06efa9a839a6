// The helper-script tools are not built yet: their keys alert.
#include "deck/deck_seams.hpp"

namespace drovara::deck::actions {

util::Result<ToggleOutcome> toggle_helper_script(BackendState&, HelperScript) { return util::fail("not built"); }

}  // namespace drovara::deck::actions

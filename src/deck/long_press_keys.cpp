// The long-press keys are not built yet: a press alerts.
#include "deck/deck_seams.hpp"

namespace drovara::deck::actions {

util::Status run_long_press_key(BackendState&, const plugin::KeyEvent&, const KeyAction&, bool& show_ok) {
  show_ok = false;
  return util::fail("not built");
}

}  // namespace drovara::deck::actions

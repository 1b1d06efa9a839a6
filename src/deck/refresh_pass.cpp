// The refresh pass is not built yet: the worker's timed wait runs, and paints nothing.
#include "deck/deck_seams.hpp"

namespace drovara::deck::actions {

void refresh_faces(BackendState&) {}

}  // namespace drovara::deck::actions

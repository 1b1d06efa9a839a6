// The dial actions are not built yet: the worker takes the events and does nothing with them.
#include "deck/deck_seams.hpp"

namespace drovara::deck::actions {

void dial_worker(plugin::DialQueue& queue, std::shared_ptr<BackendState>) {
  while (queue.recv()) {
  }
}

}  // namespace drovara::deck::actions

/*
 * Builds the controller's link and never yields null: a failed ShmLink::create becomes an
 * UnavailableLink holding the error's text.
 */
#include "shm/game_link.hpp"

namespace drovara::shm {

// Returns a copy made under the lock, so no reference to guarded state escapes.
std::optional<std::string> UnavailableLink::selected_game() const {
  std::lock_guard lock(mu_);
  return selected_game_;
}

void UnavailableLink::select_game(const std::optional<std::string>& game) {
  std::lock_guard lock(mu_);
  selected_game_ = game;
}

std::shared_ptr<GameLink> make_game_link(const std::optional<std::string>& game, LinkOptions options) {
  auto link = ShmLink::create(game, std::move(options));
  if (!link) return std::make_shared<UnavailableLink>(display_error(link.error()));
  return std::make_shared<ShmGameLink>(std::move(*link));
}

}  // namespace drovara::shm

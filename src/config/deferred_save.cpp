/*
 * Keeps one pending save in a slot and runs it under a second lock. The slot's lock is released
 * before the save runs, so asking does not wait for the disk.
 */
#include "config/deferred_save.hpp"

#include <utility>

namespace drovara::config {

std::uint64_t DeferredSave::ask(Save save) {
  std::lock_guard lock(asked_mu_);
  asked_ = std::move(save);
  return ++asked_generation_;
}

bool DeferredSave::pending() const {
  std::lock_guard lock(asked_mu_);
  return static_cast<bool>(asked_);
}

void DeferredSave::run_newest() {
  Save save;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(asked_mu_);
    // Save and number are taken under one lock and so belong together: after asks 1 and 2, only 2
    // runs and is recorded. An empty slot leaves written_ unchanged.
    save = std::exchange(asked_, nullptr);
    generation = asked_generation_;
  }
  if (save) written_ = Written{generation, save()};
}

DeferredSave::Written DeferredSave::serve() {
  std::lock_guard run_lock(run_mu_);
  run_newest();
  return written_;
}

void DeferredSave::serve_unless_busy() {
  std::unique_lock run_lock(run_mu_, std::try_to_lock);
  if (run_lock.owns_lock()) run_newest();
}

}  // namespace drovara::config

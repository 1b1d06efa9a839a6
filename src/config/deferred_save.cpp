#include "config/deferred_save.hpp"

#include <utility>

namespace drovara::config {

void DeferredSave::ask(std::function<void()> save) {
  std::lock_guard lock(asked_mu_);
  asked_ = std::move(save);
}

bool DeferredSave::pending() const {
  std::lock_guard lock(asked_mu_);
  return static_cast<bool>(asked_);
}

void DeferredSave::serve() {
  std::lock_guard run_lock(run_mu_);
  std::function<void()> save;
  {
    std::lock_guard lock(asked_mu_);
    save = std::exchange(asked_, nullptr);
  }
  if (save) save();
}

}  // namespace drovara::config

#pragma once
// The one writer of a file that is saved whole (the intervention journal, the configuration).
// Only the newest save asked for matters: the owner asks with its state lock held (the snapshot
// is taken there, in memory), and whoever serves next runs it with the state lock released: the
// controller's loop after its step, or the stopping controller. serve() takes the newest ask and
// runs it as one step under the writer's own lock, so an older snapshot never lands after a newer
// one. An operation that saves at once serves first, so what was asked before it is not lost.
// Lock order: the state lock, then the run lock; the asked slot's lock is only taken alone.

#include <functional>
#include <mutex>

namespace drovara::config {

class DeferredSave {
 public:
  // Replaces any save not yet run; `save` reports its own failure and must not throw.
  void ask(std::function<void()> save);
  bool pending() const;
  // Runs the newest save asked for, if any.
  void serve();

 private:
  mutable std::mutex asked_mu_;
  std::function<void()> asked_;
  std::mutex run_mu_;
};

}  // namespace drovara::config

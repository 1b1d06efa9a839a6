#pragma once
// The one writer of a file that is saved whole (the intervention journal, the configuration).
// Only the newest save asked for matters: the owner asks with its state lock held (the snapshot
// is taken there, in memory), and whoever serves next runs it with the state lock released: the
// controller's loop after its step, the operation that asked and waits for the outcome, or the
// stopping controller. serve() takes the newest ask and runs it as one step under the writer's
// own lock, so an older snapshot never lands after a newer one. Nobody serves with the state lock
// held while another thread may be running a save: a file system that hangs then holds up only
// the thread that writes, never what the status readers wait for.
// Lock order: the state lock, then the run lock; the asked slot's lock is only taken alone.

#include <cstdint>
#include <functional>
#include <mutex>

#include "util/result.hpp"

namespace drovara::config {

class DeferredSave {
 public:
  // A save reports its own failure (an event line) and returns it; it must not throw.
  using Save = std::function<util::Status()>;
  // The newest save that has run: its generation (0 before the first) and its outcome.
  struct Written {
    std::uint64_t generation = 0;
    util::Status status;
  };

  // Replaces any save not yet run. Returns this ask's generation: asks made under the owner's
  // state lock are numbered in the order of their snapshots.
  std::uint64_t ask(Save save);
  bool pending() const;
  // Runs the newest save asked for, if any, after a run under way on another thread ends; then
  // the newest save written, at least as new as any ask made before the call.
  Written serve();
  // The same without waiting: when another thread runs a save, nothing is run now (the ask
  // stays for a later serve). For the loop, which must not wait behind a hung file.
  void serve_unless_busy();

 private:
  void run_newest();  // run_mu_ held

  mutable std::mutex asked_mu_;
  Save asked_;
  std::uint64_t asked_generation_ = 0;
  std::mutex run_mu_;
  Written written_;  // guarded by run_mu_
};

}  // namespace drovara::config

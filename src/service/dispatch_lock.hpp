#pragma once
// The lock that runs the commands of all RPC clients, and the disconnect clean-up, one at a time.
// Lock order on the host: this lock, then the client-state lock of ClientHolds; the controller's
// own locks are taken only while the client-state lock is not held.

#include <mutex>
#include <utility>

namespace drovara::service {

class DispatchLock {
 public:
  class Guard {
   public:
    explicit Guard(std::mutex& mu) : lock_(mu) {}

    // Runs `wait` with the lock released and takes it back before returning. For operations that
    // mostly wait (a button tap holds the button for up to half a second): another client's
    // command may run meanwhile, instead of queueing behind the wait until its own reply times
    // out after it took effect.
    template <class F>
    decltype(auto) unlocked(F&& wait) {
      struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
      };
      lock_.unlock();
      Relock relock{lock_};
      return std::forward<F>(wait)();
    }

   private:
    std::unique_lock<std::mutex> lock_;
  };

  Guard lock() { return Guard(mu_); }

 private:
  std::mutex mu_;
};

}  // namespace drovara::service

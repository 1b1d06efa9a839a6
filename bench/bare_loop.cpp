// drovara_bare_loop HZ: the anchor of bench/program_cost.sh. A thread that wakes HZ times a second
// on a timed condition-variable wait, as the controller's loop waits between its cycles, and does
// nothing else: what a loop costs before it does any work, measured in the same run as the
// controller. Runs until it is ended by a signal.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

int main(int argc, char** argv) {
  const double hz = argc > 1 ? std::atof(argv[1]) : 50.0;
  if (!(hz >= 1.0 && hz <= 1000.0)) return 2;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / hz));
  std::mutex mu;
  std::condition_variable wake;
  std::unique_lock lock(mu);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    wake.wait_until(lock, next, [] { return false; });
  }
}

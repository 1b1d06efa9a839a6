/*
 * Starts no processes: both spawn forms return null with an error naming the program. The members
 * answer as if the child had already ended with exit code -1, so waits return at once and signals
 * are refused.
 */
#include "platform/process.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::uint32_t current_process_id() { return 1; }
bool process_alive(std::uint32_t) { return false; }

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>&,
                                                  OsError& error) {
  error = null::unsupported("cannot start " + program.string());
  return nullptr;
}
std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const SpawnOptions&,
                                                  OsError& error) {
  // The options are dropped, so both forms fail with the same error.
  return spawn(program, args, error);
}
ChildProcess::~ChildProcess() = default;
int ChildProcess::wait() { return -1; }
// A filled optional, not an empty one, so a caller that polls until it gets a value stops at the
// first try.
std::optional<int> ChildProcess::try_wait() { return -1; }
bool ChildProcess::request_termination(TerminationSignal) { return false; }
bool ChildProcess::suspend() { return false; }
bool ChildProcess::resume() { return false; }
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds) { return -1; }
bool ChildProcess::terminate_tree(bool) { return false; }

}  // namespace drovara::platform

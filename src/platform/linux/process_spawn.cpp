/*
 * Runs a child program to its end and looks up program names on PATH. A run builds the argument
 * array, turns the options into spawn actions and attributes, starts the child with this process's
 * environment and blocks until it ends. The lookup is independent of that and starts nothing.
 */
#include "platform/process_spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/env.hpp"
#include "platform/linux/spawn_file_actions.hpp"

extern char** environ;

namespace drovara::platform {

namespace {

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<ProcessExit> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       OsError& error, const SpawnOptions& options) {
  // argv holds pointers into these strings, so the vector must be complete before they are taken
  // and must outlive the spawn call.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto fail = [&error](OsError e) -> std::optional<ProcessExit> {
    error = std::move(e);
    return std::nullopt;
  };
  SpawnFileActions actions;
  SpawnAttributes attributes;
  int rc = actions.add_files(options);
  // These calls return their error code instead of setting errno, and the first nonzero one stops
  // the run before any child exists.
  if (rc == 0) rc = attributes.apply(options);
  if (rc != 0) return fail({rc, os_error_text(rc)});

  // glibc's posix_spawn reports a failed exec (missing file, no permission) as its result.
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return fail({rc, os_error_text(rc)});

  int status = 0;
  // A signal handled in this process can interrupt the wait; giving up then would leave the child
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error("waitpid"));
  }
  // A child killed by SIGKILL gives {true, 9}, one that exits with 3 gives {false, 3}.
  if (WIFSIGNALED(status)) return ProcessExit{true, static_cast<std::uint32_t>(WTERMSIG(status))};
  return ProcessExit{false, static_cast<std::uint32_t>(WEXITSTATUS(status))};
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const auto path = env_var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    // Empty and relative entries are skipped, so the result never depends on the current
    // directory: "/usr/bin::tools" searches only /usr/bin.
    if (dir.is_absolute()) {
      auto candidate = dir / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace drovara::platform

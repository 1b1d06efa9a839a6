#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <thread>
#include <string>

#include "platform/linux/pidfd.hpp"
#include "platform/linux/signal_number.hpp"
#include "platform/linux/spawn_file_actions.hpp"

extern char** environ;

namespace drovara::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// An exited child that nobody has waited for still answers kill(); its state letter in
// /proc/<pid>/stat is 'Z' (or 'X' while it is being removed).
bool is_zombie(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');  // the command name may itself hold spaces and ')'
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  // 0 and ids above the pid_t range would address process groups or every process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return !is_zombie(pid);
  return errno == EPERM;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, OsError& error) {
  return spawn(program, args, SpawnOptions{}, error);
}

namespace {

int exit_value(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const SpawnOptions& options,
                                                  OsError& error) {
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(program.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  int rc = actions.add_files(options);
  if (rc == 0) rc = attributes.apply(options);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, argv_storage[0].c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) {
    error = OsError{rc, "cannot start " + argv_storage[0] + ": " + os_error_text(rc)};
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = static_cast<std::uint32_t>(pid);
  return child;
}

int ChildProcess::wait() {
  if (!reaped_) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_ = r < 0 ? -1 : exit_value(status);
    signalled_ = r >= 0 && WIFSIGNALED(status);
  }
  return status_;
}

std::optional<int> ChildProcess::try_wait() {
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  reaped_ = true;
  status_ = r < 0 ? -1 : exit_value(status);
  signalled_ = r >= 0 && WIFSIGNALED(status);
  return status_;
}

bool ChildProcess::request_termination(TerminationSignal signal) {
  // A reaped child's id may already belong to another process.
  if (reaped_) return false;
  return ::kill(static_cast<pid_t>(pid_), termination_signal_number(signal)) == 0;
}

bool ChildProcess::suspend() { return !reaped_ && ::kill(static_cast<pid_t>(pid_), SIGSTOP) == 0; }

bool ChildProcess::resume() { return !reaped_ && ::kill(static_cast<pid_t>(pid_), SIGCONT) == 0; }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (auto done = try_wait()) return done;
  // An unreaped child keeps its id, so a pidfd opened now names it.
  const int fd = pidfd::open(pid_);
  if (fd >= 0) {
    (void)pidfd::wait_exit(fd, timeout);
    ::close(fd);
    return try_wait();
  }
  // Kernels before 5.3 have no pidfd: look again every 10 ms.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto done = try_wait()) return done;
  }
  return try_wait();
}

bool ChildProcess::terminate_tree(bool force) {
  if (reaped_) return false;
  const int signal = force ? SIGKILL : SIGTERM;
  // Our own start made it lead its group; the group id stays ours while the child is unreaped.
  if (::getpgid(static_cast<pid_t>(pid_)) == static_cast<pid_t>(pid_) &&
      ::kill(-static_cast<pid_t>(pid_), signal) == 0)
    return true;
  return ::kill(static_cast<pid_t>(pid_), signal) == 0;
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && !detached_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    wait();
  }
}

}  // namespace drovara::platform

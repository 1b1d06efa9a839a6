#include "platform/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/signal_number.hpp"
#include "platform/thread_name.hpp"

namespace drovara::platform {

namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
// A signal number is never 0, so a zero byte tells the thread to end.
constexpr unsigned char kStopByte = 0;

// The write end of the self-pipe, read by the signal handler; -1 while no watch exists.
std::atomic<int> g_pipe_write{-1};
std::atomic<bool> g_installed{false};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the pipe through an atomic");

extern "C" void on_termination_signal(int signo) {
  // Only async-signal-safe work here: one byte into the pipe. A full pipe drops the byte, which
  // loses nothing, as the thread already has a signal of the same kind to handle.
  const int saved_errno = errno;
  const int fd = g_pipe_write.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

std::optional<TerminationSignal> signal_of(unsigned char signo) {
  switch (signo) {
    case SIGINT:
      return TerminationSignal::interrupt;
    case SIGTERM:
      return TerminationSignal::terminate;
    case SIGHUP:
      return TerminationSignal::hangup;
    default:
      return std::nullopt;
  }
}

}  // namespace

struct TerminationWatch::State {
  Handler handler;
  int read_fd = -1;
  int write_fd = -1;
  std::array<struct sigaction, kSignals.size()> previous{};
  std::size_t installed = 0;  // how many entries of `previous` hold a replaced disposition
  std::thread thread;

  void restore_signals() {
    for (std::size_t i = 0; i < installed; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    installed = 0;
  }

  void close_pipe() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
    read_fd = write_fd = -1;
  }

  void run() {
    set_current_thread_name("drovara-signals");
    while (true) {
      unsigned char byte = 0;
      const auto got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == kStopByte) return;
      const auto signal = signal_of(byte);
      if (!signal) continue;
      try {
        handler(*signal);
      } catch (...) {
        // The handler's failure must not end the watch: a later signal still has to be heard.
      }
    }
  }
};

bool raise_termination_signal(TerminationSignal signal) {
  // kill() rather than raise(): the signal goes to the process, as one from outside would.
  return ::kill(::getpid(), termination_signal_number(signal)) == 0;
}

TerminationWatch::TerminationWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TerminationWatch> TerminationWatch::install(Handler on_signal, OsError& error) {
  if (g_installed.exchange(true)) {
    error = OsError{EBUSY, "a termination watch is already installed"};
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->handler = std::move(on_signal);
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    error = last_os_error("pipe2");
    g_installed = false;
    return nullptr;
  }
  state->read_fd = fds[0];
  state->write_fd = fds[1];
  // The handler must never block on a full pipe.
  const int flags = ::fcntl(state->write_fd, F_GETFL);
  if (flags < 0 || ::fcntl(state->write_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = last_os_error("fcntl(O_NONBLOCK)");
    state->close_pipe();
    g_installed = false;
    return nullptr;
  }
  g_pipe_write = state->write_fd;

  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signo : kSignals) {
    if (::sigaction(signo, &action, &state->previous[state->installed]) != 0) {
      error = last_os_error("sigaction");
      state->restore_signals();
      g_pipe_write = -1;
      state->close_pipe();
      g_installed = false;
      return nullptr;
    }
    ++state->installed;
  }
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(std::move(state)));
}

TerminationWatch::~TerminationWatch() {
  state_->restore_signals();
  g_pipe_write = -1;
  // A full pipe refuses the stop byte until the thread has read the signals ahead of it.
  const unsigned char stop = kStopByte;
  while (::write(state_->write_fd, &stop, 1) < 0) {
    if (errno == EAGAIN) std::this_thread::yield();
    else if (errno != EINTR) break;
  }
  if (state_->thread.joinable()) state_->thread.join();
  state_->close_pipe();
  g_installed = false;
}

}  // namespace drovara::platform

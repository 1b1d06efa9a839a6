#include "platform/termination_signals.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"
#include "platform/win32/termination_events.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform {
namespace {

constexpr std::array<TerminationSignal, 3> kSignals{TerminationSignal::interrupt, TerminationSignal::terminate,
                                                    TerminationSignal::hangup};
// Windows ends a process this long after its handler for a closing console window started.
constexpr DWORD kCloseGraceMs = 4500;

std::wstring event_name(std::uint32_t pid, TerminationSignal signal) {
  return L"Local\\drovara-termination-" + std::to_wstring(pid) + L"-" + win32::widen(termination_signal_name(signal));
}

// Made at the first watch and kept for the life of the process: the console handler runs on a
// thread of the system's and may still use them while a watch is being destroyed.
struct ProcessEvents {
  std::array<HANDLE, 3> request{};  // auto-reset, one per signal, named
  HANDLE finished = nullptr;        // manual-reset: the watch has ended (the clean shutdown is done)
  bool ok = false;
};

ProcessEvents& process_events() {
  static ProcessEvents events = [] {
    ProcessEvents e;
    e.ok = true;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      e.request[i] = CreateEventW(nullptr, FALSE, FALSE, event_name(GetCurrentProcessId(), kSignals[i]).c_str());
      e.ok = e.ok && e.request[i] != nullptr;
    }
    e.finished = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    e.ok = e.ok && e.finished != nullptr;
    return e;
  }();
  return events;
}

std::atomic<bool> g_installed{false};

BOOL WINAPI on_console_event(DWORD type) {
  ProcessEvents& e = process_events();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(e.request[0]);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // Returning lets the system end the process at once: wait for the clean shutdown first.
      SetEvent(e.request[2]);
      WaitForSingleObject(e.finished, kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;  // log-off and system shutdown are left to the system
  }
}

}  // namespace

namespace win32 {

bool send_termination(std::uint32_t pid, TerminationSignal signal, bool group_leader) {
  UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name(pid, signal).c_str()));
  if (event.valid()) return SetEvent(event.get()) != 0;
  if (signal == TerminationSignal::terminate) {
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    return process.valid() && TerminateProcess(process.get(), 1) != 0;
  }
  return group_leader && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0;
}

}  // namespace win32

struct TerminationWatch::State {
  Handler handler;
  HANDLE stop = nullptr;
  bool console_handler = false;
  std::thread thread;

  void run() {
    set_current_thread_name("drovara-signals");
    ProcessEvents& e = process_events();
    const std::array<HANDLE, 4> waits{e.request[0], e.request[1], e.request[2], stop};
    while (true) {
      const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (r < WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + waits.size() || r == WAIT_OBJECT_0 + 3) return;
      try {
        handler(kSignals[r - WAIT_OBJECT_0]);
      } catch (...) {
        // The handler's failure must not end the watch: a later request still has to be heard.
      }
    }
  }
};

bool raise_termination_signal(TerminationSignal signal) {
  // Without a watch there is nobody to hear it; this process leads no group we know of.
  return win32::send_termination(GetCurrentProcessId(), signal, false);
}

TerminationWatch::TerminationWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<TerminationWatch> TerminationWatch::install(Handler on_signal, OsError& error) {
  if (g_installed.exchange(true)) {
    error = OsError{ERROR_BUSY, "a termination watch is already installed"};
    return nullptr;
  }
  ProcessEvents& e = process_events();
  if (!e.ok) {
    error = last_os_error("CreateEventW");
    g_installed = false;
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->handler = std::move(on_signal);
  state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->stop == nullptr) {
    error = last_os_error("CreateEventW");
    g_installed = false;
    return nullptr;
  }
  // Requests made before this watch belonged to no watch.
  for (HANDLE h : e.request) ResetEvent(h);
  ResetEvent(e.finished);
  // A process started in a group of its own ignores Ctrl+C until it asks for it again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    error = last_os_error("SetConsoleCtrlHandler");
    SetEvent(e.finished);
    CloseHandle(state->stop);
    g_installed = false;
    return nullptr;
  }
  state->console_handler = true;
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(std::move(state)));
}

TerminationWatch::~TerminationWatch() {
  ProcessEvents& e = process_events();
  if (state_->console_handler) SetConsoleCtrlHandler(on_console_event, FALSE);
  SetEvent(state_->stop);
  if (state_->thread.joinable()) state_->thread.join();
  CloseHandle(state_->stop);
  // A handler waiting on a closing console may now let the system end the process.
  SetEvent(e.finished);
  g_installed = false;
}

}  // namespace drovara::platform

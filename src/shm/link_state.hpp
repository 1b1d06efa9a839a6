#pragma once
// The state behind ShmLink handles and the operations that run with the link's mutex held.
// Private to the shm module (shm_link.cpp: connection and telemetry; link_control.cpp: control
// ownership, output and the keepalive).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/process_handle.hpp"
#include "platform/shared_section.hpp"
#include "shm/shm_error.hpp"
#include "shm/snapshot.hpp"

namespace drovara::shm::detail {

// One keepalive thread and what it shares with the link: its own stop flag, and a "finished"
// mark that lets the link wait a bounded time for it and then join it.
struct Keepalive {
  std::mutex mu;
  std::condition_variable cv;  // wakes the thread's sleep on stop; signals `finished`
  std::atomic<bool> stop{false};
  bool finished = false;  // guarded by mu
  std::thread thread;

  ~Keepalive();
};

// Longer than the slowest loop period (200 ms): a loop that stopped marking cycles does not leave
// an old answer standing.
inline constexpr std::chrono::milliseconds kGameCheckKeptFor{250};

struct LinkState : std::enable_shared_from_this<LinkState> {
  // The link's reentrant mutex. Lock order: LinkState::mu before Keepalive::mu; never the other
  // way round (the keepalive thread releases its own mutex before it takes this one).
  mutable std::recursive_mutex mu;

  platform::Clock* clock = nullptr;
  std::string section_base;

  std::optional<std::string> selected_game;
  std::optional<std::uint64_t> session_id;
  std::unique_ptr<platform::SharedSection> mapping;
  // The adopted session's game process, held through a handle that keeps naming it (null when
  // the system would not open it: then its id is asked by number). Its liveness is asked once
  // per loop cycle: the answer is kept for the cycle mark it was asked under, at most
  // kGameCheckKeptFor, and a link that no loop marks (mark 0) asks every time.
  std::unique_ptr<platform::ProcessHandle> game;
  std::atomic<std::uint64_t> cycle_mark{0};
  mutable std::uint64_t game_checked_mark = 0;
  mutable platform::Clock::SteadyTime game_checked_at{};
  mutable bool game_alive = false;
  // The sections the last connect attempt looked into and found no game in, kept mapped for the
  // next attempt while their names still name them (SharedSection::still_named): a look at a
  // kept one reads its header instead of opening, mapping and unmapping it again. Dropped with
  // a failed attempt, a disconnect and a new game choice.
  std::vector<std::unique_ptr<platform::SharedSection>> looked_into;
  std::optional<std::uint32_t> last_frame;
  TelemetryDecoder decoder;  // the texts of the last frame read
  platform::Clock::SteadyTime last_frame_at{};

  std::unique_ptr<platform::FileLock> control_lock;
  std::array<std::uint32_t, 8> buttons{};
  float steer = 0.0f;
  float throttle = 0.0f;
  float brake = 0.0f;
  float clutch = 0.0f;
  bool active = false;

  std::shared_ptr<Keepalive> keepalive;            // the current keepalive thread
  std::vector<std::shared_ptr<Keepalive>> retired;  // stopped threads still to be joined

  // The controller's liveness signal (steady time in nanoseconds); written without the mutex.
  std::atomic<bool> alive_noted{false};
  std::atomic<std::int64_t> alive_at_ns{0};
  bool liveness_lapsed = false;  // the neutral block of the current lapse was written

  // ---- with mu held ----
  bool session_live() const;
  // Whether the game process whose id the section names still runs.
  bool game_running(std::uint32_t pid) const;
  bool session_fresh();
  void close();
  ShmStatus publish_controls();
  void drop_control();
  void release_control();
  ShmStatus acquire_control(bool keepalive);
  void stop_keepalive();
  void clear_inputs();

  // ---- without mu held by the caller ----
  // Joins the keepalive threads stopped so far, waiting a bounded time for each; one that does
  // not end in time is detached (it owns shares of everything it touches).
  void reap_keepalives();
  void disconnect();
};

// The last user handle of a link: disconnects it when it goes.
struct LinkOwner {
  std::shared_ptr<LinkState> state;
  ~LinkOwner();
};

}  // namespace drovara::shm::detail

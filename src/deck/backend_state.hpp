#pragma once
// What every thread of the Stream Deck backend shares: the vocabulary of the application's
// messages, the record kept per key or dial on screen, the shared BackendState with its locks,
// and send_event, the one way any thread talks to the application.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "deck/helper_places.hpp"
#include "deck/lane_assist.hpp"
#include "drive/autopilot.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "shm/game_link.hpp"
#include "util/json.hpp"

namespace drovara::deck::actions {

// Every action of the plug-in is this prefix followed by its kind.
inline constexpr std::string_view kActionPrefix = "com.fenwardesoftware.drovara.";
static_assert(kActionPrefix.size() == 29);

// The kinds any part of the backend acts on, compared exactly.
inline constexpr std::array<std::string_view, 20> kActionKinds = {
    "autopilot",   "speed",     "feature",    "camera",     "markproblem", "fullauto_on", "fullauto_off",
    "aihud",       "outerloop", "button",     "reststop",   "fuelstop",    "selfimprove", "signals",
    "drivedial",   "cruisedial", "curvedial", "offsetdial", "limiterdial", "roadoffsetdial"};

// The identifier without the prefix; an identifier of another vendor is kept whole.
std::string action_kind(std::string_view action_id);

// The last face sent to a key or a dial; none (an empty optional) forces the next refresh pass
// to send the face whatever it is.
struct KeyFace {
  std::optional<std::string> title;
  std::optional<std::uint32_t> state;
  bool alert = false;
  friend bool operator==(const KeyFace&, const KeyFace&) = default;
};
struct DialFace {
  std::string title;
  std::string value;
  friend bool operator==(const DialFace&, const DialFace&) = default;
};
using Face = std::variant<KeyFace, DialFace>;

using SteadyTime = platform::Clock::SteadyTime;

// One key or dial instance on a device, from its willAppear to its willDisappear.
struct ActionContext {
  std::string action;  // the action kind
  std::string title;   // typed by the user
  std::optional<Face> face_cache;
  std::optional<SteadyTime> pressed_at;
  std::set<std::string> held_buttons;
  // Never repeats within a session, so a worker can tell a new appearance from the one its
  // event was queued for.
  std::uint64_t generation = 0;
  util::Json settings = util::Json::object();  // ActionSettings
  bool rotated_while_pressed = false;
};

// Hands one complete JSON text to the session's outgoing queue; after the session it drops it.
using Sink = std::function<void(std::string)>;

struct QueueCount {
  SteadyTime at;
  std::uint64_t value = 0;
};

struct BackendState {
  BackendState(drive::AutopilotHandle autopilot, Sink sink, bool client_mode,
               platform::Clock& clock = platform::system_clock())
      : autopilot(std::move(autopilot)), sink(std::move(sink)), client_mode(client_mode), clock(clock) {}

  // Set before any worker starts and never changed: read without a lock.
  const drive::AutopilotHandle autopilot;
  const Sink sink;
  const bool client_mode;  // the controller lives in another process
  platform::Clock& clock;

  // Lock order: release_lock first; below it at most one of the other locks at a time. The
  // session never holds state_lock with any lock but release_lock.
  std::mutex release_lock;  // serialises every change of held game buttons; guards no data

  std::mutex lane_assist_lock;
  lane_assist::LaneAssistWatcher lane_assist;

  std::mutex link_lock;
  std::unique_ptr<shm::GameLink> game_link;  // none when it could not be created

  std::mutex tools_lock;
  std::unique_ptr<platform::ChildProcess> outer_loop_child;
  std::unique_ptr<platform::ChildProcess> ai_hud_child;
  std::optional<QueueCount> queue_count_cache;
  std::optional<SteadyTime> problem_marked_until;
  HelperPlaces helper_places = HelperPlaces::system();  // set before any worker starts

  std::mutex state_lock;
  std::optional<std::string> last_inspector_summary;
  std::map<std::string, ActionContext> contexts;
  std::set<std::string> inspector_contexts;
  std::map<std::string, std::set<std::string>> held;  // game button -> contexts holding it
  std::set<std::string> pending_releases;
  std::uint64_t next_generation = 1;
};

// Sends {"context", "event", "payload"} as compact JSON with sorted members; an absent or empty
// object payload is left out, a null payload is kept. Takes no lock.
void send_event(const BackendState& state, std::string_view event, std::string_view context,
                const std::optional<util::Json>& payload = std::nullopt);

}  // namespace drovara::deck::actions

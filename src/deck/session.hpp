#pragma once
// The backend's conversation with the Stream Deck application: connect, register, start the
// three workers, then one loop on the calling thread that alone writes and reads the socket.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "deck/backend_args.hpp"
#include "deck/backend_state.hpp"
#include "deck/deck_events.hpp"
#include "service/service_acquisition.hpp"
#include "util/result.hpp"

namespace drovara::deck::plugin {

inline constexpr std::chrono::milliseconds kReadTimeout{15};
inline constexpr std::chrono::milliseconds kRefreshInterval{400};
// Incoming JSON nested deeper than this is refused as malformed.
inline constexpr int kMaxJsonDepth = 64;

struct RefreshSignal {
  std::mutex mu;  // guards only `stop`
  std::condition_variable cv;
  bool stop = false;
};

// Ends normally (nothing) or with the text of a read error. The handle is closed before it
// returns, whatever the outcome. `end_requested` (a termination request from outside, when
// given) set ends the loop as the application's close does, before the next read.
util::Status run_session(BackendArgs args, std::unique_ptr<service::ServiceHandle> handle,
                         const std::atomic<bool>* end_requested = nullptr);

class DeckConnection;
// The session from the registration on, over a connection already open.
util::Status run_connected_session(std::unique_ptr<DeckConnection> connection, const BackendArgs& args,
                                   std::unique_ptr<service::ServiceHandle> handle,
                                   const std::atomic<bool>* end_requested = nullptr);

// Dispatch of one incoming text: keeps the context records and hands key and dial events on.
void dispatch_message(actions::BackendState& state, std::string_view text, KeyQueue& keys, DialQueue& dials);

using RefreshPass = std::function<void(actions::BackendState&)>;
// The body of "ets2-sd-update": a pass after each `interval` of waiting, until the stop flag.
// Only shutdown notifies the signal; a running pass completes first.
void refresh_worker(std::shared_ptr<RefreshSignal> signal, std::shared_ptr<actions::BackendState> state,
                    std::chrono::milliseconds interval, const RefreshPass& pass);

// The shutdown release: one hold(name, false) for each name held or pending, under release_lock.
void release_all_held(actions::BackendState& state);

}  // namespace drovara::deck::plugin

#pragma once
// The start of the control step: the time step, the steering wheelbase from the rig file, and the
// availability gate that switches off, for one tick, what the game cannot serve.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/deferred_save.hpp"
#include "config/features.hpp"
#include "drive/step_state.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive {

struct AutopilotState;

namespace autopilot {

// The step's dt from the previous completed tick: 0.05 without one, 0.01 when the difference is
// not finite, otherwise clamped to [0.01, 0.25].
double step_dt(std::optional<double> prev_tick_at, double now);

// Asks for the truck's wheelbase when the frame's rig identity differs from the stored one, and
// takes the reply the loop served since the last step; a failed read is asked again 1 s after it
// was asked while no identity is stored. The step itself reads no file.
void sync_rig(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now);

// Reads the rig file of a request (no lock held).
RigReadReply serve_rig_read(const RigReadRequest& request);

// The files a step asked for: taken out with the state lock held, served with it released, and
// handed in again before the next step (a tuning write's reply is completed then, under the lock).
// Served and handed in in this order: the reload poll looks at tuning.json before the tuner's
// write of the same batch, and is taken in before that write completes, so a user's edit it
// read goes live and the write that missed it is asked again with it.
struct StepFileWork {
  std::optional<RigReadRequest> rig_read;
  std::optional<config::TuningPoll> tuning_poll;
  std::optional<TuningWriteRequest> tuning_write;
  std::shared_ptr<SelfImproveFiles> self_improve_files;  // when the tuner asked for writes
  std::shared_ptr<config::DeferredSave> journal_save;    // when the journal asked for a save
  std::shared_ptr<config::DeferredSave> config_save;     // when the step switched a feature off
};
struct TuningPollReply {
  config::TuningPoll poll;
  config::TuningPollRead read;
};
struct StepFileReplies {
  std::optional<RigReadReply> rig_read;
  std::optional<TuningPollReply> tuning_poll;
  std::optional<TuningWriteReply> tuning_write;
};
StepFileWork take_file_work(AutopilotState& state);
StepFileReplies serve_file_work(const StepFileWork& work);
void hand_in_replies(AutopilotState& state, StepFileReplies replies);

// Switches off in `features` every feature that is on but cannot be served by this frame, and
// returns their names in table order.
std::vector<std::string> gate_features(config::Features& features, const shm::TelemetrySnapshot& frame);

// A coach: no trailer connected, and a wheelbase over 4.8 m or a bus model id.
bool is_coach(const AutopilotState& state, const shm::TelemetrySnapshot& frame);

}  // namespace autopilot
}  // namespace drovara::drive

#pragma once
// One control-step section run on a hand-made tick: the section rig's controller state and
// frame, the step's section memory and a tick context with its input record built, as the start
// of the step leaves them.

#include <atomic>
#include <optional>

#include "drive/control_step.hpp"
#include "drive/section_memory.hpp"
#include "section_rig.hpp"

namespace drovara::drive::test {

struct SectionTick : SectionRig {
  SectionMemory memory;
  std::atomic<bool> engaged{true};
  std::optional<StepContext> ctx;

  SectionTick() { state.engagement.engaged = true; }

  // A fresh context for a tick at `now` with the frame as it stands; the cap starts at `cap`.
  StepContext& begin(double now, double cap = 20.0, double dt = 0.05) {
    state.tick_state.tick_time = now;
    ctx.emplace(frame, now, engaged, memory);
    ctx->dt = dt;
    ctx->v = frame.speed_ms;
    ctx->features = state.features;
    ctx->cap = cap;
    TickInputs& in = ctx->in.emplace(frame);
    in.now = now;
    in.dt = dt;
    in.v = ctx->v;
    in.features = ctx->features;
    return *ctx;
  }
};

}  // namespace drovara::drive::test

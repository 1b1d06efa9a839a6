// The route overlay record: what the status shows of the route ahead, made once the tick's
// steering is chosen so that it carries the steering actually sent with the path it was sent for.

#include <cmath>
#include <utility>

#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void route_overlay(AutopilotState& state, const StepContext& ctx) {
  const auto& geometry = state.gps_section.preview_geometry;
  if (!geometry) {
    state.route_overlay.reset();
    return;
  }
  RouteOverlay o;
  o.route = *geometry;
  ProjectedPreview projected = autopilot::project_route_preview(geometry->points, geometry->exits, ctx.frame.pos_x,
                                                                ctx.frame.pos_z, ctx.frame.heading);
  o.projected_points = std::move(projected.points);
  o.projected_exits = std::move(projected.exits);
  o.state = state.gps_section.gps_word;
  o.speed_ms = ctx.v;
  o.target_speed_ms = ctx.cap;
  // The curve cap is the one shown beside the target: +infinity means no curve limits the tick.
  if (std::isfinite(state.step.curve_cap_ms)) o.cap_ms = state.step.curve_cap_ms;
  o.cap_reason = state.target_reason;
  o.steer = ctx.steer;
  if (ctx.light) {
    o.signal = ctx.light->state;
    o.signal_distance_m = ctx.light->distance_m;
  }
  o.indicator = state.gps_section.indicator_request;
  state.route_overlay = std::move(o);
}

}  // namespace drovara::drive::sections

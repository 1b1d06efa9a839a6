// The route overlay record: what the status shows of the route ahead, made once the tick's
// steering is chosen so that it carries the steering actually sent with the path it was sent for.

#include "drive/route_overlay.hpp"

#include <cmath>
#include <utility>

#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

std::optional<RouteOverlay> route_overlay(const RouteOverlayInputs& in) {
  if (in.geometry == nullptr) return std::nullopt;
  RouteOverlay o;
  o.route = *in.geometry;
  ProjectedPreview projected =
      autopilot::project_route_preview(in.geometry->points, in.geometry->exits, in.pos_x, in.pos_z, in.heading);
  o.projected_points = std::move(projected.points);
  o.projected_exits = std::move(projected.exits);
  o.state = in.word;
  o.speed_ms = in.speed_ms;
  o.target_speed_ms = in.target_speed_ms;
  // The curve cap is the one shown beside the target: +infinity means no curve limits the tick.
  if (std::isfinite(in.curve_cap_ms)) o.cap_ms = in.curve_cap_ms;
  o.cap_reason = in.cap_reason;
  o.steer = in.steer;
  if (in.light) {
    o.signal = in.light->state;
    o.signal_distance_m = in.light->distance_m;
  }
  o.indicator = in.indicator;
  return o;
}

}  // namespace drovara::drive::sections

namespace drovara::drive::autopilot {

sections::RouteOverlayInputs route_overlay_inputs(const AutopilotState& state, const StepContext& ctx) {
  sections::RouteOverlayInputs in;
  const auto& geometry = state.step.gps_section.preview_geometry;
  in.geometry = geometry ? &*geometry : nullptr;
  in.pos_x = ctx.frame.pos_x;
  in.pos_z = ctx.frame.pos_z;
  in.heading = ctx.frame.heading;
  in.word = state.step.gps_section.gps_word;
  in.speed_ms = ctx.v;
  in.target_speed_ms = ctx.cap;
  in.curve_cap_ms = state.step.curve_cap_ms;
  in.cap_reason = state.decisions.target_reason;
  in.steer = ctx.steer;
  in.light = ctx.light;
  in.indicator = state.step.gps_section.indicator_request;
  return in;
}

}  // namespace drovara::drive::autopilot

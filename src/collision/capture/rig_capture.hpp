#pragma once
// One complete rig capture, the record the guard keeps as its last, and its JSON form for
// users and tools.

#include <optional>
#include <vector>

#include "collision/capture/scene_snapshot.hpp"
#include "collision/collision_guard.hpp"
#include "collision/path/rig_sweep.hpp"
#include "collision/telemetry_scope.hpp"
#include "native/lane_record.hpp"
#include "util/json_fwd.hpp"

namespace drovara::collision::capture {

struct RigCapture {
  RigTelemetryScope scope;
  std::vector<native::LaneCurve> path_curves;  // the selected path the scan swept
  std::vector<path::RigBody> rig_bodies;       // truck first
  SceneSnapshot scene;
  path::RigMetadataInput metadata = util::fail("rig metadata unavailable");  // or why not
  double fraction = 0;              // start parameter on the first curve
  double shift = 0;                 // m, lateral
  double captured_at_s = 0;         // controller clock
};

// Without a capture {"available": false, "diagnostics": stats}; keys sorted, non-finite
// numbers null.
util::Json rig_capture_json(const RigCapture* capture, const GuardScanStats& stats);

}  // namespace drovara::collision::capture

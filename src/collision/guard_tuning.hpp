#pragma once
// The guard's settings from outside: the three support numbers of the live tuning, and the two
// switches the environment sets.

#include <mutex>

namespace drovara::collision {

// The three guard numbers of the live tuning, behind their own lock: the guard's scan worker
// reads them without the state lock.
struct GuardTuning {
  double support_slope_cos2 = 0.82;
  double wheel_extension_max_m = 0.26;
  double native_support_clearance_m = 0.12;
  friend bool operator==(const GuardTuning&, const GuardTuning&) = default;
};

class GuardTuningSlot {
 public:
  void store(const GuardTuning& value) {
    std::lock_guard lock(mu_);
    value_ = value;
  }
  GuardTuning load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  GuardTuning value_;
};

// The guard's two switches as the environment sets them: a variable switches its part off only
// when it is exactly "0". DROVARA_PHYSICAL_GUARD off also switches the static-mesh part off.
struct GuardSwitches {
  bool physical = true;
  bool static_mesh = true;
};
GuardSwitches guard_switches_from_env();

}  // namespace drovara::collision

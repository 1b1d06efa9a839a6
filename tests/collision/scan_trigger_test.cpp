// When the guard starts its next scan: only when what the last one saw may have changed.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "collision/guard/scan_trigger.hpp"

namespace drovara::collision::guard {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ScanDue, ANewScanStartsOnlyWhenItsInputsHaveChanged) {
  struct Case {
    const char* name;
    ScanDue in;
    bool due;
  };
  // A finished scan that applies, 0.1 s old, taken 1 m back, at 20 m/s, the last scan 30 ms long.
  const ScanDue fresh{true, 0.1, 1.0, 0.0, 20.0, 0.03};
  const auto with = [&](auto change) {
    ScanDue in = fresh;
    change(in);
    return in;
  };
  const std::vector<Case> cases = {
      {"nothing changed", fresh, false},
      {"no finished scan, or it no longer applies", with([](ScanDue& d) { d.applies = false; }), true},
      {"moved 4.9 m", with([](ScanDue& d) { d.moved_m = 4.9; }), false},
      {"moved 5 m", with([](ScanDue& d) { d.moved_m = 5.0; }), true},
      {"place unknown", with([](ScanDue& d) { d.moved_m = kInf; }), true},
      {"turned 3.5 degrees left", with([](ScanDue& d) { d.turned = 0.0097; }), false},
      {"turned 3.6 degrees right", with([](ScanDue& d) { d.turned = -0.01; }), true},
      {"heading unknown", with([](ScanDue& d) { d.turned = kInf; }), true},
      {"0.24 s old at speed", with([](ScanDue& d) { d.age_s = 0.24; }), false},
      {"0.25 s old at speed", with([](ScanDue& d) { d.age_s = 0.25; }), true},
      {"0.3 s old standing", with([](ScanDue& d) { d.age_s = 0.3; d.speed_ms = 0.2; }), false},
      {"0.4 s old standing", with([](ScanDue& d) { d.age_s = 0.4; d.speed_ms = 0.2; }), true},
      // A last scan of 0.15 s: the next must start by 0.5 - 2 x 0.15 = 0.2 s to end in time.
      {"0.19 s old after a slow scan", with([](ScanDue& d) { d.age_s = 0.19; d.last_scan_s = 0.15; }), false},
      {"0.2 s old after a slow scan", with([](ScanDue& d) { d.age_s = 0.2; d.last_scan_s = 0.15; }), true},
      {"scans as slow as the lifetime: back to back",
       with([](ScanDue& d) { d.age_s = 0.0; d.last_scan_s = 0.3; }), true},
      {"a scan time not known counts as slow", with([](ScanDue& d) { d.last_scan_s = kInf; }), true},
      {"a NaN age", with([](ScanDue& d) { d.age_s = std::numeric_limits<double>::quiet_NaN(); }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_due(c.in), c.due);
  }
}

}  // namespace
}  // namespace drovara::collision::guard

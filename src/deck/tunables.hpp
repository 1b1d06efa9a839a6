#pragma once
// The driving settings that a property inspector may tune, grouped by the feature they belong
// to, with the limits a tuned value is clamped to.

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace drovara::deck::actions {

struct TunableRow {
  std::string_view key;    // a Settings key
  std::string_view label;  // as the inspector page shows it
  double min;
  double max;
  double step;  // the page's input step; never applied to a tuned value
};

struct TunableGroup {
  std::string_view feature;  // a Features name
  std::vector<TunableRow> rows;
};

// Nine features, 18 rows. A key standing in two groups has the same limits in both.
const std::vector<TunableGroup>& tunable_groups();

// The distinct keys of the rows, in table order, each once at its first row. Derived from the
// table on every call, so a row added there becomes tunable everywhere.
std::vector<std::string_view> tunable_keys();

// (min, max) of the first row with this key; none for a key the table does not hold.
std::optional<std::pair<double, double>> tunable_limits(std::string_view key);

}  // namespace drovara::deck::actions

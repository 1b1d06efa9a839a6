/*
 * Ties the TuningConfig record to its JSON form and its ranges. The double fields are handled by
 * loops over kTuningDoubleFields, whose member pointers reach into the record, while the tier and
 * the seam switch are handled by hand in each function. Reading and clamping are separate steps,
 * so a record fresh from deserialize_tuning can still be out of range.
 */
#include "config/tuning.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "config/json_fields.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

constexpr std::string_view kTierKey = "max_relaxation_tier";
constexpr std::string_view kSeamKey = "road_seam_fallback";

const TuningDoubleField* find_double_field(std::string_view key) {
  for (const TuningDoubleField& field : kTuningDoubleFields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

}  // namespace

const std::array<std::string_view, kTuningFieldCount>& tuning_field_names() {
  // Record order: the tier and the seam switch stand between resume_recenter_grace_s and
  // signal_hold_normal_s.
  static const auto names = [] {
    std::array<std::string_view, kTuningFieldCount> out{};
    std::size_t n = 0;
    // The 34 table keys plus the two inserted ones fill all 36 slots. The insertion hangs on the
    // key "signal_hold_normal_s": were it renamed in the table, the last two names would stay
    // empty.
    for (std::size_t i = 0; i < kTuningDoubleFields.size(); ++i) {
      if (kTuningDoubleFields[i].key == "signal_hold_normal_s") {
        out[n++] = kTierKey;
        out[n++] = kSeamKey;
      }
      out[n++] = kTuningDoubleFields[i].key;
    }
    return out;
  }();
  return names;
}

TuningConfig clamp_tuning(const TuningConfig& tuning) {
  static const TuningConfig defaults{};
  TuningConfig out = tuning;
  for (const TuningDoubleField& field : kTuningDoubleFields) {
    double& value = out.*field.member;
    // The finite test comes first because std::clamp hands a NaN back unchanged. For steer_tau_s,
    // 0.9 becomes the bound 0.4, but infinity becomes the default 0.1.
    value = std::isfinite(value) ? std::clamp(value, field.min, field.max) : defaults.*field.member;
  }
  // The tier is unsigned, so only the upper bound needs holding.
  out.max_relaxation_tier = std::min(out.max_relaxation_tier, kMaxRelaxationTier);
  return out;
}

util::Result<TuningConfig> deserialize_tuning(const util::Json& object) {
  if (!object.is_object()) {
    return util::fail(fmt::format("invalid type: {}, expected struct TuningConfig", describe_json_value(object)));
  }
  // Starts from the defaults, so a member absent from the object keeps its default.
  TuningConfig out;
  for (const auto& [key, value] : object.items()) {
    if (key == kTierKey) {
      auto tier = read_u8(value);
      if (!tier) return util::unexpected(tier.error());
      out.max_relaxation_tier = *tier;
    } else if (key == kSeamKey) {
      auto flag = read_bool(value);
      if (!flag) return util::unexpected(flag.error());
      out.road_seam_fallback = *flag;
    } else if (const TuningDoubleField* field = find_double_field(key)) {
      auto number = read_double(value);
      if (!number) return util::unexpected(number.error());
      out.*field->member = *number;
    }
  }
  return out;
}

util::Json params_to_json(const TuningConfig& tuning) {
  util::Json object = util::Json::object();
  for (const TuningDoubleField& field : kTuningDoubleFields) put_double(object, field.key, tuning.*field.member);
  put_u8(object, kTierKey, tuning.max_relaxation_tier);
  put_bool(object, kSeamKey, tuning.road_seam_fallback);
  return object;
}

}  // namespace drovara::config

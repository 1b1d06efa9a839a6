#pragma once
// The system's lane record and the decoders of the game's lane-position records. The geometry is
// shm's LaneCurve, evaluated by shm's helpers; this record adds what the lane readers know about
// a lane beyond its shape. The decoders work on bytes already read, never on memory.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native/memory_error.hpp"
#include "shm/lane_curve.hpp"
#include "util/result.hpp"

namespace drovara::native {

struct LaneCurve {
  shm::LaneCurve geometry;  // start, end, handles, offset, offset change, height
  std::string tag;          // "" for road and vehicle lanes; "off", "l", "r" or "junction" on junction lanes
  std::optional<std::uint32_t> nav_id;     // junction lanes only
  std::optional<std::uint32_t> nav_class;  // junction lanes only, 0..15
  double length = 0;                       // m, as the game gives it
  std::uint32_t access_mask = 0;           // 0: every vehicle class
  // The ten flags, in the game record's order.
  bool curve_cap_exempt = false;
  bool company_lane = false;
  bool company_entry = false;
  bool cross_check = false;
  bool nav_bit15 = false;
  bool junction_run = false;
  bool run_stop = false;
  bool vehicle_lane = false;  // the geometry comes from the game's live lane data
  bool junction = false;
  bool prefab_lane = false;
};

// The error word of the lane, route, traffic and GPS-drive readers. Tags 0 to 9 are the
// MemoryError variants; the kinds below carry no data except RecheckPlayer's distance.
enum class NativeErrorKind : std::uint8_t {
  Memory = 0,  // tags 0 to 9: the MemoryError's own index
  LaneCursorChanged = 10,
  RecheckPlayer = 11,
  NoCurve = 12,
  NoLane = 13,
  NoRoute = 14,
  NoPlayer = 15,
  NoJunction = 16,
  NoMatch = 17,
  Recheck = 18,
  Rerouting = 19,
  OffRoute = 20,
  TakeWheel = 21,
  CompanyEntry = 22,
  ChangeLane = 23,
  CheckLane = 24,
  LaneDeparture = 25,
};

class NativeError {
 public:
  NativeError(MemoryError error);  // NOLINT implicit: a read failure travels unchanged
  NativeError(NativeErrorKind kind);  // NOLINT implicit; not for Memory or RecheckPlayer
  static NativeError recheck_player(double distance_m);

  NativeErrorKind kind() const { return kind_; }
  std::uint8_t tag() const;
  const MemoryError* memory() const { return memory_ ? &*memory_ : nullptr; }
  double distance_m() const { return distance_m_; }          // RecheckPlayer only
  const std::string& distance_text() const { return distance_text_; }  // three decimals
  // The on-screen word: "NO DATA" for every read failure.
  std::string_view word() const;
  // The read failure's text, "lane cursor changed", or the word.
  std::string message() const;

  friend bool operator==(const NativeError&, const NativeError&) = default;

 private:
  NativeErrorKind kind_ = NativeErrorKind::Memory;
  std::optional<MemoryError> memory_;
  double distance_m_ = 0;
  std::string distance_text_;
};

template <class T>
using NativeResult = util::Result<T, NativeError>;

inline util::Unexpected<NativeError> native_failure(NativeError e) { return {std::move(e)}; }

struct WorldPosition {
  double x = 0, y = 0, z = 0;
};

namespace awareness {

// The lane of a lane-position record (fields 152 to 223): SliceOutOfBounds, NoLane (length or
// offset out of limits) or NoCurve (unusable offset change).
NativeResult<LaneCurve> decode_lane_curve(std::span<const std::uint8_t> record);

// The record's world position (fields 40 to 55).
MemoryResult<WorldPosition> decode_world_position(std::span<const std::uint8_t> record);

// Three f32 values each accepted when inside the buffer, finite and within [1, 50], else the
// default.
std::array<double, 3> read_size_triplet(const std::array<std::uint64_t, 3>& offsets,
                                        std::span<const std::uint8_t> record, double fallback);

}  // namespace awareness

namespace itinerary {

// Every field equal: numbers exactly (a NaN equals nothing), the tag byte for byte, optional
// values both absent or both present and equal, and every flag.
bool lane_curve_equals(const LaneCurve& a, const LaneCurve& b);

}  // namespace itinerary
}  // namespace drovara::native

/*
 * Moves telemetry and control data through the shared section under two separate sequence
 * counters. A writer makes its counter odd, writes, then makes it even; a reader accepts a copy
 * only if the counter was even before and unchanged after. Telemetry goes from the staging copy
 * through the section to the reader's buffer. Control data goes the other way: a published block
 * is read back, judged by the gate and turned into game inputs. The gate needs its baseline
 * heartbeat set before evaluation starts.
 */
#include "shm/layout.hpp"

#include <atomic>
#include <cmath>
#include <unordered_map>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace drovara::shm {
namespace {

// The sequence counters are single aligned 4-byte words, accessed atomically. The sections are
// page aligned and the counters sit at offsets 12 and 1024, so they are always aligned.
std::atomic_ref<std::uint32_t> counter(const std::uint8_t* section, std::size_t offset) {
  // The const is cast away because the atomic reference needs a mutable word; the read functions
  // only load through it.
  auto* p = reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(section) + offset);
  return std::atomic_ref<std::uint32_t>(*p);
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

float clamp_axis(float v, float lo, float hi) {
  // Tested before the comparisons: NaN would fail both and pass through unchanged, and infinity
  // would become a full deflection.
  if (!std::isfinite(v)) return 0.0f;
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

std::optional<LayoutField> find_layout_field(std::string_view name) {
  // Looked up by name dozens of times a cycle (every availability test): hashed once, not a walk
  // over the whole table. The first field of a name is the one found, as in the table's order.
  static const std::unordered_map<std::string_view, LayoutField> by_name = [] {
    std::unordered_map<std::string_view, LayoutField> m;
    // emplace leaves an existing key alone, which is what makes the first row of a name win. The
    // keys view string literals, so they stay valid.
    for (const auto& f : kLayoutFields) m.emplace(f.name, f);
    return m;
  }();
  const auto it = by_name.find(name);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

void write_header(std::uint8_t* section) {
  store<std::uint32_t>(section, off::magic, kMagic);
  store<std::uint32_t>(section, off::layout_version, kLayoutVersion);
  store<std::uint32_t>(section, off::total_size, static_cast<std::uint32_t>(kLayoutSize));
  // Zero is even, so readers may copy from here on.
  counter(section, off::telemetry_seq).store(0, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void publish_telemetry(std::uint8_t* section, std::uint8_t* staging) {
  // The next counter comes from the staging copy, not the section, and is forced odd: 6 gives 7
  // during the copy and 8 after it, and a stray 7 gives 9 and then 10. Wrapping to 0 keeps the
  // odd/even rule.
  const std::uint32_t s = (load<std::uint32_t>(staging, off::telemetry_seq) + 1) | 1u;
  auto seq = counter(section, off::telemetry_seq);
  seq.store(s, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The range starts behind the counter at offset 12 and ends before the control block, so neither
  // is overwritten by staging bytes.
  std::memcpy(section + kTelemetryBegin, staging + kTelemetryBegin, kTelemetryEnd - kTelemetryBegin);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  seq.store(s + 1, std::memory_order_seq_cst);
  store<std::uint32_t>(staging, off::telemetry_seq, s + 1);
}

// On false, `out` may already hold bytes from a rejected attempt, so callers must check the result
// before using it. An odd counter also uses up an attempt.
bool read_telemetry_copy(const std::uint8_t* section, std::array<std::uint8_t, kLayoutSize>& out) {
  auto seq = counter(section, off::telemetry_seq);
  for (int attempt = 0; attempt < kTelemetryReadAttempts; ++attempt) {
    const std::uint32_t first = seq.load(std::memory_order_acquire);
    if (first & 1u) continue;
    std::memcpy(out.data(), section, kLayoutSize);
    // Keeps the copy's reads ahead of the second counter load; otherwise a change during the copy
    // could go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == first) return true;
  }
  return false;
}

void ControlBlock::set_button(std::size_t index, bool down) {
  if (index >= kButtonCount) return;  // bits 254 and 255 are never set
  // Index 37, for example, is bit 5 of word 1.
  const std::uint32_t bit = 1u << (index % 32);
  if (down) buttons[index / 32] |= bit;
  else buttons[index / 32] &= ~bit;
}

std::uint32_t publish_control(std::uint8_t* section, const ControlBlock& block) {
  auto seq = counter(section, off::control_seq);
  const std::uint32_t s = seq.load(std::memory_order_relaxed);
  // From 7, e is 8, so the counter reads 9 while writing and 10 afterwards; from 6 it reads 7 and
  // then 8.
  const std::uint32_t e = s + (s & 1u);  // a writer that died mid-write left it odd
  seq.store(e + 1, std::memory_order_relaxed);
  // Keeps the field writes below from becoming visible before the odd counter does.
  std::atomic_thread_fence(std::memory_order_release);
  store<std::uint32_t>(section, off::control_flags, block.flags);
  store<std::uint64_t>(section, off::ctl_session_id, block.session_id);
  store<float>(section, off::ctl_steering, block.steering);
  store<float>(section, off::ctl_throttle, block.throttle);
  store<float>(section, off::ctl_brake, block.brake);
  store<float>(section, off::ctl_clutch, block.clutch);
  std::array<std::uint32_t, 8> buttons = block.buttons;
  // Masked here as well because the array is public and can be filled without set_button.
  buttons[7] &= 0x3FFFFFFFu;  // bits 254 and 255 stay 0
  for (std::size_t i = 0; i < 8; ++i) store<std::uint32_t>(section, off::ctl_buttons + 4 * i, buttons[i]);
  // Raised on every publication, even with an unchanged block: this is the sign of life the gate
  // watches. It is written inside the odd phase, so it belongs to the same copy as the fields.
  const std::uint32_t heartbeat = load<std::uint32_t>(section, off::control_heartbeat) + 1u;
  store<std::uint32_t>(section, off::control_heartbeat, heartbeat);
  seq.store(e + 2, std::memory_order_release);
  return heartbeat;
}

ControlRead read_control_block(const std::uint8_t* section) {
  auto seq = counter(section, off::control_seq);
  for (int attempt = 0; attempt < kControlReadAttempts; ++attempt) {
    const std::uint32_t first = seq.load(std::memory_order_acquire);
    if (first & 1u) {
      cpu_pause();
      continue;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ControlRead r;
    r.heartbeat = load<std::uint32_t>(section, off::control_heartbeat);
    r.block.flags = load<std::uint32_t>(section, off::control_flags);
    r.block.steering = load<float>(section, off::ctl_steering);
    r.block.throttle = load<float>(section, off::ctl_throttle);
    r.block.brake = load<float>(section, off::ctl_brake);
    r.block.clutch = load<float>(section, off::ctl_clutch);
    for (std::size_t i = 0; i < 8; ++i) r.block.buttons[i] = load<std::uint32_t>(section, off::ctl_buttons + 4 * i);
    r.block.session_id = load<std::uint64_t>(section, off::ctl_session_id);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (seq.load(std::memory_order_relaxed) == first) {
      r.consistent = true;
      return r;
    }
  }
  // The zero flags leave the active bit clear, so the gate applies nothing from a failed read.
  return ControlRead{};
}

GameInputs game_inputs_from(const ControlBlock& block) {
  GameInputs in;
  // The sign flips after clamping: a demand of 0.5 becomes -0.5, and -1.5 becomes 1.
  in.steering = -clamp_axis(block.steering, -1.0f, 1.0f);
  if (in.steering == 0.0f) in.steering = 0.0f;  // no negative zero for a centred wheel
  in.aforward = clamp_axis(block.throttle, 0.0f, 1.0f);
  in.abackward = clamp_axis(block.brake, 0.0f, 1.0f);
  in.clutch = clamp_axis(block.clutch, 0.0f, 1.0f);
  in.buttons = block.buttons;
  in.buttons[7] &= 0x3FFFFFFFu;
  return in;
}

void ControlGate::reset(std::uint32_t baseline_heartbeat) {
  last_heartbeat_ = baseline_heartbeat;
  // The zero time is no real timestamp. change_seen_ guards it, or a tick count below 2000 would
  // pass as fresh.
  last_change_ms_ = 0;
  change_seen_ = false;
  stale_logged_ = false;
}

ControlGate::Decision ControlGate::evaluate(const ControlRead& read, std::uint64_t plugin_session_id,
                                            bool game_running, std::uint64_t now_ms) {
  // Any difference counts, not just an increase, so a heartbeat that wraps to 0 still registers.
  // It is tracked whether or not the block is active or the session matches.
  if (read.heartbeat != last_heartbeat_) {
    last_heartbeat_ = read.heartbeat;
    last_change_ms_ = now_ms;
    change_seen_ = true;
  }
  // The limit is inclusive: a change at 5000 is fresh up to 7000 and stale from 7001. The
  // subtraction is unsigned, so now_ms must not run backwards.
  const bool fresh = change_seen_ && now_ms - last_change_ms_ <= kHeartbeatFreshMs;
  const bool active = (read.block.flags & kControlActive) != 0;
  // A plug-in session id of 0 matches nothing, not even a block whose id is also 0.
  const bool session = plugin_session_id != 0 && read.block.session_id == plugin_session_id;

  Decision d;
  if (active && !fresh) {
    // Asks for one log line per stale spell. An active block whose heartbeat has not moved since
    // reset counts as stale too.
    d.log_stale = !stale_logged_;
    stale_logged_ = true;
  } else {
    stale_logged_ = false;  // armed again once fresh, or once the controller lets go
  }
  // If one condition fails, the decision keeps its default neutral inputs, so the previous demand
  // is not held. A wrong session or a game that is not running causes no log request.
  if (active && fresh && session && game_running) {
    d.applied = true;
    d.inputs = game_inputs_from(read.block);
  }
  return d;
}

}  // namespace drovara::shm

/*
 * Runs the controller step on a virtual clock and turns such runs into JSON text and back.
 * Recording and replay send their frames through one rig, which fills a telemetry frame, moves the
 * clock, runs the step and reads the outputs back from the link's write logs. Recording closes the
 * loop: the outputs drive a simulated truck whose state makes the next frame. Replay takes its
 * frames from the stored ticks and stops at the first mismatch. Memory reads are stored as
 * differences against an image that grows tick by tick, so ticks only make sense in order from the
 * first.
 */
#include "drive_recording.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "config/features.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "drive/event_log.hpp"
#include "game_host.hpp"
#include "gps/lane_path_drive.hpp"
#include "native/game_build.hpp"
#include "native/game_traffic_picture.hpp"
#include "scenario.hpp"
#include "scenario_world.hpp"
#include "shm/layout.hpp"
#include "shm/snapshot.hpp"
#include "support/fake_game_link.hpp"
#include "support/fake_game_memory.hpp"
#include "support/memory_image.hpp"
#include "util/digest.hpp"
#include "vehicle_model.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::tools {
namespace {

using nlohmann::json;

// An absent axis becomes null rather than being left out, so the columns after it keep their
// positions in the tick's array.
json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// A missing key and a null both give none. A value of another type makes get throw, which
// parse_recording turns into a failed result.
std::optional<double> number_or_none(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

// One opening of the world's memory: the readers close what they open, the world stays.
class WorldReader final : public native::NativeRead {
 public:
  explicit WorldReader(std::shared_ptr<const testing::FakeGameMemory> memory) : memory_(std::move(memory)) {}
  // Goes straight to the shared memory, so whichever opening a read came through, reads_to_carry
  // finds it in that one memory's log.
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_->read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_->module_base(); }

 private:
  std::shared_ptr<const testing::FakeGameMemory> memory_;
};

// The controller set up as recorded, its step and its link: one drive at a time. With a world
// the GPS drive and the traffic picture read it as the program's read the game.
class RecordingRig {
 public:
  // Without a world the GPS drive, the process opener and the traffic picture stay unset, and tick
  // clears the process id to match.
  RecordingRig(const RecordingSetup& setup, const config::TuningConfig& tuning,
               std::shared_ptr<testing::FakeGameMemory> world = nullptr, std::string game = "eut2")
      : step_(clock_), world_(std::move(world)), game_(std::move(game)) {
    state_.link = link_;
    state_.event_log = std::make_shared<drive::EventLog>(clock_);
    state_.engagement.engaged = true;
    state_.settings.speed_mode = "manual";
    state_.settings.manual_speed_kmh = setup.manual_speed_kmh;
    state_.features.use_cruise_control = setup.use_cruise_control;
    state_.features.heading_hold = setup.heading_hold;
    for (const auto& name : setup.features) config::set_feature_value(state_.features, name, true);
    state_.tuning = tuning;
    if (world_) {
      // The opener captures its own shared pointer rather than the rig, so the memory lives as
      // long as the opener or a reader does. Each call makes a new reader over the same memory,
      // whatever process id is asked for.
      const auto memory = world_;
      const auto open = [memory](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
        return std::unique_ptr<native::NativeRead>(std::make_unique<WorldReader>(memory));
      };
      state_.gps_drive = std::make_shared<gps::LanePathDrive>();
      state_.gps_process_opener = open;
      // Points into this rig, so the rig must stay where it was built. builds_ is declared before
      // state_ and so is destroyed after it.
      state_.gps_builds = &builds_;
      state_.neighbours.traffic = std::make_shared<native::GameTrafficPicture>(clock_, open, &builds_);
    }
  }

  // One controller tick: fill the frame, move the clock to `t`, release the buttons that are due,
  // run the step, then gather what was written to the link meanwhile. An error from the release or
  // the step ends the tick without outputs.
  util::Result<RecordedOutputs> tick(double t, const RecordedFrame& f) {
    shm::TelemetrySnapshot frame = testing::live_frame(f.frame);
    frame.game_id = game_;
    // Without a world nothing is read from game memory.
    if (!world_) frame.game_process_id = 0;
    frame.nav_distance_m = static_cast<float>(f.nav_distance_m);
    // The same time of day in every frame, 720 minutes or noon, so it cannot make a replay differ
    // from its recording.
    frame.game_time_min = 12 * 60;
    frame.speed_ms = static_cast<float>(f.speed_ms);
    frame.cruise_control_ms = static_cast<float>(f.cruise_control_ms);
    frame.heading = static_cast<float>(f.heading);
    frame.avel_y = static_cast<float>(f.avel_y);
    frame.pos_x = f.pos_x;
    frame.pos_z = f.pos_z;
    frame.nav_speed_limit_ms = static_cast<float>(f.nav_speed_limit_ms);
    frame.eff_steering = static_cast<float>(f.eff_steering);
    frame.eff_throttle = static_cast<float>(f.eff_throttle);
    frame.eff_brake = static_cast<float>(f.eff_brake);
    frame.truck_flags = f.truck_flags;
    link_->set_frame(frame);
    // The first tick only sets the starting time. Later ones advance the clock by the difference,
    // so ticks at 1000.05 and 1000.10 move it 50 ms; a time that does not go forward leaves it
    // where it is.
    if (last_t_ && t > *last_t_) {
      clock_.advance(std::chrono::duration_cast<platform::Clock::Duration>(std::chrono::duration<double>(t - *last_t_)));
    }
    last_t_ = t;
    // The link's logs grow over the whole drive, so their lengths are noted here to tell this
    // tick's writes from earlier ones. This comes before the release of due buttons, so that those
    // releases reach held_ too.
    const std::size_t axes_before = link_->axes_written().size();
    const std::size_t buttons_before = link_->buttons_written().size();
    if (auto released = state_.release_due_buttons(t); !released) return util::unexpected(released.error());
    if (auto stepped = step_.step(state_, frame, t, engaged_); !stepped) return util::unexpected(stepped.error());
    RecordedOutputs out;
    const auto axes = link_->axes_written();
    // If the tick wrote axes more than once, the last write counts. With no new write the three
    // outputs stay none, although the log still holds older ones.
    if (axes.size() > axes_before) {
      out.steer = axes.back().steer;
      out.throttle = axes.back().throttle;
      out.brake = axes.back().brake;
    }
    const auto buttons = link_->buttons_written();
    for (std::size_t i = buttons_before; i < buttons.size(); ++i) {
      // Downs and ups both update held_, but only downs are listed as presses. Writes of a down, a
      // up, b down give "a,b" and leave only b held.
      held_[buttons[i].first] = buttons[i].second;
      if (!buttons[i].second) continue;
      out.presses += (out.presses.empty() ? "" : ",") + buttons[i].first;
    }
    out.speed_source = state_.decisions.speed_source;
    out.gps_word = state_.gps.status;
    return out;
  }

 private:
  // Declared ahead of step_, which is built from it: members are constructed in the order of
  // declaration.
  testing::VirtualClock clock_;
  std::shared_ptr<testing::FakeGameLink> link_ = std::make_shared<testing::FakeGameLink>();
  native::GameBuilds builds_ = native::compiled_game_builds();
  drive::AutopilotState state_;
  drive::AutopilotControlStep step_;
  std::shared_ptr<testing::FakeGameMemory> world_;
  std::string game_;
  std::atomic<bool> engaged_{true};
  std::optional<double> last_t_;
  // Carries over from tick to tick, since the log holds only changes: a button pressed once stays
  // down for record_drive until an up is written.
  std::map<std::string, bool> held_;

 public:
  drive::AutopilotState& state() { return state_; }
  // The game's buttons as the controller holds them after the last tick.
  const std::map<std::string, bool>& held_buttons() const { return held_; }
};

// Nine significant digits keep a difference just beyond kAxisTolerance visible in the text for
// axis values around 1 or less.
std::string axis_text(const std::optional<double>& v) { return v ? fmt::format("{:.9g}", *v) : "none"; }

// Version 1 recorded no GPS word.
std::optional<ReplayDiff> compare(std::size_t tick, const RecordedOutputs& a, const RecordedOutputs& b, bool v1) {
  const auto axis = [&](const char* name, const std::optional<double>& x,
                        const std::optional<double>& y) -> std::optional<ReplayDiff> {
    // Two absent values match, and one absent against one present does not. The `!x` test comes
    // first so that neither is dereferenced when both are absent. 0.5 against 0.5000005 matches,
    // 0.5 against 0.500002 differs, and a NaN matches nothing, not even another NaN.
    const bool same = x.has_value() == y.has_value() && (!x || std::fabs(*x - *y) <= kAxisTolerance);
    if (same) return std::nullopt;
    return ReplayDiff{tick, name, axis_text(x), axis_text(y)};
  };
  // The order of these checks decides which field is named when several differ in one tick: the
  // axes first, then the presses, then the status words.
  if (auto d = axis("steer", a.steer, b.steer)) return d;
  if (auto d = axis("throttle", a.throttle, b.throttle)) return d;
  if (auto d = axis("brake", a.brake, b.brake)) return d;
  if (a.presses != b.presses) return ReplayDiff{tick, "presses", a.presses, b.presses};
  if (a.speed_source != b.speed_source) return ReplayDiff{tick, "speed_source", a.speed_source, b.speed_source};
  if (!v1 && a.gps_word != b.gps_word) return ReplayDiff{tick, "gps_word", a.gps_word, b.gps_word};
  return std::nullopt;
}

}  // namespace

std::string recording_text(const Recording& r) {
  const bool v1 = r.version == 1;
  json j;
  j["format"] = kRecordingFormat;
  // Any version other than 1 is written as the current one, with all of its columns.
  j["version"] = v1 ? 1 : kRecordingVersion;
  j["scenario"] = r.scenario;
  j["setup"] = {{"manual_speed_kmh", r.setup.manual_speed_kmh},
                {"use_cruise_control", r.setup.use_cruise_control},
                {"heading_hold", r.setup.heading_hold}};
  if (!v1) {
    j["setup"]["features"] = r.setup.features;
    // A drive without a world writes an explicit null, because parse_recording requires the key in
    // version 2.
    j["world"] = r.world ? json{{"game", r.world->game},
                                {"module_base", r.world->module_base},
                                {"module_size", r.world->module_size},
                                {"module_name", r.world->module_name}}
                         : json(nullptr);
  }
  json ticks = json::array();
  for (const auto& k : r.ticks) {
    const auto& f = k.frame;
    const auto& o = k.outputs;
    // One compact array per tick keeps the fixtures small; the order is the header's "fields".
    json tick = json::array({k.t, f.frame, f.speed_ms, f.cruise_control_ms, f.heading, f.avel_y, f.pos_x, f.pos_z,
                             f.nav_speed_limit_ms, f.eff_steering, f.eff_throttle, f.eff_brake, f.truck_flags,
                             optional_number(o.steer), optional_number(o.throttle), optional_number(o.brake),
                             o.presses, o.speed_source});
    if (!v1) {
      // These three go behind the 18 columns of version 1, at indexes 18, 19 and 20, so the
      // earlier indexes mean the same in both versions.
      tick.push_back(o.gps_word);
      tick.push_back(f.nav_distance_m);
      json writes = json::array();
      for (const auto& w : k.world) writes.push_back(json::array({w.address, util::to_hex(w.bytes)}));
      tick.push_back(std::move(writes));
    }
    ticks.push_back(std::move(tick));
  }
  // Names for whoever reads the file. parse_recording goes by position and count and does not look
  // at them, so a change of column order has to be made here, in the tick array above and in its
  // indexes together.
  j["fields"] = {"t", "frame", "speed_ms", "cruise_control_ms", "heading", "avel_y", "pos_x", "pos_z",
                 "nav_speed_limit_ms", "eff_steering", "eff_throttle", "eff_brake", "truck_flags",
                 "out_steer", "out_throttle", "out_brake", "out_presses", "out_speed_source"};
  if (!v1) {
    j["fields"].push_back("out_gps_word");
    j["fields"].push_back("nav_distance_m");
    j["fields"].push_back("world_reads");
  }
  // One tick a line keeps a changed fixture readable in a diff.
  std::string out = j.dump();
  // The header's object is reopened so the ticks can be appended by hand: {"a":1} becomes
  // {"a":1,"ticks":[ and the tail closes both. The header is never empty, so the comma is valid,
  // and with no ticks the result is still valid JSON.
  out.pop_back();  // the closing brace
  out += ",\"ticks\":[\n";
  for (std::size_t i = 0; i < ticks.size(); ++i) out += ticks[i].dump() + (i + 1 < ticks.size() ? ",\n" : "\n");
  return out + "]}\n";
}

util::Result<Recording> parse_recording(const std::string& text) {
  // With exceptions switched off here, malformed text comes back as a discarded value, which the
  // next line tests for.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::fail("the recording is not JSON");
  if (j.value("format", std::string()) != kRecordingFormat) return util::fail("not a drive recording");
  const int version = j.value("version", 0);
  if (version != 1 && version != kRecordingVersion) {
    return util::fail(fmt::format("recording version {} is not 1 or {}", version, kRecordingVersion));
  }
  // Version 2 adds the GPS word, the navigation distance and the world reads to the 18 columns of
  // version 1.
  const std::size_t fields = version == 1 ? 18 : 21;
  // In this block `at` throws on a missing key and `get` on a wrong type, and the handler below
  // makes either one a failed result.
  try {
    Recording r;
    r.version = version;
    r.scenario = j.at("scenario").get<std::string>();
    const auto& s = j.at("setup");
    r.setup.manual_speed_kmh = s.at("manual_speed_kmh").get<double>();
    r.setup.use_cruise_control = s.at("use_cruise_control").get<bool>();
    r.setup.heading_hold = s.at("heading_hold").get<bool>();
    if (version >= 2) {
      r.setup.features = s.at("features").get<std::vector<std::string>>();
      for (const auto& name : r.setup.features) {
        // Refuses the whole file on a feature name this build does not know, before a rig is set
        // up from it.
        if (!config::feature_value(config::Features{}, name)) return util::fail(fmt::format("unknown feature {}", name));
      }
      if (const auto& w = j.at("world"); !w.is_null()) {
        RecordingWorld world;
        world.game = w.at("game").get<std::string>();
        world.module_base = w.at("module_base").get<std::uint64_t>();
        world.module_size = w.at("module_size").get<std::uint64_t>();
        world.module_name = w.at("module_name").get<std::string>();
        r.world = std::move(world);
      }
    }
    for (const auto& k : j.at("ticks")) {
      // Checked before any indexing, since operator[] on a constant array does no bounds check of
      // its own.
      if (!k.is_array() || k.size() != fields) {
        return util::fail(fmt::format("a recorded tick does not have {} fields", fields));
      }
      RecordedTick t;
      t.t = k[0].get<double>();
      t.frame.frame = k[1].get<std::uint32_t>();
      t.frame.speed_ms = k[2].get<double>();
      t.frame.cruise_control_ms = k[3].get<double>();
      t.frame.heading = k[4].get<double>();
      t.frame.avel_y = k[5].get<double>();
      t.frame.pos_x = k[6].get<double>();
      t.frame.pos_z = k[7].get<double>();
      t.frame.nav_speed_limit_ms = k[8].get<double>();
      t.frame.eff_steering = k[9].get<double>();
      t.frame.eff_throttle = k[10].get<double>();
      t.frame.eff_brake = k[11].get<double>();
      t.frame.truck_flags = k[12].get<std::uint32_t>();
      // number_or_none looks values up by key, so the three columns get a small object around
      // them; a null column then becomes an absent axis.
      json axes = json::object({{"s", k[13]}, {"t", k[14]}, {"b", k[15]}});
      t.outputs.steer = number_or_none(axes, "s");
      t.outputs.throttle = number_or_none(axes, "t");
      t.outputs.brake = number_or_none(axes, "b");
      t.outputs.presses = k[16].get<std::string>();
      t.outputs.speed_source = k[17].get<std::string>();
      if (version >= 2) {
        t.outputs.gps_word = k[18].get<std::string>();
        t.frame.nav_distance_m = k[19].get<double>();
        for (const auto& w : k[20]) {
          if (!w.is_array() || w.size() != 2) return util::fail("a world read is not [address, bytes]");
          auto bytes = util::from_hex(w[1].get<std::string>());
          const auto address = w[0].get<std::uint64_t>();
          if (!bytes || address == 0) return util::fail("a world read has bad bytes or no address");
          // A replay creates memory only when the recording names a world, so without one these
          // bytes would have nowhere to go.
          if (!r.world) return util::fail("a world read in a recording without a world");
          t.world.push_back({address, std::move(*bytes)});
        }
      }
      r.ticks.push_back(std::move(t));
    }
    return r;
  } catch (const json::exception& e) {
    return util::fail(fmt::format("the recording has a bad value: {}", e.what()));
  }
}

util::Result<Recording> load_recording(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail(fmt::format("cannot read {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  auto r = parse_recording(text.str());
  // Puts the path in front of the parser's message, which knows only the text and not where it
  // came from.
  if (!r) return util::fail(fmt::format("{}: {}", file.string(), r.error().message));
  return r;
}

util::Status save_recording(const Recording& r, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << recording_text(r);
  // Flushed before the check, because a full disk may only show once the buffered text is really
  // written.
  out.flush();
  if (!out) return util::fail(fmt::format("cannot write {}", file.string()));
  return {};
}

std::string ReplayResult::describe() const {
  if (!first_diff) return fmt::format("matches over {} ticks", ticks);
  // The tick named is an index from zero, while `ticks` is a count: a difference at tick 4 comes
  // with 5 ticks run.
  return fmt::format("differs at tick {} in {}: recorded {}, replayed {}", first_diff->tick, first_diff->field,
                     first_diff->recorded, first_diff->replayed);
}

namespace {

// Holds the module's description and no bytes. Replay memory and record_drive's `seen` both start
// from this, which is what lets the recorder know what a replay will hold at each tick.
testing::MemoryImage world_image(const RecordingWorld& w) {
  testing::MemoryImage image;
  image.module = {w.module_base, w.module_size, w.module_name, w.game};
  return image;
}

// What the tick's reads saw that `seen` (the replay's image so far) does not hold, merged into
// as few writes as touch; `seen` takes them in.
std::vector<RecordedWrite> reads_to_carry(testing::FakeGameMemory& live, testing::MemoryImage& seen) {
  // A copy of the log, as the comparison below reads through the same memory.
  std::vector<testing::FakeGameMemory::Read> reads = live.reads();
  // By address, the longest first where addresses are equal, so one pass can skip what is already
  // covered. Reads of 8 and 64 bytes at 100 and of 4 at 120 come down to the 64-byte one, which
  // covers up to 164; one of 40 at 150 ends at 190 and is still looked at.
  std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) {
    return a.address != b.address ? a.address < b.address : a.len > b.len;
  });
  testing::MemoryImage carried;
  std::uint64_t covered = 0;  // reads inside one already looked at are the same bytes
  for (const auto& read : reads) {
    if (read.len == 0 || read.address + read.len <= covered) continue;
    covered = std::max(covered, read.address + read.len);
    std::vector<std::uint8_t> now(read.len), then(read.len);
    const auto copy = live.read_raw(read.address, now);
    // Nothing readable there, so nothing is carried. After a partial copy only the bytes that came
    // through are compared.
    if (copy.copied == 0) continue;
    now.resize(copy.copied);
    then.resize(copy.copied);
    // Bytes past `known` are not in the replay's image at all, so they count as changed whatever
    // their value, zeros included.
    const std::uint64_t known = seen.copy(read.address, then);
    // Only the runs that changed: a moving vehicle's record changes in its pose, not its
    // whole length. Runs closer than a few bytes go as one.
    constexpr std::size_t kJoin = 8;
    std::size_t i = 0;
    while (i < now.size()) {
      const auto differs = [&](std::size_t k) { return k >= known || now[k] != then[k]; };
      if (!differs(i)) {
        ++i;
        continue;
      }
      std::size_t end = i + 1, quiet = 0;
      // Extends the run to the last differing byte, passing over gaps of up to kJoin equal bytes.
      // Changes at offsets 0 and 9 have 8 equal bytes between them and go as one run of 10;
      // changes at 0 and 10 have 9 and go as two runs.
      for (std::size_t k = end; k < now.size() && quiet <= kJoin; ++k) {
        if (differs(k)) end = k + 1, quiet = 0;
        else ++quiet;
      }
      carried.write(read.address + i, std::span<const std::uint8_t>(now.data() + i, end - i));
      i = end;
    }
  }
  // Empties the log so that the next tick's comparison starts from that tick's reads alone.
  live.clear_reads();
  std::vector<RecordedWrite> out;
  for (auto& [address, bytes] : carried.regions) {
    // `seen` has to take the bytes before the next line moves them out.
    seen.write(address, bytes);
    out.push_back({address, std::move(bytes)});
  }
  return out;
}

}  // namespace

ReplayResult replay_recording(const Recording& r, const ReplayChanges& changes) {
  std::shared_ptr<testing::FakeGameMemory> world;
  if (r.world) world = std::make_shared<testing::FakeGameMemory>(world_image(*r.world));
  // The rig shares this memory, so bytes written to `world` in the loop are what its readers find
  // in the tick that follows.
  RecordingRig rig(r.setup, changes.tuning, world, r.world ? r.world->game : "eut2");
  if (changes.adjust) changes.adjust(rig.state());
  ReplayResult result;
  for (std::size_t i = 0; i < r.ticks.size(); ++i) {
    const auto& k = r.ticks[i];
    if (world) {
      for (const auto& w : k.world) world->write(w.address, w.bytes);
    }
    auto out = rig.tick(k.t, k.frame);
    // Set before the checks, so a tick that fails or differs is counted too.
    result.ticks = i + 1;
    if (!out) {
      // A recording holds only ticks whose step succeeded, hence "ran" on the recorded side.
      result.first_diff = ReplayDiff{i, "step", "ran", out.error().message};
      return result;
    }
    if (auto d = compare(i, k.outputs, *out, r.version == 1)) {
      result.first_diff = std::move(d);
      return result;
    }
  }
  return result;
}

// Each tick builds a frame from the truck's state, runs the rig on it, stores the outputs with the
// memory they depended on, then lets truck and world move for `dt` under those outputs. The frame
// therefore shows the state before the tick's own outputs act. A scenario that does not load or a
// failing step returns an error and no partial recording.
util::Result<Recording> record_drive(const RecordingDrive& d, const config::TuningConfig& tuning) {
  Recording r;
  r.scenario = d.scenario;
  r.setup = d.setup;
  VehicleModel::Config config;
  config.steering_bias = d.steering_bias;
  std::optional<Scenario> scenario;
  std::unique_ptr<ScenarioWorld> world;
  std::shared_ptr<testing::FakeGameMemory> live;
  testing::MemoryImage seen;
  if (!d.world.empty()) {
    auto loaded = load_scenario(d.world);
    if (!loaded) return util::unexpected(loaded.error());
    scenario = std::move(*loaded);
    world = std::make_unique<ScenarioWorld>(*scenario);
    const testing::MemoryImage& image = world->image().image();
    live = std::make_shared<testing::FakeGameMemory>(image);
    r.world = RecordingWorld{scenario->game, image.module.base, image.module.size, image.module.name};
    // Starts without the live image's contents, so the first tick carries every byte its reads
    // could get.
    seen = world_image(*r.world);
    if (r.scenario.empty()) r.scenario = scenario->name;
    config.wheelbase_m = scenario->truck.wheelbase;
    config.trailer_length_m = scenario->truck.trailer_length;
  }
  RecordingRig rig(d.setup, tuning, live, scenario ? scenario->game : "eut2");
  VehicleModel truck(config);
  if (world) {
    const ScenarioPose p = world->truck_start();
    // The pose's heading is in radians and the truck's in turns, so π/2 becomes 0.25; the speed
    // goes from km/h to m/s, 90 becoming 25.
    truck.place(p.x, 0, p.z, p.heading / (2 * std::numbers::pi), d.start_speed_kmh / 3.6);
  } else {
    truck.place(0, 0, 0, d.start_heading, d.start_speed_kmh / 3.6);
  }
  const auto world_truck = [&truck] {
    const auto& s = truck.state();
    constexpr double kTurn = 2 * std::numbers::pi;
    return WorldTruck{s.x, s.z, s.heading * kTurn, s.trailer_heading * kTurn};
  };
  // Refreshes the route distance left and the speed limit from where the truck stands. It
  // dereferences `world`, so it may only be called when there is one.
  const auto follow_truck = [&] {
    const WorldTruck at = world_truck();
    truck.set_navigation(world->remaining_from(at.x, at.z), world->speed_limit_at(at.x, at.z));
  };
  // Done once ahead of the loop, so that the first frame already carries both values.
  if (world) follow_truck();
  GameInputState inputs;
  // Lives across ticks: an axis the controller did not write in a tick keeps its last value, while
  // the buttons are rebuilt each time.
  shm::ControlBlock controls;
  const double frame_s = static_cast<double>(config.step_us) * 1e-6;
  double game_time = 0;
  std::uint32_t frame = 0;
  double t = 1000;  // a controller that has run a while
  // A fraction of a tick is dropped: 8 s at 0.05 s gives 160 ticks, 0.12 s gives 2.
  const int n = static_cast<int>(d.seconds / d.dt);
  for (int i = 0; i < n; ++i) {
    t += d.dt;
    const VehicleState& s = truck.state();
    RecordedFrame f;
    f.frame = ++frame;
    f.speed_ms = s.speed;
    f.cruise_control_ms = s.cruise ? s.cruise_speed : 0.0;
    f.heading = s.heading;
    f.avel_y = s.yaw_rate;
    f.pos_x = s.x;
    f.pos_z = s.z;
    f.nav_speed_limit_ms = s.navigation_speed_limit;
    f.nav_distance_m = world ? s.navigation_distance : 0.0;
    f.eff_steering = -s.steering;  // the game reports it counterclockwise, against its axis
    f.eff_throttle = s.throttle;
    f.eff_brake = s.brake;
    for (const char* flag : {"engine_enabled", "electric_enabled", "light_low_beam"}) {
      // The same three flags are up in every frame, whatever the truck does. Each name must be one
      // that truck_flag_bit knows, as its result is dereferenced.
      f.truck_flags |= 1u << *shm::truck_flag_bit(flag);
    }
    auto out = rig.tick(t, f);
    if (!out) return util::fail(fmt::format("tick {}: {}", i, out.error().message));
    RecordedTick tick{t, f, *out, {}};
    // Must come after the tick and before the world moves on below: it takes the bytes from live
    // memory now, and they have to be those the controller read.
    if (live) tick.world = reads_to_carry(*live, seen);
    r.ticks.push_back(std::move(tick));
    // The stand-in game's truck answers the tick's outputs for one tick of its own frames, as
    // the plug-in hands them to the game (whose steering axis turns the other way).
    if (out->steer) controls.steering = static_cast<float>(*out->steer);
    if (out->throttle) controls.throttle = static_cast<float>(*out->throttle);
    if (out->brake) controls.brake = static_cast<float>(*out->brake);
    // Cleared and set again from the held buttons, so that a released one drops out.
    controls.buttons.fill(0);
    for (const auto& [name, down] : rig.held_buttons()) {
      for (std::size_t b = 0; b < shm::kButtonNames.size(); ++b) {
        // A button's place in kButtonNames is its bit number over 32-bit words: index 35 is bit 3
        // of word 1. The unpacking below uses the same layout.
        if (shm::kButtonNames[b] == name && down) controls.buttons[b / 32] |= 1u << (b % 32);
      }
    }
    const shm::GameInputs handed = shm::game_inputs_from(controls);
    inputs.axes = {handed.steering, handed.aforward, handed.abackward, handed.clutch};
    for (std::size_t b = 0; b < inputs.buttons.size(); ++b) inputs.buttons[b] = (handed.buttons[b / 32] >> (b % 32)) & 1u;
    // Runs whole game frames until they cover `dt`, so frames of 0.02 s in a tick of 0.05 s make
    // three. The small margin keeps rounding in the sum from adding one more frame when they fit
    // exactly.
    for (double run = 0; run < d.dt - 1e-9; run += frame_s) {
      truck.step(inputs);
      if (!world) continue;
      // The world follows each game frame: traffic, lights and the player's proxy.
      game_time += frame_s;
      // Comes after the truck's step, so the world answers its new position. The writes go to the
      // live memory only; `seen` learns of them when a later tick reads them.
      for (const auto& write : world->frame(game_time, frame_s, world_truck())) live->write(write.address, write.bytes);
      follow_truck();
    }
  }
  return r;
}

}  // namespace drovara::tools

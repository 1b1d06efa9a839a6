// The wheel backends: the axis arithmetic, the DirectInput open sequence on scripted calls (each
// failure's text and the release of everything acquired), the evdev matching and decoding on
// recorded devices and event streams, the machine's own backend, and the evdev backend on virtual
// uinput wheels where this machine lets a test make them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/direct_input_wheel.hpp"
#include "platform/evdev_wheel.hpp"
#include "platform/virtual_wheel.hpp"
#include "platform/wheel_backend.hpp"
#include "support/eventually.hpp"

namespace drovara::platform {
namespace {

using namespace std::chrono_literals;

// One axis reading with the range it is scaled in. An expected nullopt means the range cannot be
// used: max must be greater than min.
struct AxisCase {
  const char* name;
  std::int64_t raw, min, max;
  std::optional<double> expected;
};

TEST(WheelAxis, NormalisesInDoubleAndClamps) {
  // The span from lo to hi is 4294967295, more than a signed 32-bit integer can hold, so the
  // difference has to be taken in a wider type.
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  const std::vector<AxisCase> cases = {
      {"minimum", 0, 0, 65535, -1.0},
      {"maximum", 65535, 0, 65535, 1.0},
      {"centre", 500, 0, 1000, 0.0},
      {"below_clamped", -20, 0, 1000, -1.0},
      {"above_clamped", 5000, 0, 1000, 1.0},
      {"quarter", 250, 0, 1000, -0.5},
      {"full_32_bit_range_minimum", lo, lo, hi, -1.0},
      {"full_32_bit_range_maximum", hi, lo, hi, 1.0},
      {"empty_range", 0, 0, 0, std::nullopt},
      {"reversed_range", 5, 10, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = normalise_wheel_axis(c.raw, c.min, c.max);
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (value) {
      EXPECT_DOUBLE_EQ(*value, *c.expected);
    }
  }
}

// DirectInput calls that succeed unless the script says otherwise, counting what is held.
struct DirectInputScript {
  // A call missing from this map returns 0. The keys are the names ScriptedDirectInput passes to
  // code() and take_code(); a misspelt key would just leave the call succeeding.
  std::map<std::string, std::uint32_t> codes;  // failing calls and their result codes
  std::map<std::string, bool> refused;          // failing boolean calls
  DirectInputCalls::Enumeration enumeration{0, 1, true};
  DirectInputCalls::Range range{0, 0, 65535};
  std::int32_t x = 32767;
  std::map<std::string, int> held;  // resource -> acquisitions minus releases
  std::vector<std::string> calls;
};

// Plays the script in place of the real calls. The script is shared, so a test can still change
// results and inspect counts after the wheel has taken ownership of this object. Calls that
// acquire a resource go through take() or take_code(), which count it only on success; releases
// lower the count and are not added to the call list.
class ScriptedDirectInput final : public DirectInputCalls {
 public:
  explicit ScriptedDirectInput(std::shared_ptr<DirectInputScript> script) : s_(std::move(script)) {}

  bool load_library() override { return take("library"); }
  bool find_create_export() override { return !refused("export"); }
  bool create_window() override { return take("window"); }
  std::uint32_t create_direct_input() override { return take_code("direct_input"); }
  Enumeration enumerate_g29() override {
    s_->calls.push_back("enumerate");
    return s_->enumeration;
  }
  std::uint32_t create_device() override { return take_code("device"); }
  std::uint32_t set_cooperative_level() override { return code("cooperative_level"); }
  std::uint32_t set_data_format() override { return code("data_format"); }
  Range get_range() override {
    s_->calls.push_back("range");
    return s_->range;
  }
  std::uint32_t acquire() override { return code("acquire"); }
  std::uint32_t poll() override { return code("poll"); }
  // x is delivered even with a failing code, so the wheel has to look at the code before using it.
  State get_state() override { return State{code("state"), s_->x}; }
  void release_device() override { --s_->held["device"]; }
  void release_direct_input() override { --s_->held["direct_input"]; }
  void destroy_window() override { --s_->held["window"]; }
  void unload_library() override { --s_->held["library"]; }

 private:
  bool refused(const std::string& what) {
    s_->calls.push_back(what);
    return s_->refused.count(what) != 0;
  }
  bool take(const std::string& what) {
    if (refused(what)) return false;
    ++s_->held[what];
    return true;
  }
  std::uint32_t code(const std::string& what) {
    s_->calls.push_back(what);
    const auto it = s_->codes.find(what);
    return it == s_->codes.end() ? 0u : it->second;
  }
  std::uint32_t take_code(const std::string& what) {
    const auto c = code(what);
    // Goes by direct_input_failed() rather than a comparison with 0, so a nonzero success code
    // such as 1 still counts as an acquisition.
    if (!direct_input_failed(c)) ++s_->held[what];
    return c;
  }
  std::shared_ptr<DirectInputScript> s_;
};

// A count other than 0 fails, so a resource released twice (-1) is caught as well as one never
// released (1).
bool nothing_held(const DirectInputScript& s) {
  for (const auto& [what, count] : s.held)
    if (count != 0) return false;
  return true;
}

struct OpenFailureCase {
  const char* name;
  void (*arrange)(DirectInputScript&);
  const char* expected;
};

TEST(DirectInputWheel, EachOpenFailureGivesItsTextAndReleasesWhatItAcquired) {
  // The enumeration rows fix the order of the checks: a count of 0 reads as not attached even when
  // the call failed, then a failed call or a count other than 1 gives the "expected 1" text, which
  // is how "found 1" can appear, and a missing instance is reported last. A range that was read
  // successfully but is empty or reversed gives the same text as a failed call, with code 0.
  const std::vector<OpenFailureCase> cases = {
      {"library", [](DirectInputScript& s) { s.refused["library"] = true; }, "dinput8.dll unavailable"},
      {"export", [](DirectInputScript& s) { s.refused["export"] = true; }, "DirectInput8Create export missing"},
      {"window", [](DirectInputScript& s) { s.refused["window"] = true; },
       "failed to create hidden DirectInput window"},
      {"create", [](DirectInputScript& s) { s.codes["direct_input"] = 0x80004005u; },
       "DirectInput8Create failed (0x80004005)"},
      {"no_wheel", [](DirectInputScript& s) { s.enumeration = {0, 0, false}; }, "G29 wheel not attached"},
      {"two_wheels", [](DirectInputScript& s) { s.enumeration = {0, 2, true}; }, "expected 1 G29 device, found 2"},
      {"enumeration_failed_after_one", [](DirectInputScript& s) { s.enumeration = {0x80004005u, 1, true}; },
       "expected 1 G29 device, found 1"},
      {"enumeration_failed_with_none", [](DirectInputScript& s) { s.enumeration = {0x80004005u, 0, false}; },
       "G29 wheel not attached"},
      {"no_instance", [](DirectInputScript& s) { s.enumeration = {0, 1, false}; }, "G29 instance GUID missing"},
      {"device", [](DirectInputScript& s) { s.codes["device"] = 0x80070057u; },
       "IDirectInput8W::CreateDevice failed (0x80070057)"},
      {"cooperative_level", [](DirectInputScript& s) { s.codes["cooperative_level"] = 0x80070005u; },
       "SetCooperativeLevel failed (0x80070005)"},
      {"data_format", [](DirectInputScript& s) { s.codes["data_format"] = 0x8007001Eu; },
       "SetDataFormat failed (0x8007001e)"},
      {"range_call", [](DirectInputScript& s) { s.range = {0x80040001u, 0, 65535}; },
       "DIPROP_RANGE unavailable (0x80040001)"},
      {"range_zero", [](DirectInputScript& s) { s.range = {0, 0, 0}; }, "DIPROP_RANGE unavailable (0x00000000)"},
      {"range_reversed", [](DirectInputScript& s) { s.range = {0, 10, -10}; },
       "DIPROP_RANGE unavailable (0x00000000)"},
      {"acquire", [](DirectInputScript& s) { s.codes["acquire"] = 0x8007000Cu; },
       "IDirectInputDevice8W::Acquire failed (0x8007000c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<DirectInputScript>();
    c.arrange(*script);
    DirectInputWheel wheel(std::make_unique<ScriptedDirectInput>(script));
    // The checks run while the wheel is still alive, so open() itself has to release everything it
    // acquired; the destructor cannot hide a leftover.
    EXPECT_EQ(wheel.open(), std::optional<std::string>(c.expected));
    EXPECT_EQ(wheel.held(), 0);
    EXPECT_TRUE(nothing_held(*script));
    EXPECT_EQ(wheel.read_axis(0ms).error, "G29 device closed");
  }
}

TEST(DirectInputWheel, OpensInOrderReadsAndReleasesOnClose) {
  auto script = std::make_shared<DirectInputScript>();
  script->range = {0, -100, 100};
  DirectInputWheel wheel(std::make_unique<ScriptedDirectInput>(script));
  ASSERT_EQ(wheel.open(), std::nullopt);
  const std::vector<std::string> order = {"library", "export", "window", "direct_input", "enumerate",
                                          "device", "cooperative_level", "data_format", "range", "acquire"};
  EXPECT_EQ(script->calls, order);
  // Library, window, DirectInput object and device are the four things held; the other calls of
  // the sequence add nothing to the count.
  EXPECT_EQ(wheel.held(), 4);

  // With the range -100..100 the result is raw / 100, and 300 is limited to 1.0.
  const std::vector<std::pair<std::int32_t, double>> reads = {{-100, -1.0}, {100, 1.0}, {0, 0.0}, {300, 1.0}};
  for (const auto& [raw, expected] : reads) {
    script->x = raw;
    const auto read = wheel.read_axis(0ms);
    ASSERT_TRUE(read.value) << read.error;
    EXPECT_DOUBLE_EQ(*read.value, expected);
  }
  // DI_NOEFFECT (S_FALSE) from Poll is a success: the device needs no polling.
  script->codes["poll"] = 1;
  EXPECT_TRUE(wheel.read_axis(0ms).value);

  // 0x8007001E has the top bit set, which marks a failing HRESULT. The device stays open after it:
  // the next read gets as far as GetDeviceState.
  script->codes["poll"] = 0x8007001Eu;
  EXPECT_EQ(wheel.read_axis(0ms).error, "Poll failed (0x8007001e)");
  script->codes.erase("poll");
  script->codes["state"] = 0x8007000Cu;
  EXPECT_EQ(wheel.read_axis(0ms).error, "GetDeviceState failed (0x8007000c)");

  // A second open first lets go of the first one.
  script->codes.clear();
  ASSERT_EQ(wheel.open(), std::nullopt);
  // Each resource has been acquired twice and released once by now. Without the release in open()
  // the counts would be 2.
  for (const auto& [what, count] : script->held) EXPECT_EQ(count, 1) << what;
  wheel.close();
  EXPECT_EQ(wheel.held(), 0);
  EXPECT_TRUE(nothing_held(*script));
  EXPECT_EQ(wheel.read_axis(0ms).error, "G29 device closed");
}

// The texts an open may end with on a machine without exactly one usable G29.
bool is_wheel_open_text(const std::string& text) {
  // Texts that are complete as they stand; those in prefixes go on with a code, a count or a
  // system message. A new open error in either backend needs an entry here, or the machine backend
  // test fails where that error occurs.
  static const std::vector<std::string> exact = {
      "dinput8.dll unavailable", "DirectInput8Create export missing", "failed to create hidden DirectInput window",
      "G29 wheel not attached", "G29 instance GUID missing", "invalid G29 axis range"};
  static const std::vector<std::string> prefixes = {
      "DirectInput8Create failed (0x", "expected 1 G29 device, found ", "IDirectInput8W::CreateDevice failed (0x",
      "SetCooperativeLevel failed (0x", "SetDataFormat failed (0x", "DIPROP_RANGE unavailable (0x",
      "IDirectInputDevice8W::Acquire failed (0x", "G29 device open failed: "};
  for (const auto& e : exact)
    if (text == e) return true;
  for (const auto& p : prefixes)
    if (text.rfind(p, 0) == 0) return true;
  return false;
}

// A recorded /dev/input: its nodes (identity, openability, axis) and each node's event stream,
// one read's batch after another. Counts the handles held.
struct RecordedNode {
  // The test rows fill these fields by position, so their order matters: {"event4", kG29Id, 0, {0,
  // 65535, 0}, kEio} opens without error and then fails its axis query with 5.
  std::string name;
  EvdevCalls::Identity id;
  int open_error = 0;  // errno of a refused open
  EvdevCalls::Axis axis{0, 65535, 32768};
  int axis_error = 0;
  std::vector<std::vector<EvdevCalls::Event>> batches{};  // each read returns one batch
  int end_error = 0;  // after the batches: 0 = nothing queued (EAGAIN), -1 = end of stream, else errno
  std::optional<std::int64_t> axis_after_drop{};  // the position the axis query gives after a drop
};

struct RecordedInput {
  std::vector<RecordedNode> nodes{};
  int open_handles = 0;
};

// Serves a RecordedInput as if it were the system's input devices. A handle is the node's index in
// the list. The stream position and the dropped flag belong to this object, not to a node, so one
// instance can play the stream of one opened node.
class RecordedEvdev final : public EvdevCalls {
 public:
  explicit RecordedEvdev(std::shared_ptr<RecordedInput> input) : in_(std::move(input)) {}

  std::vector<std::string> input_nodes() override {
    std::vector<std::string> names;
    for (const RecordedNode& n : in_->nodes) names.push_back(n.name);
    return names;
  }
  Outcome<int> open(const std::string& node) override {
    const int i = index(node);
    if (in_->nodes[i].open_error != 0) return {std::nullopt, in_->nodes[i].open_error};
    ++in_->open_handles;
    return {i, 0};
  }
  // Answers without opening the node, which lets a wheel whose open is refused still be recognised
  // as one.
  std::optional<Identity> published_identity(const std::string& node) override { return in_->nodes[index(node)].id; }
  Outcome<Identity> identity(int handle) override { return {in_->nodes[handle].id, 0}; }
  Outcome<Axis> axis_x(int handle) override {
    const RecordedNode& n = in_->nodes[handle];
    if (n.axis_error != 0) return {std::nullopt, n.axis_error};
    Axis axis = n.axis;
    // A query before the drop, such as the one made at open, still gives the recorded position.
    if (dropped_ && n.axis_after_drop) axis.value = *n.axis_after_drop;
    return {axis, 0};
  }
  // Does not wait: the timeout is ignored. A pending end error counts as readable, since only the
  // read that follows can report it.
  Outcome<bool> wait_readable(int handle, int) override {
    const RecordedNode& n = in_->nodes[handle];
    return {next_ < n.batches.size() || n.end_error != 0, 0};
  }
  Outcome<std::size_t> read_events(int handle, std::span<Event> out) override {
    const RecordedNode& n = in_->nodes[handle];
    if (next_ < n.batches.size()) {
      const auto& batch = n.batches[next_++];
      // Events beyond the caller's buffer are lost, because next_ has already moved on, so a batch
      // must fit in one read.
      for (std::size_t i = 0; i < batch.size() && i < out.size(); ++i) {
        out[i] = batch[i];
        if (batch[i].type == kEvSyn && batch[i].code == kSynDropped) dropped_ = true;
      }
      return {std::min(batch.size(), out.size()), 0};
    }
    // Zero events without an error is the end of the stream, kept apart from an empty queue, which
    // returns the again error.
    if (n.end_error == -1) return {std::size_t{0}, 0};
    return {std::nullopt, n.end_error == 0 ? again : n.end_error};
  }
  void close(int) override { --in_->open_handles; }
  std::string error_text(int error) override { return "errno " + std::to_string(error); }

 private:
  int index(const std::string& node) const {
    for (std::size_t i = 0; i < in_->nodes.size(); ++i)
      if (in_->nodes[i].name == node) return static_cast<int>(i);
    return -1;
  }
  std::shared_ptr<RecordedInput> in_;
  std::size_t next_ = 0;
  bool dropped_ = false;
};

constexpr EvdevCalls::Identity kG29Id{kG29Vendor, kG29Product};
constexpr EvdevCalls::Identity kKeyboardId{0x046D, 0xC31C};
constexpr int kEacces = 13;
constexpr int kEio = 5;

EvdevCalls::Event abs_x(std::int32_t value) { return {kEvAbs, kAbsX, value}; }
EvdevCalls::Event syn_report() { return {kEvSyn, 0, 0}; }

std::unique_ptr<WheelBackend> recorded_wheel(std::shared_ptr<RecordedInput> input) {
  return make_evdev_wheel(std::make_unique<RecordedEvdev>(std::move(input)));
}

struct EvdevOpenCase {
  const char* name;
  std::vector<RecordedNode> nodes{};
  std::optional<std::string> error;
};

TEST(EvdevWheel, MatchesExactlyOneG29AmongTheNodesAndHoldsNothingOtherwise) {
  // A node counts by its name as well as its identity: mouse0 carries the wheel's identity and is
  // passed over, leaving event7. A wheel that cannot be opened still counts, so one open and one
  // closed give "found 2", while a closed keyboard has no effect.
  const std::vector<EvdevOpenCase> cases = {
      {"one_wheel_among_others", {{"event0", kKeyboardId}, {"mouse0", kG29Id}, {"event7", kG29Id}}, std::nullopt},
      {"no_wheel", {{"event0", kKeyboardId}}, "G29 wheel not attached"},
      {"closed_keyboard_is_ignored", {{"event0", kKeyboardId, kEacces}, {"event1", kG29Id}}, std::nullopt},
      {"closed_wheel", {{"event3", kG29Id, kEacces}}, "G29 device open failed: errno 13"},
      {"two_wheels", {{"event1", kG29Id}, {"event2", kG29Id}}, "expected 1 G29 device, found 2"},
      {"an_open_and_a_closed_wheel", {{"event1", kG29Id}, {"event2", kG29Id, kEacces}},
       "expected 1 G29 device, found 2"},
      {"empty_range", {{"event4", kG29Id, 0, {100, 100, 100}}}, "invalid G29 axis range"},
      {"range_unreadable", {{"event4", kG29Id, 0, {0, 65535, 0}, kEio}}, "G29 device open failed: errno 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = std::make_shared<RecordedInput>(RecordedInput{c.nodes});
    auto wheel = recorded_wheel(input);
    EXPECT_EQ(wheel->open(), c.error);
    EXPECT_EQ(wheel->held(), c.error ? 0 : 1);
    EXPECT_EQ(input->open_handles, c.error ? 0 : 1);
    // After a failed open there is nothing left to close; a second close of the same handle would
    // bring the count to -1.
    wheel->close();
    EXPECT_EQ(input->open_handles, 0);
  }
}

TEST(EvdevWheel, DecodesARecordedStreamTheLastXQueuedIsThePosition) {
  // Steering left then right among other axes and reports, all queued before one read: the last
  // X counts. The last position holds while nothing new is queued.
  RecordedNode node{"event5", kG29Id, 0, {0, 1000, 500}};
  // One read_axis() must take both batches: 750 in 0..1000 is 2 * 0.75 - 1 = 0.5. Stopping after
  // the first batch would give 100, that is -0.8, and taking the last event of another axis for X
  // would give 0, that is -1.
  node.batches = {{abs_x(250), {kEvAbs, 0x01, 900}, syn_report(), abs_x(100), syn_report()},
                  {abs_x(750), syn_report(), {kEvAbs, 0x02, 0}}};
  auto input = std::make_shared<RecordedInput>(RecordedInput{{node}});
  auto wheel = recorded_wheel(input);
  ASSERT_EQ(wheel->open(), std::nullopt);
  const WheelAxisRead first = wheel->read_axis(10ms);
  ASSERT_TRUE(first.value) << first.error;
  EXPECT_DOUBLE_EQ(*first.value, 0.5);
  EXPECT_DOUBLE_EQ(*wheel->read_axis(10ms).value, 0.5);

  // After the kernel dropped events the device's own position counts, not the last event seen.
  RecordedNode dropped{"event5", kG29Id, 0, {0, 1000, 500}};
  // The queued 1000 would read as 1.0; the query made after the drop gives 0, which is -1.0.
  dropped.batches = {{abs_x(1000), {kEvSyn, kSynDropped, 0}}};
  dropped.axis_after_drop = 0;
  auto input2 = std::make_shared<RecordedInput>(RecordedInput{{dropped}});
  auto wheel2 = recorded_wheel(input2);
  ASSERT_EQ(wheel2->open(), std::nullopt);
  EXPECT_DOUBLE_EQ(*wheel2->read_axis(10ms).value, -1.0);
}

TEST(EvdevWheel, AnUnpluggedOrFailingDeviceEndsTheReadWithItsText) {
  for (const auto& [end_error, text] : std::vector<std::pair<int, std::string>>{
           {-1, "G29 read failed: errno 19"}, {kEio, "G29 read failed: errno 5"}}) {
    SCOPED_TRACE(text);
    RecordedNode node{"event2", kG29Id};
    // A valid position is queued ahead of the end, yet the read must return the error and no
    // value. End of stream carries no errno of its own, so the expected errno 19 (ENODEV) has to
    // come from the wheel.
    node.batches = {{abs_x(65535)}};
    node.end_error = end_error;
    auto wheel = recorded_wheel(std::make_shared<RecordedInput>(RecordedInput{{node}}));
    ASSERT_EQ(wheel->open(), std::nullopt);
    const WheelAxisRead read = wheel->read_axis(10ms);
    EXPECT_FALSE(read.value);
    EXPECT_EQ(read.error, text);
  }
  auto unopened = recorded_wheel(std::make_shared<RecordedInput>(RecordedInput{{{"event2", kG29Id}}}));
  EXPECT_EQ(unopened->read_axis(10ms).error, "G29 device closed");
}

// The real backend of this platform (DirectInput under Wine, evdev on Linux) on a machine with no
// wheel ends with one of its texts and holds nothing afterwards.
TEST(WheelBackend, MachineBackendOpensOrEndsWithItsTextHoldingNothing) {
  auto wheel = make_wheel_backend();
  const auto error = wheel->open();
  if (!error) {
    EXPECT_GT(wheel->held(), 0);
    wheel->close();
    EXPECT_EQ(wheel->held(), 0);
    GTEST_SKIP() << "a G29 is attached to this machine";
  }
  EXPECT_TRUE(is_wheel_open_text(*error)) << *error;
  EXPECT_EQ(wheel->held(), 0);
  EXPECT_EQ(wheel->read_axis(0ms).error, "G29 device closed");
}

// Returns null where the device cannot be made, with the reason in why; a test skips when its
// first device is null.
std::unique_ptr<VirtualWheel> make_virtual_g29(std::int32_t min, std::int32_t max, std::string& why) {
  return VirtualWheel::create(kG29Vendor, kG29Product, min, max, why);
}

// The device node appears a moment after uinput makes the device (and udev sets its rights).
std::optional<std::string> open_when_present(WheelBackend& wheel, const std::string& expected_error = {}) {
  // Retries until the outcome is the wanted one, success when expected_error is empty, and returns
  // the last outcome seen, so on a timeout the caller's comparison shows what came instead.
  std::optional<std::string> error;
  testing::eventually([&] {
    error = wheel.open();
    return expected_error.empty() ? !error : (error && *error == expected_error);
  });
  return error;
}

TEST(EvdevWheel, ReadsTheVirtualWheelsAxis) {
  std::string why;
  auto device = make_virtual_g29(0, 1000, why);
  if (!device) GTEST_SKIP() << "no virtual wheel here: " << why;
  auto wheel = make_wheel_backend();
  ASSERT_EQ(open_when_present(*wheel), std::nullopt);
  EXPECT_EQ(wheel->held(), 1);
  const std::vector<std::pair<std::int32_t, double>> moves = {{1000, 1.0}, {0, -1.0}, {750, 0.5}};
  for (const auto& [raw, expected] : moves) {
    ASSERT_TRUE(device->move_to(raw));
    std::optional<double> value;
    // The move reaches the wheel through the kernel after a delay, and until then read_axis()
    // gives the previous position. Comparing with == works because 1, -1 and 0.5 have exact binary
    // values.
    EXPECT_TRUE(testing::eventually([&] {
      value = wheel->read_axis(10ms).value;
      return value && *value == expected;
    })) << raw;
  }
  // Unplugged: the read fails with the system's text.
  device.reset();
  WheelAxisRead read;
  // Reads may still succeed for a moment after the device is gone, so the test waits for the first
  // one without a value.
  EXPECT_TRUE(testing::eventually([&] {
    read = wheel->read_axis(10ms);
    return !read.value;
  }));
  EXPECT_EQ(read.error.rfind("G29 read failed: ", 0), 0u) << read.error;
  wheel->close();
  EXPECT_EQ(wheel->held(), 0);
}

TEST(EvdevWheel, RefusesTwoWheelsAndAnEmptyRange) {
  std::string why;
  auto first = make_virtual_g29(0, 1000, why);
  if (!first) GTEST_SKIP() << "no virtual wheel here: " << why;
  auto second = make_virtual_g29(0, 1000, why);
  ASSERT_TRUE(second) << why;
  auto wheel = make_wheel_backend();
  // While only one of the devices has shown up, an open can succeed or end with another text; the
  // retries go on until both are seen.
  EXPECT_EQ(open_when_present(*wheel, "expected 1 G29 device, found 2"),
            std::optional<std::string>("expected 1 G29 device, found 2"));
  EXPECT_EQ(wheel->held(), 0);
  first.reset();
  second.reset();

  // The two removed wheels may still be listed for a moment; open_when_present() retries through
  // their errors until only the flat one is left, whose min equals its max.
  auto flat = make_virtual_g29(0, 0, why);
  if (!flat) GTEST_SKIP() << "uinput refuses an empty range here: " << why;
  EXPECT_EQ(open_when_present(*wheel, "invalid G29 axis range"), std::optional<std::string>("invalid G29 axis range"));
  EXPECT_EQ(wheel->held(), 0);
}

}  // namespace
}  // namespace drovara::platform

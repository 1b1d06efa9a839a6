#pragma once
// Opening, reading and closing a G29 through DirectInput 8, step by step. The order of the steps,
// their texts and the release of everything acquired when a step fails live here, over the calls
// themselves, which the Windows build makes for real (win32/direct_input_calls.cpp) and tests
// script. Result codes are the calls' HRESULTs as unsigned 32-bit words; a set top bit is failure.

#include <cstdint>
#include <memory>

#include "platform/wheel_backend.hpp"

namespace drovara::platform {

// The G29's product GUID begins with this word: product C24F, vendor 046D.
inline constexpr std::uint32_t kG29ProductWord = 0xC24F046Du;

constexpr bool direct_input_failed(std::uint32_t code) { return (code & 0x80000000u) != 0; }

class DirectInputCalls {
 public:
  struct Enumeration {
    std::uint32_t result = 0;
    std::uint32_t count = 0;     // accepted G29 devices, saturating
    bool instance_found = false;  // the instance GUID of the last one was remembered
  };
  struct Range {
    std::uint32_t result = 0;
    std::int32_t min = 0;
    std::int32_t max = 0;
  };
  struct State {
    std::uint32_t result = 0;
    std::int32_t x = 0;
  };

  virtual ~DirectInputCalls() = default;
  virtual bool load_library() = 0;               // dinput8.dll
  virtual bool find_create_export() = 0;         // DirectInput8Create
  virtual bool create_window() = 0;              // hidden "STATIC" popup of zero size
  virtual std::uint32_t create_direct_input() = 0;
  virtual Enumeration enumerate_g29() = 0;       // attached game controllers
  virtual std::uint32_t create_device() = 0;     // from the remembered instance GUID
  virtual std::uint32_t set_cooperative_level() = 0;  // background, non-exclusive
  virtual std::uint32_t set_data_format() = 0;   // absolute X axis at offset 0 of a 4-byte record
  virtual Range get_range() = 0;                 // of the object at offset 0
  virtual std::uint32_t acquire() = 0;
  virtual std::uint32_t poll() = 0;
  virtual State get_state() = 0;
  // Each release is harmless when its resource is not held.
  virtual void release_device() = 0;             // unacquire, then release
  virtual void release_direct_input() = 0;
  virtual void destroy_window() = 0;
  virtual void unload_library() = 0;
};

class DirectInputWheel final : public WheelBackend {
 public:
  explicit DirectInputWheel(std::unique_ptr<DirectInputCalls> calls);
  ~DirectInputWheel() override;
  DirectInputWheel(const DirectInputWheel&) = delete;
  DirectInputWheel& operator=(const DirectInputWheel&) = delete;

  std::optional<std::string> open() override;
  WheelAxisRead read_axis(std::chrono::milliseconds timeout) override;
  void close() override;
  int held() const override;

 private:
  std::optional<std::string> open_steps();

  std::unique_ptr<DirectInputCalls> calls_;
  bool library_ = false;
  bool window_ = false;
  bool direct_input_ = false;
  bool device_ = false;
  std::int32_t range_min_ = 0;
  std::int32_t range_max_ = 0;
};

}  // namespace drovara::platform

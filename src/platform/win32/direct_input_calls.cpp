// Drives DirectInput 8 in small steps for DirectInputWheel, keeping what each step obtains in
// members and passing COM results out as plain 32-bit codes. The steps build on each other: the
// library yields the creating function, that yields the interface, enumeration yields the instance
// GUID, and the GUID yields the device. Methods that use these pointers do not check them, so a
// caller goes on only after the earlier step succeeded. Cleanup runs the other way: device,
// interface, then library.
#define DIRECTINPUT_VERSION 0x0800
#include <windows.h>
// windows.h first: dinput.h relies on its types.
#include <dinput.h>

#include "platform/direct_input_wheel.hpp"

namespace drovara::platform {
namespace {

// Defined here rather than taken from dxguid/dinput8 import libraries: the DLL is loaded at run
// time, so the program links nothing of DirectInput.
constexpr GUID kIidDirectInput8W = {0xBF798031, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
constexpr GUID kGuidXAxis = {0xA36D02E0, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

using DirectInput8CreateFn = HRESULT(WINAPI*)(HINSTANCE, DWORD, REFIID, LPVOID*, LPUNKNOWN);

// Keeps the bit pattern, so a failing (negative) HRESULT such as E_FAIL comes out as 0x80004005.
std::uint32_t code_of(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

struct G29Search {
  GUID instance{};
  bool found = false;
  std::uint32_t count = 0;
};

// Data1 of a DirectInput product GUID carries the vendor and product ids, so that word alone
// identifies the model. The enumeration goes on after a match: count tells how many are attached,
// and the instance kept is the last one reported.
BOOL CALLBACK accept_g29(LPCDIDEVICEINSTANCEW device, LPVOID context) {
  auto* search = static_cast<G29Search*>(context);
  if (device->guidProduct.Data1 == kG29ProductWord) {
    search->instance = device->guidInstance;
    search->found = true;
    if (search->count != UINT32_MAX) ++search->count;
  }
  return DIENUM_CONTINUE;
}

class Win32DirectInputCalls final : public DirectInputCalls {
 public:
  bool load_library() override {
    // From the system folder only: a dinput8.dll beside the program or in the working folder is
    // not taken.
    library_ = LoadLibraryExW(L"dinput8.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return library_ != nullptr;
  }
  bool find_create_export() override {
    create_ = reinterpret_cast<DirectInput8CreateFn>(
        reinterpret_cast<void*>(GetProcAddress(library_, "DirectInput8Create")));
    return create_ != nullptr;
  }
  // Exists because SetCooperativeLevel needs a top-level window of this process. STATIC is a
  // built-in class, so nothing has to be registered, and without WS_VISIBLE the window never
  // appears.
  bool create_window() override {
    window_ = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
    return window_ != nullptr;
  }
  std::uint32_t create_direct_input() override {
    void* out = nullptr;
    const HRESULT hr = create_(GetModuleHandleW(nullptr), DIRECTINPUT_VERSION, kIidDirectInput8W, &out, nullptr);
    if (SUCCEEDED(hr)) direct_input_ = static_cast<IDirectInput8W*>(out);
    return code_of(hr);
  }
  Enumeration enumerate_g29() override {
    G29Search search;
    const HRESULT hr = direct_input_->EnumDevices(DI8DEVCLASS_GAMECTRL, accept_g29, &search, DIEDFL_ATTACHEDONLY);
    // With no match this stores an all-zero GUID, so create_device is meaningful only when the
    // returned found flag is true.
    instance_ = search.instance;
    return Enumeration{code_of(hr), search.count, search.found};
  }
  std::uint32_t create_device() override {
    IDirectInputDevice8W* device = nullptr;
    const HRESULT hr = direct_input_->CreateDevice(instance_, &device, nullptr);
    if (SUCCEEDED(hr)) device_ = device;
    return code_of(hr);
  }
  std::uint32_t set_cooperative_level() override {
    // Background access keeps readings coming while another window has the focus; nonexclusive
    // leaves the device usable by other programs.
    return code_of(device_->SetCooperativeLevel(window_, DISCL_BACKGROUND | DISCL_NONEXCLUSIVE));
  }
  std::uint32_t set_data_format() override {
    // One absolute axis at offset 0 of a 4-byte packet. That size has to match the LONG which
    // get_state reads, and the offset is the one get_range asks about, so this must run before
    // either.
    DIOBJECTDATAFORMAT object{&kGuidXAxis, 0, DIDFT_AXIS | DIDFT_ANYINSTANCE, 0};
    DIDATAFORMAT format{sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT), DIDF_ABSAXIS, 4, 1, &object};
    return code_of(device_->SetDataFormat(&format));
  }
  Range get_range() override {
    DIPROPRANGE range{};
    range.diph.dwSize = sizeof(DIPROPRANGE);
    range.diph.dwHeaderSize = sizeof(DIPROPHEADER);
    range.diph.dwObj = 0;  // the X axis' offset in the data format
    range.diph.dwHow = DIPH_BYOFFSET;
    const HRESULT hr = device_->GetProperty(DIPROP_RANGE, &range.diph);
    return Range{code_of(hr), static_cast<std::int32_t>(range.lMin), static_cast<std::int32_t>(range.lMax)};
  }
  std::uint32_t acquire() override { return code_of(device_->Acquire()); }
  std::uint32_t poll() override { return code_of(device_->Poll()); }
  State get_state() override {
    LONG x = 0;
    const HRESULT hr = device_->GetDeviceState(sizeof x, &x);
    return State{code_of(hr), static_cast<std::int32_t>(x)};
  }
  // Unacquire comes before the last use of the pointer in Release. Clearing the member makes a
  // second call do nothing.
  void release_device() override {
    if (device_ == nullptr) return;
    device_->Unacquire();
    device_->Release();
    device_ = nullptr;
  }
  void release_direct_input() override {
    if (direct_input_ != nullptr) direct_input_->Release();
    direct_input_ = nullptr;
  }
  // Windows lets only the creating thread destroy a window, so this belongs on the thread that ran
  // create_window.
  void destroy_window() override {
    if (window_ != nullptr) DestroyWindow(window_);
    window_ = nullptr;
  }
  // The code behind both COM interfaces lives in this DLL, so they must be released first. create_
  // points into it as well and is cleared with it.
  void unload_library() override {
    if (library_ != nullptr) FreeLibrary(library_);
    library_ = nullptr;
    create_ = nullptr;
  }

 private:
  HMODULE library_ = nullptr;
  DirectInput8CreateFn create_ = nullptr;
  HWND window_ = nullptr;
  IDirectInput8W* direct_input_ = nullptr;
  IDirectInputDevice8W* device_ = nullptr;
  GUID instance_{};
};

}  // namespace

std::unique_ptr<WheelBackend> make_wheel_backend() {
  return std::make_unique<DirectInputWheel>(std::make_unique<Win32DirectInputCalls>());
}

}  // namespace drovara::platform

// The four functions the game looks up in the plug-in. Nothing else is exported, and no
// exception ever leaves through them: a failure inside an init is a generic error to the game.

#include "plugin/sdk/game_sdk.h"
#include "plugin/sides.hpp"

#if defined(_WIN32)
#define TARVOSSA_EXPORT __declspec(dllexport)
#else
#define TARVOSSA_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

TARVOSSA_EXPORT scs_result_t SCS_CALL scs_telemetry_init(scs_u32_t version, const scs_telemetry_init_params_t* params) {
  try {
    return drovara::plugin::telemetry_init(version, params);
  } catch (...) {
    return SCS_RESULT_GENERIC_ERROR;
  }
}

TARVOSSA_EXPORT void SCS_CALL scs_telemetry_shutdown(void) {
  try {
    drovara::plugin::telemetry_shutdown();
  } catch (...) {
  }
}

TARVOSSA_EXPORT scs_result_t SCS_CALL scs_input_init(scs_u32_t version, const scs_input_init_params_t* params) {
  try {
    return drovara::plugin::input_init(version, params);
  } catch (...) {
    return SCS_RESULT_GENERIC_ERROR;
  }
}

TARVOSSA_EXPORT void SCS_CALL scs_input_shutdown(void) {
  try {
    drovara::plugin::input_shutdown();
  } catch (...) {
  }
}

}  // extern "C"

// The declarations must match the SDK's entry point types exactly.
namespace {
[[maybe_unused]] constexpr scs_telemetry_init_t kTelemetryInit = scs_telemetry_init;
[[maybe_unused]] constexpr scs_telemetry_shutdown_t kTelemetryShutdown = scs_telemetry_shutdown;
[[maybe_unused]] constexpr scs_input_init_t kInputInit = scs_input_init;
[[maybe_unused]] constexpr scs_input_shutdown_t kInputShutdown = scs_input_shutdown;
}  // namespace

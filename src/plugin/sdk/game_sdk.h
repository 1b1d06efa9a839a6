/*
 * The game's telemetry and input plug-in interface, as Tarvossa uses it.
 *
 * This header is our own statement of that interface: the entry points the game calls, the
 * parameter blocks it passes, the callbacks a plug-in registers and the values that travel
 * through them. It is shared by the plug-in and by the stand-in game host, which implements the
 * game's side of every call declared here. Plain C so both sides can rely on one layout.
 */
#ifndef TARVOSSA_GAME_SDK_H
#define TARVOSSA_GAME_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define SCS_CALL __stdcall
#else
#define SCS_CALL
#endif

/* ---- Basic types --------------------------------------------------------------------------- */

typedef uint8_t scs_u8_t;
typedef int32_t scs_s32_t;
typedef uint32_t scs_u32_t;
typedef uint64_t scs_u64_t;
typedef int64_t scs_s64_t;
typedef float scs_float_t;
typedef double scs_double_t;
typedef const char* scs_string_t;
typedef void* scs_context_t;
typedef scs_s32_t scs_result_t;
typedef scs_u32_t scs_log_type_t;
typedef scs_u32_t scs_event_t;
typedef scs_u32_t scs_value_type_t;

#define SCS_MAKE_VERSION(major, minor) (((scs_u32_t)(major) << 16) | (scs_u32_t)(minor))
#define SCS_VERSION_MAJOR(version) ((scs_u32_t)(version) >> 16)

#define SCS_TELEMETRY_VERSION_1_00 SCS_MAKE_VERSION(1, 0) /* 0x10000 */
#define SCS_TELEMETRY_VERSION_1_01 SCS_MAKE_VERSION(1, 1) /* 0x10001 */
#define SCS_INPUT_VERSION_1_00 SCS_MAKE_VERSION(1, 0)     /* 0x10000 */

/* Results. */
#define SCS_RESULT_OK ((scs_result_t)0)
#define SCS_RESULT_UNSUPPORTED ((scs_result_t)-1)       /* API version, game or game version */
#define SCS_RESULT_INVALID_PARAMETER ((scs_result_t)-2) /* missing parameter block or callback */
#define SCS_RESULT_NOT_FOUND ((scs_result_t)-4)         /* input event callback: no more events */
#define SCS_RESULT_GENERIC_ERROR ((scs_result_t)-7)

/* Log levels of the game's log routine. */
#define SCS_LOG_MESSAGE ((scs_log_type_t)0)
#define SCS_LOG_WARNING ((scs_log_type_t)1)
#define SCS_LOG_ERROR ((scs_log_type_t)2)

/* "No index" for channels that are not arrays. */
#define SCS_U32_NIL ((scs_u32_t)0xFFFFFFFFu)

/* ---- Values -------------------------------------------------------------------------------- */

#define SCS_VALUE_TYPE_INVALID ((scs_value_type_t)0)
#define SCS_VALUE_TYPE_BOOL ((scs_value_type_t)1)
#define SCS_VALUE_TYPE_S32 ((scs_value_type_t)2)
#define SCS_VALUE_TYPE_U32 ((scs_value_type_t)3)
#define SCS_VALUE_TYPE_U64 ((scs_value_type_t)4)
#define SCS_VALUE_TYPE_FLOAT ((scs_value_type_t)5)
#define SCS_VALUE_TYPE_DOUBLE ((scs_value_type_t)6)
#define SCS_VALUE_TYPE_FVECTOR ((scs_value_type_t)7)
#define SCS_VALUE_TYPE_DVECTOR ((scs_value_type_t)8)
#define SCS_VALUE_TYPE_EULER ((scs_value_type_t)9)
#define SCS_VALUE_TYPE_FPLACEMENT ((scs_value_type_t)10)
#define SCS_VALUE_TYPE_DPLACEMENT ((scs_value_type_t)11)
#define SCS_VALUE_TYPE_STRING ((scs_value_type_t)12)
#define SCS_VALUE_TYPE_S64 ((scs_value_type_t)13)

typedef struct scs_value_bool_t { scs_u8_t value; } scs_value_bool_t;
typedef struct scs_value_s32_t { scs_s32_t value; } scs_value_s32_t;
typedef struct scs_value_u32_t { scs_u32_t value; } scs_value_u32_t;
typedef struct scs_value_u64_t { scs_u64_t value; } scs_value_u64_t;
typedef struct scs_value_s64_t { scs_s64_t value; } scs_value_s64_t;
typedef struct scs_value_float_t { scs_float_t value; } scs_value_float_t;
typedef struct scs_value_double_t { scs_double_t value; } scs_value_double_t;
typedef struct scs_value_fvector_t { scs_float_t x, y, z; } scs_value_fvector_t;
typedef struct scs_value_dvector_t { scs_double_t x, y, z; } scs_value_dvector_t;
/* Orientation in the game's own units. */
typedef struct scs_value_euler_t { scs_float_t heading, pitch, roll; } scs_value_euler_t;
typedef struct scs_value_fplacement_t {
  scs_value_fvector_t position;
  scs_value_euler_t orientation;
} scs_value_fplacement_t;
typedef struct scs_value_dplacement_t {
  scs_value_dvector_t position;
  scs_value_euler_t orientation;
} scs_value_dplacement_t;
typedef struct scs_value_string_t { scs_string_t value; } scs_value_string_t;

/* A typed value; `type` says which member is meaningful. */
typedef struct scs_value_t {
  scs_value_type_t type;
  union {
    scs_value_bool_t value_bool;
    scs_value_s32_t value_s32;
    scs_value_u32_t value_u32;
    scs_value_u64_t value_u64;
    scs_value_s64_t value_s64;
    scs_value_float_t value_float;
    scs_value_double_t value_double;
    scs_value_fvector_t value_fvector;
    scs_value_dvector_t value_dvector;
    scs_value_euler_t value_euler;
    scs_value_fplacement_t value_fplacement;
    scs_value_dplacement_t value_dplacement;
    scs_value_string_t value_string;
  } u;
} scs_value_t;

/* One attribute of a configuration or gameplay event. Attribute lists end with a null name. */
typedef struct scs_named_value_t {
  scs_string_t name;
  scs_u32_t index; /* SCS_U32_NIL unless the attribute is one element of an array */
  scs_value_t value;
} scs_named_value_t;

/* ---- Common part of both init parameter blocks --------------------------------------------- */

typedef void(SCS_CALL* scs_log_t)(scs_log_type_t type, scs_string_t message);

typedef struct scs_sdk_init_params_common_t {
  scs_string_t game_name;  /* display name, UTF-8 */
  scs_string_t game_id;    /* "eut2" or "ats" */
  scs_u32_t game_version;  /* SCS_MAKE_VERSION(major, minor) of the game's interface */
  scs_log_t log;
} scs_sdk_init_params_common_t;

/* ---- Telemetry ----------------------------------------------------------------------------- */

#define SCS_TELEMETRY_EVENT_INVALID ((scs_event_t)0)
#define SCS_TELEMETRY_EVENT_FRAME_START ((scs_event_t)1)
#define SCS_TELEMETRY_EVENT_FRAME_END ((scs_event_t)2)
#define SCS_TELEMETRY_EVENT_PAUSED ((scs_event_t)3)
#define SCS_TELEMETRY_EVENT_STARTED ((scs_event_t)4)
#define SCS_TELEMETRY_EVENT_CONFIGURATION ((scs_event_t)5)
#define SCS_TELEMETRY_EVENT_GAMEPLAY ((scs_event_t)6)

/* Channel registration flags. */
#define SCS_TELEMETRY_CHANNEL_FLAG_NONE ((scs_u32_t)0)
#define SCS_TELEMETRY_CHANNEL_FLAG_EACH_FRAME ((scs_u32_t)1) /* call every frame, not only on change */
#define SCS_TELEMETRY_CHANNEL_FLAG_NO_VALUE ((scs_u32_t)2)   /* call also when there is no value */

/* Event info of frame_start. Times in microseconds. */
typedef struct scs_telemetry_frame_start_t {
  scs_u32_t flags;
  scs_u64_t render_time;
  scs_u64_t simulation_time;
  scs_u64_t paused_simulation_time;
} scs_telemetry_frame_start_t;

/* Event info of configuration. */
typedef struct scs_telemetry_configuration_t {
  scs_string_t id;
  const scs_named_value_t* attributes;
} scs_telemetry_configuration_t;

/* Event info of gameplay. */
typedef struct scs_telemetry_gameplay_event_t {
  scs_string_t id;
  const scs_named_value_t* attributes;
} scs_telemetry_gameplay_event_t;

typedef void(SCS_CALL* scs_telemetry_event_callback_t)(scs_event_t event, const void* event_info,
                                                       scs_context_t context);
/* `value` is null when the channel has no value this frame. */
typedef void(SCS_CALL* scs_telemetry_channel_callback_t)(scs_string_t name, scs_u32_t index,
                                                         const scs_value_t* value, scs_context_t context);

typedef scs_result_t(SCS_CALL* scs_telemetry_register_for_event_t)(scs_event_t event,
                                                                   scs_telemetry_event_callback_t callback,
                                                                   scs_context_t context);
typedef scs_result_t(SCS_CALL* scs_telemetry_unregister_from_event_t)(scs_event_t event);
typedef scs_result_t(SCS_CALL* scs_telemetry_register_for_channel_t)(scs_string_t name, scs_u32_t index,
                                                                     scs_value_type_t type, scs_u32_t flags,
                                                                     scs_telemetry_channel_callback_t callback,
                                                                     scs_context_t context);
typedef scs_result_t(SCS_CALL* scs_telemetry_unregister_from_channel_t)(scs_string_t name, scs_u32_t index,
                                                                        scs_value_type_t type);

/* Parameter block of telemetry versions 1.00 and 1.01. */
typedef struct scs_telemetry_init_params_t {
  scs_sdk_init_params_common_t common;
  scs_telemetry_register_for_event_t register_for_event;
  scs_telemetry_unregister_from_event_t unregister_from_event; /* may be null */
  scs_telemetry_register_for_channel_t register_for_channel;
  scs_telemetry_unregister_from_channel_t unregister_from_channel; /* may be null */
} scs_telemetry_init_params_t;

/* ---- Input --------------------------------------------------------------------------------- */

typedef scs_u32_t scs_input_device_type_t;
#define SCS_INPUT_DEVICE_TYPE_GENERIC ((scs_input_device_type_t)1)
/* Inputs bound by name to the game controls of the same name. */
#define SCS_INPUT_DEVICE_TYPE_SEMANTICAL ((scs_input_device_type_t)2)

/* Flags of the input event callback. */
#define SCS_INPUT_EVENT_CALLBACK_FLAG_FIRST_IN_FRAME ((scs_u32_t)1)
#define SCS_INPUT_EVENT_CALLBACK_FLAG_FIRST_AFTER_ACTIVATION ((scs_u32_t)2)

/* One device input; value_type is SCS_VALUE_TYPE_FLOAT (axis) or SCS_VALUE_TYPE_BOOL (button). */
typedef struct scs_input_device_input_t {
  scs_string_t name;
  scs_string_t display_name;
  scs_value_type_t value_type;
} scs_input_device_input_t;

/* One input event handed to the game. */
typedef struct scs_input_event_t {
  scs_u32_t input_index;
  union {
    scs_value_bool_t value_bool;
    scs_value_float_t value_float;
  } u;
} scs_input_event_t;

typedef void(SCS_CALL* scs_input_active_callback_t)(scs_u8_t active, scs_context_t context);
/* Fills `event` and returns SCS_RESULT_OK, or returns SCS_RESULT_NOT_FOUND when the frame has no
 * more events. The game calls it repeatedly within an input frame until it gets NOT_FOUND. */
typedef scs_result_t(SCS_CALL* scs_input_event_callback_t)(scs_input_event_t* event, scs_u32_t flags,
                                                           scs_context_t context);

typedef struct scs_input_device_t {
  scs_string_t name;
  scs_string_t display_name;
  scs_input_device_type_t type;
  scs_u32_t input_count;
  const scs_input_device_input_t* inputs;
  scs_context_t callback_context;
  scs_input_active_callback_t input_active_callback;
  scs_input_event_callback_t input_event_callback;
} scs_input_device_t;

typedef scs_result_t(SCS_CALL* scs_input_register_device_t)(const scs_input_device_t* device);

/* Parameter block of input version 1.00. */
typedef struct scs_input_init_params_t {
  scs_sdk_init_params_common_t common;
  scs_input_register_device_t register_device;
} scs_input_init_params_t;

/* ---- Entry points a plug-in exports -------------------------------------------------------- */

typedef scs_result_t(SCS_CALL* scs_telemetry_init_t)(scs_u32_t version, const scs_telemetry_init_params_t* params);
typedef void(SCS_CALL* scs_telemetry_shutdown_t)(void);
typedef scs_result_t(SCS_CALL* scs_input_init_t)(scs_u32_t version, const scs_input_init_params_t* params);
typedef void(SCS_CALL* scs_input_shutdown_t)(void);

#define SCS_TELEMETRY_INIT_NAME "scs_telemetry_init"
#define SCS_TELEMETRY_SHUTDOWN_NAME "scs_telemetry_shutdown"
#define SCS_INPUT_INIT_NAME "scs_input_init"
#define SCS_INPUT_SHUTDOWN_NAME "scs_input_shutdown"

#ifdef __cplusplus
}
#endif

#endif /* TARVOSSA_GAME_SDK_H */

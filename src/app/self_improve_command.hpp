#pragma once
// The self-improve subcommand: print the self-improvement status (live from a running
// controller, else from the tuner's state file), or run the outer loop script under PowerShell
// and report how it ended. It starts no controller and never takes the service port.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::app {

inline constexpr std::string_view kSelfImproveScriptEnv = "DROVARA_SELF_IMPROVE_SCRIPT";
inline constexpr std::string_view kSelfImproveStateFile = "self-improve-state.json";
// The default script's place, below the program's own folder.
inline constexpr std::string_view kDefaultSelfImproveScript = "work/self-improve-loop.ps1";

// What the command reaches outside itself; tests replace the parts they need.
struct SelfImproveContext {
  // The status reply of a running controller, or nothing when none answers (or none is asked:
  // an empty function).
  std::function<std::optional<util::Json>()> live_status;
  // The running program's own file; its folder holds the default script.
  std::function<std::optional<std::filesystem::path>()> program_path;
  // The absolute script used when no other is found; empty disables it.
  std::filesystem::path fallback_script;
  // Where the status is printed.
  std::ostream* out = nullptr;

  // The real program's context: the live status of a running controller, its own path, the
  // build's fallback script, standard output.
  static SelfImproveContext system();
};

// Asks a controller on the service port for its self-improvement status. Nothing when no key
// file exists yet (asking must create no file), or when no proven service answers.
std::optional<util::Json> live_self_improve_status();

// Where the offline status is read: self-improve-state.json beside the tuning file.
std::filesystem::path self_improve_state_path();

// The offline status object: {"live_service": false, "ok": true, "self_improve": <state file
// value or {"enabled": true, "mode": "offline"}>, "state_path": <path>}.
util::Json offline_self_improve_status(const std::filesystem::path& state_path);

// The script to run, or the "Could not locate ..." error.
util::Result<std::string> locate_self_improve_script(const std::optional<std::string>& script,
                                                     const SelfImproveContext& context);

util::Status run_self_improve_command(bool status, bool once, bool dry_run, const std::optional<std::string>& script,
                                      const SelfImproveContext& context = SelfImproveContext::system());

}  // namespace drovara::app

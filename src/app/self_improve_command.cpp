#include "app/self_improve_command.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <system_error>
#include <vector>

#include "app/shutdown_request.hpp"
#include "config/logging.hpp"
#include "config/tuning_file.hpp"
#include "drive/self_improve_files.hpp"
#include "platform/bounded_file.hpp"
#include "platform/env.hpp"
#include "platform/file_trust.hpp"
#include "platform/process.hpp"
#include "platform/process_spawn.hpp"
#include "platform/program_path.hpp"
#include "platform/termination_signals.hpp"
#include "service/rpc_auth.hpp"
#include "service/rpc_client.hpp"
#include "service/service_acquisition.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

#ifndef DROVARA_SELF_IMPROVE_FALLBACK_SCRIPT
#define DROVARA_SELF_IMPROVE_FALLBACK_SCRIPT ""
#endif

namespace drovara::app {

namespace fs = std::filesystem;

namespace {

// The tuner's state file as it stands, for the offline status; nothing when it is missing,
// unreadable, not a plain file within the tuner's own limits, or not JSON.
std::optional<util::Json> read_state_json(const fs::path& path) {
  std::string text;
  if (platform::read_bounded_file(path, drive::kMaxStateFileBytes, text) || !util::is_valid_utf8(text)) {
    return std::nullopt;
  }
  auto parsed = util::parse_json(text, drive::kMaxStateFileDepth);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

constexpr std::string_view kSelfImproveLogTarget = "drovara_app::self_improve";

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A script the search found, not one the user named: it runs as this user, so one that another
// user may change (or put there: a folder made at the drive's root lets every user add to it)
// is passed over.
bool usable_found_script(const fs::path& path) {
  if (!regular_file_exists(path)) return false;
  if (platform::writable_by_others(path)) {
    config::log_warn(kSelfImproveLogTarget, "refusing self-improve script {}: another user may change it", path.string());
    return false;
  }
  return true;
}
// How often the wait for the script looks for a stop of this command, and how long the script,
// asked to end, gets before it is ended.
constexpr auto kStopLook = std::chrono::milliseconds(100);
constexpr auto kScriptStopGrace = std::chrono::seconds(5);

util::Status run_outer_loop(const std::string& script, bool once, bool dry_run) {
  std::vector<std::string> args{"-NoProfile", "-File", script};
  if (once) args.emplace_back("-RunOnce");
  if (dry_run) args.emplace_back("-DryRun");

  const auto launch_failed = [&script](const std::string& why) {
    return util::fail("Failed launching outer self-improve loop (" + script + "): " + why);
  };
  // Only an absolute PATH entry may supply the interpreter, never the working folder.
  const auto pwsh = platform::find_program_on_path("pwsh");
  if (!pwsh) return launch_failed(platform::os_error_text(static_cast<int>(std::errc::no_such_file_or_directory)));

  // Ctrl+C, a kill or the terminal closing ends the script with this command: it is asked to end
  // the same way, then ended, so it never runs on with nobody waiting for it.
  std::atomic<int> asked{-1};
  platform::OsError error;
  const auto watch = platform::TerminationWatch::install(
      [&asked](platform::TerminationSignal signal) { asked.store(static_cast<int>(signal)); }, error);
  if (!watch) config::log_warn(kProgramLogTarget, "termination signals are not watched: {}", error.message);
  auto child = platform::ChildProcess::spawn(*pwsh, args, platform::SpawnOptions{}, error);
  if (!child) return launch_failed(error.message);
  while (!child->wait_for(kStopLook)) {
    const int signal = asked.load();
    if (signal < 0) continue;
    config::log_info(kProgramLogTarget, "{} signal received; stopping the outer self-improve loop",
                     platform::termination_signal_name(static_cast<platform::TerminationSignal>(signal)));
    (void)child->request_termination(static_cast<platform::TerminationSignal>(signal));
    if (!child->wait_for(kScriptStopGrace)) {
      (void)child->terminate_tree(true);
      (void)child->wait();
    }
  }
  const platform::ProcessExit exit = child->exit_status();
  if (exit.success()) return {};
  return util::fail("Outer self-improve loop exited with status " + platform::exit_status_text(exit));
}

}  // namespace

std::optional<util::Json> live_self_improve_status() {
  const auto key_path = service::default_rpc_key_path();
  std::error_code ec;
  // Without a key file no host can prove itself, and reading a status must not create one.
  if (!key_path || !fs::is_regular_file(*key_path, ec)) return std::nullopt;
  auto key = service::load_or_create_rpc_key(*key_path);
  if (!key) return std::nullopt;
  // Joined as every other client joins, so a busy host that drops the hello is tried again within
  // the join window rather than reported as offline.
  auto client = service::RpcClient::join(service::ServiceAddress{service::resolve_rpc_port()}, *key);
  if (!client) return std::nullopt;
  auto reply = service::request_self_improve_status(**client);
  (*client)->shutdown();
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

SelfImproveContext SelfImproveContext::system() {
  SelfImproveContext context;
  context.live_status = live_self_improve_status;
  context.program_path = platform::current_executable_path;
  context.fallback_script = DROVARA_SELF_IMPROVE_FALLBACK_SCRIPT;
  context.out = &std::cout;
  return context;
}

fs::path self_improve_state_path() {
  const fs::path folder = config::tuning_path().parent_path();
  return folder.empty() ? fs::path(kSelfImproveStateFile) : folder / kSelfImproveStateFile;
}

util::Json offline_self_improve_status(const fs::path& state_path) {
  auto state = read_state_json(state_path);
  return util::Json{
      {"live_service", false},
      {"ok", true},
      {"self_improve", state ? std::move(*state) : util::Json{{"enabled", true}, {"mode", "offline"}}},
      {"state_path", state_path.string()},
  };
}

util::Result<std::string> locate_self_improve_script(const std::optional<std::string>& script,
                                                     const SelfImproveContext& context) {
  if (script) return *script;
  if (auto from_env = platform::env_var(kSelfImproveScriptEnv)) return *from_env;
  // The default script is looked up beside the program, not in the working folder: a folder the
  // user merely stands in must not decide which script runs.
  if (context.program_path) {
    if (auto program = context.program_path(); program && program->is_absolute()) {
      const fs::path candidate = program->parent_path() / kDefaultSelfImproveScript;
      if (usable_found_script(candidate)) return candidate.string();
    }
  }
  if (!context.fallback_script.empty() && context.fallback_script.is_absolute() &&
      usable_found_script(context.fallback_script)) {
    return context.fallback_script.string();
  }
  return util::fail("Could not locate work/self-improve-loop.ps1; pass --script <path>");
}

util::Status run_self_improve_command(bool status, bool once, bool dry_run, const std::optional<std::string>& script,
                                      const SelfImproveContext& context) {
  std::ostream& out = context.out ? *context.out : std::cout;
  if (status) {
    std::optional<util::Json> live;
    if (context.live_status) live = context.live_status();
    out << util::dump_pretty(live ? *live : offline_self_improve_status(self_improve_state_path())) << std::flush;
    return {};
  }
  auto located = locate_self_improve_script(script, context);
  if (!located) return util::unexpected(std::move(located).error());
  return run_outer_loop(*located, once, dry_run);
}

}  // namespace drovara::app

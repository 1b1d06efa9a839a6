// The helper-script keys. A script's process is known either as the child this backend started
// (its handle kept in the slot) or through its pid file; a pid from a file is trusted only after
// the process behind it is shown to be the script, through the same handle that then ends it,
// so a stale file whose id was reused never costs an unrelated process tree.
#include "deck/helper_scripts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "config/logging.hpp"
#include "drive/self_improve.hpp"
#include "drive/self_improve_files.hpp"
#include "platform/env.hpp"
#include "platform/bounded_file.hpp"
#include "platform/file_io.hpp"
#include "platform/file_trust.hpp"
#include "platform/process.hpp"
#include "platform/process_spawn.hpp"
#include "platform/program_path.hpp"
#include "platform/system_folder.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

#ifndef DROVARA_AI_HUD_SCRIPT_FALLBACK
#define DROVARA_AI_HUD_SCRIPT_FALLBACK ""
#endif
#ifndef DROVARA_OUTER_LOOP_SCRIPT_FALLBACK
#define DROVARA_OUTER_LOOP_SCRIPT_FALLBACK ""
#endif

namespace drovara::deck::actions {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperTarget = "drovara_backend::actions";

struct HelperScriptTraits {
  std::string_view file_name;
  std::string_view env_var;
  bool reads_llm_settings;
  std::string_view pid_file;
  bool writes_pid_file;
  std::vector<std::string> arguments;  // before the script path
  std::string_view not_found;
  std::string_view launch_failed;  // "{}" holds the last try
  std::string_view started;        // "{}" the pid (and for the outer loop, the script)
  std::string_view stopped;
  bool drops_queue_cache;
};

const HelperScriptTraits& traits_of(HelperScript script) {
  static const HelperScriptTraits ai_hud{"ai-hud.ps1",
                                         "DROVARA_AI_HUD_SCRIPT",
                                         false,
                                         "ai-hud.pid",
                                         false,
                                         {"-STA", "-NoProfile", "-WindowStyle", "Hidden", "-File"},
                                         "ai-hud.ps1 not found",
                                         "failed to launch ai-hud.ps1 ({})",
                                         "launched AI Veridurev mini-HUD (pid={})",
                                         "closed AI Veridurev mini-HUD (pid={})",
                                         false};
  static const HelperScriptTraits outer_loop{"self-improve-loop.ps1",
                                             "DROVARA_SELF_IMPROVE_SCRIPT",
                                             true,
                                             "self-improve-outer.pid",
                                             true,
                                             {"-NoProfile", "-WindowStyle", "Hidden", "-File"},
                                             "self-improve-loop.ps1 not found",
                                             "failed to launch outer AI loop ({})",
                                             "started outer AI self-improve loop (pid={}, script={})",
                                             "stopped outer AI self-improve loop (pid={})",
                                             true};
  return script == HelperScript::AiHud ? ai_hud : outer_loop;
}

std::unique_ptr<platform::ChildProcess>& slot_of(BackendState& state, HelperScript script) {
  return script == HelperScript::AiHud ? state.ai_hud_child : state.outer_loop_child;
}

fs::path pid_file_of(HelperScript script) { return resolve_app_data_dir() / std::string(traits_of(script).pid_file); }

// The helper scripts' own files (pid files, the cursor, the model settings) are small; a larger
// one, or anything but a plain file, reads as missing, without reading or waiting on it.
constexpr std::size_t kHelperFileBytes = std::size_t{1} << 20;
constexpr std::size_t kHelperFileDepth = 32;

std::optional<std::string> read_helper_text(const fs::path& path) {
  std::string text;
  if (platform::read_bounded_file(path, kHelperFileBytes, text) || !util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<util::Json> read_helper_json(const fs::path& path) {
  auto text = read_helper_text(path);
  if (!text) return std::nullopt;
  auto parsed = util::parse_json(*text, kHelperFileDepth);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The last path component, lower case, whichever separator the system uses.
std::string lowered_file_name(std::string_view word) {
  const auto slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string name(word);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

bool names_interpreter(std::string_view word) {
  const std::string name = lowered_file_name(word);
  return name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe";
}

// The interpreter is the executable, its command line's program, or (an interpreter started
// through "#!") the first argument after the shell that runs it.
bool runs_helper_script(const platform::ProcessIdentity& identity, std::string_view script_file) {
  const auto& words = identity.command_line;
  const bool interpreter = (identity.executable && names_interpreter(identity.executable->string())) ||
                           (!words.empty() && names_interpreter(words[0])) ||
                           (words.size() > 1 && names_interpreter(words[1]));
  const std::string wanted = lowered_file_name(script_file);
  return interpreter && std::any_of(words.begin() + (words.empty() ? 0 : 1), words.end(),
                                    [&](const std::string& word) { return lowered_file_name(word) == wanted; });
}

// The own-child test: running children stay in the slot, ended ones are reaped and dropped.
bool own_child_running(std::unique_ptr<platform::ChildProcess>& slot) {
  if (!slot) return false;
  if (!slot->try_wait()) return true;
  slot.reset();
  return false;
}

// Polite end, a bounded wait, then the forced end and one more bounded wait. Whatever runs on
// after that is left to itself rather than holding tools_lock.
template <class Process, class Waited>
bool end_within_bounds(Process& process, Waited waited) {
  (void)process.terminate_tree(false);
  if (waited(kStopPoliteWait)) return true;
  (void)process.terminate_tree(true);
  return waited(kStopForcedWait);
}

util::Result<ToggleOutcome> stop_helper_script(BackendState& state, HelperScript script,
                                               platform::ProcessHandle* verified) {
  const HelperScriptTraits& traits = traits_of(script);
  auto& slot = slot_of(state, script);
  std::uint32_t pid = 0;
  bool ended = true;
  if (slot) {
    pid = slot->pid();
    ended = end_within_bounds(*slot, [&](auto bound) { return slot->wait_for(bound).has_value(); });
    slot->detach();  // a child that outlived both waits is not waited for without bound
    slot.reset();
  } else if (verified != nullptr) {
    pid = verified->pid();
    ended = end_within_bounds(*verified, [&](auto bound) { return verified->wait_for(bound); });
  }
  if (!ended) config::log_warn(kHelperTarget, "{} (pid={}) still runs after being stopped", traits.file_name, pid);
  std::error_code ec;
  fs::remove(pid_file_of(script), ec);
  if (traits.drops_queue_cache) state.queue_count_cache.reset();
  config::log_info(kHelperTarget, fmt::runtime(traits.stopped), pid);
  return ToggleOutcome::stopped;
}

struct Interpreter {
  std::string written;  // as the error text names it
  std::optional<fs::path> program;
};

// Only absolute paths: pwsh from an absolute PATH folder, the others where the system keeps them.
std::vector<Interpreter> helper_interpreters() {
  std::vector<Interpreter> list;
  list.push_back({"pwsh", platform::find_program_on_path("pwsh")});
  const fs::path program_files_pwsh = "C:\\Program Files\\PowerShell\\7\\pwsh.exe";
  list.push_back({program_files_pwsh.string(),
                  program_files_pwsh.is_absolute() ? std::optional<fs::path>(program_files_pwsh) : std::nullopt});
  std::optional<fs::path> windows_powershell;
  if (auto system = platform::system_programs_dir())
    windows_powershell = *system / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  list.push_back({"powershell.exe", windows_powershell});
  return list;
}

util::Result<ToggleOutcome> launch_helper_script(BackendState& state, HelperScript script, const fs::path& path) {
  const HelperScriptTraits& traits = traits_of(script);
  std::vector<std::string> args = traits.arguments;
  args.push_back(path.string());
  platform::SpawnOptions options;
  // Its own group, so a stop reaches what it starts; hidden and on the null device, so it runs
  // on unseen after the backend has ended.
  options.own_process_group = true;
  options.null_streams = true;
  options.no_window = true;
  std::string last_failure;
  std::unique_ptr<platform::ChildProcess> child;
  for (const Interpreter& interpreter : helper_interpreters()) {
    if (!interpreter.program) {
      last_failure = interpreter.written + ": " +
                     platform::os_error_text(static_cast<int>(std::errc::no_such_file_or_directory));
      continue;
    }
    platform::OsError error;
    child = platform::ChildProcess::spawn(*interpreter.program, args, options, error);
    if (child) break;
    last_failure = interpreter.written + ": " + error.message;
  }
  if (!child) return util::fail(fmt::format(fmt::runtime(traits.launch_failed), last_failure));
  child->detach();  // the scripts outlive the backend
  const std::uint32_t pid = child->pid();
  slot_of(state, script) = std::move(child);
  if (traits.writes_pid_file) {
    std::error_code ec;
    fs::create_directories(resolve_app_data_dir(), ec);
    (void)platform::write_whole_file(pid_file_of(script), std::to_string(pid) + "\n", false);
  }
  if (traits.drops_queue_cache) state.queue_count_cache.reset();
  if (script == HelperScript::OuterLoop) {
    config::log_info(kHelperTarget, fmt::runtime(traits.started), pid, path.string());
  } else {
    config::log_info(kHelperTarget, fmt::runtime(traits.started), pid);
  }
  return ToggleOutcome::started;
}

// A candidate is taken when it is a regular file that only its owner, this user, may change.
bool accept_helper_candidate(const fs::path& candidate) {
  std::error_code ec;
  if (candidate.empty() || !fs::is_regular_file(candidate, ec)) return false;
  if (platform::writable_by_others(candidate)) {
    config::log_warn(kHelperTarget, "refusing helper script {}: another user may change it", candidate.string());
    return false;
  }
  return true;
}

}  // namespace

HelperPlaces HelperPlaces::system() {
  HelperPlaces places;
  places.program = platform::current_executable_path();
  places.ai_hud_fallback = DROVARA_AI_HUD_SCRIPT_FALLBACK;
  places.outer_loop_fallback = DROVARA_OUTER_LOOP_SCRIPT_FALLBACK;
  return places;
}

fs::path resolve_app_data_dir() {
  if (auto appdata = platform::env_var("APPDATA")) return fs::path(*appdata) / "tarvossa";
  if (auto profile = platform::env_var("USERPROFILE")) return fs::path(*profile) / "tarvossa";
  return fs::path(".") / "tarvossa";
}

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

PidFileTest pid_file_alive(const fs::path& pid_file, HelperScript script) {
  PidFileTest test;
  const auto text = read_helper_text(pid_file);
  if (!text) return test;
  const auto pid = parse_pid_text(*text);
  if (!pid) return test;
  test.pid = *pid;
  test.state = PidFileState::stale;
  if (*pid == 0) return test;
  platform::OsError error;
  auto process = platform::ProcessHandle::open(*pid, error);
  if (!process || !process->running()) return test;
  const auto identity = process->identity();
  if (!identity || !runs_helper_script(*identity, traits_of(script).file_name)) return test;
  test.state = PidFileState::running;
  test.process = std::move(process);
  return test;
}

bool read_helper_status(BackendState& state, HelperScript script) {
  std::lock_guard lock(state.tools_lock);
  if (own_child_running(slot_of(state, script))) return true;
  const fs::path pid_file = pid_file_of(script);
  const PidFileTest test = pid_file_alive(pid_file, script);
  if (test.state == PidFileState::stale) {
    std::error_code ec;
    fs::remove(pid_file, ec);
  }
  return test.state == PidFileState::running;
}

util::Result<fs::path> resolve_helper_script(HelperScript script, const HelperPlaces& places) {
  const HelperScriptTraits& traits = traits_of(script);
  std::vector<fs::path> candidates;
  if (auto from_env = platform::env_var(traits.env_var)) candidates.emplace_back(*from_env);
  if (traits.reads_llm_settings) {
    if (auto settings = read_helper_json(resolve_app_data_dir() / "self-improve-llm.json");
        settings && settings->is_object()) {
      const auto it = settings->find("script_path");
      if (it != settings->end() && it->is_string()) candidates.emplace_back(it->get<std::string>());
    }
  }
  const fs::path& fallback = script == HelperScript::AiHud ? places.ai_hud_fallback : places.outer_loop_fallback;
  if (fallback.is_absolute()) candidates.push_back(fallback);
  // Beside the program only: a folder the user merely stands in, or one above the program's,
  // must not decide what runs.
  if (places.program && places.program->is_absolute())
    candidates.push_back(places.program->parent_path() / "work" / std::string(traits.file_name));
  for (const fs::path& candidate : candidates) {
    if (!accept_helper_candidate(candidate)) continue;
    std::error_code ec;
    fs::path resolved = fs::absolute(candidate, ec);
    if (ec) resolved = candidate;
    config::log_info(kHelperTarget, "{} resolved to {}", traits.file_name, resolved.string());
    return resolved;
  }
  return util::fail(std::string(traits.not_found));
}

util::Result<ToggleOutcome> toggle_helper_script(BackendState& state, HelperScript script) {
  std::lock_guard lock(state.tools_lock);
  if (own_child_running(slot_of(state, script))) return stop_helper_script(state, script, nullptr);
  // A stale or unreadable pid file is left for the status to remove.
  PidFileTest test = pid_file_alive(pid_file_of(script), script);
  if (test.state == PidFileState::running) return stop_helper_script(state, script, test.process.get());
  auto path = resolve_helper_script(script, state.helper_places);
  if (!path) return util::fail(path.error().message);
  return launch_helper_script(state, script, *path);
}

std::uint64_t count_pending_queue(BackendState& state) {
  std::lock_guard lock(state.tools_lock);
  const SteadyTime now = state.clock.steady_now();
  if (const auto& cache = state.queue_count_cache) {
    if (cache->at > now || std::chrono::duration_cast<std::chrono::seconds>(now - cache->at) < kQueueCountFresh)
      return cache->value;
  }
  // The controller's own rule for where its tuner keeps the queue (beside tuning.json), so a
  // TARVOSSA_TUNING elsewhere moves the count with it.
  const fs::path folder = drive::SelfImprove::default_folder();
  std::uint64_t count = 0;
  std::string queue;
  const auto refused = platform::read_bounded_file(folder / drive::kQueueFileName, drive::kMaxQueueFileBytes, queue);
  if (refused && refused->kind != platform::BoundedReadError::Kind::missing && state.queue_count_cache) {
    // A queue too large to count, or not a plain file, leaves the last count standing.
    state.queue_count_cache->at = now;
    return state.queue_count_cache->value;
  }
  if (!refused && util::is_valid_utf8(queue)) {
    std::set<std::string, std::less<>> processed;
    if (const auto cursor = read_helper_json(folder / "self-improve-outer-cursor.json"); cursor && cursor->is_object()) {
      const auto it = cursor->find("processed_episodes");
      if (it != cursor->end() && it->is_array()) {
        for (const auto& item : *it)
          if (item.is_string()) processed.insert(item.get<std::string>());
      }
    }
    std::string_view rest = queue;
    while (!rest.empty()) {
      const auto feed = rest.find('\n');
      std::string_view line = rest.substr(0, feed);
      rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
      const auto first = line.find_first_not_of(" \t\r\f\v");
      if (first == std::string_view::npos) continue;
      line = line.substr(first, line.find_last_not_of(" \t\r\f\v") - first + 1);
      const auto parsed = util::parse_json(line, drive::kMaxQueueLineDepth);
      if (!parsed || !parsed->is_object()) continue;
      const auto id = parsed->find("episode_id");
      if (id != parsed->end() && id->is_string() && !processed.contains(id->get_ref<const std::string&>())) ++count;
    }
  }
  state.queue_count_cache = QueueCount{now, count};
  return count;
}

}  // namespace drovara::deck::actions

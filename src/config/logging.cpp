/*
 * Holds the process-wide logging state and passes each record first to the observers, then to the
 * installed file logger. init_logging publishes the logger, its level and the terminate handler
 * once, under a mutex; the logging calls read them through atomics without that mutex. A fatal
 * error runs from panic or an uncaught exception through std::terminate and on_terminate to
 * panic_hook, which logs it and hands over to the earlier handler.
 */
#include "config/logging.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "config/app_paths.hpp"
#include "config/file_logger.hpp"
#include "platform/env.hpp"
#include "platform/utf8_path.hpp"

namespace drovara::config {
namespace {

constexpr std::string_view kLoggingTarget = "drovara_config::logging";

// The installed logger lives until the process ends: it is never uninstalled, and records
// logged during static destruction still find it.
std::atomic<FileLogger*> g_logger{nullptr};
std::shared_ptr<FileLogger>* g_logger_owner = nullptr;  // written once under g_install_mu
std::atomic<LogLevel> g_max_level{LogLevel::off};
std::mutex g_install_mu;
std::atomic<std::terminate_handler> g_previous_hook{nullptr};  // the hook found by init_logging

// mu guards both the list and next_id. Ids count up from 1 and are not reused after a removal, so
// an old id cannot remove a later observer.
struct Observers {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, LogObserver>> list;
  std::uint64_t next_id = 1;
};
Observers& observers() {
  static auto* o = new Observers;  // outlives every static that may log while being destroyed
  return *o;
}
// Follows the length of the observer list, so that write_record and log_enabled can skip the mutex
// when nobody observes.
std::atomic<int> g_observer_count{0};

struct PendingPanic {
  std::string message;
  std::string location;
};
// Per thread, because std::terminate runs its handler on the calling thread: on_terminate finds
// the text its own thread's panic left, not another's.
thread_local std::optional<PendingPanic> t_pending_panic;

// Rethrows the exception to find its type, the only way to look inside an exception_ptr. The
// pointer must not be null, which on_terminate tests first.
std::string exception_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so a thrown null gets the fallback
    // text.
    return s != nullptr ? s : "unknown panic payload";
  } catch (...) {
  }
  return "unknown panic payload";
}

[[noreturn]] void on_terminate() {
  std::string message = "unknown panic payload";
  std::string location = "<unknown>";
  // A pending panic wins over the exception in flight, so panic called inside a catch block
  // reports its own message. An exception carries no source position, so its location stays
  // "<unknown>".
  if (t_pending_panic) {
    message = t_pending_panic->message;
    location = t_pending_panic->location;
  } else if (auto e = std::current_exception()) {
    message = exception_message(e);
  }
  panic_hook(message, location);
}

}  // namespace

std::filesystem::path log_dir() {
  if (auto dir = platform::env_var(kLogDirEnv); dir && !dir->empty()) return platform::utf8_path(*dir);
  return app_data_dir() / "logs";
}

std::filesystem::path init_logging(std::string_view log_name) {
  std::string file_name(log_name);
  file_name += ".log";
  std::filesystem::path path = log_dir() / file_name;

  std::lock_guard lock(g_install_mu);
  // Tested under the lock, so of two threads starting together one installs and the other sees the
  // finished logger.
  if (g_logger.load() != nullptr) return path;

  const LogLevelSetting setting = read_log_level(platform::env_var(kLogLevelEnv));
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);

  // Deliberately never freed; see g_logger.
  g_logger_owner = new std::shared_ptr<FileLogger>(std::make_shared<FileLogger>(path, setting));
  spdlog::set_default_logger(*g_logger_owner);
  // Stored before g_logger, so a thread that sees the logger also sees its level.
  g_max_level.store(setting.level);
  g_logger.store(g_logger_owner->get());
  std::terminate_handler previous = std::set_terminate(&on_terminate);
  g_previous_hook.store(previous != nullptr ? previous : &std::abort);
  return path;
}

bool record_enabled(LogLevel level, std::string_view target) {
  const FileLogger* logger = g_logger.load();
  return logger != nullptr && logger->record_enabled(level, target);
}

void write_record(LogLevel level, std::string_view target, std::string_view message) {
  if (g_observer_count.load(std::memory_order_relaxed) > 0) {
    Observers& o = observers();
    // The lock is held while observers run, so an observer that adds or removes observers would
    // block on its own thread.
    std::lock_guard lock(o.mu);
    for (const auto& [id, observer] : o.list) observer(level, target, message);
  }
  if (FileLogger* logger = g_logger.load()) logger->write_record(level, target, message);
}

void flush_logs() {
  if (FileLogger* logger = g_logger.load()) logger->flush();
  (void)std::fflush(stderr);
}

LogLevel max_log_level() { return g_max_level.load(std::memory_order_relaxed); }

bool log_enabled(LogLevel level) {
  // Levels grow with verbosity: with a maximum of info (3), warn (2) passes and debug (4) does
  // not. With an observer present every level passes, since observers see records before
  // filtering. The target is not considered, so the logger may still drop the record.
  return level <= max_log_level() || g_observer_count.load(std::memory_order_relaxed) > 0;
}

std::uint64_t add_log_observer(LogObserver observer) {
  Observers& o = observers();
  std::lock_guard lock(o.mu);
  const std::uint64_t id = o.next_id++;
  o.list.emplace_back(id, std::move(observer));
  g_observer_count.fetch_add(1);
  return id;
}

// An unknown id changes nothing. Because write_record calls observers under the same mutex, the
// removed observer is no longer running once this returns and is not called again.
void remove_log_observer(std::uint64_t id) {
  Observers& o = observers();
  std::lock_guard lock(o.mu);
  for (auto it = o.list.begin(); it != o.list.end(); ++it) {
    if (it->first == id) {
      o.list.erase(it);
      g_observer_count.fetch_sub(1);
      return;
    }
  }
}

void panic_hook(std::string_view message, std::string_view location) {
  // The maximum is also off before init_logging; then the panic is not logged, but the process
  // still ends.
  if (max_log_level() != LogLevel::off) {
    write_record(LogLevel::error, kLoggingTarget, fmt::format("PANIC at {}: {}", location, message));
  }
  (void)std::fflush(stderr);
  // Null until init_logging has stored a handler. The abort below covers that case and a handler
  // that returns, since this function must not.
  if (std::terminate_handler previous = g_previous_hook.load()) previous();
  std::abort();
}

void panic(std::string_view message, SourceLocation where) {
  // The message is copied because on_terminate takes no arguments and must find the text here.
  t_pending_panic = PendingPanic{std::string(message), fmt::format("{}:{}:{}", where.file, where.line, where.column)};
  std::terminate();
}

}  // namespace drovara::config

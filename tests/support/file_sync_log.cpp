/*
 * Defines rename and fsync for the whole program, so its calls land here, go on to the next
 * definition in lookup order and may leave an event. Events share one process-wide list behind a
 * mutex. Constructing a FileSyncLog clears that list and starts recording, destroying it stops, so
 * two logs must not overlap.
 */
#include "support/file_sync_log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace drovara::testing {
namespace {

std::atomic<bool> recording{false};
std::mutex events_mu;
std::vector<std::string> recorded;  // guarded by events_mu

#ifndef _WIN32
void note(std::string event) {
  if (!recording) return;
  std::lock_guard lock(events_mu);
  recorded.push_back(std::move(event));
}

template <class Fn>
Fn next_definition(const char* name) {
  // RTLD_NEXT skips this program's own definition; an ordinary lookup could find the wrapper again
  // and recurse.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
#endif

}  // namespace

FileSyncLog::FileSyncLog() {
  std::lock_guard lock(events_mu);
  recorded.clear();
  recording = true;
}

FileSyncLog::~FileSyncLog() { recording = false; }

std::vector<std::string> FileSyncLog::events() const {
  std::lock_guard lock(events_mu);
  return recorded;
}

}  // namespace drovara::testing

// Windows has no folder flush to watch (a replace is made durable by MoveFileExW's write-through),
// so there nothing is interposed and nothing recorded.
#ifndef _WIN32
extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = drovara::testing::next_definition<int (*)(const char*, const char*)>("rename");
  const int rc = real(from, to);
  if (rc == 0) drovara::testing::note(std::string("rename ") + to);
  return rc;
}

extern "C" int fsync(int fd) {
  static const auto real = drovara::testing::next_definition<int (*)(int)>("fsync");
  struct stat st {};
  if (drovara::testing::recording && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminator, so the text is built from the returned length.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) drovara::testing::note("sync-folder " + std::string(target, static_cast<std::size_t>(n)));
  }
  return real(fd);
}
#endif

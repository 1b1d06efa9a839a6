#include "platform/process_memory.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <string>

namespace drovara::platform {

namespace {

std::uint32_t errno_code() { return static_cast<std::uint32_t>(errno); }

// A pidfd turns readable once its process has ended (also while it awaits its reaping).
bool pidfd_running(NativeHandle fd) {
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::unique_ptr<ProcessMemoryReader> ProcessMemoryReader::open(std::uint32_t pid, std::uint32_t& code) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    code = ESRCH;
    return nullptr;
  }
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    code = errno_code();
    return nullptr;
  }
  std::unique_ptr<ProcessMemoryReader> reader(new ProcessMemoryReader());
  reader->pid_ = pid;
  reader->handle_ = static_cast<NativeHandle>(fd);  // pidfds are close-on-exec
  return reader;
}

ProcessMemoryReader::~ProcessMemoryReader() {
  if (handle_ != kNoNativeHandle) ::close(static_cast<int>(handle_));
}

MemoryCopy ProcessMemoryReader::read(std::uint64_t address, std::span<std::uint8_t> into) const {
  MemoryCopy out;
  iovec local{into.data(), into.size()};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), into.size()};
  const ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid_), &local, 1, &remote, 1, 0);
  if (n < 0) {
    out.failed = true;
    out.code = errno_code();
    return out;
  }
  // The id was looked up by number: only the pidfd tells that it still names the opened process.
  if (!pidfd_running(handle_)) {
    out.failed = true;
    out.code = ESRCH;
    return out;
  }
  out.copied = static_cast<std::uint64_t>(n);
  return out;
}

ModuleBaseAnswer ProcessMemoryReader::main_module_base(std::span<const std::string_view> module_names) const {
  std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
  if (!maps) return {0, ESRCH};
  std::uint64_t lowest = 0;
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path; the path starts at the first '/' after the inode.
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string_view name = file_name_of(std::string_view(line).substr(slash));
    bool wanted = false;
    for (const auto m : module_names) wanted = wanted || name == m;
    if (!wanted) continue;
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), start, 16);
    if (ec != std::errc{} || end == line.data() + line.size() || *end != '-') continue;
    if (lowest == 0 || start < lowest) lowest = start;
  }
  if (!pidfd_running(handle_)) return {0, ESRCH};
  if (lowest == 0) return {0, ENOENT};
  return {lowest, 0};
}

bool ProcessMemoryReader::still_running() const { return pidfd_running(handle_); }

bool allow_memory_readers() {
  // EINVAL: no Yama module, so no restriction to lift.
  return ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) == 0 || errno == EINVAL;
}

}  // namespace drovara::platform

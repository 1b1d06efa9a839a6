#include "platform/process_memory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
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

struct ProcessMemoryReader::Files {
  std::uint32_t pid = 0;
  int pidfd = -1;
  int maps = -1;  // /proc/<pid>/maps as it was when the process was opened
  // Set once the maps file reads empty while the process runs: it has replaced its program, and
  // the next open looks at the new one.
  mutable std::atomic<bool> replaced{false};

  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files() {
    if (maps >= 0) ::close(maps);
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

// The files of the process opened last. Kept past its readers, since the controller drops its
// reader at the end of a cycle and opens the same process again at the start of the next one.
// Replaced when another process is opened or this one has ended, so at most one process's two
// files stay open.
struct LastOpened {
  std::mutex mutex;
  std::shared_ptr<const ProcessMemoryReader::Files> files;
};

LastOpened& last_opened() {
  static LastOpened last;
  return last;
}

}  // namespace

std::unique_ptr<ProcessMemoryReader> ProcessMemoryReader::open(std::uint32_t pid, std::uint32_t& code) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    code = ESRCH;
    return nullptr;
  }
  std::shared_ptr<const Files> files;
  {
    LastOpened& last = last_opened();
    std::lock_guard lock(last.mutex);
    if (last.files && last.files->pid == pid && !last.files->replaced.load(std::memory_order_relaxed) &&
        pidfd_running(last.files->pidfd)) {
      files = last.files;
    } else {
      last.files.reset();  // an ended process's files are not kept for a successor
      auto fresh = std::make_shared<Files>();
      fresh->pid = pid;
      const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
      if (fd < 0) {
        code = errno_code();
        return nullptr;
      }
      fresh->pidfd = static_cast<int>(fd);  // pidfds are close-on-exec
      const std::string path = "/proc/" + std::to_string(pid) + "/maps";
      fresh->maps = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // The maps file was found by number: only the pidfd, still running after the file was
      // opened, tells that it is the pidfd's process's and not a successor's.
      if (fresh->maps < 0 || !pidfd_running(fresh->pidfd)) {
        code = ESRCH;
        return nullptr;
      }
      files = fresh;
      last.files = std::move(fresh);
    }
  }
  std::unique_ptr<ProcessMemoryReader> reader(new ProcessMemoryReader());
  reader->pid_ = pid;
  reader->handle_ = static_cast<NativeHandle>(files->pidfd);
  reader->files_ = std::move(files);
  return reader;
}

ProcessMemoryReader::~ProcessMemoryReader() = default;  // the files close with their last reader or keeper

MemoryCopy ProcessMemoryReader::read(std::uint64_t address, std::span<std::uint8_t> into) const {
  MemoryCopy out;
  iovec local{into.data(), into.size()};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), into.size()};
  // No liveness check per copy: a process that has ended fails the copy with ESRCH itself, and a
  // successor under a recycled id is caught by the module lookup that starts every read sequence
  // and by the game link's liveness check once a cycle.
  const ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid_), &local, 1, &remote, 1, 0);
  if (n < 0) {
    out.failed = true;
    out.code = errno_code();
    return out;
  }
  out.copied = static_cast<std::uint64_t>(n);
  return out;
}

void ProcessMemoryReader::read_ranges(std::span<const MemoryRange> ranges, std::span<MemoryCopy> out) const {
  // At most IOV_MAX (1024) per call; 128 covers every record group the readers make at once and
  // keeps the two arrays at 4 KiB of stack.
  constexpr std::size_t kMaxRanges = 128;
  std::array<iovec, kMaxRanges> local;
  std::array<iovec, kMaxRanges> remote;
  for (std::size_t first = 0; first < ranges.size(); first += kMaxRanges) {
    const std::size_t count = std::min(kMaxRanges, ranges.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      const MemoryRange& r = ranges[first + i];
      local[i] = {r.into.data(), r.into.size()};
      remote[i] = {reinterpret_cast<void*>(static_cast<std::uintptr_t>(r.address)), r.into.size()};
    }
    const ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid_), local.data(), count, remote.data(), count, 0);
    // The copy stops at the first range that cannot be read whole; the ranges before it arrived.
    std::uint64_t arrived = n < 0 ? 0 : static_cast<std::uint64_t>(n);
    for (std::size_t i = 0; i < count; ++i) {
      const MemoryRange& r = ranges[first + i];
      if (arrived >= r.into.size()) {
        arrived -= r.into.size();
        out[first + i] = {r.into.size(), false, 0};
      } else {
        arrived = 0;
        out[first + i] = read(r.address, r.into);
      }
    }
  }
}

namespace {

// The start address of a maps line "start-end perms offset dev inode path" whose path names one
// of `module_names`; 0 for any other line.
std::uint64_t module_start(std::string_view line, std::span<const std::string_view> module_names) {
  // The path starts at the first '/' after the inode.
  const auto slash = line.find('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view name = file_name_of(line.substr(slash));
  bool wanted = false;
  for (const auto m : module_names) wanted = wanted || name == m;
  if (!wanted) return 0;
  std::uint64_t start = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), start, 16);
  if (ec != std::errc{} || end == line.data() + line.size() || *end != '-') return 0;
  return start;
}

// The maps file lists mappings in address order, so the first line of a wanted file is its
// lowest mapping and the read stops there: the libraries mapped above the game are never read.
// The system writes each line of the file as it is read (naming a mapping's file costs it a path
// lookup), and only as many as the read asks for: the reads start small, since the game's own
// mapping comes early (first of all in the stand-in game), and grow for a long list. 0 with
// `code` when none is found.
std::uint64_t first_module_mapping(int maps, std::span<const std::string_view> module_names, std::uint32_t& code) {
  std::array<char, 4096> buffer;
  std::size_t ask = 256;  // bytes: two lines or so, then four times as many per read
  std::string partial;  // a line cut by the end of a chunk
  std::uint64_t found = 0;
  off_t offset = 0;  // each call reads the file from its start: the system writes it anew
  code = ENOENT;
  while (found == 0) {
    const ssize_t n = ::pread(maps, buffer.data(), ask, offset);
    ask = std::min(buffer.size(), ask * 4);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += n;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (found == 0 && !chunk.empty()) {
      const auto newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      if (partial.empty()) {
        found = module_start(chunk.substr(0, newline), module_names);
      } else {
        partial.append(chunk.substr(0, newline));
        found = module_start(partial, module_names);
        partial.clear();
      }
      chunk.remove_prefix(newline + 1);
    }
  }
  if (found == 0 && !partial.empty()) found = module_start(partial, module_names);
  // An address space always has mappings: a file that reads empty shows one that is gone.
  if (offset == 0) code = ESRCH;
  if (found != 0) code = 0;
  return found;
}

}  // namespace

ModuleBaseAnswer ProcessMemoryReader::main_module_base(std::span<const std::string_view> module_names) const {
  std::uint32_t code = 0;
  const std::uint64_t base = first_module_mapping(files_->maps, module_names, code);
  if (code == ESRCH && pidfd_running(handle_)) files_->replaced.store(true, std::memory_order_relaxed);
  if (base == 0) return {0, code};
  return {base, 0};
}

bool ProcessMemoryReader::still_running() const { return pidfd_running(handle_); }

bool allow_memory_readers() {
  // EINVAL: no Yama module, so no restriction to lift.
  return ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) == 0 || errno == EINVAL;
}

}  // namespace drovara::platform

// A process that shares a section the way any program written from the section's byte layout
// might: plain shm_open and mmap (Windows: CreateFileMappingW and MapViewOfFile), no convention
// of ours (no lock, no exclusive creation, no helper of this code base). Tests use it as the
// outside peer this system must live with.
//
//   drovara_outside_peer plugin NAME READY_FILE [MODE]      a game plug-in: header, live telemetry, frames
//   drovara_outside_peer controller NAME READY_FILE [MODE]  a controller: writes only the control block
//   drovara_outside_peer idle                        maps nothing, runs until killed
//
// NAME is the POSIX object name ("/Tarvossa.eut2.u1000"; Windows: the section name itself). READY_FILE
// is created once the bytes are in place. The peer then runs until it is killed. MODE (octal) is
// the mode the object is made with and then set to, whatever the umask; 0600 without. Windows:
// MODE is the security descriptor (SDDL text) the mapping is made with; default security without.
#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr std::size_t kSectionSize = 8192;

#ifdef _WIN32
std::uint32_t own_pid() { return GetCurrentProcessId(); }
void pause_a_tick() { Sleep(20); }

std::wstring wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

std::uint8_t* map_section(const char* name, const char* security) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (security != nullptr &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(security).c_str(), SDDL_REVISION_1,
                                                            &attributes.lpSecurityDescriptor, nullptr))
    return nullptr;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security != nullptr ? &attributes : nullptr,
                                      PAGE_READWRITE, 0, kSectionSize, wide(name).c_str());
  if (mapping == nullptr) return nullptr;
  return static_cast<std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSectionSize));
}
#else
std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }
void pause_a_tick() {
  const timespec tick{0, 20'000'000};
  ::nanosleep(&tick, nullptr);
}

std::uint8_t* map_section(const char* name, const char* mode_text) {
  const unsigned mode = mode_text != nullptr ? static_cast<unsigned>(std::strtoul(mode_text, nullptr, 8)) : 0u;
  const int fd = ::shm_open(name, O_RDWR | O_CREAT, mode != 0 ? static_cast<mode_t>(mode) : 0600);
  if (fd < 0) return nullptr;
  if (mode != 0) (void)::fchmod(fd, static_cast<mode_t>(mode));  // only the owner may; the umask left aside
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  if (static_cast<std::size_t>(st.st_size) < kSectionSize && ::ftruncate(fd, kSectionSize) != 0) return nullptr;
  void* p = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  ::close(fd);
  return static_cast<std::uint8_t*>(p);
}
#endif

// Offsets from the layout table.
constexpr std::size_t kMagic = 0, kLayoutVersion = 4, kTotalSize = 8, kTelemetrySeq = 12, kFrame = 16,
                      kTelemetryActive = 20, kInputAttached = 21, kPaused = 22, kGameId = 904, kGameProcessId = 920,
                      kSessionId = 924, kChannelCount = 948, kControlSeq = 1024, kControlHeartbeat = 1028;

template <class T>
void put(std::uint8_t* s, std::size_t offset, T value) {
  std::memcpy(s + offset, &value, sizeof value);
}
template <class T>
T get(const std::uint8_t* s, std::size_t offset) {
  T value;
  std::memcpy(&value, s + offset, sizeof value);
  return value;
}

// The telemetry seqlock, writer side: odd while bytes 16..1023 change.
void publish(std::uint8_t* s, void (*change)(std::uint8_t*)) {
  const std::uint32_t seq = get<std::uint32_t>(s, kTelemetrySeq);
  put<std::uint32_t>(s, kTelemetrySeq, seq + 1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  change(s);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  put<std::uint32_t>(s, kTelemetrySeq, seq + 2);
}

void play_plugin(std::uint8_t* s) {
  put<std::uint32_t>(s, kMagic, 0x32535445u);
  put<std::uint32_t>(s, kLayoutVersion, 5);
  put<std::uint32_t>(s, kTotalSize, 1112);
  put<std::uint32_t>(s, kTelemetrySeq, 0);
  publish(s, [](std::uint8_t* b) {
    b[kTelemetryActive] = 1;
    b[kInputAttached] = 1;
    b[kPaused] = 0;
    std::memcpy(b + kGameId, "eut2", 4);
    put<std::uint32_t>(b, kGameProcessId, own_pid());
    put<std::uint64_t>(b, kSessionId, 0x0DD5'EC7E'0000'0001ULL);
    put<std::uint32_t>(b, kChannelCount, 64);
  });
}

void play_controller(std::uint8_t* s) {
  put<std::uint32_t>(s, kControlSeq, 40);
  put<std::uint32_t>(s, kControlHeartbeat, 1234);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "idle") == 0) {
    for (;;) pause_a_tick();
  }
  if (argc != 4 && argc != 5) return 2;
  const bool plugin = std::strcmp(argv[1], "plugin") == 0;
  if (!plugin && std::strcmp(argv[1], "controller") != 0) return 2;

  std::uint8_t* s = map_section(argv[2], argc == 5 ? argv[4] : nullptr);
  if (s == nullptr) return 3;

  if (plugin) play_plugin(s);
  else play_controller(s);

  std::FILE* ready = std::fopen(argv[3], "w");
  if (ready == nullptr) return 4;
  std::fclose(ready);

  for (;;) {
    pause_a_tick();
    if (plugin) publish(s, [](std::uint8_t* b) { put<std::uint32_t>(b, kFrame, get<std::uint32_t>(b, kFrame) + 1); });
  }
}

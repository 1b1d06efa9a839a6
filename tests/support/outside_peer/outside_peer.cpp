// A process that shares a section the way any program written from the section's byte layout
// might: plain shm_open and mmap, no convention of ours (no lock, no exclusive creation, no
// helper of this code base). Tests use it as the outside peer this system must live with.
//
//   drovara_outside_peer plugin NAME READY_FILE      a game plug-in: header, live telemetry, frames
//   drovara_outside_peer controller NAME READY_FILE  a controller: writes only the control block
//
// NAME is the POSIX object name ("/Tarvossa.eut2"). READY_FILE is created once the bytes are in
// place. The peer then runs until it is killed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t kSectionSize = 8192;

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
    put<std::uint32_t>(b, kGameProcessId, static_cast<std::uint32_t>(::getpid()));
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
  if (argc != 4) return 2;
  const bool plugin = std::strcmp(argv[1], "plugin") == 0;
  if (!plugin && std::strcmp(argv[1], "controller") != 0) return 2;

  const int fd = ::shm_open(argv[2], O_RDWR | O_CREAT, 0600);
  if (fd < 0) return 3;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 3;
  if (static_cast<std::size_t>(st.st_size) < kSectionSize && ::ftruncate(fd, kSectionSize) != 0) return 3;
  void* p = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 3;
  ::close(fd);
  auto* s = static_cast<std::uint8_t*>(p);

  if (plugin) play_plugin(s);
  else play_controller(s);

  std::FILE* ready = std::fopen(argv[3], "w");
  if (ready == nullptr) return 4;
  std::fclose(ready);

  for (;;) {
    const timespec tick{0, 20'000'000};
    ::nanosleep(&tick, nullptr);
    if (plugin) publish(s, [](std::uint8_t* b) { put<std::uint32_t>(b, kFrame, get<std::uint32_t>(b, kFrame) + 1); });
  }
}

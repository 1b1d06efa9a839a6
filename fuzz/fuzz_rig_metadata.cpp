// The rig metadata file is written by another program; any bytes in it must be refused cleanly.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "shm/rig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Being static, the path is built on the first call and reused for later inputs, so each run
  // overwrites one file instead of leaving many.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("drovara-fuzz-rig-" + std::to_string(reinterpret_cast<std::uintptr_t>(&size)) + ".json");
  {
    // The enclosing scope closes the stream, which flushes the bytes to disk before
    // load_rig_metadata opens the same path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  drovara::shm::TelemetrySnapshot frame;
  frame.game_id = "eut2";
  frame.game_process_id = 4242;
  frame.session_id = 77;
  frame.rig_metadata_schema = 1;
  frame.rig_metadata_seq = 3;
  const auto result = drovara::shm::rig::load_rig_metadata(frame, path);
  (void)drovara::shm::rig::truck_wheelbase(result);
  return 0;
}

#include "support/outside_peer.hpp"

#include <fstream>
#include <stdexcept>

#include "platform/shared_section.hpp"
#include "support/eventually.hpp"

#ifndef DROVARA_OUTSIDE_PEER
#define DROVARA_OUTSIDE_PEER ""  // no peer program on this system: starting one fails
#endif

namespace drovara::testing {

OutsidePeer::OutsidePeer(Role role, const std::string& section_name) {
  const auto os_name = platform::posix_section_name(section_name);
  if (!os_name) throw std::invalid_argument("bad section name");
  const auto ready = dir_ / "ready";
  platform::OsError err;
  child_ = platform::ChildProcess::spawn(DROVARA_OUTSIDE_PEER,
                                         {role == Role::Plugin ? "plugin" : "controller", *os_name, ready.string()}, err);
  if (!child_) throw std::runtime_error(err.message);
  if (!eventually([&] { return std::filesystem::exists(ready) || child_->try_wait().has_value(); }) ||
      !std::filesystem::exists(ready))
    throw std::runtime_error("the outside peer did not get ready");
}

OutsidePeer::~OutsidePeer() = default;  // the child is killed and reaped

std::unique_ptr<platform::ChildProcess> unrelated_process() {
  platform::OsError err;
  auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"}, err);
  if (!child) throw std::runtime_error(err.message);
  return child;
}

int mappings_in_this_process(const std::string& section_name) {
  const auto os_name = platform::posix_section_name(section_name);
  if (!os_name) return 0;
  const std::string path = "/dev/shm" + *os_name;
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find(path);
    if (at != std::string::npos && (at + path.size() == line.size() || line[at + path.size()] == ' ')) ++count;
  }
  return count;
}

}  // namespace drovara::testing

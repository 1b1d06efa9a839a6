#include "support/outside_peer.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "platform/shared_section.hpp"
#include "support/eventually.hpp"

#ifdef _WIN32
// Only for counting this process's views below: the platform layer has no reason to offer that.
#include <windows.h>
#endif

#ifndef DROVARA_OUTSIDE_PEER
#define DROVARA_OUTSIDE_PEER ""  // no peer program on this system: starting one fails
#endif

namespace drovara::testing {

OutsidePeer::OutsidePeer(Role role, const std::string& section_name, const PeerMaker& maker) {
  const auto os_name = maker.name_of != nullptr ? platform::posix_section_name(section_name, maker.name_of->uid)
                                                : platform::section_object_name(section_name);
  if (!os_name || os_name->empty()) throw std::invalid_argument("bad section name");
  const auto ready = dir_ / "ready";
  std::vector<std::string> args{role == Role::Plugin ? "plugin" : "controller", *os_name, ready.string()};
#ifdef _WIN32
  if (maker.security != nullptr) args.emplace_back(maker.security);
#else
  if (maker.mode != 0) {
    char mode[12];  // any unsigned in octal
    std::snprintf(mode, sizeof mode, "%o", maker.mode);
    args.emplace_back(mode);
  }
#endif
  CommandLine line{DROVARA_OUTSIDE_PEER, std::move(args)};
  if (maker.user != nullptr) {
    // The other account writes its ready mark into our folder.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    line = as_user(*maker.user, line.program, line.args);
  }
  platform::OsError err;
  child_ = platform::ChildProcess::spawn(line.program, line.args, err);
  if (!child_) throw std::runtime_error(err.message);
  if (!eventually([&] { return std::filesystem::exists(ready) || child_->try_wait().has_value(); }) ||
      !std::filesystem::exists(ready))
    throw std::runtime_error("the outside peer did not get ready");
}

OutsidePeer::~OutsidePeer() = default;  // the child is killed and reaped

std::unique_ptr<platform::ChildProcess> unrelated_process() {
  platform::OsError err;
  auto child = platform::ChildProcess::spawn(DROVARA_OUTSIDE_PEER, {"idle"}, err);
  if (!child) throw std::runtime_error(err.message);
  return child;
}

std::unique_ptr<platform::ChildProcess> ended_process() {
  platform::OsError err;
  auto child = platform::ChildProcess::spawn(DROVARA_OUTSIDE_PEER, {}, err);  // refuses to run without a role
  if (!child) throw std::runtime_error(err.message);
  child->wait();
  return child;
}

#ifdef _WIN32
// Windows names no section in a view's description, so a view is recognised by its bytes: each
// other view of the section sees a change made through a fresh view of it at once. The probe is
// the section's last byte, which the layout leaves unused, and it is put back at once. With no
// holder left the section is gone, and the fresh view finds it new.
int mappings_in_this_process(const std::string& section_name) {
  platform::OsError err;
  auto probe = platform::SharedSection::open(section_name, 8192, err);
  if (!probe || !probe->existed()) return 0;
  volatile std::uint8_t* const mark = probe->data() + 8191;
  const std::uint8_t original = *mark;
  int count = 0;
  MEMORY_BASIC_INFORMATION info{};
  for (auto* at = static_cast<std::uint8_t*>(nullptr); VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<std::uint8_t*>(info.BaseAddress) + info.RegionSize) {
    auto* base = static_cast<std::uint8_t*>(info.BaseAddress);
    if (info.Type != MEM_MAPPED || info.State != MEM_COMMIT || info.BaseAddress != info.AllocationBase ||
        info.RegionSize < 8192 || base == probe->data() || (info.Protect & (PAGE_READWRITE | PAGE_READONLY)) == 0)
      continue;
    volatile const std::uint8_t* other = base + 8191;
    bool same = true;
    for (const std::uint8_t value : {static_cast<std::uint8_t>(original ^ 0x5A), original}) {
      *mark = value;
      same = same && *other == value;
    }
    if (same) ++count;
  }
  *mark = original;
  return count;
}
#else
int mappings_in_this_process(const std::string& section_name) {
  const auto os_name = platform::section_object_name(section_name);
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
#endif

}  // namespace drovara::testing

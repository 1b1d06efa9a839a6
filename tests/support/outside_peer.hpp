#pragma once
// Outside holders of a shared section, for tests of what the section layer, the plug-in and the
// controller do to bytes that are not theirs: a separate program that maps the section with
// plain system calls (tests/support/outside_peer), and an unrelated process whose id can stand
// in for a crashed owner's reused one.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/process.hpp"
#include "support/second_user.hpp"
#include "support/temp_env.hpp"

namespace drovara::testing {

// How an outside peer makes the object. Linux: under which account (this one when null) and with
// which mode (0: 0600 less the umask, and an existing object's mode left alone). Windows: with
// which security descriptor, as SDDL text (null: default security).
struct PeerMaker {
  const SecondUser* user = nullptr;
  unsigned mode = 0;
  const char* security = nullptr;
  // Linux: the object goes where this user's section of the name lies (each user has their own);
  // null: where ours does.
  const SecondUser* name_of = nullptr;
};

class OutsidePeer {
 public:
  enum class Role {
    Plugin,      // writes a valid header and live telemetry naming itself the game, counts frames
    Controller,  // writes only the control block: control_seq 40, control_heartbeat 1234
  };
  // Starts the peer on `section_name` and waits until its bytes are in place. Throws on failure.
  OutsidePeer(Role role, const std::string& section_name, const PeerMaker& maker = {});
  ~OutsidePeer();

  std::uint32_t pid() const { return child_->pid(); }
  platform::ChildProcess& process() { return *child_; }

 private:
  TempDir dir_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// A running process that maps no section (the peer, idle), killed when the object goes.
std::unique_ptr<platform::ChildProcess> unrelated_process();
// A process that has run and ended, reaped: its id names no running process.
std::unique_ptr<platform::ChildProcess> ended_process();

// How many mappings of the section this process holds, whoever made them.
int mappings_in_this_process(const std::string& section_name);

}  // namespace drovara::testing

#pragma once
// A second local account, for tests of what another user on the machine can do to this user's
// shared objects. Only root can make one: the account is added for the test process with
// useradd and removed with userdel when the process ends. Elsewhere (not root, Windows) there is
// none and the reason says why, for the test's skip.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drovara::testing {

struct SecondUser {
  std::string name;
  std::uint32_t uid = 0;
};

// The account (made on first use), or nothing with `why_not` filled.
const SecondUser* second_user(std::string& why_not);

struct CommandLine {
  std::filesystem::path program;
  std::vector<std::string> args;
};
// The command line that runs `program` `args` as `user` (setpriv, with the user's own group and
// no supplementary groups).
CommandLine as_user(const SecondUser& user, const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace drovara::testing

#include "support/second_user.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_spawn.hpp"
#include "platform/program_path.hpp"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace drovara::testing {
namespace {

#ifndef _WIN32
bool run(const std::string& program, const std::vector<std::string>& args) {
  platform::OsError error;
  const auto exit = platform::run_process(program, args, error);
  return exit && exit->success();
}

// Removes the account again when the test process ends.
struct Account {
  SecondUser user;
  ~Account() { run("/usr/sbin/userdel", {user.name}); }
};

std::unique_ptr<Account> make_account(std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "needs root to add a second local user (useradd); run the test as root to see another user's section";
    return nullptr;
  }
  for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setpriv"}) {
    if (::access(tool, X_OK) != 0) {
      why_not = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  const std::string name = "drovara-t" + std::to_string(platform::current_process_id());
  // Other tests may add users at the same moment: useradd then cannot lock the account files
  // for a moment and says so with status 10.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (run("/usr/sbin/useradd", {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name})) {
      const passwd* entry = ::getpwnam(name.c_str());
      if (entry == nullptr) break;
      auto account = std::make_unique<Account>();
      account->user = SecondUser{name, static_cast<std::uint32_t>(entry->pw_uid)};
      // The account runs the project's programs (the stand-in game, the plug-in, the outside
      // peer) from the build folder, beside this test program. A checkout inside a folder
      // closed to others (mktemp -d makes 0700 ones) keeps it out of all of them: the tests
      // then skip with that reason instead of failing on a load the system refuses.
      const auto self = platform::current_executable_path();
      if (self) {
        const CommandLine probe = as_user(account->user, "/usr/bin/test", {"-x", self->string()});
        if (!run(probe.program.string(), probe.args)) {
          why_not = "the second local user " + name + " cannot reach the build folder (" + self->parent_path().string() +
                    "): it or a folder above it is closed to other users";
          return nullptr;  // the account is removed again here
        }
      }
      return account;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  why_not = "useradd " + name + " failed";
  return nullptr;
}
#endif

}  // namespace

const SecondUser* second_user(std::string& why_not) {
#ifdef _WIN32
  why_not = "no second local account can be made under Wine; the section tests make foreign owners and access lists instead";
  return nullptr;
#else
  static std::string reason;
  static const std::unique_ptr<Account> account = make_account(reason);
  why_not = reason;
  return account ? &account->user : nullptr;
#endif
}

CommandLine as_user(const SecondUser& user, const std::filesystem::path& program, const std::vector<std::string>& args) {
  CommandLine line{"/usr/bin/setpriv", {"--reuid=" + user.name, "--regid=" + user.name, "--clear-groups", "--", program.string()}};
  line.args.insert(line.args.end(), args.begin(), args.end());
  return line;
}

}  // namespace drovara::testing

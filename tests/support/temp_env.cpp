#include "support/temp_env.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/known_folder.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/shared_section.hpp"

namespace drovara::testing {
namespace fs = std::filesystem;

namespace {

// Shared sections outlive their users (nothing may remove one that a process might still map),
// so the names a test program made up are removed when it exits. A test uses such a name as it
// is or with a suffix (".eut2"), so every section whose name starts with one goes.
class IssuedNames {
 public:
  void add(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }
  ~IssuedNames() {
    std::error_code ec;
    for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      for (const auto& name : names_) {
        if (entry.rfind(name, 0) == 0) {
          std::error_code gone;
          fs::remove(it->path(), gone);  // the object itself, whoever's name it was made under
          break;
        }
      }
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

IssuedNames& issued_names() {
  static IssuedNames names;
  return names;
}

}  // namespace

std::string unique_name(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::string name = prefix + "-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(counter++) +
                     "-" + std::to_string(rd() % 1000000);
  issued_names().add(name);
  return name;
}

namespace {

// The environment variable that hands the n-th folder of the running test to a death-test child.
std::string inherited_folder_variable() {
  static std::mutex mu;
  static const ::testing::TestInfo* test = nullptr;
  static unsigned made = 0;
  std::lock_guard lock(mu);
  const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
  if (current != test) {
    test = current;
    made = 0;
  }
  return "DROVARA_TEST_FOLDER_" + std::to_string(made++);
}

}  // namespace

TempDir::TempDir() {
  const std::string variable = inherited_folder_variable();
  if (::testing::internal::InDeathTestChild()) {
    if (auto inherited = platform::env_var(variable); inherited && fs::is_directory(*inherited)) {
      path_ = *inherited;
      return;
    }
  }
  for (int i = 0; i < 100; ++i) {
    fs::path candidate = fs::temp_directory_path() / unique_name("drovara-test");
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      inherited_variable_ = variable;
      platform::set_env_var(variable, path_.string());
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  if (inherited_variable_.empty()) return;
  platform::unset_env_var(inherited_variable_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
  for (const auto& [n, v] : saved_)
    if (n == name) return;
  saved_.emplace_back(name, platform::env_var(name));
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  platform::set_env_var(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  platform::unset_env_var(name);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) platform::set_env_var(it->first, *it->second);
    else platform::unset_env_var(it->first);
  }
}

std::string folder_as_file_error() {
#ifdef _WIN32
  const std::string text = platform::os_error_text(5);
  return text.substr(0, text.find(" (os error"));
#else
  return "Is a directory";
#endif
}

std::optional<fs::path> roaming_folder_without_appdata() {
#ifdef _WIN32
  return platform::known_folder(platform::KnownFolder::roaming_app_data);
#else
  return std::nullopt;
#endif
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace drovara::testing

#include "platform/shared_section.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace drovara::platform {
namespace {

// glibc keeps POSIX shared-memory objects as files here; the user sees, and removes, them here.
std::string object_path(const std::string& os_name) { return "/dev/shm" + os_name; }

std::string user_text(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const std::string id = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return "user " + std::string(found->pw_name) + " (" + id + ")";
  return id;
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The names are well known, so another local user can make the object before we do; whoever can
// open it reads the telemetry and writes the control block, that is, drives the game. Only an
// object of our own user that nobody else may open is ours.
bool ours_alone(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// What stands under the name and is no shared-memory object at all (a symbolic link, which the
// open does not follow, a folder, a FIFO), in words; none for a plain file.
std::optional<std::string> not_an_object(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

std::optional<OsError> foreign_object(const std::string& os_name, const struct stat& st) {
  const auto kind = not_an_object(st);
  if (!kind && ours_alone(st)) return std::nullopt;
  const std::string path = object_path(os_name);
  const std::string way_out = "; remove it (rm " + path +
                              ", as its owner or root) or set TARVOSSA_SHM to a name of your own for both the game "
                              "and Drovara";
  if (kind) {
    return OsError{ELOOP, "shared memory " + path + " is " + *kind + " of " + user_text(st.st_uid) +
                              ", not a shared-memory object" + way_out};
  }
  if (st.st_uid != ::geteuid()) {
    return OsError{EACCES, "shared memory " + path + " belongs to " + user_text(st.st_uid) + ", not to " +
                               user_text(::geteuid()) + way_out};
  }
  if ((st.st_mode & 077) != 0) {
    return OsError{EACCES, "shared memory " + path + " may be opened by group or others (mode " +
                               octal_mode(st.st_mode) + ")" + way_out};
  }
  return std::nullopt;
}

OsError call_failed(const char* call, const std::string& os_name) {
  return last_os_error(std::string(call) + "(" + os_name + ") failed");
}

}  // namespace

struct SharedSection::Handle {
  std::string name;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool existed = false;
  // The object's identity, which a mapping line in /proc/<pid>/maps names; a section recreated
  // under the same name is another object.
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // where the name's object is found, for still_named
};

std::optional<std::string> section_object_name(std::string_view name) {
  return posix_section_name(name, ::geteuid());
}

std::unique_ptr<SharedSection> SharedSection::open(std::string_view name, std::size_t size, OsError& error) {
  const auto os_name = section_object_name(name);
  if (!os_name) {
    error = OsError{ENAMETOOLONG, "invalid shared memory name \"" + std::string(name) + "\""};
    return nullptr;
  }
  // Exclusive creation tells a new object from an existing one. Between a failed create and the
  // plain open a tool may have removed the name; then try again.
  for (int round = 0; round < 16; ++round) {
    bool created = true;
    int fd = ::shm_open(os_name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::shm_open(os_name->c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) {
      error = call_failed("shm_open", *os_name);
      // Refused: most likely another user's object, or something that is no object at all (a
      // symbolic link the open does not follow); then say what and whose, and what to do.
      struct stat st {};
      if (::lstat(object_path(*os_name).c_str(), &st) == 0) {
        if (auto foreign = foreign_object(*os_name, st)) error = *foreign;
      }
      return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error = call_failed("fstat", *os_name);
      ::close(fd);
      return nullptr;
    }
    // Judged on the open object itself, so a name swapped meanwhile cannot slip past.
    if (auto foreign = foreign_object(*os_name, st)) {
      error = *foreign;
      ::close(fd);
      return nullptr;
    }
    // A new object has no bytes yet, and one whose creator has not sized it yet neither: growing
    // adds zeros and leaves what is there alone, so whoever comes first may do it.
    if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      error = call_failed("ftruncate", *os_name);
      ::close(fd);
      return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      error = call_failed("mmap", *os_name);
      ::close(fd);
      return nullptr;
    }
    ::close(fd);  // the mapping keeps the object
    auto handle = std::make_unique<Handle>();
    handle->name = std::string(name);
    handle->data = static_cast<std::uint8_t*>(p);
    handle->size = size;
    handle->existed = !created;
    handle->device = st.st_dev;
    handle->inode = st.st_ino;
    handle->path = object_path(*os_name);
    return std::unique_ptr<SharedSection>(new SharedSection(std::move(handle)));
  }
  error = OsError{EAGAIN, "shared memory " + *os_name + " keeps vanishing"};
  return nullptr;
}

std::string section_open_failure_line(const OsError& error) { return error.message; }

bool SharedSection::remove(std::string_view name) {
  const auto os_name = section_object_name(name);
  return os_name && ::shm_unlink(os_name->c_str()) == 0;
}

SharedSection::SharedSection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

SharedSection::~SharedSection() { close(); }

bool SharedSection::existed() const { return handle_->existed; }
std::uint8_t* SharedSection::data() const { return handle_->data; }
std::size_t SharedSection::size() const { return handle_->size; }
const std::string& SharedSection::name() const { return handle_->name; }

bool SharedSection::still_named() const {
  if (handle_->data == nullptr) return false;
  // A stat of the name costs a path lookup, against the two opens, the map and the unmap that a
  // new open of it takes. Not followed: a link put under the name is not the object.
  struct stat st {};
  if (::lstat(handle_->path.c_str(), &st) != 0) return false;
  return st.st_dev == handle_->device && st.st_ino == handle_->inode && ours_alone(st) &&
         static_cast<std::size_t>(st.st_size) >= handle_->size;
}

void SharedSection::close() {
  if (handle_->data != nullptr) {
    ::munmap(handle_->data, handle_->size);
    handle_->data = nullptr;
  }
}

namespace {

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode path". True when it
// maps the object (device, inode).
bool maps_object(std::string_view line, dev_t device, ino_t inode) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::size_t pos = 0;
  auto next_field = [&]() -> std::string_view {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t begin = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(begin, pos - begin);
  };
  next_field();  // address range
  next_field();  // permissions
  next_field();  // offset
  const std::string_view dev = next_field();
  const std::string_view ino = next_field();
  const std::size_t colon = dev.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned major_no = 0, minor_no = 0;
  unsigned long long ino_no = 0;
  const auto parse = [](std::string_view text, auto& value, int base) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return r.ec == std::errc{} && r.ptr == text.data() + text.size() && !text.empty();
  };
  if (!parse(dev.substr(0, colon), major_no, 16) || !parse(dev.substr(colon + 1), minor_no, 16) ||
      !parse(ino, ino_no, 10))
    return false;
  return ino_no == static_cast<unsigned long long>(inode) && major_no == major(device) && minor_no == minor(device);
}

}  // namespace

bool SharedSection::held_by(std::uint32_t pid) const {
  if (!process_alive(pid)) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/maps";
  std::FILE* maps = std::fopen(path.c_str(), "re");
  if (maps == nullptr) return errno != ENOENT && errno != ESRCH;  // not ours to inspect: it may hold it
  bool found = false;
  std::string line;
  char buffer[4096];
  while (!found && std::fgets(buffer, sizeof buffer, maps) != nullptr) {
    line += buffer;
    if (line.empty() || line.back() != '\n') continue;  // a long path: read on to the line's end
    found = maps_object(line, handle_->device, handle_->inode);
    line.clear();
  }
  if (!found && !line.empty()) found = maps_object(line, handle_->device, handle_->inode);
  std::fclose(maps);
  return found;
}

}  // namespace drovara::platform

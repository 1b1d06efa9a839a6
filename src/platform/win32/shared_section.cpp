#include "platform/shared_section.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <memory>

#include "platform/process.hpp"
#include "platform/win32/object_security.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform {
namespace {

constexpr const char* kRefusalStart = "shared memory ";

// The names are well known, and a "Local\" name is shared by every process of the session,
// another user's too (one started with runas, say): whoever made the mapping first decides who
// may open it, and whoever may open it reads the telemetry and writes the control block, that
// is, drives the game. Ours is one that our user (or the machine's administrators or the
// system, who may do anything anyway) owns and that grants nobody else anything. A mapping with
// no owner at all comes from an object server that keeps no security, as Wine's, which serves
// one user only.
std::optional<OsError> foreign_mapping(HANDLE mapping, std::string_view name) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc = GetSecurityInfo(mapping, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &raw);
  if (rc != ERROR_SUCCESS) {
    return OsError{static_cast<int>(rc), "GetSecurityInfo(" + std::string(name) + ") failed: " + std::to_string(rc)};
  }
  std::unique_ptr<void, win32::LocalFreeDeleter> descriptor(raw);
  if (owner == nullptr) return std::nullopt;
  const win32::Sid me = win32::current_user_sid();
  const std::string way_out =
      "; end the program that holds it or set TARVOSSA_SHM to a name of your own for both the game and Drovara";
  const std::string object = kRefusalStart + std::string(name);
  if (!win32::trusted_principal(owner)) {
    const std::string mine = me.empty() ? std::string("the current user")
                                        : win32::account_text(const_cast<std::uint8_t*>(me.data()));
    return OsError{ERROR_ACCESS_DENIED, object + " belongs to " + win32::account_text(owner) + ", not to " + mine + way_out};
  }
  if (dacl == nullptr) {
    return OsError{ERROR_ACCESS_DENIED, object + " may be opened by everyone (it has no access list)" + way_out};
  }
  // Another process of this very logon session is us as well (the system's default access list
  // names the session's logon SID).
  const auto session_or_trusted = [](PSID sid) { return win32::trusted_principal(sid) || win32::in_own_logon_session(sid); };
  if (auto other = win32::untrusted_grantee(*dacl, session_or_trusted)) {
    return OsError{ERROR_ACCESS_DENIED, object + " may be opened by others (" + *other + ")" + way_out};
  }
  return std::nullopt;
}

}  // namespace

// The section is a named mapping backed by the paging file: the system creates it zero-filled,
// keeps it while any process holds a handle or a view, and removes it with the last one, so
// nothing here ever has to (and nothing here can take it away from another holder).
struct SharedSection::Handle {
  std::string name;
  HANDLE mapping = nullptr;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool existed = false;
};

std::unique_ptr<SharedSection> SharedSection::open(std::string_view name, std::size_t size, OsError& error) {
  if (name.empty()) {
    error = OsError{ERROR_INVALID_NAME, "invalid shared memory name \"\""};
    return nullptr;
  }
  const std::wstring wide_name = win32::widen(name);
  const auto size64 = static_cast<std::uint64_t>(size);
  // A new mapping gets the token's default access list (this user, the system, this logon
  // session). An existing mapping is opened as it is: its size and bytes stay untouched.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
                                      static_cast<DWORD>(size64 & 0xFFFFFFFF), wide_name.c_str());
  // Read at once: the creation's code (ERROR_ALREADY_EXISTS on success) is what tells a new
  // section from an existing one.
  const DWORD create_code = GetLastError();
  if (mapping == nullptr) {
    error = OsError{static_cast<int>(create_code),
                    "CreateFileMappingW(" + std::string(name) + ") failed: " + std::to_string(create_code)};
    return nullptr;
  }
  const bool existed = create_code == ERROR_ALREADY_EXISTS;
  // Judged on the opened mapping itself before a byte of it is read or written.
  if (existed) {
    if (auto foreign = foreign_mapping(mapping, name)) {
      CloseHandle(mapping);
      error = *foreign;
      return nullptr;
    }
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    const DWORD code = GetLastError();
    CloseHandle(mapping);
    error = OsError{static_cast<int>(code), "MapViewOfFile(" + std::string(name) + ") failed: " + std::to_string(code)};
    return nullptr;
  }
  auto handle = std::make_unique<Handle>();
  handle->name = std::string(name);
  handle->mapping = mapping;
  handle->data = static_cast<std::uint8_t*>(view);
  handle->size = size;
  handle->existed = existed;
  return std::unique_ptr<SharedSection>(new SharedSection(std::move(handle)));
}

std::string section_open_failure_line(const OsError& error) {
  if (error.message.rfind(kRefusalStart, 0) == 0) return error.message;  // says whose and what to do
  return "CreateFileMappingW failed (" + std::to_string(error.code) + ")";
}

// Names vanish with their last handle: there is never anything to remove.
bool SharedSection::remove(std::string_view) { return false; }

// The system takes the name as it stands; a name without a namespace, or with "Local\", is kept
// in the caller's session, which is its user's alone.
std::optional<std::string> section_object_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

SharedSection::SharedSection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

SharedSection::~SharedSection() { close(); }

bool SharedSection::existed() const { return handle_->existed; }
std::uint8_t* SharedSection::data() const { return handle_->data; }
std::size_t SharedSection::size() const { return handle_->size; }
const std::string& SharedSection::name() const { return handle_->name; }

// Windows keeps no list of another process's mappings that is cheap to read (walking its handle
// table or its address space needs debugging rights over it), so a running process with that id
// counts as holding the section, and one we may not inspect counts as running. What a reused id
// could fake here, the header's session and the frame counter's progress still tell apart.
bool SharedSection::held_by(std::uint32_t pid) const { return process_alive(pid); }

// While this handle is open the name cannot be given to another section: an open of it opens
// this one, whoever opens it.
bool SharedSection::still_named() const { return handle_->mapping != nullptr; }

void SharedSection::close() {
  if (handle_->data != nullptr) {
    UnmapViewOfFile(handle_->data);
    handle_->data = nullptr;
  }
  if (handle_->mapping != nullptr) {
    CloseHandle(handle_->mapping);
    handle_->mapping = nullptr;
  }
}

}  // namespace drovara::platform

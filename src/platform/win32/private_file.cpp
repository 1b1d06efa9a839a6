#include "platform/private_file.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/win32/object_security.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform {
using win32::current_user_sid;
using win32::LocalFreeDeleter;

PrivateFileCreate create_private_file(const std::filesystem::path& path, std::string_view bytes, OsError& error) {
  std::vector<std::uint8_t> sid = current_user_sid();
  if (sid.empty()) {
    error = last_os_error("current user");
    return PrivateFileCreate::failed;
  }
  // A protected DACL with one entry, full access for the current user; nothing inherited from
  // the folder.
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  PACL raw_acl = nullptr;
  if (const DWORD rc = SetEntriesInAclW(1, &access, nullptr, &raw_acl); rc != ERROR_SUCCESS) {
    error = OsError{static_cast<int>(rc), "SetEntriesInAclW: " + os_error_text(static_cast<int>(rc))};
    return PrivateFileCreate::failed;
  }
  std::unique_ptr<ACL, LocalFreeDeleter> acl(raw_acl);
  SECURITY_DESCRIPTOR sd{};
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, acl.get(), FALSE);
  SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};

  std::random_device rd;
  const std::filesystem::path temp =
      path.wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(rd());
  win32::UniqueHandle h(
      CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    error = last_os_error("CreateFileW(" + temp.string() + ")");
    return PrivateFileCreate::failed;
  }
  if (!win32::write_all(h.get(), bytes) || !FlushFileBuffers(h.get())) {
    error = last_os_error("WriteFile(" + temp.string() + ")");
    h.reset();
    DeleteFileW(temp.c_str());
    return PrivateFileCreate::failed;
  }
  h.reset();
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces a file, so two processes racing to
  // create it agree on the first one's content. A move within the folder keeps the DACL.
  if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return PrivateFileCreate::created;
  const DWORD code = GetLastError();
  DeleteFileW(temp.c_str());
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return PrivateFileCreate::exists;
  SetLastError(code);
  error = last_os_error("MoveFileExW(" + path.string() + ")");
  return PrivateFileCreate::failed;
}

bool is_private_file(const std::filesystem::path& path, OsError& error) {
  error = {};
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = last_os_error("GetFileAttributesW(" + path.string() + ")");
    return false;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw_sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                         &dacl, nullptr, &raw_sd);
  if (rc != ERROR_SUCCESS) {
    error = OsError{static_cast<int>(rc), "GetNamedSecurityInfoW(" + path.string() + "): " +
                                              os_error_text(static_cast<int>(rc))};
    return false;
  }
  std::unique_ptr<void, LocalFreeDeleter> sd(raw_sd);
  std::vector<std::uint8_t> me = current_user_sid();
  if (me.empty() || owner == nullptr || !EqualSid(owner, me.data())) return false;
  if (dacl == nullptr) return false;  // a null DACL grants everyone everything
  // Every entry that allows anything must name the current user or the system itself, which reads
  // every file on the machine whatever the DACL says (Windows gives it to new files by default,
  // and Wine always reports it).
  return !win32::untrusted_grantee(*dacl, [&](PSID sid) {
    return EqualSid(sid, me.data()) || IsWellKnownSid(sid, WinLocalSystemSid);
  });
}

}  // namespace drovara::platform

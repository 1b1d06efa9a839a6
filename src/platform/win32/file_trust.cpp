#include "platform/file_trust.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <array>

namespace drovara::platform {

bool writable_by_others(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return true;
  // No access list at all lets everyone do everything.
  bool open = dacl == nullptr;
  // Everyone, Authenticated Users, Users.
  constexpr std::array<const wchar_t*, 3> kOthers = {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545"};
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE;
  for (const wchar_t* text : kOthers) {
    if (open) break;
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid)) continue;
    TRUSTEE_W trustee{};
    BuildTrusteeWithSidW(&trustee, sid);
    ACCESS_MASK rights = 0;
    if (GetEffectiveRightsFromAclW(dacl, &trustee, &rights) != ERROR_SUCCESS || (rights & kWrite) != 0) open = true;
    LocalFree(sid);
  }
  LocalFree(descriptor);
  return open;
}

}  // namespace drovara::platform

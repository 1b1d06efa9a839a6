#include "platform/file_trust.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <memory>

#include "platform/win32/object_security.hpp"

namespace drovara::platform {

namespace win32 {

bool others_may_change(PSID owner, PACL dacl) {
  // The owner may rewrite the access list whenever it likes: a file of another user is theirs
  // to change, whatever the list says now.
  if (owner == nullptr || !trusted_principal(owner)) return true;
  // No access list at all lets everyone do everything.
  if (dacl == nullptr) return true;
  // Any entry that lets someone else write, rewrite the list or delete. Read by hand: Wine's
  // GetEffectiveRightsFromAclW answers every right for everyone. A denying entry is not counted
  // for the others' benefit (it could stand after the entry it would have to stop), and an
  // allowing entry of a kind not read here counts as letting them in.
  constexpr ACCESS_MASK kWrite =
      FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWrite) != 0 && !trusted_principal(&allowed->SidStart)) return true;
  }
  return false;
}

}  // namespace win32

bool writable_by_others(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return true;
  std::unique_ptr<void, win32::LocalFreeDeleter> held(descriptor);
  return win32::others_may_change(owner, dacl);
}

}  // namespace drovara::platform

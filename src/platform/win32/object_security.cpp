/*
 * Reads this process's token to learn which SIDs it acts under, and judges other SIDs and access
 * lists against them. The token queries share one helper that returns raw bytes, and the user and
 * owner SIDs are copied out of those bytes before the buffer goes away. A SID that cannot be read
 * comes back empty, so callers check for that before comparing. untrusted_grantee leaves the
 * choice of whom to accept to its caller's predicate.
 */
#include "platform/win32/object_security.hpp"

// After windows.h, which they need.
#include <sddl.h>

#include <memory>

#include "platform/win32/wide.hpp"

namespace drovara::platform::win32 {
namespace {

std::vector<std::uint8_t> token_information(TOKEN_INFORMATION_CLASS kind) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  // Expected to fail: this call only reports the size needed. If size stays 0, the empty result
  // below means failure.
  GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  std::vector<std::uint8_t> info(size);
  if (size == 0 || !GetTokenInformation(token.get(), kind, info.data(), size, &size)) return {};
  return info;
}

Sid copy_sid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  Sid copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

}  // namespace

Sid current_user_sid() {
  const auto info = token_information(TokenUser);
  return info.empty() ? Sid{} : copy_sid(reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid);
}

Sid default_owner_sid() {
  const auto info = token_information(TokenOwner);
  return info.empty() ? Sid{} : copy_sid(reinterpret_cast<const TOKEN_OWNER*>(info.data())->Owner);
}

bool in_own_logon_session(PSID sid) {
  const auto info = token_information(TokenGroups);
  if (info.empty()) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& group = groups->Groups[i];
    // The flag covers two bits (0xC0000000), so the masked value is compared with the whole flag;
    // a nonzero test would accept either bit alone.
    if ((group.Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID && EqualSid(group.Sid, sid)) return true;
  }
  return false;
}

bool trusted_principal(PSID sid) {
  const Sid me = current_user_sid();
  const Sid my_owner = default_owner_sid();
  // An empty Sid has no data to hand to EqualSid, so it is skipped and the remaining tests decide.
  return (!me.empty() && EqualSid(sid, const_cast<std::uint8_t*>(me.data()))) ||
         (!my_owner.empty() && EqualSid(sid, const_cast<std::uint8_t*>(my_owner.data()))) ||
         IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

std::string account_text(PSID sid) {
  std::string sid_text = "an unreadable SID";
  LPWSTR raw = nullptr;
  if (ConvertSidToStringSidW(sid, &raw)) {
    std::unique_ptr<wchar_t, LocalFreeDeleter> text(raw);
    sid_text = narrow(text.get());
  }
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return sid_text;
  // On success domain_size excludes the terminator, so 0 means no domain: Everyone becomes
  // "Everyone (S-1-1-0)", with no leading backslash.
  const std::string account = domain_size > 0 ? narrow(domain) + "\\" + narrow(name) : narrow(name);
  return account + " (" + sid_text + ")";
}

// The caller must deal with a null DACL first, as only a real list can be passed. An empty list
// grants nothing and gives nullopt.
std::optional<std::string> untrusted_grantee(const ACL& dacl, const std::function<bool(PSID)>& trusted) {
  auto* list = const_cast<ACL*>(&dacl);
  for (DWORD i = 0; i < dacl.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(list, i, &ace)) return "an unreadable entry";
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Denying entries only take rights away, so they cannot make a grantee.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return "an entry of type " + std::to_string(header->AceType);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is just the first DWORD of the SID, which continues in place behind it. The access
    // mask is not consulted, so even a read-only grant counts.
    PSID sid = &allowed->SidStart;
    if (!trusted(sid)) return account_text(sid);
  }
  return std::nullopt;
}

}  // namespace drovara::platform::win32

#pragma once
// Who this process is to the system's access checks, and what an existing object's security
// descriptor lets others do. Used where another local user could have made or opened an object
// before us: the shared section's name and the private files.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace drovara::platform::win32 {

using Sid = std::vector<std::uint8_t>;

// The token's user (TokenUser), and the owner the system gives this process's new objects
// (TokenOwner: the user, or the Administrators group for an elevated administrator). Empty
// when the token cannot be read.
Sid current_user_sid();
Sid default_owner_sid();

// True when `sid` is the logon SID of this process's own logon session.
bool in_own_logon_session(PSID sid);

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// This process's own user or default owner, the machine's administrators or the system: those
// who may do anything to this user's objects anyway.
bool trusted_principal(PSID sid);

// Whether another user may change a file with this owner and access list: it is not owned by a
// trusted principal, or the list lets anyone else write it, change the list or delete it.
bool others_may_change(PSID owner, PACL dacl);

// "DOMAIN\name (S-1-...)", or the SID's text when the system knows no account for it.
std::string account_text(PSID sid);

// The first entry of `dacl` that allows anything to a SID that `trusted` does not accept, as
// account_text; an allowing entry of a kind this check does not read counts too (as "an entry
// of type N"). Nothing when every allowing entry names a trusted SID.
std::optional<std::string> untrusted_grantee(const ACL& dacl, const std::function<bool(PSID)>& trusted);

}  // namespace drovara::platform::win32

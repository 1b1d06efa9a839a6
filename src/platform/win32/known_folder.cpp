/*
 * Asks the shell for one of three per-user folders and returns its path, or nothing when the
 * lookup fails or yields an empty string.
 */
#include "platform/known_folder.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  // Whatever is not one of the two app data values ends up at the profile folder, so a new
  // enumerator needs its own branch here.
  const KNOWNFOLDERID& id = folder == KnownFolder::roaming_app_data ? FOLDERID_RoamingAppData
                            : folder == KnownFolder::local_app_data ? FOLDERID_LocalAppData
                                                                    : FOLDERID_Profile;
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> result;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') result = std::filesystem::path(path);
  CoTaskMemFree(path);  // also owed on failure
  return result;
}

}  // namespace drovara::platform

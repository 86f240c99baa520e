/*
 * Looks a drive letter up in the current user's registry and returns the share that its key names.
 */
#include "platform/network_drives.h"

#include "platform/registry.h"
#include "platform/win32_errors.h"

namespace Norvane {

uint32_t GetNetworkDriveRemoteName(char16_t letter, std::u16string& remoteName) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') return ERROR_BAD_DEVICE;
  std::u16string path(kNetworkDrivesKey);
  path += u'\\';
  path += letter;
  registry::RegKey key;
  if (registry::RegKey::Open(registry::Hive::CurrentUser, path, registry::Access::Read, key) != ERROR_SUCCESS)
    return ERROR_NOT_CONNECTED;
  std::u16string name;
  if (key.GetString(kNetworkRemotePathValue, name) != ERROR_SUCCESS || name.empty()) return ERROR_NOT_CONNECTED;
  // Reached only with a non-empty name, so remoteName keeps its old content on each error.
  remoteName = std::move(name);
  return ERROR_SUCCESS;
}

}  // namespace Norvane

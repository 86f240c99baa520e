// Network drives of the current user: which share a drive letter is
// connected to (WNetGetConnection). The entries are the per-user registry's
// "Network\<letter>" keys with their "RemotePath" text, as Windows keeps
// persistent connections.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace Norvane {

inline constexpr std::u16string_view kNetworkDrivesKey = u"Network";
inline constexpr std::u16string_view kNetworkRemotePathValue = u"RemotePath";

// The remote name ("\\server\share") of the letter's connection. 0 with the
// name; ERROR_NOT_CONNECTED when the letter is no network drive (or its
// entry holds no name); ERROR_BAD_DEVICE for a character that is no letter.
[[nodiscard]] uint32_t GetNetworkDriveRemoteName(char16_t letter, std::u16string& remoteName);

}  // namespace Norvane

// Finding containers on disk that the user's list does not hold yet (after
// a reinstallation, or copied from elsewhere): every ".nrv" file of a
// folder tree is registered; one described as the primary drive becomes
// the primary drive again while none is registered.
#pragma once
#include <string>

class wxWindow;

namespace Norvane {

inline constexpr char16_t kPrimaryDriveDescription[] = u"Primary Secure Drive";
inline constexpr char16_t kUnconfiguredDescription[] = u"Unconfigured Secure Drive file";
inline constexpr char16_t kUnknownShortName[] = u"UNKNOWN";
inline constexpr char16_t kEmptyShortName[] = u"NONE";

// The user's application-data folder of the client: $XDG_DATA_HOME/norvane,
// else ~/.local/share/norvane, made owner-only when missing. Empty when
// neither can be found (or made).
std::string NorvaneDataFolder();

// Registers the containers under `folder` and its subfolders. ".nrv" in
// any letter case; symbolic links to folders are not followed (no loops,
// and no way into a drive through a secured folder's link). Shows nothing:
// what cannot be listed, read or saved is skipped.
void SearchContainers(wxWindow* owner, std::string folder);

}  // namespace Norvane

// The install folder the installer records in the machine hive: where the
// client, the daemon and the old-version library are started or loaded from.
#pragma once
#include <string>
#include <string_view>

namespace Norvane {

inline constexpr std::u16string_view kInstallKey = u"SOFTWARE\\Norvane\\";
inline constexpr std::u16string_view kInstallPathValue = u"InstallPath";
inline constexpr std::string_view kDefaultInstallPath = "/opt/norvane/";

// The install folder, ending in '/': the installer's absolute path, else
// kDefaultInstallPath (missing, empty, too long or not absolute).
std::string ReadInstallPath();

}  // namespace Norvane

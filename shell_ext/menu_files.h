// The menus of file managers that read them from files: Nemo's action
// files and Dolphin's service menus, each line starting norvane-menu-action
// from the install folder with the selection as field codes (no shell).
// Written at build time from the one table of commands.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Norvane {

inline constexpr std::string_view kMenuActionProgram = "norvane-menu-action";
// The MIME type of secure-drive containers (*.nrv in any case), which
// Dolphin's service menu is bound to.
inline constexpr std::string_view kSecureDriveMimeType = "application/x-norvane-secure-drive";

struct MenuFile {
  std::string name;  // file name
  std::string text;
};

// `installFolder` ends with '/'.
std::vector<MenuFile> NemoActionFiles(std::string_view installFolder);
std::vector<MenuFile> DolphinServiceMenus(std::string_view installFolder);
MenuFile SecureDriveMimePackage();

}  // namespace Norvane

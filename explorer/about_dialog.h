// AboutRVE: the explorer's About box with its version and rights lines.
#pragma once

class wxWindow;

namespace Norvane {

inline constexpr char kAboutTitle[] = "About NorvaneVault Explorer";
inline constexpr char kAboutVersionText[] = "NorvaneVault Explorer, Version 9.0.0.0";
// The rights line is a setting.
inline constexpr char kRightsLineSetting[] = "explorer.rights_line";

// Shows the box modally over `parent`, centred on it.
void ShowAboutDialog(wxWindow* parent);

}  // namespace Norvane

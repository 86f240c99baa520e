// The program that runs one of ours as root after asking the user (pkexec
// by default); the setting names another one by absolute path.
#pragma once
#include <string_view>

namespace Norvane {

inline constexpr std::string_view kElevationProgramSetting = "client.elevation_program";
inline constexpr std::string_view kDefaultElevationProgram = "/usr/bin/pkexec";

}  // namespace Norvane

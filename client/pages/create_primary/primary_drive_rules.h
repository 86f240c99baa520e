// The rules of the primary drive's dialog that need no window: the user's
// folders (XDG user-dirs), their nesting, the initial size, the space the
// chosen folders need, the small-size test and the supported locations.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Norvane {

// Documents, Pictures, Videos, Music, in the dialog's order.
inline constexpr size_t kPrimaryFolderCount = 4;
using PrimaryFolderPaths = std::array<std::optional<std::string>, kPrimaryFolderCount>;

struct UserFolders {
  PrimaryFolderPaths folders;
  std::optional<std::string> desktop;
};

// The folders a user-dirs.dirs text names ("$HOME/..." or absolute, in
// double quotes, backslash escapes). A folder that is the home itself is
// how XDG marks an unset one: not found.
UserFolders ParseUserDirs(std::string_view text, const std::string& home);
// This user's: $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/...).
UserFolders ReadUserFolders();

// For each folder, the number (1-4) of another of the four that holds it,
// or 0. Paths are compared component by component after links are
// resolved, exactly.
std::array<int, kPrimaryFolderCount> FolderNesting(const PrimaryFolderPaths& paths);

// Half the available bytes, rounded up to a whole GiB while that stays
// below the available bytes.
uint64_t InitialPrimarySize(uint64_t available);

// The space rule over the chosen folders' sizes (unmeasured and unknown
// sizes count 0).
uint64_t PrimarySpaceRequired(const std::array<uint64_t, kPrimaryFolderCount>& sizes,
                              const std::array<bool, kPrimaryFolderCount>& chosen);

// Below twice the required space while that fits, or below 4 GiB while
// more than 5 GiB are available.
bool IsSmallPrimarySize(uint64_t size, uint64_t required, uint64_t available);

// A container location on a network file system or a removable device;
// a path whose volume cannot be told is supported.
bool IsUnsupportedPrimaryLocation(const std::string& path);

}  // namespace Norvane

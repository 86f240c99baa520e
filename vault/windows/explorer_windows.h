// The windows that show vault folders: their titles, recorded by the
// folder views, and the walk that closes them (and refreshes every other
// file-manager window) when the primary server changes or everybody is
// signed out. File-manager windows are reached through ShellWindowList:
// the desktop gives the library none, tests record theirs.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Norvane {

inline constexpr size_t kMaxRecordedTitles = 256;
inline constexpr std::string_view kRootFolderTitle = "NorvaneVault";
// What the walk does to a window.
inline constexpr uint32_t kWindowCommandRefresh = 41504;
inline constexpr uint32_t kWindowCommandRefreshView = 28931;
inline constexpr std::string_view kFileManagerClass = "CabinetWClass";

struct ShellWindow {
  uintptr_t id = 0;
  bool visible = false;
  std::string title;
  std::string className;
};

class ShellWindowList {
 public:
  virtual ~ShellWindowList() = default;
  virtual std::vector<ShellWindow> TopLevelWindows() = 0;
  // Posted, never waited for.
  virtual void PostCommand(uintptr_t window, uint32_t command) = 0;
  virtual void PostClose(uintptr_t window) = 0;
};

enum class WindowAction { kClose = 0, kRefresh = 1 };
using ExplorerWindowList = std::map<std::string, WindowAction>;

void RememberFolderWindowTitle(uintptr_t folder, std::string title);
// Closes the windows with these titles and refreshes the others, on a
// thread of its own; returns at once.
void RefreshExplorerWindows(const std::vector<std::string>& titles);
// The walk itself.
void RefreshExplorerWindowsThread(ShellWindowList& windows, const ExplorerWindowList& list);

}  // namespace Norvane

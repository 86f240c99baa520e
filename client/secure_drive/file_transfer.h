// The file transfers into and out of secure drives: the size of a folder
// tree, the space a path needs inside a drive (also the size of a per-file
// drive), our own recursive move and copy (a rename within one file system,
// else a copy flushed to disk before the source goes; no questions, no
// progress window of its own), and the desktop entry that stands for a
// shell shortcut.
//
// Messages are error or warning boxes owned by `owner` (or none), shown
// with the progress display taken away meanwhile.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/secure_drive/fat_format.h"

class wxWindow;

namespace Norvane {

// Special sizes: the path could not be measured (its message shown), and
// a file was found in use (its message shown).
inline constexpr uint64_t kSizeNotMeasured = UINT64_MAX;       // -1
inline constexpr uint64_t kSizeFileInUse = UINT64_MAX - 1;     // -2

// The space rule: content size S plus 64 KiB, plus 4 bytes per KiB, plus
// 512 KiB per 10 MiB, rounded up to a multiple of 1024.
uint64_t SpaceRule(uint64_t contentSize);

// The total size of the files under `folder` (subfolders that cannot be
// listed are left out); kSizeNotMeasured when the folder cannot be listed,
// kSizeFileInUse when `checkInUse` found a file held by another program.
// A walk whose `stop` flag is set (read between entries) ends with
// kSizeNotMeasured.
uint64_t GetFolderSize(wxWindow* owner, const std::string& folder, bool checkInUse,
                       const std::atomic<bool>* stop = nullptr);

// The space rule applied to the path's size (a file's, or a folder tree's
// total); kSizeNotMeasured after "File Not Found", "Access Denied" or "File
// In Use". `isFolder` (may be null) tells which the path is.
uint64_t GetSpaceNeeded(wxWindow* owner, const std::string& path, bool* isFolder, bool checkInUse);

// What a FAT volume must hold for a set of paths put in its root, counted
// as FAT stores it: every file in whole clusters, every folder's entries
// (long names included) in clusters, the root's entries apart.
struct FatContent {
  uint64_t bytes = 0;                  // the files' sizes together
  std::vector<uint64_t> files;         // each file's size
  std::vector<uint32_t> folderEntries;  // each folder's directory entries
  uint32_t rootEntries = 1;            // the volume label's, then the paths'
};

enum class FatCheck {
  kOk = 0,
  kNotFound,      // a path is missing
  kUnreadable,    // a folder cannot be listed
  kBadName,       // a name FAT cannot hold (reserved characters, trailing dot or space)
  kCaseClash,     // two names of one folder differ only in letter case
  kNotAFile,      // a symbolic link or special file
  kTooLarge,      // a file of 4 GiB or more
  kNotAscii,      // a name beyond ASCII where the drives' FAT driver stores ASCII names only
};

// The names the drives here can hold: long names in full Unicode (the
// kernel's vfat), or ASCII only (fusefat).
enum class FatNames { kUnicode, kAscii };
FatNames DriveFatNames();

// Measures `paths` for a FAT volume and refuses what it cannot hold;
// `offender` names the first path refused.
[[nodiscard]] FatCheck MeasureForFat(const std::vector<std::string>& paths, FatContent& content,
                                     std::string& offender, FatNames names = DriveFatNames());
// Shows the box for a refusal of MeasureForFat (nothing for kOk).
void ShowFatRefusal(wxWindow* owner, FatCheck check, const std::string& offender);

// Whether a volume laid out as `parameters` holds `content`.
bool FatVolumeHolds(const FatFormatParameters& parameters, const FatContent& content);
// The smallest container size, never below `ruleSize` (the space rule's
// sum), whose volume as the formatter lays it out holds `content`; 0 when
// no container can.
uint64_t PerFileContainerSize(const FatContent& content, uint64_t ruleSize);

// Moves the source folder's contents into `target` (whose last component
// is the source folder's name), merged with what is there. 0 moved; 3
// aborted and moved back; 5 the user ignored the failure; -1 failed with no
// failure text; -2 aborted with no abort text; -3 aborted and not moved
// back; -4 aborted and the move back failed.
int MoveFolderInto(wxWindow* owner, const std::string& target, const std::string& source,
                   const std::string& failureText, const std::string& abortText);

// Moves `source` (a file or folder) into the destination folder. 0 moved;
// -1 failed with no failure text; -2 failed after its box.
int MoveFiles(wxWindow* owner, const std::string& destination, const std::string& source,
              const std::string& failureText);

// Copies the sources into the destination folder; with `renameOnCollision`
// an item whose name is taken there is stored as "name (2).ext" (the next
// free number), else it replaces what is there. 0 copied; -1 failed with
// no failure text; -2 failed after its box.
int CopyFiles(wxWindow* owner, const std::vector<std::string>& sources, const std::string& destination,
              const std::string& failureText, bool renameOnCollision);

// Writes a desktop entry (a "Link" to a program here: Exec runs `target`
// with `argument`, escaped as the Desktop Entry rules say) at
// `shortcutPath`; true when it was written whole.
bool CreateShortcutFile(const std::string& shortcutPath, const std::string& target, const std::string& argument,
                        const std::string& description, const std::string& iconPath);

// Tests: the transfer of every item (file or folder) and the flush of
// every destination folder for which `fails` answers true fails; an empty
// function ends the faults.
void SetTransferFaultForTesting(std::function<bool(const std::string& source)> fails);

}  // namespace Norvane

// The registered secure drives: one key of the user's registry per
// container file (Software\Norvane\NorvaneVolumes\<registry name>\), its
// in-memory form, and the operations the drive pages share with the engine.
//
// Paths are native (ResolveFileArgument's form) and compared exactly. The
// registry name of a container is its path, which holds no backslash and so
// is one key name. Registry key names compare without regard to letter
// case while file names do not: of two paths that differ only in case,
// only the first registered keeps a record.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/token/card/group_entry.h"
#include "driver/interface/control_interface.h"

class wxWindow;

namespace Norvane {

inline constexpr std::u16string_view kDriveRecordsKey = u"Software\\Norvane\\NorvaneVolumes\\";

// The values of a record, written in this order.
namespace drive_value {
inline constexpr std::u16string_view kAlwaysUnlock = u"AlwaysUnlock";
inline constexpr std::u16string_view kDescription = u"Description";
inline constexpr std::u16string_view kDriveLetter = u"DriveLetter";
inline constexpr std::u16string_view kShortName = u"ShortName";
inline constexpr std::u16string_view kUnlockReadOnly = u"UnlockReadOnly";
inline constexpr std::u16string_view kVolumeSize = u"VolumeSize";
inline constexpr std::u16string_view kPrimaryDrive = u"PrimaryDrive";
inline constexpr std::u16string_view kGroupList = u"GroupList";
}  // namespace drive_value

// The size text of a container registered before it holds a drive; the
// container is not written while a record carries it.
inline constexpr std::u16string_view kEmptyContainerSize = u"0 MB";
inline constexpr int32_t kDefaultDriveNumber = 25;  // Z:
inline constexpr size_t kMaxDriveGroups = 32;

struct SecureDriveRecord {
  std::string path;  // the container, native
  std::u16string shortName;
  std::u16string description;
  std::u16string groupListText;  // names, each followed by ";"
  std::u16string sizeText;
  bool alwaysUnlock = false;
  bool mounted = false;
  bool unlockReadOnly = false;
  bool primaryDrive = false;
  int32_t driveNumber = kDefaultDriveNumber;  // the mounted letter while mounted
  int32_t preferredDriveNumber = kDefaultDriveNumber;
  std::vector<GroupEntry> groups;
};

// The key name of a container path; none for a path that cannot be one
// (empty, holding a backslash, not UTF-8, longer than a key name).
std::optional<std::u16string> DriveRegistryName(std::string_view path);
std::string PathOfRegistryName(std::u16string_view name);

// Applies one registry value to a record; values of other names or types
// change nothing.
void ApplyDriveValue(SecureDriveRecord& record, std::u16string_view name, uint32_t type,
                     const std::vector<uint8_t>& data);

// Appends the record registered under `registryName` (kLoadDriveRecordOk),
// or nothing (kLoadDriveRecordNoKey). Only the exact name counts.
[[nodiscard]] int LoadDriveRecord(std::vector<SecureDriveRecord>& list, std::u16string_view registryName);
// Every registered container that is present. A missing one is left out;
// its record is deleted only when one walk meets more than twenty missing
// containers (then the last one's record, one per walk).
[[nodiscard]] int EnumerateDriveRecords(std::vector<SecureDriveRecord>& list);
// The records with their mounted state from the driver.
[[nodiscard]] int RefreshDriveList(wxWindow* owner, std::vector<SecureDriveRecord>& list);
// Writes the record (its path first put in ResolveFileArgument's form) and,
// unless its size text is "0 MB", the description into the container. A
// case clash is told in a warning box owned by `owner`.
[[nodiscard]] int SaveDriveRecord(SecureDriveRecord& record, bool overwrite, wxWindow* owner = nullptr);
// Deletes the record of the container; the file is not touched.
[[nodiscard]] int DeleteDriveRecord(const std::string& path);
// Size text, description and groups from the driver (when mounted) and the
// container; `properties`, when given, receives the driver's record.
[[nodiscard]] int ReadDriveDetails(wxWindow* owner, SecureDriveRecord& record,
                                   std::vector<uint8_t>* properties = nullptr);
// Rebuilds the container's key set on the token for the record's groups.
[[nodiscard]] int ChangeDriveGroups(const SecureDriveRecord& record);

std::u16string FormatVolumeSize(int64_t bytes);
// One character per byte and back (group names, descriptions).
std::u16string NarrowToWide(std::string_view text);
std::string WideToNarrow(std::u16string_view text);

// The description area of a container (flag byte, then 128 bytes) as
// SaveDriveRecord writes it, and its text as it reads back.
std::array<uint8_t, 129> DescriptionArea(std::u16string_view description);
std::u16string DescriptionOfArea(const uint8_t* area, size_t size);

// The folder picker; true with the chosen folder.
bool BrowseForFolder(const std::u16string& title, wxWindow* owner, std::string& folder);
// True when another program holds the file or folder (the user has been
// told in the "File In Use" box).
bool CheckFileInUse(const std::string& path, wxWindow* owner, bool tryFullAccess);
// Free bytes available to the user on the volume that holds the path (the
// nearest existing folder of a path not made yet); 0 when unknown.
uint64_t GetFreeSpaceOfVolume(const std::string& path);

}  // namespace Norvane

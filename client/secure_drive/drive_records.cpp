/*
 * Keeps the user's drive records in the registry, one subkey per container, named by its path, and
 * joins them with what the container files and the driver report. Loading turns a subkey's values
 * into a record, enumeration drops records whose container is missing, and a refresh overlays the
 * mounted drives. Saving writes the values and then, unless the size text marks an empty
 * container, the description inside the file. Key names must match exactly although the registry
 * folds case, so lookups that load, save or delete go through one helper that tells the two apart.
 */
#include "client/secure_drive/drive_records.h"

#include <sys/statvfs.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "client/program/file_argument.h"
#include "client/program/process_objects.h"
#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_texts.h"
#include "client/secure_drive/secure_drive_results.h"
#include "core/token/card/key_records.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/byte_order.h"
#include "platform/registry.h"
#include "platform/secret_buffer.h"
#include "platform/shared_file.h"
#include "platform/utf8.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/folder_picker.h"
#include "ui/frame/message_box.h"
#include "ui/frame/wx_text.h"

namespace Norvane {
namespace {

using registry::RegKey;

// Limits on what is accepted: a path that needs a longer key name gets no record, and a value with
// a longer name or more data is skipped on loading.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 260;
constexpr size_t kMaxValueData = 4096;
// A walk that meets more missing containers than this deletes a record.
constexpr int kMissingBeforePrune = 20;
constexpr uint32_t kShareAll = kShareRead | kShareWrite | kShareDelete;

// Reads little-endian UTF-16 up to the first zero unit, so the terminator is optional. The bytes
// 31 00 00 00 give "1", and an odd last byte is ignored.
std::u16string TextOf(const std::vector<uint8_t>& data) {
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = char16_t(LoadLe16(&data[i]));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The subkey whose name is exactly `name`: registry names fold case, so an
// open alone may meet another container's key.
enum class KeyMatch { None, Exact, OtherCase };

// The open tells whether any spelling of the name exists; the walk over the stored names then
// tells whether it is this one. OtherCase therefore means that opening or creating `name` would
// reach another container's record.
KeyMatch FindSubKey(const RegKey& base, std::u16string_view name) {
  RegKey key;
  if (base.OpenSubKey(name, registry::Access::Read, key) != ERROR_SUCCESS) return KeyMatch::None;
  std::u16string found;
  for (uint32_t i = 0; base.EnumKey(i, found) == ERROR_SUCCESS; ++i)
    if (found == name) return KeyMatch::Exact;
  return KeyMatch::OtherCase;
}

std::u16string_view FlagText(bool flag) { return flag ? u"1" : u"0"; }

// A short file leaves the rest zero.
void ReadKeySet(const SharedFile& file, KeySet& keySet) {
  keySet.fill(0);
  (void)file.ReadAt(kKeySetOffset, keySet.data(), keySet.size());
}

}  // namespace

std::optional<std::u16string> DriveRegistryName(std::string_view path) {
  // A backslash separates key levels in the registry, so a path holding one would name nested keys
  // instead of one.
  if (path.empty() || path.find('\\') != std::string_view::npos) return std::nullopt;
  std::u16string name = Utf8ToUtf16(path);
  // The path must survive the way to UTF-16 and back, because PathOfRegistryName later rebuilds it
  // from the name alone. The length counts UTF-16 units, so a character outside the basic plane
  // takes two.
  if (Utf16ToUtf8(name) != path || name.size() > kMaxKeyName) return std::nullopt;
  return name;
}

std::string PathOfRegistryName(std::u16string_view name) { return Utf16ToUtf8(name); }

// Takes one stored value into the record. Unknown names and types other than REG_SZ change
// nothing, so the record's defaults stand for whatever is missing. A flag is true only for exactly
// "1".
void ApplyDriveValue(SecureDriveRecord& record, std::u16string_view name, uint32_t type,
                     const std::vector<uint8_t>& data) {
  namespace v = drive_value;
  if (type != registry::REG_SZ) return;
  std::u16string text = TextOf(data);
  if (name == v::kAlwaysUnlock) {
    record.alwaysUnlock = text == u"1";
  } else if (name == v::kDescription) {
    record.description = text;
  } else if (name == v::kDriveLetter) {
    // Only a letter names a drive; anything else keeps the default.
    char16_t c = text.empty() ? 0 : text[0];
    // Only the first character counts: "e:" is raised to E and becomes drive 4.
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c >= u'A' && c <= u'Z') record.driveNumber = c - u'A';
  } else if (name == v::kShortName) {
    record.shortName = text;
  } else if (name == v::kUnlockReadOnly) {
    record.unlockReadOnly = text == u"1";
  } else if (name == v::kVolumeSize) {
    record.sizeText = text;
  } else if (name == v::kPrimaryDrive) {
    record.primaryDrive = text == u"1";
  } else if (name == v::kGroupList) {
    record.groupListText = text;
  }
}

// Appends one record to the list, but only after the exact key has been opened, so a failure
// leaves the list as it was.
int LoadDriveRecord(std::vector<SecureDriveRecord>& list, std::u16string_view registryName) {
  RegKey base, key;
  if (RegKey::Open(registry::Hive::CurrentUser, kDriveRecordsKey, registry::Access::Read, base) != ERROR_SUCCESS ||
      registryName.empty() || FindSubKey(base, registryName) != KeyMatch::Exact ||
      base.OpenSubKey(registryName, registry::Access::Read, key) != ERROR_SUCCESS)
    return kLoadDriveRecordNoKey;
  SecureDriveRecord& record = list.emplace_back();
  record.path = PathOfRegistryName(registryName);
  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; key.EnumValue(i, name, &type, &data) == ERROR_SUCCESS; ++i) {
    if (name.size() > kMaxValueName || data.size() > kMaxValueData) continue;
    ApplyDriveValue(record, name, type, data);
  }
  // Keeps the letter from the record apart, because RefreshDriveList overwrites driveNumber with
  // the one a mounted drive really has.
  record.preferredDriveNumber = record.driveNumber;
  return kLoadDriveRecordOk;
}

// Appends the records whose container is not reported missing; it does not clear the list first.
// Other open errors, such as denied access, keep the record.
int EnumerateDriveRecords(std::vector<SecureDriveRecord>& list) {
  RegKey base;
  if (RegKey::Open(registry::Hive::CurrentUser, kDriveRecordsKey, registry::Access::Read, base) != ERROR_SUCCESS)
    return kLoadDriveRecordNoKey;
  int missing = 0;
  std::optional<std::string> prune;
  std::u16string name;
  for (uint32_t i = 0; base.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    if (LoadDriveRecord(list, name) != kLoadDriveRecordOk) continue;
    SharedFile probe;
    // Asks for no access and shares everything, since the probe only needs to learn whether the
    // file is there.
    uint32_t error = SharedFile::Open(list.back().path, FileAccess::None, kShareAll, probe);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_NOT_READY) {
      // The 21st missing container is the first to set this, and each later one replaces it. With
      // 23 missing, only the record of the 23rd is deleted, and the others wait for later walks.
      if (++missing > kMissingBeforePrune) prune = list.back().path;
      list.pop_back();
    }
  }
  base.Close();
  // Deleted after the walk, because removing a subkey while enumerating by index would shift the
  // ones behind it and skip a record.
  if (prune) (void)DeleteDriveRecord(*prune);
  return kLoadDriveRecordOk;
}

// Rebuilds the list and marks the mounted drives. When the driver's list cannot be read, the
// records stay in the list with none marked, and the result says so.
int RefreshDriveList(wxWindow* owner, std::vector<SecureDriveRecord>& list) {
  list.clear();
  if (EnumerateDriveRecords(list) != kLoadDriveRecordOk) return kRefreshDriveListNoRecords;
  uint32_t mask = 0;
  MountedPaths paths;
  if (QueryMountedVolumes(owner, mask, &paths) != kQueryMountedOk) return kRefreshDriveListNoMountedList;
  for (int d = 0; d < kDriveLetterCount; ++d) {
    // A mounted drive can have an empty path when its host is not in the path map; there is
    // nothing to match it with.
    if (!(mask & (1u << d)) || paths[size_t(d)].empty()) continue;
    for (SecureDriveRecord& record : list) {
      if (record.path != paths[size_t(d)]) continue;
      record.driveNumber = d;
      record.mounted = true;
      break;
    }
  }
  return kRefreshDriveListOk;
}

int SaveDriveRecord(SecureDriveRecord& record, bool overwrite, wxWindow* owner) {
  namespace v = drive_value;
  // Written back into the caller's record, so the key name, the file opened below and later exact
  // path comparisons all use the same form.
  record.path = ResolveFileArgument(record.path);
  std::optional<std::u16string> name = DriveRegistryName(record.path);
  RegKey base, key;
  if (!name || RegKey::Create(registry::Hive::CurrentUser, kDriveRecordsKey, registry::Access::Write, base) != ERROR_SUCCESS)
    return kSaveDriveRecordNoKey;
  // Must come before CreateSubKey, which would open the key of the other spelling and let this
  // record overwrite it.
  if (FindSubKey(base, *name) == KeyMatch::OtherCase) {
    (void)ShowMessageBox(owner, wxString::FromUTF8(drive_text::kCaseClash) + wxString::FromUTF8(record.path),
                         wxString::FromUTF8(drive_text::kCaseClashCaption), BoxButtons::Ok, BoxIcon::Warning);
    return kSaveDriveRecordCaseClash;
  }
  registry::Disposition disposition{};
  if (base.CreateSubKey(*name, registry::Access::Write, key, &disposition) != ERROR_SUCCESS)
    return kSaveDriveRecordNoKey;
  // Without `overwrite` an existing record is left as it is, and neither its values nor the
  // container's description are written.
  if (disposition == registry::Disposition::OpenedExistingKey && !overwrite) return kSaveDriveRecordExists;

  int32_t drive = record.driveNumber >= 0 && record.driveNumber < kDriveLetterCount ? record.driveNumber
                                                                                    : kDefaultDriveNumber;
  // Drive 4 is stored as "E:". The table below only holds views, so this string and the record's
  // texts must live until the loop has written them.
  const std::u16string letter{char16_t(u'A' + drive), u':'};
  const std::pair<std::u16string_view, std::u16string_view> values[] = {
      {v::kAlwaysUnlock, FlagText(record.alwaysUnlock)},
      {v::kDescription, record.description},
      {v::kDriveLetter, letter},
      {v::kShortName, record.shortName},
      {v::kUnlockReadOnly, FlagText(record.unlockReadOnly)},
      {v::kVolumeSize, record.sizeText},
      {v::kPrimaryDrive, FlagText(record.primaryDrive)},
      {v::kGroupList, record.groupListText},
  };
  int result = kSaveDriveRecordOk;
  // One failed value does not stop the others; the failure is remembered and returned at the end.
  for (const auto& [value, text] : values)
    if (key.SetString(value, text) != ERROR_SUCCESS) result = kSaveDriveRecordNotWritten;
  key.Close();
  // A container marked as empty has no header area to take a description, so only the registry is
  // written.
  if (record.sizeText == kEmptyContainerSize) return result;

  SharedFile file;
  auto area = DescriptionArea(record.description);
  // Share mode 0 asks for the file alone, so this fails while someone else has it open. The
  // registry values are already written by then and stay.
  if (SharedFile::Open(record.path, FileAccess::ReadWrite, 0, file) != ERROR_SUCCESS ||
      !file.WriteAt(kDescriptionFlagOffset, area.data(), area.size()))
    return kSaveDriveRecordNotWritten;
  return result;
}

int DeleteDriveRecord(const std::string& path) {
  RegKey base;
  if (RegKey::Create(registry::Hive::CurrentUser, kDriveRecordsKey, registry::Access::Write, base) != ERROR_SUCCESS)
    return kDeleteDriveRecordNoBaseKey;
  std::optional<std::u16string> name = DriveRegistryName(path);
  // The exact match is required because DeleteKey folds case and could remove the record of a
  // container whose path differs only in case.
  if (!name || FindSubKey(base, *name) != KeyMatch::Exact || base.DeleteKey(*name) != ERROR_SUCCESS)
    return kDeleteDriveRecordNotDeleted;
  return kDeleteDriveRecordOk;
}

// Fills the record from three sources: the driver for a mounted drive, the container file for
// description and key set, and the token for group names. `properties` is set only when the
// container is mounted. The file is closed again before the token is asked.
int ReadDriveDetails(wxWindow* owner, SecureDriveRecord& record, std::vector<uint8_t>* properties) {
  namespace vp = driver::volume_properties;
  int drive = 0;
  if (IsContainerMounted(owner, record.path, &drive)) {
    std::vector<uint8_t> info(vp::kSize, 0);
    // The drive number goes in and the properties come back in the same buffer, which is why it
    // has the full size from the start.
    StoreLe32(&info[vp::kDriveNumber], uint32_t(drive));
    if (!DriverControl(owner, driver::IOCTL_QUERY_VOLUME_INFO, info.data(), uint32_t(info.size())))
      return kReadDriveDetailsFailed;
    record.mounted = true;
    record.sizeText = FormatVolumeSize(int64_t(LoadLe64(&info[vp::kVolumeSize])));
    if (properties) *properties = std::move(info);
  }

  SecretValue<KeySet> keySet;
  std::array<uint8_t, 1 + kDescriptionSize> area{};
  {
    SharedFile file;
    if (SharedFile::Open(record.path, FileAccess::Read, kShareRead, file) != ERROR_SUCCESS)
      return kReadDriveDetailsFailed;
    ReadKeySet(file, keySet.get());
    (void)file.ReadAt(kDescriptionFlagOffset, area.data(), area.size());
  }
  // The flag byte says whether the area holds a description. With another value the record keeps
  // the one it had, for example from the registry.
  if (area[0] == 1) record.description = DescriptionOfArea(&area[1], kDescriptionSize);

  TokenInfo info;
  // `known` below points into `info`, so `info` has to outlive the loop over the groups.
  TheNorvaneGui().Token().GetTokenInfo(info, kInfoGroups);
  record.groupListText.clear();
  record.groups.clear();
  std::vector<TokenId> ids;
  // If the groups cannot be listed, the call still succeeds, with both group fields left empty.
  if (ListKeySetGroups(keySet.get(), ids) != 0) return kReadDriveDetailsOk;
  for (const TokenId& id : ids) {
    const GroupEntry* known = nullptr;
    // Named groups are searched before unnamed ones and the first match wins.
    for (const auto* groups : {&info.groups, &info.unnamedGroups})
      for (const GroupEntry& g : *groups)
        if (!known && g.id == id) known = &g;
    // Groups the token does not know appear in the text under a default name but not in
    // record.groups, so the two can differ in length. Each name is followed by a semicolon, the
    // last one too.
    if (known) {
      record.groups.push_back(*known);
      record.groupListText += NarrowToWide(known->name);
    } else {
      record.groupListText += Utf8ToUtf16(DefaultGroupName(id));
    }
    record.groupListText += u';';
  }
  return kReadDriveDetailsOk;
}

// Lets the token rebuild the key set for the record's groups and writes it back over the old one.
// The file is changed only after the token has succeeded, so a refused or cancelled token call
// leaves the container as it was.
int ChangeDriveGroups(const SecureDriveRecord& record) {
  if (record.groups.size() > kMaxDriveGroups) return kChangeDriveGroupsRefused;
  SecretValue<KeySet> keySet, rebuilt;
  {
    SharedFile file;
    if (SharedFile::Open(record.path, FileAccess::Read, 0, file) != ERROR_SUCCESS) return kChangeDriveGroupsRefused;
    ReadKeySet(file, keySet.get());
  }
  std::vector<TokenId> ids;
  for (const GroupEntry& g : record.groups) ids.push_back(g.id);
  if (TheNorvaneGui().Token().UpdateKeySetGroups(keySet.get(), rebuilt.get(), ids, true) != 0)
    return kChangeDriveGroupsTokenFailed;
  // Opened a second time with write access, as the first handle ended with its block and the file
  // was not held during the token call.
  SharedFile file;
  if (SharedFile::Open(record.path, FileAccess::ReadWrite, 0, file) != ERROR_SUCCESS ||
      !file.WriteAt(kKeySetOffset, rebuilt->data(), rebuilt->size()))
    return kChangeDriveGroupsRefused;
  return kChangeDriveGroupsOk;
}

// Takes the largest unit that the size exceeds: above 99 units a whole number, rounded down, else
// one decimal. 150 GB gives "150 GB" and 1.5 GB gives "1.5 GB". The comparisons are strict, so
// exactly 1 GB falls through to "1024 MB".
std::u16string FormatVolumeSize(int64_t n) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {int64_t(1) << 50, "PB"}, {int64_t(1) << 40, "TB"}, {int64_t(1) << 30, "GB"}, {int64_t(1) << 20, "MB"}};
  char text[64];
  for (const Unit& u : kUnits) {
    if (n > 99 * u.size) {
      std::snprintf(text, sizeof text, "%" PRId64 " %s", n / u.size, u.name);
      return Utf8ToUtf16(text);
    }
    if (n > u.size) {
      std::snprintf(text, sizeof text, "%.1f %s", double(n) / double(u.size), u.name);
      return Utf8ToUtf16(text);
    }
  }
  if (n > 1024)
    std::snprintf(text, sizeof text, "%" PRId64 " KB", n / 1024);
  else
    std::snprintf(text, sizeof text, "%" PRId64 " B", n);
  return Utf8ToUtf16(text);
}

std::u16string NarrowToWide(std::string_view text) {
  std::u16string wide;
  // The cast to uint8_t keeps bytes above 0x7F from being sign-extended where char is signed: 0xE9
  // becomes U+00E9, not U+FFE9.
  for (char c : text) wide.push_back(char16_t(uint8_t(c)));
  return wide;
}

// The reverse of NarrowToWide for units up to 0xFF. Higher ones lose their upper byte, so U+20AC
// is stored as 0xAC and does not come back.
std::string WideToNarrow(std::u16string_view text) {
  std::string narrow;
  for (char16_t c : text) narrow.push_back(char(uint8_t(c & 0xFF)));
  return narrow;
}

// Lays out the flag byte and 128 bytes of text as they stand in the container. Text beyond 127
// characters is cut off, and the rest of the area is zero, so a shorter description leaves nothing
// of a longer one behind.
std::array<uint8_t, 129> DescriptionArea(std::u16string_view description) {
  std::array<uint8_t, 1 + kDescriptionSize> area{};
  area[0] = 1;
  // The area's last byte stays 0.
  std::string narrow = WideToNarrow(description.substr(0, kDescriptionSize - 1));
  std::memcpy(&area[1], narrow.data(), narrow.size());
  return area;
}

// Expects the text without its flag byte. The size bounds the scan, so an area with no zero byte
// is taken whole and not read past its end.
std::u16string DescriptionOfArea(const uint8_t* area, size_t size) {
  size = std::min(size, kDescriptionSize);
  size_t n = 0;
  while (n < size && area[n] != 0) ++n;
  return NarrowToWide(std::string_view(reinterpret_cast<const char*>(area), n));
}

bool BrowseForFolder(const std::u16string& title, wxWindow* owner, std::string& folder) {
  return PickFolder(owner, ToWx(title), folder);
}

// True, after telling the user, only when the open meets a sharing violation. A missing file or
// another error gives false, so false does not mean that the file can be opened.
bool CheckFileInUse(const std::string& path, wxWindow* owner, bool tryFullAccess) {
  std::error_code ec;
  bool folder = std::filesystem::is_directory(path, ec);
  // Folders open for reading only; the share lock is what tells a holder.
  FileAccess access = tryFullAccess && !folder ? FileAccess::ReadWrite : FileAccess::Read;
  SharedFile file;
  uint32_t error = SharedFile::Open(path, access, kShareAll, file);
  // A file the user may only read is tried once more with read access. The repeat passes false, so
  // it cannot recurse again.
  if (error == ERROR_ACCESS_DENIED && tryFullAccess) return CheckFileInUse(path, owner, false);
  if (error != ERROR_SHARING_VIOLATION) return false;
  (void)ShowMessageBox(owner, wxString::FromUTF8(drive_text::kFileInUse) + wxString::FromUTF8(path),
                       wxString::FromUTF8(drive_text::kFileInUseCaption), BoxButtons::Ok, BoxIcon::Error);
  return true;
}

uint64_t GetFreeSpaceOfVolume(const std::string& path) {
  if (path.empty()) return 0;
  std::filesystem::path p(path);
  std::error_code ec;
  while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  struct statvfs s {};
  if (statvfs(p.c_str(), &s) != 0) return 0;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000. Both are widened first so that the product is computed in 64 bits.
  return uint64_t(s.f_bavail) * uint64_t(s.f_frsize);
}

}  // namespace Norvane

#include "client/secure_drive/container_search.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "client/secure_drive/container_layout.h"
#include "client/secure_drive/drive_engine.h"
#include "client/secure_drive/drive_records.h"

namespace Norvane {
namespace {

constexpr int32_t kSearchDriveNumber = 18;  // S:

bool HasContainerExtension(const std::string& name) {
  if (name.size() < 4) return false;
  const std::string tail = name.substr(name.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'n' && (tail[2] | 0x20) == 'r' && (tail[3] | 0x20) == 'v';
}

void Register(wxWindow* owner, const std::string& path, uint64_t fileSize) {
  SecureDriveRecord record;
  record.path = path;
  if (fileSize == 0) {
    record.shortName = kEmptyShortName;
    record.description = kUnconfiguredDescription;
    record.sizeText = kEmptyContainerSize;
  } else {
    record.shortName = kUnknownShortName;
    // Only the description and groups are wanted: nothing reports here.
    (void)ReadDriveDetails(nullptr, record);
    record.sizeText = FormatVolumeSize(fileSize > kHeaderAreaSize ? int64_t(fileSize - kHeaderAreaSize) : 0);
  }
  int32_t drive = kSearchDriveNumber;
  if (ChooseDriveLetter(nullptr, drive, true, false)) record.driveNumber = record.preferredDriveNumber = drive;
  else record.driveNumber = record.preferredDriveNumber = kSearchDriveNumber;

  bool mayBePrimary = false;
  if (!record.primaryDrive) {
    // The registered records alone: the driver's list adds nothing here,
    // and without the daemon every find would otherwise become primary.
    std::vector<SecureDriveRecord> registered;
    (void)EnumerateDriveRecords(registered);
    mayBePrimary = std::none_of(registered.begin(), registered.end(),
                                [](const SecureDriveRecord& r) { return r.primaryDrive; });
  }
  if (mayBePrimary && record.description == kPrimaryDriveDescription) {
    record.primaryDrive = true;
    record.alwaysUnlock = true;
    (void)SaveDriveRecord(record, true, owner);
  } else {
    (void)SaveDriveRecord(record, false, owner);
  }
}

void SearchFolder(wxWindow* owner, const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = (folder == "/" ? "" : folder) + "/" + name;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) continue;
    if (S_ISDIR(own.st_mode)) {
      SearchFolder(owner, path);
      continue;
    }
    if (!HasContainerExtension(name)) continue;
    // A link to a container counts as the container; a link to a folder
    // is never walked.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
    Register(owner, path, uint64_t(target.st_size));
  }
}

}  // namespace

std::string NorvaneDataFolder() {
  std::string base;
  // XDG: a relative XDG_DATA_HOME is to be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.local/share";
  } else {
    return {};
  }
  const std::string folder = base + "/norvane";
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) {
    // One made by an earlier version may be open to others: the drives in
    // it are the user's alone.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
      (void)::chmod(folder.c_str(), 0700);
    return folder;
  }
  std::filesystem::create_directories(base, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

void SearchContainers(wxWindow* owner, std::string folder) {
  while (!folder.empty() && folder.back() == '*') folder.pop_back();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return;
  SearchFolder(owner, folder);
}

}  // namespace Norvane

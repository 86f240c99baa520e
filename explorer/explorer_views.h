// What the explorer's list shows: the columns of each list mode, the row
// texts of vault files and management items, and their picture indices.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/vault_items.h"
#include "core/vault/vault_file_info.h"

namespace Norvane {

// One row of a vault folder or of search results.
struct FileEntry {
  std::string name;  // in search results the path below the searched folder
  std::string modifiedText;
  int64_t modified = 0;
  int64_t size = 0;
  uint8_t isFolder = 0;
};

struct ListColumn {
  const char* title;
  bool rightAligned;
  int width;
};
// The four columns of list mode 0 (management items), 1 (vault folder) or
// 2 (search results).
const std::vector<ListColumn>& ListColumns(int mode);

// "%m/%d/%Y %I:%M %p" in local time.
std::string FormatModified(int64_t unixSeconds);
FileEntry MakeFileEntry(const VaultFileInfo& info);

// The texts of a file row's columns 0-3 in list mode 1 or 2; typeName: the
// desktop's name of the type of its extension ("" when unknown).
std::vector<std::string> FileRowTexts(const FileEntry& row, int mode, const std::string& typeName);
// The texts of a management item's columns 0-3.
std::vector<std::string> ItemRowTexts(const VaultItem& item);

// Picture indices of the list's image lists.
enum ItemPicture : int {
  kPictureFile = 0,
  kPictureFolder = 1,
  kPictureShare = 2,
  kPictureToken = 3,
  kPictureMaster = 6,
  kPictureGroup = 9,
  kPictureVault = 11,
  kPicturePolicy = 12,
  kPictureSharedVault = 13,
  kPictureSharedVaults = 14,
  kPictureCard = 15,
  kItemPictures = 18,
};
int ItemImageIndex(const VaultItem& item);

// The upper-cased extension of a name ("" when none).
std::string UpperExtension(const std::string& name);

}  // namespace Norvane

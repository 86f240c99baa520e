/*
 * Turns vault files and management items into the texts and picture indexes of the explorer's
 * list. MakeFileEntry makes the row that FileRowTexts later splits into four texts, while
 * ItemRowTexts and ItemImageIndex work on a VaultItem directly. The texts have to stay in the
 * order of the ListColumns entry for the same mode, as the two are matched by position alone.
 */
#include "explorer/explorer_views.h"

#include <cctype>
#include <ctime>

#include "core/token/codec/token_id.h"
#include "explorer/explorer_messages.h"

namespace Norvane {
namespace {

// The group with this id gets its own type text and picture, whatever type name it carries.
constexpr char kSharedVaultsId[] = "00-00-00-00-00";

}  // namespace

const std::vector<ListColumn>& ListColumns(int mode) {
  static const std::vector<ListColumn> kColumns[] = {
      {{"Name", false, 265}, {"Size", true, 80}, {"Type", false, 160}, {"Identifier", false, 125}},
      {{"Name", false, 265}, {"Size", true, 80}, {"Type", false, 160}, {"Date modified", false, 125}},
      {{"Name", false, 265}, {"Size", true, 80}, {"Relative path", false, 125}, {"Date modified", false, 125}},
  };
  // A mode outside 0 to 2 gets the columns of mode 0 instead of reading past the array.
  return kColumns[mode >= 0 && mode <= 2 ? mode : 0];
}

std::string FormatModified(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // Fails when the year does not fit the tm structure; the column then stays empty.
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%m/%d/%Y %I:%M %p", &local);
  return std::string(text, n);
}

FileEntry MakeFileEntry(const VaultFileInfo& info) {
  // A folder's size is set to 0 whatever the vault reports, so sorting by size leaves folders to
  // the name tie-break.
  return {info.name, FormatModified(info.modified), info.modified, info.isFolder != 0 ? 0 : info.size,
          info.isFolder};
}

std::string UpperExtension(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: in "v1.2/README" the dot is at 2 and the
  // slash at 4, so there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

std::vector<std::string> FileRowTexts(const FileEntry& row, int mode, const std::string& typeName) {
  const size_t slash = row.name.find_last_of("/\\");
  const std::string leaf = slash == std::string::npos ? row.name : row.name.substr(slash + 1);
  std::string type;
  if (mode == 2) {
    // The third column of search results is the path: "Specs/a.txt" shows "Specs", and a hit at
    // the top shows nothing.
    type = slash == std::string::npos ? std::string() : row.name.substr(0, slash);
  } else if (row.isFolder != 0) {
    type = "File folder";
  } else if (const std::string ext = UpperExtension(row.name); ext.empty()) {
    type = "File";
  } else {
    // Without a type name from the desktop, "data.xyz" shows "File (.XYZ)".
    type = typeName.empty() ? "File (." + ext + ")" : typeName;
  }
  return {leaf, row.isFolder != 0 ? std::string() : FormatFileSize(static_cast<uint64_t>(row.size)), type,
          row.modifiedText};
}

std::vector<std::string> ItemRowTexts(const VaultItem& item) {
  if (item.kind == kItemVault) return {item.name, FormatFileSize(item.value), item.typeName, item.id};
  return {item.name, std::string(), item.id == kSharedVaultsId ? "Shared Vaults" : item.typeName, item.id};
}

int ItemImageIndex(const VaultItem& item) {
  // For tokens, masters and cards, base is the first of three pictures in a row: normal, blocked
  // (+1) and changes pending (+2), so tokens use 3, 4 and 5. New pictures must keep these runs
  // intact. Vaults, shares and policies return at once and have no such variants.
  int base = kPictureToken;
  switch (item.kind) {
    case kItemVault:
      if (item.subKind != 0) return item.shared ? kPictureSharedVault : kPictureVault;
      return kPictureShare;
    case kItemToken: {
      const TokenId id = ParseTokenIdText(item.id);
      // The first byte of the id decides between the token pictures: 0x81 is a master and 0x40 to
      // 0x4F a card. The null id is tested before it.
      const uint8_t role = id[0];
      if (IsNullTokenId(id)) base = kPictureToken;
      else if (role == 0x81) base = kPictureMaster;
      else if (role >= 0x40 && role <= 0x4F) base = kPictureCard;
      else base = kPictureToken;
      break;
    }
    case kItemServerGroup:
    case kItemTokenGroup:
      if (item.id == kSharedVaultsId) return kPictureSharedVaults;
      base = kPictureGroup;
      break;
    case kItemPolicy: return kPicturePolicy;
    default: base = kPictureToken; break;
  }
  // Blocked wins when changes are pending as well.
  if (item.blocked) return base + 1;
  if (item.changesPending) return base + 2;
  return base;
}

}  // namespace Norvane

/*
 * Carries out the commands on server-level items and on files inside a vault, asking the user
 * where a choice is needed. The item commands check or ask first and then go through
 * UnderController, which holds the controller for the server call and releases it before a failure
 * is reported. When that call succeeds they end in RefreshVaultFolder, whose code becomes their
 * answer. The file commands take no controller here and work on vault paths with stat, move and
 * open.
 */
#include "vault/commands/item_commands.h"

#include <wx/string.h>

#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"
#include "vault/items/item_ids.h"
#include "vault/open_files/vault_open_file.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/signin/vault_signin.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

// The order matters for display too: BadCharacterList prints the characters in this sequence.
constexpr std::string_view kBadNameCharacters = "\\/:*?\"<>|";
constexpr uint32_t kKindVault = 1, kKindToken = 2, kKindGroup = 3, kKindTokenGroup = 4, kKindPolicy = 5;

wxString Wx(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

BoxAnswer Ask(std::string_view text, std::string_view caption, BoxButtons buttons, BoxIcon icon) {
  return ShowMessageBox(nullptr, Wx(text), Wx(caption), buttons, icon);
}

// Looks at single bytes, which is right for UTF-8 names because bytes below 0x80 do not occur
// inside a longer character.
bool HasBadCharacter(std::string_view name) { return name.find_first_of(kBadNameCharacters) != std::string_view::npos; }

// "\n\t\ / : * ? " < > |"
std::string BadCharacterList() {
  // The newline and tab put the list on an indented line of its own below the sentence. Nine
  // characters with eight spaces between them follow.
  std::string list = "\n\t";
  for (size_t i = 0; i < kBadNameCharacters.size(); ++i) {
    if (i) list += ' ';
    list += kBadNameCharacters[i];
  }
  return list;
}

// A failure of a server-level command, told over the owner window by a
// controller of its own (the process's controller is already let go).
void Report(uintptr_t owner, std::string_view operation, uint32_t code) {
  NorvaneGui report;
  // Without an owner the report gets no parent. The parent is taken off again below, before this
  // controller goes out of scope.
  if (owner != 0) report.SetParentWindow(static_cast<NativeWindowId>(owner));
  report.ReportError(operation, int32_t(code));
  report.SetParentWindow(NativeWindowId{0});
}

// Runs `work` with the controller taken for the URL's server; its answer,
// or the controller's failure.
template <typename Work>
uint32_t UnderController(uintptr_t owner, std::string_view url, Work&& work) {
  VaultUrl parsed = ParseVaultUrl(url);
  // A management link names the same server as its root, so it is handled as the root from here
  // on, also in what `work` receives.
  if (parsed.type == VAULT_URL_MANAGEMENT) parsed.type = VAULT_URL_ROOT;
  // Other links end here, before a controller is taken, with the code for which callers show
  // nothing.
  if (parsed.type != VAULT_URL_ROOT && parsed.type != VAULT_URL_PATH) return kCancelledReportNothing;
  ControllerGuard guard;
  if (const uint32_t r = AcquireController(guard, owner, &parsed); r != ERROR_SUCCESS) return r;
  const uint32_t r = work(*guard.controller->gui, parsed);
  // Released before the result goes back, so that the boxes and the refresh that follow in the
  // callers do not run with the controller held.
  guard.Release();
  return r;
}

}  // namespace

// The checks run from cheap to specific, and the item's name is changed only after the last of
// them, so a refused name leaves `item` as it was.
uint32_t RenameVaultItem(uintptr_t owner, VaultItem& item, std::string_view url, std::string_view newName) {
  if (newName.empty()) return ERROR_INVALID_PARAMETER;
  if (HasBadCharacter(newName)) {
    Ask("The name for this item cannot contain any of the following characters:" + BadCharacterList(),
        "Invalid Name", BoxButtons::Ok, BoxIcon::Error);
    return ERROR_INVALID_PARAMETER;
  }
  std::string_view operation;
  if (item.kind == kKindVault) {
    // The limits count bytes, not characters: 64 bytes pass and 65 are refused, and a letter
    // outside ASCII uses up more than one.
    if (newName.size() > kMaxVaultNameBytes) {
      Ask("The vault name is too long.", "Invalid Vault Name", BoxButtons::Ok, BoxIcon::Error);
      return ERROR_INVALID_PARAMETER;
    }
    // The operation text has no effect on the save; it is what Report names when the save fails.
    operation = item.subKind != 0 ? "rename vault" : "rename share";
  } else {
    // The pseudo group cannot be renamed. It is refused without a box, while an empty name or a
    // bad character has already been answered above.
    if (item.id == kSharedVaultsGroupId) return ERROR_ACCESS_DENIED;
    if (newName.size() > kMaxItemNameBytes) {
      Ask("The item name is too long.", "Invalid Name", BoxButtons::Ok, BoxIcon::Error);
      return ERROR_INVALID_PARAMETER;
    }
    operation = item.kind == kKindPolicy ? "rename policy" : "rename item";
  }
  item.name = newName;
  return SaveVaultItem(owner, item, url, operation);
}

// Saves the item as it stands and reports a failure itself, so callers must not report the
// returned code again.
uint32_t SaveVaultItem(uintptr_t owner, VaultItem& item, std::string_view url, std::string_view operation) {
  const uint32_t r = UnderController(owner, url, [&](NorvaneGui& gui, const VaultUrl&) { return gui.SaveItem(item); });
  if (r != ERROR_SUCCESS) {
    Report(owner, operation, r);
    return r;
  }
  return RefreshVaultFolder(url);
}

// Asks according to the kind, removes the item, then refreshes its folder. Kinds without a removal
// and every answer that means stop end before the server is contacted.
uint32_t RemoveVaultItem(uintptr_t owner, VaultItem& item, std::string_view url) {
  const std::string name = item.name;
  // False removes the item for everyone, true gives up the user's own access. It can become true
  // only through forEveryone.
  bool leave = false;
  auto yesNo = [&](const std::string& text, std::string_view caption) {
    return Ask(text, caption, BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
  };
  // Yes: for everyone; No: only from the user's list.
  auto forEveryone = [&](const std::string& text, std::string_view caption) {
    // Cancel has to be told apart from No, because No goes on with the removal, just with `leave`
    // set.
    const BoxAnswer a = Ask(text, caption, BoxButtons::YesNoCancel, BoxIcon::Warning);
    if (a == BoxAnswer::Cancel) return false;
    leave = a == BoxAnswer::No;
    return true;
  };
  bool go = false;
  switch (item.kind) {
    case kKindVault:
      // A shared vault gets the three-way question. One that is not shared can only be deleted, so
      // `leave` stays false for it.
      go = item.shared ? forEveryone("You are about to remove the '" + name +
                                         "' vault from your list.\n\nWould you also like to delete the vault for everyone?",
                                     "Deleting Vault")
                       : yesNo("Are you sure you would like to permanently delete the '" + name + "' vault?",
                               "Deleting Vault");
      break;
    case kKindToken:
      go = yesNo("You are about to remove the authentication association for '" + name +
                     "' from the server. Once removed, the block status for this Norvane will be reset and a new "
                     "association will be learned the next time this USB token is used.\n\nWould you like to continue?",
                 "Deleting Association");
      break;
    case kKindGroup:
      // Answered before any question, since there is nothing the user could agree to.
      if (item.id == kSharedVaultsGroupId) return kCancelledReportNothing;
      go = forEveryone("You are about to remove the '" + name +
                           "' group from your list.\n\nWould you also like to delete the group for everyone?",
                       "Deleting Group");
      break;
    case kKindTokenGroup:
      go = yesNo("You are about to remove the authentication association for '" + name +
                     "' from the server. Once removed, the block status for this group will be reset and a new "
                     "association will be learned the next time this group is used.\n\nWould you like to continue?",
                 "Deleting Association");
      break;
    case kKindPolicy:
      go = yesNo("Are you sure you would like to permanently delete the '" + name + "' management policy?",
                 "Deleting Management Policy");
      break;
    default:
      return kCancelledReportNothing;
  }
  if (!go) return kCancelledReportNothing;

  const uint32_t r =
      UnderController(owner, url, [&](NorvaneGui& gui, const VaultUrl&) { return gui.RemoveItem(item.id, leave); });
  if (r == ERROR_SUCCESS) return RefreshVaultFolder(url);
  // For a token group a missing association is the state the user wanted, so it is told as a
  // notice and counts as success. For the other kinds the same code is reported as a failure.
  if (r == ERROR_FILE_NOT_FOUND && item.kind == kKindTokenGroup) {
    Ask("The group association is already cleared. A new association will be learned the next time this group is used.",
        "Association Cleared", BoxButtons::Ok, BoxIcon::Warning);
    return ERROR_SUCCESS;
  }
  // This wording stays for tokens and token groups; the other kinds replace it below, by `leave`
  // where that makes a difference.
  std::string_view operation = "remove item association";
  if (item.kind == kKindVault) operation = leave ? "remove access to vault" : "remove vault";
  else if (item.kind == kKindGroup) operation = leave ? "resign from group" : "remove group";
  else if (item.kind == kKindPolicy) operation = "remove policy";
  Report(owner, operation, r);
  return r;
}

// A failure or a cancelled dialog is passed on without a report. Just a success, which follows OK,
// refreshes the folder.
uint32_t ShowVaultItemProperties(uintptr_t owner, VaultItem& item, std::string_view url) {
  const uint32_t r = UnderController(owner, url, [&](NorvaneGui& gui, const VaultUrl& parsed) {
    return uint32_t(gui.ShowItemProperties(parsed.host, parsed.port, item, 0));
  });
  return r == ERROR_SUCCESS ? RefreshVaultFolder(url) : r;
}

// Takes the item's URL and refreshes the folder that holds it. A parent that is neither the server
// root nor a folder key, such as a folder inside a vault, gives 87 and nothing is refreshed.
uint32_t RefreshVaultFolder(std::string_view url) {
  std::string parent = SplitParentPath(url);
  VaultUrl parsed;
  std::string key;
  switch (ClassifyVaultPath(parent, parsed, key)) {
    case VAULT_PATH_SERVER_ROOT:
      // The bare root carries no folder key, so the root's key is appended and the refresh names
      // the same folder as the cache entry that is expired.
      parent += "/" + std::string(kRootFolderKey);
      (void)ExpireFolderCache(std::string(kRootFolderKey), 0);
      break;
    case VAULT_PATH_FOLDER_KEY:
      (void)ExpireFolderCache(key, 0);
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  // Comes after the expiry; the other way round the refresh could still meet the old listing.
  RefreshFolderThread(parent);
  return ERROR_SUCCESS;
}

uint32_t RenameVaultFile(const VaultFileInfo& entry, std::string_view oldUrl, std::string_view newName) {
  const std::string_view operation = entry.isFolder ? "rename folder" : "rename file";
  if (newName.empty()) return ERROR_INVALID_PARAMETER;
  // Here the limit itself is refused, so 180 bytes is the longest name; the item limits above
  // accept theirs.
  if (newName.size() >= kTooLongFileNameBytes) {
    Ask("The file or folder name is too long.", "Invalid Name", BoxButtons::Ok, BoxIcon::Error);
    return ERROR_INVALID_PARAMETER;
  }
  if (HasBadCharacter(newName)) {
    Ask("A file name cannot contain any of the following characters:" + BadCharacterList(), "Invalid Name",
        BoxButtons::Ok, BoxIcon::Error);
    return ERROR_INVALID_PARAMETER;
  }
  std::string oldName;
  // The parent is kept and a slash in the new name was refused above, so this can rename a file
  // but not move it to another folder.
  const std::string newUrl = SplitParentPath(oldUrl, &oldName) + "/" + std::string(newName);
  VaultFileInfo existing;
  // Only a found entry blocks the rename. If the stat fails for another reason, the move is still
  // tried and brings its own error.
  if (StatVaultPath(newUrl, &existing, nullptr) == ERROR_SUCCESS) {
    Ask("There is already a file with the same name in this location. Please specify a different file name.",
        "Error Renaming", BoxButtons::Ok, BoxIcon::Error);
    return ERROR_ALREADY_EXISTS;
  }
  // The tests run left to right, so the question appears for files whose extension differs:
  // "a.txt" to "a.doc" asks, "a.txt" to "b.txt" does not.
  if (!entry.isFolder && FileExtension(oldName, false) != FileExtension(newName, false) &&
      Ask("If you change a file name extension, the file might become unusable.\n\nAre you sure you want to change it?",
          "Rename", BoxButtons::YesNo, BoxIcon::Warning) != BoxAnswer::Yes)
    return kCancelledReportNothing;
  const uint32_t r = MoveVaultPath(oldUrl, newUrl, 0);
  if (r != ERROR_SUCCESS) Report(0, operation, r);
  return r;
}

// Tries "New Folder", then "New Folder (1)" up to "New Folder (99)", a hundred names in all.
// `name` is set once a creation is tried, even if that fails.
uint32_t CreateNewVaultFolder(std::string_view folderUrl, std::string& name) {
  for (int n = 0; n <= kLastNewFolderNumber; ++n) {
    const std::string candidate = n == 0 ? "New Folder" : "New Folder (" + std::to_string(n) + ")";
    const std::string url = std::string(folderUrl) + "/" + candidate;
    const uint32_t found = StatVaultPath(url, nullptr, nullptr);
    if (found == ERROR_SUCCESS) continue;
    // A stat that fails otherwise says nothing about the name being free, so the search stops with
    // that code.
    if (found != ERROR_FILE_NOT_FOUND) return found;
    VaultOpenFile file;
    const uint32_t r = OpenVaultPath(file, url, kOpenCreate | kOpenFolder, 0, 0);
    // Creating leaves the folder open; the handle is not needed and is closed at once. The folder
    // exists by then, so the result of the close is dropped.
    if (r == ERROR_SUCCESS) (void)CloseVaultOpenFile(file);
    name = candidate;
    return r;
  }
  return ERROR_ALREADY_EXISTS;
}

}  // namespace Norvane

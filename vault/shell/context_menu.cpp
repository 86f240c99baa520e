/*
 * Composes the context menu of a vault selection or folder background and carries out the chosen
 * command. CreateVaultContextMenu decodes the ID lists into a menu object, QueryContextMenu adds
 * entries by item kind, and InvokeCommand maps a number or text verb back to a command for Run.
 * The object's offset ties these together: ids below it belong to an optional default menu, and
 * this object's commands follow it. QueryContextMenu can raise offset, so numeric verbs must come
 * from the latest query on the same object.
 */
#include "vault/shell/context_menu.h"

#include <strings.h>

#include <mutex>

#include "core/token/codec/text.h"
#include "core/vault/vault_url.h"
#include "platform/program_start.h"
#include "platform/win32_errors.h"
#include "ui/controller/norvane_gui.h"
#include "ui/links/policy_link.h"
#include "vault/commands/item_commands.h"
#include "vault/file_operations/message_box_file_ui.h"
#include "vault/items/item_ids.h"
#include "vault/open_files/vault_open_file.h"
#include "vault/paths/shell_paths.h"
#include "vault/shell/data_transfer.h"
#include "vault/shell/shell_folders.h"
#include "vault/shell/shell_surface.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

// Each value is both the index into kCommands and the distance of a menu id from offset, so a new
// command needs the same place in the enum and the table, and kVaultMenuCommands must grow with
// them.
enum : uint32_t {
  kOpen, kOpenNewWindow, kProperties, kRename, kDelete, kBlock, kUnblock, kCopyLink, kCopy, kCut, kPaste, kNewFolder,
  kResetTiles, kOpenWith
};
struct Command {
  std::u16string_view text;
  std::string_view verb;
};
// The verb is what callers pass as text and need not match the label: kCopyLink shows "Copy
// Norvane Link" but answers to "Copy URL".
constexpr Command kCommands[kVaultMenuCommands] = {
    {u"Open", "Open"},           {u"Open in new window", "Open in new window"},
    {u"Properties", "Properties"}, {u"Rename", "Rename"},
    {u"Delete", "Delete"},       {u"Block", "Block"},
    {u"Unblock", "Unblock"},     {u"Copy Norvane Link", "Copy URL"},
    {u"Copy", "Copy"},           {u"Cut", "Cut"},
    {u"Paste", "Paste"},         {u"New folder", "New folder"},
    {u"Reset tile images", "Reset tile images"}, {u"Open with...", "Open with"},
};
// Stands in item.kind when the target is a file or folder entry and not a vault item.
constexpr uint32_t kKindFiles = uint32_t(-1);
constexpr int kMaxPrunedPositions = 100;

std::mutex factoryMutex;
DefaultMenuFactory defaultFactory;

// Sizes are compared first, so "Open" does not match "Open in new window" and strncasecmp stays
// inside both views, which need not end in a null.
std::optional<uint32_t> VerbId(std::string_view verb) {
  for (uint32_t i = 0; i < kVaultMenuCommands; ++i)
    if (verb.size() == kCommands[i].verb.size() && strncasecmp(verb.data(), kCommands[i].verb.data(), verb.size()) == 0)
      return i;
  return std::nullopt;
}

// Opens a drive path with the desktop's opener (no shell in between).
bool OpenWithDesktop(const std::string& path) {
  if (path.empty()) return false;
  return StartDetachedProgram({"xdg-open", path}) == 0;
}

}  // namespace

void SetDefaultContextMenuFactory(DefaultMenuFactory factory) {
  std::lock_guard lock(factoryMutex);
  defaultFactory = std::move(factory);
}

std::string_view CommandVerb(uint32_t id) { return id < kVaultMenuCommands ? kCommands[id].verb : std::string_view{}; }

std::span<const Iid> CFolderViewImplContextMenu::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kContextMenu};
  return kTable;
}

// An interface this object lacks is looked up on the default menu, so the pointer handed out may
// belong to that other object.
HRESULT CFolderViewImplContextMenu::QueryInterface(Iid iid, ShellObject** out) {
  const HRESULT r = ShellObject::QueryInterface(iid, out);
  if (r == E_NOINTERFACE && defaultMenu) return defaultMenu->QueryInterface(iid, out);
  return r;
}

HRESULT CFolderViewImplContextMenu::QueryContextMenu(ShellMenu& menu, uint32_t, uint32_t first, uint32_t,
                                                     uint32_t flags) {
  // With first 100 and offset 64, kRename (3) gets id 167. InvokeCommand expects the number
  // without first, 67, and takes 64 off again.
  auto add = [&](uint32_t id, bool isDefault = false) {
    menu.push_back({first + offset + id, std::u16string(kCommands[id].text), false, isDefault, false});
  };
  auto separator = [&] { menu.push_back({0, u"", true, false, false}); };
  if (flags & CMF_DEFAULTONLY) {
    add(kOpen, true);
    return SuccessWithCode(uint16_t(offset + kVaultMenuCommands));
  }
  if (defaultMenu) {
    const HRESULT r = defaultMenu->QueryContextMenu(menu, uint32_t(menu.size()), first, first + offset, flags);
    if (r < 0) return r;
    // If the default menu reports more ids than were reserved, say 70 against 64, offset rises to
    // 70, so these commands start behind it and the returned code becomes 84.
    offset = std::max<uint32_t>(offset, uint32_t(r) & 0xFFFF);
  }
  const bool files = item.kind == kKindFiles;
  if (background) {
    // Erasing shifts the next entry into the same position, so position moves on only past a kept
    // entry. walked counts both cases, which limits the scan to 100 entries.
    for (int position = 0, walked = 0; position < int(menu.size()) && walked < kMaxPrunedPositions; ++walked) {
      if (menu[size_t(position)].disabled) menu.erase(menu.begin() + position);
      else ++position;
    }
    if (!menu.empty() && menu.back().separator) menu.pop_back();
    // this->first is the folder entry, while plain first is the id parameter. Without an entry
    // name or item id nothing is added.
    const bool hasTarget = !this->first.name.empty() || !item.id.empty();
    if (!(item.kind >= 2 && item.kind <= 5) && hasTarget) {
      separator();
      // A vault's own top (no folder entry) counts as a folder here.
      const bool intoFolder = this->first.isFolder || !files;
      if (!readOnly && intoFolder && CanPasteIntoVault()) add(kPaste);
      add(kCopyLink);
      if (!readOnly) {
        separator();
        add(kNewFolder);
        add(kResetTiles);
      }
    }
    return SuccessWithCode(uint16_t(offset + kVaultMenuCommands));
  }
  if (files && entries.size() >= 2) {
    if (!readOnly) add(kDelete);
  } else if (files && !this->first.isFolder) {
    add(kOpen, true), add(kOpenWith), separator();
    if (!readOnly) add(kCut);
    add(kCopy), add(kCopyLink);
    if (!readOnly) separator(), add(kRename), add(kDelete);
  } else if (files) {
    add(kOpen, true), add(kOpenNewWindow), separator();
    if (!readOnly) add(kCut);
    add(kCopy);
    if (!readOnly && CanPasteIntoVault()) add(kPaste);
    add(kCopyLink);
    if (!readOnly) separator(), add(kRename), add(kDelete);
  } else if (item.kind == 1) {
    add(kOpen, true), add(kOpenNewWindow), separator(), add(kCopyLink);
    if (!readOnly) add(kRename), add(kDelete);
    separator(), add(kProperties);
  } else if (item.kind == 2 || item.kind == 4) {
    add(kOpen, true), add(kOpenNewWindow), add(kCopyLink), add(kRename), add(kDelete);
    add(item.blocked ? kUnblock : kBlock), separator(), add(kProperties);
  } else if (item.kind == 3) {
    add(kOpen, true), add(kOpenNewWindow), add(kCopyLink);
    if (item.id != kSharedVaultsGroupId) add(kRename), add(kDelete);
  } else if (item.kind == 5) {
    // Kind 5 shows the Open label but carries the kProperties id. Run sends kOpen to the same
    // place, so the text verb and the menu entry agree.
    menu.push_back({first + offset + kProperties, std::u16string(kCommands[kOpen].text), false, true, false});
    separator(), add(kCopyLink), add(kRename), add(kDelete);
  } else if (!readOnly) {
    add(kDelete);
  }
  // The code covers the whole command range whichever entries were added, so gaps between the ids
  // are normal.
  return SuccessWithCode(uint16_t(offset + kVaultMenuCommands));
}

// Run yields no result, so S_OK means only that the command was known, not that a delete or paste
// worked. A menu without a target is refused before any verb is looked at, the default menu's
// included.
HRESULT CFolderViewImplContextMenu::InvokeCommand(const InvokeInfo& info) {
  if (info.window != 0) owner = info.window;
  if (first.name.empty() && item.id.empty()) return E_FAIL;
  std::optional<uint32_t> id;
  if (info.numericVerb) {
    // A number below offset leaves id empty and goes to the default menu. With offset 64, 10 is
    // passed on and 70 becomes 6, kUnblock.
    if (*info.numericVerb >= offset) id = *info.numericVerb - offset;
  } else {
    const bool wide = (info.mask & CMIC_MASK_UNICODE) && !info.verbW.empty();
    // Text verbs are tried here first, so "Copy" is handled by this object even if the default
    // menu knows the same verb.
    id = VerbId(wide ? WideToUtf8(info.verbW) : info.verbA);
  }
  if (!id) return defaultMenu ? defaultMenu->InvokeCommand(info) : E_INVALIDARG;
  if (*id >= kVaultMenuCommands) return E_INVALIDARG;
  Run(*id);
  return S_OK;
}

void CFolderViewImplContextMenu::Run(uint32_t id) {
  const bool files = item.kind == kKindFiles;
  switch (id) {
    case kOpen:
      if (item.kind == 5) return Run(kProperties);
      // Only a plain file reports a failed start; folders and vault items fail silently.
      if (!files || first.isFolder) {
        (void)OpenWithDesktop(VaultUrlToDrivePath(url));
      } else if (const std::string path = VaultUrlToDrivePath(url); !OpenWithDesktop(path)) {
        NorvaneGui report;
        if (owner != 0) report.SetParentWindow(static_cast<NativeWindowId>(owner));
        report.ReportError("open file '" + path + "'", int32_t(ERROR_FILE_NOT_FOUND));
        report.SetParentWindow(NativeWindowId{0});
      }
      return;
    case kOpenNewWindow:
      (void)OpenWithDesktop(VaultUrlToDrivePath(url));
      return;
    case kProperties:
      (void)ShowVaultItemProperties(owner, item, url);
      return;
    case kRename:
      return;  // renamed in place through the folder
    case kDelete: {
      if (!files) {
        (void)RemoveVaultItem(owner, item, url);
        return;
      }
      // url comes from the first selected item, so all entries are taken to lie in that item's
      // parent folder.
      const std::string folder = VaultUrlToDrivePath(SplitParentPath(url));
      std::vector<std::string> paths;
      for (const VaultFileInfo& entry : entries) paths.push_back(folder + "/" + entry.name);
      MessageBoxFileUi ui(nullptr);
      (void)DeleteFilesWithProgress(ui, paths);
      return;
    }
    case kBlock:
    case kUnblock:
      item.blocked = id == kBlock;
      (void)SaveVaultItem(owner, item, url, id == kBlock ? "block item" : "unblock item");
      return;
    case kCopyLink:
      (void)CopyPolicyLink(ParseVaultUrl(url));
      return;
    case kCopy:
    case kCut:
      (void)CopyVaultItemsToClipboard(SplitParentPath(url), entries, id == kCut);
      return;
    case kPaste:
      (void)PasteIntoVaultFolder(owner, url, idList);
      return;
    case kNewFolder: {
      std::string name;
      (void)CreateNewVaultFolder(url, name);
      return;
    }
    case kResetTiles:
      if (DeleteVaultPath(url + "/" + std::string(kTileFileName)) == ERROR_SUCCESS)
        PostShellChange(kShellEventUpdateItem, url);
      return;
    case kOpenWith:
      return;  // the desktop's open-with chooser is the system's
    default:
      return;
  }
}

HRESULT CFolderViewImplContextMenu::GetCommandString(uint32_t id, uint32_t type, std::u16string& out) {
  if (defaultMenu && defaultMenu->GetCommandString(id, type, out) == S_OK) return S_OK;
  if (id > offset) id -= offset;
  switch (type) {
    case GCS_VERBA:
    case GCS_VERBW:
      if (id >= kVaultMenuCommands) return S_FALSE;
      out = Utf8ToWide(kCommands[id].verb);
      return S_OK;
    case GCS_VALIDATEA:
    case GCS_VALIDATEW:
      return id < kVaultMenuCommands ? S_OK : S_FALSE;
    default:
      return E_NOTIMPL;
  }
}

// An empty items span asks for the background menu. The local Ref gives up its reference on
// return, so after success the caller's reference keeps the object alive.
HRESULT CreateVaultContextMenu(uintptr_t owner, std::span<const uint8_t> folderList, NamespaceFolder*,
                               std::span<const IdList> items, bool readOnly, Iid iid, ShellObject** out) {
  *out = nullptr;
  Ref<CFolderViewImplContextMenu> menu(new CFolderViewImplContextMenu());
  menu->owner = owner;
  menu->readOnly = readOnly;
  if (items.empty()) {
    menu->background = true;
    {
      // The factory runs while the mutex is held, so it must not call
      // SetDefaultContextMenuFactory, which locks the same mutex.
      std::lock_guard lock(factoryMutex);
      if (defaultFactory) menu->defaultMenu = defaultFactory();
    }
    // Ids 0 to 63 are kept for the default menu; without one, offset stays 0.
    if (menu->defaultMenu) menu->offset = kDefaultMenuIds;
    const std::span<const uint8_t> last = LastId(folderList);
    VaultItem item;
    VaultFileInfo entry;
    std::string url;
    if (!last.empty() && ReadItemPidl(last, item, &url)) {
      menu->item = item;
    } else if (!last.empty() && ReadFilePidl(last, entry, &url)) {
      menu->item.kind = kKindFiles;
      menu->first = entry;
    } else {
      url = VaultState().homeUrl;
    }
    menu->url = url;
    menu->idList = Combine(folderList, {});
    return menu->QueryInterface(iid, out);
  }
  VaultItem item;
  VaultFileInfo entry;
  std::string url;
  if (ReadItemPidl(items[0], item, &url)) {
    if (items.size() > 1) return E_FAIL;
    menu->item = item;
  } else if (ReadFilePidl(items[0], entry, &url)) {
    menu->item.kind = kKindFiles;
    menu->first = entry;
    // The loop starts at items[0] again, so the first file is both in first, which shapes the
    // menu, and in entries, which delete and copy work on. One id that is not a file fails the
    // whole call.
    for (const IdList& id : items) {
      VaultFileInfo next;
      if (!ReadFilePidl(id, next)) return E_FAIL;
      menu->entries.push_back(std::move(next));
    }
  } else {
    return E_FAIL;
  }
  menu->url = url;
  menu->idList = Combine(folderList, CloneFirst(items[0]));
  return menu->QueryInterface(iid, out);
}

}  // namespace Norvane

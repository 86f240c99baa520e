/*
 * Shows servers and vault contents to the shell as folders. CItemFolder works on IDs read as
 * VaultItem, CVaultFolder on IDs read as VaultFileInfo, and NamespaceFolder holds what both share.
 * Initialize must come first: it stores the ID list and takes url_ from the last ID, and listing,
 * parsing and binding build on both. Binding goes down level by level, from item folders into a
 * vault folder. Much depends on inExplorer_, set at construction: menus, renaming and drops are
 * offered in the Explorer process, while elsewhere vault files are reached through NrvFileSystem.
 */
#include "vault/shell/shell_folders.h"

#include <gio/gio.h>

#include <chrono>
#include <thread>

#include "core/token/codec/text.h"
#include "core/vault/nrv_file_system.h"
#include "core/vault/vault_url.h"
#include "platform/win32_errors.h"
#include "ui/texts/texts.h"
#include "vault/commands/item_commands.h"
#include "vault/items/item_ids.h"
#include "vault/items/server_items.h"
#include "vault/paths/shell_paths.h"
#include "vault/sessions/vault_sessions.h"
#include "vault/shell/item_id_lists.h"
#include "vault/shell/shell_module.h"
#include "vault/shell/shell_surface.h"
#include "vault/state/vault_module_state.h"
#include "vault/windows/explorer_windows.h"

namespace Norvane {
namespace {

constexpr std::string_view kRootTitle = "NorvaneVault";

constexpr uint32_t kEnumWaitMs = 1000;
constexpr uint32_t kVaultOpenPollMs = 500;
constexpr uint32_t kVaultOpenLongestMs = 999;
constexpr uint32_t kKindVault = 1, kKindPolicy = 5;
// Slash and backslash are not in the set because a parsed name may be a path of several levels.
constexpr std::u16string_view kBadParseCharacters = u":*?\"<>|";
// Seconds from 1601, where FILETIME starts, to 1970, where Unix time starts. FILETIME counts in
// units of 100 nanoseconds, hence the factor 10000000 wherever this is used.
constexpr uint64_t kUnixToFileTimeSeconds = 11644473600ull;

// A comparison in the low 16 bits of a success code.
HRESULT CompareResult(int32_t c) { return HRESULT(uint16_t(int16_t(c))); }
int32_t Order(bool less, bool equal) { return equal ? 0 : less ? -1 : 1; }

int32_t CompareNoCase(const std::string& a, const std::string& b) {
  return CompareTextNoCase(Utf8ToWide(a), Utf8ToWide(b));
}

// Brought down to -1, 0 or 1 because std::string::compare promises just a sign, and CompareResult
// keeps 16 bits: a raw 0x10000 would turn into "equal".
int32_t CompareBytes(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Empty text leaves the variant at its default type instead of marking it as a text of no
// characters.
PropVariant Text(std::string_view text) {
  PropVariant v;
  if (text.empty()) return v;
  v.type = PropVariant::Type::kText;
  v.text = Utf8ToWide(text);
  return v;
}

// The cache is shared module state, so the window is written under its lock. With no cache there
// is nothing to note.
std::string SetFolderOwner(uintptr_t window) {
  if (FolderCache* cache = VaultState().folders.get()) {
    BusyLockGuard hold(cache->lock);
    cache->ownerWindow = window;
  }
  return {};
}

// The type name a desktop gives a plain file of that name.
std::string FileTypeText(const VaultFileInfo& entry) {
  if (entry.isFolder) return "File folder";
  if (FileExtension(entry.name, false).empty()) return "File";
  std::string text = "File";
  // No file data is passed, so GLib judges by the name alone and nothing is read from the vault.
  // Without a type or a description the plain "File" stays.
  gchar* type = g_content_type_guess(entry.name.c_str(), nullptr, 0, nullptr);
  if (type != nullptr) {
    if (gchar* description = g_content_type_get_description(type)) {
      text = description;
      g_free(description);
    }
    g_free(type);
  }
  return text;
}

// LastId can come back empty, as for a list without IDs; this stops such an ID before it reaches
// the reader, and callers see a plain false.
bool ReadFileId(std::span<const uint8_t> id, VaultFileInfo& entry, std::string* url) {
  return !id.empty() && ReadFilePidl(id, entry, url);
}
bool ReadItemId(std::span<const uint8_t> id, VaultItem& item, std::string* url) {
  return !id.empty() && ReadItemPidl(id, item, url);
}

}  // namespace

// ---------------------------------------------------------------- shared

NamespaceFolder::NamespaceFolder() : inExplorer_(IsExplorerProcess()) { RaiseModuleUseCount(); }

NamespaceFolder::~NamespaceFolder() {
  // Just a folder that registered a title has an entry to take out, and the cache itself may be
  // gone by now. The use count is lowered last, when the shared state is no longer needed.
  if (registered_) {
    if (FolderCache* cache = VaultState().folders.get()) {
      BusyLockGuard hold(cache->lock);
      cache->titles.erase(registeredView_);
    }
  }
  LowerModuleUseCount();
}

void NamespaceFolder::RegisterTitle(uintptr_t view, const std::string& title) {
  registered_ = true;
  // Kept because the destructor erases the title by this key.
  registeredView_ = view;
  RememberFolderWindowTitle(view, title);
}

HRESULT NamespaceFolder::GetDefaultColumnState(uint32_t column, uint32_t& state) {
  if (column >= Columns().size()) return E_INVALIDARG;
  state = SHCOLSTATE_TYPE_STR | SHCOLSTATE_ONBYDEFAULT;
  return S_OK;
}

HRESULT NamespaceFolder::MapColumnToSCID(uint32_t column, PropertyKey& out) {
  if (column >= Columns().size()) return E_FAIL;
  out = Columns()[column].key;
  return S_OK;
}

HRESULT NamespaceFolder::GetDetailsOf(std::span<const uint8_t> item, uint32_t column, ColumnDetails& out) {
  // The shell finds the number of columns by asking for rising indexes until a call fails, so the
  // error past the end is the normal end of the list.
  if (column >= Columns().size()) return E_FAIL;
  const Column& c = Columns()[column];
  // No item means the caller wants the column's heading, not a value.
  if (item.empty()) {
    out = {std::u16string(c.title), c.right, c.width};
    return S_OK;
  }
  PropVariant value;
  if (const HRESULT r = GetDetailsEx(item, c.key, value); r < 0) return r;
  switch (value.type) {
    case PropVariant::Type::kText:
      out.text = value.text;
      return S_OK;
    case PropVariant::Type::kFileTime: {
      // Undoes the conversion in CVaultFolder::GetDetailsEx: 116444736000000000 / 10000000 -
      // 11644473600 = 0, shown as 1970-01-01 00:00. gmtime_r makes the text UTC, not local time.
      const std::time_t t = std::time_t(value.fileTime / 10000000 - kUnixToFileTimeSeconds);
      char buffer[32];
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &tm);
      out.text = Utf8ToWide(buffer);
      return S_OK;
    }
    // A value that is neither text nor time, such as the class ID's buffer, has no column text
    // here.
    default:
      return E_FAIL;
  }
}

HRESULT NamespaceFolder::GetClassID(std::array<uint8_t, 16>& out) {
  out = NamespaceClassId();
  return S_OK;
}

HRESULT NamespaceFolder::GetCurFolder(IdList& out) {
  // Empty until Initialize has stored a list.
  if (idList_.empty()) return E_FAIL;
  out = idList_;
  return S_OK;
}

// An empty list means "leave this item out", and Next passes over it. A policy counts as a
// non-folder and the other kinds as folders; SHCONTF_STORAGE turns that choice off and lets both
// through.
template <>
IdList FolderEnumerator<VaultItem>::Make(const VaultItem& item) const {
  if (!(flags_ & SHCONTF_STORAGE)) {
    if (item.kind == kKindPolicy && !(flags_ & SHCONTF_NONFOLDERS)) return {};
    if (item.kind != kKindPolicy && !(flags_ & SHCONTF_FOLDERS)) return {};
  }
  return MakeItemPidl(item, url_ + "/" + item.id);
}

// The tile file is left out whatever the flags say. Hidden entries need SHCONTF_INCLUDEHIDDEN even
// when SHCONTF_STORAGE is set, since that flag lifts just the choice between files and folders.
template <>
IdList FolderEnumerator<VaultFileInfo>::Make(const VaultFileInfo& entry) const {
  if (entry.name == kTileFileName) return {};
  if ((entry.attributes & FILE_ATTRIBUTE_HIDDEN) && !(flags_ & SHCONTF_INCLUDEHIDDEN)) return {};
  if (!(flags_ & SHCONTF_STORAGE)) {
    if (!entry.isFolder && !(flags_ & SHCONTF_NONFOLDERS)) return {};
    if (entry.isFolder && !(flags_ & SHCONTF_FOLDERS)) return {};
  }
  return MakeFilePidl(entry, url_ + "/" + entry.name);
}

template <typename Entry>
HRESULT FolderEnumerator<Entry>::Next(uint32_t count, std::vector<IdList>& out, uint32_t* fetched) {
  out.clear();
  // COM lets a caller leave fetched out when it asks for one item; with more it could not tell how
  // many came. The position stays where it was.
  if (fetched == nullptr && count >= 2) return S_FALSE;
  // The position moves past left-out entries too. With three entries and the second left out,
  // Next(2) gives the first and third with S_OK, and the call after that gives S_FALSE with none.
  while (out.size() < count && position_ < items_.size()) {
    IdList id = Make(items_[position_]);
    if (!id.empty()) out.push_back(std::move(id));
    ++position_;
  }
  if (fetched) *fetched = uint32_t(out.size());
  return out.size() == count ? S_OK : S_FALSE;
}
// The body of Next is in this source file, so these instantiations are what other files link to.
template class FolderEnumerator<VaultItem>;
template class FolderEnumerator<VaultFileInfo>;

// ---------------------------------------------------------------- root folder

CItemFolder::CItemFolder() { url_ = VaultState().homeUrl; }

std::span<const Iid> CItemFolder::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kShellFolder,   Iid::kShellFolder2,   Iid::kPersist,
                                   Iid::kPersistFolder, Iid::kPersistFolder2, Iid::kShellFolderViewCB};
  return kTable;
}

std::span<const NamespaceFolder::Column> CItemFolder::Columns() const {
  static const Column kColumns[] = {{u"Name", false, 30, PKEY_ItemNameDisplay},
                                    {u"Size", true, 10, PKEY_Size},
                                    {u"Type", false, 20, PKEY_ItemTypeText},
                                    {u"Identifier", false, 16, PKEY_Identity_UniqueID}};
  return kColumns;
}

HRESULT CItemFolder::Initialize(std::span<const uint8_t> idList) {
  // Combining with nothing gives the folder its own copy, and last points into that copy instead
  // of the caller's memory.
  idList_ = Combine(idList, {});
  const std::span<const uint8_t> last = LastId(idList_);
  if (!last.empty()) {
    VaultItem item;
    std::string url;
    // When the last ID is no server item, or there is none, the folder is the root and url_ keeps
    // the home URL from the constructor. That is why this cannot fail, unlike
    // CVaultFolder::Initialize.
    if (ReadItemPidl(last, item, &url)) url_ = url;
    else isRoot_ = true;
  } else {
    isRoot_ = true;
  }
  return S_OK;
}

// Renaming and deleting are offered in Explorer, matching SetNameOf, which refuses elsewhere.
// Outside it a vault is marked SFGAO_FILESYSTEM instead. Of the server-level items, vaults are the
// ones that take drops.
uint32_t CItemFolder::Attributes(const VaultItem& item) const {
  if (item.kind == kKindPolicy) return inExplorer_ ? 0x4030u : 0x4000u;
  const uint32_t folder = SFGAO_FOLDER | SFGAO_FILESYSANCESTOR | SFGAO_ISSLOW;
  if (item.kind == kKindVault)
    return inExplorer_ ? folder | SFGAO_CANRENAME | SFGAO_CANDELETE | SFGAO_DROPTARGET
                       : folder | SFGAO_FILESYSTEM | SFGAO_DROPTARGET;
  return inExplorer_ ? folder | SFGAO_CANRENAME | SFGAO_CANDELETE : folder;
}

HRESULT CItemFolder::GetAttributesOf(std::span<const IdList> items, uint32_t& mask) {
  for (const IdList& id : items) {
    VaultItem item;
    if (!ReadItemId(LastId(id), item, nullptr)) return E_INVALIDARG;
    // The mask narrows to what was asked for and is shared by the whole selection: in Explorer a
    // vault and a group together lose SFGAO_DROPTARGET, which the group lacks. An empty selection
    // leaves the mask as it came.
    mask &= Attributes(item);
  }
  return S_OK;
}

HRESULT CItemFolder::ParseDisplayName(uintptr_t owner, const uint32_t* bindMode, std::u16string_view name,
                                      ParseResult& out, uint32_t* attributes) {
  out = {};
  // Takes one level off the front: "V\docs\a.txt" gives first "V" and rest "docs\a.txt". With a
  // lone name or a closing separator, rest is empty and this is the last level.
  const size_t split = name.find_first_of(u"\\/");
  const std::string first = WideToUtf8(name.substr(0, split));
  const std::u16string_view rest = split == std::u16string_view::npos ? std::u16string_view{} : name.substr(split + 1);
  const bool creating = bindMode != nullptr && (*bindMode & STGM_CREATE);
  const std::string itemUrl = url_ + "/" + first;
  const VaultUrl parsed = ParseVaultUrl(itemUrl);

  VaultItem item;
  bool found = false;
  // Just the last level is looked up. A level with more text behind it is built from its name, and
  // a wrong one shows when the child parses the rest. STGM_CREATE lets a last name through that
  // does not exist yet.
  if (rest.empty()) {
    found = FindServerItem(itemUrl, item) == ERROR_SUCCESS;
    if (!found && !creating) return HresultFromWin32(ERROR_FILE_NOT_FOUND);
  }
  if (!found) {
    // Stands in for an item that was not looked up or not found. The typed text serves as both ID
    // and name; the kind is vault unless the URL parses as root or management, where 17 UTF-16
    // units give 5 and other lengths 3.
    item = VaultItem{.kind = kKindVault, .id = first, .name = first};
    // A policy's id text reads as a management item's link.
    if (parsed.type == VAULT_URL_ROOT || parsed.type == VAULT_URL_MANAGEMENT)
      item.kind = Utf8ToWide(first).size() == 17 ? 5 : 3;
  }
  IdList id = MakeItemPidl(item, url_ + "/" + item.id);
  if (id.empty()) return E_OUTOFMEMORY;
  if (!rest.empty()) {
    ShellObject* child = nullptr;
    if (const HRESULT r = BindToObject(id, nullptr, Iid::kShellFolder, &child); r < 0) return r;
    ParseResult inner;
    // The child parses relative to itself, so its IDs are appended to this level's afterwards. It
    // is released before r is tested, so the error path does not leak it.
    const HRESULT r = As<NamespaceFolder>(child)->ParseDisplayName(owner, bindMode, rest, inner, attributes);
    child->Release();
    if (r < 0) return r;
    id = Combine(id, inner.ids);
  }
  out.eaten = uint32_t(name.size());
  out.ids = std::move(id);
  // With more levels below, the child has already narrowed the attributes for the final item;
  // doing it again here would mix in those of a level above it.
  if (attributes != nullptr && rest.empty()) {
    const IdList one[] = {out.ids};
    (void)GetAttributesOf(one, *attributes);
  }
  return S_OK;
}

HRESULT CItemFolder::EnumObjects(uintptr_t owner, uint32_t flags, ShellObject** out) {
  *out = nullptr;
  if (url_.empty()) return E_ACCESSDENIED;
  std::vector<VaultItem> items;
  if (flags & SHCONTF_ENABLE_ASYNC) {
    // MK_S_ASYNCHRONOUS is a success code, yet out stays null. A caller has to compare the code
    // before it uses the enumerator.
    if (ListServerItems(owner, url_, items, kEnumWaitMs) != ERROR_SUCCESS) return MK_S_ASYNCHRONOUS;
  }
  auto* e = new CFolderViewImplEnumIDList(std::move(items), url_, flags);
  const HRESULT r = e->QueryInterface(Iid::kEnumIdList, out);
  e->Release();
  return r;
}

HRESULT CItemFolder::BindToObject(std::span<const uint8_t> ids, const uint32_t* bindMode, Iid iid, ShellObject** out) {
  *out = nullptr;
  const auto items = IdListItems(ids);
  VaultItem item;
  if (items.empty() || !ReadItemPidl(items[0], item)) return E_INVALIDARG;
  // The child needs its full position: this folder's list plus the first ID. Its Initialize takes
  // the URL from that ID.
  const IdList childList = Combine(idList_, CloneFirst(ids));
  // A vault is where the item levels end and file levels start; other kinds open as another item
  // folder.
  NamespaceFolder* child = item.kind == kKindVault ? static_cast<NamespaceFolder*>(new CVaultFolder())
                                                   : static_cast<NamespaceFolder*>(new CItemFolder());
  HRESULT r = child->Initialize(childList);
  if (r >= 0) {
    // With more IDs the child binds the next level, and the caller gets the deeper folder instead
    // of this child.
    if (items.size() > 1) r = child->BindToObject(items[1], bindMode, iid, out);
    else r = child->QueryInterface(iid, out);
  }
  child->Release();
  return r;
}

HRESULT CItemFolder::CompareIDs(uint32_t lParam, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // These two flags ask about identity, so whole lists are compared. Otherwise the low word of
  // lParam is a column and the last IDs alone decide.
  if (lParam & (SHCIDS_CANONICALONLY | SHCIDS_ALLFIELDS))
    return CompareResult(CompareIdLists(a, b, (lParam & SHCIDS_ALLFIELDS) != 0));
  VaultItem x, y;
  if (!ReadItemId(LastId(a), x, nullptr) || !ReadItemId(LastId(b), y, nullptr)) return E_INVALIDARG;
  // Items are grouped by type before the column counts. By the time the switch runs the types are
  // equal, so column 2, the type itself, has nothing left to compare. The cases follow the order
  // of Columns().
  if (const int32_t c = CompareBytes(ItemTypeText(x), ItemTypeText(y))) return CompareResult(c);
  switch (lParam & 0xFFFF) {
    case 0: return CompareResult(CompareNoCase(x.name, y.name));
    case 1: return CompareResult(Order(x.value < y.value, x.value == y.value));
    case 2: return CompareResult(0);
    case 3: return CompareResult(CompareBytes(x.id, y.id));
    default: return CompareResult(1);
  }
}

HRESULT CItemFolder::CreateViewObject(uintptr_t owner, Iid iid, ShellObject** out) {
  *out = nullptr;
  if (!inExplorer_) return E_NOINTERFACE;
  switch (iid) {
    // The empty selection asks for the menu of the folder's background.
    case Iid::kContextMenu: return CreateVaultContextMenu(owner, idList_, this, {}, false, iid, out);
    case Iid::kExplorerCommandProvider: return CreateCommandProvider(owner, isRoot_, iid, out);
    default: return E_NOINTERFACE;
  }
}

HRESULT CItemFolder::GetUIObjectOf(uintptr_t owner, std::span<const IdList> items, Iid iid, ShellObject** out) {
  *out = nullptr;
  switch (iid) {
    case Iid::kContextMenu:
      if (!inExplorer_) return E_NOINTERFACE;
      return CreateVaultContextMenu(owner, idList_, this, items, false, iid, out);
    case Iid::kExtractImage:
      // The blank entry has no name, so Extract answers S_OK without a bitmap and server-level
      // items keep their icon.
      return CreateVaultExtractImage(VaultFileInfo{}, url_, iid, out);
    case Iid::kDropTarget: {
      if (!inExplorer_) return E_NOINTERFACE;
      // The first vault in the selection receives the drop; items of other kinds are passed over.
      for (const IdList& id : items) {
        VaultItem item;
        std::string url;
        if (ReadItemId(id, item, &url) && item.kind == kKindVault)
          return CreateVaultDropTarget(owner, url, Combine(idList_, CloneFirst(id)), iid, out);
      }
      return E_NOINTERFACE;
    }
    default:
      return E_NOINTERFACE;
  }
}

HRESULT CItemFolder::GetDisplayNameOf(std::span<const uint8_t> id, uint32_t flags, std::u16string& out) {
  VaultItem item;
  std::string url;
  if (!ReadItemId(LastId(id), item, &url)) return E_INVALIDARG;
  // Relative names come first: for parsing the item's ID, which ParseDisplayName can append to
  // url_ again, otherwise the name people see. Absolute names are the drive path for a vault when
  // parsing, and the link text for the address bar and the rest.
  if (flags & SHGDN_INFOLDER) {
    out = Utf8ToWide((flags & SHGDN_FORPARSING) ? item.id : item.name);
  } else if (item.kind == kKindVault && (flags & SHGDN_FORPARSING) && !(flags & SHGDN_FORADDRESSBAR)) {
    const std::string path = VaultUrlToDrivePath(url);
    if (path.empty()) return E_FAIL;
    out = Utf8ToWide(path);
  } else {
    out = Utf8ToWide(VaultLinkText(url));
  }
  return S_OK;
}

HRESULT CItemFolder::SetNameOf(uintptr_t owner, std::span<const uint8_t> id, std::u16string_view name, uint32_t,
                               IdList* out) {
  // Cleared before the checks and not filled later, so the caller gets no new ID even when
  // renaming works.
  if (out) out->clear();
  if (!inExplorer_) return E_NOTIMPL;
  VaultItem item;
  std::string url;
  if (!ReadItemId(id, item, &url)) return E_INVALIDARG;
  return RenameVaultItem(owner, item, url, WideToUtf8(name)) == ERROR_SUCCESS ? S_OK : E_ABORT;
}

HRESULT CItemFolder::GetDetailsEx(std::span<const uint8_t> id, const PropertyKey& key, PropVariant& out) {
  out = {};
  VaultItem item;
  if (!ReadItemId(LastId(id), item, nullptr)) return E_INVALIDARG;
  if (key == PKEY_ItemNameDisplay || key == PKEY_Identity_DisplayName) out = Text(item.name);
  else if (key == PKEY_Size) out = Text(item.kind == kKindVault ? std::to_string(item.value) : "");
  else if (key == PKEY_ItemTypeText) out = Text(ItemTypeText(item));
  else if (key == PKEY_Identity_UniqueID) out = Text(item.id);
  else if (key == PKEY_PropList_PreviewDetails) out = Text("prop:System.ItemTypeText;System.Identity.UniqueID");
  else if (key == PKEY_PropList_ContentViewModeForBrowse)
    out = Text("prop:System.ItemNameDisplay;System.ItemTypeText;System.Identity.UniqueID");
  else return E_NOTIMPL;
  return S_OK;
}

HRESULT CItemFolder::MessageSFVCB(uint32_t message, uintptr_t view, uint32_t& mode, IdList& notify,
                                  uint32_t& events) {
  if (message == SFVM_DEFVIEWMODE) {
    mode = FVM_LIST;
    return S_OK;
  }
  if (message == SFVM_GETNOTIFY) {
    // Token and group levels are left out, so views of one vault opened by different routes listen
    // on the same list.
    notify = NotifyIdList(idList_);
    events = SHCNE_ALLEVENTS;
    std::string title(kRootTitle);
    VaultItem item;
    // The root's last ID is no server item, so its window keeps the general title.
    if (ReadItemId(LastId(idList_), item, nullptr)) title = item.name;
    RegisterTitle(view, title);
  }
  return E_NOTIMPL;
}

// ---------------------------------------------------------------- vault folder

CVaultFolder::CVaultFolder() = default;

std::span<const Iid> CVaultFolder::Interfaces() const {
  static constexpr Iid kTable[] = {Iid::kShellFolder, Iid::kShellFolder2, Iid::kPersistFolder, Iid::kPersistFolder2,
                                   Iid::kShellFolderViewCB};
  return kTable;
}

std::span<const NamespaceFolder::Column> CVaultFolder::Columns() const {
  static const Column kColumns[] = {{u"Name", false, 30, PKEY_ItemNameDisplay},
                                    {u"Date modified", false, 15, PKEY_DateModified},
                                    {u"Type", false, 20, PKEY_ItemTypeText},
                                    {u"Size", true, 10, PKEY_Size}};
  return kColumns;
}

HRESULT CVaultFolder::Initialize(std::span<const uint8_t> idList) {
  idList_ = Combine(idList, {});
  const std::span<const uint8_t> last = LastId(idList_);
  VaultItem item;
  VaultFileInfo entry;
  std::string url;
  // A vault's ID opens its top folder, a file ID a folder inside it. Neither means there is no URL
  // to work with, and no home URL steps in here.
  if (!ReadItemId(last, item, &url) && !ReadFileId(last, entry, &url)) return E_FAIL;
  url_ = url;
  return S_OK;
}

// readOnly_ holds 0 for not asked yet, 1 for read-only and 2 for writable, so the question is put
// once and the answer lasts as long as the object. Outside Explorer a failed Stat counts as
// writable.
bool CVaultFolder::IsFolderReadOnly() {
  if (readOnly_ == 0) {
    bool readOnly = false;
    if (inExplorer_) {
      readOnly = IsVaultReadOnly(url_);
    } else {
      NrvFileSystem fs;
      VaultFileInfo info;
      readOnly = fs.Stat(VaultUrlToDrivePath(url_), &info) == ERROR_SUCCESS && (info.attributes & FILE_ATTRIBUTE_READONLY);
    }
    readOnly_ = readOnly ? 1 : 2;
  }
  return readOnly_ == 1;
}

uint32_t CVaultFolder::Attributes(const VaultFileInfo& entry) {
  // The folder decides this for its entries; the entry's own read-only attribute is not looked at.
  // In Explorer an entry of a read-only folder can still be copied, but not moved, renamed or
  // deleted.
  const bool readOnly = IsFolderReadOnly();
  uint32_t a = inExplorer_ ? SFGAO_CANCOPY | SFGAO_ISSLOW : SFGAO_FILESYSTEM | SFGAO_ISSLOW;
  if (inExplorer_ && !readOnly) a |= SFGAO_CANMOVE | SFGAO_CANRENAME | SFGAO_CANDELETE;
  if (readOnly) a |= SFGAO_READONLY;
  if (entry.isFolder) {
    a |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
    if (inExplorer_ && !readOnly) a |= SFGAO_DROPTARGET;
  }
  if (entry.attributes & FILE_ATTRIBUTE_HIDDEN) a |= SFGAO_HIDDEN;
  return a;
}

HRESULT CVaultFolder::GetAttributesOf(std::span<const IdList> items, uint32_t& mask) {
  for (const IdList& id : items) {
    VaultFileInfo entry;
    if (!ReadFileId(LastId(id), entry, nullptr)) return E_INVALIDARG;
    mask &= Attributes(entry);
  }
  return S_OK;
}

uint32_t ListVaultFolder(uintptr_t owner, std::string_view url, std::vector<VaultFileInfo>& out) {
  out.clear();
  if (IsExplorerProcess()) return ListVaultDirectory(owner, out, nullptr, url);
  NrvFileSystem fs;
  const VaultUrl parsed = ParseVaultUrl(url);
  // Just the vault's top folder has to wait for the vault to open. A deeper path goes straight to
  // the listing.
  if (parsed.type == VAULT_URL_PATH && (parsed.path.empty() || parsed.path == "/")) {
    // The vault's folder key ("<vault>-") has content once the vault is
    // open in the vault process.
    std::string key = VaultUrlToDrivePath(url);
    while (!key.empty() && key.back() == '/') key.pop_back();
    key += "-";
    // Set for the time of the wait alone and put back to 0 after the loop, whichever way it ends.
    SetFolderOwner(owner);
    VaultFileInfo info;
    // Looks at 0, 500 and 1000 ms: the limit of 999 lets the first two misses sleep and stops at
    // the third, so the calling thread is held for about one second of sleep at most.
    for (uint32_t waited = 0;; waited += kVaultOpenPollMs) {
      // Cleared each round, so a size left by an earlier look cannot pass the test after the loop.
      info = {};
      if (fs.Stat(key, &info) == ERROR_SUCCESS && info.size > 0) break;
      if (waited > kVaultOpenLongestMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kVaultOpenPollMs));
    }
    SetFolderOwner(0);
    if (info.size <= 0) return ERROR_FILE_NOT_FOUND;
  }
  const std::string path = VaultUrlToDrivePath(url);
  if (path.empty()) return ERROR_FILE_NOT_FOUND;
  return fs.ListDirectory(path, out, false);
}

HRESULT CVaultFolder::ParseDisplayName(uintptr_t, const uint32_t* bindMode, std::u16string_view wide,
                                       ParseResult& out, uint32_t* attributes) {
  out = {};
  if (wide.find_first_of(kBadParseCharacters) != std::u16string_view::npos) return E_INVALIDARG;
  std::string name = WideToUtf8(wide);
  // From here on the name uses slashes, as the URL does.
  for (char& c : name)
    if (c == '\\') c = '/';
  const std::string full = url_ + "/" + name;
  // Builds the parents from the inside out. For "a/b/c.txt" p starts as "a/b": folder b goes in,
  // then a is put before it, giving a, b. The file's own ID follows at the end. Parents are taken
  // to be folders without a lookup.
  IdList leading{0, 0};
  for (std::string p = SplitParentPath(name); !p.empty();) {
    std::string c;
    const std::string parent = SplitParentPath(p, &c);
    if (c.empty()) break;
    const IdList folder = MakeFilePidl(VaultFileInfo{.isFolder = 1, .name = c}, url_ + "/" + p);
    leading = Combine(folder, leading);
    p = parent;
  }
  const bool creating = bindMode != nullptr && (*bindMode & STGM_CREATE);
  VaultFileInfo entry;
  uint32_t r;
  if (inExplorer_) {
    r = StatVaultPath(full, &entry, nullptr);
  } else {
    NrvFileSystem fs;
    r = fs.Stat(VaultUrlToDrivePath(full), &entry);
  }
  // The result may be a Win32 code or already an HRESULT, which is negative. 2 is wrapped to
  // 0x80070002, while 0x80070005 is passed on as it is.
  if (r != ERROR_SUCCESS && !creating) return HRESULT(r) > 0 ? HresultFromWin32(r) : HRESULT(r);
  if (r != ERROR_SUCCESS || entry.name.empty()) {
    // The extension of the last name, not of the whole link, whose host
    // may hold dots.
    const std::string last = LastPathComponent(full);
    // With nothing to look at, the name decides: "new.txt" becomes a file and "new" a folder,
    // dated now.
    entry = VaultFileInfo{.isFolder = uint8_t(FileExtension(last, false).empty() ? 1 : 0),
                          .modified = VaultNow(),
                          .name = last};
  }
  // Counted in the caller's UTF-16 units, not in the converted UTF-8 bytes.
  out.eaten = uint32_t(wide.size());
  out.ids = Combine(leading, MakeFilePidl(entry, full));
  if (attributes != nullptr) {
    // GetAttributesOf reads the last ID, so the attributes are those of the entry itself and not
    // of its parents.
    const IdList one[] = {out.ids};
    (void)GetAttributesOf(one, *attributes);
  }
  return S_OK;
}

HRESULT CVaultFolder::EnumObjects(uintptr_t owner, uint32_t flags, ShellObject** out) {
  *out = nullptr;
  if (url_.empty()) return E_ACCESSDENIED;
  std::vector<VaultFileInfo> entries;
  if (ListVaultFolder(owner, url_, entries) != ERROR_SUCCESS) return MK_S_ASYNCHRONOUS;
  auto* e = new CVaultViewImplEnumIDList(std::move(entries), url_, flags);
  const HRESULT r = e->QueryInterface(Iid::kEnumIdList, out);
  e->Release();
  return r;
}

HRESULT CVaultFolder::BindToObject(std::span<const uint8_t> ids, const uint32_t* bindMode, Iid iid,
                                   ShellObject** out) {
  *out = nullptr;
  const auto items = IdListItems(ids);
  VaultFileInfo entry;
  std::string url;
  if (items.empty() || !ReadFilePidl(items[0], entry, &url)) return E_INVALIDARG;
  auto* child = new CVaultFolder();
  HRESULT r = child->Initialize(Combine(idList_, CloneFirst(ids)));
  // Hands down what is known so far, so a child of a folder already asked does not ask again. A 0
  // leaves the child to find out for itself.
  child->readOnly_ = readOnly_;
  if (r >= 0) r = items.size() > 1 ? child->BindToObject(items[1], bindMode, iid, out) : child->QueryInterface(iid, out);
  child->Release();
  return r;
}

std::string CVaultFolder::CachedFileTypeText(const VaultFileInfo& entry) {
  const std::string key = FileExtension(entry.name, false);
  const auto it = typeCache_.find(key);
  if (it != typeCache_.end()) return it->second;
  return typeCache_[key] = FileTypeText(entry);
}

HRESULT CVaultFolder::CompareIDs(uint32_t lParam, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (lParam & (SHCIDS_CANONICALONLY | SHCIDS_ALLFIELDS))
    return CompareResult(CompareIdLists(a, b, (lParam & SHCIDS_ALLFIELDS) != 0));
  VaultFileInfo x, y;
  if (!ReadFileId(LastId(a), x, nullptr) || !ReadFileId(LastId(b), y, nullptr)) return E_INVALIDARG;
  // Folders come before files in whichever column is sorted: a folder against a file gives 0 - 1 =
  // -1.
  if (x.isFolder != y.isFolder) return CompareResult(int32_t(y.isFolder) - int32_t(x.isFolder));
  // The numbers follow this class's Columns(), where 1 is the date and 3 the size, unlike in
  // CItemFolder.
  switch (lParam & 0xFFFF) {
    case 0: return CompareResult(CompareNoCase(x.name, y.name));
    case 1: return CompareResult(Order(uint64_t(x.modified) < uint64_t(y.modified), x.modified == y.modified));
    case 2: return CompareResult(CompareNoCase(CachedFileTypeText(x), CachedFileTypeText(y)));
    case 3: return CompareResult(Order(uint64_t(x.size) < uint64_t(y.size), x.size == y.size));
    default: return CompareResult(1);
  }
}

HRESULT CVaultFolder::CreateViewObject(uintptr_t owner, Iid iid, ShellObject** out) {
  *out = nullptr;
  if (!inExplorer_) return E_NOINTERFACE;
  switch (iid) {
    case Iid::kContextMenu: return CreateVaultContextMenu(owner, idList_, this, {}, IsFolderReadOnly(), iid, out);
    case Iid::kExplorerCommandProvider: return CreateCommandProvider(owner, false, iid, out);
    // A drop on the background goes into this folder itself, so a read-only one offers no target.
    case Iid::kDropTarget:
      if (IsFolderReadOnly()) return E_NOINTERFACE;
      return CreateVaultDropTarget(owner, url_, idList_, iid, out);
    default: return E_NOINTERFACE;
  }
}

HRESULT CVaultFolder::GetUIObjectOf(uintptr_t owner, std::span<const IdList> items, Iid iid, ShellObject** out) {
  *out = nullptr;
  switch (iid) {
    case Iid::kContextMenu:
      if (!inExplorer_) return E_NOINTERFACE;
      return CreateVaultContextMenu(owner, idList_, this, items, IsFolderReadOnly(), iid, out);
    case Iid::kExtractIconW:
    case Iid::kExtractImage: {
      VaultFileInfo entry;
      if (items.size() != 1 || !ReadFileId(LastId(items[0]), entry, nullptr)) return E_NOTIMPL;
      // Without a name Extract gives no bitmap, which is how folders and callers outside Explorer
      // end up with the plain icon. For kExtractIconW the name stays, because the icon is chosen
      // by it.
      if (iid == Iid::kExtractImage && (!inExplorer_ || entry.isFolder)) entry.name.clear();
      return CreateVaultExtractImage(entry, url_, iid, out);
    }
    case Iid::kDropTarget: {
      if (!inExplorer_ || IsFolderReadOnly()) return E_NOINTERFACE;
      // The first ID that reads as a file decides. A folder takes the drop itself, with its own
      // URL and list; a file passes it to the folder that holds it.
      for (const IdList& id : items) {
        VaultFileInfo entry;
        std::string url;
        if (!ReadFileId(id, entry, &url)) continue;
        if (entry.isFolder) return CreateVaultDropTarget(owner, url, Combine(idList_, id), iid, out);
        return CreateVaultDropTarget(owner, url_, idList_, iid, out);
      }
      return E_NOINTERFACE;
    }
    case Iid::kDataObject:
      return CreateVaultDataObject(idList_, items, iid, out);
    default:
      return E_NOINTERFACE;
  }
}

HRESULT CVaultFolder::GetDisplayNameOf(std::span<const uint8_t> id, uint32_t flags, std::u16string& out) {
  VaultFileInfo entry;
  std::string url;
  if (!ReadFileId(LastId(id), entry, &url)) return E_INVALIDARG;
  // The name within the folder is the same for showing and parsing. Absolute parsing names are
  // drive paths and fail when the URL has none; the address bar gets the link text.
  if (flags & SHGDN_INFOLDER) {
    out = Utf8ToWide(entry.name);
  } else if ((flags & SHGDN_FORPARSING) && !(flags & SHGDN_FORADDRESSBAR)) {
    const std::string path = VaultUrlToDrivePath(url);
    if (path.empty()) return E_FAIL;
    out = Utf8ToWide(path);
  } else {
    out = Utf8ToWide(VaultLinkText(url));
  }
  return S_OK;
}

HRESULT CVaultFolder::SetNameOf(uintptr_t, std::span<const uint8_t> id, std::u16string_view name, uint32_t,
                                IdList* out) {
  if (out) out->clear();
  // Renaming is limited to Explorer, as the attributes announce. Whatever makes it fail there, the
  // caller sees E_ABORT.
  if (!inExplorer_) return E_NOTIMPL;
  VaultFileInfo entry;
  std::string url;
  if (!ReadFileId(id, entry, &url)) return E_INVALIDARG;
  return RenameVaultFile(entry, url, WideToUtf8(name)) == ERROR_SUCCESS ? S_OK : E_ABORT;
}

HRESULT CVaultFolder::GetDetailsEx(std::span<const uint8_t> id, const PropertyKey& key, PropVariant& out) {
  out = {};
  VaultFileInfo entry;
  if (!ReadFileId(LastId(id), entry, nullptr)) return E_INVALIDARG;
  if (key == PKEY_ItemNameDisplay || key == PKEY_Identity_DisplayName || key == PKEY_FileName) {
    out = Text(entry.name);
  } else if (key == PKEY_Size) {
    // The size is given as text in digits, and a folder has none.
    out = Text(entry.isFolder ? "" : std::to_string(entry.size));
  } else if (key == PKEY_ItemTypeText) {
    out = Text(FileTypeText(entry));
  } else if (key == PKEY_DateModified) {
    out.type = PropVariant::Type::kFileTime;
    // Unix seconds to FILETIME: 0 becomes 11644473600 * 10000000 = 116444736000000000. The sum is
    // made in 64 bits before the multiplication.
    out.fileTime = (uint64_t(entry.modified) + kUnixToFileTimeSeconds) * 10000000ull;
  } else if (key == PKEY_FileExtension) {
    out = Text(FileExtension(entry.name, true));
  } else if (key == PKEY_NamespaceCLSID) {
    const Clsid id = NamespaceClassId();
    out.type = PropVariant::Type::kBuffer;
    out.buffer.assign(id.begin(), id.end());
  } else if (key == PKEY_PropList_PreviewDetails) {
    out = Text("prop:System.ItemTypeText;System.Identity.Size");
  } else if (key == PKEY_PropList_ContentViewModeForBrowse) {
    out = Text("prop:System.ItemNameDisplay;System.ItemTypeText;System.Size");
  } else {
    return E_NOTIMPL;
  }
  return S_OK;
}

HRESULT CVaultFolder::MessageSFVCB(uint32_t message, uintptr_t view, uint32_t& mode, IdList& notify,
                                   uint32_t& events) {
  if (message == SFVM_DEFVIEWMODE) {
    mode = FVM_DETAILS;
    return S_OK;
  }
  if (message == SFVM_GETNOTIFY) {
    notify = NotifyIdList(idList_);
    events = SHCNE_ALLEVENTS;
    std::string title(kRootTitle);
    VaultFileInfo entry;
    VaultItem item;
    // Inside a vault the last ID is a file ID; at its top it is the vault's own item ID, so the
    // title is then the vault's name.
    if (ReadFileId(LastId(idList_), entry, nullptr)) title = entry.name;
    else if (ReadItemId(LastId(idList_), item, nullptr)) title = item.name;
    RegisterTitle(view, title);
  }
  return E_NOTIMPL;
}

}  // namespace Norvane

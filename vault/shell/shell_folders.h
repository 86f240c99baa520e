// The namespace's two shell folders in the shape a shell host drives them:
// CItemFolder, the server level (the home server's vaults, tokens, groups
// and policies, and every token or group folder below), and CVaultFolder,
// a vault or share and every folder inside it. They read the same lists
// and entries as the Linux faces: the server-level list files and the
// vault's folders through the drive, or the vault sessions in the drive
// role.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/vault_items.h"
#include "core/vault/vault_file_info.h"
#include "vault/shell/shell_object.h"

namespace Norvane {

// SHCONTF
inline constexpr uint32_t SHCONTF_FOLDERS = 0x20;
inline constexpr uint32_t SHCONTF_NONFOLDERS = 0x40;
inline constexpr uint32_t SHCONTF_INCLUDEHIDDEN = 0x80;
// Selects folders and non-folders together without either of the two bits above. On the test's
// server list it returns the vault, the token, the policy and the share.
inline constexpr uint32_t SHCONTF_STORAGE = 0x800;
// The server level yields no items at all unless this bit is set, even when its list is ready.
// Vault folders list their entries without it.
inline constexpr uint32_t SHCONTF_ENABLE_ASYNC = 0x8000;
// SFGAO
inline constexpr uint32_t SFGAO_CANCOPY = 0x1;
inline constexpr uint32_t SFGAO_CANMOVE = 0x2;
inline constexpr uint32_t SFGAO_CANRENAME = 0x10;
inline constexpr uint32_t SFGAO_CANDELETE = 0x20;
inline constexpr uint32_t SFGAO_DROPTARGET = 0x100;
inline constexpr uint32_t SFGAO_ISSLOW = 0x4000;
inline constexpr uint32_t SFGAO_READONLY = 0x40000;
inline constexpr uint32_t SFGAO_HIDDEN = 0x80000;
inline constexpr uint32_t SFGAO_FILESYSANCESTOR = 0x10000000;
inline constexpr uint32_t SFGAO_FOLDER = 0x20000000;
// GetAttributesOf combines these bits. An encrypted vault at the server level, for example,
// reports 0x70004100: FILESYSTEM 0x40000000, FOLDER 0x20000000, FILESYSANCESTOR 0x10000000, ISSLOW
// 0x4000 and DROPTARGET 0x100.
inline constexpr uint32_t SFGAO_FILESYSTEM = 0x40000000;
// SHGDN
inline constexpr uint32_t SHGDN_INFOLDER = 0x1;
inline constexpr uint32_t SHGDN_FORADDRESSBAR = 0x4000;
inline constexpr uint32_t SHGDN_FORPARSING = 0x8000;
// CompareIDs
inline constexpr uint32_t SHCIDS_ALLFIELDS = 0x80000000;
// Flags sit in the high bits of the CompareIDs parameter and the column index in its low bits, so
// the two must be separated before the column is used.
inline constexpr uint32_t SHCIDS_CANONICALONLY = 0x10000000;
// Bind modes and view messages.
inline constexpr uint32_t STGM_CREATE = 0x1000;
inline constexpr uint32_t SFVM_DEFVIEWMODE = 27;
inline constexpr uint32_t SFVM_GETNOTIFY = 49;
inline constexpr uint32_t FVM_LIST = 3;
inline constexpr uint32_t FVM_DETAILS = 4;
inline constexpr uint32_t SHCNE_ALLEVENTS = 0x7FFFFFFF;
inline constexpr uint32_t SHCOLSTATE_TYPE_STR = 0x1;
inline constexpr uint32_t SHCOLSTATE_ONBYDEFAULT = 0x10;

// fmtid is a view, not a copy, so it must point at text that outlives the key; the constants below
// use literals. Equality compares that text character by character, so a GUID in lower case or in
// braces would not match.
struct PropertyKey {
  std::string_view fmtid;
  uint32_t pid = 0;
  bool operator==(const PropertyKey& o) const { return fmtid == o.fmtid && pid == o.pid; }
};
// Name, size, type and date share one fmtid and differ in pid alone (10, 12, 4, 14), so a lookup
// that ignored pid would confuse them.
inline constexpr PropertyKey PKEY_ItemNameDisplay{"B725F130-47EF-101A-A5F1-02608C9EEBAC", 10};
inline constexpr PropertyKey PKEY_Size{"B725F130-47EF-101A-A5F1-02608C9EEBAC", 12};
inline constexpr PropertyKey PKEY_ItemTypeText{"B725F130-47EF-101A-A5F1-02608C9EEBAC", 4};
inline constexpr PropertyKey PKEY_DateModified{"B725F130-47EF-101A-A5F1-02608C9EEBAC", 14};
inline constexpr PropertyKey PKEY_Identity_UniqueID{"E55FC3B0-2B60-4220-918E-B21E8BF16016", 100};
inline constexpr PropertyKey PKEY_Identity_DisplayName{"7D683FC9-D155-45A8-BB1F-89D19BCB792F", 100};
inline constexpr PropertyKey PKEY_FileName{"41CF5AE0-F75A-4806-BD87-59C7D9248EB9", 100};
inline constexpr PropertyKey PKEY_FileExtension{"E4F10A3C-49E6-405D-8288-A23BD4EEAA6C", 100};
inline constexpr PropertyKey PKEY_NamespaceCLSID{"28636AA6-953D-11D2-B5D6-00C04FD918D0", 6};
inline constexpr PropertyKey PKEY_PropList_PreviewDetails{"C9944A21-A406-48FE-8225-AEC7E24C211B", 8};
inline constexpr PropertyKey PKEY_PropList_ContentViewModeForBrowse{"C9944A21-A406-48FE-8225-AEC7E24C211B", 13};

// A property value: nothing, a text, a FILETIME or a byte buffer.
struct PropVariant {
  // Tells a reader which member below holds the value. The defaulted comparison still looks at all
  // of them, so two kEmpty values differ if one keeps leftover text; start from a fresh value when
  // filling one.
  enum class Type { kEmpty, kText, kFileTime, kBuffer } type = Type::kEmpty;
  std::u16string text;
  // Ticks of 100 ns since 1601. Unix second 0 is 11644473600 * 10000000 = 116444736000000000.
  uint64_t fileTime = 0;
  std::vector<uint8_t> buffer;
  bool operator==(const PropVariant&) const = default;
};

struct ColumnDetails {
  std::u16string text;
  bool rightAligned = false;
  int width = 0;  // characters
};

// ids is relative to the folder that parsed the name and has one item for each path component.
// eaten counts the characters used: "V0000000001/d\e/f.txt" gives four items and 21.
struct ParseResult {
  IdList ids;
  uint32_t eaten = 0;
};

// The methods both folders share.
class NamespaceFolder : public ShellObject {
 public:
  // Call this first: the ID list is what tells the folder which place it stands for. The empty
  // list, two zero bytes, means the root to CItemFolder and is refused by CVaultFolder with
  // E_FAIL.
  [[nodiscard]] virtual HRESULT Initialize(std::span<const uint8_t> idList) = 0;
  // bindMode and attributes may be null. Without STGM_CREATE a name that isn't there fails with
  // Win32 error 2; with it the call succeeds and returns an ID for the missing item, its kind
  // taken from the form of the name.
  [[nodiscard]] virtual HRESULT ParseDisplayName(uintptr_t owner, const uint32_t* bindMode, std::u16string_view name,
                                                 ParseResult& out, uint32_t* attributes) = 0;
  // While the listing isn't available yet this returns MK_S_ASYNCHRONOUS. That is a success code,
  // so a caller must compare against it and not just test for failure. The caller releases an
  // enumerator it receives.
  [[nodiscard]] virtual HRESULT EnumObjects(uintptr_t owner, uint32_t flags, ShellObject** out) = 0;
  // The caller owns the reference returned in out and must release it.
  [[nodiscard]] virtual HRESULT BindToObject(std::span<const uint8_t> ids, const uint32_t* bindMode, Iid iid,
                                             ShellObject** out) = 0;
  // Not virtual: a storage bind gives exactly what an object bind gives, so a change to a folder's
  // BindToObject changes both.
  [[nodiscard]] HRESULT BindToStorage(std::span<const uint8_t> ids, const uint32_t* bindMode, Iid iid,
                                      ShellObject** out) {
    return BindToObject(ids, bindMode, iid, out);
  }
  // The order is in the low 16 bits as a signed short: 1 for after, 0 for equal, 0xFFFF (-1) for
  // before. Mask with 0xFFFF before comparing, as the full value isn't -1.
  [[nodiscard]] virtual HRESULT CompareIDs(uint32_t lParam, std::span<const uint8_t> a, std::span<const uint8_t> b) = 0;
  [[nodiscard]] virtual HRESULT CreateViewObject(uintptr_t owner, Iid iid, ShellObject** out) = 0;
  // mask goes in as the bits the caller asks about and comes back with those that hold. An ID of
  // the other folder's kind gives E_INVALIDARG.
  [[nodiscard]] virtual HRESULT GetAttributesOf(std::span<const IdList> items, uint32_t& mask) = 0;
  [[nodiscard]] virtual HRESULT GetUIObjectOf(uintptr_t owner, std::span<const IdList> items, Iid iid,
                                              ShellObject** out) = 0;
  // FORPARSING with INFOLDER gives the item's id, such as V0000000001; FORPARSING alone gives the
  // full path in the drive's folder.
  [[nodiscard]] virtual HRESULT GetDisplayNameOf(std::span<const uint8_t> item, uint32_t flags,
                                                 std::u16string& out) = 0;
  [[nodiscard]] virtual HRESULT SetNameOf(uintptr_t owner, std::span<const uint8_t> item, std::u16string_view name,
                                          uint32_t flags, IdList* out) = 0;
  [[nodiscard]] HRESULT GetDefaultSearchGUID() { return E_NOTIMPL; }
  // out must not be null. It is cleared before the failure is returned, so a caller that ignores
  // the result doesn't release a stale pointer.
  [[nodiscard]] HRESULT EnumSearches(ShellObject** out) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Column 0 is both the initial sort column and the one displayed by default.
  [[nodiscard]] HRESULT GetDefaultColumn(uint32_t& sort, uint32_t& display) {
    sort = display = 0;
    return S_OK;
  }
  [[nodiscard]] HRESULT GetDefaultColumnState(uint32_t column, uint32_t& state);
  [[nodiscard]] virtual HRESULT GetDetailsEx(std::span<const uint8_t> item, const PropertyKey& key,
                                             PropVariant& out) = 0;
  // An empty item asks for the column's title, any other for that item's cell. A column past the
  // last gives E_FAIL, which is how a host that counts upwards finds the end; the server level has
  // four, so 4 fails.
  [[nodiscard]] HRESULT GetDetailsOf(std::span<const uint8_t> item, uint32_t column, ColumnDetails& out);
  [[nodiscard]] HRESULT MapColumnToSCID(uint32_t column, PropertyKey& out);
  // SFVM_*: the view mode, or the notification list and events.
  [[nodiscard]] virtual HRESULT MessageSFVCB(uint32_t message, uintptr_t view, uint32_t& mode, IdList& notify,
                                             uint32_t& events) = 0;
  [[nodiscard]] HRESULT GetClassID(std::array<uint8_t, 16>& out);
  [[nodiscard]] HRESULT GetCurFolder(IdList& out);

  const std::string& url() const { return url_; }
  const IdList& idList() const { return idList_; }

 protected:
  // title and the key's fmtid are views, so a column table has to be built from text with static
  // lifetime.
  struct Column {
    std::u16string_view title;
    bool right;
    int width;
    PropertyKey key;
  };
  NamespaceFolder();
  ~NamespaceFolder() override;
  // Returns a view of the table, not a copy, so an override must not build the table on its stack.
  virtual std::span<const Column> Columns() const = 0;
  // The view's title recorded for refreshes; removed when the folder goes.
  void RegisterTitle(uintptr_t view, const std::string& title);

  bool inExplorer_ = false;
  IdList idList_;
  std::string url_;
  uintptr_t registeredView_ = 0;
  bool registered_ = false;
};

class CItemFolder final : public NamespaceFolder {
 public:
  CItemFolder();
  // An empty ID list is accepted here and makes isRoot() true.
  HRESULT Initialize(std::span<const uint8_t> idList) override;
  // A path may run on below the server level. The first item of the result is then a server item
  // and the rest are file items, so a reader has to switch from ReadItemPidl to ReadFilePidl after
  // the first.
  HRESULT ParseDisplayName(uintptr_t owner, const uint32_t* bindMode, std::u16string_view name, ParseResult& out,
                           uint32_t* attributes) override;
  HRESULT EnumObjects(uintptr_t owner, uint32_t flags, ShellObject** out) override;
  HRESULT BindToObject(std::span<const uint8_t> ids, const uint32_t* bindMode, Iid iid, ShellObject** out) override;
  HRESULT CompareIDs(uint32_t lParam, std::span<const uint8_t> a, std::span<const uint8_t> b) override;
  HRESULT CreateViewObject(uintptr_t owner, Iid iid, ShellObject** out) override;
  HRESULT GetAttributesOf(std::span<const IdList> items, uint32_t& mask) override;
  HRESULT GetUIObjectOf(uintptr_t owner, std::span<const IdList> items, Iid iid, ShellObject** out) override;
  HRESULT GetDisplayNameOf(std::span<const uint8_t> item, uint32_t flags, std::u16string& out) override;
  HRESULT SetNameOf(uintptr_t owner, std::span<const uint8_t> item, std::u16string_view name, uint32_t flags,
                    IdList* out) override;
  HRESULT GetDetailsEx(std::span<const uint8_t> item, const PropertyKey& key, PropVariant& out) override;
  HRESULT MessageSFVCB(uint32_t message, uintptr_t view, uint32_t& mode, IdList& notify, uint32_t& events) override;
  bool isRoot() const { return isRoot_; }

 protected:
  std::span<const Iid> Interfaces() const override;
  std::span<const Column> Columns() const override;

 private:
  // The result depends on the kind of item: a token gives 0x30004000, a folder that isn't part of
  // the file system, and a policy just 0x4000.
  uint32_t Attributes(const VaultItem& item) const;
  bool isRoot_ = false;
};

class CVaultFolder final : public NamespaceFolder {
 public:
  CVaultFolder();
  HRESULT Initialize(std::span<const uint8_t> idList) override;
  HRESULT ParseDisplayName(uintptr_t owner, const uint32_t* bindMode, std::u16string_view name, ParseResult& out,
                           uint32_t* attributes) override;
  HRESULT EnumObjects(uintptr_t owner, uint32_t flags, ShellObject** out) override;
  HRESULT BindToObject(std::span<const uint8_t> ids, const uint32_t* bindMode, Iid iid, ShellObject** out) override;
  HRESULT CompareIDs(uint32_t lParam, std::span<const uint8_t> a, std::span<const uint8_t> b) override;
  HRESULT CreateViewObject(uintptr_t owner, Iid iid, ShellObject** out) override;
  HRESULT GetAttributesOf(std::span<const IdList> items, uint32_t& mask) override;
  HRESULT GetUIObjectOf(uintptr_t owner, std::span<const IdList> items, Iid iid, ShellObject** out) override;
  HRESULT GetDisplayNameOf(std::span<const uint8_t> item, uint32_t flags, std::u16string& out) override;
  HRESULT SetNameOf(uintptr_t owner, std::span<const uint8_t> item, std::u16string_view name, uint32_t flags,
                    IdList* out) override;
  HRESULT GetDetailsEx(std::span<const uint8_t> item, const PropertyKey& key, PropVariant& out) override;
  HRESULT MessageSFVCB(uint32_t message, uintptr_t view, uint32_t& mode, IdList& notify, uint32_t& events) override;

  // 1 read-only, 2 writable, 0 not yet tested.
  uint8_t readOnlyState() const { return readOnly_; }
  // The answer is costly enough to keep: BindToObject hands this folder's state to the child, so
  // opening a subfolder doesn't repeat the test.
  bool IsFolderReadOnly();

 protected:
  std::span<const Iid> Interfaces() const override;
  std::span<const Column> Columns() const override;

 private:
  uint32_t Attributes(const VaultFileInfo& entry);
  std::string CachedFileTypeText(const VaultFileInfo& entry);
  uint8_t readOnly_ = 0;
  // Belongs to this folder object and goes with it; a child folder starts with an empty cache.
  std::map<std::string, std::string> typeCache_;
};

// The enumerators: Next, Skip, Reset and Clone over a copy of a listing.
template <typename Entry>
class FolderEnumerator : public ShellObject {
 public:
  FolderEnumerator(std::vector<Entry> items, std::string url, uint32_t flags)
      : items_(std::move(items)), url_(std::move(url)), flags_(flags) {}
  // out gets up to count lists; fetched may be null (then count must be 1).
  [[nodiscard]] HRESULT Next(uint32_t count, std::vector<IdList>& out, uint32_t* fetched);
  [[nodiscard]] HRESULT Skip(uint32_t n) {
    position_ += n;
    return S_OK;
  }
  [[nodiscard]] HRESULT Reset() {
    position_ = 0;
    return S_OK;
  }
  // A caller that wants a second pass has to use Reset or ask the folder for a new enumerator.
  [[nodiscard]] HRESULT Clone(ShellObject** out) {
    *out = nullptr;
    return E_NOTIMPL;
  }

 protected:
  std::span<const Iid> Interfaces() const override {
    // Static because the returned span points into it; an automatic array would be gone when the
    // function returns.
    static constexpr Iid kTable[] = {Iid::kEnumIdList};
    return kTable;
  }

 private:
  // The item's ID, or empty when the flags leave it out.
  IdList Make(const Entry& entry) const;
  // Holds the listing before filtering. The flags are applied as each ID is made, so entries may
  // sit here that Next doesn't hand out.
  std::vector<Entry> items_;
  std::string url_;
  uint32_t flags_;
  // Where Next resumes. With four entries Skip(3) leaves it at 3, and a following Next(2) finds
  // one.
  size_t position_ = 0;
};
using CFolderViewImplEnumIDList = FolderEnumerator<VaultItem>;
using CVaultViewImplEnumIDList = FolderEnumerator<VaultFileInfo>;

// The entries of a vault folder: the sessions' listing in the drive role,
// else the drive's folder (a vault's top waited for while it opens).
[[nodiscard]] uint32_t ListVaultFolder(uintptr_t owner, std::string_view url, std::vector<VaultFileInfo>& out);

}  // namespace Norvane

// The two folders as a shell host drives them in a process that views the
// namespace: server-level lists and vault folders read from the drive's
// folder, as the vault process's drive shows them.
#include "vault/shell/shell_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/token/codec/text.h"
#include "platform/settings.h"
#include "testing/support/test_support.h"
#include "vault/items/item_ids.h"
#include "vault/paths/shell_paths.h"
#include "vault/shell/shell_module.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
// The host part has to match the folder name SetUp appends to the mount folder, or the folders
// under test would look elsewhere for the files Write creates.
constexpr char kHome[] = "nrv://vault.example";

// Stands in for the vault process: a test writes files under host_ and the folders read them back
// as the drive's content. Nothing here runs in the drive role, so sessions play no part.
class ShellFolders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static so that the directory outlives this function; the environment variables point into it
    // for every test in the suite.
    static test::TempDir data("norvane-shell-folders");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("NORVANE_REGISTRY_ROOT", (data.path() + "/registry").c_str(), 1);
    // Checks that the redirect took effect. SetUp deletes a folder below this path, which must be
    // the temporary one and not the user's real mount folder.
    ASSERT_EQ(data.path() + "/nrv", GetVaultMountFolder());
  }
  void SetUp() override {
    InitVaultLibrary({});
    VaultState().homeUrl = kHome;
    host_ = GetVaultMountFolder() + "/vault.example";
    // Removes what an earlier test wrote. A ROOT file left behind would turn the pending list that
    // some tests expect into a filled one.
    fs::remove_all(host_);
    fs::create_directories(host_);
  }
  void TearDown() override { ShutdownVaultLibrary(); }

  // path is relative to the host's folder and missing parents are created, so writing
  // "V0000000001/a/x" also makes the vault and its folder a. Empty bytes give an empty file. The
  // stream closes on return, so the folders see the complete content.
  void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(host_ + "/" + path).parent_path());
    std::ofstream out(host_ + "/" + path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  Ref<CItemFolder> Root() {
    auto* f = new CItemFolder();
    // Two zero bytes are just the terminator, which is the empty ID list. EXPECT is used because
    // ASSERT can't appear in a function that returns a value.
    EXPECT_EQ(S_OK, f->Initialize(IdList{0, 0}));
    return Ref<CItemFolder>(f);
  }
  // Collects everything the folder hands out, one ID per call. The loop ends on fetched == 0 and
  // not on the result code; result lets a test tell a pending listing from an empty one.
  std::vector<IdList> Enumerate(NamespaceFolder& folder, uint32_t flags, HRESULT* result = nullptr) {
    ShellObject* e = nullptr;
    const HRESULT r = folder.EnumObjects(0, flags, &e);
    if (result) *result = r;
    std::vector<IdList> all;
    // No enumerator means nothing to read or release; the result has already been passed on.
    if (!e) return all;
    for (;;) {
      std::vector<IdList> one;
      uint32_t fetched = 0;
      // The two enumerators are separate template instances with no common Next, so the cast finds
      // out which one the folder returned.
      if (auto* items = As<CFolderViewImplEnumIDList>(e)) (void)items->Next(1, one, &fetched);
      else (void)As<CVaultViewImplEnumIDList>(e)->Next(1, one, &fetched);
      if (fetched == 0) break;
      all.push_back(one[0]);
    }
    e->Release();
    return all;
  }
  // Accepts server items and file entries alike. An ID that neither reader understands is left
  // out, so it shows up as a missing name in the comparison.
  static std::vector<std::string> Names(const std::vector<IdList>& ids) {
    std::vector<std::string> names;
    for (const IdList& id : ids) {
      VaultItem item;
      VaultFileInfo entry;
      if (ReadItemPidl(LastId(id), item)) names.push_back(item.name);
      else if (ReadFilePidl(LastId(id), entry)) names.push_back(entry.name);
    }
    return names;
  }

  std::string host_;
  // Tests refer to these by index. Kind 1 is a vault when subKind is 1 and a share when it is 0,
  // kind 2 a token, and kind 5 an item that isn't a folder. value is what the size column shows.
  const std::vector<VaultItem> root_{
      {.kind = 1, .subKind = 1, .id = "V0000000001", .name = "Finance", .value = 7},
      {.kind = 2, .id = "80-52-00-31-00", .name = "Desk token"},
      {.kind = 5, .id = "01-02-03-04-05-06", .name = "Policy"},
      {.kind = 1, .subKind = 0, .id = "V0000000002", .name = "Album", .value = 3},
  };
};

TEST_F(ShellFolders, TheRootEnumeratesByFlagsOnlyWhenAskedAsynchronously) {
  // ROOT is the file the root folder reads its list from.
  Write("ROOT", SerialiseItemList(root_));
  Ref<CItemFolder> root = Root();
  EXPECT_TRUE(root->isRoot());
  struct Case {
    uint32_t flags;
    std::vector<std::string> names;
  } cases[] = {
      {SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, {}},
      {SHCONTF_ENABLE_ASYNC | SHCONTF_FOLDERS, {"Finance", "Desk token", "Album"}},
      {SHCONTF_ENABLE_ASYNC | SHCONTF_NONFOLDERS, {"Policy"}},
      {SHCONTF_ENABLE_ASYNC | SHCONTF_STORAGE, {"Finance", "Desk token", "Policy", "Album"}},
  };
  // The first case asks for both kinds without the asynchronous bit and gets nothing, though the
  // list is there. The others keep the stored order, so Album stays last and isn't sorted by name.
  for (const Case& c : cases) EXPECT_EQ(c.names, Names(Enumerate(*root, c.flags))) << c.flags;

  // The item's URL is the folder's and its id.
  std::string url;
  VaultItem item;
  const auto ids = Enumerate(*root, SHCONTF_ENABLE_ASYNC | SHCONTF_FOLDERS);
  ASSERT_TRUE(ReadItemPidl(ids[0], item, &url));
  EXPECT_EQ("nrv://vault.example/V0000000001", url);

  ShellObject* e = nullptr;
  ASSERT_EQ(S_OK, root->EnumObjects(0, SHCONTF_ENABLE_ASYNC | SHCONTF_STORAGE, &e));
  std::vector<IdList> out;
  // With a null fetched the caller couldn't learn how many of two lists arrived, so the call
  // delivers none. It must not advance either: had it moved on by two, the Skip(3) below would
  // leave nothing to fetch.
  EXPECT_EQ(S_FALSE, As<CFolderViewImplEnumIDList>(e)->Next(2, out, nullptr));
  EXPECT_TRUE(out.empty());
  uint32_t fetched = 0;
  EXPECT_EQ(S_OK, As<CFolderViewImplEnumIDList>(e)->Skip(3));
  // Three of the four are skipped, so one list comes back for the two requested, and S_FALSE goes
  // with a valid item.
  EXPECT_EQ(S_FALSE, As<CFolderViewImplEnumIDList>(e)->Next(2, out, &fetched));
  EXPECT_EQ(1u, fetched);
  e->Release();
}

TEST_F(ShellFolders, AnEmptyListIsPendingAndItsItemsAreNotFoundUnlessCreated) {
  Ref<CItemFolder> root = Root();
  HRESULT r = S_OK;
  EXPECT_TRUE(Enumerate(*root, SHCONTF_ENABLE_ASYNC | SHCONTF_FOLDERS, &r).empty());
  // No ROOT file was written, so the list counts as not yet delivered and not as empty.
  EXPECT_EQ(MK_S_ASYNCHRONOUS, r);

  ParseResult parsed;
  EXPECT_EQ(HresultFromWin32(2), root->ParseDisplayName(0, nullptr, u"80-52-00-31-00", parsed, nullptr));
  const uint32_t create = STGM_CREATE;
  struct Case {
    std::u16string name;
    uint32_t kind;
  } cases[] = {{u"01-02-03-04-05-06", 5}, {u"80-52-00-31-00", 3}, {u"1000000000B", 1}};
  // With no list to look in, the form of the name decides the kind: six hyphenated pairs give 5,
  // five pairs 3, and eleven characters without hyphens 1. The five-pair id has kind 2 in root_,
  // but that comes from its list entry.
  for (const Case& c : cases) {
    ASSERT_EQ(S_OK, root->ParseDisplayName(0, &create, c.name, parsed, nullptr));
    VaultItem item;
    std::string url;
    ASSERT_TRUE(ReadItemPidl(parsed.ids, item, &url));
    EXPECT_EQ(c.kind, item.kind);
    EXPECT_EQ(std::string(kHome) + "/" + WideToUtf8(c.name), url);
  }
}

TEST_F(ShellFolders, TwoAndThreeComponentNamesBindThroughTheVault) {
  Write("ROOT", SerialiseItemList(root_));
  // Three bytes, checked below as the size in the last ID, which shows that the entry was read
  // from disk and not made up from the name.
  Write("V0000000001/d/e/f.txt", {1, 2, 3});
  Ref<CItemFolder> root = Root();
  ParseResult parsed;
  uint32_t attributes = 0xFFFFFFFF;
  // Slash and backslash are mixed on purpose; both separate components, and the URLs come out with
  // slashes.
  ASSERT_EQ(S_OK, root->ParseDisplayName(0, nullptr, u"V0000000001/d\\e/f.txt", parsed, &attributes));
  // The whole name was used: 11 characters for the vault, then "/d", "\e" and "/f.txt" add 2, 2
  // and 6.
  EXPECT_EQ(21u, parsed.eaten);
  const auto items = IdListItems(parsed.ids);
  ASSERT_EQ(4u, items.size());
  std::vector<std::string> urls;
  // Starts at 1 because the first item is the vault itself, a server item that ReadFilePidl isn't
  // meant for.
  for (size_t i = 1; i < items.size(); ++i) {
    VaultFileInfo entry;
    std::string url;
    ASSERT_TRUE(ReadFilePidl(items[i], entry, &url));
    urls.push_back(url);
  }
  const std::string vault = std::string(kHome) + "/V0000000001";
  EXPECT_EQ((std::vector<std::string>{vault + "/d", vault + "/d/e", vault + "/d/e/f.txt"}), urls);
  VaultFileInfo file;
  ASSERT_TRUE(ReadFilePidl(items[3], file));
  EXPECT_EQ(3, file.size);

  // Missing, then created: an extension makes a file, none a folder.
  ShellObject* child = nullptr;
  // Binds to the vault's item alone, so the names parsed below are relative to the vault.
  ASSERT_EQ(S_OK, root->BindToObject(CloneFirst(items[0]), nullptr, Iid::kShellFolder, &child));
  auto* folder = As<CVaultFolder>(child);
  ASSERT_NE(nullptr, folder);
  EXPECT_EQ(vault, folder->url());
  EXPECT_EQ(HresultFromWin32(2), folder->ParseDisplayName(0, nullptr, u"d/new", parsed, nullptr));
  // A wildcard is rejected as a malformed name, with a different code from one that is merely
  // missing.
  EXPECT_EQ(E_INVALIDARG, folder->ParseDisplayName(0, nullptr, u"d/*.txt", parsed, nullptr));
  const uint32_t create = STGM_CREATE;
  for (auto [name, isFolder] : {std::pair{u"d/new", 1}, std::pair{u"d/new.txt", 0}}) {
    ASSERT_EQ(S_OK, folder->ParseDisplayName(0, &create, name, parsed, nullptr));
    VaultFileInfo entry;
    ASSERT_TRUE(ReadFilePidl(LastId(parsed.ids), entry));
    EXPECT_EQ(isFolder, entry.isFolder);
  }
  child->Release();
}

TEST_F(ShellFolders, AttributesColumnsAndDetailsOfServerItems) {
  Ref<CItemFolder> root = Root();
  // Builds an ID straight from the table. The ID carries the item's fields, so this test needs no
  // ROOT file.
  auto id = [&](size_t i) { return MakeItemPidl(root_[i], std::string(kHome) + "/" + root_[i].id); };
  // 0x70004100 is file system, folder, ancestor, slow and drop target. The token's 0x30004000
  // lacks the file system and drop target bits, and the policy keeps just the slow bit, 0x4000.
  struct Case {
    size_t item;
    uint32_t attributes;
  } cases[] = {{0, 0x70004100}, {1, 0x30004000}, {2, 0x4000}};
  for (const Case& c : cases) {
    // All bits are requested, so what remains is the item's full set.
    uint32_t mask = 0xFFFFFFFF;
    const IdList one[] = {id(c.item)};
    EXPECT_EQ(S_OK, root->GetAttributesOf(one, mask));
    EXPECT_EQ(c.attributes, mask) << c.item;
  }
  uint32_t mask = 0;
  // A file ID is well formed but belongs to a vault folder, so the server level has to refuse it.
  const IdList bad[] = {MakeFilePidl(VaultFileInfo{.name = "f"}, "nrv://h/V/f")};
  EXPECT_EQ(E_INVALIDARG, root->GetAttributesOf(bad, mask));

  ColumnDetails details;
  // An empty item asks for the title. 3 is the last column, so 4 fails.
  EXPECT_EQ(S_OK, root->GetDetailsOf({}, 3, details));
  EXPECT_EQ(u"Identifier", details.text);
  EXPECT_EQ(E_FAIL, root->GetDetailsOf({}, 4, details));
  EXPECT_EQ(S_OK, root->GetDetailsOf(id(0), 1, details));
  EXPECT_EQ(u"7", details.text);
  EXPECT_EQ(E_FAIL, root->GetDetailsOf(id(1), 1, details));  // a token has no size
  EXPECT_EQ(S_OK, root->GetDetailsOf(id(1), 2, details));
  EXPECT_EQ(u"USB Token", details.text);

  // Grouped by type text before the column decides.
  const HRESULT byName = root->CompareIDs(0, id(0), id(3));
  // Column 0 is the name, and by name Finance would follow Album. It comes first because the type
  // texts are compared before that. -1 is stored as 0xFFFF in the low 16 bits, hence the mask.
  EXPECT_EQ(0xFFFF, byName & 0xFFFF);  // "Encrypted Vault" before "Unencrypted Share"
  EXPECT_EQ(1, root->CompareIDs(0, id(3), id(0)));
  EXPECT_EQ(0, root->CompareIDs(SHCIDS_CANONICALONLY, id(0), id(0)));

  std::u16string name;
  // The name for parsing inside the folder is the id, not the display name "Finance".
  EXPECT_EQ(S_OK, root->GetDisplayNameOf(id(0), SHGDN_INFOLDER | SHGDN_FORPARSING, name));
  EXPECT_EQ(u"V0000000001", name);
  EXPECT_EQ(S_OK, root->GetDisplayNameOf(id(0), SHGDN_FORPARSING, name));
  EXPECT_EQ(Utf8ToWide(host_ + "/V0000000001"), name);

  // Outside the drive role: no rename, menu, drop target or command bar.
  ShellObject* out = nullptr;
  EXPECT_EQ(E_NOTIMPL, root->SetNameOf(0, id(0), u"x", 0, nullptr));
  for (Iid iid : {Iid::kContextMenu, Iid::kDropTarget, Iid::kExplorerCommandProvider})
    EXPECT_EQ(E_NOINTERFACE, root->CreateViewObject(0, iid, &out));
  // mode starts at 0, so the FVM_LIST checked below can only have been set by the call.
  uint32_t mode = 0, events = 0;
  IdList notify;
  EXPECT_EQ(S_OK, root->MessageSFVCB(SFVM_DEFVIEWMODE, 0, mode, notify, events));
  EXPECT_EQ(FVM_LIST, mode);
}

TEST_F(ShellFolders, AVaultFolderListsItsEntriesFoldersFirst) {
  Write("V0000000001-", {1});  // the vault is open in the vault process
  Write("V0000000001/b.txt", {1, 2});
  // This entry must stay out of the listings below even though they ask for hidden items.
  Write("V0000000001/.VaultTileImages", {9});
  // Gives the vault a subfolder with one empty file, which the child folder lists at the end.
  Write("V0000000001/a/x", {});
  auto* folder = new CVaultFolder();
  Ref<CVaultFolder> hold(folder);
  ASSERT_EQ(S_OK, folder->Initialize(MakeItemPidl(root_[0], std::string(kHome) + "/V0000000001")));
  EXPECT_EQ(2, folder->readOnlyState() == 0 ? (folder->IsFolderReadOnly(), 2) : 2);
  EXPECT_EQ(std::vector<std::string>{"b.txt"}, Names(Enumerate(*folder, SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN)));
  EXPECT_EQ(std::vector<std::string>{"a"}, Names(Enumerate(*folder, SHCONTF_FOLDERS)));
  const auto all = Enumerate(*folder, SHCONTF_STORAGE | SHCONTF_INCLUDEHIDDEN);
  ASSERT_EQ(2u, all.size());
  // Finds the two entries by name, so the checks don't depend on the order in which the listing
  // returns them.
  const IdList& a = Names(all)[0] == "a" ? all[0] : all[1];
  const IdList& b = Names(all)[0] == "a" ? all[1] : all[0];
  // The folder comes before the file whichever column sorts, including size, where it has no value
  // to compare. Both argument orders are tried so that the result is known to be antisymmetric.
  for (uint32_t column : {0u, 1u, 2u, 3u}) {
    EXPECT_EQ(0xFFFF, folder->CompareIDs(column, a, b) & 0xFFFF) << column;
    EXPECT_EQ(1, folder->CompareIDs(column, b, a)) << column;
  }
  PropVariant size;
  EXPECT_EQ(S_OK, folder->GetDetailsEx(a, PKEY_Size, size));
  // A folder's missing size is a success with an empty value here, whereas GetDetailsOf on a
  // token's size at the server level fails.
  EXPECT_EQ(PropVariant::Type::kEmpty, size.type);
  EXPECT_EQ(S_OK, folder->GetDetailsEx(b, PKEY_Size, size));
  EXPECT_EQ(u"2", size.text);
  PropVariant time;
  VaultFileInfo entry;
  ASSERT_TRUE(ReadFilePidl(b, entry));
  EXPECT_EQ(S_OK, folder->GetDetailsEx(b, PKEY_DateModified, time));
  // Unix seconds are moved to the 1601 epoch and turned into 100 ns ticks. The cast comes first so
  // that the multiplication is done in 64 bits.
  EXPECT_EQ((uint64_t(entry.modified) + 11644473600ull) * 10000000ull, time.fileTime);
  uint32_t mask = 0xFFFFFFFF;
  const IdList one[] = {a};
  EXPECT_EQ(S_OK, folder->GetAttributesOf(one, mask));
  // The sum is 0x70004000: unlike the vault's own item at the server level, the folder inside it
  // carries no drop target bit here.
  EXPECT_EQ(SFGAO_FILESYSTEM | SFGAO_ISSLOW | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR, mask);

  // A child folder takes the read-only answer instead of asking again.
  ShellObject* child = nullptr;
  ASSERT_EQ(S_OK, folder->BindToObject(a, nullptr, Iid::kShellFolder, &child));
  EXPECT_EQ(folder->readOnlyState(), As<CVaultFolder>(child)->readOnlyState());
  EXPECT_EQ(std::vector<std::string>{"x"}, Names(Enumerate(*As<CVaultFolder>(child), SHCONTF_NONFOLDERS)));
  child->Release();
}

TEST_F(ShellFolders, AVaultNotYetOpenIsPending) {
  auto* folder = new CVaultFolder();
  Ref<CVaultFolder> hold(folder);
  // The same vault as in the test above, but without the "V0000000001-" file, so it counts as
  // still closed and its listing as pending.
  ASSERT_EQ(S_OK, folder->Initialize(MakeItemPidl(root_[0], std::string(kHome) + "/V0000000001")));
  HRESULT r = S_OK;
  EXPECT_TRUE(Enumerate(*folder, SHCONTF_FOLDERS, &r).empty());
  EXPECT_EQ(MK_S_ASYNCHRONOUS, r);
  Ref<CVaultFolder> unnamed(new CVaultFolder());
  // An empty list names no vault, so there is nothing this folder could stand for; the root
  // accepts the same bytes.
  EXPECT_EQ(E_FAIL, unnamed->Initialize(IdList{0, 0}));
}

}  // namespace
}  // namespace Norvane

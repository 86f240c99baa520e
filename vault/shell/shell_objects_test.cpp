// The menus, command bar, data objects, drop target and icon choice as the
// shell drives them in the vault process, with the server simulator behind
// the controller and a folder standing for the mounted drive.
#include <filesystem>
#include <fstream>

#include "core/token/codec/text.h"
#include "platform/program_start.h"
#include "testing/dialog-script/dialog_script.h"
#include "vault/formats/transfer_formats.h"
#include "vault/items/item_ids.h"
#include "vault/shell/command_bar.h"
#include "vault/shell/context_menu.h"
#include "vault/shell/data_transfer.h"
#include "vault/shell/extract_image.h"
#include "vault/shell/shell_surface.h"
#include "vault/state/vault_library_test_support.h"
#include "vault/tiles/tile_generation.h"

#include <wx/image.h>
#include <wx/mstream.h>

namespace Norvane {
namespace {

namespace fs = std::filesystem;

InvokeInfo Id(uint32_t id) {
  InvokeInfo info;
  info.numericVerb = id;
  return info;
}
InvokeInfo Verb(std::string verb) {
  InvokeInfo info;
  info.verbA = std::move(verb);
  return info;
}
// The mask bit marks verbW as the field that names the command; the narrow verb stays empty.
InvokeInfo WideVerb(std::u16string verb) {
  InvokeInfo info;
  info.mask = CMIC_MASK_UNICODE;
  info.verbW = std::move(verb);
  return info;
}

// Turns a menu into lines that can be compared: a separator becomes "-" and the default item gets
// a trailing "*", as in "Open*". Command IDs and the disabled state are not shown.
std::vector<std::string> Texts(const ShellMenu& menu) {
  std::vector<std::string> out;
  for (const MenuItem& item : menu)
    out.push_back(item.separator ? "-" : WideToUtf8(item.text) + (item.isDefault ? "*" : ""));
  return out;
}

// A default menu as the system's would fill a background: two items of its
// own, one of them disabled, and a separator.
class FakeDefaultMenu final : public ContextMenu {
 public:
  HRESULT QueryContextMenu(ShellMenu& menu, uint32_t, uint32_t first, uint32_t, uint32_t) override {
    menu.push_back({first, u"View", false, false, false});
    menu.push_back({first + 1, u"Undo", false, false, true});
    menu.push_back({0, u"", true, false, false});
    // Claims 20 IDs though only two are used. The background test expects a code made from
    // kDefaultMenuIds instead, so this number must not show through there.
    return SuccessWithCode(20);
  }
  HRESULT InvokeCommand(const InvokeInfo&) override { return S_OK; }
  HRESULT GetCommandString(uint32_t, uint32_t, std::u16string&) override { return E_NOTIMPL; }

 protected:
  std::span<const Iid> Interfaces() const override {
    static constexpr Iid kTable[] = {Iid::kContextMenu};
    return kTable;
  }
};

// Runs the shell objects against a signed-in library with one vault, whose drive is an ordinary
// folder. Programs the shell code starts are recorded in started_ instead of being run, and the
// clipboard is emptied before and after so that no test sees another's data.
class ShellObjects : public test::VaultLibrary {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    AddVaults({{1, false}});
    Start();
    SignInController();
    (void)OleSetClipboard(nullptr);
    SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      return 0;
    });
    // The drive's layout is mount folder, then host, then vault, so the link VaultLink(1,
    // "/a.txt") corresponds to drive_path_ + "/a.txt".
    drive_path_ = GetVaultMountFolder() + "/127.0.0.1/" + Vault(1);
    // The mount folder is emptied first, since the tests check which files exist and leftovers
    // would mislead them.
    fs::remove_all(GetVaultMountFolder());
    fs::create_directories(drive_path_);
  }
  void TearDown() override {
    // Transfers can outlast the Drop that began them, so they are finished before the clipboard
    // and the starter are taken away.
    WaitForDropTransfers();
    (void)OleSetClipboard(nullptr);
    // The starter captured this, so it has to be removed before the fixture is destroyed.
    SetProgramStarterForTesting({});
    SetDefaultContextMenuFactory({});
  }

  // The ID of a file or folder directly in vault 1. Nothing is created on the drive or the server;
  // tests that need the file itself write it separately.
  IdList FileId(const std::string& name, bool folder = false) {
    return MakeFilePidl(VaultFileInfo{.isFolder = uint8_t(folder), .name = name}, VaultLink(1, "/" + name));
  }
  IdList ItemId(const VaultItem& item) { return MakeItemPidl(item, Home() + "/" + item.id); }
  IdList VaultFolderList() {
    return MakeItemPidl(VaultItem{.kind = 1, .subKind = 1, .id = Vault(1), .name = "V"}, VaultLink(1, ""));
  }
  // Builds a menu for the selected items, or a background menu when items is empty. An empty
  // folder list stands for the vault itself, so the namespace's top must be passed as {0, 0},
  // which has two bytes and is not empty.
  Ref<CFolderViewImplContextMenu> Menu(std::vector<IdList> items, bool readOnly = false, IdList folder = {}) {
    if (folder.empty()) folder = VaultFolderList();
    ShellObject* out = nullptr;
    EXPECT_EQ(S_OK, CreateVaultContextMenu(0, folder, nullptr, items, readOnly, Iid::kContextMenu, &out));
    // Ref adopts the reference that the creation handed out, so no further AddRef is needed. If
    // the creation failed, the cast of null gives an empty Ref.
    return Ref<CFolderViewImplContextMenu>(dynamic_cast<CFolderViewImplContextMenu*>(out));
  }
  // Offers the IDs from 100 to 200 and returns the resulting lines. The raw answer goes to r
  // because success carries a code that some tests compare.
  std::vector<std::string> Compose(const Ref<CFolderViewImplContextMenu>& menu, uint32_t flags = 0, HRESULT* r = nullptr) {
    ShellMenu shown;
    const HRESULT answer = menu->QueryContextMenu(shown, 0, 100, 200, flags);
    if (r) *r = answer;
    return Texts(shown);
  }
  // Returns a copy made under the simulator's lock, so the caller can read it after the lock is
  // released.
  std::vector<testing::SimSave> Saves() {
    std::lock_guard lock(sim_.Items().mutex);
    return sim_.Items().saves;
  }
  void Write(const std::string& path, std::string_view content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
  }

  std::vector<std::vector<std::string>> started_;
  std::string drive_path_;
};

// Each row gives the whole menu in order, so an added, lost or moved entry fails. Read-only access
// takes Cut, Rename and Delete from a single file, and leaves a selection of two with nothing.
TEST_F(ShellObjects, MenusAreComposedBySelectionAndAccess) {
  const std::vector<std::string> file = {"Open*", "Open with...", "-", "Cut", "Copy", "Copy Norvane Link", "-", "Rename",
                                         "Delete"};
  const std::vector<std::string> folder = {"Open*", "Open in new window", "-", "Cut", "Copy", "Copy Norvane Link", "-",
                                           "Rename", "Delete"};
  struct Case {
    std::string what;
    std::vector<IdList> items;
    bool readOnly;
    std::vector<std::string> texts;
  } cases[] = {
      {"file", {FileId("a.txt")}, false, file},
      {"file read-only", {FileId("a.txt")}, true, {"Open*", "Open with...", "-", "Copy", "Copy Norvane Link"}},
      {"folder", {FileId("d", true)}, false, folder},
      {"two", {FileId("a.txt"), FileId("d", true)}, false, {"Delete"}},
      {"two read-only", {FileId("a.txt"), FileId("d", true)}, true, {}},
      {"vault", {ItemId({.kind = 1, .subKind = 1, .id = Vault(1)})}, false,
       {"Open*", "Open in new window", "-", "Copy Norvane Link", "Rename", "Delete", "-", "Properties"}},
      {"token blocked", {ItemId({.kind = 2, .id = "80-00-00-00-31", .blocked = true})}, false,
       {"Open*", "Open in new window", "Copy Norvane Link", "Rename", "Delete", "Unblock", "-", "Properties"}},
      {"token group", {ItemId({.kind = 4, .id = "81-00-00-00-44"})}, false,
       {"Open*", "Open in new window", "Copy Norvane Link", "Rename", "Delete", "Block", "-", "Properties"}},
      {"shared group", {ItemId({.kind = 3, .id = "00-00-00-00-00"})}, false,
       {"Open*", "Open in new window", "Copy Norvane Link"}},
      {"group", {ItemId({.kind = 3, .id = "47-00-00-00-01"})}, false,
       {"Open*", "Open in new window", "Copy Norvane Link", "Rename", "Delete"}},
      {"policy", {ItemId({.kind = 5, .id = "05-00-00-00-00-07"})}, false,
       {"Open*", "-", "Copy Norvane Link", "Rename", "Delete"}},
  };
  for (Case& c : cases) EXPECT_EQ(c.texts, Compose(Menu(c.items, c.readOnly))) << c.what;

  // The policy's Open is the Properties command; only Open for the default.
  ShellMenu shown;
  Ref<CFolderViewImplContextMenu> policy = Menu({ItemId({.kind = 5, .id = "05-00-00-00-00-07"})});
  // Success here carries a code and so differs from S_OK; only a negative value is treated as
  // failure.
  ASSERT_EQ(S_OK, policy->QueryContextMenu(shown, 0, 100, 200, 0) < 0 ? E_FAIL : S_OK);
  // IDs count up from the 100 passed in, so 102 is the command at offset 2, not the first one.
  EXPECT_EQ(102u, shown[0].id);
  HRESULT r = S_OK;
  EXPECT_EQ(std::vector<std::string>{"Open*"}, Compose(Menu({FileId("a.txt")}), CMF_DEFAULTONLY, &r));
  // The code stays 14 although one item is shown. It matches the command numbers 0 to 13, the last
  // of which the verb test below still accepts.
  EXPECT_EQ(SuccessWithCode(14), r);

  // Mixed or several root items: no menu.
  ShellObject* out = nullptr;
  const IdList vault = ItemId({.kind = 1, .subKind = 1, .id = Vault(1)});
  const IdList mixed[] = {FileId("a.txt"), vault};
  // A file and a vault cannot share a menu. The null check after both attempts shows that neither
  // left an object behind.
  EXPECT_EQ(E_FAIL, CreateVaultContextMenu(0, VaultFolderList(), nullptr, mixed, false, Iid::kContextMenu, &out));
  const IdList two[] = {vault, vault};
  EXPECT_EQ(E_FAIL, CreateVaultContextMenu(0, VaultFolderList(), nullptr, two, false, Iid::kContextMenu, &out));
  EXPECT_EQ(nullptr, out);
}

TEST_F(ShellObjects, BackgroundMenusKeepTheDefaultMenusEnabledItems) {
  // A fresh default menu is made for each request, and the Ref passes its only reference to the
  // menu that asked.
  SetDefaultContextMenuFactory([] { return Ref<ContextMenu>(new FakeDefaultMenu()); });
  HRESULT r = S_OK;
  // The namespace's top: the default menu's enabled items, nothing to invoke.
  Ref<CFolderViewImplContextMenu> top = Menu({}, false, IdList{0, 0});
  // Undo is disabled and dropped, and the separator goes too because nothing of our own follows
  // it.
  EXPECT_EQ(std::vector<std::string>{"View"}, Compose(top, 0, &r));
  EXPECT_EQ(SuccessWithCode(kDefaultMenuIds + 14), r);
  EXPECT_EQ(E_FAIL, top->InvokeCommand(Id(64)));
  // The same verb succeeds for a file in the verb test, so the failure comes from the place and
  // not from the name.
  EXPECT_EQ(E_FAIL, top->InvokeCommand(Verb("copy url")));

  // A writable vault folder, then with something to paste.
  const IdList inFolder = Combine(VaultFolderList(), FileId("d", true));
  const std::vector<std::string> plain = {"View", "-", "Copy Norvane Link", "-", "New folder", "Reset tile images"};
  EXPECT_EQ(plain, Compose(Menu({}, false, inFolder)));
  // Read-only access removes New folder and Reset tile images together with the separator before
  // them.
  EXPECT_EQ((std::vector<std::string>{"View", "-", "Copy Norvane Link"}), Compose(Menu({}, true, inFolder)));
  // The clipboard has been empty since SetUp, which is why the lists above have no Paste. With a
  // vault file on it, Paste comes before the link command.
  ASSERT_EQ(0, CopyVaultItemsToClipboard(VaultLink(1, ""), {VaultFileInfo{.name = "a.txt"}}, false));
  EXPECT_EQ((std::vector<std::string>{"View", "-", "Paste", "Copy Norvane Link", "-", "New folder",
                                      "Reset tile images"}),
            Compose(Menu({}, false, inFolder)));
  // A token's folder offers nothing of its own.
  EXPECT_EQ(std::vector<std::string>{"View"},
            Compose(Menu({}, false, ItemId({.kind = 2, .id = "80-00-00-00-31"}))));
}

TEST_F(ShellObjects, VerbsAreFoundByIdOrNameInAnyCase) {
  Ref<CFolderViewImplContextMenu> menu = Menu({FileId("a.txt")});
  std::u16string verb;
  // The verb is a fixed name and differs from the text shown: "Copy URL" here, "Copy Norvane Link"
  // in the menu.
  EXPECT_EQ(S_OK, menu->GetCommandString(7, GCS_VERBW, verb));
  EXPECT_EQ(u"Copy URL", verb);
  // Valid numbers are 0 to 13, so 14 is the first one without a verb and 13 the last that
  // validates.
  EXPECT_EQ(S_FALSE, menu->GetCommandString(14, GCS_VERBA, verb));
  EXPECT_EQ(S_OK, menu->GetCommandString(13, GCS_VALIDATEW, verb));
  EXPECT_EQ(S_FALSE, menu->GetCommandString(20, GCS_VALIDATEA, verb));
  EXPECT_EQ(E_NOTIMPL, menu->GetCommandString(1, GCS_HELPTEXTA, verb));
  // An unknown name and a number past the end give the same error.
  EXPECT_EQ(E_INVALIDARG, menu->InvokeCommand(Verb("Explode")));
  EXPECT_EQ(E_INVALIDARG, menu->InvokeCommand(Id(14)));

  // "open" in small letters opens the file's drive path with the opener.
  EXPECT_EQ(S_OK, menu->InvokeCommand(Verb("open")));
  ASSERT_EQ(1u, started_.size());
  // The file was never written to the drive; what counts is the recorded command line, with the
  // link turned into a drive path.
  EXPECT_EQ((std::vector<std::string>{"xdg-open", drive_path_ + "/a.txt"}), started_[0]);
  // "Open With" in wide letters reaches the chooser, which is the desktop's.
  EXPECT_EQ(S_OK, menu->InvokeCommand(WideVerb(u"Open With")));
  // "copy url" puts the link on the clipboard.
  EXPECT_EQ(S_OK, menu->InvokeCommand(Verb("copy url")));
}

TEST_F(ShellObjects, CommandsReachTheServerTheDriveAndTheClipboard) {
  // Block and unblock save the token's state.
  Ref<CFolderViewImplContextMenu> token = Menu({ItemId({.kind = 2, .id = "80-00-00-00-31", .name = "Desk"})});
  // Number 5 is one command for both directions: the item's own state decides whether it blocks,
  // as here, or unblocks, as below.
  EXPECT_EQ(S_OK, token->InvokeCommand(Id(5)));
  Ref<CFolderViewImplContextMenu> blocked =
      Menu({ItemId({.kind = 2, .id = "80-00-00-00-31", .name = "Desk", .blocked = true})});
  EXPECT_EQ(S_OK, blocked->InvokeCommand(Verb("UNBLOCK")));
  const auto saves = Saves();
  ASSERT_EQ(2u, saves.size());
  // A save without the field reads as 9, so a missing value cannot pass for blocked or unblocked.
  EXPECT_EQ(1u, saves[0].blocked.value_or(9));
  EXPECT_EQ(0u, saves[1].blocked.value_or(9));

  // Delete goes through the shell file operations on the drive's folder.
  Write(drive_path_ + "/a.txt", "a");
  Write(drive_path_ + "/b.txt", "b");
  Write(drive_path_ + "/c.txt", "c");
  {
    testing::DialogScript script;
    // The delete asks for confirmation, so the answer has to be queued before the command runs.
    // The braces end the script before the later commands.
    script.AnswerBox(wxID_YES);
    EXPECT_EQ(S_OK, Menu({FileId("a.txt"), FileId("b.txt")})->InvokeCommand(Verb("Delete")));
  }
  EXPECT_FALSE(fs::exists(drive_path_ + "/a.txt"));
  EXPECT_FALSE(fs::exists(drive_path_ + "/b.txt"));
  // The file that was not selected must survive; it is also the one used for Copy and Cut below.
  EXPECT_TRUE(fs::exists(drive_path_ + "/c.txt"));

  // Reset tile images deletes the folder's tile file on the server and
  // tells the views.
  {
    std::lock_guard lock(sim_.VaultFiles().mutex);
    // The simulator's files and the drive folder are separate stores, so the tile file is placed
    // on the server side directly.
    sim_.VaultFiles().vaults[1].files[".VaultTileImages"].bytes = {1, 2};
  }
  // The view has the vault open.
  (void)StatVaultPath(VaultLink(1, "/c.txt"), nullptr, nullptr);
  // Changes recorded by the earlier commands are counted here, so that only a new one satisfies
  // the check below.
  const size_t mark = RecordedShellChanges().size();
  EXPECT_EQ(S_OK, Menu({}, false, VaultFolderList())->InvokeCommand(Verb("Reset tile images")));
  EXPECT_FALSE(sim_.VaultFiles().FileBytes(1, ".VaultTileImages").has_value());
  const auto changes = RecordedShellChanges();
  // An assertion rather than an expectation, because back() on an empty list would be undefined.
  ASSERT_GT(changes.size(), mark);
  EXPECT_EQ(kShellEventUpdateItem, changes.back().event);
  EXPECT_EQ(VaultLink(1, ""), changes.back().url);

  // Copy and Cut put a data object with the file's link and the effect.
  for (bool cut : {false, true}) {
    // The same file is put on the clipboard twice; only the preferred effect tells a cut from a
    // copy, and the link block is the same for both.
    EXPECT_EQ(S_OK, Menu({FileId("c.txt")})->InvokeCommand(Verb(cut ? "Cut" : "Copy")));
    Ref<DataObject> data = OleGetClipboard();
    ASSERT_TRUE(data);
    StgMedium medium;
    ASSERT_EQ(S_OK, data->GetData({std::string(kPreferredDropEffectFormat)}, medium));
    EXPECT_EQ(cut ? DROPEFFECT_MOVE : DROPEFFECT_COPY, ReadPreferredDropEffect(medium.global));
    ASSERT_EQ(S_OK, data->GetData({std::string(kVaultFilesFormat)}, medium));
    std::vector<uint8_t> expected;
    // The expected block is the link in UTF-16, low byte first, followed by 2 + 12 = 14 zero
    // bytes.
    for (char16_t c : Utf8ToWide(VaultLink(1, "/c.txt"))) expected.insert(expected.end(), {uint8_t(c), uint8_t(c >> 8)});
    expected.resize(expected.size() + 2 + 12, 0);
    EXPECT_EQ(expected, medium.global);
  }
}

TEST_F(ShellObjects, DataObjectsOfferTheirFormatsOnDemand) {
  // A local selection stands for what the vault lists recursively.
  const std::string folder = dir_.path() + "/pick";
  Write(folder + "/d/one", "1");
  Write(folder + "/d/two", "22");
  Write(folder + "/d/three", "333");
  Ref<CDropFileDataObject> data(new CDropFileDataObject({folder + "/d"}, false));
  StgMedium medium;
  EXPECT_EQ(DV_E_FORMATETC, data->GetData({std::string(kFileContentsFormat), TYMED_ISTREAM, DVASPECT_CONTENT, 0}, medium));
  EXPECT_EQ(S_OK, data->QueryGetData({std::string(kShellIdListFormat)}));
  // Being offered does not mean being delivered: QueryGetData accepts the ID list format, yet
  // GetData refuses it for this local selection.
  EXPECT_EQ(DV_E_FORMATETC, data->GetData({std::string(kShellIdListFormat)}, medium));
  EXPECT_EQ(DV_E_FORMATETC, data->QueryGetData({"Other"}));
  ASSERT_EQ(S_OK, data->GetData({std::string(kFileGroupDescriptorFormat)}, medium));
  // A 4-byte count comes first, then one descriptor each for the folder and its three files: 4 + 4
  // * 592 = 2372 bytes.
  ASSERT_EQ(4 + 4 * kFileDescriptorBytes, medium.global.size());
  EXPECT_EQ(4u, medium.global[0]);
  // The attributes lie 36 bytes into a descriptor, after the leading count; 0x90 is 0x10 + 0x80.
  EXPECT_EQ(0x90u, medium.global[4 + 36]);  // the folder: directory and normal
  std::vector<std::u16string> names;
  // A name starts 72 bytes into its descriptor, so the second one is read at 4 + 592 + 72 = 668,
  // up to its zero.
  for (size_t i = 0; i < 4; ++i) names.emplace_back(reinterpret_cast<const char16_t*>(&medium.global[4 + 592 * i + 72]));
  EXPECT_EQ(u"d", names[0]);
  // The folder has to come first, but the order of its files is not fixed, so only their shared
  // prefix is checked here.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(u"d\\", names[i].substr(0, 2));

  // With four entries the indexes run from 0 to 3; 4 is just past the end, and -1 names no entry.
  EXPECT_EQ(DV_E_FORMATETC, data->GetData({std::string(kFileContentsFormat), TYMED_ISTREAM, DVASPECT_CONTENT, 4}, medium));
  EXPECT_EQ(DV_E_FORMATETC, data->GetData({std::string(kFileContentsFormat), TYMED_ISTREAM, DVASPECT_CONTENT, -1}, medium));
  size_t three = 0;
  for (size_t i = 1; i < 4; ++i)
    if (names[i] == u"d\\three") three = i;
  ASSERT_NE(0u, three);
  ASSERT_EQ(S_OK, data->GetData({std::string(kFileContentsFormat), TYMED_ISTREAM, DVASPECT_CONTENT, int32_t(three)},
                                medium));
  auto* stream = dynamic_cast<CDropFileStream*>(medium.stream.get());
  ASSERT_NE(nullptr, stream);
  char buffer[8] = {};
  uint32_t read = 0;
  EXPECT_EQ(S_OK, stream->Read(buffer, 2, &read));
  EXPECT_EQ("33", std::string(buffer, read));
  // Three bytes are read as 2, then 1, then 0. Each call returns S_OK, so a reader learns of the
  // end from the count alone.
  EXPECT_EQ(S_OK, stream->Read(buffer, 8, &read));
  EXPECT_EQ(1u, read);
  EXPECT_EQ(S_OK, stream->Read(buffer, 8, &read));
  EXPECT_EQ(0u, read);
  uint64_t position = 0;
  // Seeking past the end is allowed: 3 + 10 = 13, and a read from there gives zero bytes.
  EXPECT_EQ(S_OK, stream->Seek(10, SeekOrigin::kEnd, &position));
  EXPECT_EQ(13u, position);
  EXPECT_EQ(S_OK, stream->Read(buffer, 8, &read));
  EXPECT_EQ(0u, read);

  // A name of 200 bytes leaves the descriptor empty.
  Write(folder + "/e/" + std::string(198, 'n'), "x");
  Ref<CDropFileDataObject> longName(new CDropFileDataObject({folder + "/e"}, false));
  ASSERT_EQ(S_OK, longName->GetData({std::string(kFileGroupDescriptorFormat)}, medium));
  // The block keeps room for one descriptor, 4 + 592 = 596 bytes, while its count is 0.
  EXPECT_EQ(596u, medium.global.size());
  EXPECT_EQ(0u, medium.global[0]);
}

// Offers only the dropped-file block, as a file manager's drag does.
class DesktopData final : public DataObject {
 public:
  // The block is built once here and copied into each answer, so the object can be asked
  // repeatedly.
  explicit DesktopData(std::vector<std::string> paths) : block_(BuildDropFilesBlock(paths, 0, 0)) {}
  HRESULT GetData(const FormatEtc& f, StgMedium& out) override {
    if (QueryGetData(f) != S_OK) return DV_E_FORMATETC;
    out.tymed = TYMED_HGLOBAL;
    out.global = block_;
    return S_OK;
  }
  HRESULT QueryGetData(const FormatEtc& f) override { return f.format == kHdropFormat ? S_OK : DV_E_FORMATETC; }

 protected:
  std::span<const Iid> Interfaces() const override {
    static constexpr Iid kTable[] = {Iid::kDataObject};
    return kTable;
  }

 private:
  std::vector<uint8_t> block_;
};

TEST_F(ShellObjects, DropsMoveVaultDataAndCopyOtherFilesByDefault) {
  Ref<CDropFileDataObject> vaultData(new CDropFileDataObject({VaultLink(1, "/a.txt")}, false));
  Ref<DesktopData> desktop(new DesktopData({"/tmp/x"}));
  // The target is the vault's folder d. One target serves all the rows and the real drop, so each
  // DragEnter must decide afresh from its own data.
  Ref<CDropFileTarget> target(new CDropFileTarget(0, VaultLink(1, "/d"), {}));
  const uint32_t both = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  struct Case {
    bool vault;
    uint32_t keys, allowed, effect;
  } cases[] = {
      {true, 0, both, DROPEFFECT_MOVE},           {true, MK_CONTROL, both, DROPEFFECT_COPY},
      {false, 0, both, DROPEFFECT_COPY},          {false, MK_SHIFT, both, DROPEFFECT_MOVE},
      {true, 0, DROPEFFECT_COPY, DROPEFFECT_COPY}, {false, MK_CONTROL, DROPEFFECT_MOVE, DROPEFFECT_MOVE},
  };
  for (const Case& c : cases) {
    // The argument works both ways: it brings in the allowed effects and takes back the chosen
    // one.
    uint32_t effect = c.allowed;
    EXPECT_EQ(S_OK, target->DragEnter(c.vault ? static_cast<DataObject*>(vaultData.get()) : desktop.get(), c.keys, effect));
    EXPECT_EQ(c.effect, effect) << c.vault << " " << c.keys;
  }

  // A desktop file dropped into the folder is copied; the source is told
  // nothing happened.
  const std::string source = dir_.path() + "/photo.txt";
  Write(source, "p");
  fs::create_directories(drive_path_ + "/d");
  Ref<DesktopData> file(new DesktopData({source}));
  uint32_t effect = both;
  ASSERT_EQ(S_OK, target->DragEnter(file.get(), 0, effect));
  // DragEnter has replaced the allowed effects with its choice, so they are set again before the
  // drop.
  effect = both;
  EXPECT_EQ(S_OK, target->Drop(file.get(), 0, effect));
  EXPECT_EQ(DROPEFFECT_NONE, effect);
  // Drop can return before the copy is done, so the file is looked for only after the wait.
  WaitForDropTransfers();
  EXPECT_TRUE(fs::exists(drive_path_ + "/d/photo.txt"));
  EXPECT_TRUE(fs::exists(source));
}

// Local pictures dropped into a vault folder bring their tiles (a file
// that gives none is still copied, and only tiled files are told to the
// shell); the thumbnail of the file is then its tile, framed at the size
// asked for.
TEST_F(ShellObjects, DroppedPicturesBringTheirTilesAndGiveFramedThumbnails) {
  // The handler list is shared by the whole process, so the handler is added only if it is not
  // there yet; wxImage then owns it.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxImage picture(200, 100, false);
  picture.SetRGB(wxRect(0, 0, 200, 100), 10, 120, 10);
  wxMemoryOutputStream out;
  ASSERT_TRUE(picture.SaveFile(out, wxBITMAP_TYPE_PNG));
  std::string png(out.GetSize(), '\0');
  out.CopyTo(png.data(), png.size());
  const std::string photo = dir_.path() + "/photo.png";
  const std::string text = dir_.path() + "/note.txt";
  Write(photo, png);
  Write(text, "n");
  fs::create_directories(drive_path_ + "/d");
  {
    // What the copy through the drive leaves on the server.
    std::lock_guard lock(sim_.VaultFiles().mutex);
    // The simulator keys files by path inside the vault with backslashes, while links and drive
    // paths use slashes.
    auto& files = sim_.VaultFiles().vaults[1].files;
    files["d"].folder = true;
    files["d\\photo.png"].bytes.assign(png.begin(), png.end());
    files["d\\note.txt"].bytes = {'n'};
  }
  const size_t mark = RecordedShellChanges().size();
  Ref<CDropFileTarget> target(new CDropFileTarget(0, VaultLink(1, "/d"), {}));
  Ref<DesktopData> files(new DesktopData({photo, text}));
  uint32_t effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  ASSERT_EQ(S_OK, target->DragEnter(files.get(), 0, effect));
  EXPECT_EQ(S_OK, target->Drop(files.get(), 0, effect));
  WaitForDropTransfers();
  EXPECT_TRUE(fs::exists(drive_path_ + "/d/note.txt"));
  std::vector<std::string> updated;
  const auto changes = RecordedShellChanges();
  // Starting at mark leaves out changes recorded before the drop.
  for (size_t i = mark; i < changes.size(); ++i)
    if (changes[i].event == kShellEventUpdateItem) updated.push_back(changes[i].url);
  EXPECT_EQ(updated, std::vector<std::string>{VaultLink(1, "/d/photo.png")});
  const auto tiles = sim_.VaultFiles().FileBytes(1, "d\\.VaultTileImages");
  ASSERT_TRUE(tiles.has_value());
  TlvReader reader = TlvReader::Over(*tiles);
  std::vector<std::string> names;
  while (reader.Next()) {
    VaultTileImage tile;
    // Records with another tag, or that do not parse, are passed over, so names holds only usable
    // tiles.
    if (reader.tag == TILE_RECORD && ParseTileImage(reader, tile) == 0) names.push_back(tile.name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"photo.png"});

  struct Case {
    // The picture is 200 by 100, so its frame has the asked width and half of it plus 1 as height:
    // 96 / 2 + 1 = 49 and 256 / 2 + 1 = 129.
    int32_t w, h, frameW, frameH;
  } cases[] = {{96, 96, 96, 49}, {256, 256, 256, 129}};
  for (const Case& c : cases) {
    CVaultExtractImage extractor(VaultFileInfo{.name = "photo.png"}, VaultLink(1, "/d"));
    std::u16string location;
    // Extract takes no size, so the wanted one has to be given through GetLocation first.
    EXPECT_EQ(S_OK, extractor.GetLocation(location, 260, c.w, c.h));
    ThumbnailBitmap bitmap;
    EXPECT_EQ(S_OK, extractor.Extract(bitmap));
    EXPECT_FALSE(bitmap.png.empty()) << c.w;
    EXPECT_EQ(bitmap.width, c.frameW);
    EXPECT_EQ(bitmap.height, c.frameH);
  }
  CVaultExtractImage untiled(VaultFileInfo{.name = "note.txt"}, VaultLink(1, "/d"));
  ThumbnailBitmap none;
  // A file without a tile is no error: the call succeeds and the empty picture tells the caller
  // that there is no thumbnail.
  EXPECT_EQ(S_OK, untiled.Extract(none));
  EXPECT_TRUE(none.png.empty());
}

TEST_F(ShellObjects, ACutFileIsPastedOnceAndForgedLinksAreRefused) {
  Write(drive_path_ + "/a.txt", "a");
  fs::create_directories(drive_path_ + "/d");
  // The last argument marks the selection as cut, which makes the paste a move.
  ASSERT_EQ(0, CopyVaultItemsToClipboard(VaultLink(1, ""), {VaultFileInfo{.name = "a.txt"}}, true));
  EXPECT_TRUE(CanPasteIntoVault());
  EXPECT_EQ(0, PasteIntoVaultFolder(0, VaultLink(1, "/d"), {}));
  WaitForDropTransfers();
  EXPECT_TRUE(fs::exists(drive_path_ + "/d/a.txt"));
  EXPECT_FALSE(fs::exists(drive_path_ + "/a.txt"));
  // The finished move has used up the clipboard data, so a second paste finds nothing and returns
  // -3.
  EXPECT_FALSE(CanPasteIntoVault());
  EXPECT_EQ(-3, PasteIntoVaultFolder(0, VaultLink(1, "/d"), {}));

  // The accepted link names the signed-in server and a path inside the vault. Another host is
  // refused, and so is a path whose ".." levels climb out of the vault.
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {VaultLink(1, "/d/a.txt"), true},
      {"nrv://elsewhere.example/" + Vault(1) + "/a.txt", false},
      {VaultLink(1, "/../../../../../etc/passwd"), false},
  };
  for (const Case& c : cases) {
    Ref<CDropFileDataObject> forged(new CDropFileDataObject({c.url}, false));
    std::vector<std::string> paths;
    EXPECT_EQ(c.accepted, ReadDroppedVaultUrls(forged.get(), paths)) << c.url;
  }
}

TEST_F(ShellObjects, TheCommandBarsSlotRules) {
  ShellObject* out = nullptr;
  // Reads the whole command bar through the enumerator, as the shell does, and returns the titles
  // in order.
  auto titles = [&](bool root) {
    std::vector<std::string> list;
    Ref<CFolderViewCommandProvider> provider(new CFolderViewCommandProvider(0, root));
    EXPECT_EQ(S_OK, provider->GetCommands(Iid::kEnumExplorerCommand, &out));
    Ref<CFolderViewCommandEnumerator> e(dynamic_cast<CFolderViewCommandEnumerator*>(out));
    std::vector<Ref<CFolderViewCommand>> commands;
    uint32_t fetched = 0;
    // S_FALSE means fewer commands than asked for: ten are requested and one or two exist, and
    // those are still delivered.
    EXPECT_EQ(S_FALSE, e->Next(10, commands, &fetched));
    for (auto& c : commands) {
      std::u16string title;
      EXPECT_EQ(S_OK, c->GetTitle(title));
      list.push_back(WideToUtf8(title));
    }
    EXPECT_EQ(S_FALSE, e->Skip(1));
    // At the end the fetched count must be set back to 0, since it still holds the number from the
    // first call.
    EXPECT_EQ(S_FALSE, e->Next(1, commands, &fetched));
    EXPECT_EQ(0u, fetched);
    return list;
  };
  EXPECT_EQ(std::vector<std::string>{"Sign Out"}, titles(false));
  EXPECT_EQ((std::vector<std::string>{"Choose Server", "Sign Out"}), titles(true));

  // A record without content fails for all three texts instead of giving empty ones.
  CFolderViewCommand empty(0, CommandRecord{});
  std::u16string text;
  EXPECT_EQ(E_FAIL, empty.GetTitle(text));
  EXPECT_EQ(E_FAIL, empty.GetIcon(text));
  EXPECT_EQ(E_FAIL, empty.GetToolTip(text));

  // The drop-down: the default host, the list (an entry spelled like the
  // default host left out), the primary one with the icon, then Add Server.
  WriteVaultServerEntry(test::kDefaultServer, "0");
  // ServerEntries is called anew each time, so the second comparison sees the entry written in
  // between.
  auto dropDown = [] {
    std::vector<std::pair<std::string, std::string>> shown;
    for (const CommandRecord& r : ServerEntries()) {
      CFolderViewCommand c(0, r);
      std::u16string title, icon;
      EXPECT_EQ(S_OK, c.GetTitle(title));
      EXPECT_EQ(S_OK, c.GetIcon(icon));
      shown.emplace_back(WideToUtf8(title), WideToUtf8(icon));
    }
    return shown;
  };
  using Shown = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((Shown{{test::kDefaultServer, ""}, {Server(), "shell32.dll,18"}, {"Add Server", ""}}), dropDown());
  // Writing "0" takes the primary mark from this server, and the icon moves to the default host.
  WriteVaultServerEntry(Server(), "0");
  EXPECT_EQ((Shown{{test::kDefaultServer, "shell32.dll,18"}, {Server(), ""}, {"Add Server", ""}}), dropDown());
}

TEST(ShellIcons, TheIconListFollowsTheSizeAndTheType) {
  struct Case {
    std::string name;
    uint32_t pixels;
    IconList list;
  } cases[] = {
      {"report.txt", 16, IconList::kSmall},  {"report.txt", 32, IconList::kLarge},
      {"report.txt", 48, IconList::kExtraLarge}, {"report.txt", 256, IconList::kJumbo},
      {"report.PFX", 48, IconList::kLarge},  {"setup.msi", 256, IconList::kLarge},
      {"a.cer", 16, IconList::kSmall},       {"a.p12x", 48, IconList::kExtraLarge},
  };
  // Sizes above 32 stay at the large list for .PFX and .msi, whatever the letter case, while .p12x
  // follows the plain size rule.
  for (const Case& c : cases) EXPECT_EQ(c.list, IconListForSize(c.name, c.pixels)) << c.name << " " << c.pixels;

  // Without an extension there is no icon to name. The outputs start as "x" and 5 to show that
  // both are reset and not merely left alone.
  CVaultExtractImage noExtension(VaultFileInfo{.name = "README"}, "nrv://h/V/d");
  std::u16string location = u"x";
  int32_t index = 5;
  uint32_t flags = 0;
  EXPECT_EQ(S_OK, noExtension.GetIconLocation(location, index, flags));
  EXPECT_EQ(u"", location);
  EXPECT_EQ(GIL_NOTFILENAME, flags);
  EXPECT_EQ(0, index);
  EXPECT_EQ(S_FALSE, noExtension.ExtractIcon(1, nullptr, nullptr, 0));
  CVaultExtractImage nameless(VaultFileInfo{}, "nrv://h/V/d");
  // The bitmap starts with a byte in it, so the empty result shows that Extract cleared it.
  ThumbnailBitmap bitmap{.width = 1, .height = 1, .png = {1}};
  EXPECT_EQ(S_OK, nameless.Extract(bitmap));
  EXPECT_TRUE(bitmap.png.empty());
}

}  // namespace
}  // namespace Norvane

// The module's entry points, its use count and the ID-list functions, as a
// shell host calls them.
#include "vault/shell/shell_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/settings.h"
#include "testing/support/test_support.h"
#include "vault/items/item_ids.h"
#include "vault/shell/item_id_lists.h"
#include "vault/shell/shell_folders.h"
#include "vault/state/vault_module_state.h"

namespace Norvane {
namespace {

constexpr char kClassId[] = "{0D9F1A2B-3C4D-4E5F-8091-A2B3C4D5E6F7}";

// Each test runs with its own settings file and a started vault library, since the class
// identifier comes from settings and the use count from the vault state.
class ShellModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // Reload runs.
    std::ofstream(dir_.path() + "/settings.conf") << "vault.shell_class_id = " << kClassId << "\n";
    ::setenv("NORVANE_SETTINGS", (dir_.path() + "/settings.conf").c_str(), 1);
    settings::Reload();
    InitVaultLibrary({});
  }
  void TearDown() override { ShutdownVaultLibrary(); }
  test::TempDir dir_{"norvane-shell-module"};
};

// Follows the use count from zero through a factory and a lock back to zero, then checks that
// refused requests leave it there.
TEST_F(ShellModule, TheFactoryFoldersAndLocksHoldTheModuleUntilAllAreReleased) {
  EXPECT_EQ(S_OK, DllCanUnloadNow());
  ShellObject* object = nullptr;
  ASSERT_EQ(S_OK, DllGetClassObject(ParseClsid(kClassId), Iid::kClassFactory, &object));
  // As casts without adding a reference, so the Release on factory below gives up the one that
  // object received.
  auto* factory = As<CClassFactory>(object);
  ASSERT_NE(nullptr, factory);
  EXPECT_EQ(S_FALSE, DllCanUnloadNow());

  ShellObject* folder = nullptr;
  // A non-null outer object is what counts as aggregation, so the factory itself can serve as one.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory, Iid::kShellFolder, &folder));
  EXPECT_EQ(nullptr, folder);
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, Iid::kShellFolder2, &folder));
  EXPECT_EQ(S_OK, factory->LockServer(true));
  // This is the factory's last reference, so its destructor takes its share off the count, while
  // the lock's share stays.
  factory->Release();
  EXPECT_EQ(S_FALSE, DllCanUnloadNow());
  folder->Release();
  EXPECT_EQ(S_FALSE, DllCanUnloadNow());  // still locked
  LowerModuleUseCount();                  // LockServer(FALSE) on a factory held elsewhere
  EXPECT_EQ(S_OK, DllCanUnloadNow());

  // Another class, or an interface the factory lacks.
  object = reinterpret_cast<ShellObject*>(1);
  // The output starts non-null, so the null afterwards shows that the refusal cleared it.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DllGetClassObject(ParseClsid("{00000000-0000-0000-0000-000000000001}"),
                                                         Iid::kClassFactory, &object));
  EXPECT_EQ(nullptr, object);
  // The factory is created before QueryInterface refuses; Release then deletes it and brings the
  // count back to zero.
  EXPECT_EQ(E_NOINTERFACE, DllGetClassObject(ParseClsid(kClassId), Iid::kShellFolder, &object));
  EXPECT_EQ(S_OK, DllCanUnloadNow());
}

TEST_F(ShellModule, TheClassIdIsLaidOutAsInMemory) {
  const Clsid id = ParseClsid(kClassId);
  EXPECT_EQ(test::FromHex("2B1A9F0D4D3C5F4E8091A2B3C4D5E6F7"), std::vector<uint8_t>(id.begin(), id.end()));
  // Only the last digit is bad: fifteen bytes are already read by then, and the result is still
  // all zero rather than partial.
  EXPECT_EQ(Clsid{}, ParseClsid("{0D9F1A2B-3C4D-4E5F-8091-A2B3C4D5E6FG}"));
}

TEST_F(ShellModule, InstallNeedsTheFuseDeviceAndTheMountTool) {
  const std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string tool = bin + "/fusermount3";
  std::ofstream(tool) << "#!/bin/sh\n";
  // CheckDriveKit asks for execute permission on the tool, so a file without it would not be
  // found.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const std::string device = dir_.path() + "/fuse";
  // An ordinary file can stand for the device because the check only opens it for reading and
  // writing.
  std::ofstream(device) << "";
  // The folder without the tool comes first, so success needs the search to go on past the colon.
  EXPECT_EQ(S_OK, CheckDriveKit(device, "/nowhere:" + bin));
  EXPECT_EQ(E_FAIL, CheckDriveKit(device, "/nowhere"));
  EXPECT_EQ(E_FAIL, CheckDriveKit(dir_.path() + "/no-device", bin));
  EXPECT_EQ(S_OK, DllUnregisterServer());
}

VaultItem Item(uint32_t kind, std::string id, std::string name = "n") {
  return VaultItem{.kind = kind, .id = std::move(id), .name = std::move(name)};
}

TEST(ItemIdLists, CompareWalksLevelByLevel) {
  const IdList token = MakeItemPidl(Item(2, "44-52-00-31-00"), "nrv://h/44-52-00-31-00");
  const IdList vault = MakeItemPidl(Item(1, "V0000000001"), "nrv://h/V0000000001");
  const IdList file = MakeFilePidl(VaultFileInfo{.name = "a.txt"}, "nrv://h/V0000000001/a.txt");
  const IdList fileB = MakeFilePidl(VaultFileInfo{.name = "b.txt"}, "nrv://h/V0000000001/b.txt");
  // The levels run token, vault, file here, against vault, file in direct.
  const IdList viaToken = Combine(Combine(token, vault), file);
  const IdList direct = Combine(vault, file);
  struct Case {
    IdList a, b;
    int sign;
  } cases[] = {
      {viaToken, viaToken, 0},
      {viaToken, direct, 0},                     // a vault through a token level is the vault
      {vault, direct, 1},                        // the folder's list ends first: greater
      {Combine(vault, fileB), direct, 1},        // names byte by byte
      {file, vault, 1},                          // a file ID is greater than anything
      {IdList{0, 0}, IdList{0, 0}, 0},
  };
  for (const Case& c : cases) {
    // The table fixes only the sign of the result, so it is reduced to -1, 0 or 1 before
    // comparing.
    const int32_t r = CompareIdLists(c.a, c.b, false);
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
  }
  VaultItem blocked = Item(1, "V0000000001");
  blocked.blocked = true;
  const IdList other = MakeItemPidl(blocked, "nrv://h/V0000000001");
  // The two lists are built from vaults that differ in the blocked state alone; the third argument
  // decides whether that counts.
  EXPECT_EQ(0, CompareIdLists(vault, other, false));
  EXPECT_NE(0, CompareIdLists(vault, other, true));
}

TEST(ItemIdLists, TheNotificationListDropsTokenAndGroupLevelsButTheLast) {
  const IdList token = MakeItemPidl(Item(2, "44-52-00-31-00"), "nrv://h/44-52-00-31-00");
  const IdList group = MakeItemPidl(Item(3, "47-00-00-00-01"), "nrv://h/47-00-00-00-01");
  const IdList vault = MakeItemPidl(Item(1, "V0000000001"), "nrv://h/V0000000001");
  EXPECT_EQ(vault, NotifyIdList(Combine(token, vault)));
  // Combine with an empty list copies the vault's item and adds one terminator, so the vault level
  // alone is expected.
  EXPECT_EQ(Combine(vault, {}), NotifyIdList(Combine(Combine(token, group), vault)));
  EXPECT_EQ(group, NotifyIdList(Combine(token, group)));
  EXPECT_EQ(token, NotifyIdList(token));
  EXPECT_EQ(vault, NotifyIdList(vault));
}

TEST(ItemIdLists, IconsByKindRoleAndState) {
  // State moves the index within a role: the kind 2 item with the 81 ID gives 6 plain, 7 blocked
  // and 8 with changes pending.
  struct Case {
    VaultItem item;
    ItemIcon icon;
  } cases[] = {
      {{.kind = 1, .subKind = 1}, {false, 10}},
      {{.kind = 1, .subKind = 1, .shared = true}, {false, 14}},
      {{.kind = 1, .subKind = 0}, {true, 137}},
      {{.kind = 2, .id = "81-00-00-00-07"}, {false, 6}},
      {{.kind = 2, .id = "81-00-00-00-07", .blocked = true}, {false, 7}},
      {{.kind = 2, .id = "81-00-00-00-07", .changesPending = true}, {false, 8}},
      {{.kind = 2, .id = "41-00-00-00-07"}, {false, 11}},
      {{.kind = 2, .id = "41-00-00-00-07", .blocked = true}, {false, 12}},
      {{.kind = 2, .id = "00-00-00-00-00"}, {false, 1}},
      {{.kind = 2, .id = "00-00-00-00-00", .changesPending = true}, {false, 3}},
      {{.kind = 2, .id = "82-00-00-00-07", .blocked = true}, {false, 2}},
      {{.kind = 3, .id = "00-00-00-00-00"}, {false, 15}},
      {{.kind = 4, .id = "47-00-00-00-01", .blocked = true}, {false, 5}},
      {{.kind = 3, .id = "47-00-00-00-01"}, {false, 4}},
      {{.kind = 5}, {false, 9}},
      {{.kind = 7}, {false, 16}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.icon, ItemIconIndex(c.item)) << c.item.kind << " " << c.item.id;
}

}  // namespace
}  // namespace Norvane

// A primary drive of the simulated token mounted at Z through the private
// driver, and a test home with a Documents folder to secure.
#pragma once
#include "client/secure_drive/secured_folders.h"
#include "drive_engine_fixture.h"

namespace Norvane {
namespace drive_engine_test {

// Gives each test an unlocked primary drive and a home folder of plain files, plus short ways to
// secure a folder and see the result. SetUp makes and unlocks the container, then takes from the
// path map the folder where Z appeared; store paths are built on it, so it must come after the
// unlock. Records reads what is stored while Listed asks the client's own listing, and the two
// differ when a record's store can't be reached. Hooks that tests install are cleared in TearDown,
// before the base takes the engine down.
class SecuredFolders : public DriveEngine {
 protected:
  void SetUp() override {
    DriveEngine::SetUp();
    // A fatal assertion in the base only leaves the base's SetUp, so it has to be checked for
    // here.
    if (HasFatalFailure()) return;
    if (!driver::Driver().volumeObserver || !test::ProgramAvailable("fsck.fat"))
      GTEST_SKIP() << "no FAT in the drive folders here (FUSE) or no fsck.fat";
    SetIconRefreshWaitForTesting(0);
    primary_ = drive_ + "/primary.nrv";
    ASSERT_NO_FATAL_FAILURE(MakeContainer(primary_, 4 << 20));
    SecureDriveRecord record;
    record.path = primary_;
    record.primaryDrive = true;
    record.driveNumber = kDriveZ;
    record.shortName = u"PRIMARY";
    ASSERT_EQ(kUnlockOk, UnlockDrive(nullptr, record, false));
    root_ = LoadPathMap().DriveFolder(u'Z').value_or("");
    ASSERT_FALSE(root_.empty());
    home_ = dir_.path() + "/home";
    docs_ = home_ + "/Documents";
    Write(docs_ + "/a.txt", "alpha");
    Write(docs_ + "/sub/b.txt", "beta");
  }
  void TearDown() override {
    SetDriveTypeForTesting({});
    SetTransferFaultForTesting({});
    DriveEngine::TearDown();
  }

  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The marker text keeps a missing file apart from an empty one.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(unreadable)";
  }
  // Looks at the link itself, so one whose target is gone still counts.
  static bool IsLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }
  static std::vector<SecuredFolderEntry> Records() {
    std::vector<SecuredFolderEntry> list;
    (void)LoadSecuredFolders(list);
    return list;
  }
  static std::vector<SecuredFolderEntry> Listed() {
    std::vector<SecuredFolderEntry> list;
    ListSecuredFolders(nullptr, list);
    return list;
  }
  SecureDriveRecord Primary() {
    SecureDriveRecord record;
    GetPrimaryDrive(nullptr, record, true);
    return record;
  }
  std::string StoreOf(const SecuredFolderEntry& entry) { return GetSecuredFolderStore(entry, Primary(), true); }
  // Boxes()[0] is evaluated only when the check fails, so an empty list is never indexed.
  void Secure(const std::string& folder) {
    testing::DialogScript script;
    ASSERT_EQ(kSecureFolderOk, SecureFolder(nullptr, folder));
    EXPECT_TRUE(script.Boxes().empty()) << script.Boxes()[0].text;
  }
  void SetRefreshIcons(bool on) {
    registry::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Create(registry::Hive::CurrentUser, u"Software\\Norvane\\Norvane\\",
                                                      registry::Access::Write, key));
    ASSERT_EQ(ERROR_SUCCESS, key.SetString(u"SecurityOptions", on ? u"000000001" : u"000000000"));
  }
  void CheckDrive() {
    // With -n fsck.fat only reports and writes nothing to the volume.
    test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", VolumeFileOfDrive(kDriveZ)});
    EXPECT_EQ(0, fsck.status) << fsck.output;
  }

  std::string primary_, root_, home_, docs_;
};

}  // namespace drive_engine_test
}  // namespace Norvane

// Secured folders end to end: a primary drive of the simulated token
// mounted through the private driver, folders of a test home moved into
// its drive folder and back, links checked on disk, the drive with
// fsck.fat.
#include "client/secure_drive/secured_folders.h"

#include <wx/frame.h>
#include <wx/listctrl.h>

#include "client/pages/secure_drives/secure_drives_page.h"
#include "secured_folders_fixture.h"

namespace Norvane {
namespace {

using namespace drive_engine_test;

// Runs securing and unsecuring against a mounted FAT volume and checks result codes, dialogs and
// what is on disk. A secured folder has three parts that must agree: a registry record holding its
// path, a store folder on the primary drive named after that record, and a link at the old place
// leading to the store. The tests disturb these by locking the drive, replacing the link, planting
// records without a store or failing the transfer of one file, and check what becomes of the rest.
// Dialogs are answered ahead through a DialogScript, whose recorded boxes then show which way the
// code went.
TEST_F(SecuredFolders, SecuredContentsLiveInThePrimaryDriveBehindALinkUntilUnsecured) {
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  const auto records = Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(docs_, records[0].folderPath);
  // The store is top folder, then record name, then the folder's own last name, so two folders
  // both called Documents can't collide.
  const std::string store = root_ + "/Norvane Encrypted Folders/" + WideToUtf8(records[0].recordName) + "/Documents";
  EXPECT_EQ(store, StoreOf(records[0]));
  std::string target;
  // ReadJunction returns the length of the target it found, which is why the size of the path is
  // expected here.
  EXPECT_EQ(store.size(), ReadJunction(docs_, target));
  EXPECT_EQ(store, target);
  EXPECT_TRUE(IsLink(docs_));
  EXPECT_EQ("alpha", Read(store + "/a.txt")) << "in the drive folder";
  EXPECT_EQ("beta", Read(docs_ + "/sub/b.txt")) << "through the link";
  CheckDrive();
  EXPECT_EQ(1u, Listed().size());

  // Locked: the link leads nowhere and nothing is listed; unlocked again:
  // both come back.
  ASSERT_EQ(kLockOk, LockDrive(nullptr, true, primary_));
  EXPECT_TRUE(IsLink(docs_));
  // fs::exists follows the link, so it is false for a link that leads nowhere, while IsLink above
  // stays true.
  EXPECT_FALSE(fs::exists(docs_));
  EXPECT_TRUE(Listed().empty());
  // The record is looked up while the drive is locked: finding the primary drive must not depend
  // on its being mounted.
  SecureDriveRecord record = Primary();
  ASSERT_EQ(kUnlockOk, UnlockDrive(nullptr, record, false));
  EXPECT_EQ("alpha", Read(docs_ + "/a.txt"));
  ASSERT_EQ(1u, Listed().size());

  // Unsecured: a real folder again, the record and the store gone, the
  // top folder kept.
  testing::DialogScript script;
  EXPECT_EQ(kUnsecureFolderOk, UnsecureFolder(nullptr, Listed()[0]));
  EXPECT_TRUE(script.Boxes().empty());
  EXPECT_FALSE(IsLink(docs_));
  EXPECT_EQ("alpha", Read(docs_ + "/a.txt"));
  EXPECT_EQ("beta", Read(docs_ + "/sub/b.txt"));
  EXPECT_TRUE(Records().empty());
  // The parent is the folder named after the record. It has to go along with the store inside it,
  // or empty folders would pile up under the top folder.
  EXPECT_FALSE(fs::exists(fs::path(store).parent_path()));
  EXPECT_TRUE(fs::is_directory(root_ + "/Norvane Encrypted Folders"));
  // fusefat writes the last of a removal's FAT at its unmount: the FAT is
  // read as the lock leaves it.
  ASSERT_EQ(kLockOk, LockDrive(nullptr, true, primary_));
  SecureDriveRecord again = Primary();
  ASSERT_EQ(kUnlockOk, UnlockDrive(nullptr, again, false));
  CheckDrive();
}

// Each refusal must show one box that tells its own reason. The table reaches the same places by
// different spellings, since a comparison of plain path text would miss a folder named through
// "..", or through a link higher up.
TEST_F(SecuredFolders, RefusalsNameTheirReason) {
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  Write(home_ + "/notes.txt", "n");
  fs::create_directories(root_ + "/inside/deeper");
  // This link is used in two ways: as the last part of a path it is refused for being a link,
  // while "to-drive/deeper" passes through it and is refused for lying inside the drive.
  fs::create_directory_symlink(root_ + "/inside", home_ + "/to-drive");
  // The alias leads to the test's own top folder, so "alias/home" is home_ under another name and
  // still holds the secured Documents.
  fs::create_directory_symlink(dir_.path(), dir_.path() + "/alias");
  Write(home_ + "/Big/huge.bin", "");
  // The file claims 8,388,608 bytes against a container made with 4,194,304, so it can't fit, yet
  // it takes almost no room on the test machine.
  fs::resize_file(home_ + "/Big/huge.bin", 8 << 20);  // sparse

  const struct {
    std::string folder;
    int result;
    std::string caption;
    std::string start;  // of the text
  } cases[] = {
      {docs_ + "/sub", kSecureFolderAlreadySecured, "Folder Already Secured", "This folder is already stored"},
      {home_ + "/../home/Documents/sub/", kSecureFolderAlreadySecured, "Folder Already Secured", "This folder is"},
      {home_, kSecureFolderHoldsSecured, "Sub Folder Already Secured", "This folder contains a sub folder"},
      {dir_.path() + "/alias/home", kSecureFolderHoldsSecured, "Sub Folder Already Secured", "This folder contains"},
      {docs_, kSecureFolderHoldsSecured, "Action Failed", "This operation is not supported on junction points."},
      {home_ + "/notes.txt", kSecureFolderAlreadySecured, "Operation Not Supported", "This encryption option"},
      {home_ + "/missing", kSecureFolderFailed, "File Not Found", "Norvane failed to secure the folder"},
      {root_ + "/inside", kSecureFolderAlreadySecured, "Folder Already Secured", "This folder is already"},
      {home_ + "/to-drive/deeper", kSecureFolderAlreadySecured, "Folder Already Secured", "This folder is already"},
      {home_ + "/to-drive", kSecureFolderHoldsSecured, "Action Failed", "This operation is not supported"},
      {home_ + "/Big", kSecureFolderDriveFull, "Secure Drive Full", "The selected folder will not fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    testing::DialogScript script;
    script.AnswerBox();
    EXPECT_EQ(c.result, SecureFolder(nullptr, c.folder));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ(c.caption, script.Boxes()[0].caption);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text begins with c.start.
    EXPECT_EQ(0u, script.Boxes()[0].text.rfind(c.start, 0)) << script.Boxes()[0].text;
  }

  // Big was refused above for its size. Getting the location message for it now shows that the
  // drive type is judged before the fit.
  for (FolderDriveType type : {FolderDriveType::kNetwork, FolderDriveType::kRemovable}) {
    SetDriveTypeForTesting([type](const std::string&) { return type; });
    testing::DialogScript script;
    script.AnswerBox();
    EXPECT_EQ(kSecureFolderFailed, SecureFolder(nullptr, home_ + "/Big"));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Unsupported Location", script.Boxes()[0].caption);
    EXPECT_EQ("This feature only supports folders on the local system drive.", script.Boxes()[0].text);
  }
  SetDriveTypeForTesting({});

  // Without a primary drive.
  ASSERT_EQ(kLockOk, LockDrive(nullptr, true, primary_));
  ASSERT_EQ(kDeleteDriveRecordOk, DeleteDriveRecord(primary_));
  fs::remove_all(home_ + "/Big");
  fs::create_directories(home_ + "/Music");
  testing::DialogScript script;
  script.AnswerBox();
  EXPECT_EQ(kSecureFolderNoPrimary, SecureFolder(nullptr, home_ + "/Music"));
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Action Failed", script.Boxes()[0].caption);
  EXPECT_EQ("The folder could not be moved because there is no primary Secure Drive.", script.Boxes()[0].text);
  EXPECT_TRUE(fs::is_directory(home_ + "/Music"));
  // The record of Documents outlives the removal of the drive's own record. Deleting the drive
  // itself, as a later test does, drops it.
  EXPECT_EQ(1u, Records().size());
}

// Records are registry values: the record name is the value's name and the folder path its text.
// Two folders secured in quick succession therefore need different names, or the second would
// overwrite the first.
TEST_F(SecuredFolders, RecordsOfOneSecondDifferAndOnlyThoseWithAStoreAreListed) {
  fs::create_directories(home_ + "/Pictures");
  fs::create_directories(home_ + "/Music");
  ASSERT_NO_FATAL_FAILURE(Secure(home_ + "/Pictures"));
  ASSERT_NO_FATAL_FAILURE(Secure(home_ + "/Music"));
  auto records = Records();
  ASSERT_EQ(2u, records.size());
  EXPECT_NE(records[0].recordName, records[1].recordName);

  registry::RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, registry::RegKey::Open(registry::Hive::CurrentUser, kSecuredFoldersKey,
                                                  registry::Access::Write, key));
  ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(u"12345", home_ + "/Gone"));
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(u"678", 1));  // not a text: never a record
  ASSERT_EQ(ERROR_SUCCESS, key.SetStringUtf8(u"999", home_ + "/" + std::string(300, 'x')));
  // Four are the two secured folders, "12345" and "999"; the number stored under "678" is left
  // out.
  EXPECT_EQ(4u, Records().size()) << "a long path does not end the list";
  // The two planted records have no store on the drive, so the listing passes over them and keeps
  // the others in the order they were secured.
  const auto listed = Listed();
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ(home_ + "/Pictures", listed[0].folderPath);
  EXPECT_EQ(home_ + "/Music", listed[1].folderPath);
}

// Covers the three cases of a merge: new.txt is only in the new folder, sub/b.txt only in the
// store, and a.txt in both with different text.
TEST_F(SecuredFolders, AFolderPutInPlaceOfTheLinkIsMergedIntoOnYes) {
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  const SecuredFolderEntry entry = Records().at(0);
  // Removes the link alone; the store it led to keeps its files.
  fs::remove(docs_);
  Write(docs_ + "/new.txt", "new");
  Write(docs_ + "/a.txt", "replaced");
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_NO);
    EXPECT_EQ(kUnsecureFolderDeclined, UnsecureFolder(nullptr, entry));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Unsecuring Folder", script.Boxes()[0].caption);
    // Declining must change nothing, so the same entry can be unsecured again below.
    EXPECT_EQ(1u, Records().size());
    EXPECT_EQ("alpha", Read(StoreOf(entry) + "/a.txt"));
  }
  testing::DialogScript script;
  script.AnswerBox(wxID_YES);
  EXPECT_EQ(kUnsecureFolderOk, UnsecureFolder(nullptr, entry));
  EXPECT_EQ("new", Read(docs_ + "/new.txt"));
  EXPECT_EQ("alpha", Read(docs_ + "/a.txt")) << "the secured file wins, as the question says";
  EXPECT_EQ("beta", Read(docs_ + "/sub/b.txt"));
  EXPECT_TRUE(Records().empty());
}

// A move that stops halfway leaves files on both sides. Moving back must gather them in the store
// again and put the link back, with the record still there to find them.
TEST_F(SecuredFolders, AnAbortedMoveOutRestoresTheLinkAndKeepsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  const SecuredFolderEntry entry = Records().at(0);
  const std::string store = StoreOf(entry);
  // Only sources inside the store fail, so b.txt can't leave the drive but nothing hinders the
  // move back, whose sources lie under docs_. The size check comes before substr because size() -
  // 5 would wrap around on a shorter path and make substr throw.
  SetTransferFaultForTesting([store](const std::string& source) {
    return source.rfind(store, 0) == 0 && source.size() > 5 && source.substr(source.size() - 5) == "b.txt";
  });
  testing::DialogScript script;
  script.AnswerBox(wxID_CANCEL).AnswerBox(wxID_YES);  // Abort, then move back
  EXPECT_EQ(kUnsecureFolderMovedBack, UnsecureFolder(nullptr, entry));
  SetTransferFaultForTesting({});
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("All or part of the folder could not be moved out of the Secure Drive. One or more files may be opened "
            "by another application.",
            script.Boxes()[0].text);
  std::string target;
  // A length of 0 would mean that no link was found at docs_.
  EXPECT_NE(0u, ReadJunction(docs_, target));
  EXPECT_EQ(store, target);
  EXPECT_EQ("alpha", Read(docs_ + "/a.txt"));
  EXPECT_EQ(1u, Records().size());
  CheckDrive();
}

// PrepareUninstall returns true when the uninstall may go on. The steps build on each other: the
// drive locked by the first No is the one the next runs must move folders out of, and the partial
// move they leave is what the last run merges.
TEST_F(SecuredFolders, UninstallLocksOnNoAndMovesOutThenDeletesOnYes) {
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  {
    testing::DialogScript script;
    script.AnswerBox(wxID_NO);
    EXPECT_TRUE(PrepareUninstall(nullptr));
    ASSERT_EQ(1u, script.Boxes().size());
    EXPECT_EQ("Files in Secure Drive", script.Boxes()[0].caption);
    EXPECT_EQ(0u, MountedMask());
    EXPECT_EQ(1u, Records().size());
  }
  // A move that fails asks whether to go on: No stops, Yes goes on.
  SetTransferFaultForTesting([](const std::string& source) { return source.find("b.txt") != std::string::npos; });
  // The drive is still locked when the first pass starts and the test doesn't unlock it, so
  // PrepareUninstall has to do that itself before it can move anything.
  for (int answer : {wxID_NO, wxID_YES}) {
    testing::DialogScript script;
    // The question, the move's failure (Ignore), then the uninstall's.
    script.AnswerBox(wxID_YES).AnswerBox(wxID_NO).AnswerBox(answer);
    EXPECT_EQ(answer == wxID_YES, PrepareUninstall(nullptr));
    ASSERT_EQ(3u, script.Boxes().size());
    EXPECT_EQ("File Moving Failed", script.Boxes()[2].caption);
  }
  SetTransferFaultForTesting({});
  // Going on after a failed move must not drop the record: without it the last run could not find
  // the files still in the store.
  EXPECT_EQ(1u, Records().size());
  // The kept partial move left a folder where the link was: merged back.
  testing::DialogScript script;
  // The answers are for the opening question, the merge into the folder left behind, and the
  // uninstall's closing box, in that order.
  script.AnswerBox(wxID_YES).AnswerBox(wxID_YES).AnswerBox(wxID_YES);
  EXPECT_TRUE(PrepareUninstall(nullptr));
  ASSERT_EQ(3u, script.Boxes().size());
  EXPECT_EQ("Unsecuring Folder", script.Boxes()[1].caption);
  EXPECT_EQ("Norvane Uninstall", script.Boxes()[2].caption);
  EXPECT_EQ("alpha", Read(docs_ + "/a.txt"));
  EXPECT_EQ("beta", Read(docs_ + "/sub/b.txt"));
  EXPECT_FALSE(IsLink(docs_));
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(fs::exists(primary_)) << "the primary drive deleted";
  EXPECT_EQ(0u, MountedMask());
}

// Calls the engine directly, without the page's offer to move folders out first. The records go
// with the drive that held their stores, while the link in the user's home is left alone.
TEST_F(SecuredFolders, DeletingThePrimaryDriveDropsTheRecordsAndLeavesTheLinks) {
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  ASSERT_EQ(0, DeleteSecureDrive(nullptr, primary_, true));
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(IsLink(docs_));
}

TEST_F(SecuredFolders, TheIconRefreshTouchesTheLinksAndMovesNothing) {
  fs::create_directories(home_ + "/Pictures");
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  ASSERT_NO_FATAL_FAILURE(Secure(home_ + "/Pictures"));
  // lstat gives the link's own time, where stat would follow it into the drive. A missing link
  // gives -1, which can't pass for a touched one.
  auto linkTime = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
  };
  // Sets both times of the link itself, not of its target, to 1000 seconds after the epoch, so
  // that any later touch stands out.
  auto age = [](const std::string& path) {
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW));
  };
  // Off: nothing touched.
  ASSERT_NO_FATAL_FAILURE(SetRefreshIcons(false));
  age(docs_);
  // Called directly and with the setting off, which shows that the refresh itself respects the
  // setting.
  RefreshJunctionIcons(nullptr, Primary());
  EXPECT_EQ(1000, linkTime(docs_));

  // On, through the unlock of the primary drive, with one link gone: the
  // other is touched and both folders stay where they were.
  ASSERT_NO_FATAL_FAILURE(SetRefreshIcons(true));
  fs::remove(home_ + "/Pictures");
  ASSERT_EQ(kLockOk, LockDrive(nullptr, true, primary_));
  SecureDriveRecord record = Primary();
  testing::DialogScript script;
  ASSERT_EQ(kUnlockOk, UnlockDrive(nullptr, record, false));
  // The link still had the time 1000 from before the setting was turned on, so a later time can
  // only come from what followed. No exact time is compared, which keeps the check free of clock
  // differences.
  EXPECT_GT(linkTime(docs_), 1000);
  EXPECT_EQ("alpha", Read(docs_ + "/a.txt"));
  // Pictures is still listed without its link, because a record with a reachable store is enough.
  EXPECT_EQ(2u, Listed().size());
  EXPECT_TRUE(script.Boxes().empty());
}

// The drive page's delete of the primary drive offers to move the secured
// folders out first; on Yes they are real folders again before the drive
// goes.
TEST_F(SecuredFolders, ThePagesDeleteOfThePrimaryDriveMovesItsFoldersOutFirst) {
  ASSERT_NO_FATAL_FAILURE(Secure(docs_));
  // The page is a child of the frame and goes with it, so only the frame is destroyed below.
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Norvane Secure Drives");
  auto* page = new CSecureDriveDlg(frame, [](bool) {});
  page->RefreshList();
  long row = -1;
  for (size_t i = 0; i < page->Drives().size(); ++i)
    if (page->Drives()[i].path == primary_) row = long(i);
  // Stops here if the drive isn't in the list, since selecting row -1 would address every row.
  ASSERT_NE(-1, row);
  // The command works on the selected row, so the selection has to come before RunCommand.
  page->List()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  testing::DialogScript script;
  // One answer for the box that comes first and one for the offer to move the folders out, whose
  // caption and text are checked below.
  script.AnswerBox(wxID_YES).AnswerBox(wxID_YES);
  page->RunCommand(CSecureDriveDlg::kDelete);
  // Done before the assertions, so that a fatal one can't leave the window behind for later tests.
  frame->Destroy();
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("Deleting Secure Drive", script.Boxes()[1].caption);
  EXPECT_EQ(
      "The primary Secure Drive is getting deleted and there are still some secured folders located within the "
      "Secure Drive.\n\nWould you like to move these folders out of the Secure Drive before it is deleted?",
      script.Boxes()[1].text);
  EXPECT_FALSE(IsLink(docs_));
  EXPECT_EQ("alpha", Read(docs_ + "/a.txt"));
  EXPECT_EQ("beta", Read(docs_ + "/sub/b.txt"));
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(fs::exists(primary_));
}

}  // namespace
}  // namespace Norvane

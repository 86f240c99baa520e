// The secure-drives page on a private driver with a simulated token: its
// rows and the main window's "Create Primary Drive", the guard and the
// selection messages, remove and delete, creation through the dialog, an
// empty container configured on unlock, and a lock that asks before it
// forces.
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/textctrl.h>

#include "client/pages/create_drive/create_drive_dlg.h"
#include "client/pages/secure_drives/secure_drives_page.h"
#include "client/secure_drive/page_guard.h"
#include "drive_engine_fixture.h"

namespace Norvane {
namespace {

using namespace drive_engine_test;

using testing::DialogScript;

// Runs the page's commands against a private driver and checks the rows, message boxes, files and
// mounts they leave behind. Registered saves a drive without mounting it, Row refreshes the list
// and finds it by path, and Select marks it for RunCommand. Answers are queued on a DialogScript
// before the command that needs them, because the dialogs open while RunCommand is still running.
// The fixture records program starts and the page's show-or-hide calls for the primary-drive
// button, and g_pageBusy is state shared with the page that must be back at 0 between tests.
class SecureDrivesPage : public DriveEngine {
 protected:
  void SetUp() override {
    DriveEngine::SetUp();
    // This decides where created drives go: the creation test finds its container under
    // data/norvane in the drive folder.
    setenv("XDG_DATA_HOME", (drive_ + "/data").c_str(), 1);  // inside C:
    // Commands are recorded and reported as successful with 0, so no file manager opens during the
    // tests.
    SetProgramStarterForTesting([this](const std::vector<std::string>& argv) {
      starts_.push_back(argv);
      return 0;
    });
    frame_ = new wxFrame(nullptr, wxID_ANY, "Norvane Secure Drives");
    // The calls are kept in order, so back() is the page's latest request.
    page_ = new CSecureDriveDlg(frame_, [this](bool show) { createPrimary_.push_back(show); });
  }
  void TearDown() override {
    frame_->Destroy();
    SetProgramStarterForTesting(nullptr);
    // The value outlives a test; one that stopped early while it was 1 would leave the next test's
    // commands refused.
    g_pageBusy = 0;
    DriveEngine::TearDown();
  }

  // A registered container (not mounted).
  std::string Registered(const std::string& name, bool primary = false, bool empty = false) {
    SecureDriveRecord record;
    record.path = drive_ + "/" + name;
    // An empty container is a zero-length file; otherwise it has 1 << 20 = 1048576 bytes, which
    // matches the "1.0 MB" text below.
    if (empty) std::ofstream(record.path).close();
    else MakeContainer(record.path, 1 << 20);
    // Two drives that are not primary share the name WORK, so the tests tell them apart by path.
    record.shortName = primary ? u"PRIMARY" : u"WORK";
    record.sizeText = empty ? std::u16string(kEmptyContainerSize) : u"1.0 MB";
    record.primaryDrive = primary;
    // This is EXPECT because a fatal assertion needs a function that returns void.
    EXPECT_EQ(kSaveDriveRecordOk, SaveDriveRecord(record, false));
    return record.path;
  }
  // Refreshes the list before searching, so the result holds until the next refresh; -1 means the
  // drive has no row. The index into Drives() serves as the list row too.
  long Row(const std::string& path) {
    page_->RefreshList();
    for (size_t i = 0; i < page_->Drives().size(); ++i)
      if (page_->Drives()[i].path == path) return long(i);
    return -1;
  }
  void Select(long row) { page_->List()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED); }
  std::string Cell(long row, int column) { return page_->List()->GetItemText(row, column).utf8_string(); }
  // Returns the row's icon index, which the tests expect to be 0 for a locked drive and 1 for an
  // unlocked one. The mask tells GetItem which field to fill in.
  int Image(long row) {
    wxListItem item;
    item.SetId(row);
    item.SetMask(wxLIST_MASK_IMAGE);
    page_->List()->GetItem(item);
    return item.GetImage();
  }
  // The casts are unchecked, so the dialog must be one that holds these three text controls.
  // SetValue also raises the text event, unlike ChangeValue, so handlers run as they would on
  // typing.
  static void Fill(wxDialog& d, const char* name, const char* description, const char* megabytes) {
    static_cast<wxTextCtrl*>(d.FindWindow(CCreateDriveDlg::kShortName))->SetValue(name);
    static_cast<wxTextCtrl*>(d.FindWindow(CCreateDriveDlg::kDescription))->SetValue(description);
    static_cast<wxTextCtrl*>(d.FindWindow(CCreateDriveDlg::kSize))->SetValue(megabytes);
  }
  // Requires the container to be mounted, then checks its file system where a volume observer and
  // fsck.fat are both present. With -n the check changes nothing, and status 0 means no errors
  // were found.
  void ExpectCleanVolume(const std::string& container) {
    int drive = -1;
    ASSERT_TRUE(IsContainerMounted(nullptr, container, &drive)) << container;
    if (driver::Driver().volumeObserver && test::ProgramAvailable("fsck.fat")) {
      test::ToolRun fsck = test::RunTool({"fsck.fat", "-n", VolumeFileOfDrive(drive)});
      EXPECT_EQ(0, fsck.status) << fsck.output;
    }
  }

  wxFrame* frame_ = nullptr;
  CSecureDriveDlg* page_ = nullptr;
  std::vector<bool> createPrimary_;
  std::vector<std::vector<std::string>> starts_;
};

TEST_F(SecureDrivesPage, RowsStateAndTheCreatePrimaryButton) {
  DialogScript script;
  page_->RefreshList();
  EXPECT_EQ(0, page_->List()->GetItemCount());
  // The whole history is compared, so a single refresh must have called back exactly once.
  EXPECT_EQ(std::vector<bool>{true}, createPrimary_) << "no drive: shown";
  EXPECT_EQ(nullptr, page_->ContextMenu()) << "no row, no menu";

  const std::string primary = Registered("primary.nrv", true);
  const std::string work = drive_ + "/work.nrv";
  ASSERT_NO_FATAL_FAILURE(MakeContainer(work, 1 << 20));
  // This container does not go through Registered: unlocking it is enough to give it a row, and
  // the row remains after the lock below.
  ASSERT_EQ(kUnlockOk, UnlockContainerFile(nullptr, work));
  const long w = Row(work), p = Row(primary);
  ASSERT_EQ(2, page_->List()->GetItemCount());
  EXPECT_FALSE(createPrimary_.back()) << "a primary drive hides it";
  EXPECT_EQ("PRIMARY", Cell(p, 0));
  EXPECT_EQ("Locked", Cell(p, 2));
  EXPECT_EQ("1.0 MB", Cell(p, 3));
  EXPECT_EQ(0, Image(p));
  const std::string name = Cell(w, 0);
  // The suffix is five characters long, counting the space, so the last five are compared and the
  // name before it is left open.
  EXPECT_EQ(" (Z:)", name.substr(name.size() - 5)) << name;
  EXPECT_EQ("Unlocked", Cell(w, 2));
  EXPECT_EQ("Engine test", Cell(w, 1));
  EXPECT_EQ(1, Image(w));

  // The menu follows the selected drive's state.
  Select(w);
  auto menu = page_->ContextMenu();
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->IsEnabled(CSecureDriveDlg::kLock));
  EXPECT_FALSE(menu->IsEnabled(CSecureDriveDlg::kUnlock));
  for (int id : {CSecureDriveDlg::kOpen, CSecureDriveDlg::kDetails, CSecureDriveDlg::kRemove, CSecureDriveDlg::kDelete})
    EXPECT_TRUE(menu->IsEnabled(id));
  Select(p);
  menu = page_->ContextMenu();
  EXPECT_FALSE(menu->IsEnabled(CSecureDriveDlg::kLock));
  EXPECT_TRUE(menu->IsEnabled(CSecureDriveDlg::kUnlock));

  // Locked through the page: the next refresh shows the plain name.
  Select(w);
  page_->RunCommand(CSecureDriveDlg::kLock);
  EXPECT_FALSE(IsContainerMounted(nullptr, work));
  // The row is looked up again because an index is not kept across a refresh.
  const long again = Row(work);
  EXPECT_EQ("Locked", Cell(again, 2));
  EXPECT_EQ(0, Image(again));
  EXPECT_EQ(std::string::npos, Cell(again, 0).find(" ("));
  EXPECT_EQ(0, g_pageBusy);
  EXPECT_TRUE(script.Boxes().empty());
}

TEST_F(SecureDrivesPage, CommandsWaitForARunningOperationAndAskForASelection) {
  const std::string work = Registered("work.nrv");
  DialogScript script;
  Select(Row(work));
  g_pageBusy = 1;  // the details dialog, say, is open
  for (int id : {CSecureDriveDlg::kCreate, CSecureDriveDlg::kSearch, CSecureDriveDlg::kLockAll, CSecureDriveDlg::kLock,
                 CSecureDriveDlg::kUnlock, CSecureDriveDlg::kDetails, CSecureDriveDlg::kOpen, CSecureDriveDlg::kRemove,
                 CSecureDriveDlg::kDelete})
    page_->RunCommand(id);
  // A refused command must leave the value as it found it, neither raising nor clearing it.
  EXPECT_EQ(1, g_pageBusy);
  EXPECT_TRUE(fs::exists(work));
  EXPECT_NE(-1, Row(work));
  // No bit is set, so the refused unlock and open mounted nothing.
  EXPECT_EQ(0u, MountedMask());
  g_pageBusy = 0;

  // A state of 0 under the selected mask clears the selection. Row refreshes first, so the
  // clearing applies to the current list.
  page_->List()->SetItemState(Row(work), 0, wxLIST_STATE_SELECTED);
  // Create, search and lock-all are absent because these messages concern commands that act on a
  // selected drive.
  const std::pair<int, const char*> cases[] = {
      {CSecureDriveDlg::kLock, "You must select which Secure Drive to lock from the list."},
      {CSecureDriveDlg::kUnlock, "You must select which Secure Drive to unlock from the list."},
      {CSecureDriveDlg::kOpen, "You must select which Secure Drive to explore from the list."},
      {CSecureDriveDlg::kDetails, "You must select which Secure Drive to view details of from the list."},
      {CSecureDriveDlg::kRemove, "You must select which Secure Drive to remove from the list."},
      {CSecureDriveDlg::kDelete, "You must select which Secure Drive to delete from the list."},
  };
  for (const auto& [id, text] : cases) {
    // One answer is queued for each command, and the total of six boxes afterwards shows that none
    // asked twice.
    script.AnswerBox();
    page_->RunCommand(id);
    ASSERT_FALSE(script.Boxes().empty());
    EXPECT_EQ("No Secure Drive Selected", script.Boxes().back().caption);
    EXPECT_EQ(text, script.Boxes().back().text);
    EXPECT_EQ(wxICON_WARNING, script.Boxes().back().icon);
    EXPECT_EQ(0, g_pageBusy);
  }
  EXPECT_EQ(6u, script.Boxes().size());
}

TEST_F(SecureDrivesPage, RemoveKeepsTheFileDeleteAsksUnlessTheFileIsGone) {
  const std::string primary = Registered("primary.nrv", true);
  const std::string work = Registered("work.nrv");
  const std::string gone = Registered("gone.nrv");
  DialogScript script;

  script.AnswerBox();
  // Removing the primary drive is refused with a message, and its row stays.
  Select(Row(primary));
  page_->RunCommand(CSecureDriveDlg::kRemove);
  // Boxes accumulate over the whole test, so the later counts include this one.
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Cannot Remove Secure Drive", script.Boxes()[0].caption);
  EXPECT_NE(-1, Row(primary));

  Select(Row(work));
  page_->RunCommand(CSecureDriveDlg::kRemove);
  EXPECT_EQ(-1, Row(work));
  EXPECT_TRUE(fs::exists(work)) << "the file stays";
  EXPECT_EQ(1u, script.Boxes().size()) << "no question";

  // The row is found and selected while the file still exists, so the page learns of the loss
  // during the delete command itself.
  Select(Row(gone));
  fs::remove(gone);  // outside the program, after the last refresh
  page_->RunCommand(CSecureDriveDlg::kDelete);
  EXPECT_EQ(-1, Row(gone));
  EXPECT_EQ(1u, script.Boxes().size()) << "a vanished file goes without a question";

  const std::string other = Registered("other.nrv");
  // Answers are used in order: the first delete gets No and keeps the file, the second gets Yes
  // and removes it.
  script.AnswerBox(wxID_NO).AnswerBox(wxID_YES);
  Select(Row(other));
  page_->RunCommand(CSecureDriveDlg::kDelete);
  EXPECT_TRUE(fs::exists(other));
  // Box 0 is the earlier refusal, so the question is box 1.
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("Deleting Secure Drive", script.Boxes()[1].caption);
  EXPECT_EQ(
      "You are about to permanently delete this Secure Drive. All data stored in this Secure Drive will be lost.\n\n"
      "Are you sure you want to continue?",
      script.Boxes()[1].text);
  Select(Row(other));
  page_->RunCommand(CSecureDriveDlg::kDelete);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(-1, Row(other));

  // The primary drive goes the same way (its secured folders stay as
  // they are).
  script.AnswerBox(wxID_YES);
  Select(Row(primary));
  page_->RunCommand(CSecureDriveDlg::kDelete);
  EXPECT_FALSE(fs::exists(primary));
  EXPECT_EQ(-1, Row(primary));
  // With the primary drive gone, the page's latest call asks for the button again.
  EXPECT_TRUE(createPrimary_.back());
}

TEST_F(SecureDrivesPage, CreateThroughTheDialogMakesADriveThatMounts) {
  DialogScript script;
  // The step is queued here and runs once the creation dialog is open inside RunCommand. The
  // answer queued after it is for the notice that follows the dialog.
  script.Step([](wxDialog& d) {
    Fill(d, "Page drive", "Made on the page", "2");
    DialogScript::Press(&d, wxID_OK);
  });
  script.AnswerBox();
  page_->RunCommand(CSecureDriveDlg::kCreate);
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Secure Drive Created", script.Boxes()[0].caption);
  EXPECT_EQ(wxICON_INFORMATION, script.Boxes()[0].icon);
  EXPECT_NE(std::string::npos, script.Boxes()[0].text.find("Important Notice:"));
  // The space in "Page drive" becomes an underscore in the file name.
  const std::string container = drive_ + "/data/norvane/Page_drive.nrv";
  // The "2" typed as megabytes gives 2 << 20 = 2097152 bytes.
  EXPECT_EQ(2u << 20, fs::file_size(container));
  ExpectCleanVolume(container);
  const long row = Row(container);
  ASSERT_NE(-1, row);
  EXPECT_EQ("Made on the page", Cell(row, 1));
  EXPECT_EQ(0, g_pageBusy);
}

TEST_F(SecureDrivesPage, UnlockingAnEmptyContainerConfiguresItThroughTheDialog) {
  const std::string empty = Registered("empty.nrv", false, true);
  DialogScript script;
  // The queue follows the order of appearance: the "not configured" message, the creation dialog,
  // then the success notice.
  script.AnswerBox();
  script.Step([&](wxDialog& d) {
    // The dialog must already point at the existing file, so that it fills this container instead
    // of creating another beside it.
    EXPECT_EQ(empty, static_cast<CCreateDriveDlg&>(d).Location());
    Fill(d, "FILLED", "Configured later", "1");
    DialogScript::Press(&d, wxID_OK);
  });
  script.AnswerBox();
  Select(Row(empty));
  page_->RunCommand(CSecureDriveDlg::kUnlock);
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_EQ("Secure Drive Not Configured", script.Boxes()[0].caption);
  EXPECT_EQ("This Secure Drive has not yet been configured. You may configure it right now.", script.Boxes()[0].text);
  EXPECT_EQ("Secure Drive Created", script.Boxes()[1].caption);
  // The file grew from zero bytes to the one megabyte entered in the dialog.
  EXPECT_EQ(1u << 20, fs::file_size(empty));
  ExpectCleanVolume(empty);
  ASSERT_EQ(1u, starts_.size()) << "opened in the file manager";
  EXPECT_EQ("xdg-open", starts_[0][0]);
  EXPECT_EQ("Configured later", Cell(Row(empty), 1));
}

TEST_F(SecureDrivesPage, LockAndLockAllAskBeforeForcingAnOpenFile) {
  // The test needs a really mounted volume, since a file has to be held open on it.
  if (!driver::Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  const std::string work = Registered("busy.nrv");
  DialogScript script;
  Select(Row(work));
  page_->RunCommand(CSecureDriveDlg::kOpen);  // unlocks first
  int drive = -1;
  ASSERT_TRUE(IsContainerMounted(nullptr, work, &drive));
  // The hold lasts until the end of the test, so both lock attempts below meet a volume in use.
  HeldVolume held(drive);
  ASSERT_TRUE(held.held());

  // Answering No leaves the drive mounted.
  script.AnswerBox(wxID_NO);
  Select(Row(work));
  page_->RunCommand(CSecureDriveDlg::kLock);
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Drive Not Locking", script.Boxes()[0].caption);
  EXPECT_TRUE(IsContainerMounted(nullptr, work));

  // Answering Yes lets lock-all force the drive while the hold is still in place.
  script.AnswerBox(wxID_YES);
  page_->RunCommand(CSecureDriveDlg::kLockAll);
  ASSERT_EQ(2u, script.Boxes().size());
  EXPECT_FALSE(IsContainerMounted(nullptr, work)) << "forced once asked";
}

// Each command's outcome shows in the rows at once, without waiting for a
// refresh of the timer.
TEST_F(SecureDrivesPage, RowsFollowTheCommandsAtOnce) {
  if (!driver::Driver().volumeObserver) GTEST_SKIP() << "FUSE cannot mount here";
  const std::string work = Registered("work.nrv");
  DialogScript script;
  // The row is looked up once and reused. Calling Row again would refresh the list and hide
  // whether the command updated it by itself.
  const long row = Row(work);
  Select(row);
  page_->RunCommand(CSecureDriveDlg::kUnlock);
  ASSERT_TRUE(IsContainerMounted(nullptr, work));
  EXPECT_EQ("Unlocked", Cell(row, 2));
  EXPECT_EQ(1, Image(row));
  Select(row);
  page_->RunCommand(CSecureDriveDlg::kLock);
  EXPECT_EQ("Locked", Cell(row, 2));

  script.Step([](wxDialog& d) {
    Fill(d, "Second", "Made beside it", "1");
    DialogScript::Press(&d, wxID_OK);
  });
  script.AnswerBox();
  page_->RunCommand(CSecureDriveDlg::kCreate);
  // The count is read without a refresh, so the create command must have added the row.
  ASSERT_EQ(2, page_->List()->GetItemCount()) << "the new drive's row is there";
  // The first drive was locked above, so an unlocked row can only be the new one; its position is
  // not assumed.
  EXPECT_TRUE(Cell(0, 2) == "Unlocked" || Cell(1, 2) == "Unlocked") << "created and mounted";
}

// Without the daemon the rows stay (nothing is mounted without it) and a
// command tells the user to start it.
TEST_F(SecureDrivesPage, WithoutTheDaemonTheRowsStayAndUnlockSaysHowToStartIt) {
  const std::string work = Registered("work.nrv");
  ASSERT_NE(-1, Row(work));
  // Stopping the server and closing the client's handle leaves no open connection for the calls
  // that follow.
  server_.Stop();
  TheDriverHandle().Close();
  page_->RefreshList();
  // The refresh must keep the row and show it as locked even though no driver answers.
  ASSERT_EQ(1, page_->List()->GetItemCount());
  EXPECT_EQ("Locked", Cell(0, 2));

  DialogScript script;
  script.AnswerBox();
  Select(0);
  page_->RunCommand(CSecureDriveDlg::kUnlock);
  ASSERT_EQ(1u, script.Boxes().size());
  EXPECT_EQ("Driver is Missing", script.Boxes()[0].caption);
  EXPECT_NE(std::string::npos, script.Boxes()[0].text.find("norvaned is not running")) << script.Boxes()[0].text;
  EXPECT_NE(std::string::npos, script.Boxes()[0].text.find("Start it as root with: norvaned"));
  // The failed unlock must not empty the list either.
  EXPECT_EQ(1, page_->List()->GetItemCount()) << "the list is kept";
}

}  // namespace
}  // namespace Norvane

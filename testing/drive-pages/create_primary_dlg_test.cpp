// The primary drive's dialog with a test home: its user folders named in
// user-dirs.dirs, a private driver for the drive letters.
#include "client/pages/create_primary/create_primary_dlg.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/program/process_objects.h"
#include "client/secure_drive/file_transfer.h"
#include "driver/control/control_device.h"
#include "driver/norvaned/control_server.h"
#include "platform/kio/file_io.h"
#include "platform/kio/mount_manager.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using testing::DialogScript;
using D = CCreatePrimaryDrvDlg;
// Drives the dialog that sets up a primary drive against a throwaway home, with the driver, its
// control server and the registry rooted in a temporary directory. The fixture builds that world,
// and each test hands the dialog a setup made of two groups, the user folders, a fixed amount of
// free space and a measuring function. Scripted steps run while ShowModal is active, press buttons
// and read labels, and queued answers close the boxes that appear on the way. The fixture's record
// is shared with the dialog, so its fields are checked after the dialog closes. The constant is
// one binary gigabyte, 2^30 bytes.
constexpr uint64_t kGiB = uint64_t(1) << 30;

// SetUp points environment variables and process-wide objects at the temporary directory; TearDown
// stops the same objects again, so one test's driver doesn't reach the next.
class PrimaryDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    drive_ = dir_.path() + "/c";
    // Videos is left out although user-dirs.dirs names it below, which gives the dialog one folder
    // that doesn't exist. Music exists but stays empty.
    for (const std::string& f : {home_ + "/.config", home_ + "/Docs/Pictures", home_ + "/Music", drive_})
      fs::create_directories(f);
    // Pictures lies inside Docs, so Docs measures 3000 + 5000 = 8000 bytes and Pictures 5000.
    std::ofstream(home_ + "/Docs/a.txt") << std::string(3000, 'a');
    std::ofstream(home_ + "/Docs/Pictures/p.png") << std::string(5000, 'p');
    std::ofstream(home_ + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                                                        "XDG_PICTURES_DIR=\"$HOME/Docs/Pictures\"\n"
                                                        "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"
                                                        "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
    setenv("HOME", home_.c_str(), 1);
    // With this variable unset, the configuration directory falls back to .config under HOME,
    // where the user-dirs.dirs above was written.
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    const std::string runDir = dir_.path() + "/run";
    setenv("NORVANE_RUN_DIR", runDir.c_str(), 1);
    setenv("NORVANE_REGISTRY_ROOT", (dir_.path() + "/registry").c_str(), 1);
    const std::string mapFile = dir_.path() + "/path-map.conf";
    // The file maps both C: and E: to the same directory, while the in-process map below holds C:
    // alone. E: is the letter the OK test picks and sees refused.
    std::ofstream(mapFile) << "C: = " << drive_ << "\nE: = " << drive_ << "\n";
    setenv("NORVANE_PATH_MAP", mapFile.c_str(), 1);
    PathMap map;
    ASSERT_TRUE(map.SetDrive(u'C', drive_));
    kio::SetPathMap(std::move(map));
    ASSERT_EQ(STATUS_SUCCESS, kio::StartMountManager());
    ASSERT_EQ(STATUS_SUCCESS, driver::DriverEntry(&driver_, u"SYSTEM\\CurrentControlSet\\Services\\norvane"));
    ASSERT_EQ(driver::ControlServer::StartResult::Started, server_.Start(runDir));
    // Drops a handle an earlier test in this process may have left open, so that the next use
    // doesn't go to that test's server.
    TheDriverHandle().Close();
    record_.shortName = u"SECUREDRIVE";
    record_.description = u"Primary Secure Drive";
    // Letters count from A = 0, so 18 is S.
    record_.driveNumber = record_.preferredDriveNumber = 18;  // S:
  }
  // Undoes SetUp roughly in reverse. gtest runs this even after a fatal failure in SetUp, so the
  // unload routine may still be unset and is tested first. The empty path map replaces one that
  // points into a directory about to vanish.
  void TearDown() override {
    TheDriverHandle().Close();
    server_.Stop();
    if (driver_.driverUnload) driver_.driverUnload(&driver_);
    kio::StopMountManager();
    kio::SetPathMap(PathMap());
  }

  // Free space is the number passed in, so the labels and size limits don't depend on the host's
  // disk. Folder sizes are measured for real, with the dialog's stop flag passed on. HOME must
  // already be set, because the user folders are read here.
  PrimaryDriveSetup Setup(uint64_t available) {
    PrimaryDriveSetup setup;
    // The last id byte is the name's first letter, which keeps the two ids apart; two groups with
    // the same initial would collide.
    for (const char* name : {"Accounts", "Everyone"}) setup.groups.push_back({{0x81, 0, 0, 1, uint8_t(name[0])}, name, 1});
    setup.folders = ReadUserFolders();
    setup.freeSpace = [available](const std::string&) { return available; };
    setup.measure = [](const std::string& folder, const std::atomic<bool>& stop) {
      return GetFolderSize(nullptr, folder, false, &stop);
    };
    return setup;
  }

  static std::string Label(wxDialog& d, int id) { return d.FindWindow(id)->GetLabel().ToStdString(); }
  static wxCheckBox* Box(wxDialog& d, int n) { return static_cast<wxCheckBox*>(d.FindWindow(D::kFirstFolderBox + n)); }
  // SetValue on a wx check box sends no event, so the click is built and sent by hand.
  // ProcessEvent runs the handler before it returns, and the next line can check the result.
  static void Click(wxDialog& d, int n, bool value) {
    Box(d, n)->SetValue(value);
    wxCommandEvent click(wxEVT_CHECKBOX, D::kFirstFolderBox + n);
    click.SetEventObject(Box(d, n));
    Box(d, n)->GetEventHandler()->ProcessEvent(click);
  }
  // Keeps the event loop turning until none of the four size texts reads "Calculating...". The
  // ASSERT leaves this helper alone, not the test, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  static void Measured(wxDialog& d) {
    ASSERT_TRUE(DialogScript::PumpUntil([&] {
      for (int n = 0; n < 4; ++n)
        if (Label(d, D::kFirstSizeText + n) == "Calculating...") return false;
      return true;
    }));
  }
  // Neither call sends an event; the new size counts when OK is pressed. Unit index 2 is
  // gigabytes: "3" with it gives 3 * 2^30 bytes.
  static void SetSize(wxDialog& d, const char* value, int unit) {
    static_cast<wxTextCtrl*>(d.FindWindow(D::kSizeValue))->ChangeValue(value);
    static_cast<wxChoice*>(d.FindWindow(D::kUnitBox))->SetSelection(unit);
  }

  test::TempDir dir_;
  std::string home_, drive_;
  kio::DriverObject driver_{u"\\Driver\\norvane"};
  driver::ControlServer server_;
  SecureDriveRecord record_;
};

TEST_F(PrimaryDialog, FolderSizesNestingAndTheSpaceRequired) {
  DialogScript script;
  CCreatePrimaryDrvDlg dialog(nullptr, record_, Setup(10 * kGiB));
  script.Step([&](wxDialog& d) {
    EXPECT_EQ(Label(d, D::kAvailable), "Space Available:  10.0 GB");
    EXPECT_EQ(Label(d, D::kRequired), "Space Required:  64 KB");
    EXPECT_EQ(static_cast<wxTextCtrl*>(d.FindWindow(D::kSizeValue))->GetValue(), "5");
    EXPECT_EQ(static_cast<wxChoice*>(d.FindWindow(D::kLetterBox))->GetStringSelection(), " S:");
    ASSERT_NO_FATAL_FAILURE(Measured(d));
    // 8000 / 1024 is 7.8, and the text cuts it to 7 rather than rounding up.
    EXPECT_EQ(Label(d, D::kFirstSizeText), "7 KB");
    // Box 2 is the missing Videos folder: its size is unknown and its box disabled, while the
    // empty Music folder shows a real zero.
    EXPECT_EQ(Label(d, D::kFirstSizeText + 2), "Unknown");
    EXPECT_EQ(Label(d, D::kFirstSizeText + 3), "0 B");
    EXPECT_FALSE(Box(d, 2)->IsEnabled());
    EXPECT_TRUE(Box(d, 1)->IsEnabled());

    Click(d, 1, true);  // Pictures, then Documents that holds it
    Click(d, 0, true);
    EXPECT_FALSE(Box(d, 1)->GetValue());
    EXPECT_FALSE(Box(d, 1)->IsEnabled());
    // Checking Documents clears and disables Pictures, so the nested 5000 bytes count once: 8000,
    // not 13000.
    EXPECT_EQ(dialog.SpaceRequired(), SpaceRule(8000));
    Click(d, 0, false);
    EXPECT_TRUE(Box(d, 1)->IsEnabled());
    EXPECT_EQ(Label(d, D::kRequired), "Space Required:  65 KB");
    DialogScript::Press(&d, wxID_CANCEL);
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
  // These fields are set although the dialog was cancelled, so filling them doesn't wait for OK.
  EXPECT_TRUE(record_.primaryDrive);
  EXPECT_TRUE(record_.alwaysUnlock);
  // The one data folder, the user's alone.
  EXPECT_EQ(record_.path, dir_.path() + "/data/norvane/SECUREDRIVE.nrv");
  // The mask keeps the nine permission bits; they must equal 0700, with nothing for group or
  // others.
  EXPECT_EQ(fs::status(dir_.path() + "/data/norvane").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(PrimaryDialog, ClosingStopsAndJoinsAWalkStillRunning) {
  // Atomic because the walks may end on several threads at once. It is declared before the dialog,
  // so it outlives the workers that hold a reference to it.
  std::atomic<int> stopped{0};
  PrimaryDriveSetup setup = Setup(10 * kGiB);
  // Returns once the stop flag is raised and not before; a dialog that failed to raise it on
  // closing would hang here.
  setup.measure = [&](const std::string&, const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++stopped;
    return kSizeNotMeasured;
  };
  DialogScript script;
  {
    CCreatePrimaryDrvDlg dialog(nullptr, record_, std::move(setup));
    script.Step([&](wxDialog& d) {
      EXPECT_EQ(Label(d, D::kFirstSizeText), "Calculating...");
      DialogScript::Press(&d, wxID_CANCEL);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(dialog.WorkersDone());
    // Four walks were started, one for each named folder, the missing Videos included.
    EXPECT_EQ(stopped.load(), 4) << "every folder user-dirs names";
    EXPECT_EQ(dialog.FindWindow(D::kFirstSizeText)->GetLabel(), "Calculating...") << "no late write";
  }
}

TEST_F(PrimaryDialog, OkRefusesAndAsksThenFillsTheRecord) {
  fs::create_directories(dir_.path() + "/data/norvane");
  // Opening the stream is enough to create the file, at the path the dialog proposes by default.
  std::ofstream(dir_.path() + "/data/norvane/SECUREDRIVE.nrv");  // empty, still refused
  const std::string chosen = drive_ + "/primary";
  DialogScript script;
  CCreatePrimaryDrvDlg dialog(nullptr, record_, Setup(10 * kGiB));
  script.Step([&](wxDialog& d) {
    ASSERT_NO_FATAL_FAILURE(Measured(d));
    auto* letter = static_cast<wxChoice*>(d.FindWindow(D::kLetterBox));
    letter->SetStringSelection(" E:");
    DialogScript::Press(&d, wxID_OK);  // E: is in use
    letter->SetStringSelection(" S:");
    DialogScript::Press(&d, wxID_OK);  // the file exists: the picker, cancelled
    DialogScript::Press(&d, wxID_OK);  // and again: a new place
    // The picker returned a name without an extension, and the dialog added ".nrv".
    EXPECT_EQ(record_.path, chosen + ".nrv");
    SetSize(d, "11", 2);
    DialogScript::Press(&d, wxID_OK);  // too big
    SetSize(d, "63", 0);
    DialogScript::Press(&d, wxID_OK);  // too small
    SetSize(d, "3", 2);
    // Yes to the small-size question leaves the dialog open for another size; No, at the last
    // press, keeps 3 GB and goes on.
    DialogScript::Press(&d, wxID_OK);  // small: Yes, change it
    EXPECT_TRUE(d.IsModal());
    Click(d, 0, true);
    dialog.CheckRow(0, true);
    dialog.CheckRow(1, true);
    static_cast<wxCheckBox*>(d.FindWindow(D::kShortcut))->SetValue(false);
    DialogScript::Press(&d, wxID_OK);  // small: No; Everyone: Yes
  });
  // Answers are used in the order queued, so they must follow the presses above: letter, file
  // exists, picker cancelled, file exists, picker with a name.
  script.AnswerBox(wxID_OK).AnswerBox(wxID_OK).AnswerFile("").AnswerBox(wxID_OK).AnswerFile(chosen);
  // Too big, too small, small with Yes, small with No, then Everyone with Yes.
  script.AnswerBox(wxID_OK).AnswerBox(wxID_OK).AnswerBox(wxID_YES).AnswerBox(wxID_NO).AnswerBox(wxID_YES);
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  std::vector<std::string> captions;
  for (const auto& b : script.Boxes()) captions.push_back(b.caption);
  // Eight captions for ten answers, since the two file picks are not message boxes. The order also
  // shows the letter checked before the file, and the file before the size.
  EXPECT_EQ(captions, (std::vector<std::string>{"Drive Letter in Use", "File Already Exists", "File Already Exists",
                                                "Secure Drive Too Big", "Secure Drive Too Small", "Small Secure Drive",
                                                "Small Secure Drive", "Everyone Group Selected"}));
  EXPECT_EQ(script.Boxes()[1].text, "The Secure Drive file already exists. Please choose a different file location.");
  EXPECT_EQ(dialog.SizeInBytes(), 3 * kGiB);
  EXPECT_EQ(dialog.FolderChoices(), (std::array<bool, 4>{true, false, false, false}));
  EXPECT_FALSE(dialog.DesktopShortcut());
  EXPECT_EQ(record_.driveNumber, 18);
  EXPECT_EQ(record_.groupListText, u"Accounts;Everyone;");
  EXPECT_EQ(record_.groups.size(), 2u);
}

}  // namespace
}  // namespace Norvane

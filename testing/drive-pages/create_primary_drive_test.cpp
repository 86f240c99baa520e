// The primary drive's creation end to end: the question, the dialog, the
// drive made with a simulated token through a private driver, the chosen
// folders handed to a recording securing step, the desktop entry and the
// result box.
#include "client/pages/create_primary/create_primary_drive.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "client/pages/create_primary/create_primary_dlg.h"
#include "drive_world.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

namespace fs = std::filesystem;
using testing::DialogScript;
using D = CCreatePrimaryDrvDlg;

// Runs the whole creation of a primary drive, from the opening question to the result box, on top
// of the shared drive fixture. Each test queues its answers first, then calls CreatePrimaryDrive,
// which blocks until the script has led it through the boxes and the dialog. The securing step is
// replaced by one that records the folder it gets and can report failure, so the tests see which
// folders were handed over and in what order. Drives that were created stay mounted, so a test
// that makes one locks it before it ends.
class PrimaryDriveCreation : public test::DriveWorld {
 protected:
  void SetUp() override {
    DriveWorld::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be tested
    // here before its directories are used.
    if (HasFatalFailure()) return;
    home_ = drive_ + "/home";
    // No Videos folder is made or named in user-dirs.dirs, which is why the script below skips box
    // 2.
    for (const char* f : {"/.config", "/Documents", "/Pictures", "/Music", "/Desktop"}) fs::create_directories(home_ + f);
    std::ofstream(home_ + "/Documents/letter.txt") << "Dear Ann";
    std::ofstream(home_ + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                        "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
                                                        "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
                                                        "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_DATA_HOME", (drive_ + "/data").c_str(), 1);
    owner_ = new wxFrame(nullptr, wxID_ANY, "Norvane");
  }
  void TearDown() override {
    // Null when SetUp stopped early. wx top-level windows are released with Destroy, not delete.
    if (owner_) owner_->Destroy();
    DriveWorld::TearDown();
  }

  // The dialog answered: Documents, Pictures and Music chosen, 4 MB, the
  // small-size question (asked where more than 5 GB are free) answered No.
  void AnswerDialog(DialogScript& script) {
    script.Step([](wxDialog& d) {
      // The boxes may still be disabled when the dialog opens, so the step waits for the three it
      // needs before it clicks them.
      ASSERT_TRUE(DialogScript::PumpUntil([&] {
        for (int n : {0, 1, 3})
          if (!d.FindWindow(D::kFirstFolderBox + n)->IsEnabled()) return false;
        return true;
      }));
      for (int n : {0, 1, 3}) {
        auto* box = static_cast<wxCheckBox*>(d.FindWindow(D::kFirstFolderBox + n));
        box->SetValue(true);
        // SetValue sends no event of its own, so the handler is reached through this one.
        wxCommandEvent click(wxEVT_CHECKBOX, box->GetId());
        click.SetEventObject(box);
        box->GetEventHandler()->ProcessEvent(click);
      }
      static_cast<wxTextCtrl*>(d.FindWindow(D::kSizeValue))->ChangeValue("4");
      static_cast<wxChoice*>(d.FindWindow(D::kUnitBox))->SetSelection(1);
      DialogScript::Press(&d, wxID_OK);
    });
    // Whether the question comes up depends on the host's free space. Queued without need, this No
    // would be left over and taken by the next box, the result or the question after a failure.
    if (GetFreeSpaceOfVolume(drive_) > (uint64_t(5) << 30)) script.AnswerBox(wxID_NO);
  }

  // Secures nothing; fails the folders named.
  SecureFolderStep Recording(std::vector<std::string> failing = {}) {
    // The folder is recorded before its result is chosen, so a failing folder appears in the list
    // too. The list of failures is copied, but the fixture is held by pointer, so the step must
    // not outlive the test.
    return [this, failing](wxWindow*, const std::string& folder) {
      secured_.push_back(folder);
      return std::find(failing.begin(), failing.end(), folder) == failing.end() ? 0 : -6;
    };
  }

  std::string Captions(const DialogScript& script) {
    std::string out;
    for (const auto& b : script.Boxes()) out += b.caption + ";";
    return out;
  }

  std::string home_;
  wxFrame* owner_ = nullptr;
  std::vector<std::string> secured_;
};

TEST_F(PrimaryDriveCreation, CreatesTheDriveSecuresTheFoldersInOrderAndWritesTheDesktopEntry) {
  DialogScript script;
  script.AnswerBox(wxID_YES);
  AnswerDialog(script);
  // Closes the result box, the last one of a creation without failures.
  script.AnswerBox(wxID_OK);
  int refreshed = 0;
  EXPECT_EQ(1, CreatePrimaryDrive(owner_, Recording(), [&] { ++refreshed; }));
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(refreshed, 1);
  ASSERT_FALSE(script.Boxes().empty());
  EXPECT_EQ(script.Boxes().front().caption, "No Primary Secure Drive");
  EXPECT_EQ(script.Boxes().front().icon, wxICON_QUESTION);
  EXPECT_EQ(script.Boxes().back().caption, "Secure Drive Created");
  EXPECT_EQ(script.Boxes().back().icon, wxICON_INFORMATION);
  // Folders are handed over in the order of the boxes, one call each.
  EXPECT_EQ(secured_, (std::vector<std::string>{home_ + "/Documents", home_ + "/Pictures", home_ + "/Music"}));

  const std::string container = drive_ + "/data/norvane/SECUREDRIVE.nrv";
  // The new drive is left mounted after creation; the lock at the end of the test takes it down.
  EXPECT_TRUE(IsContainerMounted(nullptr, container));
  std::vector<SecureDriveRecord> list;
  // Read back from the registry, so this checks what was saved and not what the dialog held in
  // memory.
  ASSERT_EQ(kLoadDriveRecordOk, LoadDriveRecord(list, *DriveRegistryName(container)));
  EXPECT_TRUE(list[0].primaryDrive);
  EXPECT_EQ(list[0].description, u"Primary Secure Drive");
  std::ifstream entry(home_ + "/Desktop/Secure Drive.desktop");
  std::stringstream text;
  text << entry.rdbuf();
  EXPECT_NE(text.str().find(container), std::string::npos) << text.str();
  EXPECT_EQ(kLockOk, LockDrive(nullptr, true, container));
}

TEST_F(PrimaryDriveCreation, AFailedFolderAsksWhetherToGoOn) {
  {
    DialogScript script;
    script.AnswerBox(wxID_YES);
    AnswerDialog(script);
    script.AnswerBox(wxID_YES).AnswerBox(wxID_OK);  // go on; the result
    EXPECT_EQ(1, CreatePrimaryDrive(owner_, Recording({home_ + "/Pictures"}), {}));
    // Three calls, the failed Pictures among them: Music was still tried after Yes.
    EXPECT_EQ(secured_.size(), 3u);
    // The number of boxes varies with the small-size question: three without it, four with it. The
    // checks therefore count from the back.
    ASSERT_GE(script.Boxes().size(), 3u);
    const auto& boxes = script.Boxes();
    EXPECT_EQ(boxes[boxes.size() - 2].caption, "Norvane Moving Files");
    EXPECT_EQ(boxes[boxes.size() - 2].text, "Would you like to continue to move other folders into the Secure Drive?");
    EXPECT_EQ(boxes.back().caption, "Norvane Security");
    // One failed folder turns the result from information to a warning, yet the desktop entry is
    // still written.
    EXPECT_EQ(boxes.back().icon, wxICON_WARNING);
    EXPECT_TRUE(fs::exists(home_ + "/Desktop/Secure Drive.desktop"));
  }
  EXPECT_EQ(kLockOk, LockAllDrives(nullptr, true, false));
}

TEST_F(PrimaryDriveCreation, NoAfterAFailureEndsWithoutEntryOrResultAndNoMeansNothing) {
  {
    DialogScript script;
    script.AnswerBox(wxID_NO);
    // The return value is 1 here too, as after a full creation, so the boxes have to tell the
    // cases apart.
    EXPECT_EQ(1, CreatePrimaryDrive(owner_, Recording(), {}));
    // Exactly one box: after No, neither the dialog nor a result follows.
    EXPECT_EQ(Captions(script), "No Primary Secure Drive;");
  }
  DialogScript script;
  script.AnswerBox(wxID_YES);
  AnswerDialog(script);
  script.AnswerBox(wxID_NO);
  EXPECT_EQ(1, CreatePrimaryDrive(owner_, Recording({home_ + "/Documents"}), {}));
  // Pictures and Music were chosen as well but not handed over once the question was answered No.
  EXPECT_EQ(secured_, (std::vector<std::string>{home_ + "/Documents"}));
  EXPECT_EQ(script.Boxes().back().caption, "Norvane Moving Files");
  EXPECT_FALSE(fs::exists(home_ + "/Desktop/Secure Drive.desktop"));
  // The drive was created before its folders were moved, so it is still there to lock although the
  // run ended early.
  EXPECT_EQ(kLockOk, LockAllDrives(nullptr, true, false));
}

}  // namespace
}  // namespace Norvane

// Pictures of "Create Primary Secure Drive": while the folders are measured,
// and measured with Documents chosen (Pictures, inside it, then off).
#include <gtest/gtest.h>
#include <wx/checkbox.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>

#include "client/pages/create_primary/create_primary_dlg.h"
#include "client/secure_drive/file_transfer.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/dialog-script/shots.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using D = CCreatePrimaryDrvDlg;

// Runs the dialog against a temporary folder tree and takes one picture. With measured false the
// sizes stay pending until the dialog closes; with it true, real sizes are read and Documents is
// ticked.
void Shoot(bool measured, const char* step) {
  test::TempDir dir;
  const std::string docs = dir.path() + "/Documents";
  std::filesystem::create_directories(docs + "/Pictures");
  std::ofstream(docs + "/report.odt") << std::string(300000, 'r');
  std::ofstream(docs + "/Pictures/p.png") << std::string(2000000, 'p');
  PrimaryDriveSetup setup;
  for (const char* name : {"Accounts", "Engineering", "Everyone", "Field Service"}) setup.groups.push_back({{}, name, 1});
  // Pictures lies inside Documents, so ticking Documents must switch it off. Videos is not
  // configured and Music is never created on disk, which exercises folders without a usable size.
  setup.folders.folders = {docs, docs + "/Pictures", std::nullopt, dir.path() + "/Music"};
  setup.freeSpace = [](const std::string&) { return uint64_t(200) << 30; };
  setup.measure = [measured](const std::string& folder, const std::atomic<bool>& stop) {
    // Holds the worker until EndModal sets stop. Without that test the join in EndModal would wait
    // forever.
    if (!measured) {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return kSizeNotMeasured;
    }
    return GetFolderSize(nullptr, folder, false, &stop);
  };
  SecureDriveRecord record;
  record.shortName = u"SECUREDRIVE";
  record.driveNumber = 18;
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  D dialog(nullptr, record, std::move(setup));
  testing::DialogScript script;
  script.Step([&](wxDialog& d) {
    if (measured) {
      // The box is enabled by a result posted from a worker, so events must be pumped before it
      // can be used.
      ASSERT_TRUE(testing::DialogScript::PumpUntil([&] { return d.FindWindow(D::kFirstFolderBox)->IsEnabled(); }));
      auto* box = static_cast<wxCheckBox*>(d.FindWindow(D::kFirstFolderBox));
      box->SetValue(true);
      // SetValue sends no event, so the click is sent by hand to make the dialog recalculate the
      // space and the nested boxes.
      wxCommandEvent click(wxEVT_CHECKBOX, box->GetId());
      click.SetEventObject(box);
      box->GetEventHandler()->ProcessEvent(click);
      dialog.CheckRow(1, true);
    }
    // The dialog is closed from the callback, so it is still open when the picture is taken.
    testing::ShootLater(&d, "create-primary", step, [&d] { d.EndModal(wxID_CANCEL); });
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

TEST(CreatePrimaryShots, Measuring) { Shoot(false, "measuring"); }
TEST(CreatePrimaryShots, DocumentsChosen) { Shoot(true, "documents-chosen"); }

}  // namespace
}  // namespace Norvane

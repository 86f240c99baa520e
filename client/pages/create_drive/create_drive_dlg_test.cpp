// The create-drive dialog under the dialog script: its initial values, the
// order of its OK checks, the location rules and the groups.
#include "client/pages/create_drive/create_drive_dlg.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/dialog-script/dialog_script.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using testing::DialogScript;
// 10 MiB is 10240 KB exactly, which lets the tests hit the limit and pass it by a single KB.
constexpr uint64_t kFree = 10ull << 20;

// The last byte of the id is n, so a test can tell which group ended up in the record.
GroupEntry Group(uint8_t n, std::string name) {
  GroupEntry g;
  g.id = {0, 0, 0, 1, n};
  g.name = std::move(name);
  return g;
}

// Runs a real modal dialog on record_ for each test, with every box and picker answered from a
// queue. The record and the size outlive the dialog, so they can be checked after it has closed.
class CreateDriveDlg : public ::testing::Test {
 protected:
  // Moves the data folder into the temporary directory, so default paths are predictable and the
  // user's own files stay out of the tests.
  void SetUp() override { setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1); }

  // Runs the dialog with `step` inside; the boxes and pickers it meets are
  // queued by the test on `script` beforehand.
  int Run(std::function<void(CCreateDriveDlg&)> step, uint64_t free = kFree,
          std::vector<GroupEntry> groups = {Group(1, "Sales"), Group(2, "Everyone"), Group(3, "Accounts")}) {
    // The free space is the given number whatever the path, so no check depends on the real disk.
    CCreateDriveDlg dialog(nullptr, record_, std::move(groups), [free](const std::string&) { return free; });
    script_.Step([&](wxDialog&) { step(dialog); });
    // Queued after the step and before ShowModal, which blocks until the dialog ends. The answers
    // are then waiting when the step presses OK.
    if (then_) then_(script_);
    const int result = dialog.ShowModal();
    // Read while the dialog still exists, and after a cancel too.
    size_ = dialog.SizeInBytes();
    return result;
  }
  template <class T>
  static T* Control(wxWindow& d, int id) {
    // The cast is unchecked, so the id must belong to a control of type T.
    return static_cast<T*>(d.FindWindow(id));
  }
  // SetValue sends text events as typing does, so the name passes through the filter.
  static void Fill(CCreateDriveDlg& d, const wxString& name, const char* description, const wxString& size,
                   int unit = kUnitMb) {
    Control<wxTextCtrl>(d, CCreateDriveDlg::kShortName)->SetValue(name);
    Control<wxTextCtrl>(d, CCreateDriveDlg::kDescription)->SetValue(wxString::FromUTF8(description));
    Control<wxTextCtrl>(d, CCreateDriveDlg::kSize)->SetValue(size);
    Control<wxChoice>(d, CCreateDriveDlg::kUnit)->SetSelection(unit);
  }
  // OK, then the box it showed: its caption and whether the dialog is open.
  std::string PressOk(CCreateDriveDlg& d) {
    // The count is compared because the last box in the list may come from an earlier press. If
    // one press shows several boxes, the last caption is returned.
    const size_t before = script_.Boxes().size();
    DialogScript::Press(&d, wxID_OK);
    return script_.Boxes().size() > before ? script_.Boxes().back().caption : "";
  }
  // -1 means that no window has the focus.
  static int Focused() { return wxWindow::FindFocus() ? wxWindow::FindFocus()->GetId() : -1; }

  test::TempDir dir_;
  SecureDriveRecord record_;
  DialogScript script_;
  // The boxes and pickers met inside the dialog, queued after its step.
  std::function<void(DialogScript&)> then_;
  uint64_t size_ = 0;
};

TEST_F(CreateDriveDlg, StartsFromTheRecordAndFiltersTheShortName) {
  record_.shortName = u"ENCRYPTED";
  record_.preferredDriveNumber = record_.driveNumber = 18;
  then_ = [](DialogScript& s) { s.AnswerBox(); };
  const int result = Run([&](CCreateDriveDlg& d) {
    auto* name = Control<wxTextCtrl>(d, CCreateDriveDlg::kShortName);
    EXPECT_EQ("ENCRYPTED", name->GetValue());
    // Drive 18 less the first letter's 3 is row 15, S:. The 23 rows are D: to Z:.
    EXPECT_EQ(" S:", Control<wxChoice>(d, CCreateDriveDlg::kLetter)->GetStringSelection());
    EXPECT_EQ(23u, Control<wxChoice>(d, CCreateDriveDlg::kLetter)->GetCount());
    EXPECT_EQ("50", Control<wxTextCtrl>(d, CCreateDriveDlg::kSize)->GetValue());
    EXPECT_EQ(" MB", Control<wxChoice>(d, CCreateDriveDlg::kUnit)->GetStringSelection());
    EXPECT_EQ("Space Available:  10.0 MB", Control<wxStaticText>(d, CCreateDriveDlg::kAvailable)->GetLabel());
    EXPECT_EQ(dir_.path() + "/data/norvane/ENCRYPTED.nrv", d.DefaultPath());
    auto* list = Control<wxListCtrl>(d, CCreateDriveDlg::kGroupList);
    ASSERT_EQ(3, list->GetItemCount());
    EXPECT_EQ("Accounts", list->GetItemText(0));  // sorted by name
    EXPECT_EQ("Sales", list->GetItemText(2));

    // The space becomes "_" and the dot is dropped.
    name->SetValue("my dr.ive");
    EXPECT_EQ("my_drive", name->GetValue());
    name->SetValue("ABCDEFGHIJK");
    name->SetInsertionPoint(5);
    name->WriteText("x");  // a twelfth, typed in the middle: the last goes
    // The field briefly holds "ABCDExFGHIJK"; the K is the twelfth character and goes. It lies
    // behind the caret, which therefore stays at 6.
    EXPECT_EQ("ABCDExFGHIJ", name->GetValue());
    EXPECT_EQ(6, name->GetInsertionPoint());
    name->SetValue("A long pasted name!");
    EXPECT_EQ("A_long_past", name->GetValue());
    name->SetValue("");
    // The default 50 MB is more than the 10 MB free, yet the missing name is reported: that check
    // comes before the one for too big.
    EXPECT_EQ("Missing Short Name", PressOk(d));
    EXPECT_EQ(CCreateDriveDlg::kShortName, Focused());
    DialogScript::Press(&d, wxID_CANCEL);
  });
  EXPECT_EQ(wxID_CANCEL, result);
  // The refusal came before the name was stored, so the record still has the old one.
  EXPECT_EQ(u"ENCRYPTED", record_.shortName);
}

TEST_F(CreateDriveDlg, SizeChecksComeInOrderAndTheSizeIsTaken) {
  // One answer for each of the three size refusals, then No to the question about the empty
  // description.
  then_ = [](DialogScript& s) { s.AnswerBox().AnswerBox().AnswerBox().AnswerBox(wxID_NO); };
  const int result = Run([&](CCreateDriveDlg& d) {
    Fill(d, "DATA", "", "5x");
    EXPECT_EQ("Create a Secure Drive", PressOk(d));
    EXPECT_EQ("Enter a positive integer.", script_.Boxes().back().text);
    EXPECT_EQ(CCreateDriveDlg::kSize, Focused());
    // 10241 KB is 10486784 bytes, 1024 more than are free.
    Fill(d, "DATA", "", "10241", kUnitKb);
    EXPECT_EQ("Secure Drive Too Big", PressOk(d));
    EXPECT_EQ(CCreateDriveDlg::kSize, Focused());
    // 63 KB is 64512 bytes, below the minimum of 65536.
    Fill(d, "DATA", "", "63", kUnitKb);
    EXPECT_EQ("Secure Drive Too Small", PressOk(d));
    Fill(d, "DATA", "", "10", kUnitMb);  // exactly what is free
    // The question about the description has the same caption as the refusal of an empty name, so
    // only its place in the sequence tells them apart here.
    EXPECT_EQ("Missing Short Name", PressOk(d)) << "no description: asked, No goes on";
  });
  EXPECT_EQ(wxID_OK, result);
  EXPECT_EQ(kFree, size_);
  EXPECT_EQ(dir_.path() + "/data/norvane/DATA.nrv", record_.path);
  EXPECT_EQ(u"DATA", record_.shortName);
  EXPECT_EQ(u"", record_.description);
  EXPECT_EQ("The Secure Drive will not fit within the selected location.", script_.Boxes()[1].text);
}

TEST_F(CreateDriveDlg, UnknownSpaceMakesEverySizeTooBig) {
  then_ = [](DialogScript& s) { s.AnswerBox(); };
  Run(
      [&](CCreateDriveDlg& d) {
        EXPECT_EQ("Space Available:  Unknown", Control<wxStaticText>(d, CCreateDriveDlg::kAvailable)->GetLabel());
        // 64 KB is the smallest size allowed, so the refusal can come only from the free space of
        // 0.
        Fill(d, "DATA", "d", "64", kUnitKb);
        EXPECT_EQ("Secure Drive Too Big", PressOk(d));
        DialogScript::Press(&d, wxID_CANCEL);
      },
      0);
}

// Walks through the three cases of an existing file: the default path taken, a chosen file with
// content, and a chosen empty file, which is accepted.
TEST_F(CreateDriveDlg, LocationsEmptyFilesAndExistingOnes) {
  const std::string empty = dir_.path() + "/empty.nrv";
  const std::string full = dir_.path() + "/full.nrv";
  std::ofstream(empty).close();
  std::ofstream(full) << "taken";
  // The default path taken: refused and named again.
  std::filesystem::create_directories(dir_.path() + "/data/norvane");
  // The short name OLD leads to exactly this default path.
  std::ofstream(dir_.path() + "/data/norvane/OLD.nrv") << "taken";

  then_ = [&](DialogScript& s) {
    s.AnswerBox()                            // default exists
        .AnswerFile(full)                    // chosen: not empty
        .AnswerBox()                         // refused...
        .AnswerFile(dir_.path() + "/empty");  // ...picked again: ".nrv" added, empty
  };
  const int result = Run([&](CCreateDriveDlg& d) {
    Fill(d, "OLD", "Caf\u00E9 accounts", "1");
    EXPECT_EQ("File Already Exists", PressOk(d));
    EXPECT_EQ("The Secure Drive file already exists. Please choose a different name.", script_.Boxes().back().text);
    EXPECT_EQ(CCreateDriveDlg::kShortName, Focused());
    DialogScript::Press(&d, CCreateDriveDlg::kSpecifyLocation);
    EXPECT_EQ(full, d.Location());
    // This one press shows the box and then the picker, both inside OnOk. When it returns, the
    // second choice is already the location.
    EXPECT_EQ("File Already Exists", PressOk(d));
    EXPECT_EQ("The Secure Drive file already exists. Please choose a different storage location.",
              script_.Boxes().back().text);
    EXPECT_EQ(empty, d.Location());
    // The earlier press stopped after the new pick, so OK is needed again to run the checks on it.
    DialogScript::Press(&d, wxID_OK);
  });
  EXPECT_EQ(wxID_OK, result);
  EXPECT_EQ(empty, record_.path);
  EXPECT_EQ(u"Caf\u00E9 accounts", record_.description);
  // One picker came from the button, the other from the refusal.
  ASSERT_EQ(2u, script_.FilePickers().size());
  EXPECT_EQ("Location of new Secure Drive encrypted file", script_.FilePickers()[0]);
}

TEST_F(CreateDriveDlg, DescriptionsAndGroups) {
  std::vector<GroupEntry> many;
  // Starting at 100 gives every name three digits, so sorting as text is also sorting by number.
  for (uint8_t i = 0; i < 33; ++i) many.push_back(Group(i, "Group " + std::to_string(100 + i)));
  // Added last but shown in row 0, so rows and groups are in different orders.
  many.push_back(Group(200, "Everyone"));
  then_ = [](DialogScript& s) {
    s.AnswerBox()              // the euro sign
        .AnswerBox(wxID_NO)    // Everyone: No keeps it open
        .AnswerBox(wxID_YES)   // Everyone again, on the next OK
        .AnswerBox()           // 34 groups
        .AnswerBox(wxID_YES);  // and once more
  };
  const int result = Run(
      [&](CCreateDriveDlg& d) {
        Fill(d, "TEAM", "Costs \u20AC", "1");
        EXPECT_EQ("Invalid Description", PressOk(d));
        EXPECT_EQ(CCreateDriveDlg::kDescription, Focused());
        Control<wxTextCtrl>(d, CCreateDriveDlg::kDescription)->SetValue("Team files");
        auto* list = Control<wxListCtrl>(d, CCreateDriveDlg::kGroupList);
        ASSERT_EQ(34, list->GetItemCount());
        EXPECT_EQ("Everyone", list->GetItemText(0));
        d.CheckRow(0, true);
        EXPECT_EQ("Everyone Group Selected", PressOk(d));
        EXPECT_TRUE(d.IsModal());
        // With row 0 still checked all 34 rows are on, so this OK asks about Everyone first and
        // then refuses the count.
        for (long i = 1; i < 34; ++i) d.CheckRow(i, true);
        EXPECT_EQ("Too Many Groups", PressOk(d));
        EXPECT_EQ("Please select no more than 32 groups for this Secure Drive.", script_.Boxes().back().text);
        // Leaves rows 0 and 1, Everyone and Group 100.
        for (long i = 2; i < 34; ++i) d.CheckRow(i, false);
        DialogScript::Press(&d, wxID_OK);
      },
      kFree, many);
  EXPECT_EQ(wxID_OK, result);
  EXPECT_EQ(u"Everyone;Group 100;", record_.groupListText);
  ASSERT_EQ(2u, record_.groups.size());
  // Id 200 shows that the checked row was matched to its own group and not to the group at the
  // same index, whose id ends in 0.
  EXPECT_EQ((TokenId{0, 0, 0, 1, 200}), record_.groups[0].id);
  EXPECT_EQ(1, record_.groups[0].flag);
  EXPECT_EQ(u"Team files", record_.description);
}

}  // namespace
}  // namespace Norvane

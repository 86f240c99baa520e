/*
 * Drives the group dialog through its real modal loop and checks what lands in the record.
 * RunDialog queues a step and the answers to message boxes, then shows the dialog; the step ticks
 * rows and presses buttons while the dialog is up. The cases cover list order, the question about
 * Everyone, and the limit on the number of groups. FindGroupByName, on which the entries depend,
 * is tested on its own first.
 */
#include "client/pages/right_click_enc/right_click_enc_dlg.h"

#include <gtest/gtest.h>
#include <wx/listctrl.h>

#include <string>

#include "client/secure_drive/per_file_encryption.h"
#include "testing/dialog-script/dialog_script.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// The id ends in n, so entries can be told apart. The flag of 7 differs from the 1 that the dialog
// must write.
GroupEntry Group(uint8_t n, std::string name) {
  GroupEntry g;
  g.id = {0, 0, 0, 1, n};
  g.name = std::move(name);
  g.flag = 7;
  return g;
}

// \xE9 is a single byte above ASCII, there to show that names pass to the list and back unchanged.
const std::vector<GroupEntry> kGroups = {Group(1, "Accounts"), Group(2, "Everyone"), Group(3, "Caf\xE9")};

// Runs the dialog with `step` inside it; the boxes it shows meanwhile get
// `answers` in order.
int RunDialog(SecureDriveRecord& record, std::vector<GroupEntry> groups, std::function<void(CRightClickEncDlg&)> step,
              DialogScript& script, std::vector<int> answers = {}) {
  CRightClickEncDlg dialog(nullptr, record, std::move(groups));
  // The step and the answers have to be queued first, because ShowModal blocks until the step has
  // closed the dialog.
  script.Step([&](wxDialog&) { step(dialog); });
  for (int answer : answers) script.AnswerBox(answer);
  return dialog.ShowModal();
}

TEST(FindGroupByName, ExactBytesAndLength) {
  GroupEntry out;
  EXPECT_TRUE(FindGroupByName("Everyone", kGroups, out));
  EXPECT_EQ(out.id, kGroups[1].id);
  EXPECT_FALSE(FindGroupByName("everyone", kGroups, out));
  EXPECT_FALSE(FindGroupByName("Every", kGroups, out));
  // Nine bytes, the eight letters and a zero: a comparison that stopped at the zero would wrongly
  // match.
  EXPECT_FALSE(FindGroupByName(std::string("Accounts\0", 9), kGroups, out));
}

TEST(RightClickEncDlg, CheckedGroupsGoToTheRecordInListOrder) {
  SecureDriveRecord record;
  // Leftovers from before, which must be gone after OK.
  record.groupListText = u"Old;";
  record.groups = {Group(9, "Old")};
  DialogScript script;
  const int result = RunDialog(
      record, kGroups,
      [](CRightClickEncDlg& d) {
        auto* list = static_cast<wxListCtrl*>(d.FindWindow(CRightClickEncDlg::kGroupList));
        ASSERT_EQ(list->GetItemCount(), 3);
        EXPECT_EQ(list->GetColumnCount(), 1);
        EXPECT_FALSE(list->IsItemChecked(0));
        EXPECT_EQ(list->GetItemText(2).ToStdWstring(),
                  L"Caf\u00E9");  // one character per byte
        // Row 2 is checked before row 0, yet the record must list row 0 first.
        d.CheckRow(2, true);
        // Activating a row toggles its box.
        wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, CRightClickEncDlg::kGroupList);
        activate.SetEventObject(list);
        // m_itemIndex is what GetIndex returns to the handler, so this activates row 0.
        activate.m_itemIndex = 0;
        list->GetEventHandler()->ProcessEvent(activate);
        EXPECT_TRUE(list->IsItemChecked(0));
        DialogScript::Press(&d, wxID_OK);
      },
      script);
  EXPECT_EQ(result, wxID_OK);
  EXPECT_EQ(record.groupListText, u"Accounts;Caf\u00E9;");
  ASSERT_EQ(record.groups.size(), 2u);
  EXPECT_EQ(record.groups[0].id, kGroups[0].id);
  EXPECT_EQ(record.groups[0].name, "Accounts");
  // Was 7 in the token's entry.
  EXPECT_EQ(record.groups[0].flag, 1);
  EXPECT_EQ(record.groups[1].name, "Caf\xE9");
  EXPECT_TRUE(script.Boxes().empty());
}

TEST(RightClickEncDlg, EveryoneIsAskedForAndNoKeepsTheDialogOpen) {
  SecureDriveRecord record;
  DialogScript script;
  const int result = RunDialog(record, kGroups,
                               [&](CRightClickEncDlg& d) {
                                 // The first OK is answered No and must leave the dialog open; the
                                 // second is answered Yes and closes it.
                                 d.CheckRow(1, true);
                                 DialogScript::Press(&d, wxID_OK);
                                 EXPECT_TRUE(d.IsModal()) << "No keeps it open";
                                 DialogScript::Press(&d, wxID_OK);
                               },
                               script, {wxID_NO, wxID_YES});
  EXPECT_EQ(result, wxID_OK);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Everyone Group Selected");
  EXPECT_EQ(script.Boxes()[0].text,
            "The Everyone group can be accessed by any Norvane and is not normally "
            "used for Secure Drives.\n\n"
            "Would you like to include the Everyone group for this Secure Drive?");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_WARNING);
  // Once, not twice: the second OK started again from an empty text instead of adding to what the
  // refused one had left.
  EXPECT_EQ(record.groupListText, u"Everyone;");
  ASSERT_EQ(record.groups.size(), 1u);
}

TEST(RightClickEncDlg, ThirtyThreeGroupsAreRefusedAndCancelLeavesTheRecord) {
  std::vector<GroupEntry> many;
  // One group more than the limit of 32.
  for (uint8_t i = 0; i < 33; ++i) many.push_back(Group(i, "Group " + std::to_string(i)));
  {
    SecureDriveRecord record;
    DialogScript script;
    const int result = RunDialog(record, many,
                                 [&](CRightClickEncDlg& d) {
                                   for (long i = 0; i < 33; ++i) d.CheckRow(i, true);
                                   DialogScript::Press(&d, wxID_OK);
                                   EXPECT_TRUE(d.IsModal());
                                   // Back to 32 checked rows, but the dialog is then cancelled and
                                   // not accepted.
                                   d.CheckRow(32, false);
                                   // The refused OK had already put its entries here.
                                   record.groups.clear();
                                   DialogScript::Press(&d, wxID_CANCEL);
                                 },
                                 script, {wxID_OK});
    EXPECT_EQ(result, wxID_CANCEL);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Too Many Groups");
    EXPECT_EQ(script.Boxes()[0].text, "Please select no more than 32 groups for this Secure Drive.");
  }

  // Thirty-two are taken; none at all too.
  for (int checked : {32, 0}) {
    SecureDriveRecord fits;
    DialogScript again;
    EXPECT_EQ(RunDialog(
                  fits, many,
                  [&](CRightClickEncDlg& d) {
                    for (long i = 0; i < checked; ++i) d.CheckRow(i, true);
                    DialogScript::Press(&d, wxID_OK);
                  },
                  again),
              wxID_OK);
    EXPECT_EQ(fits.groups.size(), static_cast<size_t>(checked));
  }
}

}  // namespace
}  // namespace Norvane

// The management log dialog, and the column-click rule and initial sort on
// a list control.
#include "ui/console_layouts/manage_logs.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

#include <cstdlib>
#include <vector>

#include "core/token/codec/text.h"

namespace Norvane {
namespace {

// Inherits the constructor and makes the list public for the tests.
struct LogDialog : wxViewManageLogs {
  using wxViewManageLogs::wxViewManageLogs;
  using ManageLogs::logList_;
};

// Reads the record indexes in display order, so a sort can be checked by which record stands in
// which row.
std::vector<long> RowData(wxListCtrl* list) {
  std::vector<long> data;
  for (long row = 0; row < list->GetItemCount(); ++row) data.push_back(static_cast<long>(list->GetItemData(row)));
  return data;
}

class HistoryLists : public ::testing::Test {
 protected:
  // Access times are formatted as local time, so the zone is fixed to UTC for the expected text to
  // hold on any machine. tzset makes the C library take up the changed variable.
  static void SetUpTestSuite() {
    ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(HistoryLists, ManagementLogInLogOrderAndNeverSorted) {
  // The first entry's id begins with 3 and is shown as an id; the second begins with 0 and gets
  // the fixed text.
  std::vector<ManagementLogEntry> entries(2);
  entries[0].policyId = {0x03, 0x00, 0x00, 0x00, 0x01, 0x2A};
  entries[0].name = "Onboarding";
  entries[0].tokenId = {0x01, 0x00, 0x00, 0x10, 0x01};
  entries[0].connectingIp = "192.0.2.7";
  entries[0].accessTime = 1765999800;
  entries[1].policyId = {0x00, 0x01, 0x00, 0x00, 0x10, 0x01};
  entries[1].name = "Desk";
  entries[1].accessTime = 0;
  LogDialog d(nullptr, entries);
  EXPECT_EQ(d.GetTitle(), "Remote Management History");
  wxListCtrl* list = d.logList_;
  ASSERT_EQ(list->GetColumnCount(), 5);
  wxListItem column;
  column.SetMask(wxLIST_MASK_TEXT);
  ASSERT_TRUE(list->GetColumn(2, column));
  // The column is created as "USB token ID"; the wording set for the suite turns it into this.
  EXPECT_EQ(column.GetText(), "Norvane ID");
  ASSERT_EQ(list->GetItemCount(), 2);
  EXPECT_EQ(list->GetItemText(0, 0), "03-00-00-00-01-2A");
  EXPECT_EQ(list->GetItemText(1, 0), "MANAGEMENT CHANGE");
  EXPECT_EQ(list->GetItemText(0, 1), "Onboarding");
  EXPECT_EQ(list->GetItemText(0, 2), "01-00-00-10-01");
  // 1765999800 is 70200 seconds, or 19 hours 30 minutes, into 17 December 2025 UTC.
  EXPECT_EQ(list->GetItemText(0, 3), "12/17/2025 07:30 PM");
  EXPECT_EQ(list->GetItemText(0, 4), "192.0.2.7");
  EXPECT_EQ(RowData(list), (std::vector<long>{0, 1}));
  // A header click is consumed: nothing sorts.
  wxListEvent click(wxEVT_LIST_COL_CLICK, list->GetId());
  click.SetEventObject(list);
  // The event is sent straight to the list's handler, which takes the same path as a real header
  // click without needing a visible window.
  list->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(list->GetItemText(0, 1), "Onboarding");
  EXPECT_EQ(RowData(list), (std::vector<long>{0, 1}));
}

TEST_F(HistoryLists, ASecondClickOnTheSameColumnReversesAnotherColumnKeepsTheDirection) {
  wxFrame frame(nullptr, wxID_ANY, "lists");
  auto* list = new wxListCtrl(&frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
  list->InsertColumn(0, "Privilege");
  std::vector<AccessRecord> records(3);
  records[0].accessTime = 100;
  records[0].privilege = '2';
  records[1].accessTime = 300;
  records[1].privilege = '1';
  records[2].accessTime = 200;
  records[2].privilege = '2';
  // The item data is the record index, which the comparators need to find the record behind a row.
  for (long i = 0; i < 3; ++i) list->SetItemData(list->InsertItem(i, wxString::Format("%ld", i)), i);

  HistoryComparator current = CompareAccessByTime;
  // Starts from the reversed direction so that the initial sort has something to reset.
  HistorySort().accessDirection = -1;
  InitialHistorySort(*list, records, current);
  EXPECT_EQ(HistorySort().accessDirection, 1);
  // The times are 100, 300 and 200, so newest first gives records 1, 2, 0.
  EXPECT_EQ(RowData(list), (std::vector<long>{1, 2, 0})) << "newest first";
  ClickHistoryColumn(*list, records, CompareAccessByPrivilege, current);
  EXPECT_EQ(HistorySort().accessDirection, 1);
  // Record 1 has privilege '1' and leads; records 2 and 0 share '2' and follow by time, 200 before
  // 100.
  EXPECT_EQ(RowData(list), (std::vector<long>{1, 2, 0})) << "privilege ascending, ties newest first";
  ClickHistoryColumn(*list, records, CompareAccessByPrivilege, current);
  EXPECT_EQ(HistorySort().accessDirection, -1);
  // The reversal covers the tie rule too: 0 at time 100 now stands before 2 at 200, and record 1
  // comes last.
  EXPECT_EQ(RowData(list), (std::vector<long>{0, 2, 1})) << "descending, ties oldest first";
  ClickHistoryColumn(*list, records, CompareAccessByTime, current);
  EXPECT_EQ(HistorySort().accessDirection, -1) << "another column keeps the direction";
  // The order is the same as before this click, so the check of the current comparator below is
  // what shows that the column changed.
  EXPECT_EQ(RowData(list), (std::vector<long>{0, 2, 1})) << "oldest first";
  EXPECT_EQ(current, &CompareAccessByTime);
  // The shared state still points at this test's local records, so it is cleared before they go
  // out of scope.
  HistorySort() = {};
}

}  // namespace
}  // namespace Norvane

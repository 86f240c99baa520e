// The session history against the server simulator: the details of the
// record, the action list sorted oldest first and by its columns, and a
// failed action log that hides the list and shrinks the dialog.
#include "ui/console_layouts/session_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/token/codec/text.h"
#include "platform/busy_lock.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/console_layouts/console_dialogs.h"
#include "ui/console_layouts/console_test_support.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// Makes the protected list and details public, so the tests can read what the dialog shows.
struct HistoryDialog : wxRvSessHistory {
  using wxRvSessHistory::wxRvSessHistory;
  using SessionHistory::actionList_, SessionHistory::details_;
};

// Gives each test its own simulator and a controller connected to it.
class SessionHistories : public ::testing::Test {
 protected:
  // The wording and the time zone are process-wide and must be set before a dialog formats
  // anything: 1765999800 reads as 07:30 PM on 12/17/2025 in UTC and differently in other zones.
  static void SetUpTestSuite() {
    ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override {
    // The session lock is held for the connect and released when SetUp returns, before a dialog is
    // made.
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    ASSERT_EQ(gui_.Connection().Connect("127.0.0.1", world_.port(), 10000), 0u);
  }
  // Only the session id and the privilege vary; the other values are fixed so that the expected
  // labels can be written out.
  static AccessRecord Record(uint64_t session, char privilege) {
    AccessRecord r;
    r.sessionId = session;
    r.accessTime = 1765999800;
    r.tokenId = {0x01, 0x00, 0x00, 0x65, 0x01};
    r.clientVersion = "N/A";
    r.privilege = privilege;
    r.tokenName = "Desk token";
    r.vaultName = "N/A";
    r.clientIp = "192.0.2.9";
    return r;
  }
  // Reads the cells from the top row down, so the result shows the order after sorting and not the
  // order in actions_.
  static std::vector<std::string> Column(wxListCtrl* list, int column) {
    std::vector<std::string> cells;
    for (long row = 0; row < list->GetItemCount(); ++row) cells.push_back(list->GetItemText(row, column).utf8_string());
    return cells;
  }

  test::ConsoleWorld world_;
  NorvaneGui gui_;
};

TEST_F(SessionHistories, DetailsAndActionsOldestFirstThenByColumn) {
  {
    // The lock ends with this block, before the dialog asks for the session.
    std::lock_guard lock(world_.server().Histories().mutex);
    // Each entry is an action code, a path and a time. The times 300, 100 and 200 are out of order
    // on purpose of the sort: oldest first gives the codes 2, 3, 1, shown as Removed, Downloaded,
    // Created.
    world_.server().Histories().sessions[41] = {{1, "x", 300}, {2, "y", 100}, {3, "z", 200}};
  }
  HistoryDialog d(nullptr, gui_, Record(41, '3'));
  EXPECT_EQ(d.GetTitle(), "Encrypted Vault Session History");
  EXPECT_EQ(d.details_[SessionHistory::kTokenValue]->GetLabel(), "Desk token");
  EXPECT_EQ(d.details_[SessionHistory::kVaultValue]->GetLabel(), "N/A");
  EXPECT_EQ(d.details_[SessionHistory::kPrivilegeValue]->GetLabel(), "Manager");
  EXPECT_EQ(d.details_[SessionHistory::kTimeValue]->GetLabel(), "12/17/2025 07:30 PM");
  EXPECT_EQ(d.details_[SessionHistory::kVersionValue]->GetLabel(), "N/A");
  EXPECT_EQ(d.details_[SessionHistory::kAddressValue]->GetLabel(), "192.0.2.9");
  EXPECT_EQ(d.details_[SessionHistory::kIdValue]->GetLabel(), "01-00-00-65-01");
  EXPECT_EQ(d.details_[SessionHistory::kIdValue]->GetToolTipText(),
            "This is the unique ID for the token that was used to connect to the vault.");
  ASSERT_TRUE(d.HasActions());
  wxListCtrl* list = d.actionList_;
  ASSERT_EQ(list->GetColumnCount(), 4);
  ASSERT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"Removed", "Downloaded", "Created"})) << "oldest first";
  // The oldest action has time 100, which is 1 minute and 40 seconds after midnight.
  EXPECT_EQ(Column(list, 2)[0], "01/01/1970 12:01 AM");
  // "Date and time" once: newest first; "Action": by text, direction kept.
  wxListEvent click(wxEVT_LIST_COL_CLICK, list->GetId());
  click.SetEventObject(list);
  // Column 2 already sorts the list, so this click reverses it.
  click.m_col = 2;
  list->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"Created", "Downloaded", "Removed"}));
  // Another column keeps the descending direction, hence R, D, C.
  click.m_col = 0;
  list->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"Removed", "Downloaded", "Created"})) << "descending";
}

TEST_F(SessionHistories, AFailedActionLogHidesTheListAndOnlyOtherCodesAreReported) {
  // 5 and 50 are the two codes that stay silent; 31 stands for the others.
  for (uint32_t status : {5u, 50u, 31u}) {
    SCOPED_TRACE(status);
    // Must be queued before the dialog exists, because its constructor sends the request.
    world_.server().QueueFault({.kind = testing::SimFault::kServerError, .status = status});
    DialogScript script;
    // The message box opens inside the constructor, so its answer has to be ready beforehand. For
    // 5 and 50 no box is expected.
    if (status == 31) script.AnswerBox();
    HistoryDialog d(nullptr, gui_, Record(42, '0'));
    EXPECT_FALSE(d.HasActions());
    EXPECT_EQ(d.details_[SessionHistory::kPrivilegeValue]->GetLabel(), "Blocked");
    // The shrunken content has a minimum height of 186, so 300 leaves room for the caption.
    EXPECT_LT(d.GetSize().y, d.FromDIP(300)) << "shrunk to the details";
    if (status == 31) {
      ASSERT_EQ(script.Boxes().size(), 1u);
      EXPECT_EQ(script.Boxes()[0].caption, "Operation Failed");
      // rfind from position 0 tests the beginning alone; the text after it may differ with the
      // error.
      EXPECT_EQ(script.Boxes()[0].text.rfind("Failed to read the action log for this session. ", 0), 0u);
    } else {
      EXPECT_TRUE(script.Boxes().empty());
    }
  }
  // Through the factory: shown, and its Close ends it.
  DialogScript script;
  // The step is set up first, since the modal dialog does not return until something closes it.
  script.Step([](wxDialog& d) { DialogScript::Press(&d, wxID_CANCEL); });
  EXPECT_EQ(RunSessionHistory(gui_, Record(43, '1')), wxID_CANCEL);
}

}  // namespace
}  // namespace Norvane

// The management view's commands over a listing of a vault, a token, a
// token group and a policy: refusals and name checks shown as boxes, what
// reaches the server simulator (saves), what the controller's dialogs are
// asked (recorded in place of the installed bodies), and the rows after.
#include <gtest/gtest.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>

#include "core/net/vault_items.h"
#include "explorer/explorer_commands.h"
#include "explorer/explorer_navigation_test_support.h"
#include "explorer/explorer_views.h"
#include "testing/dialog-script/dialog_script.h"
#include "ui/controller/controller_flows.h"

namespace Norvane {
namespace {

using testing::DialogScript;

// Copies the listed bytes to the front of a value-initialised id, so {0x00, 0x01} fills only the
// first two places and the rest keep their initial value. std::copy checks no bounds, so the list
// must not be longer than an ItemId.
std::string IdText(std::initializer_list<uint8_t> bytes) {
  ItemId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return FormatItemId(id);
}

// One call to a replaced dialog. The recorders below fill it by position, so the order of the
// fields matters, and a field the dialog is not given keeps its default: a "logs" entry has an
// empty item, name and source.
struct Asked {
  std::string what;
  std::string host;
  int32_t port = 0;
  VaultItem item{};
  std::string name{};
  std::string source{};
  bool duplicate = false;
};

// Fixture with the four items listed and the controller's dialogs replaced by recorders. Tests
// select rows by label, send commands to the panel, then look at asked_, at the simulator's saves
// and at the rows.
class ManagementView : public test::SignedInVault {
 protected:
  void SetUp() override {
    SignedInVault::SetUp();
    // Taken before the recorders go in; the other way round, TearDown would put back lambdas that
    // hold a pointer to a destroyed fixture.
    saved_ = InstalledControllerFlows();
    InstallControllerFlows([this](ControllerFlows& f) {
      // Answers 0 and records nothing, so a command that ends up here leaves asked_ as it was.
      f.handleUrl = [](NorvaneGui&, const VaultUrl&, bool) { return 0; };
      f.showItemProperties = [this](NorvaneGui&, std::string_view host, int32_t port, const VaultItem& item,
                                    int32_t) {
        // The host arrives as a view, so it is copied into a string that lasts until the test
        // reads it.
        asked_.push_back({"properties", std::string(host), port, item});
        return propertiesAnswer_;
      };
      f.showNewPolicy = [this](NorvaneGui&, std::string_view host, int32_t port, std::string& name,
                               std::string_view id, bool duplicate) {
        // The name is recorded as it comes in, which is the suggestion the command prepared; the
        // recorder leaves it unchanged and answers with a nonzero code.
        asked_.push_back({"new policy", std::string(host), port, {}, name, std::string(id), duplicate});
        return 0x8010006E;
      };
      f.showManagementLogs = [this](NorvaneGui&, std::string_view host, int32_t port) {
        asked_.push_back({"logs", std::string(host), port});
        return 0;
      };
    });
    // Tests refer to these by index (1 the token, 2 the group, 3 the policy), so keep the order.
    // Sales must start blocked, because the toggle test expects its first toggle to unblock it.
    items_ = {
        {.kind = kItemVault, .subKind = 2, .id = test::kVaultCode, .name = "Team vault"},
        {.kind = kItemToken, .id = IdText({0x00, 0x01, 0x02, 0x03, 0x04, 0x05}), .name = "A"},
        {.kind = kItemTokenGroup, .id = IdText({0x00, 0xF1, 0x00, 0x00, 0x00, 0x07}), .name = "Sales",
         .blocked = true},
        {.kind = kItemPolicy, .id = IdText({0x03, 0x00, 0x00, 0x00, 0x00, 0x09}), .name = "Weekly"},
    };
    // The rows come straight from items_ and not from the simulator. The removal test uses this: a
    // row known only here is gone once the panel fetches the list again.
    frame_->Panel().ShowItemList(Root(), items_);
  }
  void TearDown() override {
    // The recorders capture this fixture, so they are taken out before the fixture goes away.
    InstallControllerFlows([this](ControllerFlows& f) { f = saved_; });
    SignedInVault::TearDown();
  }
  std::string Root() const { return "nrv://127.0.0.1:" + std::to_string(sim_.port()) + "/"; }
  // Finds a row by its label and, as a side effect, deselects every row first. One case below
  // calls it just to clear the selection. A missing label fails the test but does not stop it, and
  // -1 is returned.
  long Row(const std::string& label) {
    wxListCtrl* list = frame_->Panel().List();
    for (long i = 0; i < list->GetItemCount(); ++i) list->SetItemState(i, 0, wxLIST_STATE_SELECTED);
    const long row = list->FindItem(-1, wxString::FromUTF8(label));
    EXPECT_NE(row, -1) << label;
    return row;
  }
  void Select(const std::string& label) {
    // Row has cleared the earlier selection, so exactly this row ends up selected.
    frame_->Panel().List()->SetItemState(Row(label), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  }
  void Command(int id) {
    // The event is processed synchronously: when this returns the handler has run, boxes included,
    // and the results can be checked at once.
    wxCommandEvent event(wxEVT_MENU, id);
    frame_->Panel().ProcessWindowEvent(event);
  }
  // Ends a label edit on the row as the list would.
  bool Rename(const std::string& label, const std::string& to) {
    wxListEvent event(wxEVT_LIST_END_LABEL_EDIT, frame_->Panel().List()->GetId());
    // The row's index is looked up under the old label before the event, since the label may be
    // different afterwards.
    event.m_itemIndex = Row(label);
    event.m_item.SetText(wxString::FromUTF8(to));
    event.SetEventObject(frame_->Panel().List());
    frame_->Panel().List()->ProcessWindowEvent(event);
    // Success is judged by the row's text and not by the event: true means the label changed, so a
    // refused name gives false.
    return frame_->Panel().List()->GetItemText(event.m_itemIndex).utf8_string() != label;
  }
  // Returns a copy made under the simulator's mutex, so the caller can read it after the lock is
  // released.
  std::vector<testing::SimSave> Saves() {
    testing::SimItems& items = sim_.Items();
    std::lock_guard lock(items.mutex);
    return items.saves;
  }

  ControllerFlows saved_;
  std::vector<VaultItem> items_;
  std::vector<Asked> asked_;
  // Read at each call of the properties recorder, so a test can change the answer after SetUp.
  int32_t propertiesAnswer_ = 0x8010006E;
};

TEST_F(ManagementView, RefusalsAndNameChecksAskNothingOfTheServer) {
  // One string of 65 characters is already too long for a vault, while the item case below uses
  // 129 to be refused.
  const std::string tooLong(65, 'v');
  struct Case {
    const char* title;
    std::function<void()> act;
    std::string caption;
    std::string text;
    long icon;
  };
  // Each case makes the selection it needs, since all of them run one after another on the same
  // panel.
  const std::vector<Case> cases = {
      {"delete a vault", [&] { Select("Team vault"); Command(kCmdDelete); }, "Operation Not Supported",
       "This software does not support the removal of vaults. Please contact your network administrator for more "
       "information on how to delete a vault.",
       wxICON_EXCLAMATION},
      {"long vault name", [&] { EXPECT_FALSE(Rename("Team vault", tooLong)); }, "Invalid Vault Name",
       "The vault name is too long.", wxICON_ERROR},
      {"vault name with a colon", [&] { EXPECT_FALSE(Rename("Team vault", "a:b")); }, "Invalid Vault Name",
       "A vault name cannot contain any of the following characters:\n\t\\ / : * ? \" < > |", wxICON_ERROR},
      {"long item name", [&] { EXPECT_FALSE(Rename("A", std::string(129, 't'))); }, "Invalid Name",
       "The item name is too long.", wxICON_ERROR},
      {"properties without a selection", [&] { Row("A"); Command(kCmdProperties); }, "No Item Selected",
       "Please select an item to view properties for.", wxICON_EXCLAMATION},
      {"remote management without a Master", [&] { Command(kCmdRemoteManagement); }, "NorvaneVault Explorer",
       "A Master is required in order to start a remote management session. Please connect a Master or "
       "GrandMaster to a USB port in order to continue.",
       wxICON_EXCLAMATION},
  };
  // A new script per case starts with no boxes, so the count of one belongs to this case alone.
  // The answer is queued before the action because the box comes up while the action runs.
  for (const Case& c : cases) {
    DialogScript script;
    script.AnswerBox();
    c.act();
    ASSERT_EQ(script.Boxes().size(), 1u) << c.title;
    EXPECT_EQ(script.Boxes()[0].caption, c.caption) << c.title;
    EXPECT_EQ(script.Boxes()[0].text, c.text) << c.title;
    EXPECT_EQ(script.Boxes()[0].icon, c.icon) << c.title;
  }
  // Checked once after the loop, which covers all the cases together: no refusal saved anything or
  // reached a recorded dialog.
  EXPECT_TRUE(Saves().empty());
  EXPECT_TRUE(asked_.empty());
  // The two refused renames must also leave the row's old label in place.
  EXPECT_EQ(frame_->Panel().List()->GetItemText(Row("Team vault")), "Team vault");
}

TEST_F(ManagementView, ItemsAreRenamedAndBlockedOnTheServer) {
  // A token's name may hold a slash: only vault names are checked.
  EXPECT_TRUE(Rename("A", "  A/B  "));
  // The blanks around the name are dropped both in the row and in what is saved: "  A/B  " becomes
  // "A/B".
  EXPECT_NE(frame_->Panel().List()->FindItem(-1, "A/B"), -1);
  ASSERT_EQ(Saves().size(), 1u);
  EXPECT_EQ(Saves()[0].name, "A/B");

  wxListCtrl* list = frame_->Panel().List();
  Select("Sales");
  // A copy with only the flag changed gives the picture the row should have after the toggle.
  VaultItem unblocked = items_[2];
  unblocked.blocked = false;
  Command(kCmdToggleBlock);
  // The rename above was the first save, so the toggle is the second and sits at index 1.
  ASSERT_EQ(Saves().size(), 2u);
  EXPECT_EQ(Saves()[1].blocked, 0u);
  wxListItem row;
  row.SetId(Row("Sales"));
  // GetItem fills in only what the mask asks for; without this the image index would not be read.
  row.SetMask(wxLIST_MASK_IMAGE);
  ASSERT_TRUE(list->GetItem(row));
  EXPECT_EQ(row.GetImage(), ItemImageIndex(unblocked));
  // Keeps the check above meaningful: if both states shared a picture, it would pass even with a
  // row that was not updated.
  EXPECT_NE(ItemImageIndex(unblocked), ItemImageIndex(items_[2]));
}

TEST_F(ManagementView, TheControllersDialogsAreAskedWithTheServerAndTheItem) {
  Select("A");
  Command(kCmdNewDuplicationPolicy);
  Select("A");
  Command(kCmdNewDistributionPolicy);
  // No new selection is made after the token, yet the name and source expected below are empty:
  // this command must not take them from a token.
  Command(kCmdNewManagementPolicy);
  Select("Weekly");
  Command(kCmdProperties);
  Select("Weekly");
  Command(kCmdOpen);
  Command(kCmdManagementLogs);
  // Three new policies, two property requests and one for the logs, in the order of the commands;
  // the indexes below rely on it.
  ASSERT_EQ(asked_.size(), 6u);
  for (const Asked& a : asked_) {
    EXPECT_EQ(a.host, "127.0.0.1") << a.what;
    EXPECT_EQ(a.port, sim_.port()) << a.what;
  }
  // Names are built from the selected token's: "A" gives "Duplicate A" for the duplication policy,
  // with the token's id as source, and "A Group" for the distribution policy.
  EXPECT_EQ(asked_[0].name, "Duplicate A");
  EXPECT_EQ(asked_[0].source, items_[1].id);
  EXPECT_TRUE(asked_[0].duplicate);
  EXPECT_EQ(asked_[1].name, "A Group");
  EXPECT_FALSE(asked_[1].duplicate);
  EXPECT_EQ(asked_[2].name, "") << "a management policy starts empty";
  EXPECT_EQ(asked_[2].source, "");
  EXPECT_EQ(asked_[3].what, "properties");
  EXPECT_EQ(asked_[3].item, items_[3]);
  EXPECT_EQ(asked_[4].what, "properties") << "opening a policy shows it";
  EXPECT_EQ(asked_[5].what, "logs");
}

TEST_F(ManagementView, RemovingAnAlreadyClearedGroupSaysSoAndRefreshes) {
  // Queued before the command so that the removal request meets it. The expected outcome is an
  // informational notice and not an error.
  sim_.QueueFault({.kind = testing::SimFault::kServerError, .status = 2});
  Select("Sales");
  DialogScript script;
  // Two boxes are expected: the question, answered with yes, and then the notice, which takes the
  // default answer.
  script.AnswerBox(wxID_YES).AnswerBox();
  Command(kCmdDelete);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Deleting Association");
  EXPECT_EQ(script.Boxes()[0].text,
            "You are about to remove the authentication association for 'Sales' from the server. Once removed, the "
            "block status for this group will be reset and a new association will be learned the next time this "
            "group is used.\n\nWould you like to continue?");
  EXPECT_EQ(script.Boxes()[1].caption, "Association Deleted");
  EXPECT_EQ(script.Boxes()[1].icon, wxICON_INFORMATION);
  EXPECT_EQ(frame_->Panel().List()->FindItem(-1, "Sales"), -1) << "the list was fetched again";
}

TEST_F(ManagementView, ANoToAPolicysRemovalRemovesNothing) {
  Select("Weekly");
  DialogScript script;
  // Only one answer is queued, and the count below confirms that no second box follows a no.
  script.AnswerBox(wxID_NO);
  Command(kCmdDelete);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Deleting Management Policy");
  EXPECT_EQ(script.Boxes()[0].text, "Are you sure you would like to permanently delete the 'Weekly' management policy?");
  EXPECT_TRUE(Saves().empty());
  EXPECT_NE(frame_->Panel().List()->FindItem(-1, "Weekly"), -1);
}

}  // namespace
}  // namespace Norvane

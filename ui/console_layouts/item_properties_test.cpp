// The item properties sheet on a simulated Master (in the in-process
// readers) against the server simulator: the pages of each kind, the groups
// that may not be removed, blocking duplicates, the policy sent to the
// duplicates before the item is saved, and the session history.
#include "ui/console_layouts/item_properties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/net/management_policy.h"
#include "core/net/server_messages.h"
#include "core/token/card/data_objects.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "platform/busy_lock.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/server-sim/server_sim.h"
#include "testing/token-sim/rig.h"
#include "ui/console_layouts/console_dialogs.h"
#include "ui/console_layouts/console_test_support.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;

// The duplicates' last four bytes, read as one big-endian number, are 0x6341 to 0x6343, the three
// values after the Master's serial.
constexpr char kPin[] = "1357";
constexpr uint32_t kMasterSerial = 0x00006340;
const TokenId kDuplicateA = {0x01, 0x00, 0x00, 0x63, 0x41};
const TokenId kDuplicateB = {0x01, 0x00, 0x00, 0x63, 0x42};
const TokenId kDuplicateC = {0x01, 0x00, 0x00, 0x63, 0x43};

// Opens the sheet's protected controls to the tests and plays the user on them. It adds no logic
// of its own, so what a test sees comes from wxItProperties.
struct ItemDialog : wxItProperties {
  using wxItProperties::wxItProperties;
  using ItemProperties::applyButton_, ItemProperties::blockCheck_, ItemProperties::descriptionLabel_,
      ItemProperties::descriptionText_, ItemProperties::duplicatesList_, ItemProperties::emailText_,
      ItemProperties::groupList_, ItemProperties::historyList_, ItemProperties::notebook_,
      ItemProperties::resetButton_;

  std::vector<std::string> Pages() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < notebook_->GetPageCount(); ++i) names.push_back(notebook_->GetPageText(i).utf8_string());
    return names;
  }
  // The match is case-sensitive and gives wxNOT_FOUND for a missing name, which would be no valid
  // row for Toggle.
  int Row(const std::string& name) const { return groupList_->FindString(wxString::FromUTF8(name), true); }
  // The user flips a group's box.
  void Toggle(int row) {
    // Check() changes the box without sending an event, so the event a real click would cause is
    // built and sent by hand. The box must flip first, as it has by the time a handler hears of a
    // real click.
    groupList_->Check(static_cast<unsigned int>(row), !groupList_->IsChecked(static_cast<unsigned int>(row)));
    wxCommandEvent event(wxEVT_CHECKLISTBOX, groupList_->GetId());
    event.SetEventObject(groupList_);
    event.SetInt(row);
    groupList_->GetEventHandler()->ProcessEvent(event);
  }
  // The event names no row; the tests select the rows they mean before they call this.
  void Activate(wxListCtrl* list) {
    wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
    event.SetEventObject(list);
    list->GetEventHandler()->ProcessEvent(event);
  }
  void ClickReset() { DialogScript::Press(resetButton_->GetParent(), resetButton_->GetId()); }
};

// Gives each test a fresh Master with four groups in a reader, its PIN verified, and a connection
// to a server that knows it. Tests then differ only in the item, its duplicates and the children
// they pass.
class ItemPropertiesTest : public ::testing::Test {
 protected:
  // The wording and the time zone hold for the whole process, so they are set once. The titles
  // expected below contain "Norvane Token", and the history's time text would follow the machine's
  // zone without UTC.
  static void SetUpTestSuite() {
    ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override {
    TokenState s = test::MasterOfItsOwn(kRoleMaster, kMasterSerial, kPin, "Master One");
    masterId_ = test::IdOf(s.profile);
    TokenConfig config;
    // Each group serves a case: Sales lies in the Master's own range, Next Master's just 64 ids
    // on, Kept & Shared has a character that labels treat as a mnemonic, and Everyone has the
    // default id.
    config.groups = {{MasterRangeId(masterId_, 1), "Sales", 1},
                     {Plus64(), "Next Master's", 1},
                     {{0x09, 0x00, 0x00, 0x00, 0x07}, "Kept & Shared", 1},
                     {kDefaultGroupId, "Everyone", 1}};
    // The configuration has to be in the state before the next line moves the state into the
    // simulated token.
    test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
    master_ = std::make_unique<SimulatedTokenOnReader>(0, std::move(s));
    // A fatal failure inside a helper returns only from that helper; this wrapper makes it end
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*master_, gui_.Token()));
    ASSERT_EQ(gui_.Token().VerifyPin(test::Secret(kPin)), kTokenOk);
    {  // The item is the Master: saved under its id once it has registered.
      std::lock_guard lock(world_.server().Logins().mutex);
      testing::SimId id{};
      std::copy(masterId_.begin(), masterId_.end(), id.begin());
      // The subscript alone creates the entry, with default contents.
      world_.server().Logins().identities[id];
    }
    {  // One access through the item, as token and as group.
      // This access stands in the history unless a test replaces the list.
      std::lock_guard lock(world_.server().Histories().mutex);
      testing::SimAccess access;
      access.time = 1765999800;
      access.tokenId = access.groupId = {masterId_.begin(), masterId_.end()};
      access.sessionId = 7;
      world_.server().Histories().accesses = {access};
    }
    // The session lock is held while connecting and released when SetUp returns, so the dialogs
    // find it free.
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    ASSERT_EQ(gui_.Connection().Connect("127.0.0.1", world_.port(), 10000), 0u);
  }
  // Offset 1 is refused for removal and offset 64 is not, so this id tests the far side of the
  // Master's own range.
  TokenId Plus64() const { return MasterRangeId(masterId_, 64); }
  // The item describes the Master itself: its id is the text form of masterId_, so a save of the
  // item can be told from a save for a duplicate by its id.
  VaultItem Token(std::vector<TokenDuplicate> duplicates) const {
    VaultItem item;
    item.kind = kItemToken;
    item.id = FormatTokenId(masterId_);
    item.name = "Master One - Front desk";
    item.email = "desk@example.org";
    item.duplicates = std::move(duplicates);
    return item;
  }
  // Returns a copy made under the server's mutex, so a test can read it at leisure while the
  // server goes on.
  std::vector<testing::SimSave> Saves() {
    std::lock_guard lock(world_.server().Items().mutex);
    return world_.server().Items().saves;
  }
  // The policy a save carried, opened on the Master.
  ManagementPolicy Opened(const testing::SimSave& save) {
    // The checks are EXPECT, not ASSERT, because a function that returns a value cannot use
    // ASSERT. After a failure the caller gets a policy that may hold only defaults.
    ManagementPolicy policy;
    EXPECT_TRUE(save.sealed.has_value());
    if (save.sealed) {
      EXPECT_EQ(OpenManagementPolicy(gui_.Token(), *save.sealed, policy, true), 0u);
    }
    return policy;
  }

  // Members are destroyed from the last to the first, so world_ with its server outlives both the
  // token and the connection in gui_.
  test::ConsoleWorld world_;
  TokenId masterId_{};
  std::unique_ptr<SimulatedTokenOnReader> master_;
  NorvaneGui gui_;  // after the token: its session ends first
  std::vector<VaultItem> children_;
};

// The flag adds the management page to a token only; the two group kinds are given it too and must
// ignore it.
TEST_F(ItemPropertiesTest, PagesByKindAndManagementFlag) {
  struct Case {
    uint32_t kind;
    uint8_t flag;
    std::vector<std::string> pages;
    const char* title;
  } cases[] = {
      {kItemToken, 1, {"General", "Management", "Duplicates", "Access History"}, "Norvane Token Properties"},
      {kItemToken, 0, {"General", "Duplicates", "Access History"}, "Norvane Token Properties"},
      {kItemTokenGroup, 1, {"General", "Access History"}, "Norvane Group Properties"},
      {kItemServerGroup, 1, {"General"}, "Norvane Software Group Properties"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind * 10 + c.flag);
    VaultItem item = Token({{kDuplicateA, false}});
    item.kind = c.kind;
    // The history page is asked for although its index, 3, exists only in the first case. The
    // others have three, two or one page, so the constructor must cope with a page that is not
    // there.
    ItemDialog d(nullptr, item, gui_, ItemProperties::kHistoryPage, &children_, c.flag);
    EXPECT_EQ(d.Pages(), c.pages);
    EXPECT_EQ(d.GetTitle(), c.title);
    const bool group = c.kind != kItemToken;
    EXPECT_EQ(d.emailText_->IsShown(), !group);
    EXPECT_EQ(d.descriptionLabel_->GetLabel(), group ? "Group Name:" : "Description:");
    EXPECT_EQ(d.blockCheck_->IsShown(), c.kind != kItemServerGroup);
    EXPECT_EQ(d.descriptionText_->IsEnabled(), c.kind != kItemServerGroup) << "no history: read-only";
    EXPECT_FALSE(d.applyButton_->IsEnabled());
  }
  DialogScript script;
  // The step is queued beforehand because RunItemProperties returns only once its dialog has
  // closed.
  script.Step([](wxDialog& d) { DialogScript::Press(&d, wxID_OK); });
  EXPECT_EQ(RunItemProperties(gui_, Token({}), 0, children_, 1), 5101) << "through the factory, nothing changed";
}

TEST_F(ItemPropertiesTest, GroupsThatStayAndGroupsThatToggle) {
  VaultItem known, unknown;
  // One child shares its id with the token's Sales group, the other is on no group of the token.
  // The list therefore has five rows, the token's four and Elsewhere, not six.
  known.kind = unknown.kind = kItemTokenGroup;
  known.id = FormatTokenId(MasterRangeId(masterId_, 1));
  known.name = "Sales";
  unknown.id = "81-00-00-77-05";
  unknown.name = "Elsewhere";
  children_ = {known, unknown};
  ItemDialog d(nullptr, Token({{kDuplicateA, false}}), gui_, ItemProperties::kManagementPage, &children_, 1);
  ASSERT_EQ(d.groupList_->GetCount(), 5u);
  std::vector<std::string> ticked;
  for (unsigned int i = 0; i < d.groupList_->GetCount(); ++i)
    if (d.groupList_->IsChecked(i)) ticked.push_back(d.groupList_->GetString(i).utf8_string());
  // Next Master's and Kept & Shared are listed but unticked, since they are on the token and not
  // among the children.
  EXPECT_EQ(ticked, (std::vector<std::string>{"Everyone", "Sales", "Elsewhere"}))
      << "Everyone, the groups the server knows, the one only it knows appended";
  EXPECT_NE(d.Row("Kept & Shared"), wxNOT_FOUND) << "'&' as it is";

  struct Refused {
    const char* group;
    const char* text;
  } refused[] = {{"Everyone", "The Everyone group cannot be removed from this token."},
                 {"Sales", "This group was created by this Master and cannot be removed."}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.group);
    DialogScript script;
    // The answer must be ready before the toggle, because the handler shows its message box
    // modally.
    script.AnswerBox();
    const auto row = static_cast<unsigned int>(d.Row(r.group));
    d.Toggle(static_cast<int>(row));
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Cannot Remove Group");
    EXPECT_EQ(script.Boxes()[0].text, r.text);
    // The refused row is ticked again by a timer, not inside the handler, so events must be pumped
    // until that has happened.
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return d.groupList_->IsChecked(row); })) << "the timer restores it";
    // A refused removal is no change, so there must be nothing to apply.
    EXPECT_FALSE(d.applyButton_->IsEnabled());
  }
  // The Master's id + 64 is an ordinary group; a click on a name toggles it.
  const auto next = static_cast<unsigned int>(d.Row("Next Master's"));
  // The row starts unticked, so this toggle adds the group to the token.
  d.Toggle(static_cast<int>(next));
  EXPECT_TRUE(d.groupList_->IsChecked(next));
  EXPECT_TRUE(d.applyButton_->IsEnabled());
  DialogScript script;
  // The click is tried inside ShowModal because hit testing needs a list that has been laid out
  // and shown.
  script.Step([&](wxDialog& shown) {
    wxCheckListBox* list = d.groupList_;
    list->Update();
    const int height = list->GetItemHeight();
    ASSERT_GT(height, 0);
    wxMouseEvent click(wxEVT_LEFT_DOWN);
    click.SetEventObject(list);
    // The point is the middle of the row, 20 pixels from the right edge and so well clear of the
    // box. With rows 24 high, row 2 is hit at y = 2 * 24 + 12 = 60. This holds for equal row
    // heights and an unscrolled list.
    click.SetPosition(wxPoint(list->GetClientSize().x - 20, static_cast<int>(next) * height + height / 2));
    list->GetEventHandler()->ProcessEvent(click);
    EXPECT_FALSE(list->IsChecked(next)) << "toggled by its name";
    shown.EndModal(wxID_CANCEL);
  });
  d.ShowModal();
}

TEST_F(ItemPropertiesTest, DuplicatesTakeTheOppositeOfTheFirstSelected) {
  ItemDialog d(nullptr, Token({{kDuplicateA, true}, {kDuplicateB, false}, {kDuplicateC, true}}), gui_,
               ItemProperties::kDuplicatesPage, &children_, 1);
  ASSERT_EQ(d.duplicatesList_->GetItemCount(), 3);
  EXPECT_EQ(d.duplicatesList_->GetItemText(0, 1), "Blocked");
  // The first selected row is blocked, so all three become active. B was active already and must
  // stay so; flipping each row by itself would have blocked it.
  for (long row = 0; row < 3; ++row) d.duplicatesList_->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  d.Activate(d.duplicatesList_);
  for (long row = 0; row < 3; ++row) EXPECT_EQ(d.duplicatesList_->GetItemText(row, 1), "Active");
  // No box is scripted: a change to the blocking alone asks nothing and shows no pending note.
  ASSERT_EQ(d.ApplyChanges(), 0);
  const std::vector<testing::SimSave> saves = Saves();
  ASSERT_EQ(saves.size(), 1u) << "no policy: only the item";
  EXPECT_EQ(saves[0].duplicates.size(), 3u);
  // The last byte of a saved entry tells whether the duplicate is blocked.
  for (const auto& entry : saves[0].duplicates) EXPECT_EQ(entry.back(), 0) << "active";
  EXPECT_EQ(saves[0].name, "Master One - Front desk");
}

TEST_F(ItemPropertiesTest, ResetThenApplyWithOneDuplicate) {
  ItemDialog d(nullptr, Token({{kDuplicateA, false}}), gui_, ItemProperties::kManagementPage, &children_, 1);
  // Reset only marks a change in the dialog; nothing reaches the server before ApplyChanges.
  d.ClickReset();
  EXPECT_FALSE(d.resetButton_->IsEnabled());
  DialogScript script;
  script.AnswerBox();  // no selector for one duplicate: only the pending note
  ASSERT_EQ(d.ApplyChanges(), 0);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Changes are Pending");
  EXPECT_NE(script.Boxes()[0].text.find("made to this Norvane will"), std::string::npos);
  const std::vector<testing::SimSave> saves = Saves();
  ASSERT_EQ(saves.size(), 2u) << "the duplicate's policy, then the item";
  EXPECT_EQ(saves[0].id, std::vector<uint8_t>(kDuplicateA.begin(), kDuplicateA.end()));
  const ManagementPolicy sent = Opened(saves[0]);
  // A reset travels as a personalisation to apply with an empty description, whereas a lock
  // carries a description and a PIN.
  EXPECT_TRUE(sent.request.applyPersonalization);
  EXPECT_TRUE(sent.request.description.empty());
  // The sealed policy is bound to one duplicate and one use, which is why each chosen duplicate
  // gets a policy of its own.
  EXPECT_EQ(sent.maximumUses, 1u);
  EXPECT_EQ(sent.targetId, kDuplicateA);
  EXPECT_FALSE(sent.request.replaceGroups) << "the groups were not changed";
  EXPECT_FALSE(saves[1].sealed.has_value());
  EXPECT_EQ(saves[1].id, std::vector<uint8_t>(masterId_.begin(), masterId_.end()));
  // There are no children here, so Everyone is the only ticked group and its id the only one
  // saved.
  EXPECT_EQ(saves[1].groups, (std::vector<std::vector<uint8_t>>{{0, 0, 0, 0, 9}})) << "the checked groups' ids";
  EXPECT_FALSE(d.applyButton_->IsEnabled());
}

TEST_F(ItemPropertiesTest, APendingLockStaysWithItsOwnDuplicate) {
  {  // Duplicate A waits with a lock of its own.
    ManagementPolicy pending;
    pending.request.applyPersonalization = true;
    pending.request.description = "Locked desk";
    pending.request.pin = test::Secret("2468");
    std::vector<uint8_t> sealed;
    // The policy is sealed with the same Master that the dialog uses, so the dialog can open it
    // and merge it.
    ASSERT_EQ(SealManagementPolicy(gui_.Token(), pending, sealed), 0u);
    std::lock_guard lock(world_.server().Items().mutex);
    // The server's key has a zero byte before the token id, so A's key begins 00 01 00 00 63 41.
    testing::SimItemId id{0x00};
    std::copy(kDuplicateA.begin(), kDuplicateA.end(), id.begin() + 1);
    world_.server().Items().policies[id] = {"pending", sealed};
  }
  ItemDialog d(nullptr, Token({{kDuplicateA, false}, {kDuplicateB, false}}), gui_, ItemProperties::kManagementPage,
               &children_, 1);
  // Only the groups are changed, so a lock found in a sent policy can have come only from what was
  // already waiting.
  d.Toggle(d.Row("Next Master's"));
  DialogScript script;
  // Two duplicates bring up the selector. It starts with every row ticked, so OK alone chooses
  // both, and the pending note follows.
  script.Step([](wxDialog& selector) { DialogScript::Press(&selector, wxID_OK); });
  script.AnswerBox();
  ASSERT_EQ(d.ApplyChanges(), 0);
  const std::vector<testing::SimSave> saves = Saves();
  // One save for A, one for B, then the item.
  ASSERT_EQ(saves.size(), 3u);
  const ManagementPolicy a = Opened(saves[0]), b = Opened(saves[1]);
  EXPECT_TRUE(a.request.applyPersonalization);
  EXPECT_EQ(a.request.description, "Locked desk");
  // The four characters of "2468" survive being opened, merged and sealed again.
  EXPECT_EQ(a.request.pin.size(), 4u);
  EXPECT_FALSE(b.request.applyPersonalization) << "A's lock never reaches B";
  EXPECT_EQ(b.request.pin.size(), 0u);
  EXPECT_TRUE(a.request.replaceGroups && b.request.replaceGroups);
  EXPECT_EQ(b.request.groups.size(), 2u) << "Everyone and the one ticked";
}

TEST_F(ItemPropertiesTest, AtMost200GroupsGoIntoThePolicy) {
  for (unsigned n = 0; n < 205; ++n) {
    VaultItem child;
    child.kind = kItemTokenGroup;
    // The last two bytes count in blocks of 64 and keep the final byte from 1 to 64, so no two ids
    // are equal. For n = 204 they are 204 >> 6 = 3 and 1 + 12 = 13.
    child.id = FormatTokenId({0x81, 0x00, 0x01, static_cast<uint8_t>(n >> 6), static_cast<uint8_t>(1 + (n & 0x3F))});
    child.name = "G" + std::to_string(n);
    children_.push_back(child);
  }
  ItemDialog d(nullptr, Token({{kDuplicateA, false}}), gui_, ItemProperties::kManagementPage, &children_, 1);
  // This makes the groups count as changed, so that a policy is sent. With the 205 children and
  // Everyone, well over 200 groups are now ticked.
  d.Toggle(d.Row("Next Master's"));
  DialogScript script;
  script.AnswerBox();
  ASSERT_EQ(d.ApplyChanges(), 0);
  const std::vector<testing::SimSave> saves = Saves();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(Opened(saves[0]).request.groups.size(), 200u);
  // The limit holds for the item's own save as well as for the policy.
  EXPECT_EQ(saves[1].groups.size(), 200u);
}

TEST_F(ItemPropertiesTest, AFailureAtOneDuplicateStopsBeforeTheRest) {
  std::atomic<int> sealedSaves = 0;
  // Every policy save is counted and refused, so a second attempt after the first refusal would
  // show in the count.
  world_.server().SetHandler(MSG_SAVE_POLICY, [&](auto&, auto, auto& reply) {
    ++sealedSaves;
    reply.status = 31;
  });
  ItemDialog d(nullptr, Token({{kDuplicateA, false}, {kDuplicateB, false}}), gui_, ItemProperties::kManagementPage,
               &children_, 1);
  d.ClickReset();
  DialogScript script;
  script.Step([](wxDialog& selector) { DialogScript::Press(&selector, wxID_OK); });
  script.AnswerBox();
  // The server's status comes back unchanged as the result.
  EXPECT_EQ(d.ApplyChanges(), 31);
  EXPECT_EQ(sealedSaves, 1) << "neither B nor the item";
  ASSERT_EQ(script.Boxes().size(), 1u);
  // rfind from position 0 is a test for the prefix; the reason that follows it is left open.
  EXPECT_EQ(script.Boxes()[0].text.rfind("Failed to apply management changes. ", 0), 0u);
  // The changes are still pending, so the user can try again.
  EXPECT_TRUE(d.applyButton_->IsEnabled());
}

TEST_F(ItemPropertiesTest, SessionHistoryFromTheAccessList) {
  {
    std::lock_guard lock(world_.server().Histories().mutex);
    testing::SimHistories& h = world_.server().Histories();
    testing::SimAccess here, elsewhere;
    here.time = 1765999800, here.tokenId = {masterId_.begin(), masterId_.end()}, here.sessionId = 7;
    here.groupId = here.tokenId;
    here.vaultName = "Finance";
    elsewhere = here;
    // Made 1,000,000 seconds later so that it sorts first, and given a vault number of 2^40, too
    // large for 32 bits.
    elsewhere.time = 1766999800, elsewhere.sessionId = 8, elsewhere.vaultNumber = 0x10000000000;
    h.accesses = {here, elsewhere};
    h.sessions[7] = {{1, "x", 100}};
    h.sessions[8] = {{1, "y", 100}};
  }
  ItemDialog d(nullptr, Token({}), gui_, ItemProperties::kHistoryPage, &children_, 1);
  ASSERT_EQ(d.historyList_->GetItemCount(), 2);
  ASSERT_EQ(d.historyList_->GetColumnCount(), 3);
  // 1766999800 is 09:16:40 UTC on that day; the seconds are not shown.
  EXPECT_EQ(d.historyList_->GetItemText(0, 2), "12/29/2025 09:16 AM") << "newest first";
  // Row 1, the older access, goes first and must add no query; row 0, with the large vault number,
  // must add exactly one.
  for (long row : {1L, 0L}) {
    SCOPED_TRACE(row);
    // The lambda gives the mutex back as soon as the count is read; holding it during the
    // activation could block the server's answer.
    const size_t queries = [&] {
      std::lock_guard lock(world_.server().Items().mutex);
      return world_.server().Items().queryBytes.size();
    }();
    d.historyList_->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    DialogScript script;
    script.Step([](wxDialog& session) {
      EXPECT_EQ(session.GetTitle(), "Encrypted Vault Session History");
      session.EndModal(wxID_CANCEL);
    });
    d.Activate(d.historyList_);
    std::lock_guard lock(world_.server().Items().mutex);
    EXPECT_EQ(world_.server().Items().queryBytes.size(), queries + (row == 0 ? 1 : 0))
        << "a server code is resolved first";
  }
}

}  // namespace
}  // namespace Norvane

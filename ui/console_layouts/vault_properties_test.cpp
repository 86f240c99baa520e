// The vault properties sheet on a simulated Master (in the in-process
// readers) against the server simulator's share: the pages it keeps, the
// storage figures, group privileges with an owner and unknown groups, the
// questions before saving, and renaming.
#include "ui/console_layouts/vault_properties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/net/server_messages.h"
#include "core/net/vault_accounts.h"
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

constexpr char kPin[] = "1357";
// Its last byte leaves the Master's own id out of its group range.
constexpr uint32_t kMasterSerial = 0x00006340;
// An id that is in none of the groups written to the token in SetUp, so the sheet has no name for
// it and lists it by its bytes, as 81-00-00-77-05.
const TokenId kForeignGroup = {0x81, 0x00, 0x00, 0x77, 0x05};

// Opens the sheet's protected controls to the tests and drives them as a user would. Tests go
// through events and Apply, so the sheet's own handlers do the work.
struct VaultDialog : wxRvProperties {
  using wxRvProperties::wxRvProperties;
  using VaultProperties::applyButton_, VaultProperties::capacityBytes_, VaultProperties::capacityShort_,
      VaultProperties::descriptionText_, VaultProperties::freeBytes_, VaultProperties::freeShort_,
      VaultProperties::groupList_, VaultProperties::historyList_, VaultProperties::historyPage_,
      VaultProperties::identifierValue_, VaultProperties::nameText_, VaultProperties::notebook_,
      VaultProperties::ownershipCheck_, VaultProperties::sharingPage_, VaultProperties::usedBytes_,
      VaultProperties::usedShort_;

  // FindPage only compares pointers, so this also works for a page the sheet has taken out of the
  // notebook.
  bool HasPage(wxWindow* page) const { return notebook_->FindPage(page) != wxNOT_FOUND; }
  // ProcessEvent runs the handler before it returns. The event carries no row index, so what is
  // activated depends on the rows selected beforehand.
  void Activate(wxListCtrl* list) {
    wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
    event.SetEventObject(list);
    list->GetEventHandler()->ProcessEvent(event);
  }
  // Old selections are cleared first; otherwise rows from an earlier call would be changed along
  // with the new ones. The order of the arguments has no effect: {2, 0, 1} selects the same rows
  // as {0, 1, 2}.
  void Select(std::initializer_list<long> rows) {
    for (long row = 0; row < groupList_->GetItemCount(); ++row) groupList_->SetItemState(row, 0, wxLIST_STATE_SELECTED);
    for (long row : rows) groupList_->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  }
  // Cells come back in display order, so comparing a column checks the sorting as well as the
  // texts.
  std::vector<std::string> Column(wxListCtrl* list, int column) const {
    std::vector<std::string> cells;
    for (long row = 0; row < list->GetItemCount(); ++row) cells.push_back(list->GetItemText(row, column).utf8_string());
    return cells;
  }
};

// Builds a sharing entry in the form the server holds: the id's bytes, then one privilege byte.
// Entry(kForeignGroup, 1) gives 81 00 00 77 05 01, which the sheet shows as Read-Only; 2 is
// Read/Write, and 3 marks the owner when the id is a token's.
std::vector<uint8_t> Entry(const TokenId& id, uint8_t privilege) {
  std::vector<uint8_t> e(id.begin(), id.end());
  e.push_back(privilege);
  return e;
}

// Gives each test its own server, a simulated Master bound to the controller, and a connection
// with the share's account open. Tests change the server's state through WithVaults and then build
// a sheet, since a sheet reads that state in its constructor.
class VaultPropertiesTest : public ::testing::Test {
 protected:
  // Both settings are process-wide, so once per suite is enough. The wording turns up in the
  // message box texts checked below.
  static void SetUpTestSuite() {
    ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token"));
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Runs f with the vaults' mutex held, because the simulated server works on the same state. The
  // plain auto return type yields a copy, so no reference into that state outlives the lock.
  template <typename F>
  auto WithVaults(F f) {
    std::lock_guard lock(world_.server().Vaults().mutex);
    return f(world_.server().Vaults());
  }
  // The order matters: the token's objects are complete before it is moved into the reader, the
  // token is bound before the connection is made, and the account is opened last because that
  // needs both.
  void SetUp() override {
    TokenState s = test::MasterOfItsOwn(kRoleMaster, kMasterSerial, kPin, "Master One");
    masterId_ = test::IdOf(s.profile);
    TokenConfig config;
    // Everyone is configured last but expected first in the list, so the tests can tell the
    // sheet's order from the token's.
    config.groups = {{MasterRangeId(masterId_, 1), "Sales", 1},
                     {MasterRangeId(masterId_, 2), "R&D", 1},
                     {kDefaultGroupId, "Everyone", 1}};
    test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
    master_ = std::make_unique<SimulatedTokenOnReader>(0, std::move(s));
    // A fatal assertion inside the helper would only leave the helper; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*master_, gui_.Token()));
    // The flag is read on every request, so a test can make the history fail and recover without
    // replacing the handler. It is atomic because the handler may run on another thread than the
    // test.
    world_.server().SetHandler(MSG_ACCESS_HISTORY, [this](auto& context, auto request, auto& reply) {
      if (historyFails_) reply.status = 50;
      else testing::SimAccessHistory(context, request, reply);
    });
    WithVaults([&](testing::SimVaults& v) {
      v.account = testing::SimVaultAccount{0, {}, {}, kVaultShare};
      v.label = "Projects";
      v.description = "Shared files";
      v.capacity = 10ull << 30;
      v.freeSpace = 4ull << 30;
      // The value needs five bytes, so an identifier cut to 32 bits would show up in the General
      // page check.
      v.identifier = 0x12345678ABull;
    });
    {
      // The session lock is held for the whole Connect call. The inner block releases it before
      // Open takes it again.
      BusyLockGuard hold(*gui_.Connection().sessionLock);
      ASSERT_EQ(gui_.Connection().Connect("127.0.0.1", world_.port(), 10000), 0u);
    }
    Open(kVaultShare);
  }
  void Open(uint8_t kind) {
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    ASSERT_EQ(gui_.Connection().OpenVaultAccount(gui_.Token(), kind), 0u);
  }
  // Opening a sheet sends one label request of its own, the probe, so tests compare against a
  // count taken earlier and not against zero.
  size_t LabelRequests() {
    return WithVaults([](testing::SimVaults& v) { return v.labelRequests.size(); });
  }
  size_t Updates() {
    return WithVaults([](testing::SimVaults& v) { return v.updates.size(); });
  }
  // Sales: read/write, R&D: none, a group the token does not know, and the
  // Master itself as the owner.
  void ShareWithAnOwnerAndAStranger() {
    // The owner is deliberately not the first entry here, so an update that lists it first shows
    // that the sheet put it there.
    WithVaults([&](testing::SimVaults& v) {
      v.account->entries = {Entry(MasterRangeId(masterId_, 1), 2), Entry(kForeignGroup, 1), Entry(masterId_, 3)};
    });
  }

  // Members are destroyed in reverse order, so being declared first keeps the server alive until
  // the controller and the token are gone.
  test::ConsoleWorld world_;
  TokenId masterId_{};
  std::unique_ptr<SimulatedTokenOnReader> master_;
  NorvaneGui gui_;  // after the token: its session ends first
  std::atomic<bool> historyFails_ = false;
};

TEST_F(VaultPropertiesTest, GeneralPageAndThePagesKept) {
  {
    VaultDialog d(nullptr, gui_, VaultProperties::kSharingPage);
    ASSERT_EQ(d.PopulateResult(), 0);
    EXPECT_EQ(d.GetTitle(), "File Share Properties");
    EXPECT_EQ(d.nameText_->GetValue(), "Projects");
    EXPECT_EQ(d.descriptionText_->GetValue(), "Shared files");
    EXPECT_TRUE(d.nameText_->IsEnabled());
    EXPECT_EQ(d.identifierValue_->GetLabel(), "12345678AB");
    EXPECT_EQ(d.capacityBytes_->GetLabel(), "10,737,418,240  bytes");
    // Used space is capacity less free space: 10,737,418,240 - 4,294,967,296 = 6,442,450,944.
    EXPECT_EQ(d.usedBytes_->GetLabel(), "6,442,450,944  bytes");
    EXPECT_EQ(d.freeBytes_->GetLabel(), "4,294,967,296  bytes");
    EXPECT_FALSE(d.freeShort_->GetLabel().empty());
    EXPECT_TRUE(d.HasPage(d.sharingPage_) && d.HasPage(d.historyPage_));
    EXPECT_EQ(d.notebook_->GetSelection(), VaultProperties::kSharingPage);
    EXPECT_FALSE(d.applyButton_->IsEnabled()) << "filling the texts changes nothing";
  }
  WithVaults([](testing::SimVaults& v) { v.freeSpace = 0; });
  {
    VaultDialog d(nullptr, gui_, 0);
    // With zero free space reported, used space is not worked out as the full capacity: both
    // figures read N/A, and only the capacity stays.
    EXPECT_EQ(d.usedBytes_->GetLabel(), "N/A");
    EXPECT_EQ(d.freeBytes_->GetLabel(), "N/A");
    EXPECT_TRUE(d.usedShort_->GetLabel().empty() && d.freeShort_->GetLabel().empty());
    EXPECT_EQ(d.capacityBytes_->GetLabel(), "10,737,418,240  bytes");
  }
  // No management rights: read-only texts, no sharing page, the probe
  // unreported.
  WithVaults([](testing::SimVaults& v) { v.managementRights = false; });
  {
    VaultDialog d(nullptr, gui_, VaultProperties::kSharingPage);
    EXPECT_FALSE(d.nameText_->IsEnabled());
    EXPECT_FALSE(d.descriptionText_->IsEnabled());
    EXPECT_FALSE(d.HasPage(d.sharingPage_));
    // The sharing page was asked for but is not there, so the sheet falls back to the first page.
    EXPECT_EQ(d.notebook_->GetSelection(), 0);
  }
  WithVaults([](testing::SimVaults& v) { v.managementRights = true; });
  // A failed history: its page goes, unreported.
  historyFails_ = true;
  {
    VaultDialog d(nullptr, gui_, VaultProperties::kHistoryPage);
    EXPECT_FALSE(d.HasPage(d.historyPage_));
    EXPECT_TRUE(d.HasPage(d.sharingPage_));
  }
  historyFails_ = false;
  // Account kind 2: no sharing page even with the rights.
  Open(kVaultSecondShare);
  {
    VaultDialog d(nullptr, gui_, 0);
    EXPECT_TRUE(d.nameText_->IsEnabled());
    EXPECT_FALSE(d.HasPage(d.sharingPage_));
  }
  // A failed information request: never shown, the code for the caller.
  world_.server().SetHandler(MSG_VAULT_INFO, [](auto&, auto, auto& reply) { reply.status = 31; });
  EXPECT_EQ(RunVaultProperties(gui_, 0).loadResult, 31);
}

TEST_F(VaultPropertiesTest, GroupsWithAnOwnerAndAnUnknownGroup) {
  ShareWithAnOwnerAndAStranger();
  VaultDialog d(nullptr, gui_, VaultProperties::kSharingPage);
  ASSERT_EQ(d.PopulateResult(), 0);
  // Known groups are sorted by name and the unknown one follows them, although its text would sort
  // before the letters. The Master's own entry has no row; the ownership box stands for it.
  EXPECT_EQ(d.Column(d.groupList_, 0), (std::vector<std::string>{"Everyone", "R&D", "Sales", "81-00-00-77-05"}));
  EXPECT_EQ(d.Column(d.groupList_, 1), (std::vector<std::string>{"None", "None", "Read/Write", "Read-Only"}));
  EXPECT_TRUE(d.ownershipCheck_->GetValue());
  EXPECT_FALSE(d.ownershipCheck_->IsEnabled()) << "the token owns the vault";

  {  // Declined: nothing changes.
    DialogScript script;
    script.AnswerBox(wxID_NO);
    d.Select({0});
    d.Activate(d.groupList_);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Removing Unknown Groups");
    EXPECT_NE(script.Boxes()[0].text.find("unknown to the Norvane"), std::string::npos) << script.Boxes()[0].text;
    EXPECT_EQ(d.groupList_->GetItemCount(), 4);
    EXPECT_EQ(d.Column(d.groupList_, 1)[0], "None");
    EXPECT_FALSE(d.applyButton_->IsEnabled());
  }
  {  // Accepted: the stranger goes; the first selected row decides for all.
    DialogScript script;
    script.AnswerBox(wxID_YES);
    // The first selected row in list order is Everyone, at None. Its next step, Read-Only, goes to
    // all three rows, so Sales drops from Read/Write.
    d.Select({2, 0, 1});
    d.Activate(d.groupList_);
    EXPECT_EQ(d.Column(d.groupList_, 1), (std::vector<std::string>{"Read-Only", "Read-Only", "Read-Only"}));
    d.Activate(d.groupList_);
    d.Activate(d.groupList_);
    EXPECT_EQ(d.Column(d.groupList_, 1), (std::vector<std::string>{"Manager", "Manager", "Manager"}));
    d.Activate(d.groupList_);
    EXPECT_EQ(d.Column(d.groupList_, 1), (std::vector<std::string>{"None", "None", "None"})) << "manager wraps";
    // From None everywhere, Sales and then Everyone are raised to Read-Only while R&D stays at
    // None. This is the state the update below must carry.
    d.Select({2});
    d.Activate(d.groupList_);
    d.Select({0});
    d.Activate(d.groupList_);
    EXPECT_EQ(script.Boxes().size(), 1u) << "asked once";
  }
  // Everyone with a privilege: declined sends nothing and stays pending.
  {
    DialogScript script;
    script.AnswerBox(wxID_NO);
    // The literal does not fit a signed 32-bit integer, so it is cast to the type Apply returns.
    EXPECT_EQ(d.Apply(), static_cast<int32_t>(0x8010006E));
    EXPECT_EQ(script.Boxes().at(0).caption, "Giving Everyone Access");
    EXPECT_EQ(Updates(), 0u);
    EXPECT_TRUE(d.applyButton_->IsEnabled());
  }
  {
    DialogScript script;
    script.AnswerBox(wxID_YES);
    ASSERT_EQ(d.Apply(), 0);
    EXPECT_FALSE(d.applyButton_->IsEnabled());
  }
  WithVaults([&](testing::SimVaults& v) {
    ASSERT_EQ(v.updates.size(), 1u);
    // Entries after the owner follow the list's row order, and one with an empty id and privilege
    // 0 closes them. The ASSERT above leaves only the lambda when it fails.
    EXPECT_EQ(v.updates[0].entries,
              (std::vector<std::vector<uint8_t>>{Entry(masterId_, 3), Entry(kDefaultGroupId, 1),
                                                 Entry(MasterRangeId(masterId_, 1), 1), Entry({}, 0)}))
        << "the owner first, no unknown group, R&D (none) left out";
  });
}

TEST_F(VaultPropertiesTest, TakingOwnershipAsks) {
  // Another token holds privilege 3, so the box starts clear but can be ticked, unlike when this
  // token is the owner.
  WithVaults([&](testing::SimVaults& v) { v.account->entries = {Entry({0x01, 0, 0, 0x63, 0x99}, 3)}; });
  VaultDialog d(nullptr, gui_, VaultProperties::kSharingPage);
  EXPECT_FALSE(d.ownershipCheck_->GetValue());
  ASSERT_TRUE(d.ownershipCheck_->IsEnabled());
  // SetValue on a check box sends no event, so the click's event is built by hand, with its int
  // set to 1 for checked.
  d.ownershipCheck_->SetValue(true);
  wxCommandEvent check(wxEVT_CHECKBOX, d.ownershipCheck_->GetId());
  check.SetEventObject(d.ownershipCheck_);
  check.SetInt(1);
  d.ownershipCheck_->GetEventHandler()->ProcessEvent(check);
  ASSERT_TRUE(d.applyButton_->IsEnabled());
  {
    DialogScript script;
    script.AnswerBox(wxID_NO);
    EXPECT_EQ(d.Apply(), static_cast<int32_t>(0x8010006E));
    EXPECT_EQ(script.Boxes().at(0).caption, "Changing Vault Ownership");
  }
  EXPECT_EQ(Updates(), 0u);
  DialogScript script;
  script.AnswerBox(wxID_YES);
  // The declined attempt left the change pending, so this second Apply asks again and then sends
  // it.
  ASSERT_EQ(d.Apply(), 0);
  WithVaults([&](testing::SimVaults& v) {
    ASSERT_EQ(v.updates.size(), 1u);
    EXPECT_EQ(v.updates[0].entries.front(), Entry(masterId_, 3)) << "this token the owner";
  });
}

TEST_F(VaultPropertiesTest, NamesAreCheckedAndRenamingBackReachesTheServer) {
  VaultDialog d(nullptr, gui_, 0);
  // Taken after the sheet is built, so its own probe is already counted.
  const size_t probe = LabelRequests();
  for (const char* bad : {"", "a/b", "x|y", "q?"}) {
    SCOPED_TRACE(bad);
    DialogScript script;
    script.AnswerBox();
    // SetValue on a text control sends a text event, unlike ChangeValue, so the sheet marks the
    // name as changed and Apply checks it.
    d.nameText_->SetValue(wxString::FromUTF8(bad));
    EXPECT_EQ(d.Apply(), 123);
    ASSERT_EQ(script.Boxes().size(), 1u);
    EXPECT_EQ(script.Boxes()[0].caption, "Invalid Vault Name");
    EXPECT_EQ(LabelRequests(), probe) << "nothing sent";
  }
  // The name as it was and a new description: an empty name goes out.
  d.nameText_->SetValue("Projects");
  d.descriptionText_->SetValue("Now with more");
  ASSERT_EQ(d.Apply(), 0);
  // Renamed, then back: both names reach the server.
  d.nameText_->SetValue("Archive");
  ASSERT_EQ(d.Apply(), 0);
  d.nameText_->SetValue("Projects");
  // Projects is also the name first read. If Apply still compared with that one, it would leave
  // the name out and the server would keep Archive.
  ASSERT_EQ(d.Apply(), 0);
  WithVaults([&](testing::SimVaults& v) {
    ASSERT_EQ(v.labelRequests.size(), probe + 3);
    EXPECT_FALSE(v.labelRequests[probe].label.has_value());
    EXPECT_EQ(v.labelRequests[probe].description, "Now with more");
    EXPECT_EQ(v.labelRequests[probe + 1].label, "Archive");
    EXPECT_EQ(v.labelRequests[probe + 2].label, "Projects");
    EXPECT_EQ(v.label, "Projects");
  });
  EXPECT_FALSE(d.applyButton_->IsEnabled());
}

TEST_F(VaultPropertiesTest, OkWithoutChangeAndTheSessionHistory) {
  {
    std::lock_guard lock(world_.server().Histories().mutex);
    auto& h = world_.server().Histories();
    testing::SimAccess older, newer;
    older.time = 1765999800, older.tokenId = {1, 0, 0, 0x63, 1}, older.privilege = '2', older.sessionId = 7;
    newer.time = 1766999800, newer.tokenId = {1, 0, 0, 0x63, 2}, newer.privilege = '0', newer.sessionId = 8;
    // Stored oldest first, while the sheet is expected to show the newest first.
    h.accesses = {older, newer};
    h.names = {{{1, 0, 0, 0x63, 1}, "Desk"}, {{1, 0, 0, 0x63, 2}, "Laptop"}};
    h.sessions[7] = {{1, "x", 100}};
  }
  const size_t probes = LabelRequests();
  {
    VaultDialog d(nullptr, gui_, VaultProperties::kHistoryPage);
    DialogScript script;
    // Steps are queued before ShowModal because that call blocks. Activating the row opens the
    // session dialog from within this step; the second step ends it, and only then is OK pressed
    // on the sheet.
    script.Step([&](wxDialog&) {
      EXPECT_EQ(d.Column(d.historyList_, 0), (std::vector<std::string>{"Blocked", "Write"})) << "newest first";
      EXPECT_EQ(d.Column(d.historyList_, 1), (std::vector<std::string>{"Laptop", "Desk"}));
      // ChangeValue sends no text event, so nothing becomes pending and OK still ends as
      // unchanged, yet the session dialog picks up the typed text.
      d.nameText_->ChangeValue("Typed");
      // Row 1 is the older access, whose session 7 is the one given contents above.
      d.historyList_->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
      d.Activate(d.historyList_);
      DialogScript::Press(&d, wxID_OK);
    });
    script.Step([](wxDialog& session) {
      EXPECT_EQ(session.GetTitle(), "Encrypted Vault Session History");
      EXPECT_TRUE(session.FindWindowByLabel("Typed") != nullptr) << "the label field's text as the vault name";
      EXPECT_TRUE(session.FindWindowByLabel("Desk") != nullptr);
      session.EndModal(wxID_CANCEL);
    });
    EXPECT_EQ(d.ShowModal(), 5101) << "nothing changed";
  }
  DialogScript script;
  script.Step([](wxDialog& d) { DialogScript::Press(&d, wxID_OK); });
  const ConsoleDialogEnd end = RunVaultProperties(gui_, 0);
  EXPECT_EQ(end.loadResult, 0);
  EXPECT_EQ(end.endCode, 5101);
  EXPECT_EQ(LabelRequests(), probes + 2) << "only the two sheets' probes";
  EXPECT_EQ(Updates(), 0u);
}

}  // namespace
}  // namespace Norvane

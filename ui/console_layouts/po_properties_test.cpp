// The policy dialog on a simulated Master (in the in-process readers)
// against the server simulator: new policies for a group or a duplicate,
// the checks before saving, the 200-group cap, an unchanged stored policy,
// and the link handed out after a first save.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "platform/busy_lock.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "ui/console_layouts/console_dialogs.h"
#include "ui/console_layouts/console_test_support.h"
#include "ui/console_layouts/policy_properties.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;

// StartMaster builds the token with this PIN and verifies the same constant, so a change here
// keeps both sides in step.
constexpr char kPin[] = "1357";
// The low two bytes, 62 and 01, are also the last two bytes of masterId_ below; change both
// together.
constexpr uint32_t kMasterSerial = 0x00006201;

// Makes the protected controls public for the tests. It overrides nothing and holds no data, so
// what runs is the logic of wxPoProperties itself.
struct PolicyDialog : wxPoProperties {
  using wxPoProperties::wxPoProperties;
  using wxPoProperties::cancelButton_, wxPoProperties::copyButton_, wxPoProperties::duplicateIdText_, wxPoProperties::duplicateLabel_,
      wxPoProperties::emailButton_, wxPoProperties::expiryDate_, wxPoProperties::groupList_,
      wxPoProperties::okButton_, wxPoProperties::passPhraseText_, wxPoProperties::personalizationChoice_,
      wxPoProperties::personalizationLabel_, wxPoProperties::policyNameText_, wxPoProperties::purposeChoice_,
      wxPoProperties::settingsButton_, wxPoProperties::usesSpin_;
};

// Each control made with wxID_ANY gets its own generated id, so the id is read from the button and
// pressed on the button's parent.
void Click(wxWindow* button) { DialogScript::Press(button->GetParent(), button->GetId()); }
// SetSelection sends no event in wxWidgets, so the choice event is built and sent by hand.
// ProcessEvent runs the handlers before it returns, so a test may check the rows right after the
// call.
void Choose(wxChoice* choice, int item) {
  choice->SetSelection(item);
  wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
  event.SetEventObject(choice);
  event.SetInt(item);
  choice->GetEventHandler()->ProcessEvent(event);
}
// Returns the names in row order, so comparing the result also checks how the list is sorted. With
// tickedOnly, unticked rows are left out and the order of the rest stays.
std::vector<std::string> Entries(wxCheckListBox* list, bool tickedOnly = false) {
  std::vector<std::string> names;
  for (unsigned int i = 0; i < list->GetCount(); ++i)
    if (!tickedOnly || list->IsChecked(i)) names.push_back(list->GetString(i).utf8_string());
  return names;
}

class PolicyProperties : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }

  // A Master with the groups given (names kept in its configuration).
  void StartMaster(std::vector<GroupEntry> groups) {
    TokenState s = test::MasterOfItsOwn(kRoleMaster, kMasterSerial, kPin, "Master One");
    // The id must be taken before the state is moved into the reader below.
    masterId_ = test::IdOf(s.profile);
    TokenConfig config;
    config.groups = std::move(groups);
    // The groups are written to the token before it is inserted, so they are already there when
    // the session binds to it.
    test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
    master_ = std::make_unique<SimulatedTokenOnReader>(0, std::move(s));
    // An ASSERT inside a helper only leaves that helper; the wrapper makes this method stop as
    // well. The tests wrap StartMaster for the same reason.
    ASSERT_NO_FATAL_FAILURE(test::InsertAndBind(*master_, gui_.Token()));
    ASSERT_EQ(gui_.Token().VerifyPin(test::Secret(kPin)), kTokenOk);
    // The session lock is held over Connect and released when the method returns.
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    ASSERT_EQ(gui_.Connection().Connect("127.0.0.1", world_.port(), 10000), 0u);
  }
  // Returns four entries: two in the Master's own range, the 09 id that the dialog never lists,
  // and the default group. They are not in alphabetical order, so a sorted list in the dialog
  // cannot come from the input order.
  std::vector<GroupEntry> ThreeGroups() const {
    return {{MasterRangeId(masterId_, 1), "Sales", 1},
            {MasterRangeId(masterId_, 2), "R&D", 1},
            {{0x09, 0x00, 0x00, 0x00, 0x00}, "Kept", 1},
            {kDefaultGroupId, "Everyone", 1}};
  }
  // Counts the saves the server has recorded, not its policies, so a repeated save of the same
  // policy would show. The items are shared with the server, hence its mutex.
  size_t Saves() {
    std::lock_guard lock(world_.server().Items().mutex);
    return world_.server().Items().saves.size();
  }
  std::string Id(unsigned n) const { return FormatTokenId(MasterRangeId(masterId_, n)); }

  // Declared first and so destroyed last: the server outlives the connection held by gui_.
  test::ConsoleWorld world_;
  // ThreeGroups() is evaluated as the argument of StartMaster, before that method assigns this
  // member. The initial value must therefore already equal the id of the token, or the group ids
  // would belong to another Master.
  TokenId masterId_ = {kRoleMaster, 0, 0, 0x62, 0x01};
  std::unique_ptr<SimulatedTokenOnReader> master_;
  NorvaneGui gui_;  // after the token: its session ends first
};

// No dialog is shown here: the constructor alone has to load the data, select the purpose, tick
// the groups and hide rows, and each block checks its result directly.
TEST_F(PolicyProperties, NewPoliciesForAGroupOrADuplicate) {
  ASSERT_NO_FATAL_FAILURE(StartMaster(ThreeGroups()));
  {  // A group the Master holds: ticked, the rows hidden.
    // The last argument is false, so the id is taken as a group to distribute. Id(2) is the entry
    // named R&D.
    PolicyDialog d(nullptr, gui_, "127.0.0.1", world_.port(), Id(2), "R&D tokens", false);
    ASSERT_EQ(d.LoadResult(), 0);
    EXPECT_EQ(Entries(d.groupList_), (std::vector<std::string>{"Everyone", "R&D", "Sales"}))
        << "09-00-00-00-00 is never listed; '&' shows as it is";
    EXPECT_EQ(Entries(d.groupList_, true), std::vector<std::string>{"R&D"});
    EXPECT_EQ(d.purposeChoice_->GetStringSelection(), "Distribute Groups to Norvanes");
    EXPECT_FALSE(d.personalizationLabel_->IsShown());
    EXPECT_FALSE(d.duplicateLabel_->IsShown());
    EXPECT_EQ(d.PolicyName(), "R&D tokens");
  }
  {  // A group it lacks: the name is emptied.
    // No entry of ThreeGroups has this id. The suggested name goes with the missing group, so
    // "Other" must not stay in the field.
    PolicyDialog d(nullptr, gui_, "127.0.0.1", world_.port(), "81-77-77-77-77", "Other", false);
    EXPECT_EQ(d.PolicyName(), "");
    EXPECT_TRUE(Entries(d.groupList_, true).empty());
  }
  {  // A duplicate: the source token's groups ticked.
    const TokenId source = {0x01, 0x00, 0x00, 0x62, 0x10};
    {
      // The block ends the lock before the dialog is built, so the server can use its items while
      // the constructor asks for the source's groups.
      std::lock_guard lock(world_.server().Items().mutex);
      const TokenId sales = MasterRangeId(masterId_, 1);
      testing::SimChild child;
      child.id = {sales.begin(), sales.end()};
      child.name = "Sales";
      // The key repeats the bytes of source; if the two differ, the server has no groups for the
      // id the dialog asks about and nothing gets ticked.
      world_.server().Items().children[{0x01, 0x00, 0x00, 0x62, 0x10}] = {child};
    }
    PolicyDialog d(nullptr, gui_, "127.0.0.1", world_.port(), FormatTokenId(source), "", true);
    ASSERT_EQ(d.LoadResult(), 0);
    EXPECT_EQ(d.purposeChoice_->GetStringSelection(), "Duplicate a registered Norvane");
    EXPECT_TRUE(d.duplicateLabel_->IsShown());
    EXPECT_TRUE(d.personalizationLabel_->IsShown());
    EXPECT_EQ(d.duplicateIdText_->GetValue(), "01-00-00-62-10");
    EXPECT_EQ(Entries(d.groupList_, true), std::vector<std::string>{"Sales"});
  }
  {  // A plain new policy: register, personalisation row only, Settings off.
    // An empty id with duplicate unset names neither a group nor a token, which leaves the
    // register purpose. The spin control then shows kMinimumUses, 1.
    PolicyDialog d(nullptr, gui_, "127.0.0.1", world_.port(), "", "", false);
    EXPECT_EQ(d.purposeChoice_->GetStringSelection(), "Register new Norvanes");
    EXPECT_TRUE(d.personalizationLabel_->IsShown());
    EXPECT_FALSE(d.duplicateLabel_->IsShown());
    EXPECT_FALSE(d.settingsButton_->IsEnabled());
    EXPECT_EQ(d.usesSpin_->GetValue(), 1);
  }
}

// The refusals follow the order of the checks: name, date, personalization or duplicate id, then
// groups. Each step repairs only the field just refused, so the next click reaches the next check.
TEST_F(PolicyProperties, ChecksBeforeSavingThenSavedAndReopenedUnchanged) {
  ASSERT_NO_FATAL_FAILURE(StartMaster(ThreeGroups()));
  {
  PolicyDialog d(nullptr, gui_, "127.0.0.1", world_.port(), "", "", false);
  DialogScript script;
  // Presses OK and expects exactly one message box, with the dialog still open afterwards. A step
  // passed as then is queued behind the answer and handles a dialog that opens after the box.
  auto expectRefusal = [&](const char* caption, const char* text, std::function<void(wxDialog&)> then = {}) {
    const size_t before = script.Boxes().size();
    // Queued before the click, because a modal box waits for its answer as soon as it opens.
    script.AnswerBox();
    if (then) script.Step(then);
    Click(d.okButton_);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return script.Boxes().size() > before; }));
    ASSERT_EQ(script.Boxes().size(), before + 1);
    EXPECT_EQ(script.Boxes().back().caption, caption);
    EXPECT_EQ(script.Boxes().back().text, text);
    EXPECT_TRUE(d.IsModal());
  };
  // Only queued here; it runs once ShowModal below has started the dialog's event loop.
  script.Step([&](wxDialog&) {
    expectRefusal("Invalid Policy Name", "A policy name must be specified in order to continue.");
    d.policyNameText_->SetValue("Front desk");
    // Yesterday is the nearest date that has already passed.
    d.expiryDate_->SetValue(wxDateTime::Today() - wxDateSpan::Day());
    expectRefusal("Invalid Expiration Date",
                  "The expiration date for this policy has already passed. Please choose a later date in order to "
                  "continue.");
    d.expiryDate_->SetValue(wxDateTime::Today() + wxDateSpan::Days(3));
    // Lock now without its data: the warning, then the lock dialog.
    Choose(d.personalizationChoice_, 1);
    // With the first choice the button is off, as the plain new policy above shows; picking the
    // second one enables it.
    EXPECT_TRUE(d.settingsButton_->IsEnabled());
    bool lockShown = false;
    expectRefusal("Missing Personalization Info",
                  "Personalization info for the remote Norvane has not yet been specified. Please enter this data "
                  "in order to continue.",
                  [&](wxDialog& lock) {
                    lockShown = true;
                    DialogScript::Press(&lock, wxID_CANCEL);
                  });
    // expectRefusal returns once the warning is recorded, which can be before the lock dialog has
    // opened. Waiting here makes sure its step has run while lockShown still exists.
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return lockShown; }));
    // Going back to the first choice drops the need for lock data, so the duplicate id is the next
    // thing refused.
    Choose(d.personalizationChoice_, 0);
    Choose(d.purposeChoice_, 2);
    // Four pairs make 11 characters, while a full id has five pairs and 14 characters.
    d.duplicateIdText_->SetValue("01-02-03-04");
    expectRefusal("Invalid Duplicate ID", "Please enter a valid duplicate ID in order to continue.");
    // The bad duplicate id stays in its field, yet the next refusal is about groups: that field
    // only counts for the duplicate purpose.
    Choose(d.purposeChoice_, 1);
    EXPECT_FALSE(d.personalizationLabel_->IsShown());
    expectRefusal("No Group Selected",
                  "At least one group must be selected for group distribution policies. Please select a group in "
                  "order to continue.");
    EXPECT_EQ(Saves(), 0u) << "nothing reached the server";
    // Rows are sorted as Everyone, R&D, Sales, so R&D is row 1. Check() sends no event, so the
    // save has to read the ticks from the list itself.
    d.groupList_->Check(1);  // R&D
    d.usesSpin_->SetValue(25);
    script.AnswerBox();
    Click(d.okButton_);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return !d.IsModal(); }));
  });
  // Runs the queued step and returns when the accepted save has ended the dialog.
  EXPECT_EQ(d.ShowModal(), wxID_OK);
  ASSERT_EQ(script.Boxes().back().caption, "New Policy Created");
  }
  ASSERT_EQ(Saves(), 1u);
  std::string id;
  {
    std::lock_guard lock(world_.server().Items().mutex);
    ASSERT_EQ(world_.server().Items().policies.size(), 1u);
    // key and stored refer into the server's map, so they are used only under the lock, and the id
    // leaves the block as a copied string.
    const auto& [key, stored] = *world_.server().Items().policies.begin();
    EXPECT_EQ(stored.name, "Front desk");
    char text[32];
    // A policy id has six bytes, one more than a token id. Its text takes 17 characters plus the
    // terminator, well within the 32.
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", key[0], key[1], key[2], key[3], key[4], key[5]);
    id = text;
  }

  // Opened again: as saved; OK without a change saves nothing and ends 5101.
  PolicyDialog stored(nullptr, gui_, "127.0.0.1", world_.port(), id);
  ASSERT_EQ(stored.LoadResult(), 0);
  EXPECT_EQ(stored.PolicyName(), "Front desk");
  EXPECT_EQ(stored.purposeChoice_->GetSelection(), 1);
  EXPECT_EQ(Entries(stored.groupList_, true), std::vector<std::string>{"R&D"});
  EXPECT_EQ(stored.usesSpin_->GetValue(), 25);
  DialogScript again;
  again.Step([&](wxDialog&) {
    Click(stored.okButton_);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return !stored.IsModal(); }));
  });
  // OK was pressed, but the end code follows saved_, which stays false when there was nothing to
  // save.
  EXPECT_EQ(stored.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(Saves(), 1u);
}

TEST_F(PolicyProperties, AtMost200GroupsInListOrder) {
  std::vector<GroupEntry> many;
  for (unsigned n = 1; n <= 205; ++n) {
    // Zero padding makes name order equal number order: G010 comes after G009, not after G001.
    // Four characters and the terminator fit in the eight.
    char name[8];
    std::snprintf(name, sizeof name, "G%03u", n);
    // The number is spread over the last two id bytes, high byte first: 205 gives 00 and CD, so
    // each id is different.
    many.push_back({{0x81, 0x00, 0x62, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, name, 1});
  }
  ASSERT_NO_FATAL_FAILURE(StartMaster(many));
  PolicyDialog d(nullptr, gui_, "127.0.0.1", world_.port(), "", "Many", false);
  // The list itself is not capped; the limit applies only when the policy is saved.
  ASSERT_EQ(d.groupList_->GetCount(), 205u);
  Choose(d.purposeChoice_, 1);
  for (unsigned int i = 0; i < 205; ++i) d.groupList_->Check(i);
  DialogScript script;
  // Called directly, without showing the dialog. Too many groups is no refusal: the result is
  // still 0.
  ASSERT_EQ(d.SavePolicy(), 0);
  std::string id;
  {
    std::lock_guard lock(world_.server().Items().mutex);
    const auto& key = world_.server().Items().policies.begin()->first;
    char text[32];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", key[0], key[1], key[2], key[3], key[4], key[5]);
    id = text;
  }
  PolicyDialog stored(nullptr, gui_, "127.0.0.1", world_.port(), id);
  ASSERT_EQ(stored.LoadResult(), 0);
  const std::vector<std::string> ticked = Entries(stored.groupList_, true);
  // This is kMaxPolicyGroups. Rows 0 to 199 were kept, and G201 to G205 were left out without a
  // message.
  ASSERT_EQ(ticked.size(), 200u);
  EXPECT_EQ(ticked.front(), "G001");
  EXPECT_EQ(ticked.back(), "G200");
}

TEST_F(PolicyProperties, LinkHandedOutAfterTheFirstSave) {
  ASSERT_NO_FATAL_FAILURE(StartMaster(ThreeGroups()));
  // Keeps its own strings, since the views handed to the e-mail action need not outlive the call.
  struct Mail {
    std::string subject;
    VaultUrl link;
    std::string note;
  };
  std::vector<Mail> mails;
  std::vector<VaultUrl> copies;
  // The installed actions are shared by the whole process and these refer to mails and copies, so
  // they must not be called after this test has returned.
  InstallPolicyLinkActions({[&](std::string_view subject, std::string_view lead, const VaultUrl& link,
                                std::string_view note) {
                              EXPECT_TRUE(lead.empty());
                              mails.push_back({std::string(subject), link, std::string(note)});
                              return 0;
                            },
                            [&](const VaultUrl& link) {
                              copies.push_back(link);
                              return 0;
                            }});
  {
  PolicyDialog d(nullptr, gui_, "127.0.0.1", world_.port(), "", "Lobby", false);
  DialogScript script;
  script.Step([&](wxDialog&) {
    // The policy is new and has no id yet, so it must be saved before a link to it can exist.
    Click(d.emailButton_);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return !mails.empty(); }));
    EXPECT_EQ(Saves(), 1u) << "saved first";
    Click(d.copyButton_);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return !copies.empty(); }));
    EXPECT_EQ(Saves(), 1u) << "nothing changed since";
    EXPECT_TRUE(d.IsModal());
    Click(d.cancelButton_);
  });
  // Cancel was pressed, yet the end code is OK because saved_ was set by the e-mail button.
  EXPECT_EQ(d.ShowModal(), wxID_OK) << "saved during the dialog";
  }
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "Norvane Policy: Lobby");
  EXPECT_EQ(mails[0].link.type, VAULT_URL_MANAGEMENT);
  EXPECT_EQ(mails[0].link.host, "127.0.0.1");
  EXPECT_EQ(mails[0].link.port, world_.port());
  EXPECT_EQ(mails[0].link.value, "03-00-00-00-00-01") << "the id the server gave";
  EXPECT_EQ(mails[0].note,
            "The Norvane software must be installed to use the link above. Make sure the link is unbroken and "
            "complete. Copy and Paste the entire link into NorvaneVault Explorer if necessary.");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], mails[0].link);

  // Without a link module: reported as not supported.
  InstallPolicyLinkActions({});
  // The earlier actions have been replaced by an empty set, so copying now has no function to
  // call.
  PolicyDialog other(nullptr, gui_, "127.0.0.1", world_.port(), "", "Annex", false);
  DialogScript second;
  second.Step([&](wxDialog&) {
    second.AnswerBox();
    Click(other.copyButton_);
    EXPECT_TRUE(DialogScript::PumpUntil([&] { return !second.Boxes().empty(); }));
    Click(other.cancelButton_);
  });
  // The save before the copy succeeded, so the failed link does not change the end code.
  EXPECT_EQ(other.ShowModal(), wxID_OK);
  // The failure is the only box: a save started by a link button does not announce the new policy.
  ASSERT_EQ(second.Boxes().size(), 1u);
  EXPECT_EQ(second.Boxes()[0].caption, "Operation Failed");
  // rfind with position 0 is a prefix test; the reason that follows the prefix may have any
  // wording.
  EXPECT_EQ(second.Boxes()[0].text.rfind("Failed to add link to clipboard. ", 0), 0u) << second.Boxes()[0].text;
}

TEST_F(PolicyProperties, MadeAndShownThroughTheFactory) {
  ASSERT_NO_FATAL_FAILURE(StartMaster(ThreeGroups()));
  // Goes in as the suggested name and is overwritten with the field's final text.
  std::string name = "Suggested";
  {
    DialogScript script;
    // RunNewPolicy makes the dialog itself and returns only after it has ended, so a queued step
    // is the way to reach its controls.
    script.Step([](wxDialog& d) {
      auto& dialog = static_cast<PolicyDialog&>(static_cast<wxPoProperties&>(d));
      dialog.policyNameText_->SetValue("Renamed");
      Click(dialog.okButton_);
    });
    script.AnswerBox();  // "New Policy Created"
    const ConsoleDialogEnd end = RunNewPolicy(gui_, "127.0.0.1", world_.port(), name, "", false);
    EXPECT_EQ(end.loadResult, 0);
    EXPECT_EQ(end.endCode, wxID_OK);
  }
  EXPECT_EQ(name, "Renamed");
  // A policy the server does not have: its load result, nothing shown.
  DialogScript none;
  // This test saved only one policy, and not under this id, so the load fails and its result is
  // passed on to the caller.
  const ConsoleDialogEnd missing = RunPolicyProperties(gui_, "127.0.0.1", world_.port(), "03-00-00-00-00-77");
  EXPECT_EQ(missing.loadResult, 2);
  // A soft-token link with a Master's id: nothing asked.
  VaultUrl link;
  link.type = VAULT_URL_SOFTTOKEN;
  link.value = "81A2B3C4D5&cnt=0000002A";
  // No answer is queued, so the refusal has to come before any dialog opens.
  EXPECT_EQ(RunSoftTokenLink(gui_, link), 87);
}

}  // namespace
}  // namespace Norvane

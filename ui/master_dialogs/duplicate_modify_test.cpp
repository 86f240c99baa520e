// Duplication and modification on simulated tokens in the in-process
// readers: the operator in reader 0, sources and targets beside it. What
// reaches a token is read from the simulator. In-process readers report no
// reader changes, so the tests run a dialog's refresh where its poll would.
#include <gtest/gtest.h>
#include <wx/button.h>

#include <memory>
#include <string>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/card/groups.h"
#include "core/token/card/mass_storage.h"
#include "core/token/card/piv_slots.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/mass_storage.h"
#include "testing/token-sim/rig.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/master_dialogs/duplicate_token.h"
#include "ui/master_dialogs/flash_layout.h"
#include "ui/master_dialogs/master_dialogs_test_support.h"
#include "ui/master_dialogs/modify_token.h"
#include "ui/master_dialogs/registration_request.h"
#include "ui/signin_prompt/prompt_test_support.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;
using A = PromptTestAccess;

constexpr char kPin[] = "1357";
// Differs from the operator's kPin, so that a mix-up of the two PINs makes a verification fail
// instead of passing unnoticed.
constexpr char kHolderPin[] = "2468";
constexpr char kAnswer[] = "Rex";
constexpr uint32_t kOperatorSerial = 0x00005701;
// PUT DATA, the command that writes a data object. Writes counts it in a token's log, so a count
// of 0 shows that no object was written since the log was last cleared.
constexpr uint8_t kInsPutData = 0xDB;
constexpr uint8_t kRoleUser = 0x01;

// A blank token as issued: an empty description.
TokenState Blank(uint32_t serial, uint8_t role = kRoleUser, uint8_t firmware = 114) {
  TokenState s = test::FactoryToken(role, serial, firmware);
  test::SetObject(s, kTagDescription, {});
  return s;
}

TokenConfig ConfigOf(SimulatedTokenOnReader& sim) { return test::ConfigOn(sim.token()); }
size_t Writes(SimulatedTokenOnReader& sim) { return TokenSim::Commands(sim, kInsPutData).size(); }
TokenId IdOfSim(SimulatedTokenOnReader& sim) { return test::IdOf(sim.token().Profile()); }
// Compares the id alone; a group of the same name from another Master's range does not match.
bool HasGroup(const TokenConfig& c, const TokenId& id) {
  return std::any_of(c.groups.begin(), c.groups.end(), [&](const GroupEntry& g) { return g.id == id; });
}

// Check sends no event in wx, so the one a user's click would cause is sent by hand. The row
// changes first, because the handler looks at the new state and may set it back. ProcessEvent
// returns after the handler has run, so the caller can test the outcome at once.
void Toggle(wxCheckListBox* list, unsigned int row) {
  list->Check(row, !list->IsChecked(row));
  wxCommandEvent event(wxEVT_CHECKLISTBOX, list->GetId());
  event.SetEventObject(list);
  event.SetInt(static_cast<int>(row));
  list->GetEventHandler()->ProcessEvent(event);
}
int RowOf(wxCheckListBox* list, const char* name) { return list->FindString(name); }

// The sign-in prompt of the target's holder: PIN (and answer), then OK.
void AnswerPrompt(wxDialog& d, const char* pin, const char* answer = nullptr) {
  // The PIN field may appear some time after the prompt opens, hence the wait. When it does not
  // come, the prompt is ended with 0 so that the dialog behind it goes on and the test fails
  // instead of hanging.
  if (!DialogScript::PumpUntil([&] { return A::Pin(d)->IsShown() && A::Pin(d)->IsEnabled(); })) return d.EndModal(0);
  test::TypePin(d, pin);
  if (answer != nullptr) A::Answer(d)->SetValue(answer);
  DialogScript::Press(&d, PortalPinPrompt::kOkId);
}

class DuplicateModifyTest : public MasterDialogsFixture {
 protected:
  // The operator with the groups "Sales" and "R&D" and "Everyone".
  void StartOperator(uint8_t role, uint8_t firmware = 114) {
    InsertOperator(WithOperatorGroups(test::MasterOfItsOwn(role, kOperatorSerial, kPin, "Master One", firmware)), kPin);
  }
  // Programs the token in `sim` from `by` (the operator when null).
  void Program(SimulatedTokenOnReader& sim, ProgramTokenRequest& request, NrUsbToken* by = nullptr) {
    NrUsbToken target;
    ASSERT_EQ(target.SelectToken(IdOfSim(sim)), kTokenOk);
    ASSERT_EQ((by ? *by : master_).ProgramToken(request, target), kTokenOk);
    // The log is emptied after the programming, so that Writes later counts what the dialog under
    // test sent and not this preparation. A failed assertion above returns before this line.
    sim.token().ClearLog();
  }
  // A token registered to the operator in `reader`, personalised as
  // `description` with kHolderPin when that is not empty.
  SimulatedTokenOnReader& Registered(size_t reader, TokenState state, const char* description = "",
                                     std::vector<GroupEntry> groups = {}) {
    SimulatedTokenOnReader& sim = Plug(reader, std::move(state));
    ProgramTokenRequest request;
    request.operation = kProgramRegister;
    request.groups = std::move(groups);
    // An empty description leaves the token registered but not personalised: the request then
    // carries neither a description nor a PIN.
    if (*description != 0) {
      request.applyPersonalization = true;
      request.description = description;
      request.pin = test::Secret(kHolderPin);
    }
    Program(sim, request);
    return sim;
  }
};

// --- Duplication ---------------------------------------------------------------

TEST_F(DuplicateModifyTest, DuplicationListsAndRefusalsWriteNothing) {
  // Five clicks are refused for five states: nothing chosen, the same token on both sides, an
  // unregistered source, a personalised target, and a target that holds a certificate. The boxes
  // must come in this order, and the three tokens must see no write.
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& dup = dynamic_cast<wxDuplicateToken&>(d);
    EXPECT_EQ(d.GetTitle(), "Duplicate a Norvane");
    // With the operator alone in the readers both lists hold a single row, a prompt text that
    // stands for no token.
    ASSERT_EQ(dup.sourceList_->GetCount(), 1u);
    EXPECT_EQ(dup.sourceList_->GetString(0), "Please connect a token to duplicate...");
    ASSERT_EQ(dup.targetList_->GetCount(), 1u);
    EXPECT_EQ(dup.targetList_->GetString(0), "Please connect a blank token...");
    EXPECT_EQ(dup.sourceStatus_->GetLabel(), "none");
    Click(dup.applyButton_);  // both ids all zero

    SimulatedTokenOnReader& blank = Plug(1, Blank(0x5711));
    SimulatedTokenOnReader& source = Registered(2, test::FactoryToken(kRoleUser, 0x5712), "Pat Doe");
    // The tokens were plugged in with the dialog open, so the lists still show their prompt texts
    // until this call.
    dup.RefreshTokenList();
    const wxString sourceEntry = "Norvane - Pat Doe - " + FormatTokenId(IdOfSim(source));
    const wxString blankEntry = "Norvane - Not yet personalized. - " + FormatTokenId(IdOfSim(blank));
    EXPECT_EQ(dup.sourceList_->GetStringSelection(), sourceEntry) << "the personalised one";
    EXPECT_EQ(dup.targetList_->GetStringSelection(), blankEntry) << "moved off the source";
    EXPECT_EQ(dup.sourceStatus_->GetLabel(), "Currently registered (Master One)");
    EXPECT_EQ(dup.SourceId(), IdOfSim(source));
    EXPECT_EQ(dup.TargetId(), IdOfSim(blank));

    // The same token on both sides.
    Choose(dup.targetList_, dup.targetList_->FindString(sourceEntry));
    Click(dup.applyButton_);
    // An unregistered source.
    Choose(dup.sourceList_, dup.sourceList_->FindString(blankEntry));
    Choose(dup.targetList_, dup.targetList_->FindString(sourceEntry));
    Click(dup.applyButton_);
    // A personalised target.
    Choose(dup.sourceList_, dup.sourceList_->FindString(sourceEntry));
    SimulatedTokenOnReader& other = Registered(3, test::FactoryToken(kRoleUser, 0x5713), "Kim Lee");
    dup.RefreshTokenList();
    Choose(dup.targetList_, dup.targetList_->FindString("Norvane - Kim Lee - " + FormatTokenId(IdOfSim(other))));
    Click(dup.applyButton_);
    // A blank target with one slot certificate.
    blank.token().WithState(
        [](TokenState& s) { test::SetObject(s, SlotCertificateTag(0, true), {0x70, 0x03, 0x01, 0x02, 0x03}); });
    Choose(dup.targetList_, dup.targetList_->FindString(blankEntry));
    Click(dup.applyButton_);
    // Registered empties the log of its token and the certificate was set directly in the
    // simulator, so a write counted here could come from the dialog alone.
    for (SimulatedTokenOnReader* sim : {&blank, &source, &other}) EXPECT_EQ(Writes(*sim), 0u);
    // With the operator's token gone the refresh ends the dialog with kEndReopen. That end arrives
    // later, so the step waits for it.
    RemoveOperator();
    dup.RefreshTokenList();
    AwaitEnd(d);
  });
  // Script steps are taken in the order they were queued: the step above drives the dialog, and
  // these answer the message boxes that its five clicks open.
  for (int i = 0; i < 5; ++i) script.AnswerBox();
  wxDuplicateToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndReopen);
  // Fatal, because the lines below index into the boxes and would read past the end if one were
  // missing.
  ASSERT_EQ(script.Boxes().size(), 5u);
  EXPECT_EQ(script.Boxes()[0].caption, "Invalid Token Selection");
  // Two empty lists end in the same refusal as one token on both sides, since both ids are all
  // zero and therefore equal.
  EXPECT_EQ(script.Boxes()[0].text,
            "The duplicate source and target tokens cannot be the same. Please choose a different source or target.");
  EXPECT_EQ(script.Boxes()[1].caption, "Invalid Token Selection");
  EXPECT_EQ(script.Boxes()[2].caption, "Missing Registered Master");
  EXPECT_EQ(script.Boxes()[3].caption, "Already Personalized");
  EXPECT_EQ(script.Boxes()[3].text,
            "The duplicate target Norvane has already been personalized. Before it can become a duplicate it must "
            "first be cleared.\n\nClick the \"Different Operation\" button for the option to clear this Norvane, or "
            "select a different Norvane.");
  EXPECT_EQ(script.Boxes()[4].caption, "Already Provisioned");
}

TEST_F(DuplicateModifyTest, DuplicationWritesTheSourcesIdentityGroupsAndLevel) {
  // The source's identity, groups and Master records must arrive on the target, while the security
  // level and its offline limits come from the dialog's controls and not from the source.
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  const TokenId sales = MasterRangeId(operatorId_, 1);
  SimulatedTokenOnReader& source =
      Registered(1, test::FactoryToken(kRoleUser, 0x5721), "Pat Doe", {{sales, "Sales", 1}});
  SimulatedTokenOnReader& target = Plug(2, Blank(0x5722));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& dup = dynamic_cast<wxDuplicateToken&>(d);
    ASSERT_EQ(dup.SourceId(), IdOfSim(source));
    ASSERT_EQ(dup.TargetId(), IdOfSim(target));
    // The list position of a level is not its code, so LevelIndex looks it up. The handler has to
    // run, because the offline limits appear with this level.
    Choose(dup.securityLevel_, LevelIndex(dup.securityLevel_, kLevelPinAndOccasionalApproval));
    EXPECT_TRUE(dup.usesLabel_->IsShown());
    // 1965 lies before the epoch of 1970 and has no positive time value. The dialog accepts it,
    // and the token receives kFarOfflineDeadline, as checked below.
    dup.offlineDeadline_->SetValue(wxDateTime(1, wxDateTime::Jan, 1965));
    dup.maxOfflineUses_->SetValue(2);
    Click(dup.applyButton_);
    EXPECT_NE(dup.targetList_->FindString("Norvane - Not yet personalized. - " + FormatTokenId(IdOfSim(target))),
              wxNOT_FOUND)
        << "rebuilt; not personalised by the duplication";
    // A finished duplication leaves the dialog open for the next token, so the step has to end it.
    d.EndModal(kEndCancel);
  });
  script.AnswerBox();
  wxDuplicateToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Duplication Complete");
  EXPECT_EQ(script.Boxes()[0].text, "The duplicate Norvane was successfully created.");

  const TokenConfig copy = ConfigOf(target), original = ConfigOf(source);
  EXPECT_TRUE(copy.keyRecord2 == original.keyRecord2);
  EXPECT_TRUE(copy.keyRecord3 == original.keyRecord3);
  EXPECT_EQ(copy.masterName, original.masterName);
  EXPECT_TRUE(HasGroup(copy, sales));
  EXPECT_EQ(copy.typeCode, kLevelPinAndOccasionalApproval);
  EXPECT_EQ(copy.offlineDeadline, kFarOfflineDeadline) << "a date before 1970";
  EXPECT_EQ(copy.maxOfflineUses, 2);
  const TokenId sourceId = IdOfSim(source);
  // The object holds the source's id and not the target's own. Reading a missing key through
  // operator[] gives an empty value, so an object that was not written fails the comparison.
  EXPECT_EQ(target.token().WithState([](TokenState& s) { return s.values["do.5fc501"]; }),
            test::Bytes(sourceId.begin(), sourceId.end()));
}

// A GrandMaster duplicating Masters: one below firmware 112 gives its
// records only under its PIN, asked through the sign-in prompt.
TEST_F(DuplicateModifyTest, AnOldMasterSourceIsOpenedWithItsPin) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleGrandMaster));
  // Firmware 111 is the last below the limit of 112, so this source still needs its PIN. A
  // GrandMaster duplicates Masters, hence the blank target of the same role.
  SimulatedTokenOnReader& old = Registered(1, test::FactoryToken(kRoleMaster, 0x5731, 111), "Old Master");
  SimulatedTokenOnReader& target = Plug(2, Blank(0x5730, kRoleMaster));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& dup = dynamic_cast<wxDuplicateToken&>(d);
    ASSERT_EQ(dup.SourceId(), IdOfSim(old));
    ASSERT_EQ(dup.TargetId(), IdOfSim(target));
    // The prompt accepts the PIN, but the script changes it on the token before the dialog uses
    // it. The dialog's own verification then fails, and the target must be left unwritten.
    Click(dup.applyButton_);  // the PIN changed after the prompt
    EXPECT_EQ(Writes(target), 0u);
    Click(dup.applyButton_);  // and with the right one
    d.EndModal(kEndCancel);
  });
  // The steps follow the two clicks: prompt and failure box for the first, prompt and success box
  // for the second.
  script.Step([&](wxDialog& d) {
    AnswerPrompt(d, kHolderPin);
    // The change has to wait until the prompt has closed. Made earlier, it would let the prompt
    // itself refuse the PIN, and the dialog's own check would not be reached.
    if (DialogScript::PumpUntil([&] { return !d.IsModal(); }))
      old.token().WithState([](TokenState& s) { test::SetReference(s, kRefUserPin, test::Secret("9999")); });
  });
  script.AnswerBox();
  script.Step([&](wxDialog& d) { AnswerPrompt(d, "9999"); });
  script.AnswerBox();
  wxDuplicateToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Verification Failed");
  EXPECT_NE(script.Boxes()[0].text.find("The PIN you specified was incorrect."), std::string::npos)
      << script.Boxes()[0].text;
  EXPECT_EQ(script.Boxes()[1].caption, "Duplication Complete");
  EXPECT_TRUE(target.token().WithState([](TokenState& s) { return s.values.contains("do.5fc509"); }))
      << "the Master record copied";
}

TEST_F(DuplicateModifyTest, AMasterSourceFromFirmware112NeedsNoPin) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleGrandMaster));
  // 112 is the first firmware that gives its records without a PIN, the other side of the limit
  // from the 111 used above.
  SimulatedTokenOnReader& source = Registered(1, test::FactoryToken(kRoleMaster, 0x5741, 112), "New Master");
  SimulatedTokenOnReader& target = Plug(2, Blank(0x5740, kRoleMaster));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& dup = dynamic_cast<wxDuplicateToken&>(d);
    ASSERT_EQ(dup.SourceId(), IdOfSim(source));
    // Were a sign-in prompt to open here, it would meet the step meant for the message box, so the
    // script also checks that none comes.
    Click(dup.applyButton_);
    d.EndModal(kEndCancel);
  });
  script.AnswerBox();  // no prompt before it
  wxDuplicateToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Duplication Complete");
  const TokenId sourceId = IdOfSim(source);
  EXPECT_EQ(target.token().WithState([](TokenState& s) { return s.values["do.5fc501"]; }),
            test::Bytes(sourceId.begin(), sourceId.end()));
}

// --- Modification --------------------------------------------------------------

TEST_F(DuplicateModifyTest, ModifiesARegisteredTokenAndStaysOnIt) {
  // Once the dialog has taken a target it must stay with it when another token appears in a lower
  // reader, and after writing it must show the new state of that same token.
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  const TokenId sales = MasterRangeId(operatorId_, 1), research = MasterRangeId(operatorId_, 2);
  // Listed before the target, so a fresh search would take it.
  SimulatedTokenOnReader& other = Registered(1, test::FactoryToken(kRoleUser, 0x5742));
  SimulatedTokenOnReader& target = Plug(2, test::FactoryToken(kRoleUser, 0x5741));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& mod = dynamic_cast<wxModifyToken&>(d);
    EXPECT_EQ(d.GetTitle(), "Norvane Modification");
    // With both tokens out the dialog has to let go of its target; the one inserted next is then
    // the only candidate.
    Unplug(other);
    Unplug(target);
    mod.RefreshTokenState();
    EXPECT_EQ(mod.tokenStatus_->GetLabel(), "Please connect a Norvane...");
    EXPECT_FALSE(mod.applyButton_->IsEnabled());
    std::string error;
    ASSERT_TRUE(target.Insert(&error)) << error;
    ProgramTokenRequest request;
    request.operation = kProgramRegister;
    request.groups = {{sales, "Sales", 1}};
    // The target is programmed from outside the dialog, so the refresh that follows is the first
    // to see it registered.
    Program(target, request);
    mod.RefreshTokenState();
    ASSERT_TRUE(other.Insert(&error)) << error;
    // The other token is back in reader 1, ahead of the target in reader 2. The group checks below
    // hold for the target alone, since the other was registered without groups.
    mod.RefreshTokenState();
    EXPECT_EQ(mod.registrationStatus_->GetLabel(), "Currently registered (Master One)");
    EXPECT_TRUE(mod.personalizationOptions_->IsEnabled());
    ASSERT_EQ(mod.groupList_->GetCount(), 2u) << "no Everyone";
    EXPECT_TRUE(mod.groupList_->IsChecked(RowOf(mod.groupList_, "Sales")));
    EXPECT_FALSE(mod.groupList_->IsChecked(RowOf(mod.groupList_, "R&D")));

    // Groups swapped, personalisation set, level 9.
    Toggle(mod.groupList_, RowOf(mod.groupList_, "Sales"));
    Toggle(mod.groupList_, RowOf(mod.groupList_, "R&D"));
    ChooseOption(mod.personalizationOptions_, kSetPersonalization);
    mod.description_->ChangeValue("Erin Vale");
    mod.newPin_->ChangeValue("4321");
    mod.verifyPin_->ChangeValue("4321");
    Choose(mod.securityLevel_, LevelIndex(mod.securityLevel_, kLevelPinAndApproval));
    Click(mod.applyButton_);
    TokenConfig config = ConfigOf(target);
    EXPECT_TRUE(HasGroup(config, research));
    EXPECT_EQ(config.typeCode, kLevelPinAndApproval);
    EXPECT_EQ(mod.tokenStatus_->GetLabel(), "Norvane - Erin Vale") << "the written token read anew";

    // Clear personalisation, level kept: no approval fields written.
    ChooseOption(mod.personalizationOptions_, kClearPersonalization);
    target.token().ClearLog();
    Click(mod.applyButton_);
    // The comparison stops after 30 characters, 10 for "Norvane - " and 20 for "Not yet
    // personalized", and so leaves out whatever follows them.
    EXPECT_EQ(mod.tokenStatus_->GetLabel().Left(30), "Norvane - Not yet personalized");
    EXPECT_EQ(ConfigOf(target).typeCode, kLevelPinAndApproval);
    RemoveOperator();
    mod.RefreshTokenState();
    AwaitEnd(d);
  });
  // One box for each of the two successful modifications; removing the operator ends the dialog
  // without one.
  script.AnswerBox().AnswerBox();
  wxModifyToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndReopen);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Modification Complete");
  EXPECT_EQ(script.Boxes()[0].text, "The Norvane was successfully modified.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
}

TEST_F(DuplicateModifyTest, FailedWritesGiveTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  SimulatedTokenOnReader& target = Registered(1, test::FactoryToken(kRoleUser, 0x5781));
  // Each row makes one object write fail with a given status word. The second and third rows share
  // the object and the status word and differ in the level, so their two texts show that the
  // message depends on the level.
  const struct {
    int level;
    uint32_t tag;
    uint16_t statusWord;
    const char *caption, *text;
    long icon;
  } cases[] = {
      {kLevelPin, kTagGroupList1, 0x6A84, "Norvane Memory Full",
       "Not all of the groups could be written because the Norvane memory is full.", wxICON_WARNING},
      {kLevelPinAndOccasionalApproval, kTagTokenConfig, 0x63C2, "Modification Failed",
       "There was an error while modifying the Norvane. The current security level is only supported when the "
       "default PIV Card Management Key is enabled on the Norvane.",
       wxICON_ERROR},
      {kLevelPinAndApproval, kTagTokenConfig, 0x63C2, "Modification Failed",
       "There was an error while modifying the Norvane. If this problem persists, try using a different USB port "
       "or hub to connect the Norvane.",
       wxICON_ERROR},
  };
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& mod = dynamic_cast<wxModifyToken&>(d);
    for (const auto& c : cases) {
      // The fault is set just before the click and waits for a PUT DATA on this object.
      target.token().InjectCommandFault({.ins = kInsPutData, .objectTag = c.tag, .statusWord = c.statusWord});
      Choose(mod.securityLevel_, LevelIndex(mod.securityLevel_, c.level));
      // A checked group gives the first case a group list to write, which is the write its fault
      // is waiting for.
      mod.groupList_->Check(0);
      Click(mod.applyButton_);
      // No pending fault means that the click reached the intended write. One left over would
      // strike in the next case and give it the wrong message.
      EXPECT_EQ(target.token().PendingCommandFaults(), 0u) << c.caption;
    }
    d.EndModal(kEndCancel);
  });
  for (size_t i = 0; i < std::size(cases); ++i) script.AnswerBox();
  wxModifyToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(script.Boxes()[i].caption, cases[i].caption) << i;
    EXPECT_EQ(script.Boxes()[i].text, cases[i].text) << i;
    EXPECT_EQ(script.Boxes()[i].icon, cases[i].icon) << i;
  }
}

// A GrandMaster takes any token but itself; a Master's own range groups
// can never be unchecked; "Everyone" is not listed; a level
// change rewrites the flash level bytes except a fixed one.
TEST_F(DuplicateModifyTest, AGrandMastersTargetKeepsItsOwnGroupsAndFixedFlashModes) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleGrandMaster));
  TokenState masterState = test::FactoryToken(kRoleMaster, 0x5791, 118);
  // The target needs flash of its own, since the test follows the modes of its partitions through
  // a change of level.
  TokenSim::GiveFlash(masterState, 4096 * 1024 + 129);
  Plug(2, test::FactoryToken(kRoleUser, 0x5792));  // listed after the Master
  SimulatedTokenOnReader& target = Registered(1, std::move(masterState));
  // The id lies in the target's own range, which makes the group one that this Master created
  // itself and that the GrandMaster may not take away.
  const TokenId own = MasterRangeId(IdOfSim(target), 5);
  // The group and the flash layout are put straight into the simulated objects, because the test
  // needs them present before the dialog first reads the token.
  target.token().WithState([&](TokenState& s) {
    GroupList named;
    named.entries = {{own, "Field", 1}};
    test::SetObject(s, kTagGroupList2, EncodeGroupList(named));
    // The default layout, with the encrypted disk's mode fixed read-only.
    const std::vector<uint8_t>& standard = CurrentDefaultLayout();
    // The default layout is decoded, changed in partition 4 and encoded again, so the other
    // partitions keep the modes they have by default.
    std::vector<MassStoragePartition> parts = DecodeMassStorageLayout(standard.data(), standard.size());
    for (MassStoragePartition& p : parts)
      if (p.number == 4) p.mode = kFlashReadOnly;
    test::SetObject(s, kTagFlashLayout, EncodeMassStorageLayout(parts));
  });
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& mod = dynamic_cast<wxModifyToken&>(d);
    TokenInfo bound;
    EXPECT_EQ(mod.Target().Token().GetTokenInfo(bound, 0).tokenId, IdOfSim(target)) << "a Master taken first";
    for (const GroupEntry& g : mod.ListedGroups()) EXPECT_NE(g.id, kDefaultGroupId);
    const int field = RowOf(mod.groupList_, "Field");
    ASSERT_NE(field, wxNOT_FOUND);
    EXPECT_TRUE(mod.groupList_->IsChecked(field));
    // The handler answers the unchecking with a box and checks the row again before Toggle
    // returns.
    Toggle(mod.groupList_, field);
    EXPECT_TRUE(mod.groupList_->IsChecked(field)) << "checked again";
    Choose(mod.securityLevel_, LevelIndex(mod.securityLevel_, kLevelPinAndApproval));
    target.token().ClearLog();
    Click(mod.applyButton_);
    d.EndModal(kEndCancel);
  });
  // The first answer is for the refused unchecking, the second for the finished modification.
  script.AnswerBox().AnswerBox();
  wxModifyToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Cannot Remove Group");
  EXPECT_EQ(script.Boxes()[0].text, "This group was created by this Master and cannot be removed.");
  EXPECT_EQ(script.Boxes()[1].caption, "Modification Complete");
  EXPECT_EQ(ConfigOf(target).typeCode, kLevelPinAndApproval);
  const auto parts = target.token().WithState([](TokenState& s) {
    // Objects are stored under "do." and the tag in six hexadecimal digits, as in "do.5fc501"
    // above.
    const auto& v = s.values["do." + test::HexNumber(kTagFlashLayout, 6)];
    return DecodeMassStorageLayout(v.data(), v.size());
  });
  // Partition 3 starts with a mode that goes with the level and must take the new one; partition 4
  // was fixed as read-only and must come through the rewrite unchanged.
  for (const MassStoragePartition& p : parts) {
    if (p.number == 3) {
      EXPECT_EQ(p.mode, kLevelPinAndApproval) << "follows the level";
    } else if (p.number == 4) {
      EXPECT_EQ(p.mode, kFlashReadOnly) << "fixed";
    }
  }
}

TEST_F(DuplicateModifyTest, ATokenOfAnotherMasterOnlyGetsGroupsWithItsHoldersConsent) {
  // The operator may add groups to a token registered elsewhere, but not remove any, personalise
  // it, change its level or unlock its flash. Adding takes the holder's PIN and the answer to the
  // token's question.
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  // Registered and personalised by another Master, with one question.
  SimulatedTokenOnReader& otherMaster =
      Plug(3, test::MasterOfItsOwn(kRoleMaster, 0x5750, kPin, "Master Two"));
  NrUsbToken other;
  ASSERT_EQ(other.SelectToken(IdOfSim(otherMaster)), kTokenOk);
  // ProgramToken runs from the other Master's session below, so its PIN has to be verified first.
  ASSERT_EQ(other.VerifyPin(test::Secret(kPin)), kTokenOk);
  SimulatedTokenOnReader& target = Plug(1, test::FactoryToken(kRoleUser, 0x5751));
  ProgramTokenRequest request;
  request.operation = kProgramRegister;
  request.groups = {{MasterRangeId(IdOfSim(otherMaster), 1), "Sales", 1}};
  request.applyPersonalization = true;
  request.description = "Pat Doe";
  request.pin = test::Secret(kHolderPin);
  Program(target, request, &other);
  // A question and the answer's reference are set directly in the simulator, so the prompt has to
  // ask for an answer as well as the PIN.
  target.token().WithState([](TokenState& s) {
    test::SetObject(s, kTagQuestion1, test::Text("First pet?"));
    test::SetReference(s, 0xA2, test::Secret(kAnswer));
  });
  // With its registered Master gone, the holder's consent is the remaining way to write to the
  // target.
  Unplug(otherMaster);
  const TokenId research = MasterRangeId(operatorId_, 2);

  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& mod = dynamic_cast<wxModifyToken&>(d);
    EXPECT_EQ(mod.registrationStatus_->GetLabel(), "Currently registered (Master Two)");
    EXPECT_FALSE(mod.personalizationOptions_->IsEnabled());
    EXPECT_FALSE(mod.securityLevel_->IsEnabled());
    EXPECT_FALSE(mod.unlockFlashButton_->IsEnabled());
    // Two rows are the operator's groups and the third, at index 2, is the one already on the
    // token. Both Masters have a group called "Sales", so this row is addressed by index; a search
    // by name would find the operator's.
    ASSERT_EQ(mod.groupList_->GetCount(), 3u) << "the other Master's group listed after ours";
    EXPECT_TRUE(mod.groupList_->IsChecked(2));
    Toggle(mod.groupList_, 2);
    EXPECT_TRUE(mod.groupList_->IsChecked(2)) << "checked again";

    mod.groupList_->Check(RowOf(mod.groupList_, "R&D"));
    Click(mod.applyButton_);  // prompt cancelled
    // Cancelling the prompt ends the attempt quietly: nothing is written and no box appears, which
    // is why the script goes straight on to the second prompt.
    EXPECT_EQ(Writes(target), 0u);
    Click(mod.applyButton_);  // PIN and answer given
    EXPECT_FALSE(mod.personalizationOptions_->IsEnabled()) << "still another Master's token";
    d.EndModal(kEndCancel);
  });
  // The order is the box for the refused unchecking, the cancelled prompt, the answered prompt and
  // the box for the success.
  script.AnswerBox();
  script.Step([](wxDialog& d) {
    if (DialogScript::PumpUntil([&] { return A::Pin(d)->IsShown(); })) {
      EXPECT_TRUE(A::Answer(d)->IsShown()) << "PIN and answer";
    }
    // Cancel is pressed even when the PIN field did not show in time, so the prompt cannot hold up
    // the test.
    DialogScript::Press(&d, PortalPinPrompt::kCancelId);
  });
  script.Step([](wxDialog& d) { AnswerPrompt(d, kHolderPin, kAnswer); });
  script.AnswerBox();
  wxModifyToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Cannot Remove Group");
  EXPECT_EQ(script.Boxes()[0].text,
            "This group is already written to the Norvane and can only be removed by the Norvane's registered Master.");
  EXPECT_EQ(script.Boxes()[1].caption, "Modification Complete");
  // A session of its own reads the groups back, so the check does not rest on what the dialog
  // remembers.
  NrUsbToken reader;
  ASSERT_EQ(reader.SelectToken(IdOfSim(target)), kTokenOk);
  TokenInfo info;
  const auto& groups = reader.GetTokenInfo(info, kInfoGroups).groups;
  EXPECT_TRUE(std::any_of(groups.begin(), groups.end(), [&](const GroupEntry& g) { return g.id == research; }));
}

TEST_F(DuplicateModifyTest, ABlankTokenOfAnotherMasterIsNotModified) {
  // The other Master's token carries neither a description nor a holder's PIN, so there is no
  // holder to consent. The click has to be refused with a box, before a prompt opens or an object
  // is written.
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  SimulatedTokenOnReader& otherMaster = Plug(3, test::MasterOfItsOwn(kRoleMaster, 0x5760, kPin, "Master Two"));
  NrUsbToken other;
  ASSERT_EQ(other.SelectToken(IdOfSim(otherMaster)), kTokenOk);
  ASSERT_EQ(other.VerifyPin(test::Secret(kPin)), kTokenOk);
  SimulatedTokenOnReader& target = Plug(1, test::FactoryToken(kRoleUser, 0x5761));
  ProgramTokenRequest request;
  request.operation = kProgramRegister;
  Program(target, request, &other);
  Unplug(otherMaster);
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& mod = dynamic_cast<wxModifyToken&>(d);
    // Checking a group gives the click something to write, so the refusal comes from the state of
    // the token.
    mod.groupList_->Check(0);
    Click(mod.applyButton_);
    EXPECT_EQ(Writes(target), 0u);
    d.EndModal(kEndCancel);
  });
  script.AnswerBox();
  wxModifyToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Not Yet Personalized");
}

TEST_F(DuplicateModifyTest, FlashUnlocksTheEncryptedStorageOrAsksFirst) {
  // A token with the default startup disk has one partition to unlock, and the button does so at
  // once. One with a read-only custom startup disk has two, so the dialog asks which.
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  TokenState plain = test::FactoryToken(kRoleUser, 0x5771, 118);
  TokenSim::GiveFlash(plain, 4096 * 1024 + 129);
  SimulatedTokenOnReader& first = Registered(1, std::move(plain));
  // A read-only custom startup disk, written by a registration.
  TokenState customState = test::FactoryToken(kRoleUser, 0x5772, 118);
  TokenSim::GiveFlash(customState, 4096 * 1024 + 129);
  SimulatedTokenOnReader& custom = Plug(2, std::move(customState));
  RegistrationChoices choices;
  choices.flashSizeMb = 4096;
  choices.firmwareVersion = 118;
  choices.startupChoice = kCustomReadOnlyStartupDisk;
  choices.allocation = 50;
  std::string notes;
  // The custom disk comes from the same kind of request that a registration uses, built from the
  // choices above, so the token holds a written layout rather than one placed in the simulator.
  ProgramTokenRequest request = BuildRegistrationRequest(choices, SecretBuffer(), "Norvane", notes);
  request.finalFlashMode = 0;
  Program(custom, request);
  // Taken out again so that the dialog opens on the first token; it goes back in once that one is
  // done.
  Unplug(custom);
  auto shown = [](SimulatedTokenOnReader& sim) {
    return sim.token().WithState([](TokenState& s) { return TokenSim::FlashShown(s); });
  };
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& mod = dynamic_cast<wxModifyToken&>(d);
    ASSERT_TRUE(mod.unlockFlashButton_->IsEnabled());
    Click(mod.unlockFlashButton_);
    EXPECT_EQ(shown(first), 4) << "mode 5: the encrypted storage";
    // The first token has to leave before the refresh, because the dialog stays on a target that
    // is still connected.
    Unplug(first);
    std::string error;
    ASSERT_TRUE(custom.Insert(&error)) << error;
    custom.token().ClearLog();
    mod.RefreshTokenState();
    Click(mod.unlockFlashButton_);
    // The first click opens the chooser, which the script cancels, so neither the objects nor the
    // shown partition may change.
    EXPECT_EQ(Writes(custom), 0u);
    EXPECT_NE(shown(custom), 2);
    Click(mod.unlockFlashButton_);
    EXPECT_EQ(shown(custom), 2) << "mode 3: the custom startup disk";
    d.EndModal(kEndCancel);
  });
  // The first unlock gives a box without a chooser. The second click meets the cancelled chooser
  // and no box, the third the confirmed chooser and then its box.
  script.AnswerBox();
  script.Step([](wxDialog& d) {
    auto& choose = dynamic_cast<wxChooseFlashUnlock&>(d);
    EXPECT_EQ(d.GetTitle(), "Unlock Norvane Flash");
    EXPECT_EQ(choose.partition_->GetSelection(), 1) << "the encrypted storage preselected";
    d.EndModal(kEndCancel);
  });
  script.Step([](wxDialog& d) {
    // Row 0 is the startup disk. The chooser opens with row 1 selected, so the choice has to be
    // made before OK.
    Choose(dynamic_cast<wxChooseFlashUnlock&>(d).partition_, 0);
    DialogScript::Press(&d, wxID_OK);
  });
  script.AnswerBox();
  wxModifyToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Flash Unlocked");
  EXPECT_EQ(script.Boxes()[0].text,
            "The Norvane flash has been unlocked for writing and should be showing up in the file manager.");
}

}  // namespace
}  // namespace Norvane

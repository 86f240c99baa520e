// The Master dialogs on simulated tokens in the in-process readers: a
// Master or GrandMaster operator in reader 0, targets beside it. What
// reaches a target is read from the simulator's state and log. In-process
// readers report no reader changes, so the tests run a dialog's refresh
// themselves where its poll would after a plug or an unplug.
#include <gtest/gtest.h>
#include <wx/button.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/token/card/data_objects.h"
#include "core/token/card/mass_storage.h"
#include "core/token/card/piv_slots.h"
#include "core/token/codec/text.h"
#include "core/token/programming/master_token_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/key-model/key_model.h"
#include "testing/token-sim/key_store.h"
#include "testing/token-sim/mass_storage.h"
#include "testing/token-sim/rig.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/controller/error_reports.h"
#include "ui/controller/value_formats.h"
#include "ui/frame/wx_text.h"
#include "ui/master_dialogs/clear_token.h"
#include "ui/master_dialogs/custom_mass_storage.h"
#include "ui/master_dialogs/master_dialogs_test_support.h"
#include "ui/master_dialogs/register_token.h"
#include "ui/master_dialogs/registration_request.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using testing::ShownBox;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenState;

// Runs the flash, registration and clearing dialogs modally and checks both what they show and
// what reaches the tokens. A test inserts the operator, plugs targets, and queues script steps and
// message-box answers; only then does it call ShowModal, which blocks while the script drives the
// dialog from inside. Steps and answers are used in the order queued. Afterwards the test checks
// the end code and the recorded boxes, while token contents and command logs are mostly checked
// within the steps.
constexpr char kPin[] = "1357";
constexpr uint32_t kOperatorSerial = 0x00005601;
// Instruction bytes used to pick commands out of a token's log; kInsPutData also selects the
// command that an injected fault hits.
constexpr uint8_t kInsPutData = 0xDB, kInsFlash = 0xEF;
constexpr uint8_t kRoleUser = 0x01;

// Blocks as the status reports them for a flash of `mb` megabytes.
uint32_t FlashBlocks(uint32_t mb) { return mb * 1024 + 129; }

// The operator: a Master or GrandMaster of its own with the groups "Sales"
// and "R&D" (its first two range ids), "Everyone" and any more given.
TokenState Operator(uint8_t role, std::vector<GroupEntry> more = {}) {
  // The name matters to later checks: a target registered to the Master shows "Currently
  // registered (Master One)".
  return WithOperatorGroups(
      test::MasterOfItsOwn(role, kOperatorSerial, kPin, role == kRoleGrandMaster ? "Grand Central" : "Master One"),
      more);
}

TokenState UserToken(uint32_t serial, uint8_t firmware = 114) { return test::FactoryToken(kRoleUser, serial, firmware); }

// Builds a token state with a flash of `mb` megabytes, the default layout stored as an object, and
// `shownPartition` as the partition shown before the dialog acts. Tests pass 3 there when they
// want to tell whether the dialog changed or kept it.
TokenState WithFlash(TokenState s, uint32_t mb, uint8_t shownPartition = 0) {
  TokenSim::GiveFlash(s, FlashBlocks(mb));
  test::SetObject(s, kTagFlashLayout, CurrentDefaultLayout());
  s.values[TokenSim::kFlashShown] = {shownPartition};
  return s;
}

TokenConfig ConfigOf(SimulatedTokenOnReader& sim) { return test::ConfigOn(sim.token()); }
bool IsRegisteredTo(SimulatedTokenOnReader& sim, const TokenId& master) { return test::RegisteredTo(sim.token()) == master; }
// Counts PUT DATA commands in the token's log, so 0 means that none has reached it since the log
// was last cleared.
size_t Writes(SimulatedTokenOnReader& sim) { return TokenSim::Commands(sim, kInsPutData).size(); }
// A PUT DATA of the object `tag` reached the token.
bool WroteObject(SimulatedTokenOnReader& sim, uint32_t tag) {
  // The command data starts with 0x5C, a length of 3 and the tag, high byte first: tag 0x5FC502
  // gives 5C 03 5F C5 02. The size is compared before std::equal, which would otherwise read past
  // the end of a shorter command.
  const test::Bytes named = {0x5C, 0x03, uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)};
  for (const TokenSim::CommandRecord& r : TokenSim::Commands(sim, kInsPutData))
    if (r.command.data.size() >= named.size() && std::equal(named.begin(), named.end(), r.command.data.begin()))
      return true;
  return false;
}
uint8_t Shown(SimulatedTokenOnReader& sim) {
  return sim.token().WithState([](TokenState& s) { return TokenSim::FlashShown(s); });
}
std::vector<MassStoragePartition> FlashLayoutOn(SimulatedTokenOnReader& sim) {
  return sim.token().WithState([](TokenState& s) {
    // The simulator keeps a data object under "do." and its tag as six hex digits, as in
    // "do.5fc502".
    const auto& v = s.values["do." + test::HexNumber(kTagFlashLayout, 6)];
    return DecodeMassStorageLayout(v.data(), v.size());
  });
}

// Takes megabytes and formats them as bytes, so the expectations can be given as plain sums such
// as 4096 - 64.
wxString SizeText(uint64_t mb) { return ToWx(FormatByteSize(mb * 1048576)); }

// SetValue moves the slider without sending an event, so the thumb-track event is built and
// delivered by hand. It carries the slider as its event object, as a real drag would, and the
// dialog recomputes its sizes in response.
void Slide(wxSlider* slider, int value) {
  slider->SetValue(value);
  wxScrollEvent event(wxEVT_SCROLL_THUMBTRACK, slider->GetId(), value, wxHORIZONTAL);
  event.SetEventObject(slider);
  slider->GetEventHandler()->ProcessEvent(event);
}

class MasterDialogsTest : public MasterDialogsFixture {
 protected:
  // Call this through ASSERT_NO_FATAL_FAILURE: a fatal assertion in a helper only leaves the
  // helper, and the test would go on without an operator. With `verified` false the operator is
  // present but its PIN has not been verified.
  void StartOperator(uint8_t role, bool verified = true, std::vector<GroupEntry> more = {}) {
    InsertOperator(Operator(role, std::move(more)), kPin, verified);
  }
  // What the dialog's target session last read, without the card.
  static TokenInfo TargetOf(MasterDlg& d) {
    TokenInfo info;
    return d.Target().Token().GetTokenInfo(info, 0);
  }
};

// --- The flash-disk layout dialog ---------------------------------------------

TEST_F(MasterDialogsTest, FlashDialogShowsTheTargetsSizesAsTheChoicesMove) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  // The Master token is plugged first and has flash, so the zero sizes checked below show that it
  // was passed over and not that no token was there.
  Plug(2, WithFlash(test::FactoryToken(kRoleMaster, 0x5620), 1024));  // not a Master's target
  DialogScript script;
  script.Step([&](wxDialog& d) {
    // The cast to a reference throws if another dialog is open, so a step that runs on the wrong
    // dialog fails at once.
    auto& flash = dynamic_cast<wxCustomMassStorage&>(d);
    EXPECT_EQ(d.GetTitle(), "Customize Built-in Flash Disk");
    // No user token yet: every size is zero.
    EXPECT_EQ(flash.encryptedChoice_->GetString(0), "Create writable encrypted disk (" + SizeText(0) + ")");
    EXPECT_FALSE(flash.allocationSlider_->IsEnabled()) << "the default startup disk pins the slider";

    Plug(1, WithFlash(UserToken(0x5621), 4096));
    flash.RefreshTokenState();
    EXPECT_EQ(TargetOf(flash).tokenId, test::IdOf(targets_.back()->token().Profile()));
    EXPECT_EQ(flash.startupChoice_->GetString(0), "Use default read-only startup disk (64.0 MB)") << "fixed";
    EXPECT_EQ(flash.startupChoice_->GetString(1), "Create custom read-only startup disk (" + SizeText(64) + ")");
    // The encrypted disk gets what the 64 MB startup disk leaves: 4096 - 64 = 4032.
    EXPECT_EQ(flash.encryptedChoice_->GetString(0), "Create writable encrypted disk (" + SizeText(4032) + ")");
    EXPECT_EQ(flash.encryptedChoice_->GetString(1), "Create read-only encrypted disk (" + SizeText(4032) + ")");

    Choose(flash.startupChoice_, kCustomWritableStartupDisk);
    EXPECT_TRUE(flash.allocationSlider_->IsEnabled());
    EXPECT_EQ(flash.allocationSlider_->GetValue(), 0);
    // At 13 percent the custom startup disk is 512 MB, and the encrypted disk shrinks by the same
    // amount: 4032 - 512 = 3520. Both custom items change their text, though one of them is
    // selected.
    Slide(flash.allocationSlider_, 13);
    EXPECT_EQ(flash.startupChoice_->GetString(1), "Create custom read-only startup disk (" + SizeText(512) + ")");
    EXPECT_EQ(flash.startupChoice_->GetString(2), "Create custom writable startup disk (" + SizeText(512) + ")");
    EXPECT_EQ(flash.encryptedChoice_->GetString(0), "Create writable encrypted disk (" + SizeText(3520) + ")");
    EXPECT_EQ(flash.startupChoice_->GetSelection(), kCustomWritableStartupDisk) << "kept while items change";
    // The values are a custom startup disk, 512 MB, startup mode 0 for writable, the level, and an
    // encrypted mode equal to the level because that disk is writable too.
    EXPECT_EQ(flash.PreviewLayout(), (FlashLayout{1, 512, 0, 1, 1})) << "level 1 in the preview";

    // Going back to the default disk must also reset the slider to 0, not merely disable it, or a
    // stale share would remain in Allocation().
    Choose(flash.startupChoice_, kDefaultStartupDisk);
    EXPECT_EQ(flash.allocationSlider_->GetValue(), 0);
    EXPECT_FALSE(flash.allocationSlider_->IsEnabled());
    Choose(flash.startupChoice_, kCustomReadOnlyStartupDisk);
    Choose(flash.encryptedChoice_, kReadOnlyEncryptedDisk);
    // At 50 percent the startup disk takes 1536 MB, which leaves 4032 - 1536 = 2496 for the
    // encrypted one.
    Slide(flash.allocationSlider_, 50);
    EXPECT_EQ(flash.encryptedChoice_->GetSelection(), kReadOnlyEncryptedDisk);
    EXPECT_EQ(flash.encryptedChoice_->GetString(1), "Create read-only encrypted disk (" + SizeText(2496) + ")");
    Click(flash.okButton_);
  });
  wxCustomMassStorage dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndOk);
  // The choices are read after the modal loop has ended, as a caller of the dialog does, so they
  // must outlast the click on OK.
  EXPECT_EQ(dialog.StartupChoice(), kCustomReadOnlyStartupDisk);
  EXPECT_EQ(dialog.EncryptedChoice(), kReadOnlyEncryptedDisk);
  EXPECT_EQ(dialog.Allocation(), 50);
}

// A GrandMaster's target is a Master token, so the user token in reader 1 is passed over although
// it has the larger flash. Losing the operator ends this dialog with kEndOk, where the
// registration dialog ends with kEndReopen if nothing was registered.
TEST_F(MasterDialogsTest, FlashDialogOfAGrandMasterTakesAMasterAndEndsAsOkWithoutIt) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleGrandMaster));
  Plug(1, WithFlash(UserToken(0x5630), 4096));
  Plug(2, WithFlash(test::FactoryToken(kRoleMaster, 0x5631), 1024));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& flash = dynamic_cast<wxCustomMassStorage&>(d);
    EXPECT_EQ(TargetOf(flash).type, kTokenTypeMaster);
    // The size proves which token was read: 1024 - 64 = 960 belongs to the Master token, while the
    // user token would give 4032.
    EXPECT_EQ(flash.encryptedChoice_->GetString(0), "Create writable encrypted disk (" + SizeText(960) + ")");
    RemoveOperator();
    // The refresh is what notices that the operator is gone; AwaitEnd then waits for the dialog to
    // close itself.
    flash.RefreshTokenState();
    AwaitEnd(d);
  });
  wxCustomMassStorage dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndOk);
}

// --- Registration -------------------------------------------------------------

TEST_F(MasterDialogsTest, RegistersUserTokensWithTheirGroupsAndLevels) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  const TokenId sales = MasterRangeId(operatorId_, 1), research = MasterRangeId(operatorId_, 2);
  // Thirty days of 86400 seconds, counted from today's local midnight. The dialog's preset date is
  // compared with this value for equality, so both must be computed in the same way.
  const wxDateTime inThirtyDays = wxDateTime::Today() + wxTimeSpan::Seconds(2592000);
  const struct {
    int level;
    wxDateTime date;  // invalid: the dialog's own
    uint64_t deadline;
  } cases[] = {
      {kLevelPin, wxDateTime(), 0},
      {kLevelPinAndApproval, wxDateTime(), 0},
      {kLevelPinAndOccasionalApproval, wxDateTime(), static_cast<uint64_t>(inThirtyDays.GetTicks())},
      {kLevelPinAndOccasionalApproval, wxDateTime(1, wxDateTime::Jan, 2040), kFarOfflineDeadline},
  };
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& reg = dynamic_cast<wxRegisterToken&>(d);
    EXPECT_EQ(d.GetTitle(), "Norvane Registration");
    EXPECT_EQ(reg.tokenStatus_->GetLabel(), "Please connect a Norvane...");
    EXPECT_EQ(reg.registrationStatus_->GetLabel(), "None");
    EXPECT_FALSE(reg.applyButton_->IsEnabled());
    // The list is in order of name and not of range id: "R&D" has the second id but is row 0, and
    // "Sales" has the first but is row 1. Check(1) below therefore picks Sales.
    ASSERT_EQ(reg.groupList_->GetCount(), 2u) << "Everyone is not listed";
    EXPECT_EQ(reg.groupList_->GetString(0), "R&D");
    EXPECT_EQ(reg.groupList_->GetString(1), "Sales");
    EXPECT_EQ(reg.offlineDeadline_->GetValue(), inThirtyDays);

    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(::testing::Message() << "level " << c.level << " case " << i);
      // A new serial for each case gives each target its own identity, from 0x5640 to 0x5643.
      SimulatedTokenOnReader& target = Plug(1, UserToken(0x5640 + static_cast<uint32_t>(i)));
      reg.RefreshTokenState(false);
      ASSERT_TRUE(reg.applyButton_->IsEnabled());
      EXPECT_FALSE(reg.massStorageButton_->IsEnabled()) << "no flash";
      EXPECT_EQ(reg.registrationStatus_->GetLabel(), "Not yet registered");
      Choose(reg.securityLevel_, LevelIndex(reg.securityLevel_, c.level));
      EXPECT_EQ(reg.usesLabel_->IsShown(), c.level == kLevelPinAndOccasionalApproval);
      // A row without a valid date leaves the dialog's preset, so the third case expects the date
      // thirty days ahead. The fourth sets 2040, which is past 32 bits and is written as the far
      // deadline.
      if (c.date.IsValid()) reg.offlineDeadline_->SetValue(c.date);
      // Three uses are entered at every level, so the 0 expected further down for the other levels
      // shows that the dialog or the request drops them.
      reg.maxOfflineUses_->SetValue(3);
      reg.groupList_->Check(1);
      // The click registers the token and shows the completion box; a queued answer closes that
      // box, and the checks below run after the whole operation.
      Click(reg.applyButton_);

      EXPECT_TRUE(IsRegisteredTo(target, operatorId_));
      const TokenConfig config = ConfigOf(target);
      EXPECT_EQ(config.typeCode, c.level);
      EXPECT_EQ(config.offlineDeadline, c.deadline);
      EXPECT_EQ(config.maxOfflineUses, c.level == kLevelPinAndOccasionalApproval ? 3 : 0);
      bool hasSales = false, hasResearch = false;
      for (const GroupEntry& g : config.groups) {
        // Collected over the whole list, because the token's groups may include others, and the
        // check should not depend on their order.
        hasSales |= g.id == sales;
        hasResearch |= g.id == research;
      }
      EXPECT_TRUE(hasSales);
      EXPECT_FALSE(hasResearch) << "not checked";
      EXPECT_FALSE(WroteObject(target, kTagFlashLayout)) << "no flash, no layout";
      // Commands of the flash instruction may still be sent to a token without flash, but each
      // must have P1 0x03.
      for (const TokenSim::CommandRecord& r : TokenSim::Commands(target, kInsFlash))
        EXPECT_EQ(r.command.p1, 0x03) << "only the status asked";
      EXPECT_EQ(reg.registrationStatus_->GetLabel(), "Currently registered (Master One)") << "read again";
      // The dialog keeps a target for as long as it answers, so this token has to go before the
      // next case or the next one plugged in would not be picked up.
      Unplug(target);
    }
    RemoveOperator();
    reg.RefreshTokenState(false);
    AwaitEnd(d);
  });
  // One answer for each completion box. They are queued after the step because they are used after
  // it starts, and before ShowModal because that call blocks.
  for (size_t i = 0; i < std::size(cases); ++i) script.AnswerBox();
  wxRegisterToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndOk) << "the operator's token went after a registration";
  ASSERT_EQ(script.Boxes().size(), std::size(cases));
  EXPECT_EQ(script.Boxes()[0].caption, "Registration Complete");
  EXPECT_EQ(script.Boxes()[0].text,
            "The Norvane was successfully registered to the Master.\n\nIf you are done registering Norvanes, "
            "disconnect your Master now.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
}

// The rows follow the order of the checks: description, empty PIN, PIN length, then the repeated
// PIN. The third row breaks two rules, "246" being short and unlike the empty repeat, and must
// report the length. The last two cover a repeat that merely begins with the PIN and one of equal
// length with another last digit.
TEST_F(MasterDialogsTest, TheLockOptionChecksItsFieldsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  SimulatedTokenOnReader& target = Plug(1, UserToken(0x5650));
  const struct {
    const char *description, *pin, *verify, *caption, *text;
  } refusals[] = {
      {"", "2468", "2468", "Invalid Description", "A description must be specified to continue."},
      {"Erin Vale", "", "", "Invalid PIN", "A PIN must be specified to continue."},
      {"Erin Vale", "246", "", "Invalid PIN", "The PIN must be at least four characters long."},
      {"Erin Vale", "2468", "24680", "Invalid PIN", "The PINs do not match."},
      {"Erin Vale", "2468", "2469", "Invalid PIN", "The PINs do not match."},
  };
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& reg = dynamic_cast<wxRegisterToken&>(d);
    ChooseOption(reg.personalizationOptions_, kSetPersonalization);
    EXPECT_TRUE(reg.newPin_->IsEnabled());
    for (const auto& r : refusals) {
      reg.description_->ChangeValue(r.description);
      reg.newPin_->ChangeValue(r.pin);
      reg.verifyPin_->ChangeValue(r.verify);
      Click(reg.applyButton_);
    }
    // Checked before the valid attempt, since the successful registration that follows does write.
    EXPECT_EQ(Writes(target), 0u) << "refused before any write";
    reg.description_->ChangeValue("Erin Vale");
    reg.newPin_->ChangeValue("2468");
    reg.verifyPin_->ChangeValue("2468");
    Click(reg.applyButton_);
    // A successful registration leaves the dialog open for the next token, so the step has to
    // close it.
    d.EndModal(kEndCancel);
  });
  // The <= is deliberate: five refusals and the completion box need six answers.
  for (size_t i = 0; i <= std::size(refusals); ++i) script.AnswerBox();
  wxRegisterToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), std::size(refusals) + 1);
  for (size_t i = 0; i < std::size(refusals); ++i) {
    EXPECT_EQ(script.Boxes()[i].caption, refusals[i].caption) << i;
    EXPECT_EQ(script.Boxes()[i].text, refusals[i].text) << i;
    EXPECT_EQ(script.Boxes()[i].icon, wxICON_WARNING) << i;
  }
  EXPECT_EQ(script.Boxes().back().caption, "Registration Complete");
  EXPECT_TRUE(IsRegisteredTo(target, operatorId_));
  EXPECT_EQ(target.token().WithState([](TokenState& s) { return s.values["do.5fc502"]; }),
            test::Text("Erin Vale"));
  // The PIN set is the one typed: the target now verifies it.
  NrUsbToken holder;
  // A separate session selects the token by its id, so the PIN is tried against the token itself
  // and not through anything the dialog holds.
  ASSERT_EQ(holder.SelectToken(test::IdOf(target.token().Profile())), kTokenOk);
  EXPECT_EQ(holder.VerifyPin(test::Secret("2468")), kTokenOk);
}

// Two states block a registration: a stored description counts as personalized, a certificate in a
// slot as provisioned. Each has its own box, and neither token may receive a write or change
// owner.
TEST_F(MasterDialogsTest, RefusalsWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  TokenState personalized = UserToken(0x5660);
  test::SetObject(personalized, kTagDescription, test::Text("Pat Doe"));
  TokenState provisioned = UserToken(0x5661);
  test::SetObject(provisioned, SlotCertificateTag(0, true), {0x70, 0x03, 0x01, 0x02, 0x03});
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& reg = dynamic_cast<wxRegisterToken&>(d);
    // Pointers are used because the states are moved into the reader; elements of an initializer
    // list are const and could not be moved from.
    for (TokenState* state : {&personalized, &provisioned}) {
      SimulatedTokenOnReader& target = Plug(1, std::move(*state));
      reg.RefreshTokenState(false);
      Click(reg.applyButton_);
      EXPECT_EQ(Writes(target), 0u);
      EXPECT_FALSE(IsRegisteredTo(target, operatorId_));
      Unplug(target);
    }
    d.EndModal(kEndCancel);
  });
  script.AnswerBox().AnswerBox();
  wxRegisterToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Already Personalized");
  EXPECT_EQ(script.Boxes()[0].text,
            "This Norvane has already been personalized. Before it can be registered to a Master, or GrandMaster, "
            "it must first be cleared. If you have the registered Master you should modify the Norvane instead of "
            "registering it again.\n\nClick the \"Different Operation\" button for options to clear or modify this "
            "Norvane, or connect a different Norvane.");
  EXPECT_EQ(script.Boxes()[1].caption, "Already Provisioned");
}

// The GrandMaster already holds a group under the Master's range id 63. Registering that Master
// would give the same id a second key, so the dialog must stop before it writes.
TEST_F(MasterDialogsTest, AGrandMasterHoldingAMastersGroupIdsIsRefused) {
  // The Master's state is built before the operator's, because the copied group id is derived from
  // the Master's own id.
  const TokenState master = test::FactoryToken(kRoleMaster, 0x5670);
  const TokenId copied = MasterRangeId(test::IdOf(master.profile), 63);
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleGrandMaster, true, {{copied, "Copied", 1}}));
  // The state is const, so the reader gets a copy of its contents.
  SimulatedTokenOnReader& target = Plug(1, master.CopyContents());
  Plug(2, UserToken(0x5671));  // not a GrandMaster's target
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& reg = dynamic_cast<wxRegisterToken&>(d);
    EXPECT_EQ(TargetOf(reg).type, kTokenTypeMaster);
    Click(reg.applyButton_);
    d.EndModal(kEndCancel);
  });
  script.AnswerBox();
  wxRegisterToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Registration Failed");
  EXPECT_EQ(script.Boxes()[0].text,
            "Groups on this Master Token have previously been copied to the GrandMaster. Continuing to register "
            "would create two groups with the same ID but different keys. Registration cannot continue with this "
            "hardware.");
  EXPECT_EQ(Writes(target), 0u);
}

// Two tokens go through one registration dialog, the first with a custom disk and the second with
// the default one. The script entries below are used in the order queued: the main step, a
// cancelled flash dialog, an accepted one, a completion box, a third flash dialog and a last box.
// Adding a click that opens something needs an entry at the matching place.
TEST_F(MasterDialogsTest, RegistrationWritesTheFlashLayoutChosen) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  const std::string kOpened =
      "The custom startup disk has been opened for writing and will become read-only when the Norvane is "
      "removed.\n\n";
  const std::string kFormat = "Flash on this Norvane may need to be formatted before it can be used. ";
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& reg = dynamic_cast<wxRegisterToken&>(d);
    // Firmware 118 brings the formatting note into the completion text, 119 below does not.
    // Partition 3 is shown at the start, so finding 2 afterwards is a real change.
    SimulatedTokenOnReader& custom = Plug(1, WithFlash(UserToken(0x5680, 118), 4096, 3));
    reg.RefreshTokenState(false);
    ASSERT_TRUE(reg.massStorageButton_->IsEnabled());
    // Opens the flash dialog inside this one. The next queued step drives it, and Click returns
    // once that dialog has closed.
    Click(reg.massStorageButton_);
    EXPECT_EQ(reg.StartupChoice(), kDefaultStartupDisk) << "Cancel keeps the values";
    Click(reg.massStorageButton_);
    EXPECT_EQ(reg.StartupChoice(), kCustomReadOnlyStartupDisk);
    Click(reg.applyButton_);
    const std::vector<MassStoragePartition> layout = FlashLayoutOn(custom);
    ASSERT_GE(layout.size(), 2u);
    EXPECT_EQ(layout[1].number, 2);
    // Partition sizes are in blocks of 1 KiB, so 1536 MB is 1536 * 1024 = 1572864 blocks.
    EXPECT_EQ(layout[1].size, 1536u * 1024) << "a custom disk of 1536 MB";
    EXPECT_EQ(layout[1].start, kMasterReservedBlocks);
    EXPECT_EQ(layout[1].mode, kFlashReadOnly);
    EXPECT_EQ(Shown(custom), 2) << "the custom disk shown after writing";
    Unplug(custom);

    SimulatedTokenOnReader& plain = Plug(1, WithFlash(UserToken(0x5681, 119), 4096));
    reg.RefreshTokenState(false);
    Click(reg.massStorageButton_);
    Click(reg.applyButton_);
    EXPECT_EQ(Shown(plain), 0) << "no switch after writing";
    // In the default layout the first partition starts at block 0.
    EXPECT_EQ(FlashLayoutOn(plain)[0].start, 0u) << "the default layout kept";
    d.EndModal(kEndCancel);
  });
  script.Step([&](wxDialog& d) {  // the flash dialog, cancelled
    auto& flash = dynamic_cast<wxCustomMassStorage&>(d);
    Choose(flash.startupChoice_, kCustomWritableStartupDisk);
    d.EndModal(kEndCancel);
  });
  script.Step([&](wxDialog& d) {  // and chosen
    auto& flash = dynamic_cast<wxCustomMassStorage&>(d);
    EXPECT_EQ(flash.StartupChoice(), kDefaultStartupDisk) << "the caller's values";
    Choose(flash.startupChoice_, kCustomReadOnlyStartupDisk);
    Slide(flash.allocationSlider_, 50);
    Click(flash.okButton_);
  });
  script.AnswerBox();
  script.Step([&](wxDialog& d) {  // back to the default disk
    auto& flash = dynamic_cast<wxCustomMassStorage&>(d);
    // The share chosen for the first token is still set, so the choices belong to the registration
    // dialog and outlive a change of target. Choosing the default disk again is what keeps the
    // second token from getting a custom layout.
    EXPECT_EQ(flash.Allocation(), 50);
    Choose(flash.startupChoice_, kDefaultStartupDisk);
    Click(flash.okButton_);
  });
  script.AnswerBox();
  wxRegisterToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].text, "The Norvane was successfully registered to the Master.\n\n" + kOpened + kFormat +
                                        "If you are done registering Norvanes, disconnect your Master now.");
  EXPECT_EQ(script.Boxes()[1].text,
            "The Norvane was successfully registered to the Master.\n\nIf you are done registering Norvanes, "
            "disconnect your Master now.");
}

TEST_F(MasterDialogsTest, AFailedProgrammingLeavesTheFlashModeAndEndsForReopening) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  SimulatedTokenOnReader& target = Plug(1, WithFlash(UserToken(0x5690), 4096, 3));
  // The fault makes the token answer 0x6A84, in ISO 7816 a lack of memory, when its configuration
  // object is written. The registration therefore fails partway, after the dialog has begun to
  // work on the token.
  target.token().InjectCommandFault({.ins = kInsPutData, .objectTag = kTagTokenConfig, .statusWord = 0x6A84});
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& reg = dynamic_cast<wxRegisterToken&>(d);
    Click(reg.applyButton_);
    // With no fault pending, the failure is known to come from the rejected write and not from an
    // earlier refusal.
    EXPECT_EQ(target.token().PendingCommandFaults(), 0u) << "the fault fired";
    EXPECT_EQ(Shown(target), 3) << "partition 3 shown again";
    RemoveOperator();
    reg.RefreshTokenState(false);
    AwaitEnd(d);
  });
  script.AnswerBox();
  wxRegisterToken dialog(nullptr, &master_);
  // The end code depends on whether anything was registered: losing the operator after a success
  // gives kEndOk, here it gives kEndReopen.
  EXPECT_EQ(dialog.ShowModal(), kEndReopen) << "nothing registered";
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Registration Failed");
  EXPECT_EQ(script.Boxes()[0].text,
            "There was an error while registering. If this problem persists, try using a different USB port or hub "
            "to connect the Norvane.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_ERROR);
}

// The dialog lets Apply go ahead although the operator's PIN was not verified. The programming
// then fails, and the user sees the general failure box while the target has received no write.
TEST_F(MasterDialogsTest, AnOperatorWithoutItsPinIsRefusedByTheTokens) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster, false));
  SimulatedTokenOnReader& target = Plug(1, UserToken(0x56A0));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& reg = dynamic_cast<wxRegisterToken&>(d);
    Click(reg.applyButton_);
    d.EndModal(kEndCancel);
  });
  script.AnswerBox();
  wxRegisterToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Registration Failed");
  EXPECT_EQ(Writes(target), 0u);
  EXPECT_FALSE(IsRegisteredTo(target, operatorId_));
}

// A second token must not take over while the current target still answers; otherwise a plug
// between choosing and applying could redirect the registration.
TEST_F(MasterDialogsTest, TheTargetStaysWhileItAnswersAndGroupsResetUnchecked) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  SimulatedTokenOnReader& first = Plug(1, UserToken(0x56B0));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& reg = dynamic_cast<wxRegisterToken&>(d);
    const TokenId firstId = test::IdOf(first.token().Profile());
    EXPECT_EQ(TargetOf(reg).tokenId, firstId);
    Plug(2, UserToken(0x56B1));  // listed before the first
    reg.RefreshTokenState(false);
    EXPECT_EQ(TargetOf(reg).tokenId, firstId);

    // A click on a name toggles it; one on the box is the list's own.
    wxCheckListBox* list = reg.groupList_;
    const int height = list->GetItemHeight();
    auto press = [&](int x) {
      wxMouseEvent down(wxEVT_LEFT_DOWN);
      down.SetEventObject(list);
      // Row 1 covers the heights from one item height to two, so one and a half falls in its
      // middle: with items 20 high, y is 30.
      down.SetPosition(wxPoint(x, height + height / 2));  // row 1
      list->GetEventHandler()->ProcessEvent(down);
    };
    // With a height of 0 the click would land at y 0 and the test would aim at the wrong row.
    ASSERT_GT(height, 0);
    // Twenty pixels from the right edge lies on the name, and x 1 lies on the check box.
    press(list->GetClientSize().x - 20);
    EXPECT_TRUE(list->IsChecked(1));
    // The event goes to the handlers alone and not to the native control, so the box does not
    // toggle by itself. The row staying checked shows that the dialog's handler left the click
    // alone.
    press(1);
    EXPECT_TRUE(list->IsChecked(1)) << "left to the list";
    // Both rows are checked first so that Reset has something to undo; the list must also still
    // hold its two groups.
    list->Check(0);
    list->Check(1);
    Click(reg.resetButton_);
    ASSERT_EQ(list->GetCount(), 2u);
    EXPECT_FALSE(list->IsChecked(0));
    EXPECT_FALSE(list->IsChecked(1));
    RemoveOperator();
    reg.RefreshTokenState(false);
    AwaitEnd(d);
  });
  wxRegisterToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndReopen);
}

// --- Clearing ------------------------------------------------------------------

class ClearTokenTest : public MasterDialogsTest {
 protected:
  // A user token the operator registered, then changed by `after`.
  SimulatedTokenOnReader& RegisteredTarget(size_t reader, TokenState state,
                                           const std::function<void(TokenState&)>& after = {}) {
    // The target is registered straight through the operator's session, without the dialog, so the
    // operator must be inserted and its PIN verified beforehand.
    SimulatedTokenOnReader& sim = Plug(reader, std::move(state));
    NrUsbToken target;
    EXPECT_EQ(target.SelectToken(test::IdOf(sim.token().Profile())), kTokenOk);
    ProgramTokenRequest request;
    request.operation = kProgramRegister;
    EXPECT_EQ(master_.ProgramToken(request, target), kTokenOk);
    EXPECT_TRUE(IsRegisteredTo(sim, operatorId_));
    // The change is made after the registration, because a description or a certificate already
    // present might get in its way.
    if (after) sim.token().WithState(after);
    // Drops the registration's own commands from the log, so that a count of 0 writes later speaks
    // for the clearing dialog alone.
    sim.token().ClearLog();
    return sim;
  }
};

// After a clearing the dialog stays open, reads the same token again and shows it as unregistered.
// Once the token is unplugged, a refresh disables Apply and restores the waiting texts.
TEST_F(ClearTokenTest, ClearsTheTargetAndReadsItAgain) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  SimulatedTokenOnReader& target = RegisteredTarget(1, UserToken(0x56C0));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& clear = dynamic_cast<wxClearToken&>(d);
    EXPECT_EQ(d.GetTitle(), "Clear a Norvane");
    EXPECT_EQ(clear.registrationStatus_->GetLabel(), "Currently registered (Master One)");
    ASSERT_TRUE(clear.applyButton_->IsEnabled());
    Click(clear.applyButton_);
    EXPECT_FALSE(IsRegisteredTo(target, operatorId_));
    EXPECT_EQ(clear.registrationStatus_->GetLabel(), "Not yet registered") << "read again";
    Unplug(target);
    clear.RefreshTokenState();
    EXPECT_FALSE(clear.applyButton_->IsEnabled());
    EXPECT_EQ(clear.tokenStatus_->GetLabel(), "Please connect a Norvane...");
    EXPECT_EQ(clear.registrationStatus_->GetLabel(), "None");
    RemoveOperator();
    clear.RefreshTokenState();
    AwaitEnd(d);
  });
  script.AnswerBox();
  wxClearToken dialog(nullptr, &master_);
  // Unlike registration, which ends with kEndOk after a success, clearing does not change the code
  // given when the operator leaves.
  EXPECT_EQ(dialog.ShowModal(), kEndReopen) << "even after a clearing";
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Norvane Cleared");
  EXPECT_EQ(script.Boxes()[0].text, "The Norvane was successfully cleared.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_INFORMATION);
}

// One token cannot be cleared by its Master and gets a plain notice; the other can, but only after
// a question, which is answered No. In both cases the token must stay registered and receive no
// write.
TEST_F(ClearTokenTest, RefusalsAndQuestionsComeBeforeAnyWrite) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  // The hardware's opt-out of clearing; a personalised token with PIV objects.
  const std::function<void(TokenState&)> changes[] = {
      [](TokenState& s) {
        // The stored configuration is decoded, changed in one field and encoded again, so that the
        // registration written just before stays in place.
        const auto& v = s.values["do." + test::HexNumber(kTagTokenConfig, 6)];
        TokenConfig config = DecodeTokenConfig(v.data(), v.size());
        config.offlineDisabled = kFeatureClearByMaster;
        test::SetObject(s, kTagTokenConfig, EncodeTokenConfig(config));
      },
      [](TokenState& s) {
        // The token has both a description and a certificate, yet one question must cover both:
        // the test allows two boxes in all, one for each token.
        test::SetObject(s, kTagDescription, test::Text("Pat Doe"));
        test::SetObject(s, SlotCertificateTag(0, true), {0x70, 0x03, 0x01, 0x02, 0x03});
      },
  };
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& clear = dynamic_cast<wxClearToken&>(d);
    uint32_t serial = 0x56D0;
    for (const auto& change : changes) {
      SimulatedTokenOnReader& target = RegisteredTarget(1, UserToken(serial++), change);
      clear.RefreshTokenState();
      Click(clear.applyButton_);
      EXPECT_EQ(Writes(target), 0u);
      EXPECT_TRUE(IsRegisteredTo(target, operatorId_)) << "untouched";
      Unplug(target);
    }
    d.EndModal(kEndCancel);
  });
  // The first answer closes the notice with the default button, the second declines the question.
  // Swapping them would decline nothing and let the clearing go on.
  script.AnswerBox().AnswerBox(wxID_NO);
  wxClearToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 2u);
  EXPECT_EQ(script.Boxes()[0].caption, "Feature Not Supported");
  EXPECT_EQ(script.Boxes()[1].caption, "Personalized Norvane") << "the only question";
  EXPECT_EQ(script.Boxes()[1].text,
            "This Norvane has already been personalized. Continuing to clear it may cause any data it secures to be "
            "lost forever. Make sure you really want to do this.\n\nWould you like to clear this Norvane anyway?");
}

// The token leaves without a refresh, so Apply is still enabled and the dialog acts on a target
// that no longer answers. That must end in the failure box and leave the dialog open, since the
// step closes it afterwards.
TEST_F(ClearTokenTest, ATargetGoneAtApplyGivesTheFailure) {
  ASSERT_NO_FATAL_FAILURE(StartOperator(kRoleMaster));
  SimulatedTokenOnReader& target = Plug(1, UserToken(0x56E0));
  DialogScript script;
  script.Step([&](wxDialog& d) {
    auto& clear = dynamic_cast<wxClearToken&>(d);
    ASSERT_TRUE(clear.applyButton_->IsEnabled());
    Unplug(target);
    Click(clear.applyButton_);
    d.EndModal(kEndCancel);
  });
  script.AnswerBox();
  wxClearToken dialog(nullptr, &master_);
  EXPECT_EQ(dialog.ShowModal(), kEndCancel);
  ASSERT_EQ(script.Boxes().size(), 1u);
  EXPECT_EQ(script.Boxes()[0].caption, "Clearing Norvane Failed");
  EXPECT_EQ(script.Boxes()[0].text,
            "There was an error while clearing the Norvane. If this problem persists, try using a different USB "
            "port or hub to connect the Norvane.");
  EXPECT_EQ(script.Boxes()[0].icon, wxICON_ERROR);
}

}  // namespace
}  // namespace Norvane

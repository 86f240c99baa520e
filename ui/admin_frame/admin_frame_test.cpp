// The administration dialog frame: a layout and its logic class as every
// administration dialog builds them, the shared handlers, the security
// levels, the token-presence check and poll, and the Master dialogs' base,
// with simulated tokens in the readers.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "core/token/codec/text.h"
#include "core/token/session/token_info.h"
#include "core/token/session/token_session_test_support.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/token-sim/rig.h"
#include "ui/admin_frame/admin_layout.h"
#include "ui/admin_frame/master_dialog.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/admin_frame/token_presence.h"

namespace Norvane {
namespace {

using testing::DialogScript;
using TokenSim::SimulatedTokenOnReader;
using TokenSim::TokenProfile;

// A layout as the generated ones are: every handler lets the event pass.
class SampleLayout : public AdminLayout {
 public:
  // The ids lie outside the range wxWidgets keeps for its stock ids, so they cannot be mistaken
  // for wxID_OK or wxID_CANCEL.
  static constexpr int kBackId = 7001, kNextId = 7002, kMenuId = 7003, kSelectAllId = 7004;

  explicit SampleLayout(wxWindow* parent) : AdminLayout(parent, "Sample USB token Dialog") {
    auto* main = new wxBoxSizer(wxVERTICAL);
    groups_ = new wxCheckListBox(this, wxID_ANY);
    groups_->Append(std::vector<wxString>{"Everyone", "Finance", "Sales"});
    main->Add(groups_, 0, wxEXPAND | wxALL, 5);
    // The order gives the selection numbers the tests use: 0 keeps, 1 sets and 2 clears the
    // personalization.
    const wxString options[] = {"Keep personalization", "Set personalization", "Clear personalization"};
    personalization_ = new wxRadioBox(this, wxID_ANY, "Personalization Options", wxDefaultPosition, wxDefaultSize, 3,
                                      options, 1);
    main->Add(personalization_, 0, wxEXPAND | wxALL, 5);
    const char* labels[] = {"Description:", "New PIN:", "Verify PIN:"};
    for (int i = 0; i < 3; ++i) {
      // Labels take the even places and their fields the odd ones: "New PIN:" has i = 1, so its
      // label is at 2 and its field at 3. The three pairs fill 0 to 5, and place 6 is left for the
      // closing text.
      personalized_[2 * i] = new wxStaticText(this, wxID_ANY, labels[i]);
      personalized_[2 * i + 1] = new wxTextCtrl(this, wxID_ANY);
      main->Add(personalized_[2 * i], 0, wxLEFT | wxRIGHT, 5);
      main->Add(personalized_[2 * i + 1], 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    }
    personalized_[6] = new wxStaticText(this, wxID_ANY, "The PIN is set on the USB token.");
    main->Add(personalized_[6], 0, wxALL, 5);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    const std::pair<int, const char*> kButtons[] = {{kSelectAllId, "Select All"}, {kBackId, "< Back"},
                                                    {kNextId, "Next >"},         {kMenuId, "Different Operation"},
                                                    {wxID_OK, "OK"},             {wxID_CANCEL, "Cancel"}};
    for (auto [id, label] : kButtons) {
      auto* button = new wxButton(this, id, label);
      buttons->Add(button, 0, wxALL, 5);
      // The buttons are kept by id so that the handlers can be connected below without a member
      // for each.
      button_[id] = button;
    }
    main->Add(buttons);
    SetMainSizer(main);

    // The handlers are virtual, so a pointer to the layout's member still reaches the override in
    // the logic class. A handler that is not overridden falls back to the layout's own, which
    // skips the event.
    ConnectEvent(button_[kSelectAllId], wxEVT_BUTTON, &SampleLayout::OnCheckAllGroups);
    ConnectEvent(personalization_, wxEVT_RADIOBOX, &SampleLayout::OnPersonalizationChoice);
    ConnectEvent(button_[kBackId], wxEVT_BUTTON, &SampleLayout::OnBackButton);
    ConnectEvent(button_[kNextId], wxEVT_BUTTON, &SampleLayout::OnNextButton);
    ConnectEvent(button_[kMenuId], wxEVT_BUTTON, &SampleLayout::OnMenuButton);
    ConnectEvent(button_[wxID_OK], wxEVT_BUTTON, &SampleLayout::OnOK);
    ConnectEvent(button_[wxID_CANCEL], wxEVT_BUTTON, &SampleLayout::OnCancel);
  }

  // Skipping lets wxWidgets go on looking for a handler. OK and Cancel depend on this: wxSample
  // does not override them, yet they end the dialog with their codes.
  virtual void OnCheckAllGroups(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnPersonalizationChoice(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnBackButton(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnNextButton(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnMenuButton(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnOK(wxCommandEvent& event) { SkipEvent(event); }
  virtual void OnCancel(wxCommandEvent& event) { SkipEvent(event); }

  wxCheckListBox* groups_;
  wxRadioBox* personalization_;
  std::array<wxWindow*, 7> personalized_{};
  std::map<int, wxButton*> button_;
};

// Its logic class overrides the shared handlers and leaves OK and Cancel.
class wxSample : public SampleLayout {
 public:
  // The layout's constructor has run by now, so the controls exist. The text passed here is the
  // long one whose "USB token" has to be reworded.
  wxSample() : SampleLayout(nullptr) { FinishLogicLayout({personalized_[6]}); }

  // The qualified name is needed because the member hides the shared function of the same name; an
  // unqualified call would look for a member taking a list box.
  void OnCheckAllGroups(wxCommandEvent&) override { Norvane::OnCheckAllGroups(*groups_); }
  void OnPersonalizationChoice(wxCommandEvent&) override {
    Norvane::OnPersonalizationChoice(*personalization_, personalized_);
  }
  void OnBackButton(wxCommandEvent&) override { Norvane::OnBackButton(*this); }
  void OnNextButton(wxCommandEvent&) override { Norvane::OnNextButton(*this); }
  void OnMenuButton(wxCommandEvent&) override { Norvane::OnMenuButton(*this); }
};

// SetSelection changes the radio box without sending an event, so the event a click would cause is
// built by hand. ProcessEvent handles it before returning, and the controls can be checked at
// once.
void Choose(wxRadioBox* box, int selection) {
  box->SetSelection(selection);
  wxCommandEvent event(wxEVT_RADIOBOX, box->GetId());
  event.SetEventObject(box);
  event.SetInt(selection);
  box->GetEventHandler()->ProcessEvent(event);
}

class AdminFrame : public ::testing::Test {
 protected:
  // The rewording of titles and labels uses this wording, so it has to be in place before any
  // dialog of the suite is built.
  static void SetUpTestSuite() { ASSERT_TRUE(SetTokenWording("Norvane", "Norvane Token")); }
};

TEST_F(AdminFrame, ButtonsEndTheDialogWithTheirCodes) {
  const std::pair<int, int> cases[] = {
      {wxID_OK, kEndOk},
      {wxID_CANCEL, kEndCancel},
      {SampleLayout::kBackId, kEndBackward},
      {SampleLayout::kNextId, kEndForward},
      {SampleLayout::kMenuId, kEndToMenu},
  };
  for (auto [button, code] : cases) {
    SCOPED_TRACE(button);
    DialogScript script;
    // The step is queued before ShowModal, which does not return until the dialog has ended. Its
    // return value is the code under test.
    script.Step([button](wxDialog& d) { DialogScript::Press(&d, button); });
    wxSample dialog;
    EXPECT_EQ(dialog.ShowModal(), code);
  }
  DialogScript script;
  // Closing the window without a button must count as Cancel, so callers need no further case for
  // it.
  script.Step([](wxDialog& d) { d.Close(); });
  wxSample dialog;
  EXPECT_EQ(dialog.ShowModal(), kEndCancel) << "the close box";
}

TEST_F(AdminFrame, TheLogicClassRewordsItsTitleAndLabels) {
  wxSample dialog;
  // "USB token" in the layout's title becomes "Norvane". The window name, checked last, keeps the
  // wxWidgets default and takes no part in the rewording.
  EXPECT_EQ(dialog.GetTitle(), "Sample Norvane Dialog");
  EXPECT_EQ(dialog.personalized_[6]->GetLabel(), "The PIN is set on the Norvane.");
  EXPECT_EQ(dialog.GetName(), "dialog");
}

TEST_F(AdminFrame, SelectAllChecksEveryGroup) {
  DialogScript script;
  script.Step([](wxDialog& d) {
    auto& sample = dynamic_cast<wxSample&>(d);
    // One group is checked beforehand. A handler that toggled the groups instead of checking them
    // would clear this one and fail.
    sample.groups_->Check(1);
    DialogScript::Press(&d, SampleLayout::kSelectAllId);
    for (unsigned int i = 0; i < sample.groups_->GetCount(); ++i) EXPECT_TRUE(sample.groups_->IsChecked(i)) << i;
    d.EndModal(kEndOk);
  });
  wxSample dialog;
  EXPECT_EQ(dialog.ShowModal(), kEndOk);
}

TEST_F(AdminFrame, OnlySetPersonalizationEnablesTheSevenControls) {
  wxSample dialog;
  // The order reaches each disabling choice, 2 and 0, from the enabled state, so a handler that
  // ignored either of them would be noticed.
  const std::pair<int, bool> kChoices[] = {{1, true}, {2, false}, {1, true}, {0, false}};
  for (auto [selection, enabled] : kChoices) {
    Choose(dialog.personalization_, selection);
    for (wxWindow* control : dialog.personalized_)
      EXPECT_EQ(control->IsEnabled(), enabled) << "selection " << selection;
  }
}

TEST_F(AdminFrame, SecurityLevelsFollowFirmwareAndHardwareMask) {
  // The approval levels start at firmware 114; 113 still has the PIN alone. Mask 0x40 takes the
  // PIN level away where others remain, and 0x20 takes the approval levels. With 0x60, or on older
  // firmware, the PIN level stays, so the list is not left empty. The server flag is true when
  // approval levels are offered.
  struct Case {
    uint8_t firmware;
    int32_t disabled;
    std::vector<int> levels;
    bool server;
  } cases[] = {
      {112, 0, {kLevelPin}, false},
      {112, 0x60, {kLevelPin}, false},
      {113, 0x40, {kLevelPin}, false},
      {114, 0, {kLevelPin, kLevelPinAndApproval, kLevelPinAndOccasionalApproval, kLevelApprovalOnly}, true},
      {114, 0x40, {kLevelPinAndApproval, kLevelPinAndOccasionalApproval, kLevelApprovalOnly}, true},
      {144, 0x20, {kLevelPin}, false},
      {144, 0x60, {kLevelPin}, false},
  };
  wxDialog parent(nullptr, wxID_ANY, "levels");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "firmware " << int{c.firmware} << " mask " << c.disabled);
    // Created on the stack after its parent, the control is destroyed first and detaches itself,
    // so the parent does not delete it a second time.
    wxChoice choice(&parent, wxID_ANY);
    EXPECT_EQ(FillSecurityLevelChoice(choice, c.firmware, "Norvane", c.disabled), c.server);
    std::vector<int> levels;
    for (unsigned int i = 0; i < choice.GetCount(); ++i) {
      // A position in the list is not a level: with mask 0x40 on firmware 114, position 0 is
      // kLevelPinAndApproval. Selecting each entry in turn reads the level behind it.
      choice.SetSelection(static_cast<int>(i));
      levels.push_back(SelectedSecurityLevel(choice));
    }
    EXPECT_EQ(levels, c.levels);
  }
  wxChoice choice(&parent, wxID_ANY);
  ASSERT_TRUE(FillSecurityLevelChoice(choice, 144, "Norvane", 0));
  EXPECT_EQ(choice.GetString(0), "Require a PIN when using this Norvane");
  EXPECT_EQ(choice.GetString(3), "Require approval from server online (PIN not required)");
  choice.SetSelection(2);
  FillSecurityLevelChoice(choice, 144, "Norvane", 0);
  EXPECT_EQ(choice.GetSelection(), 2) << "kept where it still exists";
  // Position 3 exists among the four levels of firmware 144 but not in the single entry of 112, so
  // refilling falls back to the first entry.
  choice.SetSelection(3);
  FillSecurityLevelChoice(choice, 112, "Norvane", 0);
  EXPECT_EQ(choice.GetSelection(), 0) << "beyond the one entry";
}

TEST_F(AdminFrame, CheckTokenPresenceSearchesOrExpectsTheBoundToken) {
  // Just a user token is plugged, so searches for the other types must fail although a reader is
  // occupied.
  SimulatedTokenOnReader user(0, TokenProfile{.role = 0x01, .serial = 0x41460001});
  std::string error;
  ASSERT_TRUE(user.Insert(&error)) << error;
  NrUsbToken session;
  wxString status;
  EXPECT_FALSE(CheckTokenPresence(true, status, &session, kTokenTypeMasterOrGrandMaster));
  EXPECT_EQ(status, "Connect a Master or GrandMaster to continue.");
  status.clear();
  EXPECT_FALSE(CheckTokenPresence(true, status, &session, 4));
  EXPECT_EQ(status, "Please connect a Norvane Token to continue.") << "a server token is looked for";

  status = "unchanged";
  // The search also binds the session to the token it finds. The calls below with false depend on
  // that, because they look for this token and ignore the type.
  EXPECT_TRUE(CheckTokenPresence(true, status, &session, kTokenTypeUser));
  EXPECT_EQ(status, "unchanged");
  EXPECT_TRUE(CheckTokenPresence(false, status, &session, kTokenTypeMaster)) << "the type plays no part";
  ASSERT_TRUE(user.Remove(&error)) << error;
  // With the bound token removed the message asks for that token back, not for any token of the
  // type.
  EXPECT_FALSE(CheckTokenPresence(false, status, &session, kTokenTypeUser));
  EXPECT_EQ(status, "Reconnect the expected Norvane in order to continue.");
}

TEST_F(AdminFrame, MasterDlgKnowsAGrandMasterOperator) {
  const std::pair<uint8_t, bool> kOperators[] = {{0x82, true}, {0x81, false}};
  for (auto [role, grand] : kOperators) {
    SCOPED_TRACE(int{role});
    // Adding the role gives each case its own serial, 0x41460092 for role 0x82 and 0x41460091 for
    // 0x81, so the two operators are different tokens.
    SimulatedTokenOnReader operatorToken(0, TokenProfile{.role = role, .serial = 0x41460010u + role});
    std::string error;
    ASSERT_TRUE(operatorToken.Insert(&error)) << error;
    NrUsbToken master;
    // The session is connected before the dialog is built from it, as the operator's role comes
    // from the connected token.
    ASSERT_EQ(master.Connect(kTokenTypeMasterOrGrandMaster), kTokenOk);
    MasterDlg dialog(&master);
    EXPECT_EQ(dialog.IsGrandMaster(), grand);
    EXPECT_EQ(dialog.MasterSession(), &master);
    // The dialog works with two tokens, the operator's and the target. Connecting the first must
    // not bind the second, so the target's id is still null.
    TokenInfo target;
    EXPECT_TRUE(IsNullTokenId(dialog.Target().Token().GetTokenInfo(target, 0).tokenId))
        << "the target controller is bound to no token yet";
  }
}

TEST_F(AdminFrame, PollRefreshesOncePerTickWithAChangeSeenThroughPcscd) {
  SimulatedTokenOnReader sim(0, TokenProfile{.serial = 0x41460020});
  NrUsbToken session;
  int refreshes = 0;
  // The callback just counts, so the total shows both missed and surplus refreshes: 1 at the
  // start, 2 after plugging and 3 after unplugging.
  TokenPresencePoll poll(&session, [&] { ++refreshes; });
  poll.Begin();
  EXPECT_TRUE(poll.IsRunning());
  EXPECT_EQ(poll.GetInterval(), 500);
  poll.Stop();  // the test ticks by hand
  EXPECT_EQ(refreshes, 1) << "once at the start";
  poll.Notify();
  EXPECT_EQ(refreshes, 1) << "nothing changed";

  std::string error;
  ASSERT_TRUE(sim.Insert(&error)) << error;
  poll.Notify();
  EXPECT_EQ(refreshes, 2) << "plugged";
  // A change is reported once. Two more ticks with the token still plugged must add nothing, or an
  // open dialog would be refreshed twice a second for no reason.
  poll.Notify();
  poll.Notify();
  EXPECT_EQ(refreshes, 2);
  ASSERT_TRUE(sim.Remove(&error)) << error;
  poll.Notify();
  EXPECT_EQ(refreshes, 3) << "unplugged";
  poll.Notify();
  EXPECT_EQ(refreshes, 3);
}

}  // namespace
}  // namespace Norvane

/*
 * Checks the token page by filling the TokenInfo that Info() returns by reference, calling
 * ShowTokenInfo, and reading labels, enabled states and lists back through the child windows' ids.
 * The order matters: the record is set first, then shown, and ShowCertificateSlots follows where
 * slot contents are tested. Button presses and slot choices go to the page as events, with two of
 * the controller's flows replaced by lambdas that record the calls. The fixture makes a fresh
 * frame and page for each test.
 */
#include "client/pages/token_info/token_info_page.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/statbox.h>

#include <memory>
#include <string>
#include <vector>

#include "client/secure_drive/page_guard.h"
#include "testing/dialog-script/dialog_script.h"
#include "testing/support/self_signed_certificate.h"
#include "ui/controller/controller_flows_test_support.h"

namespace Norvane {
namespace {

using testing::DialogScript;

std::vector<uint8_t> SelfSigned(const char* name) { return test::SelfSignedCertificate(name); }

class TokenPage : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = new wxFrame(nullptr, wxID_ANY, "Norvane");
    page_ = new CPersonalizeDlg(frame_);
  }
  void TearDown() override { frame_->Destroy(); }

  std::string Text(int id) { return page_->FindWindow(id)->GetLabel().ToStdString(); }
  bool Enabled(int id) { return page_->FindWindow(id)->IsEnabled(); }
  wxComboBox* Slots() { return static_cast<wxComboBox*>(page_->FindWindow(CPersonalizeDlg::kSlotBox)); }
  void Select(int entry) {
    // SetSelection sends no event in wxWidgets, so the handler that switches View would not run;
    // the event is built and delivered by hand.
    Slots()->SetSelection(entry);
    wxCommandEvent changed(wxEVT_COMBOBOX, CPersonalizeDlg::kSlotBox);
    changed.SetEventObject(Slots());
    changed.SetInt(entry);
    Slots()->GetEventHandler()->ProcessEvent(changed);
  }

  // A connected user token, registered to a Master under a GrandMaster.
  static TokenInfo UserToken() {
    TokenInfo info;
    info.connected = info.valid = true;
    info.type = 4;
    // The last two bytes differ from masterId below, so the page shows masterId as the duplicate
    // ID; were the two equal, it would show None.
    info.tokenId = {0x01, 0x12, 0x34, 0x56, 0x78};
    info.masterId = {0x01, 0x12, 0x34, 0x00, 0x01};
    // Shown as 7.1. In decimal it is 113, which is past the 112 at which ShowCertificateSlots goes
    // from 4 slots to 24.
    info.firmwareVersion = 0x71;
    info.certificateSlots = 4;
    info.description = "Pat Holder";
    info.registered = true;
    info.masterName = "Desk Master";
    info.record83Id = {0x81, 0xFE, 0x5E, 0x10, 0x99};
    info.record82Id = {0x82, 0xFE, 0x5E, 0x10, 0x97};
    info.groups = {{{0x81, 0, 0, 0x0A, 1}, "Alpha", 1}, {{0x81, 0, 0, 0x0B, 2}, "Bravo", 1}};
    return info;
  }

  wxFrame* frame_ = nullptr;
  CPersonalizeDlg* page_ = nullptr;
};

TEST_F(TokenPage, FieldsFollowTheTokenAndItsType) {
  using P = CPersonalizeDlg;
  page_->Info() = UserToken();
  page_->ShowTokenInfo(true);
  EXPECT_EQ(Text(P::kDescription), "Pat Holder");
  EXPECT_EQ(Text(P::kUniqueId), "01-12-34-56-78");
  EXPECT_EQ(Text(P::kDuplicateId), "01-12-34-00-01");
  EXPECT_EQ(Text(P::kHardwareVersion), "7.1");
  EXPECT_EQ(Text(P::kAboutBox), "About This Norvane");
  EXPECT_EQ(Text(P::kMasterLabel), "Master Token:");
  EXPECT_EQ(Text(P::kMasterName), "Desk Master");
  EXPECT_EQ(Text(P::kMasterId), "81-FE-5E-10-99");
  EXPECT_EQ(Text(P::kGrandMasterId), "82-FE-5E-10-97");
  EXPECT_FALSE(Enabled(P::kView));
  EXPECT_TRUE(Enabled(P::kConfigure));
  // certificateSlots is 4, and the prompt at entry 0 makes five entries. So slot n is entry n,
  // with a general name until ShowCertificateSlots fills in what the slot holds.
  ASSERT_EQ(Slots()->GetCount(), 5u);
  EXPECT_EQ(Slots()->GetString(0), "Choose a Slot ...");
  EXPECT_EQ(Slots()->GetString(4), " 4. Certificate slot");
  auto* groups = static_cast<wxListCtrl*>(page_->FindWindow(P::kGroupList));
  ASSERT_EQ(groups->GetItemCount(), 2);
  EXPECT_EQ(groups->GetItemText(1, 0), "Bravo");
  EXPECT_EQ(groups->GetItemText(1, 1), "81-00-00-0B-02");

  struct Case {
    int32_t type;
    bool registered, sameDuplicate, grandMasterRecord;
    const char *about, *masterLabel, *masterIdLabel, *thirdLabel, *masterName, *masterId, *grandMasterId,
        *duplicate;
  };
  // In the first row record82Id is still filled, yet a token of type 3 shows no third label and no
  // id there. In the second, record83Id is still filled, yet the master ID reads None because
  // registered is false.
  const Case cases[] = {
      {3, true, true, true, "About This Master Token", "GrandMaster:", "GrandMaster ID:", "", "Desk Master",
       "81-FE-5E-10-99", "", "None"},
      {2, false, false, false, "About This GrandMaster", "Master Token:", "Master ID:", "GrandMaster ID:",
       "No Registered Master Token", "None", "None", "01-12-34-00-01"},
      {4, true, true, false, "About This Norvane", "Master Token:", "Master ID:", "GrandMaster ID:", "Desk Master",
       "81-FE-5E-10-99", "None", "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TokenInfo info = UserToken();
    info.type = c.type;
    info.registered = c.registered;
    if (c.sameDuplicate) info.masterId = info.tokenId;
    // Only the first byte matters here: it goes from 0x82 to 0x81, and in the registered type 4
    // row that is enough for the page to show None in place of the id.
    if (!c.grandMasterRecord) info.record82Id = {0x81, 0xFE, 0x5E, 0x10, 0x97};
    page_->Info() = info;
    page_->ShowTokenInfo(true);
    EXPECT_EQ(Text(P::kAboutBox), c.about);
    EXPECT_EQ(Text(P::kMasterLabel), c.masterLabel);
    EXPECT_EQ(Text(P::kMasterIdLabel), c.masterIdLabel);
    EXPECT_EQ(Text(P::kGrandMasterIdLabel), c.thirdLabel);
    EXPECT_EQ(Text(P::kMasterName), c.masterName);
    EXPECT_EQ(Text(P::kMasterId), c.masterId);
    EXPECT_EQ(Text(P::kGrandMasterId), c.grandMasterId);
    EXPECT_EQ(Text(P::kDuplicateId), c.duplicate);
  }
}

TEST_F(TokenPage, WithoutATokenTheFieldsSayNoneAndTheSlotsAreOff) {
  using P = CPersonalizeDlg;
  TokenInfo info = UserToken();
  // Type 3 has the label GrandMaster: and type 4 has Master Token:, so the label check below shows
  // that the page keeps the type of the token that went.
  info.type = 3;
  page_->Info() = info;
  page_->ShowTokenInfo(true);
  page_->ShowTokenInfo(false);
  EXPECT_EQ(Text(P::kDescription), "Norvane not found.");
  for (int id : {P::kUniqueId, P::kDuplicateId, P::kHardwareVersion, P::kMasterName, P::kMasterId})
    EXPECT_EQ(Text(id), "None") << id;
  EXPECT_EQ(Text(P::kMasterLabel), "GrandMaster:") << "the last token's type";
  EXPECT_FALSE(Enabled(P::kView));
  EXPECT_FALSE(Enabled(P::kConfigure));
  EXPECT_FALSE(Enabled(P::kSlotBox));
  EXPECT_EQ(Slots()->GetSelection(), wxNOT_FOUND);
  EXPECT_TRUE(Enabled(P::kPersonalize));
  EXPECT_TRUE(Enabled(P::kManager));
  EXPECT_FALSE(page_->Info().connected);
  EXPECT_EQ(static_cast<wxListCtrl*>(page_->FindWindow(P::kGroupList))->GetItemCount(), 0);
}

TEST_F(TokenPage, SlotsByVersionAndViewOnlyForAFilledOne) {
  // The two values on either side of the limit. certificateSlots stays 4 for both, so the 24 slots
  // of version 112 come from the version and not from that field.
  for (uint8_t version : {111, 112}) {
    TokenInfo info = UserToken();
    info.firmwareVersion = version;
    // Certificates are indexed from 0 while entry 0 is the prompt, so index 1 is slot 2 and entry
    // 2, the only entry tried below that enables View.
    info.certificates[1] = SelfSigned("Pat Holder");
    page_->Info() = info;
    page_->ShowTokenInfo(true);
    page_->ShowCertificateSlots();
    const unsigned slots = version < 112 ? 4 : 24;
    ASSERT_EQ(Slots()->GetCount(), slots + 1);
    EXPECT_EQ(Slots()->GetSelection(), 0) << "the selection stays";
    EXPECT_EQ(Slots()->GetString(1), " 1. Empty slot");
    EXPECT_EQ(Slots()->GetString(2), " 2. Pat Holder - RSA-1024");
    EXPECT_EQ(Slots()->GetString(slots), wxString::Format("%2u. Empty slot", slots));
    for (auto [entry, view] : {std::pair{0, false}, std::pair{1, false}, std::pair{2, true}, std::pair{3, false}}) {
      Select(entry);
      EXPECT_EQ(Enabled(CPersonalizeDlg::kView), view) << entry;
    }
  }
}

TEST_F(TokenPage, ButtonsStartTheControllersFlowsOneAtATime) {
  std::vector<int32_t> menus;
  int personalized = 0;
  test::ScopedControllerFlows flows([&](ControllerFlows& f) {
    f.runMasterMenu = [&](NorvaneGui&, int32_t action) { menus.push_back(action); };
    f.personalize = [&](NorvaneGui&) { return ++personalized, 0; };
  });
  TokenInfo info = UserToken();
  info.certificates[1] = SelfSigned("Pat Holder");
  page_->Info() = info;
  page_->ShowTokenInfo(true);
  page_->ShowCertificateSlots();

  DialogScript script;
  DialogScript::Press(page_, CPersonalizeDlg::kManager);
  DialogScript::Press(page_, CPersonalizeDlg::kConfigure);
  EXPECT_EQ(menus, (std::vector<int32_t>{-1, 5}));
  // While this is nonzero a press on Manager starts nothing, so menus stays at two entries. It
  // must go back to 0 before the presses further down.
  g_pageBusy = 1;  // another page operation
  DialogScript::Press(page_, CPersonalizeDlg::kManager);
  g_pageBusy = 0;
  EXPECT_EQ(menus.size(), 2u);

  // View opens the viewer on the slot's certificate.
  Select(2);
  std::string caption;
  // The step is set before the press, as a modal viewer holds the press until it is closed. The
  // title is copied out so that it can be checked after the dialog has ended.
  script.Step([&](wxDialog& d) {
    caption = d.GetTitle().ToStdString();
    d.EndModal(wxID_OK);
  });
  DialogScript::Press(page_, CPersonalizeDlg::kView);
  EXPECT_TRUE(script.Done());
  EXPECT_FALSE(caption.empty());

  // Personalize hands over to the flow (which finds out itself that no
  // token is bound); the page refreshes to the no-token state.
  DialogScript::Press(page_, CPersonalizeDlg::kPersonalize);
  EXPECT_EQ(personalized, 1);
  EXPECT_EQ(Text(CPersonalizeDlg::kDescription), "Norvane not found.");
  EXPECT_EQ(g_pageBusy, 0);
}

}  // namespace
}  // namespace Norvane

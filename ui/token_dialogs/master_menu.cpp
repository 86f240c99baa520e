/*
 * Lays out the six Master operations as picture buttons with captions and ends the dialog with the
 * number of the one pressed. That action number ties the parts together: it selects the picture,
 * the texts and the places in the two control arrays. MasterMenu builds and connects the controls,
 * while wxMasterMenu rewords the texts and supplies the handlers, which all go through Choose.
 * RegistrationStatusText is separate and only reads token information.
 */
#include "ui/token_dialogs/master_menu.h"

#include <wx/sizer.h>
#include <wx/statbox.h>

#include "core/token/codec/text.h"
#include "core/token/codec/token_id.h"
#include "ui/token_dialogs/token_pictures.h"

namespace Norvane {
namespace {

struct ActionText {
  const char* caption;
  const char* tooltip;
  bool reworded;  // the caption names the USB token
};

// Indexed by action number, so the rows must keep the order of MasterAction; a row moved alone
// would describe another operation than its button starts. A row left out would still compile and
// leave null texts at the end.
constexpr ActionText kActionTexts[kMasterActions] = {
    {"Register USB tokens",
     "Register new USB tokens to a Master, or register\nnew Masters to a GrandMaster.", true},
    {"Duplicate USB tokens",
     "Create duplicates of a USB token with a Master, or duplicates of a Master with a GrandMaster.", true},
    {"Modify USB tokens",
     "Change the groups and personalization of existing USB tokens. Unregistered Masters can only add groups to "
     "USB tokens.",
     true},
    {"Clear USB tokens", "Clear all data on USB tokens with a Master, or all data on Masters with a GrandMaster.",
     true},
    {"Create Groups", "Create or rename groups on the connected Master, or GrandMaster, token.", false},
    {"Manage Smart Cards", "Set up or reconfigure the PIV smart cards that are built into USB tokens.", false},
};

wxString Reworded(const char* text) { return wxString::FromUTF8(ApplyTokenWording(text)); }

}  // namespace

MasterMenu::MasterMenu(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(380, 370)));
  intro_ = new wxStaticText(this, wxID_ANY, "Please select one of the following Master management operations:");
  main->Add(intro_, 0, wxALL, 10);

  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Master Operations");
  auto* grid = new wxFlexGridSizer(3, 0, 0);
  // The sizer fills its three columns from left to right, so each set of three actions takes two
  // passes: pictures first, then captions. Row 1, column 2 gives 1 * 3 + 2 = 5 in both passes,
  // which puts caption 5 right under picture 5.
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 3; ++column) {
      const int action = row * 3 + column;
      // Controls inside a wxStaticBoxSizer have the static box as their parent, not the dialog.
      auto* button = new wxBitmapButton(box->GetStaticBox(), wxID_ANY, DrawMenuPicture(action));
      button->SetToolTip(kActionTexts[action].tooltip);
      actionButtons_[action] = button;
      grid->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxTOP, 10);
    }
    for (int column = 0; column < 3; ++column) {
      const int action = row * 3 + column;
      captions_[action] = new wxStaticText(box->GetStaticBox(), wxID_ANY, kActionTexts[action].caption,
                                           wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
      grid->Add(captions_[action], 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    }
  }
  actionButtons_[kActionRegister]->SetDefault();
  for (int column = 0; column < 3; ++column) grid->AddGrowableCol(column, 1);
  box->Add(grid, 1, wxEXPAND | wxALL, 5);
  main->Add(box, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);

  note_ = new wxStaticText(this, wxID_ANY,
                           "Most Master management requires that the USB tokens be registered\nto the Master. So be "
                           "sure to register your USB tokens to a Master Token\nbefore using them.");
  main->Add(note_, 0, wxALL, 10);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  // With wxID_CANCEL the standard dialog handling closes the menu, so no handler is connected and
  // action_ keeps kActionNone.
  close_ = new wxButton(this, wxID_CANCEL, "Close");
  buttons->Add(close_);
  main->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
  SetMainSizer(main);

  // These point to virtual methods, so connecting them in the base constructor still reaches the
  // overrides of wxMasterMenu once an event arrives.
  ConnectEvent(actionButtons_[kActionRegister], wxEVT_BUTTON, &MasterMenu::OnRegister);
  ConnectEvent(actionButtons_[kActionDuplicate], wxEVT_BUTTON, &MasterMenu::OnDuplicate);
  ConnectEvent(actionButtons_[kActionModify], wxEVT_BUTTON, &MasterMenu::OnModify);
  ConnectEvent(actionButtons_[kActionClear], wxEVT_BUTTON, &MasterMenu::OnClear);
  ConnectEvent(actionButtons_[kActionCreateGroups], wxEVT_BUTTON, &MasterMenu::OnCreateGroups);
  ConnectEvent(actionButtons_[kActionCertificates], wxEVT_BUTTON, &MasterMenu::OnCertificates);
}

wxMasterMenu::wxMasterMenu(wxWindow* parent) : MasterMenu(parent, "USB token Management Menu") {
  for (int action = 0; action < kMasterActions; ++action) {
    // Tooltips are reworded for all six actions, captions only where the table says so. The
    // captions for groups and smart cards do not name the USB token and stay as they were built.
    actionButtons_[action]->SetToolTip(Reworded(kActionTexts[action].tooltip));
    if (kActionTexts[action].reworded) captions_[action]->SetLabel(Reworded(kActionTexts[action].caption));
  }
  FinishLogicLayout({note_});
  action_ = kActionNone;
}

void wxMasterMenu::Choose(int32_t action) {
  // The choice is stored before the modal loop ends, because the caller reads ChosenAction right
  // after it.
  action_ = action;
  EndModal(kEndOk);
}

void wxMasterMenu::OnRegister(wxCommandEvent&) { Choose(kActionRegister); }
void wxMasterMenu::OnDuplicate(wxCommandEvent&) { Choose(kActionDuplicate); }
void wxMasterMenu::OnModify(wxCommandEvent&) { Choose(kActionModify); }
void wxMasterMenu::OnClear(wxCommandEvent&) { Choose(kActionClear); }
void wxMasterMenu::OnCreateGroups(wxCommandEvent&) { Choose(kActionCreateGroups); }
void wxMasterMenu::OnCertificates(wxCommandEvent&) { Choose(kActionCertificates); }

// The order of the tests decides the answer. A token that did not answer is settled before its
// other fields are read, and a GrandMaster gets its own wording whatever its registered flag says.
std::string RegistrationStatusText(const TokenInfo& info) {
  if (!info.connected) return "None";
  if (info.type == kTokenTypeGrandMaster) return "Not registered";
  if (info.registered) return "Currently registered (" + info.masterName + ")";
  return "Not yet registered";
}

}  // namespace Norvane

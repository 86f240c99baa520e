/*
 * Registers a connected token to the operator's Master or GrandMaster from the choices made in one
 * dialog. A poll calls RefreshTokenState, which follows both tokens, fills the status lines and
 * enables the controls that suit the target; it ends the dialog once the operator's token is no
 * longer valid. Register reads the target again, refuses one already in use, gathers the choices
 * and has the operator's session program the resulting request. Rows of the group list and entries
 * of `groups_` share their index, so the two have to be filled together.
 */
#include "ui/master_dialogs/register_token.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/token/programming/program_token_request.h"
#include "ui/frame/message_box.h"
#include "ui/master_dialogs/custom_mass_storage.h"
#include "ui/master_dialogs/dialog_support.h"
#include "ui/master_dialogs/flash_layout.h"
#include "ui/master_dialogs/registration_request.h"
#include "ui/token_dialogs/master_menu.h"

namespace Norvane {
namespace {

constexpr char kTitle[] = "USB token Registration";
constexpr int kMaxPin = 8;
constexpr int kMinPin = 4;
// What a registration reads of its target: identity, description, flash,
// configuration with the hardware's disabled features (kept beside the
// offline settings).
constexpr int kTargetRead = 1 | kInfoDescription | kInfoFlash | kInfoRegistration | kInfoOffline;
// What Register needs before it writes: whether the token is personalised, whether it holds
// certificates, and its flash size and mode.
constexpr int kTargetCheck = 1 | kInfoDescription | kInfoFlash | kInfoCertificates;

void Warn(wxWindow* parent, const wxString& caption, const wxString& text) {
  (void)ShowMessageBox(parent, text, caption, BoxButtons::Ok, BoxIcon::Warning);
}

}  // namespace

// The helpers of the base create the shared controls; the pointers passed to them are filled in
// for the controls that belong to this dialog.
RegisterToken::RegisterToken(wxWindow* parent, const wxString& title) : GroupChoiceLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(wxSize(446, -1));

  top->Add(TargetStatusRows("Registering USB token:", "Please connect a USB token...", registeringLabel_,
                            tokenStatus_, registrationStatus_),
           0, wxEXPAND | wxALL, 8);

  AddPersonalization(*top, "Personalization Options",
                     {"Personalize token after registration", "Lock personalization with this Master"},
                     wxLEFT | wxRIGHT);

  securitySeparator_ = new wxStaticLine(this, wxID_ANY);
  top->Add(securitySeparator_, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  AddSecurity(*top, false);

  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  AddGroups(*top,
            "Add a check by every group in the list that\nthis token should be a member "
            "of.\n\nThis token will have access to resources\nsecured by groups it is a "
            "member of.\n\nGroup memberships for this token can be\nmodified later by "
            "using the same registered\nMaster or GrandMaster.");

  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  top->Add(ButtonRow("Mass Storage", "Customize the USB token flash settings",
                     "Register the USB token to this Master now", &massStorageButton_),
           0, wxEXPAND | wxALL, 8);
  SetMainSizer(top);

  ConnectFields();
  using Self = RegisterToken;
  // These handlers are virtual, so the overrides of the derived class are the ones that run.
  ConnectEvent(massStorageButton_, wxEVT_BUTTON, &Self::OnMassStorage);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &Self::OnRegister);
}

// Stops at the first rule broken, puts the focus on the field concerned and returns false. The
// description comes first, then the PIN: 4 to 8 characters, typed the same twice.
bool CheckPersonalizationFields(wxWindow& dialog, wxTextCtrl& description, wxTextCtrl& newPin,
                                wxTextCtrl& verifyPin) {
  const wxString pin = newPin.GetValue(), verify = verifyPin.GetValue();
  auto refuse = [&](const char* caption, const char* text, wxTextCtrl& field) {
    Warn(&dialog, caption, text);
    field.SetFocus();
    return false;
  };
  if (description.GetValue().empty())
    return refuse("Invalid Description", "A description must be specified to continue.", description);
  // Only two empty fields count as a missing PIN. An empty PIN with a filled repeat falls to the
  // next check and is reported as too short.
  if (pin.empty() && verify.empty()) return refuse("Invalid PIN", "A PIN must be specified to continue.", newPin);
  if (pin.length() < kMinPin)
    return refuse("Invalid PIN", "The PIN must be at least four characters long.", newPin);
  if (pin.length() > kMaxPin || verify.length() > kMaxPin)
    return refuse("Invalid PIN", "The PIN cannot be longer than eight characters.", newPin);
  if (pin != verify) return refuse("Invalid PIN", "The PINs do not match.", newPin);
  return true;
}

// The callback captures `this`, and the poll is started only in OnInitDialog, after the controls
// it works on have been created.
wxRegisterToken::wxRegisterToken(wxWindow* parent, NrUsbToken* masterSession)
    : RegisterToken(parent, kTitle),
      MasterDlg(masterSession),
      poll_(masterSession, [this] { RefreshTokenState(false); }) {
  for (wxWindow* button : {static_cast<wxWindow*>(massStorageButton_), static_cast<wxWindow*>(applyButton_)})
    button->SetToolTip(Worded(button->GetToolTipText().utf8_string()));
  FinishLogicLayout({registeringLabel_, personalizationNote_, groupHelp_});
}

// Empties both PIN boxes before the controls are destroyed; ChangeValue does so without sending a
// text event.
wxRegisterToken::~wxRegisterToken() {
  newPin_->ChangeValue("");
  verifyPin_->ChangeValue("");
}

void wxRegisterToken::OnInitDialog(wxInitDialogEvent&) {
  registered_ = false;
  startupChoice_ = encryptedChoice_ = allocation_ = 0;
  // The suggested deadline is 30 days from today: 30 * 86400 = 2592000 seconds.
  offlineDeadline_->SetValue(wxDateTime::Today() + wxTimeSpan::Seconds(2592000));
  FillGroupList();
  // The poll starts last, so its first refresh finds the group list filled and the choices reset.
  poll_.Begin();
}

// Runs on each poll and, with `force`, after a registration. The target is connected and read only
// when forced or when its session is no longer valid; otherwise the earlier texts are shown again,
// so a description being typed is not overwritten.
void wxRegisterToken::RefreshTokenState(bool force) {
  TokenInfo info;
  if (!MasterSession()->GetTokenInfo(info, 1).valid) {
    // The poll stops before the dialog ends, so that no further refresh works on a closing dialog.
    // The result tells the caller whether at least one registration succeeded.
    poll_.Stop();
    EndModalFromRefresh(*this, registered_ ? kEndOk : kEndReopen);
    return;
  }
  NrUsbToken& target = Target().Token();
  if (force || !target.GetTokenInfo(info, 1).valid) {
    // A GrandMaster operator connects with the Master type and a Master operator with the user
    // type; the prompt below follows the same split.
    if (target.Connect(IsGrandMaster() ? kTokenTypeMaster : kTokenTypeUser) != kTokenOk) {
      tokenStatusText_ = IsGrandMaster() ? wxString("Please connect a Master...")
                                         : Worded("Please connect a USB token...");
      // Without a target, its description and status are cleared and the controls that depend on
      // it disabled, so nothing of the previous token stays on show.
      description_->ChangeValue("");
      securityLevel_->Disable();
      applyButton_->Disable();
      massStorageButton_->Disable();
      registrationStatusText_ = "None";
    } else {
      BusyCursorScope busy;
      target.GetTokenInfo(info, kTargetRead);
      tokenStatusText_ = wxString::FromUTF8(info.statusText);
      applyButton_->Enable();
      registrationStatusText_ = wxString::FromUTF8(RegistrationStatusText(info));
      securityLevel_->Enable();
      // The levels offered depend on the token's firmware, type and disabled offline features; the
      // result of filling the list decides whether it is shown at all.
      securityLevel_->Show(
          FillSecurityLevelChoice(*securityLevel_, info.firmwareVersion, info.typeName, info.offlineDisabled));
      // A token without flash has nothing to customise, so its size of 0 disables the button.
      massStorageButton_->Enable(FlashSizeMb(info) != 0);
      if (!info.description.empty()) description_->ChangeValue(wxString::FromUTF8(info.description));
    }
  }
  ShowStatusLine(*this, *tokenStatus_, tokenStatusText_);
  ShowStatusLine(*this, *registrationStatus_, registrationStatusText_);
  Fit();
  wxCommandEvent none;
  // The handler ignores its event, so an empty one will do. The call is needed because refilling
  // the list may have changed the selection that decides which offline fields show.
  OnSecurityLevel(none);
}

void wxRegisterToken::OnPersonalizationChoice(wxCommandEvent&) {
  const std::array<wxWindow*, 7> controls = PersonalizationControls();
  // The qualification is needed: inside the class, the plain name finds the member, which hides
  // the free function of the same name.
  Norvane::OnPersonalizationChoice(*personalizationOptions_, controls);
}

void wxRegisterToken::OnSecurityLevel(wxCommandEvent&) {
  // With no level selected the fields are shown as for the PIN level.
  const int level = securityLevel_->GetSelection() == wxNOT_FOUND ? kLevelPin : SelectedSecurityLevel(*securityLevel_);
  ShowSecurityFields((level & kOfflineLevelBit) != 0, *securitySeparator_);
}

void wxRegisterToken::FillGroupList() {
  BusyCursorScope busy;
  groupList_->Clear();
  TokenInfo info;
  groups_ = MasterSession()->GetTokenInfo(info, kInfoGroups).groups;
  const auto everyone = std::find_if(groups_.begin(), groups_.end(),
                                     [](const GroupEntry& g) { return g.id == kDefaultGroupId; });
  // "Everyone" is removed before the rows are added. Removing it afterwards would shift the
  // entries against the rows, and Register would then take the wrong groups.
  if (everyone != groups_.end()) groups_.erase(everyone);
  // GTK shows list entries as they stand: no "&" to double.
  for (const GroupEntry& g : groups_) groupList_->Append(wxString::FromUTF8(g.name));
}

void wxRegisterToken::OnGroupListClick(wxMouseEvent& event) {
  const int row = NameRowAt(event);
  // A click on the box is the list's own; one on the name toggles here.
  if (row != wxNOT_FOUND)
    groupList_->Check(static_cast<unsigned int>(row), !groupList_->IsChecked(static_cast<unsigned int>(row)));
  // Skip passes the click on, so the list still does its own handling, such as selecting the row.
  event.Skip();
}

void wxRegisterToken::OnCheckAllGroups(wxCommandEvent&) { Norvane::OnCheckAllGroups(*groupList_); }
// Filling the list again drops all the checks and also reads the groups anew from the operator's
// token.
void wxRegisterToken::OnResetGroups(wxCommandEvent&) { FillGroupList(); }
void wxRegisterToken::OnMenuButton(wxCommandEvent&) { Norvane::OnMenuButton(*this); }

void wxRegisterToken::OnMassStorage(wxCommandEvent&) {
  wxCustomMassStorage dialog(this, MasterSession());
  // The dialog opens with the choices made earlier. They are taken over only when it ends with
  // kEndOk, and reach the token only when Register runs.
  dialog.SetChoices(startupChoice_, encryptedChoice_, allocation_);
  if (dialog.ShowModal() != kEndOk) return;
  startupChoice_ = dialog.StartupChoice();
  encryptedChoice_ = dialog.EncryptedChoice();
  allocation_ = dialog.Allocation();
}

bool wxRegisterToken::CheckPersonalizationFields() {
  return Norvane::CheckPersonalizationFields(*this, *description_, *newPin_, *verifyPin_);
}

void wxRegisterToken::OnRegister(wxCommandEvent&) {
  BusyCursorScope busy;
  // The busy cursor is passed along so that Register can end it before it opens a message.
  Register(busy);
}

void wxRegisterToken::Register(BusyCursorScope& busy) {
  const bool lock = personalizationOptions_->GetSelection() == kSetPersonalization;
  if (lock && !CheckPersonalizationFields()) return;

  NrUsbToken& target = Target().Token();
  TokenInfo info;
  // The target is read again because it may have been changed or removed since the last refresh.
  // The checks below use this reading, not what the dialog shows.
  if (!Answered(target.GetTokenInfo(info, kTargetCheck))) {
    busy.End();
    Warn(this, Worded("USB token Not Found"),
         Worded("The USB token to be registered can no longer be found. Please verify that the same USB token is "
                "connected and try again."));
    return;
  }
  std::vector<GroupEntry> checked;
  // Row i stands for `groups_[i]`; the second bound keeps the index inside the vector should the
  // two ever differ in length.
  for (unsigned int i = 0; i < groupList_->GetCount() && i < groups_.size(); ++i)
    if (groupList_->IsChecked(i)) checked.push_back(groups_[i]);

  const wxString type = wxString::FromUTF8(info.typeName);
  // Shared ending of the two refusals below; its leading space joins it to their first sentence.
  const wxString clearFirst =
      " Before it can be registered to a Master, or GrandMaster, it must first be cleared. If you have the "
      "registered Master you should modify the " + type + " instead of registering it again.\n\nClick the "
      "\"Different Operation\" button for options to clear or modify this " + type + ", or connect a different " +
      type + ".";
  if (info.personalized) {
    busy.End();
    Warn(this, "Already Personalized", "This " + type + " has already been personalized." + clearFirst);
    return;
  }
  if (info.hasPivObjects || info.certificateCount != 0) {
    busy.End();
    Warn(this, "Already Provisioned", "This " + type + " has PIV smart card information on it." + clearFirst);
    return;
  }
  if (info.type == kTokenTypeMaster) {
    // Each id that MasterRangeId derives from this Master is looked up among the operator's
    // groups, and a single match is enough to refuse the registration. This comes before the flash
    // mode is reset, so a refused token is left as it was.
    for (unsigned k = 1; k <= kMasterRangeSize; ++k) {
      const TokenId id = MasterRangeId(info.tokenId, k);
      if (std::none_of(groups_.begin(), groups_.end(), [&](const GroupEntry& g) { return g.id == id; })) continue;
      busy.End();
      Warn(this, "Registration Failed",
           "Groups on this Master Token have previously been copied to the GrandMaster. Continuing to register "
           "would create two groups with the same ID but different keys. Registration cannot continue with this "
           "hardware.");
      return;
    }
  }

  RegistrationChoices choices;
  choices.flashSizeMb = FlashSizeMb(info);
  choices.firmwareVersion = info.firmwareVersion;
  // The mode is put back when the programming fails: it changes only with
  // a registration that succeeded.
  const int32_t earlierMode = info.flashModeValue;
  if (choices.flashSizeMb != 0) (void)target.ResetMassStorageMode();  // a failure does not stop the registration

  // No selection gives 0 here, not the PIN level that OnSecurityLevel falls back to for the
  // display.
  choices.securityLevel = securityLevel_->GetSelection() == wxNOT_FOUND ? 0 : SelectedSecurityLevel(*securityLevel_);
  // Only levels other than 0 and PIN take an approval server, which is copied from the operator's
  // own token.
  if (choices.securityLevel != 0 && choices.securityLevel != kLevelPin) {
    TokenInfo operatorInfo;
    choices.approvalServer = MasterSession()->GetTokenInfo(operatorInfo, kInfoOffline).vaultServer;
  }
  const wxDateTime date = offlineDeadline_->GetValue();
  // wxDateTime counts milliseconds since 1970, and the request takes seconds: 86400000 becomes
  // 86400. An invalid date leaves the field at its initial value.
  if (date.IsValid()) choices.offlineDeadline = date.GetValue().GetValue() / 1000;
  choices.maxOfflineUses = maxOfflineUses_->GetValue();
  choices.lockPersonalization = lock;
  choices.description = description_->GetValue().utf8_string();
  choices.groups = std::move(checked);
  choices.startupChoice = startupChoice_;
  choices.encryptedChoice = encryptedChoice_;
  choices.allocation = allocation_;
  std::string notes;
  // The PIN is taken from its box only when personalisation is locked; otherwise the request gets
  // an empty one, whatever was typed. `notes` is filled for the closing message.
  ProgramTokenRequest request = BuildRegistrationRequest(choices, lock ? TakeSecret(*newPin_) : SecretBuffer(),
                                                         info.typeName, notes);

  if (MasterSession()->ProgramToken(request, target) != kTokenOk) {
    // `earlierMode` was saved before the reset, and only a value above 1 is written back.
    if (choices.flashSizeMb != 0 && earlierMode > 1) (void)target.SetMassStorageMode(static_cast<uint32_t>(earlierMode));
    busy.End();
    (void)ShowMessageBox(this,
                         "There was an error while registering. If this problem persists, try using a different "
                         "USB port or hub to connect the " + type + ".",
                         "Registration Failed", BoxButtons::Ok, BoxIcon::Error);
    return;
  }
  // Set before the refresh, which may find the operator's token gone and then has to end the
  // dialog with kEndOk.
  registered_ = true;
  // The refresh is forced because the target's session may still be valid, and a plain one would
  // then keep showing the status from before the registration.
  RefreshTokenState(true);
  busy.End();
  const wxString master = IsGrandMaster() ? "GrandMaster" : "Master";
  (void)ShowMessageBox(this,
                       "The " + type + " was successfully registered to the " + master + ".\n\n" +
                           wxString::FromUTF8(notes) + "If you are done registering " + type +
                           "s, disconnect your " + master + " now.",
                       "Registration Complete", BoxButtons::Ok, BoxIcon::Information);
}

}  // namespace Norvane

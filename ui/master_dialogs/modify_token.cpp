/*
 * Lets the operator of a Master or GrandMaster session change another connected token: its
 * personalization, security level and group memberships, and unlock its flash. A poll calls
 * RefreshTokenState, which finds a target and hands it to ShowTarget; that method reads the token
 * into record_ and fills the controls from it. The flag modifyAll_ is true only while a target
 * registered to this operator is shown; without it just the groups can be changed. Modify reads
 * the token again, turns the controls into one ProgramTokenRequest, has the operator's session
 * program it, and then shows the target as newly read. The small flash chooser at the end serves
 * OnUnlockFlash.
 */
#include "ui/master_dialogs/modify_token.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include <algorithm>
#include <array>

#include "core/token/programming/program_token_request.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/controller/error_reports.h"
#include "ui/frame/message_box.h"
#include "ui/master_dialogs/dialog_support.h"
#include "ui/master_dialogs/duplicate_token.h"
#include "ui/master_dialogs/flash_layout.h"
#include "ui/master_dialogs/register_token.h"
#include "ui/master_dialogs/registration_request.h"

namespace Norvane {
namespace {

constexpr char kTitle[] = "USB token Modification";
constexpr char kUnlockTitle[] = "Unlock USB token Flash";
// From this firmware a Master may modify any kind of token.
constexpr uint8_t kAnyKindFirmware = 114;
// What a newly found target is read for: description, flash, configuration,
// groups and approval server.
constexpr int kTargetRead = kInfoDescription | kInfoFlash | kInfoRegistration | kInfoGroups | kInfoOffline;
// Read again just before programming. Groups are left out because the request takes them from the
// checked rows, while the type code, the type name and the flash bytes must be current.
constexpr int kTargetCheck = kInfoDescription | kInfoFlash | kInfoRegistration;
// A flash mode byte with this bit keeps its value when the level changes.
constexpr uint8_t kFixedFlashMode = 0x80;
// Final flash modes: the custom startup disk or the encrypted storage
// writable.
constexpr int32_t kUnlockStartupDisk = 3;
constexpr int32_t kUnlockEncryptedStorage = 5;

void Warn(wxWindow* parent, const wxString& caption, const wxString& text) {
  (void)ShowMessageBox(parent, text, caption, BoxButtons::Ok, BoxIcon::Warning);
}

// A token id as one 40-bit number, the role byte highest.
uint64_t IdNumber(const TokenId& id) {
  // Bytes 01 00 00 00 05 give 0x0100000005, that is 4294967301. The result makes ids comparable as
  // a range, which OnGroupToggled needs.
  uint64_t n = 0;
  for (uint8_t b : id) n = n << 8 | b;
  return n;
}

}  // namespace

// Builds the controls and connects their events, with no token access. The logic behind the events
// is in wxModifyToken.
ModifyToken::ModifyToken(wxWindow* parent, const wxString& title) : GroupChoiceLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(wxSize(446, -1));

  top->Add(TargetStatusRows("Modifying Token:", "Please connect a token...", modifyingLabel_, tokenStatus_,
                            registrationStatus_),
           0, wxEXPAND | wxALL, 8);

  // The order of these three entries must match kKeepPersonalization, kSetPersonalization and
  // kClearPersonalization, because Modify compares the selected index with those constants.
  AddPersonalization(*top, "Personalization Options",
                     {"Keep personalization", "Set personalization", "Clear personalization"}, wxLEFT | wxRIGHT);

  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  AddSecurity(*top, true);

  // Kept as a member because OnSecurityLevel hands it to ShowSecurityFields together with the
  // offline bit of the chosen level.
  offlineSeparator_ = new wxStaticLine(this, wxID_ANY);
  top->Add(offlineSeparator_, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  AddGroups(*top,
            "Leave a check by every group in the list\nthat this token should be a member "
            "of.\n\nThis token will have access to resources\nsecured by groups it is a member "
            "of.\n\nGroup memberships for this token can be\nmodified again later by using the "
            "same\nregistered Master or GrandMaster.");

  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  top->Add(ButtonRow("Unlock Flash", "Unlock the flash storage on this USB token", "Apply changes to USB token now",
                     &unlockFlashButton_),
           0, wxEXPAND | wxALL, 8);
  SetMainSizer(top);

  ConnectFields();
  using Self = ModifyToken;
  ConnectEvent(groupList_, wxEVT_CHECKLISTBOX, &Self::OnGroupToggled);
  ConnectEvent(unlockFlashButton_, wxEVT_BUTTON, &Self::OnUnlockFlash);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &Self::OnModify);
}

// The poll callback captures this, but polling starts only in OnInitDialog. Until a target is
// found, typeWord_ holds the general wording; ShowTarget then replaces it with the target's type
// name.
wxModifyToken::wxModifyToken(wxWindow* parent, NrUsbToken* masterSession)
    : ModifyToken(parent, kTitle),
      MasterDlg(masterSession),
      poll_(masterSession, [this] { RefreshTokenState(); }),
      typeWord_(Worded("USB token")) {
  for (wxWindow* button : {static_cast<wxWindow*>(unlockFlashButton_), static_cast<wxWindow*>(applyButton_)})
    button->SetToolTip(Worded(button->GetToolTipText().utf8_string()));
  FinishLogicLayout({personalizationNote_, modifyingLabel_, groupHelp_});
}

// Empties both PIN fields while the controls still exist. ChangeValue is used because, unlike
// SetValue, it sends no text event.
wxModifyToken::~wxModifyToken() {
  newPin_->ChangeValue("");
  verifyPin_->ChangeValue("");
}

// Reads the operator's groups once; they become the first rows for every target. The poll must
// start last, since showing a target builds its group list from operatorGroups_.
void wxModifyToken::OnInitDialog(wxInitDialogEvent&) {
  TokenInfo info;
  operatorGroups_ = MasterSession()->GetTokenInfo(info, kInfoGroups).groups;
  const auto everyone = std::find_if(operatorGroups_.begin(), operatorGroups_.end(),
                                     [](const GroupEntry& g) { return g.id == kDefaultGroupId; });
  // The default group is not offered as a row. FillGroupList skips it among the target's groups
  // too, so it does not get into a request by way of the checked rows.
  if (everyone != operatorGroups_.end()) operatorGroups_.erase(everyone);
  poll_.Begin();
}

// Has three outcomes: the dialog closes if the operator's token no longer answers, the current
// target is shown again if it still does, or the connected tokens are searched for a new one. A
// repeated target counts as not fresh, so a description being typed survives, but the group checks
// go back to record_.
void wxModifyToken::RefreshTokenState() {
  TokenInfo info;
  if (!MasterSession()->GetTokenInfo(info, 1).valid) {
    // Stopped first, so that the poll does not start another refresh for a dialog that is already
    // ending.
    poll_.Stop();
    EndModalFromRefresh(*this, kEndReopen);
    return;
  }
  const TokenId operatorId = info.tokenId;
  // A plain Master with firmware 113 is offered only tokens of kTokenTypeUser; with 114, or as a
  // GrandMaster, it is offered other kinds as well.
  const bool anyKind = IsGrandMaster() || info.firmwareVersion >= kAnyKindFirmware;
  NrUsbToken& target = Target().Token();
  if (target.GetTokenInfo(info, 1).valid) return ShowTarget(true, false);
  for (const TokenListEntry& entry : ListConnectedTokens(kTokenTypeAny)) {
    // Skipping the operator's own id keeps the session's token from becoming its own target.
    if (entry.tokenId == operatorId || (!anyKind && entry.type != kTokenTypeUser)) continue;
    // The first entry that can be selected wins; one that fails is passed over and the search goes
    // on.
    if (target.SelectToken(entry.tokenId) == kTokenOk) return ShowTarget(true, true);
  }
  ShowTarget(false, false);
}

// Shows the token again after programming, by its id and not by a search, so another connected
// token cannot take its place. If it cannot be selected, the text from CheckTokenPresence replaces
// the usual prompt.
void wxModifyToken::ReadWrittenTarget() {
  NrUsbToken& target = Target().Token();
  // Copied because ShowTarget overwrites record_ when it reads the token.
  const TokenId written = record_.tokenId;
  (void)target.SelectToken(TokenId{});  // read it as new
  if (target.SelectToken(written) == kTokenOk) return ShowTarget(true, true);
  wxString reconnect;
  (void)CheckTokenPresence(false, reconnect, &target, kTokenTypeAny);
  ShowTarget(false, false, reconnect);
}

// Brings all controls in line with the target. With fresh set, the token is read and its values
// replace those in the fields; without it, the last record_ is reused and the description, level
// and offline values stay as the user left them. noTarget matters only when found is false, and an
// empty one gives the standard prompt.
void wxModifyToken::ShowTarget(bool found, bool fresh, const wxString& noTarget) {
  NrUsbToken& target = Target().Token();
  wxString tokenText;
  if (found) {
    if (fresh) {
      BusyCursorScope busy;
      target.GetTokenInfo(record_, kTargetRead);
      std::string statusText;
      registered_ = MasterSession()->GetRegistrationStatus(target, &statusText) == kTokenOk;
      registrationText_ = wxString::FromUTF8(statusText);
      securityLevel_->Show(FillSecurityLevelChoice(*securityLevel_, record_.firmwareVersion, record_.typeName,
                                                   record_.offlineDisabled));
      // Each entry's client data holds its level code as an integer, so the target's current level
      // is found by value and not by position. Without a match, the selection left by
      // FillSecurityLevelChoice stays.
      for (unsigned int i = 0; i < securityLevel_->GetCount(); ++i) {
        if (reinterpret_cast<intptr_t>(securityLevel_->GetClientData(i)) == record_.typeCode) {
          securityLevel_->SetSelection(static_cast<int>(i));
          break;
        }
      }
      // A stored limit of 0 leaves the field at the value it had.
      if (record_.offlineMaxUses != 0) maxOfflineUses_->SetValue(record_.offlineMaxUses);
      // With no stored deadline, the date offered is 30 days after today: 30 * 86400 = 2592000
      // seconds.
      offlineDeadline_->SetValue(record_.offlineDeadline != 0
                                     ? wxDateTime(static_cast<time_t>(record_.offlineDeadline))
                                     : wxDateTime::Today() + wxTimeSpan::Seconds(2592000));
    }
    typeWord_ = wxString::FromUTF8(record_.typeName);
    // Set on every call, because the branch without a target clears it while registered_ keeps its
    // value.
    modifyAll_ = registered_;
    tokenText = wxString::FromUTF8(record_.statusText);
    applyButton_->Enable();
    unlockFlashButton_->Enable(modifyAll_ && FlashSizeMb(record_) != 0);
    for (wxWindow* w : std::initializer_list<wxWindow*>{groupHelp_, selectAllButton_, resetButton_}) w->Enable();
    FillGroupList(record_.groups);
    if (fresh) description_->ChangeValue(wxString::FromUTF8(record_.description));
  } else {
    groupList_->Clear();
    listed_.clear();
    held_.clear();
    tokenText = !noTarget.empty() ? noTarget
                : IsGrandMaster() ? Worded("Please connect a Master or USB token...")
                                  : Worded("Please connect a USB token...");
    applyButton_->Disable();
    registrationText_ = "None";
    modifyAll_ = false;
    for (wxWindow* w :
         std::initializer_list<wxWindow*>{unlockFlashButton_, resetButton_, selectAllButton_, groupHelp_})
      w->Disable();
  }
  // For an unregistered target the choice is also forced back to "Keep", not just disabled.
  // Otherwise an earlier "Set" would still make Modify check the personalization fields.
  if (modifyAll_) {
    securityLevel_->Enable();
    personalizationOptions_->Enable();
  } else {
    personalizationOptions_->SetSelection(kKeepPersonalization);
    personalizationOptions_->Disable();
    securityLevel_->Disable();
    for (wxWindow* control : PersonalizationControls()) control->Disable();
  }
  ShowStatusLine(*this, *tokenStatus_, tokenText);
  ShowStatusLine(*this, *registrationStatus_, registrationText_);
  Fit();
  // Setting a selection from code sends no event, so the handler is called directly to match the
  // offline fields to the level. It does not read the event.
  wxCommandEvent none;
  OnSecurityLevel(none);
}

// Fills the list with the operator's groups first, then those only the target has. List rows,
// listed_ and held_ run in parallel and must grow together. If the operator has A and B and the
// token holds B and C, the rows are A, B, C with B and C checked, and held_ is false, true, true.
void wxModifyToken::FillGroupList(const std::vector<GroupEntry>& groups) {
  groupList_->Clear();
  listed_ = operatorGroups_;
  held_.assign(listed_.size(), false);
  // GTK shows list entries as they stand: no "&" to double.
  for (const GroupEntry& g : listed_) groupList_->Append(wxString::FromUTF8(g.name));
  for (const GroupEntry& g : groups) {
    if (g.id == kDefaultGroupId) continue;
    const auto known = std::find_if(operatorGroups_.begin(), operatorGroups_.end(),
                                    [&](const GroupEntry& o) { return o.id == g.id; });
    size_t row;
    if (known == operatorGroups_.end()) {
      row = listed_.size();
      groupList_->Append(wxString::FromUTF8(g.name));
      listed_.push_back(g);
      held_.push_back(true);
    } else {
      // Valid as a list row because listed_ begins as a copy of operatorGroups_ in the same order.
      row = static_cast<size_t>(known - operatorGroups_.begin());
      held_[row] = true;
    }
    groupList_->Check(static_cast<unsigned int>(row));
  }
}

void wxModifyToken::OnPersonalizationChoice(wxCommandEvent&) {
  const std::array<wxWindow*, 7> controls = PersonalizationControls();
  // The qualifier is needed: the member function of the same name hides the shared one.
  Norvane::OnPersonalizationChoice(*personalizationOptions_, controls);
}

void wxModifyToken::OnSecurityLevel(wxCommandEvent&) {
  ShowSecurityFields((ChosenSecurityLevel(*securityLevel_) & kOfflineLevelBit) != 0, *offlineSeparator_);
}

// Runs after the box has changed, so a refusal works by checking the row again.
void wxModifyToken::OnGroupToggled(wxCommandEvent& event) {
  const int n = event.GetInt();
  if (n < 0 || static_cast<size_t>(n) >= listed_.size()) return;
  const auto row = static_cast<unsigned int>(n);
  // A held row starts out checked, and each refusal restores it, so a toggle here is an attempt to
  // remove it.
  if (!modifyAll_ && held_[row]) {
    Warn(this, "Cannot Remove Group",
         "This group is already written to the " + typeWord_ + " and can only be removed by the " + typeWord_ +
             "'s registered Master.");
    groupList_->Check(row);
    return;
  }
  TokenInfo info;
  const uint64_t m = IdNumber(Target().Token().GetTokenInfo(info, 0).masterId);
  const uint64_t g = IdNumber(listed_[row].id);
  // With a masterId number of 1000, groups 1001 to 1063 are refused, while 1000 and 1064 pass.
  if (m < g && g < m + 64) {
    Warn(this, "Cannot Remove Group", "This group was created by this " + typeWord_ + " and cannot be removed.");
    groupList_->Check(row);
  }
}

void wxModifyToken::OnGroupListClick(wxMouseEvent& event) {
  const int row = NameRowAt(event);
  // A click on the box is the list's own (it toggles and reports it); one
  // on the name toggles here, once.
  if (row != wxNOT_FOUND) {
    const auto r = static_cast<unsigned int>(row);
    groupList_->Check(r, !groupList_->IsChecked(r));
    // Checking a row from code reports nothing, so an event with the row number is made up to put
    // the click through the same refusals as a click on the box.
    wxCommandEvent toggled(wxEVT_CHECKLISTBOX, groupList_->GetId());
    toggled.SetInt(row);
    OnGroupToggled(toggled);
  }
  event.Skip();
}

void wxModifyToken::OnCheckAllGroups(wxCommandEvent&) { Norvane::OnCheckAllGroups(*groupList_); }
// Goes back to the groups as last read into record_; the token itself is not asked again.
void wxModifyToken::OnResetGroups(wxCommandEvent&) { FillGroupList(record_.groups); }
void wxModifyToken::OnMenuButton(wxCommandEvent&) { Norvane::OnMenuButton(*this); }

bool wxModifyToken::CheckPersonalizationFields() {
  return Norvane::CheckPersonalizationFields(*this, *description_, *newPin_, *verifyPin_);
}

void wxModifyToken::OnModify(wxCommandEvent&) {
  BusyCursorScope busy;
  Modify(busy);
}

// Checks the input and the target, builds the request and programs it. The caller's busy cursor is
// passed in so that it can be ended before a message appears.
void wxModifyToken::Modify(BusyCursorScope& busy) {
  const int option = personalizationOptions_->GetSelection();
  if (option == kSetPersonalization && !CheckPersonalizationFields()) return;
  NrUsbToken& target = Target().Token();
  TokenInfo info;
  const wxString& W = typeWord_;
  if (!Answered(target.GetTokenInfo(info, kTargetCheck))) {
    busy.End();
    Warn(this, W + " Not Found",
         "The " + W + " to be modified can no longer be found. Please verify that the same " + W +
             " is connected and try again.");
    return;
  }
  // This is the complete list of wanted memberships, held ones included, and not just the
  // differences.
  std::vector<GroupEntry> checked;
  for (unsigned int i = 0; i < groupList_->GetCount() && i < listed_.size(); ++i)
    if (groupList_->IsChecked(i)) checked.push_back(listed_[i]);

  // An unregistered target gets only its groups changed, and must first pass three tests: its type
  // allows changes by another Master, it is personalized, and EnsureTokenAndPin succeeds. The
  // cursor ends first because these steps can show windows.
  if (!modifyAll_) {
    busy.End();
    if (CheckTokenFeatures(info.offlineDisabled, info.typeName, kFeatureModifyByOtherMaster, this, false) != 0)
      return;
    if (!info.personalized) {
      Warn(this, "Not Yet Personalized",
           "This " + W + " has not yet been personalized. You must personalize it or use its registered Master to "
           "continue. If this is a new " + W + ", you should register it to your Master first.\n\nClick the "
           "\"Different Operation\" button for options to clear or register this " + W + ", or connect a "
           "different " + W + ".");
      return;
    }
    if (Target().EnsureTokenAndPin(kSessionPin | kSessionAnswer, kTokenTypeAny, false) != 0) return;
  }

  ProgramTokenRequest request;
  request.operation = kProgramModify;
  request.groups = std::move(checked);
  // Declared outside the branch because the choice of error message below depends on it too.
  int level = kLevelPin;
  if (modifyAll_) {
    // "Clear" also applies personalization, but leaves the description and PIN of the request at
    // their defaults. "Keep" leaves the flag false.
    request.applyPersonalization = option == kSetPersonalization || option == kClearPersonalization;
    if (option == kSetPersonalization) {
      request.description = description_->GetValue().utf8_string();
      request.pin = TakeSecret(*newPin_);
    }
    level = ChosenSecurityLevel(*securityLevel_);
    request.securityFlags = static_cast<uint8_t>(level);
    // An offline level is written even when unchanged, since the deadline or the number of uses
    // may have been edited. An unchanged level without the offline bit needs no security write.
    if (level != info.typeCode || (level & kOfflineLevelBit) != 0) {
      request.applySecurity = true;
      request.offlineDisabled = 0;
      TokenInfo operatorInfo;
      request.vaultServer = MasterSession()->GetTokenInfo(operatorInfo, kInfoOffline).vaultServer;
      if (level & kOfflineLevelBit) {
        request.offlineDeadline = OfflineDeadlineOfDate(offlineDeadline_->GetValue());
        request.maxOfflineUses = maxOfflineUses_->GetValue();
      }
      if (FlashSizeMb(info) != 0) {
        // The token's layout stays; its level bytes follow the new level
        // unless they are fixed.
        auto follow = [&](uint8_t mode) { return (mode & kFixedFlashMode) ? mode : static_cast<uint8_t>(level); };
        request.applyMassStorage = true;
        request.createFlashLayout = false;
        request.startupSize = static_cast<uint32_t>(info.flashSizeB);
        // The startup mode is passed on as read; only the next two bytes can follow the level.
        request.startupMode = info.flashBytes[0];
        // A byte of 0x85 has the fixed bit and stays 0x85; a byte of 0x05 is replaced by the new
        // level.
        request.encryptedMode3 = follow(info.flashBytes[1]);
        request.encryptedMode4 = follow(info.flashBytes[2]);
      }
    }
  }

  BusyCursorScope programming;
  const TokenResult result = MasterSession()->ProgramToken(request, target);
  // Both busy scopes must end before the message. The target is not read again on failure, so the
  // user's entries stay for another try.
  if (result != kTokenOk) {
    programming.End();
    busy.End();
    if (result == kTokenNoMemory) {
      Warn(this, W + " Memory Full",
           "Not all of the groups could be written because the " + W + " memory is full.");
    } else if (result == kTokenVerifyFailed && (level & kOfflineLevelBit) != 0) {
      (void)ShowMessageBox(this,
                           "There was an error while modifying the " + W + ". The current security level is only "
                           "supported when the default PIV Card Management Key is enabled on the " + W + ".",
                           "Modification Failed", BoxButtons::Ok, BoxIcon::Error);
    } else {
      (void)ShowMessageBox(this,
                           "There was an error while modifying the " + W + ". If this problem persists, try using "
                           "a different USB port or hub to connect the " + W + ".",
                           "Modification Failed", BoxButtons::Ok, BoxIcon::Error);
    }
    return;
  }
  // Done before the success message, so the dialog behind it already shows the token as written.
  // It may also change typeWord_, as the token's type name can differ after a level change.
  ReadWrittenTarget();
  programming.End();
  busy.End();
  (void)ShowMessageBox(this, "The " + typeWord_ + " was successfully modified.", "Modification Complete",
                       BoxButtons::Ok, BoxIcon::Information);
}

// Asks for a partition only if both flash values tested below are nonzero; otherwise the encrypted
// storage is unlocked without a question. Cancelling the choice programs nothing.
void wxModifyToken::OnUnlockFlash(wxCommandEvent&) {
  NrUsbToken& target = Target().Token();
  TokenInfo info;
  target.GetTokenInfo(info, kInfoFlash);
  int32_t mode = kUnlockEncryptedStorage;
  // A read-only custom startup disk beside the encrypted storage: which one?
  if (info.flashIndicator != 0 && info.flashBytes[0] != 0) {
    wxChooseFlashUnlock choose(this);
    if (choose.ShowModal() != kEndOk) return;
    mode = choose.partition_->GetSelection() == 0 ? kUnlockStartupDisk : kUnlockEncryptedStorage;
  }
  const wxString& W = typeWord_;
  BusyCursorScope busy;
  ProgramTokenRequest request;
  // The only field set: no groups, personalization or security settings are filled in for an
  // unlock.
  request.finalFlashMode = mode;
  const TokenResult result = MasterSession()->ProgramToken(request, target);
  busy.End();
  if (result != kTokenOk) {
    Warn(this, "Unable to Unlock Flash",
         "The Master was unable to unlock the flash on this " + W + ". If this problem persists, try using a "
         "different USB port or hub to connect the " + W + ".");
    return;
  }
  (void)ShowMessageBox(this,
                       "The " + W + " flash has been unlocked for writing and should be showing up in the file "
                       "manager.",
                       "Flash Unlocked", BoxButtons::Ok, BoxIcon::Information);
}

ChooseFlashUnlock::ChooseFlashUnlock(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(wxSize(300, 120));
  prompt_ = new wxStaticText(this, wxID_ANY, "Select which USB token flash partition to unlock:");
  top->Add(prompt_, 0, wxEXPAND | wxALL, 8);
  // The order is fixed by OnUnlockFlash, which takes index 0 as the startup disk and anything else
  // as the encrypted storage.
  const wxString items[] = {"Unlock custom startup disk space for writing.",
                            "Unlock encrypted storage disk space for writing."};
  partition_ = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, items);
  // Preselects the encrypted storage, the same partition OnUnlockFlash uses when it does not ask.
  partition_->SetSelection(1);
  top->Add(partition_, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  top->AddStretchSpacer();
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  ok->SetDefault();
  buttons->AddStretchSpacer();
  buttons->Add(ok, 0, wxRIGHT, 5);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
  top->Add(buttons, 0, wxEXPAND | wxALL, 8);
  SetMainSizer(top);
}

wxChooseFlashUnlock::wxChooseFlashUnlock(wxWindow* parent) : ChooseFlashUnlock(parent, kUnlockTitle) {
  FinishLogicLayout({prompt_});
}

}  // namespace Norvane

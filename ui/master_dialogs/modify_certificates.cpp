/*
 * Lets a Master's session view, remove and import certificates in the slots of another connected
 * token. A poll calls RefreshTokenState, which finds a target, reads it into targetInfo_ and fills
 * both slot lists from that snapshot; the button handlers then work from the snapshot. Removing
 * and importing both pass CheckTargetForChange, send one slot request through ProgramToken and
 * finish with RereadTarget, since the snapshot would otherwise go on showing the old slots. Slots
 * count from 0 in requests and arrays and from 1 in the texts shown.
 */
#include "ui/master_dialogs/modify_certificates.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>

#include <algorithm>
#include <cctype>

#include "core/token/card/certificates.h"
#include "core/token/programming/program_token_request.h"
#include "ui/admin_frame/shared_handlers.h"
#include "ui/frame/file_picker.h"
#include "ui/frame/message_box.h"
#include "ui/master_dialogs/dialog_support.h"
#include "ui/master_dialogs/piv_admin.h"
#include "ui/token_dialogs/master_menu.h"

namespace Norvane {
namespace {

// In device-independent pixels; RefreshTokenState converts it with FromDIP before wrapping.
constexpr int kStatusWrapWidth = 300;
// Bounds both the slots listed and the numbers SlotOfEntryText accepts, so a parsed slot is at
// most 23.
constexpr int kMaxSlots = 24;
// What a newly found target is read for: identity, description,
// configuration and certificates.
constexpr int kTargetRead = 1 | kInfoDescription | kInfoRegistration | kInfoCertificates;
// The first firmware whose slots take keys other than RSA-1024.
constexpr uint8_t kFirmwareBeyondRsa1024 = 112;
// From this firmware a Master takes any token other than its own.
constexpr uint8_t kFirmwareAnyTarget = 114;
constexpr uint8_t kActionImport = 1;
constexpr uint8_t kActionRemove = 3;

// Caption and text both go through the product's wording here, so callers pass them unworded.
BoxAnswer Box(wxWindow* parent, const std::string& caption, const wxString& text, BoxButtons buttons,
              BoxIcon icon) {
  return ShowMessageBox(parent, wxString::FromUTF8(ApplyTokenWording(text.utf8_string())), Worded(caption), buttons,
                        icon);
}
void Warn(wxWindow* parent, const std::string& caption, const wxString& text, BoxIcon icon = BoxIcon::Warning) {
  (void)Box(parent, caption, text, BoxButtons::Ok, icon);
}
// Any answer other than Yes, such as closing the box, counts as a refusal.
bool Confirmed(wxWindow* parent, const std::string& caption, const wxString& text) {
  return Box(parent, caption, text, BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
}

void FocusAll(wxTextCtrl* field) {
  field->SetFocus();
  field->SelectAll();
}

}  // namespace

// Turns a list entry back into its slot, reading the number that FillSlotLists puts in front. " 3.
// Empty slot" skips the blank, reads 3 and gives 2. Text without a leading number, or with one
// outside 1 to 24, gives -1, which callers treat as no slot selected.
int SlotOfEntryText(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  int number = 0;
  size_t digits = 0;
  // At most three digits are read, so the number cannot overflow: "1234" stops at 123, which is
  // over the limit and gives -1.
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 3; ++at, ++digits)
    number = number * 10 + (text[at] - '0');
  if (digits == 0 || number < 1 || number > kMaxSlots) return -1;
  return number - 1;
}

// Builds the controls and binds their events, without touching a token. The handlers are bound as
// members of this base class, and wxModifyCertificates supplies the ones that do the work.
ModifyCertificates::ModifyCertificates(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(wxSize(464, 442));

  auto* status = new wxFlexGridSizer(2, 4, 8);
  status->AddGrowableCol(1);
  targetCaption_ = new wxStaticText(this, wxID_ANY, "Modifying USB token:");
  tokenStatus_ = new wxStaticText(this, wxID_ANY, "Please connect a USB token...", wxDefaultPosition,
                                  wxSize(310, -1));
  registrationStatus_ = new wxStaticText(this, wxID_ANY, "none", wxDefaultPosition, wxSize(310, -1));
  status->Add(targetCaption_, 0, wxALIGN_RIGHT);
  status->Add(tokenStatus_, 1, wxEXPAND);
  status->Add(new wxStaticText(this, wxID_ANY, "Current Status:"), 0, wxALIGN_RIGHT);
  status->Add(registrationStatus_, 1, wxEXPAND);
  top->Add(status, 0, wxEXPAND | wxALL, 8);
  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

  auto* slots = new wxBoxSizer(wxHORIZONTAL);
  slotList_ = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(170, -1), 0, nullptr,
                            wxLB_SINGLE | wxLB_ALWAYS_SB);
  slots->Add(slotList_, 1, wxEXPAND | wxRIGHT, 8);
  auto* slotSide = new wxBoxSizer(wxVERTICAL);
  slotExplanation_ = new wxStaticText(
      this, wxID_ANY,
      "The USB token built-in smart card has slots\nfor up to twenty four certificates and their\ncorresponding "
      "private keys. Certificates can\nbe imported from PFX files using a Master\ntoken (see below). This software "
      "supports\nimporting RSA and ECC key pairs.");
  slotSide->Add(slotExplanation_, 0, wxBOTTOM, 8);
  auto* slotButtons = new wxBoxSizer(wxHORIZONTAL);
  viewButton_ = new wxButton(this, wxID_ANY, "View");
  removeButton_ = new wxButton(this, wxID_ANY, "Remove");
  slotButtons->Add(viewButton_, 0, wxRIGHT, 5);
  slotButtons->Add(removeButton_);
  slotSide->Add(slotButtons);
  slots->Add(slotSide);
  top->Add(slots, 1, wxEXPAND | wxALL, 8);

  auto* importBox = new wxStaticBoxSizer(wxVERTICAL, this, "Import Certificate From File");
  wxWindow* box = importBox->GetStaticBox();
  auto* grid = new wxFlexGridSizer(2, 4, 8);
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(box, wxID_ANY, "Slot To Fill:"), 0, wxALIGN_CENTER_VERTICAL);
  slotChoice_ = new wxChoice(box, wxID_ANY);
  grid->Add(slotChoice_, 1, wxEXPAND);
  grid->Add(new wxStaticText(box, wxID_ANY, "PFX File name:"), 0, wxALIGN_CENTER_VERTICAL);
  auto* fileRow = new wxBoxSizer(wxHORIZONTAL);
  fileName_ = new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(240, -1));
  browseButton_ = new wxButton(box, wxID_ANY, "Browse");
  fileRow->Add(fileName_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
  fileRow->Add(browseButton_);
  grid->Add(fileRow, 1, wxEXPAND);
  grid->Add(new wxStaticText(box, wxID_ANY, "File Password:"), 0, wxALIGN_CENTER_VERTICAL);
  auto* passwordRow = new wxBoxSizer(wxHORIZONTAL);
  // wxTE_PROCESS_ENTER makes the field send wxEVT_TEXT_ENTER, which is bound to OnImport below.
  // Without it Enter would go to the default button, which is Close.
  password_ = new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(240, -1),
                             wxTE_PASSWORD | wxTE_PROCESS_ENTER);
  importButton_ = new wxButton(box, wxID_ANY, "Import");
  passwordRow->Add(password_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
  passwordRow->Add(importButton_);
  grid->Add(passwordRow, 1, wxEXPAND);
  importBox->Add(grid, 0, wxEXPAND | wxALL, 5);
  top->Add(importBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

  auto* piv = new wxBoxSizer(wxHORIZONTAL);
  pivExplanation_ = new wxStaticText(
      this, wxID_ANY,
      "The built-in smart card can also be initialized by third party PIV\nprovisioning software. In this case, the "
      "third party software must know\na PIV Card Management Key that was set on the USB token beforehand.\nOnly "
      "enable PIV provisioning if you intend to use it. (Advanced Feature)");
  pivButton_ = new wxButton(this, wxID_ANY, "PIV Settings");
  piv->Add(pivExplanation_, 1, wxRIGHT, 8);
  piv->Add(pivButton_, 0, wxALIGN_CENTER_VERTICAL);
  top->Add(piv, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxALL, 8);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  menuButton_ = new wxButton(this, wxID_ANY, "Different Operation");
  menuButton_->SetToolTip("Choose a different Master operation");
  buttons->Add(menuButton_);
  buttons->AddStretchSpacer();
  auto* close = new wxButton(this, wxID_CANCEL, "Close");
  close->SetDefault();
  buttons->Add(close);
  top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  SetMainSizer(top);

  ConnectEvent(this, wxEVT_INIT_DIALOG, &ModifyCertificates::OnInitDialog);
  ConnectEvent(viewButton_, wxEVT_BUTTON, &ModifyCertificates::OnViewCertificate);
  ConnectEvent(removeButton_, wxEVT_BUTTON, &ModifyCertificates::OnRemoveCertificate);
  ConnectEvent(browseButton_, wxEVT_BUTTON, &ModifyCertificates::OnBrowsePfx);
  ConnectEvent(password_, wxEVT_TEXT_ENTER, &ModifyCertificates::OnImport);
  ConnectEvent(importButton_, wxEVT_BUTTON, &ModifyCertificates::OnImport);
  ConnectEvent(pivButton_, wxEVT_BUTTON, &ModifyCertificates::OnPivSettings);
  ConnectEvent(menuButton_, wxEVT_BUTTON, &ModifyCertificates::OnMenuButton);
}

// The poll is given its callback here but starts only in OnInitDialog, so no refresh runs while
// the dialog is still being built.
wxModifyCertificates::wxModifyCertificates(wxWindow* parent, NrUsbToken* masterSession)
    : ModifyCertificates(parent, kTitle),
      MasterDlg(masterSession),
      typeName_(Worded("USB token")),
      poll_(masterSession, [this] { RefreshTokenState(); }) {
  FinishLogicLayout({targetCaption_, slotExplanation_, pivExplanation_});
}

wxModifyCertificates::~wxModifyCertificates() {
  // The poll's callback uses this object and its controls, so it is stopped before anything else
  // is taken down.
  poll_.Stop();
  (void)TakeSecret(*password_);
  password_->ChangeValue(wxEmptyString);
}

void wxModifyCertificates::OnInitDialog(wxInitDialogEvent&) { poll_.Begin(); }
void wxModifyCertificates::OnMenuButton(wxCommandEvent&) { Norvane::OnMenuButton(*this); }

// Runs on each poll and after changes. It checks the operator first, then keeps the present target
// or looks for a new one, and last brings the controls in line. The costly full read happens only
// for a target that is new or marked for rereading; otherwise targetInfo_ and registered_ stay as
// they were.
void wxModifyCertificates::RefreshTokenState() {
  // OnPivSettings raises the count while its dialog is open, so the two dialogs do not use the
  // sessions at the same time.
  if (busyCount_ > 0) return;
  TokenInfo operatorInfo;
  // Without an answer from the operator's token nothing here can go on, so polling stops before
  // the dialog is ended with kEndReopen.
  if (!Answered(MasterSession()->GetTokenInfo(operatorInfo, 1))) {
    poll_.Stop();
    EndModalFromRefresh(*this, kEndReopen);
    return;
  }
  // A GrandMaster may take any token type at any firmware. For another Master, firmware 113 limits
  // the search below to user tokens, while 114 lifts that limit.
  const bool anyToken = IsGrandMaster() || operatorInfo.firmwareVersion >= kFirmwareAnyTarget;

  NrUsbToken& target = Target().Token();
  TokenInfo now;
  bool found = Answered(target.GetTokenInfo(now, 1));
  // True means the target was already known, so its snapshot and the chosen slot are kept; false
  // leads to a full read further down.
  bool wasPresent = found;
  if (rereadTarget_) {
    // After a change the same token is read again as new; one that has
    // gone is not replaced by another here.
    rereadTarget_ = false;
    wasPresent = false;
  } else if (!found) {
    // Takes the first suitable token that can be selected. One that fails to select is passed over
    // and the search goes on.
    for (const TokenListEntry& entry : ListConnectedTokens(kTokenTypeAny)) {
      // The operator's own token is in the list too and must not become its own target.
      if (entry.tokenId == operatorInfo.tokenId) continue;
      if (!anyToken && entry.type != kTokenTypeUser) continue;
      if (target.SelectToken(entry.tokenId) == kTokenOk) {
        found = true;
        break;
      }
    }
  }

  wxString statusText, registrationText;
  if (found) {
    if (!wasPresent) {
      BusyCursorScope busy;
      // Cleared before the read, so that nothing of the previous token remains in fields the new
      // read does not fill.
      targetInfo_ = TokenInfo{};
      target.GetTokenInfo(targetInfo_, kTargetRead);
      // Kept beside the snapshot because CheckTargetForChange refuses changes on the strength of
      // this flag.
      registered_ = MasterSession()->GetRegistrationStatus(target) == kTokenOk;
    }
    hasTarget_ = true;
    typeName_ = wxString::FromUTF8(targetInfo_.typeName);
    statusText = wxString::FromUTF8(targetInfo_.statusText);
    // A token that reports no certificate slots is still shown with its status, but the slot
    // buttons are off.
    const bool slots = targetInfo_.certificateSlots != 0;
    importButton_->Enable(slots);
    viewButton_->Enable(slots);
    removeButton_->Enable(slots);
    registrationText = wxString::FromUTF8(RegistrationStatusText(targetInfo_));
    if (wasPresent) {
      // The choice is saved before a refill clears it, so a poll does not move the slot the user
      // picked.
      if (!slotChoice_->IsEmpty()) slotSelection_ = slotChoice_->GetSelection();
      // slotList_ holds filled slots only, so for a token without certificates it is empty and is
      // filled again on each poll. The saved selection keeps that from being noticed in the
      // choice.
      if (slotList_->IsEmpty()) FillSlotLists();
    } else {
      // -1 asks FillSlotLists to pick the first empty slot, as a choice made before this read may
      // no longer fit.
      slotSelection_ = -1;
      FillSlotLists();
    }
  } else {
    hasTarget_ = false;
    statusText = Worded(IsGrandMaster() ? "Please connect a Master or USB token..." : "Please connect a USB token...");
    importButton_->Disable();
    viewButton_->Disable();
    removeButton_->Disable();
    registrationText = "None";
    slotList_->Clear();
    // Without a target there is no registration to rely on, so a later change is refused until a
    // full read sets the flag again.
    registered_ = false;
    if (!slotChoice_->IsEmpty()) slotSelection_ = slotChoice_->GetSelection();
    slotChoice_->Clear();
  }
  for (auto [line, text] : {std::pair{tokenStatus_, statusText}, std::pair{registrationStatus_, registrationText}}) {
    // Wrap puts line breaks into the label, so the plain text is set again each time before it is
    // wrapped to the width.
    line->SetLabel(text);
    Layout();
    line->Wrap(FromDIP(kStatusWrapWidth));
    Layout();
    line->Refresh();
  }
  Fit();
}

// Fills two lists from targetInfo_: slotChoice_ gets every slot up to the limit, slotList_ only
// those holding data. Their rows therefore differ. With certificates in slots 1 and 3, the second
// row of slotList_ is " 3. ...", which is why the handlers read the slot from the text and not
// from the row. targetInfo_.certificates must have an element for each slot counted.
void wxModifyCertificates::FillSlotLists() {
  slotList_->Clear();
  slotChoice_->Clear();
  const int count = std::min<int>(targetInfo_.certificateSlots, kMaxSlots);
  for (int i = 0; i < count; ++i) {
    wxString entry = wxString::Format("%2d. ", i + 1);
    const std::vector<uint8_t>& bytes = targetInfo_.certificates[static_cast<size_t>(i)];
    if (bytes.empty()) {
      entry += "Empty slot";
      // Only the first empty slot is taken, since the selection is no longer negative after it; a
      // selection kept from before is left alone.
      if (slotSelection_ < 0) slotSelection_ = i;
    } else {
      CertificateSummary summary;
      // Data that cannot be parsed still gets a row in slotList_, so the slot can be selected and
      // removed.
      if (ParseCertificateSummary(bytes, summary))
        entry += wxString::FromUTF8(summary.subject + " - " + summary.keyType);
      else
        entry += "Unexpected certificate data";
      slotList_->Append(entry);
    }
    slotChoice_->Append(entry);
  }
  // With no empty slot the first entry is selected, and OnImport then reports it as in use.
  if (slotSelection_ < 0) slotSelection_ = 0;
  // A selection past the end, as when the token has no slots, is not applied.
  if (slotSelection_ < static_cast<int>(slotChoice_->GetCount())) slotChoice_->SetSelection(slotSelection_);
}

void wxModifyCertificates::OnViewCertificate(wxCommandEvent&) {
  const int slot = slotList_->GetSelection() == wxNOT_FOUND
                       ? -1
                       : SlotOfEntryText(slotList_->GetStringSelection().utf8_string());
  if (slot < 0) {
    Warn(this, "No Certificate Slot Selected",
         "You must select a slot from the list to view its certificate. If the certificate slot list is empty there "
         "are no certificates on the USB token.");
    return;
  }
  Target().SetParentWindow(this);
  // A copy, so a refresh that replaces targetInfo_ cannot change the bytes while they are being
  // viewed.
  const std::vector<uint8_t> bytes = targetInfo_.certificates[static_cast<size_t>(slot)];
  Target().ViewCertificate(bytes);
}

// Tells whether a change may go ahead, and has itself told the user why not when it returns false.
// Only presence is read from the token now; registration and the CHUID come from the last full
// read. The CHUID question comes last, so it is asked only when the change is otherwise possible.
bool wxModifyCertificates::CheckTargetForChange(bool removal) {
  TokenInfo info;
  if (!Answered(Target().Token().GetTokenInfo(info, 1))) {
    Warn(this, "USB token Not Found",
         "The USB token to be modified can no longer be found. Please verify that the USB token is connected and "
         "try again.");
    return false;
  }
  const wxString act = removal ? "remove" : "import";
  if (!registered_) {
    Warn(this, "Missing Registered Master",
         "This USB token is not registered to the connected Master. The registered Master, or GrandMaster, is "
         "required in order to " + act + " a certificate.");
    return false;
  }
  if (targetInfo_.hasPivObjects &&
      !Confirmed(this, "CHUID Exists",
                 "This USB token has a Card Holder Unique Identifier (CHUID). " +
                     wxString(removal ? "Removing" : "Importing") +
                     " a certificate will clear the existing CHUID.\n\nWould you like to continue anyway?"))
    return false;
  return true;
}

// The flag makes RefreshTokenState treat the target as new, so certificates and registration are
// read again. While busyCount_ is above zero the refresh returns early and the flag waits for the
// next one that runs.
void wxModifyCertificates::RereadTarget() {
  rereadTarget_ = true;
  RefreshTokenState();
}

// Asks for confirmation before checking the target, so the token's presence is tested after the
// user has answered, close to the write.
void wxModifyCertificates::OnRemoveCertificate(wxCommandEvent&) {
  const int slot = slotList_->GetSelection() == wxNOT_FOUND
                       ? -1
                       : SlotOfEntryText(slotList_->GetStringSelection().utf8_string());
  if (slot < 0) {
    Warn(this, "No Certificate Slot Selected",
         "You must select a slot from the list to remove its certificate. If the certificate slot list is empty "
         "there are no certificates on the USB token.");
    return;
  }
  if (!Confirmed(this, "Removing Certificate",
                 "You are about to remove a certificate from the USB token. The USB token will no longer have the "
                 "private key associated with this certificate. Would you like to proceed?"))
    return;
  if (!CheckTargetForChange(true)) return;

  ProgramTokenRequest request;  // modify
  // A reference into slotKeys: adding another entry could move the storage and leave it dangling.
  SlotKeyRequest& key = request.slotKeys.emplace_back();
  key.action = kActionRemove;
  key.algorithm = 0;
  key.slot = static_cast<uint8_t>(slot);
  BusyCursorScope busy;
  if (MasterSession()->ProgramToken(request, Target().Token()) != kTokenOk) {
    // Ends the busy cursor before the box waits for an answer. The lists are not reread on this
    // path.
    busy.End();
    Warn(this, "Removing Certificate Failed",
         "There was an error while removing the public key pair. If this problem persists, try using a different "
         "USB port or hub to connect the " + typeName_ + ".");
    return;
  }
  RereadTarget();
}

void wxModifyCertificates::OnBrowsePfx(wxCommandEvent&) {
  std::string path;
  // When no file is picked the name already in the field stays.
  if (PickFile(this, "Choose a certificate file to import",
               "Personal Information Exchange (*.pfx;*.p12)|*.pfx;*.p12", path))
    fileName_->SetValue(wxString::FromUTF8(path));
}

// Fills `request` with the key and certificate from the named file. On false the user has been
// told the reason, and where another file name or password could help, the focus is on that field
// with its text selected. `rsa1024Only` is passed on to the import and also picks the wording for
// an unsupported key.
bool wxModifyCertificates::ReadPfxFile(SlotKeyRequest& request, bool rsa1024Only) {
  if (fileName_->GetValue().empty()) {
    Warn(this, "No PFX File Specified", "Please specify a file to import a private key from.");
    fileName_->SetFocus();
    return false;
  }
  // Taken only after the file name is known to be filled in, so a missing name does not touch the
  // password.
  const SecretBuffer password = TakeSecret(*password_);
  switch (ImportPkcs12(fileName_->GetValue().utf8_string(), password, request, rsa1024Only)) {
    case kPkcs12Ok:
      return true;
    case kPkcs12CannotOpen:
      Warn(this, "Invalid PFX File",
           "The specified PFX file cannot be found or is invalid. Please select a different file.", BoxIcon::Error);
      FocusAll(fileName_);
      return false;
    case kPkcs12BadFile:
      Warn(this, "Password Incorrect", "The password for the PFX file is incorrect, or the file is corrupted.");
      FocusAll(password_);
      return false;
    case kPkcs12NoKeyOrCert:
      Warn(this, "No Private Key with Certificate",
           "The specified file does not contain a private key and matching certificate. Please specify a file that "
           "contains a private key and certificate.",
           BoxIcon::Error);
      FocusAll(fileName_);
      return false;
    case kPkcs12Unsupported:
      Warn(this, "Unsupported Key Type",
           rsa1024Only ? "The private key type is not supported. Only RSA-1024 keys are supported by this USB token "
                         "hardware version."
                       : "The private key type is not supported, or the key is in an unsupported format. The "
                         "following key types are supported by this software: RSA-1024, RSA-2048, ECC P256, and "
                         "ECC P384.");
      return false;
    default:
      Warn(this, "Import Failed", "The private key could not be imported from the specified file.", BoxIcon::Error);
      return false;
  }
}

// Checks the slot and the target before the file is opened, so the password is read only when the
// import can go ahead. Each refusal returns before ProgramToken, leaving the token unchanged.
void wxModifyCertificates::OnImport(wxCommandEvent&) {
  const int selected = slotChoice_->GetSelection();
  const int slot = selected == wxNOT_FOUND ? -1 : SlotOfEntryText(slotChoice_->GetString(selected).utf8_string());
  if (slot < 0) {
    Warn(this, "Must Select a Slot", "Please select a slot for the key pair to be imported to.");
    return;
  }
  // Importing never overwrites: the slot must be empty in the snapshot, so replacing a certificate
  // means removing the old one first.
  if (!targetInfo_.certificates[static_cast<size_t>(slot)].empty()) {
    Warn(this, "Certificate Slot in Use",
         "The selected certificate slot already contains a certificate. Please clear this slot first, or choose a "
         "different slot.");
    return;
  }
  if (!CheckTargetForChange(false)) return;

  ProgramTokenRequest request;  // modify
  SlotKeyRequest& key = request.slotKeys.emplace_back();
  // Firmware 111 limits the import to RSA-1024 keys; 112 and later allow the other types.
  if (!ReadPfxFile(key, targetInfo_.firmwareVersion < kFirmwareBeyondRsa1024)) return;
  // Action and slot are set after the file is read, so they hold whatever the import wrote into
  // the request.
  key.action = kActionImport;
  key.slot = static_cast<uint8_t>(slot);
  BusyCursorScope busy;
  if (MasterSession()->ProgramToken(request, Target().Token()) != kTokenOk) {
    busy.End();
    Warn(this, "Writing Certificate Failed",
         "There was an error while writing the key pair to the " + typeName_ + ". The private key may not be valid.");
    return;
  }
  (void)TakeSecret(*password_);
  password_->ChangeValue(wxEmptyString);
  // Reread while the busy cursor is still on, so the lists already show the new certificate when
  // the message appears.
  RereadTarget();
  busy.End();
  Warn(this, "Import Complete", "The certificate and private key were successfully written to the USB token.",
       BoxIcon::Information);
}

// Opens the PIV settings for the current target, holding back this dialog's refresh meanwhile.
// Without a target the id passed on keeps its initial value.
void wxModifyCertificates::OnPivSettings(wxCommandEvent&) {
  ++busyCount_;
  TokenId target{};
  if (hasTarget_) {
    TokenInfo info;
    target = Target().Token().GetTokenInfo(info, 0).tokenId;
  }
  {
    wxPivAdmin settings(this, MasterSession(), target, tokenStatus_->GetLabel());
    settings.ShowModal();
    // Lowered before the refresh, which would otherwise return at once. The refresh runs directly
    // so the dialog notices a token removed in the meantime without waiting for the next poll.
    --busyCount_;
    RefreshTokenState();
  }
}

}  // namespace Norvane

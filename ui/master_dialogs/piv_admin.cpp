/*
 * Lets the operator choose two independent changes, to the card management key and to the PIN
 * unblock key, and writes them to the target token in one programming request. The base class lays
 * out the controls and connects them to virtual handlers; the derived class enables the secret
 * fields to suit the radio buttons and does the writing. OnApply turns typed text into key bytes
 * first and only then looks at the operator's token, the target and its registration, so malformed
 * input is refused before either token is asked for anything. Each secret has a pair of text
 * boxes, which the destructor empties.
 */
#include "ui/master_dialogs/piv_admin.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "core/token/card/token_settings.h"
#include "core/token/programming/program_token_request.h"
#include "platform/settings.h"
#include "ui/frame/message_box.h"
#include "ui/master_dialogs/dialog_support.h"

namespace Norvane {
namespace {

constexpr size_t kMinPukHex = 8;
constexpr size_t kMaxPukHex = 16;
// Two hexadecimal characters make a byte, so the 8 to 16 characters allowed give a key of 4 to 8
// bytes.
constexpr size_t kMaxPukBytes = kMaxPukHex / 2;

// A character that is not hexadecimal counts as 0 without any error, so text has to pass IsHexText
// before it is converted.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// A hexadecimal secret field: caption, the two text boxes (only one shown)
// and "Show".
HexSecretField AddSecretRow(wxWindow* parent, wxSizer* row, int width, long maxLength) {
  HexSecretField f;
  f.hidden = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(width, -1), wxTE_PASSWORD);
  f.shown = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(width, -1));
  // A `maxLength` of 0 leaves the boxes unlimited, and the caller then has to check the length
  // itself.
  if (maxLength > 0) {
    f.hidden->SetMaxLength(maxLength);
    f.shown->SetMaxLength(maxLength);
  }
  f.show = new wxCheckBox(parent, wxID_ANY, "Show");
  row->Add(f.hidden, 1, wxALIGN_CENTER_VERTICAL);
  row->Add(f.shown, 1, wxALIGN_CENTER_VERTICAL);
  row->Add(f.show, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
  f.shown->Hide();
  // The row starts disabled because each radio group starts on "Leave unchanged", which needs no
  // secret.
  f.hidden->Disable();
  f.shown->Disable();
  f.show->Disable();
  return f;
}

// Both boxes are switched, the hidden one too, so that ticking "Show" later brings up a box in the
// right state.
void EnableSecret(HexSecretField& f, wxStaticText* caption, bool on) {
  caption->Enable(on);
  f.hidden->Enable(on);
  f.shown->Enable(on);
  f.show->Enable(on);
}

// Moves the typed text to the box that "Show" now asks for; the other box
// is emptied, so that only one copy stays.
void ShowSecret(wxDialog& dialog, HexSecretField& f) {
  const bool show = f.show->IsChecked();
  wxTextCtrl* from = show ? f.hidden : f.shown;
  wxTextCtrl* to = show ? f.shown : f.hidden;
  // The value is taken before either box changes, and ChangeValue sends no text event, so moving
  // the secret does not look like typing.
  SecretBuffer value = TakeSecret(*from);
  to->ChangeValue(wxString::FromUTF8(value.view().data(), value.size()));
  from->ChangeValue(wxEmptyString);
  from->Hide();
  to->Show();
  // A sizer gives hidden windows no room, so the row has to be laid out again for the box just
  // shown to take the place of the other.
  dialog.Layout();
}

void WipeField(wxTextCtrl* field) {
  (void)TakeSecret(*field);
  field->ChangeValue(wxEmptyString);
}

}  // namespace

bool IsHexText(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Walks the text two characters at a time and stops at the end of the text or of `out`, whichever
// comes first. With n = 4, "ABC" gives AB C0 00 00 and returns 2.
size_t HexToBytes(std::string_view text, uint8_t* out, size_t n) {
  size_t written = 0;
  size_t at = 0;
  for (; at < text.size() && written < n; at += 2) {
    // A missing last character reads as 0. For "A7" the byte is 10 * 16 + 7 = 167.
    const int low = at + 1 < text.size() ? HexValue(text[at + 1]) : 0;
    out[written++] = static_cast<uint8_t>(HexValue(text[at]) << 4 | low);
  }
  for (size_t i = written; i < n; ++i) out[i] = 0;
  // Text left over means it did not fit: with n = 2, "AABBC" stops at character 4 of 5 and returns
  // 3, which no successful conversion into two bytes can return.
  return at < text.size() ? n + 1 : written;
}

PivAdmin::PivAdmin(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(wxSize(498, 363));

  auto* target = new wxFlexGridSizer(2, 4, 8);
  target->AddGrowableCol(1);
  targetCaption_ = new wxStaticText(this, wxID_ANY, "Modifying USB token:");
  targetName_ = new wxStaticText(this, wxID_ANY, "Please connect a USB token...");
  target->Add(targetCaption_);
  target->Add(targetName_, 1, wxEXPAND);
  top->Add(target, 0, wxEXPAND | wxALL, 8);

  keyExplanation_ = new wxStaticText(
      this, wxID_ANY,
      "The Card Management Key is a 3DES key that can be entered in hexadecimal (48 characters).\nThe default Card "
      "Management Key is already known by some software providers and is\nautomatically used when available.");
  top->Add(keyExplanation_, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);

  auto* keyBox = new wxStaticBoxSizer(wxVERTICAL, this, "PIV Card Management Key");
  wxWindow* keyParent = keyBox->GetStaticBox();
  // wxRB_GROUP starts a new group, and the radio buttons created after it join that group until
  // the next one with the flag. The order of creation therefore matters here and for the unblock
  // key below.
  keyUnchanged_ = new wxRadioButton(keyParent, wxID_ANY, " Leave unchanged", wxDefaultPosition, wxDefaultSize,
                                    wxRB_GROUP);
  keyDisable_ = new wxRadioButton(keyParent, wxID_ANY, " Disable PIV provisioning");
  keyDefault_ = new wxRadioButton(keyParent, wxID_ANY,
                                  " Enable PIV provisioning with the default Card Management Key");
  keyCustom_ = new wxRadioButton(keyParent, wxID_ANY, " Enable PIV provisioning with a custom Card Management Key");
  for (wxRadioButton* r : {keyUnchanged_, keyDisable_, keyDefault_, keyCustom_}) keyBox->Add(r, 0, wxALL, 3);
  auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
  keyCaption_ = new wxStaticText(keyParent, wxID_ANY, "Key (hex):");
  keyCaption_->Disable();
  keyRow->Add(keyCaption_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  key_ = AddSecretRow(keyParent, keyRow, 380, static_cast<long>(wxPivAdmin::kKeyHexLength));
  keyBox->Add(keyRow, 0, wxEXPAND | wxALL, 3);
  top->Add(keyBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

  auto* pukBox = new wxStaticBoxSizer(wxVERTICAL, this, "PIV PIN Unblock Key");
  wxWindow* pukParent = pukBox->GetStaticBox();
  pukUnchanged_ = new wxRadioButton(pukParent, wxID_ANY, "  Leave unchanged", wxDefaultPosition, wxDefaultSize,
                                    wxRB_GROUP);
  pukDisable_ = new wxRadioButton(pukParent, wxID_ANY, "  Disable the PIN Unblock Key   ");
  pukSpecify_ = new wxRadioButton(pukParent, wxID_ANY, "  Specify the PIN Unblock Key");
  for (wxRadioButton* r : {pukUnchanged_, pukDisable_, pukSpecify_}) pukBox->Add(r, 0, wxALL, 3);
  auto* pukRow = new wxBoxSizer(wxHORIZONTAL);
  pukCaption_ = new wxStaticText(pukParent, wxID_ANY, "Unblock Key (hex):");
  pukCaption_->Disable();
  pukRow->Add(pukCaption_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  // No limit is set on this box, so text that is too long reaches OnApply and is refused there
  // with a message.
  puk_ = AddSecretRow(pukParent, pukRow, 340, 0);
  pukBox->Add(pukRow, 0, wxEXPAND | wxALL, 3);
  top->Add(pukBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

  note_ = new wxStaticText(this, wxID_ANY,
                           "The settings on this screen cannot be read from the USB token. Therefore, the settings\n"
                           "shown may not resemble the current settings on the USB token until they have been "
                           "applied.");
  top->Add(note_, 0, wxLEFT | wxRIGHT, 8);
  top->AddStretchSpacer();

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  applyButton_ = new wxButton(this, wxID_ANY, "Apply");
  applyButton_->SetDefault();
  // Nothing can be applied until one of the two groups leaves "Leave unchanged"; the choice
  // handlers then enable the button.
  applyButton_->Disable();
  buttons->Add(applyButton_, 0, wxRIGHT, 5);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Close"));
  top->Add(buttons, 0, wxEXPAND | wxALL, 8);
  SetMainSizer(top);

  // The handlers are virtual, so connecting the base's member pointers here still reaches the
  // overrides of the derived class when an event arrives.
  for (wxRadioButton* r : {keyUnchanged_, keyDisable_, keyDefault_, keyCustom_})
    ConnectEvent(r, wxEVT_RADIOBUTTON, &PivAdmin::OnManagementKeyChoice);
  for (wxRadioButton* r : {pukUnchanged_, pukDisable_, pukSpecify_})
    ConnectEvent(r, wxEVT_RADIOBUTTON, &PivAdmin::OnPukChoice);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &PivAdmin::OnApply);
  ConnectEvent(key_.show, wxEVT_CHECKBOX, &PivAdmin::OnShowKey);
  ConnectEvent(puk_.show, wxEVT_CHECKBOX, &PivAdmin::OnShowPuk);
}

// The child controls are destroyed later, by the wxWindow destructor, so the pointers are still
// valid here. All four boxes are wiped, because either one of a pair may hold the text.
PivAdmin::~PivAdmin() {
  for (wxTextCtrl* field : {key_.hidden, key_.shown, puk_.hidden, puk_.shown}) WipeField(field);
}

wxPivAdmin::wxPivAdmin(wxWindow* parent, NrUsbToken* masterSession, const TokenId& target,
                       const wxString& targetName)
    : PivAdmin(parent, kTitle), MasterDlg(masterSession), targetId_(target) {
  // With a null target the label keeps its prompt to connect a token, and FindTarget will find
  // nothing to write to.
  if (!IsNullTokenId(target)) targetName_->SetLabel(targetName);
  FinishLogicLayout({targetCaption_, targetName_, note_});
}

void wxPivAdmin::OnManagementKeyChoice(wxCommandEvent&) {
  EnableSecret(key_, keyCaption_, keyCustom_->GetValue());
  // Both groups are looked at, here and in OnPukChoice, so that putting one back to "Leave
  // unchanged" does not disable Apply while the other still has a change.
  applyButton_->Enable(!keyUnchanged_->GetValue() || !pukUnchanged_->GetValue());
}

void wxPivAdmin::OnPukChoice(wxCommandEvent&) {
  EnableSecret(puk_, pukCaption_, pukSpecify_->GetValue());
  applyButton_->Enable(!keyUnchanged_->GetValue() || !pukUnchanged_->GetValue());
}

void wxPivAdmin::OnShowKey(wxCommandEvent&) { ShowSecret(*this, key_); }
void wxPivAdmin::OnShowPuk(wxCommandEvent&) { ShowSecret(*this, puk_); }

// Puts the focus on the box the operator can see and selects its text, so that typing replaces the
// refused value.
void wxPivAdmin::Refuse(const HexSecretField& field, const wxString& caption, const wxString& text) {
  (void)ShowMessageBox(this, text, caption, BoxButtons::Ok, BoxIcon::Warning);
  field.Visible()->SetFocus();
  field.Visible()->SelectAll();
}

// Keeps the current target session when it already answers with the expected token; otherwise
// selects that token by its id and reads it again. It never falls back to another token, so the
// keys cannot land on one the parent dialog did not show.
bool wxPivAdmin::FindTarget() {
  NrUsbToken& target = Target().Token();
  TokenInfo info;
  if (!Answered(target.GetTokenInfo(info, 1)) || info.tokenId != targetId_) {
    if (IsNullTokenId(targetId_) || target.SelectToken(targetId_) != kTokenOk) return false;
    if (!Answered(target.GetTokenInfo(info, 1))) return false;
  }
  // The rule of eligible targets: never a GrandMaster, a Master only for a
  // GrandMaster operator, never the operator's own token.
  TokenInfo operatorInfo;
  // The operator's own id is needed for the comparison below; OnApply has read that token anew
  // just before this call.
  MasterSession()->GetTokenInfo(operatorInfo, 0);
  if (info.tokenId == operatorInfo.tokenId) return false;
  if (info.type == static_cast<int32_t>(kTokenTypeGrandMaster)) return false;
  return info.type != static_cast<int32_t>(kTokenTypeMaster) || IsGrandMaster();
}

void wxPivAdmin::OnApply(wxCommandEvent&) {
  // Each key goes with an apply flag, which gives three cases: no flag leaves the token's key
  // alone, the flag with an empty key disables it, and the flag with bytes sets it.
  ProgramTokenRequest request;  // modify
  if (keyCustom_->GetValue()) {
    const SecretBuffer text = TakeSecret(*key_.Visible());
    if (!IsHexText(text.view())) {
      Refuse(key_, "Invalid Key Value",
             "The Card Management Key has one or more invalid characters. It must consist of only hex characters.");
      return;
    }
    SecretBuffer bytes(kKeyLength);
    // The text length is tested as well as the byte count because HexToBytes completes an odd
    // count: 47 characters would also give 24 bytes, the last one ending in an invented 0.
    if (text.size() != kKeyHexLength || HexToBytes(text.view(), bytes.data(), bytes.size()) != kKeyLength) {
      Refuse(key_, "Invalid Key Length",
             "The Card Management Key has an invalid length. It must be 24 bytes in hex format (48 characters).");
      return;
    }
    request.managementKey = std::move(bytes);
    request.applyManagementKey = true;
  } else if (keyDefault_->GetValue()) {
    // The default key is read from this computer's settings, so the choice can fail here although
    // nothing was typed. The operator is told before any token is touched.
    if (settings::ReadBytes(kManagementKeySetting, kKeyLength, request.managementKey) != 0) {
      (void)ShowMessageBox(this, Worded("The default Card Management Key is not set on this computer."),
                           "Writing Changes Failed", BoxButtons::Ok, BoxIcon::Warning);
      return;
    }
    request.applyManagementKey = true;
  } else if (keyDisable_->GetValue()) {
    request.applyManagementKey = true;  // the empty key
  }

  if (pukSpecify_->GetValue()) {
    const SecretBuffer text = TakeSecret(*puk_.Visible());
    if (!IsHexText(text.view())) {
      Refuse(puk_, "Invalid PUK Value",
             "The PIN Unblock Key has one or more invalid characters. It must consist of only hex characters.");
      return;
    }
    // An odd count is refused because HexToBytes would complete it and so set a key other than the
    // one typed. Empty text, which passes IsHexText, is caught by the minimum.
    if (text.size() < kMinPukHex || text.size() > kMaxPukHex || text.size() % 2 != 0) {
      Refuse(puk_, "Invalid PUK Length",
             "The PIN Unblock Key has an invalid length. It must be an even number of 8 to 16 hex characters in "
             "length.");
      return;
    }
    SecretBuffer bytes(kMaxPukBytes);
    // The buffer is cut to the bytes converted: 10 characters give 5 bytes, and without this the 3
    // zero bytes after them would become part of the key.
    bytes.Resize(HexToBytes(text.view(), bytes.data(), bytes.size()));
    request.unblockKey = std::move(bytes);
    request.applyUnblockKey = true;
  } else if (pukDisable_->GetValue()) {
    request.applyUnblockKey = true;  // the empty key
  }
  // With both groups on "Leave unchanged" there is nothing to write, and the tokens are left
  // alone.
  if (!request.applyManagementKey && !request.applyUnblockKey) return;

  BusyCursorScope busy;
  // The busy cursor ends before the message opens, so that it does not stay on while the operator
  // reads.
  auto warn = [&](const char* caption, const char* text) {
    busy.End();
    (void)ShowMessageBox(this, Worded(text), Worded(caption), BoxButtons::Ok, BoxIcon::Warning);
  };
  TokenInfo info;
  // The operator's token is checked first because the later steps depend on it: FindTarget
  // compares ids with it, and the registration check and the programming run through its session.
  if (!Answered(MasterSession()->GetTokenInfo(info, 1))) {
    warn("Master Not Found",
         "The Master can no longer be found. Please verify that the same Master is connected and try again.");
    return;
  }
  if (!FindTarget()) {
    warn("USB token Not Found",
         "A USB security token to be modified cannot be found. Please verify that a USB token is connected and try "
         "again.");
    return;
  }
  NrUsbToken& target = Target().Token();
  if (MasterSession()->GetRegistrationStatus(target) != kTokenOk) {
    warn("Missing Registered Master",
         "This USB security token is not registered to the connected Master. The registered Master, or "
         "GrandMaster, is required in order to apply changes.");
    return;
  }
  // Only setting a new unblock key needs a description on the token; disabling the key sends an
  // empty one and passes this test.
  if (!request.unblockKey.empty() && !target.GetTokenInfo(info, kInfoDescription).personalized) {
    warn("USB token Not Personalized",
         "The USB security token to be modified does not have a description. The PIN Unblock Key can only be set "
         "on USB tokens that have a description. Please personalize the USB token and try again.");
    return;
  }
  // Both changes travel in this single request, and one result covers them together.
  const TokenResult result = MasterSession()->ProgramToken(request, target);
  busy.End();
  if (result != kTokenOk) {
    warn("Writing Changes Failed",
         "There was an error while applying changes to the USB security token. If this problem persists, try "
         "using a different USB port or hub to connect the USB token.");
    return;
  }
  (void)ShowMessageBox(this, Worded("The changes were successfully applied to the USB security token."),
                       "Changes Applied", BoxButtons::Ok, BoxIcon::Information);
}

}  // namespace Norvane

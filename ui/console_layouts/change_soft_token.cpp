/*
 * Carries out a soft-token link. CreateOrReset parses the link value, looks for its id among the
 * soft tokens stored for that server, asks the user, shows the dialog, then connects and has the
 * token created or updated. OnOK checks the fields and leaves the accepted PIN in newPin_, where
 * CreateOrReset picks it up once ShowModal returns. Connect is called only after the user pressed
 * OK.
 */
#include "ui/console_layouts/change_soft_token.h"

#include <string>

#include "core/token/codec/text.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "ui/console_layouts/layout_parts.h"
#include "ui/console_layouts/soft_token_link.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"
#include "ui/frame/secret_entry.h"
#include "ui/frame/wx_text.h"
#include "ui/policy/pin_policy.h"

namespace Norvane {
namespace {

constexpr uint32_t kConnectTimeoutMs = 10000;
// Becomes a negative number as int32_t, since 0x8010006E has its top bit set; compare it with this
// constant, not with the unsigned one.
constexpr int32_t kDeclined = static_cast<int32_t>(kCancelledReportNothing);

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

wxChangeSoftToken::wxChangeSoftToken(wxWindow* parent, NorvaneGui& gui)
    : ChangeSoftToken(parent, "Change Norvane PIN"), gui_(gui) {
  FinishLogicLayout();
}

wxChangeSoftToken::~wxChangeSoftToken() { EmptyFields({oldPinText_, newPinText_, verifyText_}); }

int32_t wxChangeSoftToken::CreateOrReset(const VaultUrl& link) {
  SoftTokenLinkValue value;
  if (const int32_t result = ParseSoftTokenLinkValue(link.value, value); result != 0) return result;
  // Both flags can be false, when the link has no rst part. The lookup then decides: a stored id
  // is reset, an unknown one is created.
  const bool create = value.mode == SoftTokenLinkMode::kCreate;
  const bool reset = value.mode == SoftTokenLinkMode::kReset;
  // Who asks is named in every question, so that no one agrees blindly.
  const std::string server = "A remote server (" + LinkServerName(link.host, link.port) + ")";
  // The boxes belong to the parent because this dialog is not on screen when they appear: the
  // questions come before ShowModal and the results after it.
  wxWindow* owner = GetParent();

  bool found = false;
  for (const SoftTokenSummary& stored : gui_.Connection().ListSoftTokens(link.host, link.port)) {
    if (stored.tokenId != value.id) continue;
    if (create) {
      ShowMessageBox(owner,
                     Utf8(server + " is attempting to create a Norvane that already exists on this computer. "
                                   "The operation cannot be completed."),
                     "Norvane Already Exists", BoxButtons::Ok, BoxIcon::Warning);
      return kDeclined;
    }
    const BoxAnswer answer = ShowMessageBox(
        owner,
        Utf8(server + " is attempting to reset the PIN for the '" + stored.account +
             "' Norvane on this computer. Would you like to continue?"),
        "Resetting Norvane PIN", BoxButtons::YesNo, BoxIcon::Information);
    if (answer != BoxAnswer::Yes) return kDeclined;
    // ChangeValue sets the text without sending a change event.
    userNameText_->ChangeValue(Utf8(stored.account));
    SetTitle("Reset Norvane");
    newPinText_->SetFocus();
    found = true;
    break;
  }
  if (!found) {
    if (reset) {
      ShowMessageBox(owner,
                     Utf8(server + " is attempting to reset a Norvane that does not exist on this computer. "
                                   "Please run this operation again from the device which already has the Norvane."),
                     "Norvane Not Found", BoxButtons::Ok, BoxIcon::Warning);
      return kDeclined;
    }
    const BoxAnswer answer = ShowMessageBox(
        owner, Utf8(server + " is attempting to create a new Norvane on this computer. Would you like to continue?"),
        "Creating Norvane", BoxButtons::YesNo, BoxIcon::Information);
    if (answer != BoxAnswer::Yes) return kDeclined;
    SetTitle("Create Norvane");
  }

  // Neither creating nor resetting asks for the current PIN. Hiding the field also switches off
  // its check in OnOK, which looks at IsShown.
  oldPinLabel_->Hide();
  oldPinText_->Hide();
  // The constructor reworded only the title it had then; the one set above needs the same
  // treatment, and the hidden row calls for a new fit.
  SetTitle(Utf8(ApplyTokenWording(GetTitle().utf8_string())));
  Layout();
  Fit();
  Centre(wxBOTH);
  if (ShowModal() != kEndOk) return kDeclined;

  {
    // The block ends the hold once Connect is done, so the session lock is not kept while a result
    // box waits for the user.
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    if (const uint32_t result = gui_.Connection().Connect(link.host, link.port, kConnectTimeoutMs); result != 0) {
      return static_cast<int32_t>(result);
    }
  }
  const std::string userName = userNameText_->GetValue().utf8_string();
  const uint32_t result =
      gui_.Connection().CreateSoftToken(link.host, link.port, value.id, value.counter, userName, newPin_, "", found);
  // Cleared before the result is examined, so a failed creation does not leave the PIN behind
  // either.
  newPin_.Clear();
  if (result != 0) return static_cast<int32_t>(result);

  if (found) {
    ShowMessageBox(owner, "The Norvane PIN was successfully updated.", "Norvane Changed", BoxButtons::Ok,
                   BoxIcon::Information);
  } else {
    ShowMessageBox(owner, "A new Norvane was successfully created on this computer.", "Norvane Created",
                   BoxButtons::Ok, BoxIcon::Information);
  }
  return 0;
}

// A refusal returns without EndModal, and the event is not skipped, so wx's default for an OK
// button cannot close the dialog after a failed check.
void wxChangeSoftToken::OnOK(wxCommandEvent&) {
  if (userNameText_->GetValue().empty()) {
    RefuseField(this, userNameText_, "Invalid User Name", "A user name must be specified to continue.");
    return;
  }
  if (oldPinText_->IsShown() && oldPinText_->GetValue().empty()) {
    RefuseField(this, oldPinText_, "Invalid PIN", "Please specify the current PIN to continue.");
    return;
  }
  if (newPinText_->GetValue().empty()) {
    RefuseField(this, newPinText_, "Invalid PIN", "A new PIN must be specified to continue.");
    return;
  }
  if (verifyText_->GetValue().empty()) {
    RefuseField(this, verifyText_, "Invalid PIN", "The PIN must be entered again in order to continue.");
    return;
  }
  SecretBuffer pin = ReadSecretEntry(*newPinText_);
  const SecretBuffer verify = ReadSecretEntry(*verifyText_);
  // Compared before the policy is consulted, so a typing slip is reported as a mismatch and not as
  // a broken PIN rule.
  if (!pin.Equals(verify.span())) {
    RefuseField(this, newPinText_, "Invalid PIN", "The new PINs do not match.", true);
    return;
  }
  // The machine's PIN rules, as for a USB token's PIN but with the policy's
  // own maximum: the soft-token file is kept under this PIN.
  std::u16string refusal;
  if (!CheckSoftTokenPinPolicy(pin.view(), &refusal)) {
    RefuseField(this, newPinText_, "Invalid PIN", ToWx(refusal), true);
    return;
  }
  // Reached only when every check passed, so a filled newPin_ goes together with kEndOk.
  newPin_ = std::move(pin);
  EndModal(kEndOk);
}

}  // namespace Norvane

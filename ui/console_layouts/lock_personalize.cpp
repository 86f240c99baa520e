/*
 * Edits the personalisation lock in a caller's policy and lets the user choose which duplicates
 * receive a policy. The lock dialog fills its fields from the policy and writes them back only
 * after all checks pass, so a refusal or a cancel leaves it as it was. The selector starts with
 * all tokens ticked and reports those still ticked.
 */
#include "ui/console_layouts/lock_personalize.h"

#include "ui/console_layouts/layout_parts.h"
#include "ui/frame/secret_entry.h"

namespace Norvane {
namespace {

constexpr size_t kShortestPin = 4;

}  // namespace

wxLockPersonalize::wxLockPersonalize(wxWindow* parent, ManagementPolicy& policy)
    : LockPersonalize(parent, "Lock USB token Personalization"), policy_(policy) {
  const ProgramTokenRequest& request = policy_.request;
  descriptionText_->ChangeValue(wxString::FromUTF8(request.description));
  // The PIN is filled in, and in both fields, only if a lock is already pending, so OK can confirm
  // it unchanged.
  if (request.applyPersonalization) {
    const wxString pin = wxString::FromUTF8(request.pin.view().data(), request.pin.size());
    newPinText_->ChangeValue(pin);
    verifyText_->ChangeValue(pin);
  }
  FinishLogicLayout({noteText_});
}

wxLockPersonalize::~wxLockPersonalize() { EmptyFields({newPinText_, verifyText_}); }

void wxLockPersonalize::OnOK(wxCommandEvent&) {
  const size_t pinLength = newPinText_->GetValue().length();
  const size_t verifyLength = verifyText_->GetValue().length();
  if (descriptionText_->GetValue().empty()) {
    RefuseField(this, descriptionText_, "Invalid Description", "A description must be specified to continue.");
    return;
  }
  // Only two empty fields count as a missing PIN. An empty PIN with "1234" to verify falls through
  // to the length check below.
  if (pinLength == 0 && verifyLength == 0) {
    RefuseField(this, newPinText_, "Invalid PIN", "A PIN must be specified to continue.");
    return;
  }
  if (pinLength < kShortestPin) {
    RefuseField(this, newPinText_, "Invalid PIN", "The PIN must be at least four characters long.");
    return;
  }
  if (pinLength > kPinLength || verifyLength > kPinLength) {
    RefuseField(this, newPinText_, "Invalid PIN", "The PIN cannot be longer than eight characters.");
    return;
  }
  // Both entries are compared as secret buffers, after the length checks.
  SecretBuffer pin = ReadSecretEntry(*newPinText_);
  if (!pin.Equals(ReadSecretEntry(*verifyText_).span())) {
    RefuseField(this, newPinText_, "Invalid PIN", "The PINs do not match.");
    return;
  }
  // From here nothing can be refused, so the three values change together.
  policy_.request.applyPersonalization = true;
  policy_.request.description = descriptionText_->GetValue().utf8_string();
  policy_.request.pin = std::move(pin);
  EndModal(kEndOk);
}

wxDuplicateSelect::wxDuplicateSelect(wxWindow* parent, const std::vector<TokenId>& tokens)
    : DuplicateSelector(parent, "Select Duplicate USB tokens"), tokens_(tokens) {
  // Rows are appended in the order of tokens_, so row i is token i; Ticked relies on this, and a
  // sorted list would break it.
  for (const TokenId& id : tokens_) {
    const unsigned int row = tokenList_->Append(FormatTokenId(id));
    tokenList_->Check(row);
  }
  FinishLogicLayout({explanationText_});
}

// The result keeps the order of tokens_ and is empty when no row is ticked.
std::vector<TokenId> wxDuplicateSelect::Ticked() const {
  std::vector<TokenId> ticked;
  for (unsigned int i = 0; i < tokens_.size(); ++i) {
    if (tokenList_->IsChecked(i)) ticked.push_back(tokens_[i]);
  }
  return ticked;
}

void wxDuplicateSelect::OnTokenListClick(wxMouseEvent& event) { (void)ToggleClickedName(*tokenList_, event); }

}  // namespace Norvane

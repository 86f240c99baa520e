/*
 * Runs the dialog that creates or edits a remote management policy and hands out its link. Both
 * constructors go through InitControls, then fill the fields from the arguments or from a loaded
 * policy. Change handlers set policyModified_, and SavePolicy does its work only while that is
 * non-zero: it checks the fields, copies them into policy_, saves, and keeps the id that comes
 * back. OK and the two link commands save first and go on only if that succeeds. The link actions
 * are installed from outside and shared under a mutex.
 */
#include <wx/utils.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "core/token/codec/text.h"
#include "core/token/session/token_info.h"
#include "platform/win32_errors.h"
#include "ui/console_layouts/layout_parts.h"
#include "ui/console_layouts/lock_personalize.h"
#include "ui/console_layouts/policy_properties.h"
#include "ui/controller/error_reports.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"
#include "ui/frame/secret_entry.h"

namespace Norvane {
namespace {

// The values are also positions in the choice controls, so they must match the order in which
// InitControls appends the entries.
enum Purpose : int { kPurposeRegister = 0, kPurposeDistribute = 1, kPurposeDuplicate = 2 };
enum Personalization : int { kPersonalizeLater = 0, kPersonalizeNow = 1 };

// The group a Master's token keeps for itself; never distributed.
constexpr TokenId kHiddenGroupId = {0x09, 0x00, 0x00, 0x00, 0x00};
constexpr uint64_t kDay = 86400;
// 2038-01-01 06:00:00 UTC, for a picker without a valid date.
constexpr uint64_t kNoValidExpiry = 0x7FE86BE0;
// A Master whose token carries this feature bit passes its vault server on.
constexpr int32_t kFeatureVaultServerOption = 0x40;
constexpr uint8_t kVaultServerOptionSecurity = 0x09;

// A local static is built on first use, so actions can be installed during start-up whatever the
// initialisation order of other files.
std::mutex& ActionsMutex() {
  static std::mutex mutex;
  return mutex;
}
PolicyLinkActions& Actions() {
  static PolicyLinkActions actions;
  return actions;
}
// Returns a copy, so the mutex is no longer held when an action runs and an action may itself
// install new ones.
PolicyLinkActions InstalledActions() {
  std::lock_guard lock(ActionsMutex());
  return Actions();
}

wxString Worded(const char* text) { return wxString::FromUTF8(ApplyTokenWording(text)); }

void Warn(wxWindow* owner, const wxString& caption, const wxString& text) {
  ShowMessageBox(owner, text, caption, BoxButtons::Ok, BoxIcon::Warning);
}

// "00-00-00-00-00": five pairs joined by '-'.
bool IsDuplicateIdText(const wxString& text) {
  // The length is tested first, which keeps the index 11 below within the text.
  if (text.length() != PolicyProperties::kDuplicateIdLength) return false;
  for (size_t dash : {2u, 5u, 8u, 11u})
    if (text[dash] != '-') return false;
  return true;
}

}  // namespace

void InstallPolicyLinkActions(PolicyLinkActions actions) {
  std::lock_guard lock(ActionsMutex());
  Actions() = std::move(actions);
}

// A new policy starts in one of three ways: as a duplicate of the token named by id, as a
// distribution of the group named by id, or, with an empty id, as a registration.
wxPoProperties::wxPoProperties(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port,
                               std::string_view id, std::string_view name, bool duplicate)
    : PolicyProperties(parent, "Remote Management Policy"), gui_(gui), port_(port), host_(host) {
  InitControls();
  newPolicy_ = true;
  passPhraseText_->SetFocus();
  policyNameText_->ChangeValue(wxString::FromUTF8(name.data(), name.size()));
  if (duplicate) {
    purposeChoice_->SetSelection(kPurposeDuplicate);
    ShowRows(true, true);
    duplicateIdText_->ChangeValue(wxString::FromUTF8(id.data(), id.size()));
    std::vector<VaultItem> items;
    // The token's own items are listed so that the groups it already has start out ticked.
    loadResult_ = static_cast<int32_t>(gui_.Connection().ListItems(gui_.Token(), items, id, 0, nullptr));
    // On failure the code stays in loadResult_ and no group is ticked.
    if (loadResult_ != 0) return;
    for (const VaultItem& item : items) {
      if (item.kind != kItemTokenGroup) continue;
      const TokenId group = ParseTokenId(item.id);
      for (unsigned int i = 0; i < groups_.size(); ++i)
        if (groups_[i].id == group) groupList_->Check(i);
    }
  } else if (!id.empty()) {
    purposeChoice_->SetSelection(kPurposeDistribute);
    ShowRows(false, false);
    const TokenId group = ParseTokenId(id);
    const auto found = std::find_if(groups_.begin(), groups_.end(), [&](const GroupEntry& g) { return g.id == group; });
    if (found != groups_.end()) {
      groupList_->Check(static_cast<unsigned int>(found - groups_.begin()));
    } else {
      // The group is not among those the connected token can give, so the name passed in with it
      // is dropped and the user is asked for one.
      policyNameText_->ChangeValue(wxEmptyString);
      policyNameText_->SetFocus();
    }
  } else {
    purposeChoice_->SetSelection(kPurposeRegister);
    ShowRows(true, false);
  }
  Centre(wxBOTH);
}

// Opens an existing policy. Failure is recorded in loadResult_, since a constructor has no return
// value; the fields are then left partly or wholly as InitControls set them.
wxPoProperties::wxPoProperties(wxWindow* parent, NorvaneGui& gui, std::string_view host, int32_t port,
                               std::string_view policyId)
    : PolicyProperties(parent, "Remote Management Policy"), gui_(gui), port_(port), host_(host) {
  InitControls();
  newPolicy_ = false;
  std::string name;
  loadResult_ = static_cast<int32_t>(gui_.Connection().LoadPolicy(gui_.Token(), policyId, name, policy_));
  if (loadResult_ != 0) return;
  idText_ = policyId;
  policyNameText_->ChangeValue(wxString::FromUTF8(name));
  const ProgramTokenRequest& request = policy_.request;
  // Set before the switch below, because ShowRows reads this selection to decide whether the
  // settings button is enabled.
  personalizationChoice_->SetSelection(request.applyPersonalization ? kPersonalizeNow : kPersonalizeLater);
  switch (request.operation) {
    case kProgramRegister:
      purposeChoice_->SetSelection(kPurposeRegister);
      ShowRows(true, false);
      break;
    case kProgramDuplicate:
      purposeChoice_->SetSelection(kPurposeDuplicate);
      ShowRows(true, true);
      duplicateIdText_->ChangeValue(FormatTokenId(request.sourceId));
      break;
    case kProgramModifyAlike:
      purposeChoice_->SetSelection(kPurposeDistribute);
      ShowRows(false, false);
      break;
    default:
      // An operation this dialog has no purpose entry for is reported as unsupported instead of
      // being shown as one of the three.
      loadResult_ = static_cast<int32_t>(ERROR_NOT_SUPPORTED);
      return;
  }
  passPhraseText_->ChangeValue(wxString::FromUTF8(policy_.passPhrase.view().data(), policy_.passPhrase.size()));
  // A stored count outside the control's range is brought to the nearest limit; 0, for example,
  // can show no lower than kMinimumUses.
  usesSpin_->SetValue(static_cast<int>(std::clamp<uint32_t>(policy_.maximumUses, kMinimumUses, kMaximumUses)));
  // A stored 0 means no date to show, so the picker keeps the default of one day ahead.
  if (policy_.usableUntil != 0) expiryDate_->SetValue(wxDateTime(static_cast<time_t>(policy_.usableUntil)));
  for (unsigned int i = 0; i < groups_.size(); ++i) {
    // Groups are matched by id, not by position, because the policy's list and the token's list
    // need not have the same order.
    const auto held = std::find_if(request.groups.begin(), request.groups.end(),
                                   [&](const GroupEntry& g) { return g.id == groups_[i].id; });
    if (held != request.groups.end()) groupList_->Check(i);
  }
  Centre(wxBOTH);
  // Cleared last, so that filling the fields does not count as a change. Asking for the link of an
  // untouched policy then needs no save.
  policyModified_ = 0;
}

// Empties the pass phrase field while the control still exists; the base class destructors destroy
// the child windows later.
wxPoProperties::~wxPoProperties() { EmptyFields({passPhraseText_}); }

void wxPoProperties::InitControls() {
  loadResult_ = 0;
  // Starts as modified, so a new policy is saved even if the user accepts every default. The
  // loading constructor clears it once loading has succeeded.
  policyModified_ = 1;
  for (const char* purpose :
       {"Register new USB tokens", "Distribute Groups to USB tokens", "Duplicate a registered USB token"})
    purposeChoice_->Append(Worded(purpose));
  purposeChoice_->SetSelection(kPurposeDistribute);
  for (const char* choice : {"Let user personalize remote token later", "Lock token personalization right now"})
    personalizationChoice_->Append(Worded(choice));
  personalizationChoice_->SetSelection(kPersonalizeLater);

  // The buttons are bound by command id on the dialog, which also lets the events queued by
  // PostAsCommand reach the same handlers.
  Bind(wxEVT_BUTTON, &wxPoProperties::OnOK, this, kSaveAndClose);
  Bind(wxEVT_BUTTON, &wxPoProperties::OnEmailLink, this, kEmailLink);
  Bind(wxEVT_BUTTON, &wxPoProperties::OnCopyLink, this, kCopyLink);
  // The close box ends as Cancel does: 5100 once the policy was saved.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    if (IsModal()) EndModal(EndCode());
    else event.Skip();
  });

  // One day ahead, so the default passes the check against the current time in SavePolicy.
  expiryDate_->SetValue(wxDateTime(static_cast<time_t>(std::time(nullptr) + kDay)));
  usesSpin_->SetValue(kMinimumUses);
  ShowRows(true, false);

  TokenInfo info;
  groups_ = gui_.Token().GetTokenInfo(info, kInfoGroups).groups;
  // Removed before the list is filled: entry i of groupList_ must stand for groups_[i], and the
  // ticking and saving loops rely on that.
  std::erase_if(groups_, [](const GroupEntry& g) { return g.id == kHiddenGroupId; });
  // GTK shows list entries as they stand: an '&' needs no doubling.
  for (const GroupEntry& g : groups_) groupList_->Append(wxString::FromUTF8(g.name));
  FinishLogicLayout({duplicateNote_, groupNote_});
}

// Shows the rows a purpose needs and fits the dialog to them. Callers that change the
// personalisation choice do so first, as the settings button follows it.
void wxPoProperties::ShowRows(bool personalization, bool duplicate) {
  for (wxWindow* w : std::initializer_list<wxWindow*>{personalizationLabel_, personalizationChoice_, settingsButton_})
    w->Show(personalization);
  for (wxWindow* w : std::initializer_list<wxWindow*>{duplicateLabel_, duplicateIdText_, duplicateNote_})
    w->Show(duplicate);
  settingsButton_->Enable(personalizationChoice_->GetSelection() == kPersonalizeNow);
  Layout();
  Refresh();
  Fit();
}

// Skipping the event lets the control go on with its own handling of the change.
void wxPoProperties::FieldChanged(wxEvent& event) {
  policyModified_ = 1;
  event.Skip();
}

void wxPoProperties::OnPurposeChoice(wxCommandEvent&) {
  policyModified_ = 1;
  switch (purposeChoice_->GetSelection()) {
    case kPurposeRegister: ShowRows(true, false); break;
    case kPurposeDistribute:
      // The hidden choice goes back to "later", and so does a lock set
      // before: it would otherwise be sent, PIN included, unseen.
      personalizationChoice_->SetSelection(kPersonalizeLater);
      policy_.request.applyPersonalization = false;
      ShowRows(false, false);
      break;
    case kPurposeDuplicate: ShowRows(true, true); break;
    default: break;
  }
}

void wxPoProperties::OnPersonalizationChoice(wxCommandEvent&) {
  policyModified_ = 1;
  const bool now = personalizationChoice_->GetSelection() == kPersonalizeNow;
  settingsButton_->Enable(now);
  // Going back to "later" withdraws a lock already entered. Choosing "now" again then requires the
  // lock dialog before the policy can be saved.
  if (!now) policy_.request.applyPersonalization = false;
}

void wxPoProperties::OnLockPersonalize(wxCommandEvent&) {
  // The lock dialog writes into policy_ itself on OK, so all that is left to do here is to note
  // the change.
  wxLockPersonalize dialog(this, policy_);
  if (dialog.ShowModal() == kEndOk) policyModified_ = 1;
}

void wxPoProperties::OnGroupToggled(wxCommandEvent& event) {
  policyModified_ = 1;
  event.Skip();
}

void wxPoProperties::OnGroupListClick(wxMouseEvent& event) {
  if (ToggleClickedName(*groupList_, event)) policyModified_ = 1;
}

// Returns true if the event came under another id; the command has then been queued under its own
// id and the handler must return at once. The second pass carries the matching id and does the
// work. Focus moves to the name field before the queued event runs.
bool wxPoProperties::PostAsCommand(const wxCommandEvent& event, int command) {
  if (event.GetId() == command) return false;
  policyNameText_->SetFocus();
  wxCommandEvent* posted = new wxCommandEvent(wxEVT_BUTTON, command);
  posted->SetEventObject(this);
  QueueEvent(posted);
  return true;
}

void wxPoProperties::OnOK(wxCommandEvent& event) {
  if (PostAsCommand(event, kSaveAndClose)) return;
  // Worked out before saving, because SavePolicy changes two of the three values. If the link was
  // copied first, saved_ is already set and OK closes without the message.
  const bool firstSave = newPolicy_ && policyModified_ != 0 && !saved_;
  if (SavePolicy() != 0) return;
  if (firstSave) {
    ShowMessageBox(this,
                   "The new management policy has been saved and will be added to your file list. To distribute "
                   "this policy, send a link to applicable users. Each user must run the link you send them while "
                   "you have a remote management session open. To start a remote management session now, click on "
                   "the remote management toolbar icon.",
                   "New Policy Created", BoxButtons::Ok, BoxIcon::Information);
  }
  EndModal(EndCode());
}

void wxPoProperties::OnClose(wxCommandEvent&) { EndModal(EndCode()); }

// Shared end of both link commands: save, build the link, pass it to the action and report its
// result. The dialog stays open afterwards, except when there is no id to link to.
void wxPoProperties::HandOutLink(const std::function<int32_t(const VaultUrl&)>& send, std::string_view operation) {
  if (SavePolicy() != 0) return;
  // A save can succeed without bringing back an id. There is nothing to link to then, so the user
  // is told where to find the link later and the dialog ends.
  if (idText_.empty()) {
    Warn(this, "Policy Link Not Available",
         "The management server has not yet created a policy link. Please right-click on this policy in the file "
         "list in order to get the policy link.");
    EndModal(kEndOk);
    return;
  }
  VaultUrl link;
  link.type = VAULT_URL_MANAGEMENT;
  link.host = host_;
  link.port = port_;
  link.value = idText_;
  // An empty function means that no action is installed, which is reported as unsupported instead
  // of being called.
  const int32_t result = send ? send(link) : static_cast<int32_t>(ERROR_NOT_SUPPORTED);
  (void)gui_.ReportError(operation, result);
}

void wxPoProperties::OnEmailLink(wxCommandEvent& event) {
  if (PostAsCommand(event, kEmailLink)) return;
  const auto email = InstalledActions().email;
  const std::string subject = "Norvane Policy: " + PolicyName();
  // The lambda itself is never empty, so the test in HandOutLink cannot see a missing email action
  // and the lambda makes its own.
  HandOutLink(
      [&](const VaultUrl& link) -> int32_t {
        if (!email) return static_cast<int32_t>(ERROR_NOT_SUPPORTED);
        return email(subject, "", link,
                     "The Norvane software must be installed to use the link above. Make sure the link is unbroken "
                     "and complete. Copy and Paste the entire link into NorvaneVault Explorer if necessary.");
      },
      "open email draft with link");
}

void wxPoProperties::OnCopyLink(wxCommandEvent& event) {
  if (PostAsCommand(event, kCopyLink)) return;
  const auto copy = InstalledActions().copy;
  HandOutLink(copy, "add link to clipboard");
}

// Returns 0 when the policy is saved or needs no saving, and -1 when a check or the save itself
// failed. After -1 policyModified_ is still set, so the next attempt runs through the checks
// again.
int32_t wxPoProperties::SavePolicy() {
  if (policyModified_ == 0) return 0;
  if (policyNameText_->GetValue().empty()) {
    RefuseField(this, policyNameText_, "Invalid Policy Name", "A policy name must be specified in order to continue.");
    return -1;
  }
  const wxDateTime expiry = expiryDate_->GetValue();
  // An invalid date skips this check and gets the fixed late expiry further down.
  if (expiry.IsValid() && expiry < wxDateTime::Now()) {
    RefuseField(this, expiryDate_, "Invalid Expiration Date",
                "The expiration date for this policy has already passed. Please choose a later date in order to "
                "continue.");
    return -1;
  }
  ProgramTokenRequest& request = policy_.request;
  if (personalizationChoice_->GetSelection() == kPersonalizeNow && !request.applyPersonalization) {
    Warn(this, "Missing Personalization Info",
         Worded("Personalization info for the remote USB token has not yet been specified. Please enter this data "
                "in order to continue."));
    // The missing lock is asked for right away, but this save still ends, whatever the outcome.
    // The user has to save again, and the check passes once the lock is in the policy.
    wxLockPersonalize dialog(this, policy_);
    (void)dialog.ShowModal();
    return -1;
  }

  // policy_ is filled before the remaining checks. A later refusal leaves these values in it, and
  // the next attempt overwrites them from the controls.
  policy_.name = PolicyName();
  policy_.passPhrase = ReadSecretEntry(*passPhraseText_);
  policy_.maximumUses = static_cast<uint32_t>(usesSpin_->GetValue());
  policy_.usableUntil = expiry.IsValid() ? static_cast<uint64_t>(expiry.GetTicks()) : kNoValidExpiry;

  const int purpose = purposeChoice_->GetSelection();
  // The reverse of the mapping in the loading constructor: distribution is stored as
  // kProgramModifyAlike and shown as distribution when opened again.
  switch (purpose) {
    case kPurposeRegister: request.operation = kProgramRegister; break;
    case kPurposeDistribute: request.operation = kProgramModifyAlike; break;
    case kPurposeDuplicate: {
      request.operation = kProgramDuplicate;
      const wxString idText = duplicateIdText_->GetValue();
      if (!IsDuplicateIdText(idText)) {
        RefuseField(this, duplicateIdText_, "Invalid Duplicate ID", "Please enter a valid duplicate ID in order to continue.");
        return -1;
      }
      request.sourceId = ParseTokenId(idText.utf8_string());
      break;
    }
    default: return -1;
  }

  // Rebuilt from the ticks on each save, so groups from an earlier attempt do not pile up. The
  // list ends at kMaxPolicyGroups entries, in display order.
  request.groups.clear();
  for (unsigned int i = 0; i < groups_.size() && request.groups.size() < kMaxPolicyGroups; ++i)
    if (groupList_->IsChecked(i)) request.groups.push_back(groups_[i]);
  // Registration and duplication may go without groups, but a distribution would have nothing to
  // hand out.
  if (purpose == kPurposeDistribute && request.groups.empty()) {
    RefuseField(this, groupList_, "No Group Selected",
                "At least one group must be selected for group distribution policies. Please select a group in "
                "order to continue.");
    return -1;
  }

  TokenInfo master;
  // The feature bits are read from the connected token on each save, not kept from the time the
  // dialog opened.
  gui_.Token().GetTokenInfo(master, kInfoOffline);
  if ((master.offlineDisabled & kFeatureVaultServerOption) != 0) {
    request.applySecurity = true;
    request.securityFlags = kVaultServerOptionSecurity;
    request.vaultServer = master.vaultServer;
  }

  // The id is empty for a policy not yet saved. Otherwise it is the one loaded or brought back by
  // an earlier save, so saving again concerns the same policy.
  VaultItem item{.kind = kItemPolicy, .id = idText_, .name = policy_.name};
  uint32_t result = gui_.Connection().SaveItem(gui_.Token(), item, &policy_, nullptr);
  // Replaced before the report below, so the user reads that the operation is unsupported instead
  // of hearing about a parameter.
  if (result == ERROR_INVALID_PARAMETER) result = ERROR_NOT_SUPPORTED;
  // For a duplicate, "not found" is put down to the ID entered, so the user is led back to that
  // field. With the other purposes it goes to the general report.
  if (result == ERROR_FILE_NOT_FOUND && purpose == kPurposeDuplicate) {
    RefuseField(this, duplicateIdText_, "Insufficient Data",
                "The server does not have the necessary data that is required to duplicate the specified ID. Please "
                "select a different ID in order to continue.");
    return -1;
  }
  if (gui_.ReportError("write policy changes", static_cast<int32_t>(result)) != 0) return -1;
  // The id is taken over after a successful save because the links are built from it. Clearing
  // policyModified_ makes the next save a no-op until a field changes.
  idText_ = item.id;
  policyModified_ = 0;
  saved_ = true;
  return 0;
}

}  // namespace Norvane

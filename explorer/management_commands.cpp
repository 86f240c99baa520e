// The panel's commands on the management view's items: open, properties,
// rename, removal of an association or a policy, block and unblock, new
// policies, the Master's remote management and the management logs. In
// the vault views the commands that share an id are left to the file
// commands.
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "core/token/codec/text.h"
#include "core/token/codec/token_id.h"
#include "core/vault/vault_url.h"
#include "explorer/explorer_commands.h"
#include "explorer/explorer_panel.h"
#include "explorer/progress_record.h"
#include "explorer/remote_manager.h"

namespace Norvane {
namespace {

// Both limits count UTF-16 units and are used twice: to cap the label editor and to check the name
// before it is sent.
constexpr size_t kMaxVaultName = 64;
constexpr size_t kMaxItemName = 128;
constexpr char kForbiddenNameChars[] = "\\/:*?\"<>|";
// RemoveItem's answer for a group whose association is already gone; the delete command treats it
// as done, not as a failure.
constexpr uint32_t kAssociationCleared = 2;

wxString Wide(const std::string& text) { return wxString::FromUTF8(text); }

// Blanks go from both ends, so a label of nothing but blanks comes out empty and is dropped by the
// caller.
std::string Trimmed(const wxString& label) {
  wxString text = label;
  text.Trim(true).Trim(false);
  return text.utf8_string();
}

// Names count UTF-16 units, as the server stores them.
size_t Units(const std::string& text) { return Utf8ToWide(text).size(); }

// The busy rule: nothing while another program reads a vault file or a
// background operation is current.
bool RefusedWhileBusy() {
  // True means the user has been told and the caller must simply return.
  if (!BackgroundWorkRunning()) return false;
  (void)ExplorerMessageBox(kOperationBusyText, kExplorerCaption, wxOK | wxICON_EXCLAMATION, nullptr);
  return true;
}

}  // namespace

// Some of these ids are also file commands. A handler that finds another view open skips the
// event, which passes it on to the handlers bound elsewhere for the same id.
void NrvExplorerPanel::BindManagementCommands() {
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnOpenCommand, this, kCmdOpen);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnShowProperties, this, kCmdProperties);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnDeleteCommand, this, kCmdDelete);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnToggleBlock, this, kCmdToggleBlock);
  // Three commands share one handler, which tells them apart by the event's id.
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnNewPolicy, this, kCmdNewManagementPolicy);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnNewPolicy, this, kCmdNewDuplicationPolicy);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnNewPolicy, this, kCmdNewDistributionPolicy);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnRemoteManagement, this, kCmdRemoteManagement);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnManagementLogs, this, kCmdManagementLogs);
  list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, &NrvExplorerPanel::OnManagementItemActivated, this);
  list_->Bind(wxEVT_LIST_BEGIN_LABEL_EDIT, &NrvExplorerPanel::OnBeginItemLabelEdit, this);
  list_->Bind(wxEVT_LIST_END_LABEL_EDIT, &NrvExplorerPanel::OnEndItemLabelEdit, this);
}

// Starting at -1 includes row 0. Without a selection the result is -1, which ItemOfRow turns into
// null.
long NrvExplorerPanel::FirstSelectedRow() const {
  return list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
}

// The pointer reaches into items_ and is good only until that list is refilled. Callers that show
// a dialog or navigate therefore copy the item first.
VaultItem* NrvExplorerPanel::ItemOfRow(long row) {
  if (row < 0 || listMode != 0) return nullptr;
  // The row's data holds the index into items_, so the row number itself need not match the item's
  // place. An index past the end gives null.
  const size_t index = static_cast<size_t>(list_->GetItemData(row));
  return index < items_.size() ? &items_[index] : nullptr;
}

void NrvExplorerPanel::OnOpenCommand(wxCommandEvent& event) {
  if (listMode != 0) return event.Skip();
  OpenManagementItem();
}

void NrvExplorerPanel::OnManagementItemActivated(wxListEvent& event) {
  if (listMode != 0) return event.Skip();
  OpenManagementItem();
}

// A policy opens its properties in place; any other kind is entered as a new location.
void NrvExplorerPanel::OpenManagementItem() {
  const VaultItem* found = ItemOfRow(FirstSelectedRow());
  if (found == nullptr) return;
  // Copied because the dialog or the navigation below may refill the list the pointer reaches
  // into.
  const VaultItem item = *found;
  if (item.kind == kItemPolicy) {
    const VaultUrl link = ParseVaultUrl(location_);
    (void)gui_->ShowItemProperties(link.host, link.port, item, 0);
    return;
  }
  // Kept before NavigateTo changes location_: the old address goes into the history and is also
  // the base for the new one. A vault passes on its own subKind, other items accept any kind.
  const std::string from = location_;
  history_.RememberLocation(from);
  (void)NavigateTo(Wide(from + item.id), item.kind == kItemVault ? static_cast<int>(item.subKind) : kAnyVaultKind);
}

void NrvExplorerPanel::OnShowProperties(wxCommandEvent&) {
  if (RefusedWhileBusy()) return;
  const VaultUrl link = ParseVaultUrl(location_);
  // Inside a vault the subject is the vault itself, at the root of the management view the
  // selected item. In other cases it stays a default item and the dialog is still opened.
  VaultItem subject;
  if (link.type == VAULT_URL_PATH) {
    subject.kind = kItemVault;
    subject.name = link.vault;
  } else if (link.type == VAULT_URL_ROOT && listMode == 0) {
    const VaultItem* selected = ItemOfRow(FirstSelectedRow());
    if (selected == nullptr) {
      (void)ExplorerMessageBox("Please select an item to view properties for.", "No Item Selected",
                               wxOK | wxICON_EXCLAMATION, this);
      return;
    }
    subject = *selected;
  }
  // Only a zero result reloads the list, and only in the management view.
  if (gui_->ShowItemProperties(link.host, link.port, subject, 0) == 0 && listMode == 0) RefreshList();
}

void NrvExplorerPanel::OnBeginItemLabelEdit(wxListEvent& event) {
  // Skipping leaves the edit allowed; this handler just sets the length limit.
  event.Skip();
  if (listMode != 0) return;
  const VaultItem* item = ItemOfRow(event.GetIndex());
  // The limit stops most long names while typing. RenameManagementItem checks again, as the
  // editor's count need not be in UTF-16 units.
  if (wxTextCtrl* editor = list_->GetEditControl(); editor != nullptr && item != nullptr)
    editor->SetMaxLength(item->kind == kItemVault ? kMaxVaultName : kMaxItemName);
}

void NrvExplorerPanel::OnEndItemLabelEdit(wxListEvent& event) {
  if (listMode != 0) return event.Skip();
  // The list keeps the old name unless the rename went through; then it
  // shows the trimmed one.
  event.Veto();
  VaultItem* item = ItemOfRow(event.GetIndex());
  const std::string label = Trimmed(event.GetLabel());
  // A cancelled edit, an empty label or a row without an item ends here, with the old name still
  // shown because of the veto.
  if (event.IsEditCancelled() || label.empty() || item == nullptr) return;
  if (RenameManagementItem(*item, label)) list_->SetItemText(event.GetIndex(), Wide(label));
}

// Returns true only after the server took the name, and changes item.name only then, so the list
// and items_ stay in step with the server. Every failure has been shown to the user by the time it
// returns.
bool NrvExplorerPanel::RenameManagementItem(VaultItem& item, const std::string& label) {
  if (item.kind == kItemVault) {
    // A character outside the basic plane counts as two units: 40 of them make 80 and are refused,
    // although 40 is under the limit of 64.
    if (Units(label) > kMaxVaultName) {
      (void)ExplorerMessageBox("The vault name is too long.", "Invalid Vault Name", wxOK | wxICON_ERROR, this);
      return false;
    }
    if (label.find_first_of(kForbiddenNameChars) != std::string::npos) {
      (void)ExplorerMessageBox(
          "A vault name cannot contain any of the following characters:\n\t\\ / : * ? \" < > |",
          "Invalid Vault Name", wxOK | wxICON_ERROR, this);
      return false;
    }
    wxBusyCursor wait;
    // RenameVault is not told which vault to rename, so the connection must first be taken to this
    // one's address.
    if (ReportFailure("rename vault", gui_->HandleUrl(ParseVaultUrl(location_ + item.id))) != 0) return false;
    if (ReportFailure("rename vault", static_cast<int32_t>(gui_->RenameVault(label, ""))) != 0) return false;
    item.name = label;
    return true;
  }
  if (Units(label) > kMaxItemName) {
    (void)ExplorerMessageBox("The item name is too long.", "Invalid Name", wxOK | wxICON_ERROR, this);
    return false;
  }
  wxBusyCursor wait;
  // The change is made on a copy, so a failed save leaves the item in the list as it was.
  VaultItem copy = item;
  copy.name = label;
  // The qualified name calls NrvConnection's own SaveItem, even if the class of gui_ has one of
  // the same name.
  const uint32_t r = gui_->NrvConnection::SaveItem(gui_->Token(), copy, nullptr, nullptr);
  if (ReportFailure(item.kind == kItemPolicy ? "rename policy" : "rename item", static_cast<int32_t>(r)) != 0)
    return false;
  item.name = label;
  return true;
}

void NrvExplorerPanel::OnDeleteCommand(wxCommandEvent& event) {
  // Text editors and the vault views are the file commands'.
  if (listMode != 0 || dynamic_cast<wxTextCtrl*>(FindFocus()) != nullptr || list_->GetEditControl() != nullptr)
    return event.Skip();
  const VaultItem* found = ItemOfRow(FirstSelectedRow());
  if (found == nullptr) return;
  // A copy, since the question below runs an event loop in which the list may be refilled.
  const VaultItem item = *found;
  // The caption suits tokens and groups; the policy case replaces it.
  std::string question, caption = "Deleting Association";
  switch (item.kind) {
    // Vaults are turned away before any question is asked or the server is contacted.
    case kItemVault:
      (void)ExplorerMessageBox(
          "This software does not support the removal of vaults. Please contact your network administrator for more "
          "information on how to delete a vault.",
          "Operation Not Supported", wxOK | wxICON_EXCLAMATION, this);
      return;
    case kItemToken:
      question = "You are about to remove the authentication association for '" + item.name +
                 "' from the server. Once removed, the block status for this Norvane will be reset and a new "
                 "association will be learned the next time this USB token is used.\n\nWould you like to continue?";
      break;
    case kItemTokenGroup:
      question = "You are about to remove the authentication association for '" + item.name +
                 "' from the server. Once removed, the block status for this group will be reset and a new "
                 "association will be learned the next time this group is used.\n\nWould you like to continue?";
      break;
    case kItemPolicy:
      question = "Are you sure you would like to permanently delete the '" + item.name + "' management policy?";
      caption = "Deleting Management Policy";
      break;
    default:
      return;
  }
  // Anything but Yes, closing the box included, leaves the item alone.
  if (ExplorerMessageBox(Wide(question), Wide(caption), wxYES_NO | wxICON_EXCLAMATION, this) != wxYES) return;
  const char* operation = item.kind == kItemPolicy ? "remove policy" : "remove item association";
  {
    // The inner block ends the busy cursor before the list is refreshed.
    wxBusyCursor wait;
    // The connection is first taken to the location being shown, and nothing is removed when that
    // fails.
    if (ReportFailure(operation, gui_->HandleUrl(ParseVaultUrl(location_))) != 0) return;
    const uint32_t r = gui_->RemoveItem(item.id, false);
    // A group already cleared gets a friendly note and the list is still refreshed. For a token or
    // a policy the same code goes to ReportFailure like any other.
    if (item.kind == kItemTokenGroup && r == kAssociationCleared) {
      (void)ExplorerMessageBox(
          "The group association is already cleared. A new association will be learned the next time this group is "
          "used.",
          "Association Deleted", wxOK | wxICON_INFORMATION, this);
    } else if (ReportFailure(operation, static_cast<int32_t>(r)) != 0) {
      return;
    }
  }
  RefreshList();
}

void NrvExplorerPanel::OnToggleBlock(wxCommandEvent&) {
  if (listMode != 0) return;
  wxBusyCursor wait;
  const long row = FirstSelectedRow();
  VaultItem* item = ItemOfRow(row);
  if (item == nullptr || (item->kind != kItemToken && item->kind != kItemTokenGroup)) return;
  // The flag is flipped on a copy and taken over into the list's item once the save succeeded, so
  // the picture never runs ahead of the server.
  VaultItem copy = *item;
  copy.blocked = !copy.blocked;
  const uint32_t r = gui_->NrvConnection::SaveItem(gui_->Token(), copy, nullptr, nullptr);
  if (ReportFailure("change block status", static_cast<int32_t>(r)) != 0) return;
  item->blocked = copy.blocked;
  // Changing the one picture is enough, and it keeps the selection and scroll position that a
  // refresh could lose.
  list_->SetItemImage(row, ItemImageIndex(*item));
}

void NrvExplorerPanel::OnNewPolicy(wxCommandEvent& event) {
  if (RefusedWhileBusy()) return;
  const VaultUrl link = ParseVaultUrl(location_);
  // These stay empty when no row is selected or the plain management policy was asked for; the
  // dialog then starts without a proposal.
  std::string name, source;
  bool duplicate = false;
  if (const VaultItem* item = ItemOfRow(FirstSelectedRow()); item != nullptr) {
    if (event.GetId() == kCmdNewDuplicationPolicy) {
      // For an item named Sales this proposes "Duplicate Sales", and the distribution branch
      // "Sales Group". Both pass the item's id as the source, but only this one sets the duplicate
      // flag.
      name = "Duplicate " + item->name;
      source = item->id;
      duplicate = true;
    } else if (event.GetId() == kCmdNewDistributionPolicy) {
      name = item->name + " Group";
      source = item->id;
    }
  }
  // A nonzero result, another view or an empty name leaves the list and its selection untouched.
  if (gui_->ShowNewPolicy(link.host, link.port, name, source, duplicate) != 0 || listMode != 0 || name.empty())
    return;
  RefreshList();
  // The refresh rebuilt the rows, so the new policy is looked for by kind and name. If several
  // policies share the name, all of them end up selected.
  for (long row = 0; row < list_->GetItemCount(); ++row) {
    const VaultItem* item = ItemOfRow(row);
    if (item != nullptr && item->kind == kItemPolicy && item->name == name) {
      list_->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
      list_->EnsureVisible(row);
    } else {
      // State 0 under this mask takes both selection and focus from the row, so later commands do
      // not act on an old choice.
      list_->SetItemState(row, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    }
  }
}

void NrvExplorerPanel::OnRemoteManagement(wxCommandEvent&) {
  if (RefusedWhileBusy()) return;
  // The type is looked at only when the token information is valid; without a token the same
  // message appears.
  if (!tokenInfo_.valid || (tokenInfo_.type != kTokenTypeMaster && tokenInfo_.type != kTokenTypeGrandMaster)) {
    (void)ExplorerMessageBox(
        "A Master is required in order to start a remote management session. Please connect a Master or "
        "GrandMaster to a USB port in order to continue.",
        kExplorerCaption, wxOK | wxICON_EXCLAMATION, this);
    return;
  }
  // The pause and the busy count cover the whole session, which runs inside the call below, and
  // are undone in reverse order afterwards. A return added between them would leave both set.
  watchPause = true;
  (void)UpdateBusyCount(1, true);
  const VaultUrl link = ParseVaultUrl(location_);
  (void)RunExplorerRemoteManager(*gui_, link.host, link.port, 1, 1);
  (void)UpdateBusyCount(0, true);
  watchPause = false;
  // A fresh look at the token; the kept information stays as it is.
  TokenInfo now;
  (void)gui_->Token().GetTokenInfo(now, 0);
  // The list is reloaded only if a token can still be read after the session.
  if (now.valid) RefreshList();
}

void NrvExplorerPanel::OnManagementLogs(wxCommandEvent&) {
  // The logs too wait until no background work is running; the host and port come from the
  // location being shown.
  if (RefusedWhileBusy()) return;
  const VaultUrl link = ParseVaultUrl(location_);
  (void)gui_->ShowManagementLogs(link.host, link.port);
}

}  // namespace Norvane

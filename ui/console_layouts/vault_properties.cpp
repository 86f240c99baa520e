/*
 * Shows and edits the properties of the connected vault on three notebook pages. The base class
 * builds the pages and connects the events; wxRvProperties tests whether editing is allowed, fills
 * the pages from the connection and removes those that do not apply. Edits set one pending flag
 * for name and description and another for group access and ownership, and Apply sends just the
 * pending halves. List rows carry indexes into history_ or tokenGroups_ as item data, because row
 * numbers change with sorting and deleting.
 */
#include "ui/console_layouts/vault_properties.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdio>

#include "core/net/nrv_connection.h"
#include "core/net/vault_accounts.h"
#include "core/token/codec/text.h"
#include "core/token/session/nr_usb_token.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "ui/console_layouts/layout_parts.h"
#include "ui/console_layouts/manage_logs.h"
#include "ui/console_layouts/session_history.h"
#include "ui/controller/norvane_gui.h"
#include "ui/controller/value_formats.h"
#include "ui/frame/message_box.h"

namespace Norvane {

// Each page follows the same steps: a panel owned by the notebook, its sizer, Layout and Fit, then
// AddPage. The order of the AddPage calls fixes the page numbers: 0 General, 1 Group Sharing, 2
// Access History.
VaultProperties::VaultProperties(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(410, 355)));
  notebook_ = new wxNotebook(this, wxID_ANY);
  const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;

  generalPage_ = new wxPanel(notebook_);
  auto* general = new wxBoxSizer(wxVERTICAL);
  general->AddStretchSpacer();
  auto* identification = new wxStaticBoxSizer(wxVERTICAL, generalPage_, "Identification");
  // Controls inside a static box sizer are made children of the box, not of the page.
  wxWindow* box = identification->GetStaticBox();
  auto* idGrid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  nameLabel_ = new wxStaticText(box, wxID_ANY, "Label:");
  idGrid->Add(nameLabel_, 0, labelFlags);
  nameText_ = NewTextField(box, FromDIP(wxSize(230, -1)), kNameLength);
  idGrid->Add(nameText_, 0, wxALIGN_CENTER_VERTICAL);
  descriptionLabel_ = new wxStaticText(box, wxID_ANY, "Description:");
  idGrid->Add(descriptionLabel_, 0, labelFlags);
  descriptionText_ = NewTextField(box, FromDIP(wxSize(230, -1)), kDescriptionLength);
  idGrid->Add(descriptionText_, 0, wxALIGN_CENTER_VERTICAL);
  identifierLabel_ = new wxStaticText(box, wxID_ANY, "Identifier:");
  idGrid->Add(identifierLabel_, 0, labelFlags);
  // Without automatic resizing the label keeps its 230 width when FillGeneral puts the identifier
  // in.
  identifierValue_ = new wxStaticText(box, wxID_ANY, "UNKNOWN", wxDefaultPosition, FromDIP(wxSize(230, -1)),
                                      wxST_NO_AUTORESIZE);
  idGrid->Add(identifierValue_, 0, wxALIGN_CENTER_VERTICAL);
  identification->Add(idGrid, 0, wxALL, 5);
  general->Add(identification, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  general->AddStretchSpacer();

  auto* storage = new wxStaticBoxSizer(wxVERTICAL, generalPage_, "Storage Space");
  box = storage->GetStaticBox();
  auto* sizeGrid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 6)));
  // Captures box by reference, so it must be called while box is the storage box. Each call adds
  // three cells, one full row of the grid.
  auto addSizeRow = [&](wxStaticText*& label, wxStaticText*& bytes, wxStaticText*& shortForm, const char* caption,
                        const char* exact, const char* approximate) {
    label = new wxStaticText(box, wxID_ANY, caption);
    sizeGrid->Add(label, 0, labelFlags);
    bytes = new wxStaticText(box, wxID_ANY, exact);
    sizeGrid->Add(bytes, 0, wxALIGN_CENTER_VERTICAL);
    shortForm = new wxStaticText(box, wxID_ANY, approximate);
    sizeGrid->Add(shortForm, 0, wxALIGN_CENTER_VERTICAL);
  };
  // The sample texts count in the first size calculation; FillGeneral replaces them with the real
  // figures.
  addSizeRow(capacityLabel_, capacityBytes_, capacityShort_, "Capacity:", "100,000,000,000,000 bytes", "100,000 GB");
  capacityBytes_->SetMinSize(FromDIP(wxSize(180, -1)));
  addSizeRow(usedLabel_, usedBytes_, usedShort_, "Used space:", "100,000 bytes", "1 KB");
  addSizeRow(freeLabel_, freeBytes_, freeShort_, "Free space:", "100,000 bytes", "1 KB");
  storage->Add(sizeGrid, 0, wxALL, 5);
  general->Add(storage, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  general->AddStretchSpacer();
  generalNote_ = new wxStaticText(generalPage_, wxID_ANY,
                                  "Note: Properties can only be changed by tokens with management access.");
  general->Add(generalNote_, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);
  generalPage_->SetSizer(general);
  generalPage_->Layout();
  general->Fit(generalPage_);
  notebook_->AddPage(generalPage_, "General", true);

  sharingPage_ = new wxPanel(notebook_);
  auto* sharing = new wxBoxSizer(wxVERTICAL);
  sharing->AddStretchSpacer();
  auto* sharingGrid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 4)));
  privilegesLabel_ = new wxStaticText(sharingPage_, wxID_ANY, "Group Access Privileges:");
  sharingGrid->Add(privilegesLabel_, 0, wxALIGN_CENTER_VERTICAL);
  // An empty cell completes the first row, so that the group list starts the second row with the
  // note beside it.
  sharingFiller_ = new wxStaticText(sharingPage_, wxID_ANY, wxEmptyString);
  sharingGrid->Add(sharingFiller_, 0);
  // Several rows can be selected here, which OnGroupActivated relies on to change groups together.
  // The history list below is limited to one.
  groupList_ = new wxListCtrl(sharingPage_, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(230, 245)), wxLC_REPORT);
  sharingGrid->Add(groupList_, 0);
  auto* noteColumn = new wxBoxSizer(wxVERTICAL);
  sharingNote_ = new wxStaticText(sharingPage_, wxID_ANY,
                                  "This list describes what\ngroup access is available\nfor the vault.\n\n"
                                  "To change a group's access\nprivilege, double-click on\nthe group name in the list\n"
                                  "or select multiple groups\nand hit enter.\n\nThe USB token that owns\n"
                                  "the vault will always have\naccess regardless of group\npermissions.");
  noteColumn->Add(sharingNote_, 0);
  ownershipCheck_ = new wxCheckBox(sharingPage_, wxID_ANY, " Take vault ownership");
  ownershipCheck_->SetToolTip("Change ownership of the vault to this USB token");
  noteColumn->Add(ownershipCheck_, 0, wxTOP, 10);
  sharingGrid->Add(noteColumn, 0);
  sharing->Add(sharingGrid, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  sharing->AddStretchSpacer();
  sharingPage_->SetSizer(sharing);
  sharingPage_->Layout();
  sharing->Fit(sharingPage_);
  notebook_->AddPage(sharingPage_, "Group Sharing", false);

  historyPage_ = new wxPanel(notebook_);
  auto* history = new wxBoxSizer(wxVERTICAL);
  historyList_ = new wxListCtrl(historyPage_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxLC_REPORT | wxLC_SINGLE_SEL);
  historyList_->SetMinSize(FromDIP(wxSize(400, -1)));
  historyList_->SetToolTip("Double-click on an entry to view its session history details.");
  history->Add(historyList_, 1, wxEXPAND | wxTOP, 2);
  historyPage_->SetSizer(history);
  historyPage_->Layout();
  history->Fit(historyPage_);
  notebook_->AddPage(historyPage_, "Access History", false);
  main->Add(notebook_, 1, wxEXPAND | wxALL, 5);

  okButton_ = new wxButton(this, wxID_OK, "OK");
  cancelButton_ = new wxButton(this, wxID_CANCEL, "Cancel");
  applyButton_ = new wxButton(this, wxID_ANY, "Apply");
  // Stays off until MarkChanged enables it.
  applyButton_->Disable();
  main->Add(ButtonRow({okButton_, cancelButton_, applyButton_}), 0, wxEXPAND | wxALL, 5);
  okButton_->SetDefault();
  SetMainSizer(main);

  // Name and description share one handler because they are saved by one call.
  ConnectEvent(nameText_, wxEVT_TEXT, &VaultProperties::OnNameText);
  ConnectEvent(descriptionText_, wxEVT_TEXT, &VaultProperties::OnNameText);
  ConnectEvent(groupList_, wxEVT_CHAR, &VaultProperties::OnGroupListChar);
  ConnectEvent(groupList_, wxEVT_LIST_ITEM_ACTIVATED, &VaultProperties::OnGroupActivated);
  ConnectEvent(ownershipCheck_, wxEVT_CHECKBOX, &VaultProperties::OnOwnershipCheck);
  ConnectEvent(historyList_, wxEVT_LIST_COL_CLICK, &VaultProperties::OnHistoryColumnClick);
  ConnectEvent(historyList_, wxEVT_LIST_ITEM_ACTIVATED, &VaultProperties::OnHistoryActivated);
  ConnectEvent(okButton_, wxEVT_BUTTON, &VaultProperties::OnOK);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &VaultProperties::OnApply);
}

namespace {

// Item data of a group row that the token does not know; real rows hold an index from 0 up.
constexpr long kUnknownGroup = -1;
// The highest step in the privilege cycle of OnGroupActivated.
constexpr uint8_t kManager = 3;
constexpr int32_t kInvalidName = static_cast<int32_t>(ERROR_INVALID_NAME);
// Apply refuses a name holding one of these; its message lists the same characters and must change
// with them.
constexpr char kForbiddenNameCharacters[] = "\\/:*?\"<>|";

enum HistoryColumn : int { kPrivilegeColumn = 0, kTokenColumn = 1, kTimeColumn = 2 };

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text); }
wxString Wide(const std::u16string& text) { return Utf8(WideToUtf8(text)); }
wxString Worded(const wxString& text) { return Utf8(ApplyTokenWording(text.utf8_string())); }

// True for Yes alone; any other answer counts as a refusal.
bool Confirm(wxWindow* parent, const std::string& caption, const std::string& text) {
  return ShowMessageBox(parent, Utf8(text), Utf8(caption), BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
}

}  // namespace

// The edit test must come before the Fill calls, which read mayEdit_ to drop the sharing page or
// disable the text fields.
wxRvProperties::wxRvProperties(wxWindow* parent, NorvaneGui& gui, int32_t page)
    : VaultProperties(parent, "Encrypted Vault Properties"), gui_(gui) {
  wxBusyCursor busy;
  // A page number outside the notebook leaves General selected. The choice is made while the three
  // pages are still there: after a removal the numbers would shift, and 2 would no longer exist.
  if (page >= 0 && static_cast<size_t>(page) < notebook_->GetPageCount()) notebook_->SetSelection(page);
  // A rename with an empty name and description serves as the question whether this token may
  // edit; 0 means yes.
  mayEdit_ = gui_.Connection().RenameVault("", "") == 0;
  ownershipCheck_->SetToolTip(Worded(ownershipCheck_->GetToolTipText()));
  generalNote_->SetLabel(Worded(generalNote_->GetLabel()));
  sharingNote_->SetLabel(Worded(sharingNote_->GetLabel()));
  FillHistory();
  FillSharing();
  FillGeneral();
  // Filling the controls must not count as an edit, so the button and the flags are reset once it
  // is done.
  applyButton_->Disable();
  identificationChanged_ = privilegesChanged_ = modified_ = false;
  GetSizer()->SetSizeHints(this);
  Layout();
  Centre(wxBOTH);
}

// Looks the page up by its window because earlier removals may have moved it. A page already gone
// is ignored. If the page is the selected one, the selection goes to page 0 first, which is
// General and is not dropped.
void wxRvProperties::DropPage(wxPanel* page) {
  const int index = notebook_->FindPage(page);
  if (index == wxNOT_FOUND) return;
  if (notebook_->GetSelection() == index) notebook_->SetSelection(0);
  // Removed, not deleted: its controls stay alive for the layout's
  // disconnections.
  notebook_->RemovePage(static_cast<size_t>(index));
  page->Hide();
}

void wxRvProperties::FillHistory() {
  historyList_->InsertColumn(kPrivilegeColumn, "Privilege", wxLIST_FORMAT_LEFT, FromDIP(70));
  historyList_->InsertColumn(kTokenColumn, Utf8(ApplyTokenWording("Token used")), wxLIST_FORMAT_LEFT, FromDIP(180));
  historyList_->InsertColumn(kTimeColumn, "Access time", wxLIST_FORMAT_LEFT, FromDIP(127));
  uint32_t result;
  {
    // The session lock covers the request and is released before the list is filled.
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    result = gui_.Connection().GetAccessHistory(history_, nullptr, false);
  }
  // With no history to show, the page goes and the rest of the dialog works on.
  if (result != 0) {
    history_.clear();
    DropPage(historyPage_);
    return;
  }
  for (size_t i = 0; i < history_.size(); ++i) {
    const AccessRecord& record = history_[i];
    const long row = historyList_->InsertItem(static_cast<long>(i), Utf8(PrivilegeGivenText(record.privilege)));
    historyList_->SetItem(row, kTokenColumn, Utf8(record.tokenName));
    historyList_->SetItem(row, kTimeColumn, Utf8(FormatConsoleTime(record.accessTime)));
    // The index into history_ stays with the row through sorting, and OnHistoryActivated reads it
    // back.
    historyList_->SetItemData(row, static_cast<long>(i));
  }
  InitialHistorySort(*historyList_, history_, current_);
  WidenColumnsToTheirTexts(*historyList_);
}

// Needs an open session, whose login tells the account kind. Lists the token's own groups first,
// then the groups that have access to the vault but are not on the token.
void wxRvProperties::FillSharing() {
  if (!mayEdit_ || gui_.Connection().session->login.vaultAccountKind == kVaultClassAccountKind2) {
    DropPage(sharingPage_);
    return;
  }
  groupList_->InsertColumn(0, "Group", wxLIST_FORMAT_LEFT, FromDIP(130));
  groupList_->InsertColumn(1, "Privilege", wxLIST_FORMAT_LEFT, FromDIP(70));
  TokenInfo info;
  tokenGroups_ = gui_.Token().GetTokenInfo(info, kInfoGroups).groups;
  // Runs parallel to tokenGroups_: the same index means the same group. It is sized before the
  // request, so the two agree even if that fails.
  groupPrivileges_.assign(tokenGroups_.size(), 0);

  std::vector<VaultPrivilegeEntry> entries;
  TokenId owner{};
  if (gui_.Connection().GetVaultGroups(entries, &owner) != 0) return;
  // An owner has nothing to take over: the box is ticked and locked, and owner_ keeps Apply from
  // asking.
  if (owner == info.tokenId) {
    owner_ = true;
    ownershipCheck_->SetValue(true);
    ownershipCheck_->Disable();
  }
  for (size_t i = 0; i < tokenGroups_.size(); ++i) {
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const VaultPrivilegeEntry& e) { return e.id == tokenGroups_[i].id; });
    // A group without an entry in the vault has privilege 0.
    groupPrivileges_[i] = entry == entries.end() ? 0 : static_cast<uint8_t>(entry->privilege);
    const long row = groupList_->InsertItem(static_cast<long>(i), Utf8(tokenGroups_[i].name));
    groupList_->SetItem(row, 1, Wide(VaultPrivilegeName(groupPrivileges_[i])));
    groupList_->SetItemData(row, static_cast<long>(i));
  }
  // Groups missing from the token have no name here, so they appear by id and are marked
  // kUnknownGroup. Apply does not send them.
  for (const VaultPrivilegeEntry& e : entries) {
    if (std::any_of(tokenGroups_.begin(), tokenGroups_.end(), [&](const GroupEntry& g) { return g.id == e.id; }))
      continue;
    const long row = groupList_->InsertItem(groupList_->GetItemCount(), Utf8(FormatTokenId(e.id)));
    groupList_->SetItem(row, 1, Wide(VaultPrivilegeName(static_cast<uint8_t>(e.privilege))));
    groupList_->SetItemData(row, kUnknownGroup);
  }
  WidenColumnsToTheirTexts(*groupList_);
}

void wxRvProperties::FillGeneral() {
  if (gui_.Connection().session->login.vaultAccountKind == kVaultClassShare) SetTitle("File Share Properties");
  std::string name, description;
  uint64_t capacity = 0, freeSpace = 0, identifier = 0;
  {
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    // The result is kept in populateResult_, and on failure the controls stay as they are.
    populateResult_ = static_cast<int32_t>(
        gui_.Connection().GetVaultInfo(&name, &description, &capacity, &freeSpace, &identifier));
  }
  if (populateResult_ != 0) return;
  // Apply compares against this to tell whether the name itself was changed.
  nameAsRead_ = name;
  // ChangeValue sends no text event, unlike SetValue, so filling the fields does not call
  // OnNameText.
  nameText_->ChangeValue(Utf8(name));
  descriptionText_->ChangeValue(Utf8(description));
  char id[40];
  // The identifier in hex, high half first. The low half is padded to eight digits so that its
  // zeros survive: 0x1200000034 gives "12" and "00000034". Sixteen digits and the terminator are
  // the most that can come out.
  std::snprintf(id, sizeof id, "%X%08X", static_cast<unsigned>(identifier >> 32),
                static_cast<unsigned>(identifier & 0xFFFFFFFFu));
  identifierValue_->SetLabel(id);
  auto bytes = [](uint64_t n) { return Wide(FormatThousands(n)) + "  bytes"; };
  capacityBytes_->SetLabel(bytes(capacity));
  capacityShort_->SetLabel(Wide(FormatByteSize(capacity)));
  // A free space of 0 is taken as not known, so used and free both show N/A. Otherwise used is the
  // difference: 1000 in capacity and 400 free make 600 used.
  if (freeSpace != 0) {
    const uint64_t used = capacity - freeSpace;
    usedBytes_->SetLabel(bytes(used));
    usedShort_->SetLabel(Wide(FormatByteSize(used)));
    freeBytes_->SetLabel(bytes(freeSpace));
    freeShort_->SetLabel(Wide(FormatByteSize(freeSpace)));
  } else {
    usedBytes_->SetLabel("N/A");
    freeBytes_->SetLabel("N/A");
    usedShort_->SetLabel(wxEmptyString);
    freeShort_->SetLabel(wxEmptyString);
  }
  if (!mayEdit_) {
    nameText_->Disable();
    descriptionText_->Disable();
  }
}

// The pending flag tells Apply which half to send and is cleared when that is saved. modified_
// stays set after a save, so OK still ends the dialog with kEndOk once something has been applied.
void wxRvProperties::MarkChanged(bool& pending) {
  pending = true;
  modified_ = true;
  applyButton_->Enable();
}

void wxRvProperties::OnNameText(wxCommandEvent&) { MarkChanged(identificationChanged_); }

// Ownership travels in the same request as the group privileges, so it shares their flag.
void wxRvProperties::OnOwnershipCheck(wxCommandEvent&) { MarkChanged(privilegesChanged_); }

// Any other column returns before clicked is used. current_ carries the present order from one
// click to the next.
void wxRvProperties::OnHistoryColumnClick(wxListEvent& event) {
  HistoryComparator clicked;
  switch (event.GetColumn()) {
    case kPrivilegeColumn: clicked = CompareAccessByPrivilege; break;
    case kTokenColumn: clicked = CompareAccessByTokenName; break;
    case kTimeColumn: clicked = CompareAccessByTime; break;
    default: return;
  }
  ClickHistoryColumn(*historyList_, history_, clicked, current_);
}

void wxRvProperties::OnHistoryActivated(wxListEvent&) {
  // The list allows one selected row, so the first match is the activated entry; -1 means none.
  const long row = historyList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row < 0) return;
  const auto index = static_cast<size_t>(historyList_->GetItemData(row));
  if (index >= history_.size()) return;
  AccessRecord& record = history_[index];
  // The session dialog shows the vault name from the record, so it is set from the text field
  // first, including an edit not yet applied.
  record.vaultName = nameText_->GetValue().utf8_string();
  wxRvSessHistory session(this, gui_, record);
  session.ShowModal();
}

// Gives the selected groups one common privilege, the step after that of the first selected one:
// 0, 1, 2, 3 and back to 0. If the first has 1 and the second 3, both become 2. The new values
// wait in groupPrivileges_ until Apply.
void wxRvProperties::OnGroupActivated(wxListEvent&) {
  bool unknown = false;
  // One unknown row is enough to ask, so the search ends at the first.
  for (long row = 0; row < groupList_->GetItemCount() && !unknown; ++row)
    unknown = static_cast<long>(groupList_->GetItemData(row)) == kUnknownGroup;
  if (unknown) {
    if (!Confirm(this, "Removing Unknown Groups",
                 ApplyTokenWording("This vault allows access to groups that are unknown to the USB token. If group "
                                   "access is changed by this USB token, those groups will no longer have access."
                                   "\n\nWould you like to continue?")))
      return;
    // Goes from the bottom up, since deleting a row moves the ones below it. With the unknown rows
    // gone the question does not come again.
    for (long row = groupList_->GetItemCount() - 1; row >= 0; --row)
      if (static_cast<long>(groupList_->GetItemData(row)) == kUnknownGroup) groupList_->DeleteItem(row);
  }
  bool first = true;
  uint8_t privilege = 0;
  for (long row = groupList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = groupList_->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    const auto i = static_cast<size_t>(groupList_->GetItemData(row));
    // Guards the index into groupPrivileges_; a row without a known group is passed over.
    if (i >= groupPrivileges_.size()) continue;
    if (first) {
      privilege = groupPrivileges_[i] < kManager ? static_cast<uint8_t>(groupPrivileges_[i] + 1) : 0;
      first = false;
    }
    groupPrivileges_[i] = privilege;
    groupList_->SetItem(row, 1, Wide(VaultPrivilegeName(privilege)));
  }
  WidenColumnsToTheirTexts(*groupList_);
  MarkChanged(privilegesChanged_);
}

// Saves the pending halves in turn and returns 0 when nothing is left to save. Each flag is
// cleared right after its own save, so if the name is stored and a later question is declined, the
// name stays stored and the next Apply sends the privileges alone.
int32_t wxRvProperties::Apply() {
  if (identificationChanged_) {
    const wxString label = nameText_->GetValue();
    // Must be refused here, because an empty name in the request below stands for an unchanged
    // one.
    if (label.empty()) {
      RefuseField(this, nameText_, "Invalid Vault Name", "Please enter a valid vault name to continue.", true);
      return kInvalidName;
    }
    if (label.find_first_of(kForbiddenNameCharacters) != wxString::npos) {
      RefuseField(this, nameText_, "Invalid Vault Name",
                  "A vault name cannot contain any of the following characters:\n\t\\ / : * ? \" < > |", true);
      return kInvalidName;
    }
    const std::string name = label.utf8_string();
    // Declared outside the block so that the busy cursor is gone before an error is reported.
    uint32_t result;
    {
      wxBusyCursor busy;
      // With the name unchanged and just the description edited, the name goes out as an empty
      // string.
      result = gui_.Connection().RenameVault(name == nameAsRead_ ? std::string() : name,
                                             descriptionText_->GetValue().utf8_string());
    }
    if (result != 0) return gui_.ReportError("save vault settings", static_cast<int32_t>(result));
    identificationChanged_ = false;
    // The server holds the new name now: renaming back must send it again.
    nameAsRead_ = name;
  }
  if (privilegesChanged_) {
    // Asked when the box is ticked by a token that is not yet the owner. A refusal leaves
    // privilegesChanged_ set, so the edits stay pending.
    if (!owner_ && ownershipCheck_->GetValue() &&
        !Confirm(this, "Changing Vault Ownership",
                 "By taking vault ownership, the connected token will gain direct access to this vault. This means "
                 "that the former owner of this vault will only have access through group privileges from now on."
                 "\n\nWould you like to continue and take ownership of this vault?"))
      return static_cast<int32_t>(kCancelledReportNothing);
    std::vector<VaultPrivilegeEntry> wanted;
    // Collects from the rows on display, including those set to 0. Unknown groups are left out,
    // which is how they lose access, as OnGroupActivated warns.
    for (long row = 0; row < groupList_->GetItemCount(); ++row) {
      const long i = static_cast<long>(groupList_->GetItemData(row));
      if (i == kUnknownGroup || static_cast<size_t>(i) >= tokenGroups_.size()) continue;
      wanted.push_back({tokenGroups_[static_cast<size_t>(i)].id, groupPrivileges_[static_cast<size_t>(i)]});
    }
    // The Everyone group matters here if it gets some access; listed with privilege 0 it raises no
    // question.
    const bool everyone = std::any_of(wanted.begin(), wanted.end(), [](const VaultPrivilegeEntry& e) {
      return e.id == kEveryoneGroupId && e.privilege != 0;
    });
    if (everyone && !Confirm(this, "Giving Everyone Access",
                             ApplyTokenWording("With the Everyone group enabled any USB token will be able to "
                                               "access files in this vault.\n\nWould you like to continue and give "
                                               "access to everyone?")))
      return static_cast<int32_t>(kCancelledReportNothing);
    uint32_t result;
    {
      wxBusyCursor busy;
      result = gui_.Connection().SetVaultPrivileges(gui_.Token(), wanted, ownershipCheck_->GetValue());
    }
    if (result != 0) return gui_.ReportError("save group vault permissions", static_cast<int32_t>(result));
    privilegesChanged_ = false;
  }
  // Reached when both halves are saved or were not pending; an earlier return leaves the button as
  // it was.
  applyButton_->Disable();
  return 0;
}

// With nothing edited the dialog ends as if cancelled. Otherwise it closes when Apply returns 0,
// and a refused name, a declined question or a failed save that returns another code keeps it open
// with the edits in place.
void wxRvProperties::OnOK(wxCommandEvent&) {
  if (!modified_) {
    EndModal(kEndCancel);
    return;
  }
  if (Apply() == 0) EndModal(kEndOk);
}

// The dialog stays open whatever the result, so the code is dropped.
void wxRvProperties::OnApply(wxCommandEvent&) { (void)Apply(); }

}  // namespace Norvane

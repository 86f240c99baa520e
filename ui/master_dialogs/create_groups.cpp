/*
 * Lists the groups a Master knows and lets the operator add, rename, edit and sync them, writing
 * the result back to the token on OK. CreateGroups builds the controls, and wxCreateGroups holds
 * the working copy in master_, where changes are collected while modified_ records that something
 * is unsaved. List rows and master_.groups can be in different orders, so the two are matched by
 * the group ID shown in the second column. An open label editor has to be settled through
 * ApplyOpenEditor before a row is added or the list is saved. Save writes all groups at once
 * inside two nested token sessions.
 */
#include "ui/master_dialogs/create_groups.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "ui/frame/message_box.h"
#include "ui/frame/wx_text.h"
#include "ui/master_dialogs/dialog_support.h"
#include "ui/master_dialogs/edit_group.h"
#include "ui/master_dialogs/sync_master_groups.h"

namespace Norvane {
namespace {

constexpr char kTitle[] = "Master Group List";
constexpr int kStatusWrapWidth = 450;
constexpr int kNameColumn = 0, kIdColumn = 1;
// Outer session: the PIN and answers the flow verified. Nested: the same
// with the approval state and the offline unlock.
constexpr int kSaveSession = kSessionPin | kSessionAnswer;
constexpr int kWriteSession = kSessionPin | kSessionAnswer | kSessionAlternate | kSessionOffline;

void Warn(wxWindow* parent, const wxString& text, const wxString& caption) {
  (void)ShowMessageBox(parent, text, caption, BoxButtons::Ok, BoxIcon::Warning);
}

// These results of the nested BeginSession still allow the write in Save. The outer session is
// held to kTokenOk alone.
bool SessionOpened(TokenResult r) { return r == kTokenOk || r == kTokenSecurityStatus || r == kTokenVerifyFailed; }

// Returns a pointer into the vector, or null when no group has this ID. Adding or erasing groups
// can invalidate it, so use it at once and do not keep it.
GroupEntry* FindGroup(std::vector<GroupEntry>& groups, const TokenId& id) {
  const auto it = std::find_if(groups.begin(), groups.end(), [&](const GroupEntry& g) { return g.id == id; });
  return it == groups.end() ? nullptr : &*it;
}

}  // namespace

CreateGroups::CreateGroups(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->SetMinSize(FromDIP(wxSize(505, 348)));
  status_ = new wxStaticText(this, wxID_ANY, "USB token not found.", wxDefaultPosition,
                             FromDIP(wxSize(kStatusWrapWidth, -1)));
  top->Add(status_, 0, wxEXPAND | wxALL, 8);
  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

  auto* middle = new wxBoxSizer(wxHORIZONTAL);
  // In-place label editing is what makes renaming work, and single selection lets SelectedRow
  // return one definite row. The columns are added later, in OnInitDialog.
  groupList_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(304, 240)),
                              wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_EDIT_LABELS | wxLC_NO_SORT_HEADER);
  middle->Add(groupList_, 1, wxEXPAND | wxALL, 8);
  auto* side = new wxBoxSizer(wxVERTICAL);
  help_ = new wxStaticText(this, wxID_ANY,
                           "This list shows the groups\nknown by this Master.\n\nEvery Master can create up to\n63 "
                           "new groups. Plus, Masters\ncan receive additional groups\nfrom GrandMasters.\n\nGroup "
                           "names can be changed\nby clicking twice on them in the\nlist. Existing groups cannot "
                           "be\ndeleted.\n\nThe default \"Everyone\" group\ncan be accessed by any\nUSB token.");
  side->Add(help_, 1, wxEXPAND | wxBOTTOM, 8);
  auto* groupButtons = new wxBoxSizer(wxHORIZONTAL);
  newGroupButton_ = new wxButton(this, wxID_ANY, "New Group");
  newGroupButton_->SetToolTip("Add a new USB token group to this Master");
  editGroupButton_ = new wxButton(this, wxID_ANY, "Edit Group");
  editGroupButton_->SetToolTip("Change how users must be verified in order to use the selected group.");
  groupButtons->Add(newGroupButton_, 0, wxRIGHT, 5);
  groupButtons->Add(editGroupButton_);
  side->Add(groupButtons);
  middle->Add(side, 0, wxEXPAND | wxTOP | wxRIGHT | wxBOTTOM, 8);
  top->Add(middle, 1, wxEXPAND);
  top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  syncButton_ = new wxButton(this, wxID_ANY, "Sync Group Names");
  syncButton_->SetToolTip("Synchronize group names from \nanother Master to this Master");
  okButton_ = new wxButton(this, kEndOk, "OK");
  okButton_->SetDefault();
  cancelButton_ = new wxButton(this, kEndCancel, "Cancel");
  bottom->Add(syncButton_);
  bottom->AddStretchSpacer();
  bottom->Add(okButton_, 0, wxRIGHT, 5);
  bottom->Add(cancelButton_);
  top->Add(bottom, 0, wxEXPAND | wxALL, 8);
  SetMainSizer(top);

  ConnectEvent(this, wxEVT_INIT_DIALOG, &CreateGroups::OnInitDialog);
  ConnectEvent(groupList_, wxEVT_LIST_END_LABEL_EDIT, &CreateGroups::OnGroupRenamed);
  ConnectEvent(groupList_, wxEVT_LIST_ITEM_ACTIVATED, &CreateGroups::OnGroupActivated);
  ConnectEvent(newGroupButton_, wxEVT_BUTTON, &CreateGroups::OnAddGroup);
  ConnectEvent(editGroupButton_, wxEVT_BUTTON, &CreateGroups::OnEditGroup);
  ConnectEvent(syncButton_, wxEVT_BUTTON, &CreateGroups::OnSyncGroups);
  ConnectEvent(okButton_, wxEVT_BUTTON, &CreateGroups::OnSave);
  ConnectEvent(cancelButton_, wxEVT_BUTTON, &CreateGroups::OnClose);
}

wxCreateGroups::wxCreateGroups(wxWindow* parent, NrUsbToken* masterSession)
    : CreateGroups(parent, kTitle), session_(masterSession) {
  newGroupButton_->SetToolTip(Worded(newGroupButton_->GetToolTipText().utf8_string()));
  FinishLogicLayout({help_});
  // The close box asks as Cancel does.
  Bind(wxEVT_CLOSE_WINDOW, &wxCreateGroups::OnCloseBox, this);
}

// With reread the groups come from the token and unsaved changes in master_ are lost; without it
// the list is only rebuilt from memory. Both ways clear modified_, so a caller with pending
// changes must set it again afterwards. Returns the number of groups.
size_t wxCreateGroups::RefreshGroupList(bool reread) {
  if (reread) {
    // Emptied first, so that nothing from an earlier read remains in it.
    master_ = TokenInfo{};
    session_->GetTokenInfo(master_, kInfoDescription | kInfoGroups);
  }
  modified_ = false;
  groupList_->DeleteAllItems();
  for (const GroupEntry& g : master_.groups) {
    const long row = groupList_->InsertItem(groupList_->GetItemCount(), wxString::FromUTF8(g.name));
    groupList_->SetItem(row, kIdColumn, FormatTokenId(g.id));
  }
  return master_.groups.size();
}

// Tries the plain name first, then counts up from 1. With "New Group" and "New Group 1" taken, the
// result is "New Group 2".
wxString wxCreateGroups::NewGroupName() const {
  auto taken = [&](const std::string& name) {
    return std::any_of(master_.groups.begin(), master_.groups.end(),
                       [&](const GroupEntry& g) { return g.name == name; });
  };
  std::string name = "New Group";
  for (int n = 1; taken(name); ++n) name = "New Group " + std::to_string(n);
  return wxString::FromUTF8(name);
}

// Checks a name and stores it in master_. On false nothing has been changed; an empty name is
// refused without a message. With fromLabelEdit the list control writes the row text itself once
// the event is accepted, otherwise it is set here.
bool wxCreateGroups::ApplyGroupRename(const wxString& name, long row, bool fromLabelEdit) {
  if (name.empty()) return false;
  // wxString counts code points here; the limit is in UTF-16 units.
  if (FromWx(name).size() > kMaxNameUnits) {
    Warn(this, "The group name cannot exceed 64 characters.", "Invalid Group Name");
    return false;
  }
  // The row's own name is left out of the comparison, which ignores case. "Sales" may therefore
  // become "sales" on its own row, but no second row may take either form.
  if (FindOtherRow(name, row) >= 0) {
    Warn(this, "This group name is already used by another group.", "Invalid Group Name");
    return false;
  }
  // The row number is no index into master_.groups, because OnAddGroup puts new rows at the top
  // but new entries at the end. The ID text of the row leads to the right entry.
  GroupEntry* group = FindGroup(master_.groups, ParseTokenId(groupList_->GetItemText(row, kIdColumn).utf8_string()));
  if (group == nullptr) return false;
  // The group keeps its verification requirement.
  group->name = name.utf8_string();
  if (!fromLabelEdit) groupList_->SetItemText(row, name);
  modified_ = true;
  return true;
}

// Returns the first row other than skipRow that bears this name in any letter case, or -1.
long wxCreateGroups::FindOtherRow(const wxString& name, long skipRow) const {
  for (long row = 0; row < groupList_->GetItemCount(); ++row)
    if (row != skipRow && groupList_->GetItemText(row, kNameColumn).IsSameAs(name, false)) return row;
  return -1;
}

// Compares the formatted ID text, so it relies on the rows having been filled through
// FormatTokenId as well. Returns -1 when the ID is not listed.
long wxCreateGroups::RowOf(const TokenId& id) const {
  const wxString text = FormatTokenId(id);
  for (long row = 0; row < groupList_->GetItemCount(); ++row)
    if (groupList_->GetItemText(row, kIdColumn) == text) return row;
  return -1;
}

void wxCreateGroups::OnInitDialog(wxInitDialogEvent&) {
  // The columns must exist before RefreshGroupList fills them, and their order has to agree with
  // kNameColumn and kIdColumn.
  groupList_->AppendColumn("Group Name", wxLIST_FORMAT_LEFT, FromDIP(170));
  groupList_->AppendColumn("Group ID", wxLIST_FORMAT_LEFT, FromDIP(115));
  RefreshGroupList(true);
  if (!master_.connected ||
      (master_.type != static_cast<int32_t>(kTokenTypeMaster) &&
       master_.type != static_cast<int32_t>(kTokenTypeGrandMaster))) {
    Warn(this,
         Worded("No Master or GrandMaster was found to edit USB token Groups on. Please connect a Master and try "
                "again."),
         "Master Not Found");
    EndModalFromRefresh(*this, kEndCancel);
    return;
  }
  status_->SetLabel(wxString::FromUTF8(master_.statusText));
  // Wrapping puts line breaks into the current label, so it has to follow every SetLabel.
  status_->Wrap(FromDIP(kStatusWrapWidth));
  Layout();
  Fit();
}

void wxCreateGroups::OnGroupRenamed(wxListEvent& event) {
  // A veto makes the list keep the old label, so that row and master_ stay in agreement when a
  // name is refused.
  if (event.IsEditCancelled() || !ApplyGroupRename(event.GetLabel(), event.GetIndex(), true)) event.Veto();
}

void wxCreateGroups::OnGroupActivated(wxListEvent& event) { EditRow(event.GetIndex()); }

void wxCreateGroups::OnAddGroup(wxCommandEvent&) {
  const wxString type = wxString::FromUTF8(master_.typeName);
  // A token whose masterId differs from its own ID is treated as a duplicate, and adding groups to
  // it needs a Yes.
  if (master_.masterId != master_.tokenId) {
    const wxString text =
        "WARNING: This " + type + " is a duplicate of another " + type + ". Only one " + type +
        " in a duplicate set should be used to add groups. Once groups have been created on one " + type +
        ", they should be copied to the duplicates using the \"Sync Group Names\" button.\n\nWould you still like "
        "to proceed?";
    if (ShowMessageBox(this, text, type + " Group Warning", BoxButtons::YesNo, BoxIcon::Warning) != BoxAnswer::Yes)
      return;
  }
  // New groups draw on a fixed supply of prepared entries, each with its ID already assigned. An
  // empty supply means no further group can be made.
  if (master_.unnamedGroups.empty()) {
    Warn(this,
         "The new group could not be created because this " + type +
             " has already used up all of its new group IDs.",
         "Out of Space");
    return;
  }
  // A name still being typed is settled first. If it is refused, the editor keeps the focus and no
  // group is added.
  if (!ApplyOpenEditor()) return;

  GroupEntry group = master_.unnamedGroups.front();  // keeps the requirement its slot carries
  // Moved from one list to the other, so that the same ID cannot be handed out twice.
  master_.unnamedGroups.erase(master_.unnamedGroups.begin());
  const wxString name = NewGroupName();
  group.name = name.utf8_string();
  master_.groups.push_back(group);

  // The row goes to the top while the entry went to the end: with 3 groups present, the new one is
  // row 0 but index 3 in master_.groups.
  groupList_->InsertItem(0, name);
  groupList_->SetItem(0, kIdColumn, FormatTokenId(group.id));
  // Selected before editing, because ApplyOpenEditor takes the edited row from the selection.
  Select(0);
  EditRow(0);
  // The group exists from here on, even if the label edit is cancelled; it then keeps the
  // generated name.
  modified_ = true;
}

void wxCreateGroups::OnEditGroup(wxCommandEvent&) {
  const long row = SelectedRow();
  if (row < 0) {
    Warn(this, "Please select a group from the list that you wish to edit.", "No Group Selected");
    return;
  }
  // Taken before the editor opens, since the rebuilt list may show this group on another row.
  const TokenId id = ParseTokenId(groupList_->GetItemText(row, kIdColumn).utf8_string());
  // The editor is given the index in master_.groups, not the row number.
  const auto position = static_cast<size_t>(
      std::find_if(master_.groups.begin(), master_.groups.end(), [&](const GroupEntry& g) { return g.id == id; }) -
      master_.groups.begin());
  wxEditGroup editor(this, position);
  if (editor.ShowModal() != kEndOk) return;
  RefreshGroupList(false);
  // Must follow RefreshGroupList, which has just cleared the flag.
  modified_ = true;
  // The rows follow the data's order now: the same group, found by its id.
  Select(RowOf(id));
}

void wxCreateGroups::OnSyncGroups(wxCommandEvent&) {
  wxSyncMasterGroups sync(this);
  // An accepted sync counts as an unsaved change, so OK goes through Save instead of simply
  // closing.
  if (sync.ShowModal() == kEndOk) modified_ = true;
}

void wxCreateGroups::OnSave(wxCommandEvent&) {
  // Comes before the test of modified_, because accepting the open name sets that flag. A refused
  // name keeps the dialog open.
  if (!ApplyOpenEditor()) return;
  if (!modified_) {
    EndModal(kEndOk);
    return;
  }
  Save();
}

// Opens the outer session, then the nested one, writes, and closes both. Any failure leaves the
// dialog open with modified_ still set, so the operator can try again or leave through the
// unsaved-changes question.
void wxCreateGroups::Save() {
  const wxString type = wxString::FromUTF8(master_.typeName);
  BusyCursorScope busy;
  const TokenResult outer = session_->BeginSession(kSaveSession);
  if (outer != kTokenOk) {
    (void)session_->EndSession();
    busy.End();
    Warn(this,
         "The " + type + " whose groups are being modified can no longer be found. Please verify that the same " +
             type + " is connected and try again.",
         type + " Not Found");
    return;
  }
  // 3 and 10 of the nested level concern only its approval and offline
  // parts; the write itself needs the outer level's PIN and answers.
  const TokenResult nested = session_->BeginSession(kWriteSession);
  // Starts as the nested result, so that a session that did not open is reported by the same
  // messages as a failed write.
  TokenResult written = nested;
  if (SessionOpened(nested)) {
    TokenInfo known;
    // The first byte of the token ID is its role. It is read again inside the session, and a token
    // that is neither Master nor GrandMaster gets no write but ends in the general error message.
    const uint8_t role = session_->GetTokenInfo(known, 0).tokenId[0];
    written = role == kRoleMaster || role == kRoleGrandMaster ? session_->UpdateGroupNames(master_.groups)
                                                              : kTokenPcscFailure;
  }
  (void)session_->EndSession();
  (void)session_->EndSession();
  busy.End();
  if (written == kTokenOk) {
    EndModal(kEndOk);
    return;
  }
  // Reported apart from other failures because the operator can cure it with shorter names.
  if (written == kTokenNoMemory) {
    Warn(this,
         "The group names could not be saved because the " + type +
             " does not have enough memory. Try using shorter group names.",
         "Not Enough Memory");
    return;
  }
  Warn(this,
       "There was an error while writing the new group names. Please verify that the same " + type +
           " is connected and try again.",
       "Error Writing Groups");
}

void wxCreateGroups::OnClose(wxCommandEvent&) {
  if (MayLeave()) EndModal(kEndCancel);
}

void wxCreateGroups::OnCloseBox(wxCloseEvent& event) {
  // Outside a modal run there is no EndModal to call, so the event is passed on to the default
  // handling.
  if (!IsModal()) {
    event.Skip();
    return;
  }
  // A close that cannot be vetoed ends the dialog without asking, as the answer could not be
  // honoured.
  if (!event.CanVeto() || MayLeave()) EndModal(kEndCancel);
  else event.Veto();
}

// True when nothing is unsaved or the operator answers Yes; any other answer keeps the dialog
// open.
bool wxCreateGroups::MayLeave() {
  if (!modified_) return true;
  const wxString type = wxString::FromUTF8(master_.typeName);
  return ShowMessageBox(this,
                        "Changes to the " + type +
                            "'s groups have not yet been saved. Would you like to continue without saving?",
                        "Changes Not Saved", BoxButtons::YesNo, BoxIcon::Warning) == BoxAnswer::Yes;
}

// Gives -1 when no row is selected. Starting from -1 makes the search include row 0.
long wxCreateGroups::SelectedRow() const { return groupList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

// Returns true when no editor is open or its text has been dealt with. On a refused name it
// returns false with the text selected for correction, and the caller must stop there.
bool wxCreateGroups::ApplyOpenEditor() {
  wxTextCtrl* editor = groupList_->GetEditControl();
  if (editor == nullptr) return true;
  const long row = SelectedRow();
  if (row >= 0 && !ApplyGroupRename(editor->GetValue(), row, false)) {
    editor->SetFocus();
    editor->SelectAll();
    return false;
  }
  // The row has its name now; the editor ends without touching it again
  // (a cancelled edit is vetoed), so that no editor is left on a row that
  // moves when a new one is inserted above it.
  groupList_->EndEditLabel(true);
  return true;
}

void wxCreateGroups::Select(long row) {
  // Accepts the -1 that RowOf gives for an ID not in the list.
  if (row < 0) return;
  groupList_->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  groupList_->EnsureVisible(row);
}

void wxCreateGroups::EditRow(long row) {
  if (row < 0) return;
  wxTextCtrl* editor = groupList_->EditLabel(row);
  if (editor == nullptr) return;
  // Limits typing only; ApplyGroupRename still checks the length in UTF-16 units.
  editor->SetMaxLength(kMaxNameUnits);
  editor->SetFocus();
  editor->SelectAll();
}

}  // namespace Norvane

/*
 * Builds the properties layout of a token, a token group or a server group, and saves the edits to
 * the management server. The base class creates the pages and connects the events; wxItProperties
 * fills the pages from its own copy of the item, removes those that do not apply and handles the
 * edits. An edit sets a change flag through MarkChanged and stays in memory until OK or Apply runs
 * ApplyChanges. SavePendingChanges then sends a policy to the chosen duplicates if management
 * settings changed, and saves the item itself last. List rows lead back to their records by the
 * index kept as item data.
 */
#include "ui/console_layouts/item_properties.h"

#include <wx/sizer.h>
#include <wx/statbox.h>

#include <wx/utils.h>

#include <algorithm>
#include <string>

#include "core/net/nrv_connection.h"
#include "core/token/codec/text.h"
#include "platform/busy_lock.h"
#include "platform/win32_errors.h"
#include "ui/console_layouts/layout_parts.h"
#include "ui/console_layouts/lock_personalize.h"
#include "ui/console_layouts/manage_logs.h"
#include "ui/console_layouts/session_history.h"
#include "ui/controller/error_reports.h"
#include "ui/controller/norvane_gui.h"
#include "ui/frame/message_box.h"
#include "ui/portal/portal_client.h"
#include "ui/texts/texts.h"

namespace Norvane {

// Creates the controls with the wording for a token; wxItProperties rewords or hides them for
// other kinds of item. The order of the AddPage calls fixes the page numbers: 0 General, 1
// Management, 2 Duplicates, 3 Access History. wxItProperties reads its page argument by these
// numbers.
ItemProperties::ItemProperties(wxWindow* parent, const wxString& title) : AdminLayout(parent, title) {
  auto* main = new wxBoxSizer(wxVERTICAL);
  main->SetMinSize(FromDIP(wxSize(410, 355)));
  notebook_ = new wxNotebook(this, wxID_ANY);
  const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;
  // Every page needs its sizer set and fitted before it joins the notebook, so that the notebook's
  // best size takes in the page's contents.
  auto finishPage = [](wxPanel* page, wxSizer* sizer) {
    page->SetSizer(sizer);
    page->Layout();
    sizer->Fit(page);
  };

  generalPage_ = new wxPanel(notebook_);
  auto* general = new wxBoxSizer(wxVERTICAL);
  general->AddStretchSpacer();
  auto* identification = new wxStaticBoxSizer(wxVERTICAL, generalPage_, "Identification");
  wxWindow* box = identification->GetStaticBox();
  auto* idGrid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  // Fills one row of the two-column grid. Label and field are taken by reference to the member
  // pointers, so the call also sets the members used later. The lambda reads box when it is
  // called, so it must run before box is pointed at the next group.
  auto addField = [&](wxStaticText*& label, wxTextCtrl*& field, const char* caption) {
    label = new wxStaticText(box, wxID_ANY, caption);
    idGrid->Add(label, 0, labelFlags);
    field = NewTextField(box, FromDIP(wxSize(246, -1)), kTextLength);
    idGrid->Add(field, 0, wxALIGN_CENTER_VERTICAL);
  };
  addField(descriptionLabel_, descriptionText_, "Description:");
  addField(emailLabel_, emailText_, "User Email:");
  addField(telephoneLabel_, telephoneText_, "Telephone:");
  idLabel_ = new wxStaticText(box, wxID_ANY, "Duplicate ID:");
  idGrid->Add(idLabel_, 0, labelFlags);
  // The width is fixed and wxST_NO_AUTORESIZE keeps it, so replacing the placeholder with the real
  // ID does not resize the control.
  idValue_ = new wxStaticText(box, wxID_ANY, "UNKNOWN", wxDefaultPosition, FromDIP(wxSize(230, -1)),
                              wxST_NO_AUTORESIZE);
  idGrid->Add(idValue_, 0, wxALIGN_CENTER_VERTICAL);
  identification->Add(idGrid, 0, wxALL, 5);
  general->Add(identification, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  general->AddStretchSpacer();
  auto* block = new wxStaticBoxSizer(wxVERTICAL, generalPage_, "Current Block Status");
  box = block->GetStaticBox();
  blockNote_ = new wxStaticText(box, wxID_ANY,
                                "USB security tokens that are lost or stolen can be blocked by the management "
                                "server. Tokens that are blocked no longer have read or write access to any "
                                "vault.\n\nIf you wish to block only a single token in a set of duplicates, leave "
                                "this option unblocked and see the duplicates tab.\n");
  blockNote_->Wrap(FromDIP(320));
  block->Add(blockNote_, 0, wxALL, 5);
  blockCheck_ = new wxCheckBox(box, wxID_ANY, "Block vault access for all duplicates of this token");
  block->Add(blockCheck_, 0, wxALL, 5);
  general->Add(block, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  general->AddStretchSpacer();
  finishPage(generalPage_, general);
  notebook_->AddPage(generalPage_, "General", false);

  managementPage_ = new wxPanel(notebook_);
  auto* management = new wxBoxSizer(wxVERTICAL);
  management->AddStretchSpacer();
  auto* personalization = new wxStaticBoxSizer(wxVERTICAL, managementPage_, "Token Personalization");
  box = personalization->GetStaticBox();
  auto* lockGrid = new wxFlexGridSizer(2, FromDIP(wxSize(8, 6)));
  resetButton_ = new wxButton(box, wxID_ANY, "Reset");
  lockGrid->Add(resetButton_, 0, labelFlags);
  resetNote_ = new wxStaticText(box, wxID_ANY,
                                "Reset this token's PIN and description. The user\n"
                                "will be prompted to personalize the token again.");
  lockGrid->Add(resetNote_, 0, wxALIGN_CENTER_VERTICAL);
  changeButton_ = new wxButton(box, wxID_ANY, "Change");
  lockGrid->Add(changeButton_, 0, labelFlags);
  changeNote_ = new wxStaticText(box, wxID_ANY,
                                 "Set the PIN and description for this token. The user\n"
                                 "will no longer be able to change the personalization.");
  lockGrid->Add(changeNote_, 0, wxALIGN_CENTER_VERTICAL);
  personalization->Add(lockGrid, 0, wxALL, 5);
  management->Add(personalization, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  management->AddStretchSpacer();
  separator_ = new wxStaticLine(managementPage_, wxID_ANY);
  management->Add(separator_, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
  management->AddStretchSpacer();
  auto* groupRow = new wxBoxSizer(wxHORIZONTAL);
  groupList_ = new wxCheckListBox(managementPage_, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(190, 146)), 0,
                                  nullptr, wxLB_SINGLE | wxLB_ALWAYS_SB);
  groupRow->Add(groupList_, 0);
  groupNote_ = new wxStaticText(managementPage_, wxID_ANY,
                                "Leave a check by every group\nthat this token should have\nmembership access to.\n\n"
                                "Groups that the server believes\nthis token is a member of will\nalready be checked. "
                                "\n\nNote that this list may differ\nfrom the actual group list on\nthe token.");
  groupRow->Add(groupNote_, 0, wxLEFT, 10);
  management->Add(groupRow, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  management->AddStretchSpacer();
  finishPage(managementPage_, management);
  notebook_->AddPage(managementPage_, "Management", false);

  duplicatesPage_ = new wxPanel(notebook_);
  auto* duplicates = new wxBoxSizer(wxVERTICAL);
  duplicates->AddStretchSpacer();
  auto* duplicatesGrid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 4)));
  duplicatesLabel_ = new wxStaticText(duplicatesPage_, wxID_ANY, "USB token Duplicates:");
  duplicatesGrid->Add(duplicatesLabel_, 0);
  // An empty cell to the right of the caption. Without it the list would land in the caption's row
  // and the note would slip below the list.
  duplicatesFiller_ = new wxStaticText(duplicatesPage_, wxID_ANY, wxEmptyString);
  duplicatesGrid->Add(duplicatesFiller_, 0);
  // Multiple selection is left on, because OnBlockToggle changes all the selected rows at once.
  // The history list below is single-selection, since OnHistoryActivated opens one record.
  duplicatesList_ = new wxListCtrl(duplicatesPage_, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(230, 260)),
                                   wxLC_REPORT);
  duplicatesGrid->Add(duplicatesList_, 0);
  duplicatesNote_ = new wxStaticText(duplicatesPage_, wxID_ANY,
                                     "This list shows the unique\nID of every known token in\nthis duplicate set. There\n"
                                     "may be other duplicates\nthat have not connected\nto this server.\n\n"
                                     "To change the blocked\nstatus of an ID,\ndouble-click on it in the list\n"
                                     "or select multiple IDs and\nhit enter.\n\nBlocking every ID in this list\n"
                                     "will not block unknown\nduplicates. To block all\nduplicates unconditionally,\n"
                                     "go to the general tab.");
  duplicatesGrid->Add(duplicatesNote_, 0);
  duplicates->Add(duplicatesGrid, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  duplicates->AddStretchSpacer();
  finishPage(duplicatesPage_, duplicates);
  notebook_->AddPage(duplicatesPage_, "Duplicates", false);

  historyPage_ = new wxPanel(notebook_);
  auto* history = new wxBoxSizer(wxVERTICAL);
  historyList_ = new wxListCtrl(historyPage_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxLC_REPORT | wxLC_SINGLE_SEL);
  historyList_->SetMinSize(FromDIP(wxSize(400, -1)));
  historyList_->SetToolTip("Double-click on an entry to view its session history details.");
  history->Add(historyList_, 1, wxEXPAND | wxTOP, 2);
  finishPage(historyPage_, history);
  // The only page added as selected, so it is in front unless wxItProperties is given a valid page
  // number.
  notebook_->AddPage(historyPage_, "Access History", true);
  main->Add(notebook_, 1, wxEXPAND | wxALL, 5);

  okButton_ = new wxButton(this, wxID_OK, "OK");
  cancelButton_ = new wxButton(this, wxID_CANCEL, "Cancel");
  applyButton_ = new wxButton(this, wxID_ANY, "Apply");
  applyButton_->Disable();
  main->Add(ButtonRow({okButton_, cancelButton_, applyButton_}), 0, wxEXPAND | wxALL, 5);
  okButton_->SetDefault();
  SetMainSizer(main);

  // The handlers are named through the base class and implemented by wxItProperties. Cancel is not
  // connected here; the wxItProperties constructor binds it and its destructor unbinds it.
  ConnectEvent(descriptionText_, wxEVT_TEXT, &ItemProperties::OnFieldChanged);
  ConnectEvent(emailText_, wxEVT_TEXT, &ItemProperties::OnFieldChanged);
  ConnectEvent(telephoneText_, wxEVT_TEXT, &ItemProperties::OnFieldChanged);
  ConnectEvent(blockCheck_, wxEVT_CHECKBOX, &ItemProperties::OnFieldChanged);
  ConnectEvent(resetButton_, wxEVT_BUTTON, &ItemProperties::OnClearPersonalizationLock);
  ConnectEvent(changeButton_, wxEVT_BUTTON, &ItemProperties::OnLockPersonalize);
  ConnectEvent(groupList_, wxEVT_CHECKLISTBOX, &ItemProperties::OnGroupToggled);
  ConnectEvent(groupList_, wxEVT_LEFT_DOWN, &ItemProperties::OnGroupListClick);
  ConnectEvent(duplicatesList_, wxEVT_CHAR, &ItemProperties::OnDuplicateListChar);
  ConnectEvent(duplicatesList_, wxEVT_LIST_ITEM_ACTIVATED, &ItemProperties::OnBlockToggle);
  ConnectEvent(historyList_, wxEVT_LIST_COL_CLICK, &ItemProperties::OnHistoryColumnClick);
  ConnectEvent(historyList_, wxEVT_LIST_ITEM_ACTIVATED, &ItemProperties::OnHistoryActivated);
  ConnectEvent(okButton_, wxEVT_BUTTON, &ItemProperties::OnOK);
  ConnectEvent(applyButton_, wxEVT_BUTTON, &ItemProperties::OnApply);
}

namespace {

// The most groups that SendPolicyToDuplicates puts into one policy.
constexpr size_t kMaxPolicyGroups = 200;
// Group numbers less than this far above a token's own number count as created by that token;
// GroupToggled refuses to change them.
constexpr uint64_t kMasterGroupRange = 64;
// The LoadPolicy result that SendPolicyToDuplicates takes as success with nothing to carry over,
// not as an error.
constexpr uint32_t kNoPendingPolicy = 2;

// The third and fourth columns change meaning with the item: a token group shows the token used
// and then the access time, a single token shows the access time third and has no fourth column.
// FillHistory and OnHistoryColumnClick must agree on this.
enum HistoryColumn : int { kPrivilegeColumn = 0, kVaultColumn = 1, kThirdColumn = 2, kFourthColumn = 3 };

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text); }
wxString Worded(const wxString& text) { return Utf8(ApplyTokenWording(text.utf8_string())); }

// The role byte, then the serial big-endian.
uint64_t GroupNumber(const TokenId& id) {
  // Each byte moves the earlier ones up by eight bits, so numbers order as the IDs do byte by
  // byte. For example, the bytes 01 00 00 00 05 give 0x0100000005.
  uint64_t n = 0;
  for (uint8_t b : id) n = n << 8 | b;
  return n;
}

// Rows in display order, top to bottom. Each search starts after the row found last, and a
// negative result ends it; without a selection the result is empty.
std::vector<long> SelectedRows(const wxListCtrl& list) {
  std::vector<long> rows;
  for (long row = list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = list.GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
    rows.push_back(row);
  return rows;
}

}  // namespace

// The order of the steps matters. The page is selected while all four pages still exist, so its
// number means the same for every kind of item. FillHistory runs before FillGeneral because it can
// clear mayEdit_, which FillGeneral reads. The change flags are cleared last, so that the layout
// opens as unmodified whatever the filling did. The children are kept as a pointer and may be
// null.
wxItProperties::wxItProperties(wxWindow* parent, const VaultItem& item, NorvaneGui& gui, int32_t page,
                               const std::vector<VaultItem>* children, uint8_t listFlags)
    : ItemProperties(parent, "USB security token Properties"),
      gui_(gui),
      children_(children),
      listFlags_(listFlags),
      item_(item) {
  wxBusyCursor busy;
  cancelButton_->Bind(wxEVT_BUTTON, &wxItProperties::OnCancelButton, this);
  // A negative or too large page number leaves the history page selected.
  if (page >= 0 && static_cast<size_t>(page) < notebook_->GetPageCount()) notebook_->SetSelection(page);
  // Applies the token wording to the texts set by the base class. FillGeneral comes later and
  // replaces some of these labels for groups, applying the wording itself.
  for (wxWindow* label : {static_cast<wxWindow*>(blockNote_), static_cast<wxWindow*>(blockCheck_),
                          static_cast<wxWindow*>(resetNote_), static_cast<wxWindow*>(changeNote_),
                          static_cast<wxWindow*>(groupNote_), static_cast<wxWindow*>(duplicatesLabel_),
                          static_cast<wxWindow*>(duplicatesNote_)})
    label->SetLabel(Worded(label->GetLabel()));
  FillHistory();
  FillDuplicates();
  FillManagement();
  FillGeneral();
  applyButton_->Disable();
  identificationChanged_ = duplicatesChanged_ = managementChanged_ = groupsChanged_ = pending_ = false;
  modified_ = 0;
  GetSizer()->SetSizeHints(this);
  FinishLogicLayout();
}

// The timer must stop before the object goes, or Notify could run on a destroyed one. The button
// belongs to the window and outlives this class's part of the object, so its handler is taken off
// here.
wxItProperties::~wxItProperties() {
  timer_.Stop();
  cancelButton_->Unbind(wxEVT_BUTTON, &wxItProperties::OnCancelButton, this);
}

// Takes a page out of the notebook; a page that is already gone is ignored. A selected page first
// hands the selection to page 0, the General page, which none of the callers drops. The numbers of
// the pages behind the removed one shift down by one.
void wxItProperties::DropPage(wxPanel* page) {
  const int index = notebook_->FindPage(page);
  if (index == wxNOT_FOUND) return;
  if (notebook_->GetSelection() == index) notebook_->SetSelection(0);
  // Removed, not deleted: its controls stay alive for the layout's
  // disconnections.
  notebook_->RemovePage(static_cast<size_t>(index));
  page->Hide();
}

// Loads the accesses by this token, or through this token group, and lists them. A server group
// has no history here, and a failed load drops the page without a message. In both cases mayEdit_
// is cleared, which makes FillGeneral disable the name and the block option.
void wxItProperties::FillHistory() {
  if (item_.kind == kItemServerGroup) {
    DropPage(historyPage_);
    mayEdit_ = false;
    return;
  }
  const bool group = item_.kind == kItemTokenGroup;
  const TokenId id = ParseTokenId(item_.id);
  uint32_t result;
  {
    // The session lock is held for the request only and released before the list is filled.
    BusyLockGuard hold(*gui_.Connection().sessionLock);
    result = gui_.Connection().GetAccessHistory(history_, &id, group);
  }
  if (result != 0) {
    history_.clear();
    DropPage(historyPage_);
    mayEdit_ = false;
    return;
  }
  historyList_->InsertColumn(kPrivilegeColumn, "Privilege", wxLIST_FORMAT_LEFT, FromDIP(70));
  historyList_->InsertColumn(kVaultColumn, "Vault name", wxLIST_FORMAT_LEFT, FromDIP(150));
  if (group) {
    historyList_->InsertColumn(kThirdColumn, "Token used", wxLIST_FORMAT_LEFT, FromDIP(150));
    historyList_->InsertColumn(kFourthColumn, "Access time", wxLIST_FORMAT_LEFT, FromDIP(124));
  } else {
    historyList_->InsertColumn(kThirdColumn, "Access time", wxLIST_FORMAT_LEFT, FromDIP(140));
  }
  for (size_t i = 0; i < history_.size(); ++i) {
    const AccessRecord& record = history_[i];
    const long row = historyList_->InsertItem(static_cast<long>(i), Utf8(PrivilegeGivenText(record.privilege)));
    historyList_->SetItem(row, kVaultColumn, Utf8(record.vaultName));
    if (group) historyList_->SetItem(row, kThirdColumn, Utf8(record.tokenName));
    historyList_->SetItem(row, group ? kFourthColumn : kThirdColumn, Utf8(FormatConsoleTime(record.accessTime)));
    // Sorting moves rows but not the records in history_. The index stored here is what the
    // comparators and OnHistoryActivated use to find a row's record, so history_ must not be
    // reordered while the list shows it.
    historyList_->SetItemData(row, static_cast<long>(i));
  }
  InitialHistorySort(*historyList_, history_, current_);
  WidenColumnsToTheirTexts(*historyList_);
}

// Only a single token has duplicates to list. The item data is the index into item_.duplicates,
// which OnBlockToggle uses to find the entry behind a row.
void wxItProperties::FillDuplicates() {
  if (item_.kind != kItemToken) {
    DropPage(duplicatesPage_);
    return;
  }
  duplicatesList_->InsertColumn(0, "Unique ID", wxLIST_FORMAT_LEFT, FromDIP(130));
  duplicatesList_->InsertColumn(1, "Status", wxLIST_FORMAT_LEFT, FromDIP(70));
  for (size_t i = 0; i < item_.duplicates.size(); ++i) {
    const long row = duplicatesList_->InsertItem(static_cast<long>(i), Utf8(FormatTokenId(item_.duplicates[i].id)));
    duplicatesList_->SetItem(row, 1, item_.duplicates[i].blocked ? "Blocked" : "Active");
    duplicatesList_->SetItemData(row, static_cast<long>(i));
  }
}

// Offers the groups that the administrator's token knows, plus those the item is already a member
// of. Row n of the check list is groups_[n]; GroupToggled, Notify and SendPolicyToDuplicates rely
// on that, so the two must grow together.
void wxItProperties::FillManagement() {
  if (item_.kind != kItemToken || listFlags_ == 0) {
    DropPage(managementPage_);
    return;
  }
  // The description starts after the first " - " of the name: "Sales - Front desk" gives "Front
  // desk", and "A - B - C" gives "B - C". A name without the separator is used whole.
  const size_t dash = item_.name.find(" - ");
  policy_.request.description = dash == std::string::npos ? item_.name : item_.name.substr(dash + 3);
  TokenInfo info;
  groups_ = gui_.Token().GetTokenInfo(info, kInfoGroups).groups;
  // GTK's check lists take no mnemonics: a name shows as it is.
  for (const GroupEntry& g : groups_) {
    const unsigned int row = groupList_->Append(Utf8(g.name));
    // The default group is checked even if the item's children do not list it; GroupToggled
    // refuses to let it be removed.
    if (g.id == kDefaultGroupId) groupList_->Check(row);
  }
  // Without a list of children only the default group starts checked.
  if (children_ == nullptr) return;
  for (const VaultItem& child : *children_) {
    if (child.kind != kItemTokenGroup) continue;
    const TokenId id = ParseTokenId(child.id);
    // A membership in a known group just checks its row. Matching goes by ID, so a differing name
    // does not produce a second row.
    const auto known = std::find_if(groups_.begin(), groups_.end(), [&](const GroupEntry& g) { return g.id == id; });
    if (known != groups_.end()) {
      groupList_->Check(static_cast<unsigned int>(known - groups_.begin()));
      continue;
    }
    // A group unknown to the administrator's token is added to groups_ and to the list in the same
    // step, which keeps row numbers and indexes equal.
    groups_.push_back({id, child.name, 1});
    groupList_->Check(groupList_->Append(Utf8(child.name)));
  }
}

// ChangeValue sets a text without sending wxEVT_TEXT, so filling the fields does not count as an
// edit. The notes replaced for groups are wrapped again, because Wrap works on the text present at
// the time of the call.
void wxItProperties::FillGeneral() {
  descriptionText_->ChangeValue(Utf8(item_.name));
  telephoneText_->ChangeValue(Utf8(item_.telephone));
  emailText_->ChangeValue(Utf8(item_.email));
  idValue_->SetLabel(Utf8(item_.id));
  blockCheck_->SetValue(item_.blocked);
  if (item_.kind == kItemServerGroup || item_.kind == kItemTokenGroup) {
    for (wxWindow* hidden : std::initializer_list<wxWindow*>{emailLabel_, emailText_, telephoneLabel_, telephoneText_})
      hidden->Hide();
    descriptionLabel_->SetLabel("Group Name:");
    idLabel_->SetLabel("Group ID:");
  }
  if (item_.kind == kItemServerGroup) {
    blockCheck_->Hide();
    SetTitle("Norvane Software Group Properties");
    blockNote_->SetLabel(Utf8(ApplyTokenWording(
        "Software groups are managed at https://" + WideToUtf8(LoadText(kPortalHostEntry)) +
        ". There you will be able to add, remove, and modify groups that you manage.")));
    blockNote_->Wrap(FromDIP(320));
  } else if (item_.kind == kItemTokenGroup) {
    SetTitle(Utf8(ApplyTokenWording("USB token Group Properties")));
    blockNote_->SetLabel(Utf8(ApplyTokenWording(
        "USB token groups can be blocked making an efficient way to freeze access for a whole group of tokens.\n\n"
        "Attempts to use a blocked group to access a vault will show up in the Access History with blocked "
        "access.\n")));
    blockNote_->Wrap(FromDIP(320));
    blockCheck_->SetLabel(Utf8(ApplyTokenWording("Block the use of this group for all tokens")));
  }
  // Cleared by FillHistory for server groups and when the history could not be loaded.
  if (!mayEdit_) {
    descriptionText_->Disable();
    blockCheck_->Disable();
    blockNote_->Disable();
  }
}

// The flag passed in tells which part changed. pending_ means there is something to save and is
// cleared by a successful apply; modified_ stays set for the life of the layout, so OK can tell an
// untouched layout from one already applied.
void wxItProperties::MarkChanged(bool& flag) {
  flag = true;
  modified_ = 1;
  pending_ = true;
  applyButton_->Enable();
}

void wxItProperties::OnFieldChanged(wxCommandEvent&) { MarkChanged(identificationChanged_); }

// A reset is a personalization with an empty description and PIN. Nothing is sent before OK or
// Apply. The button stays disabled until OnLockPersonalize confirms a new choice in place of the
// reset.
void wxItProperties::OnClearPersonalizationLock(wxCommandEvent&) {
  policy_.request.applyPersonalization = true;
  policy_.request.description.clear();
  policy_.request.pin = SecretBuffer();
  resetButton_->Disable();
  MarkChanged(managementChanged_);
}

void wxItProperties::OnLockPersonalize(wxCommandEvent&) {
  wxLockPersonalize lock(this, policy_);
  // Leaving the layout any other way marks no change and keeps Reset as it was.
  if (lock.ShowModal() != kEndOk) return;
  resetButton_->Enable();
  MarkChanged(managementChanged_);
}

// Gives all selected duplicates one common status, the opposite of the first selected row's. With
// Active, Blocked and Active selected, all three become Blocked; activating them again makes all
// three Active. Only item_ changes here; the server hears of it when the item is saved.
void wxItProperties::OnBlockToggle(wxListEvent&) {
  const std::vector<long> rows = SelectedRows(*duplicatesList_);
  if (rows.empty()) return;
  bool blocked = false;
  bool first = true;
  for (long row : rows) {
    const auto i = static_cast<size_t>(duplicatesList_->GetItemData(row));
    if (i >= item_.duplicates.size()) continue;
    if (first) blocked = !item_.duplicates[i].blocked, first = false;
    item_.duplicates[i].blocked = blocked;
    duplicatesList_->SetItem(row, 1, blocked ? "Blocked" : "Active");
  }
  MarkChanged(duplicatesChanged_);
}

// Runs after a row's check has been toggled, by its box or by its name. Groups made by the token
// itself and the default group are refused and checked again shortly afterwards; any other row
// marks both the management settings and the groups as changed. The refusal does not look at the
// direction of the toggle.
void wxItProperties::GroupToggled(unsigned int row) {
  groupChecks_.assign(groups_.size(), false);
  if (row >= groups_.size()) return;
  const uint64_t token = GroupNumber(ParseTokenId(item_.id));
  const uint64_t group = GroupNumber(groups_[row].id);
  const char* refusal = nullptr;
  // For a token numbered 0x0100000040 this covers 0x0100000041 to 0x010000007F. The token's own
  // number and anything from 0x0100000080 on are outside.
  if (token < group && group < token + kMasterGroupRange)
    refusal = "This group was created by this Master and cannot be removed.";
  else if (groups_[row].id == kDefaultGroupId)
    refusal = "The Everyone group cannot be removed from this token.";
  if (refusal != nullptr) {
    ShowMessageBox(this, refusal, "Cannot Remove Group", BoxButtons::Ok, BoxIcon::Warning);
    // The row is noted and restored by Notify from the timer, after the current event, rather than
    // from inside the toggle's own handler.
    groupChecks_[row] = true;
    timer_.StartOnce(1);
    return;
  }
  // Both flags are needed: managementChanged_ makes SavePendingChanges send a policy at all, and
  // groupsChanged_ makes that policy replace the groups.
  managementChanged_ = true;
  MarkChanged(groupsChanged_);
}

void wxItProperties::OnGroupToggled(wxCommandEvent& event) {
  if (event.GetInt() >= 0) GroupToggled(static_cast<unsigned int>(event.GetInt()));
}

void wxItProperties::OnGroupListClick(wxMouseEvent& event) {
  // False means the click did not toggle a name, and there is nothing to follow up. Otherwise the
  // row goes through the same rules as a click on its box.
  if (!ToggleClickedName(*groupList_, event)) return;
  const int row = groupList_->HitTest(event.GetPosition());
  if (row != wxNOT_FOUND) GroupToggled(static_cast<unsigned int>(row));
}

// The timer's call after a refused toggle. Each noted row is unchecked and then checked, so it
// ends up checked whatever state the toggle left it in.
void wxItProperties::Notify() {
  for (unsigned int row = 0; row < groupChecks_.size() && row < groupList_->GetCount(); ++row) {
    if (!groupChecks_[row]) continue;
    groupList_->Check(row, false);
    groupList_->Check(row, true);
  }
}

void wxItProperties::OnHistoryColumnClick(wxListEvent& event) {
  const bool group = item_.kind == kItemTokenGroup;
  HistoryComparator clicked;
  switch (event.GetColumn()) {
    case kPrivilegeColumn: clicked = CompareAccessByPrivilege; break;
    case kVaultColumn: clicked = CompareAccessByVaultName; break;
    // In a group's list this column shows token names but sorts by token ID, so tokens sharing a
    // name stay apart.
    case kThirdColumn: clicked = group ? CompareAccessByTokenId : CompareAccessByTime; break;
    case kFourthColumn:
      if (!group) return;
      clicked = CompareAccessByTime;
      break;
    default: return;
  }
  ClickHistoryColumn(*historyList_, history_, clicked, current_);
}

// Opens the session history of the selected access. The record is found by item data, not by row
// number, because the list may have been sorted since it was filled.
void wxItProperties::OnHistoryActivated(wxListEvent&) {
  const long row = historyList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row < 0) return;
  const auto index = static_cast<size_t>(historyList_->GetItemData(row));
  if (index >= history_.size()) return;
  const AccessRecord& record = history_[index];
  // Only a record with a vault number needs the feature check and the lookup of its server. A
  // refused check ends here; the result of the lookup is ignored and the history opens either way.
  if (!record.vaultNumber.empty()) {
    TokenInfo info;
    gui_.Token().GetTokenInfo(info, 0);
    if (CheckTokenFeatures(info.offlineDisabled, info.typeName, kFeatureCloudEncryption, this, false) != 0) return;
    // Connects the session to the server that holds the vault.
    (void)gui_.Connection().ResolveItemCode(gui_.Token(), record.vaultNumber);
  }
  wxRvSessHistory session(this, gui_, record);
  session.ShowModal();
}

// Saves one policy per chosen duplicate and adds the IDs of the checked groups to groupIds, which
// the caller passes on when saving the item. The first failure ends the loop, and policies saved
// before it stay saved. The returned value is what ReportError gives back.
int32_t wxItProperties::SendPolicyToDuplicates(std::vector<TokenId>& groupIds) {
  std::vector<TokenId> duplicateIds;
  for (const TokenDuplicate& d : item_.duplicates) duplicateIds.push_back(d.id);
  wxDuplicateSelect selector(this, duplicateIds);
  // With one duplicate or none the selection is not shown, and Ticked gives the selector's initial
  // choice. Cancelling returns a code that the caller treats as a failure, so the changes stay
  // pending.
  if (item_.duplicates.size() > 1 && selector.ShowModal() != kEndOk)
    return static_cast<int32_t>(kCancelledReportNothing);
  const std::vector<TokenId> chosen = selector.Ticked();

  ProgramTokenRequest& request = policy_.request;
  policy_.maximumUses = 1;
  policy_.name = descriptionText_->GetValue().utf8_string();
  request.operation = kProgramModify;
  if (groupsChanged_) request.replaceGroups = true;
  // policy_ lives as long as the layout, so groups from an earlier attempt are dropped first.
  request.groups.clear();
  for (unsigned int row = 0; row < groups_.size() && row < groupList_->GetCount(); ++row) {
    if (!groupList_->IsChecked(row)) continue;
    // The policy carries groups only when the user changed them, while groupIds gets the checked
    // ones in either case. The limit ends the whole loop: with 201 groups checked and changed,
    // both lists stop at 200.
    if (groupsChanged_) {
      if (request.groups.size() >= kMaxPolicyGroups) break;
      request.groups.push_back(groups_[row]);
    }
    groupIds.push_back(groups_[row].id);
  }

  // A duplicate's own pending lock goes into its own policy only: the
  // administrator's choice is put back before each one and at the end.
  const bool chosenLock = request.applyPersonalization;
  const std::string chosenDescription = request.description;
  // A separate copy, because request.pin is overwritten inside the loop and must be restored more
  // than once.
  const SecretBuffer chosenPin = request.pin.Clone();
  auto restoreChoice = [&] {
    request.applyPersonalization = chosenLock;
    request.description = chosenDescription;
    request.pin = chosenPin.Clone();
  };
  int32_t result = 0;
  std::string failedStep;
  {
    // The block ends the busy cursor before ReportError runs.
    wxBusyCursor busy;
    for (const TokenDuplicate& duplicate : item_.duplicates) {
      if (std::find(chosen.begin(), chosen.end(), duplicate.id) == chosen.end()) continue;
      restoreChoice();
      policy_.id[0] = kItemIdToken;
      std::copy(duplicate.id.begin(), duplicate.id.end(), policy_.id.begin() + 1);
      policy_.targetId = duplicate.id;
      // Each save needs the item under the duplicate's own ID. The form's texts are not in item_
      // through this call, as SavePendingChanges copies them there afterwards; the new name
      // travels in policy_.name.
      VaultItem copy = item_;
      copy.id = FormatTokenId(duplicate.id);
      // Without a new personalization from the administrator, one still waiting for this duplicate
      // is copied into the new policy, so that it is not lost from it. A policy that could not be
      // opened contributes nothing, and a failed load stops before anything is saved for this
      // duplicate.
      if (!request.applyPersonalization) {
        std::string name;
        ManagementPolicy pending;
        uint32_t r = gui_.Connection().LoadPolicy(gui_.Token(), copy.id, name, pending);
        if (r == kNoPendingPolicy) r = 0;
        if (r == 0 && pending.opened) {
          request.applyPersonalization = pending.request.applyPersonalization;
          request.description = pending.request.description;
          request.pin = pending.request.pin.Clone();
        }
        if (r != 0) {
          result = static_cast<int32_t>(r);
          break;
        }
      }
      if (const uint32_t r = gui_.Connection().SaveItem(gui_.Token(), copy, &policy_, nullptr); r != 0) {
        result = static_cast<int32_t>(r);
        break;
      }
    }
    // Also reached after a failure, so a later Apply starts from the administrator's choice and
    // not from the last duplicate's.
    restoreChoice();
  }
  return gui_.ReportError("apply management changes", result);
}

// Sends the policies first and the item second. If either fails, the change flags stay set and the
// next attempt repeats both steps. If the policies fail, item_ does not yet take the values of the
// form.
int32_t wxItProperties::SavePendingChanges() {
  std::vector<TokenId> groupIds;
  if (managementChanged_) {
    if (const int32_t r = SendPolicyToDuplicates(groupIds); r != 0) return r;
  }
  item_.blocked = blockCheck_->GetValue();
  item_.name = descriptionText_->GetValue().utf8_string();
  item_.email = emailText_->GetValue().utf8_string();
  item_.telephone = telephoneText_->GetValue().utf8_string();
  uint32_t result;
  {
    wxBusyCursor busy;
    // The group list is passed only if SendPolicyToDuplicates collected something; otherwise the
    // call gets a null pointer.
    result = gui_.Connection().SaveItem(gui_.Token(), item_, nullptr, groupIds.empty() ? nullptr : &groupIds);
  }
  if (result != 0) return gui_.ReportError("apply changes", static_cast<int32_t>(result));
  // Shown only once both saves have succeeded, and before the flag it tests is cleared below.
  if (managementChanged_) {
    ShowMessageBox(this,
                   Utf8(ApplyTokenWording("Changes made to this USB token will be applied as soon as possible during "
                                          "a remote management session. To start a remote management session now, "
                                          "click on the remote management toolbar icon.")),
                   "Changes are Pending", BoxButtons::Ok, BoxIcon::Information);
  }
  identificationChanged_ = duplicatesChanged_ = managementChanged_ = groupsChanged_ = false;
  return 0;
}

// Shared by OK and Apply. Returns 0 when there is nothing to save or the save succeeded; any other
// value means the layout must stay open with its changes still pending.
int32_t wxItProperties::ApplyChanges() {
  if (!pending_) return 0;
  // An empty name is refused before anything is sent, so no policy goes out for an item that could
  // not be saved.
  if (descriptionText_->GetValue().empty()) {
    RefuseField(this, descriptionText_, "Invalid Name", "Please provide a name for this item in order to continue.");
    return static_cast<int32_t>(kCancelledReportNothing);
  }
  const int32_t result = SavePendingChanges();
  if (result != 0) return result;
  pending_ = false;
  // Remembered for Cancel: closing after a successful Apply must still tell the caller that the
  // item changed.
  saved_ = true;
  applyButton_->Disable();
  return 0;
}

void wxItProperties::OnOK(wxCommandEvent&) {
  // An untouched layout closes like a cancelled one. After Apply modified_ is still set, so OK
  // goes on, finds nothing pending and ends with kEndOk.
  if (!modified_) {
    EndModal(kEndCancel);
    return;
  }
  if (ApplyChanges() != 0) return;  // the user was told; the values stay for correction
  EndModal(kEndOk);
}

void wxItProperties::OnApply(wxCommandEvent&) { (void)ApplyChanges(); }

// Discards what is pending, but reports kEndOk if an earlier Apply has already saved something.
void wxItProperties::OnCancelButton(wxCommandEvent&) { EndModal(saved_ ? kEndOk : kEndCancel); }

}  // namespace Norvane

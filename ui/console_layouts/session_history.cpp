/*
 * Fills the session dialog from one access record and from the file actions that the server
 * returns for its session id. The base layout has already made the controls; the constructor sets
 * the details, reads the actions, fills and sorts the list or hides it, and fits the dialog to
 * what is left. Rows move when sorted, so each carries its index into actions_ as item data.
 * Column clicks sort again through the comparator kept in current_.
 */
#include "ui/console_layouts/session_history.h"

#include <wx/sizer.h>
#include <wx/utils.h>

#include "core/token/codec/text.h"
#include "platform/win32_errors.h"
#include "ui/console_layouts/layout_parts.h"
#include "ui/console_layouts/manage_logs.h"
#include "ui/controller/norvane_gui.h"

namespace Norvane {
namespace {

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text); }

enum ActionColumn : int { kActionColumn = 0, kFileColumn = 1, kTimeColumn = 2, kFolderColumn = 3 };

}  // namespace

// '3' has no case of its own and becomes "Manager" by the default, as does any other character.
std::string PrivilegeGivenText(char privilege) {
  switch (privilege) {
    case '0': return "Blocked";
    case '1': return "Read";
    case '2': return "Write";
    default: return "Manager";
  }
}

wxRvSessHistory::wxRvSessHistory(wxWindow* parent, NorvaneGui& gui, const AccessRecord& record)
    : SessionHistory(parent, "Encrypted Vault Session History") {
  wxBusyCursor busy;
  current_ = CompareActionByTime;
  details_[kTokenValue]->SetLabel(Utf8(record.tokenName));
  details_[kVaultValue]->SetLabel(Utf8(record.vaultName));
  details_[kPrivilegeValue]->SetLabel(Utf8(PrivilegeGivenText(record.privilege)));
  details_[kTimeValue]->SetLabel(Utf8(FormatConsoleTime(record.accessTime)));
  details_[kVersionValue]->SetLabel(Utf8(record.clientVersion));
  details_[kAddressValue]->SetLabel(Utf8(record.clientIp));
  details_[kIdValue]->SetLabel(Utf8(FormatTokenId(record.tokenId)));

  actions_.clear();
  const uint32_t result = gui.Connection().GetSessionHistory(record.sessionId, actions_);
  if (result != 0) {
    // Drops whatever a failed read left behind, so that actions_ agrees with the hidden list.
    actions_.clear();
    actionList_->Hide();
    // Replaces the layout's minimum size, which would keep room for the hidden list.
    GetSizer()->SetMinSize(FromDIP(wxSize(520, 186)));
  } else {
    wxBusyCursor filling;
    actionList_->InsertColumn(kActionColumn, "Action", wxLIST_FORMAT_LEFT, FromDIP(77));
    actionList_->InsertColumn(kFileColumn, "File name", wxLIST_FORMAT_LEFT, FromDIP(160));
    actionList_->InsertColumn(kTimeColumn, "Date and time", wxLIST_FORMAT_LEFT, FromDIP(124));
    actionList_->InsertColumn(kFolderColumn, "Folder path", wxLIST_FORMAT_LEFT, FromDIP(110));
    for (size_t i = 0; i < actions_.size(); ++i) {
      const SessionHistoryEntry& action = actions_[i];
      const long row = actionList_->InsertItem(static_cast<long>(i), Utf8(action.action));
      actionList_->SetItem(row, kFileColumn, Utf8(VaultPathFileName(action.path)));
      actionList_->SetItem(row, kTimeColumn, Utf8(FormatConsoleTime(action.time)));
      actionList_->SetItem(row, kFolderColumn, Utf8(VaultPathFolder(action.path)));
      actionList_->SetItemData(row, static_cast<long>(i));
    }
    // Needs the item data set in the loop above. The first order is by time, oldest first.
    InitialHistorySort(*actionList_, actions_, current_);
    WidenColumnsToTheirTexts(*actionList_);
  }

  for (Detail worded : {kTokenValue, kIdValue}) {
    details_[worded]->SetToolTip(Utf8(ApplyTokenWording(details_[worded]->GetToolTipText().utf8_string())));
  }
  details_[kTokenLabel]->SetLabel(Utf8(ApplyTokenWording(details_[kTokenLabel]->GetLabel().utf8_string())));
  // The layout's hints would keep the dialog at its full size.
  GetSizer()->SetSizeHints(this);
  Layout();
  Centre(wxBOTH);
  // The report waits until the details are complete and the size is settled. Code 31, for
  // instance, is reported, while 5 and 50 end in the shorter dialog without a message.
  if (result != 0 && result != ERROR_ACCESS_DENIED && result != ERROR_NOT_SUPPORTED) {
    (void)gui.ReportError("read the action log for this session", static_cast<int32_t>(result));
  }
}

// An unknown column returns before clicked is read. A click on the sorting column turns the
// direction round and another column keeps it: time clicked once gives newest first, and Action
// after that sorts by text, descending.
void wxRvSessHistory::OnColumnClick(wxListEvent& event) {
  HistoryComparator clicked;
  switch (event.GetColumn()) {
    case kActionColumn: clicked = CompareActionByText; break;
    case kFileColumn: clicked = CompareActionByFileName; break;
    case kFolderColumn: clicked = CompareActionByFolder; break;
    case kTimeColumn: clicked = CompareActionByTime; break;
    default: return;
  }
  ClickHistoryColumn(*actionList_, actions_, clicked, current_);
}

}  // namespace Norvane

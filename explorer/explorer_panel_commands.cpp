// The explorer panel's toolbar, the commands that move through locations,
// sorting by column and the context menu.
#include <wx/artprov.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

#include <memory>

#include "core/token/codec/token_id.h"
#include "explorer/context_menu.h"
#include "explorer/explorer_commands.h"
#include "explorer/explorer_panel.h"
#include "explorer/file_search.h"
#include "explorer/operation_dialogs.h"

namespace Norvane {
namespace {

// One toolbar button. Its position in kTools gives the tool its id and picks its command in
// kToolCommands, so both arrays must keep the same order: Refresh, at index 3, gets the id
// kFirstTool + 3 and sends kCmdRefresh.
struct Tool {
  const char* label;
  const char* tip;
  wxArtID art;
  bool separatorBefore;
};
// The theme's pictures stand in for the tool images.
const Tool kTools[kToolCount] = {
    {"Back", "Go back (Alt+Left)", wxART_GO_BACK, false},
    {"Forward", "Go forward (Alt+Right)", wxART_GO_FORWARD, false},
    {"Up", "Go to parent folder (Alt+Up)", wxART_GO_UP, false},
    {"Refresh", "Refresh (F5)", wxART_REDO, false},
    {"Views", "Change item view", wxART_LIST_VIEW, false},
    {"Properties", "Show properties", wxART_INFORMATION, true},
    {"Import", "Import files into the vault", wxART_FILE_OPEN, false},
    {"Export", "Export files from the vault", wxART_FILE_SAVE_AS, false},
    {"Management", "Start a Master remote management session", wxART_EXECUTABLE_FILE, true},
    {"Buy a vault", "Buy encrypted cloud storage online", wxART_HARDDISK, false},
};
// What each tool sends: the panel's command of the same action.
constexpr int kToolCommands[kToolCount] = {kCmdBack,       kCmdForward, kCmdUp,     kCmdRefresh,
                                           kCmdViews,      kCmdProperties, kCmdImport, kCmdExport,
                                           kCmdRemoteManagement, kCmdBuyVault};
constexpr int kBackspace = 8;

wxString Wide(const std::string& text) { return wxString::FromUTF8(text); }

}  // namespace

void NrvExplorerPanel::BuildToolBar() {
  tools_ = new wxToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTB_FLAT | wxTB_HORIZONTAL | wxTB_TEXT,
                         "toolbar");
  tools_->SetToolBitmapSize(wxSize(48, 48));
  for (int i = 0; i < kToolCount; ++i) {
    if (kTools[i].separatorBefore) tools_->AddSeparator();
    tools_->AddTool(kFirstTool + i, kTools[i].label, wxArtProvider::GetBitmap(kTools[i].art, wxART_TOOLBAR, wxSize(48, 48)),
                    kTools[i].tip);
  }
  tools_->Realize();
  // A tool is its command: the same handler runs for both.
  tools_->Bind(wxEVT_TOOL, [this](wxCommandEvent& event) {
    // Undoes the numbering of the loop above; an id outside the table is skipped so that other
    // handlers still get it.
    const int tool = event.GetId() - kFirstTool;
    if (tool < 0 || tool >= kToolCount) return event.Skip();
    wxCommandEvent command(wxEVT_MENU, kToolCommands[tool]);
    command.SetEventObject(this);
    ProcessWindowEvent(command);
  });
}

// Needs list_ to exist already, since the list's own events are bound on it. Menu commands are
// bound on the panel by id, which is how the toolbar and the context menu reach the same handler.
void NrvExplorerPanel::BindCommands() {
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnBack, this, kCmdBack);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnForward, this, kCmdForward);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnUp, this, kCmdUp);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnRefreshList, this, kCmdRefresh);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnViews, this, kCmdViews);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnFindFiles, this, kCmdFindFiles);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnSearchResult, this, kCmdSearchResult);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnDeleteSelection, this, kCmdDelete);
  for (int id : {kCmdCut, kCmdCopy, kCmdPaste}) Bind(wxEVT_MENU, &NrvExplorerPanel::OnEditCommand, this, id);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnCreateFolder, this, kCmdNewFolder);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnOpenSelection, this, kCmdOpen);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnRenameSelection, this, kCmdRename);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnImport, this, kCmdImport);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnExport, this, kCmdExport);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnCreateDesktopLink, this, kCmdLinkOnDesktop);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnCreateSyncLink, this, kCmdSyncLink);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnEmailLink, this, kCmdLinkInEmail);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnCopyLink, this, kCmdLinkAsText);
  Bind(wxEVT_MENU, &NrvExplorerPanel::OnBuyVault, this, kCmdBuyVault);
  list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, &NrvExplorerPanel::OnItemActivated, this);
  list_->Bind(wxEVT_LIST_BEGIN_LABEL_EDIT, &NrvExplorerPanel::OnBeginLabelEdit, this);
  list_->Bind(wxEVT_LIST_END_LABEL_EDIT, &NrvExplorerPanel::OnEndLabelEdit, this);
  list_->Bind(wxEVT_KEY_DOWN, &NrvExplorerPanel::OnListKey, this);
  list_->Bind(wxEVT_LIST_COL_CLICK, &NrvExplorerPanel::OnColumnClick, this);
  list_->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &NrvExplorerPanel::OnItemRightClick, this);
  list_->Bind(wxEVT_RIGHT_DOWN, &NrvExplorerPanel::OnListRightButton, this);
  list_->Bind(wxEVT_RIGHT_UP, &NrvExplorerPanel::OnListRightButton, this);
}

// Holds navigating_ for the length of the navigation. Back, Forward, Up, Refresh and Views return
// at once while it is set, so an event for one of them that is handled inside NavigateTo has no
// effect.
void NrvExplorerPanel::Go(const std::string& location) {
  navigating_ = true;
  (void)NavigateTo(Wide(location), kAnyVaultKind);
  navigating_ = false;
}

void NrvExplorerPanel::OnBack(wxCommandEvent&) {
  if (navigating_) return;
  if (const auto to = history_.Back()) Go(*to);
}

void NrvExplorerPanel::OnForward(wxCommandEvent&) {
  if (navigating_) return;
  if (const auto to = history_.Forward()) Go(*to);
}

void NrvExplorerPanel::OnUp(wxCommandEvent&) {
  if (navigating_) return;
  Go(history_.Up(location_, querySuffix_));
}

void NrvExplorerPanel::OnRefreshList(wxCommandEvent&) {
  if (navigating_) return;
  // The query is kept apart from the location, so it has to be put back to open the same link
  // again.
  Go(location_ + querySuffix_);
}

void NrvExplorerPanel::OnViews(wxCommandEvent&) {
  if (navigating_) return;
  // The step is not wrapped here: from details (3) the callback receives 4, and the range is its
  // business. The test matters because calling an empty std::function throws.
  if (setViewMode) setViewMode(viewMode + 1);
}

void NrvExplorerPanel::OnFindFiles(wxCommandEvent&) {
  FindFilesDlg find(this, kFindFilesTitle);
  find.CentreOnParent();
  if (find.ShowModal() != wxID_OK || find.SearchText().empty()) return;
  // Built from location_ without querySuffix_, so a new search replaces the query of the current
  // one instead of adding to it. The text goes in as UTF-8, which Go converts back through Wide.
  Go(location_ + "?search=" + find.SearchText().utf8_string());
}

void NrvExplorerPanel::OnSearchResult(wxCommandEvent& event) {
  // Takes the hit over from the event, so it is freed on every path, also when it is stale or of
  // another type. Clearing the event's pointer keeps it from pointing at freed memory.
  std::unique_ptr<wxClientData> owned(event.GetClientObject());
  event.SetClientObject(nullptr);
  SearchHitTaken() = true;
  auto* hit = dynamic_cast<SearchHit*>(owned.get());
  // A hit of a list the user has left behind is dropped.
  if (hit != nullptr && event.GetInt() == listGeneration_) AddFileRow(hit->info);
}

void NrvExplorerPanel::OnListKey(wxKeyEvent& event) {
  if (event.GetKeyCode() != kBackspace) return event.Skip();
  wxCommandEvent back(wxEVT_MENU, kCmdBack);
  OnBack(back);
}

// Reorders only the rows of the list control; items_ and rows_ keep their order. The comparator
// receives the rows' item data, which are indexes into the vector given to SetSortData, so that
// call must come first and match the mode.
void NrvExplorerPanel::SortRows() {
  if (listMode == 0)
    SetSortData(&items_);
  else
    SetSortData(&rows_);
  // SortItems takes a plain function, so the lambda captures nothing and the comparator travels as
  // the integer argument.
  list_->SortItems([](wxIntPtr a, wxIntPtr b, wxIntPtr compare) {
    return reinterpret_cast<RowComparator>(compare)(a, b);
  }, reinterpret_cast<wxIntPtr>(comparator_));
}

void NrvExplorerPanel::SortByColumn(int column) {
  const RowComparator chosen = ColumnComparator(listMode, column);
  // Choosing the comparator already in force flips the direction: 0 or -1 becomes 1, and 1 becomes
  // -1. Another comparator leaves the direction alone.
  if (chosen == comparator_) SetSortDirection(SortDirection() <= 0 ? 1 : -1);
  comparator_ = chosen;
  SortRows();
}

void NrvExplorerPanel::OnColumnClick(wxListEvent& event) { SortByColumn(event.GetColumn()); }

std::vector<ContextMenuEntry> NrvExplorerPanel::ContextMenuForSelection() const {
  ContextMenuState s;
  s.selected = list_->GetSelectedItemCount();
  s.vaultView = listMode == 1 || listMode == 2;
  if (!s.vaultView && s.selected == 1) {
    const long row = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    // After a sort the row number need not equal the index into items_, so the index comes from
    // the item data. A negative value would turn into a huge size_t and fail the check below.
    const size_t index = static_cast<size_t>(list_->GetItemData(row));
    if (index < items_.size()) {
      s.itemKind = items_[index].kind;
      s.itemBlocked = items_[index].blocked;
    }
  }
  s.pastable = s.vaultView && ClipboardPastable();
  s.masterToken = tokenInfo_.valid && (tokenInfo_.type == kTokenTypeMaster || tokenInfo_.type == kTokenTypeGrandMaster);
  return ContextMenuEntries(s);
}

// Takes the point in list coordinates. PopupMenu expects panel coordinates, so the list's position
// is added: (10, 20) in a list placed at (0, 60) opens the menu at (10, 80).
void NrvExplorerPanel::ShowContextMenu(const wxPoint& point) {
  wxMenu menu;
  auto* links = new wxMenu;
  for (const ContextMenuEntry& e : ContextMenuForSelection()) {
    wxMenu* into = e.inLinkMenu ? links : &menu;
    if (e.id == kMenuSeparator)
      into->AppendSeparator();
    else if (e.id == kLinkSubmenu)
      menu.AppendSubMenu(links, e.label);
    else
      into->Append(e.id, e.label);
  }
  // Commands chosen here go to the panel's own handlers.
  PopupMenu(&menu, point + list_->GetPosition());
}

void NrvExplorerPanel::OnItemRightClick(wxListEvent& event) { ShowContextMenu(event.GetPoint()); }

// A right press on empty space clears the selection and the release then opens the menu, which is
// thus built for no selected rows. A press on a row is skipped so that the list handles it itself.
void NrvExplorerPanel::OnListRightButton(wxMouseEvent& event) {
  int flags = 0;
  const bool onRow = list_->HitTest(event.GetPosition(), flags) != wxNOT_FOUND;
  if (event.GetEventType() == wxEVT_RIGHT_UP) {
    // A row's menu comes with the list's own right-click event: one menu
    // per click.
    if (!onRow) ShowContextMenu(event.GetPosition());
    else event.Skip();
    return;
  }
  if (onRow) return event.Skip();
  for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
    list_->SetItemState(i, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

}  // namespace Norvane

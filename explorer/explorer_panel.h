// NrvExplorerPanel: the explorer's view inside the main window: the address
// box and the item list. It owns the process's long-lived dialog controller
// (whose vault client and token session carry every vault and server
// operation of the explorer) and shows the messages workers post to it.
#pragma once
#include <wx/dataobj.h>
#include <wx/dnd.h>
#include <wx/panel.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/token/session/token_info.h"
#include "explorer/explorer_history.h"
#include "explorer/explorer_sort.h"
#include "explorer/explorer_messages.h"
#include "explorer/explorer_views.h"
#include "explorer/list_drop.h"
#include "ui/controller/norvane_gui.h"

class wxImageList;
class wxListEvent;
class wxToolBar;
class wxListCtrl;
class wxStatusBar;
class wxTextCtrl;

namespace Norvane {

// The list's item pictures, the same in both lists.
void LoadItemPictures(wxImageList& small, wxImageList& large);

// The expected vault kind of a navigation: none.
inline constexpr int kAnyVaultKind = -1;

class NrvExplorerPanel;

// The list's drop target (the list owns it).
class ListDropTarget : public wxDropTarget {
 public:
  explicit ListDropTarget(NrvExplorerPanel& panel);
  wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult suggested) override;
  void OnLeave() override;
  wxDragResult OnData(wxCoord x, wxCoord y, wxDragResult suggested) override;

 private:
  // The effect a drop at the point would get, marking the folder row there.
  DropEffect Evaluate(wxCoord x, wxCoord y);
  // Marks the folder row under the point, none for (-1, -1).
  void MarkRow(const wxPoint& point);
  NrvExplorerPanel& panel_;
  wxCustomDataObject* vaultFiles_ = nullptr;
  wxFileDataObject* files_ = nullptr;
};

class NrvExplorerPanel : public wxPanel {
 public:
  explicit NrvExplorerPanel(wxWindow* parent);
  ~NrvExplorerPanel() override;

  NorvaneGui& Gui() { return *gui_; }
  // The token information kept from the last look at the token.
  TokenInfo& KeptTokenInfo() { return tokenInfo_; }
  // Set while the window is shown; clear while it stays hidden for a
  // synchronisation link (a posted message then ends the run).
  bool shown = false;
  // Set while a local token dialog or a remote-management session runs:
  // the frame's timer does nothing meanwhile.
  bool watchPause = false;
  // Set while the panel connects for a navigation or runs a search.
  std::atomic<bool> controllerBusy{false};
  int listMode = 0;  // 0 management items, 1 vault folder, 2 search results
  int viewMode = 3;  // 0 large icons, 1 small icons, 2 list, 3 details
  long dropHighlight = -1;  // the folder row a drag over the list marks

  wxTextCtrl* AddressBox() const { return address_; }
  wxListCtrl* List() const { return list_; }
  void SetAddress(const wxString& location);
  // Opens a location: a server's management tree, a vault folder, a file
  // (its folder), a search or a synchronisation link. A text without a
  // scheme is read as an nrv:// link. False when nothing new is shown.
  bool NavigateTo(const wxString& location, int expectedKind);
  // The management items under a server root, a token or a group.
  void ShowItems(const std::string& url);
  // Shows items as the listing of a management location.
  void ShowItemList(const std::string& url, std::vector<VaultItem> items);
  // Search hits below a folder ("/" at the end) in list mode 2.
  void ShowSearch(const std::string& folderUrl, const std::string& term);
  // One vault folder ("/" at the end).
  void OpenFolder(const std::string& url);
  // Empties the list and sets the columns of mode 0, 1 or 2.
  void SetListMode(int mode);
  void AddFileRow(const VaultFileInfo& entry);
  // Lists the current location again.
  void RefreshList();
  void ClearHistory();
  const std::string& Location() const { return location_; }
  const std::vector<FileEntry>& Rows() const { return rows_; }
  const std::vector<VaultItem>& Items() const { return items_; }
  const std::vector<std::string>& History() const { return history_.Entries(); }
  ExplorerHistory& Trail() { return history_; }
  const std::string& QuerySuffix() const { return querySuffix_; }
  wxToolBar* Tools() const { return tools_; }
  // Sets the list's view style; the frame keeps its View menu in step.
  std::function<void(int)> setViewMode;
  // The context menu's entries for the selection as it stands.
  std::vector<struct ContextMenuEntry> ContextMenuForSelection() const;
  // Sorts the rows as a click on that column header does.
  void SortByColumn(int column);
  int ListGeneration() const { return listGeneration_; }
  // Empties the local copies of vault files.
  void ClearFileCache();
  // Copies or moves the sources into the destination folder in the
  // background, after the questions about targets that exist.
  void StartTransfer(const std::vector<std::string>& sources, const std::string& destination,
                     const std::string& title, bool move);
  // Dropped or pasted sources: into the folder row under the point (list
  // coordinates), else into the location, unless a destination is given.
  void OnFileOperation(const std::vector<std::string>& sources, const std::string& destination,
                       const wxPoint& dropPoint, bool move);
  // Downloads a read-only copy into the private cache and opens it.
  void OpenFile(const std::string& url);
  // A row's link: the location and the row's name.
  std::string RowUrl(const FileEntry& row) const;
  // Starts the synchronisation of a folder link in the background; false
  // when it refuses to start.
  bool StartFolderSync(const std::string& folderUrl, const std::string& syncValue, int choice);
  // The clipboard holds what a paste into a vault folder takes.
  bool ClipboardPastable() const;
  // The links of the selected rows, in list order.
  std::vector<std::string> SelectedUrls() const;
  // Queues a drop's file operation (nothing without a source).
  void PostFileOperation(std::vector<std::string> sources, const wxPoint& point, bool move);
  // The vault view's clipboard: the selection's links put on it (Cut:
  // move), and what it holds dropped on the current folder.
  void CopySelection(bool cut);
  void PasteFromClipboard();
  void UpdateStatusBar(wxStatusBar* bar) const;

 private:
  void OnPostedMessage(wxCommandEvent& event);
  void OnAddressEnter(wxCommandEvent& event);
  void PushHistory(const std::string& location);
  void BuildToolBar();
  void BindCommands();
  // Navigates with the buttons' guard against re-entry.
  void Go(const std::string& location);
  void OnBack(wxCommandEvent& event);
  void OnForward(wxCommandEvent& event);
  void OnUp(wxCommandEvent& event);
  void OnRefreshList(wxCommandEvent& event);
  void OnViews(wxCommandEvent& event);
  void OnFindFiles(wxCommandEvent& event);
  void OnSearchResult(wxCommandEvent& event);
  void OnListKey(wxKeyEvent& event);
  void OnColumnClick(wxListEvent& event);
  void OnItemRightClick(wxListEvent& event);
  void OnListRightButton(wxMouseEvent& event);
  void ShowContextMenu(const wxPoint& point);
  void BindTransferCommands();
  void BindManagementCommands();
  // The management view's commands.
  long FirstSelectedRow() const;
  // The item of a row of the management view; null elsewhere.
  VaultItem* ItemOfRow(long row);
  void OnOpenCommand(wxCommandEvent& event);
  void OnManagementItemActivated(wxListEvent& event);
  void OpenManagementItem();
  void OnShowProperties(wxCommandEvent& event);
  void OnBeginItemLabelEdit(wxListEvent& event);
  void OnEndItemLabelEdit(wxListEvent& event);
  // True when the server took the new name (the item then holds it).
  bool RenameManagementItem(VaultItem& item, const std::string& label);
  void OnDeleteCommand(wxCommandEvent& event);
  void OnToggleBlock(wxCommandEvent& event);
  void OnNewPolicy(wxCommandEvent& event);
  void OnRemoteManagement(wxCommandEvent& event);
  void OnManagementLogs(wxCommandEvent& event);
  void OnFileOperation(wxFileOperationEvent& event);
  void OnBeginDrag(wxListEvent& event);
  void OnClipboardCommand(wxCommandEvent& event);
  // The rows in the order of the comparator in force.
  void SortRows();
  // The picture of a file row, its type name cached by extension.
  int FileImageIndex(const FileEntry& row);
  int32_t ReportFailure(std::string_view operation, int32_t code);
  // The file commands.
  void OnDeleteSelection(wxCommandEvent& event);
  void OnEditCommand(wxCommandEvent& event);
  void OnCreateFolder(wxCommandEvent& event);
  void OnOpenSelection(wxCommandEvent& event);
  void OnRenameSelection(wxCommandEvent& event);
  void OnItemActivated(wxListEvent& event);
  void OnBeginLabelEdit(wxListEvent& event);
  void OnEndLabelEdit(wxListEvent& event);
  void OnImport(wxCommandEvent& event);
  void OnExport(wxCommandEvent& event);
  // The links.
  void OnCreateDesktopLink(wxCommandEvent& event);
  void OnCreateSyncLink(wxCommandEvent& event);
  void OnEmailLink(wxCommandEvent& event);
  void OnCopyLink(wxCommandEvent& event);
  void OnBuyVault(wxCommandEvent& event);
  // A desktop entry opening `target`; 0, or the code already reported.
  int32_t CreateDesktopShortcut(const std::string& target, const std::string& name, const std::string& description);
  // The link and display name of the selection (or of the location).
  std::pair<std::string, std::string> SelectedLinkTarget() const;
  // The selected rows' indexes into Rows(), in list order.
  std::vector<size_t> SelectedRowIndexes() const;
  // The text editor with the focus (the address box or a label editor).
  wxTextCtrl* Editor() const;

  MessageSink sink_{0, ExplorerMessageSink};
  std::unique_ptr<NorvaneGui> gui_;
  TokenInfo tokenInfo_;
  wxTextCtrl* address_ = nullptr;
  wxListCtrl* list_ = nullptr;
  PostedMessages posted_;
  std::string location_;
  std::string querySuffix_;
  std::vector<FileEntry> rows_;
  std::vector<VaultItem> items_;
  ExplorerHistory history_;
  RowComparator comparator_ = CompareItemName;
  bool navigating_ = false;
  wxToolBar* tools_ = nullptr;
  int listGeneration_ = 1;
  std::unique_ptr<wxImageList> smallImages_;
  std::unique_ptr<wxImageList> largeImages_;
  std::map<std::string, int> extensionImages_;
  std::map<std::string, std::string> typeNames_;
};

}  // namespace Norvane

// NrvExplorerPanel: the explorer's view inside the main window: the address
// box and the item list. It owns the process's long-lived dialog controller
// (whose vault client and token session carry every vault and server
// operation of the explorer) and shows the messages workers post to it.
#pragma once
#include <wx/panel.h>

#include <memory>
#include <string>

#include "core/token/session/token_info.h"
#include "explorer/explorer_messages.h"
#include "ui/controller/norvane_gui.h"

class wxListCtrl;
class wxStatusBar;
class wxTextCtrl;

namespace Norvane {

// The expected vault kind of a navigation: none.
inline constexpr int kAnyVaultKind = -1;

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
  bool controllerBusy = false;
  int listMode = 0;  // 0 management items, 1 vault folder, 2 search results
  int viewMode = 3;  // 0 large icons, 1 small icons, 2 list, 3 details

  wxTextCtrl* AddressBox() const { return address_; }
  wxListCtrl* List() const { return list_; }
  void SetAddress(const wxString& location);
  // Shows the location's items; false when it could not be shown.
  bool NavigateTo(const wxString& location, int expectedKind);
  void RefreshList();
  void ClearHistory();
  // Empties the local copies of vault files.
  void ClearFileCache();
  // Starts the synchronisation of a folder link in the background; false
  // when it refuses to start.
  bool StartFolderSync(const std::string& folderUrl, const std::string& syncValue, int choice);
  // The clipboard holds what a paste into a vault folder takes.
  bool ClipboardPastable() const;
  void UpdateStatusBar(wxStatusBar* bar) const;

 private:
  void OnPostedMessage(wxCommandEvent& event);

  MessageSink sink_{0, ExplorerMessageSink};
  std::unique_ptr<NorvaneGui> gui_;
  TokenInfo tokenInfo_;
  wxTextCtrl* address_ = nullptr;
  wxListCtrl* list_ = nullptr;
  PostedMessages posted_;
};

}  // namespace Norvane

// NrvExplorerPanel: the explorer's view inside the main window. It owns the
// process's long-lived dialog controller (whose vault client and token
// session carry every vault and server operation of the explorer), the
// address box, and shows the messages workers post to it.
#pragma once
#include <wx/panel.h>

#include <memory>
#include <string>

#include "core/token/session/token_info.h"
#include "explorer/explorer_messages.h"
#include "ui/controller/norvane_gui.h"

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
  // synchronisation link.
  bool shown = false;

  wxTextCtrl* AddressBox() const { return address_; }
  void SetAddress(const wxString& location);
  // Shows the location's items; false when it could not be shown.
  bool NavigateTo(const wxString& location, int expectedKind);
  // Starts the synchronisation of a folder link in the background; false
  // when it refuses to start.
  bool StartFolderSync(const std::string& folderUrl, const std::string& syncValue, int choice);

 private:
  void OnPostedMessage(wxCommandEvent& event);

  MessageSink sink_{0, ExplorerMessageSink};
  std::unique_ptr<NorvaneGui> gui_;
  TokenInfo tokenInfo_;
  wxTextCtrl* address_ = nullptr;
  PostedMessages posted_;
};

}  // namespace Norvane

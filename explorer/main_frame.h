// MainFrame: the layout of the explorer's main window, its menu bar and
// status line, one handler per menu item; each handler here only lets the
// event go on.
#pragma once
#include <wx/frame.h>

// The header holds pointers to menus and nothing more, so the name is enough here.
class wxMenu;

namespace Norvane {

// Exit and About have fixed ids, so they can be named as constants; the other items get theirs
// when the menus are built and are found through ItemId.
inline constexpr int kMenuExit = 5006;
inline constexpr int kMenuAbout = 5014;

// Meant as a base class: the constructor binds these virtual handlers, and a derived window
// overrides the ones it serves. One left alone skips its event, so the search for a handler goes
// on as if none had been bound. An override that does the work itself leaves out Skip, or handlers
// further along may act on the same command again.
class MainFrame : public wxFrame {
 public:
  MainFrame();
  ~MainFrame() override = default;

 protected:
  // Called for each item whose state is being refreshed, so an override should be quick and look
  // at the event's id.
  virtual void OnUpdateUI(wxUpdateUIEvent& event) { event.Skip(); }
  virtual void OnOpen(wxCommandEvent& event) { event.Skip(); }
  virtual void OnNewFolder(wxCommandEvent& event) { event.Skip(); }
  virtual void OnNewPolicy(wxCommandEvent& event) { event.Skip(); }
  virtual void OnLinkOnDesktop(wxCommandEvent& event) { event.Skip(); }
  virtual void OnLinkInEmail(wxCommandEvent& event) { event.Skip(); }
  virtual void OnImportFiles(wxCommandEvent& event) { event.Skip(); }
  virtual void OnExportSelected(wxCommandEvent& event) { event.Skip(); }
  virtual void OnRename(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDelete(wxCommandEvent& event) { event.Skip(); }
  virtual void OnExit(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCut(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCopy(wxCommandEvent& event) { event.Skip(); }
  virtual void OnPaste(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSelectAll(wxCommandEvent& event) { event.Skip(); }
  virtual void OnFind(wxCommandEvent& event) { event.Skip(); }
  virtual void OnProperties(wxCommandEvent& event) { event.Skip(); }
  virtual void OnLargeIcons(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSmallIcons(wxCommandEvent& event) { event.Skip(); }
  virtual void OnList(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDetails(wxCommandEvent& event) { event.Skip(); }
  virtual void OnGoBack(wxCommandEvent& event) { event.Skip(); }
  virtual void OnGoForward(wxCommandEvent& event) { event.Skip(); }
  virtual void OnGoUp(wxCommandEvent& event) { event.Skip(); }
  virtual void OnRefresh(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSignInWithAnotherToken(wxCommandEvent& event) { event.Skip(); }
  virtual void OnPersonalize(wxCommandEvent& event) { event.Skip(); }
  virtual void OnLocalManagement(wxCommandEvent& event) { event.Skip(); }
  virtual void OnRemoteManagementSession(wxCommandEvent& event) { event.Skip(); }
  virtual void OnRemoteManagementLogs(wxCommandEvent& event) { event.Skip(); }
  virtual void OnAbout(wxCommandEvent& event) { event.Skip(); }
  virtual void OnOnlineSupport(wxCommandEvent& event) { event.Skip(); }

  // The id of the item with this plain label (no mnemonic, no
  // accelerator); wxNOT_FOUND when there is none.
  int ItemId(const wxString& label) const;

  // Set once in the constructor and not owned here: the menu bar deletes the menus along with the
  // frame.
  wxMenu* fileMenu_ = nullptr;
  // A submenu of fileMenu_, which owns it, and not an entry of the menu bar.
  wxMenu* newMenu_ = nullptr;
  wxMenu* editMenu_ = nullptr;
  wxMenu* viewMenu_ = nullptr;
  wxMenu* toolsMenu_ = nullptr;
  wxMenu* helpMenu_ = nullptr;
};

}  // namespace Norvane

/*
 * Builds the explorer's menus and status line and ties the items to virtual handlers, so that a
 * derived window supplies the behaviour by overriding them. The constructor fills one menu after
 * another through a small helper that appends an item and binds its handler under the id the item
 * really got. Most items have generated ids, so code that needs one later looks it up by label
 * through ItemId. The menus are kept in members for that search, while the menu bar owns them.
 */
#include "explorer/main_frame.h"

#include <wx/menu.h>
#include <wx/statusbr.h>

namespace Norvane {
namespace {

using Handler = void (MainFrame::*)(wxCommandEvent&);

}  // namespace

MainFrame::MainFrame()
    : wxFrame(nullptr, wxID_ANY, "Vault Explorer", wxDefaultPosition, wxSize(680, 580),
              wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL, "frame") {
  CreateStatusBar(1, wxSTB_SIZEGRIP, wxID_ANY, "status_line");
  auto* bar = new wxMenuBar;
  // Adds an item and connects its handler.
  auto add = [this](wxMenu* menu, const wxString& text, Handler handler, int id = wxID_ANY,
                    wxItemKind kind = wxITEM_NORMAL) {
    // With wxID_ANY the menu picks a fresh id, so the binding must ask the finished item for it;
    // the id passed in would match every item.
    wxMenuItem* item = menu->Append(id, text, wxEmptyString, kind);
    // The pointer names a virtual function and is resolved when the event comes, so a derived
    // class's override runs although the binding is made in the base constructor.
    Bind(wxEVT_MENU, handler, this, item->GetId());
  };

  fileMenu_ = new wxMenu;
  add(fileMenu_, "&Open", &MainFrame::OnOpen);
  fileMenu_->AppendSeparator();
  newMenu_ = new wxMenu;
  add(newMenu_, "&Folder", &MainFrame::OnNewFolder);
  newMenu_->AppendSeparator();
  add(newMenu_, "Management &policy", &MainFrame::OnNewPolicy);
  newMenu_->AppendSeparator();
  add(newMenu_, "Link on &desktop", &MainFrame::OnLinkOnDesktop);
  add(newMenu_, "Link in &e-mail", &MainFrame::OnLinkInEmail);
  // From here the File menu owns the New menu; newMenu_ is just a way to reach it.
  fileMenu_->AppendSubMenu(newMenu_, "&New");
  add(fileMenu_, "&Import files", &MainFrame::OnImportFiles);
  fileMenu_->AppendSeparator();
  add(fileMenu_, "&Export selected", &MainFrame::OnExportSelected);
  add(fileMenu_, "&Rename", &MainFrame::OnRename);
  add(fileMenu_, "&Delete\tDel", &MainFrame::OnDelete);
  fileMenu_->AppendSeparator();
  add(fileMenu_, "&Exit", &MainFrame::OnExit, kMenuExit);
  bar->Append(fileMenu_, "&File");

  editMenu_ = new wxMenu;
  add(editMenu_, "Cu&t\tCtrl+X", &MainFrame::OnCut);
  add(editMenu_, "&Copy\tCtrl+C", &MainFrame::OnCopy);
  add(editMenu_, "&Paste\tCtrl+V", &MainFrame::OnPaste);
  add(editMenu_, "Select &all\tCtrl+A", &MainFrame::OnSelectAll);
  editMenu_->AppendSeparator();
  add(editMenu_, "&Find...\tCtrl+F", &MainFrame::OnFind);
  editMenu_->AppendSeparator();
  add(editMenu_, "&Properties", &MainFrame::OnProperties);
  bar->Append(editMenu_, "&Edit");

  viewMenu_ = new wxMenu;
  // Neighbouring radio items form one group in which a single item is checked. The separator after
  // Details ends the group, so nothing may be put between these four that is not a radio item.
  add(viewMenu_, "Lar&ge icons", &MainFrame::OnLargeIcons, wxID_ANY, wxITEM_RADIO);
  add(viewMenu_, "&Small icons", &MainFrame::OnSmallIcons, wxID_ANY, wxITEM_RADIO);
  add(viewMenu_, "&List", &MainFrame::OnList, wxID_ANY, wxITEM_RADIO);
  add(viewMenu_, "&Details", &MainFrame::OnDetails, wxID_ANY, wxITEM_RADIO);
  viewMenu_->AppendSeparator();
  add(viewMenu_, "Go &Back\tAlt+Left", &MainFrame::OnGoBack);
  add(viewMenu_, "Go &Forward\tAlt+Right", &MainFrame::OnGoForward);
  add(viewMenu_, "Go &up one level\tAlt+Up", &MainFrame::OnGoUp);
  viewMenu_->AppendSeparator();
  add(viewMenu_, "&Refresh\tF5", &MainFrame::OnRefresh);
  bar->Append(viewMenu_, "&View");

  toolsMenu_ = new wxMenu;
  add(toolsMenu_, "Sign-in with another token", &MainFrame::OnSignInWithAnotherToken);
  toolsMenu_->AppendSeparator();
  add(toolsMenu_, "Personalize USB token", &MainFrame::OnPersonalize);
  add(toolsMenu_, "Local USB token Management", &MainFrame::OnLocalManagement);
  toolsMenu_->AppendSeparator();
  add(toolsMenu_, "Remote Management Session", &MainFrame::OnRemoteManagementSession);
  add(toolsMenu_, "Remote Management Logs", &MainFrame::OnRemoteManagementLogs);
  bar->Append(toolsMenu_, "&Tools");

  helpMenu_ = new wxMenu;
  add(helpMenu_, "&About this software", &MainFrame::OnAbout, kMenuAbout);
  add(helpMenu_, "Online &support", &MainFrame::OnOnlineSupport);
  bar->Append(helpMenu_, "&Help");

  // The frame takes over the bar and, through it, the menus.
  SetMenuBar(bar);
  // Bound without an id, so one handler gets the update events of every item and has to tell them
  // apart by id.
  Bind(wxEVT_UPDATE_UI, &MainFrame::OnUpdateUI, this);
}

int MainFrame::ItemId(const wxString& label) const {
  // The first match in this order wins, so a label used in two menus would give the item of the
  // earlier one.
  for (wxMenu* menu : {fileMenu_, newMenu_, editMenu_, viewMenu_, toolsMenu_, helpMenu_}) {
    const int id = menu->FindItem(label);
    if (id != wxNOT_FOUND) return id;
  }
  return wxNOT_FOUND;
}

}  // namespace Norvane
